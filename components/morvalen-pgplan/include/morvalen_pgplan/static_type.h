// Static typing: the SQL type name of a parse-tree expression from its
// shape, falling back to the type its folded value suggests.
//
// Pure functions of their arguments, the calling thread's session type
// registries and its declared parameter types (registry.h, planner.h).
// They never fail; a tree nested past the walkers' depth limit types by
// its value.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"

typedef struct PgQuery__Node PgQuery__Node;
typedef struct PgQuery__FuncCall PgQuery__FuncCall;

namespace morvalen_pgplan {

// The type name of `node` ("int4", "numeric[]", "timestamptz", "record").
// `value` is the expression's folded value when the caller has one, else
// Null. A null node types by its value.
std::string static_type(const PgQuery__Node* node, const morvalen_core::BsonValue& value);

// The result type of arithmetic between two of int2, int4, int8, numeric,
// float4 and float8: the wider; nothing for any other name.
std::optional<std::string> wider_numeric(std::string_view a, std::string_view b);

// The range or multirange type a parameter, cast or constructor call
// gives; nothing otherwise.
std::optional<std::string> static_range_type(const PgQuery__Node* node);

// The range or multirange type a function name list constructs.
std::optional<std::string> range_constructor_type(std::span<PgQuery__Node* const> names);

// A call of lower, upper, isempty, lower_inc, upper_inc, lower_inf or
// upper_inf on a statically range- or multirange-typed argument.
struct RangeAccessor {
  std::string element_type;
  std::string range_type;
  bool multirange = false;
};
std::optional<RangeAccessor> range_accessor(const PgQuery__FuncCall& call);

// Whether the node is statically an hstore while the session has the
// hstore extension type.
bool static_hstore_operand(const PgQuery__Node* node, const morvalen_core::BsonValue& value);

}  // namespace morvalen_pgplan
