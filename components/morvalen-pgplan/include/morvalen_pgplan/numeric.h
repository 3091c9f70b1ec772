// SQL numeric values: their text forms, their stored form in documents,
// exact arithmetic and rounding, and the document filters that compare a
// numeric column with a constant.
//
// A numeric travels between the layers as *numeric text*: a plain decimal
// without exponent whose trailing fraction zeros carry the display scale
// ("1.50"), or "NaN", "Infinity", "-Infinity". In a stored row it is a BSON
// Decimal128 when Decimal128 reproduces the text exactly, else the marker
// document {__numeric: text, __numkey: sort key}.
//
// Every function is pure; any thread may call any of them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/bigint.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::numeric {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::Decimal128;

// Limits of a numeric value.
inline constexpr size_t kMaxIntegerDigits = 131072;
inline constexpr size_t kMaxFractionDigits = 16383;
// Largest exponent magnitude accepted in input before any digit is made.
inline constexpr int64_t kMaxInputExponent = 147455;
// Largest scale a quotient gets.
inline constexpr int64_t kMaxDivisionScale = 1000;

// Field names of the marker document.
inline constexpr std::string_view kNumericField = "__numeric";
inline constexpr std::string_view kNumkeyField = "__numkey";

// Whether a value is a numeric in its wide stored form (a marker document).
inline bool is_wide_numeric(const morvalen_core::BsonValue& v) {
  return v.is_document() && v.as_document().contains(kNumericField);
}

// Whether a value is a numeric: a Decimal128 or the wide form.
inline bool is_numeric_value(const morvalen_core::BsonValue& v) {
  return v.is_decimal() || is_wide_numeric(v);
}

// ---------------------------------------------------------------------------
// Text forms and stored form.

// The canonical numeric text of any input (trimmed, sign, digit groups
// with single underscores, exponent, special words), or InvalidText /
// NumericOutOfRange.
Result<std::string> canonical_numeric_text(std::string_view text);

// The value of a numeric literal's text written as a plain integer (digits
// with an optional leading minus) that fits in 64 bits: PostgreSQL types
// such a literal int4 where it fits, int8 otherwise, and numeric only
// beyond. None for any other text.
std::optional<int64_t> integer_literal_value(std::string_view text);

// A numeric text with its exponent expanded ("1.5E+3" gives "1500"); text it
// cannot read comes back unchanged.
std::string plain_numeric_text(std::string_view text);

// plain_numeric_text of a Decimal128's text, written from its coefficient
// without the text in exponent notation between.
std::string decimal_plain_text(const morvalen_core::Decimal128& d);

// The stored value of a canonical numeric text: the Decimal128 holding its
// digits and scale when that round-trips exactly, else the marker document.
BsonValue numeric_bson(std::string_view canonical);

// numeric_bson of the canonical text of `coefficient` with `scale` digits
// after the point (and a minus when `negative` and the coefficient is not
// 0), built from the integer itself where the Decimal128 holds it.
BsonValue scaled_numeric_bson(bool negative, unsigned __int128 coefficient, int32_t scale);

// The numeric text of a stored value; nothing for any other value.
std::optional<std::string> numeric_text(const BsonValue& value);

// A text whose byte order is the numeric order (NaN and non-numbers last);
// equal values give equal keys whatever their scale.
std::string numeric_sort_key(std::string_view text);

// The stored value of the negated number; Parse "cannot negate numeric ..."
// for a text that is not a number.
Result<BsonValue> negate_numeric_text(std::string_view text);

// The nearest double (NaN and the infinities included); nothing when the
// text is not a number.
std::optional<double> numeric_text_to_f64(std::string_view text);

// Numeric order of two decimal texts without exponent (special words in
// any case, NaN greatest and equal to itself); nothing when either side is
// not such a text.
std::optional<std::strong_ordering> compare_decimal_text(std::string_view a, std::string_view b);

// One run of mantissa digits with single underscores between digits, the
// underscores dropped. `input` is the whole trimmed input, quoted in the
// InvalidText message.
Result<std::string> read_digit_run(std::string_view input, std::string_view run);

// -1 for -Infinity, 1 for Infinity, 2 for NaN (trimmed, any case); nothing
// for every other text.
std::optional<int> special_numeric_class(std::string_view text);

struct SplitDecimal {
  std::string integer;    // leading zeros removed, possibly empty
  bool negative = false;  // the text began with "-"
  std::string fraction;   // trailing zeros removed, possibly empty
  friend bool operator==(const SplitDecimal&, const SplitDecimal&) = default;
};
// The sign and digits of a plain decimal text; nothing for any other text.
std::optional<SplitDecimal> split_decimal_text(std::string_view text);

// The Decimal128 of the opposite sign (through its text); finite values.
Decimal128 negate_decimal128(const Decimal128& d);

// ---------------------------------------------------------------------------
// The exact finite decimal: mantissa / 10^scale. Zero has no sign; there is
// no NaN and no infinity. The scale is the display scale: 1.50 is mantissa
// 150 with scale 2.
class Dec {
 public:
  Dec() = default;
  Dec(BigInt mantissa, uint32_t scale) : mantissa_(std::move(mantissa)), scale_(scale) {}

  // Any text, through its canonical form; nothing for NaN, the infinities
  // and text that is not a number.
  static std::optional<Dec> parse(std::string_view text);

  const BigInt& mantissa() const { return mantissa_; }
  uint32_t scale() const { return scale_; }

  // Plain text with exactly scale fraction digits (-0.05, 0.00, 12).
  std::string render() const;

  // The base-10000 weight and first nonzero digit group of the magnitude:
  // 12345 gives (1, 1), 0.00012 gives (-1, 1), 0.000012 gives (-2, 1200).
  std::pair<int64_t, int64_t> weight_and_first_group() const;

  friend bool operator==(const Dec&, const Dec&) = default;

 private:
  BigInt mantissa_;
  uint32_t scale_ = 0;
};

// ---------------------------------------------------------------------------
// Arithmetic.

// "+", "-", "*" or "/" on two numeric texts. Nothing when an operand is not
// a number or the operator is another (NaN operands give NaN whatever the
// operator); DivisionByZero and NumericOutOfRange are errors.
Result<std::optional<BsonValue>> decimal_arith(std::string_view op, std::string_view a,
                                               std::string_view b);

// The exact sum of numeric texts; nothing for no texts or any text that is
// not a number. NaN wins; opposite infinities give NaN.
std::optional<BsonValue> sum_numeric_texts(std::span<const std::string> texts);
std::optional<BsonValue> sum_numeric_texts(std::span<const std::string_view> texts);

// n / d rounded half away from zero, for n >= 0 and d > 0.
BigInt round_half_away(const BigInt& n, const BigInt& d);

// The nearest integer (half away from zero) of a finite numeric text.
std::optional<BigInt> numeric_text_to_integer(std::string_view text);

// The value when it lies in -2^127 .. 2^127 - 1.
std::optional<__int128> bigint_to_i128(const BigInt& v);

// ---------------------------------------------------------------------------
// Decimal128 brackets and column filters.

// A number as Decimal128: exactly, or between two adjacent Decimal128
// values lo < number < hi.
struct Decimal128Bracket {
  enum class Kind : uint8_t { kExact, kBetween, kNotNumeric };
  Kind kind = Kind::kNotNumeric;
  Decimal128 lo;  // the exact value for kExact
  Decimal128 hi;
};

// The bracket of a plain numeric text (canonical, or a stored value's text).
Decimal128Bracket decimal128_bracket(std::string_view text);

// A document filter selecting the rows whose column `column` (a document
// path) compares with the numeric constant as SQL would, over Decimal128
// values and marker documents alike (NaN greatest, null never). `op` is
// one of "$eq", "$ne", "$gt", "$gte", "$lt", "$lte"; the constant an Int32,
// Int64 or stored numeric. Nothing for anything else.
std::optional<BsonDocument> numeric_filter(std::string_view column, std::string_view op,
                                           const BsonValue& constant);

}  // namespace morvalen_pgplan::numeric

namespace morvalen_pgplan::scalar {

// SQL round (`round` set) or trunc of a numeric text to `places` fraction
// digits, half away from zero; negative places round to tens, hundreds, ...
// Nothing for a text that is not a number, for NaN or an infinity with
// places above 0, and for results beyond the numeric limits.
std::optional<morvalen_core::BsonValue> round_decimal_text(std::string_view text, int64_t places,
                                                           bool round);

// SQL ceil (`ceiling` set) or floor of a numeric text.
std::optional<morvalen_core::BsonValue> decimal_ceil_floor(std::string_view text, bool ceiling);

}  // namespace morvalen_pgplan::scalar
