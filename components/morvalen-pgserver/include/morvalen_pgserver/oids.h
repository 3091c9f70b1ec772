// OIDs of user-defined types. Every kind has a counter document in each
// database's "__sql_enum_meta__", advanced outside the caller's user
// transaction, so that a rolled-back CREATE TYPE never hands the same OID
// out twice and two sessions creating types in open transactions never
// get the same one. Enum and composite counters alone decide once they
// exist; range and base-type OIDs are also kept above the largest in use.
// Role OIDs are in roles.h.
//
// Thread safety: every allocation runs under one process-wide mutex.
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

enum class OidCounter : uint8_t { Enum, Composite, Range, BaseType };

// The next OID of the counter in database `db`. A missing counter is
// seeded from the committed types of its kind: max(first - 1 + N, M) + 1
// over N types of largest OID M, the kind's first OID with none.
halvern::Result<int64_t> mint_counter_oid(morvalen_storage::Storage& storage, std::string_view db,
                                          OidCounter counter);
inline halvern::Result<int64_t> mint_composite_oid(morvalen_storage::Storage& storage,
                                                   std::string_view db) {
  return mint_counter_oid(storage, db, OidCounter::Composite);
}
inline halvern::Result<int64_t> mint_range_oid(morvalen_storage::Storage& storage,
                                               std::string_view db) {
  return mint_counter_oid(storage, db, OidCounter::Range);
}
// 71000 for the first base type, then above both the largest in use and
// every OID handed out before.
inline halvern::Result<int64_t> mint_base_type_oid(morvalen_storage::Storage& storage,
                                                   std::string_view db) {
  return mint_counter_oid(storage, db, OidCounter::BaseType);
}

}  // namespace morvalen_pgserver
