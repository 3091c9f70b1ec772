// One SQL operator applied to two values already folded: arithmetic on
// integers, doubles, numerics and intervals, "||" on text, bytea and
// arrays, the six comparisons, and date and timestamp arithmetic.
//
// A pure function of its operands: it reads no session state. Any thread
// may call it.
#pragma once

#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan {

inline constexpr std::string_view kIncompatibleArrays =
    "cannot concatenate incompatible arrays: Arrays with differing dimensions are not "
    "compatible for concatenation";

// `op` is the operator's text as the parse tree names it ("+", "||",
// "<="). Integer results stay Int32 while they fit, else Int64; date
// arithmetic answers with date or timestamp text.
Result<morvalen_core::BsonValue> eval_binary(std::string_view op, morvalen_core::BsonValue left,
                                             morvalen_core::BsonValue right);

}  // namespace morvalen_pgplan
