// Database drop. A database has no record of its own: it exists while the
// catalog holds a collection under its name, so dropping all of them, each
// the way a collection drop does, drops it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvalen_storage/drops.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"

namespace morvalen_storage {

namespace {

// The committed collections of `db` in catalog order, read in a session of
// its own (never the user transaction's).
std::expected<std::vector<std::string>, StorageError> committed_collections(
    morvalen_wt::Connection& conn, std::string_view db) {
  std::vector<std::string> names;
  auto session = conn.open_session();
  if (!session) return wt_failure(std::move(session.error()));
  auto cursor = session->open_cursor(kCollectionsTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_ss(db, "");
  auto found = cursor->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  while (*found) {
    auto key = cursor->get_key_ss();
    if (!key) return wt_failure(std::move(key.error()));
    if (key->first != db) break;
    names.push_back(std::move(key->second));
    found = cursor->next();
    if (!found) return wt_failure(std::move(found.error()));
  }
  return names;
}

}  // namespace

std::expected<void, StorageError> Storage::drop_database(std::string_view db) {
  std::lock_guard ddl(ddl_mutex());
  auto names = committed_collections(conn(), db);
  if (!names) return std::unexpected(std::move(names.error()));

  // Every listed namespace stays locked until the end, purges included.
  std::vector<std::shared_ptr<CollMutex>> locks;
  std::vector<std::unique_lock<CollMutex>> guards;
  locks.reserve(names->size());
  guards.reserve(names->size());
  for (const std::string& coll : *names) {
    locks.push_back(coll_lock(db, coll));
    guards.emplace_back(*locks.back());
  }
  DdlEpochScope epoch(ddl_epoch());

  const bool in_user_txn = ACTIVE_TXN_SESSION != nullptr;
  for (const std::string& coll : *names) {
    auto step = [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
      std::optional<Uuid> uuid;
      if (oplog_enabled()) {
        auto u = morvalen_storage::collection_uuid(s, db, coll);
        if (!u) return std::unexpected(std::move(u.error()));
        uuid = *u;
      }
      if (in_user_txn) {
        if (auto r = purge_collection_tables(s, db, coll); !r) return r;
      }
      if (auto r = remove_catalog_row(s, db, coll); !r) return r;
      if (!in_user_txn) {
        if (auto r = write_drop_tombstone(s, db, coll); !r) return r;
      }
      if (uuid) return emit_drop_oplog(s, db, coll, *uuid);
      return {};
    };
    if (auto r = retry_write_conflicts(kDropDatabaseLabel, step); !r) return r;
    if (in_user_txn) continue;
    run_drop_probe(kProbeDatabaseCollection);
    if (auto r = purge_dropped_collection(db, coll); !r) return r;
  }

  if (!oplog_enabled()) return {};
  return retry_write_conflicts(kDropDatabaseLabel,
                               [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
                                 std::vector<OplogEntry> entries;
                                 entries.push_back(drop_database_oplog_entry(db));
                                 auto emitted = emit_oplog(s, std::move(entries), {std::nullopt});
                                 if (!emitted) return std::unexpected(std::move(emitted.error()));
                                 return {};
                               });
}

}  // namespace morvalen_storage
