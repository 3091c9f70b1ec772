/*
 * Reads, builds and stores the server's roles, and works out which rights a session has.
 * role_from_document and role_document translate between stored bytes and RoleInfo; roles joins
 * the built-in role with the stored ones, and the lookups and rights checks all go through that
 * list. apply_role_options changes a RoleInfo in memory, and the change lasts only once write_role
 * has stored it. next_role_oid shares the process-wide lock that the type OIDs are minted under.
 */
#include "morvalen_pgserver/roles.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "morvalen_auth/base64.h"
#include "morvalen_auth/credentials.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/database_registry.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/oids.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;

constexpr std::string_view kReadContext = "could not read the roles";
constexpr std::string_view kInsufficientPrivilege = "42501";
constexpr std::string_view kRecordContext = "could not record the role";
constexpr std::string_view kEmptyPasswordNotice =
    "empty string is not a valid password, clearing password";
constexpr std::string_view kScramPrefix = "SCRAM-SHA-256$";
// The prefix "md5" and 32 hexadecimal digits: 3 + 32 = 35.
constexpr size_t kMd5Length = 35;
// The counter of role OIDs handed out, beside the recorded databases.
constexpr std::string_view kRoleMetaCollection = "__sql_enum_meta__";
constexpr std::string_view kRoleOidCounter = "role_oid_counter";
constexpr std::string_view kCounterContext = "could not advance the oid counter";

// The seven flags with their document field names, in stored order.
struct FlagField {
  std::string_view name;
  // A pointer to member, so that one table drives setting, writing and reading the flags.
  bool RoleInfo::*flag;
};
// A new flag needs a row here to be stored and read back, and one in the table of
// apply_role_options to be settable by a statement.
constexpr FlagField kFlags[] = {
    {"superuser", &RoleInfo::superuser},   {"inherit", &RoleInfo::inherit},
    {"createrole", &RoleInfo::createrole}, {"createdb", &RoleInfo::createdb},
    {"canlogin", &RoleInfo::canlogin},     {"replication", &RoleInfo::replication},
    {"bypassrls", &RoleInfo::bypassrls},
};

// Takes both integer widths BSON has; an absent field and one of another type both give none.
std::optional<int64_t> integer_of(const BsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_int32()) return v->as_int32();
  return std::nullopt;
}

// The length is checked first, which keeps the step past the prefix within the text. Digits of
// either case pass, and the unsigned char parameter keeps isxdigit away from negative values, for
// which it is undefined.
bool is_md5_verifier(std::string_view text) {
  if (text.size() != kMd5Length || !text.starts_with("md5")) return false;
  return std::all_of(text.begin() + 3, text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

// Sets the name, the OID and all seven flags; the other fields keep their RoleInfo defaults until
// roles lays the stored ones over them.
RoleInfo built_in_role() {
  RoleInfo r;
  r.name = std::string(kBuiltInRoleName);
  r.oid = kBuiltInRoleOid;
  for (const auto& f : kFlags) r.*(f.flag) = true;
  return r;
}

// The flags and remaining fields stay at their RoleInfo defaults, for apply_role_options to
// change.
RoleInfo new_role(std::string name, int64_t oid) {
  RoleInfo r;
  r.name = std::move(name);
  r.oid = oid;
  return r;
}

BsonDocument role_document(const RoleInfo& role) {
  BsonDocument d;
  // The name doubles as the document key, so the collection can hold one document per role name.
  d.append("_id", role.name);
  d.append("oid", role.oid);
  for (const auto& f : kFlags) d.append(std::string(f.name), role.*(f.flag));
  d.append("connlimit", role.connlimit);
  d.append("valid_until", role.valid_until);
  // A role without a password has no such field at all, and role_from_document reads the absence
  // back as none.
  if (role.password) d.append("password", *role.password);
  return d;
}

// Gives none when the bytes do not decode, the name is not text or the OID is not an integer.
// Faults in the other fields do not reject the role; they fall back to a default.
std::optional<RoleInfo> role_from_document(std::string_view bytes) {
  auto doc = morvalen_core::decode_document(bytes);
  if (!doc) return std::nullopt;
  const BsonValue* id = doc->get("_id");
  auto oid = integer_of(doc->get("oid"));
  if (id == nullptr || !id->is_string() || !oid) return std::nullopt;
  RoleInfo r;
  r.name = id->as_string();
  r.oid = *oid;
  for (const auto& f : kFlags) {
    const BsonValue* v = doc->get(f.name);
    // A missing or mistyped flag reads as false, so a damaged document never grants a right.
    r.*(f.flag) = v != nullptr && v->is_bool() && v->as_bool();
  }
  r.connlimit = integer_of(doc->get("connlimit")).value_or(-1);
  if (const BsonValue* p = doc->get("password"); p != nullptr && p->is_string())
    r.password = p->as_string();
  if (const BsonValue* v = doc->get("valid_until")) r.valid_until = *v;
  return r;
}

halvern::Result<std::vector<RoleInfo>> roles(morvalen_storage::Storage& storage) {
  // The built-in role comes first and is present even when nothing is stored; the overlay below
  // relies on it being at the front.
  std::vector<RoleInfo> out{built_in_role()};
  auto exists = storage.collection_exists(kSystemDatabase, kRolesCollection);
  if (!exists)
    return std::unexpected(PgHandler::storage_err(kReadContext, std::move(exists.error())));
  // The collection is made by the first write_role, so its absence means that no role has been
  // stored yet, not a failure.
  if (!*exists) return out;
  auto docs = storage.find_matching(kSystemDatabase, kRolesCollection, {});
  if (!docs) return std::unexpected(PgHandler::storage_err(kReadContext, std::move(docs.error())));
  std::vector<RoleInfo> stored;
  for (const auto& bytes : *docs) {
    auto r = role_from_document(bytes);
    // An unreadable document is left out of the list rather than failing the whole read.
    if (!r) continue;
    if (r->name == kBuiltInRoleName) {
      // The built-in role takes only its password, expiry and connection
      // limit from here; its flags and OID stay fixed.
      out.front().password = std::move(r->password);
      out.front().valid_until = std::move(r->valid_until);
      out.front().connlimit = r->connlimit;
      continue;
    }
    // A document of another name that carries the built-in OID is passed over, so that OID
    // identifies one role.
    if (r->oid == kBuiltInRoleOid) continue;
    stored.push_back(std::move(*r));
  }
  // The stored roles are sorted apart and appended afterwards, which keeps the built-in role in
  // front whatever their OIDs are. Equal OIDs stay in the order they were read.
  std::stable_sort(stored.begin(), stored.end(),
                   [](const auto& a, const auto& b) { return a.oid < b.oid; });
  for (auto& r : stored) out.push_back(std::move(r));
  return out;
}

// Tells two outcomes apart: an error when the roles could not be read, and a successful empty
// optional when no role has the name.
halvern::Result<std::optional<RoleInfo>> role(morvalen_storage::Storage& storage,
                                              std::string_view name) {
  auto list = roles(storage);
  if (!list) return std::unexpected(std::move(list.error()));
  for (auto& r : *list)
    if (r.name == name) return std::optional<RoleInfo>(std::move(r));
  return std::optional<RoleInfo>();
}

halvern::Result<std::optional<RoleInfo>> session_role(PgHandler& session) {
  auto r = role(session.storage(), session.session_user_name());
  if (!r) return std::unexpected(std::move(r.error()));
  // A role of the session user's name made after the one that logged in
  // was dropped is another role: the session holds none of its rights.
  const std::optional<int64_t> oid = session.session_user_oid();
  // The comparison needs both OIDs; a session without a recorded one is matched by name alone.
  if (*r && oid && (*r)->oid != *oid) return std::optional<RoleInfo>();
  return r;
}

halvern::Result<bool> is_superuser(PgHandler& session) {
  auto r = session_role(session);
  if (!r) return std::unexpected(std::move(r.error()));
  // A session whose role is gone counts as no superuser, without an error.
  return *r && (*r)->superuser;
}

halvern::Result<SessionRights> session_rights(PgHandler& session) {
  auto own = session_role(session);
  if (!own) return std::unexpected(std::move(own.error()));
  if (!*own) return SessionRights{};
  // A superuser gets all three rights whatever its createrole and createdb flags say.
  if ((*own)->superuser) return SessionRights{true, true, true};
  return SessionRights{false, (*own)->createrole, (*own)->createdb};
}

halvern::HalvernError insufficient_privilege(std::string message) {
  return user_error(kInsufficientPrivilege, std::move(message));
}

// Builds the text stored in place of a password: SCRAM-SHA-256$<iterations>:<salt>$<stored
// key>:<server key>, with the last three in base64. The salt is drawn afresh on each call, so the
// same password gives a different text each time.
std::expected<std::string, morvalen_auth::AuthError> scram_verifier(std::string_view password) {
  morvalen_auth::Bytes salt(kRoleSaltLength);
  // RAND_bytes reports success as exactly 1; any other result must stop here, or the salt would
  // not be random.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    return std::unexpected(morvalen_auth::AuthError{"could not generate a random salt"});
  auto creds = morvalen_auth::derive_credentials(password, kRoleScramIterations,
                                                 morvalen_auth::ByteView(salt));
  if (!creds) return std::unexpected(std::move(creds.error()));
  return fmt::format("{}{}:{}${}:{}", kScramPrefix, creds->iteration_count,
                     morvalen_auth::base64_encode(creds->salt),
                     morvalen_auth::base64_encode(creds->stored_key),
                     morvalen_auth::base64_encode(creds->server_key));
}

// Changes the role in place, step by step. On an error the flags and limit may already be changed,
// so the caller must not store the role then.
halvern::Result<void> apply_role_options(PgHandler& session, RoleInfo& role,
                                         const morvalen_pgplan::RoleOptions& options) {
  const std::pair<const std::optional<bool>*, bool RoleInfo::*> flags[] = {
      {&options.login, &RoleInfo::canlogin},      {&options.superuser, &RoleInfo::superuser},
      {&options.createdb, &RoleInfo::createdb},   {&options.createrole, &RoleInfo::createrole},
      {&options.inherit, &RoleInfo::inherit},     {&options.replication, &RoleInfo::replication},
      {&options.bypassrls, &RoleInfo::bypassrls},
  };
  // An option the statement did not give leaves its flag as it was, which lets the same code serve
  // new and existing roles.
  for (const auto& [given, flag] : flags)
    if (*given) role.*flag = **given;
  if (options.connection_limit) role.connlimit = *options.connection_limit;

  using Kind = morvalen_pgplan::RolePassword::Kind;
  // A kind other than Null and Text matches neither branch and keeps the present password.
  const auto& pw = options.password;
  if (pw.kind == Kind::Null) {
    role.password.reset();
  } else if (pw.kind == Kind::Text) {
    const std::string& text = pw.text;
    if (text.empty()) {
      session.notice("00000", std::string(kEmptyPasswordNotice));
      // Text already in one of the two verifier forms is kept as given; deriving from it again
      // would make the verifier itself the password.
      role.password.reset();
    } else if ((text.size() >= kScramPrefix.size() && text.starts_with(kScramPrefix)) ||
               is_md5_verifier(text)) {
      role.password = text;
    } else {
      // Plain text is replaced by its derived verifier, so the role never holds the password
      // itself.
      auto verifier = scram_verifier(text);
      if (!verifier)
        return std::unexpected(
            user_error("22021", fmt::format("invalid password: {}", verifier.error().message)));
      role.password = std::move(*verifier);
    }
  }

  if (options.valid_until) {
    // The session's time zone is passed along because a timestamp text may name none of its own.
    auto v = morvalen_pgplan::cast_text_to(*options.valid_until, "timestamptz",
                                           session.session_timezone());
    if (!v) return std::unexpected(PgHandler::err(v.error()));
    role.valid_until = std::move(*v);
  }
  return {};
}

// Looks in the collection itself, not in the list from roles, so the built-in role counts only if
// a document was written for it. This is the distinction that write_role's insert flag turns on.
halvern::Result<bool> stored_role_exists(morvalen_storage::Storage& storage,
                                         std::string_view name) {
  auto exists = storage.collection_exists(kSystemDatabase, kRolesCollection);
  if (!exists)
    return std::unexpected(PgHandler::storage_err(kReadContext, std::move(exists.error())));
  if (!*exists) return false;
  auto found = storage.find_by_id(kSystemDatabase, kRolesCollection, BsonValue(std::string(name)));
  if (!found)
    return std::unexpected(PgHandler::storage_err(kReadContext, std::move(found.error())));
  return found->has_value();
}

halvern::HalvernError role_exists(std::string_view name) {
  return user_error("42710", fmt::format("role \"{}\" already exists", name));
}

// Stores the whole document in either mode: insert refuses a name already stored, and the other
// mode replaces the document under the role's name.
halvern::Result<void> write_role(morvalen_storage::Storage& storage, const RoleInfo& role,
                                 bool insert) {
  auto exists = storage.collection_exists(kSystemDatabase, kRolesCollection);
  if (!exists)
    return std::unexpected(PgHandler::storage_err(kRecordContext, std::move(exists.error())));
  if (!*exists)
    if (auto made = storage.create_collection(kSystemDatabase, kRolesCollection); !made)
      return std::unexpected(PgHandler::storage_err(kRecordContext, std::move(made.error())));
  std::string bytes = morvalen_core::encode_document(role_document(role));
  if (insert) {
    if (auto r = storage.insert_one(kSystemDatabase, kRolesCollection, bytes); !r) {
      // Another session may have stored the name after any earlier check. The duplicate key
      // catches that here, and it is reported as an existing role rather than as a storage
      // failure.
      if (r.error().get_if<morvalen_storage::StorageError::DuplicateId>())
        return std::unexpected(role_exists(role.name));
      return std::unexpected(PgHandler::storage_err(kRecordContext, std::move(r.error())));
    }
  } else if (auto r = storage.replace_by_id(kSystemDatabase, kRolesCollection, BsonValue(role.name),
                                            bytes);
             !r) {
    return std::unexpected(PgHandler::storage_err(kRecordContext, std::move(r.error())));
  }
  return {};
}

halvern::Result<int64_t> next_role_oid(morvalen_storage::Storage& storage,
                                       const DatabaseRegistry& databases) {
  // Derived from the roles and databases in use, and never below the last
  // OID handed out, which a stored counter remembers: two sessions creating
  // roles at once never get the same OID.
  return mint_oid_outside_transaction(storage, [&]() -> halvern::Result<int64_t> {
    auto list = roles(storage);
    if (!list) return std::unexpected(std::move(list.error()));
    auto dbs = databases.all(storage);
    if (!dbs) return std::unexpected(std::move(dbs.error()));
    // Starting from the reserved limit keeps the result above it even when all OIDs in use are
    // lower.
    int64_t top = kLastReservedRoleOid;
    for (const auto& r : *list) top = std::max(top, r.oid);
    // Databases count too, so a new role's OID also lies above every database OID listed.
    for (const auto& d : *dbs) top = std::max(top, d.oid);
    int64_t next = top + 1;
    BsonDocument filter{{"_id", kRoleOidCounter}};
    auto found = storage.find_matching(kSystemDatabase, kRoleMetaCollection, filter);
    if (!found)
      return std::unexpected(PgHandler::storage_err(kCounterContext, std::move(found.error())));
    // A counter that is missing, undecodable or not an integer is ignored, and the value derived
    // from the lists stands. If the highest OID in use is 130, next is 131; a stored 140, left by
    // roles since dropped, raises it to 140.
    if (!found->empty())
      if (auto doc = morvalen_core::decode_document(found->front()))
        if (auto stored = integer_of(doc->get("next"))) next = std::max(next, *stored);
    // Removed before the insert below, which uses the same _id.
    if (auto gone =
            storage.delete_matching(kSystemDatabase, kRoleMetaCollection, filter, 0, {}, nullptr);
        !gone)
      return std::unexpected(PgHandler::storage_err(kCounterContext, std::move(gone.error())));
    // Written before the OID is returned, so a failed write hands out nothing. After giving 140
    // the counter holds 141.
    BsonDocument counter{{"_id", kRoleOidCounter}, {"next", next + 1}};
    if (auto put = storage.insert_one(kSystemDatabase, kRoleMetaCollection,
                                      morvalen_core::encode_document(counter));
        !put)
      return std::unexpected(PgHandler::storage_err(kCounterContext, std::move(put.error())));
    return next;
  });
}

}  // namespace morvalen_pgserver
