// Drop tombstones and the oplog entries of catalog removals.
//
// A drop tombstone is a row of table:morvalen_drop_tombstones keyed
// (database, collection) with an empty value. It says that whatever the
// data tables still hold under that namespace is to be deleted, at the
// latest at the next open of the store. A collection drop, a database drop
// and a rename write one in the transaction that takes the namespace out
// of the catalog; the phased purge removes it in its last transaction,
// once the namespace's data is gone. A tombstone names a namespace, not
// one incarnation of a collection, so a namespace with a tombstone must be
// purged before it may be registered again (fence_pending_drop).
//
// The namespace moves through three states:
//   live                  catalog row, no tombstone
//   dropped, purge due    no catalog row, tombstone, some old data
//   gone                  neither, no data
//
// The store operations (drop_collection, purge_dropped_collection,
// recover_pending_drops, rename_collection, drop_database) are methods of
// Storage. The helpers here use the caller's session and transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/catalog.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

inline constexpr std::string_view kDropTombstonesTable = "table:morvalen_drop_tombstones";

// Retry labels of the catalog removals.
inline constexpr std::string_view kDropCollectionLabel = "drop_collection";
inline constexpr std::string_view kDropDatabaseLabel = "drop_database";

// Steps a test probe is told about, each after its transaction committed.
inline constexpr std::string_view kProbeDropped = "drop";
inline constexpr std::string_view kProbeDatabaseCollection = "drop_database collection";

// Makes the store's DDL epoch odd for the life of the scope (one increment
// on entry, one on exit), so a reader that samples it around a read sees
// that a catalog removal overlapped and reads again.
class DdlEpochScope {
 public:
  explicit DdlEpochScope(std::atomic<uint64_t>& epoch) : epoch_(epoch) { epoch_.fetch_add(1); }
  ~DdlEpochScope() { epoch_.fetch_add(1); }
  DdlEpochScope(const DdlEpochScope&) = delete;
  DdlEpochScope& operator=(const DdlEpochScope&) = delete;

 private:
  std::atomic<uint64_t>& epoch_;
};

// Writes the namespace's tombstone, replacing one that exists.
std::expected<void, StorageError> write_drop_tombstone(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll);
// Removes the tombstone; a missing one is passed over.
std::expected<void, StorageError> remove_drop_tombstone(morvalen_wt::Session& session,
                                                        std::string_view db, std::string_view coll);
std::expected<bool, StorageError> has_drop_tombstone(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll);
// Every tombstone in key order (database, then collection, bytewise). An
// empty list when the table does not exist.
std::expected<std::vector<std::pair<std::string, std::string>>, StorageError> list_drop_tombstones(
    morvalen_wt::Session& session);

// Every (string, string) key from the cursor's position to its end, in key
// order.
std::expected<std::vector<std::pair<std::string, std::string>>, StorageError> read_ss_keys(
    morvalen_wt::Cursor& cursor);

// Removes the namespace's catalog row; a missing row is passed over.
std::expected<void, StorageError> remove_catalog_row(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll);

// Before a namespace is registered: when it still has a tombstone (its
// purge failed and has not been finished yet), deletes whatever data it
// still holds and the tombstone, in the caller's transaction, so the new
// collection neither inherits the old data nor loses its own to the
// purge at the next open. Nothing happens without a tombstone.
std::expected<void, StorageError> fence_pending_drop(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll);

// The command entries, fields in the order the oplog readers expect:
//   drop          {op: "c", ns: "<db>.$cmd", ui, o: {drop: <coll>}}
//   dropDatabase  {op: "c", ns: "<db>.$cmd", o: {dropDatabase: 1}}
//   rename        {op: "c", ns: "<source db>.$cmd", ui (when known),
//                  o: {renameCollection: "<db>.<coll>", to: "<db>.<coll>",
//                      dropTarget: <dropped target's UUID> (when one was)}}
OplogEntry drop_oplog_entry(std::string_view db, std::string_view coll, const Uuid& uuid);
OplogEntry drop_database_oplog_entry(std::string_view db);
OplogEntry rename_oplog_entry(std::string_view source_db, std::string_view source_coll,
                              std::string_view target_db, std::string_view target_coll,
                              const std::optional<Uuid>& source_uuid,
                              const std::optional<Uuid>& dropped_target_uuid);

}  // namespace morvalen_storage
