// CREATE ROLE, ALTER ROLE and DROP ROLE.
//
// Every statement checks the session user's rights first: roles belong to
// the whole server, and a statement that let any user grant itself
// SUPERUSER or change another role's password would make every other
// access check moot. The rules and refusal texts are PostgreSQL's.
#include <string>
#include <vector>

#include "executor_internal.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver::exec {
namespace {

using halvern::api::results::Tag;
using morvalen_pgplan::RoleOptions;

constexpr std::string_view kCreateRoleTag = "CREATE ROLE";
constexpr std::string_view kAlterRoleTag = "ALTER ROLE";
constexpr std::string_view kDropRoleTag = "DROP ROLE";
constexpr std::string_view kDropContext = "could not drop the role";

constexpr std::string_view kCreateSuperusers = "must be superuser to create superusers";
constexpr std::string_view kCreateReplication = "must be superuser to create replication users";
constexpr std::string_view kCreateBypassrls = "must be superuser to create bypassrls users";
constexpr std::string_view kCreateDenied = "permission denied to create role";
constexpr std::string_view kAlterSuperusers =
    "must be superuser to alter superuser roles or change superuser attribute";
constexpr std::string_view kAlterReplication =
    "must be superuser to alter replication roles or change replication attribute";
constexpr std::string_view kAlterBypassrls = "must be superuser to change bypassrls attribute";
constexpr std::string_view kAlterDenied = "permission denied";
constexpr std::string_view kDropDenied = "permission denied to drop role";
constexpr std::string_view kDropSuperusers = "must be superuser to drop superusers";
constexpr std::string_view kCurrentUser = "current user cannot be dropped";

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

halvern::HalvernError missing_role(std::string_view name) {
  return user_error("42704", "role " + quoted(name) + " does not exist");
}

// The flag options with the attribute words of the statements.
struct FlagOption {
  std::string_view attribute;
  std::optional<bool> RoleOptions::*option;
};
constexpr FlagOption kFlagOptions[] = {
    {"SUPERUSER", &RoleOptions::superuser}, {"LOGIN", &RoleOptions::login},
    {"CREATEDB", &RoleOptions::createdb},   {"CREATEROLE", &RoleOptions::createrole},
    {"INHERIT", &RoleOptions::inherit},     {"REPLICATION", &RoleOptions::replication},
    {"BYPASSRLS", &RoleOptions::bypassrls},
};

halvern::Result<void> may_create(const SessionRights& rights, const RoleOptions& o) {
  if (rights.superuser) return {};
  if (o.superuser.value_or(false))
    return std::unexpected(insufficient_privilege(std::string(kCreateSuperusers)));
  if (o.replication.value_or(false))
    return std::unexpected(insufficient_privilege(std::string(kCreateReplication)));
  if (o.bypassrls.value_or(false))
    return std::unexpected(insufficient_privilege(std::string(kCreateBypassrls)));
  if (!rights.createrole)
    return std::unexpected(insufficient_privilege(std::string(kCreateDenied)));
  return {};
}

// A superuser or replication role, and those attributes and BYPASSRLS,
// only a superuser may touch; without CREATEROLE a user may only change
// its own password.
halvern::Result<void> may_alter(const SessionRights& rights, const RoleInfo& target,
                                const RoleOptions& o, bool own_role) {
  if (rights.superuser) return {};
  if (target.superuser || o.superuser)
    return std::unexpected(insufficient_privilege(std::string(kAlterSuperusers)));
  if (target.replication || o.replication)
    return std::unexpected(insufficient_privilege(std::string(kAlterReplication)));
  if (o.bypassrls) return std::unexpected(insufficient_privilege(std::string(kAlterBypassrls)));
  if (rights.createrole) return {};
  const bool only_password = !o.inherit && !o.createrole && !o.createdb && !o.login &&
                             !o.connection_limit && !o.valid_until &&
                             o.password.kind != morvalen_pgplan::RolePassword::Kind::NotGiven;
  if (!only_password || !own_role)
    return std::unexpected(insufficient_privilege(std::string(kAlterDenied)));
  return {};
}

// The built-in role keeps every attribute: it is the one role that can
// always administer the server, and its flags are not stored.
halvern::Result<void> keeps_built_in_attributes(const RoleOptions& o) {
  for (const auto& f : kFlagOptions)
    if (o.*(f.option) == false)
      return std::unexpected(insufficient_privilege("role " + quoted(kBuiltInRoleName) +
                                                    " must keep the " + std::string(f.attribute) +
                                                    " attribute"));
  return {};
}

}  // namespace

ExecResult branch(ExecContext& cx, St::CreateRole&& s) {
  PgHandler& session = cx.session;
  auto rights = session_rights(session);
  if (!rights) return std::unexpected(std::move(rights.error()));
  if (auto allowed = may_create(*rights, s.options); !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto existing = role(session.storage(), s.name);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing || s.name == session.session_user_name())
    return std::unexpected(role_exists(s.name));
  auto oid = next_role_oid(session.storage(), *session.databases());
  if (!oid) return std::unexpected(std::move(oid.error()));
  RoleInfo created = new_role(s.name, *oid);
  if (auto applied = apply_role_options(session, created, s.options); !applied)
    return std::unexpected(std::move(applied.error()));
  if (auto written = write_role(session.storage(), created, /*insert=*/true); !written)
    return std::unexpected(std::move(written.error()));
  return completed(Tag(std::string(kCreateRoleTag)));
}

ExecResult branch(ExecContext& cx, St::AlterRole&& s) {
  PgHandler& session = cx.session;
  morvalen_storage::Storage& store = session.storage();
  const std::string session_user = session.session_user_name();
  auto found = role(store, s.name);
  if (!found) return std::unexpected(std::move(found.error()));
  // A session that logged in as a stored role keeps that role's OID: when
  // the role is gone, or its name now belongs to a later role, the session
  // may not make or change it as its own.
  const std::optional<int64_t> own_oid = session.session_user_oid();
  if (!*found && (s.name != session_user || own_oid)) return std::unexpected(missing_role(s.name));
  const bool own_role =
      s.name == session_user && (!own_oid || (*found && (**found).oid == *own_oid));

  // The session user without a record is altered as the login role it
  // evidently is; its record is made now.
  RoleInfo target = *found ? std::move(**found) : new_role(s.name, 0);
  if (!*found) target.canlogin = true;

  auto rights = session_rights(session);
  if (!rights) return std::unexpected(std::move(rights.error()));
  if (auto allowed = may_alter(*rights, target, s.options, own_role); !allowed)
    return std::unexpected(std::move(allowed.error()));
  const bool built_in = target.name == kBuiltInRoleName;
  if (built_in)
    if (auto kept = keeps_built_in_attributes(s.options); !kept)
      return std::unexpected(std::move(kept.error()));

  bool insert = !*found;
  if (insert) {
    auto oid = next_role_oid(store, *session.databases());
    if (!oid) return std::unexpected(std::move(oid.error()));
    target.oid = *oid;
  } else if (built_in) {
    // The built-in role's settable fields live in a record of its own
    // name, made the first time one is set.
    auto stored = stored_role_exists(store, target.name);
    if (!stored) return std::unexpected(std::move(stored.error()));
    insert = !*stored;
  }
  if (auto applied = apply_role_options(session, target, s.options); !applied)
    return std::unexpected(std::move(applied.error()));
  if (auto written = write_role(store, target, insert); !written)
    return std::unexpected(std::move(written.error()));
  return completed(Tag(std::string(kAlterRoleTag)));
}

ExecResult branch(ExecContext& cx, St::DropRole&& s) {
  PgHandler& session = cx.session;
  morvalen_storage::Storage& store = session.storage();
  auto rights = session_rights(session);
  if (!rights) return std::unexpected(std::move(rights.error()));
  if (!rights->createrole) return std::unexpected(insufficient_privilege(std::string(kDropDenied)));

  // Every name is checked before anything is dropped.
  const std::string session_user = session.session_user_name();
  std::vector<std::string> doomed;
  for (const auto& name : s.names) {
    if (name == kBuiltInRoleName)
      return std::unexpected(user_error(
          "2BP01", "cannot drop role " + name + " because it is required by the database system"));
    if (name == session_user)
      return std::unexpected(user_error("55006", std::string(kCurrentUser)));
    auto found = role(store, name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      if (!s.if_exists) return std::unexpected(missing_role(name));
      session.notice("00000", "role " + quoted(name) + " does not exist, skipping");
      continue;
    }
    if ((*found)->superuser && !rights->superuser)
      return std::unexpected(insufficient_privilege(std::string(kDropSuperusers)));
    doomed.push_back(name);
  }
  for (const auto& name : doomed) {
    morvalen_core::BsonDocument filter{{"_id", name}};
    auto gone = store.delete_matching(kSystemDatabase, kRolesCollection, filter, 0, {}, nullptr);
    if (!gone)
      return std::unexpected(PgHandler::storage_err(kDropContext, std::move(gone.error())));
  }
  return completed(Tag(std::string(kDropRoleTag)));
}

}  // namespace morvalen_pgserver::exec
