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

// Statements that alternate between the shards, with numbers that rolled-
// back statements took left empty between them: a sweep steps over the
// holes in either shard and keeps exactly the newest entries.
TEST(PrunerBatchesTest, HolesBetweenStatementsOfBothShardsAreSteppedOver) {
  struct Case {
    const char* name;
    // Statement sizes in turn; a negative size rolls its statement back.
    std::vector<int> statements;
    int64_t kept;
  };
  const std::vector<Case> cases = {
      {"a hole after every statement", {5, -1, 6, -2, 4, -3, 7, -1, 3}, 9},
      {"holes in a row", {8, -1, -1, -2, 9, -4, -1, 6}, 5},
      {"a hole at the kept end", {10, 10, -3, 1}, 1},
      {"a hole before the first kept", {4, 6, -5, 12, 3}, 15},
      {"wide holes", {3, -40, 2, -33, 5, -70, 4}, 4},
      {"one entry from the other shard between two", {3, 1, 3, 1, 2, 1, 5, -1, 1, 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morvalen_wt::testing::TempDir dir;
    auto store = open_store(new_store_path(dir), explicit_sweeps_only());
    ASSERT_TRUE(store);
    std::vector<std::pair<int64_t, std::string>> written;
    int64_t next = 1;
    for (int size : c.statements) {
      const int n = size < 0 ? -size : size;
      std::vector<OplogEntry> entries;
      std::vector<std::string> msgs;
      for (int i = 0; i < n; ++i) {
        msgs.push_back("m" + std::to_string(next + i));
        entries.push_back(testing::msg_entry(msgs.back()));
      }
      auto op = store->op_session();
      ASSERT_TRUE(op);
      auto r = store->with_statement_txn(
          *op, [&](morvalen_wt::Session& s) -> std::expected<int64_t, StorageError> {
            auto last = store->emit_oplog(s, std::move(entries), {});
            if (!last || size > 0) return last;
            return std::unexpected(StorageError(StorageError::WriteConflict{}));
          });
      ASSERT_EQ(r.has_value(), size > 0);
      if (size > 0) {
        for (int i = 0; i < n; ++i) written.emplace_back(next + i, msgs[static_cast<size_t>(i)]);
      }
      next += n;
    }
    store->set_oplog_max_entries(c.kept);
    const auto removed = static_cast<int64_t>(written.size()) - c.kept;
    EXPECT_EQ(store->prune_oplog().value(), static_cast<uint64_t>(removed));
    const std::vector<std::pair<int64_t, std::string>> newest(written.begin() + removed,
                                                              written.end());
    EXPECT_EQ(visible_msgs(*store), newest);
    std::lock_guard lock(store->oplog_state().mu);
    EXPECT_EQ(store->oplog_state().entry_count, c.kept);
  }
}

}  // namespace
}  // namespace morvalen_storage
