// Range and multirange constructor calls and accessor calls (lower,
// upper, isempty, lower_inc, upper_inc, lower_inf, upper_inf) evaluated
// on argument values that are already folded.
//
// Ranges and multiranges travel as their canonical text in a String; the
// value's own type is the caller's static type, which is why the accessor
// takes the argument's range type beside the value. Pure apart from the
// casts, which read the calling thread's registries.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

typedef struct PgQuery__FuncCall PgQuery__FuncCall;

namespace morvalen_pgplan {

// One of the seven accessor names, compared exactly.
bool is_range_accessor_name(std::string_view name);

// A folded accessor call: its value and its result type ("int4" for
// lower(int4range), "bool" for isempty).
struct RangeAccessorValue {
  morvalen_core::BsonValue value;
  std::string type;
};

// `accessor(argument)` where the argument's static type is `range_type`, a
// range or a multirange type. Nothing when `accessor` is no accessor name
// or `range_type` names neither a range nor a multirange type with a known
// element type: the call is then no accessor and other rules decide. A
// Null argument gives Null of the result type; an argument whose text does
// not read as `range_type` fails with the range reader's error.
std::optional<Result<RangeAccessorValue>> range_accessor_fold(
    std::string_view accessor, const morvalen_core::BsonValue& argument,
    std::string_view range_type);

// An accessor call node folded with the statement's parameter values: the
// argument's range type is its static one. Nothing when the call is no
// accessor of a statically range-typed argument; the argument's folding
// error otherwise passes up.
std::optional<Result<morvalen_core::BsonValue>> range_accessor_value(
    const PgQuery__FuncCall& call, std::span<const morvalen_core::BsonValue> params);

// How a constructor call was written, beyond its argument values.
struct RangeConstructorForm {
  // The call has exactly one argument and it is a string literal: the
  // literal is read as the type's text form.
  bool single_string_literal = false;
  // The third argument is a $n parameter: a NULL flags value then gives
  // the empty range instead of an error.
  bool flags_from_parameter = false;
};

// `type(args...)` for a range or multirange type `type`: the canonical
// text as a String. Nothing when `type` names neither.
std::optional<Result<morvalen_core::BsonValue>> range_constructor_fold(
    std::string_view type, std::span<const morvalen_core::BsonValue> args,
    RangeConstructorForm form = {});

}  // namespace morvalen_pgplan
