#include "morvalen_commands/transactions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "../fake_storage.h"

namespace morvalen_commands::transactions {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

const BsonArray kTransient{BsonValue("TransientTransactionError")};

Fingerprint fingerprint(uint8_t fill) {
  Fingerprint f;
  f.fill(fill);
  return f;
}

class TransactionRegistryTest : public ::testing::Test {
 protected:
  double now_ = 1000.0;
  int commits_ = 0;
  int rollbacks_ = 0;
  std::optional<CommandError> commit_failure_;
  TransactionRegistry reg_{[this](Transaction&) -> std::expected<void, CommandError> {
                             ++commits_;
                             if (commit_failure_) return std::unexpected(*commit_failure_);
                             return {};
                           },
                           [this](Transaction&) { ++rollbacks_; }, [this] { return now_; }, 60.0};

  TransactionState state_of(const SharedTransaction& txn) {
    std::lock_guard lock(txn->mu);
    return txn->state;
  }
};

TEST_F(TransactionRegistryTest, ErrorReplies) {
  EXPECT_EQ(
      no_such_transaction_reply(3, true),
      (BsonDocument{
          {"ok", 0.0},
          {"errmsg", "Given transaction number 3 does not match any in-progress transactions."},
          {"code", int32_t{251}},
          {"codeName", "NoSuchTransaction"},
          {"errorLabels", kTransient}}));
  EXPECT_FALSE(no_such_transaction_reply(3, false).contains("errorLabels"));
  EXPECT_EQ(transaction_committed(4).get("errmsg")->as_string(),
            "Transaction with { txnNumber: 4 } has been committed.");
  EXPECT_EQ(*transaction_committed(4).get("code"), BsonValue(int32_t{256}));
  EXPECT_EQ(cannot_restart(-2).get("errmsg")->as_string(),
            "Cannot restart transaction -2: a transaction with the same number is already in "
            "progress or has finished.");
  EXPECT_EQ(cannot_restart(1).get("codeName")->as_string(), "Location50911");
}

TEST_F(TransactionRegistryTest, StartRules) {
  // A session never seen counts its highest number as 0.
  EXPECT_EQ(reg_.for_statement("fresh", 0, true).error(), cannot_restart(0));
  BsonDocument too_old = reg_.for_statement("fresh", -1, true).error();
  EXPECT_EQ(*too_old.get("code"), BsonValue(int32_t{225}));
  EXPECT_EQ(too_old.get("errmsg")->as_string(),
            "Cannot start transaction -1 on session because a newer transaction 0 has already "
            "started.");
  ASSERT_TRUE(reg_.for_statement("fresh", 1, true));

  ASSERT_TRUE(reg_.for_statement("s", 7, true));
  EXPECT_EQ(reg_.for_statement("s", 5, true).error().get("errmsg")->as_string(),
            "Cannot start transaction 5 on session because a newer transaction 7 has already "
            "started.");
  // Restarting the open number, then the aborted one, then the committed one.
  EXPECT_EQ(reg_.for_statement("s", 7, true).error(), cannot_restart(7));
  ASSERT_TRUE(reg_.abort("s", 7));
  EXPECT_EQ(reg_.for_statement("s", 7, true).error(), cannot_restart(7));
  auto eight = reg_.for_statement("s", 8, true);
  ASSERT_TRUE(eight);
  ASSERT_TRUE(reg_.commit("s", 8));
  EXPECT_EQ(reg_.for_statement("s", 8, true).error(), transaction_committed(8));

  // A new number aborts the open transaction it replaces.
  auto nine = reg_.for_statement("s", 9, true);
  rollbacks_ = 0;
  auto ten = reg_.for_statement("s", 10, true);
  ASSERT_TRUE(ten);
  EXPECT_EQ(state_of(*nine), TransactionState::Aborted);
  EXPECT_EQ(rollbacks_, 1);
}

TEST_F(TransactionRegistryTest, ContinuingStatements) {
  EXPECT_EQ(reg_.for_statement("s", 1, false).error(), no_such_transaction_reply(1, true));
  auto txn = reg_.for_statement("s", 1, true);
  ASSERT_TRUE(txn);
  now_ += 30;
  auto again = reg_.for_statement("s", 1, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *txn);
  EXPECT_EQ((*txn)->last_used, now_);
  EXPECT_EQ(reg_.for_statement("s", 2, false).error(), no_such_transaction_reply(2, true));
  ASSERT_TRUE(reg_.commit("s", 1));
  EXPECT_EQ(reg_.for_statement("s", 1, false).error(), transaction_committed(1));
}

TEST_F(TransactionRegistryTest, IdleExpiry) {
  auto a = reg_.for_statement("a", 1, true);
  auto b = reg_.for_statement("b", 1, true);
  now_ += 30;
  ASSERT_TRUE(reg_.for_statement("b", 1, false));  // b last used 30 s later
  now_ += 30;                                      // a idle exactly 60 s: still open
  ASSERT_TRUE(reg_.for_statement("c", 1, true));
  EXPECT_EQ(state_of(*a), TransactionState::Open);
  now_ += 0.5;
  ASSERT_TRUE(reg_.for_statement("c", 1, false));
  EXPECT_EQ(state_of(*a), TransactionState::Aborted);
  EXPECT_EQ(state_of(*b), TransactionState::Open);
  EXPECT_EQ(rollbacks_, 1);
  EXPECT_EQ(reg_.for_statement("a", 1, false).error(), no_such_transaction_reply(1, true));
}

TEST_F(TransactionRegistryTest, CommitAndAbortOutcomes) {
  EXPECT_EQ(reg_.abort("unknown", 1).error(), no_such_transaction_reply(1, false));
  EXPECT_EQ(reg_.commit("unknown", 1).error(), no_such_transaction_reply(1, true));

  ASSERT_TRUE(reg_.for_statement("s", 1, true));
  EXPECT_EQ(reg_.commit("s", 2).error(), no_such_transaction_reply(2, true));
  EXPECT_EQ(reg_.abort("s", 2).error(), no_such_transaction_reply(2, false));
  EXPECT_TRUE(reg_.commit("s", 1));
  EXPECT_TRUE(reg_.commit("s", 1));
  EXPECT_EQ(commits_, 1);
  EXPECT_EQ(reg_.abort("s", 1).error(), transaction_committed(1));

  ASSERT_TRUE(reg_.for_statement("s", 2, true));
  EXPECT_TRUE(reg_.abort("s", 2));
  EXPECT_EQ(reg_.commit("s", 2).error(), no_such_transaction_reply(2, true));
  EXPECT_EQ(reg_.abort("s", 2).error(), no_such_transaction_reply(2, false));
}

TEST_F(TransactionRegistryTest, FailedCommitNeverAnswersOk) {
  struct Case {
    CommandError error;
    bool transient;
  };
  const Case cases[] = {
      {CommandError(112, "WriteConflict", "write conflict"), true},
      {CommandError(313, "TransactionTooLargeForCache", "too large"), true},
      {CommandError::internal("engine failed"), false},
  };
  int64_t number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.code);
    auto txn = reg_.for_statement("s", number, true);
    ASSERT_TRUE(txn);
    commit_failure_ = c.error;
    BsonDocument reply = reg_.commit("s", number).error();
    EXPECT_EQ(*reply.get("code"), BsonValue(c.error.code));
    EXPECT_EQ(reply.get("errmsg")->as_string(), c.error.errmsg);
    EXPECT_EQ(reply.contains("errorLabels"), c.transient);
    if (c.transient) {
      EXPECT_EQ(*reply.get("errorLabels"), BsonValue(kTransient));
    }
    EXPECT_EQ(state_of(*txn), TransactionState::Aborted);
    commit_failure_.reset();
    // A retried commit cannot turn it into a success.
    EXPECT_EQ(reg_.commit("s", number).error(), no_such_transaction_reply(number, true));
    ++number;
  }
}

TEST_F(TransactionRegistryTest, AbortForSessionAndAll) {
  auto a = reg_.for_statement("a", 1, true);
  auto b = reg_.for_statement("b", 1, true);
  auto c = reg_.for_statement("c", 1, true);
  ASSERT_TRUE(reg_.commit("c", 1));
  reg_.abort_for_session("a");
  reg_.abort_for_session("nobody");
  EXPECT_EQ(state_of(*a), TransactionState::Aborted);
  EXPECT_EQ(state_of(*b), TransactionState::Open);
  reg_.abort_all();
  EXPECT_EQ(state_of(*b), TransactionState::Aborted);
  EXPECT_EQ(state_of(*c), TransactionState::Committed);
  EXPECT_EQ(rollbacks_, 2);
  // Entries stay: the numbers still count.
  EXPECT_EQ(reg_.for_statement("a", 1, true).error(), cannot_restart(1));
}

TEST_F(TransactionRegistryTest, RetryableWritesAndTransactions) {
  reg_.on_retryable_write("fresh", 4);
  EXPECT_EQ(reg_.for_statement("fresh", 4, true).error(), cannot_restart(4));
  ASSERT_TRUE(reg_.for_statement("fresh", 5, true));

  auto eight = reg_.for_statement("s", 8, true);
  reg_.on_retryable_write("s", 8);  // not newer: untouched
  EXPECT_EQ(state_of(*eight), TransactionState::Open);
  reg_.on_retryable_write("s", 9);
  EXPECT_EQ(state_of(*eight), TransactionState::Aborted);
  EXPECT_EQ(reg_.commit("s", 8).error(), no_such_transaction_reply(8, true));
  reg_.on_retryable_write("s", 3);  // lower numbers never lower the highest
  EXPECT_EQ(reg_.for_statement("s", 9, true).error(), cannot_restart(9));
}

TEST_F(TransactionRegistryTest, RetryRecords) {
  const BsonDocument ok{{"n", 1}, {"ok", 1.0}};
  reg_.record_retryable("s", 1, fingerprint(1),
                        BsonDocument{{"n", 1},
                                     {"writeConcernError", BsonDocument{{"code", 100}}},
                                     {"errorLabels", kTransient},
                                     {"ok", 1.0}});
  EXPECT_EQ(reg_.retryable_reply("s", 1, fingerprint(1)), ok);
  EXPECT_EQ(reg_.retryable_reply("s", 1, fingerprint(2)), std::nullopt);
  EXPECT_EQ(reg_.retryable_reply("s", 2, fingerprint(1)), std::nullopt);
  EXPECT_EQ(reg_.retryable_reply("t", 1, fingerprint(1)), std::nullopt);

  struct Case {
    const char* name;
    BsonDocument reply;
    bool recorded;
  };
  const Case cases[] = {
      {"int32 ok", BsonDocument{{"ok", 1}}, true},
      {"int64 ok", BsonDocument{{"ok", int64_t{1}}}, true},
      {"empty writeErrors", BsonDocument{{"n", 1}, {"writeErrors", BsonArray{}}, {"ok", 1.0}},
       true},
      // A partly applied batch is answered from its record on retry.
      {"writeErrors",
       BsonDocument{{"n", 1},
                    {"writeErrors", BsonArray{BsonValue(BsonDocument{{"index", 1}})}},
                    {"ok", 1.0}},
       true},
      {"ok 0", BsonDocument{{"ok", 0.0}}, false},
      {"ok true", BsonDocument{{"ok", true}}, false},
      {"no ok", BsonDocument{{"n", 1}}, false},
  };
  int64_t number = 10;
  for (const Case& c : cases) {
    reg_.record_retryable("s", number, fingerprint(3), c.reply);
    EXPECT_EQ(reg_.retryable_reply("s", number, fingerprint(3)).has_value(), c.recorded) << c.name;
    ++number;
  }

  // A later success overwrites in place.
  reg_.record_retryable("s", 1, fingerprint(4), BsonDocument{{"n", 2}, {"ok", 1.0}});
  EXPECT_EQ(reg_.retryable_reply("s", 1, fingerprint(1)), std::nullopt);
  EXPECT_EQ(reg_.retryable_reply("s", 1, fingerprint(4)), (BsonDocument{{"n", 2}, {"ok", 1.0}}));
}

TEST_F(TransactionRegistryTest, RetryRecordsExpire) {
  reg_.record_retryable("s", 1, fingerprint(1), BsonDocument{{"ok", 1.0}});
  now_ += 1800;
  EXPECT_TRUE(reg_.retryable_reply("s", 1, fingerprint(1)));  // exactly 30 minutes: kept
  now_ += 0.5;
  EXPECT_FALSE(reg_.retryable_reply("s", 1, fingerprint(1)));
  EXPECT_EQ(reg_.retry_record_count(), 0u);
}

TEST_F(TransactionRegistryTest, RetryRecordCap) {
  for (int i = 0; i < 10001; ++i) {
    now_ += 0.001;
    reg_.record_retryable("s", i, fingerprint(1), BsonDocument{{"ok", 1.0}});
  }
  EXPECT_EQ(reg_.retry_record_count(), 10000u);
  EXPECT_FALSE(reg_.retryable_reply("s", 0, fingerprint(1)));
  now_ += 0.001;
  reg_.record_retryable("s", 10001, fingerprint(1), BsonDocument{{"ok", 1.0}});
  EXPECT_EQ(reg_.retry_record_count(), 10000u);
  EXPECT_FALSE(reg_.retryable_reply("s", 1, fingerprint(1)));
  EXPECT_TRUE(reg_.retryable_reply("s", 2, fingerprint(1)));
  EXPECT_TRUE(reg_.retryable_reply("s", 10001, fingerprint(1)));
}

// Beyond the cap, records that a higher number of their session has
// superseded go first; a session's latest record stays until the larger
// cap, since its client may still retry it.
TEST_F(TransactionRegistryTest, LatestRecordOfEachSessionOutlivesTheCap) {
  const BsonDocument applied{{"n", 1}, {"ok", 1.0}};
  reg_.record_retryable("first", 1, fingerprint(1), applied);
  for (int i = 0; i < 10000; ++i) {
    now_ += 0.001;
    reg_.record_retryable(fmt::format("s{}", i), 1, fingerprint(1), BsonDocument{{"ok", 1.0}});
  }
  EXPECT_EQ(reg_.retry_record_count(), 10001u);
  EXPECT_EQ(reg_.retryable_reply("first", 1, fingerprint(1)), applied);

  // Superseded records are trimmed back to the cap, oldest first, and a
  // late record of an older number counts as superseded at once.
  now_ += 0.001;
  reg_.record_retryable("s0", 2, fingerprint(1), BsonDocument{{"ok", 1.0}});
  reg_.record_retryable("s1", 2, fingerprint(1), BsonDocument{{"ok", 1.0}});
  EXPECT_EQ(reg_.retry_record_count(), 10001u);
  EXPECT_FALSE(reg_.retryable_reply("s0", 1, fingerprint(1)));
  EXPECT_FALSE(reg_.retryable_reply("s1", 1, fingerprint(1)));
  reg_.record_retryable("s2", 0, fingerprint(1), BsonDocument{{"ok", 1.0}});
  EXPECT_FALSE(reg_.retryable_reply("s2", 0, fingerprint(1)));
  EXPECT_TRUE(reg_.retryable_reply("s2", 1, fingerprint(1)));
  EXPECT_EQ(reg_.retryable_reply("first", 1, fingerprint(1)), applied);

  // Latest records alone go beyond the larger cap, oldest first.
  for (size_t i = reg_.retry_record_count(); i <= TransactionRegistry::kMaxLatestRecords; ++i) {
    now_ += 0.001;
    reg_.record_retryable(fmt::format("t{}", i), 1, fingerprint(1), BsonDocument{{"ok", 1.0}});
  }
  EXPECT_EQ(reg_.retry_record_count(), TransactionRegistry::kMaxLatestRecords);
  EXPECT_FALSE(reg_.retryable_reply("first", 1, fingerprint(1)));
  EXPECT_TRUE(reg_.retryable_reply("s2", 1, fingerprint(1)));
}

// Many records over a long run: they expire oldest first as time passes,
// a rewritten record takes its new time, equal times give way in key
// order, and a write retried while its record lives is still answered
// from it rather than applied again.
TEST_F(TransactionRegistryTest, ManyRetryRecordsExpireInOrder) {
  const int kSessions = 50;
  const int kPerSession = 150;  // 7,500 records, under the cap
  for (int n = 0; n < kPerSession; ++n) {
    for (int s = 0; s < kSessions; ++s) {
      now_ += 0.1;
      reg_.record_retryable(fmt::format("s{}", s), n, fingerprint(1),
                            BsonDocument{{"n", n}, {"ok", 1.0}});
    }
  }
  EXPECT_EQ(reg_.retry_record_count(), size_t{kSessions * kPerSession});
  // Rewriting the oldest record moves it to the back of the queue.
  reg_.record_retryable("s0", 0, fingerprint(2), BsonDocument{{"n", -1}, {"ok", 1.0}});
  const double last = now_;
  // Half of the run has passed the retention: exactly that half is gone.
  now_ = 1000.0 + 1800.0 + kSessions * kPerSession * 0.1 / 2 + 0.05;
  EXPECT_FALSE(reg_.retryable_reply("s1", 0, fingerprint(1)));
  EXPECT_EQ(reg_.retry_record_count(), size_t{kSessions * kPerSession / 2 + 1});
  EXPECT_EQ(reg_.retryable_reply("s0", 0, fingerprint(2)), (BsonDocument{{"n", -1}, {"ok", 1.0}}));

  // A retry of a live record is answered from it, not applied again.
  int applied = 0;
  auto attempt = [&](std::string_view session, int64_t number) {
    RetryClaim claim = reg_.claim_retryable(session, number);
    if (auto reply = reg_.retryable_reply(session, number, fingerprint(1))) return *reply;
    ++applied;
    BsonDocument reply{{"n", 1000}, {"ok", 1.0}};
    reg_.record_retryable(session, number, fingerprint(1), reply);
    return reply;
  };
  EXPECT_EQ(attempt("s7", kPerSession - 1), (BsonDocument{{"n", kPerSession - 1}, {"ok", 1.0}}));
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(attempt("s7", kPerSession), (BsonDocument{{"n", 1000}, {"ok", 1.0}}));
  EXPECT_EQ(attempt("s7", kPerSession), (BsonDocument{{"n", 1000}, {"ok", 1.0}}));
  EXPECT_EQ(applied, 1);

  // Past the last record's retention everything is gone.
  now_ = last + 1800.0 + 1.0;
  EXPECT_FALSE(reg_.retryable_reply("s0", 0, fingerprint(2)));
  EXPECT_EQ(reg_.retry_record_count(), 1u);  // the one written after `last`
  now_ += 1800.0;
  EXPECT_FALSE(reg_.retryable_reply("s7", kPerSession, fingerprint(1)));
  EXPECT_EQ(reg_.retry_record_count(), 0u);

  // Equal times beyond the cap give way lowest key first.
  for (int i = 0; i < 10002; ++i) {
    reg_.record_retryable("t", i, fingerprint(1), BsonDocument{{"ok", 1.0}});
  }
  EXPECT_EQ(reg_.retry_record_count(), 10000u);
  EXPECT_FALSE(reg_.retryable_reply("t", 0, fingerprint(1)));
  EXPECT_FALSE(reg_.retryable_reply("t", 1, fingerprint(1)));
  EXPECT_TRUE(reg_.retryable_reply("t", 2, fingerprint(1)));
}

TEST_F(TransactionRegistryTest, IdleSessionsAreForgotten) {
  ASSERT_TRUE(reg_.for_statement("done", 3, true));
  ASSERT_TRUE(reg_.commit("done", 3));
  reg_.on_retryable_write("writer", 4);
  auto open = reg_.for_statement("open", 1, true);
  EXPECT_EQ(reg_.session_count(), 3u);
  now_ += 1000;
  ASSERT_TRUE(reg_.for_statement("other", 1, true));
  EXPECT_EQ(state_of(*open), TransactionState::Aborted);  // idle past 60 s
  EXPECT_EQ(reg_.session_count(), 4u);
  now_ += 800.5;
  ASSERT_TRUE(reg_.for_statement("later", 1, true));
  EXPECT_EQ(reg_.session_count(), 2u);  // "other" and "later"
  // A forgotten session starts over from 0.
  ASSERT_TRUE(reg_.for_statement("done", 3, true));
  EXPECT_EQ(reg_.for_statement("open", 1, false).error(), no_such_transaction_reply(1, true));
}

TEST_F(TransactionRegistryTest, SessionCountIsCapped) {
  reg_.set_session_limit(10);
  auto open = reg_.for_statement("open", 1, true);  // the oldest, but open
  ASSERT_TRUE(reg_.for_statement("done", 3, true));
  ASSERT_TRUE(reg_.commit("done", 3));
  for (int i = 0; i < 10; ++i) {
    now_ += 1;
    reg_.on_retryable_write(fmt::format("s{}", i), 1);
  }
  EXPECT_EQ(reg_.session_count(), 12u);
  now_ += 1;
  reg_.on_retryable_write("newest", 1);
  // A tenth beyond the cap goes at once, least recently used first; the
  // sessions with a transaction and the session being used stay.
  EXPECT_EQ(reg_.session_count(), 11u);
  EXPECT_EQ(state_of(*open), TransactionState::Open);
  ASSERT_TRUE(reg_.for_statement("open", 1, false));
  EXPECT_EQ(reg_.for_statement("newest", 1, true).error(), cannot_restart(1));
  ASSERT_TRUE(reg_.for_statement("s1", 1, true));  // forgotten: starts over
  EXPECT_EQ(reg_.for_statement("s9", 1, true).error(), cannot_restart(1));
  // The committed transaction is still known: a retried commit succeeds
  // and the number cannot run again.
  ASSERT_TRUE(reg_.commit("done", 3));
  EXPECT_EQ(reg_.for_statement("done", 3, true).error(), transaction_committed(3));
  EXPECT_EQ(commits_, 1);
}

// Sessions holding a transaction are never evicted, so their number is
// capped by refusing a new session's first transaction; idle ones still
// go after the retention.
TEST_F(TransactionRegistryTest, SessionsWithTransactionsAreCapped) {
  reg_.set_session_limit(3);
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(reg_.for_statement(name, 1, true));
    ASSERT_TRUE(reg_.commit(name, 1));
  }
  auto refused = reg_.for_statement("d", 1, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().get("code"), BsonValue(int32_t{261}));
  EXPECT_EQ(refused.error().get("codeName")->as_string(), "TooManyLogicalSessions");
  // A session that already has one may start its next.
  ASSERT_TRUE(reg_.for_statement("a", 2, true));
  // Retryable writes need no transaction slot.
  reg_.on_retryable_write("d", 5);
  // A retryable write with a higher number ends a session's transaction
  // and gives its slot back.
  reg_.on_retryable_write("b", 2);
  ASSERT_TRUE(reg_.for_statement("e", 1, true));
  EXPECT_FALSE(reg_.for_statement("f", 1, true));
  now_ += TransactionRegistry::kRetentionSecs + 1;
  ASSERT_TRUE(reg_.for_statement("f", 1, true));
}

// A statement holds its transaction's mutex while it runs. Requests of
// other sessions, and the periodic expiry, must not wait for it; one of
// the same transaction waits until the statement ends.
TEST_F(TransactionRegistryTest, RunningStatementDelaysOnlyItsOwnSession) {
  auto busy = reg_.for_statement("busy", 1, true);
  ASSERT_TRUE(busy);
  std::unique_lock statement((*busy)->mu);
  now_ += 120;  // past the lifetime, but running
  reg_.expire_idle();
  ASSERT_TRUE(reg_.for_statement("other", 1, true));
  reg_.on_retryable_write("writer", 1);
  reg_.abort_for_session("other");

  std::atomic<bool> answered{false};
  std::thread same([&] {
    auto again = reg_.for_statement("busy", 1, false);
    EXPECT_TRUE(again);
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered.load());
  (*busy)->last_used = now_;  // what the statement does as it ends
  statement.unlock();
  same.join();
  EXPECT_TRUE(answered.load());
}

TEST_F(TransactionRegistryTest, ConcurrentAttemptsOfOneWriteRunOneAtATime) {
  std::atomic<int> applied{0};
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  auto attempt = [&] {
    RetryClaim claim = reg_.claim_retryable("s", 1);
    if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
    if (!reg_.retryable_reply("s", 1, fingerprint(1))) {
      applied.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      reg_.record_retryable("s", 1, fingerprint(1), BsonDocument{{"ok", 1.0}});
    }
    inside.fetch_sub(1);
  };
  std::thread a(attempt);
  std::thread b(attempt);
  a.join();
  b.join();
  EXPECT_EQ(applied.load(), 1);
  EXPECT_EQ(overlap.load(), 0);
  // Other writes are not held up by the claim.
  RetryClaim held = reg_.claim_retryable("s", 1);
  RetryClaim other = reg_.claim_retryable("s", 2);
}

// A store whose commits fail with a write conflict.
class ConflictingStorage : public testing::FakeStorage {
 public:
  int rollbacks = 0;
  storage::Result<void> commit_user_transaction(storage::UserTransactionHandle txn) override {
    EXPECT_TRUE(txn);
    return std::unexpected(storage::StorageError::write_conflict());
  }
  storage::Result<void> rollback_user_transaction(storage::UserTransactionHandle txn) override {
    EXPECT_TRUE(txn);
    ++rollbacks;
    return {};
  }
};

TEST(TransactionStorageHooksTest, StoreOutcomeReachesCommit) {
  auto store = std::make_shared<ConflictingStorage>();
  auto reg = TransactionRegistry::over_storage(store);
  // Without a handle nothing reached the store: commit and abort succeed.
  ASSERT_TRUE(reg->for_statement("s", 1, true));
  EXPECT_TRUE(reg->commit("s", 1));
  ASSERT_TRUE(reg->for_statement("s", 2, true));
  EXPECT_TRUE(reg->abort("s", 2));
  EXPECT_EQ(store->rollbacks, 0);

  auto with_handle = [&](int64_t n) {
    auto txn = reg->for_statement("s", n, true);
    std::lock_guard lock((*txn)->mu);
    (*txn)->handle = std::make_unique<storage::UserTransaction>();
  };
  with_handle(3);
  BsonDocument reply = reg->commit("s", 3).error();
  EXPECT_EQ(*reply.get("code"), BsonValue(int32_t{112}));
  EXPECT_EQ(reply.get("codeName")->as_string(), "WriteConflict");
  EXPECT_EQ(*reply.get("errorLabels"), BsonValue(kTransient));
  with_handle(4);
  EXPECT_TRUE(reg->abort("s", 4));
  EXPECT_EQ(store->rollbacks, 1);
}

// The slot table against a map, with hashes from a handful of values so
// that runs of colliding entries form, wrap around the array's end and are
// torn open by erases at every position; growth rehashes them on the way.
TEST(RetrySlotTableTest, AgreesWithAMapThroughCollisionsErasesAndGrowth) {
  RetrySlotTable table;
  std::map<std::pair<std::string, int64_t>, RetrySlot*> model;
  std::mt19937_64 rng(7);
  const std::vector<std::string> sessions = {"a", "b", "session-key-longer-than-sso"};
  const auto view = [](const std::pair<std::string, int64_t>& k) {
    // A hash of three bits: most keys share one with others.
    return RetryKeyView{k.first, k.second, static_cast<size_t>(k.second % 8)};
  };
  for (int step = 0; step < 20000; ++step) {
    std::pair<std::string, int64_t> key{sessions[rng() % sessions.size()],
                                        static_cast<int64_t>(rng() % 300)};
    auto it = model.find(key);
    ASSERT_EQ(table.find(view(key)), it == model.end() ? nullptr : it->second) << step;
    // Grow to a few hundred entries, then churn around that size.
    const bool add = model.size() < 150 || rng() % 2 == 0;
    if (it == model.end() && add) {
      RetrySlot& slot = table.insert(view(key));
      ASSERT_EQ(slot.key->session, key.first);
      ASSERT_EQ(slot.key->txn_number, key.second);
      model.emplace(key, &slot);
    } else if (it != model.end() && !add) {
      table.erase(*it->second);
      model.erase(it);
    }
    ASSERT_EQ(table.size(), model.size());
    if (step % 97 == 0) {
      // Every slot is still found, where it was first placed.
      for (const auto& [k, slot] : model) ASSERT_EQ(table.find(view(k)), slot) << step;
    }
  }
}

}  // namespace
}  // namespace morvalen_commands::transactions
