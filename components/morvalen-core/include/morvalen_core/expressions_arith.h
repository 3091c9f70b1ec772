// Arithmetic, exponent, logarithm, trigonometric, rounding and bitwise operators.
//
// Each body takes the operator's argument as written (already checked for
// shape) and the evaluation context; a body this build does not carry yet
// gives the bare fall-back signal, so the caller takes its own path.
#pragma once

#include <optional>
#include <string_view>

#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {

// Numeric results follow one rule throughout: integer work is exact on
// 128-bit intermediates (and declines rather than wrap beyond them); an int
// result stays an int while it fits 32 bits, grows to a long, and only past
// 64 bits becomes the nearest double; a double operand makes a double; a
// Decimal128 operand makes the whole computation decimal.

// Success when both operands suit the named operator (numbers; dates too for
// "$add" and "$subtract"), else its type error. "$atan2" and any other name
// give the trigonometric message.
Result<void> arith_type_error(std::string_view name, const BsonValue& left, const BsonValue& right);

// Decimal128 probes: each answers "no" for anything that is not a Decimal128.
// The nearest double (signed zeros kept, too large texts give infinities).
std::optional<double> decimal_as_f64(const BsonValue& v);
// The matching double when the value is a NaN or an infinity.
std::optional<double> decimal_special_f64(const BsonValue& v);
// A finite value whose digits are all zero, whatever its sign and exponent.
bool decimal_is_zero(const BsonValue& v);
// Whether the text form starts with "-"; asked only about zeros.
bool decimal_is_negative_zero(const BsonValue& v);
// Whether the magnitude lies strictly above the smallest normal double.
bool decimal_reaches_normal_double(const BsonValue& v);

// A Decimal128 quantized to `exponent` with the rounding mode of
// `decimal::round_to_exp`; the bare signal when a conversion fails.
Result<BsonValue> decimal_rounded(const BsonValue& v, int32_t exponent, int mode);

Result<BsonValue> op_add(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_multiply(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_subtract(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_divide(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_mod(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_abs(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_exp(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_ln(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_log(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_log10(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_pow(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_sqrt(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_sin(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_cos(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_tan(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_asin(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_acos(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_atan(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_atan2(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_sinh(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_cosh(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_tanh(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_asinh(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_acosh(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_atanh(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_degrees_to_radians(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_radians_to_degrees(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_ceil(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_floor(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_round(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_trunc(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_bit_and(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_bit_or(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_bit_xor(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_bit_not(const BsonValue& arg, const EvalContext& ctx);

}  // namespace morvalen_core::expressions
