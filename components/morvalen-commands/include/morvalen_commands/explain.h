// The explain command: describes how the store would run a wrapped command
// (its scan, its canonical filter and, unless only the plan is asked for,
// how many documents a run returns and examines) without running it.
//
// Thread safety: keeps no state between calls; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::admin {

// The "explain" command. The aggregate command also calls it with a body
// {explain: <aggregate command without explain>, verbosity: <string>}.
// Refused write concerns and unknown verbosities come back as finished
// error replies; a missing store or a failed storage read as a CommandError.
HandlerResult explain(const morvalen_core::BsonDocument& body, CommandContext& ctx);

// Steps of explain, exposed for testing.
namespace explain_detail {

// `value` as a double-quoted literal: quotes and backslashes escaped,
// control characters written as backslash escapes.
std::string quoted_literal(std::string_view value);

// A skip or limit value as an integer: int32/int64 unchanged, a double
// truncated toward zero (NaN 0, held at the int64 limits), anything else 0.
int64_t integer_of(const morvalen_core::BsonValue* value);

}  // namespace explain_detail

}  // namespace morvalen_commands::admin
