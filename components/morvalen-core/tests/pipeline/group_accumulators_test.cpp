// The selecting accumulators of `$group`: n-element, top/bottom, and
// `$percentile` / `$median` with the check of their specification.
#include <gtest/gtest.h>

#include <span>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/group.h"

namespace morvalen_core::group {
namespace {

using testjson::J;

// The single group's "v" as debug text, or "ERR <code>: <message>".
std::string over(std::string_view docs, std::string_view acc) {
  std::vector<BsonDocument> in;
  const BsonValue all = J(docs);
  for (const BsonValue& v : all.as_array()) in.push_back(v.as_document());
  // Splices the accumulator text in as the value of "v". The null `_id` puts all documents into
  // one group, so there is one result to read.
  const BsonValue stage =
      J(std::string(R"([{"$group": {"_id": null, "v": )") + std::string(acc) + "}}]");
  auto out = aggregate::apply_pipeline(std::move(in), stage.as_array(), BsonDocument{});
  // A bare refusal has code 0 and an empty message, so it comes out as "ERR 0: ";
  // `run_value_cases` relies on that exact text.
  if (!out) {
    return "ERR " + std::to_string(out.error().code()) + ": " + std::string(out.error().message());
  }
  // Without input documents there is no group, even for a null `_id`, and `front()` below needs at
  // least one.
  if (out->empty()) return "NO GROUP";
  return debug_string(*out->front().get("v"));
}

// Results are values picked from the sorted numeric input, not averages: the median of 1, 2, 3, 4
// is 2.0, not 2.5. They are doubles even for integer input. `$percentile` returns one entry for
// each p, in the order and with the repeats given; when no number is left, `$median` gives null
// and `$percentile` an array of nulls of the same length as p.
TEST(PercentileAccumulator, Values) {
  struct Case {
    const char* docs;
    const char* acc;
    const char* expected;
  };
  const Case cases[] = {
      {R"([{"x":1},{"x":2},{"x":3},{"x":4}])",
       R"({"$median":{"input":"$x","method":"approximate"}})", "2.0"},
      {R"([{"x":4},{"x":1},{"x":3}])", R"({"$median":{"input":"$x","method":"approximate"}})",
       "3.0"},
      {R"([{"x":"a"},{"y":1}])", R"({"$median":{"input":"$x","method":"approximate"}})", "null"},
      {R"([{"x":10},{"x":20},{"x":30}])",
       R"({"$percentile":{"input":"$x","p":[0,0.5,1],"method":"approximate"}})",
       "[10.0, 20.0, 30.0]"},
      {R"([{"x":30},{"x":10},{"x":20}])",
       R"({"$percentile":{"input":"$x","p":[0.5,0.5],"method":"approximate"}})", "[20.0, 20.0]"},
      {R"([{"x":"s"}])", R"({"$percentile":{"input":"$x","p":[0,0.5,1],"method":"approximate"}})",
       "[null, null, null]"},
      // Strings, nulls, booleans and NaN are skipped; int64, Decimal128 and
      // infinities are converted and kept.
      {R"([{"x":true},{"x":null},{"x":{"$numberDouble":"NaN"}},{"x":{"$numberLong":"5"}},
          {"x":{"$numberDecimal":"1.5"}},{"x":{"$numberDouble":"-Infinity"}}])",
       R"({"$percentile":{"input":"$x","p":[0,1],"method":"approximate"}})", "[-Infinity, 5.0]"},
      // An empty input raises nothing, even for a bad specification.
      {"[]", R"({"$median":[1]})", "NO GROUP"},
  };
  for (const Case& c : cases) EXPECT_EQ(over(c.docs, c.acc), c.expected) << c.acc;
}

TEST(PercentileAccumulator, SpecificationErrors) {
  // Shared start of the three p errors; the offending value follows it. 7750301 means p is not an
  // array or is empty, 7750302 that an element is of an unaccepted type (a string, but also a
  // Decimal128), and 7750303 that a number is outside 0 to 1 or is NaN.
  const std::string bad =
      "The $percentile 'p' field must be an array of numbers from [0.0, 1.0], "
      "but found: ";
  struct Case {
    const char* acc;
    // An owning string, because some rows are built by concatenation and a pointer into such a
    // temporary would dangle.
    std::string expected;
  };
  // An array in place of the specification gives 40237 whether it is empty or has one element,
  // while other non-objects give a code that differs between the two accumulators. An unknown
  // field is reported ahead of missing ones: the "zz" row also lacks p and method, yet yields
  // 40415. The method name is case-sensitive, and a method of the wrong type gets the same error
  // as a wrong name.
  const Case cases[] = {
      {R"({"$median":[1]})", "ERR 40237: The $median accumulator is a unary operator"},
      {R"({"$percentile":[]})", "ERR 40237: The $percentile accumulator is a unary operator"},
      {R"({"$median":5})", "ERR 7436100: specification must be an object; found $median: 5"},
      {R"({"$percentile":"x"})",
       "ERR 7436200: specification must be an object; found $percentile: \"x\""},
      {R"({"$median":{"input":"$x","p":[0.5],"method":"approximate"}})",
       "ERR 40415: BSON field '$median.p' is an unknown field."},
      // The first field in document order decides.
      {R"({"$percentile":{"zz":1,"input":"$x"}})",
       "ERR 40415: BSON field '$percentile.zz' is an unknown field."},
      {R"({"$median":{"method":"approximate"}})",
       "ERR 40414: BSON field '$median.input' is missing but a required field"},
      {R"({"$percentile":{"input":"$x","method":"approximate"}})",
       "ERR 40414: BSON field '$percentile.p' is missing but a required field"},
      {R"({"$percentile":{"input":"$x","p":[0.5]}})",
       "ERR 40414: BSON field '$percentile.method' is missing but a required field"},
      {R"({"$percentile":{"input":"$x","p":0.5,"method":"approximate"}})",
       "ERR 7750301: " + bad + "0.5"},
      {R"({"$percentile":{"input":"$x","p":[],"method":"approximate"}})",
       "ERR 7750301: " + bad + "[]"},
      {R"({"$percentile":{"input":"$x","p":["a"],"method":"approximate"}})",
       "ERR 7750302: " + bad + "\"a\""},
      {R"({"$percentile":{"input":"$x","p":[{"$numberDecimal":"0.5"}],"method":"approximate"}})",
       "ERR 7750302: " + bad + "0.5"},
      {R"({"$percentile":{"input":"$x","p":[1.5],"method":"approximate"}})",
       "ERR 7750303: " + bad + "1.5"},
      {R"({"$percentile":{"input":"$x","p":[{"$numberDouble":"NaN"}],"method":"approximate"}})",
       "ERR 7750303: " + bad + "nan"},
      {R"({"$percentile":{"input":"$x","p":[-1],"method":"approximate"}})",
       "ERR 7750303: " + bad + "-1"},
      {R"({"$median":{"input":"$x","method":"Approximate"}})",
       "ERR 2: Currently only 'approximate' can be used as a percentile 'method'."},
      {R"({"$median":{"input":"$x","method":1}})",
       "ERR 2: Currently only 'approximate' can be used as a percentile 'method'."},
  };
  // One document is needed for these errors to appear, since an empty input raises nothing.
  for (const Case& c : cases) EXPECT_EQ(over(R"([{"x":1}])", c.acc), c.expected) << c.acc;
}

// Declared outside the tests because the n-element and top/bottom tables share it and its runner.
struct ValueCase {
  const char* docs;
  const char* acc;
  const char* expected;  // "BARE" for the bare signal
};

void run_value_cases(std::span<const ValueCase> cases) {
  for (const ValueCase& c : cases) {
    const std::string got = over(c.docs, c.acc);
    // The `string_view` makes this a comparison of characters; comparing two `const char*` would
    // compare addresses. "BARE" is then swapped for the text that `over` produces for a bare
    // refusal.
    EXPECT_EQ(got, std::string_view(c.expected) == "BARE" ? "ERR 0: " : c.expected) << c.acc;
  }
}

// `$firstN` and `$lastN` count nulls as values, while `$maxN` and `$minN` drop them, so `$minN`
// with n = 5 returns just [5, 7]. n may be a double if it is whole and positive: 2.0 passes, while
// 2.5, 0, -1, NaN and the string "2" are refused. With n taken from k = 1, 3, 2, the final 2
// applies and gives [1, 2].
TEST(NElemAccumulator, Table) {
  const char* five = R"([{"x":5},{"x":null},{"x":7}])";
  const ValueCase cases[] = {
      {five, R"({"$firstN":{"n":2,"input":"$x"}})", "[5, null]"},
      {five, R"({"$lastN":{"n":2,"input":"$x"}})", "[null, 7]"},
      {five, R"({"$maxN":{"n":2,"input":"$x"}})", "[7, 5]"},
      {five, R"({"$minN":{"n":5,"input":"$x"}})", "[5, 7]"},
      {five, R"({"$firstN":{"n":2.0,"input":"$x","extra":1}})", "[5, null]"},
      // A missing field is kept as null.
      {R"([{"y":1},{"x":2}])", R"({"$firstN":{"n":2,"input":"$x"}})", "[null, 2]"},
      // The last document's n wins.
      {R"([{"x":1,"k":1},{"x":2,"k":3},{"x":3,"k":2}])", R"({"$firstN":{"n":"$k","input":"$x"}})",
       "[1, 2]"},
      // Equal values keep their input order.
      {R"([{"x":3},{"x":3.0},{"x":1}])", R"({"$maxN":{"n":2,"input":"$x"}})", "[3, 3.0]"},
      {five, R"({"$firstN":{"n":2.5,"input":"$x"}})", "BARE"},
      {five, R"({"$firstN":{"n":0,"input":"$x"}})", "BARE"},
      {five, R"({"$lastN":{"n":-1,"input":"$x"}})", "BARE"},
      {five, R"({"$maxN":{"n":"2","input":"$x"}})", "BARE"},
      {five, R"({"$minN":{"n":{"$numberDouble":"NaN"},"input":"$x"}})", "BARE"},
      {five, R"({"$firstN":{"input":"$x"}})", "BARE"},
      {five, R"({"$firstN":{"n":1}})", "BARE"},
      {five, R"({"$firstN":[1]})", "BARE"},
      {R"([{"x":{"$dbPointer":"a"}}])", R"({"$maxN":{"n":1,"input":"$x"}})", "BARE"},
      {"[]", R"({"$firstN":{"n":1,"input":"$x"}})", "NO GROUP"},
  };
  run_value_cases(cases);
}

TEST(TopBottomAccumulator, Table) {
  // The input order B, A, C starts with neither the lowest nor the highest score, so `$top` tells
  // the cases apart: A means ascending, C descending and B unsorted.
  const char* scores = R"([{"s":2,"o":"B"},{"s":1,"o":"A"},{"s":3,"o":"C"}])";
  // The bottom forms take the end of the sorted list without reversing it: ascending A, B, C with
  // n = 2 gives ["B", "C"]. An n larger than the group, such as 9 for three documents, returns
  // them all. n is required by `$topN` and refused by `$top`.
  const ValueCase cases[] = {
      {scores, R"({"$top":{"sortBy":{"s":-1},"output":"$o"}})", R"("C")"},
      {scores, R"({"$top":{"sortBy":{"s":{"$numberLong":"-1"}},"output":"$o"}})", R"("C")"},
      // Only an integer -1 means descending.
      {scores, R"({"$top":{"sortBy":{"s":-1.0},"output":"$o"}})", R"("A")"},
      {scores, R"({"$bottom":{"sortBy":{"s":1},"output":"$o"}})", R"("C")"},
      {scores, R"({"$bottomN":{"n":2,"sortBy":{"s":1},"output":"$o"}})", R"(["B", "C"])"},
      {scores, R"({"$topN":{"n":2,"sortBy":{"s":1},"output":"$o"}})", R"(["A", "B"])"},
      {scores, R"({"$topN":{"n":9,"sortBy":{"s":-1},"output":["$o","$s"]}})",
       R"([["C", 3], ["B", 2], ["A", 1]])"},
      // An empty sortBy keeps input order; a missing key sorts as null.
      {scores, R"({"$top":{"sortBy":{},"output":"$o"}})", R"("B")"},
      {R"([{"s":1,"o":"A"},{"o":"N"}])", R"({"$top":{"sortBy":{"s":1},"output":"$o"}})", R"("N")"},
      // Ties on the first key fall to the second; full ties keep input order.
      {R"([{"a":1,"b":1,"o":"x"},{"a":1,"b":2,"o":"y"},{"a":1,"b":2,"o":"z"}])",
       R"({"$topN":{"n":2,"sortBy":{"a":1,"b":-1},"output":"$o"}})", R"(["y", "z"])"},
      {R"([{"d":{"s":5},"o":1},{"d":{"s":9},"o":2}])",
       R"({"$top":{"sortBy":{"d.s":-1},"output":"$o"}})", "2"},
      {scores, R"({"$top":{"n":1,"sortBy":{"s":1},"output":"$o"}})", "BARE"},
      {scores, R"({"$topN":{"sortBy":{"s":1},"output":"$o"}})", "BARE"},
      {scores, R"({"$topN":{"n":0,"sortBy":{"s":1},"output":"$o"}})", "BARE"},
      {scores, R"({"$top":{"sortBy":1,"output":"$o"}})", "BARE"},
      {scores, R"({"$top":{"sortBy":{"s":1}}})", "BARE"},
      {R"([{"s":{"$dbPointer":"a"},"o":1}])", R"({"$top":{"sortBy":{"s":1},"output":"$o"}})",
       "BARE"},
  };
  run_value_cases(cases);
}

}  // namespace
}  // namespace morvalen_core::group
