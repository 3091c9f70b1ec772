// TTL expiry: which indexes are TTL indexes, which documents have expired,
// and what a sweep removes and logs.
#include "morvalen_storage/ttl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../reads/reads_fixture.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// A fixed clock in milliseconds, handed to the functions under test, so no result depends on the
// time of the run.
constexpr int64_t kNow = 1700000000000;

IndexRow row(std::string_view key, std::string_view options) {
  return IndexRow{"i", doc(key), doc(options)};
}

TEST(TtlSpec, WhichIndexesAreTtlIndexes) {
  // Int, long and double lifetimes count, fractions and 0 included; strings, decimals, NaN and
  // negatives do not make a TTL index. A compound key expires by its first field alone, and an
  // empty key has no field to use.
  const std::vector<std::pair<IndexRow, std::vector<TtlField>>> cases = {
      {row("{t: 1}", "{expireAfterSeconds: 10}"), {{"t", 10}}},
      {row("{t: 1}", "{expireAfterSeconds: 10L}"), {{"t", 10}}},
      {row("{t: 1}", "{expireAfterSeconds: 2.5}"), {{"t", 2.5}}},
      {row("{t: 1}", "{expireAfterSeconds: 0}"), {{"t", 0}}},
      {row("{t: 1, x: 1}", "{expireAfterSeconds: 1}"), {{"t", 1}}},
      {row("{'s.d': -1}", "{expireAfterSeconds: 1}"), {{"s.d", 1}}},
      {row("{t: 1}", "{expireAfterSeconds: '10'}"), {}},
      {row("{t: 1}", "{expireAfterSeconds: -1}"), {}},
      {row("{t: 1}", "{expireAfterSeconds: NumberDecimal('10')}"), {}},
      {row("{t: 1}", "{expireAfterSeconds: NaN}"), {}},
      {row("{t: 1}", "{}"), {}},
      {row("{}", "{expireAfterSeconds: 1}"), {}},
  };
  for (const auto& [r, want] : cases) {
    EXPECT_EQ(ttl_spec_of({r}), want) << morvalen_core::debug_string(r.options);
  }
}

TEST(TtlSpec, WhichDocumentsHaveExpired) {
  const std::vector<TtlField> ten{{"t", 10}};
  const std::vector<TtlField> zero{{"t", 0}};
  const std::vector<TtlField> two{{"a", 100}, {"b", 1}};
  const std::vector<TtlField> dotted{{"s.d", 1}};
  struct Case {
    const std::vector<TtlField>* spec;
    std::string document;
    bool expired;
  };
  const std::string now = std::to_string(kNow);
  // With a 10 s lifetime the limit is kNow - 10000. This date lies 1 ms before it and has expired,
  // while edge equals it and has not.
  const std::string old = std::to_string(kNow - 10001);
  const std::string edge = std::to_string(kNow - 10000);
  // One expired field is enough: an age of 10.001 s exceeds the 1 s of b but stays within the 100
  // s of a. Values that are missing, not dates, or arrays of dates do not expire a document.
  const std::vector<Case> cases = {
      {&ten, "{t: Date(" + old + ")}", true},
      {&ten, "{t: Date(" + edge + ")}", false},  // exactly 10 s: strict comparison
      {&zero, "{t: Date(" + std::to_string(kNow - 1) + ")}", true},
      {&zero, "{t: Date(" + now + ")}", false},
      {&zero, "{t: Date(" + std::to_string(kNow + 60000) + ")}", false},
      {&zero, "{t: [Date(0)]}", false},
      {&zero, "{t: 'yesterday'}", false},
      {&zero, "{t: 5}", false},
      {&zero, "{}", false},
      {&two, "{a: Date(" + now + "), b: Date(" + old + ")}", true},
      {&two, "{a: Date(" + old + "), b: Date(" + now + ")}", false},
      {&dotted, "{s: {d: Date(0)}}", true},
      {&zero, "{t: Date(-9223372036854775807)}", true},
  };
  for (const auto& c : cases) {
    // The last date is close to the int64 minimum. Working out its age as kNow minus the date
    // would overflow, and it must still count as expired.
    EXPECT_EQ(ttl_expired(doc(c.document), *c.spec, kNow), c.expired) << c.document;
  }
}

class TtlTest : public ReadsTest {
 protected:
  void create(std::string_view coll, std::string_view name, std::string_view key,
              std::string_view options = "{}") {
    auto r = store().create_index(db_, coll, name, doc(key), doc(options));
    ASSERT_TRUE(r) << r.error().debug();
  }
  void insert_at(std::string_view coll, int id, int64_t millis, int u) {
    // fmt reads doubled braces as literal ones, so the text becomes, for example, {_id: 1, t:
    // Date(0), u: 1}.
    insert(coll, fmt::format("{{_id: {}, t: Date({}), u: {}}}", id, millis, u));
  }
  std::vector<BsonDocument> ops(std::string_view op) {
    std::vector<BsonDocument> out;
    auto entries = store().read_oplog(1, 100000);
    EXPECT_TRUE(entries);
    for (const auto& [seq, bytes] : *entries) {
      auto e = *morvalen_core::decode_document(bytes);
      // Keeps log order, so index 0 is the oldest entry of this kind.
      if (e.get("op")->as_string() == op) out.push_back(std::move(e));
    }
    return out;
  }
};

TEST_F(TtlTest, SweepRemovesExpiredDocumentsWithEntriesClaimsAndLogs) {
  create("c", "t_1", "{t: 1}", "{expireAfterSeconds: 60}");
  create("c", "u_1", "{u: 1}", "{unique: true}");
  // The ages are 61 s, 1 s and 3600 s against a lifetime of 60 s, so documents 1 and 3 go and 2
  // stays.
  insert_at("c", 1, kNow - 61000, 1);
  insert_at("c", 2, kNow - 1000, 2);
  insert_at("c", 3, kNow - 3600000, 3);

  EXPECT_EQ(store().prune_ttl(db_, "c", kNow), 2u);
  EXPECT_EQ(ids_of(find("c", "{}")), (std::vector<std::string>{"2"}));
  auto s = fresh();
  for (const auto& e : stored_entries(s, db_, "c")) EXPECT_EQ(e.record_id, 2) << e.index;
  // Document 2 keeps one entry in each of the two indexes and one claim in the unique one.
  EXPECT_EQ(stored_entries(s, db_, "c").size(), 2u);
  EXPECT_EQ(stored_claims(s).size(), 1u);

  auto deletes = ops("d");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].get("ns")->as_string(), "test.c");
  EXPECT_EQ(*deletes[0].get("o"), BsonValue(doc("{_id: 1}")));
  EXPECT_EQ(*deletes[1].get("o2"), BsonValue(doc("{_id: 3}")));
  ASSERT_NE(deletes[0].get("ui"), nullptr);

  // The _id and the unique key are free again.
  insert_at("c", 1, kNow, 1);
  // The new document 1 is stored after 2, so it is listed second. Its insert would fail on u: 1 if
  // the sweep had left the old claim.
  EXPECT_EQ(ids_of(find("c", "{}")), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(store().prune_ttl(db_, "c", kNow), 0u);
}

TEST_F(TtlTest, CollectionsWithoutTtlIndexesAreLeftAlone) {
  create("c", "t_1", "{t: 1}");
  // create_index accepts the string, but it is no lifetime, so even a document dated 0 stays.
  create("c", "s_1", "{t: 1}", "{expireAfterSeconds: 'soon'}");
  insert_at("c", 1, 0, 1);
  EXPECT_EQ(store().prune_ttl(db_, "c", kNow), 0u);
  EXPECT_EQ(store().prune_ttl(db_, "missing", kNow), 0u);
  EXPECT_EQ(ids_of(find("c", "{}")), (std::vector<std::string>{"1"}));
}

TEST_F(TtlTest, SweepOfAllCollectionsSumsTheirCounts) {
  create("a", "t_1", "{t: 1}", "{expireAfterSeconds: 0}");
  create("b", "t_x", "{t: 1, x: 1}", "{expireAfterSeconds: 10}");
  insert("plain", "{_id: 1, t: Date(0)}");
  insert_at("a", 1, kNow - 1, 1);
  insert_at("a", 2, kNow, 2);
  insert_at("b", 1, kNow - 20000, 1);
  insert_at("b", 2, kNow - 20000, 2);
  // One comes from a, where the date equal to kNow does not count, and two from b at 20 s against
  // 10 s. The collection plain has an old date but no TTL index.
  EXPECT_EQ(store().prune_ttl_all_collections(kNow), 3u);
  EXPECT_EQ(ids_of(find("a", "{}")), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(find("b", "{}").empty());
  EXPECT_EQ(find("plain", "{}").size(), 1u);
}

TEST_F(TtlTest, DisabledOplogLogsNothing) {
  create("c", "t_1", "{t: 1}", "{expireAfterSeconds: 0}");
  insert_at("c", 1, 0, 1);
  store().set_oplog_enabled(false);
  EXPECT_EQ(store().prune_ttl(db_, "c", kNow), 1u);
  store().set_oplog_enabled(true);
  EXPECT_TRUE(ops("d").empty());
}

TEST_F(TtlTest, PreImagesFollowTheCollectionOption) {
  {
    auto s = fresh();
    ensure_collection(s, "c", "{changeStreamPreAndPostImages: {enabled: true}}");
  }
  create("c", "t_1", "{t: 1}", "{expireAfterSeconds: 0}");
  insert_at("c", 1, 0, 1);
  EXPECT_EQ(store().prune_ttl(db_, "c", kNow), 1u);
  auto deletes = store().read_oplog(1, 1000);
  ASSERT_TRUE(deletes);
  ASSERT_FALSE(deletes->empty());
  // The sweep's delete is the newest entry, and its sequence number is the key of the pre-image.
  // The read can fail or find nothing, so the result and the optional inside it are checked in
  // turn.
  auto image = store().read_preimage(deletes->back().first);
  ASSERT_TRUE(image);
  ASSERT_TRUE(*image);
  EXPECT_EQ(*morvalen_core::decode_document(**image), doc("{_id: 1, t: Date(0), u: 1}"));
}

}  // namespace
}  // namespace morvalen_storage::testing
