// Which live session holds each temporary table. A temporary table is
// stored under a name of its session's own (its collection, its catalog
// entry and its row type), which no SQL name can reach: only the session
// that made it turns the table's SQL name into that name, so every other
// session neither sees it nor collides with it, and a permanent table of
// the same SQL name lives beside it. Temporary tables never outlive their
// process, so the record of holders is kept in memory; what a crash left
// behind is dropped when the next server binds.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvalen_storage {
class Storage;
}

namespace morvalen_pgserver {
class DatabaseRegistry;
}

namespace morvalen_pgserver::temp_tables {

// What every stored name of a temporary table begins with. It lies inside
// the prefix that CREATE TABLE refuses, so no user table bears it.
inline constexpr std::string_view kStorePrefix = "__sql_temp_";

// The stored name of session `session`'s temporary table `name`.
std::string store_name(uint64_t session, std::string_view name);

// The session and SQL name a stored temporary name was made of; none for
// any other name.
std::optional<std::pair<uint64_t, std::string>> parse_store_name(std::string_view stored);

// `session` made the temporary table stored as `name` in database `db` of
// the store of that identity (CatalogCache::store_identity).
void claim(uint64_t store, std::string_view db, std::string_view name, uint64_t session);

// Forgets what the session holds in `db`, dropped or not: for a session
// that has ended.
void release(uint64_t store, std::string_view db, uint64_t session);

// The live session that holds the table; none when no session does.
std::optional<uint64_t> holder(uint64_t store, std::string_view db, std::string_view name);

// Drops every temporary table recorded in the store's SQL databases that no
// live session holds, and every collection of a stored temporary name that
// no live session holds: what a process that ended without dropping them
// left, under the session's own names or, from stores written before
// those, under the table's name. Failures are passed over; the next bind
// tries again.
void drop_abandoned(const std::shared_ptr<morvalen_storage::Storage>& store,
                    const std::shared_ptr<DatabaseRegistry>& databases);

}  // namespace morvalen_pgserver::temp_tables
