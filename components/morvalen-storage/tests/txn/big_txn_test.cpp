// Transactions with many oplog entries: what a user transaction collects
// spills past its memory budget, and the entries still commit all
// together, in order, or not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "morvalen_storage/async_oplog.h"
#include "morvalen_storage/oplog_spool.h"
#include "morvalen_storage/storage.h"
#include "../storage_support.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using testing::msg_entry;
using testing::open_store;
using testing::test_options;

// A small budget, so that a few entries already spill.
constexpr uint64_t kSmallBudget = 4096;

size_t files_in(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

std::string msg_of(const OplogEntry& entry) {
  auto doc = morvalen_core::decode_document(entry.encoded());
  EXPECT_TRUE(doc);
  if (!doc) return {};
  return doc->get("o")->as_document().get("msg")->as_string();
}

std::vector<std::string> walk(const PendingOplogSpool& spool) {
  std::vector<std::string> out;
  auto r = spool.for_each([&](const PendingOplog& p) -> std::expected<void, StorageError> {
    out.push_back(msg_of(p.entry) + (p.image ? "+" + *p.image : ""));
    return {};
  });
  EXPECT_TRUE(r) << r.error().debug();
  return out;
}

// Entries named m<first> .. m<first + n - 1>, padded to about `size` bytes;
// every third carries an image, every fifth stays a document.
std::vector<PendingOplog> entries(int first, int n, size_t size = 200) {
  std::vector<PendingOplog> out;
  for (int i = first; i < first + n; ++i) {
    OplogEntry e = msg_entry("m" + std::to_string(i) + std::string(size, '.'));
    if (i % 5 != 0) e.form = e.encoded();
    std::optional<std::string> image;
    if (i % 3 == 0) image = "img" + std::to_string(i);
    out.push_back({std::move(e), std::move(image)});
  }
  return out;
}

std::vector<std::string> expected_walk(int n, size_t size = 200) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("m" + std::to_string(i) + std::string(size, '.') +
                  (i % 3 == 0 ? "+img" + std::to_string(i) : ""));
  }
  return out;
}

TEST(PendingOplogSpool, SpillsPastTheBudgetAndReadsBackInOrder) {
  morvalen_wt::testing::TempDir dir;
  const std::string spill = dir.path() + "/spill";
  PendingOplogSpool spool;
  spool.set_spill(spill, kSmallBudget);
  spool.append(entries(0, 10));
  EXPECT_EQ(spool.files(), 0u);  // about 3 KB: under the budget
  spool.append(entries(10, 30));
  EXPECT_EQ(spool.size(), 40u);
  EXPECT_EQ(spool.files(), 1u);
  EXPECT_EQ(spool.in_memory(), 0u);
  EXPECT_EQ(walk(spool), expected_walk(40));

  // A file read once takes no more records: later spills start another.
  spool.append(entries(40, 30));
  EXPECT_EQ(spool.files(), 2u);
  spool.append(entries(70, 2));
  EXPECT_EQ(spool.in_memory(), 2u);
  EXPECT_EQ(walk(spool), expected_walk(72));
  EXPECT_EQ(walk(spool), expected_walk(72));  // reading leaves it whole
  EXPECT_EQ(files_in(spill), 2u);

  // Moving hands the files over and leaves the source empty.
  PendingOplogSpool moved = std::move(spool);
  EXPECT_TRUE(spool.empty());
  EXPECT_EQ(walk(moved), expected_walk(72));
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(files_in(spill), 0u);
}

TEST(PendingOplogSpool, KeepsEverythingInMemoryWithoutASpillDirectory) {
  PendingOplogSpool spool;
  spool.append(entries(0, 100));
  EXPECT_EQ(spool.files(), 0u);
  EXPECT_EQ(spool.in_memory(), 100u);
  EXPECT_EQ(walk(spool), expected_walk(100));
}

TEST(PendingOplogSpool, AnUnwritableDirectoryKeepsEntriesInMemory) {
  morvalen_wt::testing::TempDir dir;
  // A file where the directory should be: spill files cannot be made.
  const std::string blocked = dir.path() + "/blocked";
  {
    std::FILE* f = std::fopen(blocked.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  PendingOplogSpool spool;
  spool.set_spill(blocked, kSmallBudget);
  spool.append(entries(0, 50));
  EXPECT_EQ(spool.files(), 0u);
  EXPECT_EQ(walk(spool), expected_walk(50));
}

// The drained tail passes a transaction's batches only together, whatever
// order the drainers write them in.
TEST(DrainedGroups, TheTailPassesAGroupOnlyWhenAllOfItIsWritten) {
  DrainerShared shared;
  shared.state = std::make_shared<OplogState>();
  shared.waiters = std::make_shared<std::condition_variable>();
  shared.budget = std::make_shared<Backpressure>(1 << 20);
  OplogState& st = *shared.state;
  st.drained_groups.emplace(1, 7);  // one transaction: 1..6 in three batches
  auto batch = [](int64_t first, size_t n) {
    DrainBatch b;
    b.first_seq = first;
    b.entries.assign(n, "x");
    b.images.assign(n, std::nullopt);
    return b;
  };
  auto record = [&](const DrainBatch& b) {
    record_drained(shared, {&b});
    std::lock_guard lock(st.mu);
    return st.drained_tail;
  };
  DrainBatch a = batch(1, 2), b = batch(3, 2), c = batch(5, 2), after = batch(7, 1);
  EXPECT_EQ(record(c), 0);
  EXPECT_EQ(record(after), 0);
  EXPECT_EQ(record(a), 0);  // 1..2 written, but 3..4 not yet
  EXPECT_EQ(record(b), 7);  // the whole group, then the batch after it
  EXPECT_TRUE(st.drained_groups.empty());
  EXPECT_TRUE(st.drained_ranges.empty());
}

// A group with a part that will never be written lets the tail reach the
// lost part, where readers stop with an error instead of waiting.
TEST(DrainedGroups, ALostPartLetsTheTailReachIt) {
  for (bool lost_first : {true, false}) {
    DrainerShared shared;
    shared.state = std::make_shared<OplogState>();
    shared.waiters = std::make_shared<std::condition_variable>();
    shared.budget = std::make_shared<Backpressure>(1 << 20);
    OplogState& st = *shared.state;
    st.drained_groups.emplace(1, 7);
    DrainBatch a;
    a.first_seq = 1;
    a.entries.assign(2, "x");
    a.images.assign(2, std::nullopt);
    if (lost_first) record_lost_batch(st, *shared.waiters, 3, 4, "test");
    record_drained(shared, {&a});
    if (!lost_first) record_lost_batch(st, *shared.waiters, 3, 4, "test");
    std::lock_guard lock(st.mu);
    EXPECT_EQ(st.drained_tail, 2) << lost_first;
    EXPECT_TRUE(st.drained_groups.empty()) << lost_first;
  }
}

// A store whose user transactions spill after a few entries, in both
// oplog modes.
class BigTxnTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr int kStatements = 30;
  static constexpr int kPerStatement = 100;
  // Past kMintBatchBytes in all: minting sends several batches.
  static constexpr size_t kPad = 1500;

  void SetUp() override { open(); }

  StorageOptions options() const {
    StorageOptions o = test_options(GetParam());
    // Logged, as a crash must find what committed before it.
    o.config = "create,cache_size=64M,log=(enabled=true)";
    o.spill_budget = kSmallBudget;
    return o;
  }
  void open() {
    store_ = open_store(dir_.path(), options());
    ASSERT_TRUE(store_);
  }
  std::string spill_dir() const { return dir_.path() + "/" + std::string(kSpillDirName); }

  static std::string msg(int i) { return "m" + std::to_string(i) + std::string(kPad, '.'); }

  // kStatements statements of kPerStatement entries each in `txn`.
  static void fill(Storage& store, UserTransactionHandle& txn) {
    for (int s = 0; s < kStatements; ++s) {
      auto r = store.with_user_transaction(txn, [&] {
        std::vector<std::string> msgs;
        for (int i = 0; i < kPerStatement; ++i) msgs.push_back(msg(s * kPerStatement + i));
        return testing::log_statement(store, msgs);
      });
      ASSERT_TRUE(r) << r.error().debug();
    }
  }

  std::vector<std::pair<int64_t, std::string>> visible() {
    if (GetParam()) {
      EXPECT_TRUE(store_->flush_oplog());
    }
    return testing::visible_msgs(*store_);
  }

  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
};

INSTANTIATE_TEST_SUITE_P(OplogModes, BigTxnTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

TEST_P(BigTxnTest, EveryEntryAppearsAtCommitInOrder) {
  // One entry committed before, so the transaction's come after it.
  ASSERT_TRUE(testing::log_statement(*store_, {"before"}));
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  fill(*store_, *txn);
  if (GetParam()) {
    EXPECT_EQ(txn->pending().size(), size_t{kStatements * kPerStatement});
    EXPECT_GT(txn->pending().files(), 0u);
    EXPECT_GT(files_in(spill_dir()), 0u);
  }
  EXPECT_EQ(visible().size(), 1u);

  ASSERT_TRUE(store_->commit_user_transaction(*txn));
  auto seen = visible();
  ASSERT_EQ(seen.size(), size_t{kStatements * kPerStatement + 1});
  EXPECT_EQ(seen[0].second, "before");
  for (int i = 0; i < kStatements * kPerStatement; ++i) {
    ASSERT_EQ(seen[i + 1].first, seen[0].first + 1 + i);
    ASSERT_EQ(seen[i + 1].second, msg(i));
  }
  // Timestamps rise with the sequence numbers.
  auto stored = store_->read_oplog(1, 1000000);
  ASSERT_TRUE(stored);
  std::optional<morvalen_core::BsonTimestamp> last;
  for (const auto& [seq, bytes] : *stored) {
    auto ts = peek_entry_ts(bytes);
    ASSERT_TRUE(ts);
    if (last) {
      ASSERT_TRUE(std::pair(ts->seconds, ts->increment) > std::pair(last->seconds, last->increment))
          << seq;
    }
    last = ts;
  }
  EXPECT_EQ(files_in(spill_dir()), 0u);
}

TEST_P(BigTxnTest, RollbackLeavesNoEntry) {
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  fill(*store_, *txn);
  ASSERT_TRUE(store_->rollback_user_transaction(*txn));
  ASSERT_TRUE(testing::log_statement(*store_, {"after"}));
  auto seen = visible();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, "after");
  EXPECT_EQ(files_in(spill_dir()), 0u);

  // So does a handle released without an end.
  {
    auto dropped = store_->begin_user_transaction();
    ASSERT_TRUE(dropped);
    fill(*store_, *dropped);
  }
  EXPECT_EQ(visible().size(), 1u);
  EXPECT_EQ(files_in(spill_dir()), 0u);
}

TEST_P(BigTxnTest, ACrashInTheMiddleLeavesNoEntry) {
  ASSERT_TRUE(testing::log_statement(*store_, {"before"}));
  store_.reset();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = Storage::open_with_options(dir_.path(), options());
    if (!store) _exit(2);
    auto txn = (*store)->begin_user_transaction();
    if (!txn) _exit(3);
    fill(**store, *txn);
    // Work of others committed after the transaction's writes.
    if (!testing::log_statement(**store, {"other"})) _exit(4);
    kill(getpid(), SIGKILL);
    _exit(6);
  }
  ASSERT_TRUE(testing::child_killed(pid));
  open();
  std::vector<std::string> msgs;
  for (const auto& [seq, m] : visible()) msgs.push_back(m);
  // The store is not durable at each commit: "other" may or may not have
  // reached the log, but nothing of the transaction may appear.
  ASSERT_GE(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "before");
  for (size_t i = 1; i < msgs.size(); ++i) EXPECT_EQ(msgs[i], "other");
  EXPECT_EQ(files_in(spill_dir()), 0u);
}

// A prepared transaction keeps its spilled entries until its commit.
TEST_P(BigTxnTest, APreparedTransactionCommitsItsSpilledEntries) {
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  fill(*store_, *txn);
  auto prepared = store_->prepare_user_transaction(std::move(*txn), "gid", "owner", "db");
  ASSERT_TRUE(prepared) << prepared.error().debug();
  EXPECT_EQ(visible().size(), 0u);
  ASSERT_TRUE(store_->commit_prepared("gid"));
  auto seen = visible();
  ASSERT_EQ(seen.size(), size_t{kStatements * kPerStatement});
  for (int i = 0; i < kStatements * kPerStatement; ++i) ASSERT_EQ(seen[i].second, msg(i));
}

}  // namespace
}  // namespace morvalen_storage
