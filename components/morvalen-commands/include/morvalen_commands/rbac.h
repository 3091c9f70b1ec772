// Command privileges, the built-in roles and the privilege gate that every
// command passes when access control is on.
//
// Thread safety: stateless. The gate reads the connection's authentication
// state under its mutex, copying the granted roles out before any storage
// read; stored roles are read afresh for every command, never cached.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_commands/auth.h"
#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::rbac {

// One of the fixed roles. `actions` may hold an action twice.
struct BuiltInRole {
  std::vector<std::string_view> actions;
  bool any_database = false;  // the actions apply to every database
  bool cluster = false;       // the actions apply to the cluster resource
  bool admin_only = false;    // counts only when granted on "admin"
};

// The built-in role of that exact (case-sensitive) name.
std::optional<BuiltInRole> built_in_role(std::string_view name);

// The action lists joined in order.
std::vector<std::string_view> concat(
    std::initializer_list<std::span<const std::string_view>> lists);

// Fetches a stored role record by (database, role name); none when there
// is none or it cannot be read.
using RoleLookup =
    std::function<std::optional<morvalen_core::BsonDocument>(std::string_view, std::string_view)>;

// Whether the granted roles, with everything they inherit, grant `action`
// on database `db` (cluster off) or on the cluster (cluster on, db absent).
// Each distinct (role, db) pair is examined once, so cycles end.
bool check_privilege_resolved(std::span<const auth::RolePair> granted, std::string_view action,
                              std::optional<std::string_view> db, bool cluster,
                              const RoleLookup* lookup);

// The refusal for an action on a database or on "cluster".
CommandError not_authorized(std::string_view resource, std::string_view action);

// The granted roles of one connection, copied once, with the stored-role
// lookup over the context's storage: what the gate and the handlers that
// grant roles check privileges with.
class PrivilegeCheck {
 public:
  explicit PrivilegeCheck(const CommandContext& ctx);

  bool allows(std::string_view action, std::optional<std::string_view> db) const;
  // Nothing, or the Unauthorized refusal naming the database (or cluster
  // when db is absent) and the action.
  std::expected<void, CommandError> require(std::string_view action,
                                            std::optional<std::string_view> db) const;

 private:
  std::vector<auth::RolePair> granted_;
  RoleLookup lookup_;
};

}  // namespace morvalen_commands::rbac

namespace morvalen_commands {

// The privilege table: the action a command needs and its scope
// ("collection", "database" or "cluster"); none for a name not listed.
std::optional<std::pair<std::string_view, std::string_view>> command_action(std::string_view name);

// What a privilege applies to: the cluster, or one database.
struct Resource {
  bool cluster = false;
  std::string db;
  friend bool operator==(const Resource&, const Resource&) = default;
};

Resource resource_for_command(std::string_view name, const morvalen_core::BsonDocument& body,
                              std::string_view scope, std::string_view db);

// The gate: nothing when the command may run on this connection, else the
// Unauthorized error (code 13) that becomes the reply. A command without a
// privilege-table entry needs cluster administration, so that a new
// command is never open to every user by omission.
std::expected<void, CommandError> authorize(std::string_view name,
                                            const morvalen_core::BsonDocument& body,
                                            const CommandContext& ctx);

}  // namespace morvalen_commands
