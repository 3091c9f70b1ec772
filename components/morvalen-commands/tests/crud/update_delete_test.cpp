/*
 * Exercises the update, delete and count commands, plus the helpers that check hints, array
 * filters and time-series updates. UpdateTest, DeleteTest and CountTest are names for one fixture:
 * a test seeds the store, runs a body with one or more statements, and compares the counts and
 * writeErrors. The recurring question is whether an error ends the whole command or is listed
 * under its statement, and whether later statements still run. An update with a sort first picks a
 * document and then writes it; the storage subclass near the end changes the document between
 * those two steps.
 */
#include <gtest/gtest.h>

#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/crud.h"
#include "morvalen_commands/util.h"
#include "write_fixture.h"

namespace morvalen_commands::testing {
namespace {

using UpdateTest = WriteCommandTest;

// extra holds fields of the command itself, such as let or ordered; fields of a statement go
// inside statements.
BsonDocument update_body(BsonArray statements, BsonDocument extra = {}) {
  BsonDocument body{{"update", "c"}, {"updates", std::move(statements)}};
  for (const auto& [k, v] : extra) body.append(k, v);
  return body;
}

BsonDocument set(BsonDocument fields) { return BsonDocument{{"$set", std::move(fields)}}; }

TEST_F(UpdateTest, CountsMatchedAndModified) {
  seed({{{"_id", 1}, {"a", 1}}, {{"_id", 2}, {"a", 1}}, {{"_id", 3}, {"a", 2}}});
  // The first statement matches and changes _id 1 and 2. The second matches _id 3 but sets a to
  // the 2 it already has, so it adds to n and not to nModified.
  BsonDocument reply = run(update_body(
      {BsonDocument{{"q", BsonDocument{{"a", 1}}}, {"u", set({{"b", 1}})}, {"multi", true}},
       BsonDocument{{"q", BsonDocument{{"a", 2}}}, {"u", set({{"a", 2}})}}}));
  EXPECT_EQ(shape(reply), shape(BsonDocument{{"n", 3}, {"nModified", 2}, {"ok", 1.0}}));
}

TEST_F(UpdateTest, UpsertOnlyWithBooleanTrue) {
  // A numeric upsert is neither refused nor obeyed: nothing matches and nothing is inserted.
  BsonDocument reply = run(update_body(
      {BsonDocument{{"q", BsonDocument{{"_id", 5}}}, {"u", set({{"a", 1}})}, {"upsert", 1}}}));
  EXPECT_EQ(shape(reply), shape(BsonDocument{{"n", 0}, {"nModified", 0}, {"ok", 1.0}}));
  EXPECT_TRUE(docs().empty());

  // The 7 is skipped without an error but keeps its place in the batch, so the upserted entry
  // carries index 1. An upsert adds to n and not to nModified.
  reply = run(update_body(
      {7,
       BsonDocument{{"q", BsonDocument{{"_id", 5}}}, {"u", set({{"a", 1}})}, {"upsert", true}}}));
  BsonDocument expected{{"n", 1},
                        {"nModified", 0},
                        {"ok", 1.0},
                        {"upserted", BsonArray{BsonDocument{{"index", 1}, {"_id", 5}}}}};
  EXPECT_EQ(shape(reply), shape(expected));
}

TEST_F(UpdateTest, OnlyNonDocumentStatementsUpdateNothing) {
  EXPECT_EQ(shape(run(update_body({1, 2}))),
            shape(BsonDocument{{"n", 0}, {"nModified", 0}, {"ok", 1.0}}));
  // A batch whose statements are skipped succeeds with zeros, while an empty batch is refused.
  BsonDocument reply = run(update_body({}));
  EXPECT_EQ(reply.get("code")->as_int32(), 16);
}

// Each mistyped field of the command or of a statement is refused with its
// own message, and where several are wrong the first check in order wins:
// let, ordered, the batch, the collection name, then per statement q, u,
// multi, collation, arrayFilters and hint.
TEST_F(UpdateTest, MistypedFieldsAreRefusedInOrder) {
  // Valid on its own, so an error in a row built from it comes from the field that was added.
  const BsonDocument ok_statement{{"q", BsonDocument{}}, {"u", set({{"a", 1}})}};
  const auto with = [&](BsonDocument statement, BsonDocument extra) {
    for (const auto& [k, v] : extra) statement.append(k, v);
    return statement;
  };
  struct Case {
    BsonDocument body;
    int32_t code;
    std::string errmsg;
  };
  // Rows with two bad fields settle which check runs first. For example, the collation "fr" stands
  // before multi: 1 in the statement, yet multi is reported. Codes differ as well: wrong types
  // give 14, a bad collection name 2, a bad hint 9 and an absent q 40414.
  const Case cases[] = {
      {update_body({ok_statement}, {{"let", 1}}), 14,
       "BSON field 'update.let' is the wrong type 'int', expected type 'object'"},
      {update_body({ok_statement}, {{"ordered", "yes"}}), 14,
       "BSON field 'update.ordered' is the wrong type 'string', expected type 'bool'"},
      {update_body({ok_statement}, {{"ordered", "yes"}, {"let", 1}}), 14,
       "BSON field 'update.let' is the wrong type 'int', expected type 'object'"},
      {BsonDocument{{"update", "c"}, {"updates", "x"}, {"ordered", 1}}, 14,
       "BSON field 'update.ordered' is the wrong type 'int', expected type 'bool'"},
      {BsonDocument{{"update", 5}, {"updates", BsonArray{ok_statement}}}, 2,
       "update command requires a string collection name"},
      {update_body({with(ok_statement, {{"multi", 1}})}), 14,
       "BSON field 'update.updates.multi' is the wrong type 'int', expected type 'bool'"},
      {update_body({with(ok_statement, {{"collation", "fr"}, {"multi", 1}})}), 14,
       "BSON field 'update.updates.multi' is the wrong type 'int', expected type 'bool'"},
      {update_body({with(ok_statement, {{"collation", "fr"}})}), 14,
       "BSON field 'update.updates.collation' is the wrong type 'string', expected type "
       "'object'"},
      {update_body({with(ok_statement, {{"hint", 1}, {"arrayFilters", 1}})}), 14,
       "BSON field 'update.updates.arrayFilters' is the wrong type 'int', expected type 'array'"},
      {update_body({with(ok_statement, {{"hint", 1}})}), 9, "Hint must be a string or an object"},
      {update_body({BsonDocument{{"u", set({{"a", 1}})}, {"multi", 1}}}), 40414,
       "BSON field 'update.updates.q' is missing but a required field"},
  };
  for (const Case& c : cases) {
    BsonDocument reply = run(c.body);
    ASSERT_NE(reply.get("code"), nullptr) << morvalen_core::debug_string(c.body);
    EXPECT_EQ(reply.get("code")->as_int32(), c.code) << morvalen_core::debug_string(c.body);
    EXPECT_EQ(reply.get("errmsg")->as_string(), c.errmsg) << morvalen_core::debug_string(c.body);
  }
  // A statement's fields are the first of their names, as everywhere.
  seed({{{"_id", 1}, {"a", 1}}});
  BsonDocument reply = run(update_body({BsonDocument{{"q", BsonDocument{{"_id", 1}}},
                                                     {"u", set({{"b", 1}})},
                                                     {"upsert", false},
                                                     {"upsert", true},
                                                     {"q", BsonDocument{{"_id", 9}}}}}));
  // The first q matches _id 1. Had the last q and upsert been used, _id 9 would have been inserted
  // and the collection would hold two documents.
  EXPECT_EQ(shape(reply), shape(BsonDocument{{"n", 1}, {"nModified", 1}, {"ok", 1.0}}));
  EXPECT_EQ(docs().size(), 1u);
}

TEST_F(UpdateTest, SortPicksOneDocument) {
  seed({{{"_id", 1}, {"a", 3}}, {{"_id", 2}, {"a", 9}}, {{"_id", 3}, {"a", 5}}});
  // Without multi one document is updated, and descending order on a makes it _id 2 with a of 9.
  BsonDocument reply = run(update_body({BsonDocument{
      {"q", BsonDocument{}}, {"u", set({{"hit", true}})}, {"sort", BsonDocument{{"a", -1}}}}}));
  EXPECT_EQ(reply.get("n")->as_int32(), 1);
  auto d = docs();
  EXPECT_FALSE(d[0].contains("hit"));
  EXPECT_TRUE(d[1].contains("hit"));
  EXPECT_FALSE(d[2].contains("hit"));

  // A sort picks one document, so it cannot go with multi. The refusal is an error of the whole
  // command and not a writeErrors entry.
  reply = run(update_body({BsonDocument{{"q", BsonDocument{}},
                                        {"u", set({{"hit", true}})},
                                        {"sort", BsonDocument{{"a", -1}}},
                                        {"multi", true}}}));
  EXPECT_EQ(
      shape(reply),
      shape(CommandError::failed_to_parse("Cannot specify sort with multi=true").into_reply()));
  reply = run(
      update_body({BsonDocument{{"q", BsonDocument{}}, {"u", set({{"hit", true}})}, {"sort", 1}}}));
  EXPECT_EQ(reply.get("errmsg")->as_string(), "BSON field 'update.updates.sort' is the wrong type");
}

TEST_F(UpdateTest, SortWithoutMatchUpsertsWithTheStatementFilter) {
  BsonDocument reply = run(update_body({BsonDocument{{"q", BsonDocument{{"k", "x"}}},
                                                     {"u", set({{"a", 1}})},
                                                     {"sort", BsonDocument{{"a", 1}}},
                                                     {"upsert", true}}}));
  EXPECT_EQ(reply.get("n")->as_int32(), 1);
  ASSERT_EQ(docs().size(), 1u);
  // No document could be picked, so the insert has to be built from q. The update sets just a, so
  // k can come from nowhere else.
  EXPECT_EQ(docs()[0].get("k")->as_string(), "x");
}

TEST_F(UpdateTest, SortSeesTheCommandLetAndReportsItsErrors) {
  seed({{{"_id", 1}, {"a", 1}}, {{"_id", 2}, {"a", 2}}});
  BsonDocument q{{"$expr", BsonDocument{{"$eq", BsonArray{"$a", "$$target"}}}}};
  // The pick happens before the write and needs the command's let as well: $$target is 2, which
  // selects _id 2.
  BsonDocument reply = run(update_body(
      {BsonDocument{{"q", q}, {"u", set({{"hit", true}})}, {"sort", BsonDocument{{"a", 1}}}}},
      {{"let", BsonDocument{{"target", 2}}}}));
  EXPECT_EQ(reply.get("n")->as_int32(), 1);
  EXPECT_TRUE(docs()[1].contains("hit"));
  EXPECT_FALSE(docs()[0].contains("hit"));

  // A read that fails must not let the statement update anything.
  BsonDocument bad{{"$expr", BsonDocument{{"$divide", BsonArray{1, 0}}}}};
  // Dividing by zero makes the picking read fail. This is reported as an error of the statement,
  // with the executor prefix in front of the text, and no update follows.
  reply = run(update_body(
      {BsonDocument{{"q", bad}, {"u", set({{"bad", true}})}, {"sort", BsonDocument{{"a", 1}}}}}));
  ASSERT_TRUE(reply.contains("writeErrors")) << shape(reply);
  const BsonDocument& error = reply.get("writeErrors")->as_array().at(0).as_document();
  EXPECT_EQ(error.get("code")->as_int32(), 2) << shape(reply);
  EXPECT_EQ(error.get("errmsg")->as_string(),
            "Plan executor error during update :: caused by :: can't $divide by zero");
  EXPECT_EQ(reply.get("n")->as_int32(), 0);
  for (const auto& d : docs()) EXPECT_FALSE(d.contains("bad"));
}

TEST_F(UpdateTest, SortedWriteHitsOnlyThePickedIdUnderCollation) {
  // Case-insensitively "a" and "A" are one _id; the write must still
  // change only the document the sort picked.
  seed({{{"_id", "A"}, {"k", 1}, {"v", 1}}, {{"_id", "a"}, {"k", 1}, {"v", 2}}});
  // v of 2 wins the descending sort, so "a" is picked. "A" comes first in the store, so a write
  // matching _id under this collation could reach it instead.
  BsonDocument reply = run(
      update_body({BsonDocument{{"q", BsonDocument{{"k", 1}}},
                                {"u", set({{"hit", true}})},
                                {"sort", BsonDocument{{"v", -1}}},
                                {"collation", BsonDocument{{"locale", "en"}, {"strength", 2}}}}}));
  EXPECT_EQ(reply.get("nModified")->as_int32(), 1);
  EXPECT_FALSE(docs()[0].contains("hit"));
  EXPECT_TRUE(docs()[1].contains("hit"));
}

TEST_F(UpdateTest, StatementWriteErrors) {
  seed({{{"_id", 1}, {"a", BsonArray{1, 2}}}});
  struct Case {
    BsonDocument statement;
    int32_t code;
    std::string errmsg;
  };
  // These errors belong to the statement: the command keeps ok at 1.0 and lists them under index
  // 0. Mistyped fields, in contrast, fail the whole command.
  const Case cases[] = {
      {{{"q", BsonDocument{}}, {"u", set({{"a", 1}})}, {"hint", "nope"}},
       2,
       "hint \"nope\" does not correspond to an existing index"},
      {{{"q", BsonDocument{{"$expr", "$$x"}}}, {"u", set({{"a", 1}})}},
       17276,
       "Use of undefined variable: x"},
      {{{"q", BsonDocument{}}, {"u", set({{"a.$[x]", 1}})}},
       2,
       "No array filter found for identifier 'x' in path 'a.$[x]'"},
  };
  for (const auto& c : cases) {
    BsonDocument reply = run(update_body({c.statement}));
    BsonDocument expected{
        {"n", 0},
        {"nModified", 0},
        {"ok", 1.0},
        {"writeErrors",
         BsonArray{BsonDocument{{"index", 0}, {"code", c.code}, {"errmsg", c.errmsg}}}}};
    EXPECT_EQ(shape(reply), shape(expected));
  }
}

TEST_F(UpdateTest, OrderedStopsUnorderedGoesOn) {
  seed({{{"_id", 1}}});
  // The first statement has a hint that names no index. Ordered is the default, so the second is
  // not run and n is 0; with ordered false it runs and n is 1 beside the one error.
  BsonArray statements{
      BsonDocument{{"q", BsonDocument{}}, {"u", set({{"a", 1}})}, {"hint", "nope"}},
      BsonDocument{{"q", BsonDocument{}}, {"u", set({{"b", 1}})}}};
  EXPECT_EQ(run(update_body(statements)).get("n")->as_int32(), 0);
  BsonDocument reply = run(update_body(statements, {{"ordered", false}}));
  EXPECT_EQ(reply.get("n")->as_int32(), 1);
  EXPECT_EQ(reply.get("writeErrors")->as_array().size(), 1u);
}

TEST_F(UpdateTest, OrderedDuplicateKeyStopsAtItsStatement) {
  seed({{{"_id", 9}}});
  BsonArray statements;
  for (int i = 0; i < 3; ++i) {
    statements.emplace_back(
        BsonDocument{{"q", BsonDocument{{"_id", i}}}, {"u", set({{"a", 1}})}, {"upsert", true}});
  }
  // The seeded _id 9 has no x, so the filter misses it. The upsert then tries to insert a second
  // _id 9 and fails as a duplicate at position 3, which keeps the statement for _id 4 from
  // running.
  statements.emplace_back(BsonDocument{
      {"q", BsonDocument{{"_id", 9}, {"x", 1}}}, {"u", set({{"a", 1}})}, {"upsert", true}});
  statements.emplace_back(
      BsonDocument{{"q", BsonDocument{{"_id", 4}}}, {"u", set({{"a", 1}})}, {"upsert", true}});
  BsonDocument reply = run(update_body(statements));
  EXPECT_EQ(reply.get("n")->as_int32(), 3);
  EXPECT_EQ(reply.get("upserted")->as_array().size(), 3u);
  const BsonArray& errors = reply.get("writeErrors")->as_array();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(shape(errors[0]), shape(BsonDocument{{"index", 3},
                                                 {"code", 11000},
                                                 {"errmsg", "E11000 duplicate key error"},
                                                 {"keyPattern", BsonDocument{{"_id", 1}}},
                                                 {"keyValue", BsonDocument{{"_id", 9}}}}));
  EXPECT_EQ(docs().size(), 4u);
}

TEST_F(UpdateTest, PipelineStages) {
  seed({{{"_id", 1}, {"a", 1}}});
  // An array as u is a pipeline, so "$a" reads the field and b becomes 1.
  BsonDocument reply = run(update_body(
      {BsonDocument{{"q", BsonDocument{}},
                    {"u", BsonArray{BsonDocument{{"$addFields", BsonDocument{{"b", "$a"}}}}}}}}));
  ASSERT_TRUE(reply.contains("nModified")) << shape(reply);
  EXPECT_EQ(reply.get("nModified")->as_int32(), 1);
  EXPECT_EQ(shape(docs()[0]), shape(BsonDocument{{"_id", 1}, {"a", 1}, {"b", 1}}));

  // Bad stages fail the whole command: $match is not allowed in an update, and the next body has a
  // stage with two keys.
  reply = run(update_body({BsonDocument{
      {"q", BsonDocument{}}, {"u", BsonArray{BsonDocument{{"$match", BsonDocument{}}}}}}}));
  EXPECT_EQ(shape(reply), shape(CommandError(168, "InvalidPipelineOperator",
                                             "stage $match not allowed in pipeline updates")
                                    .into_reply()));
  reply = run(update_body({BsonDocument{
      {"q", BsonDocument{}}, {"u", BsonArray{BsonDocument{{"$set", BsonDocument{}}, {"x", 1}}}}}}));
  EXPECT_EQ(reply.get("errmsg")->as_string(), "each pipeline stage must be a single-key document");
}

TEST_F(UpdateTest, StoreErrors) {
  seed({{{"_id", 1}}});
  BsonDocument st{{"q", BsonDocument{}}, {"u", set({{"a", 1}})}};
  // An internal error replaces the whole reply, while the write error planted next is listed under
  // its statement with the executor prefix added to the text.
  store->fail_next_write = storage::StorageError::internal("boom");
  EXPECT_EQ(shape(run(update_body({st}))), shape(CommandError::internal("boom").into_reply()));
  store->fail_next_write = storage::StorageError::write_error(17, "bad", true);
  BsonDocument reply = run(update_body({st}));
  ASSERT_TRUE(reply.contains("writeErrors")) << shape(reply);
  EXPECT_EQ(
      shape(reply.get("writeErrors")->as_array()[0]),
      shape(BsonDocument{{"index", 0},
                         {"code", 17},
                         {"errmsg", "Plan executor error during update :: caused by :: bad"}}));
}

TEST_F(UpdateTest, TimeSeriesOnlyTheMetaField) {
  (void)store->create_collection_with_options(
      "db", "c",
      BsonDocument{{"timeseries", BsonDocument{{"timeField", "t"}, {"metaField", "tag"}}}});
  seed({{{"_id", 1}, {"tag", BsonDocument{}}}});
  // tag.x lies inside the metaField, so this update is let through.
  EXPECT_FALSE(run(update_body({BsonDocument{{"q", BsonDocument{}}, {"u", set({{"tag.x", 1}})}}}))
                   .contains("writeErrors"));
  // Refused in turn: a field outside tag, a replacement document, and a pipeline, even though that
  // pipeline sets nothing but tag.
  for (const BsonValue& u :
       {BsonValue(set({{"x", 1}})), BsonValue(BsonDocument{{"x", 1}}),
        BsonValue(BsonArray{BsonDocument{{"$set", BsonDocument{{"tag", 1}}}}})}) {
    BsonDocument reply = run(update_body({BsonDocument{{"q", BsonDocument{}}, {"u", u}}}));
    ASSERT_TRUE(reply.contains("writeErrors")) << shape(u);
    EXPECT_EQ(reply.get("writeErrors")->as_array()[0].as_document().get("code")->as_int32(), 2);
  }
}

TEST(TsUpdateIsMetaOnly, Table) {
  struct Case {
    BsonValue u;
    std::string meta;
    bool expected;
  };
  // tag.x continues the meta field with a dot and counts, while tagx merely starts with the same
  // letters. An empty operator touches nothing and passes. An empty meta name, a replacement
  // document and a $set that holds no document are turned down.
  const Case cases[] = {
      {set({{"tag.x", 1}}), "tag", true},
      {set({{"tagx", 1}}), "tag", false},
      {BsonDocument{{"$unset", BsonDocument{}}}, "tag", true},
      {set({{"tag", 1}}), "", false},
      {BsonDocument{{"tag", 1}}, "tag", false},
      {BsonDocument{{"$set", 1}}, "tag", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crud::ts_update_is_meta_only(&c.u, c.meta), c.expected) << shape(c.u);
  }
  // The update pointer may be null, which also gives false.
  EXPECT_FALSE(crud::ts_update_is_meta_only(nullptr, "tag"));
}

using DeleteTest = WriteCommandTest;

BsonDocument delete_body(BsonArray statements, BsonDocument extra = {}) {
  BsonDocument body{{"delete", "c"}, {"deletes", std::move(statements)}};
  for (const auto& [k, v] : extra) body.append(k, v);
  return body;
}

TEST_F(DeleteTest, Limits) {
  struct Case {
    BsonValue limit;
    int32_t removed;
  };
  // A positive limit caps the count, so 5 removes 5 of the 7. Zero, a negative number and a string
  // mean no limit, and all 7 go.
  const Case cases[] = {{1, 1}, {0, 7}, {-1, 7}, {"x", 7}, {5, 5}};
  for (const auto& c : cases) {
    (void)store->drop_collection("db", "c");
    // Each case starts from a fresh collection of seven, since the previous one removed some or
    // all of them and the same _id values are used again.
    std::vector<BsonDocument> seven;
    for (int i = 0; i < 7; ++i) seven.push_back({{"_id", i}, {"k", 1}});
    seed(seven);
    BsonDocument reply =
        run(delete_body({BsonDocument{{"q", BsonDocument{{"k", 1}}}, {"limit", c.limit}}}));
    EXPECT_EQ(shape(reply), shape(BsonDocument{{"n", c.removed}, {"ok", 1.0}})) << shape(c.limit);
  }
}

TEST_F(DeleteTest, StatementChecks) {
  seed({{{"_id", 1}}, {{"_id", 2}}});
  EXPECT_EQ(shape(run(delete_body({"x"}))), shape(BsonDocument{{"n", 0}, {"ok", 1.0}}));
  // A bad collation in a later statement fails before anything is removed.
  BsonDocument reply = run(delete_body({BsonDocument{{"q", BsonDocument{{"_id", 1}}}, {"limit", 1}},
                                        BsonDocument{{"q", BsonDocument{}}, {"collation", "x"}}}));
  EXPECT_EQ(reply.get("ok")->as_double(), 0.0);
  // Both documents remain although the first statement was valid: collations are checked for the
  // batch up front, whereas q is not.
  EXPECT_EQ(docs().size(), 2u);
  // A missing q fails when its turn comes, after the first statement ran.
  reply = run(delete_body(
      {BsonDocument{{"q", BsonDocument{{"_id", 1}}}, {"limit", 1}}, BsonDocument{{"limit", 1}}}));
  EXPECT_EQ(reply.get("ok")->as_double(), 0.0);
  EXPECT_EQ(docs().size(), 1u);
}

TEST_F(DeleteTest, OrderedBadHintKeepsEarlierCounts) {
  seed({{{"_id", 1}}, {{"_id", 2}}});
  // The first statement's count is kept in n. The hint error stops the ordered batch, so the last
  // statement, which would empty the collection, does not run and _id 2 stays.
  BsonDocument reply = run(delete_body(
      {BsonDocument{{"q", BsonDocument{{"_id", 1}}}, {"limit", 1}},
       BsonDocument{{"q", BsonDocument{}}, {"limit", 0}, {"hint", BsonDocument{{"a", 1}}}},
       BsonDocument{{"q", BsonDocument{}}, {"limit", 0}}}));
  BsonDocument expected{
      {"n", 1},
      {"ok", 1.0},
      {"writeErrors", BsonArray{BsonDocument{
                          {"index", 1},
                          {"code", 2},
                          {"errmsg", "hint {a: 1} does not correspond to an existing index"}}}}};
  EXPECT_EQ(shape(reply), shape(expected));
  EXPECT_EQ(docs().size(), 1u);
}

TEST_F(DeleteTest, WriteConflictReplacesTheReply) {
  seed({{{"_id", 1}}});
  store->fail_next_write = storage::StorageError::write_conflict();
  // A conflict is answered with a plain top-level error that has no n, unlike the hint error
  // above, which keeps the counts.
  BsonDocument reply = run(delete_body({BsonDocument{{"q", BsonDocument{}}, {"limit", 0}}}));
  EXPECT_EQ(reply.get("code")->as_int32(), 112);
  EXPECT_FALSE(reply.contains("n"));
}

using CountTest = WriteCommandTest;

TEST_F(CountTest, SkipAndLimit) {
  std::vector<BsonDocument> ten;
  // _id 0 to 3 get k 1, the other six k 2.
  for (int i = 0; i < 10; ++i) ten.push_back({{"_id", i}, {"k", i < 4 ? 1 : 2}});
  seed(ten);
  struct Case {
    BsonDocument args;
    int32_t n;
  };
  // Skipping 10 of 4 matches gives 0 and not a negative number. A skip of 1 and a limit of 2 leave
  // 2 of the 10. A negative limit does not cut the count.
  const Case cases[] = {
      {{{"query", BsonDocument{{"k", 1}}}, {"skip", 10}}, 0},
      {{{"skip", 1}, {"limit", 2}}, 2},
      {{{"limit", -3}}, 10},
      {{{"query", BsonDocument{{"k", 1}}}}, 4},
      {{{"query", BsonDocument{{"k", 1}}}, {"hint", "_id_"}}, 4},
  };
  for (const auto& c : cases) {
    BsonDocument body{{"count", "c"}};
    for (const auto& [k, v] : c.args) body.append(k, v);
    EXPECT_EQ(shape(run(body)), shape(BsonDocument{{"n", c.n}, {"ok", 1.0}})) << shape(c.args);
  }
}

TEST_F(CountTest, ArgumentErrors) {
  BsonDocument reply = run(BsonDocument{{"count", "c"}, {"query", 1}});
  EXPECT_EQ(reply.get("code")->as_int32(), 14);
  reply = run(BsonDocument{{"count", "c"}, {"query", BsonDocument{{"$expr", "$$nope"}}}});
  EXPECT_EQ(reply.get("code")->as_int32(), 17276);
  EXPECT_EQ(reply.get("codeName")->as_string(), "Location17276");
  // The same kind of expression is accepted once let defines the variable.
  reply = run(BsonDocument{{"count", "c"},
                           {"query", BsonDocument{{"$expr", "$$v"}}},
                           {"let", BsonDocument{{"v", true}}}});
  EXPECT_EQ(reply.get("ok")->as_double(), 1.0);
}

TEST(ValidateWriteHint, Table) {
  FakeWriteStorage store;
  store.seed("db", "c", {BsonDocument{{"_id", 1}}});
  store.extra_indexes["db.c"] = {
      BsonDocument{{"key", BsonDocument{{"a", 1}}}, {"name", "a_1"}},
      BsonDocument{{"key", BsonDocument{{"b", 1}, {"a", -1}}}, {"name", "b_1_a_-1"}}};
  struct Case {
    BsonValue hint;
    bool ok;
  };
  // A name has to be that of a known index. For key documents the field order does not matter, so
  // {a: -1, b: 1} finds the index on b and a, but part of an index is not enough and the double
  // 1.0 does not equal the integer 1. $natural and _id pass here whatever their value is, and null
  // counts as no hint.
  const Case cases[] = {
      {"_id_", true},
      {"a_1", true},
      {"zz", false},
      {BsonDocument{{"$natural", "x"}}, true},
      {BsonDocument{{"_id", "whatever"}}, true},
      {BsonDocument{{"a", 1}}, true},
      {BsonDocument{{"a", 1.0}}, false},
      {BsonDocument{{"a", -1}, {"b", 1}}, true},
      {BsonDocument{{"b", 1}}, false},
      {morvalen_core::BsonNull{}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::validate_write_hint(store, "db", "c", &c.hint).has_value(), c.ok)
        << shape(c.hint);
  }
  // "_id_" passes on a collection that does not exist at all.
  BsonValue id_hint = "_id_";
  EXPECT_TRUE(util::validate_write_hint(store, "db", "none", &id_hint).has_value());
  BsonValue bad = BsonDocument{{"a", 1.5}, {"b", "x"}};
  EXPECT_EQ(util::validate_write_hint(store, "db", "c", &bad).error().errmsg,
            "hint {a: 1.5, b: \"x\"} does not correspond to an existing index");
}

TEST(ArrayFilterIdentifierError, Table) {
  struct Case {
    BsonDocument update;
    std::vector<BsonDocument> filters;
    std::string error;
  };
  // An identifier in a path needs a filter that uses it as the first part of a field name: x.c
  // serves x. The search also goes into $or, which is how y is found. The bare $[] has no
  // identifier and needs no filter.
  const Case cases[] = {
      {set({{"a.$[x].b", 1}}), {}, "No array filter found for identifier 'x' in path 'a.$[x].b'"},
      {set({{"a.$[x].b", 1}}), {BsonDocument{{"x.c", 1}}}, ""},
      {set({{"a.$[].b", 1}}), {}, ""},
      {set({{"a.$[y]", 1}}), {BsonDocument{{"$or", BsonArray{BsonDocument{{"y", 1}}}}}}, ""},
  };
  for (const auto& c : cases) {
    auto r = argtypes::array_filter_identifier_error(c.update, c.filters);
    EXPECT_EQ(r ? std::string() : r.error().errmsg, c.error) << shape(c.update);
  }
}

}  // namespace
}  // namespace morvalen_commands::testing

namespace morvalen_commands::testing {
namespace {

// A storage in which another writer changes the picked document just
// before the first update reaches it.
class ChangingStorage : public FakeWriteStorage {
 public:
  Result<storage::UpdateOutcome> update_matching_array_filters(
      std::string_view db, std::string_view coll, const BsonDocument& filter,
      const BsonDocument& update, bool multi, bool upsert,
      const std::vector<BsonDocument>& array_filters, const BsonDocument& let_vars,
      storage::CollationRef collation, const BsonDocument* validator, bool moderate,
      bool return_new) override {
    // Setting k to 0 on _id 2 makes it stop matching the statement while it stays in the
    // collection. The flag goes up first and the base method is named, so this happens once and
    // without recursion.
    if (!changed) {
      changed = true;
      (void)FakeWriteStorage::update_matching_array_filters(
          db, coll, BsonDocument{{"_id", 2}}, BsonDocument{{"$set", BsonDocument{{"k", 0}}}}, false,
          false, {}, BsonDocument(), nullptr, nullptr, false, false);
    }
    // The caller's update goes on with its own arguments, so it meets the document as the other
    // writer left it.
    return FakeWriteStorage::update_matching_array_filters(db, coll, filter, update, multi, upsert,
                                                           array_filters, let_vars, collation,
                                                           validator, moderate, return_new);
  }
  bool changed = false;
};

TEST(UpdateSortRace, ADocumentThatStoppedMatchingIsNotUpdated) {
  auto store = std::make_shared<ChangingStorage>();
  store->seed(
      "db", "c",
      {BsonDocument{{"_id", 1}, {"k", 1}, {"v", 1}}, BsonDocument{{"_id", 2}, {"k", 1}, {"v", 2}}});
  CommandContext ctx;
  ctx.db = "db";
  ctx.storage = store;
  // v of 2 makes _id 2 the first pick. By the time the update arrives its k is 0, so the update
  // has to test q again and misses. The handler then picks _id 1, which still has k 1, and updates
  // it. upsert is true, so giving up after the first miss would have inserted a document; a reply
  // without upserted and a collection of two rule that out.
  BsonDocument reply =
      dispatch(BsonDocument{{"update", "c"},
                            {"updates", BsonArray{BsonDocument{{"q", BsonDocument{{"k", 1}}},
                                                               {"u", set({{"hit", true}})},
                                                               {"sort", BsonDocument{{"v", -1}}},
                                                               {"upsert", true}}}}},
               ctx);
  EXPECT_EQ(shape(reply), shape(BsonDocument{{"n", 1}, {"nModified", 1}, {"ok", 1.0}}));
  auto docs = store->docs("db", "c");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_TRUE(docs[0].contains("hit"));
  EXPECT_FALSE(docs[1].contains("hit"));
}

}  // namespace
}  // namespace morvalen_commands::testing
