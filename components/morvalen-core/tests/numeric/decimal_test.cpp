// Decimal values, conversions and arithmetic, driven from tables.
#include "morvalen_core/decimal.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace morvalen_core::decimal {
namespace {

// Pins down Dec values from text to BSON: parsing, printing, rounding, conversion, arithmetic and
// the digit-vector routines underneath. Most tests walk a table, turn each result into a string
// and compare it. form shows the raw coefficient and exponent, while text goes through to_string,
// so a table can check either the stored value or its printed notation. Many operands enter
// through D and hence parse, so a fault in parsing also shows up in tests of other operations.
constexpr const char* kNone = "<none>";

// Exact form of a value: sign, coefficient digits and exponent ("-15e-1"),
// so that 1.5 and 1.50 differ.
std::string form(const Dec& d) {
  // NaN comes out without its sign, which is why "-nan" is expected as plain "NaN" below.
  if (d.is_nan()) return "NaN";
  if (d.is_infinite()) return d.sign < 0 ? "-Inf" : "+Inf";
  std::string out = d.sign < 0 ? "-" : "+";
  for (uint8_t digit : d.digits) out.push_back(static_cast<char>('0' + digit));
  // For example 12.50 is held as digits 1250 with exponent -2 and gives "+1250e-2".
  return out + "e" + std::to_string(d.exp);
}
// Mapping an empty optional to kNone lets refused inputs sit in the same table as accepted ones.
std::string form(const std::optional<Dec>& d) { return d ? form(*d) : kNone; }
std::string text(const std::optional<Dec>& d) { return d ? to_string(*d) : kNone; }

// A bad operand is a non-fatal failure and NaN is used in its place, so the remaining rows of a
// table still run.
Dec D(std::string_view s) {
  auto d = parse(s);
  EXPECT_TRUE(d.has_value()) << "test operand does not parse: " << s;
  return d.value_or(Dec::nan());
}

// Most significant digit first. Leading zeros are kept on purpose, so tests can pass in digit
// strings that are not normalized. Characters are not checked, so s must hold ASCII digits only.
Digits digits_of(std::string_view s) {
  Digits out;
  for (char c : s) out.push_back(static_cast<uint8_t>(c - '0'));
  return out;
}
// The inverse of digits_of; leading zeros show, which lets a test tell "0357" from "357".
std::string digit_text(const Digits& d) {
  std::string out;
  for (uint8_t digit : d) out.push_back(static_cast<char>('0' + digit));
  return out;
}

TEST(DecimalParse, Grammar) {
  struct Case {
    std::string input;
    std::string expected;  // form(), or kNone
  };
  // Words are matched loosely: "nan" or "inf" in either case may sit inside other text, so
  // "banana" is NaN and "xinfx" is infinity. Numbers are strict, and only surrounding white space
  // is dropped, including U+00A0 and U+3000. The 32-bit exponent limit applies after the fraction
  // digits are taken off: 1.5e2147483647 becomes 15 with exponent 2147483646 and fits, while
  // 1.5e-2147483648 would need -2147483649 and is refused.
  const std::vector<Case> cases = {
      {"12.50", "+1250e-2"},
      {" -0.0 ", "-0e-1"},
      {".5", "+5e-1"},
      {"5.", "+5e0"},
      {"1e+3", "+1e3"},
      {"1E-2147483648", "+1e-2147483648"},
      {" 7 ", "+7e0"},
      {"\t\n7\u00a0\u3000", "+7e0"},
      {"007.10", "+710e-2"},
      {"0000", "+0e0"},
      {"-0", "-0e0"},
      {"+42", "+42e0"},
      {"1e2147483647", "+1e2147483647"},
      {"1.5e2147483647", "+15e2147483646"},
      {"1e0000000003", "+1e3"},
      {"NaN", "NaN"},
      {"-nan", "NaN"},
      {"banana", "NaN"},
      {"nancy", "NaN"},
      {"Infinity", "+Inf"},
      {"-inf", "-Inf"},
      {"+INF", "+Inf"},
      {"xinfx", "+Inf"},
      {"infinity and beyond", "+Inf"},
      {"-Infinity", "-Inf"},
      {"+", kNone},
      {".", kNone},
      {"", kNone},
      {"   ", kNone},
      {"e5", kNone},
      {"1e", kNone},
      {"1e+", kNone},
      {"1e-", kNone},
      {"1e5x", kNone},
      {"1.2.3", kNone},
      {"1,5", kNone},
      {"--1", kNone},
      {"+-1", kNone},
      {"1 000", kNone},
      {"1.5e-2147483648", kNone},
      {"1e2147483648", kNone},
      {"1e-2147483649", kNone},
      {"\u0661", kNone},  // a non-ASCII digit
      {"0x10", kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form(parse(c.input)), c.expected) << "input: '" << c.input << "'";
  }
}

// parse does not round to 34 digits: 200 sevens plus two fraction digits stay as 202 digits with
// exponent -2.
TEST(DecimalParse, KeepsEveryDigit) {
  std::string long_text(200, '7');
  auto d = parse(long_text + ".25");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->digits.size(), 202u);
  EXPECT_EQ(d->exp, -2);
}

TEST(DecimalToString, Notation) {
  struct Case {
    Dec value;
    std::string expected;
  };
  // Plain notation needs an exponent of at most 0 and a leading digit no lower than the sixth
  // decimal place. So 123 with exponent -8 prints 0.00000123, but 1 with exponent -7 prints 1E-7.
  // The printed exponent belongs to the leading digit, hence 15 with the lowest exponent prints
  // one higher, as 1.5E-2147483647.
  const std::vector<Case> cases = {
      {Dec::finite(1, {1, 2, 3}, -2), "1.23"},
      {Dec::finite(1, {1, 2, 3}, -8), "0.00000123"},
      {Dec::finite(1, {1}, -7), "1E-7"},
      {Dec::finite(1, {1}, 3), "1E+3"},
      {Dec::finite(1, {0}, 2), "0E+2"},
      {Dec::finite(1, {0}, -2), "0.00"},
      {Dec::finite(-1, {0}, 0), "-0"},
      {Dec::finite(1, {1, 2, 3, 4, 5}, 1), "1.2345E+5"},
      {Dec::finite(-1, {1, 2, 3, 4, 5}, -7), "-0.0012345"},
      {Dec::finite(1, {1}, 2147483647), "1E+2147483647"},
      {Dec::finite(1, {1, 5}, -2147483647 - 1), "1.5E-2147483647"},
      {Dec::nan(), "NaN"},
      {Dec::infinity(1), "Infinity"},
      {Dec::infinity(-1), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.value), c.expected) << form(c.value);
}

TEST(DecimalToString, RoundTripsParsedText) {
  // The second column is the canonical spelling. Notation may change, as from 0.0000001 to 1E-7,
  // but the number of digits does not: 1.20E+5 keeps its trailing zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.20E+5", "1.20E+5"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1E-7"},
      {"-0.00", "-0.00"},
      {"100", "100"},
      {"1E2", "1E+2"},
      {"-1.5e-3", "-0.0015"},
      {"0e-7", "0E-7"},
      {"12345678901234567890", "12345678901234567890"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text(parse(in)), out) << in;
}

TEST(DecimalRounding, RoundHalfEven) {
  struct Case {
    std::string digits;
    size_t keep;
    std::string expected;
    int32_t shift;
  };
  // shift is what must be added to the exponent: the digits dropped, plus one if a carry lengthens
  // the number. 99995 kept to 4 rounds to 10000, is stored as 1000 and shifts by 2. A tie goes to
  // the even digit, so 25 gives 2, but a nonzero digit further down breaks the tie, so 2500001
  // gives 3.
  const std::vector<Case> cases = {
      {"12345", 5, "12345", 0}, {"12345", 9, "12345", 0}, {"12345", 4, "1234", 1},
      {"12355", 4, "1236", 1},  {"123451", 4, "1235", 2}, {"12346", 4, "1235", 1},
      {"99995", 4, "1000", 2},  {"99994", 4, "9999", 1},  {"95", 1, "1", 2},
      {"25", 1, "2", 1},        {"2500001", 1, "3", 6},
  };
  for (const auto& c : cases) {
    auto [digits, shift] = round_half_even(digits_of(c.digits), c.keep);
    EXPECT_EQ(digit_text(digits), c.expected) << c.digits << " keep " << c.keep;
    EXPECT_EQ(shift, c.shift) << c.digits << " keep " << c.keep;
  }
}

TEST(DecimalRounding, FinishAndScale) {
  // finish strips leading zeros but keeps trailing ones, because those belong to the value's
  // exponent. A coefficient of zeros shrinks to a single 0 and keeps its sign and exponent.
  EXPECT_EQ(form(finish(1, digits_of("000120"), 3)), "+120e3");
  EXPECT_EQ(form(finish(-1, digits_of("0000"), -2)), "-0e-2");
  // 35 nines carry into a new leading digit.
  EXPECT_EQ(form(finish(1, Digits(35, 9), 0)), "+1" + std::string(33, '0') + "e2");
  // Cutting 36 digits to 34 raises the exponent by 2, to 2147483648, which no longer fits in 32
  // bits, so there is no result.
  EXPECT_EQ(form(finish(1, Digits(36, 1), 2147483646)), kNone);
  // The arguments are the digits, their present exponent and the wanted lower one. Going from 3 to
  // 0 appends three zeros; equal exponents change nothing.
  EXPECT_EQ(digit_text(scale_to(digits_of("15"), 3, 0)), "15000");
  EXPECT_EQ(digit_text(scale_to(digits_of("15"), 3, 3)), "15");
}

TEST(DecimalRounding, RoundToExponent) {
  struct Case {
    std::string value;
    int32_t target;
    RoundingMode mode;
    std::string expected;
  };
  using enum RoundingMode;
  // kCeiling and kFloor depend on the sign, so -2.5 goes to -2 and -3, while kDown cuts towards
  // zero. A carry keeps the target exponent and lengthens the coefficient: 9.99 at -1 becomes
  // 100e-1. Asking for exponent -40 on 1 would take 41 digits, so the result stops at 34 digits
  // and exponent -33.
  const std::vector<Case> cases = {
      {"2.5", 0, kHalfEven, "+2e0"},
      {"2.5", 0, kCeiling, "+3e0"},
      {"2.5", 0, kFloor, "+2e0"},
      {"2.5", 0, kDown, "+2e0"},
      {"-2.5", 0, kHalfEven, "-2e0"},
      {"-2.5", 0, kCeiling, "-2e0"},
      {"-2.5", 0, kFloor, "-3e0"},
      {"-2.5", 0, kDown, "-2e0"},
      {"3.5", 0, kHalfEven, "+4e0"},
      {"2.51", 0, kHalfEven, "+3e0"},
      {"1234.5678", -2, kHalfEven, "+123457e-2"},
      {"7", -3, kHalfEven, "+7000e-3"},
      {"-0.4", 0, kHalfEven, "-0e0"},
      {"0.5", 0, kHalfEven, "+0e0"},
      {"0.51", 0, kHalfEven, "+1e0"},
      {"0.05", 1, kCeiling, "+1e1"},  // every digit dropped, one nonzero
      {"0.05", 1, kFloor, "+0e1"},
      {"-0.05", 1, kFloor, "-1e1"},
      {"9.99", -1, kHalfEven, "+100e-1"},
      {"NaN", 0, kHalfEven, "NaN"},
      {"-Infinity", 0, kDown, "-Inf"},
      // More than 34 digits at the target: rounded on, exponent above it.
      {"1", -40, kHalfEven, "+1" + std::string(33, '0') + "e-33"},
      {"1e2147483647", -2147483647 - 1, kHalfEven, "+1" + std::string(33, '0') + "e2147483614"},
      {"0e2147483647", -2147483647 - 1, kHalfEven, "+0e-2147483648"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form(round_to_exp(D(c.value), c.target, c.mode)), c.expected)
        << c.value << " to " << c.target << " mode " << static_cast<int>(c.mode);
  }
}

TEST(DecimalConversions, TruncToI64AndNeg) {
  // The accepted range is symmetric, so INT64_MIN gives no value although the type can hold it.
  // The exponent matters even for zero: 0e20 is refused. Fractions are cut towards zero, so -9.99
  // gives -9.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"9.99", 9},
      {"-9.99", -9},
      {"0.5", 0},
      {"12e3", 12000},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775807", -INT64_MAX},
      {"-9223372036854775808", std::nullopt},
      {"1e19", std::nullopt},
      {"0e20", std::nullopt},
      {"1e18", 1000000000000000000},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trunc_to_i64(D(in)), out) << in;

  // Negation flips the sign of zero and infinity, leaves NaN as NaN and keeps the coefficient's
  // trailing zeros.
  EXPECT_EQ(form(neg(Dec::infinity(1))), "-Inf");
  EXPECT_EQ(form(neg(Dec::nan())), "NaN");
  EXPECT_EQ(form(neg(D("0"))), "-0e0");
  EXPECT_EQ(form(neg(D("-1.50"))), "+150e-2");
}

TEST(DecimalBson, FromBson) {
  // The parsed result is dereferenced unchecked, so t must be valid Decimal128 text.
  auto dec128 = [](std::string_view t) { return BsonValue(*Decimal128::from_string(t)); };
  struct Case {
    BsonValue value;
    std::string expected;  // form(), or kNone
  };
  // A nonzero double is taken at 15 significant digits, padded with zeros: 1.1 becomes
  // 110000000000000e-14, without the binary tail of the double. Zero is the exception, with a
  // single digit, exponent 0 and its sign kept. Integers and Decimal128 values come over exactly;
  // strings, booleans and null are not numbers and give no value.
  const std::vector<Case> cases = {
      {1.1, "+110000000000000e-14"},
      {0.1, "+100000000000000e-15"},
      {2.0, "+200000000000000e-14"},
      {-1e300, "-100000000000000e286"},
      {0.0, "+0e0"},
      {-0.0, "-0e0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {int32_t{-5}, "-5e0"},
      {int32_t{0}, "+0e0"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808e0"},
      {dec128("1.50"), "+150e-2"},
      {dec128("-0E+3"), "-0e3"},
      {dec128("1E-6176"), "+1e-6176"},
      {dec128("-Infinity"), "-Inf"},
      {dec128("NaN"), "NaN"},
      {"12", kNone},
      {true, kNone},
      {BsonNull{}, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form(from_bson(c.value)), c.expected) << debug_string(c.value);
  }
}

TEST(DecimalBson, FromBsonAccumulator) {
  // Unlike from_bson, a double here keeps its exact binary value, rounded to 34 digits, so 0.1
  // shows the tail that starts after sixteen zeros.
  const std::vector<std::pair<BsonValue, std::string>> cases = {
      {1.1, "1.100000000000000088817841970012523"},
      {0.1, "0.1000000000000000055511151231257827"},
      {2.5, "2.5"},
      {1e20, "100000000000000000000"},
      {-0.0, "-0"},
      {5e-324, "4.940656458412465441765687928682214E-324"},
      {int64_t{7}, "7"},
      {"x", kNone},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(text(from_bson_accumulator(value)), expected) << debug_string(value);
  }
  // Checks the stored form too: 2.5 is 25e-1, not padded to 15 digits as from_bson would do.
  EXPECT_EQ(form(from_bson_accumulator(2.5)), "+25e-1");
}

TEST(DecimalBson, ToBsonClampsAndRounds) {
  struct Case {
    Dec value;
    std::string expected;  // the Decimal128's text, or kNone
  };
  // A stored exponent may run from -6176 to 6111 with up to 34 digits. Above that, zeros are
  // appended to bring the exponent down: 1E+6120 takes nine, 1E+6144 takes 33, and 1E+6200 would
  // take 89 and so becomes infinity. Below it, digits are rounded off half to even: 15E-6177 and
  // 25E-6177 both end at 2E-6176. A zero just has its exponent clamped. More than 34 digits are
  // accepted only when the excess digits are zeros.
  const std::vector<Case> cases = {
      {D("1E+6200"), "Infinity"},
      {D("-1E+6145"), "-Infinity"},
      {D("1E+6144"), "1.000000000000000000000000000000000E+6144"},
      {D("1E+6120"), "1.000000000E+6120"},
      {D("15E-6177"), "2E-6176"},
      {D("25E-6177"), "2E-6176"},
      {D("4E-6177"), "0E-6176"},
      {D("6E-6177"), "1E-6176"},
      {D("15E-6178"), "0E-6176"},
      {D("-15E-6178"), "-0E-6176"},
      {D("-0E-7000"), "-0E-6176"},
      {D("0E+9000"), "0E+6111"},
      {D("1.50"), "1.50"},
      {D("-0"), "-0"},
      {D("NaN"), "NaN"},
      {D("-Infinity"), "-Infinity"},
      {D("1" + std::string(33, '0') + "5"), kNone},  // 35 digits, inexact
      {D("1" + std::string(34, '0')), "1.000000000000000000000000000000000E+34"},
      {D("0001.5"), "1.5"},
  };
  for (const auto& c : cases) {
    auto v = to_bson(c.value);
    std::string got = kNone;
    if (v) {
      ASSERT_TRUE(v->is_decimal());
      got = v->as_decimal().to_string();
    }
    EXPECT_EQ(got, c.expected) << form(c.value);
  }
}

// Compares form, not text, so that a changed exponent or a lost trailing zero fails even where the
// value is equal. The inputs include the largest finite value, 34 nines with exponent 6111, and
// the smallest positive one.
TEST(DecimalBson, RoundTripKeepsCoefficientAndExponent) {
  for (std::string_view t : {"1.50", "-0.000", "1234567890123456789012345678901234",
                             "9.999999999999999999999999999999999E+6144", "1E-6176", "-7E+3"}) {
    auto v = to_bson(D(t));
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(form(from_bson(*v)), form(D(t))) << t;
  }
}

// One row per arithmetic case: operation name, operands, expected text.
struct ArithCase {
  std::string op;
  std::string a;
  // For div_int this is read as a 64-bit integer instead of a Dec.
  std::string b;
  std::string expected;  // to_string of the result, or kNone
};

// Runs one table row. There is no separate subtraction function under test: "sub" is add with the
// second operand negated, so its rows cover neg as well.
std::optional<Dec> apply(const ArithCase& c) {
  Dec a = D(c.a);
  if (c.op == "div_int") return div_int(a, std::stoll(c.b));
  Dec b = D(c.b);
  if (c.op == "add") return add(a, b);
  if (c.op == "sub") return add(a, neg(b));
  if (c.op == "mul") return mul(a, b);
  if (c.op == "div") return div(a, b);
  if (c.op == "rem") return rem(a, b);
  // The recorded failure matters: the empty result alone would pass for a misspelled operation in
  // a row that expects kNone.
  ADD_FAILURE() << "unknown op " << c.op;
  return std::nullopt;
}

TEST(DecimalArithmetic, Table) {
  // The largest 34-digit coefficient. Adding 1 carries into a 35th digit, which is then rounded
  // away into the exponent.
  const std::string nines(34, '9');
  // Expected exponents follow the operands: add takes the smaller one (1 + 1.00 = 2.00), mul adds
  // them (0.00 * 1E+5 = 0E+3), and an exact quotient keeps zeros only down to their difference
  // (6.0 / 2 = 3.0). A zero divisor under a finite dividend gives no value, while undefined forms
  // with infinity give NaN. A NaN dividend wins over a zero divisor in rem. A remainder takes the
  // dividend's sign, even when it is zero: -6 rem 3 is -0.
  const std::vector<ArithCase> cases = {
      {"add", "1", "1.00", "2.00"},
      {"add", "1E+10", "1", "10000000001"},
      {"add", "0.1", "0.2", "0.3"},
      {"add", "1", "-1", "0"},
      {"add", "-0", "-0", "-0"},
      {"add", "-0", "0", "0"},
      {"add", nines, "1", "1.000000000000000000000000000000000E+34"},
      {"add", "1E+6111", "1E-6176", "1.000000000000000000000000000000000E+6111"},
      {"add", "1E+6111", "1E-6300", kNone},  // alignment beyond 12400 digits
      {"add", "Infinity", "-Infinity", "NaN"},
      {"add", "Infinity", "Infinity", "Infinity"},
      {"add", "-Infinity", "5", "-Infinity"},
      {"add", "NaN", "Infinity", "NaN"},
      {"add", "5E+3", "0E-2", "5000.00"},
      {"sub", "1.5", "1.5", "0.0"},
      {"sub", "-1.5", "-1.5", "0.0"},
      {"sub", "1", "0.0000000000000000000000000000000001", "0.9999999999999999999999999999999999"},
      {"sub", "1", "0.00000000000000000000000000000000001", "1.000000000000000000000000000000000"},
      {"mul", "1.5", "2", "3.0"},
      {"mul", "0.00", "1E+5", "0E+3"},
      {"mul", "-0", "5", "-0"},
      {"mul", "Infinity", "0", "NaN"},
      {"mul", "-Infinity", "-2", "Infinity"},
      {"mul", "1E+2000000000", "1E+2000000000", kNone},
      {"mul", "1E-2000000000", "1E-2000000000", kNone},
      {"mul", nines, nines, "9.999999999999999999999999999999998E+67"},
      {"div", "1", "3", "0.3333333333333333333333333333333333"},
      {"div", "2", "3", "0.6666666666666666666666666666666667"},
      {"div", "6", "2", "3"},
      {"div", "6.0", "2", "3.0"},
      {"div", "1", "8", "0.125"},
      {"div", "1E+2", "1", "1E+2"},
      {"div", nines, "2", "5000000000000000000000000000000000"},
      {"div", "1.00", "4", "0.25"},
      {"div", "100", "4", "25"},
      {"div", "1", "0", kNone},
      {"div", "0", "0", kNone},
      {"div", "5", "Infinity", "0E-6176"},
      {"div", "-5", "Infinity", "-0E-6176"},
      {"div", "Infinity", "0", "Infinity"},
      {"div", "Infinity", "-Infinity", "NaN"},
      {"div", "0", "5", "0"},
      {"div", "0.00", "1E-5", "0E+3"},
      {"div", "-7", "0.5", "-14"},
      {"div", "1E-2147483648", "1E+1", kNone},
      {"div", "1234567890123456789012345678901234", "1234567890123456789012345678901234", "1"},
      {"div_int", "10", "4", "2.5"},
      {"div_int", "7", "7", "1"},
      {"div_int", "1", "3", "0.3333333333333333333333333333333333"},
      {"div_int", "2", "3", "0.6666666666666666666666666666666667"},
      {"div_int", "1", "-2", "-0.5"},
      {"div_int", "0.00", "5", "0.00"},
      {"div_int", "-0", "-5", "0"},
      {"div_int", "12", "0", kNone},
      {"div_int", "NaN", "3", "NaN"},
      {"div_int", "-Infinity", "-3", "Infinity"},
      // A 19-digit divisor leaves 55 - 2·19 quotient digits.
      {"div_int", "1", "-9223372036854775808", "-1.0842021724855044E-19"},
      {"div_int", "300", "4", "75"},
      {"rem", "7", "3", "1"},
      {"rem", "-7", "3", "-1"},
      {"rem", "7", "-3", "1"},
      {"rem", "7.5", "2", "1.5"},
      {"rem", "6", "3", "0"},
      {"rem", "-6", "3", "-0"},
      {"rem", "5", "Infinity", "5"},
      {"rem", "Infinity", "5", "NaN"},
      {"rem", "5", "0", kNone},
      {"rem", "NaN", "0", "NaN"},
      {"rem", "1E+30", "7", "1"},
      {"rem", "1" + std::string(49, '0') + "7", "1E+40", "7"},
      {"rem", "-1" + std::string(49, '0') + "7", "3" + std::string(40, '3'), "-1000000007"},
      {"rem", "123456789012345678901234567890", "0.0007", "0.0000"},
      {"rem", "123456789012345678901234567891", "0.0007", "0.0004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(apply(c)), c.expected) << c.op << "(" << c.a << ", " << c.b << ")";
  }
}

TEST(DecimalArithmetic, CompareMagnitudes) {
  using std::strong_ordering;
  struct Case {
    std::string a, b;
    std::optional<strong_ordering> expected;
  };
  // Signs are ignored, so -3 ranks above 2 and the two infinities are equal. Zeros are equal
  // whatever their exponents, and 12.5 equals 1.25E+1 although the digits are stored differently.
  // A NaN on either side gives no ordering.
  const std::vector<Case> cases = {
      {"-3", "2", strong_ordering::greater},
      {"0E-5", "0E+7", strong_ordering::equal},
      {"1.0", "1", strong_ordering::equal},
      {"NaN", "1", std::nullopt},
      {"1", "NaN", std::nullopt},
      {"Infinity", "-Infinity", strong_ordering::equal},
      {"-Infinity", "1E+6000", strong_ordering::greater},
      {"0", "1E-6000", strong_ordering::less},
      {"0.999", "1", strong_ordering::less},
      {"12.5", "1.25E+1", strong_ordering::equal},
      {"12.51", "1.25E+1", strong_ordering::greater},
  };
  for (const auto& c : cases) EXPECT_EQ(cmp_abs(D(c.a), D(c.b)), c.expected) << c.a << " " << c.b;

  // Leading zeros must not count as length: 0099 has more digits than 100 but is smaller.
  EXPECT_EQ(cmp_mag(digits_of("000"), digits_of("0")), strong_ordering::equal);
  EXPECT_EQ(cmp_mag(digits_of("0099"), digits_of("100")), strong_ordering::less);
  EXPECT_EQ(cmp_mag(digits_of("21"), digits_of("012")), strong_ordering::greater);
}

TEST(DecimalArithmetic, DigitPrimitives) {
  // A final carry makes the sum one digit longer than its operands. Leading zeros of an operand
  // may survive in a sum, as 0357 shows, so callers cannot take add_mag output as normalized.
  EXPECT_EQ(digit_text(add_mag(digits_of("999"), digits_of("1"))), "1000");
  EXPECT_EQ(digit_text(add_mag(digits_of("12"), digits_of("0345"))), "0357");
  // Differences and products come back without leading zeros, and a zero result is a single 0, not
  // an empty vector.
  EXPECT_EQ(digit_text(sub_mag(digits_of("1000"), digits_of("1"))), "999");
  EXPECT_EQ(digit_text(sub_mag(digits_of("55"), digits_of("55"))), "0");
  EXPECT_EQ(digit_text(mul_mag(digits_of("99"), digits_of("99"))), "9801");
  EXPECT_EQ(digit_text(mul_mag(digits_of("000"), digits_of("99"))), "0");
  EXPECT_EQ(digit_text(mul_mag(digits_of("012"), digits_of("10"))), "120");

  struct Case {
    // root is the integer square root rounded down and rest is what remains, so n = root * root +
    // rest.
    std::string n, root, rest;
  };
  // For 123456789 the root 11111 squares to 123454321, which leaves 2468. The rows mix odd and
  // even digit counts, leading zeros, zero itself and perfect squares, where rest must be 0.
  const std::vector<Case> cases = {
      {"144", "12", "0"}, {"2", "1", "1"},
      {"10", "3", "1"},   {"0", "0", "0"},
      {"99", "9", "18"},  {"10000000000", "100000", "0"},
      {"0081", "9", "0"}, {"123456789", "11111", "2468"},
  };
  for (const auto& c : cases) {
    auto [r, s] = isqrt_mag(digits_of(c.n));
    EXPECT_EQ(digit_text(r), c.root) << c.n;
    EXPECT_EQ(digit_text(s), c.rest) << c.n;
  }
}

}  // namespace
}  // namespace morvalen_core::decimal
