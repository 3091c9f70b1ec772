// `$redact`: decisions at every level of a document, and the error named
// for an answer that is none of the markers.
#include <gtest/gtest.h>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"

namespace morvalen_core::aggregate {
namespace {

using testjson::D;
using testjson::J;

// Runs $redact through apply_pipeline on documents parsed from JSON and compares the rendered
// results. The expression answers with a marker for each document it visits: keep it whole, prune
// it, or descend into its subdocuments. The markers are plain binary values that redact_vars adds
// to the variables. Any other answer fails the pipeline with a bare error, and runtime_error is
// then asked to supply the detailed message.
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

// Takes the stages as a value, so tests can pass stages built in code, such as those holding
// binaries, as well as parsed JSON.
Result<Documents> run(std::string_view docs, const BsonValue& stages,
                      const BsonDocument& vars = {}) {
  return apply_pipeline(docs_of(docs), stages.as_array(), vars);
}

// Places level 5 at the top, in a field, two fields deep, in an array and in an array inside an
// array, so each path of the descent has something to prune.
constexpr const char* kNested =
    R"([{"_id": 1, "level": 1, "a": {"level": 5, "x": 1}, "b": {"level": 2, "c": {"level": 5}},
        "arr": [{"level": 5}, 7, {"level": 3, "y": 2}, [{"level": 5}, {"level": 4}]]},
        {"_id": 2, "level": 5}])";

TEST(Redact, DecisionsAtEveryLevel) {
  // Pruning level 5 removes document 2 whole, and in document 1 removes a, b.c and the matching
  // array elements; the scalar 7 has no level and stays. When b is kept at level 2, its level 5
  // child survives because nothing below a kept document is examined. With no input documents the
  // invalid answer 1 is never produced, so there is no error.
  const struct {
    const char* name;
    const char* docs;
    const char* stages;
    const char* expected;
  } cases[] = {
      {"descend everywhere", kNested, R"([{"$redact": "$$DESCEND"}])", kNested},
      {"prune everything", kNested, R"([{"$redact": "$$PRUNE"}])", "[]"},
      {"keep without looking inside", kNested, R"([{"$redact": "$$KEEP"}])", kNested},
      {"prune level 5 at any depth, keeping array order", kNested,
       R"([{"$redact": {"$cond": [{"$eq": ["$level", 5]}, "$$PRUNE", "$$DESCEND"]}}])",
       R"([{"_id": 1, "level": 1, "b": {"level": 2},
            "arr": [7, {"level": 3, "y": 2}, [{"level": 4}]]}])"},
      {"keep stops the descent", kNested,
       R"([{"$redact": {"$cond": [{"$eq": ["$level", 2]}, "$$KEEP",
                                  {"$cond": [{"$eq": ["$level", 5]}, "$$PRUNE", "$$DESCEND"]}]}}])",
       R"([{"_id": 1, "level": 1, "b": {"level": 2, "c": {"level": 5}},
            "arr": [7, {"level": 3, "y": 2}, [{"level": 4}]]}])"},
      {"no documents", "[]", R"([{"$redact": 1}])", "[]"},
  };
  for (const auto& c : cases) {
    auto r = run(c.docs, J(c.stages));
    ASSERT_TRUE(r.has_value()) << c.name << " " << r.error().message();
    EXPECT_EQ(render(*r), render(docs_of(c.expected))) << c.name;
  }
}

TEST(Redact, MarkersAreBinariesTheExpressionMayWriteItself) {
  // A literal with subtype 0x80 and this text has the same effect as $$KEEP, since the marker is
  // recognized by its value and not by the variable that supplied it.
  BsonDocument keep_literal{{"$literal", BsonValue(BsonBinary{0x80, "$redact.KEEP"})}};
  BsonArray stages{BsonValue(BsonDocument{{"$redact", BsonValue(keep_literal)}})};
  auto r = run(R"([{"a": {"b": 1}}])", BsonValue(stages));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(render(*r), render(docs_of(R"([{"a": {"b": 1}}])")));
  // Another subtype is just a value.
  BsonArray other{BsonValue(BsonDocument{
      {"$redact",
       BsonValue(BsonDocument{{"$literal", BsonValue(BsonBinary{0, "$redact.KEEP"})}})}})};
  auto o = run(R"([{"a": 1}])", BsonValue(other));
  ASSERT_FALSE(o.has_value());
  EXPECT_TRUE(o.error().is_bare());
}

TEST(Redact, VariablesKeepTheirPlaceAndTakeTheMarkers) {
  const BsonDocument vars = redact_vars(D(R"({"x": 1, "KEEP": 2, "y": 3})"));
  // Three variables go in and five come out: KEEP is overwritten at index 1, while PRUNE and
  // DESCEND are appended after y. The size must hold before the indexed reads below.
  ASSERT_EQ(vars.size(), 5u);
  EXPECT_EQ(vars.at(1).first, "KEEP");
  EXPECT_EQ(vars.at(1).second, BsonValue(BsonBinary{0x80, "$redact.KEEP"}));
  EXPECT_EQ(vars.at(3).first, "PRUNE");
  EXPECT_EQ(vars.at(4).first, "DESCEND");
  EXPECT_EQ(vars.at(4).second, BsonValue(BsonBinary{0x80, "$redact.DESCEND"}));
}

TEST(Redact, OtherAnswersFallBackAndTopLevelOnesAreNamed) {
  const std::string kPrefix =
      "$redact's expression should not return anything aside from the variables $$KEEP, "
      "$$DESCEND, and $$PRUNE, but returned ";
  const struct {
    const char* docs;
    const char* stages;
    // Empty when the pipeline fails but no detailed message is expected.
    std::optional<std::string> named;
  } cases[] = {
      {R"([{"a": 1}])", R"([{"$redact": 1}])", kPrefix + "1"},
      {R"([{"a": {"b": 1}}])", R"([{"$redact": "$a"}])", kPrefix + "{b: 1}"},
      // Stages before the $redact shape what it sees.
      {R"([{"a": 1}, {"a": 2}])",
       R"([{"$match": {"a": 2}}, {"$redact": {"$cond": [{"$eq": ["$a", 2]}, "x", "$$KEEP"]}}])",
       kPrefix + "\"x\""},
      // An offending answer below the top level is not named.
      {R"([{"a": {"b": 1}}])",
       R"([{"$redact": {"$cond": [{"$eq": ["$b", 1]}, "deep", "$$DESCEND"]}}])", std::nullopt},
  };
  for (const auto& c : cases) {
    const BsonValue stages = J(c.stages);
    auto r = run(c.docs, stages);
    ASSERT_FALSE(r.has_value()) << c.stages;
    EXPECT_TRUE(r.error().is_bare()) << c.stages;
    // Gets the same documents and stages as the failed run. In the last case the top document has
    // no b and descends, so the bad answer arises one level down and nothing is named.
    auto named = runtime_error(docs_of(c.docs), stages.as_array(), BsonDocument{}, nullptr);
    if (!c.named) {
      EXPECT_FALSE(named.has_value()) << c.stages;
      continue;
    }
    ASSERT_TRUE(named.has_value()) << c.stages;
    // Compares the code 17053 and the flag along with the text, not the message alone.
    EXPECT_EQ(*named, (RuntimeError{*c.named, 17053, false})) << c.stages;
  }
}

}  // namespace
}  // namespace morvalen_core::aggregate
