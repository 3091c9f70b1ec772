// SQL roles: kept for the whole server, one document per role in the
// collection "roles" of the system database, plus the built-in "postgres"
// (OID 10) that every listing holds and that is never stored in full.
//
// A stored document whose `_id` is "postgres" only lends the built-in role
// its `password`, `valid_until` and `connlimit`, so that role can be given a
// password; listings still hold one postgres row, OID 10, every flag set.
//
// Thread safety: nothing here holds state; the store serialises writes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"
#include "morvalen_auth/error.h"
#include "morvalen_core/bson.h"

namespace morvalen_storage {
class Storage;
}
namespace morvalen_pgplan {
struct RoleOptions;
}

namespace morvalen_pgserver {

class DatabaseRegistry;
class PgHandler;

inline constexpr std::string_view kRolesCollection = "roles";
inline constexpr std::string_view kBuiltInRoleName = "postgres";
inline constexpr int64_t kBuiltInRoleOid = 10;
// Role OIDs count up from here + 1.
inline constexpr int64_t kLastReservedRoleOid = 16384;
// Iterations and salt length of the verifiers made from plain passwords.
inline constexpr uint32_t kRoleScramIterations = 4096;
inline constexpr size_t kRoleSaltLength = 16;

struct RoleInfo {
  std::string name;  // compared by exact bytes
  int64_t oid = 0;
  bool superuser = false;
  bool inherit = true;
  bool createrole = false;
  bool createdb = false;
  bool canlogin = false;
  bool replication = false;
  bool bypassrls = false;
  int64_t connlimit = -1;                // -1: no limit
  std::optional<std::string> password;   // the stored verifier
  morvalen_core::BsonValue valid_until;  // Null: none

  friend bool operator==(const RoleInfo&, const RoleInfo&) = default;
};

// "postgres", OID 10, every flag set, no limit, no password.
RoleInfo built_in_role();
// The session user's role: none when it is gone, or when the role of that
// name is not the one that logged in (dropped and made again).
halvern::Result<std::optional<RoleInfo>> session_role(PgHandler& session);
// What CREATE ROLE starts from before its options apply.
RoleInfo new_role(std::string name, int64_t oid);

// The stored form, fields in a fixed order; `password` only when set.
morvalen_core::BsonDocument role_document(const RoleInfo& role);
// A stored document as a role; nothing for one that is unreadable, has no
// Int32/Int64 `oid` or no String `_id`.
std::optional<RoleInfo> role_from_document(std::string_view bytes);

// The built-in role, then the stored ones ascending by OID (documents of
// OID 10 and unreadable ones left out); ERROR XX000 "could not read the
// roles: ..." when the store fails.
halvern::Result<std::vector<RoleInfo>> roles(morvalen_storage::Storage& storage);
// The role of exactly that name; nothing when there is none.
halvern::Result<std::optional<RoleInfo>> role(morvalen_storage::Storage& storage,
                                              std::string_view name);
// Whether the session's user is a superuser (a role that no longer exists
// is not).
halvern::Result<bool> is_superuser(PgHandler& session);

// What the session's user may do to roles and databases. A superuser
// holds every right; a user whose role no longer exists holds none.
struct SessionRights {
  bool superuser = false;
  bool createrole = false;  // CREATE, ALTER and DROP of non-superuser roles
  bool createdb = false;    // CREATE and DROP DATABASE
};
halvern::Result<SessionRights> session_rights(PgHandler& session);

// ERROR 42501 with `message`: the refusal of every privilege check.
halvern::HalvernError insufficient_privilege(std::string message);

// "SCRAM-SHA-256$4096:<salt>$<StoredKey>:<ServerKey>" (standard base64 with
// padding) of a password, with a fresh 16-byte salt from a secure source.
std::expected<std::string, morvalen_auth::AuthError> scram_verifier(std::string_view password);

// Applies CREATE/ALTER ROLE options: flags, connection limit, password
// (an empty one clears it with a NOTICE queued on `session`; an existing
// SCRAM or md5 verifier is kept as given; anything else becomes a SCRAM
// verifier) and VALID UNTIL (cast to timestamptz in the session's zone).
// On an error the changes already made stay on `role`.
halvern::Result<void> apply_role_options(PgHandler& session, RoleInfo& role,
                                         const morvalen_pgplan::RoleOptions& options);

// Whether the collection of roles holds a document of that name.
halvern::Result<bool> stored_role_exists(morvalen_storage::Storage& storage, std::string_view name);

// ERROR 42710 "role "<name>" already exists".
halvern::HalvernError role_exists(std::string_view name);

// Inserts the role's document (`insert`) or replaces the one with its
// name (nothing happens when there is none), creating the collection
// first; ERROR XX000 "could not record the role: ..." on store failure, and
// role_exists when an insert meets a document of the same name (another
// session created the role meanwhile).
halvern::Result<void> write_role(morvalen_storage::Storage& storage, const RoleInfo& role,
                                 bool insert);

// One above the largest role or database OID in use, at least 16385.
halvern::Result<int64_t> next_role_oid(morvalen_storage::Storage& storage,
                                       const DatabaseRegistry& databases);

}  // namespace morvalen_pgserver
