// The commands a driver sends while it connects and while it monitors the
// server: hello (isMaster), buildInfo, ping and replSetGetStatus.
//
// The server presents itself either as the one member, always primary, of
// a replica set (when the context carries a replica-set name and a server
// address) or as a standalone. None of these handlers fails: each always
// returns a reply document.
//
// Thread safety: handlers run on the connection's thread; the process
// identity is created once, whichever connection asks first.
#pragma once

#include <string_view>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::handshake {

// The version the server reports to drivers.
inline constexpr std::string_view kServerVersion = "8.2.11";

// MorvalenDB's own product version, set by the build. Every reply that
// names it (buildInfo, serverStatus) takes it from here, so they agree.
std::string_view product_version();

// The ObjectId that identifies this process in every hello reply's
// topologyVersion; made on first use, never changed afterwards.
morvalen_core::ObjectId hello_process_id();

// hello, isMaster and ismaster. Stores a `client` document as the
// connection's client metadata.
HandlerResult hello(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// buildInfo and buildinfo.
HandlerResult build_info(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// replSetGetStatus. A standalone answers the NoReplicationEnabled error as
// an ordinary reply document.
HandlerResult repl_set_get_status(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::handshake

namespace morvalen_commands::diagnostics {

// ping and refreshSessions: {ok: 1.0}, whatever the arguments.
HandlerResult ok_session_noop(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::diagnostics
