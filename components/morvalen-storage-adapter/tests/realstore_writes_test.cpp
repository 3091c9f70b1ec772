// count, distinct, update, delete, findAndModify and bulkWrite through
// dispatch over the real store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

using RealStoreWritesTest = RealStoreTest;

TEST_F(RealStoreWritesTest, CountWithQuerySkipLimitAndHint) {
  std::vector<BsonDocument> ten;
  // _ids 0 to 3 get k: 1 and the other six get k: 2, so a query on k: 1 matches four documents.
  for (int i = 0; i < 10; ++i) ten.push_back({{"_id", i}, {"k", i < 4 ? 1 : 2}});
  seed("c", ten);
  struct Case {
    std::string_view body;
    int32_t n;
  };
  // A skip of 10 past the four matches gives 0 and not a negative number. Skip 1 with limit 2
  // leaves nine documents and counts two of them. A limit of -3 does not cap the count, and a
  // collection that does not exist counts as 0 instead of failing.
  const Case cases[] = {
      {"{count: 'c'}", 10},
      {"{count: 'c', query: {k: 1}, skip: 10}", 0},
      {"{count: 'c', skip: 1, limit: 2}", 2},
      {"{count: 'c', limit: -3}", 10},
      {"{count: 'c', query: {k: 1}}", 4},
      {"{count: 'c', query: {k: 1}, hint: '_id_'}", 4},
      {"{count: 'nothere'}", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape(run(c.body)), shape(BsonDocument{{"n", c.n}, {"ok", 1.0}})) << c.body;
  }
  // count checks the names of let variables but never hands their values
  // on: the expression check refuses an unknown name, and the store refuses
  // a known one it cannot resolve.
  BsonDocument reply = run("{count: 'c', query: {$expr: '$$nope'}}");
  EXPECT_EQ(reply.get("code")->as_int32(), 17276) << shape(reply);
  EXPECT_EQ(reply.get("codeName")->as_string(), "Location17276");
  // v is declared in let, so it passes the name check that stopped $$nope, and the refusal comes
  // back with code 2 instead of 17276.
  EXPECT_EQ(
      shape(run("{count: 'c', query: {$expr: '$$v'}, let: {v: true}}")),
      shape(error_reply(2, "BadValue", "query uses a construct the Core server does not support")));
}

TEST_F(RealStoreWritesTest, DistinctKeepsTypesInFirstSeenOrder) {
  // For key a, the documents give 1, then 1.0, then the elements 1 and 2, then the element [1].
  // Arrays are opened one level only, the second 1 is dropped as already seen, 1 and 1.0 both
  // stay, and _id 5 adds nothing because it has no a.
  seed("c", {doc("{_id: 1, a: 1, s: 'abc', k: 'a', v: 1}"), doc("{_id: 2, a: 1.0, s: 'ABC'}"),
             doc("{_id: 3, a: [1, 2], k: 'b', v: 2}"), doc("{_id: 4, a: [[1]], k: 'c', v: 3}"),
             doc("{_id: 5, b: 1}")});
  struct Case {
    std::string_view body;
    std::string_view values;
  };
  // Collation strength 2 ignores case, so 'ABC' falls together with 'abc' and the spelling seen
  // first is returned. In the let case lo is 2, which keeps v: 2 and v: 3 and so the keys 'b' and
  // 'c'. Here, unlike in count, the value of the variable does reach the query.
  const Case cases[] = {
      {"{distinct: 'c', key: 'a'}", "[1, 1.0, 2, [1]]"},
      {"{distinct: 'c', key: 's'}", "['abc', 'ABC']"},
      {"{distinct: 'c', key: 's', collation: {locale: 'en', strength: 2}}", "['abc']"},
      {"{distinct: 'c', key: 'k', query: {v: 2}}", "['b']"},
      {"{distinct: 'c', key: 'k', query: {$expr: {$gte: ['$v', '$$lo']}}, let: {lo: 2}}",
       "['b', 'c']"},
      {"{distinct: 'nothere', key: 'k'}", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape(run(c.body)), shape(BsonDocument{{"values", val(c.values)}, {"ok", 1.0}}))
        << c.body;
  }
  const ErrorCase errors[] = {
      {"{distinct: 'c'}", 40414, "Location40414",
       "BSON field 'distinct.key' is missing but a required field"},
      {"{distinct: 'c', key: 'a', hint: 5}", 9, "FailedToParse",
       "Hint must be a string or an object"},
  };
  expect_errors(errors);
}

// ---------------------------------------------------------------------------
// update.

TEST_F(RealStoreWritesTest, UpdateCountsMatchedAndModified) {
  seed("c", {doc("{_id: 1, a: 1}"), doc("{_id: 2, a: 1}"), doc("{_id: 3, a: 2}")});
  // The multi update matches and changes two documents. The second update matches _id 3 but sets a
  // to the value it already has, so it adds to n and not to nModified: n is 2 + 1 and nModified is
  // 2 + 0.
  EXPECT_EQ(shape(run("{update: 'c', updates: [{q: {a: 1}, u: {$set: {b: 1}}, multi: true},"
                      " {q: {a: 2}, u: {$set: {a: 2}}}]}")),
            shape(doc("{n: 3, nModified: 2, ok: 1.0}")));
  EXPECT_EQ(shape(array_of(all("c"))),
            shape(val("[{_id: 1, a: 1, b: 1}, {_id: 2, a: 1, b: 1}, {_id: 3, a: 2}]")));
  // A replacement keeps the _id.
  EXPECT_EQ(shape(run("{update: 'c', updates: [{q: {_id: 3}, u: {z: 1}}]}")),
            shape(doc("{n: 1, nModified: 1, ok: 1.0}")));
  // u held no operators, so it replaced the whole document: the old field a is gone and only _id
  // survives.
  EXPECT_EQ(shape(all("c")[2]), shape(doc("{_id: 3, z: 1}")));
}

TEST_F(RealStoreWritesTest, UpsertOnlyWithBooleanTrue) {
  seed("c", {});
  // upsert: 1 is not a boolean and does not count as true. Nothing matches and nothing is
  // inserted, yet the command still answers ok.
  EXPECT_EQ(shape(run("{update: 'c', updates: [{q: {_id: 5}, u: {$set: {a: 1}}, upsert: 1}]}")),
            shape(doc("{n: 0, nModified: 0, ok: 1.0}")));
  EXPECT_TRUE(all("c").empty());
  // The 7 is not an update document and is passed over without a write error, but it keeps its
  // place in the list. The upsert is therefore reported at index 1. It counts in n and not in
  // nModified.
  EXPECT_EQ(
      shape(run("{update: 'c', updates: [7, {q: {_id: 5}, u: {$set: {a: 1}}, upsert: true}]}")),
      shape(doc("{n: 1, nModified: 0, ok: 1.0, upserted: [{index: 1, _id: 5}]}")));
  EXPECT_EQ(shape(array_of(all("c"))), shape(val("[{_id: 5, a: 1}]")));
}

TEST_F(RealStoreWritesTest, UpdateWriteErrorsFromTheStore) {
  seed("c", {doc("{_id: 1, a: 'x', n: 1}")});
  struct Case {
    std::string_view update;
    int32_t code;
    std::string_view errmsg;
  };
  // The first update tries to change _id, and the second has two operators writing to the same
  // path. Both fail as single statements, so the errors belong in writeErrors.
  const Case cases[] = {
      {"{$set: {_id: 2}}", 66,
       "Plan executor error during update :: caused by :: Performing an update on the path '_id' "
       "would modify the immutable field '_id'"},
      {"{$set: {a: 1}, $inc: {a: 1}}", 40, "Updating the path 'a' would create a conflict at 'a'"},
  };
  for (const auto& c : cases) {
    // The body is put together as a document so that each case only has to supply its u part.
    BsonDocument body{
        {"update", "c"},
        {"updates", BsonArray{BsonDocument{{"q", doc("{_id: 1}")}, {"u", doc(c.update)}}}}};
    BsonDocument reply = run(body);
    EXPECT_EQ(shape(reply),
              shape(BsonDocument{
                  {"n", 0},
                  {"nModified", 0},
                  {"ok", 1.0},
                  {"writeErrors",
                   BsonArray{BsonDocument{
                       {"index", 0}, {"code", c.code}, {"errmsg", std::string(c.errmsg)}}}}}))
        << c.update;
  }
  // Neither failure may leave a partial effect: a is still 'x', although the conflicting update
  // also contained a plain $set of a.
  EXPECT_EQ(shape(array_of(all("c"))), shape(val("[{_id: 1, a: 'x', n: 1}]")));
}

TEST_F(RealStoreWritesTest, SortedUpdatePicksOneDocument) {
  // The largest a sits in the middle document, so neither the first nor the last by _id would
  // pass. Sorting by a descending puts 9 first, and without multi only _id 2 is updated.
  seed("c", {doc("{_id: 1, a: 3}"), doc("{_id: 2, a: 9}"), doc("{_id: 3, a: 5}")});
  EXPECT_EQ(*run("{update: 'c', updates: [{q: {}, u: {$set: {hit: true}}, sort: {a: -1}}]}")
                 .get("nModified"),
            BsonValue(1));
  EXPECT_EQ(shape(array_of(all("c"))),
            shape(val("[{_id: 1, a: 3}, {_id: 2, a: 9, hit: true}, {_id: 3, a: 5}]")));
}

// ---------------------------------------------------------------------------
// findAndModify.

TEST_F(RealStoreWritesTest, FindAndModifyReplies) {
  seed("c", {doc("{_id: 1, a: 1}")});
  struct Case {
    std::string_view body;
    std::string_view reply;
  };
  // The cases share one collection and depend on their order. The first moves a from 1 to 2 and
  // returns the old document, and the second moves it to 3 and returns the new one without _id.
  // upsert: 1 must insert nothing, or the upsert: true case after it would find _id 4 already
  // there and report updatedExisting: true.
  const Case cases[] = {
      // new: 1 counts only as a number: the document before the update.
      {"{findAndModify: 'c', query: {_id: 1}, update: {$set: {a: 2}}, new: 1}",
       "{lastErrorObject: {n: 1, updatedExisting: true}, value: {_id: 1, a: 1}, ok: 1.0}"},
      {"{findAndModify: 'c', query: {_id: 1}, update: {$set: {a: 3}}, new: true, fields: {_id: 0}}",
       "{lastErrorObject: {n: 1, updatedExisting: true}, value: {a: 3}, ok: 1.0}"},
      {"{findAndModify: 'c', query: {_id: 4}, update: {$set: {a: 1}}, upsert: 1}",
       "{lastErrorObject: {n: 0, updatedExisting: false}, value: null, ok: 1.0}"},
      {"{findAndModify: 'c', query: {_id: 4}, update: {$set: {a: 1}}, upsert: true}",
       "{lastErrorObject: {n: 1, updatedExisting: false, upserted: 4}, value: null, ok: 1.0}"},
      {"{findAndModify: 'c', query: {_id: 5}, update: {$set: {a: 1}}, upsert: true, new: true}",
       "{lastErrorObject: {n: 1, updatedExisting: false, upserted: 5}, value: {_id: 5, a: 1},"
       " ok: 1.0}"},
      {"{findAndModify: 'c', query: {_id: 9}, update: {$set: {a: 1}}}",
       "{lastErrorObject: {n: 0, updatedExisting: false}, value: null, ok: 1.0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(run(c.body)), shape(doc(c.reply))) << c.body;
  // _id 9 is absent because its update had no upsert, and _id 1 holds the value from the second
  // case.
  EXPECT_EQ(shape(array_of(all("c"))),
            shape(val("[{_id: 1, a: 3}, {_id: 4, a: 1}, {_id: 5, a: 1}]")));

  // The trailing space in the first message is part of the expected text and must be kept.
  const ErrorCase errors[] = {
      {"{findAndModify: 'c', remove: true, upsert: true}", 9, "FailedToParse",
       "Cannot specify both upsert=true and remove=true "},
      {"{findAndModify: 'c'}", 9, "FailedToParse",
       "Either an update or remove=true must be specified"},
  };
  expect_errors(errors);
}

// ---------------------------------------------------------------------------
// delete.

TEST_F(RealStoreWritesTest, DeleteLimitsAndHints) {
  std::vector<BsonDocument> six;
  // The odd _ids 1, 3 and 5 get k: 1, so the first delete has three matches and its limit of 1
  // takes only _id 1.
  for (int i = 0; i < 6; ++i) six.push_back({{"_id", i}, {"k", i % 2}});
  seed("c", six);
  EXPECT_EQ(shape(run("{delete: 'c', deletes: [{q: {k: 1}, limit: 1}]}")),
            shape(doc("{n: 1, ok: 1.0}")));
  EXPECT_EQ(ids(all("c")), int_ids({0, 2, 3, 4, 5}));
  // Ordered: a bad hint stops the command, with the counts before it.
  EXPECT_EQ(shape(run("{delete: 'c', deletes: [{q: {_id: 0}, limit: 1}, {q: {}, limit: 0, hint: "
                      "{a: 1}}, {q: {}, limit: 0}]}")),
            shape(doc("{n: 1, ok: 1.0, writeErrors: [{index: 1, code: 2, errmsg: 'hint {a: 1} "
                      "does not correspond to an existing index'}]}")));
  // The third delete matches everything and has no limit, so the four surviving documents prove
  // that it never ran. _id 0 stays deleted, since the failure does not undo the statement before
  // it.
  EXPECT_EQ(ids(all("c")), int_ids({2, 3, 4, 5}));
  // A limit of 0 means no limit, so both remaining matches, 3 and 5, are removed.
  EXPECT_EQ(shape(run("{delete: 'c', deletes: [{q: {k: 1}, limit: 0}]}")),
            shape(doc("{n: 2, ok: 1.0}")));
  EXPECT_EQ(ids(all("c")), int_ids({2, 4}));
  // An empty list fails the command as a whole, unlike the bad hint above, which was reported
  // under writeErrors with ok: 1.0.
  EXPECT_EQ(
      shape(run("{delete: 'c', deletes: []}")),
      shape(error_reply(16, "InvalidLength",
                        "Write batch sizes must be between 1 and 100000. Got 0 operations.")));
}

TEST_F(RealStoreWritesTest, FindAndModifyRemove) {
  seed("c", {doc("{_id: 1, a: 5}"), doc("{_id: 2, a: 9}"), doc("{_id: 3, a: 7}")});
  // remove: 1 does count as true, in contrast to new: 1 and upsert: 1 in FindAndModifyReplies. The
  // sort picks _id 2 with a: 9, value carries the deleted document, and lastErrorObject has no
  // updatedExisting field for a removal.
  EXPECT_EQ(shape(run("{findAndModify: 'c', remove: 1, sort: {a: -1}}")),
            shape(doc("{lastErrorObject: {n: 1}, value: {_id: 2, a: 9}, ok: 1.0}")));
  // Finding nothing to remove is not an error: n is 0, value is null and ok stays 1.0.
  EXPECT_EQ(shape(run("{findAndModify: 'c', remove: true, query: {a: 100}}")),
            shape(doc("{lastErrorObject: {n: 0}, value: null, ok: 1.0}")));
  EXPECT_EQ(ids(all("c")), int_ids({1, 3}));
}

// ---------------------------------------------------------------------------
// bulkWrite.

TEST_F(RealStoreWritesTest, BulkWriteOrderedStopsAtTheFirstFailure) {
  BsonDocument reply = run_in(
      "admin", doc("{bulkWrite: 1, ops: [{insert: 0, document: {_id: 1}}, {insert: 0, document: "
                   "{_id: 1}}, {insert: 0, document: {_id: 2}}], nsInfo: [{ns: 'test.c'}]}"));
  // The batch has an entry for each operation that was tried, including the failed one at idx 1,
  // and none for idx 2. The failure shows in nErrors and in that entry's own ok, while the
  // command's ok stays 1.0.
  EXPECT_EQ(shape(reply),
            shape(doc("{cursor: {id: 0L, firstBatch: [{ok: 1.0, idx: 0, n: 1}, {ok: 0.0, idx: 1, "
                      "code: 11000, errmsg: 'E11000 duplicate key error collection: test.c index: "
                      "_id_ dup key: { _id: 1 }', keyPattern: {_id: 1}, keyValue: {_id: 1}}], ns: "
                      "'admin.$cmd.bulkWrite'}, nErrors: 1, nInserted: 1, nMatched: 0, nModified: "
                      "0, nUpserted: 0, nDeleted: 0, ok: 1.0}")));
  EXPECT_EQ(ids(all("c")), int_ids({1}));
}

TEST_F(RealStoreWritesTest, BulkWriteKindsAndTotals) {
  seed("c", {doc("{_id: 1, k: 1}"), doc("{_id: 2, k: 1}"), doc("{_id: 3, k: 2}")});
  // The number after insert, update or delete is an index into nsInfo, so insert: 1 goes to
  // test.a.b and the other three operations go to test.c.
  BsonDocument reply = run_in(
      "admin", doc("{bulkWrite: 1, ops: [{insert: 1, document: {_id: 'x'}},"
                   " {update: 0, filter: {_id: 3}, updateMods: {$set: {u: 1}}},"
                   " {update: 0, filter: {_id: 9}, updateMods: {$set: {u: 1}}, upsert: true},"
                   " {delete: 0, filter: {k: 1}, multi: true}],"
                   " nsInfo: [{ns: 'test.c'}, {ns: 'test.a.b'}]}"));
  // The upsert has n: 1 in its entry but is totalled under nUpserted, so nMatched is 1 and comes
  // from the update of _id 3 alone. The delete removes _ids 1 and 2, which gives nDeleted 2.
  EXPECT_EQ(shape(reply),
            shape(doc("{cursor: {id: 0L, firstBatch: [{ok: 1.0, idx: 0, n: 1},"
                      " {ok: 1.0, idx: 1, n: 1, nModified: 1},"
                      " {ok: 1.0, idx: 2, n: 1, nModified: 0, upserted: {_id: 9}},"
                      " {ok: 1.0, idx: 3, n: 2}], ns: 'admin.$cmd.bulkWrite'},"
                      " nErrors: 0, nInserted: 1, nMatched: 1, nModified: 1, nUpserted: 1,"
                      " nDeleted: 2, ok: 1.0}")));
  EXPECT_EQ(shape(array_of(all("c"))), shape(val("[{_id: 3, k: 2, u: 1}, {_id: 9, u: 1}]")));
  // The namespace is split at its first dot: test.a.b is collection a.b in database test.
  EXPECT_EQ(ids(all("a.b")), (std::vector<BsonValue>{BsonValue("x")}));
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
