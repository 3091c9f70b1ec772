// Stored roles: the role record {_id, role, db, privileges, roles} kept
// per database, the commands that create, change, list and remove it, and
// the normalisation of client-given privilege and inherited-role lists.
//
// Thread safety: stateless handlers on the connection's thread. A change
// to one role reads and rewrites its record under a per-record lock, so
// concurrent changes are never lost and never revive a dropped role.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_commands/auth.h"
#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::roles {

// A `privileges` argument (none when absent) as stored privileges
// {resource, actions}; BadValue for a malformed list.
std::expected<std::vector<morvalen_core::BsonDocument>, CommandError> normalise_privileges(
    const morvalen_core::BsonValue* privileges);

// A `roles` argument (none when absent) as stored {role, db} documents, a
// bare name taking `default_db`; BadValue for a malformed list.
std::expected<std::vector<morvalen_core::BsonDocument>, CommandError> normalise_inherited_roles(
    const morvalen_core::BsonValue* roles, std::string_view default_db);

// The decoded record; none when there is none.
std::expected<std::optional<morvalen_core::BsonDocument>, CommandError> get_role_doc(
    const std::shared_ptr<storage::Storage>& store, std::string_view db, std::string_view role);

// Stores the record, replacing any of the same key.
std::expected<void, CommandError> save_role(const std::shared_ptr<storage::Storage>& store,
                                            std::string_view db, std::string_view role,
                                            const morvalen_core::BsonDocument& record);

// RoleNotFound (31) for a role of a database.
CommandError role_not_found(std::string_view role, std::string_view db);

// The (role, db) pairs of the elements that are {role: string, db: string}.
std::vector<auth::RolePair> role_pairs(const morvalen_core::BsonArray& values);

// The string elements of a privilege's `actions`, in order.
std::vector<std::string> priv_actions(const morvalen_core::BsonDocument& privilege);

HandlerResult create_role(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult update_role(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult roles_info(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult grant_roles_to_role(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult revoke_roles_from_role(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult grant_privileges_to_role(const morvalen_core::BsonDocument& body,
                                       CommandContext& ctx);
HandlerResult revoke_privileges_from_role(const morvalen_core::BsonDocument& body,
                                          CommandContext& ctx);
HandlerResult drop_role(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult drop_all_roles_from_database(const morvalen_core::BsonDocument& body,
                                           CommandContext& ctx);

}  // namespace morvalen_commands::roles
