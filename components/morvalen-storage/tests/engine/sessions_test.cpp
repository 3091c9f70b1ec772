#include "morvalen_storage/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../../../morvalen-wt/tests/test_support.h"

namespace morvalen_storage {
namespace {

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = morvalen_wt::Connection::open(dir_.path(), "create,cache_size=64M");
    ASSERT_TRUE(conn) << conn.error().text();
    conn_ = *conn;
  }

  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<morvalen_wt::Connection> conn_;
};

TEST_F(SessionsTest, OpSessionOutsideAndInsideAUserTransaction) {
  auto a = op_session(*conn_);
  auto b = op_session(*conn_);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->is_borrowed());
  EXPECT_NE(&a->get(), &b->get());

  auto txn = conn_->open_session();
  ASSERT_TRUE(txn);
  {
    ActiveTxnSessionScope in_txn(&*txn);
    auto c = op_session(*conn_);
    auto d = op_session(*conn_);
    ASSERT_TRUE(c && d);
    EXPECT_TRUE(c->is_borrowed());
    EXPECT_EQ(&c->get(), &*txn);
    EXPECT_EQ(&d->get(), &*txn);
    {
      // Work that must not join the transaction.
      ActiveTxnSessionScope outside(nullptr);
      auto e = op_session(*conn_);
      ASSERT_TRUE(e);
      EXPECT_FALSE(e->is_borrowed());
    }
    EXPECT_EQ(ACTIVE_TXN_SESSION, &*txn);
  }
  EXPECT_EQ(ACTIVE_TXN_SESSION, nullptr);
}

// Two transactions write one key; the second writer's engine rollback
// reaches the store as a write conflict, also inside a user transaction.
TEST_F(SessionsTest, SecondWriterOfAKeyGetsAWriteConflict) {
  auto first = conn_->open_session();
  auto second = conn_->open_session();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->create("table:t", "key_format=S,value_format=q"));
  auto c1 = first->open_cursor("table:t");
  auto c2 = second->open_cursor("table:t");
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(first->begin_transaction());
  ASSERT_TRUE(second->begin_transaction());
  c1->set_key_s("k");
  c1->set_value_q(1);
  ASSERT_TRUE(c1->insert());

  ActiveTxnSessionScope in_txn(&*second);
  c2->set_key_s("k");
  c2->set_value_q(2);
  auto r = c2->insert();
  ASSERT_FALSE(r);
  StorageError e = StorageError::from_wt(r.error());
  EXPECT_TRUE(e.is<StorageError::WriteConflict>()) << e.debug();
  EXPECT_EQ(e.text(), "WriteConflict error: this operation conflicted with another operation");
  ASSERT_TRUE(second->rollback_transaction());
  ASSERT_TRUE(first->commit_transaction());
}

// The value stored under `key` in table:t as `session` sees it, or -1.
int64_t read_t(morvalen_wt::Session& session, std::string_view key) {
  auto c = session.open_cursor("table:t");
  if (!c) return -1;
  c->set_key_s(key);
  if (!c->search()) return -1;
  auto v = c->get_value_q();
  return v ? *v : -1;
}

std::expected<void, morvalen_wt::WtError> write_t(morvalen_wt::Session& session,
                                                  std::string_view key, int64_t value) {
  auto c = session.open_cursor("table:t");
  if (!c) return std::unexpected(std::move(c.error()));
  c->set_key_s(key);
  c->set_value_q(value);
  return c->insert();
}

// A pooled session comes back as a new one would: whatever transaction the
// last operation left open (after an error or halfway) is rolled back, and
// the session's snapshot is fresh.
TEST_F(SessionsTest, PooledSessionsComeBackClean) {
  ASSERT_TRUE(conn_->open_session()->create("table:t", "key_format=S,value_format=q"));
  SessionPool pool(2);
  {
    auto op = op_session(*conn_, pool);
    ASSERT_TRUE(op);
    EXPECT_FALSE(op->is_borrowed());
    ASSERT_TRUE((*op)->begin_transaction());
    ASSERT_TRUE(write_t(op->get(), "left-open", 1));
    EXPECT_TRUE((*op)->in_transaction());
  }  // returned with its transaction open
  EXPECT_EQ(pool.size(), 1u);
  {
    auto op = op_session(*conn_, pool);
    ASSERT_TRUE(op);
    EXPECT_FALSE((*op)->in_transaction());
    EXPECT_EQ(read_t(op->get(), "left-open"), -1);  // rolled back
    ASSERT_TRUE(write_t(op->get(), "committed", 2));
  }

  // A write conflict: the loser's transaction stays open in the engine
  // until rolled back; the pool does that, and the session then writes
  // the same key successfully.
  auto winner = conn_->open_session();
  ASSERT_TRUE(winner);
  ASSERT_TRUE(winner->begin_transaction());
  ASSERT_TRUE(write_t(*winner, "contended", 3));
  {
    auto op = op_session(*conn_, pool);
    ASSERT_TRUE(op);
    ASSERT_TRUE((*op)->begin_transaction());
    auto r = write_t(op->get(), "contended", 4);
    ASSERT_FALSE(r);
    EXPECT_TRUE(StorageError::from_wt(r.error()).is<StorageError::WriteConflict>());
  }
  ASSERT_TRUE(winner->commit_transaction());
  {
    auto op = op_session(*conn_, pool);
    ASSERT_TRUE(op);
    EXPECT_FALSE((*op)->in_transaction());
    EXPECT_EQ(read_t(op->get(), "contended"), 3);  // sees the later commit
    ASSERT_TRUE((*op)->begin_transaction());
    ASSERT_TRUE(write_t(op->get(), "contended", 5));
    ASSERT_TRUE((*op)->commit_transaction());
    EXPECT_FALSE((*op)->in_transaction());
  }
  // An explicitly rolled-back transaction returns a clean session too.
  {
    auto op = op_session(*conn_, pool);
    ASSERT_TRUE(op);
    ASSERT_TRUE((*op)->begin_transaction());
    ASSERT_TRUE(write_t(op->get(), "rolled-back", 6));
    ASSERT_TRUE((*op)->rollback_transaction());
  }
  {
    auto op = op_session(*conn_, pool);
    ASSERT_TRUE(op);
    EXPECT_EQ(read_t(op->get(), "rolled-back"), -1);
    EXPECT_EQ(read_t(op->get(), "contended"), 5);
    EXPECT_EQ(read_t(op->get(), "committed"), 2);
  }
  EXPECT_EQ(pool.size(), 1u);  // one session served every operation
}

TEST_F(SessionsTest, PoolIsBoundedAndUnusedInsideAUserTransaction) {
  SessionPool pool(2);
  {
    auto a = op_session(*conn_, pool);
    auto b = op_session(*conn_, pool);
    auto c = op_session(*conn_, pool);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool.size(), 0u);
  }
  EXPECT_EQ(pool.size(), 2u);  // the third closed

  auto txn = conn_->open_session();
  ASSERT_TRUE(txn);
  ActiveTxnSessionScope in_txn(&*txn);
  {
    auto d = op_session(*conn_, pool);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->is_borrowed());
    EXPECT_EQ(&d->get(), &*txn);
  }
  EXPECT_EQ(pool.size(), 2u);
}

TEST(CollLocksTest, OneLockPerNamespace) {
  CollLocks locks;
  auto a = locks.coll_lock("db", "c");
  auto b = locks.coll_lock(std::string("db"), std::string("c"));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), locks.coll_lock("db", "d").get());
  // Names are compared as pairs, not joined.
  EXPECT_NE(locks.coll_lock("a.b", "c").get(), locks.coll_lock("a", "b.c").get());
  // Entries outlive every holder (a dropped collection keeps its lock).
  auto* raw = a.get();
  a.reset();
  b.reset();
  EXPECT_EQ(locks.coll_lock("db", "c").get(), raw);
}

// A thread's memo of its last lock answers only for the set that made it:
// a new set, even one built where the last one was, hands out its own.
TEST(CollLocksTest, ALockComesFromItsOwnSet) {
  std::optional<CollLocks> locks;
  locks.emplace();
  auto first = locks->coll_lock("db", "c");
  locks.reset();
  locks.emplace();
  auto second = locks->coll_lock("db", "c");
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(locks->coll_lock("db", "c").get(), second.get());
  // A name is still its one lock after the thread has taken others.
  auto other = locks->coll_lock("db", "d");
  EXPECT_NE(other.get(), second.get());
  EXPECT_EQ(locks->coll_lock("db", "c").get(), second.get());
  EXPECT_EQ(locks->coll_lock("db", "d").get(), other.get());
  // Another thread's memo is its own.
  CollMutex* seen = nullptr;
  std::thread([&] { seen = locks->coll_lock("db", "c").get(); }).join();
  EXPECT_EQ(seen, second.get());
}

// Writers that watch a held lock and writers that sleep on it still take
// it one at a time: the counter below is not atomic, so two holders at once
// would lose increments. Holds are long enough for both kinds of wait.
TEST(CollLocksTest, LockExcludesWhetherWaitersWatchOrSleep) {
  CollMutex mu;
  int64_t counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard held(mu);
        const int64_t seen = counter;
        // Every hundredth hold outlasts a watcher's patience.
        if ((i + t) % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        counter = seen + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

// A user transaction's statement waits for a busy holder as long as it
// takes, but gives up with WriteConflict on a holder that keeps retrying
// write conflicts: that holder may be waiting on the transaction itself.
// Outside a user transaction nothing gives up.
TEST_F(SessionsTest, StatementsInATransactionGiveUpOnAStalledHolder) {
  auto txn = conn_->open_session();
  ASSERT_TRUE(txn);
  CollMutex mu;
  // kHelperStalled: a helper thread doing part of the holder's work is the
  // one retrying conflicts.
  enum class Holder { kBusy, kStalled, kHelperStalled };
  for (Holder holder : {Holder::kBusy, Holder::kStalled, Holder::kHelperStalled}) {
    for (bool in_txn : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "holder=" << static_cast<int>(holder) << " in_txn=" << in_txn);
      const bool stalled = holder != Holder::kBusy;
      std::atomic<bool> held{false};
      std::atomic<bool> release{false};
      std::thread holder_thread([&] {
        std::lock_guard lock(mu);
        auto wait_for_release = [&] {
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        if (holder == Holder::kHelperStalled) {
          std::thread helper([&, locks = held_coll_locks()] {
            LocksHeldForThread held_for(locks);
            StalledLocksMark mark;
            mark.mark();
            held = true;
            wait_for_release();
          });
          helper.join();
          return;
        }
        StalledLocksMark mark;
        if (stalled) mark.mark();
        held = true;
        wait_for_release();
      });
      while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Released well after the statement would have given up.
      std::thread releaser([&] {
        std::this_thread::sleep_for(kStalledHolderWait * 3);
        release = true;
      });
      {
        ActiveTxnSessionScope scope(in_txn ? &*txn : nullptr);
        auto got = lock_for_statement(mu);
        if (stalled && in_txn) {
          ASSERT_FALSE(got);
          EXPECT_TRUE(got.error().is<StorageError::WriteConflict>());
          EXPECT_FALSE(release.load());
        } else {
          ASSERT_TRUE(got);
          EXPECT_TRUE(release.load());
        }
      }
      releaser.join();
      holder_thread.join();
      // Released marks go with the lock.
      EXPECT_EQ(mu.stalled_since(), 0);
    }
  }
}

}  // namespace
}  // namespace morvalen_storage
