// A session keeps the table cursors released on it and hands them back on
// its next open of the same table with the same configuration.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_wt/connection.h"
#include "morvalen_wt/cursor.h"
#include "morvalen_wt/session.h"
#include "test_support.h"

namespace morvalen_wt {
namespace {

using testing::TempDir;

class KeptCursorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_.path(), "create,cache_size=64M,log=(enabled=true)");
    ASSERT_TRUE(conn) << conn.error().text();
    conn_ = *conn;
    session_.emplace(open_session());
    ASSERT_TRUE(session_->create("table:t", "key_format=q,value_format=q"));
    Cursor c = cursor(*session_, "table:t");
    for (int64_t k = 1; k <= 3; ++k) {
      c.set_key_q(k);
      c.set_value_q(k * 10);
      ASSERT_TRUE(c.insert());
    }
  }
  void TearDown() override {
    session_.reset();
    conn_.reset();
  }

  Session open_session() {
    auto s = conn_->open_session();
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  }
  static Cursor cursor(Session& s, const std::string& uri,
                       std::optional<std::string_view> config = {}) {
    auto c = s.open_cursor(uri, config);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : Cursor();
  }

  TempDir dir_;
  std::shared_ptr<Connection> conn_;
  std::optional<Session> session_;
};

// A cursor released while resting on a record comes back unpositioned:
// a walk starts at the first record, not after the one it rested on.
TEST_F(KeptCursorsTest, ReopenedCursorStartsUnpositioned) {
  for (int round = 0; round < 3; ++round) {
    Cursor c = cursor(*session_, "table:t");
    EXPECT_EQ(c.next(), true);
    EXPECT_EQ(c.get_key_q(), 1) << "round " << round;
    c.set_key_q(2);
    ASSERT_TRUE(c.search());
  }
}

// Cursors opened with different configurations are never handed out for
// one another: an overwrite=false cursor refuses a present key, a default
// one replaces it, and a raw one hands over packed bytes.
TEST_F(KeptCursorsTest, ConfigurationsAreKeptApart) {
  for (int round = 0; round < 2; ++round) {
    {
      Cursor strict = cursor(*session_, "table:t", "overwrite=false");
      strict.set_key_q(1);
      strict.set_value_q(11);
      auto r = strict.insert();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, kDuplicateKey);
    }
    {
      Cursor plain = cursor(*session_, "table:t");
      plain.set_key_q(1);
      plain.set_value_q(12 + round);
      EXPECT_TRUE(plain.insert());
    }
    {
      Cursor raw = cursor(*session_, "table:t", "raw");
      EXPECT_EQ(raw.next(), true);
      auto key = raw.view_key_raw();
      ASSERT_TRUE(key);
      EXPECT_EQ(key->size(), 1u);  // the packed 1
    }
    Cursor typed = cursor(*session_, "table:t");
    typed.set_key_q(1);
    ASSERT_TRUE(typed.search());
    EXPECT_EQ(typed.get_value_q(), 12 + round);
  }
}

// Two cursors of one table open at once are two cursors, and both come
// back to later opens.
TEST_F(KeptCursorsTest, CursorsOpenTogetherStayApart) {
  for (int round = 0; round < 2; ++round) {
    Cursor a = cursor(*session_, "table:t");
    Cursor b = cursor(*session_, "table:t");
    a.set_key_q(1);
    ASSERT_TRUE(a.search());
    b.set_key_q(3);
    ASSERT_TRUE(b.search());
    EXPECT_EQ(a.get_value_q(), 10);
    EXPECT_EQ(b.get_value_q(), 30);
  }
}

// More tables than a session keeps cursors of: the longest unused are
// closed, and every table still opens and reads right, round after round.
TEST_F(KeptCursorsTest, ManyTablesCycle) {
  constexpr int kTables = 24;
  for (int i = 0; i < kTables; ++i) {
    const std::string uri = "table:many" + std::to_string(i);
    ASSERT_TRUE(session_->create(uri, "key_format=q,value_format=q"));
    Cursor c = cursor(*session_, uri);
    c.set_key_q(i);
    c.set_value_q(i * 100);
    ASSERT_TRUE(c.insert());
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kTables; ++i) {
      Cursor c = cursor(*session_, "table:many" + std::to_string(i));
      c.set_key_q(i);
      ASSERT_TRUE(c.search()) << "table " << i << " round " << round;
      EXPECT_EQ(c.get_value_q(), i * 100);
    }
  }
}

// A cursor released after its session was moved goes back to that
// session, whose later opens take it.
TEST_F(KeptCursorsTest, SessionMovedWhileCursorOpen) {
  Cursor c = cursor(*session_, "table:t");
  Session moved = std::move(*session_);
  session_.reset();
  c.set_key_q(3);
  ASSERT_TRUE(c.search());
  c = Cursor();
  Cursor again = cursor(moved, "table:t");
  EXPECT_EQ(again.next(), true);
  EXPECT_EQ(again.get_key_q(), 1);
}

// Only table cursors are kept: a backup cursor ends when released, so
// another session can start a backup next.
TEST_F(KeptCursorsTest, BackupCursorEndsWhenReleased) {
  ASSERT_TRUE(session_->checkpoint());
  { Cursor backup = cursor(*session_, "backup:"); }
  Session other = open_session();
  auto second = other.open_cursor("backup:");
  EXPECT_TRUE(second) << second.error().text();
}

// A bulk cursor ends its load when released: the table then opens for
// plain use and holds what was loaded.
TEST_F(KeptCursorsTest, BulkCursorEndsWhenReleased) {
  ASSERT_TRUE(session_->create("table:bulk", "key_format=q,value_format=q"));
  {
    Cursor load = cursor(*session_, "table:bulk", "bulk");
    load.set_key_q(7);
    load.set_value_q(70);
    ASSERT_TRUE(load.insert());
  }
  Cursor c = cursor(*session_, "table:bulk");
  c.set_key_q(7);
  ASSERT_TRUE(c.search());
  EXPECT_EQ(c.get_value_q(), 70);
}

}  // namespace
}  // namespace morvalen_wt
