// Introspection commands that drivers, shells and test harnesses send:
// whatsmyuri, getParameter, connectionStatus, getCmdLineOpts, hostInfo and
// fsync.
//
// They report a fixed picture of the server rather than live state; only
// fsync reaches the store (it checkpoints), and fsync with a lock request
// answers {ok: 0} as its ordinary reply document.
//
// Thread safety: the handlers keep no state and take no lock.
#pragma once

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::diagnostics {

// {you: "127.0.0.1:0", ok: 1.0}, whatever the client's address.
HandlerResult whatsmyuri(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// The parameters named by the body's other fields, or all of them for
// getParameter "*" or when no other field is given.
HandlerResult get_parameter(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// Always reports no authenticated users, roles or privileges.
HandlerResult connection_status(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// A fixed argv and parsed configuration; only access control shows.
HandlerResult get_cmd_line_opts(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// Host name, processor architecture and count, and the OS family.
HandlerResult host_info(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// Checkpoints the store, then acknowledges; {lock: true} is refused.
HandlerResult fsync(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::diagnostics
