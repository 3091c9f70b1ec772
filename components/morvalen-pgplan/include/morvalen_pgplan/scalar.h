// The scalar SQL function evaluator: the function list, the name dispatch,
// the NULL rule, the arity error, result types, and the value conversions
// every function family reads its arguments through.
//
// Pure computations on values; `is_scalar` reads the calling thread's
// session type registry and the clock functions read the wall clock.
// Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::scalar {

// Whether `eval` evaluates a function of this name in this session (the
// hstore and geometry names only while the session has those types).
bool is_scalar(std::string_view name);

// The SQL type a call of `name` announces before any value exists.
std::string static_result_type(std::string_view name);

// One call of a built-in scalar function on SQL values.
Result<morvalen_core::BsonValue> eval(std::string_view name,
                                      std::span<const morvalen_core::BsonValue> args);

// The text every text-valued argument is read as.
std::string text(const morvalen_core::BsonValue& value);

// The numeric reading of the double-valued functions.
std::optional<double> as_f64(const morvalen_core::BsonValue& value);

// The integer reading of counts, positions and scales (truncating and
// saturating doubles).
std::optional<int64_t> as_i64(const morvalen_core::BsonValue& value);

}  // namespace morvalen_pgplan::scalar
