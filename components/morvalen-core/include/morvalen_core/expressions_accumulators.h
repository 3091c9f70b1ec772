// Accumulator operators in expression form ($sum of an array, $maxN, ...).
//
// Each body takes the operator's argument as written (already checked for
// shape) and the evaluation context; a body this build does not carry yet
// gives the bare fall-back signal, so the caller takes its own path.
#pragma once

#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {

Result<BsonValue> op_sum_expr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_avg_expr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_max_expr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_min_expr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_median_expr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_percentile_expr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_std_dev_pop_expr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_std_dev_samp_expr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_first_n_expr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_last_n_expr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_max_n_expr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_min_n_expr(const BsonValue& arg, const EvalContext& ctx);

}  // namespace morvalen_core::expressions
