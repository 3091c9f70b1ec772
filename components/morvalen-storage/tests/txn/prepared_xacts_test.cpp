#include "morvalen_storage/prepared_xacts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "morvalen_storage/storage.h"
#include "../storage_support.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::decode_document;
using morvalen_core::encode_document;

struct Mode {
  const char* name;
  bool async;
  bool data_nonlogged;
};

// The engine log is on, as in a server, so that records are forced out
// through it; commits themselves are not synced.
StorageOptions mode_options(const Mode& m) {
  StorageOptions o = testing::test_options(m.async);
  o.config =
      "create,cache_size=64M,session_max=400,log=(enabled=true),transaction_sync=(enabled=false)";
  o.data_nonlogged = m.data_nonlogged;
  o.checkpoint_seconds = 3600;
  return o;
}

class PreparedXactsTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { open(); }

  void open() {
    store_ = testing::open_store(dir_.path(), mode_options(GetParam()));
    ASSERT_TRUE(store_);
  }
  // A clean close: open user transactions are forgotten (rolled back).
  void reopen() {
    store_.reset();
    open();
  }

  // A transaction that inserted documents with these `_id`s into db.c.
  UserTransactionHandle txn_inserting(Storage& store, const std::vector<int>& ids) {
    auto txn = store.begin_user_transaction();
    EXPECT_TRUE(txn);
    for (int id : ids) {
      auto r = store.with_user_transaction(*txn, [&] {
        return store.insert("db", "c", {encode_document(BsonDocument{{"_id", id}, {"v", id}})},
                            true);
      });
      EXPECT_TRUE(r && r->second.empty());
    }
    return std::move(*txn);
  }

  // The `_id`s of db.c as a session outside every transaction sees them.
  std::vector<int> ids() {
    std::vector<int> out;
    auto found = store_->find_matching("db", "c", BsonDocument{});
    EXPECT_TRUE(found) << found.error().debug();
    if (!found) return out;
    for (const auto& bytes : *found) out.push_back(decode_document(bytes)->get("_id")->as_int32());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> gids() {
    std::vector<std::string> out;
    auto list = store_->list_prepared_xacts();
    EXPECT_TRUE(list) << list.error().debug();
    if (list) {
      for (const auto& x : *list) out.push_back(x.gid);
    }
    return out;
  }

  // Runs `child` in a forked process that ends killed by SIGKILL (the
  // child kills itself; a child that does not is killed after 30 s).
  void run_killed(const std::function<void(Storage&)>& child) {
    store_.reset();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = Storage::open_with_options(dir_.path(), mode_options(GetParam()));
      if (!store) _exit(2);
      child(**store);
      _exit(3);
    }
    ASSERT_TRUE(testing::child_killed(pid));
    open();
  }

  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
};

TEST_P(PreparedXactsTest, CommitPreparedAppliesOnceAndOnlyThen) {
  ASSERT_TRUE(store_->create_collection("db", "c"));
  auto x = store_->prepare_user_transaction(txn_inserting(*store_, {1, 2}), "a", "alice", "db1");
  ASSERT_TRUE(x) << x.error().debug();
  EXPECT_EQ(x->gid, "a");
  EXPECT_EQ(x->owner, "alice");
  EXPECT_EQ(x->database, "db1");
  EXPECT_GT(x->xid, 0);
  EXPECT_GT(x->prepared, 0);
  EXPECT_EQ(store_->find_prepared_xact("a").value(), *x);
  EXPECT_EQ(store_->list_prepared_xacts().value(), std::vector<PreparedXact>{*x});
  // Invisible to everyone else until committed.
  EXPECT_TRUE(ids().empty());

  // The same gid again: refused, and that transaction is rolled back.
  auto again = store_->prepare_user_transaction(txn_inserting(*store_, {3}), "a", "bob", "db1");
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().is<StorageError::PreparedTransactionExists>());
  EXPECT_EQ(again.error().text(), "transaction identifier \"a\" is already in use");

  ASSERT_TRUE(store_->commit_prepared("a"));
  EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(gids().empty());
  auto twice = store_->commit_prepared("a");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "prepared transaction with identifier \"a\" does not exist");
  EXPECT_FALSE(store_->rollback_prepared("a"));

  // Nothing left over after a restart either.
  reopen();
  EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(gids().empty());
}

TEST_P(PreparedXactsTest, RollbackPreparedDiscardsLiveAndRecorded) {
  ASSERT_TRUE(store_->create_collection("db", "c"));
  ASSERT_TRUE(store_->prepare_user_transaction(txn_inserting(*store_, {1}), "live", "u", "d"));
  ASSERT_TRUE(store_->prepare_user_transaction(txn_inserting(*store_, {2}), "kept", "u", "d"));
  ASSERT_TRUE(store_->rollback_prepared("live"));
  EXPECT_EQ(gids(), std::vector<std::string>{"kept"});
  reopen();
  ASSERT_TRUE(store_->rollback_prepared("kept"));
  EXPECT_TRUE(gids().empty());
  EXPECT_TRUE(ids().empty());
  auto missing = store_->rollback_prepared("kept");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<StorageError::PreparedTransactionNotFound>());
}

// After a clean restart only the records are left: the listing shows them
// with their owner and database, in preparation order, and COMMIT
// PREPARED replays each once, an empty transaction included.
TEST_P(PreparedXactsTest, RestartReplaysTheRecordOnce) {
  ASSERT_TRUE(store_->create_collection("db", "c"));
  ASSERT_TRUE(store_->prepare_user_transaction(txn_inserting(*store_, {1, 2}), "b", "alice", "d1"));
  auto empty = store_->begin_user_transaction();
  ASSERT_TRUE(empty);
  ASSERT_TRUE(store_->prepare_user_transaction(std::move(*empty), "a", "bob", "d2"));
  reopen();
  auto list = store_->list_prepared_xacts();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].gid, "b");  // by xid, not by key
  EXPECT_EQ((*list)[0].owner, "alice");
  EXPECT_EQ((*list)[0].database, "d1");
  EXPECT_EQ((*list)[1].gid, "a");
  EXPECT_TRUE(ids().empty());

  ASSERT_TRUE(store_->commit_prepared("a"));
  auto r = store_->commit_prepared("b");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(gids().empty());
  EXPECT_FALSE(store_->commit_prepared("b"));
  reopen();
  EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(gids().empty());
}

// A record answered as prepared survives a kill of the process, whatever
// the data tables' logging and the oplog mode.
TEST_P(PreparedXactsTest, RecordSurvivesAKill) {
  ASSERT_TRUE(store_->create_collection("db", "c"));
  ASSERT_TRUE(store_->flush_journal());
  run_killed([&](Storage& store) {
    auto x = store.prepare_user_transaction(txn_inserting(store, {1, 2}), "a", "alice", "d1");
    if (!x) _exit(4);
    kill(getpid(), SIGKILL);
  });
  if (HasFatalFailure()) return;
  EXPECT_EQ(gids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(ids().empty());
  auto r = store_->commit_prepared("a");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(gids().empty());
}

// A kill between the live commit and the record's removal: the rows are
// there once, ROLLBACK PREPARED refuses the leftover and COMMIT PREPARED
// only clears it.
TEST_P(PreparedXactsTest, KillBetweenCommitAndRemovalAppliesOnce) {
  ASSERT_TRUE(store_->create_collection("db", "c"));
  ASSERT_TRUE(store_->flush_journal());
  run_killed([&](Storage& store) {
    if (!store.prepare_user_transaction(txn_inserting(store, {1, 2}), "a", "alice", "d1")) {
      _exit(4);
    }
    store.set_prepared_probe([&](std::string_view step) {
      if (step != "committed") return;
      if (!store.flush_journal()) _exit(5);
      kill(getpid(), SIGKILL);
    });
    (void)store.commit_prepared("a");
  });
  if (HasFatalFailure()) return;
  EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
  EXPECT_EQ(gids(), std::vector<std::string>{"a"});
  auto refused = store_->rollback_prepared("a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "prepared transaction \"a\" already committed before the last shutdown; COMMIT "
            "PREPARED clears it");
  auto r = store_->commit_prepared("a");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(gids().empty());
  reopen();
  EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
}

// Xids never repeat, also once the records that held them are gone: after
// commit and rollback, across a clean reopen and across a kill.
TEST_P(PreparedXactsTest, XidsNeverRepeat) {
  auto prepare_empty = [&](Storage& store, std::string_view gid) -> int64_t {
    auto txn = store.begin_user_transaction();
    EXPECT_TRUE(txn);
    if (!txn) return 0;
    auto x = store.prepare_user_transaction(std::move(*txn), gid, "alice", "d1");
    EXPECT_TRUE(x) << x.error().debug();
    return x ? x->xid : 0;
  };
  const int64_t a = prepare_empty(*store_, "a");
  ASSERT_TRUE(store_->commit_prepared("a"));
  const int64_t b = prepare_empty(*store_, "b");
  EXPECT_GT(b, a);
  ASSERT_TRUE(store_->rollback_prepared("b"));
  reopen();
  ASSERT_TRUE(gids().empty());
  const int64_t c = prepare_empty(*store_, "c");
  EXPECT_GT(c, b);
  ASSERT_TRUE(store_->commit_prepared("c"));
  ASSERT_TRUE(store_->flush_journal());
  // The child's xid is c + 1; it finishes it and dies.
  run_killed([&](Storage& store) {
    auto txn = store.begin_user_transaction();
    if (!txn || !store.prepare_user_transaction(std::move(*txn), "d", "alice", "d1")) _exit(4);
    if (!store.commit_prepared("d") || !store.flush_journal()) _exit(5);
    kill(getpid(), SIGKILL);
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(gids().empty());
  EXPECT_GT(prepare_empty(*store_, "e"), c + 1);
}

// A store written before xids were counted apart from the records goes on
// above the xids of its records.
TEST_P(PreparedXactsTest, StoreWithoutXidCounterContinuesAboveItsRecords) {
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  auto old = store_->prepare_user_transaction(std::move(*txn), "old", "alice", "d1");
  ASSERT_TRUE(old) << old.error().debug();
  reopen();
  {
    auto own = store_->own_session();
    ASSERT_TRUE(own);
    auto& s = own->get();
    ASSERT_TRUE(s.begin_transaction());
    auto done = s.open_cursor(kPreparedDoneTable);
    ASSERT_TRUE(done);
    // Nothing but the counter: the record's finish mark is not committed.
    while (done->next().value()) ASSERT_TRUE(done->remove());
    ASSERT_TRUE(s.commit_transaction());
  }
  reopen();
  txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  auto next = store_->prepare_user_transaction(std::move(*txn), "new", "alice", "d1");
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_GT(next->xid, old->xid);
  ASSERT_TRUE(store_->commit_prepared("old"));
}

// After a restart, a key inserted since the PREPARE stops the replay with
// the duplicate error; the record stays and commits once the key is gone.
TEST_P(PreparedXactsTest, ReplayMeetsAKeyInsertedSince) {
  ASSERT_TRUE(store_->create_collection("db", "c"));
  ASSERT_TRUE(store_->prepare_user_transaction(txn_inserting(*store_, {1, 5}), "a", "u", "d"));
  reopen();
  auto put =
      store_->insert("db", "c", {encode_document(BsonDocument{{"_id", 5}, {"v", 50}})}, true);
  ASSERT_TRUE(put && put->second.empty());
  auto r = store_->commit_prepared("a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::DuplicateId>()) << r.error().debug();
  EXPECT_EQ(gids(), std::vector<std::string>{"a"});
  EXPECT_EQ(ids(), std::vector<int>{5});
  ASSERT_TRUE(store_->delete_by_id("db", "c", morvalen_core::BsonValue(5)));
  ASSERT_TRUE(store_->commit_prepared("a"));
  EXPECT_EQ(ids(), (std::vector<int>{1, 5}));
  EXPECT_TRUE(gids().empty());
}

// Two sessions finishing one gid at once: one applies it, the other
// finds it gone.
TEST_P(PreparedXactsTest, ConcurrentCommitsApplyOnce) {
  ASSERT_TRUE(store_->create_collection("db", "c"));
  ASSERT_TRUE(store_->prepare_user_transaction(txn_inserting(*store_, {1}), "a", "u", "d"));
  std::vector<std::expected<void, StorageError>> results(2);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = store_->commit_prepared("a"); });
  for (auto& t : threads) t.join();
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  for (const auto& r : results) {
    if (!r) {
      EXPECT_TRUE(r.error().is<StorageError::PreparedTransactionNotFound>());
    }
  }
  EXPECT_EQ(ids(), std::vector<int>{1});
  EXPECT_TRUE(gids().empty());
}

TEST_P(PreparedXactsTest, LimitsHeldAtTheWrite) {
  auto prepare_empty = [&](const std::string& gid) {
    auto txn = store_->begin_user_transaction();
    EXPECT_TRUE(txn);
    return store_->prepare_user_transaction(std::move(*txn), gid, "u", "d");
  };
  auto too_long = prepare_empty(std::string(kMaxGidBytes + 1, 'g'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().text().ends_with("is too long"));
  EXPECT_FALSE(prepare_empty(std::string("a\0b", 3)));
  ASSERT_TRUE(prepare_empty(std::string(kMaxGidBytes, 'g')));
  for (size_t i = 1; i < kMaxPreparedXacts; ++i) ASSERT_TRUE(prepare_empty(fmt::format("t{}", i)));
  auto full = prepare_empty("one-more");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), kTooManyPreparedText);
  ASSERT_TRUE(store_->rollback_prepared("t1"));
  EXPECT_TRUE(prepare_empty("one-more"));
}

INSTANTIATE_TEST_SUITE_P(Modes, PreparedXactsTest,
                         ::testing::Values(Mode{"sync", false, false}, Mode{"async", true, false},
                                           Mode{"nonlogged", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write made outside the user transaction commits on its own: it stays
// when the transaction rolls back, and the thread's transaction context is
// back in place afterwards.
TEST(OutsideUserTransaction, CounterSurvivesRollback) {
  morvalen_wt::testing::TempDir dir;
  auto store = testing::open_store(dir.path(), testing::test_options());
  ASSERT_TRUE(store);
  auto txn = store->begin_user_transaction();
  ASSERT_TRUE(txn);
  morvalen_wt::Session* active_inside = nullptr;
  auto r = store->with_user_transaction(*txn, [&]() -> std::expected<void, StorageError> {
    active_inside = ACTIVE_TXN_SESSION;
    auto row = store->insert("db", "rows", {encode_document(BsonDocument{{"_id", 1}})}, true);
    if (!row) return std::unexpected(row.error());
    auto counter = store->outside_user_transaction([&] {
      EXPECT_EQ(ACTIVE_TXN_SESSION, nullptr);
      return store->insert("db", "counters", {encode_document(BsonDocument{{"_id", "oid"}})}, true);
    });
    if (!counter) return std::unexpected(counter.error());
    EXPECT_EQ(ACTIVE_TXN_SESSION, active_inside);
    return {};
  });
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(store->rollback_user_transaction(*txn));
  EXPECT_EQ(store->find_matching("db", "counters", BsonDocument{}).value().size(), 1u);
  EXPECT_TRUE(store->find_matching("db", "rows", BsonDocument{}).value().empty());
}

}  // namespace
}  // namespace morvalen_storage
