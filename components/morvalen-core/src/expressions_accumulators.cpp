// Accumulator operators in expression form ($sum of an array, $maxN, ...).
#include "morvalen_core/expressions_accumulators.h"

namespace morvalen_core::expressions {

// Answers accumulator operators in expression form with the bare Fallback error, the same one
// py_eq and py_order return for kinds they do not judge. The parameters are unnamed and unread, so
// no operand is evaluated and the outcome is the same for any input, null or empty arrays
// included. Callers must test the Result before reading a value from it.
Result<BsonValue> op_sum_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_avg_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_max_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_min_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_median_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_percentile_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_std_dev_pop_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_std_dev_samp_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// The N forms do not read their count either, so a zero or negative one gives the same error as a
// valid one.
Result<BsonValue> op_first_n_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_last_n_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_max_n_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_min_n_expr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

}  // namespace morvalen_core::expressions
