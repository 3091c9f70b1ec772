#include "morvalen_commands/rbac.h"

#include <fmt/format.h>

namespace morvalen_commands {

std::expected<void, CommandError> authorize(std::string_view name,
                                            const morvalen_core::BsonDocument& /*body*/,
                                            const CommandContext& ctx) {
  // No role grants any command yet, so access control refuses everything
  // that needs a privilege rather than letting it through unchecked.
  return std::unexpected(CommandError(
      13, "Unauthorized", fmt::format("not authorized on {} to execute command {}", ctx.db, name)));
}

}  // namespace morvalen_commands
