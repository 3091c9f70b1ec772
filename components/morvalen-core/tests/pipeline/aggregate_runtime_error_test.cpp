// Naming the runtime error of a pipeline that fell back.
#include <gtest/gtest.h>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"

namespace morvalen_core::aggregate {
namespace {

using testjson::D;
using testjson::J;

// Turns a JSON array of documents into the list the functions under test take. The parsed array
// sits in a named local because the loop walks a reference into it, which must stay valid until
// the last element is read. Elements have to be documents, since each is read with as_document().
Documents docs_of(std::string_view json_array) {
  Documents out;
  const BsonValue arr = J(json_array);
  for (const BsonValue& v : arr.as_array()) out.push_back(v.as_document());
  return out;
}

// Shared by the $switch and $bucket cases below: both expect the same text and differ just in the
// code, 40066 for $switch and 7158303 for $bucket.
constexpr std::string_view kNoBranch =
    "$switch could not find a matching branch for an input, and no default was specified.";

// Each row runs stages over documents and states the error that should be named, if there is one.
// The last member of RuntimeError is true where a numeric guard's operand is a literal or a bound
// variable, and false where it comes from a document field. The stages in front of a guard matter:
// with documents "a" and 2, a $match on 2 leaves $ln a number, so nothing is named, and a prefix
// that fails, such as $limit 0, leaves a later $switch unnamed.
TEST(RuntimeError, NamesTheFirstKnownError) {
  const struct {
    const char* name;
    const char* docs;
    const char* stages;
    const char* vars;
    // Empty means that no error may be named, which also covers pipelines that do fail but for a
    // reason this function does not name.
    std::optional<RuntimeError> expected;
  } cases[] = {
      {"numeric guard on a field", R"([{"s": 1}, {"s": "a"}])",
       R"([{"$project": {"x": {"$sin": "$s"}}}])", "{}",
       RuntimeError{"$sin only supports numeric types, not string", 28765, false}},
      {"numeric guard on a literal", R"([{"s": 1}])", R"([{"$project": {"x": {"$sin": "abc"}}}])",
       "{}", RuntimeError{"$sin only supports numeric types, not string", 28765, true}},
      {"numeric guard on a bound variable", R"([{"s": 1}])",
       R"([{"$addFields": {"x": {"$sqrt": "$$v"}}}])", R"({"v": true})",
       RuntimeError{"$sqrt only supports numeric types, not bool", 28765, true}},
      {"rounding takes its first operand", R"([{"s": "1.5"}])",
       R"([{"$project": {"x": {"$round": ["$s", 1]}}}])", "{}",
       RuntimeError{"$round only supports numeric types, not string", 51081, false}},
      {"null and missing operands are numbers enough", R"([{"s": null}, {}])",
       R"([{"$project": {"x": {"$abs": "$s"}}}])", "{}", std::nullopt},
      {"the guard is looked for after the stages before it", R"([{"s": "a"}, {"s": 2}])",
       R"([{"$match": {"s": 2}}, {"$project": {"x": {"$ln": "$s"}}}])", "{}", std::nullopt},
      {"a literal hides a guard", R"([{"s": "a"}])",
       R"([{"$project": {"x": {"$literal": {"$sin": "$s"}}}}])", "{}", std::nullopt},
      {"switch without a default", R"([{"a": 1}, {"a": 5}])",
       R"([{"$project": {"x": {"$switch": {"branches": [{"case": {"$lt": ["$a", 3]}, "then": 1}]}}}}])",
       "{}", RuntimeError{std::string(kNoBranch), 40066, false}},
      {"switch in a nested expression of $set", R"([{"a": 5}])",
       R"([{"$set": {"x": {"$add": [1, {"$switch": {"branches": [{"case": false, "then": 1}]}}]}}}])",
       "{}", RuntimeError{std::string(kNoBranch), 40066, false}},
      {"switch with a matching case", R"([{"a": 1}])",
       R"([{"$project": {"x": {"$switch": {"branches": [{"case": true, "then": 1}]}}}}])", "{}",
       std::nullopt},
      {"a failing prefix names nothing", R"([{"a": 1}])",
       R"([{"$limit": 0}, {"$project": {"x": {"$switch": {"branches": [{"case": false, "then": 1}]}}}}])",
       "{}", std::nullopt},
      {"bucket without default", R"([{"v": 5}, {"v": -1}])",
       R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 10]}}])", "{}",
       RuntimeError{std::string(kNoBranch), 7158303, false}},
      {"bucket with a null default", R"([{"v": 10}])",
       R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "default": null}}])", "{}",
       RuntimeError{std::string(kNoBranch), 7158303, false}},
      {"bucket with a default", R"([{"v": 10}])",
       R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "default": "x"}}])", "{}",
       std::nullopt},
      {"densify over strings", R"([{"v": 1}, {"v": "x"}])",
       R"([{"$densify": {"field": "v", "range": {"step": 1}}}])", "{}",
       RuntimeError{"Densify field type must be numeric or a date", 5733201, false}},
      {"densify over dates names nothing", R"([{"v": {"$date": 0}}])",
       R"([{"$densify": {"field": "v", "range": {"step": 1, "unit": "day"}}}])", "{}",
       std::nullopt},
      {"a redact whose prefix fails gives way to the guards", R"([{"s": "a"}])",
       R"([{"$project": {"x": {"$sin": "$s"}}}, {"$redact": 1}])", "{}",
       RuntimeError{"$sin only supports numeric types, not string", 28765, false}},
      {"redact comes first", R"([{"s": "a"}])",
       R"([{"$redact": {"$cond": [true, 2, {"$sin": "$s"}]}}, {"$project": {"x": {"$sin": "$s"}}}])",
       "{}",
       RuntimeError{"$redact's expression should not return anything aside from the variables "
                    "$$KEEP, $$DESCEND, and $$PRUNE, but returned 2",
                    17053, false}},
  };
  for (const auto& c : cases) {
    const BsonValue stages = J(c.stages);
    const BsonDocument vars = D(c.vars);
    // The check runs in one direction. A pipeline whose error is named must pass the structural
    // test, or a caller using that test as a filter would miss it. The reverse is not asked,
    // because a guard can be present and still not fail on the given documents.
    if (c.expected) {
      EXPECT_TRUE(may_name_runtime_error(stages.as_array())) << c.name;
    }
    auto named = runtime_error(docs_of(c.docs), stages.as_array(), vars, nullptr);
    // Comparing the optionals covers message, code and flag at once, and also catches an error
    // named where none is expected. The printed text falls back to "none" so that an empty result
    // is not dereferenced.
    EXPECT_EQ(named, c.expected) << c.name << ": " << (named ? named->message : "none");
  }
}

// The answer here comes from the stages alone, without documents or variables. A $switch or
// $bucket counts when its default is absent, and for $bucket also when the default is null; a
// default of 1 or 2 makes the answer false. The same open $switch inside a $group _id gives false,
// so the kind of stage matters as well as the expression.
TEST(RuntimeError, MayNameIsAStructuralTest) {
  const struct {
    const char* stages;
    bool may;
  } cases[] = {
      {R"([{"$redact": "$$KEEP"}])", true},
      {R"([{"$densify": {}}])", true},
      {R"([{"$match": {}}, {"$project": {"x": {"$cond": [true, {"$floor": 1}, 0]}}}])", true},
      {R"([{"$project": {"x": [{"$trunc": 1}]}}])", true},
      // A field named like a guard counts too.
      {R"([{"$addFields": {"$exp": 1}}])", true},
      {R"([{"$project": {"x": {"$literal": {"$sin": 1}}}}])", false},
      {R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 1]}}])", true},
      {R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 1], "default": null}}])", true},
      {R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 1], "default": 2}}])", false},
      {R"([{"$set": {"x": {"$switch": {"branches": []}}}}])", true},
      {R"([{"$set": {"x": {"$switch": {"branches": [], "default": 1}}}}])", false},
      {R"([{"$group": {"_id": {"$switch": {"branches": []}}}}])", false},
      {R"([{"$match": {"a": 1}}, {"$limit": 1}])", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_name_runtime_error(J(c.stages).as_array()), c.may) << c.stages;
  }
}

// Follows one search through a nested value. The $cos under "a" is inside a $literal and is passed
// over, then the array under "b" offers $trunc before $abs. So the slot ends with $trunc, its code
// 51081 and the first of its two operands, "$t".
TEST(RuntimeError, GuardsAreCollectedInOrder) {
  std::optional<NumericGuard> slot;
  // Kept in a named variable so that it is still alive when the collected operand is dereferenced
  // further down.
  const BsonValue expr =
      J(R"({"a": {"$literal": {"$cos": 1}}, "b": [{"$trunc": ["$t", 2]}, {"$abs": "$x"}]})");
  collect_numeric_guard(expr, slot);
  // Has to be an ASSERT, because the lines after it dereference the slot.
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->name, "$trunc");
  EXPECT_EQ(slot->code, 51081);
  // The operand is the field path as written, not a value read from a document.
  EXPECT_EQ(*slot->operand, J(R"("$t")"));
  // A filled slot stays as it is.
  collect_numeric_guard(J(R"({"$abs": 1})"), slot);
  EXPECT_EQ(slot->name, "$trunc");
}

// These errors are found from the stages and variables alone. A variable bound to 0 counts as a
// constant divisor, while a dividend read from "$a" keeps the division from being constant. A
// $divide directly under a field of $match is not an expression and gives nothing; under $expr it
// is one. The code for $mod depends on the operand kinds: 7 by 0 gives 16610, and a decimal 7 by 0
// gives 5733415.
TEST(RuntimeError, ConstantDivisionsFailBeforeAnyDocument) {
  const struct {
    const char* stages;
    const char* vars;
    std::optional<RuntimeError> expected;
  } cases[] = {
      {R"([{"$project": {"x": {"$divide": [1, 0]}}}])", "{}",
       RuntimeError{"can't $divide by zero", 2, true}},
      {R"([{"$addFields": {"x": {"$mod": [7, "$$zero"]}}}])", R"({"zero": 0})",
       RuntimeError{"can't $mod by zero", 16610, true}},
      {R"([{"$match": {"$expr": {"$divide": [5, 0.0]}}}])", "{}",
       RuntimeError{"can't $divide by zero", 2, true}},
      {R"([{"$addFields": {"x": {"$literal": {"$divide": [5, 0]}}}}])", "{}", std::nullopt},
      {R"([{"$addFields": {"x": {"$divide": ["$a", 0]}}}])", "{}", std::nullopt},
      {R"([{"$addFields": {"x": {"$divide": [1, 2]}}}])", "{}", std::nullopt},
      {R"([{"$match": {"a": {"$divide": [1, 0]}}}])", "{}", std::nullopt},
      // Decimal operands follow the operators' own rules for a zero divisor.
      {R"([{"$project": {"x": {"$mod": [{"$numberDecimal": "7"}, 0]}}}])", "{}",
       RuntimeError{"can't $mod by zero", 5733415, true}},
      {R"([{"$project": {"x": {"$divide": [{"$numberDecimal": "7"}, 0]}}}])", "{}",
       RuntimeError{"can't $divide by zero", 2, true}},
      {R"([{"$project": {"x": {"$divide": [{"$numberDecimal": "Infinity"}, 0]}}}])", "{}",
       std::nullopt},
      {R"([{"$project": {"x": {"$divide": [{"$numberDecimal": "NaN"}, 0]}}}])", "{}", std::nullopt},
      {R"([{"$project": {"x": {"$mod": [{"$numberDecimal": "NaN"}, 0]}}}])", "{}", std::nullopt},
      // A double NaN is tested by its divisor only.
      {R"([{"$project": {"x": {"$divide": [{"$numberDouble": "NaN"}, 0]}}}])", "{}",
       RuntimeError{"can't $divide by zero", 2, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_folding_error(J(c.stages).as_array(), D(c.vars)), c.expected) << c.stages;
  }
}

}  // namespace
}  // namespace morvalen_core::aggregate
