#include "morvalen_storage/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../storage_support.h"

namespace morvalen_storage {
namespace {

using std::chrono::milliseconds;
using Clock = ConflictBackoff::Clock;
using Msgs = std::vector<std::pair<int64_t, std::string>>;

constexpr std::string_view kTable = "table:t";

TEST(ConflictBackoffTest, SleepsDoubleUpToTwentyMilliseconds) {
  const auto t0 = Clock::now();
  ConflictBackoff backoff("insert", t0);
  std::vector<milliseconds> sleeps;
  for (int i = 0; i < 5; ++i) {
    auto pause = backoff.on_conflict(t0 + milliseconds(i));
    EXPECT_FALSE(pause.warning);
    sleeps.push_back(std::chrono::duration_cast<milliseconds>(pause.sleep));
  }
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(5), milliseconds(10), milliseconds(20),
                                               milliseconds(20), milliseconds(20)}));
}

// Conflicts every 20 ms for 12 s: the first line after 5 s of them, the
// next 5 s later, each with the time since the first conflict.
TEST(ConflictBackoffTest, WarnsEveryFiveSecondsOfUnbrokenConflicts) {
  const auto t0 = Clock::now();
  // The call began long before its first conflict; that time does not count.
  ConflictBackoff backoff("drop_collection", t0 - std::chrono::seconds(30));
  std::vector<std::string> lines;
  for (auto t = t0; t <= t0 + std::chrono::seconds(12); t += milliseconds(20)) {
    if (auto pause = backoff.on_conflict(t); pause.warning) lines.push_back(*pause.warning);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"drop_collection retrying on write conflicts for 5.0s",
                                      "drop_collection retrying on write conflicts for 10.0s"}));
}

class RetryTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    store_ = testing::open_store(dir_.path(), testing::test_options(GetParam()));
    ASSERT_TRUE(store_);
    auto s = store_->conn().open_session();
    ASSERT_TRUE(s && s->create(kTable, "key_format=q,value_format=u"));
  }

  // Stores key -> value in `s`.
  static std::expected<void, StorageError> put(morvalen_wt::Session& s, int64_t key,
                                               std::string_view value) {
    auto c = s.open_cursor(kTable);
    if (!c) return std::unexpected(StorageError::from_wt(c.error()));
    c->set_key_q(key);
    c->set_value_u(value);
    if (auto r = c->insert(); !r) return std::unexpected(StorageError::from_wt(r.error()));
    return {};
  }

  std::optional<std::string> committed(int64_t key) {
    auto s = store_->conn().open_session();
    EXPECT_TRUE(s);
    auto c = s->open_cursor(kTable);
    EXPECT_TRUE(c);
    c->set_key_q(key);
    if (!c->search()) return std::nullopt;
    auto v = c->get_value_u();
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }

  Msgs visible() {
    EXPECT_TRUE(store_->flush_oplog());
    return testing::visible_msgs(*store_);
  }

  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
};

INSTANTIATE_TEST_SUITE_P(OplogModes, RetryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

// Only the attempt that commits leaves its write and its oplog entry.
TEST_P(RetryTest, ConflictsRepeatTheStepUntilItSucceeds) {
  int calls = 0;
  auto r = store_->retry_write_conflicts(
      "insert", [&](morvalen_wt::Session& s) -> std::expected<int, StorageError> {
        ++calls;
        if (auto w = put(s, calls, "v"); !w) return std::unexpected(w.error());
        auto e = store_->emit_oplog(s, {testing::msg_entry(fmt::format("attempt {}", calls))}, {});
        if (!e) return std::unexpected(e.error());
        if (calls < 4) return std::unexpected(StorageError::WriteConflict{});
        return 42;
      });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(calls, 4);
  for (int key = 1; key < 4; ++key) EXPECT_FALSE(committed(key)) << key;
  EXPECT_EQ(committed(4), "v");
  // Synchronous: the failed attempts' numbers are gaps.
  EXPECT_EQ(visible(), (Msgs{{GetParam() ? 1 : 4, "attempt 4"}}));
  EXPECT_FALSE(IN_SYNC_STMT || IN_ASYNC_STMT);
  EXPECT_TRUE(PENDING_MINTED.empty() && PENDING_OPLOG.empty());
}

// A real engine conflict: the step waits out another writer's open
// transaction on the same key, then succeeds.
TEST_P(RetryTest, EngineConflictClearsWhenTheOtherWriterEnds) {
  auto holder = store_->conn().open_session();
  ASSERT_TRUE(holder && holder->begin_transaction());
  ASSERT_TRUE(put(*holder, 1, "holder"));

  std::atomic<int> calls = 0;
  std::expected<void, StorageError> r;
  std::thread writer([&] {
    r = store_->retry_write_conflicts("insert", [&](morvalen_wt::Session& s) {
      ++calls;
      return put(s, 1, "writer");
    });
  });
  while (calls.load() < 2) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(holder->commit_transaction());
  writer.join();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(committed(1), "writer");
}

// A step that swallows its engine conflict still fails at commit (the
// engine refuses to commit a failed transaction, code 22); the refusal is
// classified by the session's rollback reason and retried.
TEST_P(RetryTest, RefusedCommitOfAConflictIsRetried) {
  auto holder = store_->conn().open_session();
  ASSERT_TRUE(holder && holder->begin_transaction());
  ASSERT_TRUE(put(*holder, 1, "holder"));
  int calls = 0;
  auto r = store_->retry_write_conflicts("insert", [&](morvalen_wt::Session& s) {
    ++calls;
    if (calls == 1) {
      // The engine commits a failed transaction that changed nothing.
      EXPECT_TRUE(put(s, 3, "lost"));
      EXPECT_FALSE(put(s, 1, "lost"));
      return std::expected<void, StorageError>();
    }
    return put(s, 2, "second");
  });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(committed(2), "second");
  EXPECT_FALSE(committed(3));
  ASSERT_TRUE(holder->rollback_transaction());
  EXPECT_FALSE(committed(1));
}

TEST_P(RetryTest, OtherErrorsEndTheCallAfterOneRolledBackAttempt) {
  const std::vector<StorageError> errors = {
      StorageError::TransactionTooLargeForCache{}, StorageError::internal("step failed"),
      StorageError::DuplicateId{}, StorageError::Wt{morvalen_wt::WtError{22, "refused"}}};
  for (const auto& error : errors) {
    int calls = 0;
    auto r = store_->retry_write_conflicts(
        "update_matching_core", [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
          ++calls;
          if (auto w = put(s, 1, "v"); !w) return w;
          if (auto e = store_->emit_oplog(s, {testing::msg_entry("lost")}, {}); !e)
            return std::unexpected(e.error());
          return std::unexpected(error);
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().index(), error.index()) << r.error().debug();
    EXPECT_EQ(calls, 1) << error.debug();
    EXPECT_FALSE(committed(1));
  }
  EXPECT_EQ(visible(), Msgs{});
}

// Inside a user transaction the step runs once in the transaction's
// session; a conflict comes back at once and the transaction stays open
// with the step's writes for its client to roll back.
TEST_P(RetryTest, NothingIsRetriedInsideAUserTransaction) {
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  int calls = 0;
  morvalen_wt::Session* used = nullptr;
  auto r = store_->with_user_transaction(*txn, [&] {
    return store_->retry_write_conflicts(
        "insert", [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
          ++calls;
          used = &s;
          if (auto w = put(s, 1, "v"); !w) return w;
          return std::unexpected(StorageError::WriteConflict{});
        });
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::WriteConflict>());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(txn->is_open() && txn->begun());
  auto inside = store_->with_user_transaction(*txn, [&]() -> std::expected<bool, StorageError> {
    EXPECT_EQ(ACTIVE_TXN_SESSION, used);
    auto c = ACTIVE_TXN_SESSION->open_cursor(kTable);
    if (!c) return std::unexpected(StorageError::from_wt(c.error()));
    c->set_key_q(1);
    return c->search().has_value();
  });
  ASSERT_TRUE(inside);
  EXPECT_TRUE(*inside);
  EXPECT_FALSE(committed(1));
  ASSERT_TRUE(store_->rollback_user_transaction(*txn));
  EXPECT_FALSE(committed(1));
}

// The per-attempt lock and own session of background passes: the step
// never joins the thread's user transaction, still is not retried inside
// one, and the lock is held exactly while an attempt runs.
TEST_P(RetryTest, OwnSessionAttemptsHoldTheLock) {
  std::mutex lock;
  int calls = 0;
  auto step = [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
    ++calls;
    EXPECT_FALSE(lock.try_lock());
    EXPECT_NE(&s, ACTIVE_TXN_SESSION);
    if (auto w = put(s, calls, "v"); !w) return w;
    if (calls < 3) return std::unexpected(StorageError::WriteConflict{});
    return {};
  };
  ASSERT_TRUE(store_->retry_write_conflicts_in_own_session("prune_ttl", lock, step));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(committed(3), "v");
  EXPECT_FALSE(committed(1));
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();

  calls = 0;
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  auto r = store_->with_user_transaction(
      *txn, [&] { return store_->retry_write_conflicts_in_own_session("prune_ttl", lock, step); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::WriteConflict>());
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(store_->commit_user_transaction(*txn));
  EXPECT_FALSE(committed(1));
}

}  // namespace
}  // namespace morvalen_storage
