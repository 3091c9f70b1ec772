// Array, higher-order array, set and object operators.
#include "morvalen_core/expressions_arrays.h"

namespace morvalen_core::expressions {

// Implements the array, set and object operators as functions that share one signature and one
// outcome: each returns a bare Fallback in the error branch of its Result. Neither parameter is
// named, so the operand and the evaluation context go unread and no BsonValue is built. The
// functions hold no state, do not call each other and can run in any order. A caller has to test
// the Result before using a value, because the success branch is not taken here.
Result<BsonValue> op_size(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// The operand is not inspected, so a null, empty or wrongly typed one gives the same result as a
// well-formed array and index.
Result<BsonValue> op_array_elem_at(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_first(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_last(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_concat_arrays(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_reverse_array(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_sort_array(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_in(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_slice(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_index_of_array(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// The outcome is an error, not a BsonValue holding false; reading it as "not an array" would
// confuse declining with answering.
Result<BsonValue> op_is_array(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_range(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// Expressions nested in the operand are not evaluated, so an error that one of them would raise
// cannot surface in place of the bare fallback.
Result<BsonValue> op_map(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_filter(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_reduce(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_zip(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// No elements are compared or copied, so duplicates and element order have no bearing on the
// result.
Result<BsonValue> op_set_union(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_set_intersection(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_set_difference(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_set_equals(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_set_is_subset(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_all_elements_true(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_any_element_true(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_merge_objects(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_object_to_array(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_array_to_object(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// The context goes unread too, so neither the current document nor its variables can change the
// outcome.
Result<BsonValue> op_get_field(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_set_field(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_binary_size(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_bson_size(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

}  // namespace morvalen_core::expressions
