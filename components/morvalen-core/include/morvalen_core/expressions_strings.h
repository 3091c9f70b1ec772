// String, substring, regular-expression and type-conversion operators.
//
// Each body takes the operator's argument as written (already checked for
// shape) and the evaluation context; a body this build does not carry yet
// gives the bare fall-back signal, so the caller takes its own path.
#pragma once

#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {

Result<BsonValue> op_concat(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_lower(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_upper(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_str_len_cp(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_str_len_bytes(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_split(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_substr_cp(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_substr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_substr_bytes(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_index_of_cp(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_index_of_bytes(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_trim(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_ltrim(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_rtrim(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_strcasecmp(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_replace_one(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_replace_all(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_regex_match(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_regex_find(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_regex_find_all(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_int(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_long(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_double(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_decimal(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_date(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_object_id(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_convert(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_bool(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_string(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_is_number(const BsonValue& arg, const EvalContext& ctx);

}  // namespace morvalen_core::expressions
