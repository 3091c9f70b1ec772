// Arithmetic, exponent, logarithm, trigonometric, rounding and bitwise operators.
//
// Each body takes the operator's argument as written (already checked for
// shape) and the evaluation context; a body this build does not carry yet
// gives the bare fall-back signal, so the caller takes its own path.
#pragma once

#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {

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
