// Accumulators in expression form: the value list they reduce, exact result
// types, declines, and the codes and texts of the n-element operators.
#include "morvalen_core/expressions_accumulators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "expressions_test_json.h"

namespace morvalen_core::expressions {
namespace {

// The ordered JSON type keeps fields in the order they are written, which matters for documents
// compared by their printed form. Malformed text throws from parse, so a typing mistake in a row
// ends the test instead of passing as an outcome.
BsonValue JD(std::string_view text) {
  return testjson::to_bson(nlohmann::ordered_json::parse(text));
}

// The outcome as text: the value's debug form, "BARE", or
// "ERR <code>: <message>".
std::string run(std::string_view expr, std::string_view doc) {
  const BsonDocument d = JD(doc).as_document();
  // No variables are bound, so the rows can read only from the document.
  const BsonDocument v;
  auto r = eval(JD(expr), EvalContext{d, v});
  if (r) return debug_string(*r);
  // Asked before code() and message(), because a bare failure has no server error to take them
  // from.
  if (r.error().is_bare()) return "BARE";
  return "ERR " + std::to_string(r.error().code()) + ": " + std::string(r.error().message());
}

// The document comes last and has a default, so rows that use only constants leave it out.
struct Case {
  std::string_view expr;
  std::string_view expect;  // "BARE", "ERR <code>: <text>" or Extended JSON
  std::string_view doc = "{}";
};

// A value is parsed and printed the same way as the result, so its type counts: 6 does not match a
// 64-bit 6. Failure texts cannot be mistaken for values, since no JSON text begins with BARE or
// ERR.
void run_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const std::string got = run(c.expr, c.doc);
    if (c.expect == "BARE" || c.expect.starts_with("ERR ")) {
      EXPECT_EQ(got, c.expect) << c.expr;
    } else {
      EXPECT_EQ(got, debug_string(JD(c.expect))) << c.expr;
    }
  }
}

// The widest operand sets the type of a sum: 32-bit integers with one 64-bit integer give a 64-bit
// result, a double makes it double, a decimal makes it decimal. A sum past the 64-bit range is
// declined, while $avg of the same kind of operands still answers with a double. A list of one
// expression is unwrapped, so ["$a"] adds the elements of the field just as "$a" does.
TEST(ExprAccumulators, SumAndAvg) {
  run_cases({
      {R"({"$sum": [1, 2, 3]})", "6"},
      {R"({"$sum": [1, 2, {"$numberLong": "3"}]})", R"({"$numberLong": "6"})"},
      {R"({"$sum": [1, 2.5]})", "3.5"},
      // Non-numbers, booleans included, are skipped.
      {R"({"$sum": [1, "a", true, null]})", "1"},
      {R"({"$sum": null})", "0"},
      {R"({"$sum": "$nope"})", "0"},
      // A field holding an array gives its elements; nested arrays are skipped.
      {R"({"$sum": "$a"})", "1", R"({"a": [1, [2, 3]]})"},
      {R"({"$sum": ["$a"]})", "1", R"({"a": [1, [2, 3]]})"},
      {R"({"$sum": 7})", "7"},
      {R"({"$sum": [{"$numberLong": "9223372036854775807"}, {"$numberLong": "1"}]})", "BARE"},
      {R"({"$sum": [1, {"$numberDecimal": "2.5"}]})", R"({"$numberDecimal": "3.5"})"},
      {R"({"$avg": [1, 2]})", "1.5"},
      {R"({"$avg": ["a"]})", "null"},
      {R"({"$avg": []})", "null"},
      {R"({"$avg": [1, {"$numberDecimal": "2"}]})", R"({"$numberDecimal": "1.5"})"},
      // No magnitude limit on an integer sum in this form.
      {R"({"$avg": [{"$numberLong": "9223372036854775807"}, {"$numberLong": "9223372036854775807"}]})",
       "9.223372036854775807e18"},
  });
}

// Nulls are left out before comparing: $min of [1, null, 3, "a"] is 1, although null sorts below
// numbers. Values of different types are ordered by type, which puts "a" above 3. The argument
// [[]] is one empty array, so no values remain and the result is null.
TEST(ExprAccumulators, MaxAndMin) {
  run_cases({
      {R"({"$max": [1, null, 3, "a"]})", R"("a")"},
      {R"({"$min": [1, null, 3, "a"]})", "1"},
      {R"({"$max": [[]]})", "null"},
      {R"({"$min": [null, null]})", "null"},
      // Equal numbers of different types: the first stays.
      {R"({"$max": [1, 1.0]})", "1"},
      {R"({"$min": [{"$numberLong": "2"}, 2]})", R"({"$numberLong": "2"})"},
      {R"({"$max": "$a"})", "5", R"({"a": [5, 2]})"},
      {R"({"$max": [1, {"$dbPointer": "x"}]})", "BARE"},
  });
}

// $stdDevSamp divides by the count less one, so a single value has no result and gives null. For
// [2, 4] the mean is 3 and the squared distances add up to 2; divided by 1 that is 2, hence the
// square root of 2. Decimal input still gives a double.
TEST(ExprAccumulators, StdDev) {
  // For 1 to 4 the mean is 2.5 and the squared distances are 2.25, 0.25, 0.25 and 2.25, which is 5
  // over 4 values. The string must outlive the run_cases call, because a Case only holds views.
  const std::string pop = debug_string(BsonValue(std::sqrt(1.25)));
  run_cases({
      {R"({"$stdDevPop": [1, 2, 3, 4]})", pop},
      {R"({"$stdDevPop": [1, "x", 2, 3, "x", 4]})", pop},
      {R"({"$stdDevSamp": [5]})", "null"},
      {R"({"$stdDevSamp": [[]]})", "null"},
      {R"({"$stdDevPop": [[]]})", "null"},
      {R"({"$stdDevPop": [1, {"$numberDecimal": "3"}]})", "1.0"},
      {R"({"$stdDevPop": [1, {"$numberDouble": "NaN"}]})", R"({"$numberDouble": "NaN"})"},
      {R"({"$stdDevSamp": [2, 4]})", debug_string(BsonValue(std::sqrt(2.0)))},
  });
}

// The answer is one of the input values, not a mean of two: the median of [1, 2, 3, 4] is 2.0, not
// 2.5. Input need not be sorted, and integers come back as doubles. When no number is left,
// $median gives one null and $percentile one for each entry of p.
TEST(ExprAccumulators, PercentileAndMedian) {
  run_cases({
      {R"({"$median": {"input": [3, 1, 2], "method": "approximate"}})", "2.0"},
      {R"({"$median": {"input": [1, 2, 3, 4], "method": "approximate"}})", "2.0"},
      {R"({"$median": {"input": "$x", "method": "approximate"}})", "7.0", R"({"x": 7})"},
      {R"({"$median": {"input": ["a", null], "method": "approximate"}})", "null"},
      {R"({"$percentile": {"input": [5, 1], "p": [0, 1], "method": "approximate"}})", "[1.0, 5.0]"},
      {R"({"$percentile": {"input": ["x"], "p": [0, 1], "method": "approximate"}})",
       "[null, null]"},
      {R"({"$median": [1]})", "ERR 40237: The $median accumulator is a unary operator"},
      {R"({"$percentile": {"input": [1], "p": [1.5], "method": "approximate"}})",
       "ERR 7750303: The $percentile 'p' field must be an array of numbers from [0.0, 1.0], "
       "but found: 1.5"},
  });
}

// An n beyond the length of the input takes the whole array, even at 1e300. Nulls count as
// elements here, unlike in $maxN and $minN. The codes separate a number that is not integral
// (5787903, infinity included) from a value that is no number (5787902), while a decimal n is
// declined. n may itself be an expression, as "$k" shows, and an unknown field beside it is
// ignored.
TEST(ExprAccumulators, FirstLastN) {
  run_cases({
      {R"({"$firstN": {"n": 2, "input": [1, 2, 3]}})", "[1, 2]"},
      {R"({"$lastN": {"n": 2, "input": [1, 2, 3]}})", "[2, 3]"},
      {R"({"$firstN": {"n": 5, "input": [1, 2, 3]}})", "[1, 2, 3]"},
      {R"({"$lastN": {"n": {"$numberLong": "9223372036854775807"}, "input": [1]}})", "[1]"},
      {R"({"$firstN": {"n": 2.0, "input": [null, 1, 2]}})", "[null, 1]"},
      {R"({"$firstN": {"n": 1e300, "input": [4]}})", "[4]"},
      {R"({"$firstN": {"n": "$k", "input": "$a", "other": 1}})", "[7]", R"({"k": 1, "a": [7, 8]})"},
      {R"({"$firstN": {"n": 0, "input": [1]}})",
       "ERR 5787908: 'n' must be greater than 0, found 0"},
      {R"({"$lastN": {"n": -3, "input": [1]}})",
       "ERR 5787908: 'n' must be greater than 0, found -3"},
      {R"({"$firstN": {"n": 1.5, "input": [1]}})",
       "ERR 5787903: Value for 'n' must be of integral type, but found 1.5"},
      {R"({"$firstN": {"n": {"$numberDouble": "Infinity"}, "input": [1]}})",
       "ERR 5787903: Value for 'n' must be of integral type, but found inf"},
      {R"({"$firstN": {"n": "2", "input": [1]}})",
       "ERR 5787902: Value for 'n' must be of integral type, but found \"2\""},
      {R"({"$firstN": {"n": null, "input": [1]}})",
       "ERR 5787902: Value for 'n' must be of integral type, but found null"},
      {R"({"$firstN": {"n": {"$numberDecimal": "2"}, "input": [1]}})", "BARE"},
      {R"({"$firstN": {"n": 1, "input": null}})", "ERR 5788200: Input must be an array"},
      {R"({"$firstN": {"n": 1, "input": "$nope"}})", "ERR 5788200: Input must be an array"},
      {R"({"$firstN": {"n": 1}})", "ERR 5787907: Missing value for 'input'"},
      {R"({"$lastN": {"input": [1]}})", "ERR 5787906: Missing value for 'n'"},
      {R"({"$firstN": [1, 2]})", "BARE"},
  });
}

// Nulls are dropped before the n best are taken, so [null, null] gives an empty array. Results
// come in order of rank: $maxN starts with the largest, $minN with the smallest. The 1.0 and 1 in
// the third row compare equal, and their different types make a swap visible.
TEST(ExprAccumulators, MaxMinN) {
  run_cases({
      {R"({"$maxN": {"n": 2, "input": [3, null, 1, 2]}})", "[3, 2]"},
      {R"({"$minN": {"n": 2, "input": [3, null, 1, 2]}})", "[1, 2]"},
      // Equal elements keep their input order.
      {R"({"$minN": {"n": 3, "input": [2, 1.0, 1, "a"]}})", "[1.0, 1, 2]"},
      {R"({"$maxN": {"n": 3, "input": [null, null]}})", "[]"},
      {R"({"$maxN": {"n": 1, "input": [1, {"$dbPointer": "x"}]}})", "BARE"},
      {R"({"$minN": {"n": 0, "input": [1]}})", "ERR 5787908: 'n' must be greater than 0, found 0"},
  });
}

}  // namespace
}  // namespace morvalen_core::expressions
