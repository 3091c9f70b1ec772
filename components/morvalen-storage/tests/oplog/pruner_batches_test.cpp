#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvalen_storage/pruner.h"
#include "../storage_support.h"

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

// The path of a new data directory inside `dir`.
std::string new_store_path(const morvalen_wt::testing::TempDir& dir) {
  std::string path = dir.path() + "/db";
  std::filesystem::create_directories(path);
  return path;
}

// A sweep larger than one of its removal transactions removes exactly the
// oldest entries, keeps the count with what it removed, and what it
// removed stays removed after the store is closed and opened again.
TEST(PrunerBatchesTest, ASweepOfSeveralTransactionsRemovesTheOldestDurably) {
  morvalen_wt::testing::TempDir dir;
  const std::string path = new_store_path(dir);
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

// Statements whose entries alternate between the two oplog shards, some
// with pre-images: a sweep of several transactions removes the oldest
// entries of both shards and their pre-images, and nothing else.
TEST(PrunerBatchesTest, ASweepAcrossShardsTakesTheOldestEntriesAndTheirImages) {
  morvalen_wt::testing::TempDir dir;
  const std::string path = new_store_path(dir);
  auto store = open_store(path, explicit_sweeps_only());
  ASSERT_TRUE(store);
  // Statements of 7 entries: their first numbers alternate odd and even,
  // and a statement's entries go to the shard its first number names.
  const int64_t per_statement = 7;
  const int64_t total = per_statement * 330;
  // The first entry kept has a pre-image, the last one removed none.
  const int64_t kept = 501;
  auto has_image = [](int64_t seq) { return seq % 5 == 0; };
  auto image_of = [](int64_t seq) {
    return morvalen_core::encode_document(morvalen_core::BsonDocument{{"_id", seq}});
  };
  for (int64_t first = 1; first <= total; first += per_statement) {
    auto op = store->op_session();
    ASSERT_TRUE(op);
    std::vector<OplogEntry> entries;
    std::vector<std::optional<std::string>> images;
    for (int64_t seq = first; seq < first + per_statement; ++seq) {
      entries.push_back(testing::msg_entry("m" + std::to_string(seq)));
      images.push_back(has_image(seq) ? std::optional(image_of(seq)) : std::nullopt);
    }
    auto last = store->with_statement_txn(*op, [&](morvalen_wt::Session& s) {
      return store->emit_oplog(s, std::move(entries), std::move(images));
    });
    ASSERT_TRUE(last) << last.error().debug();
    ASSERT_EQ(*last, first + per_statement - 1);
  }
  store->set_oplog_max_entries(kept);
  EXPECT_EQ(store->prune_oplog().value(), static_cast<uint64_t>(total - kept));

  auto left = visible_msgs(*store);
  ASSERT_EQ(left.size(), static_cast<size_t>(kept));
  for (size_t i = 0; i < left.size(); ++i) {
    const int64_t seq = total - kept + 1 + static_cast<int64_t>(i);
    ASSERT_EQ(left[i].first, seq);
    EXPECT_EQ(left[i].second, "m" + std::to_string(seq));
  }
  for (int64_t seq = 1; seq <= total; ++seq) {
    auto image = store->read_preimage(seq);
    ASSERT_TRUE(image) << image.error().debug();
    const bool wanted = seq > total - kept && has_image(seq);
    ASSERT_EQ(image->has_value(), wanted) << seq;
    if (wanted) {
      EXPECT_EQ(**image, image_of(seq)) << seq;
    }
  }
  std::lock_guard lock(store->oplog_state().mu);
  EXPECT_EQ(store->oplog_state().entry_count, kept);
}

// Sweep after sweep over a growing oplog, each keeps exactly the newest
// entries; an imported entry numbered below everything swept away so far
// is still found, and is the first to go.
TEST(PrunerBatchesTest, LaterSweepsKeepTheNewestAndFindImportsBelowEarlierSweeps) {
  morvalen_wt::testing::TempDir dir;
  const std::string path = new_store_path(dir);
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
  for (int64_t round :
       {int64_t{120}, int64_t{1}, int64_t{75}, 2 * static_cast<int64_t>(kPruneTxnVictims) + 7}) {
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
