/*
 * Hands out the context's shared storage and cursor registry, or an internal error when one isn't
 * configured, and runs a handler to a finished reply. Handler errors become reply documents. A
 * successful reply that opens a cursor under a positive maxTimeMS also has that cursor marked in
 * the registry.
 */
#include "morvalen_commands/context.h"

#include "morvalen_commands/cursors.h"
#include "morvalen_commands/util.h"

namespace morvalen_commands {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

std::expected<std::shared_ptr<storage::Storage>, CommandError> CommandContext::storage_or_error()
    const {
  if (!storage) return std::unexpected(CommandError::internal("storage backend not configured"));
  return storage;
}

std::expected<std::shared_ptr<cursors::CursorRegistry>, CommandError>
CommandContext::cursors_or_error() const {
  if (!cursors) return std::unexpected(CommandError::internal("cursor registry not configured"));
  return cursors;
}

BsonDocument run_handler(Handler handler, const BsonDocument& body, CommandContext& ctx) {
  HandlerResult result = handler(body, ctx);
  if (!result) return result.error().into_reply();
  BsonDocument& reply = *result;
  // A getMore continues a cursor opened earlier, so its own maxTimeMS must not mark it.
  const bool is_get_more = !body.empty() && body.at(0).first == "getMore";
  if (is_get_more || !ctx.cursors) return std::move(reply);
  const BsonValue* max_time = body.get("maxTimeMS");
  auto limit = max_time ? util::as_i64(*max_time) : std::nullopt;
  if (!limit || *limit <= 0) return std::move(reply);
  const BsonValue* cursor = reply.get("cursor");
  if (!cursor || !cursor->is_document()) return std::move(reply);
  const BsonValue* id = cursor->as_document().get("id");
  auto cursor_id = id ? util::as_i64(*id) : std::nullopt;
  // Id 0 means the results were complete in the first reply, so no cursor remains to mark.
  if (cursor_id && *cursor_id != 0) ctx.cursors->mark_time_limited(*cursor_id);
  return std::move(reply);
}

}  // namespace morvalen_commands
