// Trigonometric and hyperbolic operators, $atan2 and the angle conversions.
#include <cmath>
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

// Evaluates the trigonometric and hyperbolic operators, the two-argument arctangent and the degree
// and radian conversions. The one-argument functions share a single routine driven by a table row
// that holds the message name, the double and decimal implementations and the accepted domain. A
// decimal operand first tries its decimal implementation; if that gives nothing, the operand is
// checked against the domain through its nearest double and then matched with a fixed result for
// zero or infinity. Doubles and integers pass the same domain check and go to the double
// implementation.
enum class Domain { kAll, kFinite, kUnit, kAtLeastOne };

using DecimalFunction = std::optional<Dec> (*)(const Dec&);

// The twelve functions in selector order: the double function, its decimal
// counterpart and the operands it accepts.
struct TrigFunction {
  std::string_view name;
  double (*on_double)(double);
  // An empty result is not an error yet: `op_trig` goes on to the domain check and the fixed
  // results.
  DecimalFunction on_decimal;
  Domain domain;
};

// Uses atanh(x) = ln(1 + 2x / (1 - x)) / 2, with `log1p` keeping precision near zero; 0.5 gives
// log1p(2) / 2, about 0.5493. The ends are answered first because a divisor is zero there, and
// negative operands use the mirrored form so that the function stays odd.
double atanh_double(double x) {
  if (std::fabs(x) == 1) return std::copysign(std::numeric_limits<double>::infinity(), x);
  if (x >= 0) return 0.5 * std::log1p(2 * x / (1 - x));
  return -0.5 * std::log1p(-2 * x / (1 + x));
}

const TrigFunction kTrig[] = {
    {"$sin", [](double x) { return std::sin(x); }, decimal::sin, Domain::kFinite},
    {"$cos", [](double x) { return std::cos(x); }, decimal::cos, Domain::kFinite},
    {"$tan", [](double x) { return std::tan(x); }, decimal::tan, Domain::kFinite},
    {"$asin", [](double x) { return std::asin(x); }, decimal::asin, Domain::kUnit},
    {"$acos", [](double x) { return std::acos(x); }, decimal::acos, Domain::kUnit},
    {"$atan", [](double x) { return std::atan(x); }, decimal::atan, Domain::kAll},
    {"$sinh", [](double x) { return std::sinh(x); }, decimal::sinh, Domain::kAll},
    {"$cosh", [](double x) { return std::cosh(x); }, decimal::cosh, Domain::kAll},
    {"$tanh", [](double x) { return std::tanh(x); }, decimal::tanh, Domain::kAll},
    {"$asinh", [](double x) { return std::asinh(x); }, decimal::asinh, Domain::kAll},
    {"$acosh", [](double x) { return std::acosh(x); }, decimal::acosh, Domain::kAtLeastOne},
    {"$atanh", atanh_double, decimal::atanh, Domain::kUnit},
};

// The values index `kTrig`, so both lists must keep the same order; a row moved in only one of
// them would run the wrong function.
enum Selector {
  kSin,
  kCos,
  kTan,
  kAsin,
  kAcos,
  kAtan,
  kSinh,
  kCosh,
  kTanh,
  kAsinh,
  kAcosh,
  kAtanh
};

constexpr std::string_view kHalfPi = "1.570796326794896619231321691639751";
// Numerically 1, but the trailing zeros give the Decimal128 a different exponent from a plain "1",
// and that shows in its text.
constexpr std::string_view kOne34 = "1.000000000000000000000000000000000";

// Returns the interval text for the error message when x lies outside the domain, or none when x
// is accepted. The ends of the unit interval and 1 for `kAtLeastOne` are accepted.
std::optional<std::string_view> rejected_interval(Domain domain, double x) {
  switch (domain) {
    case Domain::kFinite:
      if (std::isinf(x)) return "(-inf,inf)";
      break;
    case Domain::kUnit:
      if (std::fabs(x) > 1) return "[-1,1]";
      break;
    case Domain::kAtLeastOne:
      if (x < 1) return "[1,inf]";
      break;
    case Domain::kAll:
      break;
  }
  return std::nullopt;
}

// What a Decimal128 operand gives when its decimal function declined.
Result<BsonValue> decimal_fixed_result(Selector k, double x, const BsonValue& v) {
  const bool negative = std::signbit(x);
  if (std::isinf(x)) {
    switch (k) {
      case kAtan:
        return decimal_text(negative ? "-1.570796326794896619231321691639751" : kHalfPi);
      case kSinh:
      case kAsinh:
        return decimal_text(negative ? "-Infinity" : "Infinity");
      case kCosh:
      case kAcosh:
        return decimal_text("Infinity");
      case kTanh:
        return decimal_text(negative ? "-1" : "1");
      default:
        return decline();
    }
  }
  if (x == 0) {
    // The sign of a zero is read from the original Decimal128 instead of from x, and the odd
    // functions carry it into their result.
    const bool minus = decimal_is_negative_zero(v);
    switch (k) {
      case kSin:
      case kAtan:
      case kTanh:
        return decimal_text(minus ? "-0" : "0");
      case kCos:
      case kCosh:
        return decimal_text(kOne34);
      case kTan:
      case kAsin:
      case kSinh:
        // The exponent of a zero is part of a Decimal128 value, so the zeros spelled here are not
        // interchangeable with the plain "0" above.
        return decimal_text(minus ? "-0E-40" : "0E-40");
      case kAcos:
        return decimal_text(kHalfPi);
      case kAsinh:
      case kAtanh:
        return decimal_text(minus ? "-0E-6176" : "0E-6176");
      default:
        return decline();
    }
  }
  return decline();
}

Result<BsonValue> op_trig(const BsonValue& arg, const EvalContext& ctx, Selector k) {
  const TrigFunction& f = kTrig[k];
  auto v = eval(arg, ctx);
  if (!v) return v;
  if (v->is_decimal()) {
    auto d = parse_decimal(*v);
    if (!d) return decline();
    // A value returned here skips the domain check below, so the decimal functions must give none
    // for operands that are to be refused.
    if (auto exact = f.on_decimal(*d)) return decimal_value(exact);
  }
  double x = 0;
  if (is_plain_number(*v)) {
    x = double_of(*v);
  } else if (v->is_decimal()) {
    auto d = decimal_as_f64(*v);
    if (!d) return decline();
    x = *d;
  } else if (v->is_null()) {
    return v;
  } else {
    return decline();
  }
  // A decimal NaN stays a Decimal128. A double NaN skips the domain check and reaches the double
  // function.
  if (std::isnan(x) && v->is_decimal()) return decimal_text("NaN");
  if (!std::isnan(x)) {
    if (auto interval = rejected_interval(f.domain, x)) {
      // Decimals are shown with their own digits, since the double used for the check may have
      // lost some.
      const std::string shown = v->is_decimal() ? v->as_decimal().to_string() : format_double_g(x);
      return fail(50989, "cannot apply " + std::string(f.name) + " to " + shown +
                             ", value must be in " + std::string(*interval));
    }
  }
  if (v->is_decimal()) return decimal_fixed_result(k, x, *v);
  return f.on_double(x);
}

// pi/180 and 180/pi: the nearest doubles and 34-digit decimals.
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kRadiansToDegrees = 57.29577951308232;
constexpr std::string_view kDecimalDegreesToRadians = "0.01745329251994329576923690768488613";
constexpr std::string_view kDecimalRadiansToDegrees = "57.29577951308232087679815481410517";

// Integers are converted to double, so 180 in degrees gives about 3.14159 as a double. A
// Decimal128 is multiplied by a 34-digit factor instead and stays decimal.
Result<BsonValue> op_deg_rad(const BsonValue& arg, const EvalContext& ctx, bool to_radians) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  // Operands that `decimal_special_f64` recognises come back unchanged, before any multiplication.
  if (decimal_special_f64(*v)) return v;
  if (v->is_null()) return v;
  if (is_plain_number(*v))
    return double_of(*v) * (to_radians ? kDegreesToRadians : kRadiansToDegrees);
  if (!v->is_decimal()) return decline();
  auto d = decimal::from_bson(*v);
  auto factor = decimal::parse(to_radians ? kDecimalDegreesToRadians : kDecimalRadiansToDegrees);
  if (!d || !factor) return decline();
  return decimal_value(decimal::mul(*d, *factor));
}

}  // namespace

Result<BsonValue> op_sin(const BsonValue& a, const EvalContext& c) { return op_trig(a, c, kSin); }
Result<BsonValue> op_cos(const BsonValue& a, const EvalContext& c) { return op_trig(a, c, kCos); }
Result<BsonValue> op_tan(const BsonValue& a, const EvalContext& c) { return op_trig(a, c, kTan); }
Result<BsonValue> op_asin(const BsonValue& a, const EvalContext& c) { return op_trig(a, c, kAsin); }
Result<BsonValue> op_acos(const BsonValue& a, const EvalContext& c) { return op_trig(a, c, kAcos); }
Result<BsonValue> op_atan(const BsonValue& a, const EvalContext& c) { return op_trig(a, c, kAtan); }
Result<BsonValue> op_sinh(const BsonValue& a, const EvalContext& c) { return op_trig(a, c, kSinh); }
Result<BsonValue> op_cosh(const BsonValue& a, const EvalContext& c) { return op_trig(a, c, kCosh); }
Result<BsonValue> op_tanh(const BsonValue& a, const EvalContext& c) { return op_trig(a, c, kTanh); }
Result<BsonValue> op_asinh(const BsonValue& a, const EvalContext& c) {
  return op_trig(a, c, kAsinh);
}
Result<BsonValue> op_acosh(const BsonValue& a, const EvalContext& c) {
  return op_trig(a, c, kAcosh);
}
Result<BsonValue> op_atanh(const BsonValue& a, const EvalContext& c) {
  return op_trig(a, c, kAtanh);
}

Result<BsonValue> op_atan2(const BsonValue& arg, const EvalContext& ctx) {
  auto operands = eval_args(arg, ctx);
  if (!operands) return std::unexpected(std::move(operands.error()));
  if (operands->size() != 2) return decline();
  const BsonValue& y = (*operands)[0];
  const BsonValue& x = (*operands)[1];
  // Null is tested before the types, so a null paired with a string gives null and no type error.
  if (y.is_null() || x.is_null()) return BsonValue(BsonNull{});
  if (auto checked = arith_type_error("$atan2", y, x); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Comes after the type check, so a decimal paired with a non-numeric operand reports the type
  // error and not the bare signal. Both checks must precede `double_of`, which reads anything that
  // is not a double or an int as a long.
  if (y.is_decimal() || x.is_decimal()) return decline();
  return std::atan2(double_of(y), double_of(x));
}

Result<BsonValue> op_degrees_to_radians(const BsonValue& arg, const EvalContext& ctx) {
  return op_deg_rad(arg, ctx, true);
}

Result<BsonValue> op_radians_to_degrees(const BsonValue& arg, const EvalContext& ctx) {
  return op_deg_rad(arg, ctx, false);
}

}  // namespace morvalen_core::expressions
