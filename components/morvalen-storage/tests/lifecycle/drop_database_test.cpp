/*
 * Checks that dropping a database clears its collections from the data tables and logs one drop
 * per collection, then one entry for the database. The tests seed collections, note the oplog
 * tail, drop, then compare row counts or the entries logged after that tail. The last test kills a
 * child process partway to show that collections are dropped one commit at a time.
 */
#include <gtest/gtest.h>

#include <map>

#include "drops_fixture.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonDocument;

const NsRows kGone{};
// A seeded document has one scalar a under a single unique index, so n documents give n index
// entries and n claims. The values follow the field order of NsRows.
NsRows live_rows(size_t n) { return NsRows{1, 0, n, n, n, n, 1}; }

class DropDatabaseTest : public DropsTest {
 protected:
  void seed(std::string_view db, std::string_view coll, int32_t n, const Uuid& uuid) {
    ASSERT_TRUE(register_collection(store(), db, coll, BsonDocument{{"uuid", uuid_binary(uuid)}},
                                    {{"a_1", "{a: 1}|{unique: true}"}}));
    auto r = seed_docs(store(), db, coll, 0, n);
    ASSERT_TRUE(r) << r.error().debug();
  }

  // Three collections of "a", seeded out of key order, and one of "ab".
  void seed_three() {
    for (const char* coll : {"z", "c", "m"}) {
      uuids_[coll] = new_collection_uuid();
      seed("a", coll, 3, uuids_[coll]);
    }
    // The name ab begins with a, so a drop that matched by prefix would lose this collection too.
    seed("ab", "c", 2, new_collection_uuid());
  }

  // Needs seed_three first, which records the uuids looked up here.
  BsonDocument drop_entry(const char* coll) {
    return BsonDocument{{"op", "c"},
                        {"ns", "a.$cmd"},
                        {"ui", uuid_binary(uuids_[coll])},
                        {"o", BsonDocument{{"drop", coll}}}};
  }

  std::map<std::string, Uuid> uuids_;
};

const BsonDocument kDropDatabaseEntry{
    {"op", "c"}, {"ns", "a.$cmd"}, {"o", BsonDocument{{"dropDatabase", int32_t{1}}}}};

TEST_F(DropDatabaseTest, DropsEveryCollectionAndLogsInCatalogOrder) {
  seed_three();
  const int64_t before = tail();
  auto r = store().drop_database("a");
  ASSERT_TRUE(r) << r.error().debug();
  for (const char* coll : {"c", "m", "z"}) EXPECT_EQ(ns_rows(store(), "a", coll), kGone) << coll;
  EXPECT_EQ(ns_rows(store(), "ab", "c"), live_rows(2));
  auto listed = store().list_collections("a");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(entries_after(store(), before),
            (std::vector<BsonDocument>{drop_entry("c"), drop_entry("m"), drop_entry("z"),
                                       kDropDatabaseEntry}));
}

TEST_F(DropDatabaseTest, EmptyDatabaseLogsOnlyItsOwnEntry) {
  const int64_t before = tail();
  ASSERT_TRUE(store().drop_database("a"));
  EXPECT_EQ(entries_after(store(), before), (std::vector<BsonDocument>{kDropDatabaseEntry}));
}

TEST_F(DropDatabaseTest, OplogOffLogsNothing) {
  seed_three();
  store().set_oplog_enabled(false);
  const int64_t before = tail();
  ASSERT_TRUE(store().drop_database("a"));
  EXPECT_EQ(tail(), before);
  for (const char* coll : {"c", "m", "z"}) EXPECT_EQ(ns_rows(store(), "a", coll), kGone);
}

TEST_F(DropDatabaseTest, InsideAUserTransactionTheOutcomeDecides) {
  seed_three();
  // Rollback comes first because it must leave the collections in place for the commit pass to
  // drop.
  for (bool commit : {false, true}) {
    auto txn = store().begin_user_transaction();
    ASSERT_TRUE(txn);
    const int64_t before = tail();
    auto r = store().with_user_transaction(*txn, [&] { return store().drop_database("a"); });
    ASSERT_TRUE(r) << r.error().debug();
    if (!commit) {
      ASSERT_TRUE(store().rollback_user_transaction(*txn));
      for (const char* coll : {"c", "m", "z"}) EXPECT_EQ(ns_rows(store(), "a", coll), live_rows(3));
      continue;
    }
    ASSERT_TRUE(store().commit_user_transaction(*txn));
    for (const char* coll : {"c", "m", "z"}) EXPECT_EQ(ns_rows(store(), "a", coll), kGone);
    EXPECT_EQ(entries_after(store(), before).size(), 4u);
  }
  EXPECT_EQ(tombstone_count(store()), 0u);
}

class DropDatabaseCrashTest : public DropDatabaseTest {
 protected:
  // Set in the constructor because SetUp opens the store with these options, and the crash needs a
  // logged directory.
  DropDatabaseCrashTest() { options_ = crash_safe_options(); }
};

TEST_F(DropDatabaseCrashTest, KilledAfterTheFirstCollectionLeavesTheRestLive) {
  seed_three();
  const int64_t before = tail();
  // The child exits at the first report of this step, after c, the first in catalog order. A drop
  // that ran to its end would exit with 3 and fail the test.
  crash_at("drop_database collection", 1, [](Storage& s) { (void)s.drop_database("a"); });
  EXPECT_EQ(ns_rows(store(), "a", "c"), kGone);
  EXPECT_EQ(ns_rows(store(), "a", "m"), live_rows(3));
  EXPECT_EQ(ns_rows(store(), "a", "z"), live_rows(3));
  EXPECT_EQ(tombstone_count(store()), 0u);
  // The dropDatabase entry is absent because it is logged after the last collection.
  EXPECT_EQ(entries_after(store(), before), (std::vector<BsonDocument>{drop_entry("c")}));
}

}  // namespace
}  // namespace morvalen_storage::testing
