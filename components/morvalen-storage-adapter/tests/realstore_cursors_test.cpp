// find, getMore and killCursors through dispatch over the real store: the
// first batch and its continuation, filters with skip and limit, sorts and
// hints the store plans, and the cursor errors.
#include <gtest/gtest.h>

#include <optional>

#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

using RealStoreCursorsTest = RealStoreTest;

// Without a size the body has no batchSize field at all, which asks for the server's default
// behaviour and is not the same as sending 0. The id stays a 64-bit value.
BsonDocument get_more(int64_t id, std::string_view coll = "c", std::optional<int> size = {}) {
  BsonDocument body{{"getMore", id}, {"collection", std::string(coll)}};
  if (size) body.append("batchSize", *size);
  return body;
}

TEST_F(RealStoreCursorsTest, FirstBatchThenGetMoreThenNotFound) {
  seed_range("c", 250);
  BsonDocument first = run("{find: 'c'}");
  expect_ok(first);
  const BsonDocument& cursor = first.get("cursor")->as_document();
  // Checks position as well as presence: the batch has to be the first field of the cursor
  // document, here and again in the getMore reply.
  EXPECT_EQ(cursor.at(0).first, "firstBatch");
  EXPECT_EQ(cursor.get("ns")->as_string(), "test.c");
  auto docs = batch(first);
  // With no batchSize the first batch stops at 101 documents, ids 0 to 100, and leaves 149 of the
  // 250 for the cursor.
  ASSERT_EQ(docs.size(), 101u);
  EXPECT_EQ(*docs.front().get("_id"), BsonValue(0));
  EXPECT_EQ(*docs.back().get("_id"), BsonValue(100));
  const int64_t id = cursor_id(first);
  // A nonzero id means that the cursor is still open; with 0 the getMore below would test nothing.
  ASSERT_NE(id, 0);

  BsonDocument more = run(get_more(id));
  expect_ok(more);
  EXPECT_EQ(more.get("cursor")->as_document().at(0).first, "nextBatch");
  auto rest = batch(more);
  // A getMore without batchSize isn't held to 101: it returns all of the remaining 149, ids 101 to
  // 249.
  ASSERT_EQ(rest.size(), 149u);
  EXPECT_EQ(*rest.front().get("_id"), BsonValue(101));
  EXPECT_EQ(*rest.back().get("_id"), BsonValue(249));
  // The batch that drains the cursor also reports id 0, so the client needs no extra empty round
  // trip.
  EXPECT_EQ(cursor_id(more), 0);

  // Draining removed the cursor, so its old id is now answered like one that never existed.
  expect_error(run(get_more(id)), 43, "CursorNotFound",
               "cursor id " + std::to_string(id) + " not found");
}

TEST_F(RealStoreCursorsTest, FilterSkipLimitAndSort) {
  seed_range("c", 20);  // v = 3 on ids 3, 7, 11, 15, 19
  struct Case {
    std::string_view body;
    std::vector<BsonValue> expected;
  };
  // The filter v: 3 matches five documents. A skip of -1 drops nothing, null counts as no skip,
  // and a limit of 2.9 is cut to 2. The sort row works on ids 0 to 7, where v is the id modulo 4:
  // v 0 gives 4 then 0, v 1 gives 5 then 1, and the limit of 4 ends it there.
  const Case cases[] = {
      {"{find: 'c', filter: {v: 3}, skip: 2, limit: 3}", int_ids({11, 15, 19})},
      {"{find: 'c', filter: {v: 3}, skip: -1, limit: -5}", int_ids({3, 7, 11, 15, 19})},
      {"{find: 'c', filter: {v: 3}, skip: null, limit: 2.9}", int_ids({3, 7})},
      {"{find: 'c', filter: {v: 3}, skip: 4L, limit: 0}", int_ids({19})},
      {"{find: 'c', filter: {v: 3}, skip: 9, limit: 1}", {}},
      {"{find: 'c', filter: {v: 3}, sort: {_id: -1}, limit: 2}", int_ids({19, 15})},
      {"{find: 'c', filter: {_id: {$lt: 8}}, sort: {v: 1, _id: -1}, limit: 4}",
       int_ids({4, 0, 5, 1})},
      {"{find: 'c', filter: {v: {$in: [1, 2]}, _id: {$gte: 14}}}", int_ids({14, 17, 18})},
      {"{find: 'c', filter: {_id: {$gt: 16}}, hint: {$natural: -1}}", int_ids({19, 18, 17})},
  };
  for (const auto& c : cases) {
    BsonDocument reply = run(c.body);
    expect_ok(reply);
    EXPECT_EQ(ids(batch(reply)), c.expected) << c.body;
    // Each result fits into one batch, so no row may leave a cursor open, not even those ended by
    // a limit.
    EXPECT_EQ(cursor_id(reply), 0) << c.body;
  }
}

TEST_F(RealStoreCursorsTest, ProjectionAppliesToStoredDocuments) {
  seed("c", {doc("{_id: 1, a: 1, b: {c: 2, d: 3}}")});
  // Naming b.c includes only that path, so a and b.d are dropped, and _id goes only because it is
  // excluded explicitly.
  BsonDocument reply = run("{find: 'c', projection: {'b.c': 1, _id: 0}}");
  auto docs = batch(reply);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(shape(docs[0]), shape(doc("{b: {c: 2}}")));
}

TEST_F(RealStoreCursorsTest, GetMoreBatchesAndErrors) {
  seed_range("c", 5);
  // No cursor is open yet. A double such as 5.0 is accepted as an id and fails only in the lookup,
  // where it is printed as 5; a string is refused before any lookup.
  const ErrorCase cases[] = {
      {"{getMore: 1L}", 40414, "Location40414",
       "BSON field 'getMore.collection' is missing but a required field"},
      {"{getMore: 1L, collection: 1}", 14, "TypeMismatch",
       "BSON field 'getMore.collection' is the wrong type 'int', expected type 'string'"},
      {"{getMore: 'abc', collection: 'c'}", 2, "BadValue", "getMore requires a cursor id"},
      {"{getMore: 5.0, collection: 'c'}", 43, "CursorNotFound", "cursor id 5 not found"},
  };
  expect_errors(cases);

  // A batchSize of 0 opens the cursor without returning a document, so all five are left for the
  // getMore calls.
  BsonDocument open = run("{find: 'c', batchSize: 0}");
  EXPECT_TRUE(batch(open).empty());
  const int64_t id = cursor_id(open);
  ASSERT_NE(id, 0);
  // A cursor answers only for its own collection. The refusal must not close it, since the loop
  // below goes on with the same id.
  expect_error(run(get_more(id, "other")), 43, "CursorNotFound",
               "cursor id " + std::to_string(id) + " not found");
  std::vector<size_t> sizes;
  // Five documents in batches of two give 2, 2 and 1. The id stays the same while documents remain
  // and turns 0 with the last, short batch.
  for (int i = 0; i < 3; ++i) {
    BsonDocument more = run(get_more(id, "c", 2));
    sizes.push_back(batch(more).size());
    EXPECT_EQ(cursor_id(more), i < 2 ? id : 0);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
}

TEST_F(RealStoreCursorsTest, KillCursors) {
  seed_range("c", 5);
  // A batch of 1 out of five documents leaves the cursor open, so there is something to kill.
  const int64_t id = cursor_id(run("{find: 'c', batchSize: 1}"));
  BsonDocument reply =
      run(BsonDocument{{"killCursors", "c"}, {"cursors", BsonArray{id, int64_t{7}}}});
  // The live id and the unknown id 7 are sorted into separate lists, an unknown id doesn't fail
  // the command, and the lists with no entries are still sent as empty arrays.
  EXPECT_EQ(shape(reply), shape(BsonDocument{{"cursorsKilled", BsonArray{id}},
                                             {"cursorsNotFound", BsonArray{int64_t{7}}},
                                             {"cursorsAlive", BsonArray{}},
                                             {"cursorsUnknown", BsonArray{}},
                                             {"ok", 1.0}}));
  expect_error(run(get_more(id)), 43, "CursorNotFound",
               "cursor id " + std::to_string(id) + " not found");
}

// A missing collection is an empty result, not an error.
TEST_F(RealStoreCursorsTest, MissingCollectionAnswersAnEmptyBatch) {
  BsonDocument reply = run("{find: 'nothere', filter: {a: 1}}");
  expect_ok(reply);
  EXPECT_TRUE(batch(reply).empty());
  EXPECT_EQ(cursor_id(reply), 0);
}

// ---------------------------------------------------------------------------
// insert.

TEST_F(RealStoreCursorsTest, InsertWritesAndFindReadsBack) {
  // The second document has no _id, so one has to be generated for it; the type check below
  // expects an ObjectId.
  EXPECT_EQ(shape(run("{insert: 'c', documents: [{_id: 1}, {a: 2}]}")),
            shape(doc("{n: 2, ok: 1.0}")));
  auto docs = all("c");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1].get("_id")->type(), morvalen_core::BsonType::kObjectId);
  EXPECT_EQ(shape(docs[0]), shape(doc("{_id: 1}")));

  // 250 documents written through the command come back as 101 + 149.
  BsonArray many;
  for (int i = 0; i < 250; ++i) many.push_back(BsonDocument{{"_id", i}});
  EXPECT_EQ(shape(run(BsonDocument{{"insert", "d"}, {"documents", many}})),
            shape(doc("{n: 250, ok: 1.0}")));
  BsonDocument first = run("{find: 'd'}");
  EXPECT_EQ(batch(first).size(), 101u);
  EXPECT_EQ(batch(run(get_more(cursor_id(first), "d"))).size(), 149u);
}

TEST_F(RealStoreCursorsTest, InsertPreChecks) {
  // A missing field and a value that isn't an array are both treated as a batch of zero documents,
  // so all three rows share one text.
  const ErrorCase cases[] = {
      {"{insert: 'c', documents: []}", 16, "InvalidLength",
       "Write batch sizes must be between 1 and 100000. Got 0 operations."},
      {"{insert: 'c'}", 16, "InvalidLength",
       "Write batch sizes must be between 1 and 100000. Got 0 operations."},
      {"{insert: 'c', documents: 'x'}", 16, "InvalidLength",
       "Write batch sizes must be between 1 and 100000. Got 0 operations."},
  };
  expect_errors(cases);
  // Unlike an empty batch, a single bad document doesn't fail the command: the reply is ok with n:
  // 0 and an entry in writeErrors.
  EXPECT_EQ(shape(run("{insert: 'c', documents: [{_id: {a: 1, $b: 2}}], ordered: false}")),
            shape(doc("{n: 0, ok: 1.0, writeErrors: [{index: 0, code: 2, errmsg: \"_id fields may "
                      "not contain '$'-prefixed fields: a is not valid for storage.\"}]}")));
  // Ordered: a failed pre-check writes nothing.
  EXPECT_EQ(shape(run("{insert: 'c', documents: [{_id: 1}, 5, {_id: 3}]}")),
            shape(doc("{n: 0, ok: 1.0, writeErrors: [{index: 1, code: 2, errmsg: 'insert "
                      "document must be an object'}]}")));
  // Also covers {_id: 1}, which was valid and stood before the bad element at index 1. The
  // pre-checks run over the batch before the store gets any of it.
  EXPECT_TRUE(all("c").empty());
}

TEST_F(RealStoreCursorsTest, OrderedAndUnorderedDuplicates) {
  expect_ok(run("{insert: 'c', documents: [{_id: 9}]}"));
  // The ordered batch stops at its first store error: the first _id 1 is written, the second is a
  // duplicate, and _id 2 is never tried. Unlike a pre-check failure, this keeps what was written
  // before it.
  BsonDocument reply = run("{insert: 'c', documents: [{_id: 1}, {_id: 1}, {_id: 2}]}");
  EXPECT_EQ(*reply.get("n"), BsonValue(1)) << shape(reply);
  ASSERT_EQ(reply.get("writeErrors")->as_array().size(), 1u) << shape(reply);
  EXPECT_EQ(ids(all("c")), int_ids({9, 1}));

  // Unordered: pre-check failures first, then the store's, by position.
  reply =
      run("{insert: 'c', documents: [{_id: 3}, 'x', {_id: 4}, 7, {_id: 5}, {_id: 9}, {_id: 6}],"
          " ordered: false}");
  // Seven entries minus two that aren't documents and one duplicate of _id 9 leave four written:
  // 3, 4, 5 and 6.
  EXPECT_EQ(*reply.get("n"), BsonValue(4)) << shape(reply);
  const BsonArray& errors = reply.get("writeErrors")->as_array();
  ASSERT_EQ(errors.size(), 3u) << shape(reply);
  // Positions must refer to the batch as the client sent it. Once 'x' and 7 are dropped, _id 9 is
  // fourth in what remains, at index 3, but it has to be reported at 5.
  std::vector<int32_t> at;
  for (const auto& e : errors) at.push_back(e.as_document().get("index")->as_int32());
  EXPECT_EQ(at, (std::vector<int32_t>{1, 3, 5}));
  EXPECT_EQ(errors[2].as_document().get("code")->as_int32(), 11000);
  EXPECT_EQ(ids(all("c")), int_ids({9, 1, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
