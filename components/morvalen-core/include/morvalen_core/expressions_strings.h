// String, substring-search, regular-expression and type-conversion
// operators, with the number readers that conversion relies on.
//
// Each operator body takes the operator's argument as written (its required
// fields already checked) and the evaluation context, and answers a value, a
// server error, or the bare fall-back signal for argument shapes and corner
// cases it does not handle, so the caller takes its own path.
//
// Strings are UTF-8 but stored strings may hold broken sequences. Operators
// that count code points decline such strings rather than guess where a
// character ends; byte operators work on any bytes.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {

// ---------------------------------------------------------------------------
// String operators.

Result<BsonValue> op_concat(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_lower(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_upper(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_str_len_cp(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_str_len_bytes(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_split(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_substr_cp(const BsonValue& arg, const EvalContext& ctx);
// `$substr` is `$substrBytes` under its older name.
Result<BsonValue> op_substr(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_substr_bytes(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_trim(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_ltrim(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_rtrim(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_strcasecmp(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_replace_one(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_replace_all(const BsonValue& arg, const EvalContext& ctx);

// A start or length of the byte substring: int32 and int64 as they are, a
// finite double truncated toward zero (saturating); nothing else.
std::optional<int64_t> trunc_index(const BsonValue& v);

// An integer argument of the code-point substring and the array operators.
struct IndexRead {
  enum class Kind : uint8_t { kInteger, kNotIntegral, kNotANumber };
  Kind kind = Kind::kNotANumber;
  int64_t value = 0;
};
// int32 and int64, and finite integral doubles (saturating), are integers;
// other doubles are not integral; every other kind is not a number.
IndexRead coerce_index(const BsonValue& v);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool valid_utf8(std::string_view s);

// ---------------------------------------------------------------------------
// Substring search.

Result<BsonValue> op_index_of_cp(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_index_of_bytes(const BsonValue& arg, const EvalContext& ctx);

// A start or end position of `$indexOfBytes`, `$indexOfCP` or
// `$indexOfArray` (`op` picks the codes); `which` is "starting" or "ending".
Result<int64_t> index_of_pos(std::string_view op, std::string_view which, const BsonValue& v);

// ---------------------------------------------------------------------------
// Regular-expression operators. A pattern the engines give up on while
// matching is an error, never "no match".

Result<BsonValue> op_regex_match(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_regex_find(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_regex_find_all(const BsonValue& arg, const EvalContext& ctx);

// ---------------------------------------------------------------------------
// Type conversion.

// The outcome of converting one value to one target type.
struct Conv {
  enum class Kind : uint8_t {
    kValue,        // `value` holds the result
    kFallBack,     // the core does not handle this conversion
    kFailed,       // `error` holds the conversion error
    kUnsupported,  // no conversion exists from the source kind to the target
  };
  Kind kind = Kind::kFallBack;
  BsonValue value;
  Fallback error;

  static Conv of(BsonValue v) { return Conv{Kind::kValue, std::move(v), {}}; }
  static Conv fall_back() { return Conv{Kind::kFallBack, {}, {}}; }
  static Conv failed(Fallback e) { return Conv{Kind::kFailed, {}, std::move(e)}; }
  static Conv unsupported() { return Conv{Kind::kUnsupported, {}, {}}; }
};

// Target numbers are BSON type numbers: 1 double, 2 string, 7 objectId,
// 8 bool, 9 date, 16 int, 18 long, 19 decimal.
Conv convert_value(const BsonValue& v, int32_t target);

Result<BsonValue> op_convert(const BsonValue& arg, const EvalContext& ctx);
// The shorthands `$toDouble` .. `$toDecimal`.
Result<BsonValue> op_to_shorthand(const BsonValue& arg, const EvalContext& ctx, int32_t target);
Result<BsonValue> op_to_int(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_long(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_double(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_decimal(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_date(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_object_id(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_bool(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_to_string(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_is_number(const BsonValue& arg, const EvalContext& ctx);

// Conversion errors, all code 241.
Fallback unsupported_conversion(const BsonValue& source, int32_t target);
Fallback overflow_conversion(const BsonValue& source);
Fallback nonfinite_conversion(double x);
Fallback number_parse_error(std::string_view text, std::string_view reason);
Fallback bindata_length_error(uint8_t subtype, std::string_view bytes);

// The truth of a flag such as `$zip`'s useLongestLength: false for zero
// doubles and integers, "", [], {}, false and null; true otherwise.
bool py_bool_literal(const BsonValue& v);

// ---------------------------------------------------------------------------
// Number parsing from strings. Locale-independent.

// Bytes of the longest prefix that forms a decimal number, "inf",
// "infinity" or "nan" (with an optional sign); 0 when none does.
size_t strtod_prefix_len(std::string_view s);
// A double from text, hexadecimal floats included; errors name the text.
Result<double> parse_float_string(std::string_view s);
// The check a text passes before it becomes a decimal.
Result<void> parse_decimal_string(std::string_view s);
// A number text as a Decimal128 of at most 34 digits, cut (not rounded).
Conv decimal_conv(std::string_view text);

}  // namespace morvalen_core::expressions
