/*
 * Follows cursors through their whole life: opened by a find, read in batches, then drained,
 * killed, refused to another user or lost with their data. The fixture's context, store and cursor
 * registry are shared by its helpers: a command is dispatched, its batch is taken from the reply
 * or from the context's pending documents, and the cursor id in the reply feeds the next getMore.
 * Each dispatch through the fixture clears the pending documents, so a batch has to be read before
 * the next command runs. The tests at the end call the batch splitting and resume token helpers
 * directly.
 */
#include "morvalen_commands/find.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "../fake_storage.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Find, getMore and killCursors through the server's dispatch entry over the
// in-memory store.
class FindTest : public ::testing::Test {
 protected:
  FindTest() {
    ctx_.db = "db";
    ctx_.storage = store_;
    ctx_.cursors = cursors_;
  }

  void insert(std::string_view coll, const std::vector<BsonDocument>& docs) {
    std::vector<std::string> raw;
    for (const auto& d : docs) raw.push_back(morvalen_core::encode_document(d));
    ASSERT_TRUE(store_->insert("db", coll, std::move(raw), true));
  }
  // `_id` runs from 0 to n - 1 and `v` is `_id` modulo 4, so a filter on `v` picks one document in
  // four.
  void insert_range(std::string_view coll, int n) {
    std::vector<BsonDocument> docs;
    for (int i = 0; i < n; ++i) docs.push_back({{"_id", i}, {"v", i % 4}});
    insert(coll, docs);
  }

  BsonDocument run(const BsonDocument& body) {
    // Without this, raw documents left by an earlier command could be taken for this command's
    // batch.
    ctx_.pending.reset();
    return dispatch(body, ctx_);
  }

  // The batch a reply carries: in the reply itself, or left raw for the
  // server to write.
  std::vector<BsonDocument> batch(const BsonDocument& reply) {
    std::vector<BsonDocument> out;
    const BsonValue* reply_cursor = reply.get("cursor");
    if (!reply_cursor || !reply_cursor->is_document()) {
      ADD_FAILURE() << "no cursor in " << morvalen_core::debug_string(reply);
      return out;
    }
    const BsonDocument& cursor = reply_cursor->as_document();
    // A batch inside the reply wins, even an empty one. The pending documents are read only when
    // neither field is there.
    for (std::string_view field : {"firstBatch", "nextBatch"}) {
      if (const BsonValue* b = cursor.get(field)) {
        for (const auto& v : b->as_array()) out.push_back(v.as_document());
        return out;
      }
    }
    EXPECT_TRUE(ctx_.pending.has_value()) << morvalen_core::debug_string(reply);
    if (!ctx_.pending) return out;
    for (const auto& raw : ctx_.pending->docs) out.push_back(*morvalen_core::decode_document(raw));
    return out;
  }
  static std::vector<BsonValue> ids(const std::vector<BsonDocument>& docs) {
    std::vector<BsonValue> out;
    for (const auto& d : docs) out.push_back(*d.get("_id"));
    return out;
  }
  // Reads the id as an Int64. Zero means that the server keeps no cursor and there is nothing more
  // to fetch.
  static int64_t cursor_id(const BsonDocument& reply) {
    return reply.get("cursor")->as_document().get("id")->as_int64();
  }
  // An option left unset is omitted from the body, so the command's own default applies rather
  // than a value chosen here.
  BsonDocument get_more(int64_t id, std::string_view coll = "c", std::optional<int> batch = {},
                        std::optional<int> max_time = {}) {
    BsonDocument body{{"getMore", id}, {"collection", std::string(coll)}};
    if (batch) body.append("batchSize", *batch);
    if (max_time) body.append("maxTimeMS", *max_time);
    return run(body);
  }

  static void expect_error(const BsonDocument& reply, int32_t code, std::string_view code_name,
                           std::string_view errmsg) {
    // Success replies carry no `code`, so the check stops here before the lookups below
    // dereference null.
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
    EXPECT_EQ(*reply.get("ok"), BsonValue(0.0));
    EXPECT_EQ(reply.get("code")->as_int32(), code) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("codeName")->as_string(), code_name);
    EXPECT_EQ(reply.get("errmsg")->as_string(), errmsg);
  }
  static void expect_ok(const BsonDocument& reply) {
    EXPECT_EQ(*reply.get("ok"), BsonValue(1.0)) << morvalen_core::debug_string(reply);
  }

  // Tailable finds are refused on a collection that is not capped, so the tailable tests call this
  // before their first insert.
  void make_capped(std::string_view coll) {
    ASSERT_TRUE(store_->create_collection_with_options("db", coll, {{"capped", true}}));
  }

  std::shared_ptr<testing::FakeStorage> store_ = std::make_shared<testing::FakeStorage>();
  // Kept outside the context too, so that a test can act on the same cursors from a second context
  // or call the registry directly.
  std::shared_ptr<cursors::CursorRegistry> cursors_ = std::make_shared<cursors::CursorRegistry>();
  CommandContext ctx_;
};

std::vector<BsonValue> int_ids(std::initializer_list<int> values) {
  std::vector<BsonValue> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

TEST_F(FindTest, FirstBatchThenGetMoreThenNotFound) {
  insert_range("c", 250);
  // With no batchSize the first batch stops at 101 documents, so of 250 the ids 0 to 100 go out
  // and 149 wait in the cursor.
  BsonDocument first = run({{"find", "c"}});
  expect_ok(first);
  EXPECT_EQ(first.get("cursor")->as_document().get("ns")->as_string(), "db.c");
  EXPECT_EQ(ctx_.pending->field, "firstBatch");
  EXPECT_EQ(batch(first).size(), 101u);
  const int64_t id = cursor_id(first);
  ASSERT_NE(id, 0);

  // A getMore without batchSize takes all that is left, ids 101 to 249, and the id of 0 says the
  // cursor is finished.
  BsonDocument more = get_more(id);
  expect_ok(more);
  EXPECT_EQ(ctx_.pending->field, "nextBatch");
  auto rest = batch(more);
  ASSERT_EQ(rest.size(), 149u);
  EXPECT_EQ(*rest.front().get("_id"), BsonValue(101));
  EXPECT_EQ(*rest.back().get("_id"), BsonValue(249));
  EXPECT_EQ(cursor_id(more), 0);

  // A drained cursor is removed from the registry, so asking again reports an unknown id, not an
  // empty batch.
  expect_error(get_more(id), 43, "CursorNotFound",
               "cursor id " + std::to_string(id) + " not found");
}

TEST_F(FindTest, FilterSkipLimit) {
  insert_range("c", 20);  // v = 3 on ids 3, 7, 11, 15, 19
  // Skip and limit count matches, not stored documents: of 3, 7, 11, 15 and 19 the skip drops the
  // first two and the limit of 3 takes the rest.
  BsonDocument reply =
      run({{"find", "c"}, {"filter", BsonDocument{{"v", 3}}}, {"skip", 2}, {"limit", 3}});
  expect_ok(reply);
  EXPECT_EQ(ids(batch(reply)), int_ids({11, 15, 19}));
  EXPECT_EQ(cursor_id(reply), 0);

  // A null skip counts as none and a limit of 2.9 is cut to 2. A limit of 0 means no limit, so a
  // skip of 4 leaves just 19. Skipping 9 of five matches gives an empty batch, not an error.
  struct Case {
    BsonValue skip, limit;
    std::vector<BsonValue> expected;
  } cases[] = {
      {int32_t{-1}, int32_t{-5}, int_ids({3, 7, 11, 15, 19})},  // negatives mean none
      {BsonValue(morvalen_core::BsonNull{}), 2.9, int_ids({3, 7})},
      {int64_t{4}, int32_t{0}, int_ids({19})},
      {int32_t{9}, int32_t{1}, {}},
  };
  for (const auto& c : cases) {
    BsonDocument r = run(
        {{"find", "c"}, {"filter", BsonDocument{{"v", 3}}}, {"skip", c.skip}, {"limit", c.limit}});
    EXPECT_EQ(ids(batch(r)), c.expected) << morvalen_core::debug_string(c.skip);
  }
}

TEST_F(FindTest, QueryCoreFiltersSortsAndLet) {
  insert("c", {{{"_id", 1}, {"v", 5}, {"s", "abc"}},
               {{"_id", 2}, {"v", 1}, {"s", "ABC"}},
               {{"_id", 3}, {"v", 3}, {"s", "x"}}});
  auto ids_of = [&](const BsonDocument& body) { return ids(batch(run(body))); };
  EXPECT_EQ(ids_of({{"find", "c"}, {"filter", BsonDocument{{"v", BsonDocument{{"$gte", 3}}}}}}),
            int_ids({1, 3}));
  EXPECT_EQ(ids_of({{"find", "c"}, {"sort", BsonDocument{{"v", -1}}}}), int_ids({1, 3, 2}));
  // The collation applies to the filter as well: at strength 2 the string "abc" also matches
  // "ABC".
  EXPECT_EQ(ids_of({{"find", "c"},
                    {"filter", BsonDocument{{"s", "abc"}}},
                    {"collation", BsonDocument{{"locale", "en"}, {"strength", 2}}}}),
            int_ids({1, 2}));
  // `$$x` is bound by `let` to 3, and only document 3 has that value in `v`.
  BsonDocument expr{{"$expr", BsonDocument{{"$eq", BsonArray{"$v", "$$x"}}}}};
  EXPECT_EQ(ids_of({{"find", "c"}, {"filter", expr}, {"let", BsonDocument{{"x", 3}}}}),
            int_ids({3}));
  // A `$natural` hint of -1 walks the collection backwards, so the last inserted document comes
  // first.
  EXPECT_EQ(ids_of({{"find", "c"}, {"hint", BsonDocument{{"$natural", -1}}}}), int_ids({3, 2, 1}));
  // An unknown index name is an error; the find does not fall back to scanning the collection.
  expect_error(run({{"find", "c"}, {"hint", "nope"}}), 2, "BadValue",
               "hint \"nope\" does not correspond to an existing index");
}

TEST_F(FindTest, ArgumentTypeErrors) {
  // Nothing is inserted here, so each error has to come from reading the arguments rather than
  // from the documents. The texts are compared character by character, including the run-together
  // "filterto", "sortto" and "maxto".
  struct Case {
    BsonDocument body;
    int32_t code;
    std::string code_name;
    std::string errmsg;
  } cases[] = {
      {{{"find", 5}}, 2, "BadValue", "find command requires a string collection name"},
      {{{"find", "c"}, {"filter", BsonValue(morvalen_core::BsonNull{})}},
       14,
       "TypeMismatch",
       "Expected field filterto be of type object"},
      {{{"find", "c"}, {"sort", 1}}, 14, "TypeMismatch", "Expected field sortto be of type object"},
      {{{"find", "c"}, {"limit", "x"}},
       14,
       "TypeMismatch",
       "BSON field 'FindCommandRequest.limit' is the wrong type 'string', expected types "
       "'[decimal, int, double, long]'"},
      {{{"find", "c"}, {"let", 5}},
       14,
       "TypeMismatch",
       "BSON field 'FindCommandRequest.let' is the wrong type 'int', expected type 'object'"},
      {{{"find", "c"}, {"max", 5}}, 14, "TypeMismatch", "Expected field maxto be of type object"},
      {{{"find", "c"}, {"singleBatch", 1}},
       14,
       "TypeMismatch",
       "Field 'singleBatch' should be a boolean value, but found: int"},
      {{{"find", "c"}, {"readConcern", "x"}},
       14,
       "TypeMismatch",
       "BSON field 'FindCommandRequest.readConcern' is the wrong type 'string', expected type "
       "'object'"},
      {{{"find", "c"}, {"hint", 5}}, 9, "FailedToParse", "Hint must be a string or an object"},
      {{{"find", "c"}, {"min", BsonDocument{{"a", 1}}}},
       51173,
       "Location51173",
       "When using min()/max() a hint of which index to use must be provided"},
  };
  for (const auto& c : cases) {
    expect_error(run(c.body), c.code, c.code_name, c.errmsg);
  }
  // A null let passes.
  expect_ok(run({{"find", "c"}, {"let", BsonValue(morvalen_core::BsonNull{})}}));
}

TEST_F(FindTest, RequestErrorsAnsweredAsReplies) {
  insert_range("c", 3);
  // The first projected field sets the mode: {a: 1, b: 0} is an inclusion that fails on b, and {a:
  // 0, b: 1} an exclusion that fails on b, each with its own code.
  struct Case {
    BsonDocument body;
    int32_t code;
    std::string code_name;
    std::string errmsg;
  } cases[] = {
      {{{"find", "c"}, {"projection", BsonDocument{{"a", 1}, {"b", 0}}}},
       31254,
       "Location31254",
       "Cannot do exclusion on field b in inclusion projection"},
      {{{"find", "c"}, {"projection", BsonDocument{{"a", 0}, {"b", 1}}}},
       31253,
       "Location31253",
       "Cannot do inclusion on field b in exclusion projection"},
      {{{"find", "c"}, {"projection", BsonDocument{{"s", BsonDocument{{"$meta", "textScore"}}}}}},
       40218,
       "Location40218",
       "query requires text score metadata, but it is not available"},
      {{{"find", "c"}, {"projection", BsonDocument{{"s", BsonDocument{{"$meta", "bogus"}}}}}},
       17308,
       "Location17308",
       "Unsupported argument to $meta: bogus"},
      {{{"find", "c"}, {"tailable", true}},
       2,
       "BadValue",
       "error processing query: ns=db.c tailable cursor requested on non capped collection"},
      {{{"find", "c"},
        {"filter", BsonDocument{{"$expr", BsonDocument{{"$frobnicate", BsonArray{1}}}}}}},
       168,
       "InvalidPipelineOperator",
       "Unrecognized expression '$frobnicate'"},
  };
  for (const auto& c : cases) {
    expect_error(run(c.body), c.code, c.code_name, c.errmsg);
  }
  // Excluding _id in an inclusion projection is fine.
  BsonDocument ok = run({{"find", "c"}, {"projection", BsonDocument{{"_id", 0}, {"v", 1}}}});
  expect_ok(ok);
  // The first document has `_id` 0 and so `v` 0; only `v` is left after the projection.
  EXPECT_EQ(batch(ok).front(), (BsonDocument{{"v", 0}}));
}

TEST_F(FindTest, UnevaluableFilterOnEmptyResult) {
  // None of the three documents has the field `a`, yet the unknown operator has to be reported
  // instead of passing for a filter that matches nothing.
  insert_range("c", 3);
  expect_error(run({{"find", "c"}, {"filter", BsonDocument{{"a", BsonDocument{{"$bogus", 1}}}}}}),
               2, "BadValue", "unsupported query operator: $bogus");
}

TEST_F(FindTest, ExactFitAndClosingMark) {
  // Exactly one full default batch. The first reply leaves the cursor open although nothing
  // remains, and it takes an empty getMore to close it.
  insert_range("c", 101);
  BsonDocument open = run({{"find", "c"}});
  EXPECT_EQ(batch(open).size(), 101u);
  ASSERT_NE(cursor_id(open), 0);
  BsonDocument drained = get_more(cursor_id(open));
  EXPECT_TRUE(batch(drained).empty());
  EXPECT_EQ(cursor_id(drained), 0);

  // A limit that the first batch reaches closes the cursor in that same reply, unlike the plain
  // find above. A negative batchSize closes it at once as well.
  EXPECT_EQ(cursor_id(run({{"find", "c"}, {"limit", 101}})), 0);
  EXPECT_EQ(cursor_id(run({{"find", "c"}, {"batchSize", -1}})), 0);

  // A batchSize of 0 opens the cursor without sending documents, and all 101 come with the
  // getMore.
  BsonDocument zero = run({{"find", "c"}, {"batchSize", 0}});
  EXPECT_TRUE(batch(zero).empty());
  EXPECT_EQ(batch(get_more(cursor_id(zero))).size(), 101u);

  BsonDocument single = run({{"find", "c"}, {"singleBatch", true}, {"batchSize", 2}});
  EXPECT_EQ(batch(single).size(), 101u);
  EXPECT_EQ(cursor_id(single), 0);
}

TEST_F(FindTest, ProjectionReturnKeyShowRecordId) {
  insert("c", {{{"_id", 1}, {"a", 1}, {"b", 10}, {"c", 0}},
               {{"_id", 2}, {"a", 2}, {"c", 0}},
               {{"_id", 3}, {"a", 3}, {"b", 30}},
               {{"_id", 4}, {"a", 4}, {"b", 40}}});
  BsonDocument projected =
      run({{"find", "c"}, {"projection", BsonDocument{{"a", 1}}}, {"batchSize", 3}});
  // Projected documents are decoded and rebuilt, so the batch sits in the reply itself and not
  // among the raw pending documents.
  ASSERT_TRUE(projected.get("cursor")->as_document().contains("firstBatch"));
  auto first = batch(projected);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], (BsonDocument{{"_id", 1}, {"a", 1}}));
  // The projection has to hold for later batches too: document 4 arrives without its `b`.
  BsonDocument rest = get_more(cursor_id(projected));
  EXPECT_EQ(batch(rest), (std::vector<BsonDocument>{{{"_id", 4}, {"a", 4}}}));

  // An empty projection returns whole documents.
  EXPECT_EQ(batch(run({{"find", "c"}, {"projection", BsonDocument{}}})).front().size(), 4u);

  auto keys = batch(run({{"find", "c"}, {"returnKey", true}, {"sort", BsonDocument{{"b", 1}}}}));
  ASSERT_EQ(keys.size(), 4u);
  // No index has been created on `b`, so the test accepts either an empty key or one holding just
  // the sort field, but never the other fields of the document.
  for (const auto& k : keys) EXPECT_TRUE(k.empty() || (k.size() == 1 && k.contains("b")));

  // The index has to exist before the hint names it. With it, returnKey gives the indexed field
  // alone, without `_id`.
  ASSERT_TRUE(store_->create_index("db", "c", "a_1", {{"a", 1}}, {}));
  auto hinted = batch(run({{"find", "c"}, {"returnKey", true}, {"hint", "a_1"}}));
  EXPECT_EQ(hinted.front(), (BsonDocument{{"a", 1}}));

  // Record ids are numbered over the result after the skip: documents 3 and 4 get 1 and 2, not
  // their places in the collection.
  auto numbered = batch(run({{"find", "c"}, {"showRecordId", true}, {"skip", 2}}));
  ASSERT_EQ(numbered.size(), 2u);
  EXPECT_EQ(*numbered[0].get("_id"), BsonValue(3));
  EXPECT_EQ(*numbered[0].get("$recordId"), BsonValue(int64_t{1}));
  EXPECT_EQ(*numbered[1].get("$recordId"), BsonValue(int64_t{2}));
}

TEST_F(FindTest, MinMaxBounds) {
  insert("c", {{{"_id", 1}, {"a", 1}, {"b", 5}},
               {{"_id", 2}, {"a", 2}, {"b", 5}},
               {{"_id", 3}, {"a", 2}, {"b", 7}},
               {{"_id", 4}, {"a", 3}, {"b", 1}},
               {{"_id", 5}, {"b", 1}}});
  // In key order, by `a` ascending and then `b` descending, the documents run 5 (no `a`), 1, 3, 2,
  // 4. The bounds below are judged by that order.
  ASSERT_TRUE(store_->create_index("db", "c", "ab", {{"a", 1}, {"b", -1}}, {}));
  auto bounded = [&](BsonDocument extra) {
    BsonDocument body{{"find", "c"}, {"hint", "ab"}};
    for (const auto& [k, v] : extra) body.append(k, v);
    return ids(batch(run(body)));
  };
  // Min is inclusive and max exclusive, so `a` of 3 is out, and document 5 without `a` falls below
  // the min. The ids come back as 1, 2, 3, though key order would be 1, 3, 2.
  EXPECT_EQ(bounded({{"min", BsonDocument{{"a", 1}}}, {"max", BsonDocument{{"a", 3}}}}),
            int_ids({1, 2, 3}));
  // b is descending: 7 sorts before 5.
  EXPECT_EQ(bounded({{"min", BsonDocument{{"a", 2}, {"b", 5}}}}), int_ids({2, 4}));

  // Bounds have to name a leading part of the key pattern, in its order: `a` alone is accepted
  // above, while `b` alone or a third field is not.
  const std::string order_error =
      "The field order of the min/max query option does not match the order of the hinted "
      "index's key pattern";
  expect_error(run({{"find", "c"}, {"hint", "ab"}, {"min", BsonDocument{{"b", 1}}}}), 51174,
               "Location51174", order_error);
  expect_error(
      run({{"find", "c"}, {"hint", "ab"}, {"max", BsonDocument{{"a", 1}, {"b", 1}, {"c", 1}}}}),
      51174, "Location51174", order_error);
  // A hint document in another field order matches, and its order is the key pattern's.
  expect_error(run({{"find", "c"},
                    {"hint", BsonDocument{{"b", -1}, {"a", 1}}},
                    {"min", BsonDocument{{"a", 1}}}}),
               51174, "Location51174", order_error);
  // The hint's number types count even though its field order does not: a double 1.0 does not
  // match the index's int 1.
  expect_error(run({{"find", "c"},
                    {"hint", BsonDocument{{"a", 1.0}, {"b", -1}}},
                    {"min", BsonDocument{{"a", 1}}}}),
               2, "BadValue", "hint { a: 1.0, b: -1 } does not correspond to an existing index");
}

// Calls the helper directly because dispatch answers an unknown hint earlier and with another
// message. The two forms of hint have their own texts here: one quotes the name, the other leaves
// the pattern out.
TEST_F(FindTest, ApplyMinMaxHintErrors) {
  insert_range("c", 1);
  BsonDocument min{{"a", 1}};
  BsonValue name("nope");
  BsonValue pattern(BsonDocument{{"a", 1.0}});
  auto by_name = find::apply_min_max({}, &min, nullptr, &name, *store_, "db", "c");
  EXPECT_EQ(by_name.error().errmsg, "hint nope does not match an index");
  auto by_pattern = find::apply_min_max({}, &min, nullptr, &pattern, *store_, "db", "c");
  EXPECT_EQ(by_pattern.error().errmsg, "hint does not match an index");
}

TEST_F(FindTest, ViewFindBecomesAggregate) {
  // Only parts with an effect become stages: the empty sort and the skip of 0 vanish, and the
  // limit of 2.5 becomes 2. The hint is dropped. The negative batchSize and the non-document `let`
  // are carried over as they are, so this step does not validate them.
  BsonDocument body{{"find", "v"},
                    {"filter", BsonDocument{{"a", 1}}},
                    {"sort", BsonDocument{}},
                    {"skip", 0},
                    {"limit", 2.5},
                    {"batchSize", -1},
                    {"hint", "x"},
                    {"let", 5}};
  BsonDocument expected{{"aggregate", "v"},
                        {"pipeline", BsonArray{BsonDocument{{"$match", BsonDocument{{"a", 1}}}},
                                               BsonDocument{{"$limit", int64_t{2}}}}},
                        {"cursor", BsonDocument{{"batchSize", int64_t{-1}}}},
                        {"let", 5}};
  EXPECT_EQ(find::build_view_find_aggregate(body, "v"), expected);
}

TEST_F(FindTest, GetMoreErrorsAndBatches) {
  insert_range("c", 5);
  expect_error(run({{"getMore", int64_t{1}}}), 40414, "Location40414",
               "BSON field 'getMore.collection' is missing but a required field");
  expect_error(run({{"getMore", int64_t{1}}, {"collection", 1}}), 14, "TypeMismatch",
               "BSON field 'getMore.collection' is the wrong type 'int', expected type 'string'");
  expect_error(run({{"getMore", "abc"}, {"collection", "c"}}), 2, "BadValue",
               "getMore requires a cursor id");
  // A double is accepted as a cursor id and turned into an integer, as the "5" in the message
  // shows; a string is refused outright.
  expect_error(run({{"getMore", 5.0}, {"collection", "c"}}), 43, "CursorNotFound",
               "cursor id 5 not found");

  BsonDocument open = run({{"find", "c"}, {"batchSize", 0}});
  const int64_t id = cursor_id(open);
  // Naming the wrong collection looks the same as an unknown id, and it leaves the cursor intact:
  // the loop below still reads from it.
  expect_error(get_more(id, "other"), 43, "CursorNotFound",
               "cursor id " + std::to_string(id) + " not found");
  std::vector<size_t> sizes;
  // Five documents in batches of two come as 2, 2 and 1. The id stays the same until the third
  // batch empties the cursor and returns 0.
  for (int i = 0; i < 3; ++i) {
    BsonDocument more = get_more(id, "c", 2);
    sizes.push_back(batch(more).size());
    EXPECT_EQ(cursor_id(more), i < 2 ? id : 0);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
}

TEST_F(FindTest, KillCursors) {
  insert_range("c", 5);
  const int64_t id = cursor_id(run({{"find", "c"}, {"batchSize", 1}}));
  // The string "x" appears in no list of the reply, while the well-formed but unknown 7 is listed
  // as not found.
  BsonDocument reply = run({{"killCursors", "c"}, {"cursors", BsonArray{id, "x", int64_t{7}}}});
  EXPECT_EQ(reply, (BsonDocument{{"cursorsKilled", BsonArray{id}},
                                 {"cursorsNotFound", BsonArray{int64_t{7}}},
                                 {"cursorsAlive", BsonArray{}},
                                 {"cursorsUnknown", BsonArray{}},
                                 {"ok", 1.0}}));
  expect_error(get_more(id), 43, "CursorNotFound",
               "cursor id " + std::to_string(id) + " not found");
  // An empty list is a valid request that kills nothing; only a missing `cursors` field is an
  // error.
  EXPECT_EQ(*run({{"killCursors", "c"}, {"cursors", BsonArray{}}}).get("cursorsKilled"),
            BsonValue(BsonArray{}));
  expect_error(run({{"killCursors", "c"}}), 40414, "Location40414",
               "BSON field 'killCursors.cursors' is missing but a required field");
}

TEST_F(FindTest, CursorsBelongToTheirUsers) {
  insert_range("c", 5);
  auto auth = std::make_shared<auth::ConnectionAuth>();
  auth->principals.emplace_back("db", "alice");
  auth->roles_generation = auth::user_records_generation();
  auth->roles.emplace_back("readWrite", "db");
  ctx_.auth = auth;
  // Opened before this test turns `require_auth` on, yet the cursor already remembers alice, which
  // the refusals below rely on.
  const int64_t id = cursor_id(run({{"find", "c"}, {"batchSize", 1}}));
  ASSERT_NE(id, 0);

  auto other = std::make_shared<auth::ConnectionAuth>();
  other->principals.emplace_back("db", "bob");
  other->roles_generation = auth::user_records_generation();
  other->roles.emplace_back("readWrite", "db");
  ctx_.auth = other;
  ctx_.require_auth = true;
  const std::string refused =
      "cursor id " + std::to_string(id) + " was not created by the authenticated user";
  expect_error(get_more(id), 13, "Unauthorized", refused);
  BsonDocument kill{{"killCursors", "c"}, {"cursors", BsonArray{id}}};
  // Another user's cursor makes the whole command fail with an error; the id is not merely listed
  // as not found.
  auto killed = cursors::kill_cursors(kill, ctx_);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().errmsg, refused);

  // Without access control anyone may; the owner may with it.
  ctx_.require_auth = false;
  // The refused calls left the cursor in place. Of five documents the find took one, this getMore
  // takes one and the owner's takes one, so two remain and the final kill still finds an open
  // cursor.
  EXPECT_EQ(batch(get_more(id, "c", 1)).size(), 1u);
  ctx_.auth = auth;
  ctx_.require_auth = true;
  EXPECT_EQ(batch(get_more(id, "c", 1)).size(), 1u);
  EXPECT_EQ(cursors::kill_cursors(kill, ctx_)->get("cursorsKilled")->as_array().size(), 1u);
}

TEST_F(FindTest, TailableFindFollowsInserts) {
  make_capped("cap");
  insert("cap", {{{"_id", 1}, {"v", 1}}, {{"_id", 2}, {"v", 2}}, {{"_id", 3}, {"v", 1}}});
  BsonDocument first = run({{"find", "cap"}, {"tailable", true}, {"batchSize", 1}});
  expect_ok(first);
  EXPECT_EQ(ids(batch(first)), int_ids({1}));
  const int64_t id = cursor_id(first);
  ASSERT_NE(id, 0);
  // Ids of tailable cursors carry bit 32.
  EXPECT_NE(id & (int64_t{1} << 32), 0);

  // Documents already stored when the find ran come first. The resume token is the `_id` of the
  // last document in the batch, here 3.
  BsonDocument queued = get_more(id, "cap");
  EXPECT_EQ(ids(batch(queued)), int_ids({2, 3}));
  EXPECT_EQ(*queued.get("cursor")->as_document().get("postBatchResumeToken"), BsonValue(3));

  // Without awaitData an empty getMore returns at once, cursor still open.
  BsonDocument empty = get_more(id, "cap");
  EXPECT_TRUE(batch(empty).empty());
  EXPECT_EQ(cursor_id(empty), id);

  insert("cap", {{{"_id", 4}}});
  EXPECT_EQ(ids(batch(get_more(id, "cap"))), int_ids({4}));
}

TEST_F(FindTest, TailableFindKeepsItsFilter) {
  make_capped("cap");
  insert("cap", {{{"_id", 1}, {"v", 1}}});
  const int64_t id =
      cursor_id(run({{"find", "cap"}, {"tailable", true}, {"filter", BsonDocument{{"v", 1}}}}));
  // The filter also applies to documents inserted after the find: 2 has `v` of 2 and is passed
  // over, 3 is delivered.
  insert("cap", {{{"_id", 2}, {"v", 2}}, {{"_id", 3}, {"v", 1}}});
  EXPECT_EQ(ids(batch(get_more(id, "cap"))), int_ids({3}));
}

TEST_F(FindTest, TailableAwaitDataSleepsUntilAWrite) {
  make_capped("cap");
  insert("cap", {{{"_id", 1}}});
  const int64_t id = cursor_id(run({{"find", "cap"}, {"tailable", true}, {"awaitData", true}}));
  ASSERT_NE(id, 0);

  // Nothing arrives: the wait ends at maxTimeMS having polled the store
  // only a handful of times, not in a loop.
  const uint64_t scans_before = store_->scans();
  BsonDocument idle = get_more(id, "cap", {}, 60);
  EXPECT_TRUE(batch(idle).empty());
  EXPECT_EQ(cursor_id(idle), id);
  EXPECT_LE(store_->scans() - scans_before, 3u);
  // At least one wait shows that the getMore blocked in the store's oplog wait.
  EXPECT_GE(store_->oplog_waits(), 1u);

  // A write during the wait ends it with the new document.
  auto wait_for_waiter = [&](uint64_t base) {
    while (store_->oplog_waits() <= base) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Read before the thread starts and before the getMore, so that the getMore's wait is sure to
  // raise the counter above it. Taken later, it might already include that wait, and the writer
  // would spin forever.
  uint64_t base = store_->oplog_waits();
  std::thread writer([&] {
    wait_for_waiter(base);
    insert("cap", {{{"_id", 2}}});
  });
  // The minute allowed is far longer than the write needs, so the new document should end the wait
  // and not the timeout.
  BsonDocument woke = get_more(id, "cap", {}, 60000);
  // Joining here also makes it possible to reassign `base` below, as the thread reads it by
  // reference.
  writer.join();
  EXPECT_EQ(ids(batch(woke)), int_ids({2}));

  // killCursors wakes a waiting getMore, which then finds the cursor gone.
  base = store_->oplog_waits();
  std::thread killer([&] {
    wait_for_waiter(base);
    // The main thread is using `ctx_` for its getMore meanwhile, so the killer has a context of
    // its own and shares only the store and the registry.
    CommandContext other;
    other.storage = store_;
    other.cursors = cursors_;
    cursors::kill_cursors({{"killCursors", "cap"}, {"cursors", BsonArray{id}}}, other);
  });
  BsonDocument gone = get_more(id, "cap", {}, 60000);
  killer.join();
  expect_error(gone, 43, "CursorNotFound", "cursor id " + std::to_string(id) + " not found");
}

TEST_F(FindTest, TailablePositionLostAndDrop) {
  make_capped("cap");
  insert("cap", {{{"_id", 1}}, {{"_id", 2}}});
  const int64_t lost = cursor_id(run({{"find", "cap"}, {"tailable", true}}));
  // Both documents go, including the last one the cursor returned, so it has no place left to
  // continue from.
  store_->trim_front("db", "cap", 2);
  expect_error(get_more(lost, "cap"), 136, "CappedPositionLost",
               "CollectionScan died due to position in capped collection being deleted.");
  // The loss is reported once; the error also removes the cursor, and later calls find no such id.
  expect_error(get_more(lost, "cap"), 43, "CursorNotFound",
               "cursor id " + std::to_string(lost) + " not found");

  insert("cap", {{{"_id", 3}}});
  const int64_t dropped = cursor_id(run({{"find", "cap"}, {"tailable", true}, {"batchSize", 0}}));
  // The count is 1 because the lost cursor is already gone and only the second one is still
  // registered on this namespace.
  EXPECT_EQ(cursors_->kill_namespace("db.cap"), 1u);
  // The first getMore after the drop learns why its cursor died, and the next one sees just an
  // unknown id.
  expect_error(get_more(dropped, "cap"), 175, "QueryPlanKilled", "collection dropped: db.cap");
  expect_error(get_more(dropped, "cap"), 43, "CursorNotFound",
               "cursor id " + std::to_string(dropped) + " not found");
}

// An empty collection has no last document to mark a position by, so the cursor has to start
// before whatever arrives first; otherwise 1 and 2 would be missed.
TEST_F(FindTest, TailableOnEmptyCollectionStartsFromTheBeginning) {
  make_capped("cap");
  BsonDocument first = run({{"find", "cap"}, {"tailable", true}, {"batchSize", 0}});
  EXPECT_TRUE(batch(first).empty());
  const int64_t id = cursor_id(first);
  ASSERT_NE(id, 0);
  insert("cap", {{{"_id", 1}}, {{"_id", 2}}});
  EXPECT_EQ(ids(batch(get_more(id, "cap"))), int_ids({1, 2}));
}

// A store where writes land around the tailable find's read: one just
// before it (so the read sees it) and one just after.
class RacingStorage : public testing::FakeStorage {
 public:
  Result<std::vector<RawDoc>> find_collated(std::string_view db, std::string_view coll,
                                            const BsonDocument& filter, const BsonDocument* sort,
                                            storage::HintRef hint, storage::CollationRef collation,
                                            const BsonDocument& let_vars) override {
    write(db, coll, 10);
    auto read = FakeStorage::find_collated(db, coll, filter, sort, hint, collation, let_vars);
    // Written after the read has returned, so 11 is missing from `read` although it is in the
    // store by the time the find replies.
    write(db, coll, 11);
    return read;
  }

 private:
  void write(std::string_view db, std::string_view coll, int id) {
    insert(db, coll, {morvalen_core::encode_document({{"_id", id}})}, true);
  }
};

TEST_F(FindTest, TailableFindDeliversRacingWritesOnce) {
  // Both references have to change before any data is written: the helpers insert through
  // `store_`, while commands read through `ctx_.storage`.
  auto racing = std::make_shared<RacingStorage>();
  store_ = racing;
  ctx_.storage = racing;
  make_capped("cap");
  insert("cap", {{{"_id", 1}}});
  // The read sees 10 as well, yet the first batch must hold only 1. Documents 10 and 11 then both
  // come with the getMore, so neither is lost or delivered twice.
  BsonDocument first = run({{"find", "cap"}, {"tailable", true}});
  EXPECT_EQ(ids(batch(first)), int_ids({1}));
  EXPECT_EQ(ids(batch(get_more(cursor_id(first), "cap"))), int_ids({10, 11}));
}

TEST_F(FindTest, MissingServices) {
  ctx_.cursors.reset();
  expect_error(run({{"find", "c"}}), 1, "InternalError", "cursor registry not configured");
  expect_error(run({{"getMore", int64_t{1}}, {"collection", "c"}}), 1, "InternalError",
               "cursor registry not configured");
  expect_error(run({{"killCursors", "c"}, {"cursors", BsonArray{}}}), 1, "InternalError",
               "cursor registry not configured");
  // The registry is still missing here, so the changed message shows that find checks the storage
  // first.
  ctx_.storage.reset();
  expect_error(run({{"find", "c"}}), 1, "InternalError", "storage backend not configured");
}

TEST(SplitTest, RawCutHonoursTheByteCap) {
  cursors::CursorRegistry registry;
  const std::string ten_mib(10 * 1024 * 1024, 'x');
  // Two of these documents make 20 MiB, over the 16 MiB cap, so the first batch ends after one
  // although 101 were allowed. The other two stay in the cursor.
  auto three = find::split_into_cursor({ten_mib, ten_mib, ten_mib}, 101, "db.c", registry, false);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->first_batch.size(), 1u);
  EXPECT_EQ(registry.next_batch(three->cursor_id, 0, SIZE_MAX)->docs.size(), 2u);

  // Two halves add up to exactly the cap and both fit, so the limit is inclusive, and with nothing
  // left over no cursor is registered.
  const std::string half(find::kFirstBatchByteCap / 2, 'y');
  auto exact = find::split_into_cursor({half, half}, 5, "db.c", registry, false);
  EXPECT_EQ(exact->first_batch.size(), 2u);
  EXPECT_EQ(exact->cursor_id, 0);

  // A first document over the cap is still sent; if it were held back, no batch could ever get
  // past it.
  auto big = find::split_into_cursor({std::string(find::kFirstBatchByteCap + 1, 'z')}, 5, "db.c",
                                     registry, false);
  EXPECT_EQ(big->first_batch.size(), 1u);
  EXPECT_EQ(big->cursor_id, 0);

  // With no documents there is nothing to keep, so even a batch size of 0 opens no cursor.
  auto none = find::split_into_cursor({}, 0, "db.c", registry, false);
  EXPECT_TRUE(none->first_batch.empty());
  EXPECT_EQ(none->cursor_id, 0);
}

// Decoded results (aggregate, projected finds) are cut at the same 16 MiB,
// so that a batch of large documents still makes a reply a driver reads.
TEST(SplitTest, DecodedCutHonoursTheByteCap) {
  cursors::CursorRegistry registry;
  const BsonDocument ten_mib{{"s", std::string(10 * 1024 * 1024, 'x')}};
  auto three = find::split_docs_into_cursor({ten_mib, ten_mib, ten_mib}, 101, "db.c", registry,
                                            false);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->first_batch.size(), 1u);
  EXPECT_EQ(registry.next_batch(three->cursor_id, 0, SIZE_MAX)->docs.size(), 2u);

  // The first document goes out whatever its size.
  const BsonDocument big{{"s", std::string(find::kFirstBatchByteCap + 1, 'z')}};
  auto one = find::split_docs_into_cursor({big}, 5, "db.c", registry, false);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first_batch.size(), 1u);
  EXPECT_EQ(one->cursor_id, 0);
}

TEST(SplitTest, DecodedCutAndRegistryFull) {
  // The clock stands still at 0, so no time passes for a cursor to expire by, and the last
  // argument allows a single open cursor.
  cursors::CursorRegistry registry([] { return 0.0; }, 600.0, 1800.0, 1);
  std::vector<BsonDocument> docs(200, BsonDocument{{"a", 1}});
  auto cut = find::split_docs_into_cursor(docs, 101, "db.c", registry, false);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->first_batch.size(), 101u);
  // Taking the remaining 99 of 200 drains the cursor and frees the only slot, which the
  // registration below needs.
  EXPECT_EQ(registry.next_batch(cut->cursor_id, 0, SIZE_MAX)->docs.size(), 99u);

  // With the slot taken, a split that has "b" left over cannot register its cursor, and the
  // registry's limit comes back as an internal error.
  ASSERT_TRUE(registry.register_bounded("db.x", {"a"}, false));
  auto full = find::split_into_cursor({"a", "b"}, 1, "db.c", registry, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), CommandError::internal("cursor registry: LimitExceeded(1)"));
}

TEST(CursorHelpersTest, TokenSeqAndPostBatchToken) {
  // Builds a token the way `token_seq` reads it: the inner document as BSON, written in uppercase
  // hex under `_data`. Going through unsigned char keeps bytes of 0x80 and above from formatting
  // as negative numbers.
  auto token_with = [](const BsonDocument& inner) {
    std::string bytes = morvalen_core::encode_document(inner);
    std::string hex;
    for (unsigned char c : bytes) hex += fmt::format("{:02X}", c);
    return BsonValue(BsonDocument{{"_data", hex}});
  };
  EXPECT_EQ(cursors::token_seq(token_with({{"s", int64_t{42}}})), 42);
  EXPECT_EQ(cursors::token_seq(token_with({{"s", 42}})), -1);  // not an Int64
  // A value that is not a document, or a document without `_data`, gives -1 rather than an error.
  EXPECT_EQ(cursors::token_seq(BsonValue("x")), -1);
  EXPECT_EQ(cursors::token_seq(BsonValue(BsonDocument{{"a", 1}})), -1);

  const std::string with_id = morvalen_core::encode_document({{"_id", "k"}});
  const std::string without = morvalen_core::encode_document({{"a", 1}});
  // Only the last document counts. If it has no `_id` there is no token, even when an earlier one
  // has it, and an empty batch gives none either.
  EXPECT_EQ(cursors::post_batch_resume_token({without, with_id}), BsonValue("k"));
  EXPECT_EQ(cursors::post_batch_resume_token({with_id, without}), std::nullopt);
  EXPECT_EQ(cursors::post_batch_resume_token({}), std::nullopt);
}

}  // namespace
}  // namespace morvalen_commands
