/*
 * Drops a collection in two stages: one transaction takes its row out of the catalog and leaves a
 * tombstone, then later transactions purge the data and the last of them removes the tombstone. A
 * tombstone still present therefore marks a purge that has not finished, which the next open or
 * finish_pending_drop completes. Inside a user transaction no tombstone is written: purge and row
 * removal both run in the user's session. The tombstone and catalog functions write through the
 * session they are given and do not commit, so a rename or a database drop can join several of
 * them in one step.
 */
#include "morvalen_storage/drops.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/purge.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;

namespace {

// Removes the row of (db, coll) from a table keyed SS; a missing row is
// passed over.
std::expected<void, StorageError> remove_ss_row(morvalen_wt::Session& session,
                                                std::string_view table, std::string_view db,
                                                std::string_view coll) {
  auto cursor = session.open_cursor(table);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_ss(db, coll);
  // Any other code is a failure. Since kNotFound is not, removing the same row twice gives the
  // same result as removing it once.
  if (auto r = cursor->remove(); !r && r.error().code != morvalen_wt::kNotFound) {
    return wt_failure(std::move(r.error()));
  }
  return {};
}

}  // namespace

// In a drop this belongs in the transaction that removes the catalog row. Committed apart, a crash
// between the two would leave either rows that recovery does not list, or a tombstone on a live
// collection whose data the next open would purge. Only the key is read back.
std::expected<void, StorageError> write_drop_tombstone(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll) {
  auto cursor = session.open_cursor(kDropTombstonesTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_ss(db, coll);
  cursor->set_value_u("");
  if (auto r = cursor->insert(); !r) return wt_failure(std::move(r.error()));
  return {};
}

std::expected<void, StorageError> remove_drop_tombstone(morvalen_wt::Session& session,
                                                        std::string_view db,
                                                        std::string_view coll) {
  return remove_ss_row(session, kDropTombstonesTable, db, coll);
}

std::expected<bool, StorageError> has_drop_tombstone(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll) {
  auto cursor = session.open_cursor(kDropTombstonesTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_ss(db, coll);
  if (auto r = cursor->search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return false;
    return wt_failure(std::move(r.error()));
  }
  return true;
}

std::expected<std::vector<std::pair<std::string, std::string>>, StorageError> list_drop_tombstones(
    morvalen_wt::Session& session) {
  auto cursor = session.open_cursor(kDropTombstonesTable);
  if (!cursor) {
    // A tombstone table that does not exist means that nothing is pending. has_drop_tombstone has
    // no such exception and returns the error.
    if (cursor.error().code == morvalen_wt::kNoEntry) {
      return std::vector<std::pair<std::string, std::string>>{};
    }
    return wt_failure(std::move(cursor.error()));
  }
  return read_ss_keys(*cursor);
}

// Steps with next() before reading, so it wants a cursor with no position: on one already standing
// on a row, that row would be left out.
std::expected<std::vector<std::pair<std::string, std::string>>, StorageError> read_ss_keys(
    morvalen_wt::Cursor& cursor) {
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto more = cursor.next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) return out;
    auto key = cursor.get_key_ss();
    if (!key) return wt_failure(std::move(key.error()));
    out.push_back(std::move(*key));
  }
}

// Takes the collection out of the catalog but leaves its data and any tombstone alone. The options
// and the UUID have to be read before this call, as they go with the row.
std::expected<void, StorageError> remove_catalog_row(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll) {
  if (auto r = remove_ss_row(session, kCollectionsTable, db, coll); !r) return r;
  note_catalog_write(session);
  // Whatever the namespace still holds is purged after this commits; its
  // kept count no longer answers for a collection.
  note_namespace_removed(session, db, coll);
  return {};
}

// Does in the caller's transaction what purge_dropped_collection does in many, so a rollback
// brings back both leftovers and tombstone. A tombstone left in place would make the next open
// purge the collection that has since taken the name, because recovery does not look at the
// catalog.
std::expected<void, StorageError> fence_pending_drop(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll) {
  auto pending = has_drop_tombstone(session, db, coll);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return {};
  if (auto r = purge_namespace_tables(session, db, coll); !r) return r;
  return remove_drop_tombstone(session, db, coll);
}

OplogEntry drop_oplog_entry(std::string_view db, std::string_view coll, const Uuid& uuid) {
  BsonDocument o;
  o.append("drop", std::string(coll));
  return oplog_entry_command(db, uuid, std::move(o));
}

OplogEntry drop_database_oplog_entry(std::string_view db) {
  BsonDocument o;
  o.append("dropDatabase", int32_t{1});
  return oplog_entry_command(db, std::nullopt, std::move(o));
}

// Both names are written in full: moving a in shop to b in old gives renameCollection "shop.a" and
// to "old.b", filed under shop. dropTarget holds the UUID of the replaced collection, not a flag,
// and is left out when no such UUID is given.
OplogEntry rename_oplog_entry(std::string_view source_db, std::string_view source_coll,
                              std::string_view target_db, std::string_view target_coll,
                              const std::optional<Uuid>& source_uuid,
                              const std::optional<Uuid>& dropped_target_uuid) {
  BsonDocument o;
  o.append("renameCollection", fmt::format("{}.{}", source_db, source_coll));
  o.append("to", fmt::format("{}.{}", target_db, target_coll));
  if (dropped_target_uuid) o.append("dropTarget", uuid_binary(*dropped_target_uuid));
  return oplog_entry_command(source_db, source_uuid, std::move(o));
}

// ---- Store methods -------------------------------------------------------

std::expected<void, StorageError> Storage::emit_drop_oplog(morvalen_wt::Session& session,
                                                           std::string_view db,
                                                           std::string_view coll,
                                                           const Uuid& uuid) {
  std::vector<OplogEntry> entries;
  entries.push_back(drop_oplog_entry(db, coll, uuid));
  auto emitted = emit_oplog(session, std::move(entries), {std::nullopt});
  if (!emitted) return std::unexpected(std::move(emitted.error()));
  return {};
}

std::expected<bool, StorageError> Storage::drop_collection(std::string_view db,
                                                           std::string_view coll) {
  auto held = lock_for_ddl(db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  DdlEpochScope epoch(ddl_epoch());

  if (ACTIVE_TXN_SESSION != nullptr) {
    // The whole drop, data included, belongs to the user's transaction: no
    // tombstone, no phased purge, no retry.
    morvalen_wt::Session& s = *ACTIVE_TXN_SESSION;
    auto options = coll_options(s, db, coll);
    if (!options) return std::unexpected(std::move(options.error()));
    const bool found = options->has_value();
    std::optional<Uuid> uuid;
    if (found && oplog_enabled()) {
      auto u = morvalen_storage::collection_uuid(s, db, coll);
      if (!u) return std::unexpected(std::move(u.error()));
      uuid = *u;
    }
    // Runs also when `found` is false: missing rows are passed over, and any leftovers of an
    // earlier drop go.
    if (auto r = purge_collection_tables(s, db, coll); !r) return std::unexpected(r.error());
    if (auto r = remove_catalog_row(s, db, coll); !r) return std::unexpected(r.error());
    if (uuid) {
      if (auto r = emit_drop_oplog(s, db, coll, *uuid); !r) return std::unexpected(r.error());
    }
    return found;
  }

  auto dropped = retry_write_conflicts(
      kDropCollectionLabel, [&](morvalen_wt::Session& s) -> std::expected<bool, StorageError> {
        auto options = coll_options(s, db, coll);
        if (!options) return std::unexpected(std::move(options.error()));
        if (!options->has_value()) return false;
        std::optional<Uuid> uuid;
        if (oplog_enabled()) {
          auto u = morvalen_storage::collection_uuid(s, db, coll);
          if (!u) return std::unexpected(std::move(u.error()));
          uuid = *u;
        }
        if (auto r = remove_catalog_row(s, db, coll); !r) return std::unexpected(r.error());
        if (auto r = write_drop_tombstone(s, db, coll); !r) return std::unexpected(r.error());
        if (uuid) {
          if (auto r = emit_drop_oplog(s, db, coll, *uuid); !r) return std::unexpected(r.error());
        }
        return true;
      });
  if (!dropped || !*dropped) return dropped;
  run_drop_probe(kProbeDropped);
  // The drop is already committed here. An error from the purge reaches the caller although the
  // collection is gone from the catalog; the tombstone stays behind, so the remaining rows can be
  // purged later.
  if (auto r = purge_dropped_collection(db, coll); !r) return std::unexpected(r.error());
  return true;
}

std::expected<void, StorageError> Storage::finish_pending_drop(std::string_view db,
                                                               std::string_view coll) {
  // Reports success without looking for a tombstone. A rename inside a user transaction clears
  // leftovers through fence_pending_drop instead.
  if (ACTIVE_TXN_SESSION != nullptr) return {};
  auto session = conn().open_session();
  if (!session) return wt_failure(std::move(session.error()));
  auto pending = has_drop_tombstone(*session, db, coll);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return {};
  return purge_dropped_collection(db, coll);
}

}  // namespace morvalen_storage
