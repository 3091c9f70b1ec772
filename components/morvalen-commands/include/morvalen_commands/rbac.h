// The privilege check of an authenticated connection.
//
// Thread safety: reads the connection's authentication state under its
// mutex; otherwise stateless.
#pragma once

#include <expected>
#include <string_view>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands {

// Whether the connection's granted roles allow this command on its
// resource. Every command that needs a privilege is routed through here;
// with no grant known for it the answer is a refusal (code 13).
std::expected<void, CommandError> authorize(std::string_view name,
                                            const morvalen_core::BsonDocument& body,
                                            const CommandContext& ctx);

}  // namespace morvalen_commands
