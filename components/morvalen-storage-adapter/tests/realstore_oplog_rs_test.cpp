// Reads of local.oplog.rs through the dispatch entry: the entries the
// writes above logged, filtered, ordered and counted.
#include <gtest/gtest.h>

#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

// Writes a short, known history to test.c and reads it back from oplog.rs in the local database.
// SetUp makes the writes through dispatch, and the tests then query through find_local or run_in,
// which switch the context to local for one command. Other entries may exist beside the five, so
// tests that expect exact results filter on the namespace.
class OplogRsTest : public RealStoreTest {
 protected:
  void SetUp() override {
    RealStoreTest::SetUp();
    // Three inserts, an update and a delete: five entries on test.c.
    expect_ok(run("{insert: 'c', documents: [{_id: 1}, {_id: 2}]}"));
    expect_ok(run("{insert: 'c', documents: [{_id: 3}]}"));
    // The update and the delete touch different documents, and both must match something, since
    // the tests count on one entry from each.
    expect_ok(run("{update: 'c', updates: [{q: {_id: 2}, u: {$set: {a: 1}}}]}"));
    expect_ok(run("{delete: 'c', deletes: [{q: {_id: 3}, limit: 1}]}"));
  }

  std::vector<BsonDocument> find_local(const BsonDocument& body) {
    // This sees the first batch alone and does not follow the cursor. A query that may match many
    // entries has to pass a large batchSize.
    return batch(run_in("local", body));
  }
  // The _id of each entry's "o" (inserts), in result order.
  static std::vector<BsonValue> inserted_ids(const std::vector<BsonDocument>& entries) {
    std::vector<BsonValue> out;
    // Neither lookup is checked for null, so the entries passed in must have an o document holding
    // an _id, as the op 'i' filter ensures.
    for (const auto& e : entries) out.push_back(*e.get("o")->as_document().get("_id"));
    return out;
  }
};

TEST_F(OplogRsTest, FilterAndNaturalOrder) {
  struct Case {
    std::string_view sort;  // empty: none
    std::vector<BsonValue> want;
  };
  // A $natural value is truncated to an integer and its sign decides: 1.5 becomes 1 and reads
  // forward, -0.5 becomes 0 and also reads forward, -7 reads backward. A string is no direction
  // and leaves the forward order. $natural wins over a ts key beside it.
  const Case cases[] = {
      {"", int_ids({1, 2, 3})},
      {"{$natural: 1}", int_ids({1, 2, 3})},
      {"{$natural: -1}", int_ids({3, 2, 1})},
      {"{$natural: -1, ts: 1}", int_ids({3, 2, 1})},
      {"{$natural: 1.5}", int_ids({1, 2, 3})},
      {"{$natural: -0.5}", int_ids({1, 2, 3})},  // truncates to 0
      {"{$natural: NumberLong(-7)}", int_ids({3, 2, 1})},
      {"{$natural: 'x'}", int_ids({1, 2, 3})},
      {"{ts: 2}", int_ids({1, 2, 3})},  // not a direction: sequence order
      {"{'o._id': -1}", int_ids({3, 2, 1})},
      {"{ts: -1}", int_ids({3, 2, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    BsonDocument body{{"find", "oplog.rs"}, {"filter", doc("{op: 'i', ns: 'test.c'}")}};
    // With an empty sort the field is left out altogether, which tests the default order rather
    // than an empty sort document.
    if (!c.sort.empty()) body.append("sort", doc(c.sort));
    EXPECT_EQ(inserted_ids(find_local(body)), c.want);
  }
}

TEST_F(OplogRsTest, EveryEntryIsAStoredEntryInSequenceOrder) {
  auto all = find_local(doc("{find: 'oplog.rs', filter: {ns: 'test.c'}}"));
  std::vector<std::string> ops;
  for (const auto& e : all) ops.push_back(e.get("op")->as_string());
  // The first insert command carried two documents and logged two entries, so three i entries come
  // before the update and the delete.
  EXPECT_EQ(ops, (std::vector<std::string>{"i", "i", "i", "u", "d"}));
  // Timestamps rise with the sequence; a sort on ts descending reverses.
  auto by_ts = find_local(doc("{find: 'oplog.rs', filter: {ns: 'test.c'}, sort: {ts: -1}}"));
  std::reverse(by_ts.begin(), by_ts.end());
  // Whole entries are compared, so the two reads must return the same contents as well as opposite
  // orders.
  EXPECT_EQ(array_of(by_ts), array_of(all));
}

TEST_F(OplogRsTest, CountAgreesWithFind) {
  for (std::string_view filter : {"{}", "{op: 'i'}", "{op: 'u'}", "{op: 'zz'}", "{ns: 'test.c'}"}) {
    SCOPED_TRACE(filter);
    BsonDocument f = doc(filter);
    // The large batchSize keeps the result in one batch. Otherwise found.size() could fall short
    // of what count reports.
    auto found =
        find_local(BsonDocument{{"find", "oplog.rs"}, {"filter", f}, {"batchSize", 100000}});
    BsonDocument reply = run_in("local", BsonDocument{{"count", "oplog.rs"}, {"query", f}});
    expect_ok(reply);
    const BsonValue& n = *reply.get("n");
    // The count may arrive as either integer width, and both are compared as 64-bit. The filter on
    // op 'zz' matches nothing and checks that both sides agree on 0.
    EXPECT_EQ(n.is_int32() ? n.as_int32() : n.as_int64(), static_cast<int64_t>(found.size()));
  }
  // A lower bound, because an unfiltered read may include entries other than those written in
  // SetUp.
  EXPECT_GE(find_local(doc("{find: 'oplog.rs', batchSize: 100000}")).size(), 5u);
}

TEST_F(OplogRsTest, BadFilterEndsTheQuery) {
  BsonDocument reply = run_in("local", doc("{find: 'oplog.rs', filter: {ts: {$bogus: 1}}}"));
  EXPECT_EQ(*reply.get("ok"), BsonValue(0.0)) << shape(reply);
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
