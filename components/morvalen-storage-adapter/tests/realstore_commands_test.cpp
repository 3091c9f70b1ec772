// Dispatch over the real store: the envelope checks, unknown commands and
// the store's own error texts as they reach a client.
#include <gtest/gtest.h>

#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

using RealStoreCommandsTest = RealStoreTest;

TEST_F(RealStoreCommandsTest, EnvelopeRefusalsAreExact) {
  // Sets the baseline for the count at the end. Most of the refused inserts below carry a valid
  // document, so one that slipped through would raise the count above 3.
  seed_range("c", 3);
  // Several rows pin which check wins or how a value is rendered. With "nope", the unknown command
  // is reported although maxTimeMS is bad too. 2147483648 is one more than the largest 32-bit
  // integer. The apiVersion text quotes the string '2' but not the number 1. For w, the integer 51
  // fails the range check with code 9, while the double 1.0 is refused for its type with code 14.
  const ErrorCase cases[] = {
      {"{fooBar: 1}", 59, "CommandNotFound", "no such command: 'fooBar'"},
      {"{nope: 1, maxTimeMS: 'x'}", 59, "CommandNotFound", "no such command: 'nope'"},
      {"{find: 'c', maxTimeMS: '5'}", 14, "TypeMismatch",
       "BSON field 'FindCommandRequest.maxTimeMS' is the wrong type 'string', expected types "
       "'[decimal, int, double, long]'"},
      {"{count: 'c', maxTimeMS: 2147483648L}", 2, "BadValue",
       "BSON field 'maxTimeMS' value must be <= 2147483647, actual value '2147483648'"},
      {"{find: 'c', maxTimeMS: 1.5}", 9, "FailedToParse", "Expected an integer: maxTimeMS: 1.5"},
      {"{ping: 1, apiVersion: 1}", 322, "APIVersionError",
       "Provided apiVersion 1 is not supported. Supported versions: [\"1\"]"},
      {"{ping: 1, apiVersion: '2'}", 322, "APIVersionError",
       "Provided apiVersion '2' is not supported. Supported versions: [\"1\"]"},
      {"{distinct: 'c', key: 'v', apiStrict: true}", 323, "APIStrictError",
       "Provided command distinct is not in API Version 1"},
      {"{find: 'c', readConcern: {level: 'snapshot'}}", 246, "SnapshotUnavailable",
       "Snapshot read concern is not supported on standalone"},
      {"{find: 'c', readConcern: {level: 5}}", 9, "FailedToParse",
       "Specified readConcern level 5 is not valid"},
      {"{find: 'c', readConcern: {level: 'bogus'}}", 9, "FailedToParse",
       "Specified readConcern level 'bogus' is not valid"},
      {"{insert: 'c', documents: [{a: 1}], writeConcern: {w: 'all'}}", 79,
       "UnknownReplWriteConcern",
       "No write concern mode named 'all' found in replica set configuration"},
      {"{insert: 'c', documents: [{a: 1}], writeConcern: {w: 51}}", 9, "FailedToParse",
       "w has to be a non-negative number and not greater than 50"},
      {"{insert: 'c', documents: [{a: 1}], writeConcern: {w: 1.0}}", 14, "TypeMismatch",
       "writeConcern.w must be a number or string"},
      {"{insert: 'c', documents: [{a: 1}], writeConcern: 1}", 14, "TypeMismatch",
       "BSON field 'insert.writeConcern' is the wrong type 'int', expected type 'object'"},
      {"{aggregate: 'c', pipeline: [{$limit: 1.5}], cursor: {}}", 5107201, "Location5107201",
       "invalid argument to $limit stage: Expected an integer: $limit: 1.5"},
      {"{insert: 'c', documents: []}", 16, "InvalidLength",
       "Write batch sizes must be between 1 and 100000. Got 0 operations."},
  };
  expect_errors(cases);
  // None of the refused writes reached the store.
  EXPECT_EQ(all("c").size(), 3u);
}

TEST_F(RealStoreCommandsTest, NamespaceChecks) {
  // 64 characters is one over the limit of 63, the shortest name that must be refused. Even ping,
  // which touches no collection, is stopped by it.
  ctx_.db = std::string(64, 'd');
  expect_error(
      run("{ping: 1}"), 73, "InvalidNamespace",
      "Invalid database name: '" + ctx_.db + "'. Database names must be at most 63 characters.");
  // Puts the valid name back, or the database check would answer before the collection name is
  // looked at.
  ctx_.db = db_;
  // The explicit length of 3 keeps the NUL and the "b" in the name; without it the string would be
  // just "a", a valid name.
  expect_error(run(BsonDocument{{"find", std::string("a\0b", 3)}}), 73, "InvalidNamespace",
               "Invalid collection name: names cannot contain a NUL ('\\0') byte.");
}

TEST_F(RealStoreCommandsTest, WriteConcernErrorDecoratesAnOkReply) {
  // w: 2 is well formed, so it passes the envelope checks, but a single node can't satisfy it. The
  // command still runs and answers ok, with the problem attached beside the result.
  BsonDocument reply = run("{ping: 1, writeConcern: {w: 2}}");
  expect_ok(reply);
  EXPECT_EQ(shape(*reply.get("writeConcernError")),
            shape(BsonValue(BsonDocument{{"code", int32_t{100}},
                                         {"codeName", "CannotSatisfyWriteConcern"},
                                         {"errmsg", "Not enough data-bearing nodes"}})));
}

// The store's refusals of a read keep their codes and texts on the way out.
TEST_F(RealStoreCommandsTest, StoreReadErrorsReachTheClient) {
  // The hints at the end need this index to exist, so that the failures in the table come from the
  // unknown name and not from a collection without indexes.
  add_index("c", "a_1", "{a: 1}");
  seed("c", {doc("{_id: 1, a: 1}")});
  const ErrorCase cases[] = {
      {"{find: 'c', hint: 'foo'}", 2, "BadValue",
       "hint \"foo\" does not correspond to an existing index"},
      {"{count: 'c', hint: 'foo'}", 2, "BadValue",
       "hint \"foo\" does not correspond to an existing index"},
  };
  expect_errors(cases);
  // The same index can be hinted by its name or by its key pattern, and both forms must reach the
  // store's planner.
  EXPECT_EQ(ids(batch(run("{find: 'c', hint: 'a_1'}"))), int_ids({1}));
  EXPECT_EQ(ids(batch(run("{find: 'c', hint: {a: 1}}"))), int_ids({1}));
}

// Each store refusal of a write keeps its code and its exact text on the
// way to the client, as a statement write error; errors about the stored
// document's contents come wrapped as plan executor errors.
TEST_F(RealStoreCommandsTest, StoreWriteErrorsReachTheClient) {
  // Each field is there for one refusal: the string s can't be incremented or hold a subfield, a.b
  // conflicts with setting a, and n starts at 5, inside the validator's limit.
  seed("c", {doc("{_id: 1, s: 'x', a: {b: 1}, n: 5}")});
  // Added after the seed. The stored n: 5 satisfies it, so only the update to 11 breaks the rule.
  expect_ok(run("{collMod: 'c', validator: {n: {$lt: 10}}}"));
  struct Case {
    std::string_view update;
    int32_t code;
    std::string_view errmsg;
  };
  // Three of the five texts carry the "Plan executor error" prefix. The path conflict can be seen
  // from the update alone and comes back bare, and so does the validation failure.
  const Case cases[] = {
      {"{$inc: {s: 1}}", 14,
       "Plan executor error during update :: caused by :: Cannot apply $inc to a value of "
       "non-numeric type. {_id: 1} has the field 's' of "
       "non-numeric type string"},
      {"{$set: {'s.t': 1}}", 28,
       "Plan executor error during update :: caused by :: Cannot create field 't' in element {s: "
       "\"x\"}"},
      {"{$set: {a: 1}, $unset: {'a.b': 1}}", 40,
       "Updating the path 'a.b' would create a conflict at 'a'"},
      {"{$set: {_id: 2}}", 66,
       "Plan executor error during update :: caused by :: Performing an update on the path '_id' "
       "would modify the immutable field '_id'"},
      {"{$set: {n: 11}}", 121, "Document failed validation"},
  };
  // Each update is refused, so every case meets the same stored document and the order of the
  // cases doesn't matter.
  for (const auto& c : cases) {
    BsonDocument reply = run(BsonDocument{
        {"update", "c"},
        {"updates", BsonArray{BsonDocument{{"q", doc("{_id: 1}")}, {"u", doc(c.update)}}}}});
    const BsonValue* errors = reply.get("writeErrors");
    // The refusal has to come as an entry in writeErrors and not as a command error; without the
    // array there is nothing to read below, so the test stops.
    ASSERT_TRUE(errors != nullptr) << c.update << ": " << shape(reply);
    const BsonDocument& e = errors->as_array().at(0).as_document();
    EXPECT_EQ(e.get("code")->as_int32(), c.code) << c.update << ": " << shape(reply);
    EXPECT_EQ(e.get("errmsg")->as_string(), c.errmsg) << c.update;
  }
  // Shows that a refused update leaves no partial change, for example the $set of a in the case
  // where the $unset of a.b conflicts.
  EXPECT_EQ(shape(array_of(all("c"))), shape(val("[{_id: 1, s: 'x', a: {b: 1}, n: 5}]")));
}

TEST_F(RealStoreCommandsTest, StoreIndexRefusalsReachTheClient) {
  expect_ok(run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}"));
  // Same name but another key pattern: code 86, with both index definitions in the text.
  BsonDocument reply = run("{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'a_1'}]}");
  EXPECT_EQ(reply.get("code")->as_int32(), 86) << shape(reply);
  EXPECT_EQ(reply.get("errmsg")->as_string(),
            "An existing index has the same name as the requested index. Requested index: { key: "
            "Document({\"b\": Int32(1)}), name: \"a_1\" }, existing index: { key: "
            "Document({\"a\": Int32(1)}), name: \"a_1\" }");
  // Same name and same key but a different option, unique, which is a separate conflict with its
  // own code 85.
  reply = run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', unique: true}]}");
  EXPECT_EQ(reply.get("code")->as_int32(), 85) << shape(reply);
}

// Duplicate keys found by the store come back with the texts, key pattern
// and key value a client sees.
TEST_F(RealStoreCommandsTest, DuplicateKeyTexts) {
  expect_ok(run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', unique: true}]}"));
  // This one document holds both keys that the later writes collide with: _id 1 in the _id_ index
  // and a: 1 in the unique a_1 index.
  expect_ok(run("{insert: 'c', documents: [{_id: 1, a: 1}]}"));
  // The insert path names the collection; the update path renders the key
  // value the way the store's error carries it.
  EXPECT_EQ(shape(run("{insert: 'c', documents: [{_id: 1, a: 2}]}")),
            shape(doc("{n: 0, ok: 1.0, writeErrors: [{index: 0, code: 11000, errmsg: 'E11000 "
                      "duplicate key error collection: test.c index: _id_ dup key: { _id: 1 }', "
                      "keyPattern: {_id: 1}, keyValue: {_id: 1}}]}")));
  // _id 2 is free, so only a_1 can refuse this insert; the insert before it was the reverse, with
  // a free a and a taken _id.
  EXPECT_EQ(shape(run("{insert: 'c', documents: [{_id: 2, a: 1}]}")),
            shape(doc("{n: 0, ok: 1.0, writeErrors: [{index: 0, code: 11000, errmsg: 'E11000 "
                      "duplicate key error collection: test.c index: a_1 dup key: { a: 1 }', "
                      "keyPattern: {a: 1}, keyValue: {a: 1}}]}")));
  // Differs from the insert text in two ways: it has no collection name, and the key is rendered
  // as a typed document instead of "{ a: 1 }".
  const std::string rendered =
      "E11000 duplicate key error index: a_1 dup key: Document({\"a\": Int32(1)})";
  // The first statement matches _id 1 and sets a to the value it already has, so it adds 1 to n
  // and 0 to nModified. The second matches nothing, and its upsert tries to insert _id 3 with a:
  // 1, which a_1 refuses. Hence n stays 1 and the error carries index 1, the statement's position
  // in the batch.
  EXPECT_EQ(
      shape(run("{update: 'c', updates: [{q: {_id: 1}, u: {$set: {a: 1}}, upsert: true},"
                " {q: {_id: 3}, u: {$set: {a: 1}}, upsert: true}]}")),
      shape(BsonDocument{{"n", 1},
                         {"nModified", 0},
                         {"ok", 1.0},
                         {"writeErrors", BsonArray{BsonDocument{{"index", 1},
                                                                {"code", 11000},
                                                                {"errmsg", rendered},
                                                                {"keyPattern", doc("{a: 1}")},
                                                                {"keyValue", doc("{a: 1}")}}}}}));
  // findAndModify has no list of statements to hang an error on, so the same duplicate becomes a
  // failed command, with keyPattern and keyValue appended to the error reply itself.
  BsonDocument expected = error_reply(11000, "DuplicateKey", rendered);
  expected.append("keyPattern", doc("{a: 1}"));
  expected.append("keyValue", doc("{a: 1}"));
  EXPECT_EQ(
      shape(run("{findAndModify: 'c', query: {_id: 4}, update: {$set: {a: 1}}, upsert: true}")),
      shape(expected));
  // None of the failed inserts and upserts, with _id 2, 3 and 4, left a document behind.
  EXPECT_EQ(shape(array_of(all("c"))), shape(val("[{_id: 1, a: 1}]")));
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
