// Savepoints over a real store, through the per-statement driver: the
// memory limit on captures, and ROLLBACK TO putting back type records and
// the session's uncommitted type view.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/type_records.h"
#include "morvalen_storage/storage.h"
#include "../session_fixture.h"
#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using testing::info_of;
using Responses = PgHandler::Responses;

// Statements go in as SQL text, and the tests then look straight into the session's savepoint
// list, type view and transaction, each under its own mutex. Those looks sit in short scopes, so
// the lock is free again before the next statement runs.
class SavepointTest : public testing::SessionFixture {
 protected:
  // Counts captured entries over the whole savepoint list, so a copy shared by two savepoints
  // counts twice. It takes savepoints.mu itself and must be called without that lock held.
  size_t held_copies() {
    std::lock_guard lock(session_->savepoints.mu);
    size_t n = 0;
    for (const auto& sp : session_->savepoints.value) n += sp.captured.size();
    return n;
  }
};

TEST_F(SavepointTest, CapturesPastTheLimitFailTheStatement) {
  ok("CREATE TABLE big (a int, b text)");
  ok("INSERT INTO big VALUES (1, 'some text to take room')");
  ok("INSERT INTO big VALUES (2, 'some text to take room')");
  ok("BEGIN");
  ok("SAVEPOINT s");
  // The text of the two stored rows alone is 2 x 22 = 44 characters, past a limit of 40, so the
  // copy that must be taken before the INSERT does not fit.
  session_->savepoint_capture_limit.store(40);
  auto info = info_of(run("INSERT INTO big VALUES (3, 'x')"));
  EXPECT_EQ(info.code, "54000");
  EXPECT_EQ(info.message, "out of memory for savepoints");
  EXPECT_TRUE(session_->txn_failed.load());
  // The refused capture leaves no entry behind in savepoint s.
  EXPECT_EQ(held_copies(), 0u);
  // Nothing was written: after ROLLBACK TO the table is as it was, and with
  // room enough the same statement is captured and runs.
  ok("ROLLBACK TO s");
  // The limit has to go back up before the retry, or the same INSERT would be refused again.
  session_->savepoint_capture_limit.store(PgHandler::kSavepointCaptureLimit);
  ok("INSERT INTO big VALUES (3, 'x')");
  // One savepoint and one touched table make one entry. That it is captured at all shows s
  // outlives the ROLLBACK TO above.
  EXPECT_EQ(held_copies(), 1u);
  ok("ROLLBACK TO s");
  EXPECT_EQ(held_copies(), 0u);
  ok("COMMIT");
  auto n = store_->count_matching("postgres", "big", BsonDocument{});
  ASSERT_TRUE(n);
  // Rows 1 and 2 were committed before BEGIN; row 3 was undone, so COMMIT has nothing to add.
  EXPECT_EQ(*n, 2u);
}

TEST_F(SavepointTest, OneReadServesEverySavepointAndReleaseKeepsTheOlderCopy) {
  ok("CREATE TABLE t (a int)");
  ok("BEGIN");
  ok("SAVEPOINT a");
  ok("SAVEPOINT b");
  ok("INSERT INTO t VALUES (1)");
  {
    std::lock_guard lock(session_->savepoints.mu);
    const auto& list = session_->savepoints.value;
    ASSERT_EQ(list.size(), 2u);
    // Comparing the pointers, not the contents, proves that both savepoints hold the same object
    // from a single read of the table.
    EXPECT_EQ(list[0].captured.at("t").get(), list[1].captured.at("t").get());
  }
  ok("RELEASE b");
  // Savepoint a already has a copy from before row 1. This INSERT must not replace it with a newer
  // one holding row 1, or ROLLBACK TO a would bring that row back.
  ok("INSERT INTO t VALUES (2)");
  ok("ROLLBACK TO a");
  auto rows = run("SELECT a FROM t");
  ASSERT_TRUE(rows);
  ok("COMMIT");
  auto n = store_->count_matching("postgres", "t", BsonDocument{});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  std::lock_guard lock(session_->savepoints.mu);
  EXPECT_TRUE(session_->savepoints.value.empty());
}

TEST_F(SavepointTest, RollbackToPutsBackTypeRecords) {
  ok("BEGIN");
  ok("SAVEPOINT s");
  // What CREATE TYPE ... AS ENUM captures, then writes.
  morvalen_pgplan::Statement create(morvalen_pgplan::Statement::CreateEnum{"mood", {"a"}, {}});
  // The capture has to come before the write below, since ROLLBACK TO can only put back the state
  // that was captured.
  ASSERT_TRUE(session_->capture_for_savepoints(create));
  {
    // The transaction is used under user_txn_mu, and the scope ends before ROLLBACK TO needs the
    // session again.
    std::lock_guard slot(session_->user_txn_mu);
    ASSERT_TRUE(session_->user_txn);
    auto wrote = store_->with_user_transaction(
        *session_->user_txn,
        [&]() -> std::expected<halvern::Result<void>, morvalen_storage::StorageError> {
          return session_->insert_type_doc(kEnumsCollection, "mood",
                                           BsonDocument{{"_id", "mood"}, {"labels", "a"}});
        });
    // There are two layers of failure: the outer result is the store's, the inner one comes from
    // insert_type_doc. Both must be good.
    ASSERT_TRUE(wrote && *wrote);
  }
  {
    std::lock_guard lock(session_->catalog.types.mu);
    // The uncommitted type already shows in the session's own view, so ROLLBACK TO has to clear it
    // there as well as in the store.
    EXPECT_EQ(session_->catalog.types.value.size(), 1u);
  }
  ok("ROLLBACK TO s");
  {
    std::lock_guard lock(session_->catalog.types.mu);
    EXPECT_TRUE(session_->catalog.types.value.empty());
  }
  ok("COMMIT");
  auto n = store_->count_matching("postgres", kEnumsCollection, BsonDocument{});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(SavepointTest, OutsideABlock) {
  // The keyword is both sent and expected back, so "RELEASE SAVEPOINT a" must be answered with
  // "RELEASE SAVEPOINT can only be used in transaction blocks".
  for (std::string keyword : {"SAVEPOINT", "RELEASE SAVEPOINT", "ROLLBACK TO SAVEPOINT"}) {
    auto info = info_of(run(keyword + " a"));
    EXPECT_EQ(info.code, "25P01");
    EXPECT_EQ(info.message, keyword + " can only be used in transaction blocks");
  }
}

}  // namespace
}  // namespace morvalen_pgserver
