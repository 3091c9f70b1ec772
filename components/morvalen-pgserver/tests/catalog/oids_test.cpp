/*
 * Tests how OIDs for user-defined types are handed out from counters kept in the store. Each kind
 * has its own counter document and its own starting number, and a new OID lies above both the
 * stored counter and the type records in use. The fixture opens a fresh store per test, mints
 * through mint() and reads the counter back with stored_next(). Counters advance even when the
 * surrounding user transaction rolls back, which is what keeps concurrent sessions apart.
 */
#include "morvalen_pgserver/oids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "morvalen_core/bson.h"
#include "morvalen_pgserver/type_records.h"
#include "morvalen_storage/storage.h"
#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kDb = "app";

class OidsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = morvalen_storage::Storage::open(dir_.path());
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  void put(std::string_view coll, const BsonDocument& d) {
    auto r = store_->insert_one(kDb, coll, morvalen_core::encode_document(d));
    ASSERT_TRUE(r) << r.error().text();
  }
  // A failure is recorded and gives -1, which lies below every starting number, so a following
  // comparison fails too.
  int64_t mint(OidCounter c) {
    auto r = mint_counter_oid(*store_, kDb, c);
    EXPECT_TRUE(r);
    return r ? *r : -1;
  }
  // Gives null when the counter document or its `next` field is absent. The stored value is the
  // OID to hand out next, one above the last one given.
  BsonValue stored_next(std::string_view id) {
    auto docs = store_->find_matching(kDb, kEnumMetaCollection, BsonDocument{{"_id", id}});
    EXPECT_TRUE(docs && docs->size() == 1);
    if (!docs || docs->size() != 1) return {};
    auto d = morvalen_core::decode_document(docs->front());
    return d && d->get("next") ? *d->get("next") : BsonValue{};
  }

  testing::TempDir dir_;
  std::shared_ptr<morvalen_storage::Storage> store_;
};

TEST_F(OidsTest, FirstOidsOfAFreshDatabase) {
  EXPECT_EQ(mint(OidCounter::Composite), 67000);
  EXPECT_EQ(stored_next("composite_oid_counter"), BsonValue(int64_t{67001}));
  EXPECT_EQ(mint(OidCounter::Enum), 65000);
  EXPECT_EQ(stored_next("oid_counter"), BsonValue(int64_t{65001}));
  EXPECT_EQ(mint(OidCounter::Composite), 67001);
  auto base = mint_base_type_oid(*store_, kDb);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, 71000);
}

TEST_F(OidsTest, SeededFromExistingTypes) {
  put(kCompositesCollection, {{"_id", "a"}, {"composite", "a"}, {"oid", int64_t{67000}}});
  put(kCompositesCollection, {{"_id", "b"}, {"composite", "b"}, {"oid", int64_t{67005}}});
  // No counter is stored yet, so the records decide: the highest is 67005 and the result 67006.
  // The gap from 67001 to 67004 is not filled.
  EXPECT_EQ(mint(OidCounter::Composite), 67006);
  // 67006 was minted but never stored as a type, so this 67007 can come just from the counter.
  EXPECT_EQ(mint(OidCounter::Composite), 67007);
  put(kBaseTypesCollection, {{"_id", "t"}, {"base", "t"}, {"oid", int64_t{71000}}});
  auto base = mint_base_type_oid(*store_, kDb);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, 71001);
}

// A counter's `next` as Int32 is used and rewritten as Int64; one of
// another type counts as the kind's first OID.
TEST_F(OidsTest, CounterValueTypes) {
  struct Case {
    BsonValue next;
    int64_t want;
  };
  const Case cases[] = {{int32_t{67100}, 67100}, {"67100", 67000}, {int64_t{67200}, 67200}};
  for (const auto& c : cases) {
    // The empty filter removes the counter left by the previous case; inserting the same _id again
    // would otherwise fail.
    ASSERT_TRUE(store_->delete_matching(kDb, kEnumMetaCollection, {}, 0, {}, nullptr));
    put(kEnumMetaCollection, {{"_id", "composite_oid_counter"}, {"next", c.next}});
    EXPECT_EQ(mint(OidCounter::Composite), c.want);
    EXPECT_EQ(stored_next("composite_oid_counter"), BsonValue(int64_t{c.want + 1}));
  }
}

// The counter advances outside the user transaction: its rollback does not
// give the OID back.
TEST_F(OidsTest, RolledBackTypeKeepsCounterAdvanced) {
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn) << txn.error().text();
  halvern::Result<int64_t> minted = -1;
  auto ran = store_->with_user_transaction(
      *txn, [&]() -> std::expected<void, morvalen_storage::StorageError> {
        minted = mint_composite_oid(*store_, kDb);
        if (!minted) return {};
        // The type record is written inside the user transaction and vanishes with its rollback,
        // unlike the counter's step.
        auto r = store_->insert_one(
            kDb, kCompositesCollection,
            morvalen_core::encode_document({{"_id", "t"}, {"composite", "t"}, {"oid", *minted}}));
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
      });
  ASSERT_TRUE(ran);
  ASSERT_TRUE(minted);
  EXPECT_EQ(*minted, 67000);
  ASSERT_TRUE(store_->rollback_user_transaction(*txn));
  EXPECT_EQ(mint(OidCounter::Composite), 67001);
}

// Two threads in open transactions creating 100 types each, of every kind,
// never share an OID. Neither sees the other's uncommitted types, so only
// the stored counters keep them apart.
TEST_F(OidsTest, ConcurrentTypesInOpenTransactionsGetDistinctOids) {
  const OidCounter kinds[] = {OidCounter::Enum, OidCounter::Composite, OidCounter::Range,
                              OidCounter::BaseType};
  std::vector<int64_t> got[2];
  auto run = [&](int t) {
    auto txn = store_->begin_user_transaction();
    ASSERT_TRUE(txn);
    for (int i = 0; i < 100; ++i) {
      auto ran = store_->with_user_transaction(
          *txn, [&]() -> std::expected<void, morvalen_storage::StorageError> {
            // Taking the kinds in turn gives 25 OIDs of each kind per thread. At 50 per kind in
            // total, no kind runs into the next one's range, which starts 2000 higher.
            auto oid = mint_counter_oid(*store_, kDb, kinds[i % 4]);
            EXPECT_TRUE(oid);
            if (oid) got[t].push_back(*oid);
            return {};
          });
      ASSERT_TRUE(ran) << ran.error().text();
    }
    ASSERT_TRUE(store_->rollback_user_transaction(*txn));
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  // The set drops duplicates, so 200 entries mean that no OID was given twice, within a thread or
  // across them.
  std::set<int64_t> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  EXPECT_EQ(all.size(), 200u);
}

// Range and base-type OIDs stay above those in use and above every OID
// handed out before, so a dropped type's OID is not given again.
TEST_F(OidsTest, RangeAndBaseTypeOids) {
  auto mint_kind = [&](OidCounter c) { return mint(c); };
  EXPECT_EQ(mint_kind(OidCounter::Range), 69000);
  put(kRangesCollection, {{"_id", "r"}, {"range", "r"}, {"oid", int64_t{69010}}});
  // The counter stands at 69001, but a stored range holds 69010, so the higher of the two wins and
  // 69011 follows.
  EXPECT_EQ(mint_kind(OidCounter::Range), 69011);
  EXPECT_EQ(stored_next("range_oid_counter"), BsonValue(int64_t{69012}));

  auto first = mint_base_type_oid(*store_, kDb);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 71000);
  put(kBaseTypesCollection, {{"_id", "t"}, {"base", "t"}, {"oid", *first}});
  ASSERT_TRUE(store_->delete_matching(kDb, kBaseTypesCollection, {}, 0, {}, nullptr));
  // No base type is left, so the records alone would lead back to 71000. The counter gives 71001,
  // and it is the same counter that mint_base_type_oid moved.
  EXPECT_EQ(mint_kind(OidCounter::BaseType), 71001);
}

}  // namespace
}  // namespace morvalen_pgserver
