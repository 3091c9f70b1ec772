// The SQL databases of one server: the built-in template1, template0 and
// postgres, the names the server was started with, and the databases
// CREATE DATABASE recorded in the system database.
//
// Nothing is cached: every call reads the store again, so a database
// another session just created is listed at the next call. The system
// database itself is never listed or found, so no client can connect to it.
//
// Thread safety: shared by every session of a server; the configured names
// are copied under their lock, never held across a store call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"

namespace morvalen_storage {
class Storage;
}

namespace morvalen_pgserver {

// The system database and the collection of recorded databases.
inline constexpr std::string_view kSystemDatabase = "__morvalen_pg__";
inline constexpr std::string_view kDatabasesCollection = "databases";
// Whether a SQL database may not take this name: the system database, and
// the databases the document store keeps for itself ("local" holds the
// oplog, "admin" and "config" the store's own records).
bool is_reserved_database(std::string_view name);
// OIDs of configured databases count up from here + 1.
inline constexpr int64_t kFirstConfiguredOid = 16384;

struct DatabaseInfo {
  std::string name;  // compared by exact bytes
  int64_t oid = 0;
  bool is_template = false;
  bool allow_conn = true;
  // The role that created it; none for the built-in and configured
  // databases and for records made before owners were, which belong to the
  // built-in superuser.
  std::optional<std::string> owner;

  friend bool operator==(const DatabaseInfo&, const DatabaseInfo&) = default;
};

class DatabaseRegistry {
 public:
  explicit DatabaseRegistry(std::vector<std::string> configured_names = {});
  DatabaseRegistry(const DatabaseRegistry&) = delete;
  DatabaseRegistry& operator=(const DatabaseRegistry&) = delete;

  // Where start-up connects when the client names no database.
  const std::string& default_database() const { return default_database_; }

  // Built-in, then configured (in the order given), then recorded databases
  // (by OID), each name once; ERROR XX000 "could not read the databases: ..."
  // when the store fails.
  halvern::Result<std::vector<DatabaseInfo>> all(morvalen_storage::Storage& storage) const;
  // The database of exactly that name; nothing when there is none.
  halvern::Result<std::optional<DatabaseInfo>> lookup(morvalen_storage::Storage& storage,
                                                      std::string_view name) const;

  // Takes every configured entry of that name out of the list.
  void forget(std::string_view name);
  // Held by CREATE and DROP DATABASE from their checks to their last write,
  // so two of them never pick one OID or both create one name. Never taken
  // while a `names_mu_` holder waits for it.
  std::unique_lock<std::mutex> lock_changes() const { return std::unique_lock(changes_mu_); }

 private:
  // The readable recorded databases, by OID (stable).
  halvern::Result<std::vector<DatabaseInfo>> persisted(morvalen_storage::Storage& storage) const;

  std::string default_database_ = "postgres";
  mutable std::mutex changes_mu_;
  mutable std::mutex names_mu_;
  std::vector<std::string> configured_names_;
};

}  // namespace morvalen_pgserver
