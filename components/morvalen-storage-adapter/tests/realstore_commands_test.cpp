// Dispatch over the real store: the envelope checks, unknown commands and
// the store's own error texts as they reach a client.
#include <gtest/gtest.h>

#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

using RealStoreCommandsTest = RealStoreTest;

TEST_F(RealStoreCommandsTest, EnvelopeRefusalsAreExact) {
  seed_range("c", 3);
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
  ctx_.db = std::string(64, 'd');
  expect_error(
      run("{ping: 1}"), 73, "InvalidNamespace",
      "Invalid database name: '" + ctx_.db + "'. Database names must be at most 63 characters.");
  ctx_.db = db_;
  expect_error(run(BsonDocument{{"find", std::string("a\0b", 3)}}), 73, "InvalidNamespace",
               "Invalid collection name: names cannot contain a NUL ('\\0') byte.");
}

TEST_F(RealStoreCommandsTest, WriteConcernErrorDecoratesAnOkReply) {
  BsonDocument reply = run("{ping: 1, writeConcern: {w: 2}}");
  expect_ok(reply);
  EXPECT_EQ(shape(*reply.get("writeConcernError")),
            shape(BsonValue(BsonDocument{{"code", int32_t{100}},
                                         {"codeName", "CannotSatisfyWriteConcern"},
                                         {"errmsg", "Not enough data-bearing nodes"}})));
}

// The store's refusals of a read keep their codes and texts on the way out.
TEST_F(RealStoreCommandsTest, StoreReadErrorsReachTheClient) {
  add_index("c", "a_1", "{a: 1}");
  seed("c", {doc("{_id: 1, a: 1}")});
  const ErrorCase cases[] = {
      {"{find: 'c', hint: 'foo'}", 2, "BadValue",
       "hint \"foo\" does not correspond to an existing index"},
      {"{count: 'c', hint: 'foo'}", 2, "BadValue",
       "hint \"foo\" does not correspond to an existing index"},
  };
  expect_errors(cases);
  EXPECT_EQ(ids(batch(run("{find: 'c', hint: 'a_1'}"))), int_ids({1}));
  EXPECT_EQ(ids(batch(run("{find: 'c', hint: {a: 1}}"))), int_ids({1}));
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
