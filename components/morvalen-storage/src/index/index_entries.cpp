/*
 * Keeps the index entry table and the unique claims in step with documents as they are written,
 * changed and removed. Every path derives its entry keys through packed_entry_keys, so a removal
 * must be given the same document, index definition and record id that the write had. Writes take
 * claims first and add entries afterwards; deletes release claims and drop entries index by index,
 * either at once or through a pending list that drop_index_entries works off later. EntryCursors
 * lets many documents share the cursors opened on one session.
 */
#include "morvalen_storage/index_entries.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/unique_claims.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;

namespace {

std::expected<morvalen_wt::Cursor, StorageError> open(morvalen_wt::Session& session,
                                                      std::string_view uri,
                                                      std::optional<std::string_view> config = {}) {
  auto cursor = session.open_cursor(uri, config);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  return std::move(*cursor);
}

std::expected<void, StorageError> put_entry(morvalen_wt::Cursor& entries, std::string_view db,
                                            std::string_view coll, std::string_view index,
                                            std::string_view entry) {
  // The cursor is reused from call to call, so it is reset to leave its former position before the
  // next key is set.
  if (auto r = entries.reset(); !r) return wt_failure(std::move(r.error()));
  entries.set_key_sssu(db, coll, index, entry);
  // The key carries everything, record id included, so the value stays empty.
  entries.set_value_u("");
  if (auto r = entries.insert(); !r) return wt_failure(std::move(r.error()));
  return {};
}

std::expected<void, StorageError> drop_entry(morvalen_wt::Cursor& entries, std::string_view db,
                                             std::string_view coll, std::string_view index,
                                             std::string_view entry) {
  if (auto r = entries.reset(); !r) return wt_failure(std::move(r.error()));
  entries.set_key_sssu(db, coll, index, entry);
  // An entry that is not there counts as dropped, which lets a removal be repeated.
  if (auto r = entries.remove(); !r && r.error().code != morvalen_wt::kNotFound) {
    return wt_failure(std::move(r.error()));
  }
  return {};
}

}  // namespace

std::expected<void, StorageError> write_index_entries(morvalen_wt::Session& session,
                                                      std::string_view db, std::string_view coll,
                                                      const BsonDocument& doc,
                                                      const std::vector<IndexDesc>& indexes,
                                                      int64_t record_id, uint64_t* entry_bytes) {
  // One-off form: the cursors last only for this call. A caller with many documents does better to
  // hold its own EntryCursors and use the overload below.
  EntryCursors cursors(session);
  return write_index_entries(cursors, db, coll, doc, indexes, record_id, entry_bytes);
}

std::expected<void, StorageError> write_index_entries(EntryCursors& cursors, std::string_view db,
                                                      std::string_view coll,
                                                      const BsonDocument& doc,
                                                      const std::vector<IndexDesc>& indexes,
                                                      int64_t record_id, uint64_t* entry_bytes) {
  // Without indexes no cursor is opened at all.
  if (indexes.empty()) return {};
  morvalen_wt::Session& session = cursors.session();
  // The claims table is opened only for a unique index: most writes have
  // none, and each open costs a cursor lookup.
  std::optional<morvalen_wt::Cursor> claims;
  // Claims for all unique indexes are taken before the first entry is put, so a document refused
  // by any of them returns here without having written entries.
  for (const IndexDesc& index : indexes) {
    if (!index.enforces_unique()) continue;
    if (!claims) {
      // With overwrite=false, WiredTiger's insert reports a key that already exists instead of
      // replacing it, which is what makes a claim exclusive.
      auto opened = open(session, kUniqueKeysTable, "overwrite=false");
      if (!opened) return std::unexpected(std::move(opened.error()));
      claims.emplace(std::move(*opened));
    }
    auto keys = claim_keys(doc, index);
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (const std::string& key : *keys) {
      if (auto r = take_claim(*claims, db, coll, index, doc, key, record_id, false); !r) return r;
    }
  }
  auto entries = cursors.entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const IndexDesc& index : indexes) {
    auto packed = packed_entry_keys(doc, index, record_id);
    if (!packed) return std::unexpected(std::move(packed.error()));
    for (const std::string& entry : *packed) {
      if (auto r = put_entry(**entries, db, coll, index.name, entry); !r) return r;
      // Adds to the caller's running total and does not reset it, so one counter can span many
      // documents. A 20-byte entry in an index named "a_1" adds 23. A null pointer turns the
      // counting off.
      if (entry_bytes != nullptr) *entry_bytes += entry.size() + index.name.size();
    }
  }
  return {};
}

std::expected<void, StorageError> delete_index_entries(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       const BsonDocument& doc,
                                                       const std::vector<IndexDesc>& indexes,
                                                       int64_t record_id) {
  EntryCursors cursors(session);
  return delete_index_entries(cursors, db, coll, doc, indexes, record_id);
}

// Opens the cursor on first use and keeps it in its slot. A failed open leaves the slot empty, so
// the next call tries again. The pointer returned points into this object and must not outlive it.
std::expected<morvalen_wt::Cursor*, StorageError> EntryCursors::get(
    std::optional<morvalen_wt::Cursor>& slot, std::string_view uri) {
  if (!slot) {
    auto opened = open(session_, uri);
    if (!opened) return std::unexpected(std::move(opened.error()));
    slot.emplace(std::move(*opened));
  }
  return &*slot;
}

std::expected<morvalen_wt::Cursor*, StorageError> EntryCursors::entries() {
  return get(entries_, kIndexEntriesTable);
}
// Does not go through get because this cursor needs the raw configuration, which release_claim_raw
// works with; write_index_entries opens a separate claims cursor with a different one.
std::expected<morvalen_wt::Cursor*, StorageError> EntryCursors::claims() {
  if (!claims_) {
    auto opened = open(session_, kUniqueKeysTable, kRawCursorConfig);
    if (!opened) return std::unexpected(std::move(opened.error()));
    claims_.emplace(std::move(*opened));
  }
  return &*claims_;
}
std::expected<morvalen_wt::Cursor*, StorageError> EntryCursors::natural() {
  return get(natural_, kNaturalSeqTable);
}

namespace {

// Releases the document's claims and hands each of its entries to `drop`.
template <typename Drop>
std::expected<void, StorageError> each_index_entry(EntryCursors& cursors, std::string_view db,
                                                   std::string_view coll, const BsonDocument& doc,
                                                   const std::vector<IndexDesc>& indexes,
                                                   int64_t record_id, Drop&& drop) {
  // Shared by the immediate and the deferred delete. Claims are released here in both cases; only
  // the fate of the entries is left to `drop`, and its first error stops the loop.
  for (const IndexDesc& index : indexes) {
    if (index.enforces_unique()) {
      // Only a unique index opens the claims table: most have none.
      auto claims = cursors.claims();
      if (!claims) return std::unexpected(std::move(claims.error()));
      // The partial filter is not consulted: a claim goes only with the
      // record that holds it.
      auto keys = index_key_variants(doc, index.key, index.sparse);
      if (!keys) return std::unexpected(std::move(keys.error()));
      for (const std::string& key : *keys) {
        // The record id is passed along so that the release can be tied to this record, since
        // another document may hold a claim on the same key.
        if (auto r = release_claim_raw(**claims, cursors.claim_key(), db, coll, index.name, key,
                                       record_id);
            !r) {
          return r;
        }
      }
    }
    // Unlike the claims above, entries do follow the partial filter, so this yields just the keys
    // the write would have produced.
    auto packed = packed_entry_keys(doc, index, record_id);
    if (!packed) return std::unexpected(std::move(packed.error()));
    for (std::string& entry : *packed) {
      if (auto r = drop(index.name, std::move(entry)); !r) return r;
    }
  }
  return {};
}

}  // namespace

std::expected<void, StorageError> delete_index_entries(EntryCursors& cursors, std::string_view db,
                                                       std::string_view coll,
                                                       const BsonDocument& doc,
                                                       const std::vector<IndexDesc>& indexes,
                                                       int64_t record_id) {
  if (indexes.empty()) return {};
  auto entries = cursors.entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  // The entries cursor was fetched up front and stays the same for the whole document, so the
  // callback can use it directly.
  return each_index_entry(cursors, db, coll, doc, indexes, record_id,
                          [&](const std::string& index, std::string entry) {
                            return drop_entry(**entries, db, coll, index, entry);
                          });
}

std::expected<void, StorageError> defer_index_entries(
    EntryCursors& cursors, std::string_view db, std::string_view coll, const BsonDocument& doc,
    const std::vector<IndexDesc>& indexes, int64_t record_id, std::vector<IndexEntry>& pending) {
  // Opens no entries cursor: the keys are only appended to `pending`, and they stay in the table
  // until drop_index_entries runs with the same database and collection. Neither name is stored in
  // the list.
  return each_index_entry(
      cursors, db, coll, doc, indexes, record_id,
      [&](const std::string& index, std::string entry) -> std::expected<void, StorageError> {
        pending.emplace_back(index, std::move(entry));
        return {};
      });
}

std::expected<void, StorageError> drop_index_entries(EntryCursors& cursors, std::string_view db,
                                                     std::string_view coll,
                                                     std::vector<IndexEntry>& pending) {
  if (pending.empty()) return {};
  auto entries = cursors.entries();
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Sorted by index name and then entry, which follows the table's key order, so the removals move
  // through neighbouring rows instead of jumping about.
  std::sort(pending.begin(), pending.end());
  for (const auto& [index, entry] : pending) {
    if (auto r = drop_entry(**entries, db, coll, index, entry); !r) return r;
  }
  // Reached only when every removal succeeded. After an error the list still holds all its keys,
  // and dropping some of them again does no harm because missing entries are accepted.
  pending.clear();
  return {};
}

// Takes keys that are already packed, such as the additions from index_entry_diff. It takes no
// unique claims, so those must be dealt with separately.
std::expected<void, StorageError> insert_index_entries(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       const std::vector<IndexEntry>& entries) {
  if (entries.empty()) return {};
  auto cursor = open(session, kIndexEntriesTable);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  for (const auto& [index, entry] : entries) {
    if (auto r = put_entry(*cursor, db, coll, index, entry); !r) return r;
  }
  return {};
}

// The same for many entries of a single index, which saves repeating the name with each one.
std::expected<void, StorageError> insert_index_entries(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       std::string_view index,
                                                       const std::vector<std::string>& entries) {
  if (entries.empty()) return {};
  auto cursor = open(session, kIndexEntriesTable);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  for (const std::string& entry : entries) {
    if (auto r = put_entry(*cursor, db, coll, index, entry); !r) return r;
  }
  return {};
}

// The counterpart of the insert above: it fits the removals from index_entry_diff and leaves
// claims alone.
std::expected<void, StorageError> remove_index_entries(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       const std::vector<IndexEntry>& entries) {
  if (entries.empty()) return {};
  auto cursor = open(session, kIndexEntriesTable);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  for (const auto& [index, entry] : entries) {
    if (auto r = drop_entry(*cursor, db, coll, index, entry); !r) return r;
  }
  return {};
}

std::expected<void, StorageError> delete_entries_prefix(morvalen_wt::Session& session,
                                                        std::string_view db, std::string_view coll,
                                                        std::string_view index) {
  auto cursor = open(session, kIndexEntriesTable);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  std::vector<std::string> found;
  // An empty entry sorts before all others of the index, so the seek lands on its first row, or on
  // some later key when it has none.
  cursor->set_key_sssu(db, coll, index, "");
  auto seek = cursor->seek_at_or_after();
  if (!seek) return wt_failure(std::move(seek.error()));
  if (!*seek) return {};
  bool positioned = true;
  while (positioned) {
    auto key = cursor->get_key_sssu();
    if (!key) return wt_failure(std::move(key.error()));
    auto& [k_db, k_coll, k_index, entry] = *key;
    // Rows of one index lie next to each other, so the first foreign key ends the walk.
    if (k_db != db || k_coll != coll || k_index != index) break;
    // Keys are gathered first and removed in a second pass, so no removal disturbs the walk. The
    // list holds every entry of the index in memory.
    found.push_back(std::move(entry));
    auto more = cursor->next();
    if (!more) return wt_failure(std::move(more.error()));
    positioned = *more;
  }
  auto remover = open(session, kIndexEntriesTable);
  if (!remover) return std::unexpected(std::move(remover.error()));
  for (const std::string& entry : found) {
    if (auto r = drop_entry(*remover, db, coll, index, entry); !r) return r;
  }
  return {};
}

// Compares the packed keys before and after a change so that only real differences are written.
// Changing a from 1 to 2 gives one removal and one addition, while an index on an untouched field
// gives neither. Both sides use the same record id; a different one would make every entry differ.
// Claims are not part of the result.
std::expected<EntryDiff, StorageError> index_entry_diff(const BsonDocument& old_doc,
                                                        const BsonDocument& new_doc,
                                                        const std::vector<IndexDesc>& indexes,
                                                        int64_t record_id) {
  EntryDiff diff;
  for (const IndexDesc& index : indexes) {
    auto before = packed_entry_keys(old_doc, index, record_id);
    if (!before) return std::unexpected(std::move(before.error()));
    auto after = packed_entry_keys(new_doc, index, record_id);
    if (!after) return std::unexpected(std::move(after.error()));
    // The sets hold copies, so moving strings out of `after` in the first loop leaves new_set
    // whole for the second.
    const std::unordered_set<std::string> old_set(before->begin(), before->end());
    const std::unordered_set<std::string> new_set(after->begin(), after->end());
    for (std::string& entry : *after) {
      if (!old_set.contains(entry)) diff.additions.emplace_back(index.name, std::move(entry));
    }
    for (std::string& entry : *before) {
      if (!new_set.contains(entry)) diff.removals.emplace_back(index.name, std::move(entry));
    }
  }
  return diff;
}

}  // namespace morvalen_storage
