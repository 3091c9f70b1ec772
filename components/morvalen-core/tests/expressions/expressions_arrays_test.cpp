// Array, higher-order array, set and object operators through eval, with the
// exact codes and texts of their errors.
#include <gtest/gtest.h>

#include <string>

#include "expressions_test_json.h"
#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {
namespace {

using testjson::D;
using testjson::J;

// The outcome as text: the value's debug form, "BARE", or
// "ERR <code> <message>".
std::string outcome(const Result<BsonValue>& r) {
  // A success prints only the value, so two values that debug_string prints alike are equal to
  // these tests. Where the numeric type matters, a test has to look at the value itself.
  if (r) return debug_string(*r);
  // This must come before the code and message are read: a bare error is reduced to one word, so a
  // row expecting "BARE" pins down the kind of failure and nothing more.
  if (r.error().is_bare()) return "BARE";
  return "ERR " + std::to_string(r.error().code()) + " " + std::string(r.error().message());
}

// Parses the expression, document and variables from JSON text and evaluates once. run_cases
// passes no variables, so a table row can only use variables that its own expression binds; tests
// that need outside bindings build an EvalContext themselves.
std::string run(std::string_view expr, std::string_view doc = "{}", std::string_view vars = "{}") {
  const BsonDocument d = D(doc);
  const BsonDocument v = D(vars);
  return outcome(eval(J(expr), EvalContext{d, v}));
}

// Turns the expected column into the same form that outcome() yields. Error texts pass through
// untouched and must match to the letter; anything else is parsed as JSON and printed by
// debug_string, so the spacing of the JSON in a table does not matter.
std::string expected(std::string_view text) {
  // The prefixes cannot clash with an expected value: a JSON string in a table keeps its quotes,
  // so its text begins with a quote character, not with a letter.
  if (text.starts_with("BARE") || text.starts_with("ERR")) return std::string(text);
  return debug_string(J(text));
}

// Holds views, not strings. Rows built with field() point into temporary strings that live until
// the end of the full run_cases call, so a Case must not be kept beyond that call.
struct Case {
  std::string_view expr;
  std::string_view expect;
  // With the default empty document a path such as "$missing" finds nothing, which is how most
  // rows produce a missing operand.
  std::string_view doc = "{}";
};

// Runs the rows in order with EXPECT rather than ASSERT, so one failing row does not hide the ones
// after it. The expression and document go into the failure message because the line reported is
// the same for every row.
void run_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.expr, c.doc), expected(c.expect)) << c.expr << " on " << c.doc;
  }
}

// A computed field "r" holding the expression: missing results drop it.
std::string field(std::string_view expr) { return "{\"r\": " + std::string(expr) + "}"; }

// A negative index counts back from the end: on [1, 2, 3], -1 gives 3, while -4 and 3 fall outside
// and give a missing result. Those two rows are wrapped by field(), so that missing shows as a
// dropped "r" and cannot be confused with null.
TEST(ExprArrayElemAt, Table) {
  // The index may be an int, long, double or decimal as long as its value is whole and fits 32
  // bits. 2147483648 is one above the int32 maximum, and the message prints it as 2.14748e+09
  // although the operand was a long. A null index gives null even when the first operand is not an
  // array, so null is settled before the array's type is checked.
  run_cases({
      {R"({"$arrayElemAt": [[1, 2, 3], -1]})", "3"},
      {R"({"$arrayElemAt": [[1, 2, 3], 0]})", "1"},
      {R"({"$arrayElemAt": [[1, 2, 3], {"$numberLong": "1"}]})", "2"},
      {R"({"$arrayElemAt": [[1, 2, 3], 2.0]})", "3"},
      {R"({"$arrayElemAt": [[1, 2, 3], {"$numberDecimal": "1"}]})", "2"},
      {R"({"$arrayElemAt": ["x", null]})", "null"},
      {R"({"$arrayElemAt": [null, 1]})", "null"},
      {R"({"$arrayElemAt": ["$missing", 1]})", "null"},
      {R"({"$arrayElemAt": [[1, 2, 3], 1.5]})",
       "ERR 28691 $arrayElemAt's second argument must be representable as a 32-bit integer: 1.5"},
      {R"({"$arrayElemAt": [[1], {"$numberLong": "2147483648"}]})",
       "ERR 28691 $arrayElemAt's second argument must be representable as a 32-bit integer: "
       "2.14748e+09"},
      {R"({"$arrayElemAt": [[1], {"$numberDouble": "Infinity"}]})",
       "ERR 28691 $arrayElemAt's second argument must be representable as a 32-bit integer: inf"},
      {R"({"$arrayElemAt": [[1], {"$numberDecimal": "1.5"}]})",
       "ERR 28691 $arrayElemAt's second argument must be representable as a 32-bit integer: 1.5"},
      {R"({"$arrayElemAt": [[1, 2, 3], "1"]})",
       "ERR 28690 $arrayElemAt's second argument must be a numeric value, but is string"},
      // The index is checked before the array.
      {R"({"$arrayElemAt": ["abc", "1"]})",
       "ERR 28690 $arrayElemAt's second argument must be a numeric value, but is string"},
      {R"({"$arrayElemAt": ["abc", 1]})",
       "ERR 28689 $arrayElemAt's first argument must be an array, but is string"},
      {R"({"$arrayElemAt": [[1]]})", "BARE"},
      {R"({"$arrayElemAt": "$a"})", "BARE"},
      {field(R"({"$arrayElemAt": [[1, 2, 3], 3]})"), "{}"},
      {field(R"({"$arrayElemAt": [[1, 2, 3], -4]})"), "{}"},
  });
}

// The operand forms differ by operator. For $first, [[1, 2]] is a list of one operand, the array
// [1, 2], while [1, 2, 3] is itself taken as the array; both give 1. $concatArrays needs its
// operands written as a list: "$a" fails as a bare error even though the field holds an array.
TEST(ExprFirstLastConcat, Table) {
  run_cases({
      {R"({"$first": [[1, 2]]})", "1"},
      {R"({"$first": [1, 2, 3]})", "1"},
      {R"({"$last": "$a"})", "3", R"({"a": [1, 2, 3]})"},
      {R"({"$first": [[]]})", "null"},
      {R"({"$first": "$missing"})", "null"},
      {R"({"$first": "abc"})", "ERR 28689 $first's argument must be an array, but is string"},
      {R"({"$last": 5})", "ERR 28689 $last's argument must be an array, but is int"},
      {R"({"$concatArrays": [[1], [2, 3], []]})", "[1, 2, 3]"},
      {R"({"$concatArrays": []})", "[]"},
      // Stops at the null: the unbound variable after it is never evaluated.
      {R"({"$concatArrays": [[1], null, "$$unbound"]})", "null"},
      {R"({"$concatArrays": [[1], "$missing"]})", "null"},
      {R"({"$concatArrays": [[1], "x"]})",
       "ERR 28664 $concatArrays only supports arrays, not string"},
      {R"({"$concatArrays": "$a"})", "BARE", R"({"a": [1]})"},
  });
}

// With two operands the number is a count, taken from the end when negative: -2 on five elements
// gives [4, 5]. With three it is a start position followed by a count. A negative start counts
// from the end and is clamped to the front: -5 on three elements becomes 0, so two elements from
// there are [1, 2]. A start past the end, or a count of 0 or -1, gives an empty array.
TEST(ExprSlice, Table) {
  // The kind of a bad operand decides the outcome. A string or decimal in a number's place gives
  // null, a bool gives a coded error, and a fractional second operand gives 28726, but a
  // fractional third operand fails as a bare error. A null first operand gives null before the
  // second is judged, as the [null, "x"] row shows.
  run_cases({
      {R"({"$slice": [[1, 2, 3, 4, 5], -2]})", "[4, 5]"},
      {R"({"$slice": [[1, 2, 3, 4, 5], 2]})", "[1, 2]"},
      {R"({"$slice": [[1, 2, 3], 10]})", "[1, 2, 3]"},
      {R"({"$slice": [[1, 2, 3], -10]})", "[1, 2, 3]"},
      {R"({"$slice": [[1, 2, 3, 4, 5], 1, 2]})", "[2, 3]"},
      {R"({"$slice": [[1, 2, 3, 4, 5], -2, 2]})", "[4, 5]"},
      {R"({"$slice": [[1, 2, 3], -5, 2]})", "[1, 2]"},
      {R"({"$slice": [[1, 2, 3], 1, 0]})", "[]"},
      {R"({"$slice": [[1, 2, 3], 5, 2]})", "[]"},
      {R"({"$slice": [[1, 2, 3], 1, -1]})", "[]"},
      {R"({"$slice": [[1, 2, 3], 2.0]})", "[1, 2]"},
      {R"({"$slice": [null, "x"]})", "null"},
      {R"({"$slice": [[1, 2, 3], "x"]})", "null"},
      {R"({"$slice": [[1, 2, 3], {"$numberDecimal": "1"}]})", "null"},
      {R"({"$slice": [[1, 2, 3], "x", 1]})", "null"},
      {R"({"$slice": [[1, 2, 3], 1, "x"]})", "null"},
      {R"({"$slice": [[1, 2, 3], 2.5]})",
       "ERR 28726 Second argument to $slice can't be represented as a 32-bit integer: 2.5"},
      {R"({"$slice": [[1, 2, 3], 1.5, 1]})",
       "ERR 28726 Second argument to $slice can't be represented as a 32-bit integer: 1.5"},
      {R"({"$slice": [[1, 2, 3], true]})",
       "ERR 28725 Second argument to $slice must be a numeric value, but is of type: bool"},
      {R"({"$slice": [[1, 2, 3], true, true]})",
       "ERR 28725 Second argument to $slice must be a numeric value, but is of type: bool"},
      {R"({"$slice": [[1, 2, 3], 1, false]})",
       "ERR 28727 Third argument to $slice must be numeric, but is of type: bool"},
      {R"({"$slice": ["x", 1]})",
       "ERR 28724 First argument to $slice must be an array, but is of type: string"},
      {R"({"$slice": [[1, 2, 3], 1, 1.5]})", "BARE"},
      {R"({"$slice": [[1, 2, 3]]})", "BARE"},
      {R"({"$slice": [[1], 1, 1, 1]})", "BARE"},
  });
}

// These three treat absent input differently: $reverseArray turns a missing operand into null,
// $size raises 17124 and names null and missing apart in its text, and $isArray answers false. As
// with $first, a list of several operands is the array itself, so $isArray on [1, 2] is true.
TEST(ExprReverseSizeIsArray, Table) {
  run_cases({
      {R"({"$reverseArray": [[1, 2, 3]]})", "[3, 2, 1]"},
      {R"({"$reverseArray": "$missing"})", "null"},
      {R"({"$reverseArray": 1})",
       "ERR 34435 The argument to $reverseArray must be an array, but was of type: int"},
      {R"({"$size": [[1, 2]]})", "2"},
      {R"({"$size": "$a"})", "3", R"({"a": [1, 2, 3]})"},
      {R"({"$size": null})",
       "ERR 17124 The argument to $size must be an array, but was of type: null"},
      {R"({"$size": "$missing"})",
       "ERR 17124 The argument to $size must be an array, but was of type: missing"},
      {R"({"$isArray": [[1]]})", "true"},
      {R"({"$isArray": "$a"})", "true", R"({"a": []})"},
      {R"({"$isArray": [1, 2]})", "true"},
      {R"({"$isArray": "$missing"})", "false"},
      {R"({"$isArray": "x"})", "false"},
  });
}

// Elements are matched by numeric value, not by type: 1 is found in [1.0, 2], and 2.0 is found at
// index 1 of [1, 2, 1]. Arrays match as whole elements, so [1] is found in [[1], 2].
TEST(ExprInIndexOfArray, Table) {
  // The search range of $indexOfArray includes its start and excludes its end. Looking for 1 in
  // [1, 2, 1] from 1 gives 2, but from 1 to 2 only the element 2 is examined, so the answer is -1.
  // A start or end beyond the array is accepted: start 5 finds nothing, and end 100 behaves like
  // the array's length.
  run_cases({
      {R"({"$in": [1, [1.0, 2]]})", "true"},
      {R"({"$in": [3, [1, 2]]})", "false"},
      {R"({"$in": [[1], [[1], 2]]})", "true"},
      {R"({"$in": [1, null]})",
       "ERR 40081 $in requires an array as a second argument, found: null"},
      {R"({"$in": [1, "$missing"]})",
       "ERR 40081 $in requires an array as a second argument, found: missing"},
      {R"({"$in": [1]})", "BARE"},
      {R"({"$indexOfArray": [[1, 2, 1], 1]})", "0"},
      {R"({"$indexOfArray": [[1, 2, 1], 1, 1]})", "2"},
      {R"({"$indexOfArray": [[1, 2, 1], 1, 5]})", "-1"},
      {R"({"$indexOfArray": [[1, 2, 1], 1, 1, 2]})", "-1"},
      {R"({"$indexOfArray": [[1, 2, 1], 2.0, 0, 100]})", "1"},
      {R"({"$indexOfArray": [null, 1]})", "null"},
      {R"({"$indexOfArray": ["x", 1]})",
       "ERR 40090 $indexOfArray requires an array as a first argument, found: string"},
      {R"({"$indexOfArray": [[1, 2, 1], 1, -1]})",
       "ERR 9711601 $indexOfArray requires a nonnegative starting index, found: -1"},
      {R"({"$indexOfArray": [[1, 2, 1], 1, 1.5]})",
       "ERR 9711600 $indexOfArray requires an integral starting index, found a value of type: "
       "double, with value: 1.5"},
      {R"({"$indexOfArray": [[1], 1, 0, "x"]})",
       "ERR 9711600 $indexOfArray requires an integral ending index, found a value of type: "
       "string, with value: \"x\""},
      {R"({"$indexOfArray": [[1]]})", "BARE"},
  });
}

// The end is excluded and the sign of the step sets the direction: from 5 to 0 by -2 gives 5, 3,
// 1, as the next value, -1, lies past the end. A step pointing away from the end gives an empty
// array, whereas a step of 0 is an error because it would never arrive.
TEST(ExprRange, Table) {
  // Longs and doubles with a whole value are accepted, but a decimal is refused even when whole,
  // unlike the index of $arrayElemAt. The 34447 text has no space after "type:", and the
  // comparison is exact, so the row must keep it that way.
  run_cases({
      {R"({"$range": [0, 10, 3]})", "[0, 3, 6, 9]"},
      {R"({"$range": [5, 0, -2]})", "[5, 3, 1]"},
      {R"({"$range": [0, 5, -1]})", "[]"},
      {R"({"$range": [0, 0]})", "[]"},
      {R"({"$range": [0, 3]})", "[0, 1, 2]"},
      {R"({"$range": [{"$numberLong": "1"}, 3.0]})", "[1, 2]"},
      {R"({"$range": [0, 100001]})", "BARE"},
      {R"({"$range": [0]})", "BARE"},
      {R"({"$range": [{"$numberDecimal": "1"}, 5]})",
       "ERR 34444 $range requires a starting value that can be represented as a 32-bit integer, "
       "found value: 1"},
      {R"({"$range": [0, 1.5]})",
       "ERR 34446 $range requires an ending value that can be represented as a 32-bit integer, "
       "found value: 1.5"},
      {R"({"$range": [0, {"$numberLong": "3000000000"}]})",
       "ERR 34446 $range requires an ending value that can be represented as a 32-bit integer, "
       "found value: 3000000000"},
      {R"({"$range": [0, 5, 0.5]})",
       "ERR 34448 $range requires a step value that can be represented as a 32-bit integer, "
       "found value: 0.5"},
      {R"({"$range": ["a", 5]})",
       "ERR 34443 $range requires a numeric starting value, found value of type: string"},
      {R"({"$range": [0, null]})",
       "ERR 34445 $range requires a numeric ending value, found value of type: null"},
      {R"({"$range": [0, 5, "s"]})",
       "ERR 34447 $range requires a numeric step value, found value of type:string"},
      {R"({"$range": [0, 5, 0]})", "ERR 34449 $range requires a non-zero step value"},
  });
  // The largest range that is still built. The table refuses an end of 100001, so these two cases
  // fix the limit at exactly 100000 elements. Only the size and the last element are checked,
  // which avoids spelling out the whole array as expected text.
  const BsonDocument empty;
  auto r = eval(J(R"({"$range": [0, 100000]})"), EvalContext{empty, empty});
  // Must be an ASSERT: the lines below dereference r, which holds no value if eval failed.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_array().size(), 100000u);
  EXPECT_EQ(r->as_array().back(), BsonValue(int32_t{99999}));
}

// Among 1 to 4 the condition keeps 2, 3 and 4, and the limit then cuts that list. An int 2 leaves
// [2, 3], 0 still lets one element through, true acts as 1, and the double 2.0 has no effect, so
// all three are returned.
TEST(ExprFilterMapReduce, Table) {
  // $reduce evaluates its body once per element with "value" holding the previous result: starting
  // from [0], putting each element in front gives [1, 0], [2, 1, 0], then [3, 2, 1, 0]. A null
  // input returns null before initialValue is evaluated, so the unbound variable there raises
  // nothing. An absent 'cond' is an error, while a 'cond' that evaluates to missing merely rejects
  // the element.
  run_cases({
      {R"({"$filter": {"input": [1, 2, 3, 4], "cond": {"$gt": ["$$this", 1]}, "limit": 2}})",
       "[2, 3]"},
      {R"({"$filter": {"input": [1, 2, 3, 4], "cond": {"$gt": ["$$this", 1]}, "limit": 0}})",
       "[2]"},
      {R"({"$filter": {"input": [1, 2, 3, 4], "cond": {"$gt": ["$$this", 1]}, "limit": 2.0}})",
       "[2, 3, 4]"},
      {R"({"$filter": {"input": [1, 2, 3, 4], "cond": {"$gt": ["$$this", 1]}, "limit": true}})",
       "[2]"},
      {R"({"$filter": {"input": [1, 2, 3], "as": "n", "cond": {"$ne": ["$$n", 2]}}})", "[1, 3]"},
      {R"({"$filter": {"input": [1, 2], "as": 5, "cond": true}})", "BARE"},
      {R"({"$filter": {"input": "x", "cond": true}})", "BARE"},
      {R"({"$filter": {"input": null, "cond": true}})", "null"},
      {R"({"$filter": {"input": [1, 2]}})", "ERR 28650 Missing 'cond' parameter to $filter"},
      {R"({"$filter": {"input": [1, 2], "cond": "$missing"}})", "[]"},
      {R"({"$filter": [1]})", "BARE"},
      {R"({"$map": {"input": [1, 2], "as": "x", "in": "$$x"}})", "[1, 2]"},
      {R"({"$map": {"input": [1, 2]}})", "ERR 16882 Missing 'in' parameter to $map"},
      {R"({"$map": {"input": [1, 2], "in": "$missing"}})", "[null, null]"},
      {R"({"$map": {"input": "$a", "in": {"$size": "$$this"}}})", "[1, 0]", R"({"a": [[1], []]})"},
      {R"({"$map": {"input": "$missing", "in": 1}})", "null"},
      {R"({"$map": {"input": 5, "in": 1}})", "BARE"},
      {R"({"$reduce": {"input": [1, 2, 3], "initialValue": [0],
                       "in": {"$concatArrays": [["$$this"], "$$value"]}}})",
       "[3, 2, 1, 0]"},
      {R"({"$reduce": {"input": [1, 2, 3], "initialValue": 0,
                       "in": {"$add": ["$$value", "$$this"]}}})",
       "6"},
      {R"({"$map": {"input": "$a", "as": "n", "in": {"$multiply": ["$$n", 10]}}})", "[10, 20]",
       R"({"a": [1, 2]})"},
      {R"({"$reduce": {"input": [], "initialValue": 7, "in": 1}})", "7"},
      {R"({"$reduce": {"input": null, "initialValue": "$$unbound", "in": 1}})", "null"},
      {R"({"$reduce": {"input": [[1], [2, 3]], "initialValue": [],
                       "in": {"$concatArrays": ["$$value", "$$this"]}}})",
       "[1, 2, 3]"},
      {R"({"$reduce": {"input": [1, 2], "initialValue": 0}})",
       "ERR 40079 $reduce requires 'in' to be specified"},
      {R"({"$reduce": {"input": true, "initialValue": 0, "in": 1}})", "BARE"},
      {R"({"$reduce": {"input": [1, 2], "initialValue": 0, "in": "$missing"}})", "null"},
      // An error inside ends the operator with it.
      {R"({"$map": {"input": [1, "x"], "in": {"$size": "$$this"}}})",
       "ERR 17124 The argument to $size must be an array, but was of type: int"},
  });
}

// A name bound by one of these operators is seen only inside its own
// sub-expression; outside it, the enclosing binding holds again.
TEST(ExprFilterMapReduce, BindingsStayInside) {
  // In the $let rows the outer variable is read in a later array element, after the operator has
  // finished. A binding left behind would show there: the first row would end in 6, the last
  // element mapped, instead of 1. The $reduce row checks both of its names at once, since it binds
  // "value" as well as "this".
  run_cases({
      {R"({"$let": {"vars": {"x": 1},
                    "in": [{"$map": {"input": [5, 6], "as": "x", "in": "$$x"}}, "$$x"]}})",
       "[[5, 6], 1]"},
      {R"({"$let": {"vars": {"this": "outer"},
                    "in": [{"$filter": {"input": [1, 2], "cond": true}}, "$$this"]}})",
       "[[1, 2], \"outer\"]"},
      {R"({"$let": {"vars": {"value": 0, "this": 0},
                    "in": [{"$reduce": {"input": [1, 2], "initialValue": [],
                                        "in": {"$concatArrays": ["$$value", ["$$this"]]}}},
                           "$$value", "$$this"]}})",
       "[[1, 2], 0, 0]"},
      // Nested: the inner $map rebinds "this"; the outer element is reached
      // through its own name.
      {R"({"$map": {"input": [1, 2], "as": "o",
                    "in": {"$map": {"input": [10], "in": ["$$this", "$$o"]}}}})",
       "[[[10, 1]], [[10, 2]]]"},
      // The variable is unbound after the operator.
      {R"([{"$map": {"input": [1], "as": "y", "in": "$$y"}}, "$$y"])", "BARE"},
  });
}

// By default $zip stops at the shortest input. With useLongestLength the gap is filled from the
// entry of 'defaults' at the position of the input that ran out: the second input lacks an
// element, so "b" is used and not "a". A null 'inputs' gives null, but a null inside the list is a
// bare error.
TEST(ExprZipSortArray, Table) {
  // Sorting is stable. In the four-document row the two with a 1 and b 1 tie and keep their input
  // order, i 1 before i 3; the two with a 2 are then ordered by b descending, 5 before 1. Elements
  // without the sort field, even a plain 0, come before those that have it, and an empty sort
  // document leaves the order alone. Mixed types sort as null, number, string.
  run_cases({
      {R"({"$zip": {"inputs": [[1, 2], [3]]}})", "[[1, 3]]"},
      {R"({"$zip": {"inputs": [[1, 2], [3]], "useLongestLength": true}})", "[[1, 3], [2, null]]"},
      {R"({"$zip": {"inputs": [[1, 2], [3]], "useLongestLength": true, "defaults": ["a", "b"]}})",
       "[[1, 3], [2, \"b\"]]"},
      {R"({"$zip": {"inputs": [[1, 2], [3]], "useLongestLength": true, "defaults": 0}})",
       "[[1, 3], [2, null]]"},
      {R"({"$zip": {"inputs": [[1, 2], [3]], "defaults": 5}})", "BARE"},
      {R"({"$zip": {"inputs": [[1, 2], null]}})", "BARE"},
      {R"({"$zip": {"inputs": null}})", "null"},
      {R"({"$zip": {"inputs": []}})", "ERR 34465 $zip requires at least one input array"},
      {R"({"$zip": {"inputs": "$none"}})", "null"},
      {R"({"$zip": {"inputs": "$a"}})", "[[1, 3], [2, 4]]", R"({"a": [[1, 2], [3, 4]]})"},
      {R"({"$zip": {"useLongestLength": true}})",
       "ERR 34465 $zip requires at least one input array"},
      {R"({"$sortArray": {"input": [3, 1, 2], "sortBy": 1}})", "[1, 2, 3]"},
      {R"({"$sortArray": {"input": [3, 1, 2], "sortBy": -1}})", "[3, 2, 1]"},
      {R"({"$sortArray": {"input": [3, 1, 2], "sortBy": 2}})", "[1, 2, 3]"},
      {R"({"$sortArray": {"input": [3, 1, 2], "sortBy": 1.0}})", "BARE"},
      {R"({"$sortArray": {"input": [3, "a", null], "sortBy": 1}})", "[null, 3, \"a\"]"},
      {R"({"$sortArray": {"input": null, "sortBy": 1}})", "null"},
      {R"({"$sortArray": {"input": "x", "sortBy": 1}})", "BARE"},
      {R"({"$sortArray": {"input": [1]}})",
       "ERR 2942503 $sortArray requires 'sortBy' to be specified"},
      {R"({"$sortArray": {"input": [{"a": 2, "b": 1, "i": 0}, {"a": 1, "b": 1, "i": 1},
                                     {"a": 2, "b": 5, "i": 2}, {"a": 1, "b": 1, "i": 3}],
                           "sortBy": {"a": 1, "b": -1}}})",
       R"([{"a": 1, "b": 1, "i": 1}, {"a": 1, "b": 1, "i": 3},
           {"a": 2, "b": 5, "i": 2}, {"a": 2, "b": 1, "i": 0}])"},
      {R"({"$sortArray": {"input": [{"a": 1}, {"b": 1}, 0], "sortBy": {"a": 1}}})",
       R"([{"b": 1}, 0, {"a": 1}])"},
      {R"({"$sortArray": {"input": [{"a": 2}, {"a": 1}], "sortBy": {}}})",
       R"([{"a": 2}, {"a": 1}])"},
      {R"({"$sortArray": {"input": [{"a": {"$dbPointer": "n"}}], "sortBy": {"a": 1}}})", "BARE"},
  });
}

// $setUnion and $setIntersection return sorted results without duplicates, but $setDifference
// keeps the order of its first operand: [3, 1, 3, 2] without 2 gives [3, 1]. Union and
// intersection match numbers by value across types, whereas $setEquals tells 1 from 1.0.
TEST(ExprSets, Table) {
  // Operands are judged from left to right: in [[1], "x", null] the string raises its error before
  // the null could turn the result into null. For the two element tests 0, null and false count as
  // false, while an empty string and an empty array count as true. An empty operand makes
  // $anyElementTrue false and $allElementsTrue true.
  run_cases({
      {R"({"$setUnion": [[3, 1], [2, 1.0]]})", "[1, 2, 3]"},
      {R"({"$setUnion": [[1], null]})", "null"},
      {R"({"$setUnion": []})", "[]"},
      {R"({"$setUnion": [[1], "x", null]})",
       "ERR 17043 All operands of $setUnion must be arrays. One argument is of type: string"},
      {R"({"$setUnion": "x"})",
       "ERR 17043 All operands of $setUnion must be arrays. One argument is of type: string"},
      {R"({"$setIntersection": [[1, 2, 2, 3], [2, 3, 4]]})", "[2, 3]"},
      {R"({"$setIntersection": [["b", "a", "a"]]})", "[\"a\", \"b\"]"},
      {R"({"$setIntersection": []})", "[]"},
      {R"({"$setIntersection": [[1, 2], [2.0, 1], [{"$numberLong": "2"}]]})", "[2]"},
      {R"({"$setIntersection": [[1], 5]})",
       "ERR 17047 All operands of $setIntersection must be arrays. One argument is of type: int"},
      {R"({"$setDifference": [[3, 1, 3, 2], [2]]})", "[3, 1]"},
      {R"({"$setDifference": [null, [1]]})", "null"},
      {R"({"$setDifference": [[1], [1], [1]]})", "BARE"},
      {R"({"$setDifference": ["x", [1]]})",
       "ERR 17048 both operands of $setDifference must be arrays. First argument is of type: "
       "string"},
      {R"({"$setDifference": [[1], 2]})",
       "ERR 17049 both operands of $setDifference must be arrays. Second argument is of type: "
       "int"},
      {R"({"$setEquals": [[1, 2], [2, 1, 1]]})", "true"},
      {R"({"$setEquals": [[1], [1.0]]})", "false"},
      {R"({"$setEquals": [[1, 2], [1, 2], [2]]})", "false"},
      {R"({"$setEquals": [[1]]})", "ERR 17045 $setEquals needs at least two arguments had: 1"},
      {R"({"$setEquals": [[1], null]})",
       "ERR 5887502 All operands of $setEquals must be arrays. 2-th argument is of type: null"},
      {R"({"$setIsSubset": [[], [1]]})", "true"},
      {R"({"$setIsSubset": [[1, 1], [1]]})", "true"},
      {R"({"$setIsSubset": [[1, 2], [1]]})", "false"},
      {R"({"$setIsSubset": [[1], null]})",
       "ERR 17042 both operands of $setIsSubset must be arrays. Second argument is of type: null"},
      {R"({"$setIsSubset": [5, [1]]})",
       "ERR 17046 both operands of $setIsSubset must be arrays. First argument is of type: int"},
      {R"({"$setIsSubset": [[1]]})", "BARE"},
      {R"({"$setUnion": [[{"$dbPointer": "n"}]]})", "BARE"},
      {R"({"$anyElementTrue": [[0, null, false]]})", "false"},
      {R"({"$anyElementTrue": [[]]})", "false"},
      {R"({"$anyElementTrue": [[0, "x"]]})", "true"},
      {R"({"$allElementsTrue": [[]]})", "true"},
      {R"({"$allElementsTrue": [[1, "", []]]})", "true"},
      {R"({"$allElementsTrue": [[1, 0]]})", "false"},
      {R"({"$allElementsTrue": null})",
       "ERR 17040 $allElementsTrue's argument must be an array, but is null"},
      {R"({"$anyElementTrue": "$missing"})",
       "ERR 17041 $anyElementTrue's argument must be an array, but is missing"},
  });
}

// Of equal values the one that came first is kept: the int32 1, not 1.0.
TEST(ExprSets, UnionKeepsTheFirstOfEqualValues) {
  // The table compares printed text, so this test asks the value for its type. The result is
  // sorted, which puts the merged 1 at index 0; it must be the int32 from the first operand, not
  // the double from the second.
  const BsonDocument empty;
  auto r = eval(J(R"({"$setUnion": [[3, 1], [2, 1.0]]})"), EvalContext{empty, empty});
  ASSERT_TRUE(r);
  // Guards the index below: with fewer elements, reading position 0 could go out of bounds.
  ASSERT_EQ(r->as_array().size(), 3u);
  EXPECT_TRUE(r->as_array()[0].is_int32());
}

// Null and missing part ways here. $getField on a null input gives null, while a missing input or
// an absent name gives missing, which field() makes visible. $setField removes the field when its
// value is missing or $$REMOVE, and otherwise replaces it in place or appends it. $mergeObjects
// turns null or missing into an empty object. The $literal wrappers keep names such as "$x" from
// being read as paths.
TEST(ExprObjects, Table) {
  // The sizes follow the BSON encoding. An empty document takes 5 bytes: a 4-byte length and a
  // closing zero. {"a": 1} adds a type byte, the name with its zero byte and a 4-byte int32, 1 + 2
  // + 4, which makes 12. $binarySize counts UTF-8 bytes, not characters, so "é" is 2. In
  // $arrayToObject a later entry for the same key overwrites the earlier one: "a" ends as 2.
  run_cases({
      {R"({"$mergeObjects": [{"a": 1, "b": 2}, {"b": 3, "c": 4}]})", R"({"a": 1, "b": 3, "c": 4})"},
      {R"({"$mergeObjects": null})", "{}"},
      {R"({"$mergeObjects": "$missing"})", "{}"},
      {R"({"$mergeObjects": "$docs"})", R"({"a": 1, "b": 2})", R"({"docs": [{"a": 1}, {"b": 2}]})"},
      {R"({"$mergeObjects": 5})",
       "ERR 40400 $mergeObjects requires object inputs, but input 5 is of type int"},
      {R"({"$mergeObjects": [{"a": 1}, "x"]})",
       "ERR 40400 $mergeObjects requires object inputs, but input \"x\" is of type string"},
      {R"({"$getField": "a.b"})", "7", R"({"a.b": 7, "a": {"b": 8}})"},
      {R"({"$getField": {"field": {"$literal": "$x"}, "input": {"$literal": {"$x": 3}}}})", "3"},
      {R"({"$getField": {"field": "a", "input": null}})", "null"},
      {R"({"$getField": {"field": "a", "input": "$sub"}})", "2", R"({"sub": {"a": 2}})"},
      {R"({"$getField": {"field": "a", "input": "$sub"}})", "null", R"({"sub": 5})"},
      {field(R"({"$getField": {"field": "a", "input": "$missing"}})"), "{}"},
      {field(R"({"$getField": "nope"})"), "{}"},
      {R"({"$getField": {"field": "a"}})",
       "ERR 3041703 $getField requires 'input' to be specified"},
      {R"({"$getField": {"input": {}}})", "ERR 3041702 $getField requires 'field' to be specified"},
      {R"({"$getField": {"field": 5, "input": {}}})",
       "ERR 3041704 $getField requires 'field' to evaluate to type String, but got int"},
      {R"({"$getField": 5})",
       "ERR 3041704 $getField requires 'field' to evaluate to type String, but got int"},
      {R"({"$setField": {"field": "a", "input": {"a": 1, "b": 2}, "value": 9}})",
       R"({"a": 9, "b": 2})"},
      {R"({"$setField": {"field": "a", "input": {"a": 1, "b": 2}, "value": "$$REMOVE"}})",
       R"({"b": 2})"},
      {R"({"$setField": {"field": "c", "input": {"a": 1, "b": 2}, "value": 9}})",
       R"({"a": 1, "b": 2, "c": 9})"},
      {R"({"$setField": {"field": "a.b", "input": {}, "value": "$missing"}})", "{}"},
      {R"({"$setField": {"field": "a", "input": null, "value": 9}})", "null"},
      {R"({"$setField": {"field": 1, "input": {}, "value": 9}})", "BARE"},
      {R"({"$setField": {"field": "a", "input": 5, "value": 9}})", "BARE"},
      {R"({"$setField": {"field": "a", "input": {}}})",
       "ERR 4161103 $setField requires 'value' to be specified"},
      {R"({"$unsetField": {"field": "a", "input": {"a": 1, "b": 2}}})", R"({"b": 2})"},
      {R"({"$unsetField": {"field": "c", "input": {"a": 1, "b": 2}}})", R"({"a": 1, "b": 2})"},
      // The name is literal: a dotted name is one field, not a path.
      {R"({"$unsetField": {"field": "a.b", "input": {"$literal": {"a.b": 1, "a": {"b": 2}}}}})",
       R"({"a": {"b": 2}})"},
      {R"({"$unsetField": {"field": {"$literal": "$x"}, "input": {"$literal": {"$x": 1, "y": 2}}}})",
       R"({"y": 2})"},
      {R"({"$unsetField": {"field": "a", "input": "$$ROOT"}})", R"({"b": 2})",
       R"({"a": 1, "b": 2})"},
      {R"({"$unsetField": {"field": "a", "input": null}})", "null"},
      {R"({"$unsetField": {"field": "a", "input": "$missing"}})", "null"},
      {R"({"$unsetField": {"field": 1, "input": {}}})", "BARE"},
      {R"({"$unsetField": {"field": "a", "input": 5}})", "BARE"},
      {R"({"$unsetField": "a"})", "BARE"},
      {R"({"$unsetField": {"input": {}}})",
       "ERR 4161102 $unsetField requires 'field' to be specified"},
      {R"({"$unsetField": {"field": "a"}})",
       "ERR 4161109 $unsetField requires 'input' to be specified"},
      {R"({"$arrayToObject": [[["a", 1], {"k": "a", "v": 2}, ["b", 3]]]})", R"({"a": 2, "b": 3})"},
      {R"({"$arrayToObject": [[]]})", "{}"},
      {R"({"$arrayToObject": {"$literal": [{"k": "$x.y", "v": 1, "z": 0}]}})", R"({"$x.y": 1})"},
      {R"({"$arrayToObject": null})", "null"},
      {R"({"$arrayToObject": [[["a"]]]})",
       "ERR 40398 Unrecognised input type format for $arrayToObject: array"},
      {R"({"$arrayToObject": [[5]]})",
       "ERR 40398 Unrecognised input type format for $arrayToObject: int"},
      {R"({"$arrayToObject": "x"})",
       "ERR 40386 $arrayToObject requires an array input, found: string"},
      {R"({"$arrayToObject": [[[1, 2]]]})", "BARE"},
      {R"({"$arrayToObject": [[{"k": "a"}]]})", "BARE"},
      {R"({"$objectToArray": {"$literal": {"a": 1, "b": "x"}}})",
       R"([{"k": "a", "v": 1}, {"k": "b", "v": "x"}])"},
      {R"({"$objectToArray": "$missing"})", "null"},
      {R"({"$objectToArray": [1]})",
       "ERR 40390 $objectToArray requires a document input, found: int"},
      {R"({"$bsonSize": {"$literal": {}}})", "5"},
      {R"({"$bsonSize": "$$ROOT"})", "12", R"({"a": 1})"},
      {R"({"$bsonSize": null})", "null"},
      {R"({"$bsonSize": "x"})", "ERR 31393 $bsonSize requires a document input, found: string"},
      {R"({"$binarySize": "abc"})", "3"},
      {R"({"$binarySize": "é"})", "2"},
      {R"({"$binarySize": null})", "null"},
      {R"({"$binarySize": 1})",
       "ERR 51276 $binarySize requires a string or BinData argument, found: int"},
  });
}

TEST(ExprObjects, MergeKeepsTheFirstPlaceOfAReplacedField) {
  const BsonDocument empty;
  auto r = eval(J(R"({"$mergeObjects": [{"a": 1, "b": 2}, {"b": 3, "c": 4}]})"),
                EvalContext{empty, empty});
  ASSERT_TRUE(r);
  // Field "b" is in both inputs. It stays at position 1, where the first document put it, and only
  // its value is taken from the second, so "c" is appended after it.
  EXPECT_EQ(r->as_document().at(1).first, "b");
  EXPECT_EQ(r->as_document().at(1).second, BsonValue(int32_t{3}));
}

TEST(ExprObjects, BinarySizeOfBinData) {
  // The document is built directly so that it holds a binary value with a known payload of 16
  // bytes. The expected 16 counts the payload alone, without its length prefix or subtype byte.
  const BsonDocument doc{{"b", BsonBinary{0, std::string(16, 'x')}}};
  const BsonDocument empty;
  EXPECT_EQ(outcome(eval(J(R"({"$binarySize": "$b"})"), EvalContext{doc, empty})), "16");
}

// Names that a document cannot carry are declined rather than built.
TEST(ExprObjects, NamesWithANulAreDeclined) {
  // The explicit length of 3 matters: without it the string would end at the NUL and become "a", a
  // perfectly good name, and both checks would lose their point. BSON stores field names as
  // NUL-terminated strings, so such a name cannot be written.
  const BsonDocument vars{{"k", std::string("a\0b", 3)}};
  const BsonDocument empty;
  EXPECT_EQ(outcome(eval(J(R"({"$arrayToObject": [[["$$k", 1]]]})"), EvalContext{empty, vars})),
            "BARE");
  // The same name now arrives through $setField, which adds the field to an empty object rather
  // than building one from pairs, so both ways of naming a field at run time are covered.
  EXPECT_EQ(outcome(eval(J(R"({"$setField": {"field": "$$k", "input": {}, "value": 1}})"),
                         EvalContext{empty, vars})),
            "BARE");
}

// Values built from client input stay within a document's size and depth.
TEST(ExprGrowthGuard, Table) {
  // A named variable because the Case only keeps a view of it. The long string makes size the
  // limit that is reached: after 13 doublings 8192 copies hold 32,768,000 bytes of text, past the
  // maximum, while the nesting is still far below 200.
  const std::string kLongString = "{\"s\": \"" + std::string(4000, 'x') + "\"}";
  // The rows reach the limits by different routes. Doubling [1] would give 4,194,304 int32 values
  // by the 22nd step, whose 4-byte payloads alone make 16,777,216 bytes. Wrapping one value 1000
  // times stays small in bytes, so there the depth limit answers. In the $map and $zip rows each
  // input is acceptable alone and only the sum is too large: for $zip, 100000 rows pass the limit
  // at about 168 bytes a row.
  run_cases({
      // Doubles an array 64 times: refused once past the size limit, long
      // before memory runs out.
      {R"({"$reduce": {"input": {"$range": [0, 64]}, "initialValue": [1],
                       "in": {"$concatArrays": ["$$value", "$$value"]}}})",
       "ERR 10334 $concatArrays result exceeds the maximum document size of 16777216 bytes"},
      // The same doubling through an array literal, which no operator of its
      // own measures: $reduce measures each step.
      {R"({"$reduce": {"input": {"$range": [0, 64]}, "initialValue": "$s",
                       "in": ["$$value", "$$value"]}})",
       "ERR 10334 $reduce result exceeds the maximum document size of 16777216 bytes", kLongString},
      {R"({"$reduce": {"input": {"$range": [0, 1000]}, "initialValue": 1, "in": ["$$value"]}})",
       "ERR 10334 $reduce result exceeds the maximum nesting depth of 200"},
      {R"({"$map": {"input": {"$range": [0, 100000]}, "in": {"$range": [0, 100000]}}})",
       "ERR 10334 $map result exceeds the maximum document size of 16777216 bytes"},
      {R"({"$zip": {"inputs": [{"$range": [0, 100000]}, []], "useLongestLength": true,
                    "defaults": [0, {"$literal": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}]}})",
       "ERR 10334 $zip result exceeds the maximum document size of 16777216 bytes"},
  });
}

// A result just inside the limit is still built: 100000 strings of 140
// bytes, about 15 MB once encoded.
TEST(ExprGrowthGuard, FifteenMegabytesStillWork) {
  const BsonDocument empty;
  // The string is bound as a variable, so the expression stays short and the size comes from
  // repeating it. In BSON an element takes a type byte, its index as text with a zero byte, a
  // 4-byte length and the 140 bytes with their zero: 147 plus one to five digits, about 15.19
  // million bytes for the whole array.
  const BsonDocument vars{{"s", std::string(140, 'x')}};
  auto r = eval(J(R"({"$map": {"input": {"$range": [0, 100000]}, "in": "$$s"}})"),
                EvalContext{empty, vars});
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_EQ(r->as_array().size(), 100000u);
  // Moves the array out of r, so r must not be read for its contents after this point; its size is
  // checked above for that reason. The wrapping document also serves as the input of the second
  // evaluation.
  const BsonDocument wrapped{{"r", std::move(*r)}};
  const size_t size = encode_document(wrapped).size();
  // Both bounds are needed. The lower one proves that the result really is large, so the test
  // would notice if it stopped coming near the limit; the upper one is the maximum document size
  // itself.
  EXPECT_GT(size, 15'000'000u);
  EXPECT_LE(size, 16'777'216u);
  // Feeds the large array back in through a field path and appends one short string. The result is
  // still under the limit, so the size check of $concatArrays has to let it through, with 100001
  // elements.
  auto doubled = eval(J(R"({"$concatArrays": ["$r", ["y"]]})"), EvalContext{wrapped, empty});
  ASSERT_TRUE(doubled) << outcome(doubled);
  EXPECT_EQ(doubled->as_array().size(), 100001u);
}

}  // namespace
}  // namespace morvalen_core::expressions
