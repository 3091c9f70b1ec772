// The session and transaction commands: commitTransaction,
// abortTransaction, startSession, endSessions, killSessions and
// killAllSessions (with its alias killAllSessionsByPattern).
//
// Sessions have no record of their own: a session exists for the server
// only through the transaction registry's entries under its key, and that
// key ties the client's id to the users authenticated on the connection.
// None of these commands fails on its own account; malformed input is
// answered {ok: 1.0} and ignored.
//
// Thread safety: the handlers keep no state; the registry guards itself.
#pragma once

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands {

// Commits the session's transaction; {ok: 1.0} or the registry's refusal.
// A commit the store refused answers its error, never ok.
HandlerResult commit_transaction(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult abort_transaction(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// Abort the open transaction of each listed session the caller owns.
HandlerResult end_sessions(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult kill_sessions(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// Aborts every open transaction the caller may kill: all of them without
// access control or with the privilege to kill any session, otherwise only
// those of the caller's own sessions.
HandlerResult kill_all_sessions(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands

namespace morvalen_commands::diagnostics {

// A fresh 16-byte session id (binary subtype 4) and timeoutMinutes 30.
HandlerResult start_session(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::diagnostics
