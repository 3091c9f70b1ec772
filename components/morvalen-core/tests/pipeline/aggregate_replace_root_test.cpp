// `$replaceRoot` and `$replaceWith`, and the input document their error
// quotes.
#include <gtest/gtest.h>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"

namespace morvalen_core::aggregate {
namespace {

using testjson::D;
using testjson::J;

// Runs $replaceRoot and $replaceWith through apply_pipeline and checks both the new documents and
// the error raised when the new root is not a document. That error quotes an input document cut
// down to the fields the expression reads. The last test checks the two helpers involved:
// expression_field_paths, which collects the paths, and input_document, which keeps the matching
// fields.
Documents docs_of(std::string_view json_array) {
  Documents out;
  const BsonValue arr = J(json_array);
  for (const BsonValue& v : arr.as_array()) out.push_back(v.as_document());
  return out;
}

Result<Documents> run(std::string_view docs, std::string_view stages) {
  // The parsed stages are held in a local so that they outlive the pipeline call that reads their
  // array.
  const BsonValue st = J(stages);
  return apply_pipeline(docs_of(docs), st.as_array(), BsonDocument{});
}

std::string render(const Documents& docs) {
  BsonArray a;
  for (const BsonDocument& d : docs) a.emplace_back(d);
  return debug_string(BsonValue(a));
}

TEST(ReplaceRoot, NewDocuments) {
  // Field order follows the new root, as z before y shows, and an unknown key beside newRoot is
  // ignored.
  const struct {
    const char* docs;
    const char* stages;
    const char* expected;
  } cases[] = {
      {R"([{"a": {"x": 1}, "b": 2}])", R"([{"$replaceRoot": {"newRoot": "$a"}}])", R"([{"x": 1}])"},
      {R"([{"a": 1, "b": 2}])", R"([{"$replaceWith": {"x": "$b"}}])", R"([{"x": 2}])"},
      {R"([{"a": {"z": 1, "y": 2}}])", R"([{"$replaceWith": "$a"}])", R"([{"z": 1, "y": 2}])"},
      {"[]", R"([{"$replaceRoot": {"newRoot": "$a"}}])", "[]"},
      {R"([{"a": {"x": 1}}])", R"([{"$replaceRoot": {"newRoot": "$a", "other": 1}}])",
       R"([{"x": 1}])"},
  };
  for (const auto& c : cases) {
    auto r = run(c.docs, c.stages);
    ASSERT_TRUE(r.has_value()) << c.stages << " " << r.error().message();
    EXPECT_EQ(render(*r), render(docs_of(c.expected))) << c.stages;
  }
  // The document has a usable value in a, so both failures come from the shape of the stage: one
  // lacks newRoot, the other is not a document. They give a bare error, not the server error
  // tested below.
  for (const char* refused :
       {R"([{"$replaceRoot": {"x": "$a"}}])", R"([{"$replaceRoot": "$a"}])"}) {
    auto r = run(R"([{"a": {}}])", refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_TRUE(r.error().is_bare()) << refused;
  }
}

TEST(ReplaceRoot, NonDocumentValuesNameTheValueTypeAndReadFields) {
  // The text starts with two spaces, which are part of the expected message after either prefix.
  const std::string kMust = "  must evaluate to an object, but resulting value was: ";
  const struct {
    const char* docs;
    const char* stages;
    // The quoted document holds what the expression read. A missing a is reported as null with {}
    // as input, and a literal reads nothing, so it also shows {}. Reading $a.b, $a and $c shows a
    // and c but leaves out d.
    std::string message;
  } cases[] = {
      {R"([{"b": 1}])", R"([{"$replaceRoot": {"newRoot": "$a"}}])",
       "'newRoot' expression" + kMust +
           "null. Type of resulting value: 'null'. Input document: {}"},
      {R"([{"a": 5, "b": 1}])", R"([{"$replaceRoot": {"newRoot": "$a"}}])",
       "'newRoot' expression" + kMust +
           "5. Type of resulting value: 'int'. Input document: {a: 5}"},
      {R"([{"a": 5, "b": 1}])", R"([{"$replaceWith": "$a"}])",
       "'replacement document'" + kMust +
           "5. Type of resulting value: 'int'. Input document: {a: 5}"},
      {R"([{"a": [1], "b": 1}])", R"([{"$replaceWith": "$$ROOT.a"}])",
       "'replacement document'" + kMust +
           "[1]. Type of resulting value: 'array'. Input document: {a: [1]}"},
      // A whole-document read shows the whole document.
      {R"([{"a": 1, "b": "x"}])", R"([{"$replaceWith": {"$literal": "s"}}])",
       "'replacement document'" + kMust +
           "\"s\". Type of resulting value: 'string'. Input document: {}"},
      {R"([{"a": 1, "b": "x"}])", R"([{"$replaceWith": ["$$ROOT"]}])",
       "'replacement document'" + kMust +
           "[{a: 1, b: \"x\"}]. Type of resulting value: 'array'. Input document: {a: 1, b: "
           "\"x\"}"},
      {R"([{"a": {"b": 2}, "c": 3, "d": 4}])", R"([{"$replaceWith": ["$a.b", "$a", "$c"]}])",
       "'replacement document'" + kMust +
           "[2, {b: 2}, 3]. Type of resulting value: 'array'. Input document: {a: {b: 2}, c: 3}"},
  };
  for (const auto& c : cases) {
    auto r = run(c.docs, c.stages);
    ASSERT_FALSE(r.has_value()) << c.stages;
    // Must hold before the code and message are compared, as a bare error would not carry this
    // detail.
    ASSERT_TRUE(r.error().is_server_error()) << c.stages;
    EXPECT_EQ(r.error().code(), 40228) << c.stages;
    EXPECT_EQ(r.error().message(), c.message) << c.stages;
  }
}

// Paths lose their prefix, so $$ROOT.c is collected as c, while paths of other variables and plain
// strings add nothing. A false result means the whole document is read, and no list of paths can
// describe that. In the final check ab is shown although its value 2 has no x, and it is not
// mistaken for a path below a.
TEST(ReplaceRoot, FieldPathsOfAnExpression) {
  std::vector<std::string> paths;
  EXPECT_TRUE(
      expression_field_paths(J(R"({"$concat": ["$a.b", "$$ROOT.c", "$$v.d", "x"]})"), paths));
  EXPECT_EQ(paths, (std::vector<std::string>{"a.b", "c"}));
  paths.clear();
  EXPECT_FALSE(expression_field_paths(J(R"("$$ROOT")"), paths));
  EXPECT_FALSE(expression_field_paths(J(R"({"x": ["$a", "$$CURRENT"]})"), paths));
  // Drops whatever the previous calls gathered, so the check for an empty list tests the $literal
  // call alone.
  paths.clear();
  EXPECT_TRUE(expression_field_paths(J(R"({"$literal": "$a"})"), paths));
  EXPECT_TRUE(paths.empty());
  // Paths below a shown field add nothing; equal paths are both kept.
  EXPECT_EQ(debug_string(input_document(D(R"({"a": {"b": 1}, "ab": 2, "c": 3})"),
                                        J(R"(["$a.b", "$a", "$ab.x"])"))),
            debug_string(D(R"({"a": {"b": 1}, "ab": 2})")));
}

}  // namespace
}  // namespace morvalen_core::aggregate
