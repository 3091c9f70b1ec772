/*
 * Checks which values the distinct command collects, in what order, and how it answers malformed
 * requests. Documents go into an in-memory store as encoded BSON, a command body goes through
 * dispatch, and the reply is reduced either to its `values` array or to its error code, name and
 * message. The fixture's context holds the same store that the insert helper writes to, so data
 * has to be inserted before the command runs. One last test calls the list-building helper
 * directly, without a store.
 */
#include "morvalen_commands/distinct.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../fake_storage.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

class DistinctTest : public ::testing::Test {
 protected:
  DistinctTest() {
    ctx_.db = "db";
    ctx_.storage = store_;
    ctx_.cursors = std::make_shared<cursors::CursorRegistry>();
  }
  void insert(const std::vector<BsonDocument>& docs) {
    std::vector<std::string> raw;
    for (const auto& d : docs) raw.push_back(morvalen_core::encode_document(d));
    ASSERT_TRUE(store_->insert("db", "c", std::move(raw), true));
  }
  BsonDocument run(BsonDocument body) { return dispatch(body, ctx_); }
  // A failed command is recorded as a non-fatal failure and yields a default value, so the
  // caller's comparison still runs instead of dereferencing a missing field.
  BsonValue values(BsonDocument body) {
    BsonDocument reply = run(std::move(body));
    EXPECT_EQ(*reply.get("ok"), BsonValue(1.0)) << morvalen_core::debug_string(reply);
    return reply.contains("values") ? *reply.get("values") : BsonValue();
  }
  static void expect_error(const BsonDocument& reply, int32_t code, std::string_view code_name,
                           std::string_view errmsg) {
    // A successful reply has no `code`; stopping here keeps the lookups below from dereferencing
    // null.
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("code")->as_int32(), code);
    EXPECT_EQ(reply.get("codeName")->as_string(), code_name);
    EXPECT_EQ(reply.get("errmsg")->as_string(), errmsg);
  }

  std::shared_ptr<testing::FakeStorage> store_ = std::make_shared<testing::FakeStorage>();
  CommandContext ctx_;
};

TEST_F(DistinctTest, ValuesInFirstSeenOrderByType) {
  // Traced: int 1 is new, and double 1.0 counts as another value. The array is opened one level,
  // where 1 is known and 2 is new. The nested array is also opened just once, giving [1] as a
  // value. The document without `a` adds nothing.
  insert({{{"a", 1}},
          {{"a", 1.0}},
          {{"a", BsonArray{1, 2}}},
          {{"a", BsonArray{BsonArray{1}}}},
          {{"b", 1}}});
  EXPECT_EQ(values({{"distinct", "c"}, {"key", "a"}}),
            BsonValue(BsonArray{1, 1.0, 2, BsonArray{1}}));
}

TEST_F(DistinctTest, PathsDocumentsAndCollation) {
  insert({{{"a", BsonDocument{{"b", "x"}}}, {"s", "abc"}},
          {{"a", BsonDocument{{"x", 1}, {"y", 2}}}, {"s", "ABC"}},
          {{"a", BsonDocument{{"y", 2}, {"x", 1}}}}});
  EXPECT_EQ(values({{"distinct", "c"}, {"key", "a.b"}}), BsonValue(BsonArray{"x"}));
  // Field order is part of a document's identity, so {x, y} and {y, x} are two values; {b: "x"}
  // differs from both by content but has to be counted too.
  EXPECT_EQ(values({{"distinct", "c"}, {"key", "a"}}).as_array().size(), 2u);
  EXPECT_EQ(values({{"distinct", "c"}, {"key", "s"}}), BsonValue(BsonArray{"abc", "ABC"}));
  // Strength 2 ignores case, so "ABC" matches the "abc" already listed and the first spelling seen
  // is kept.
  EXPECT_EQ(values({{"distinct", "c"},
                    {"key", "s"},
                    {"collation", BsonDocument{{"locale", "en"}, {"strength", 2}}}}),
            BsonValue(BsonArray{"abc"}));
}

TEST_F(DistinctTest, QueryAndLet) {
  insert({{{"v", 1}, {"k", "a"}}, {{"v", 2}, {"k", "b"}}, {{"v", 3}, {"k", "c"}}});
  EXPECT_EQ(values({{"distinct", "c"}, {"key", "k"}, {"query", BsonDocument{{"v", 2}}}}),
            BsonValue(BsonArray{"b"}));
  // `$$lo` gets its value from `let`: with 2, the documents with v of 2 and 3 pass and give "b"
  // and "c".
  BsonDocument expr{{"$expr", BsonDocument{{"$gte", BsonArray{"$v", "$$lo"}}}}};
  EXPECT_EQ(
      values({{"distinct", "c"}, {"key", "k"}, {"query", expr}, {"let", BsonDocument{{"lo", 2}}}}),
      BsonValue(BsonArray{"b", "c"}));
  // A collection that was never written gives an empty array, not an error.
  EXPECT_EQ(values({{"distinct", "empty"}, {"key", "k"}}), BsonValue(BsonArray{}));
}

TEST_F(DistinctTest, Errors) {
  // Messages are compared exactly, and the prefix depends on the field: `distinct.key` for the
  // key, `distinctCommandRequest` for query and collation.
  struct Case {
    BsonDocument body;
    int32_t code;
    std::string code_name;
    std::string errmsg;
  } cases[] = {
      {{{"distinct", 5}, {"key", "a"}},
       2,
       "BadValue",
       "distinct command requires a string collection name"},
      {{{"distinct", "c"}},
       40414,
       "Location40414",
       "BSON field 'distinct.key' is missing but a required field"},
      {{{"distinct", "c"}, {"key", 5}},
       14,
       "TypeMismatch",
       "BSON field 'distinct.key' is the wrong type 'int', expected type 'string'"},
      {{{"distinct", "c"}, {"key", "a"}, {"query", 5}},
       14,
       "TypeMismatch",
       "BSON field 'distinctCommandRequest.query' is the wrong type 'int', expected type "
       "'object'"},
      {{{"distinct", "c"}, {"key", "a"}, {"collation", "x"}},
       14,
       "TypeMismatch",
       "BSON field 'distinctCommandRequest.collation' is the wrong type 'string', expected type "
       "'object'"},
      {{{"distinct", "c"}, {"key", "a"}, {"hint", 5}},
       9,
       "FailedToParse",
       "Hint must be a string or an object"},
  };
  for (const auto& c : cases) expect_error(run(c.body), c.code, c.code_name, c.errmsg);
  // This has to follow the loop, because the context has no store from here on.
  ctx_.storage.reset();
  expect_error(run({{"distinct", "c"}, {"key", "a"}}), 1, "InternalError",
               "storage backend not configured");
}

// NaN equals nothing, itself included, so both copies stay. Int64 1 and int32 1 differ by type and
// stay too, which makes four entries.
TEST(PushDistinctTest, NanIsAlwaysNew) {
  std::vector<BsonValue> list;
  const double nan = std::nan("");
  distinct::push_distinct(list, nan, nullptr);
  distinct::push_distinct(list, nan, nullptr);
  distinct::push_distinct(list, int64_t{1}, nullptr);
  distinct::push_distinct(list, 1, nullptr);
  EXPECT_EQ(list.size(), 4u);
}

}  // namespace
}  // namespace morvalen_commands
