#include "morvalen_storage/user_txn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "morvalen_storage/storage.h"
#include "../storage_support.h"

namespace morvalen_storage {
namespace {

using testing::msg_entry;
using testing::open_store;
using testing::test_options;
using testing::visible_msgs;
using Msgs = std::vector<std::pair<int64_t, std::string>>;

constexpr std::string_view kTable = "table:t";

// A store with the table "t" (key q, value u) that the statements write.
class UserTxnBase : public ::testing::Test {
 protected:
  void SetUp() override { open(async_); }

  void open(bool async) {
    store_ = open_store(dir_.path(), test_options(async));
    ASSERT_TRUE(store_);
    auto s = store_->conn().open_session();
    ASSERT_TRUE(s && s->create(kTable, "key_format=q,value_format=u"));
  }

  bool async() const { return async_; }

  // One statement: stores key -> value and logs an entry named `msg`, as a
  // document write does (inside the thread's user transaction, if any).
  std::expected<int64_t, StorageError> write(int64_t key, std::string_view value, std::string msg) {
    return store_->retry_write_conflicts(
        "test_write", [&](morvalen_wt::Session& s) -> std::expected<int64_t, StorageError> {
          auto c = s.open_cursor(kTable);
          if (!c) return std::unexpected(StorageError::from_wt(c.error()));
          c->set_key_q(key);
          c->set_value_u(value);
          if (auto r = c->insert(); !r) return std::unexpected(StorageError::from_wt(r.error()));
          return store_->emit_oplog(s, {msg_entry(msg)}, {});
        });
  }

  // The value of `key` as a reader outside every transaction sees it.
  std::optional<std::string> committed(int64_t key) { return read_in(nullptr, key); }

  // The value of `key` in the thread's operation session (the user
  // transaction's when one runs), or in a fresh session.
  std::optional<std::string> read_in(morvalen_wt::Session* session, int64_t key) {
    std::optional<morvalen_wt::Session> own;
    if (session == nullptr) {
      auto s = store_->conn().open_session();
      EXPECT_TRUE(s);
      own.emplace(std::move(*s));
      session = &*own;
    }
    auto c = session->open_cursor(kTable);
    EXPECT_TRUE(c);
    c->set_key_q(key);
    if (!c->search()) return std::nullopt;
    auto v = c->get_value_u();
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }

  // Runs write() as one statement of `txn`.
  std::expected<int64_t, StorageError> write_in(UserTransactionHandle& txn, int64_t key,
                                                std::string_view value, std::string msg) {
    return store_->with_user_transaction(txn, [&] { return write(key, value, std::move(msg)); });
  }

  // Synchronous entries are readable once committed; asynchronous ones
  // once their drainer wrote them.
  Msgs visible() {
    if (async()) {
      EXPECT_TRUE(store_->flush_oplog());
    }
    return visible_msgs(*store_);
  }

  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
  bool async_ = false;
};

// Run in both oplog modes.
class UserTxnTest : public UserTxnBase, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    async_ = GetParam();
    UserTxnBase::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(OplogModes, UserTxnTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

TEST_P(UserTxnTest, CommitShowsEveryStatementAtOnce) {
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(write_in(*txn, 1, "a", "m1"));
  ASSERT_TRUE(write_in(*txn, 2, "b", "m2"));
  EXPECT_TRUE(txn->begun());
  EXPECT_EQ(ACTIVE_TXN_SESSION, nullptr);
  EXPECT_EQ(txn->minted().size(), async() ? 0u : 2u);
  EXPECT_EQ(txn->pending().size(), async() ? 2u : 0u);

  // A write committed meanwhile by another client.
  ASSERT_TRUE(write(3, "c", "other"));
  EXPECT_FALSE(committed(1));
  // Synchronous: the transaction's numbers come first and hold readers
  // back; asynchronous: its entries are not even minted yet.
  EXPECT_EQ(visible(), (async() ? Msgs{{1, "other"}} : Msgs{}));

  ASSERT_TRUE(store_->commit_user_transaction(*txn));
  EXPECT_FALSE(txn->is_open());
  EXPECT_EQ(committed(1), "a");
  EXPECT_EQ(committed(2), "b");
  EXPECT_EQ(visible(), async() ? (Msgs{{1, "other"}, {2, "m1"}, {3, "m2"}})
                               : (Msgs{{1, "m1"}, {2, "m2"}, {3, "other"}}));
  EXPECT_EQ(store_->pooled_sessions(), 1u);
}

TEST_P(UserTxnTest, PositionByTimeDoesNotPassAnOpenTransactionsEntry) {
  // A stream asked to start at a time after "before": the transaction's
  // entry is of that time or later, and a later write commits while the
  // transaction stays open. The position found must not pass the
  // transaction's entry, or its event would never be read.
  ASSERT_TRUE(write(1, "a", "before"));
  if (async()) {
    ASSERT_TRUE(store_->flush_oplog());
  }
  auto first = store_->read_oplog(1, 1);
  ASSERT_TRUE(first && first->size() == 1u);
  auto ts = peek_entry_ts(first->front().second);
  ASSERT_TRUE(ts);
  const morvalen_core::BsonTimestamp after_before{ts->seconds, ts->increment + 1};

  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(write_in(*txn, 2, "b", "in txn"));
  ASSERT_TRUE(write(3, "c", "later"));
  if (async()) {
    ASSERT_TRUE(store_->flush_oplog());
  }
  auto start = store_->find_seq_for_ts(after_before);
  ASSERT_TRUE(start);
  ASSERT_TRUE(store_->commit_user_transaction(*txn));

  std::vector<std::string> read;
  for (const auto& [seq, msg] : visible()) {
    if (seq >= *start) read.push_back(msg);
  }
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"in txn", "later"}));
}

TEST_P(UserTxnTest, RollbackLeavesAGapThatReadersSkip) {
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(write_in(*txn, 1, "a", "m1"));
  ASSERT_TRUE(write_in(*txn, 2, "b", "m2"));
  ASSERT_TRUE(write(3, "c", "other"));

  // A reader waiting past what it has seen wakes when the rollback ends
  // the ranges it was held behind.
  int64_t woke_at = -1;
  std::thread waiter([&] { woke_at = store_->wait_for_oplog(0, 30000); });
  ASSERT_TRUE(store_->rollback_user_transaction(*txn));
  waiter.join();
  EXPECT_EQ(woke_at, async() ? 1 : 3);

  EXPECT_FALSE(txn->is_open());
  EXPECT_FALSE(committed(1));
  EXPECT_EQ(committed(3), "c");
  ASSERT_TRUE(write(4, "d", "after"));
  // Synchronous: 1 and 2 were minted and are never used again;
  // asynchronous: the rolled-back entries never took a number.
  EXPECT_EQ(visible(),
            async() ? (Msgs{{1, "other"}, {2, "after"}}) : (Msgs{{3, "other"}, {4, "after"}}));
  EXPECT_EQ(store_->pooled_sessions(), 0u);
}

TEST_P(UserTxnTest, ConcurrentWritersOfOneDocumentConflict) {
  auto t1 = store_->begin_user_transaction();
  auto t2 = store_->begin_user_transaction();
  ASSERT_TRUE(t1 && t2);
  ASSERT_TRUE(write_in(*t1, 1, "one", "t1"));
  // t2 logs an entry, then collides with t1's uncommitted write: the
  // conflict comes back at once, without a retry.
  auto r = store_->with_user_transaction(*t2, [&]() -> std::expected<int64_t, StorageError> {
    if (auto w = write(2, "x", "t2"); !w) return w;
    return write(1, "two", "t2-conflict");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::WriteConflict>()) << r.error().debug();
  EXPECT_TRUE(t2->is_open());

  // The engine refuses to commit the failed transaction: the commit is a
  // write conflict, drops t2's entries and closes its session.
  auto c2 = store_->commit_user_transaction(*t2);
  ASSERT_FALSE(c2);
  EXPECT_TRUE(c2.error().is<StorageError::WriteConflict>()) << c2.error().debug();
  EXPECT_FALSE(t2->is_open());
  EXPECT_EQ(store_->pooled_sessions(), 0u);

  ASSERT_TRUE(store_->commit_user_transaction(*t1));
  EXPECT_EQ(committed(1), "one");
  EXPECT_FALSE(committed(2));
  auto msgs = visible();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].second, "t1");
}

// Under snapshot isolation a transaction that read a document before
// another transaction's committed write of it cannot write it.
TEST_P(UserTxnTest, SnapshotIsolationConflictsWithALaterCommit) {
  auto t1 = store_->begin_user_transaction();
  auto t2 = store_->begin_user_transaction();
  ASSERT_TRUE(t1 && t2);
  auto seen = store_->with_user_transaction(*t2, [&]() -> std::expected<bool, StorageError> {
    return read_in(ACTIVE_TXN_SESSION, 1).has_value();
  });
  ASSERT_TRUE(seen);
  EXPECT_FALSE(*seen);
  ASSERT_TRUE(write_in(*t1, 1, "one", "t1"));
  ASSERT_TRUE(store_->commit_user_transaction(*t1));

  auto again = store_->with_user_transaction(*t2, [&]() -> std::expected<bool, StorageError> {
    return read_in(ACTIVE_TXN_SESSION, 1).has_value();
  });
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // its snapshot does not include t1's commit
  auto r = write_in(*t2, 1, "two", "t2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::WriteConflict>()) << r.error().debug();
  ASSERT_TRUE(store_->rollback_user_transaction(*t2));
  EXPECT_EQ(committed(1), "one");
}

TEST_P(UserTxnTest, OutsideWorkCommitsOnItsOwn) {
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  auto r = store_->with_user_transaction(*txn, [&]() -> std::expected<int64_t, StorageError> {
    if (auto w = write(1, "in", "in"); !w) return w;
    auto out = store_->outside_user_transaction([&] {
      EXPECT_EQ(ACTIVE_TXN_SESSION, nullptr);
      return write(2, "out", "out");
    });
    if (!out) return out;
    EXPECT_NE(ACTIVE_TXN_SESSION, nullptr);
    // Committed already, while the transaction is still open.
    EXPECT_EQ(committed(2), "out");
    return write(3, "in", "in-2");
  });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(txn->minted().size(), async() ? 0u : 2u);
  EXPECT_EQ(txn->pending().size(), async() ? 2u : 0u);
  ASSERT_TRUE(store_->rollback_user_transaction(*txn));
  EXPECT_FALSE(committed(1));
  EXPECT_FALSE(committed(3));
  EXPECT_EQ(committed(2), "out");
  EXPECT_EQ(visible(), (async() ? Msgs{{1, "out"}} : Msgs{{2, "out"}}));
}

// Whether a commit leaves the journal anything to flush: only a
// transaction that changed nothing, while nothing else committed either,
// may answer without waiting for the log.
TEST_P(UserTxnTest, OnlyACommitThatChangedNothingNeedsNoJournalFlush) {
  enum class Meanwhile { kNothing, kOtherClientWrites, kStatementWritesOutside };
  struct Case {
    const char* name;
    bool reads;
    bool writes;
    Meanwhile meanwhile;
    bool flushes;
  };
  const Case cases[] = {
      {"no statement", false, false, Meanwhile::kNothing, false},
      {"reads only", true, false, Meanwhile::kNothing, false},
      {"writes", false, true, Meanwhile::kNothing, true},
      {"reads, then writes", true, true, Meanwhile::kNothing, true},
      // Committed by another client while the reader ran: the reader
      // cannot tell it from work of its own and waits.
      {"reads while another client writes", true, false, Meanwhile::kOtherClientWrites, true},
      // A statement's work in a transaction of its own (a sequence's,
      // say) must be durable when the reading transaction's commit is
      // acknowledged.
      {"reads, and writes outside it", true, false, Meanwhile::kStatementWritesOutside, true},
  };
  int64_t key = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases' asynchronous entries are written before this one.
    ASSERT_TRUE(store_->flush_oplog());
    // The pooled session that wrote in the last case serves this one.
    auto txn = store_->begin_user_transaction();
    ASSERT_TRUE(txn);
    auto ran = store_->with_user_transaction(*txn, [&]() -> std::expected<void, StorageError> {
      if (c.reads) (void)read_in(ACTIVE_TXN_SESSION, 1);
      if (c.meanwhile == Meanwhile::kStatementWritesOutside) {
        auto out = store_->outside_user_transaction([&] { return write(++key, "out", "out"); });
        if (!out) return std::unexpected(std::move(out.error()));
      }
      if (c.writes)
        if (auto w = write(++key, "in", "in"); !w) return std::unexpected(std::move(w.error()));
      return {};
    });
    ASSERT_TRUE(ran) << ran.error().debug();
    if (c.meanwhile == Meanwhile::kOtherClientWrites) {
      ASSERT_TRUE(write(++key, "other", "other"));
    }
    ASSERT_TRUE(store_->commit_user_transaction(*txn));
    EXPECT_EQ(store_->needs_journal_flush(*txn), c.flushes);
  }
}

TEST_F(UserTxnBase, SessionsComeFromThePoolAndGoBackOnCommitOnly) {
  // Begin and commit without a statement: no engine transaction, and the
  // session returns to the pool, where the next begin finds it.
  auto a = store_->begin_user_transaction();
  ASSERT_TRUE(a);
  ASSERT_TRUE(store_->commit_user_transaction(*a));
  EXPECT_FALSE(a->begun());
  EXPECT_EQ(store_->pooled_sessions(), 1u);
  auto b = store_->begin_user_transaction();
  ASSERT_TRUE(b);
  EXPECT_EQ(store_->pooled_sessions(), 0u);
  ASSERT_TRUE(store_->rollback_user_transaction(*b));
  EXPECT_EQ(store_->pooled_sessions(), 0u);

  // The pool keeps at most 64 sessions.
  std::vector<UserTransactionHandle> open;
  for (size_t i = 0; i < Storage::kSessionPoolMax + 1; ++i) {
    auto t = store_->begin_user_transaction();
    ASSERT_TRUE(t);
    open.push_back(std::move(*t));
  }
  for (auto& t : open) ASSERT_TRUE(store_->commit_user_transaction(t));
  EXPECT_EQ(store_->pooled_sessions(), Storage::kSessionPoolMax);
}

TEST_F(UserTxnBase, ClosedHandle) {
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(store_->rollback_user_transaction(*txn));
  EXPECT_TRUE(store_->commit_user_transaction(*txn));
  EXPECT_TRUE(store_->rollback_user_transaction(*txn));
  bool ran = false;
  auto r = store_->with_user_transaction(*txn, [&]() -> std::expected<int, StorageError> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error().text(), "transaction already closed");
}

TEST_F(UserTxnBase, DirtyBytesPastTheBudgetFailEveryLaterStatement) {
  const uint64_t limit = store_->txn_byte_budget();
  ASSERT_GT(limit, 0u);
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  auto statement = [&](uint64_t bytes) {
    return store_->with_user_transaction(*txn, [&]() -> std::expected<int, StorageError> {
      PENDING_DIRTY_BYTES += static_cast<int64_t>(bytes);
      return 7;
    });
  };
  ASSERT_TRUE(statement(limit / 4));
  EXPECT_EQ(PENDING_DIRTY_BYTES, 0);
  auto over = statement(limit / 2 - limit / 4 + 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is<StorageError::TransactionTooLargeForCache>());
  EXPECT_EQ(txn->dirty_bytes(), limit / 2 + 1);
  auto later = statement(0);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is<StorageError::TransactionTooLargeForCache>());
  ASSERT_TRUE(store_->rollback_user_transaction(*txn));
}

// Transactions the store keeps under an id are rolled back at close, and
// their sessions closed, before the engine closes.
TEST_F(UserTxnBase, CloseReleasesKeptTransactions) {
  auto kept = store_->begin_user_transaction();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(write_in(*kept, 1, "a", "kept"));
  ASSERT_TRUE(store_->user_transactions().insert("gid", std::move(*kept)));
  EXPECT_FALSE(kept->is_open());

  auto other = store_->begin_user_transaction();
  ASSERT_TRUE(other);
  auto dup = store_->user_transactions().insert("gid", std::move(*other));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "transaction identifier \"gid\" is already in use");
  EXPECT_TRUE(other->is_open());  // still the caller's
  ASSERT_TRUE(store_->rollback_user_transaction(*other));
  auto missing = store_->user_transactions().take("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<StorageError::PreparedTransactionNotFound>());
  EXPECT_EQ(store_->user_transactions().size(), 1u);

  // A session left open would keep the engine open, and the directory
  // could not be opened again.
  store_.reset();
  open(false);
  EXPECT_FALSE(committed(1));
  EXPECT_EQ(visible(), Msgs{});
}

}  // namespace
}  // namespace morvalen_storage
