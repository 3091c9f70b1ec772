/*
 * Checks the bulkWrite command: which mistakes fail the whole command, which become per-operation
 * results, and how those results are returned through a cursor. Each operation names its target by
 * an index into nsInfo, and bulk() supplies the same list of namespaces to the tests that use it.
 * Most tests send the command through run_in() on admin, while one calls bulkwrite::bulk_write
 * directly to get behind the dispatch checks. Totals are compared with both the first batch and
 * the documents in the store.
 */
#include "morvalen_commands/bulkwrite.h"

#include <gtest/gtest.h>

#include "write_fixture.h"

namespace morvalen_commands::testing {
namespace {

class BulkWriteTest : public WriteCommandTest {
 protected:
  // Fields in extra, such as ordered or cursor, are appended after the three basic ones.
  BsonDocument bulk(BsonArray ops, BsonDocument extra = {}) {
    BsonDocument body{{"bulkWrite", 1}, {"ops", std::move(ops)}, {"nsInfo", ns_info}};
    for (const auto& [k, v] : extra) body.append(k, v);
    return run_in("admin", body);
  }
  // Returns a reference into the reply, so the reply must outlive it. It must also be a success
  // reply, since one that failed as a command has no cursor to read.
  static const BsonArray& first_batch(const BsonDocument& reply) {
    return reply.get("cursor")->as_document().get("firstBatch")->as_array();
  }
  // Index 0 is the collection c in db. Index 1 splits at its first dot into database db and
  // collection a.b. Index 2 has no dot, so it is in range but still unusable as a target.
  BsonArray ns_info{BsonDocument{{"ns", "db.c"}}, BsonDocument{{"ns", "db.a.b"}},
                    BsonDocument{{"ns", "nodot"}}};
};

BsonDocument ins(int ns, BsonDocument doc) {
  return {{"insert", ns}, {"document", std::move(doc)}};
}

TEST_F(BulkWriteTest, CommandLevelErrors) {
  // Both arrays are empty too, yet the wrong database is what gets reported, so that check comes
  // first.
  BsonDocument reply =
      run(BsonDocument{{"bulkWrite", 1}, {"ops", BsonArray{}}, {"nsInfo", BsonArray{}}});
  EXPECT_EQ(shape(reply),
            shape(CommandError(13, "Unauthorized",
                               "bulkWrite may only be run against the admin database.")
                      .into_reply()));
  // The unknown field is reported ahead of the empty ops array.
  reply = run_in("admin", BsonDocument{{"bulkWrite", 1}, {"zap", 1}, {"ops", BsonArray{}}});
  EXPECT_EQ(reply.get("errmsg")->as_string(), "BSON field 'bulkWrite.zap' is an unknown field.");
  EXPECT_EQ(reply.get("code")->as_int32(), 40415);
  // A missing ops field is treated as a batch of zero operations.
  reply = run_in("admin", BsonDocument{{"bulkWrite", 1}, {"nsInfo", BsonArray{}}});
  EXPECT_EQ(reply.get("errmsg")->as_string(),
            "Write batch sizes must be between 1 and 100000. Got 0 operations.");
  reply = run_in("admin",
                 BsonDocument{{"bulkWrite", 1}, {"ops", BsonArray{ins(0, {})}}, {"nsInfo", 1}});
  EXPECT_EQ(reply.get("errmsg")->as_string(), "BSON field 'bulkWrite.nsInfo' is the wrong type");
  // Entries are checked as they are reached, not up front, so the insert ahead of the bad entry
  // has already been carried out. The 5 in the message is the entry's value; its index is 1.
  reply = bulk({ins(0, {}), 5});
  EXPECT_EQ(reply.get("errmsg")->as_string(), "BulkWrite ops entry 5 is not an object");
  EXPECT_EQ(docs().size(), 1u);  // the first operation stays applied
  reply = bulk({BsonDocument{{"nope", 0}}});
  EXPECT_EQ(reply.get("code")->as_int32(), 2);
  // Points at the entry without a dot, which is reported in the same way as a bad index.
  reply = bulk({ins(2, {})});
  EXPECT_TRUE(reply.get("errmsg")->as_string().ends_with("has an invalid nsInfo index."))
      << shape(reply);
  reply = bulk({BsonDocument{{"insert", 0}}});
  EXPECT_EQ(shape(reply), shape(CommandError(40414, "IDLFailedToParse",
                                             "BSON field 'bulkWrite.ops.document' is missing "
                                             "but a required field")
                                    .into_reply()));
  reply = bulk({BsonDocument{{"delete", 0}}});
  EXPECT_EQ(reply.get("errmsg")->as_string(),
            "BSON field 'bulkWrite.ops.filter' is missing but a required field");
}

TEST_F(BulkWriteTest, OrderedStopsAtTheFirstFailure) {
  // The second insert repeats _id 1 and fails, so the third never runs: there is no result with
  // idx 2, and nInserted stays at 1. The failure is an entry with ok 0.0, while the command itself
  // still reports ok 1.0.
  BsonDocument reply = bulk({ins(0, {{"_id", 1}}), ins(0, {{"_id", 1}}), ins(0, {{"_id", 2}})});
  BsonDocument expected{
      {"cursor",
       BsonDocument{
           {"id", int64_t{0}},
           {"firstBatch",
            BsonArray{
                BsonDocument{{"ok", 1.0}, {"idx", 0}, {"n", 1}},
                BsonDocument{{"ok", 0.0},
                             {"idx", 1},
                             {"code", 11000},
                             {"errmsg", "E11000 duplicate key error collection: db.c index: _id_"},
                             {"keyPattern", BsonDocument{{"_id", 1}}},
                             {"keyValue", BsonDocument{{"_id", 1}}}}}},
           {"ns", "admin.$cmd.bulkWrite"}}},
      {"nErrors", 1},
      {"nInserted", 1},
      {"nMatched", 0},
      {"nModified", 0},
      {"nUpserted", 0},
      {"nDeleted", 0},
      {"ok", 1.0}};
  EXPECT_EQ(shape(reply), shape(expected));
}

TEST_F(BulkWriteTest, UnorderedErrorsOnlyKeepsTotals) {
  BsonDocument reply = bulk({ins(0, {{"_id", 1}}), ins(0, {{"_id", 1}}), ins(0, {{"_id", 2}})},
                            {{"ordered", false}, {"errorsOnly", true}});
  // Unordered mode goes on to the third insert, and errorsOnly leaves the two successes out of the
  // batch. The remaining entry keeps idx 1, its place in ops, and the totals still count the
  // hidden results.
  ASSERT_EQ(first_batch(reply).size(), 1u);
  EXPECT_EQ(first_batch(reply)[0].as_document().get("idx")->as_int32(), 1);
  EXPECT_EQ(reply.get("nInserted")->as_int32(), 2);
  EXPECT_EQ(reply.get("nErrors")->as_int32(), 1);
}

TEST_F(BulkWriteTest, KindsAndNamespaces) {
  seed({{{"_id", 1}, {"k", 1}}, {{"_id", 2}, {"k", 1}}, {{"_id", 3}, {"k", 2}}});
  // The first operation has both an update and an insert key and is carried out as an insert into
  // db.a.b. The second has no filter and no multi, so it changes a single document. The third
  // matches nothing and upserts _id 9. The delete then removes both documents with k equal to 1.
  BsonDocument reply = bulk({
      BsonDocument{{"update", 0}, {"insert", 1}, {"document", BsonDocument{{"_id", "x"}}}},
      BsonDocument{{"update", 0}, {"updateMods", BsonDocument{{"$set", BsonDocument{{"u", 1}}}}}},
      BsonDocument{{"update", 0},
                   {"filter", BsonDocument{{"_id", 9}}},
                   {"updateMods", BsonDocument{{"$set", BsonDocument{{"u", 1}}}}},
                   {"upsert", true}},
      BsonDocument{{"delete", 0}, {"filter", BsonDocument{{"k", 1}}}, {"multi", true}},
  });
  const BsonArray& results = first_batch(reply);
  ASSERT_EQ(results.size(), 4u) << shape(reply);
  EXPECT_EQ(store->docs("db", "a.b").size(), 1u);
  EXPECT_EQ(shape(results[1]),
            shape(BsonDocument{{"ok", 1.0}, {"idx", 1}, {"n", 1}, {"nModified", 1}}));
  EXPECT_EQ(shape(results[2]), shape(BsonDocument{{"ok", 1.0},
                                                  {"idx", 2},
                                                  {"n", 1},
                                                  {"nModified", 0},
                                                  {"upserted", BsonDocument{{"_id", 9}}}}));
  EXPECT_EQ(reply.get("nInserted")->as_int32(), 1);
  // Only the second operation counts as matched; the upsert has n 1 in its own result but goes
  // into nUpserted here.
  EXPECT_EQ(reply.get("nMatched")->as_int32(), 1);
  EXPECT_EQ(reply.get("nUpserted")->as_int32(), 1);
  EXPECT_EQ(reply.get("nDeleted")->as_int32(), 2);
  // The command ran against admin, yet the context must be back on its own database afterwards.
  EXPECT_EQ(ctx.db, "db");
}

TEST_F(BulkWriteTest, BatchSizeZeroParksEverythingInACursor) {
  BsonDocument reply = bulk({ins(0, {{"_id", 1}}), ins(0, {{"_id", 2}})},
                            {{"cursor", BsonDocument{{"batchSize", 0}}}});
  // A batch size of zero returns no results at once; the nonzero id shows that the cursor stays
  // open to deliver them. The inserts have run all the same, as the total shows.
  EXPECT_TRUE(first_batch(reply).empty());
  EXPECT_NE(reply.get("cursor")->as_document().get("id")->as_int64(), 0);
  EXPECT_EQ(reply.get("nInserted")->as_int32(), 2);
}

TEST_F(BulkWriteTest, GeneratedOperationsMeetTheNamespaceChecks) {
  // Dispatch refuses these namespaces for the command as a whole; the
  // handler refuses them again for each generated operation.
  ctx.db = "admin";
  // The length of 6 keeps the NUL inside the second namespace. Unordered mode is needed so that
  // the first refusal does not hide the second.
  BsonDocument body{{"bulkWrite", 1},
                    {"ops", BsonArray{ins(0, {{"_id", 1}}), ins(1, {{"_id", 1}})}},
                    {"nsInfo", BsonArray{BsonDocument{{"ns", "local.oplog.rs"}},
                                         BsonDocument{{"ns", std::string("db.a\0b", 6)}}}},
                    {"ordered", false}};
  auto reply = bulkwrite::bulk_write(body, ctx);
  // The call itself succeeds: the refusals, 13 for the local namespace and 73 for the NUL, arrive
  // as results of the single operations.
  ASSERT_TRUE(reply.has_value());
  const BsonArray& results = first_batch(*reply);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].as_document().get("code")->as_int32(), 13);
  EXPECT_EQ(results[1].as_document().get("code")->as_int32(), 73);
  EXPECT_TRUE(store->docs("local", "oplog.rs").empty());
}

TEST(FirstBatchLen, ByteCap) {
  // Each string alone is 8 MiB, so two of these documents come to just over 16 MiB and the batch
  // ends after one.
  std::vector<BsonDocument> results(3, BsonDocument{{"s", std::string(8 * 1024 * 1024, 'x')}});
  EXPECT_EQ(bulkwrite::first_batch_len(results, 3, 3), 1u);
  // A limit of zero gives zero; no first result is forced in.
  EXPECT_EQ(bulkwrite::first_batch_len(results, 3, 0), 0u);
  std::vector<BsonDocument> small(5, BsonDocument{{"a", 1}});
  EXPECT_EQ(bulkwrite::first_batch_len(small, 5, 3), 3u);
  // A limit of 9 is cut to the 5 results there are.
  EXPECT_EQ(bulkwrite::first_batch_len(small, 5, 9), 5u);
}

}  // namespace
}  // namespace morvalen_commands::testing
