#include "morvalen_storage/collection_counts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "morvalen_storage/scan.h"
#include "../writes/writes_fixture.h"

namespace morvalen_storage::testing {
namespace {

class CollectionCountsTest : public WritesTest {
 protected:
  // The kept count, asked twice (the first may build it), and the count of
  // records a fresh session sees: all three agree.
  void expect_count(std::string_view coll, uint64_t want) {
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
  // The count of every document, expected to come from the kept count:
  // answering it reads no collection.
  void expect_kept(std::string_view coll, uint64_t want) {
    const uint64_t built = store().counts_built();
    auto kept = store().count_matching(db_, coll, {});
    ASSERT_TRUE(kept) << kept.error().debug();
    EXPECT_EQ(*kept, want) << coll;
    EXPECT_EQ(store().counts_built(), built) << coll << " was read to be counted";
    auto s = fresh();
    auto scanned = count_records(s, db_, coll);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(*scanned, want) << coll;
  }
  // Runs `work` as one statement of a user transaction, then commits or
  // rolls back.
  void in_txn(bool commit, const std::function<std::expected<void, StorageError>()>& work) {
    auto txn = store().begin_user_transaction();
    ASSERT_TRUE(txn);
    auto r = store().with_user_transaction(*txn, work);
    ASSERT_TRUE(r) << r.error().debug();
    if (commit) {
      ASSERT_TRUE(store().commit_user_transaction(*txn));
    } else {
      ASSERT_TRUE(store().rollback_user_transaction(*txn));
    }
  }
  std::expected<void, StorageError> insert_in_txn(std::string_view coll,
                                                  const std::vector<std::string_view>& texts) {
    auto r = store().insert(db_, coll, bytes_of(texts), true);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // Spreads the record ids of (db_, coll) over several parts of a rebuild:
  // one document, then `filler` documents in another collection, then
  // another document.
  void spread(std::string_view coll, int filler) {
    ins_ok(coll, {"{_id: 'first'}"});
    for (int start = 0; start < filler; start += 1000) {
      std::vector<std::string> batch;
      for (int i = start; i < std::min(filler, start + 1000); ++i) {
        batch.push_back(morvalen_core::encode_document(morvalen_core::BsonDocument{{"_id", i}}));
      }
      auto r = store().insert(db_, "filler", std::move(batch), true);
      ASSERT_TRUE(r) << r.error().debug();
    }
    ins_ok(coll, {"{_id: 'last'}"});
  }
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
  EXPECT_EQ(dup->first, 1u);
  expect_count("c", 4);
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
  expect_count("d", 3);
}

TEST_F(CollectionCountsTest, UserTransactionsCountOnlyWhenCommitted) {
  ins_ok("t", {"{_id: 1}", "{_id: 2}", "{_id: 3}"});
  expect_count("t", 3);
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
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  expect_count("w", 1 + 3 * 100);
}

// Every way a collection comes to be makes its count known at once: the
// first count after loading it reads nothing.
TEST_F(CollectionCountsTest, NewCollectionsAreCountedWithoutReadingThem) {
  struct Case {
    std::string coll;
    std::function<void(const std::string&)> make;
    uint64_t docs;
    uint64_t cap = std::numeric_limits<uint64_t>::max();
  };
  const std::vector<Case> cases = {
      {"implicit",
       [&](const std::string& c) {
         ins_ok(c, {"{_id: 1}", "{_id: 2}"});
       },
       2},
      {"explicit",
       [&](const std::string& c) {
         ASSERT_TRUE(store().create_collection(db_, c));
         ins_ok(c, {"{_id: 1}"});
       },
       1},
      {"capped",
       [&](const std::string& c) {
         ASSERT_TRUE(store().create_collection_with_options(db_, c,
                                                            doc("{capped: true, max: 2, "
                                                                "size: 100000}")));
         ins_ok(c, {"{_id: 1}", "{_id: 2}", "{_id: 3}"});
       },
       2, 2},
      {"by_index",
       [&](const std::string& c) {
         ASSERT_TRUE(store().create_index(db_, c, "a_1", doc("{a: 1}"), {}));
         ins_ok(c, {"{_id: 1, a: 1}", "{_id: 2, a: 1}", "{_id: 3}"});
       },
       3},
      {"one_doc",
       [&](const std::string& c) {
         ASSERT_TRUE(store().insert_one(db_, c, morvalen_core::encode_document(doc("{a: 1}"))));
       },
       1},
      {"in_txn",
       [&](const std::string& c) {
         in_txn(true, [&]() -> std::expected<void, StorageError> {
           if (auto r = insert_in_txn(c, {"{_id: 1}", "{_id: 2}", "{_id: 3}"}); !r) return r;
           auto gone = store().delete_matching(db_, c, doc("{_id: 2}"), 0, {}, nullptr);
           if (!gone) return std::unexpected(gone.error());
           return {};
         });
       },
       2},
      {"renamed",
       [&](const std::string& c) {
         // The target is counted as the rename copies into it.
         ins_ok("rename_src", {"{_id: 1}", "{_id: 2}", "{_id: 3}", "{_id: 4}"});
         auto r = store().rename_collection(db_, "rename_src", db_, c, false);
         ASSERT_TRUE(r) << r.error().debug();
         ASSERT_TRUE(r->first);
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coll);
    c.make(c.coll);
    expect_kept(c.coll, c.docs);
    ins_ok(c.coll, {"{_id: 'more'}"});
    const uint64_t more = std::min(c.docs + 1, c.cap);
    expect_kept(c.coll, more);
    EXPECT_EQ(del(c.coll, "{}"), more);
    expect_kept(c.coll, 0);
  }
}

// A creation that does not commit leaves nothing behind, and one that
// commits with a drop before it in its transaction starts from its own
// documents.
TEST_F(CollectionCountsTest, CreationsInTransactionsCountOnlyWhenCommitted) {
  in_txn(false, [&] { return insert_in_txn("gone", {"{_id: 1}", "{_id: 2}"}); });
  expect_count("gone", 0);
  ins_ok("gone", {"{_id: 1}"});
  expect_count("gone", 1);

  ins_ok("x", {"{_id: 1}", "{_id: 2}", "{_id: 3}"});
  expect_kept("x", 3);
  for (const bool commit : {false, true}) {
    in_txn(commit, [&]() -> std::expected<void, StorageError> {
      auto dropped = store().drop_collection(db_, "x");
      if (!dropped) return std::unexpected(dropped.error());
      return insert_in_txn("x", {"{_id: 7}", "{_id: 8}"});
    });
    if (commit) {
      expect_kept("x", 2);
    } else {
      expect_kept("x", 3);
    }
  }
}

// A drop or a rename forgets the counts of the namespaces it empties and
// no other.
TEST_F(CollectionCountsTest, DropsAndRenamesKeepOtherCollectionsCounted) {
  ins_ok("keep", {"{_id: 1}", "{_id: 2}"});
  ins_ok("scratch", {"{_id: 1}"});
  ins_ok("from", {"{_id: 1}"});
  store().forget_counts();
  expect_count("keep", 2);
  const uint64_t built = store().counts_built();
  ASSERT_TRUE(store().drop_collection(db_, "scratch"));
  auto r = store().rename_collection(db_, "from", db_, "to", false);
  ASSERT_TRUE(r && r->first);
  ASSERT_TRUE(store().drop_database("other_db"));
  expect_kept("keep", 2);
  EXPECT_EQ(store().counts_built(), built);
  // The emptied namespaces answer 0, counted or kept.
  expect_count("scratch", 0);
  expect_count("from", 0);
  expect_kept("to", 1);
  ASSERT_TRUE(store().drop_database(db_));
  expect_count("keep", 0);
  expect_count("to", 0);
}

// Concurrent first inserts, drops and re-creations of the same collections
// never leave a kept count that disagrees with the records.
TEST_F(CollectionCountsTest, RacingCreationsAndDropsStayExact) {
  const std::vector<std::string> colls = {"ra", "rb"};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        const std::string& coll = colls[static_cast<size_t>(i + w) % colls.size()];
        if (w == 3 && i % 5 == 0) {
          (void)store().drop_collection(db_, coll);
          continue;
        }
        if (w == 2 && i % 7 == 0) {
          (void)store().create_collection(db_, coll);
          continue;
        }
        auto bytes =
            morvalen_core::encode_document(morvalen_core::BsonDocument{{"_id", w * 1000 + i}});
        (void)store().insert(db_, coll, {bytes}, true);
        (void)store().count_matching(db_, coll, {});
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& coll : colls) {
    auto s = fresh();
    auto scanned = count_records(s, db_, coll);
    ASSERT_TRUE(scanned);
    auto kept = store().count_matching(db_, coll, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *scanned) << coll;
  }
}

// A count rebuilt after the store opens walks a large collection in
// parallel parts of one snapshot while writers commit.
TEST_F(CollectionCountsTest, ParallelRebuildsStayExactUnderWrites) {
  spread("s", 3 * static_cast<int>(kCountPartIds));
  reopen(false);
  const uint64_t built = store().counts_built();
  expect_count("s", 2);
  EXPECT_EQ(store().counts_built(), built + 1);
  expect_count("filler", 3 * static_cast<uint64_t>(kCountPartIds));

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        const int id = 1000000 + w * 1000 + i;
        auto bytes = morvalen_core::encode_document(morvalen_core::BsonDocument{{"_id", id}});
        (void)store().insert(db_, "filler", {bytes}, true);
        if (i % 4 == 0) {
          (void)store().delete_matching(
              db_, "filler", morvalen_core::BsonDocument{{"_id", w * 1000 + i}}, 0, {}, nullptr);
        }
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      store().forget_counts();
      (void)store().count_matching(db_, "filler", {});
    }
  });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  expect_count("filler", 3 * static_cast<uint64_t>(kCountPartIds) + 400 - 100);
}

// A rebuild takes its extra threads from the split walks' budget: with
// every thread of it held elsewhere, the rebuild walks all its parts
// itself, still exactly; with threads free, it gives back every one it
// took.
TEST_F(CollectionCountsTest, RebuildsDrawOnTheSplitThreadBudget) {
  spread("s", 3 * static_cast<int>(kCountPartIds));
  reopen(false);
  size_t held = 0;
  while (take_split_count_thread()) ++held;
  EXPECT_EQ(held, kSplitCountThreads);
  expect_count("filler", 3 * static_cast<uint64_t>(kCountPartIds));
  EXPECT_EQ(split_count_threads_busy(), kSplitCountThreads);
  for (size_t i = 0; i < held; ++i) give_split_count_thread();
  store().forget_counts();
  expect_count("filler", 3 * static_cast<uint64_t>(kCountPartIds));
  EXPECT_EQ(split_count_threads_busy(), 0u);
}

}  // namespace
}  // namespace morvalen_storage::testing
