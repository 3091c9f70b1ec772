// `$expr` in query filters: the filter engine evaluates the expression and
// tests its truthiness, on decoded documents and on raw bytes alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expressions_test_json.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/query.h"

namespace morvalen_core::expressions {
namespace {

using testjson::D;

// The `_id`s of the documents the filter selects, through matches and through
// matches_raw; both must agree.
std::vector<int32_t> selected(const std::vector<BsonDocument>& docs, std::string_view filter,
                              std::string_view vars = "{}") {
  const BsonDocument f = D(filter);
  const BsonDocument v = D(vars);
  std::vector<int32_t> ids;
  for (const BsonDocument& doc : docs) {
    auto decoded = query::matches(doc, f, v);
    auto raw = query::matches_raw(encode_document(doc), f, v);
    EXPECT_TRUE(decoded.has_value());
    EXPECT_TRUE(raw.has_value());
    if (!decoded || !raw) continue;
    EXPECT_EQ(*decoded, *raw) << debug_string(doc);
    if (*decoded) ids.push_back(doc.get("_id")->as_int32());
  }
  return ids;
}

TEST(ExprFilter, SelectsDocumentsByComparingFields) {
  const std::vector<BsonDocument> docs = {
      D(R"({"_id": 1, "a": 5, "b": 2})"),
      D(R"({"_id": 2, "a": 1, "b": 2})"),
      D(R"({"_id": 3, "a": 2, "b": 2.0})"),
      D(R"({"_id": 4, "a": "x", "b": 100})"),  // strings rank above numbers
      D(R"({"_id": 5, "b": 1})"),              // missing ranks below everything
      D(R"({"_id": 6, "a": null})"),           // null above missing
      D(R"({"_id": 7, "a": {"$numberDecimal": "2.5"}, "b": {"$numberLong": "2"}})"),
  };
  EXPECT_EQ(selected(docs, R"({"$expr": {"$gt": ["$a", "$b"]}})"),
            (std::vector<int32_t>{1, 4, 6, 7}));
  EXPECT_EQ(selected(docs, R"({"$expr": {"$eq": ["$a", "$b"]}})"), (std::vector<int32_t>{3}));
  EXPECT_EQ(selected(docs, R"({"b": 2, "$expr": {"$lt": ["$a", "$b"]}})"),
            (std::vector<int32_t>{2}));
  EXPECT_EQ(selected(docs, R"({"$expr": {"$gt": ["$a", "$$lim"]}})", R"({"lim": 4})"),
            (std::vector<int32_t>{1, 4}));  // null ranks below numbers
  // A truthy non-boolean result selects too.
  EXPECT_EQ(selected(docs, R"({"$expr": "$a"})"), (std::vector<int32_t>{1, 2, 3, 4, 7}));
}

TEST(ExprFilter, ErrorsAndTheFallBackSignalPassThrough) {
  const BsonDocument doc = D(R"({"_id": 1, "a": 1})");
  const BsonDocument vars;
  auto unknown = query::matches(doc, D(R"({"$expr": {"$nosuch": 1}})"), vars);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_bare());
  auto missing_else =
      query::matches(doc, D(R"({"$expr": {"$cond": {"if": "$a", "then": 1}}})"), vars);
  ASSERT_FALSE(missing_else);
  EXPECT_EQ(missing_else.error().code(), 17082);
  EXPECT_EQ(missing_else.error().server_error()->constant_expression,
            fallback::ConstantExpression::kNo);
}

}  // namespace
}  // namespace morvalen_core::expressions
