// Which live session holds each temporary table. A temporary table is
// stored like any other, under its own name, and this record is what keeps
// it to its session: lookups and listings of every other session pass it
// over, and the session drops it when it ends. Temporary tables never
// outlive their process, so the record is kept in memory; what a crash
// left behind is dropped when the next server binds.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvalen_storage {
class Storage;
}

namespace morvalen_pgserver {
class DatabaseRegistry;
}

namespace morvalen_pgserver::temp_tables {

// `session` made the temporary table `name` of database `db` in the store
// of that identity (CatalogCache::store_identity).
void claim(uint64_t store, std::string_view db, std::string_view name, uint64_t session);

// Forgets what the session holds in `db`, dropped or not: for a session
// that has ended.
void release(uint64_t store, std::string_view db, uint64_t session);

// The live session that holds the table; none when no session does.
std::optional<uint64_t> holder(uint64_t store, std::string_view db, std::string_view name);

// Drops every temporary table recorded in the store's SQL databases that no
// live session holds: what a process that ended without dropping them
// left. Failures are passed over; the next bind tries again.
void drop_abandoned(const std::shared_ptr<morvalen_storage::Storage>& store,
                    const std::shared_ptr<DatabaseRegistry>& databases);

}  // namespace morvalen_pgserver::temp_tables
