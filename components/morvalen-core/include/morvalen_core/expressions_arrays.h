// Array, higher-order array, set and object operators.
//
// Each body takes the operator's argument as written (already checked for
// shape) and the evaluation context; a body this build does not carry yet
// gives the bare fall-back signal, so the caller takes its own path.
#pragma once

#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {

// An array argument is the operand list, not the operand: eval_args turns [[1, 2]] into one
// operand, the array [1, 2], but [1, 2] into two numbers, and leaves the count unchecked.
Result<BsonValue> op_size(const BsonValue& arg, const EvalContext& ctx);
// Array operators read integer arguments with coerce_index: 2 and 2.0 both give 2, 2.5 is not
// integral, and 1e300 saturates to the int64 limit, so offset arithmetic on the result can
// overflow.
Result<BsonValue> op_array_elem_at(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_first(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_last(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_concat_arrays(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_reverse_array(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_sort_array(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_in(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_slice(const BsonValue& arg, const EvalContext& ctx);
// Positions go through index_of_pos, which picks its error codes by the operator name it is given.
Result<BsonValue> op_index_of_array(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_is_array(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_range(const BsonValue& arg, const EvalContext& ctx);
// Bindings go into a copy of the variables document through eval_with_vars, so an inner operator
// that reuses a name hides the outer one only within its own expression.
Result<BsonValue> op_map(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_filter(const BsonValue& arg, const EvalContext& ctx);
// Each result feeds the next step, so order matters: subtracting 1 then 2 from 10 gives 9, then 7.
Result<BsonValue> op_reduce(const BsonValue& arg, const EvalContext& ctx);
// useLongestLength follows py_bool_literal, not truthy: "", [] and {} count as false here.
Result<BsonValue> op_zip(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_set_union(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_set_intersection(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_set_difference(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_set_equals(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_set_is_subset(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_all_elements_true(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_any_element_true(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_merge_objects(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_object_to_array(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_array_to_object(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_get_field(const BsonValue& arg, const EvalContext& ctx);
// Null is a value to store, while the missing marker means no value, so the two must stay
// distinct.
Result<BsonValue> op_set_field(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_unset_field(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_binary_size(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_bson_size(const BsonValue& arg, const EvalContext& ctx);

}  // namespace morvalen_core::expressions
