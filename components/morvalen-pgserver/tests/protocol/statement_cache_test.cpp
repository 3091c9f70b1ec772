// An Execute's rows against the columns its statement was described with:
// the table is made again after the description, as another session may
// do between Describe and Execute, and the answer the plan that ran gives
// must match the description or fail with 0A000 before a row goes out.
#include <gtest/gtest.h>

#include <string>

#include "../session_fixture.h"
#include "../test_support.h"
#include "morvalen_pgserver/lib.h"
#include "protocol/portal_statement.h"

namespace morvalen_pgserver {
namespace {

class ExecutedColumnsTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    ok("CREATE TABLE t (id int PRIMARY KEY, v int)");
    ok("INSERT INTO t VALUES (1, 10)");
  }

  StoredStatement statement(std::string text) {
    StoredStatement st;
    st.statement.text = std::move(text);
    return st;
  }

  // Describes the statement as Describe does, fixing its columns.
  void describe(const StoredStatement& st) {
    session_->install_user_types();
    auto fields = describe_fields(*session_, st.statement.text, {});
    ASSERT_TRUE(fields) << info_of(fields).message;
    auto noted = note_result_columns(*session_, st, *fields, planning_context(*session_));
    ASSERT_TRUE(noted) << info_of(noted).message;
  }

  // Runs the statement's text now and checks its answer's columns.
  halvern::Result<void> execute_and_check(const StoredStatement& st) {
    auto ran = run(st.statement.text);
    EXPECT_TRUE(ran) << info_of(ran).message;
    if (!ran || ran->empty()) return {};
    return check_executed_columns(*session_, st, ran->front());
  }
};

TEST_F(ExecutedColumnsTest, RowsOfAnotherShapeThanDescribedFail) {
  struct Case {
    const char* text;
    const char* redefinition;  // run between the description and the rows
    bool same;
  } cases[] = {
      {"SELECT * FROM t", "CREATE TABLE t (id int PRIMARY KEY, v int)", true},
      {"SELECT * FROM t", "CREATE TABLE t (id int PRIMARY KEY, v int, w int)", false},
      {"SELECT * FROM t", "CREATE TABLE t (id int PRIMARY KEY)", false},
      {"SELECT * FROM t", "CREATE TABLE t (id int PRIMARY KEY, v text)", false},
      {"SELECT * FROM t", "CREATE TABLE t (id int PRIMARY KEY, w int)", false},
      {"SELECT * FROM t", "CREATE TABLE t (id int PRIMARY KEY, v numeric(5,1))", false},
      // Columns named in the text keep their shape whatever else changes.
      {"SELECT id, v FROM t WHERE id = 1", "CREATE TABLE t (id int PRIMARY KEY, v int, w int)",
       true},
      {"SELECT count(*) FROM t", "CREATE TABLE t (id int PRIMARY KEY, w text)", true},
      {"INSERT INTO t VALUES (2, 20) RETURNING *",
       "CREATE TABLE t (id int PRIMARY KEY, v int, w int)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.redefinition);
    ok("DROP TABLE IF EXISTS t");
    ok("CREATE TABLE t (id int PRIMARY KEY, v int)");
    auto st = statement(c.text);
    describe(st);
    ok("DROP TABLE t");
    ok(c.redefinition);
    auto checked = execute_and_check(st);
    if (c.same) {
      EXPECT_TRUE(checked) << info_of(checked).message;
    } else {
      const auto info = info_of(checked);
      EXPECT_EQ(info.code, "0A000");
      EXPECT_EQ(info.message, "cached plan must not change result type");
    }
    ok("ROLLBACK");
  }
}

TEST_F(ExecutedColumnsTest, NothingDescribedOrNoColumnsPasses) {
  // Never described: no description went out for the rows to contradict.
  auto undescribed = statement("SELECT * FROM t");
  ok("DROP TABLE t");
  ok("CREATE TABLE t (id int PRIMARY KEY, v int, w int)");
  auto checked = execute_and_check(undescribed);
  EXPECT_TRUE(checked) << info_of(checked).message;

  // Described as returning no rows: its answer carries no columns.
  auto update = statement("UPDATE t SET v = 1");
  describe(update);
  ok("DROP TABLE t");
  ok("CREATE TABLE t (id int PRIMARY KEY, v int)");
  checked = execute_and_check(update);
  EXPECT_TRUE(checked) << info_of(checked).message;
}

// The context a statement's kept typing and descriptions are made under
// names the session user and the settings that name things, so that a
// change of either keeps nothing across it, while an unrelated setting
// keeps what was made.
TEST_F(ExecutedColumnsTest, PlanningContextFollowsUserAndNamingSettings) {
  struct Case {
    const char* change;  // a statement, or "user NAME" for a new session user
    bool same;           // the context equals the one before the change
  } cases[] = {
      {"SET work_mem = '8MB'", true},
      {"SET search_path = other, public", false},
      {"SET search_path = other, public", true},
      {"user alice", false},
      {"user alice", true},
      {"SET client_encoding = 'LATIN1'", false},
      {"SET work_mem = '16MB'", true},
      {"user postgres", false},
      {"RESET search_path", false},
      {"RESET client_encoding", false},
  };
  auto before = planning_context(*session_);
  ASSERT_TRUE(before);
  const auto first = *before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string change = c.change;
    if (change.starts_with("user "))
      session_->set_session_user(change.substr(5));
    else
      ok(change);
    auto now = planning_context(*session_);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now == *before, c.same);
    before = now;
  }
  // Back where it began: the same names make the same context.
  EXPECT_EQ(*before, first);
}

}  // namespace
}  // namespace morvalen_pgserver
