// Constant folding: the value of an expression that needs no row, folded
// from its parse-tree node with the statement's parameter values.
//
// Reads the calling thread's planning context (time zone, declared
// parameter types, statement clock, session types) and nothing else.
#pragma once

#include <span>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

typedef struct PgQuery__Node PgQuery__Node;

namespace morvalen_pgplan {

inline constexpr std::string_view kEmptyConstant = "empty constant";
inline constexpr std::string_view kMatchingDimensions =
    "multidimensional arrays must have array expressions with matching dimensions";

// The node's value in the in-flight value forms (SQL NULL is Null), or the
// error that folding it raises. `params` holds $1 first. A tree nested past
// the walkers' limit fails with Parse "stack depth limit exceeded".
Result<morvalen_core::BsonValue> const_value(const PgQuery__Node* node,
                                             std::span<const morvalen_core::BsonValue> params);

}  // namespace morvalen_pgplan
