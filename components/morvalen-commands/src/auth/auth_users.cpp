// The stored user records and the user commands.
#include <fmt/format.h>

#include <algorithm>

#include "auth_internal.h"
#include "morvalen_auth/credentials.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/rbac.h"
#include "morvalen_commands/util.h"

namespace morvalen_commands::auth {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using records::target_db;

namespace {

using Check = std::expected<void, CommandError>;

// First part of the key for records::lock_record. Update, grant, revoke and both drop commands
// pass this same name, so changes to one user wait for each other; a new command that rewrites or
// drops a user record must use it too.
constexpr std::string_view kUsersTable = "users";
// Serves both as an entry of `mechanisms` and as the field name under `credentials`, so the two
// uses must stay the same string.
constexpr std::string_view kScram = "SCRAM-SHA-256";
constexpr std::string_view kX509 = "MONGODB-X509";

CommandError user_not_found(std::string_view user, std::string_view db) {
  return CommandError(11, "UserNotFound", fmt::format("User '{}@{}' not found", user, db));
}

CommandError storage_error(const storage::StorageError& err) {
  return util::command_error_during(err, "");
}

CommandError no_storage() { return CommandError::internal("storage backend not configured"); }

// The user name under the command's own field: a non-empty string.
std::expected<std::string, CommandError> user_name_arg(const BsonDocument& body,
                                                       std::string_view command) {
  const BsonValue* v = body.get(command);
  if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
  return std::unexpected(
      CommandError::bad_value(fmt::format("{}: username (string) required", command)));
}

// With access control on, the caller needs `action` on the database of
// every role it grants or revokes.
Check check_role_databases(const CommandContext& ctx, const std::vector<BsonDocument>& roles,
                           std::string_view action) {
  if (!ctx.require_auth) return {};
  rbac::PrivilegeCheck privileges(ctx);
  for (const auto& role : roles) {
    // Reading `db` without a null or type check relies on the roles having come through
    // normalise_roles, which puts a string `db` in each document it returns. Do not pass raw
    // command input here.
    if (auto c = privileges.require(action, role.get("db")->as_string()); !c) return c;
  }
  return {};
}

BsonArray to_array(std::vector<BsonDocument> docs) {
  BsonArray out;
  out.reserve(docs.size());
  for (auto& d : docs) out.emplace_back(std::move(d));
  return out;
}

// The record's `roles` when it is an array, else empty.
BsonArray current_roles(const BsonDocument& record) {
  // A missing or malformed field counts as holding no roles, so a later grant writes a proper
  // array in its place.
  const BsonValue* roles = record.get("roles");
  return roles && roles->is_array() ? roles->as_array() : BsonArray{};
}

std::expected<BsonDocument, CommandError> derive_scram_entry(std::string_view password,
                                                             std::string_view command) {
  auto credentials = morvalen_auth::derive_credentials(password);
  if (!credentials) {
    return std::unexpected(
        CommandError::bad_value(fmt::format("{}: {}", command, credentials.error().message)));
  }
  return credentials->to_document();
}

// Signs the principals of (db, user) — or of every user of db when user
// is absent — out of the calling connection.
void remove_principals(const CommandContext& ctx, std::string_view db,
                       std::optional<std::string_view> user) {
  // A context without connection state has nobody to sign out. Principals are (database, user)
  // pairs, so the same user name signed in from another database stays.
  if (!ctx.auth) return;
  std::lock_guard lock(ctx.auth->mu);
  std::erase_if(ctx.auth->principals, [&](const PrincipalPair& p) {
    return p.first == db && (!user || p.second == *user);
  });
}

// An undecodable record is reported as an internal error, since the stored bytes and not the
// caller's input are at fault.
std::expected<BsonDocument, CommandError> decode_user(const storage::RawDoc& raw) {
  auto doc = morvalen_core::decode_document(raw);
  if (!doc) {
    return std::unexpected(CommandError::internal("decode user record: " + doc.error().message));
  }
  return std::move(*doc);
}

}  // namespace

// Turns a `roles` argument into documents that all have the form {role, db}. A bare string, or a
// document without a string `db`, takes the command's database: with db "shop", "read" becomes
// {role: "read", db: "shop"}, while {role: "read", db: "logs"} keeps its own. An absent argument
// gives an empty list, not an error. The first bad entry fails the whole call, so callers never
// see a partly checked list.
std::expected<std::vector<BsonDocument>, CommandError> normalise_roles(const BsonValue* roles,
                                                                       std::string_view db,
                                                                       const CommandContext& ctx) {
  std::vector<BsonDocument> out;
  if (!roles) return out;
  if (!roles->is_array()) {
    return std::unexpected(CommandError::bad_value("createUser: roles must be an array"));
  }
  for (const auto& element : roles->as_array()) {
    std::string role;
    std::string role_db(db);
    if (element.is_string()) {
      role = element.as_string();
    } else if (element.is_document()) {
      const BsonValue* name = element.as_document().get("role");
      if (!name || !name->is_string()) {
        return std::unexpected(
            CommandError::bad_value("createUser: role entry needs a string 'role'"));
      }
      role = name->as_string();
      const BsonValue* named_db = element.as_document().get("db");
      if (named_db && named_db->is_string()) role_db = named_db->as_string();
    } else {
      return std::unexpected(
          CommandError::bad_value("createUser: roles must be strings or {role, db}"));
    }
    // Built-in names need no record and are accepted for whatever database is given. Other names
    // must exist in the store under the role's own database, which may differ from the command's.
    if (!rbac::built_in_role(role)) {
      auto stored = ctx.storage ? ctx.storage->get_role(role_db, role)
                                : storage::Result<std::optional<storage::RawDoc>>{};
      // The order of these tests matters: the result is looked into only when there is a store,
      // and the optional only when the read succeeded. A failed read ends as RoleNotFound too, so
      // a role that could not be confirmed is not written to a user.
      if (!ctx.storage || !stored || !*stored) {
        return std::unexpected(
            CommandError(31, "RoleNotFound", fmt::format("Role {}@{} not found", role, role_db)));
      }
    }
    out.push_back(BsonDocument{{"role", std::move(role)}, {"db", std::move(role_db)}});
  }
  return out;
}

// Tells three failures apart: no store, a failed read, and a read that succeeded but found
// nothing, which becomes UserNotFound. Callers that go on to write the record back must already
// hold its lock from records::lock_record.
std::expected<BsonDocument, CommandError> load_user_record(
    const std::shared_ptr<storage::Storage>& store, std::string_view db, std::string_view user) {
  if (!store) return std::unexpected(no_storage());
  auto raw = store->get_user(db, user);
  if (!raw) return std::unexpected(storage_error(raw.error()));
  if (!*raw) return std::unexpected(user_not_found(user, db));
  return decode_user(**raw);
}

std::expected<void, CommandError> save_user_record(const std::shared_ptr<storage::Storage>& store,
                                                   std::string_view db, std::string_view user,
                                                   const BsonDocument& record) {
  const std::string bytes = morvalen_core::encode_document(record);
  if (!store) return std::unexpected(no_storage());
  // The callers have loaded this record before, so the write has to replace it; create_user passes
  // false for the same argument, to refuse an existing user.
  auto written = store->add_user(db, user, bytes, true);
  // Bumped before the result is looked at, so a write reported as failed also makes connections
  // rebuild their roles. The cost is at most a needless rebuild, whereas a change that did land
  // would otherwise go unnoticed.
  bump_user_records_generation();
  if (!written) return std::unexpected(storage_error(written.error()));
  return {};
}

// Rebuilds the connection's principals and roles from the stored user records. It takes the
// connection's mutex itself, so callers must not hold it. Commands call it after their own change
// to take effect at once; other connections get here through authorize when they see that the
// generation has moved.
void refresh_effective_roles(const CommandContext& ctx) {
  if (!ctx.auth) return;
  // Read before the records, so a change made meanwhile triggers another
  // rebuild at the next command.
  const uint64_t generation = user_records_generation();
  std::lock_guard lock(ctx.auth->mu);
  std::vector<PrincipalPair> kept;
  ctx.auth->roles.clear();
  for (auto& principal : ctx.auth->principals) {
    std::optional<storage::RawDoc> raw;
    if (ctx.storage) {
      auto found = ctx.storage->get_user(principal.first, principal.second);
      // A dropped user is signed out; a failed read only costs the roles.
      if (found && !*found) continue;
      if (found) raw = std::move(*found);
    }
    // Principals are moved one by one into `kept`, which replaces the old list after the loop. One
    // whose read failed or whose record does not decode is still kept and stays signed in, but
    // adds no roles.
    kept.push_back(std::move(principal));
    if (!raw) continue;
    auto record = morvalen_core::decode_document(*raw);
    if (!record) continue;
    const BsonValue* roles = record->get("roles");
    if (roles && roles->is_array()) ctx.auth->add_principal_roles(roles->as_array());
  }
  ctx.auth->principals = std::move(kept);
  // Stores the number read at the start, not the current one. If it was 7 then and a change made
  // it 8 during the loop, 7 is stored, and authorize finds 7 != 8 at the next command and rebuilds
  // again.
  ctx.auth->roles_generation = generation;
}

// Checks the name, mechanisms, password and roles before touching the user's record, so a rejected
// command leaves nothing behind. It takes no record lock because it does not read first: the store
// itself reports whether the user was already there.
HandlerResult create_user(const BsonDocument& body, CommandContext& ctx) {
  const BsonValue* name = body.get("createUser");
  if (!name || !name->is_string() || name->as_string().empty()) {
    return std::unexpected(CommandError::bad_value("createUser: username (string) required"));
  }
  const std::string user = name->as_string();
  const std::string db = target_db(ctx);

  BsonArray mechanisms;
  // Unknown mechanisms are dropped as long as one known one remains: ["SCRAM-SHA-1",
  // "SCRAM-SHA-256"] is stored as ["SCRAM-SHA-256"], while ["SCRAM-SHA-1"] alone is an error. An
  // absent, empty or non-array value falls back to SCRAM-SHA-256, which then makes `pwd`
  // mandatory.
  const BsonValue* requested = body.get("mechanisms");
  if (requested && requested->is_array() && !requested->as_array().empty()) {
    for (const auto& m : requested->as_array()) {
      if (m.is_string() && (m.as_string() == kScram || m.as_string() == kX509)) {
        mechanisms.push_back(m);
      }
    }
    if (mechanisms.empty()) {
      return std::unexpected(CommandError::bad_value(
          "createUser: mechanisms must contain at least one of 'SCRAM-SHA-256', "
          "'MONGODB-X509'"));
    }
  } else {
    mechanisms.emplace_back(kScram);
  }
  // Calling as_string without a type test is fine here, since only strings were put into
  // `mechanisms` above.
  auto requests = [&](std::string_view mechanism) {
    return std::any_of(mechanisms.begin(), mechanisms.end(),
                       [&](const BsonValue& m) { return m.as_string() == mechanism; });
  };

  BsonDocument credentials;
  if (requests(kScram)) {
    const BsonValue* pwd = body.get("pwd");
    if (!pwd || !pwd->is_string() || pwd->as_string().empty()) {
      return std::unexpected(CommandError::bad_value(
          "createUser: pwd (string) required when SCRAM mechanisms are requested"));
    }
    auto entry = derive_scram_entry(pwd->as_string(), "createUser");
    if (!entry) return std::unexpected(entry.error());
    credentials.append(std::string(kScram), std::move(*entry));
  }
  // Certificate login has no secret to keep, so the entry is a fixed marker. A user created with
  // this mechanism alone needs no `pwd`.
  if (requests(kX509)) credentials.append(std::string(kX509), "external");

  auto roles = normalise_roles(body.get("roles"), db, ctx);
  if (!roles) return std::unexpected(roles.error());
  // Being allowed to create users in this database is not enough to hand out roles: creating a
  // user in "shop" with a role on "logs" needs grantRole on "logs".
  if (auto c = check_role_databases(ctx, *roles, "grantRole"); !c)
    return std::unexpected(c.error());

  // The `_id` joins database and user, so user "app" in "shop" is stored as "shop.app" and equal
  // names in different databases do not collide.
  BsonDocument record{{"_id", db + "." + user},
                      {"user", user},
                      {"db", db},
                      {"credentials", std::move(credentials)},
                      {"roles", to_array(std::move(*roles))},
                      {"mechanisms", std::move(mechanisms)}};
  const std::string bytes = morvalen_core::encode_document(record);
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  auto added = (*store)->add_user(db, user, bytes, false);
  if (!added) return std::unexpected(storage_error(added.error()));
  // The store reports a user that is already present as a successful call returning false, so this
  // case needs its own test after the error test.
  if (!*added) {
    return std::unexpected(CommandError(51003, "Location51003",
                                        fmt::format("User \"{}@{}\" already exists", user, db)));
  }
  bump_user_records_generation();
  return BsonDocument{{"ok", 1.0}};
}

// Loads the record, changes it in memory and saves it once, so a failure in any argument leaves
// the stored record as it was, even when the new password was already derived. The load comes
// before the arguments are judged, so an unknown user is reported ahead of a missing `pwd` or
// `roles`.
HandlerResult update_user(const BsonDocument& body, CommandContext& ctx) {
  auto user = user_name_arg(body, "updateUser");
  if (!user) return std::unexpected(user.error());
  const std::string db = target_db(ctx);
  if (!ctx.storage) return std::unexpected(no_storage());
  // Taken before the load and held until after the save. Were the record read first, a grant
  // finishing in between would be overwritten by the older copy.
  auto lock = records::lock_record(kUsersTable, db, *user);
  auto record = load_user_record(ctx.storage, db, *user);
  if (!record) return std::unexpected(record.error());

  const BsonValue* pwd = body.get("pwd");
  // A `pwd` that is not a string counts as absent: alone it ends in the "nothing to update" error,
  // and together with `roles` only the roles change. An empty string is rejected further down.
  if (pwd && !pwd->is_string()) pwd = nullptr;
  const BsonValue* roles_arg = body.get("roles");
  if (!pwd && !roles_arg) {
    return std::unexpected(
        CommandError::bad_value("updateUser: nothing to update (supply pwd and/or roles)"));
  }
  if (pwd) {
    if (pwd->as_string().empty()) {
      return std::unexpected(CommandError::bad_value("updateUser: pwd must be a non-empty string"));
    }
    auto entry = derive_scram_entry(pwd->as_string(), "updateUser");
    if (!entry) return std::unexpected(entry.error());
    // A new password replaces the SCRAM secrets only: certificate login
    // stays as it was.
    BsonDocument credentials{{std::string(kScram), std::move(*entry)}};
    if (const BsonValue* old = record->get("credentials"); old && old->is_document()) {
      if (const BsonValue* x509 = old->as_document().get(kX509)) {
        credentials.append(std::string(kX509), *x509);
      }
    }
    record->set("credentials", std::move(credentials));
  }
  if (roles_arg) {
    auto roles = normalise_roles(roles_arg, db, ctx);
    if (!roles) return std::unexpected(roles.error());
    if (auto c = check_role_databases(ctx, *roles, "grantRole"); !c) {
      return std::unexpected(c.error());
    }
    // The given roles replace the whole list, unlike grantRolesToUser, which adds to it. An empty
    // array therefore takes away all roles the user held.
    record->set("roles", to_array(std::move(*roles)));
  }
  if (auto saved = save_user_record(ctx.storage, db, *user, *record); !saved) {
    return std::unexpected(saved.error());
  }
  // Released before the refresh, which reads the record of each principal on the connection and
  // needs no protection from this lock. Keeping it would hold up changes to other records that
  // hash onto the same mutex.
  lock.unlock();
  if (roles_arg) refresh_effective_roles(ctx);
  return BsonDocument{{"ok", 1.0}};
}

HandlerResult users_info(const BsonDocument& body, CommandContext& ctx) {
  const std::string db = target_db(ctx);
  const bool show_credentials = util::bool_field(body, "showCredentials", false);
  if (!ctx.storage) return std::unexpected(no_storage());
  const std::shared_ptr<storage::Storage>& store = ctx.storage;

  // Built at the first user outside the command's database and then reused, so a query that stays
  // in its own database does not pay for it. viewUser on that database was already checked by
  // authorize.
  std::optional<rbac::PrivilegeCheck> privileges;
  std::vector<storage::RawDoc> gathered;
  auto lookup = [&](std::string_view user_db, std::string_view user) -> Check {
    if (ctx.require_auth && user_db != db) {
      if (!privileges) privileges.emplace(ctx);
      if (auto c = privileges->require("viewUser", user_db); !c) return c;
    }
    auto raw = store->get_user(user_db, user);
    if (!raw) return std::unexpected(storage_error(raw.error()));
    // A named user that does not exist is left out of the answer and is not an error.
    if (*raw) gathered.push_back(std::move(**raw));
    return {};
  };
  const BsonValue* selection = body.get("usersInfo");
  Check gathered_ok;
  // The empty branch is deliberate: walk_named_selection has already filled `gathered` through
  // `lookup`, or there was no selection. Its failures arrive in `gathered_ok`, which is tested
  // after the chain. A selection matching no form at all leaves the list empty.
  if (!selection || records::walk_named_selection(*selection, db, "user", lookup, gathered_ok)) {
  } else if ((selection->is_bool() && selection->as_bool()) ||
             (selection->is_int32() && selection->as_int32() == 1) ||
             (selection->is_int64() && selection->as_int64() == 1) || selection->is_double()) {
    auto listed = store->list_users(db, 0, 0);
    if (!listed) return std::unexpected(storage_error(listed.error()));
    gathered = std::move(*listed);
  }
  if (!gathered_ok) return std::unexpected(gathered_ok.error());

  BsonArray users;
  users.reserve(gathered.size());
  for (const auto& raw : gathered) {
    auto record = decode_user(raw);
    // One record that does not decode fails the whole answer, so the caller does not take a
    // shortened list for a complete one.
    if (!record) return std::unexpected(record.error());
    if (!show_credentials) record->remove("credentials");
    users.emplace_back(std::move(*record));
  }
  return BsonDocument{{"users", std::move(users)}, {"ok", 1.0}};
}

namespace {

// The shared steps of grantRolesToUser and revokeRolesFromUser: the roles
// are checked before the user, then the record's roles are rewritten.
HandlerResult change_user_roles(const BsonDocument& body, CommandContext& ctx,
                                std::string_view command, bool grant) {
  auto user = user_name_arg(body, command);
  if (!user) return std::unexpected(user.error());
  const std::string db = target_db(ctx);
  // Done before the lock is taken, because checking roles can read the store and lock_record is
  // meant to cover only the user's own record. Leaving out `roles` gives an empty request, which
  // saves the record with its roles unchanged.
  auto requested = normalise_roles(body.get("roles"), db, ctx);
  if (!requested) return std::unexpected(requested.error());
  if (auto c = check_role_databases(ctx, *requested, grant ? "grantRole" : "revokeRole"); !c) {
    return std::unexpected(c.error());
  }
  auto lock = records::lock_record(kUsersTable, db, *user);
  auto record = load_user_record(ctx.storage, db, *user);
  if (!record) return std::unexpected(record.error());

  BsonArray current = current_roles(*record);
  if (grant) {
    std::vector<RolePair> held;
    for (const auto& element : current) {
      if (auto pair = role_pair(element)) held.push_back(std::move(*pair));
    }
    // `held` grows with each addition, so a role repeated within the request is also added once:
    // granting ["read", "read"] to a user without it appends one entry. The pair can be
    // dereferenced untested because normalise_roles always fills in `role` and `db`.
    for (auto& doc : *requested) {
      RolePair pair = *role_pair(BsonValue(doc));
      if (std::find(held.begin(), held.end(), pair) != held.end()) continue;
      held.push_back(std::move(pair));
      current.emplace_back(std::move(doc));
    }
  } else {
    std::vector<RolePair> removed;
    for (const auto& doc : *requested) removed.push_back(*role_pair(BsonValue(doc)));
    // Roles match on name and database together: revoking "read" on "shop" from a user holding it
    // on "shop" and "logs" leaves the one on "logs". Entries that do not form a pair are kept, and
    // revoking a role that is not held is no error.
    std::erase_if(current, [&](const BsonValue& element) {
      auto pair = role_pair(element);
      return pair && std::find(removed.begin(), removed.end(), *pair) != removed.end();
    });
  }
  record->set("roles", std::move(current));
  if (auto saved = save_user_record(ctx.storage, db, *user, *record); !saved) {
    return std::unexpected(saved.error());
  }
  lock.unlock();
  refresh_effective_roles(ctx);
  return BsonDocument{{"ok", 1.0}};
}

}  // namespace

HandlerResult grant_roles_to_user(const BsonDocument& body, CommandContext& ctx) {
  return change_user_roles(body, ctx, "grantRolesToUser", true);
}

HandlerResult revoke_roles_from_user(const BsonDocument& body, CommandContext& ctx) {
  return change_user_roles(body, ctx, "revokeRolesFromUser", false);
}

HandlerResult drop_user(const BsonDocument& body, CommandContext& ctx) {
  auto user = user_name_arg(body, "dropUser");
  if (!user) return std::unexpected(user.error());
  const std::string db = target_db(ctx);
  if (!ctx.storage) return std::unexpected(no_storage());
  bool existed;
  {
    // The inner scope ends the lock right after the drop, so the sign-out and refresh below run
    // without it.
    auto lock = records::lock_record(kUsersTable, db, *user);
    auto dropped = ctx.storage->drop_user(db, *user);
    if (!dropped) return std::unexpected(storage_error(dropped.error()));
    existed = *dropped;
  }
  if (!existed) return std::unexpected(user_not_found(*user, db));
  bump_user_records_generation();
  // Signs the user out of this connection directly. The refresh alone would do so only if its own
  // read succeeded, since it keeps a principal whose record could not be read.
  remove_principals(ctx, db, *user);
  refresh_effective_roles(ctx);
  return BsonDocument{{"ok", 1.0}};
}

HandlerResult drop_all_users_from_database(const BsonDocument& /*body*/, CommandContext& ctx) {
  const std::string db = target_db(ctx);
  if (!ctx.storage) return std::unexpected(no_storage());
  constexpr uint64_t kBatch = 1000;
  int32_t count = 0;
  // Each pass lists from the start, since dropped records no longer
  // appear; records that cannot be dropped are passed over with `skip`,
  // so a full batch of them cannot make the loop repeat forever.
  uint64_t skip = 0;
  Check result;
  for (;;) {
    // With 2500 users the passes return 1000, 1000 and 500 records, and the short last batch ends
    // the loop. If 3 records of the first batch cannot be dropped, `skip` becomes 3 and the next
    // listing starts behind them.
    auto listed = ctx.storage->list_users(db, skip, kBatch);
    if (!listed) {
      result = std::unexpected(storage_error(listed.error()));
      break;
    }
    for (const auto& raw : *listed) {
      auto record = morvalen_core::decode_document(raw);
      const BsonValue* user = record ? record->get("user") : nullptr;
      if (!user || !user->is_string()) {
        ++skip;
        continue;
      }
      // Locks one record at a time and lets go at the end of each iteration, so a concurrent
      // change to another user is not held up for the whole run.
      auto lock = records::lock_record(kUsersTable, db, user->as_string());
      auto dropped = ctx.storage->drop_user(db, user->as_string());
      if (!dropped) {
        // This break leaves only the inner loop; the test of `result` below it ends the outer one.
        result = std::unexpected(storage_error(dropped.error()));
        break;
      }
      if (*dropped) {
        ++count;
      } else {
        ++skip;  // listed under another name than its `user` field
      }
    }
    if (!result || listed->size() < kBatch) break;
  }
  // Comes before the error return on purpose: users dropped before a failure are gone, and other
  // connections must notice that even though the command reports an error.
  if (count > 0) bump_user_records_generation();
  if (!result) return std::unexpected(result.error());
  remove_principals(ctx, db, std::nullopt);
  refresh_effective_roles(ctx);
  return BsonDocument{{"ok", 1.0}, {"n", count}};
}

}  // namespace morvalen_commands::auth
