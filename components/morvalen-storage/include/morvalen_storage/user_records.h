// The user and role records: opaque BSON bytes that the authentication
// side gives, keyed (database, name) in table:morvalen_users and
// table:morvalen_roles, in the engine's byte order of the packed key. The
// store never decodes them. A row whose value has zero bytes reads as
// absent, but still exists for a put without replace and for a drop.
//
// Names are engine texts and cannot hold a NUL byte: the engine binding
// refuses such a key (code 22) before any table is touched.
//
// The operations are methods of Storage; each holds the catalog mutex and
// works in a session of its own without a transaction.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvalen_storage {

inline constexpr std::string_view kUsersTable = "table:morvalen_users";
inline constexpr std::string_view kRolesTable = "table:morvalen_roles";

// Most records one listing returns.
inline constexpr uint64_t kMaxRecordListing = 1000;

// The limit a listing applies: `limit` when 1 to 1000, otherwise 1000.
inline constexpr uint64_t effective_record_limit(uint64_t limit) {
  return limit >= 1 && limit <= kMaxRecordListing ? limit : kMaxRecordListing;
}

}  // namespace morvalen_storage
