// String, substring, regular-expression and type-conversion operators.
#include "morvalen_core/expressions_strings.h"

namespace morvalen_core::expressions {

// Implements string, substring, regular-expression and conversion operators, all with the same
// behaviour: the call declines by returning a bare Fallback as the error of its Result. The
// operand and context are unnamed parameters, so nothing is evaluated, converted or allocated from
// them. No state is kept between calls, and the functions are independent of each other. Callers
// see the refusal only through the Result, which they must check before taking a value out.
Result<BsonValue> op_concat(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_to_lower(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_to_upper(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// No bytes are decoded, so text with broken UTF-8 ends in the same fallback as valid text.
Result<BsonValue> op_str_len_cp(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_str_len_bytes(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_split(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_substr_cp(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_substr(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_substr_bytes(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// The outcome is an error, not a numeric "not found" such as -1, so it says nothing about whether
// the substring occurs.
Result<BsonValue> op_index_of_cp(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_index_of_bytes(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_trim(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_ltrim(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_rtrim(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_strcasecmp(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_replace_one(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_replace_all(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_regex_match(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_regex_find(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_regex_find_all(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// No number is parsed or narrowed, so out-of-range and malformed input cannot be told apart by the
// error.
Result<BsonValue> op_to_int(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_to_long(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_to_double(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_to_decimal(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_to_date(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_to_object_id(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// Options nested in the operand are not read, so they cannot replace the fallback with a value of
// their own.
Result<BsonValue> op_convert(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

// A caller that treats the error branch as false would turn a refusal into an answer; the two must
// stay apart.
Result<BsonValue> op_to_bool(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_to_string(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> op_is_number(const BsonValue&, const EvalContext&) {
  return std::unexpected(Fallback::bare());
}

}  // namespace morvalen_core::expressions
