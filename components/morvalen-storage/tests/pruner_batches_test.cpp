#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvalen_storage/pruner.h"
#include "storage_support.h"

namespace morvalen_storage {
namespace {

using testing::log_statement;
using testing::open_store;
using testing::test_options;
using testing::visible_msgs;

// The tests count what their own sweeps remove: the background pruner,
// woken by the writes, could otherwise sweep first.
StorageOptions explicit_sweeps_only() {
  StorageOptions o = test_options();
  o.pruner = false;
  return o;
}

// A sweep larger than one of its removal transactions removes exactly the
// oldest entries, keeps the count with what it removed, and what it
// removed stays removed after the store is closed and opened again.
TEST(PrunerBatchesTest, ASweepOfSeveralTransactionsRemovesTheOldestDurably) {
  morvalen_wt::testing::TempDir dir;
  const std::string path = dir.path() + "/db";
  std::filesystem::create_directories(path);
  const int64_t total = static_cast<int64_t>(kPruneTxnVictims) * 2 + 345;
  const int64_t kept = 100;
  {
    auto store = open_store(path, explicit_sweeps_only());
    ASSERT_TRUE(store);
    std::vector<std::string> msgs;
    for (int64_t i = 0; i < total; ++i) msgs.push_back("m" + std::to_string(i));
    ASSERT_TRUE(log_statement(*store, msgs));
    store->set_oplog_max_entries(kept);
    EXPECT_EQ(store->prune_oplog().value(), static_cast<uint64_t>(total - kept));
    {
      std::lock_guard lock(store->oplog_state().mu);
      EXPECT_EQ(store->oplog_state().entry_count, kept);
    }
    EXPECT_EQ(store->oplog_floor_seq().value(), total - kept + 1);
    auto left = visible_msgs(*store);
    ASSERT_EQ(left.size(), static_cast<size_t>(kept));
    EXPECT_EQ(left.front().first, total - kept + 1);
    EXPECT_EQ(left.back().first, total);
    EXPECT_EQ(store->prune_oplog().value(), 0u);
  }
  auto reopened = open_store(path, explicit_sweeps_only());
  ASSERT_TRUE(reopened);
  auto left = visible_msgs(*reopened);
  ASSERT_EQ(left.size(), static_cast<size_t>(kept));
  EXPECT_EQ(left.front().first, total - kept + 1);
}

// Sweep after sweep over a growing oplog, each keeps exactly the newest
// entries; an imported entry numbered below everything swept away so far
// is still found, and is the first to go.
TEST(PrunerBatchesTest, LaterSweepsKeepTheNewestAndFindImportsBelowEarlierSweeps) {
  morvalen_wt::testing::TempDir dir;
  const std::string path = dir.path() + "/db";
  std::filesystem::create_directories(path);
  auto store = open_store(path, explicit_sweeps_only());
  ASSERT_TRUE(store);
  const int64_t kept = 50;
  store->set_oplog_max_entries(kept);
  int64_t written = 0;
  auto expect_newest = [&](int64_t first) {
    auto left = visible_msgs(*store);
    ASSERT_EQ(left.size(), static_cast<size_t>(kept));
    EXPECT_EQ(left.front().first, first);
    EXPECT_EQ(left.back().first, written);
    std::lock_guard lock(store->oplog_state().mu);
    EXPECT_EQ(store->oplog_state().entry_count, kept);
  };
  for (int64_t round : {int64_t{120}, int64_t{1}, int64_t{75},
                        2 * static_cast<int64_t>(kPruneTxnVictims) + 7}) {
    std::vector<std::string> msgs;
    for (int64_t i = 0; i < round; ++i) msgs.push_back("m" + std::to_string(written + i));
    ASSERT_TRUE(log_statement(*store, msgs));
    written += round;
    ASSERT_TRUE(store->prune_oplog());
    expect_newest(written - kept + 1);
  }

  const morvalen_core::BsonDocument early{
      {"op", "n"}, {"ns", ""}, {"o", morvalen_core::BsonDocument{{"msg", "early"}}}};
  ASSERT_TRUE(store->import_oplog_segment({{3, early}}, {}));
  EXPECT_EQ(store->prune_oplog().value(), 1u);
  expect_newest(written - kept + 1);

  ASSERT_TRUE(log_statement(*store, {"last"}));
  written += 1;
  EXPECT_EQ(store->prune_oplog().value(), 1u);
  expect_newest(written - kept + 1);
}

}  // namespace
}  // namespace morvalen_storage
