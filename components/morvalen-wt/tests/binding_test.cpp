#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "morvalen_wt/connection.h"
#include "morvalen_wt/cursor.h"
#include "morvalen_wt/session.h"
#include "session_events.h"
#include "test_support.h"

namespace morvalen_wt {
namespace {

using testing::TempDir;
using Pair = std::pair<std::string, std::string>;
using Triple = std::tuple<std::string, std::string, std::string>;
using TextsAndInt = std::tuple<std::string, std::string, int64_t>;

constexpr const char* kConfig = "create,cache_size=64M,log=(enabled=true)";

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_.path(), kConfig);
    ASSERT_TRUE(conn) << conn.error().text();
    conn_ = *conn;
    auto session = conn_->open_session();
    ASSERT_TRUE(session) << session.error().text();
    session_.emplace(std::move(*session));
  }
  void TearDown() override {
    session_.reset();
    conn_.reset();
  }

  Cursor cursor(const char* uri, std::optional<std::string_view> config = {}) {
    auto c = session_->open_cursor(uri, config);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : Cursor();
  }

  TempDir dir_;
  std::shared_ptr<Connection> conn_;
  std::optional<Session> session_;
};

TEST_F(BindingTest, SearchMissingKeyIsNotFound) {
  ASSERT_TRUE(session_->create("table:t", "key_format=S,value_format=u"));
  Cursor c = cursor("table:t");
  c.set_key_s("absent");
  auto r = c.search();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kNotFound);
  EXPECT_EQ(r.error().message, "WT_NOTFOUND: item not found");
}

TEST_F(BindingTest, NextAndPrevReportTheEndAsFalse) {
  ASSERT_TRUE(session_->create("table:t", "key_format=q,value_format=q"));
  Cursor c = cursor("table:t");
  EXPECT_EQ(c.next(), false);
  for (int64_t k = 1; k <= 2; ++k) {
    c.set_key_q(k);
    c.set_value_q(k * 10);
    ASSERT_TRUE(c.insert());
  }
  ASSERT_TRUE(c.reset());
  EXPECT_EQ(c.next(), true);
  EXPECT_EQ(c.get_key_q(), 1);
  EXPECT_EQ(c.next(), true);
  EXPECT_EQ(c.get_value_q(), 20);
  EXPECT_EQ(c.next(), false);
  EXPECT_EQ(c.prev(), true);
  EXPECT_EQ(c.get_key_q(), 2);
}

// Every packed format the store uses round-trips through its setter and
// getter, including texts that need copies kept beyond the setter call.
TEST_F(BindingTest, PackedFormatsRoundTrip) {
  const std::string bytes("b\0y\xfftes", 8);
  ASSERT_TRUE(session_->create("table:s", "key_format=S,value_format=u"));
  ASSERT_TRUE(session_->create("table:ss", "key_format=SS,value_format=q"));
  ASSERT_TRUE(session_->create("table:sss", "key_format=SSS,value_format=u"));
  ASSERT_TRUE(session_->create("table:ssq", "key_format=SSq,value_format=u"));
  ASSERT_TRUE(session_->create("table:ssu", "key_format=SSu,value_format=q"));
  ASSERT_TRUE(session_->create("table:sssu", "key_format=SSSu,value_format=q"));
  {
    Cursor c = cursor("table:s");
    c.set_key_s(std::string(40, 'k'));  // beyond the small-string buffer
    c.set_value_u(bytes);
    ASSERT_TRUE(c.insert());
    ASSERT_TRUE(c.reset());
    ASSERT_EQ(c.next(), true);
    EXPECT_EQ(c.get_key_s(), std::string(40, 'k'));
    EXPECT_EQ(c.get_value_u(), bytes);
  }
  {
    Cursor c = cursor("table:ss");
    c.set_key_ss("db", "coll");
    c.set_value_q(-7);
    ASSERT_TRUE(c.insert());
    ASSERT_TRUE(c.reset());
    ASSERT_EQ(c.next(), true);
    EXPECT_EQ(c.get_key_ss(), Pair("db", "coll"));
    EXPECT_EQ(c.get_value_q(), -7);
  }
  {
    Cursor c = cursor("table:sss");
    c.set_key_sss("a", "b", "c");
    c.set_value_u("");
    ASSERT_TRUE(c.insert());
    ASSERT_TRUE(c.reset());
    ASSERT_EQ(c.next(), true);
    EXPECT_EQ(c.get_key_sss(), Triple("a", "b", "c"));
    EXPECT_EQ(c.get_value_u(), "");
  }
  {
    Cursor c = cursor("table:ssq");
    c.set_key_ssq("a", "b", INT64_MIN);
    c.set_value_u(bytes);
    ASSERT_TRUE(c.insert());
    ASSERT_TRUE(c.reset());
    ASSERT_EQ(c.next(), true);
    EXPECT_EQ(c.get_key_ssq(), TextsAndInt("a", "b", INT64_MIN));
  }
  {
    Cursor c = cursor("table:ssu");
    c.set_key_ssu("a", "b", bytes);
    c.set_value_q(1);
    ASSERT_TRUE(c.insert());
    ASSERT_TRUE(c.reset());
    ASSERT_EQ(c.next(), true);
    EXPECT_EQ(c.get_key_ssu(), Triple("a", "b", bytes));
  }
  {
    Cursor c = cursor("table:sssu");
    c.set_key_sssu("a", "b", "c", bytes);
    c.set_value_q(1);
    ASSERT_TRUE(c.insert());
    ASSERT_TRUE(c.reset());
    ASSERT_EQ(c.next(), true);
    auto key = c.get_key_sssu();
    ASSERT_TRUE(key);
    EXPECT_EQ(std::get<3>(*key), bytes);
  }
  // The engine's own metadata carries each table's configuration as text.
  Cursor meta = cursor("metadata:");
  meta.set_key_s("table:ssq");
  ASSERT_TRUE(meta.search());
  auto cfg = meta.get_value_s();
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->find("key_format=SSq"), std::string::npos);
}

// The key views read the bytes the engine holds for the cursor in place:
// they must give what get_key gives, on a positioned cursor, on a key only
// set, and fail as it does when the cursor holds no key.
TEST_F(BindingTest, KeyViewsAgreeWithGetKey) {
  using Quad = std::tuple<std::string, std::string, std::string, std::string>;
  ASSERT_TRUE(session_->create("table:sssu", "key_format=SSSu,value_format=q"));
  const std::vector<Quad> rows = {
      {"a", "b", "c", ""},
      {"a", "b", "c", std::string("\0\0x\0", 4)},
      {"db", "", "index", "entry"},
      {"db", "coll", "i", std::string(300, '\xff')},
  };
  {
    Cursor c = cursor("table:sssu");
    for (const auto& [a, b, i, u] : rows) {
      c.set_key_sssu(a, b, i, u);
      c.set_value_q(1);
      ASSERT_TRUE(c.insert());
    }
  }
  auto as_quad = [](const auto& view) {
    return Quad(std::string(std::get<0>(view)), std::string(std::get<1>(view)),
                std::string(std::get<2>(view)), std::string(std::get<3>(view)));
  };
  Cursor c = cursor("table:sssu");
  Cursor raw = cursor("table:sssu", "raw");
  std::vector<Quad> seen;
  for (bool more = c.next().value_or(false); more; more = c.next().value_or(false)) {
    auto view = c.view_key_sssu();
    auto got = c.get_key_sssu();
    ASSERT_TRUE(view && got);
    EXPECT_EQ(as_quad(*view), *got);
    seen.push_back(*got);
    // The raw cursor on the same row views the packed bytes it is given.
    ASSERT_EQ(raw.next(), true);
    auto packed = raw.view_key_raw();
    ASSERT_TRUE(packed);
    std::string expect;
    for (const std::string& text : {std::get<0>(*got), std::get<1>(*got), std::get<2>(*got)}) {
      expect.append(text).push_back('\0');
    }
    expect.append(std::get<3>(*got));
    EXPECT_EQ(*packed, expect);
  }
  std::vector<Quad> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(seen, sorted);
  // A key set and not yet used reads back as set.
  ASSERT_TRUE(c.reset());
  c.set_key_sssu("x", "y", "z", "w");
  auto set = c.view_key_sssu();
  ASSERT_TRUE(set);
  EXPECT_EQ(as_quad(*set), Quad("x", "y", "z", "w"));
  // No key: both fail alike.
  ASSERT_TRUE(c.reset());
  ASSERT_TRUE(raw.reset());
  EXPECT_FALSE(c.view_key_sssu());
  EXPECT_FALSE(c.get_key_sssu());
  EXPECT_FALSE(raw.view_key_raw());

  // Values of a u column read in place as well.
  ASSERT_TRUE(session_->create("table:su", "key_format=S,value_format=u"));
  const std::vector<std::string> values = {"", std::string("\0v\0", 3), std::string(500, 'x')};
  {
    Cursor w = cursor("table:su");
    for (size_t i = 0; i < values.size(); ++i) {
      w.set_key_s("k" + std::to_string(i));
      w.set_value_u(values[i]);
      ASSERT_TRUE(w.insert());
    }
  }
  for (const char* config : {"", "raw"}) {
    Cursor v = cursor("table:su", config[0] == '\0' ? std::nullopt : std::optional(config));
    for (const std::string& want : values) {
      ASSERT_EQ(v.next(), true);
      auto view = v.view_value_u();
      ASSERT_TRUE(view) << config;
      EXPECT_EQ(*view, want) << config;
      EXPECT_EQ(v.get_value_u(), want) << config;
    }
    ASSERT_TRUE(v.reset());
    EXPECT_FALSE(v.view_value_u()) << config;
    EXPECT_FALSE(v.get_value_u()) << config;
  }
}

TEST_F(BindingTest, SecondKeyReplacesTheFirst) {
  ASSERT_TRUE(session_->create("table:t", "key_format=SS,value_format=q"));
  Cursor c = cursor("table:t");
  c.set_key_ss(std::string(64, 'x'), std::string(64, 'y'));
  c.set_key_ss("second", "key");
  c.set_value_q(5);
  ASSERT_TRUE(c.insert());
  ASSERT_TRUE(c.reset());
  ASSERT_EQ(c.next(), true);
  EXPECT_EQ(c.get_key_ss(), Pair("second", "key"));
  EXPECT_EQ(c.next(), false);
}

TEST_F(BindingTest, OverwriteFalseRefusesAnExistingKey) {
  ASSERT_TRUE(session_->create("table:t", "key_format=S,value_format=q"));
  Cursor plain = cursor("table:t");
  plain.set_key_s("k");
  plain.set_value_q(1);
  ASSERT_TRUE(plain.insert());
  plain.set_key_s("k");
  plain.set_value_q(2);
  ASSERT_TRUE(plain.insert());  // replaces

  Cursor strict = cursor("table:t", "overwrite=false");
  strict.set_key_s("k");
  strict.set_value_q(3);
  auto r = strict.insert();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kDuplicateKey);
  plain.set_key_s("k");
  ASSERT_TRUE(plain.search());
  EXPECT_EQ(plain.get_value_q(), 2);
}

TEST_F(BindingTest, SeekAtOrAfter) {
  ASSERT_TRUE(session_->create("table:t", "key_format=q,value_format=q"));
  Cursor c = cursor("table:t");
  c.set_key_q(5);
  EXPECT_EQ(c.seek_at_or_after(), false);  // empty table
  for (int64_t k : {10, 20}) {
    c.set_key_q(k);
    c.set_value_q(k);
    ASSERT_TRUE(c.insert());
  }
  // (sought key, key under the cursor; 0 when nothing is at or after it)
  for (auto [sought, expected] :
       {std::pair<int64_t, int64_t>{5, 10}, {10, 10}, {15, 20}, {20, 20}, {25, 0}}) {
    c.set_key_q(sought);
    auto found = c.seek_at_or_after();
    ASSERT_TRUE(found) << sought;
    EXPECT_EQ(*found, expected != 0) << sought;
    if (expected != 0) {
      EXPECT_EQ(c.get_key_q(), expected) << sought;
    }
  }
}

TEST_F(BindingTest, SearchNearAndRemove) {
  ASSERT_TRUE(session_->create("table:t", "key_format=q,value_format=q"));
  Cursor c = cursor("table:t");
  for (int64_t k : {10, 20}) {
    c.set_key_q(k);
    c.set_value_q(k);
    ASSERT_TRUE(c.insert());
  }
  c.set_key_q(20);
  EXPECT_EQ(c.search_near(), 0);
  c.set_key_q(15);
  auto dir = c.search_near();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir < 0 ? 10 : 20, c.get_key_q());
  c.set_key_q(10);
  ASSERT_TRUE(c.remove());
  c.set_key_q(10);
  EXPECT_EQ(c.search().error().code, kNotFound);
  c.set_key_q(20);
  c.set_value_q(21);
  ASSERT_TRUE(c.update());
  c.set_key_q(20);
  ASSERT_TRUE(c.search());
  EXPECT_EQ(c.get_value_q(), 21);
}

// A range removal takes the records from the start key through the stop
// key, whether or not either is held; a rolled-back one takes nothing, and
// a committed one stays done once the engine is closed and opened again.
TEST_F(BindingTest, TruncateRangeRemovesInclusiveRanges) {
  ASSERT_TRUE(session_->create("table:t", "key_format=q,value_format=q"));
  ASSERT_TRUE(session_->create("table:empty", "key_format=q,value_format=q"));
  auto keys_of = [&](const char* uri) {
    std::vector<int64_t> out;
    Cursor c = cursor(uri);
    for (auto more = c.next(); more && *more; more = c.next()) out.push_back(*c.get_key_q());
    return out;
  };
  auto truncate = [&](const char* uri, int64_t lo, int64_t hi) {
    Cursor start = cursor(uri), stop = cursor(uri);
    start.set_key_q(lo);
    stop.set_key_q(hi);
    return session_->truncate_range(start, stop);
  };
  {
    Cursor c = cursor("table:t");
    for (int64_t k = 10; k <= 100; k += 10) {
      c.set_key_q(k);
      c.set_value_q(k);
      ASSERT_TRUE(c.insert());
    }
  }
  ASSERT_TRUE(truncate("table:empty", 1, 5));
  EXPECT_TRUE(keys_of("table:empty").empty());

  struct Case {
    int64_t lo, hi;
    std::vector<int64_t> left;
  };
  const Case cases[] = {
      {11, 19, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},  // nothing inside
      {15, 35, {10, 40, 50, 60, 70, 80, 90, 100}},          // neither bound held
      {40, 40, {10, 50, 60, 70, 80, 90, 100}},              // one held key
      {95, 200, {10, 50, 60, 70, 80, 90}},                  // past the last
      {-5, 10, {50, 60, 70, 80, 90}},                       // before the first
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(truncate("table:t", c.lo, c.hi)) << c.lo << ".." << c.hi;
    EXPECT_EQ(keys_of("table:t"), c.left) << c.lo << ".." << c.hi;
  }

  ASSERT_TRUE(session_->begin_transaction());
  ASSERT_TRUE(truncate("table:t", 50, 70));
  ASSERT_TRUE(session_->rollback_transaction());
  EXPECT_EQ(keys_of("table:t"), (std::vector<int64_t>{50, 60, 70, 80, 90}));
  ASSERT_TRUE(session_->begin_transaction());
  ASSERT_TRUE(truncate("table:t", 50, 70));
  ASSERT_TRUE(session_->commit_transaction());

  session_.reset();
  conn_.reset();
  SetUp();
  EXPECT_EQ(keys_of("table:t"), (std::vector<int64_t>{80, 90}));
}

// A NUL inside a text cannot reach the engine's C strings: arguments are
// refused with code 22 and no engine call, and a key text with one must not
// silently address the shorter key before the NUL.
TEST_F(BindingTest, InteriorNulIsRefused) {
  auto created = session_->create("table:t", std::string("key_format=S\0x", 14));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, 22);
  EXPECT_EQ(created.error().message, "argument contains an interior NUL byte");
  auto missing = session_->open_cursor("table:t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kNoEntry);

  EXPECT_EQ(session_->open_cursor(std::string("table:\0t", 8)).error().code, 22);
  EXPECT_EQ(session_->begin_transaction(std::string("a\0", 2)).error().code, 22);
  EXPECT_EQ(Connection::open(dir_.path(), std::string("create\0", 7)).error().code, 22);

  ASSERT_TRUE(session_->create("table:t", "key_format=S,value_format=q"));
  Cursor c = cursor("table:t");
  c.set_key_s("admin");
  c.set_value_q(1);
  ASSERT_TRUE(c.insert());
  c.set_key_s(std::string("admin\0x", 7));
  EXPECT_EQ(c.search().error().code, 22);
  c.set_value_q(2);
  EXPECT_EQ(c.insert().error().code, 22);
  EXPECT_EQ(c.remove().error().code, 22);
  c.set_key_s("admin");
  ASSERT_TRUE(c.search());
  EXPECT_EQ(c.get_value_q(), 1);
}

TEST_F(BindingTest, TransactionsCommitAndRollBack) {
  ASSERT_TRUE(session_->create("table:t", "key_format=S,value_format=q"));
  Cursor c = cursor("table:t");
  ASSERT_TRUE(session_->begin_transaction());
  c.set_key_s("gone");
  c.set_value_q(1);
  ASSERT_TRUE(c.insert());
  ASSERT_TRUE(session_->rollback_transaction());
  ASSERT_TRUE(session_->begin_transaction());
  c.set_key_s("kept");
  c.set_value_q(2);
  ASSERT_TRUE(c.insert());
  ASSERT_TRUE(session_->commit_transaction());
  c.set_key_s("gone");
  EXPECT_EQ(c.search().error().code, kNotFound);
  c.set_key_s("kept");
  EXPECT_TRUE(c.search());
  EXPECT_FALSE(session_->rollback_reason().has_value());
  ASSERT_TRUE(session_->checkpoint());
}

// Two transactions writing one key: the second writer is rolled back, and
// the engine's reason is kept for classification.
TEST_F(BindingTest, ConcurrentWritersOfOneKeyConflict) {
  ASSERT_TRUE(session_->create("table:t", "key_format=S,value_format=q"));
  auto other = conn_->open_session();
  ASSERT_TRUE(other);
  Cursor c1 = cursor("table:t");
  auto c2 = other->open_cursor("table:t");
  ASSERT_TRUE(c2);

  ASSERT_TRUE(session_->begin_transaction());
  ASSERT_TRUE(other->begin_transaction());
  c1.set_key_s("k");
  c1.set_value_q(1);
  ASSERT_TRUE(c1.insert());
  c2->set_key_s("k");
  c2->set_value_q(2);
  auto r = c2->insert();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kRollback);
  // The engine gives no message for a plain conflict.
  EXPECT_FALSE(other->rollback_reason().has_value());
  ASSERT_TRUE(other->rollback_transaction());
  ASSERT_TRUE(session_->commit_transaction());
}

// The engine reports a rollback's cause only as a message on the session
// (cache pressure is not reproducible in a quick test, so the handler is fed
// the engine's report form directly). Only the message part is kept, so a
// table or function name in the location cannot change the classification.
TEST(SessionEventsTest, KeepsTheMessageOfRollbacksOnly) {
  SessionEvents events;
  auto report = [&](int error, const char* message) {
    events.handler.handle_error(&events.handler, nullptr, error, message);
  };
  report(WT_ROLLBACK,
         "[1700000000:1][42:0x7f], file:conflict.wt, WT_CURSOR.insert: "
         "__wt_cache_eviction_worker, 321: oldest transaction rolled back for eviction: "
         "WT_ROLLBACK: conflict between concurrent operations");
  EXPECT_EQ(events.rollback_message, "oldest transaction rolled back for eviction");
  report(WT_ROLLBACK, "transaction rolled back because of cache overflow");
  EXPECT_EQ(events.rollback_message, "transaction rolled back because of cache overflow");
  report(EINVAL, "[1:2][3:4], connection: f, 1: some other failure: Invalid argument");
  EXPECT_EQ(events.rollback_message, "transaction rolled back because of cache overflow");
}

TEST(ConnectionTest, RefusedConfigurationLeavesNothingOpen) {
  TempDir dir;
  auto conn = Connection::open(dir.path(), "create,cache_size=lots");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code, 22);
  // The data directory records no base configuration (and so no absolute
  // extension path) that a later open would depend on.
  auto ok = Connection::open(dir.path(), "create");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()) / "WiredTiger.basecfg"));
}

TEST(ConnectionTest, InMemoryOpensWithLoggingConfiguredAndSkipsCheckpoints) {
  TempDir dir;
  auto conn = Connection::open(
      dir.path(), "create,in_memory=true,log=(enabled=true,file_max=128MB,prealloc=false)");
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_TRUE((*conn)->in_memory());
  auto s = (*conn)->open_session();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->create("table:t", "key_format=q,value_format=u,block_compressor=lz4"));
  EXPECT_TRUE(s->checkpoint());
}

// The "lz4" compressor really compresses: 1 MB of repetitive values takes a
// small fraction of that on disk, and reads back intact.
TEST(Lz4Test, CompressedPagesAreSmallAndReadBack) {
  TempDir dir;
  const std::string value = std::string(500, 'a') + std::string(500, 'b');
  {
    auto conn = Connection::open(dir.path(), "create");
    ASSERT_TRUE(conn) << conn.error().text();
    auto s = (*conn)->open_session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->create("table:z", "key_format=q,value_format=u,block_compressor=lz4"));
    auto c = s->open_cursor("table:z");
    ASSERT_TRUE(c);
    for (int64_t k = 0; k < 1000; ++k) {
      c->set_key_q(k);
      c->set_value_u(value);
      ASSERT_TRUE(c->insert());
    }
    ASSERT_TRUE(s->checkpoint());
  }
  EXPECT_LT(std::filesystem::file_size(std::filesystem::path(dir.path()) / "z.wt"), 200u * 1024);
  auto conn = Connection::open(dir.path(), "create");
  ASSERT_TRUE(conn);
  auto s = (*conn)->open_session();
  ASSERT_TRUE(s);
  auto c = s->open_cursor("table:z");
  ASSERT_TRUE(c);
  c->set_key_q(999);
  ASSERT_TRUE(c->search());
  EXPECT_EQ(c->get_value_u(), value);
}

TEST(CursorTest, ReleasingAnUnopenedCursorClosesNothing) {
  Cursor never;
  EXPECT_FALSE(never.is_open());
  Cursor moved = std::move(never);
  EXPECT_FALSE(moved.is_open());
}

// Rows committed to an LZ4 table survive the process being killed: the
// reopened engine loads the compressor before recovery reads the table.
TEST(RecoveryTest, Lz4TableSurvivesSigkill) {
  TempDir dir;
  constexpr int kRows = 3000;
  const char* config = "create,log=(enabled=true),transaction_sync=(enabled=true,method=none)";
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto conn = Connection::open(dir.path(), config);
    if (!conn) _exit(2);
    auto s = (*conn)->open_session();
    if (!s || !s->create("table:docs", "key_format=q,value_format=u,block_compressor=lz4"))
      _exit(3);
    auto c = s->open_cursor("table:docs");
    if (!c) _exit(4);
    const std::string value(200, 'v');  // compressible
    for (int batch = 0; batch < kRows / 1000; ++batch) {
      if (!s->begin_transaction()) _exit(5);
      for (int i = 0; i < 1000; ++i) {
        c->set_key_q(batch * 1000 + i);
        c->set_value_u(value);
        if (!c->insert()) _exit(6);
      }
      if (!s->commit_transaction()) _exit(7);
      // A checkpoint in the middle puts compressed pages on disk that
      // recovery must read back.
      if (batch == 0 && !s->checkpoint()) _exit(8);
    }
    raise(SIGKILL);
    _exit(9);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  auto conn = Connection::open(dir.path(), config);
  ASSERT_TRUE(conn) << conn.error().text();
  auto s = (*conn)->open_session();
  ASSERT_TRUE(s);
  auto c = s->open_cursor("table:docs");
  ASSERT_TRUE(c) << c.error().text();
  int64_t rows = 0;
  while (true) {
    auto more = c->next();
    ASSERT_TRUE(more) << more.error().text();
    if (!*more) break;
    EXPECT_EQ(c->get_key_q(), rows);
    EXPECT_EQ(c->get_value_u(), std::string(200, 'v'));
    ++rows;
  }
  EXPECT_EQ(rows, kRows);
}

}  // namespace
}  // namespace morvalen_wt
