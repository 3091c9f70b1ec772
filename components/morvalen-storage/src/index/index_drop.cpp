/*
 * Drops one index or all indexes of a collection and removes what they left in storage. Both drop
 * methods take the collection's DDL lock, hold the epoch odd, and then run their work under the
 * write-conflict retry. For each index, remove_index deletes the catalog row first, then the
 * entries, then the unique claims, all through the one session it is given. When the oplog is
 * enabled, one dropIndexes command per index follows through that same session.
 * purge_unique_claims also serves a whole collection when no index is named.
 */
#include "morvalen_storage/index_drop.h"

#include <mutex>

#include "morvalen_storage/catalog.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"
#include "morvalen_storage/unique_claims.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Keeps ddl_epoch odd for the life of a drop: one increment on entry, one
// on every way out.
class EpochScope {
 public:
  // The epoch is held by reference, so the counter must outlive the scope. From an even value such
  // as 4, entry makes it 5 and exit makes it 6: odd means a drop is running, and a changed even
  // value means one has come and gone.
  explicit EpochScope(std::atomic<uint64_t>& epoch) : epoch_(epoch) { epoch_.fetch_add(1); }
  ~EpochScope() { epoch_.fetch_add(1); }
  // A copy would run the destructor a second time and leave the parity wrong.
  EpochScope(const EpochScope&) = delete;
  EpochScope& operator=(const EpochScope&) = delete;

 private:
  std::atomic<uint64_t>& epoch_;
};

// Removes the row, entries and claims of one index; none when it has no row,
// else its key pattern (empty when the row holds none or does not decode).
std::expected<std::optional<BsonDocument>, StorageError> remove_index(morvalen_wt::Session& s,
                                                                      std::string_view db,
                                                                      std::string_view coll,
                                                                      std::string_view name) {
  auto cursor = s.open_cursor(kIndexesTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_sss(db, coll, name);
  if (auto found = cursor->search(); !found) {
    // A missing row is an answer, not a failure: the empty optional lets drop_index return false
    // without touching entries or claims.
    if (found.error().code == morvalen_wt::kNotFound) return std::nullopt;
    return wt_failure(std::move(found.error()));
  }
  BsonDocument key;
  {
    // The value is read and decoded in its own block before the remove below, because WiredTiger
    // keeps a cursor's value memory valid only until the next operation on that cursor.
    auto value = cursor->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    // A row that does not decode is dropped all the same.
    if (auto row = decode_doc(*value)) {
      // A missing or non-document "key" leaves the pattern empty, yet the optional returned at the
      // end is still engaged, so the drop counts as done.
      if (const BsonValue* k = row->get("key"); k != nullptr && k->is_document()) {
        key = k->as_document();
      }
    }
  }
  if (auto r = cursor->remove(); !r) return wt_failure(std::move(r.error()));
  note_catalog_write(s);
  // Entries and claims live in their own tables, so removing the catalog row does not remove them.
  // Left behind, they would be met again by a later index of the same name.
  if (auto r = delete_entries_prefix(s, db, coll, name); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = Storage::purge_unique_claims(s, db, coll, name); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return key;
}

}  // namespace

// Builds the command body the oplog records, for example {dropIndexes: "users", index: "age_1",
// key: {age: 1}}. The key pattern is taken by value so that drop_index can move it in.
BsonDocument drop_indexes_command(std::string_view coll, std::string_view index, BsonDocument key) {
  BsonDocument o;
  o.append("dropIndexes", std::string(coll));
  o.append("index", std::string(index));
  o.append("key", std::move(key));
  return o;
}

std::expected<bool, StorageError> Storage::drop_index(std::string_view db, std::string_view coll,
                                                      std::string_view name) {
  auto held = lock_for_ddl(db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  // The _id index cannot be dropped here; the request gets the same false as an unknown name,
  // before the epoch moves.
  if (name == kIdIndexName) return false;
  // Declared after the lock, so it is destroyed first: the epoch is even again before the lock is
  // released. It also sits outside the retry, so several attempts still count as one drop.
  EpochScope epoch(ddl_epoch_);
  return retry_write_conflicts(
      "drop_index", [&](morvalen_wt::Session& s) -> std::expected<bool, StorageError> {
        // The body keeps its working state in locals, so another attempt starts afresh.
        auto key = remove_index(s, db, coll, name);
        if (!key) return std::unexpected(std::move(key.error()));
        // This tests the optional, not the document: an empty key pattern still means a row was
        // found and removed.
        if (!*key) return false;
        if (!oplog_enabled()) return true;
        auto uuid = morvalen_storage::collection_uuid(s, db, coll);
        if (!uuid) return std::unexpected(std::move(uuid.error()));
        std::vector<OplogEntry> entries;
        entries.push_back(
            oplog_entry_command(db, *uuid, drop_indexes_command(coll, name, std::move(**key))));
        // The image list runs parallel to the entries; the single command carries no image.
        auto emitted = emit_oplog(s, std::move(entries), {std::nullopt});
        if (!emitted) return std::unexpected(std::move(emitted.error()));
        return true;
      });
}

// Removes each listed index within one retry body, so a failure on any of them returns the error
// instead of a partial count. The result is the number of rows listed, 0 when there are none.
std::expected<uint64_t, StorageError> Storage::drop_all_indexes(std::string_view db,
                                                                std::string_view coll) {
  auto held = lock_for_ddl(db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  EpochScope epoch(ddl_epoch_);
  return retry_write_conflicts(
      "drop_all_indexes", [&](morvalen_wt::Session& s) -> std::expected<uint64_t, StorageError> {
        auto rows = iter_indexes(s, db, coll);
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (rows->empty()) return 0;
        for (const IndexRow& row : *rows) {
          auto removed = remove_index(s, db, coll, row.name);
          if (!removed) return std::unexpected(std::move(removed.error()));
        }
        if (oplog_enabled()) {
          auto uuid = morvalen_storage::collection_uuid(s, db, coll);
          if (!uuid) return std::unexpected(std::move(uuid.error()));
          std::vector<OplogEntry> entries;
          // The commands use the rows read before the removals, since the catalog no longer holds
          // the patterns by now.
          for (const IndexRow& row : *rows) {
            entries.push_back(
                oplog_entry_command(db, *uuid, drop_indexes_command(coll, row.name, row.key)));
          }
          // Sized before entries is moved away in the call below; every slot stays empty.
          std::vector<std::optional<std::string>> images(entries.size());
          auto emitted = emit_oplog(s, std::move(entries), std::move(images));
          if (!emitted) return std::unexpected(std::move(emitted.error()));
        }
        return static_cast<uint64_t>(rows->size());
      });
}

std::expected<void, StorageError> Storage::purge_unique_claims(
    morvalen_wt::Session& s, std::string_view db, std::string_view coll,
    std::optional<std::string_view> index) {
  // One cursor walks, the other removes, so removals never move the walk.
  auto walker = s.open_cursor(kUniqueKeysTable);
  if (!walker) return wt_failure(std::move(walker.error()));
  auto remover = s.open_cursor(kUniqueKeysTable);
  if (!remover) return wt_failure(std::move(remover.error()));
  // With no index given, the empty name and empty key bytes sort before the collection's claims,
  // so the seek lands on the first of them. With a name, it lands on that index's first claim.
  walker->set_key_sssu(db, coll, index.value_or(""), "");
  auto found = walker->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  if (!*found) return {};
  while (true) {
    auto key = walker->get_key_sssu();
    if (!key) return wt_failure(std::move(key.error()));
    const auto& [k_db, k_coll, k_index, k_bytes] = *key;
    // Keys are ordered by database and then collection, so the first key outside the pair ends the
    // walk.
    if (k_db != db || k_coll != coll) return {};
    if (!index || k_index == *index) {
      if (auto r = remover->reset(); !r) return wt_failure(std::move(r.error()));
      remover->set_key_sssu(k_db, k_coll, k_index, k_bytes);
      // A claim that is already gone counts as removed.
      if (auto r = remover->remove(); !r && r.error().code != morvalen_wt::kNotFound) {
        return wt_failure(std::move(r.error()));
      }
    }
    auto more = walker->next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) return {};
  }
}

}  // namespace morvalen_storage
