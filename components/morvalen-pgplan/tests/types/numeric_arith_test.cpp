// Exact numeric arithmetic and rounding, checked against PostgreSQL 15's
// answers recorded in data/numeric_oracle_cases.inc (oracle_numeric.py
// re-checks that table against a live server), plus the cases PostgreSQL
// cannot show through SQL.
#include <gtest/gtest.h>

#include <string>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/numeric.h"

namespace morvalen_pgplan::numeric {
namespace {

using morvalen_core::debug_string;

// The meaning of right depends on op: the second operand, the number of digits for round and
// trunc, or nothing for canon, ceil and floor. ours is filled in where the expected answer is not
// PostgreSQL's; why is not read by the tests.
struct OracleCase {
  std::string_view op, left, right, postgres, ours, why;
};

// The included file is pasted between the braces, so it has to consist of initialiser rows
// separated by commas.
const OracleCase kOracleCases[] = {
#include "../data/numeric_oracle_cases.inc"
};

// Gives the three expected error kinds their SQLSTATE, so that results can be compared with
// recorded server errors. Any other kind shows its debug text, which makes a mismatch easy to
// read.
std::string sqlstate(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::InvalidText:
      return "22P02";
    case ErrorKind::NumericOutOfRange:
      return "22003";
    case ErrorKind::DivisionByZero:
      return "22012";
    default:
      return e.debug();
  }
}

std::string error_text(const Error& e) { return "ERROR " + sqlstate(e) + " " + e.display(); }

// Keeps apart a call that gave no value and one whose value is not numeric, so neither can pass
// for a number in a comparison.
std::string stored_text(const std::optional<BsonValue>& v) {
  if (!v) return "(absent)";
  auto t = numeric_text(*v);
  return t ? *t : "(not numeric) " + debug_string(*v);
}

// Reduces each operation to one string, either a number or an error text, so a single comparison
// covers every row.
std::string evaluate(const OracleCase& c) {
  if (c.op == "canon") {
    auto r = canonical_numeric_text(c.left);
    return r ? *r : error_text(r.error());
  }
  if (c.op == "round" || c.op == "trunc") {
    return stored_text(
        scalar::round_decimal_text(c.left, std::stoll(std::string(c.right)), c.op == "round"));
  }
  if (c.op == "ceil" || c.op == "floor") {
    return stored_text(scalar::decimal_ceil_floor(c.left, c.op == "ceil"));
  }
  // Whatever has not matched by now is treated as division, so a new op name in the table needs
  // its own branch here.
  const std::string_view op = c.op == "add" ? "+" : c.op == "sub" ? "-" : c.op == "mul" ? "*" : "/";
  auto r = decimal_arith(op, c.left, c.right);
  return r ? stored_text(*r) : error_text(r.error());
}

TEST(NumericOracle, AgreesWithPostgres) {
  for (const auto& c : kOracleCases) {
    // An answer in ours takes precedence over the recorded PostgreSQL one.
    std::string_view expected = c.ours.empty() ? c.postgres : c.ours;
    EXPECT_EQ(evaluate(c), expected) << c.op << "(\"" << c.left << "\", \"" << c.right << "\")";
  }
}

std::string arith(std::string_view op, std::string_view a, std::string_view b) {
  auto r = decimal_arith(op, a, b);
  return r ? stored_text(*r) : error_text(r.error());
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(DecimalArith, EdgeCases) {
  struct Case {
    std::string op, a, b, out;
  };
  // 2000 fraction digits with a 5 in place 1001, exactly halfway once the quotient is cut to 1000
  // digits. Half away from zero then turns the last 3 into a 4, for either sign.
  const std::string frac2000 = "0." + repeat('3', 1000) + "5" + repeat('0', 999);
  // Multiplying two of these needs 18000 fraction digits, above the limit of 16383.
  const std::string frac9000 = "0." + repeat('1', 9000);
  // NaN is answered before the operator is looked at, so "%" gives NaN with it and no value
  // otherwise. Dividing an infinity by zero is still an error. At the digit limit, 131072 nines
  // plus 1 would need 131073 digits and fails, while 10^131071 plus 1 keeps its length and fits.
  const Case cases[] = {
      {"%", "NaN", "1", "NaN"},
      {"+", "abc", "1", "(absent)"},
      {"%", "1", "2", "(absent)"},
      {"++", "1", "2", "(absent)"},
      {"/", "1", "-Infinity", "0"},
      {"*", "Infinity", "0", "NaN"},
      {"*", "-Infinity", "-0.5", "Infinity"},
      {"-", "-Infinity", "-5", "-Infinity"},
      {"-", "5", "-Infinity", "Infinity"},
      {"-", "Infinity", "-Infinity", "Infinity"},
      {"+", "Infinity", "Infinity", "Infinity"},
      {"/", "-Infinity", "-Infinity", "NaN"},
      {"/", "-Infinity", "0.00", "ERROR 22012 division by zero"},
      {"+", " 1e2 ", "1_0", "110"},
      // The scale cap wins over the operand scales, rounding half away.
      {"/", frac2000, "1", "0." + repeat('3', 999) + "4"},
      {"/", "-" + frac2000, "1", "-0." + repeat('3', 999) + "4"},
      {"*", frac9000, frac9000, "ERROR 22003 value overflows numeric format"},
      {"*", "1" + repeat('0', 70000), "1" + repeat('0', 70000),
       "ERROR 22003 value overflows numeric format"},
      {"+", "1" + repeat('0', 131071), "1", "1" + repeat('0', 131070) + "1"},
      {"+", repeat('9', 131072), "1", "ERROR 22003 value overflows numeric format"},
  };
  for (const auto& c : cases) {
    std::string got = arith(c.op, c.a, c.b);
    // Compares inside EXPECT_TRUE and prints only the start of each string, since a failing row
    // could otherwise print more than a hundred thousand digits.
    EXPECT_TRUE(got == c.out) << c.op << " " << c.a.substr(0, 30) << " " << c.b.substr(0, 30)
                              << " gave " << got.substr(0, 60) << "... of " << got.size();
  }
}

TEST(DecimalArith, ResultsTakeTheStoredForm) {
  // Each factor is 21 ones, so the product is about 1.23 * 10^40, more than the 34 digits a
  // Decimal128 can hold.
  auto r = decimal_arith("*", "1" + repeat('1', 20), "1" + repeat('1', 20));
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->is_document()) << "41 digits need the marker document";
  r = decimal_arith("+", "1.50", "1.50");
  ASSERT_TRUE(r && *r);
  // The stored value keeps its two fraction digits: 300E-2 is 3.00, not 3.
  EXPECT_EQ(**r, BsonValue(*Decimal128::from_string("300E-2")));
}

TEST(SumNumericTexts, Table) {
  using Texts = std::vector<std::string_view>;
  struct Case {
    Texts texts;
    std::string out;
  };
  // The sum takes the largest number of fraction digits among its inputs, so 0.10 + 0.2 is 0.30.
  // Infinities of opposite sign give NaN, as does any NaN. No input at all, or one text that is
  // not a number, gives no value rather than zero.
  const Case cases[] = {
      {{"0.10", "0.2"}, "0.30"},
      {{"1.5", "NaN", "2"}, "NaN"},
      {{"Infinity", "-Infinity"}, "NaN"},
      {{"Infinity", "1", "Infinity"}, "Infinity"},
      {{"-inf", "5"}, "-Infinity"},
      {{"NaN", "Infinity"}, "NaN"},
      {{}, "(absent)"},
      {{"1", "x"}, "(absent)"},
      {{"-0.00"}, "0.00"},
      {{"99999999999999999999999999999999999", "1"}, "100000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_text(sum_numeric_texts(std::span<const std::string_view>(c.texts))), c.out);
  }
  // The same function is also called with owned strings, not only with views.
  const std::vector<std::string> owned = {"1", "2.5"};
  EXPECT_EQ(stored_text(sum_numeric_texts(owned)), "3.5");
}

TEST(NumericTextToInteger, RoundsHalfAwayAndFitsI128) {
  // Ties move away from zero on both sides, so -2.5 becomes -3. NaN and the infinities have no
  // integer value.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"2.5", "3"},          {"-2.5", "-3"},
      {"2.4999", "2"},       {"0.5", "1"},
      {"-0.5", "-1"},        {"0", "0"},
      {"NaN", std::nullopt}, {"Infinity", std::nullopt},
      {"x", std::nullopt},   {"1e20", "100000000000000000000"},
  };
  for (const auto& [in, out] : cases) {
    auto v = numeric_text_to_integer(in);
    ASSERT_EQ(v.has_value(), out.has_value()) << in;
    if (v) {
      EXPECT_EQ(v->to_string(), *out) << in;
    }
  }
  auto big = *numeric_text_to_integer("1e20");
  // C++ has no integer literal this large, hence the floating-point one; 10^20 is exactly
  // representable, so the cast loses nothing.
  EXPECT_EQ(bigint_to_i128(big), static_cast<__int128>(100000000000000000000.0L));
  // This is 2^127, one more than the highest signed 128-bit value. The range is uneven: -2^127
  // fits although its magnitude does not, so the conversion and its way back must both handle that
  // end.
  const BigInt two127 = *BigInt::from_digits("170141183460469231731687303715884105728");
  EXPECT_EQ(bigint_to_i128(two127), std::nullopt);
  EXPECT_TRUE(bigint_to_i128(two127 - BigInt(1)).has_value());
  EXPECT_TRUE(bigint_to_i128(-two127).has_value());
  EXPECT_EQ(bigint_to_i128(-two127 - BigInt(1)), std::nullopt);
  EXPECT_EQ(BigInt::from_i128(*bigint_to_i128(-two127)), -two127);
}

TEST(RoundHalfAway, Ties) {
  // The arguments are a numerator and a denominator: 5/2 is a tie and goes up to 3, while 4/3 goes
  // down to 1.
  EXPECT_EQ(round_half_away(BigInt(5), BigInt(2)), BigInt(3));
  EXPECT_EQ(round_half_away(BigInt(4), BigInt(3)), BigInt(1));
  EXPECT_EQ(round_half_away(BigInt(0), BigInt(7)), BigInt(0));
}

TEST(RoundDecimalText, LimitsAndSpecials) {
  using scalar::round_decimal_text;
  // A scale above 16383 gives no value, and the highest 64-bit scale must not overflow on the way
  // to that answer.
  EXPECT_EQ(round_decimal_text("1.5", 100000, true), std::nullopt);
  EXPECT_EQ(round_decimal_text("1.5", INT64_MAX, true), std::nullopt);
  // A very negative scale rounds at a place far above the number, which leaves 0. The lowest
  // 64-bit value cannot be negated, so it tests that path as well.
  EXPECT_EQ(stored_text(round_decimal_text("1.5", INT64_MIN, true)), "0");
  // One fraction digit is already there, so 16382 zeros fill it up to the limit of 16383.
  EXPECT_EQ(stored_text(round_decimal_text("1.5", 16383, true)), "1.5" + repeat('0', 16382));
  // NaN has no rounded value here, whereas an infinity is returned unchanged.
  EXPECT_EQ(round_decimal_text("NaN", 1, true), std::nullopt);
  EXPECT_EQ(stored_text(round_decimal_text("-Infinity", 0, false)), "-Infinity");
  EXPECT_EQ(round_decimal_text("abc", 0, true), std::nullopt);
  // A carry past the digit limit has no value.
  EXPECT_EQ(round_decimal_text(repeat('9', 131072), -1, true), std::nullopt);
  // Even the digit 9 is far below half of 10^131072, so it rounds to 0 without building that power
  // as a result.
  EXPECT_EQ(stored_text(round_decimal_text("9", -131072, true)), "0");
  EXPECT_EQ(stored_text(scalar::decimal_ceil_floor("1.0e5", true)), "100000");
  EXPECT_EQ(scalar::decimal_ceil_floor("x", true), std::nullopt);
}

}  // namespace
}  // namespace morvalen_pgplan::numeric
