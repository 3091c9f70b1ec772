// `$fill` run through the pipeline engine.
#include "morvalen_core/fill.h"

#include <gtest/gtest.h>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"

namespace morvalen_core::fill {
namespace {

using testjson::J;

// Turns the text of a JSON array into pipeline documents, in the order written, for both the input
// and the expected side of a case. The parsed value sits in a named local so that it outlives the
// loop over its elements.
Documents docs_of(std::string_view json_array) {
  Documents out;
  const BsonValue arr = J(json_array);
  for (const BsonValue& v : arr.as_array()) out.push_back(v.as_document());
  return out;
}

// Wraps the documents in one array and prints it, so a single string comparison covers document
// order, field order and number type: 10 and 10.0 print differently, which is why the linear cases
// below spell out their decimals.
std::string render(const Documents& docs) {
  BsonArray a;
  for (const BsonDocument& d : docs) a.emplace_back(d);
  return debug_string(BsonValue(a));
}

struct Case {
  // Shown in failure messages; the refusal loop passes the spec text itself here.
  const char* name;
  const char* docs;
  const char* spec;      // the $fill argument
  const char* expected;  // documents, or nullptr for the bare signal
};

// Runs a pipeline whose sole stage is `$fill` and compares the outcome. It returns void, as
// ASSERT_* needs, and a failed ASSERT leaves just this call, so the caller's loop goes on with the
// next case.
void check(const Case& c) {
  const BsonArray stages{BsonValue(BsonDocument{{"$fill", J(c.spec)}})};
  auto r = aggregate::apply_pipeline(docs_of(c.docs), stages, BsonDocument{});
  if (c.expected == nullptr) {
    // The streamed part is evaluated when the assertion fails, which is when a result exists, so
    // reading `*r` here is valid; the success branch below reads `r.error()` on the same grounds.
    ASSERT_FALSE(r.has_value()) << c.name << ": " << render(*r);
    EXPECT_TRUE(r.error().is_bare()) << c.name;
    return;
  }
  ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
  EXPECT_EQ(render(*r), render(docs_of(c.expected))) << c.name;
}

TEST(Fill, Fillers) {
  // Linear interpolates between the known neighbours on the sort axis: from (0, 0) to (3, 30), x =
  // 1 gives 30 * 1 / 3 = 10.0, a double though both ends are integers. Between dates 1000 and 2000
  // it gives 1333.33, stored as 1333. Along a date axis, 10 of 40 milliseconds towards 8 gives
  // 2.0. The empty `sortBy` in the last case passes because there are no documents; `Refusals`
  // expects the same setting to fail once there are some.
  const Case cases[] = {
      {"value fills missing and null only",
       R"([{"a": null}, {}, {"a": 0}, {"a": false}, {"a": ""}])",
       R"({"output": {"a": {"value": 0}}})",
       R"([{"a": 0}, {"a": 0}, {"a": 0}, {"a": false}, {"a": ""}])"},
      {"a missing value fills nothing", R"([{"a": null}, {}])",
       R"({"output": {"a": {"value": {"$getField": "nope"}}}})", R"([{"a": null}, {}])"},
      {"a method beside value is ignored", R"([{}])",
       R"({"output": {"a": {"value": {"$add": [1, 2]}, "method": "bogus"}}})", R"([{"a": 3}])"},
      {"locf", R"([{"t": 1, "a": "a"}, {"t": 2, "a": null}, {"t": 3}, {"t": 4, "a": "b"},
                   {"t": 5, "a": null}])",
       R"({"sortBy": {"t": 1}, "output": {"a": {"method": "locf"}}})",
       R"([{"t": 1, "a": "a"}, {"t": 2, "a": "a"}, {"t": 3, "a": "a"}, {"t": 4, "a": "b"},
           {"t": 5, "a": "b"}])"},
      {"locf leaves leading gaps", R"([{"t": 1, "a": null}, {"t": 2}, {"t": 3, "a": 1}])",
       R"({"sortBy": {"t": 1}, "output": {"a": {"method": "locf"}}})",
       R"([{"t": 1, "a": null}, {"t": 2}, {"t": 3, "a": 1}])"},
      {"linear", R"([{"x": 3, "y": 30}, {"x": 1}, {"x": 0, "y": 0}, {"x": 2, "y": null}])",
       R"({"sortBy": {"x": 1}, "output": {"y": {"method": "linear"}}})",
       R"([{"x": 0, "y": 0}, {"x": 1, "y": 10.0}, {"x": 2, "y": 20.0}, {"x": 3, "y": 30}])"},
      {"linear between dates gives dates",
       R"([{"x": 0, "y": {"$date": 1000}}, {"x": 1}, {"x": 3, "y": {"$date": 2000}}])",
       R"({"sortBy": {"x": 1}, "output": {"y": {"method": "linear"}}})",
       R"([{"x": 0, "y": {"$date": 1000}}, {"x": 1, "y": {"$date": 1333}},
           {"x": 3, "y": {"$date": 2000}}])"},
      {"linear along a date axis",
       R"([{"x": {"$date": 0}, "y": 0}, {"x": {"$date": 10}}, {"x": {"$date": 40}, "y": 8}])",
       R"({"sortBy": {"x": 1}, "output": {"y": {"method": "linear"}}})",
       R"([{"x": {"$date": 0}, "y": 0}, {"x": {"$date": 10}, "y": 2.0},
           {"x": {"$date": 40}, "y": 8}])"},
      {"a later filler sees the earlier one", R"([{"t": 1, "a": 4}, {"t": 2}])",
       R"({"sortBy": {"t": 1}, "output": {"a": {"method": "locf"}, "b": {"value": "$a"}}})",
       R"([{"t": 1, "a": 4, "b": 4}, {"t": 2, "a": 4, "b": 4}])"},
      {"no partition and no sort keeps the order", R"([{"a": 2}, {}, {"a": 1}])",
       R"({"output": {"a": {"value": 9}}})", R"([{"a": 2}, {"a": 9}, {"a": 1}])"},
      {"partitions in order of first appearance, each sorted",
       R"([{"p": "b", "t": 2, "v": 1}, {"p": "a", "t": 2}, {"p": "b", "t": 1, "v": 5},
           {"p": "a", "t": 1, "v": 7}, {"p": "b", "t": 3}])",
       R"({"sortBy": {"t": 1}, "partitionBy": "$p", "output": {"v": {"method": "locf"}}})",
       R"([{"p": "b", "t": 1, "v": 5}, {"p": "b", "t": 2, "v": 1}, {"p": "b", "t": 3, "v": 1},
           {"p": "a", "t": 1, "v": 7}, {"p": "a", "t": 2, "v": 7}])"},
      {"partitionByFields keys by type too",
       R"([{"p": 1, "t": 1, "v": 5}, {"p": 1.0, "t": 2}, {"p": 1, "t": 3}])",
       R"({"sortBy": {"t": 1}, "partitionByFields": ["p"], "output": {"v": {"method": "locf"}}})",
       R"([{"p": 1, "t": 1, "v": 5}, {"p": 1, "t": 3, "v": 5}, {"p": 1.0, "t": 2}])"},
      {"empty input", "[]", R"({"sortBy": {}, "output": {"v": {"method": "linear"}}})", "[]"},
  };
  for (const Case& c : cases) check(c);
}

TEST(Fill, Refusals) {
  // The gap at x = 1 lies between two numbers and could be filled with 2, so each refusal in the
  // first loop comes from the specification and not from the data.
  const char* docs = R"([{"x": 0, "y": 1}, {"x": 1}, {"x": 2, "y": 3}])";
  const char* refused[] = {
      R"({"output": {}})",
      R"({"output": {"y": 1}})",
      R"({"output": {"y": {}}})",
      R"({"sortBy": {"x": 1}, "output": {"y": {"method": "LINEAR"}}})",
      R"({"sortBy": {"x": 1}, "output": {"y": {"method": "nearest"}}})",
      R"({"output": {"y": {"method": "locf"}}})",
      R"({"sortBy": {}, "output": {"y": {"method": "linear"}}})",
      R"({"sortBy": 1, "output": {"y": {"value": 1}}})",
      R"({"partitionBy": "$x", "partitionByFields": ["x"], "output": {"y": {"value": 1}}})",
      R"({"partitionByFields": "x", "output": {"y": {"value": 1}}})",
      R"({"partitionByFields": [1], "output": {"y": {"value": 1}}})",
  };
  for (const char* spec : refused) check({spec, docs, spec, nullptr});
  // Here the specification is valid and the documents are at fault. Neither the duplicate x nor
  // the absent x involves a document lacking y, so the known points are checked as well as the
  // gaps.
  const Case cases[] = {
      {"two values at one x", R"([{"x": 0, "y": 1}, {"x": 0, "y": 3}])",
       R"({"sortBy": {"x": 1}, "output": {"y": {"method": "linear"}}})", nullptr},
      {"a string y", R"([{"x": 0, "y": 1}, {"x": 1}, {"x": 2, "y": "a"}])",
       R"({"sortBy": {"x": 1}, "output": {"y": {"method": "linear"}}})", nullptr},
      {"a listed document without x", R"([{"y": 1}, {"x": 1}, {"x": 2, "y": 3}])",
       R"({"sortBy": {"x": 1}, "output": {"y": {"method": "linear"}}})", nullptr},
  };
  for (const Case& c : cases) check(c);
}

// An error raised while evaluating a filler's expression must reach the caller with its details,
// not be reduced to the bare signal. The document has no y, so the filler runs and divides 1 by z
// = 0.
TEST(Fill, ValueErrorsPassThrough) {
  const BsonArray stages{BsonValue(
      BsonDocument{{"$fill", J(R"({"output": {"y": {"value": {"$divide": [1, "$z"]}}}})")}})};
  auto r = aggregate::apply_pipeline(docs_of(R"([{"z": 0}])"), stages, BsonDocument{});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().is_bare());
}

// Calls `apply_linear` directly, without the pipeline's sort, so the documents are written in x
// order already. Halfway from 0 to 3 is 1.5, which becomes 2 where truncation would give 1. The
// documents are changed in place, and the new y is expected after x.
TEST(Fill, LinearDatesRoundHalvesAwayFromZero) {
  Documents docs =
      docs_of(R"([{"x": 0, "y": {"$date": 0}}, {"x": 1}, {"x": 2, "y": {"$date": 3}}])");
  ASSERT_TRUE(apply_linear(docs, "y", "x").has_value());
  EXPECT_EQ(debug_string(docs[1]), debug_string(J(R"({"x": 1, "y": {"$date": 2}})").as_document()));
}

}  // namespace
}  // namespace morvalen_core::fill
