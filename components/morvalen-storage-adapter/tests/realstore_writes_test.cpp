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
  for (int i = 0; i < 10; ++i) ten.push_back({{"_id", i}, {"k", i < 4 ? 1 : 2}});
  seed("c", ten);
  struct Case {
    std::string_view body;
    int32_t n;
  };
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
  EXPECT_EQ(
      shape(run("{count: 'c', query: {$expr: '$$v'}, let: {v: true}}")),
      shape(error_reply(2, "BadValue", "query uses a construct the Core server does not support")));
}

TEST_F(RealStoreWritesTest, DistinctKeepsTypesInFirstSeenOrder) {
  seed("c", {doc("{_id: 1, a: 1, s: 'abc', k: 'a', v: 1}"), doc("{_id: 2, a: 1.0, s: 'ABC'}"),
             doc("{_id: 3, a: [1, 2], k: 'b', v: 2}"), doc("{_id: 4, a: [[1]], k: 'c', v: 3}"),
             doc("{_id: 5, b: 1}")});
  struct Case {
    std::string_view body;
    std::string_view values;
  };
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

}  // namespace
}  // namespace morvalen_storage_adapter::testing
