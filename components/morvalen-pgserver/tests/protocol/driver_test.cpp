// The per-statement driver over a real store, without a socket: trimming,
// planning errors, the failed-transaction rule, marking statements failed,
// DECLARE CURSOR's refusals, the catalog generation, planner warnings and
// the backend's activity.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "morvalen_pgplan/registry.h"
#include "morvalen_pgserver/catalog_cache.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/storage.h"
#include "../session_fixture.h"
#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

using testing::info_of;
using Responses = PgHandler::Responses;

class DriverTest : public testing::SessionFixture {
 protected:
  std::string code_of(std::string text) { return info_of(run(std::move(text))).code; }
};

TEST_F(DriverTest, EmptyStatementsAndTrimming) {
  for (const char* text : {"", "  ", " ;; ; ", "\n;\t"}) {
    SCOPED_TRACE(text);
    auto r = run(text);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_NE(r->front().get<halvern::api::results::EmptyQuery>(), nullptr);
    EXPECT_EQ(session_->backend()->activity().state, "idle");
  }
  // Trailing semicolons go before planning: a syntax error would be 42601.
  EXPECT_TRUE(run("  SHOW TimeZone;;  "));
}

TEST_F(DriverTest, MissingTableCarriesItsPosition) {
  auto info = info_of(run("SELECT * FROM t"));
  EXPECT_EQ(info.code, "42P01");
  EXPECT_EQ(info.position, "15");
  EXPECT_EQ(session_->backend()->activity().query, "SELECT * FROM t");
  EXPECT_EQ(session_->backend()->activity().state, "idle");
}

TEST_F(DriverTest, TerminationRefusesBeforeAnything) {
  session_->backend()->terminate_requested.store(true);
  auto info = info_of(run("SELECT * FROM t"));
  EXPECT_EQ(info.severity, "FATAL");
  EXPECT_EQ(info.code, "57P01");
  EXPECT_EQ(session_->backend()->activity().query, "");
}

TEST_F(DriverTest, FailedTransactionRule) {
  struct Case {
    const char* sql;
    const char* code;  // what the statement answers; "" when it is let through
  } cases[] = {
      {"SELEC 1", "42601"},
      {"SELECT * FROM missing", "25P02"},
      {"SHOW TimeZone", "25P02"},
      {"SAVEPOINT a", "25P02"},
      {"RELEASE SAVEPOINT a", "25P02"},
      {"BEGIN", "25P02"},
      {"DECLARE c CURSOR FOR SELECT 1", "25P02"},
      {"COMMIT", ""},
      {"ROLLBACK", ""},
      {"ROLLBACK TO SAVEPOINT a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    session_->in_transaction.store(true);
    session_->txn_failed.store(true);
    auto r = run(c.sql);
    const std::string code = r ? "" : info_of(r).code;
    if (*c.code != '\0') {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(session_->backend()->activity().state, "idle in transaction (aborted)");
    } else {
      EXPECT_NE(code, "25P02");
    }
  }
}

TEST_F(DriverTest, FailuresMarkTheBlockAndTheGroup) {
  session_->in_transaction.store(true);
  session_->extended_group.store(true);
  EXPECT_EQ(code_of("SELECT * FROM missing"), "42P01");
  EXPECT_TRUE(session_->txn_failed.load());
  EXPECT_TRUE(session_->extended_group_failed.load());
  EXPECT_EQ(session_->backend()->activity().state, "idle in transaction (aborted)");
}

TEST_F(DriverTest, DeclareCursorOutsideABlock) {
  auto info = info_of(run("DECLARE c CURSOR FOR SELECT 1"));
  EXPECT_EQ(info.code, "25P01");
  EXPECT_EQ(info.message, "DECLARE CURSOR can only be used in transaction blocks");

  // Inside a block a failed DECLARE leaves the block usable.
  session_->in_transaction.store(true);
  EXPECT_FALSE(run("DECLARE c CURSOR FOR SELECT * FROM missing"));
  EXPECT_TRUE(session_->txn_failed.load());  // planning failed: marked
  session_->txn_failed.store(false);
  auto over_write = run("DECLARE c CURSOR FOR SELECT 1");
  EXPECT_FALSE(session_->txn_failed.load());
  if (!over_write) {
    EXPECT_NE(info_of(over_write).code, "25P01");
  }
  // No capture is left running for later statements to fill.
  std::lock_guard lock(session_->cursor_capture->mu);
  EXPECT_FALSE(session_->cursor_capture->value.has_value());
}

TEST_F(DriverTest, CancelMarksAreTakenAtTheNextStatement) {
  session_->in_transaction.store(true);
  session_->backend()->cancel_requested.store(true);
  session_->backend()->cancel_hit_stream.store(true);
  (void)run("SHOW TimeZone");
  EXPECT_FALSE(session_->backend()->cancel_requested.load());
  EXPECT_FALSE(session_->backend()->cancel_hit_stream.load());
  EXPECT_TRUE(session_->txn_failed.load());
}

TEST_F(DriverTest, CatalogGenerationMovesWhateverTheOutcome) {
  auto& cache = catalog_cache::cache();
  auto moves = [&](const char* sql) {
    SCOPED_TRACE(sql);
    const uint64_t before = cache.generation();
    (void)run(sql);
    EXPECT_GT(cache.generation(), before);
  };
  for (const char* sql : {"CREATE TABLE t (a int)", "CREATE TABLE t (a int)"}) moves(sql);
  // A block that changed definitions moves it again when it ends.
  (void)run("BEGIN");
  for (const char* sql : {"CREATE TABLE u (a int)", "COMMIT"}) moves(sql);
  // Neither a planning failure nor a statement that changes no definition
  // moves it, nor a transaction that changed none.
  for (const char* sql : {"SELECT * FROM missing", "SHOW TimeZone", "BEGIN", "SELECT * FROM t",
                          "COMMIT", "BEGIN", "ROLLBACK"}) {
    SCOPED_TRACE(sql);
    const uint64_t before = cache.generation();
    (void)run(sql);
    EXPECT_EQ(cache.generation(), before);
  }
}

TEST_F(DriverTest, PlannerWarningsBecomeWarnings) {
  morvalen_pgplan::add_plan_warning("01000", "first");
  morvalen_pgplan::add_plan_warning("0L000", "second");
  session_->collect_planner_warnings();
  auto notices = session_->take_notices();
  ASSERT_EQ(notices.size(), 2u);
  auto* first = std::get_if<halvern::messages::response::NoticeResponse>(&notices[0].kind);
  ASSERT_NE(first, nullptr);
  std::string severity, code, message;
  for (const auto& [type, text] : first->fields) {
    if (type == 'S') severity = text;
    if (type == 'C') code = text;
    if (type == 'M') message = text;
  }
  EXPECT_EQ(severity, "WARNING");
  EXPECT_EQ(code, "01000");
  EXPECT_EQ(message, "first");
  EXPECT_TRUE(morvalen_pgplan::take_plan_warnings().empty());
}

// Rows are pulled after the statement, here on the test's own thread while
// the statement ran on a pool thread: a cast to a session type per row must
// still see the session's types, and a thread whose lists are another
// session's keeps them afterwards.
TEST_F(DriverTest, RowsPulledElsewhereCastWithTheStatementsTypes) {
  ok("CREATE TYPE mood AS ENUM ('sad', 'ok')");
  ok("CREATE TABLE mt (id int primary key, m mood)");
  ok("INSERT INTO mt VALUES (1, 'ok'), (2, 'sad')");
  auto r = run("SELECT m::text::mood FROM mt ORDER BY id");
  ASSERT_TRUE(r) << info_of(r).message;
  morvalen_pgplan::set_user_types({{"other", 1, {"x"}}});
  auto* q = r->front().get<halvern::api::results::QueryResponse>();
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(q->rows);
  size_t n = 0;
  while (auto row = q->rows->next()) {
    ASSERT_TRUE(*row) << row->error().user_info()->message;
    ++n;
  }
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(morvalen_pgplan::user_type_oid("other"), std::optional<int64_t>(1));
  morvalen_pgplan::clear_registries();
}

// A batch puts the statement's types in place once for all its rows and
// gives the thread its own lists back after; a cancel that comes between
// two pulls stops the next batch before its first row.
TEST_F(DriverTest, RowBatchesCastWithTheStatementsTypesAndStopAtACancel) {
  ok("CREATE TYPE mood AS ENUM ('sad', 'ok')");
  ok("CREATE TABLE mt (id int primary key, m mood)");
  ok("INSERT INTO mt SELECT g, 'ok' FROM generate_series(1, 10) g");
  struct Case {
    size_t first_batch;  // rows asked for by the first batch
    bool cancel_after_first;
    size_t rows;         // rows received in all
    bool ends_canceled;
  };
  const Case cases[] = {{4, false, 10, false}, {10, false, 10, false}, {64, false, 10, false},
                        {3, true, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_batch << (c.cancel_after_first ? " cancel" : ""));
    auto r = run("SELECT m::text::mood FROM mt ORDER BY id");
    ASSERT_TRUE(r) << info_of(r).message;
    morvalen_pgplan::set_user_types({{"other", 1, {"x"}}});
    auto* q = r->front().get<halvern::api::results::QueryResponse>();
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(q->rows);
    std::vector<halvern::Result<halvern::messages::data::DataRow>> taken;
    bool spent = q->rows->next_batch(taken, c.first_batch);
    EXPECT_EQ(spent, c.first_batch > 10);
    EXPECT_EQ(morvalen_pgplan::user_type_oid("other"), std::optional<int64_t>(1));
    if (c.cancel_after_first) session_->backend()->cancel_requested.store(true);
    while (!spent) spent = q->rows->next_batch(taken, 4);
    size_t rows = 0;
    for (const auto& item : taken) {
      if (!item) break;
      ++rows;
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(!taken.back().has_value(), c.ends_canceled);
    if (c.ends_canceled) EXPECT_EQ(info_of(taken.back()).code, "57014");
    EXPECT_EQ(morvalen_pgplan::user_type_oid("other"), std::optional<int64_t>(1));
    session_->backend()->cancel_requested.store(false);
    session_->backend()->cancel_hit_stream.store(false);
    morvalen_pgplan::clear_registries();
  }
}

// Rows pulled as they go out inside the open block run in its transaction
// (they see its own writes), and a cancel between two batches stops them
// with 57014 and fails the block; a stream whose block has ended gives an
// error instead of rows.
TEST_F(DriverTest, RowsPulledInsideTheBlockSeeItAndACancelFailsIt) {
  ok("CREATE TABLE mt (id int primary key)");
  ok("INSERT INTO mt SELECT g FROM generate_series(1, 10) g");
  auto pulled_later = [&](const char* sql) {
    session_->results_sent_at_once.store(true);
    auto r = run(sql);
    session_->results_sent_at_once.store(false);
    return r;
  };
  ok("BEGIN");
  ok("INSERT INTO mt VALUES (11)");
  auto r = pulled_later("SELECT id FROM mt ORDER BY id");
  ASSERT_TRUE(r) << info_of(r).message;
  auto* q = r->front().get<halvern::api::results::QueryResponse>();
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(q->rows);
  std::vector<halvern::Result<halvern::messages::data::DataRow>> taken;
  EXPECT_FALSE(q->rows->next_batch(taken, 3));
  session_->backend()->cancel_requested.store(true);
  EXPECT_TRUE(q->rows->next_batch(taken, 4));
  session_->backend()->cancel_requested.store(false);
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_TRUE(taken[2].has_value());
  EXPECT_EQ(info_of(taken.back()).code, "57014");
  EXPECT_TRUE(q->rows->next_batch(taken, 4));  // ended: nothing more
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(code_of("SELECT 1"), "25P02");
  ok("ROLLBACK");

  // All eleven rows when nothing stops them, then none once the block ended.
  ok("BEGIN");
  ok("INSERT INTO mt VALUES (11)");
  r = pulled_later("SELECT id FROM mt ORDER BY id");
  ASSERT_TRUE(r) << info_of(r).message;
  q = r->front().get<halvern::api::results::QueryResponse>();
  ASSERT_NE(q, nullptr);
  taken.clear();
  while (!q->rows->next_batch(taken, 4)) {
  }
  EXPECT_EQ(taken.size(), 11u);
  for (const auto& row : taken) EXPECT_TRUE(row.has_value());
  r = pulled_later("SELECT id FROM mt ORDER BY id");
  ASSERT_TRUE(r) << info_of(r).message;
  q = r->front().get<halvern::api::results::QueryResponse>();
  ASSERT_NE(q, nullptr);
  ok("ROLLBACK");
  auto after = q->rows->next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  EXPECT_FALSE(q->rows->next());
  session_->backend()->cancel_hit_stream.store(false);
}

}  // namespace
}  // namespace morvalen_pgserver
