// mapReduce without a script engine: the one recognised shape, a count of
// documents per value of one field (map emit(this.<field>, 1), reduce over
// values.length), runs as a grouping over the documents `query` selects.
// Results are returned inline only. Any other shape, and the options that
// would change the result (sort, limit, finalize, scope), are refused
// rather than answered with a wrong result.
//
// Thread safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::mapreduce {

HandlerResult map_reduce(const morvalen_core::BsonDocument& body, CommandContext& ctx);

// The field f of a map text whose first "emit" reads emit(this.f, 1), with
// white space allowed before each token; none for any other text.
std::optional<std::string> emitted_field(std::string_view map_text);

}  // namespace morvalen_commands::mapreduce
