/*
 * Checks that the kept per-collection record count stays equal to a scan of the stored records.
 * The tests change collections through the store, by inserts, deletes, drops, renames, user
 * transactions, a reopen and concurrent writers, then compare both counts with a number worked out
 * by hand. Each test builds on the records its earlier steps left, so the order of steps matters.
 */
#include "morvalen_storage/collection_counts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "morvalen_storage/scan.h"
#include "writes_fixture.h"

namespace morvalen_storage::testing {
namespace {

class CollectionCountsTest : public WritesTest {
 protected:
  // The kept count, asked twice (the first may build it), and the count of
  // records a fresh session sees: all three agree.
  void expect_count(std::string_view coll, uint64_t want) {
    // A fatal assertion here returns from this helper only; the calling test goes on.
    auto s = fresh();
    auto scanned = count_records(s, db_, coll);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(*scanned, want) << coll;
    for (int i = 0; i < 2; ++i) {
      auto kept = store().count_matching(db_, coll, {});
      ASSERT_TRUE(kept) << kept.error().debug();
      EXPECT_EQ(*kept, want) << coll << " pass " << i;
    }
  }
  // A failed delete is recorded without stopping the test and yields 0, the same value as a delete
  // that matched nothing.
  uint64_t del(std::string_view coll, std::string_view filter, uint64_t limit = 0) {
    auto r = store().delete_matching(db_, coll, doc(filter), limit, {}, nullptr);
    EXPECT_TRUE(r) << r.error().debug();
    return r.value_or(0);
  }
};

TEST_F(CollectionCountsTest, FollowsInsertsDeletesDropsAndRenames) {
  expect_count("c", 0);
  ins_ok("c", {"{_id: 1}", "{_id: 2}", "{_id: 3}"});
  expect_count("c", 3);
  // Rejected documents of a batch are not counted.
  auto dup = ins("c", {"{_id: 3}", "{_id: 4}", "{_id: 1}"}, false);
  ASSERT_TRUE(dup);
  // Ids 3 and 1 already exist, so only 4 goes in, even though the duplicate 3 comes before it: 3 +
  // 1 = 4 records.
  EXPECT_EQ(dup->first, 1u);
  expect_count("c", 4);
  // The filter matches ids 3 and 4, but the limit of 1 removes just one of them.
  EXPECT_EQ(del("c", "{_id: {$gt: 2}}", 1), 1u);
  expect_count("c", 3);
  ASSERT_TRUE(store().insert_one(db_, "c", morvalen_core::encode_document(doc("{_id: 9}"))));
  expect_count("c", 4);
  EXPECT_EQ(del("c", "{}"), 4u);
  expect_count("c", 0);

  ins_ok("d", {"{_id: 1}", "{_id: 2}"});
  expect_count("d", 2);
  ASSERT_TRUE(store().drop_collection(db_, "d"));
  expect_count("d", 0);
  ins_ok("d", {"{_id: 1}"});
  expect_count("d", 1);

  ins_ok("r", {"{_id: 1}", "{_id: 2}", "{_id: 3}"});
  expect_count("r", 3);
  auto renamed = store().rename_collection(db_, "r", db_, "d", true);
  ASSERT_TRUE(renamed) << renamed.error().debug();
  expect_count("r", 0);
  // The one record "d" held is replaced, not merged: 3, not 4.
  expect_count("d", 3);
}

TEST_F(CollectionCountsTest, UserTransactionsCountOnlyWhenCommitted) {
  ins_ok("t", {"{_id: 1}", "{_id: 2}", "{_id: 3}"});
  expect_count("t", 3);
  // Rollback runs first, so the commit pass starts from the same three records, with ids 10 and 11
  // still free.
  for (const bool commit : {false, true}) {
    auto txn = store().begin_user_transaction();
    ASSERT_TRUE(txn);
    auto r = store().with_user_transaction(*txn, [&]() -> std::expected<uint64_t, StorageError> {
      auto added = store().insert(db_, "t", bytes_of({"{_id: 10}", "{_id: 11}"}), true);
      if (!added) return std::unexpected(added.error());
      auto gone = store().delete_matching(db_, "t", doc("{_id: 1}"), 0, {}, nullptr);
      if (!gone) return gone;
      // Inside the transaction the count sees its own writes.
      return store().count_matching(db_, "t", {});
    });
    ASSERT_TRUE(r) << r.error().debug();
    // 3 records + 2 inserted - 1 deleted = 4.
    EXPECT_EQ(*r, 4u);
    // Outside, nothing has happened yet.
    expect_count("t", 3);
    if (commit) {
      ASSERT_TRUE(store().commit_user_transaction(*txn));
    } else {
      ASSERT_TRUE(store().rollback_user_transaction(*txn));
    }
    expect_count("t", commit ? 4 : 3);
  }
}

TEST_F(CollectionCountsTest, RebuiltAfterReopen) {
  ins_ok("p", {"{_id: 1}", "{_id: 2}"});
  expect_count("p", 2);
  reopen(false);
  expect_count("p", 2);
  del("p", "{_id: 1}");
  reopen(true);
  expect_count("p", 1);
}

TEST_F(CollectionCountsTest, StaysExactUnderConcurrentWritesAndRebuilds) {
  ins_ok("w", {"{_id: -1}"});
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i) {
        // Ranges 0-149, 1000-1149 and 2000-2149 never overlap, nor meet the seed id -1, so no
        // insert hits a duplicate.
        const int id = w * 1000 + i;
        auto bytes = morvalen_core::encode_document(morvalen_core::BsonDocument{{"_id", id}});
        (void)store().insert(db_, "w", {bytes}, true);
        if (i % 3 == 0) {
          (void)store().delete_matching(db_, "w", morvalen_core::BsonDocument{{"_id", id}}, 0, {},
                                        nullptr);
        }
      }
    });
  }
  // Counts are forgotten and rebuilt while the writers run.
  std::thread reader([&] {
    while (!stop.load()) {
      store().forget_counts();
      (void)store().count_matching(db_, "w", {});
    }
  });
  // Writers are joined before the stop flag is set, so the reader keeps forgetting and recounting
  // until the last write is done.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  // Each writer deletes the 50 ids where i is 0, 3, ... 147 and leaves 100, so 301 with the seed
  // record.
  expect_count("w", 1 + 3 * 100);
}

}  // namespace
}  // namespace morvalen_storage::testing
