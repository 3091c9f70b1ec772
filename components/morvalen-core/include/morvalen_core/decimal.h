// Arbitrary-precision decimal numbers: the arithmetic behind every
// Decimal128 computation of the query core.
//
// A `Dec` holds one decimal digit per byte, so results are exact until the
// one final rounding to 34 significant digits (half to even). Operands come
// from BSON numbers (`from_bson`), results go back through `to_bson`.
//
// Nothing here raises or reports errors: an operation that cannot give a
// result returns no value and the caller chooses the error text. NaN is a
// value, not a failure, and propagates through the arithmetic.
//
// Every function is pure; any number of threads may call at once.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_core::decimal {

// A coefficient: one digit value 0..9 per byte (not a character code), most
// significant first, read as a non-negative integer.
using Digits = std::vector<uint8_t>;

// Significant digits of a Decimal128 result.
inline constexpr int kPrecision = 34;
inline constexpr int32_t kMinExponent = -6176;
inline constexpr int32_t kMaxExponent = 6111;
inline constexpr int32_t kMaxAdjustedExponent = 6144;

// A decimal number: finite (sign × digits × 10^exp), NaN or an infinity.
//
// Finite values made by this module have at least one digit and no leading
// zeros (zero is the single digit 0). Trailing zeros are significant: 1.50
// is digits {1,5,0} with exp -2. Zero keeps its sign and any exponent.
struct Dec {
  enum class Kind : uint8_t { kFinite, kNaN, kInfinity };

  Kind kind = Kind::kFinite;
  int8_t sign = 1;  // +1 or -1; unused for NaN
  int32_t exp = 0;  // finite values only
  Digits digits{0};

  static Dec nan() { return Dec{Kind::kNaN, 1, 0, {}}; }
  static Dec infinity(int8_t sign) { return Dec{Kind::kInfinity, sign, 0, {}}; }
  static Dec finite(int8_t sign, Digits digits, int32_t exp) {
    return Dec{Kind::kFinite, sign, exp, std::move(digits)};
  }
  static Dec zero(int8_t sign = 1, int32_t exp = 0) { return Dec{Kind::kFinite, sign, exp, {0}}; }

  bool is_nan() const { return kind == Kind::kNaN; }
  bool is_infinite() const { return kind == Kind::kInfinity; }
  bool is_finite() const { return kind == Kind::kFinite; }
  // A finite value whose digits are all zero.
  bool is_zero() const;

  // Same kind, sign, digits and exponent (so 1.5 != 1.50).
  friend bool operator==(const Dec&, const Dec&) = default;
};

// Rounding modes of `round_to_exp`; callers pass these numbers.
enum class RoundingMode : int {
  kCeiling = 0,   // toward +infinity
  kFloor = 1,     // toward -infinity
  kDown = 2,      // toward zero
  kHalfEven = 3,  // to nearest, ties to the even digit
};

// ---------------------------------------------------------------------------
// Values and conversions.

// Reads decimal text: "[+-]digits[.digits][(e|E)[+-]digits]" after trimming
// white space. Any text containing "nan" (any case) is NaN; otherwise any
// containing "inf" is an infinity, negative when it starts with "-". Keeps
// every digit read; no value outside the grammar or for an exponent beyond
// 32 bits.
std::optional<Dec> parse(std::string_view text);
// The text form of the BSON Decimal128 string specification.
std::string to_string(const Dec& d);

// A double (15 significant digits), int32, int64 or Decimal128; no value for
// other kinds.
std::optional<Dec> from_bson(const BsonValue& v);
// As `from_bson`, but a double enters at its exact binary value rounded to
// 34 digits (the `$sum` and `$avg` accumulators).
std::optional<Dec> from_bson_accumulator(const BsonValue& v);
// A Decimal128 value, clamped into its range: overflow gives the infinity,
// underflow rounds half to even at the lowest exponent. No value when the
// coefficient cannot be held exactly in 34 digits.
std::optional<BsonValue> to_bson(const Dec& d);

// The final step of every arithmetic result: removes leading zeros and
// rounds half to even to 34 significant digits. No value when the exponent
// leaves the 32-bit range.
std::optional<Dec> finish(int8_t sign, Digits digits, int32_t exp);
// Keeps the first `keep` digits (>= 1), rounding half to even, and returns
// the digits with the count by which the exponent must rise.
std::pair<Digits, int32_t> round_half_even(const Digits& digits, size_t keep);
// The same value at a lower exponent: appends (exp - target) zeros.
Digits scale_to(const Digits& digits, int32_t exp, int32_t target);
// Quantizes to `target` exponent with the given rounding (then to at most
// 34 digits). NaN and infinities pass through.
std::optional<Dec> round_to_exp(const Dec& d, int32_t target, RoundingMode mode);
// Truncates toward zero. No value for NaN, infinities, exponents above 19 and
// magnitudes beyond 2^63 - 1.
std::optional<int64_t> trunc_to_i64(const Dec& d);
// The sign flipped (NaN stays NaN; the negation of 0 is -0).
Dec neg(const Dec& d);

// ---------------------------------------------------------------------------
// Arithmetic, each rounded once to 34 digits. Subtraction is add(a, neg(b)).

// No value when aligning the operands would need more than 12400 digits.
std::optional<Dec> add(const Dec& a, const Dec& b);
// No value when the exponent leaves the 32-bit range.
std::optional<Dec> mul(const Dec& a, const Dec& b);
// Exact quotients take the exponent closest to a.exp - b.exp. No value for a
// zero divisor.
std::optional<Dec> div(const Dec& a, const Dec& b);
// a ÷ n (the mean of a sum and a count). No value for n == 0.
std::optional<Dec> div_int(const Dec& a, int64_t n);
// Remainder of the division truncated toward zero, exact, with the sign of
// the dividend. No value for a zero divisor.
std::optional<Dec> rem(const Dec& a, const Dec& b);
// Compares magnitudes; no ordering when either is NaN.
std::optional<std::strong_ordering> cmp_abs(const Dec& a, const Dec& b);

// Digit-sequence primitives (leading zeros allowed in inputs).
std::strong_ordering cmp_mag(const Digits& a, const Digits& b);
Digits add_mag(const Digits& a, const Digits& b);
// Requires a >= b.
Digits sub_mag(const Digits& a, const Digits& b);
Digits mul_mag(const Digits& a, const Digits& b);
// (r, s) with r = floor(sqrt(n)) and s = n - r^2.
std::pair<Digits, Digits> isqrt_mag(const Digits& n);

// ---------------------------------------------------------------------------
// High-precision working operations: each rounds half to even to p
// significant digits (p >= 1) unless noted.

Dec hp_norm(int8_t sign, const Digits& digits, int32_t exp, size_t p);
Dec hp_from_i64(int64_t n, int32_t exp);
// A zero operand gives the other unchanged; an operand smaller than the
// other by more than p + 2 orders is ignored. Non-finite operands give NaN.
Dec hp_add(const Dec& a, const Dec& b, size_t p);
Dec hp_sub(const Dec& a, const Dec& b, size_t p);
// NaN for non-finite operands or a zero divisor.
Dec hp_div(const Dec& a, const Dec& b, size_t p);
// The square root of |a|.
Dec hp_sqrt(const Dec& a, size_t p);
// pi/2 with all its stored digits.
Dec hp_half_pi(size_t p);
// x reduced into [-pi, pi]; no value when x is too large for the stored 2pi.
std::optional<Dec> hp_reduce_2pi(const Dec& x, size_t p);
Dec hp_sin_series(const Dec& x, size_t p);
Dec hp_cos_series(const Dec& x, size_t p);
std::optional<Dec> hp_atan(const Dec& x, size_t p);
std::optional<Dec> hp_exp(const Dec& x, size_t p);
// The natural logarithm of |x|; no value for NaN, infinities and zero.
std::optional<Dec> hp_ln(const Dec& x, size_t p);
// Rounds a working value to 34 digits; no value when its guard digits
// cannot decide the rounding.
std::optional<Dec> hp_round_34(const Dec& v);

// Transcendental functions, 34 digits half to even. No value outside the
// domain, for too large an argument, or when 260 working digits cannot
// decide the last digit.
std::optional<Dec> sin(const Dec& x);
std::optional<Dec> cos(const Dec& x);
std::optional<Dec> tan(const Dec& x);
std::optional<Dec> asin(const Dec& x);
std::optional<Dec> acos(const Dec& x);
std::optional<Dec> atan(const Dec& x);
std::optional<Dec> sinh(const Dec& x);
std::optional<Dec> cosh(const Dec& x);
std::optional<Dec> tanh(const Dec& x);
std::optional<Dec> asinh(const Dec& x);
std::optional<Dec> acosh(const Dec& x);
std::optional<Dec> atanh(const Dec& x);

}  // namespace morvalen_core::decimal
