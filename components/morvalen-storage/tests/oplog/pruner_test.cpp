#include "morvalen_storage/pruner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>

#include "morvalen_storage/pitr_archive.h"
#include "../storage_support.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using testing::log_statement;
using testing::msg_entry;
using testing::open_store;
using testing::test_options;
using testing::visible_msgs;

class PrunerTest : public ::testing::Test {
 protected:
  void open(bool data_nonlogged = false) {
    auto options = test_options();
    options.data_nonlogged = data_nonlogged;
    std::filesystem::create_directories(dir_.path() + "/db");
    store_ = open_store(dir_.path() + "/db", options);
    ASSERT_TRUE(store_);
  }
  void log(int n) {
    std::vector<std::string> msgs;
    for (int i = 0; i < n; ++i) msgs.push_back(fmt::format("m{}", i));
    auto r = log_statement(*store_, msgs);
    ASSERT_TRUE(r) << r.error().debug();
  }
  int64_t entry_count() {
    std::lock_guard lock(store_->oplog_state().mu);
    return store_->oplog_state().entry_count;
  }

  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
};

TEST_F(PrunerTest, EmptyOplogAndYoungEntriesStay) {
  open();
  EXPECT_EQ(store_->prune_oplog().value(), 0u);
  log(5);
  EXPECT_EQ(store_->prune_oplog().value(), 0u);
  EXPECT_EQ(visible_msgs(*store_).size(), 5u);
}

TEST_F(PrunerTest, CountRuleRemovesTheOldest) {
  open();
  log(12);
  store_->set_oplog_max_entries(5);
  EXPECT_EQ(store_->prune_oplog().value(), 7u);
  EXPECT_EQ(store_->oplog_floor_seq().value(), 8);
  EXPECT_EQ(entry_count(), 5);
  store_->set_oplog_max_entries(0);
  EXPECT_EQ(store_->prune_oplog().value(), 5u);
  EXPECT_EQ(store_->oplog_floor_seq().value(), 0);
}

TEST_F(PrunerTest, AgeRuleStopsAtTheFirstYoungEntry) {
  open();
  log(4);
  auto ts = peek_entry_ts(store_->read_oplog(1, 1).value().at(0).second);
  ASSERT_TRUE(ts);
  store_->set_oplog_retention_seconds(3600);
  // At a time when every entry is older than the retention age.
  EXPECT_EQ(store_->prune_oplog(static_cast<int64_t>(ts->seconds) + 3601).value(), 4u);
  log(2);
  EXPECT_EQ(store_->prune_oplog(static_cast<int64_t>(ts->seconds) + 10).value(), 0u);
}

TEST_F(PrunerTest, NeverPastTheStableMarker) {
  open(true);
  log(10);
  store_->set_oplog_max_entries(0);
  ASSERT_EQ(store_->stable_seq(), 0);
  EXPECT_EQ(store_->prune_oplog().value(), 0u);
  EXPECT_TRUE(store_->prune_ctx().checkpoint_wanted->load());
  ASSERT_TRUE(store_->stable_checkpoint());
  EXPECT_EQ(store_->stable_seq(), 10);
  log(3);
  EXPECT_EQ(store_->prune_oplog().value(), 10u);
  EXPECT_EQ(store_->oplog_floor_seq().value(), 11);
}

// Numbers minted by work that rolled back hold no entry: the count the
// pruner trims by must not keep them, or the oplog ends up below its
// maximum for good.
// An open transaction's entries are not in the oplog yet: they neither
// count against the limit nor go, and once committed they count.
TEST_F(PrunerTest, EntriesOfAnOpenTransactionWaitForItsEnd) {
  open();
  log(3);
  store_->set_oplog_max_entries(4);
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  std::vector<std::string> msgs;
  for (int i = 0; i < 20; ++i) msgs.push_back(fmt::format("t{}", i));
  ASSERT_TRUE(store_->with_user_transaction(*txn, [&] { return log_statement(*store_, msgs); }));
  EXPECT_EQ(store_->prune_oplog().value(), 0u);
  EXPECT_EQ(visible_msgs(*store_).size(), 3u);
  ASSERT_TRUE(store_->commit_user_transaction(*txn));
  EXPECT_EQ(store_->prune_oplog().value(), 19u);
  EXPECT_EQ(entry_count(), 4);
  EXPECT_EQ(visible_msgs(*store_).size(), 4u);
  // The walk stops at the last ended entry: with another transaction open
  // behind it, a sweep takes what is due and nothing of the open one.
  auto open_txn = store_->begin_user_transaction();
  ASSERT_TRUE(open_txn);
  log(2);
  ASSERT_TRUE(
      store_->with_user_transaction(*open_txn, [&] { return log_statement(*store_, msgs); }));
  EXPECT_EQ(store_->prune_oplog().value(), 2u);
  ASSERT_TRUE(store_->commit_user_transaction(*open_txn));
  EXPECT_EQ(visible_msgs(*store_).size(), 24u);
}

// A sweep that took every ended entry resumes past them, where only an
// open transaction's entries lie: it takes none of them, and once the
// transaction commits the next sweep takes them as due.
TEST_F(PrunerTest, AfterASweepOfEverythingAnOpenTransactionWaits) {
  open();
  log(3);
  store_->set_oplog_max_entries(0);
  EXPECT_EQ(store_->prune_oplog().value(), 3u);
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(
      store_->with_user_transaction(*txn, [&] { return log_statement(*store_, {"a", "b"}); }));
  EXPECT_EQ(store_->prune_oplog().value(), 0u);
  EXPECT_EQ(store_->prune_oplog().value(), 0u);
  ASSERT_TRUE(store_->commit_user_transaction(*txn));
  store_->set_oplog_max_entries(1);
  EXPECT_EQ(store_->prune_oplog().value(), 1u);
  EXPECT_EQ(visible_msgs(*store_).size(), 1u);
  EXPECT_EQ(entry_count(), 1);
}

// A transaction's entries go to the shard its first number picks, so
// single entries alternate between shards and a sweep can empty one while
// the other keeps entries. Whatever writer fills an emptied shard again,
// and whatever holes rolled-back transactions leave in the numbering (a
// few numbers, or a long run), later sweeps take the entries in order and
// leave exactly the newest.
TEST_F(PrunerTest, AShardEmptiedByASweepGivesUpItsLaterEntries) {
  enum class Writer { kStatement, kUserTxn, kImport, kRolledBack };
  struct Step {
    Writer writer;
    int entries;
    int64_t max_entries;
    uint64_t removed;
  };
  const Step steps[] = {
      {Writer::kStatement, 1, 100, 0},  // 1
      {Writer::kStatement, 1, 100, 0},  // 2
      {Writer::kStatement, 2, 2, 2},    // 3-4: 1 and 2 go, one shard is empty
      {Writer::kStatement, 1, 100, 0},  // 5
      {Writer::kStatement, 1, 1, 3},    // 6: 3-5 go
      {Writer::kUserTxn, 1, 0, 2},      // 7: everything goes
      {Writer::kUserTxn, 3, 2, 1},      // 8-10, into a shard emptied twice
      {Writer::kStatement, 1, 1, 2},    // 11
      {Writer::kImport, 1, 1, 1},       // 12
      {Writer::kImport, 2, 1, 2},       // 13-14
      {Writer::kStatement, 1, 0, 2},    // 15
      {Writer::kRolledBack, 3, 100, 0},   // 16-18: a short hole
      {Writer::kStatement, 1, 100, 0},    // 19
      {Writer::kRolledBack, 80, 100, 0},  // 20-99: a long hole
      {Writer::kUserTxn, 2, 100, 0},      // 100-101
      {Writer::kRolledBack, 1, 100, 0},   // 102
      {Writer::kStatement, 1, 2, 2},      // 103: 19 and 100 go
      {Writer::kRolledBack, 50, 100, 0},  // 104-153
      {Writer::kStatement, 2, 1, 3},      // 154-155: 101, 103 and 154 go
      {Writer::kRolledBack, 40, 100, 0},  // 156-195, at the end
      {Writer::kStatement, 1, 0, 2},      // 196
  };
  open();
  // Imported entries are as young as the rest: only the count rule acts.
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  int64_t next = 1;
  std::deque<int64_t> live;
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("entries from {}", next));
    std::vector<std::string> msgs;
    for (int i = 0; i < step.entries; ++i) msgs.push_back(fmt::format("e{}", next + i));
    switch (step.writer) {
      case Writer::kStatement:
        ASSERT_TRUE(log_statement(*store_, msgs));
        break;
      case Writer::kUserTxn: {
        auto txn = store_->begin_user_transaction();
        ASSERT_TRUE(txn);
        ASSERT_TRUE(
            store_->with_user_transaction(*txn, [&] { return log_statement(*store_, msgs); }));
        ASSERT_TRUE(store_->commit_user_transaction(*txn));
        break;
      }
      case Writer::kImport: {
        std::vector<std::pair<int64_t, BsonDocument>> entries;
        for (int i = 0; i < step.entries; ++i) {
          BsonDocument doc = std::get<BsonDocument>(msg_entry(msgs[i]).form);
          doc.set("ts", morvalen_core::BsonTimestamp{now, static_cast<uint32_t>(next + i)});
          entries.emplace_back(next + i, std::move(doc));
        }
        ASSERT_EQ(store_->import_oplog_segment(entries, {}).value(), next + step.entries - 1);
        break;
      }
      case Writer::kRolledBack: {
        auto txn = store_->begin_user_transaction();
        ASSERT_TRUE(txn);
        ASSERT_TRUE(
            store_->with_user_transaction(*txn, [&] { return log_statement(*store_, msgs); }));
        ASSERT_TRUE(store_->rollback_user_transaction(*txn));
        break;
      }
    }
    if (step.writer != Writer::kRolledBack) {
      for (int i = 0; i < step.entries; ++i) live.push_back(next + i);
    }
    next += step.entries;
    store_->set_oplog_max_entries(step.max_entries);
    EXPECT_EQ(store_->prune_oplog().value(), step.removed);
    live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(step.removed));
    // What stays is the newest entries, each under its own number.
    auto left = visible_msgs(*store_);
    ASSERT_EQ(left.size(), live.size());
    for (size_t i = 0; i < live.size(); ++i) {
      EXPECT_EQ(left[i].first, live[i]);
      EXPECT_EQ(left[i].second, fmt::format("e{}", live[i]));
    }
    EXPECT_EQ(entry_count(), static_cast<int64_t>(live.size()));
  }
}

TEST_F(PrunerTest, RolledBackEntriesLeaveTheCount) {
  open();
  log(3);
  // A user transaction that logs and rolls back, one that is dropped
  // unfinished, and a statement whose body fails after logging.
  for (bool explicit_rollback : {true, false}) {
    auto txn = store_->begin_user_transaction();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(store_->with_user_transaction(*txn, [&] { return log_statement(*store_, {"t"}); }));
    if (explicit_rollback) {
      ASSERT_TRUE(store_->rollback_user_transaction(*txn));
    }
  }
  auto op = store_->op_session();
  ASSERT_TRUE(op);
  auto failed = store_->with_statement_txn(
      *op, [&](morvalen_wt::Session& s) -> std::expected<int64_t, StorageError> {
        auto r = store_->emit_oplog(s, {msg_entry("x"), msg_entry("y")}, {});
        if (!r) return r;
        return std::unexpected(StorageError(StorageError::WriteConflict{}));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(entry_count(), 3);
  store_->set_oplog_max_entries(3);
  EXPECT_EQ(store_->prune_oplog().value(), 0u);
  EXPECT_EQ(visible_msgs(*store_).size(), 3u);
}

TEST_F(PrunerTest, ArchivesBeforeRemoving) {
  open();
  auto op = store_->op_session();
  ASSERT_TRUE(op);
  std::string image = morvalen_core::encode_document(BsonDocument{{"_id", 7}});
  ASSERT_TRUE(store_->with_statement_txn(*op, [&](morvalen_wt::Session& s) {
    return store_->emit_oplog(s, {msg_entry("a"), msg_entry("b"), msg_entry("c")},
                              {std::nullopt, image, std::nullopt});
  }));
  std::string archive = dir_.path() + "/archive/nested";
  store_->set_oplog_archive_dir(archive);
  store_->set_oplog_max_entries(1);
  EXPECT_EQ(store_->prune_oplog().value(), 2u);
  auto files = pitr_archive::glob_suffixed(archive, "oplog-", ".seg");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], archive + "/" + pitr_archive::segment_name(1, 2));
  auto entries = pitr_archive::iter_archived_oplog(archive).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].seq, 1);
  EXPECT_FALSE(entries[0].image);
  EXPECT_EQ(entries[1].entry.get("o")->as_document().get("msg")->as_string(), "b");
  EXPECT_EQ(entries[1].image, (BsonDocument{{"_id", 7}}));
  EXPECT_EQ(store_->read_preimage(2).value(), std::nullopt);  // removed with its entry
}

TEST_F(PrunerTest, FailedArchiveRemovesNothing) {
  open();
  log(3);
  std::string blocker = dir_.path() + "/file";
  std::ofstream(blocker) << "x";
  store_->set_oplog_archive_dir(blocker);
  store_->set_oplog_max_entries(0);
  auto r = store_->prune_oplog();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("write_segment: ", 0), 0u) << r.error().text();
  EXPECT_EQ(visible_msgs(*store_).size(), 3u);
  EXPECT_EQ(entry_count(), 3);
}

TEST_F(PrunerTest, BackgroundPrunerKeepsTheCap) {
  open();
  store_->set_oplog_max_entries(100);
  // The synchronous writers signal the pruner every 1000 entries.
  for (int i = 0; i < 10; ++i) log(100);
  for (int i = 0; i < 500 && entry_count() > 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(entry_count(), 100);
}

}  // namespace
}  // namespace morvalen_storage
