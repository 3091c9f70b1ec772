// Exponent, logarithm and power operators, and the rounding operators.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "expressions_arith_internal.h"
#include "morvalen_core/decimal.h"
#include "morvalen_core/expressions_arith.h"
#include "morvalen_core/expressions_dates.h"

namespace morvalen_core::expressions {

using namespace arith;
using decimal::Dec;

namespace {

// Evaluates the exponential, logarithm, power, square root and rounding operators over BSON
// numbers. An operator evaluates its argument, passes errors and nulls through, and then branches
// on the numeric type. Doubles and integers go to the C math library or to exact 128-bit integer
// arithmetic, while Decimal128 operands are handled as digit strings. The decimal exponential and
// logarithms run through a shared retry loop over rising precisions, and the square root has its
// own digit routine. Rounding operators share one argument reader and one rounding routine.
// Operands an operator does not handle itself end in the bare signal instead of a message.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The working precisions of the decimal transcendental functions: a result
// whose 34th digit the first cannot decide is computed again with more.
constexpr size_t kLadder[] = {80, 140, 260};

// The two empty results differ: none from `formula` ends the loop at once, while none from
// `hp_round_34` means the digits at this precision do not settle the rounding and the next step is
// tried. Callers get none in the first case and also when the last precision is still undecided.
std::optional<Dec> on_ladder(const std::function<std::optional<Dec>(size_t)>& formula) {
  for (size_t p : kLadder) {
    auto working = formula(p);
    if (!working) return std::nullopt;
    if (auto rounded = decimal::hp_round_34(*working)) return rounded;
  }
  return std::nullopt;
}

// The coefficient without leading zeros (a zero keeps one digit).
decimal::Digits significant(const Dec& d) {
  // The bound `first + 1` stops the scan at the last digit, so 0007 becomes 7 and 000 becomes 0
  // rather than an empty coefficient.
  size_t first = 0;
  while (first + 1 < d.digits.size() && d.digits[first] == 0) ++first;
  return decimal::Digits(d.digits.begin() + static_cast<std::ptrdiff_t>(first), d.digits.end());
}

// The exponent of the first significant digit (123.4 gives 2).
int64_t adjusted_exponent(const Dec& d) {
  return static_cast<int64_t>(d.exp) + static_cast<int64_t>(significant(d).size()) - 1;
}

const Dec& ln10() {
  // Parsed on the first call and kept for the life of the process, so later logarithms share one
  // value by reference.
  static const Dec value = *decimal::parse(
      "2.302585092994045684017991454684364207601101488628772976033327900967572609677352480235997205"
      "089598298341967784042286248633409525465");
  return value;
}

// A double, int or long as a double; the bare signal for a Decimal128.
Result<double> math_operand_named(const BsonValue& v, std::string_view prefix, int32_t code) {
  if (is_plain_number(v)) return double_of(v);
  if (v.is_decimal()) return decline();
  return fail(code, std::string(prefix) + std::string(type_name(v)));
}

Result<double> math_float_named(const BsonValue& v, std::string_view name) {
  if (is_plain_number(v)) return double_of(v);
  if (v.is_decimal()) return decline();
  return fail(28765,
              std::string(name) + " only supports numeric types, not " + std::string(type_name(v)));
}

// A number shown in a domain message: a Decimal128 through its nearest
// double ("nan" when it has none).
std::string rendered(const BsonValue& v) {
  // `decimal_as_f64` may give nothing, and the NaN fallback keeps the message printable in that
  // case.
  if (v.is_decimal()) return format_double_g(decimal_as_f64(v).value_or(kNaN));
  return format_double_g(double_of(v));
}

Result<BsonValue> domain_error(std::string_view name, int32_t code, const BsonValue& v) {
  return fail(code,
              std::string(name) + "'s argument must be a positive number, but is " + rendered(v));
}

constexpr std::string_view kSqrtNegative = "$sqrt's argument must be greater than or equal to 0";

// Halves rounding toward negative infinity, where plain integer division would round toward zero:
// 3 gives 1, -4 gives -2 and -3 gives -2.
int32_t floor_half(int32_t e) { return e >= 0 ? e / 2 : -((-e + 1) / 2); }

// The correctly rounded square root of a positive finite decimal, its
// exponent moved toward half the operand's when the root is exact.
std::optional<Dec> decimal_sqrt(const Dec& d) {
  decimal::Digits coeff = significant(d);
  // A 69-digit integer has a 35-digit root, one digit more than the 34 kept, so there is always a
  // digit to round on. For 2 with exponent 0 this appends 68 zeros, the root has 35 digits at
  // exponent -34, and dropping one digit leaves 34 digits at exponent -33.
  int64_t extend = std::max<int64_t>(0, 69 - static_cast<int64_t>(coeff.size()));
  // The lowered exponent must be even, or halving it below would lose a factor of the square root
  // of ten. For 0.25 (digits 25, exponent -2) the extension goes from 67 to 68, which makes the
  // exponent -70.
  if (((static_cast<int64_t>(d.exp) - extend) & 1) != 0) ++extend;
  coeff.resize(coeff.size() + static_cast<size_t>(extend), 0);
  const int64_t lowered = static_cast<int64_t>(d.exp) - extend;
  auto [root_raw, remainder] = decimal::isqrt_mag(coeff);
  decimal::Digits root = significant(Dec::finite(1, root_raw, 0));
  int64_t exp = lowered / 2;
  bool exact = std::all_of(remainder.begin(), remainder.end(), [](uint8_t x) { return x == 0; });
  if (root.size() > decimal::kPrecision) {
    const size_t keep = decimal::kPrecision;
    const uint8_t next = root[keep];
    // A nonzero remainder means the true root continues past the computed digits, so it counts as
    // a nonzero tail and a following 5 is then not a tie.
    bool later_nonzero = !exact;
    for (size_t i = keep + 1; i < root.size(); ++i) later_nonzero = later_nonzero || root[i] != 0;
    // Dropping digits keeps the root exact only when they were all zero; otherwise the exponent
    // adjustment further down must not run.
    exact = exact && next == 0 && !later_nonzero;
    const int64_t dropped = static_cast<int64_t>(root.size() - keep);
    root.resize(keep);
    // Rounds half to even: a 5 with nothing after it goes up only when the last kept digit is odd.
    bool up = next > 5 || (next == 5 && (later_nonzero || (root.back() & 1) != 0));
    if (up) {
      size_t i = keep;
      while (i > 0 && root[i - 1] == 9) root[--i] = 0;
      // The carry ran through a coefficient of all nines. It becomes 1 followed by zeros, one zero
      // is dropped to stay at 34 digits, and the exponent rises by one to make up for it.
      if (i == 0) {
        root.insert(root.begin(), 1);
        root.pop_back();
        exp += 1;
      } else {
        ++root[i - 1];
      }
    }
    exp += dropped;
  }
  if (exact) {
    // Works on exact roots only, since moving the exponent of a rounded one would discard real
    // digits. For 0.25 the root arrives as 5 followed by 33 zeros at exponent -34; the target is
    // -1, so the zeros are stripped until 5 at exponent -1 remains, which is 0.5.
    const int64_t target = floor_half(d.exp);
    while (exp < target && root.size() > 1 && root.back() == 0) {
      root.pop_back();
      ++exp;
    }
    while (exp > target && root.size() < decimal::kPrecision) {
      root.push_back(0);
      --exp;
    }
  }
  // The exponent was tracked in 64 bits, so it is checked before being narrowed for `Dec`.
  if (exp < std::numeric_limits<int32_t>::min() || exp > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return Dec::finite(1, std::move(root), static_cast<int32_t>(exp));
}

}  // namespace

// ---------------------------------------------------------------------------
// Exponents and logarithms.

Result<BsonValue> op_exp(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v || v->is_null()) return v;
  if (v->is_decimal()) {
    auto d = parse_decimal(*v);
    if (!d) return decline();
    if (d->is_nan()) return decimal_text("NaN");
    if (d->is_infinite()) return decimal_text(d->sign > 0 ? "Infinity" : "0");
    if (d->is_zero()) return decimal_text("1");
    const int64_t a = adjusted_exponent(*d);
    // From 100000 upward in magnitude the result lies far outside the Decimal128 exponent range,
    // about 10^43429 for 1E+5, so the overflow or underflow value is returned without running the
    // series.
    if (a > 4) return decimal_text(d->sign > 0 ? "Infinity" : "0E-6176");
    // Below 10^-39 in magnitude, e^x differs from 1 by far less than half a unit in the 34th
    // digit, so the rounded result is 1.
    if (a < -39) return decimal_text("1");
    return decimal_value(on_ladder([&](size_t p) { return decimal::hp_exp(*d, p); }));
  }
  auto x = math_float_named(*v, "$exp");
  if (!x) return std::unexpected(std::move(x.error()));
  return std::exp(*x);
}

Result<BsonValue> op_ln(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v || v->is_null()) return v;
  if (v->is_decimal()) {
    auto d = parse_decimal(*v);
    if (!d) return decline();
    // A Decimal128 NaN comes back as a double NaN here and in `op_log10`, whereas `op_exp` and
    // `op_sqrt` keep it a Decimal128.
    if (d->is_nan()) return kNaN;
    if (d->is_infinite() && d->sign > 0) return decimal_text("Infinity");
    if (d->is_infinite() || d->sign < 0 || d->is_zero()) return domain_error("$ln", 28766, *v);
    auto result = on_ladder([&](size_t p) { return decimal::hp_ln(*d, p); });
    if (!result) return domain_error("$ln", 28766, *v);
    return decimal_value(result);
  }
  auto x = math_float_named(*v, "$ln");
  if (!x) return std::unexpected(std::move(x.error()));
  // Both zeros are rejected along with the negatives. A NaN fails this comparison, so it reaches
  // `std::log` and comes back as NaN.
  if (*x <= 0) return domain_error("$ln", 28766, *v);
  return std::log(*x);
}

Result<BsonValue> op_log10(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v || v->is_null()) return v;
  if (v->is_decimal()) {
    auto d = parse_decimal(*v);
    if (!d) return decline();
    if (d->is_nan()) return kNaN;
    if (d->is_infinite() && d->sign > 0) return decimal_text("Infinity");
    if (d->is_infinite() || d->sign < 0 || d->is_zero()) return domain_error("$log10", 28761, *v);
    const decimal::Digits digits = significant(*d);
    const int64_t a = adjusted_exponent(*d);
    // A coefficient of 1 followed only by zeros is a power of ten, whose logarithm is exactly its
    // adjusted exponent: 0.001 gives -3 with no series and no rounding.
    const bool power_of_ten = digits[0] == 1 && std::all_of(digits.begin() + 1, digits.end(),
                                                            [](uint8_t x) { return x == 0; });
    if (power_of_ten) return decimal_value(decimal::hp_from_i64(a, 0));
    // Scales the operand to a mantissa from 1 up to 10, so that log10(d) = ln(m) / ln(10) + a. For
    // 250 the mantissa is 2.50 and a is 2, giving about 0.39794 + 2 = 2.39794.
    const Dec m = Dec::finite(1, digits, -static_cast<int32_t>(digits.size() - 1));
    auto result = on_ladder([&](size_t p) -> std::optional<Dec> {
      auto ln_m = decimal::hp_ln(m, p);
      if (!ln_m) return std::nullopt;
      return decimal::hp_add(decimal::hp_div(*ln_m, ln10(), p), decimal::hp_from_i64(a, 0), p);
    });
    if (!result) return domain_error("$log10", 28761, *v);
    return decimal_value(result);
  }
  auto x = math_float_named(*v, "$log10");
  if (!x) return std::unexpected(std::move(x.error()));
  if (*x <= 0) return domain_error("$log10", 28761, *v);
  return std::log10(*x);
}

Result<BsonValue> op_sqrt(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v || v->is_null()) return v;
  if (v->is_decimal()) {
    auto d = parse_decimal(*v);
    if (!d) return decline();
    if (d->is_nan()) return decimal_text("NaN");
    if (d->is_infinite() && d->sign > 0) return decimal_text("Infinity");
    if (d->is_infinite()) return fail(28714, kSqrtNegative);
    // Zero is handled before the sign test so that a negative zero is not refused. It keeps its
    // sign and gets half the exponent, so 0E-3 becomes 0E-2.
    if (d->is_zero()) return decimal_value(Dec::zero(d->sign, floor_half(d->exp)));
    if (d->sign < 0) return fail(28714, kSqrtNegative);
    return decimal_value(decimal_sqrt(*d));
  }
  auto x = math_float_named(*v, "$sqrt");
  if (!x) return std::unexpected(std::move(x.error()));
  // Negative zero and NaN both fail this test and go to `std::sqrt`, which returns them as they
  // are.
  if (*x < 0) return fail(28714, kSqrtNegative);
  return std::sqrt(*x);
}

namespace {

// A number or base of $log as a double.
Result<double> log_operand(const BsonValue& v, std::string_view prefix, int32_t code) {
  if (v.is_decimal()) {
    auto d = decimal_as_f64(v);
    if (!d) return decline();
    return *d;
  }
  return math_operand_named(v, prefix, code);
}

// An exact integer power; none when a product leaves the 128-bit range.
std::optional<__int128> integer_power(__int128 base, uint64_t exponent) {
  __int128 result = 1;
  while (exponent != 0) {
    if ((exponent & 1) != 0 && __builtin_mul_overflow(result, base, &result)) return std::nullopt;
    exponent >>= 1;
    // Squares only while exponent bits remain. For 2^64 the base has reached 2^64 when the last
    // bit is used; one more squaring would overflow and discard a result that fits.
    if (exponent != 0 && __builtin_mul_overflow(base, base, &base)) return std::nullopt;
  }
  return result;
}

}  // namespace

Result<BsonValue> op_log(const BsonValue& arg, const EvalContext& ctx) {
  auto operands = eval_args(arg, ctx);
  if (!operands) return std::unexpected(std::move(operands.error()));
  if (operands->size() != 2) return decline();
  const BsonValue& number = (*operands)[0];
  const BsonValue& base = (*operands)[1];
  // A null in either position wins over a type error in the other, because this comes before the
  // operands are converted.
  if (number.is_null() || base.is_null()) return BsonValue(BsonNull{});
  auto n = log_operand(number, "$log's argument must be numeric, not ", 28756);
  if (!n) return std::unexpected(std::move(n.error()));
  auto b = log_operand(base, "$log's base must be numeric, not ", 28757);
  if (!b) return std::unexpected(std::move(b.error()));
  if (*n <= 0) {
    return fail(28758, "$log's argument must be a positive number, but is " + format_double_g(*n));
  }
  if (*b <= 0 || *b == 1) {
    return fail(28759,
                "$log's base must be a positive number not equal to 1, but is " + py_num_str(base));
  }
  // Placed after the domain checks on purpose of order: a decimal outside the domain gets its
  // specific error, and only a valid decimal pair ends in the bare signal.
  if (number.is_decimal() || base.is_decimal()) return decline();
  return std::log(*n) / std::log(*b);
}

Result<BsonValue> op_pow(const BsonValue& arg, const EvalContext& ctx) {
  auto operands = eval_args(arg, ctx);
  if (!operands) return std::unexpected(std::move(operands.error()));
  if (operands->size() != 2) return decline();
  const BsonValue& base = (*operands)[0];
  const BsonValue& exponent = (*operands)[1];
  if (base.is_null() || exponent.is_null()) return BsonValue(BsonNull{});
  auto b = math_operand_named(base, "$pow's base must be numeric, not ", 28762);
  if (!b) return std::unexpected(std::move(b.error()));
  auto e = math_operand_named(exponent, "$pow's exponent must be numeric, not ", 28763);
  if (!e) return std::unexpected(std::move(e.error()));
  // Two integers are raised exactly, and `integer_result` then picks the type: with ints, 2^10
  // stays an int, 2^31 becomes a long and 2^63 a double. A negative exponent, one above the 32-bit
  // unsigned limit, or a product too big for 128 bits falls through to `std::pow` and gives a
  // double.
  if (is_integer(base) && is_integer(exponent)) {
    const __int128 n = integer_of(exponent);
    if (n >= 0 && n <= std::numeric_limits<uint32_t>::max()) {
      if (auto power = integer_power(integer_of(base), static_cast<uint64_t>(n))) {
        return integer_result(*power, base.is_int64() || exponent.is_int64());
      }
    }
  }
  if (*b == 0 && *e < 0) return fail(28764, "$pow cannot take a base of 0 and a negative exponent");
  return std::pow(*b, *e);
}

// ---------------------------------------------------------------------------
// Rounding.

namespace {

// Both limits are inclusive. The lower one also bounds `integer_power_of_ten`, whose largest
// result, 10^20, fits easily in 128 bits.
constexpr int32_t kMinPlace = -20;
constexpr int32_t kMaxPlace = 100;

// Operands after evaluation. An omitted place is stored as 0, which is different from a null
// place: the first rounds to an integer, the second makes the whole result null.
struct RoundArgs {
  BsonValue number;
  std::optional<int32_t> place;  // none: the place is null
};

// Accepts a bare expression or an array of number and optional place. The place is evaluated and
// checked even when the number is null, so a bad place is reported in preference to a null result.
Result<RoundArgs> round_trunc_args(const BsonValue& arg, const EvalContext& ctx,
                                   std::string_view name) {
  const BsonValue* number_expr = &arg;
  const BsonValue* place_expr = nullptr;
  if (arg.is_array()) {
    const BsonArray& elements = arg.as_array();
    if (elements.empty()) return decline();
    number_expr = &elements[0];
    if (elements.size() >= 2) place_expr = &elements[1];
  }
  auto number = eval(*number_expr, ctx);
  if (!number) return std::unexpected(std::move(number.error()));
  RoundArgs out{std::move(*number), 0};
  if (place_expr == nullptr) return out;
  auto place = eval(*place_expr, ctx);
  if (!place) return std::unexpected(std::move(place.error()));
  if (place->is_null() || place->is_undefined()) {
    out.place.reset();
    return out;
  }
  double p = 0;
  if (is_plain_number(*place)) {
    p = double_of(*place);
  } else if (place->is_decimal()) {
    const std::string text = place->as_decimal().to_string();
    char* end = nullptr;
    p = std::strtod(text.c_str(), &end);
    // Text that `strtod` does not consume completely becomes NaN, so it ends in the out-of-range
    // error just below.
    if (end == text.c_str() || *end != '\0') p = kNaN;
  } else {
    return fail(16004,
                "can't convert from BSON type " + std::string(type_name(*place)) + " to long");
  }
  if (!std::isfinite(p)) {
    return fail(31109, "Can't coerce out of range value " + format_double_g(p) + " to long");
  }
  // The order of the checks decides the error: 1.5 and 3e9 fail here with 51082, while 101 is
  // integral and fails the range test with 51083. Passing this test also makes the later narrowing
  // to 32 bits valid.
  if (p != std::trunc(p) || p < std::numeric_limits<int32_t>::min() ||
      p > std::numeric_limits<int32_t>::max()) {
    return fail(51082, "precision argument to  " + std::string(name) + " must be a integral value");
  }
  if (p < kMinPlace || p > kMaxPlace) {
    return fail(51083, "cannot apply " + std::string(name) + " with precision value " +
                           std::to_string(static_cast<int64_t>(p)) + " value must be in [" +
                           std::to_string(kMinPlace) + ", " + std::to_string(kMaxPlace) + "]");
  }
  out.place = static_cast<int32_t>(p);
  return out;
}

// 10^place in double precision by repeated squaring (the reciprocal for a
// negative place).
double power_of_ten(int32_t place) {
  double result = 1, base = 10;
  for (uint32_t n = static_cast<uint32_t>(place < 0 ? -place : place); n != 0; n >>= 1) {
    if ((n & 1) != 0) result *= base;
    base *= base;
  }
  return place < 0 ? 1 / result : result;
}

// Expects a count from 0 to 20, which the place limits ensure; there is no overflow check in the
// loop.
__int128 integer_power_of_ten(int32_t n) {
  __int128 t = 1;
  for (int32_t i = 0; i < n; ++i) t *= 10;
  return t;
}

// A double rounded at a place by `to_integral`. A scaled value that is no
// longer finite means the double is far too large to have fractional
// digits, so it is already its own result.
double round_double_at(double v, int32_t place, double (*to_integral)(double)) {
  const double m = power_of_ten(place);
  const double scaled = v * m;
  if (!std::isfinite(scaled)) return v;
  return to_integral(scaled) / m;
}

enum class PlaceRounding { kHalfEven, kTruncate };

// Shared body of `$round` and `$trunc`. A null place is tested before the number, so it gives null
// whatever the number is. The result keeps the operand's kind, except that a rounded int may widen
// to a long.
Result<BsonValue> round_at_place(const BsonValue& arg, const EvalContext& ctx,
                                 std::string_view name, PlaceRounding how) {
  auto args = round_trunc_args(arg, ctx, name);
  if (!args) return std::unexpected(std::move(args.error()));
  if (!args->place) return BsonValue(BsonNull{});
  const BsonValue& v = args->number;
  const int32_t place = *args->place;
  if (v.is_null()) return v;
  if (v.is_double()) {
    return round_double_at(v.as_double(), place,
                           how == PlaceRounding::kHalfEven
                               ? static_cast<double (*)(double)>(std::rint)
                               : static_cast<double (*)(double)>(std::trunc));
  }
  if (is_integer(v)) {
    // An integer has no digits to the right of the point, so only negative places change it.
    if (place >= 0) return v;
    const __int128 x = integer_of(v);
    const __int128 t = integer_power_of_ten(-place);
    __int128 q = x / t;
    const __int128 r = x % t;
    // Truncation moves toward zero and cannot leave the operand's range, so it needs no range
    // check: -150 at place -2 gives -100.
    if (how == PlaceRounding::kTruncate) return integer_result(q * t, v.is_int64());
    const __int128 twice = 2 * (r < 0 ? -r : r);
    // Compares twice the remainder with the unit to find ties without fractions. At place -2, 250
    // has an even quotient 2 and stays at 200, while -150 has quotient -1, which is odd, and moves
    // away from zero to -200.
    if (twice > t || (twice == t && (q & 1) != 0)) q += x < 0 ? -1 : 1;
    const __int128 result = q * t;
    // Rounding up can pass the 64-bit limit: a long near 9.22e18 at place -19 rounds to 10^19. An
    // int that outgrows 32 bits is no error and becomes a long, as 2147483647 at place -7 does
    // with 2150000000.
    if (result < std::numeric_limits<int64_t>::min() ||
        result > std::numeric_limits<int64_t>::max()) {
      return fail(
          51080, "invalid conversion from Decimal128 result in $round resulting from arguments: [" +
                     std::to_string(static_cast<int64_t>(x)) + ", " + std::to_string(place) + "]");
    }
    return integer_result(result, v.is_int64());
  }
  if (v.is_decimal()) {
    const auto mode = how == PlaceRounding::kHalfEven ? decimal::RoundingMode::kHalfEven
                                                      : decimal::RoundingMode::kDown;
    // Places count digits after the point while decimal exponents run the other way, so place 2 is
    // passed as -2.
    return decimal_rounded(v, -place, static_cast<int>(mode));
  }
  return decline();
}

// Integers are already whole and come back with their type intact; doubles use the library
// functions and decimals are rounded to exponent 0 in the wanted direction.
Result<BsonValue> op_floor_ceil(const BsonValue& arg, const EvalContext& ctx, bool ceiling) {
  auto v = eval(arg, ctx);
  if (!v || v->is_null()) return v;
  if (v->is_double()) return ceiling ? std::ceil(v->as_double()) : std::floor(v->as_double());
  if (is_integer(*v)) return v;
  if (!v->is_decimal()) return decline();
  auto d = decimal::from_bson(*v);
  if (!d) return decline();
  // NaN and the infinities are their own floor and ceiling, and a value whose
  // integral part needs more than 34 digits has no fraction left to drop: it
  // comes back as it is (rounding it to exponent 0 would need more digits than
  // a Decimal128 holds). A zero's integral part is one digit whatever its
  // exponent, so it still rounds to 0.
  if (!d->is_finite()) return v;
  if (!d->is_zero() &&
      static_cast<int64_t>(significant(*d).size()) + d->exp > decimal::kPrecision) {
    return v;
  }
  auto rounded = decimal::round_to_exp(
      *d, 0, ceiling ? decimal::RoundingMode::kCeiling : decimal::RoundingMode::kFloor);
  if (!rounded) return decimal_text("NaN");
  return decimal_value(rounded);
}

}  // namespace

// Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
Result<BsonValue> op_round(const BsonValue& arg, const EvalContext& ctx) {
  return round_at_place(arg, ctx, "$round", PlaceRounding::kHalfEven);
}

// Drops digits toward zero for either sign, so -2.7 gives -2 where `op_floor` gives -3.
Result<BsonValue> op_trunc(const BsonValue& arg, const EvalContext& ctx) {
  return round_at_place(arg, ctx, "$trunc", PlaceRounding::kTruncate);
}

Result<BsonValue> op_floor(const BsonValue& arg, const EvalContext& ctx) {
  return op_floor_ceil(arg, ctx, false);
}

Result<BsonValue> op_ceil(const BsonValue& arg, const EvalContext& ctx) {
  return op_floor_ceil(arg, ctx, true);
}

}  // namespace morvalen_core::expressions
