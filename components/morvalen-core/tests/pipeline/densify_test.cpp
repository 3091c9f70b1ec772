// `$densify` over numeric sequences.
#include "morvalen_core/densify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"

namespace morvalen_core::densify {
namespace {

using testjson::J;

Documents docs_of(std::string_view json_array) {
  Documents out;
  const BsonValue arr = J(json_array);
  for (const BsonValue& v : arr.as_array()) out.push_back(v.as_document());
  return out;
}

std::string render(const Documents& docs) {
  BsonArray a;
  for (const BsonDocument& d : docs) a.emplace_back(d);
  return debug_string(BsonValue(a));
}

struct Case {
  const char* docs;
  const char* spec;      // the $densify argument
  const char* expected;  // documents, or nullptr for the bare signal
};

void check(const Case& c) {
  const BsonArray stages{BsonValue(BsonDocument{{"$densify", J(c.spec)}})};
  auto r = aggregate::apply_pipeline(docs_of(c.docs), stages, BsonDocument{});
  if (c.expected == nullptr) {
    ASSERT_FALSE(r.has_value()) << c.docs << " " << c.spec;
    EXPECT_TRUE(r.error().is_bare()) << c.spec;
    return;
  }
  ASSERT_TRUE(r.has_value()) << c.docs << " " << c.spec;
  EXPECT_EQ(render(*r), render(docs_of(c.expected))) << c.docs << " " << c.spec;
}

TEST(Densify, FillsTheGapsOfEachPartition) {
  const Case cases[] = {
      {R"([{"v": 1, "x": "a"}, {"v": 4, "x": "b"}])", R"({"field": "v", "range": {"step": 1}})",
       R"([{"v": 1, "x": "a"}, {"v": 2}, {"v": 3}, {"v": 4, "x": "b"}])"},
      {R"([{"v": 1}, {"v": 2}, {"v": 5}])", R"({"field": "v", "range": {"step": 2}})",
       R"([{"v": 1}, {"v": 3}, {"v": 2}, {"v": 5}])"},
      {R"([{"v": 2}])", R"({"field": "v", "range": {"step": 2, "bounds": [0, 4]}})",
       R"([{"v": 0}, {"v": 2}])"},
      {"[]", R"({"field": "v", "range": {"step": 0.5, "bounds": [0, 2]}})",
       R"([{"v": 0}, {"v": 0.5}, {"v": 1}, {"v": 1.5}])"},
      {"[]", R"({"field": "v", "range": {"step": 1}})", "[]"},
      {R"([{"v": 3}, {"x": 1}, {"v": null}, {"v": 1}])",
       R"({"field": "v", "range": {"step": 1, "bounds": "full"}})",
       R"([{"x": 1}, {"v": null}, {"v": 1}, {"v": 2}, {"v": 3}])"},
      {R"([{"v": true}, {"v": 3}])", R"({"field": "v", "range": {"step": 1}})",
       R"([{"v": true}, {"v": 2}, {"v": 3}])"},
      {R"([{"p": "a", "v": 1}, {"p": "b", "v": 10}, {"p": "a", "v": 3}, {"p": "b", "v": 12}])",
       R"({"field": "v", "partitionByFields": ["p"], "range": {"step": 1, "bounds": "partition"}})",
       R"([{"p": "a", "v": 1}, {"p": "a", "v": 2}, {"p": "a", "v": 3},
           {"p": "b", "v": 10}, {"p": "b", "v": 11}, {"p": "b", "v": 12}])"},
      // 1 and 1.0 are one partition; the template holds the first value.
      {R"([{"p": 1.0, "v": 2}, {"p": 1, "v": 0}])",
       R"({"field": "v", "partitionByFields": ["p"], "range": {"step": 1}})",
       R"([{"p": 1, "v": 0}, {"p": 1, "v": 1}, {"p": 1.0, "v": 2}])"},
      // A dotted field is read through the path but generated as one name.
      {R"([{"a": {"b": 1}}, {"a": {"b": 3}}])", R"({"field": "a.b", "range": {"step": 1}})",
       R"([{"a": {"b": 1}}, {"a.b": 2}, {"a": {"b": 3}}])"},
      // Off-grid values stop the walk from matching and come after it.
      {R"([{"v": 0}, {"v": 1.5}, {"v": 3}])", R"({"field": "v", "range": {"step": 1}})",
       R"([{"v": 0}, {"v": 1}, {"v": 2}, {"v": 1.5}, {"v": 3}])"},
      {R"([{"v": 1}, {"v": 3}])",
       R"({"field": "v", "range": {"step": 1, "unit": null}, "partitionByFields": null})",
       R"([{"v": 1}, {"v": 2}, {"v": 3}])"},
  };
  for (const Case& c : cases) check(c);
}

TEST(Densify, RefusesWhatItCannotRun) {
  const char* refused[] = {
      R"({"range": {"step": 1}})",
      R"({"field": 1, "range": {"step": 1}})",
      R"({"field": "v"})",
      R"({"field": "v", "range": {"step": 0}})",
      R"({"field": "v", "range": {"step": -1}})",
      R"({"field": "v", "range": {"step": true}})",
      R"({"field": "v", "range": {"step": "1"}})",
      R"({"field": "v", "range": {"step": 1, "unit": "day"}})",
      R"({"field": "v", "range": {"step": 1, "bounds": [5, 5]}})",
      R"({"field": "v", "range": {"step": 1, "bounds": [5, 1]}})",
      R"({"field": "v", "range": {"step": 1, "bounds": [0, 1000001]}})",
      R"({"field": "v", "range": {"step": 1, "bounds": [false, 3]}})",
      R"({"field": "v", "range": {"step": 1, "bounds": "sometimes"}})",
      R"({"field": "v", "range": {"step": 1}, "partitionByFields": "p"})",
      R"({"field": "v", "range": {"step": 1}, "partitionByFields": [1]})",
  };
  for (const char* spec : refused) check({R"([{"v": 1}])", spec, nullptr});
  for (const char* docs :
       {R"([{"v": "a"}])", R"([{"v": {"$date": 0}}])", R"([{"v": {"$numberDecimal": "1"}}])",
        R"([{"v": {"$numberDouble": "NaN"}}])"}) {
    check({docs, R"({"field": "v", "range": {"step": 1}})", nullptr});
  }
}

// Runs `c` on a thread of its own. A walk that never ends cannot be
// stopped, so a run that has not finished after a minute fails the test and
// ends the process instead of hanging it.
void check_finishes(const Case& c) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([c, done] {
    check(c);
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the walk did not end: " << c.docs << " " << c.spec;
    std::_Exit(1);
  }
}

// Walks that would not end, or would generate numbers no BSON integer holds,
// are refused at once.
TEST(Densify, RefusesWalksThatCannotFinish) {
  const Case cases[] = {
      // 1e300 + 1 == 1e300: the walk would stand still.
      {R"([{"v": 1e300}, {"v": 1.0000000001e300}])", R"({"field": "v", "range": {"step": 1}})",
       nullptr},
      // Whole numbers beyond the int64 range.
      {R"([{"v": 0.0}, {"v": 2e19}])", R"({"field": "v", "range": {"step": 1e19}})", nullptr},
      // More than a million generated documents in one partition.
      {R"([{"v": 0}, {"v": 2000000}])", R"({"field": "v", "range": {"step": 1}})", nullptr},
  };
  for (const Case& c : cases) check_finishes(c);
}

TEST(Densify, NumbersCompareExactly) {
  EXPECT_EQ(cmp(Num(__int128{9007199254740993}), Num(9007199254740992.0)),
            std::partial_ordering::greater);
  EXPECT_EQ(cmp(Num(__int128{2}), Num(2.0)), std::partial_ordering::equivalent);
  EXPECT_FALSE(num_of(J(R"({"$numberDouble": "NaN"})")).has_value());
  EXPECT_FALSE(num_of(BsonValue(std::string("1"))).has_value());
}

}  // namespace
}  // namespace morvalen_core::densify
