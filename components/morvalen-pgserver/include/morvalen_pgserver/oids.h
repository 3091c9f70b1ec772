// OIDs of user-defined types. Enum and composite OIDs come from counter
// documents in each database's "__sql_enum_meta__", advanced outside the
// caller's user transaction so that a rolled-back CREATE TYPE never hands
// the same OID out twice; base-type OIDs follow the largest in use. Role
// OIDs are in roles.h.
//
// Thread safety: every allocation runs under one process-wide mutex, so
// two sessions never get the same enum, composite or base-type OID.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "halvern/error.h"

namespace morvalen_storage {
class Storage;
}

namespace morvalen_pgserver {

inline constexpr int64_t kFirstEnumOid = 65000;
inline constexpr int64_t kFirstCompositeOid = 67000;
inline constexpr int64_t kFirstRangeOid = 69000;
inline constexpr int64_t kFirstBaseOid = 71000;

// Runs one allocation under the process-wide mint mutex, its store calls
// committing on their own whatever the caller's user transaction does.
halvern::Result<int64_t> mint_oid_outside_transaction(
    morvalen_storage::Storage& storage, const std::function<halvern::Result<int64_t>()>& work);

enum class OidCounter : uint8_t { Enum, Composite };

// The next OID of the counter in database `db`; the counter is seeded from
// the committed types of its kind when it has no document yet.
halvern::Result<int64_t> mint_counter_oid(morvalen_storage::Storage& storage, std::string_view db,
                                          OidCounter counter);
inline halvern::Result<int64_t> mint_composite_oid(morvalen_storage::Storage& storage,
                                                   std::string_view db) {
  return mint_counter_oid(storage, db, OidCounter::Composite);
}
// One above the largest base-type OID in use (71000 for the first).
halvern::Result<int64_t> mint_base_type_oid(morvalen_storage::Storage& storage,
                                            std::string_view db);

}  // namespace morvalen_pgserver
