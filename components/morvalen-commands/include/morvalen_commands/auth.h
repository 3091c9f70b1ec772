// Per-connection authentication state, the authentication commands
// (SCRAM-SHA-256 and MONGODB-X509) and the user commands over the stored
// user records.
//
// Thread safety: ConnectionAuth is guarded by its own mutex. The handlers
// run on the connection's thread and take that mutex for short updates;
// saslContinue and refresh_effective_roles also hold it across the store
// reads of the connection's own user records (only that connection waits).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_auth/scram.h"
#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::auth {

// (database, user name) of an authenticated user.
using PrincipalPair = std::pair<std::string, std::string>;
// (role name, database) of a granted role.
using RolePair = std::pair<std::string, std::string>;

struct ConnectionAuth {
  std::mutex mu;
  // Everything below is guarded by mu.
  std::vector<PrincipalPair> principals;  // in order of authentication, no duplicates
  std::vector<RolePair> roles;            // union of the principals' roles, no duplicates
  std::optional<morvalen_auth::ScramState> conversation;  // at most one in progress
  uint32_t conversation_counter = 0;                      // wraps at 2^32
  // The client metadata sent by the connection's latest hello.
  std::optional<morvalen_core::BsonDocument> client_metadata;
  // The user-record generation `roles` was last rebuilt against (see
  // user_records_generation).
  uint64_t roles_generation = 0;

  // Appends the principal unless it is already there. Caller holds mu.
  void add_principal(std::string db, std::string user);
  // Adds the (role, db) pair of every element of a user record's `roles`
  // array that is a document with string `role` and `db`, skipping pairs
  // already held. Caller holds mu.
  void add_principal_roles(const morvalen_core::BsonArray& roles);
};

// A counter that grows with every change to a stored user record made in
// this process. A connection whose roles were built against an older value
// rebuilds them before its next checked command, so that grants,
// revocations and drops reach live connections.
uint64_t user_records_generation();

// --- authentication commands ----------------------------------------------

HandlerResult sasl_start(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult sasl_continue(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult authenticate(const morvalen_core::BsonDocument& body, CommandContext& ctx);

// Authenticates the connection by its verified client-certificate subject,
// with an optional claimed user name; returns the principal.
std::expected<PrincipalPair, CommandError> verify_x509(CommandContext& ctx,
                                                       std::optional<std::string_view> claimed);

// The stored user record; none for a missing storage, a missing record, a
// storage error or undecodable bytes.
std::optional<morvalen_core::BsonDocument> lookup_user_doc(
    const std::shared_ptr<storage::Storage>& store, std::string_view db, std::string_view user);
// A copy of the record's `roles` array; none as above or when `roles` is
// not an array.
std::optional<morvalen_core::BsonArray> lookup_roles(const std::shared_ptr<storage::Storage>& store,
                                                     std::string_view db, std::string_view user);

// --- user records and user commands ---------------------------------------

// The (role, db) of a role document with both fields strings.
std::optional<RolePair> role_pair(const morvalen_core::BsonValue& value);

// A command's `roles` argument (none when absent) as stored role documents
// {role, db}; every role must be built in or stored.
std::expected<std::vector<morvalen_core::BsonDocument>, CommandError> normalise_roles(
    const morvalen_core::BsonValue* roles, std::string_view db, const CommandContext& ctx);

std::expected<morvalen_core::BsonDocument, CommandError> load_user_record(
    const std::shared_ptr<storage::Storage>& store, std::string_view db, std::string_view user);
// Stores the record, replacing any of the same key.
std::expected<void, CommandError> save_user_record(const std::shared_ptr<storage::Storage>& store,
                                                   std::string_view db, std::string_view user,
                                                   const morvalen_core::BsonDocument& record);

// Rebuilds the calling connection's granted roles from the stored records
// of its principals. A principal whose record is known to be gone is
// signed out. Never fails.
void refresh_effective_roles(const CommandContext& ctx);

HandlerResult create_user(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult update_user(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult users_info(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult grant_roles_to_user(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult revoke_roles_from_user(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult drop_user(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult drop_all_users_from_database(const morvalen_core::BsonDocument& body,
                                           CommandContext& ctx);

}  // namespace morvalen_commands::auth

namespace morvalen_commands {

// Commands that run before any principal is authenticated.
bool is_pre_auth_command(std::string_view name);

}  // namespace morvalen_commands
