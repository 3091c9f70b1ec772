// The numeric operators through eval, with exact result types, codes and
// messages: integer work must stay exact and decline rather than wrap, a
// double makes a double, a Decimal128 makes the whole computation decimal.
#include "morvalen_core/expressions_arith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "expressions_test_json.h"

namespace morvalen_core::expressions {
namespace {

// Parses strictly and keeps the field order. Integers that must come out as 64-bit are written as
// $numberLong in the expected values when their size alone would not show it, since a plain 3
// stands for a 32-bit one.
BsonValue JD(std::string_view text) {
  return testjson::to_bson(nlohmann::ordered_json::parse(text));
}

// The outcome as text: the value's debug form, "BARE", or
// "ERR <code>: <message>".
std::string run(std::string_view expr, std::string_view doc = "{}") {
  const BsonDocument d = JD(doc).as_document();
  // Left empty: a row can refer to fields of its document but to no user variable.
  const BsonDocument v;
  auto r = eval(JD(expr), EvalContext{d, v});
  if (r) return debug_string(*r);
  // Must come before the last line, since a bare failure has no code or message to print.
  if (r.error().is_bare()) return "BARE";
  return "ERR " + std::to_string(r.error().code()) + ": " + std::string(r.error().message());
}

// An expected outcome: "BARE", "ERR <code>" (code only), "ERR <code>: <text>"
// or a value in Extended JSON, whose type the debug form shows.
void expect_outcome(std::string_view expr, std::string_view expect, std::string_view doc) {
  const std::string got = run(expr, doc);
  // A colon in the expected text separates the two error forms: "ERR 28764" fixes the code alone,
  // while "ERR 2: can't $divide by zero" fixes the message too and is left to the exact comparison
  // below. An expected value in Extended JSON reaches neither branch, even when it contains
  // colons.
  if (expect == "BARE" || (expect.starts_with("ERR ") && expect.find(':') == expect.npos)) {
    // Only the leading part is compared, because the message is left open in this form; the full
    // outcome goes into the failure text.
    EXPECT_EQ(got.substr(0, expect.size()), expect) << expr << " gave " << got;
    if (expect.starts_with("ERR ")) {
      EXPECT_EQ(got[expect.size()], ':') << expr << " gave " << got;
    }
    return;
  }
  if (expect.starts_with("ERR ")) {
    EXPECT_EQ(got, expect) << expr;
    return;
  }
  // Printing the expected value through the same function makes 3 and 3.0 differ, as well as
  // decimals that are equal but have different exponents, such as 1.5 and 1.50.
  EXPECT_EQ(got, debug_string(JD(expect))) << expr;
}

// With the default document a path such as "$missing" finds nothing, which is how the rows produce
// a missing operand.
struct Case {
  std::string_view expr;
  std::string_view expect;
  std::string_view doc = "{}";
};

// The checks inside do not end the test, so one wrong row leaves the later rows running, and each
// message names its expression.
void run_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) expect_outcome(c.expr, c.expect, c.doc);
}

// An integer result takes the narrowest type that the operands allow and the value fits.
// 2147483647 + 1 becomes a 64-bit integer, and 9223372036854775807 + 1 becomes a double. Two
// factors of 2^62 give 2^124, which 128-bit work still holds, so the result is a double; a third
// factor makes 2^186, which it cannot hold, and the operator declines.
TEST(Arithmetic, AddAndMultiply) {
  // A null or missing operand decides the result even next to a string, so [null, "a"] is null and
  // not an error. The empty lists differ: $multiply gives 1, $add declines. The sum starts from
  // zero, so a lone -0.0 comes out as 0.0. Next to a decimal, the double 0.2 is read with 15
  // significant digits, which leaves the trailing zeros in 0.300000000000000.
  run_cases({
      {R"({"$add": [2147483647, 1]})", R"({"$numberLong": "2147483648"})"},
      {R"({"$add": [1, 2]})", "3"},
      {R"({"$add": [{"$numberLong": "1"}, 2]})", R"({"$numberLong": "3"})"},
      {R"({"$add": [9223372036854775807, 1]})", "9223372036854775808.0"},
      {R"({"$add": [{"$numberDouble": "-0.0"}]})", "0.0"},
      {R"({"$add": [1, 2.5]})", "3.5"},
      {R"({"$add": [5]})", "5"},
      {R"({"$add": 5})", "5"},
      {R"({"$add": []})", "BARE"},
      {R"({"$multiply": []})", "1"},
      {R"({"$add": [1, null]})", "null"},
      {R"({"$add": [1, "$missing"]})", "null"},
      {R"({"$add": [null, "a"]})", "null"},
      {R"({"$add": [1, "a"]})", "ERR 14: $add only supports numeric or date types, not string"},
      {R"({"$add": [1, true]})", "ERR 14: $add only supports numeric or date types, not bool"},
      {R"({"$add": [1, {"$undefined": true}]})",
       "ERR 14: $add only supports numeric or date types, not undefined"},
      {R"({"$multiply": [2, "a"]})", "ERR 14: $multiply only supports numeric types, not string"},
      {R"({"$multiply": [2, {"$date": 0}]})",
       "ERR 14: $multiply only supports numeric types, not date"},
      {R"({"$add": [{"$date": 0}, 1000]})", "BARE"},
      {R"({"$add": [{"$date": 0}]})", "BARE"},
      {R"({"$add": [{"$numberDecimal": "1.5"}]})", "BARE"},
      {R"({"$multiply": [{"$numberDecimal": "1.10"}]})", R"({"$numberDecimal": "1.10"})"},
      {R"({"$add": [{"$numberDecimal": "0.1"}, 0.2]})",
       R"({"$numberDecimal": "0.300000000000000"})"},
      {R"({"$add": [{"$numberDecimal": "1"}, {"$date": 0}]})", "BARE"},
      {R"({"$multiply": [4611686018427387904, 4611686018427387904, 4611686018427387904]})", "BARE"},
      {R"({"$multiply": [4611686018427387904, 4611686018427387904]})",
       "21267647932558653966460912964485513216.0"},
      {R"({"$multiply": [65536, 65536]})", R"({"$numberLong": "4294967296"})"},
      {R"({"$multiply": [-1, -2147483648]})", R"({"$numberLong": "2147483648"})"},
      {R"({"$multiply": [2, 1.5]})", "3.0"},
      // Every step of a double fold rounds: 2^53 + 1 loses its last unit.
      {R"({"$add": [9007199254740993, 0.0]})", "9007199254740992.0"},
  });
}

// Operands at the ends of the 64-bit range: the exact 128-bit work must
// neither wrap nor trap (the sanitizers watch these).
TEST(Arithmetic, ExtremesStayExact) {
  // -2^63 times -1 is 2^63, one more than a 64-bit integer holds, hence a double. -2^127 is the
  // lowest signed 128-bit value, while 2^127 is one past the highest. At -20 places the nearest
  // multiple of 10^20 is 0. At -1, rounding would give -9223372036854775810, outside the range and
  // so an error, but truncating gives -9223372036854775800, which fits.
  run_cases({
      {R"({"$multiply": [-9223372036854775808, -1]})", "9223372036854775808.0"},
      {R"({"$subtract": [-9223372036854775808, 9223372036854775807]})", "-18446744073709551615.0"},
      {R"({"$pow": [-2, 127]})", "-1.7014118346046923e38"},
      {R"({"$pow": [2, 127]})", "1.7014118346046923e38"},
      {R"({"$round": [-9223372036854775808, -20]})", R"({"$numberLong": "0"})"},
      {R"({"$round": [-9223372036854775808, -1]})", "ERR 51080"},
      {R"({"$trunc": [-9223372036854775808, -1]})", R"({"$numberLong": "-9223372036854775800"})"},
      {R"({"$abs": [-9223372036854775807]})", R"({"$numberLong": "9223372036854775807"})"},
  });
}

// $subtract, given any number of operands but two, declines. Its messages name the right operand
// first: ["a", 1] reads "int from string". A date on the left is spelled "Date", one on the right
// "date", and the rows hold both spellings because the text is compared in full.
TEST(Arithmetic, SubtractDivideMod) {
  // Integers divide to a double even when the quotient is whole, so 4 by 2 is 2.0. A zero divisor
  // is an error for a double NaN, but a decimal NaN or Infinity is returned as it is. $mod takes
  // the sign of the dividend: -5 by 3 is -2 and 5 by -3 is 2. The remainder of -2^63 by -1 needs
  // care, because the plain C++ operation is undefined there. A decimal $mod by zero has its own
  // code.
  run_cases({
      {R"({"$subtract": [-2147483648, 1]})", R"({"$numberLong": "-2147483649"})"},
      {R"({"$subtract": [-9223372036854775807, 10]})", "-9223372036854775817.0"},
      {R"({"$subtract": [5, 2.5]})", "2.5"},
      {R"({"$subtract": [5]})", "BARE"},
      {R"({"$subtract": [5, 1, 1]})", "BARE"},
      {R"({"$subtract": ["a", 1]})", "ERR 14: can't $subtract int from string"},
      {R"({"$subtract": [{"$date": 0}, "a"]})", "ERR 14: can't $subtract string from Date"},
      {R"({"$subtract": ["a", {"$date": 0}]})", "ERR 14: can't $subtract date from string"},
      {R"({"$subtract": [{"$date": 0}, 1]})", "BARE"},
      {R"({"$subtract": [null, "a"]})", "null"},
      {R"({"$subtract": [{"$numberDecimal": "1.5"}, 1]})", R"({"$numberDecimal": "0.5"})"},
      {R"({"$divide": [7, 2]})", "3.5"},
      {R"({"$divide": [4, 2]})", "2.0"},
      {R"({"$divide": [1, 0]})", "ERR 2: can't $divide by zero"},
      {R"({"$divide": [1, {"$numberDouble": "-0.0"}]})", "ERR 2: can't $divide by zero"},
      {R"({"$divide": [{"$numberDouble": "NaN"}, 0]})", "ERR 2: can't $divide by zero"},
      {R"({"$divide": [{"$numberDecimal": "0"}, {"$numberDecimal": "0"}]})",
       "ERR 2: can't $divide by zero"},
      {R"({"$divide": [{"$numberDecimal": "Infinity"}, 0]})", R"({"$numberDecimal": "Infinity"})"},
      {R"({"$divide": [{"$numberDecimal": "NaN"}, 0]})", R"({"$numberDecimal": "NaN"})"},
      {R"({"$divide": [{"$numberDecimal": "1"}, 3]})",
       R"({"$numberDecimal": "0.3333333333333333333333333333333333"})"},
      {R"({"$divide": [1, {"$numberDouble": "NaN"}]})", R"({"$numberDouble": "NaN"})"},
      {R"({"$divide": [1, {"$numberDouble": "Infinity"}]})", "0.0"},
      {R"({"$divide": ["a", 1]})",
       "ERR 14: $divide only supports numeric types, not string and int"},
      {R"({"$divide": [1, {"$date": 0}]})",
       "ERR 14: $divide only supports numeric types, not int and date"},
      {R"({"$mod": [7, 3]})", "1"},
      {R"({"$mod": [7, {"$numberLong": "3"}]})", R"({"$numberLong": "1"})"},
      {R"({"$mod": [-5, 3]})", "-2"},
      {R"({"$mod": [5, -3]})", "2"},
      {R"({"$mod": [7.5, 2]})", "1.5"},
      {R"({"$mod": [7, 0]})", "ERR 16610: can't $mod by zero"},
      {R"({"$mod": [7.5, 0.0]})", "ERR 16610: can't $mod by zero"},
      {R"({"$mod": [{"$numberDecimal": "7"}, 0]})", "ERR 5733415: can't $mod by zero"},
      {R"({"$mod": [{"$numberDecimal": "NaN"}, 0]})", R"({"$numberDecimal": "NaN"})"},
      {R"({"$mod": [{"$numberDecimal": "7.5"}, 2]})", R"({"$numberDecimal": "1.5"})"},
      {R"({"$mod": [-9223372036854775808, -1]})", R"({"$numberLong": "0"})"},
      {R"({"$mod": ["a", 1]})", "ERR 16611: $mod only supports numeric types, not string and int"},
      {R"({"$mod": [{"$numberDouble": "Infinity"}, 2]})", R"({"$numberDouble": "NaN"})"},
      {R"({"$mod": [3, {"$numberDouble": "Infinity"}]})", "3.0"},
  });
}

// The lowest integer of each width has no positive counterpart in that width, so -2^31 widens to
// 64 bits and -2^63 becomes a double.
TEST(Arithmetic, Abs) {
  // The sign is cleared on zeros as well: -0.0 gives 0.0 and the decimal -0 gives 0, which a test
  // for "less than zero" would miss. Decimals keep their trailing zeros, as 1.50 shows. Values
  // that are not numbers are declined here, not answered with a code.
  run_cases({
      {R"({"$abs": -2147483648})", R"({"$numberLong": "2147483648"})"},
      {R"({"$abs": -5})", "5"},
      {R"({"$abs": -9223372036854775808})", "9223372036854775808.0"},
      {R"({"$abs": {"$numberLong": "-5"}})", R"({"$numberLong": "5"})"},
      {R"({"$abs": {"$numberDouble": "-0.0"}})", "0.0"},
      {R"({"$abs": {"$numberDecimal": "-1.50"}})", R"({"$numberDecimal": "1.50"})"},
      {R"({"$abs": {"$numberDecimal": "-Infinity"}})", R"({"$numberDecimal": "Infinity"})"},
      {R"({"$abs": {"$numberDecimal": "-0"}})", R"({"$numberDecimal": "0"})"},
      {R"({"$abs": [-3]})", "3"},
      {R"({"$abs": null})", "null"},
      {R"({"$abs": "a"})", "BARE"},
      {R"({"$abs": true})", "BARE"},
  });
}

// Decimal input is worked out to 34 significant digits, other numbers as doubles. e^100000 is near
// 10^43429, above the decimal range, and gives Infinity; e^-100000 falls below it and gives a zero
// with the lowest exponent, 0E-6176. For 1E-40 the result differs from 1 only past the last digit
// kept, and is written as a plain 1.
TEST(Exponents, ExpLnLog10Sqrt) {
  // Powers of ten must give exact decimal logarithms: 1000 gives 3 and 0.001 gives -3. $sqrt
  // halves the exponent, so 4.00 gives 2.0 and 1E+2 gives 1E+1, while 100 gives 10; an odd
  // exponent goes down, so 0E-5 becomes 0.000. Negative zero is not below zero: $sqrt returns it
  // with its sign, but $ln rejects it, as it needs a number above zero. A decimal NaN comes out of
  // $ln as a double NaN, out of $exp as a decimal one.
  run_cases({
      {R"({"$exp": 0})", "1.0"},
      {R"({"$exp": {"$numberDecimal": "0"}})", R"({"$numberDecimal": "1"})"},
      {R"({"$exp": {"$numberDecimal": "1"}})",
       R"({"$numberDecimal": "2.718281828459045235360287471352662"})"},
      {R"({"$exp": {"$numberDecimal": "100000"}})", R"({"$numberDecimal": "Infinity"})"},
      {R"({"$exp": {"$numberDecimal": "-100000"}})", R"({"$numberDecimal": "0E-6176"})"},
      {R"({"$exp": {"$numberDecimal": "1E-40"}})", R"({"$numberDecimal": "1"})"},
      {R"({"$exp": {"$numberDecimal": "-Infinity"}})", R"({"$numberDecimal": "0"})"},
      {R"({"$exp": {"$numberDecimal": "NaN"}})", R"({"$numberDecimal": "NaN"})"},
      {R"({"$exp": "a"})", "ERR 28765: $exp only supports numeric types, not string"},
      {R"({"$exp": [null]})", "null"},
      {R"({"$ln": 1})", "0.0"},
      {R"({"$ln": 0})", "ERR 28766: $ln's argument must be a positive number, but is 0"},
      {R"({"$ln": {"$numberDouble": "-0.0"}})",
       "ERR 28766: $ln's argument must be a positive number, but is -0"},
      {R"({"$ln": {"$numberDecimal": "NaN"}})", R"({"$numberDouble": "NaN"})"},
      {R"({"$ln": {"$numberDecimal": "-1"}})",
       "ERR 28766: $ln's argument must be a positive number, but is -1"},
      {R"({"$ln": {"$numberDecimal": "-Infinity"}})",
       "ERR 28766: $ln's argument must be a positive number, but is -inf"},
      {R"({"$ln": {"$numberDecimal": "Infinity"}})", R"({"$numberDecimal": "Infinity"})"},
      {R"({"$ln": {"$numberDecimal": "10"}})",
       R"({"$numberDecimal": "2.302585092994045684017991454684364"})"},
      {R"({"$ln": {"$numberDouble": "NaN"}})", R"({"$numberDouble": "NaN"})"},
      {R"({"$ln": true})", "ERR 28765: $ln only supports numeric types, not bool"},
      {R"({"$log10": {"$numberDecimal": "1000"}})", R"({"$numberDecimal": "3"})"},
      {R"({"$log10": {"$numberDecimal": "0.001"}})", R"({"$numberDecimal": "-3"})"},
      {R"({"$log10": {"$numberDecimal": "1.000"}})", R"({"$numberDecimal": "0"})"},
      {R"({"$log10": {"$numberDecimal": "2"}})",
       R"({"$numberDecimal": "0.3010299956639811952137388947244930"})"},
      {R"({"$log10": 100})", "2.0"},
      {R"({"$log10": -5})", "ERR 28761: $log10's argument must be a positive number, but is -5"},
      {R"({"$log10": {"$numberDecimal": "0"}})",
       "ERR 28761: $log10's argument must be a positive number, but is 0"},
      {R"({"$sqrt": 16})", "4.0"},
      {R"({"$sqrt": -1})", "ERR 28714: $sqrt's argument must be greater than or equal to 0"},
      {R"({"$sqrt": {"$numberDecimal": "-Infinity"}})",
       "ERR 28714: $sqrt's argument must be greater than or equal to 0"},
      {R"({"$sqrt": {"$numberDecimal": "-2"}})", "ERR 28714"},
      {R"({"$sqrt": {"$numberDouble": "-0.0"}})", "-0.0"},
      {R"({"$sqrt": {"$numberDecimal": "4.00"}})", R"({"$numberDecimal": "2.0"})"},
      {R"({"$sqrt": {"$numberDecimal": "2"}})",
       R"({"$numberDecimal": "1.414213562373095048801688724209698"})"},
      {R"({"$sqrt": {"$numberDecimal": "-0"}})", R"({"$numberDecimal": "-0"})"},
      {R"({"$sqrt": {"$numberDecimal": "0E-5"}})", R"({"$numberDecimal": "0.000"})"},
      {R"({"$sqrt": {"$numberDecimal": "1E+2"}})", R"({"$numberDecimal": "1E+1"})"},
      {R"({"$sqrt": {"$numberDecimal": "100"}})", R"({"$numberDecimal": "10"})"},
      {R"({"$sqrt": {"$numberDecimal": "0.0001"}})", R"({"$numberDecimal": "0.01"})"},
      {R"({"$sqrt": {"$numberDecimal": "Infinity"}})", R"({"$numberDecimal": "Infinity"})"},
      {R"({"$sqrt": "a"})", "ERR 28765: $sqrt only supports numeric types, not string"},
  });
}

// The order of the checks shows in the results. Null comes first, so [null, "a"] is null. The
// domain of the argument is checked before a decimal is declined: -8 gives an error and 8 is bare.
// The base is printed in its own type, so 1 and 1.0 give different messages under the same code.
TEST(Exponents, LogAndPow) {
  // Integer powers are computed exactly and then take the narrowest type: 2^10 stays 32-bit, 2^31
  // is 64-bit, 2^64 becomes a double. The exponent's type counts as well, so -1 to the 64-bit
  // 4294967295 is a 64-bit -1. One step further, at 4294967296, the result is a double. Negative
  // exponents give doubles, and a base of zero with one is an error, whether written as 0 or 0.0.
  run_cases({
      {R"({"$log": [100, 10]})", "2.0"},
      {R"({"$log": [8, 1]})",
       "ERR 28759: $log's base must be a positive number not equal to 1, but is 1"},
      {R"({"$log": [8, 1.0]})",
       "ERR 28759: $log's base must be a positive number not equal to 1, but is 1.0"},
      {R"({"$log": [0, 10]})", "ERR 28758: $log's argument must be a positive number, but is 0"},
      {R"({"$log": ["a", 10]})", "ERR 28756: $log's argument must be numeric, not string"},
      {R"({"$log": [10, "a"]})", "ERR 28757: $log's base must be numeric, not string"},
      {R"({"$log": [{"$numberDecimal": "8"}, 10]})", "BARE"},
      {R"({"$log": [{"$numberDecimal": "-8"}, 10]})", "ERR 28758"},
      {R"({"$log": [8]})", "BARE"},
      {R"({"$log": [null, "a"]})", "null"},
      {R"({"$pow": [2, 10]})", "1024"},
      {R"({"$pow": [2, 31]})", R"({"$numberLong": "2147483648"})"},
      {R"({"$pow": [2, 64]})", "18446744073709551616.0"},
      {R"({"$pow": [2, -1]})", "0.5"},
      {R"({"$pow": [0, -1]})", "ERR 28764: $pow cannot take a base of 0 and a negative exponent"},
      {R"({"$pow": [0.0, -2]})", "ERR 28764"},
      {R"({"$pow": [1, {"$numberLong": "4294967296"}]})", "1.0"},
      {R"({"$pow": [-1, 4294967295]})", R"({"$numberLong": "-1"})"},
      {R"({"$pow": [{"$numberLong": "2"}, 2]})", R"({"$numberLong": "4"})"},
      {R"({"$pow": [2, 0]})", "1"},
      {R"({"$pow": [2, 0.5]})", "1.4142135623730951"},
      {R"({"$pow": [{"$numberDecimal": "2"}, 2]})", "BARE"},
      {R"({"$pow": [2, {"$numberDecimal": "2"}]})", "BARE"},
      {R"({"$pow": ["a", 2]})", "ERR 28762: $pow's base must be numeric, not string"},
      {R"({"$pow": [2, "a"]})", "ERR 28763: $pow's exponent must be numeric, not string"},
      {R"({"$pow": [2]})", "BARE"},
  });
  // Beyond 128 bits the exact power gives way to the double one.
  EXPECT_EQ(run(R"({"$pow": [3, 100]})"), debug_string(BsonValue(std::pow(3.0, 100.0))));
}

// The limits belong to the domain: $atanh of 1 and -1 gives the two infinities, and only values
// beyond them are errors. NaN passes through, but $sin and $cos reject the infinities. The
// messages print a double as "inf" and a decimal as "Infinity" or "1E+1", so both kinds have rows
// of their own.
TEST(Trigonometry, FunctionsAndDomains) {
  // Decimal infinities have finite answers where the function has a limit: $atan gives half of pi
  // to 34 digits and $tanh gives -1. The functions of one operand decline values that are not
  // numbers, while $atan2 answers with a code that tells the position: 51044 for the first
  // operand, 51045 for the second. A null operand again wins over a string.
  run_cases({
      {R"({"$sin": 0})", "0.0"},
      {R"({"$sin": {"$numberDouble": "Infinity"}})",
       "ERR 50989: cannot apply $sin to inf, value must be in (-inf,inf)"},
      {R"({"$cos": {"$numberDouble": "-Infinity"}})",
       "ERR 50989: cannot apply $cos to -inf, value must be in (-inf,inf)"},
      {R"({"$sin": {"$numberDouble": "NaN"}})", R"({"$numberDouble": "NaN"})"},
      {R"({"$sin": "a"})", "BARE"},
      {R"({"$sin": null})", "null"},
      {R"({"$acos": 2})", "ERR 50989: cannot apply $acos to 2, value must be in [-1,1]"},
      {R"({"$asin": 2})", "ERR 50989: cannot apply $asin to 2, value must be in [-1,1]"},
      {R"({"$acosh": 0.5})", "ERR 50989: cannot apply $acosh to 0.5, value must be in [1,inf]"},
      {R"({"$acosh": 1})", "0.0"},
      {R"({"$atanh": 1})", R"({"$numberDouble": "Infinity"})"},
      {R"({"$atanh": -1})", R"({"$numberDouble": "-Infinity"})"},
      {R"({"$atanh": 0.5})", "0.5493061443340548"},
      {R"({"$atanh": 2})", "ERR 50989: cannot apply $atanh to 2, value must be in [-1,1]"},
      {R"({"$asin": {"$numberDecimal": "3"}})",
       "ERR 50989: cannot apply $asin to 3, value must be in [-1,1]"},
      {R"({"$acos": {"$numberDecimal": "1E+1"}})",
       "ERR 50989: cannot apply $acos to 1E+1, value must be in [-1,1]"},
      {R"({"$sin": {"$numberDecimal": "Infinity"}})",
       "ERR 50989: cannot apply $sin to Infinity, value must be in (-inf,inf)"},
      {R"({"$sin": {"$numberDecimal": "NaN"}})", R"({"$numberDecimal": "NaN"})"},
      {R"({"$atan": {"$numberDecimal": "Infinity"}})",
       R"({"$numberDecimal": "1.570796326794896619231321691639751"})"},
      {R"({"$tanh": {"$numberDecimal": "-Infinity"}})", R"({"$numberDecimal": "-1"})"},
      {R"({"$cosh": {"$numberDecimal": "-Infinity"}})", R"({"$numberDecimal": "Infinity"})"},
      {R"({"$sin": {"$numberDecimal": "1"}})",
       R"({"$numberDecimal": "0.8414709848078965066525023216302990"})"},
      {R"({"$atan2": [1, 1]})", "0.7853981633974483"},
      {R"({"$atan2": ["a", 1]})", "ERR 51044: $atan2 only supports numeric types, not string"},
      {R"({"$atan2": [1, "a"]})", "ERR 51045: $atan2 only supports numeric types, not string"},
      {R"({"$atan2": [null, "a"]})", "null"},
      {R"({"$atan2": [{"$numberDecimal": "1"}, 1]})", "BARE"},
      {R"({"$atan2": [1]})", "BARE"},
      {R"({"$degreesToRadians": 180})", "3.141592653589793"},
      {R"({"$degreesToRadians": {"$numberDecimal": "180"}})",
       R"({"$numberDecimal": "3.141592653589793238462643383279503"})"},
      {R"({"$radiansToDegrees": {"$numberDecimal": "-Infinity"}})",
       R"({"$numberDecimal": "-Infinity"})"},
      {R"({"$radiansToDegrees": true})", "BARE"},
      {R"({"$radiansToDegrees": null})", "null"},
  });
  // The expected value is computed here and not written out, because the last digit of a sine can
  // differ between math libraries and the comparison is exact.
  EXPECT_EQ(run(R"({"$sin": 1})"), debug_string(BsonValue(std::sin(1.0))));
}

// Ties go to the even neighbour: 2.5 gives 2.0 and 3.5 gives 4.0, and at -1 places 25 gives 20 and
// 35 gives 40. An integer result may widen, as 2147483647 does to 2147483650, but
// 9223372036854775807 would become 9223372036854775810, which no 64-bit integer holds, and is an
// error. Decimals take the exponent asked for: 1.2 at 3 places is 1.200 and 1234 at -2 is 1.2E+3.
TEST(Rounding, RoundAndTrunc) {
  // The place is examined before the number: ["a", 101] reports the bad place, while ["a", 1] gets
  // as far as the string and declines. A place must be integral and fit 32 bits, so 3000000000
  // fails with the same code as 1.5, and only then is it held against -20 to 100. A decimal 2 is
  // accepted as a place. The two spaces before $round in one message are part of the text
  // compared.
  run_cases({
      {R"({"$round": 2.5})", "2.0"},
      {R"({"$round": [3.5]})", "4.0"},
      {R"({"$round": -2.5})", "-2.0"},
      {R"({"$round": [25, -1]})", "20"},
      {R"({"$round": [35, -1]})", "40"},
      {R"({"$round": [15, -1]})", "20"},
      {R"({"$round": [-15, -1]})", "-20"},
      {R"({"$round": [2147483647, -1]})", R"({"$numberLong": "2147483650"})"},
      {R"({"$round": [9223372036854775807, -1]})",
       "ERR 51080: invalid conversion from Decimal128 result in $round resulting from arguments: "
       "[9223372036854775807, -1]"},
      {R"({"$round": [1.2345, 2]})", "1.23"},
      {R"({"$round": [0.125, 2]})", "0.12"},
      {R"({"$round": [5, 2]})", "5"},
      {R"({"$round": [{"$numberDecimal": "2.5"}, 0]})", R"({"$numberDecimal": "2"})"},
      {R"({"$round": [{"$numberDecimal": "1.2"}, 3]})", R"({"$numberDecimal": "1.200"})"},
      {R"({"$round": [{"$numberDecimal": "1234"}, -2]})", R"({"$numberDecimal": "1.2E+3"})"},
      {R"({"$round": [1, 100]})", "1"},
      {R"({"$round": [1, 101]})",
       "ERR 51083: cannot apply $round with precision value 101 value must be in [-20, 100]"},
      {R"({"$round": [1, -21]})", "ERR 51083"},
      {R"({"$round": [1, 1.5]})",
       "ERR 51082: precision argument to  $round must be a integral value"},
      {R"({"$round": [1, 3000000000]})", "ERR 51082"},
      {R"({"$round": [1, {"$numberDouble": "NaN"}]})",
       "ERR 31109: Can't coerce out of range value nan to long"},
      {R"({"$round": [1, "a"]})", "ERR 16004: can't convert from BSON type string to long"},
      {R"({"$round": ["a", null]})", "null"},
      {R"({"$round": [1, {"$numberDecimal": "2"}]})", "1"},
      {R"({"$round": ["a", 1]})", "BARE"},
      {R"({"$round": ["a", 101]})", "ERR 51083"},
      {R"({"$round": [1.25, 1, "ignored"]})", "1.2"},
      {R"({"$round": []})", "BARE"},
      {R"({"$round": null})", "null"},
      {R"({"$trunc": 2.7})", "2.0"},
      {R"({"$trunc": -2.7})", "-2.0"},
      {R"({"$trunc": [-1234, -2]})", "-1200"},
      {R"({"$trunc": [{"$numberLong": "-1234"}, -2]})", R"({"$numberLong": "-1200"})"},
      {R"({"$trunc": [{"$numberDecimal": "2.789"}, 2]})", R"({"$numberDecimal": "2.78"})"},
      {R"({"$trunc": [1, 101]})",
       "ERR 51083: cannot apply $trunc with precision value 101 value must be in [-20, 100]"},
  });
}

// A double this large has no fractional digits: scaling it up overflows,
// and the value itself is the answer, not an infinity.
TEST(Rounding, HugeDoublesStayFinite) {
  // 1e300 times 10^10 would be 1e310, and the largest double is about 1.8e308.
  run_cases({
      {R"({"$round": [1e300, 10]})", "1e300"},
      {R"({"$trunc": [-1e300, 10]})", "-1e300"},
      {R"({"$round": [1.7976931348623157e308, 100]})", "1.7976931348623157e308"},
  });
}

// Integers come back with their own type. The decimal 2.5 goes to 2 and 3, by direction and not to
// the even neighbour.
TEST(Rounding, FloorAndCeil) {
  // $ceil of -0.5 keeps the sign, for doubles as -0.0 and for decimals as -0. Decimal results are
  // written with exponent 0, so 1E+3 becomes 1000.
  run_cases({
      {R"({"$floor": -0.5})", "-1.0"},
      {R"({"$ceil": -0.5})", R"({"$numberDouble": "-0.0"})"},
      {R"({"$floor": 7})", "7"},
      {R"({"$ceil": {"$numberLong": "7"}})", R"({"$numberLong": "7"})"},
      {R"({"$floor": {"$numberDecimal": "1.5"}})", R"({"$numberDecimal": "1"})"},
      {R"({"$floor": {"$numberDecimal": "2.5"}})", R"({"$numberDecimal": "2"})"},
      {R"({"$ceil": {"$numberDecimal": "2.5"}})", R"({"$numberDecimal": "3"})"},
      {R"({"$floor": {"$numberDecimal": "-0.5"}})", R"({"$numberDecimal": "-1"})"},
      {R"({"$ceil": {"$numberDecimal": "-0.5"}})", R"({"$numberDecimal": "-0"})"},
      {R"({"$floor": {"$numberDecimal": "1E+3"}})", R"({"$numberDecimal": "1000"})"},
      {R"({"$floor": {"$numberDecimal": "NaN"}})", R"({"$numberDecimal": "NaN"})"},
      {R"({"$floor": true})", "BARE"},
      {R"({"$ceil": null})", "null"},
  });
}

// Infinities, NaN and integers too wide for 34 digits are already integral:
// both operators return them unchanged rather than as NaN. The widest integral
// part that fits still rounds, and so does a zero of any exponent.
TEST(Rounding, IntegralDecimalsPassThroughFloorAndCeil) {
  // Written out with exponent 0, 1E+33 has exactly 34 digits and is expanded; 1E+34 would need 35
  // and comes back untouched. A zero needs one digit whatever its exponent, so 0E+6111 becomes 0,
  // and -0E+40 becomes -0 with its sign kept.
  run_cases({
      {R"({"$floor": {"$numberDecimal": "Infinity"}})", R"({"$numberDecimal": "Infinity"})"},
      {R"({"$ceil": {"$numberDecimal": "-Infinity"}})", R"({"$numberDecimal": "-Infinity"})"},
      {R"({"$floor": {"$numberDecimal": "-Infinity"}})", R"({"$numberDecimal": "-Infinity"})"},
      {R"({"$ceil": {"$numberDecimal": "NaN"}})", R"({"$numberDecimal": "NaN"})"},
      {R"({"$ceil": {"$numberDecimal": "1E+40"}})", R"({"$numberDecimal": "1E+40"})"},
      {R"({"$floor": {"$numberDecimal": "-1.234E+50"}})", R"({"$numberDecimal": "-1.234E+50"})"},
      {R"({"$floor": {"$numberDecimal": "1E+34"}})", R"({"$numberDecimal": "1E+34"})"},
      {R"({"$ceil": {"$numberDecimal": "1E+33"}})",
       R"({"$numberDecimal": "1000000000000000000000000000000000"})"},
      {R"({"$floor": {"$numberDecimal": "0E+6111"}})", R"({"$numberDecimal": "0"})"},
      {R"({"$ceil": {"$numberDecimal": "-0E+40"}})", R"({"$numberDecimal": "-0"})"},
  });
}

// In bits, 12 is 1100 and 10 is 1010, which gives 1000, 1110 and 0110 for the three folds. An
// empty list gives the value that changes nothing in the fold: all bits set, -1, for $bitAnd and 0
// for the other two.
TEST(Bitwise, FoldsAndNot) {
  // One 64-bit operand widens the others with their sign. The 32-bit -1 becomes 64 set bits, so
  // $bitAnd with 4294967296 returns that number; filling with zeros would return 0. $bitNot
  // separates its errors: doubles and decimals are numbers of the wrong kind (14), a string is no
  // number at all (28765).
  run_cases({
      {R"({"$bitAnd": [12, 10]})", "8"},
      {R"({"$bitOr": [12, 10]})", "14"},
      {R"({"$bitXor": [12, 10]})", "6"},
      {R"({"$bitAnd": [-1, 4294967296]})", R"({"$numberLong": "4294967296"})"},
      {R"({"$bitOr": [-2147483648, {"$numberLong": "0"}]})", R"({"$numberLong": "-2147483648"})"},
      {R"({"$bitAnd": []})", "-1"},
      {R"({"$bitOr": []})", "0"},
      {R"({"$bitXor": []})", "0"},
      {R"({"$bitAnd": 5})", "5"},
      {R"({"$bitAnd": [1, null, "a"]})", "null"},
      {R"({"$bitOr": [1, 1.0]})", "ERR 14: $bitOr only supports int and long operands."},
      {R"({"$bitNot": 0})", "-1"},
      {R"({"$bitNot": {"$numberLong": "0"}})", R"({"$numberLong": "-1"})"},
      {R"({"$bitNot": null})", "null"},
      {R"({"$bitNot": 1.0})", "ERR 14: $bitNot only supports int and long, not: double."},
      {R"({"$bitNot": {"$numberDecimal": "1"}})",
       "ERR 14: $bitNot only supports int and long, not: decimal."},
      {R"({"$bitNot": "a"})", "ERR 28765: $bitNot only supports numeric types, not string"},
      {R"({"$bitNot": [5]})", "-6"},
  });
}

TEST(DecimalProbes, Readings) {
  // The parse result is dereferenced without a check, so the texts used with it must be valid
  // decimals.
  auto dec = [](std::string_view text) { return BsonValue(*Decimal128::from_string(text)); };
  EXPECT_EQ(decimal_as_f64(dec("0.1")), 0.1);
  // -0.0 == 0.0 is true, so only the sign bit shows that the sign was kept; NaN on the next line
  // likewise cannot be checked by equality.
  EXPECT_TRUE(std::signbit(*decimal_as_f64(dec("-0"))));
  EXPECT_TRUE(std::isnan(*decimal_as_f64(dec("NaN"))));
  EXPECT_EQ(decimal_as_f64(dec("-Infinity")), -std::numeric_limits<double>::infinity());
  // Beyond the double range the reading is infinity. The special reading below is narrower: it
  // answers for decimals that are themselves infinite, and gives nothing for 1.5 or for a double
  // infinity.
  EXPECT_EQ(decimal_as_f64(dec("1E+400")), std::numeric_limits<double>::infinity());
  EXPECT_EQ(decimal_as_f64(BsonValue("1")), std::nullopt);

  EXPECT_EQ(decimal_special_f64(dec("Infinity")), std::numeric_limits<double>::infinity());
  EXPECT_EQ(decimal_special_f64(dec("1.5")), std::nullopt);
  EXPECT_EQ(decimal_special_f64(BsonValue(std::numeric_limits<double>::infinity())), std::nullopt);

  EXPECT_TRUE(decimal_is_zero(dec("0E-6176")));
  EXPECT_TRUE(decimal_is_zero(dec("-0")));
  // 1E-6176 is the smallest positive decimal. Read as a double it would become 0, so the zero test
  // cannot go through decimal_as_f64.
  EXPECT_FALSE(decimal_is_zero(dec("1E-6176")));
  EXPECT_FALSE(decimal_is_zero(dec("NaN")));
  EXPECT_TRUE(decimal_is_negative_zero(dec("-0")));
  EXPECT_FALSE(decimal_is_negative_zero(dec("0")));

  // Pairs a decimal with whether its size reaches the normal doubles. These start at 2^-1022,
  // about 2.2250738585072014E-308, and the limit lies slightly lower, where a value rounded to 53
  // bits would come up to that start. Two rows differ by one unit in the 34th digit and fall on
  // either side of it. The sign does not matter, Infinity reaches and NaN does not.
  struct Reach {
    std::string_view text;
    bool reaches;
  };
  for (const Reach& c : {Reach{"1", true}, Reach{"1E-308", false},
                         Reach{"2.225073858507201259573821257020768E-308", false},
                         Reach{"2.225073858507201259573821257020769E-308", true},
                         Reach{"-2.225073858507201259573821257020769E-308", true},
                         Reach{"Infinity", true}, Reach{"NaN", false}}) {
    EXPECT_EQ(decimal_reaches_normal_double(dec(c.text)), c.reaches) << c.text;
  }
  // Only decimals are examined: a double of 1.0 gets false although it is a normal double itself.
  EXPECT_FALSE(decimal_reaches_normal_double(BsonValue(1.0)));
}

// Errors from constant operands carry the constant mark that the aggregate
// command shows as "Failed to optimize pipeline".
TEST(Arithmetic, ConstantDivisionByZeroIsMarkedConstant) {
  // The field holds the same zero as the constant expression below, so both calls fail with the
  // same division and differ only in where the divisor comes from.
  const BsonDocument d{{"a", 0}};
  const BsonDocument v;
  auto constant = eval(JD(R"({"$divide": [1, 0]})"), EvalContext{d, v});
  ASSERT_FALSE(constant.has_value());
  // server_error() is dereferenced directly, which relies on division by zero being reported as a
  // server error and not as a bare failure.
  EXPECT_EQ(constant.error().server_error()->constant_expression,
            fallback::ConstantExpression::kYes);
  // The dividend is still a constant; one operand read from the document is enough to turn the
  // mark to kNo.
  auto from_field = eval(JD(R"({"$divide": [1, "$a"]})"), EvalContext{d, v});
  ASSERT_FALSE(from_field.has_value());
  EXPECT_EQ(from_field.error().server_error()->constant_expression,
            fallback::ConstantExpression::kNo);
}

}  // namespace
}  // namespace morvalen_core::expressions
