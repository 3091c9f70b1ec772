// The findAndModify command: pick one document by query and sort, delete or
// update it, and return it as it was before or after, optionally projected;
// upsert when nothing matches.
//
// The chosen document is not locked: the write names the picked `_id` and
// repeats the query, so it only lands while the document still matches,
// and the handler picks again when a concurrent writer took it first.
//
// Thread safety: a stateless handler on its connection's thread.
#pragma once

#include <expected>
#include <string_view>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_commands/storage.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::findandmodify {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

HandlerResult find_and_modify(const BsonDocument& body, CommandContext& ctx);

// The returned document under the `fields` projection (none when absent or
// empty); the query feeds a positional projection.
std::expected<BsonValue, CommandError> project_value(const BsonDocument& doc,
                                                     const BsonDocument* fields,
                                                     const BsonDocument& query);
// The error reply for a failed write: a duplicate key keeps its key pattern
// and value; any other error is reported as during findAndModify.
BsonDocument storage_err_reply(const storage::StorageError& err);
// One raw document, or InternalError "decode: ...".
std::expected<BsonDocument, CommandError> decode(std::string_view bytes);

}  // namespace morvalen_commands::findandmodify
