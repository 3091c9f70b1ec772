// High-precision decimal functions, driven from tables. Expected values
// beyond the documented examples were computed with bc -l at 120 digits and
// rounded half to even to 34 digits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morvalen_core/decimal.h"

namespace morvalen_core::decimal {
namespace {

// Checks the elementary functions and the working-precision helpers beneath them by comparing
// printed results. An operand string becomes a Dec through D, runs through a function pointer and
// comes back as a string through text, which maps an empty optional to kNone. Because printed
// forms are compared, a result's exponent and trailing zeros count as well as its value. The later
// tests feed hand-built digit strings to the final rounding step and call the helpers with a
// chosen number of digits.
constexpr const char* kNone = "<none>";

std::string text(const std::optional<Dec>& d) { return d ? to_string(*d) : kNone; }

// A bad operand is recorded as a non-fatal failure and NaN takes its place, since ASSERT macros
// cannot be used in a function that returns a value.
Dec D(std::string_view s) {
  auto d = parse(s);
  EXPECT_TRUE(d.has_value()) << "test operand does not parse: " << s;
  return d.value_or(Dec::nan());
}

using Fn = std::optional<Dec> (*)(const Dec&);

struct FnCase {
  const char* name;
  Fn fn;
  std::string arg;
  std::string expected;  // to_string of the result, or kNone
};

TEST(DecimalFunctions, Table) {
  // pi/2 to 34 digits; asin, acos and atan rows share it, with "-" put in front for the negative
  // results.
  const std::string half_pi = "1.570796326794896619231321691639751";
  // A zero result has an expected exponent too: tan(0) must print 0E-40, acos(1) 0E-325 and
  // asinh(0) 0E-6176, while sin(0E-9) prints plain 0. Arguments outside a function's domain give
  // no value, but a NaN argument gives NaN. The 36-digit asinh argument near 1E-30 comes back with
  // all its digits, so tiny inputs are not cut to 34.
  const std::vector<FnCase> cases = {
      {"sin", sin, "1", "0.8414709848078965066525023216302990"},
      {"sin", sin, "-0", "-0"},
      {"sin", sin, "0E-9", "0"},
      {"sin", sin, "1E+2000", kNone},
      {"sin", sin, "Infinity", kNone},
      {"sin", sin, "NaN", "NaN"},
      {"sin", sin, "100", "-0.5063656411097587936565576104597854"},
      {"sin", sin, "-3", "-0.1411200080598672221007448028081103"},
      {"sin", sin, "123456789", "0.9901147518020354442291637380068317"},
      {"cos", cos, "0", "1.000000000000000000000000000000000"},
      {"cos", cos, "-0", "1.000000000000000000000000000000000"},
      {"cos", cos, "1", "0.5403023058681397174009366074429766"},
      {"cos", cos, "1000.5", "0.09710690144438526412263887082425699"},
      {"cos", cos, "-Infinity", kNone},
      {"tan", tan, "0", "0E-40"},
      {"tan", tan, "-0", "-0E-40"},
      {"tan", tan, "1", "1.557407724654902230506974807458360"},
      {"tan", tan, "-2.5", "0.7470222972386602793553526878252746"},
      {"asin", asin, "1", half_pi},
      {"asin", asin, "-1", "-" + half_pi},
      {"asin", asin, "0.5", "0.5235987755982988730771072305465838"},
      {"asin", asin, "1.0000000001", kNone},
      {"asin", asin, "0", "0E-40"},
      {"asin", asin, "Infinity", kNone},
      {"acos", acos, "2", kNone},
      {"acos", acos, "0", half_pi},
      {"acos", acos, "-1", "3.141592653589793238462643383279503"},
      {"acos", acos, "1", "0E-325"},
      {"acos", acos, "0.5", "1.047197551196597746154214461093168"},
      {"acos", acos, "-0.3", "1.875488980810294127203324652867281"},
      {"atan", atan, "Infinity", half_pi},
      {"atan", atan, "-Infinity", "-" + half_pi},
      {"atan", atan, "0", "0"},
      {"atan", atan, "-0", "-0"},
      {"atan", atan, "1", "0.7853981633974483096156608458198757"},
      {"atan", atan, "2", "1.107148717794090503017065460178537"},
      {"atan", atan, "-0.001", "-0.0009999996666668666665238096349205440"},
      {"sinh", sinh, "0", "0E-40"},
      {"sinh", sinh, "1", "1.175201193643801456882381850595601"},
      {"sinh", sinh, "-2.5", "-6.050204481039787321450323638350403"},
      {"sinh", sinh, "-Infinity", "-Infinity"},
      {"cosh", cosh, "1", "1.543080634815243778477905620757062"},
      {"cosh", cosh, "0", "1.000000000000000000000000000000000"},
      {"cosh", cosh, "-Infinity", "Infinity"},
      {"cosh", cosh, "1E+2147483647", kNone},  // the scale of e^x leaves 32 bits
      {"tanh", tanh, "Infinity", "1"},
      {"tanh", tanh, "-Infinity", "-1"},
      {"tanh", tanh, "1", "0.7615941559557648881194582826047936"},
      {"tanh", tanh, "-0", "-0"},
      {"asinh", asinh, "0", "0E-6176"},
      {"asinh", asinh, "-0", "-0E-6176"},
      {"asinh", asinh, "1E-20", "1.000000000000000000000000000000000E-20"},
      {"asinh", asinh, "-2.5E-18", "-2.500000000000000000000000000000000E-18"},
      {"asinh", asinh, "1.23456789012345678901234567890123456E-30",
       "1.23456789012345678901234567890123456E-30"},
      {"asinh", asinh, "1E-5000", "0"},
      {"asinh", asinh, "-1E-5000", "-0"},
      {"asinh", asinh, "1", "0.8813735870195430252326093249797923"},
      {"asinh", asinh, "-100", "-5.298342365610588757368825689112906"},
      {"asinh", asinh, "-Infinity", "-Infinity"},
      {"acosh", acosh, "1", "0"},
      {"acosh", acosh, "2", "1.316957896924816708625046347307968"},
      {"acosh", acosh, "0.5", kNone},
      {"acosh", acosh, "-0", kNone},
      {"acosh", acosh, "-2", kNone},
      {"acosh", acosh, "Infinity", "Infinity"},
      {"acosh", acosh, "-Infinity", kNone},
      {"atanh", atanh, "1", "Infinity"},
      {"atanh", atanh, "-1", "-Infinity"},
      {"atanh", atanh, "0.5", "0.5493061443340548456976226184612629"},
      {"atanh", atanh, "-0.9", "-1.472219489583220230004513715943927"},
      {"atanh", atanh, "1.5", kNone},
      {"atanh", atanh, "0", "0E-6176"},
      {"atanh", atanh, "Infinity", kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.fn(D(c.arg))), c.expected) << c.name << "(" << c.arg << ")";
  }
}

// NaN in must give a present value that is NaN, not an empty optional. The ASSERT stops the test
// before an empty result could be dereferenced.
TEST(DecimalFunctions, NanPropagatesThroughEveryFunction) {
  for (Fn fn : {sin, cos, tan, asin, acos, atan, sinh, cosh, tanh, asinh, acosh, atanh}) {
    auto r = fn(Dec::nan());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_nan());
  }
}

TEST(DecimalFunctions, GuardDigitRounding) {
  // Builds the Dec straight from digit characters, where exp is the exponent of the last digit.
  // With 61 digits and exp -60 the decimal point falls after the first digit.
  auto round = [](const std::string& digits, int32_t exp) {
    Digits d;
    for (char c : digits) d.push_back(static_cast<uint8_t>(c - '0'));
    return text(hp_round_34(Dec::finite(1, d, exp)));
  };
  // The last kept digit is an odd 1, so a tie that rounds to even visibly turns it into 2.
  const std::string head(34, '1');
  // 35th digit 5, then only zeros up to the six guard digits: undecidable.
  EXPECT_EQ(round(head + "5" + std::string(20, '0') + "123456", -60), kNone);
  // 35th digit 4, then only nines: undecidable too.
  EXPECT_EQ(round(head + "4" + std::string(20, '9') + "000000", -60), kNone);
  // One decisive digit before the guard digits is enough.
  EXPECT_EQ(round(head + "5" + std::string(19, '0') + "1" + "000000", -60),
            "1.111111111111111111111111111111112");
  // The 8 breaks the run of nines, so whatever the six guard digits hold cannot carry up to the
  // 35th digit and the value rounds down.
  EXPECT_EQ(round(head + "4" + std::string(19, '9') + "8" + "999999", -60),
            "1.111111111111111111111111111111111");
  // Fewer than 42 digits: no guard-digit test, plain half-even (a tie
  // rounds the odd last digit up).
  EXPECT_EQ(round(head + "5000000", -40), "1.111111111111111111111111111111112");
  // At most 34 digits: unchanged.
  EXPECT_EQ(round("125", -5), "0.00125");
  // An infinity has no digits to round and keeps its sign.
  EXPECT_EQ(text(hp_round_34(Dec::infinity(-1))), "-Infinity");
}

TEST(DecimalFunctions, WorkingOperations) {
  // hp_ln works on the magnitude, so -2 and 2 give the same logarithm. Zero and infinity give no
  // value instead of an infinite one.
  EXPECT_EQ(hp_ln(D("-2"), 80), hp_ln(D("2"), 80));
  EXPECT_EQ(text(hp_ln(D("1"), 80)), "0");
  EXPECT_EQ(text(hp_ln(D("0"), 80)), kNone);
  EXPECT_EQ(text(hp_ln(D("Infinity"), 80)), kNone);
  // The 80-digit result is rounded to 34 digits so that it can be compared with a reference value;
  // the same is done for hp_exp below.
  EXPECT_EQ(text(hp_round_34(*hp_ln(D("10"), 80))), "2.302585092994045684017991454684364");
  EXPECT_EQ(text(hp_round_34(*hp_exp(D("1"), 80))), "2.718281828459045235360287471352662");
  EXPECT_EQ(text(hp_exp(D("0"), 80)), "1");
  EXPECT_EQ(text(hp_exp(D("NaN"), 80)), kNone);
  EXPECT_EQ(text(hp_round_34(*hp_exp(D("-1000"), 80))), "5.075958897549456765291809479574337E-435");

  // The last argument is the number of significant digits, so 2/3 at 5 prints 0.66667. hp_add and
  // hp_div return a plain Dec and report an infinite operand or a zero divisor as NaN, where the
  // optional-returning helpers give no value.
  EXPECT_EQ(to_string(hp_add(D("0"), D("1.23"), 10)), "1.23");
  EXPECT_EQ(to_string(hp_add(D("1E+20"), D("1"), 10)), "1E+20");  // negligible operand
  EXPECT_EQ(to_string(hp_add(D("12345"), D("-12345"), 10)), "0");
  EXPECT_EQ(to_string(hp_add(D("Infinity"), D("1"), 10)), "NaN");
  EXPECT_EQ(to_string(hp_div(D("2"), D("3"), 5)), "0.66667");
  EXPECT_EQ(to_string(hp_div(D("1"), D("0"), 5)), "NaN");
  EXPECT_EQ(to_string(hp_div(D("-0.00"), D("7"), 5)), "0");
  // The root is taken of the magnitude, so -2 gives the root of 2. The result is filled to the
  // requested length: 0.0004 at 3 digits gives 200 with exponent -4, printed 0.0200.
  EXPECT_EQ(to_string(hp_sqrt(D("-2"), 10)), "1.414213562");
  EXPECT_EQ(to_string(hp_sqrt(D("0.0004"), 3)), "0.0200");
  // INT64_MIN has no positive counterpart in int64_t, so its magnitude cannot be had by plain
  // negation.
  EXPECT_EQ(to_string(hp_from_i64(INT64_MIN, -2)), "-92233720368547758.08");
  // Leading zeros go first, leaving 125. Keeping 2 digits is a tie that stays at the even 12, and
  // the dropped digit raises the exponent from 0 to 1.
  EXPECT_EQ(to_string(hp_norm(-1, {0, 0, 1, 2, 5}, 0, 2)), "-1.2E+2");
  // One digit before the point and 325 after it, which agrees with the 0E-325 expected from
  // acos(1) above.
  EXPECT_EQ(hp_half_pi(80).digits.size(), 326u);

  // Reduction: small arguments pass through; 2pi·k + r comes back as r.
  EXPECT_EQ(to_string(*hp_reduce_2pi(D("0.5"), 80)), "0.5");
  // 7 - 2pi = 0.71681..., so exactly one turn is removed.
  auto r = hp_reduce_2pi(D("7"), 80);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_string(*hp_round_34(*r)), "0.7168146928204135230747132334409942");
  // Arguments are refused above a size limit: 1E+1080 still reduces and 1E+1081 does not. A caller
  // must therefore handle an empty result.
  EXPECT_FALSE(hp_reduce_2pi(D("1E+1081"), 80));
  EXPECT_TRUE(hp_reduce_2pi(D("1E+1080"), 80));
}

}  // namespace
}  // namespace morvalen_core::decimal
