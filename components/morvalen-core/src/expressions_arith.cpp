// Arithmetic, exponent, logarithm, trigonometric, rounding and bitwise operators.
#include "morvalen_core/expressions_arith.h"

namespace morvalen_core::expressions {

// Answers arithmetic, logarithm, trigonometric, rounding and bitwise operators with the bare
// Fallback error instead of a value. The functions are independent of each other and share no
// state; neither the operand expression nor the evaluation context is read, so nothing is
// evaluated on the way. A caller has to check the Result first, as it holds no BsonValue to read.
Result<BsonValue> op_add(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_multiply(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_subtract(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// The divisor is not looked at, so a zero divisor yields the same Fallback as any other and no
// separate division error arises here.
Result<BsonValue> op_divide(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_mod(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_abs(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_exp(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// No domain test takes place: zero and negative operands end in the same Fallback as positive
// ones.
Result<BsonValue> op_ln(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_log(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_log10(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_pow(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_sqrt(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_sin(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_cos(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_tan(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// Operands outside -1 to 1, where the real arcsine is undefined, are not told apart from those
// within it.
Result<BsonValue> op_asin(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_acos(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_atan(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_atan2(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_sinh(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_cosh(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_tanh(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_asinh(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_acosh(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_atanh(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_degrees_to_radians(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_radians_to_degrees(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_ceil(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_floor(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// Neither the number nor a number of places is read, so no rounding rule is applied at this point.
Result<BsonValue> op_round(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_trunc(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// Operand types are not checked here, so a double gets the same answer as an int32 or int64.
Result<BsonValue> op_bit_and(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_bit_or(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_bit_xor(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_bit_not(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

}  // namespace morvalen_core::expressions
