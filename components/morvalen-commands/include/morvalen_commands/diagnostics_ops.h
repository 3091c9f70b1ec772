// currentOp and killOp over a server in which one connection runs one
// command at a time: an operation's id is its connection's id.
//
// Thread safety: stateless; currentOp holds each connection's
// authentication mutex only while it copies that connection's client
// metadata, and the operation table's only while it copies the table.
#pragma once

#include <cstdint>
#include <optional>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::admin {

// The commands running on every connection, this one included; without an
// operation table, only this command.
HandlerResult current_op(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::admin

namespace morvalen_commands::diagnostics {

// Stops the command running on the connection whose id is the body's `op`,
// or, when that connection runs nothing (or is the caller's), closes it.
HandlerResult kill_op(const morvalen_core::BsonDocument& body, CommandContext& ctx);

// `op` as a signed 64-bit id: an integer, a whole double (saturated), or a
// decimal string with an optional sign; nothing for anything else.
std::optional<int64_t> operation_id(const morvalen_core::BsonValue* op);

}  // namespace morvalen_commands::diagnostics
