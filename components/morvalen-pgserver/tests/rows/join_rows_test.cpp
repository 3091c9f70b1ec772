// Joins over documents handed in for both sides: key identity across
// kinds (regclass against its OID, int4 against int8 and float8), NULL
// and missing keys, column resolution before any row is matched, output
// keys of repeated names and the ordering key's NULL placement.
#include "morvalen_pgserver/join_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../catalog/catalog_test_support.h"
#include "../session_fixture.h"
#include "../wire/wire_format_support.h"
#include "morvalen_pgserver/type_records.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::JoinSelect;
using testing::info_of;
namespace results = halvern::api::results;

class JoinRowsTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    // l(c0, c1) and r(c0, c1), both int4.
    put(kCatalogCollection, testing::table_named("l").to_document());
    put(kCatalogCollection, testing::table_named("r").to_document());
  }

  static JoinSelect join(bool left_join = false) {
    JoinSelect j;
    j.left_table = "l";
    j.left_alias = "a";
    j.right_table = "r";
    j.right_alias = "b";
    j.on = morvalen_pgplan::JoinOn{"a", "c0", "b", "c0"};
    j.outputs = {{"c1", "a", "c1"}, {"c1", "b", "c1"}};
    j.output_exprs.resize(2);
    j.left_join = left_join;
    return j;
  }

  static BsonDocument row(BsonValue c0, BsonValue c1) { return {{"c0", c0}, {"c1", c1}}; }

  // Each output row's cells as debug text, "|"-joined.
  std::vector<std::string> run(const JoinSelect& j, const std::vector<BsonDocument>& left,
                               const std::vector<BsonDocument>& right) {
    auto rows = join_docs_with(*a_, j, &left, &right);
    EXPECT_TRUE(rows) << (rows ? "" : info_of(rows).message);
    std::vector<std::string> out;
    if (!rows) return out;
    for (const BsonDocument& r : *rows) {
      std::string line;
      for (const auto& [key, value] : r) {
        if (!line.empty()) line += "|";
        line += key + "=" + morvalen_core::debug_string(value);
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(JoinRowsTest, KeysMatchByValueAcrossKinds) {
  const BsonDocument regclass{{"__regclass_oid", BsonValue(int64_t{7})}};
  const std::vector<BsonDocument> left = {row(BsonValue(int32_t{1}), "one"),
                                          row(BsonValue(regclass), "seven"),
                                          row(BsonValue(), "null"), BsonDocument{{"c1", "none"}}};
  const std::vector<BsonDocument> right = {
      row(BsonValue(int64_t{1}), "int8"), row(BsonValue(1.0), "float8"),
      row(BsonValue(int32_t{7}), "oid"), row(BsonValue(), "rnull")};
  EXPECT_EQ(run(join(), left, right), (std::vector<std::string>{"c1=\"one\"|c1\x01"
                                                                "2=\"int8\"",
                                                                "c1=\"one\"|c1\x01"
                                                                "2=\"float8\"",
                                                                "c1=\"seven\"|c1\x01"
                                                                "2=\"oid\""}));
  // Unmatched left rows, NULL and missing keys included, keep NULLs on
  // the right.
  EXPECT_EQ(run(join(true), left, right).size(), 5u);
  EXPECT_EQ(run(join(true), left, right).back(),
            "c1=\"none\"|c1\x01"
            "2=null");
}

TEST_F(JoinRowsTest, OrderingKeyPutsNullFirstWhenDescending) {
  JoinSelect j = join(true);
  j.order_key = morvalen_pgplan::JoinOrderKey{"b", "c1", false};
  const std::vector<BsonDocument> left = {row(BsonValue(int32_t{1}), "x"),
                                          row(BsonValue(int32_t{2}), "y"),
                                          row(BsonValue(int32_t{3}), "z")};
  const std::vector<BsonDocument> right = {row(BsonValue(int32_t{1}), "p"),
                                           row(BsonValue(int32_t{3}), "q")};
  EXPECT_EQ(run(j, left, right), (std::vector<std::string>{"c1=\"y\"|c1\x01"
                                                           "2=null",
                                                           "c1=\"z\"|c1\x01"
                                                           "2=\"q\"",
                                                           "c1=\"x\"|c1\x01"
                                                           "2=\"p\""}));
  j.order_key->ascending = true;
  EXPECT_EQ(run(j, left, right).back(),
            "c1=\"y\"|c1\x01"
            "2=null");
}

TEST_F(JoinRowsTest, UnknownColumnsFail) {
  const std::vector<BsonDocument> none;
  JoinSelect j = join();
  j.on->right_column = "nope";
  // The ON columns are resolved before any row is matched.
  EXPECT_EQ(info_of(join_docs_with(*a_, j, &none, &none)).code, "42703");
  j = join();
  j.outputs[1].column = "nope";
  // An output column only when a row is produced.
  EXPECT_TRUE(join_docs_with(*a_, j, &none, &none));
  const std::vector<BsonDocument> one = {row(BsonValue(int32_t{1}), "x")};
  EXPECT_EQ(info_of(join_docs_with(*a_, j, &one, &one)).code, "42703");
}

// A row count that is enough stops the pairs being formed, for a cross
// join, a keyed join and the unmatched rows of a left join alike, in the
// order of the whole output; a join with its own order needs every row.
TEST_F(JoinRowsTest, EnoughRowsStopTheJoinUnlessItSorts) {
  std::vector<BsonDocument> left;
  std::vector<BsonDocument> right;
  for (int32_t i = 0; i < 300; ++i) {
    left.push_back(row(BsonValue(i % 3), BsonValue(i)));
    right.push_back(row(BsonValue(i % 3 + 1), BsonValue(i)));
  }
  auto count = [&](const JoinSelect& j, std::optional<uint64_t> enough) -> size_t {
    auto rows = join_docs_with(*a_, j, &left, &right, enough);
    EXPECT_TRUE(rows) << (rows ? "" : info_of(rows).message);
    return rows ? rows->size() : 0;
  };
  JoinSelect cross = join();
  cross.on.reset();
  JoinSelect left_join = join(true);
  struct Case {
    const char* name;
    const JoinSelect* j;
    size_t all;
  };
  // Keys 1 and 2 meet 100 right rows each; key 0 meets none.
  const Case cases[] = {{"cross", &cross, 90000}, {"keyed", &left_join, 20100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t all = count(*c.j, std::nullopt);
    EXPECT_EQ(all, c.all);
    EXPECT_EQ(count(*c.j, 5), 5u);
    EXPECT_EQ(count(*c.j, 0), 0u);
    EXPECT_EQ(count(*c.j, all + 10), all);
    // The first rows are those of the whole output.
    auto whole = join_docs_with(*a_, *c.j, &left, &right);
    auto first = join_docs_with(*a_, *c.j, &left, &right, 150);
    ASSERT_TRUE(whole && first);
    ASSERT_EQ(first->size(), 150u);
    for (size_t i = 0; i < first->size(); ++i) EXPECT_EQ((*first)[i], (*whole)[i]);
  }
  JoinSelect sorted = cross;
  sorted.order_key = morvalen_pgplan::JoinOrderKey{"b", "c1", false};
  EXPECT_EQ(count(sorted, 5), 90000u);
}

// The streamed join gives the rows join_docs_with gives, in its order,
// for a cross join, a keyed join and a left join, and stops wherever the
// caller stops pulling.
TEST_F(JoinRowsTest, StreamedRowsAreTheJoinsRows) {
  for (int32_t i = 0; i < 40; ++i)
    put("l", {{"_id", BsonValue(i)}, {"c0", BsonValue(i % 4)}, {"c1", BsonValue(i)}});
  for (int32_t i = 0; i < 30; ++i)
    put("r", {{"_id", BsonValue(i)}, {"c0", BsonValue(i % 4 + 1)}, {"c1", BsonValue(i)}});
  JoinSelect cross = join();
  cross.on.reset();
  struct Case {
    const char* name;
    JoinSelect j;
    size_t all;
  };
  // Keys 1, 2 and 3 of the 40 left rows (10 each) meet 8, 8 and 7 right
  // rows; the 10 left rows of key 0 meet none.
  const Case cases[] = {{"cross", cross, 1200}, {"keyed", join(), 230}, {"left", join(true), 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = join_docs_with(*a_, c.j, nullptr, nullptr);
    ASSERT_TRUE(whole) << info_of(whole).message;
    EXPECT_EQ(whole->size(), c.all);
    auto stream = join_rows_stream(*a_, c.j);
    ASSERT_TRUE(stream) << info_of(stream).message;
    std::vector<BsonDocument> pulled;
    while (auto r = (*stream)()) {
      ASSERT_TRUE(*r) << info_of(*r).message;
      pulled.push_back(std::move(**r));
    }
    EXPECT_EQ(pulled, *whole);
    // Pulling stops nothing: a second stream's first rows are the same.
    auto again = join_rows_stream(*a_, c.j);
    ASSERT_TRUE(again);
    for (size_t i = 0; i < 3; ++i) {
      auto r = (*again)();
      ASSERT_TRUE(r && *r);
      EXPECT_EQ(**r, (*whole)[i]);
    }
  }
  // A bad output column fails when the first row is pulled, not before.
  JoinSelect bad = join();
  bad.outputs[0].column = "nope";
  auto stream = join_rows_stream(*a_, bad);
  ASSERT_TRUE(stream);
  auto first = (*stream)();
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(info_of(*first).code, "42703");
  EXPECT_FALSE((*stream)());
}

// A join whose rows must be held whole (it has its own order) fails with
// 53200 once they pass the statement memory limit, naming what grew.
TEST_F(JoinRowsTest, HeldRowsStayWithinTheMemoryLimit) {
  std::vector<BsonDocument> side;
  for (int32_t i = 0; i < 200; ++i) side.push_back(row(BsonValue(i), BsonValue(i)));
  JoinSelect sorted = join();
  sorted.on.reset();
  sorted.order_key = morvalen_pgplan::JoinOrderKey{"b", "c1", false};
  a_->store_setting("morvalen.statement_memory_limit", "1MB");
  auto info = info_of(join_docs_with(*a_, sorted, &side, &side));
  EXPECT_EQ(info.code, "53200");
  EXPECT_EQ(info.message, "out of memory");
  EXPECT_EQ(info.detail,
            "The rows of a join held whole grew past "
            "morvalen.statement_memory_limit (1MB).");
  a_->store_setting("morvalen.statement_memory_limit", "64MB");
  auto rows = join_docs_with(*a_, sorted, &side, &side);
  ASSERT_TRUE(rows) << info_of(rows).message;
  EXPECT_EQ(rows->size(), 40000u);
}

// A side read from the store whose table has gone since the join was
// planned (dropped by another session) is an undefined table, not a table
// without columns.
TEST_F(JoinRowsTest, ATableGoneSincePlanningIsUndefined) {
  const std::vector<BsonDocument> none;
  JoinSelect j = join();
  j.right_table = "dropped";
  EXPECT_EQ(info_of(join_docs_with(*a_, j, &none, nullptr)).code, "42P01");
}

// Joins through the session, as a client runs them: a stored left side
// read a page at a time, a right side found by its primary key or hashed,
// and the rows formed as they are pulled. Each case is the statement and
// its rows ("|" between cells, NULL for SQL NULL, ";" between rows) or the
// SQLSTATE that ends it, as PostgreSQL 15 answers; rows of a statement
// without ORDER BY are compared in sorted order, as SQL gives them in none.
class JoinStatementsTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    ok("CREATE TABLE s (id int4 PRIMARY KEY, name text, w int4)");
    ok("CREATE TABLE b (id int4 PRIMARY KEY, s_id int4, v int4, k text)");
    ok("CREATE TABLE t (k text PRIMARY KEY, note text)");
    ok("CREATE TABLE n (x int4, y text)");
    ok("CREATE TABLE e (id int8 PRIMARY KEY, label text)");
    ok("CREATE TABLE z (id int4 PRIMARY KEY, q text)");
    ok("INSERT INTO s VALUES (1, 'one', 10), (2, 'two', 20), (3, 'three', NULL), (4, 'four', 40)");
    // NULL keys, keys that meet nothing, keys met twice.
    ok("INSERT INTO b VALUES (1, 1, 5, 'a'), (2, 1, 15, 'b'), (3, 2, 25, NULL), "
       "(4, NULL, 35, 'a'), (5, 9, 45, 'zz'), (6, 3, 55, 'b')");
    ok("INSERT INTO t VALUES ('a', 'A'), ('b', 'B')");
    ok("INSERT INTO n VALUES (1, 'x'), (1, 'y'), (2, 'z'), (NULL, 'w')");
    ok("INSERT INTO e VALUES (1, 'e1'), (3, 'e3'), (9, 'e9')");
  }

  // The rows as the cases write them, or the SQLSTATE; "!" and the
  // SQLSTATE after the rows when a pulled row fails.
  std::string rows(const std::string& sql, bool sorted) {
    auto r = run(sql);
    if (!r) return info_of(r).code;
    auto* q = r->front().get<results::QueryResponse>();
    if (q == nullptr) return "no rows";
    std::vector<std::string> lines;
    while (auto row = q->rows->next()) {
      if (!*row) return "!" + info_of(halvern::HalvernError((*row).error())).code;
      std::string line;
      for (const auto& cell : testing::split_fields((**row).values))
        line += (line.empty() ? "" : "|") + cell.value_or("NULL");
      lines.push_back(std::move(line));
    }
    if (sorted) std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += (out.empty() ? "" : ";") + line;
    return out;
  }

  std::string rows(const std::string& sql) {
    return rows(sql, sql.find("ORDER BY") == std::string::npos);
  }

  size_t count(const std::string& sql) {
    auto r = run(sql);
    EXPECT_TRUE(r) << sql << ": " << info_of(r).message;
    if (!r) return 0;
    auto* q = r->front().get<results::QueryResponse>();
    size_t n = 0;
    while (auto row = q->rows->next()) {
      EXPECT_TRUE(*row) << sql;
      if (!*row) break;
      ++n;
    }
    return n;
  }
};

TEST_F(JoinStatementsTest, RowsOfEachJoinShape) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      // The right side's primary key is the join key: found by key.
      {"SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id", "1|one;2|one;3|two;6|three"},
      {"SELECT b.id, s.name FROM b JOIN s ON b.s_id = s.id", "1|one;2|one;3|two;6|three"},
      {"SELECT b.id, s.name FROM b LEFT JOIN s ON s.id = b.s_id",
       "1|one;2|one;3|two;4|NULL;5|NULL;6|three"},
      {"SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id WHERE b.v < 30", "1|one;2|one;3|two"},
      {"SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id WHERE b.v > '20'", "3|two;6|three"},
      // A WHERE on the right side drops the rows it finds; in a left join
      // it holds after the join, so the NULL-extended rows go too.
      {"SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id WHERE s.w >= 20", "3|two"},
      {"SELECT b.id, s.name FROM b LEFT JOIN s ON s.id = b.s_id WHERE s.w > 15", "3|two"},
      {"SELECT b.id, s.name FROM b LEFT JOIN s ON s.id = b.s_id WHERE b.v >= 35",
       "4|NULL;5|NULL;6|three"},
      // Left filters judged on the stored row: NULLs never pass, an int8
      // column meets an int8 constant, a fractional constant, two filters.
      {"SELECT n.y, s.name FROM n JOIN s ON s.id = n.x WHERE n.x <= 1", "x|one;y|one"},
      {"SELECT n.y, s.name FROM n LEFT JOIN s ON s.id = n.x WHERE n.x = 2", "z|two"},
      {"SELECT e.label, b.id FROM e JOIN b ON b.id = e.id WHERE e.id < 3000000000", "e1|1;e3|3"},
      {"SELECT e.label, b.id FROM e LEFT JOIN b ON b.id = e.id WHERE e.id > 1", "e3|3;e9|NULL"},
      {"SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id WHERE b.v < 15.5", "1|one;2|one"},
      {"SELECT b.id, s.name FROM b LEFT JOIN s ON s.id = b.s_id WHERE b.v >= 35 AND b.v <= 45",
       "4|NULL;5|NULL"},
      // A text key; an int8 key met by int4 values.
      {"SELECT b.id, t.note FROM b JOIN t ON t.k = b.k", "1|A;2|B;4|A;6|B"},
      {"SELECT b.id, t.note FROM b LEFT JOIN t ON t.k = b.k WHERE b.v > 20",
       "3|NULL;4|A;5|NULL;6|B"},
      {"SELECT b.id, e.label FROM b JOIN e ON e.id = b.s_id", "1|e1;2|e1;5|e9;6|e3"},
      // The right side's key is no primary key: duplicates, hashed.
      {"SELECT s.id, n.y FROM s JOIN n ON n.x = s.id", "1|x;1|y;2|z"},
      {"SELECT s.id, n.y FROM s LEFT JOIN n ON n.x = s.id", "1|x;1|y;2|z;3|NULL;4|NULL"},
      // Duplicate and NULL keys on the left, found by key on the right.
      {"SELECT n.y, s.name FROM n JOIN s ON s.id = n.x", "x|one;y|one;z|two"},
      {"SELECT n.y, s.name FROM n LEFT JOIN s ON s.id = n.x", "w|NULL;x|one;y|one;z|two"},
      // A right table no row was ever written to.
      {"SELECT b.id, z.q FROM b JOIN z ON z.id = b.s_id", ""},
      {"SELECT b.id, z.q FROM b LEFT JOIN z ON z.id = b.s_id WHERE b.v < 20", "1|NULL;2|NULL"},
      {"SELECT s.id, t.k FROM s, t WHERE s.id < 3", "1|a;1|b;2|a;2|b"},
      {"SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id ORDER BY b.v DESC LIMIT 2",
       "6|three;3|two"},
      {"SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id ORDER BY b.id LIMIT 2 OFFSET 1",
       "2|one;3|two"},
      {"SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id LIMIT 0", ""},
      {"SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id OFFSET 10", ""},
      {"SELECT count(*) FROM (SELECT b.id FROM b JOIN s ON s.id = b.s_id) q", "4"},
      {"SELECT b.id FROM b JOIN s ON s.id = b.s_id LIMIT -1", "2201W"},
      {"SELECT b.id FROM b JOIN s ON s.nope = b.s_id", "42703"},
      {"SELECT b.id FROM b JOIN nosuch x ON x.id = b.s_id", "42P01"},
      {"SELECT b.id, s.nope FROM b JOIN s ON s.id = b.s_id", "42703"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.rows) << c.sql;
}

// Without ORDER BY a LIMIT or OFFSET keeps some of the join's rows, as
// many as it says.
TEST_F(JoinStatementsTest, LimitAndOffsetWithoutOrder) {
  struct Case {
    const char* sql;
    size_t rows;
  };
  const Case cases[] = {
      {"SELECT b.id FROM b JOIN s ON s.id = b.s_id LIMIT 2", 2},
      {"SELECT b.id FROM b JOIN s ON s.id = b.s_id LIMIT 2 OFFSET 3", 1},
      {"SELECT b.id FROM b LEFT JOIN s ON s.id = b.s_id OFFSET 4", 2},
      {"SELECT s.id FROM s JOIN n ON n.x = s.id LIMIT 2", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(count(c.sql), c.rows) << c.sql;
}

// Inside a transaction the join sees the transaction's own writes, and
// after a rollback it no longer does.
TEST_F(JoinStatementsTest, InsideATransactionItsOwnWrites) {
  const std::string sql = "SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id WHERE b.v < 50";
  ok("BEGIN");
  ok("INSERT INTO s VALUES (9, 'nine', 90)");
  ok("UPDATE s SET name = 'uno' WHERE id = 1");
  EXPECT_EQ(rows(sql), "1|uno;2|uno;3|two;5|nine");
  // Pulled as they go out, inside the transaction again.
  session_->results_sent_at_once.store(true);
  EXPECT_EQ(rows(sql), "1|uno;2|uno;3|two;5|nine");
  session_->results_sent_at_once.store(false);
  ok("ROLLBACK");
  EXPECT_EQ(rows(sql), "1|one;2|one;3|two");
}

// Over left rows of several pages, the join sees the transaction's own
// updates and deletes, and once it rolls back the rows as they were.
TEST_F(JoinStatementsTest, LeftPagesSeeTheTransactionsChanges) {
  ok("INSERT INTO b SELECT i, i % 4 + 1, i, NULL FROM generate_series(100, 2599) i");
  const std::string join = "SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id WHERE b.v ";
  ok("BEGIN");
  ok("UPDATE b SET v = 0 WHERE id >= 100 AND id < 1350");
  ok("DELETE FROM b WHERE id >= 1000 AND id < 2000");
  EXPECT_EQ(count(join + ">= 100"), 600u);
  EXPECT_EQ(count(join + "= 0"), 900u);
  ok("ROLLBACK");
  EXPECT_EQ(count(join + ">= 100"), 2500u);
  EXPECT_EQ(count(join + "= 0"), 0u);
}

// Left rows of fixed-width columns only, filtered where they lie: NULLs
// among them, an int8 past int4, and the transaction's own changes.
TEST_F(JoinStatementsTest, FixedWidthLeftRowsFiltered) {
  ok("CREATE TABLE w (id int4 PRIMARY KEY, s_id int4, v int8, d float8)");
  ok("INSERT INTO w SELECT i, i % 4 + 1, i, i * 0.5 FROM generate_series(1, 3000) i");
  ok("UPDATE w SET v = NULL WHERE id >= 1000 AND id < 1100");
  ok("UPDATE w SET d = NULL WHERE id >= 2000 AND id < 2050");
  ok("UPDATE w SET v = 5000000000 WHERE id = 7");
  const std::string join = "SELECT w.id, s.name FROM w JOIN s ON s.id = w.s_id WHERE ";
  struct Case {
    const char* where;
    size_t rows;
  };
  const Case cases[] = {
      {"w.v < 500", 498},
      {"w.v >= 900 AND w.v < 1200", 200},
      {"w.d > 1000", 951},
      {"w.v = 5000000000", 1},
      {"w.v > 4000000000 AND w.d = 3.5", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count(join + c.where), c.rows) << c.where;
  ok("BEGIN");
  ok("UPDATE w SET v = 1 WHERE id >= 2500");
  ok("DELETE FROM w WHERE id < 100");
  EXPECT_EQ(count(join + "w.v < 500"), 901u);
  ok("ROLLBACK");
  EXPECT_EQ(count(join + "w.v < 500"), 498u);
}

// A cursor over a join longer than what DECLARE takes at once gives every
// row, WITH HOLD also once its transaction has committed.
TEST_F(JoinStatementsTest, CursorOverAJoin) {
  ok("INSERT INTO b SELECT i, i % 4 + 1, i, NULL FROM generate_series(100, 5099) i");
  const std::string join = "SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id WHERE b.v >= 100";
  ok("BEGIN");
  ok("DECLARE c CURSOR FOR " + join);
  EXPECT_EQ(count("FETCH 10 FROM c"), 10u);
  EXPECT_EQ(count("FETCH ALL FROM c"), 4990u);
  ok("DECLARE h CURSOR WITH HOLD FOR " + join);
  EXPECT_EQ(count("FETCH 4100 FROM h"), 4100u);
  ok("COMMIT");
  EXPECT_EQ(count("FETCH ALL FROM h"), 900u);
  ok("CLOSE h");
}

// A join's rows pulled after its statement returned come from the store
// as it stood when the statement ran, over every page of the left side
// and every right row found by key.
TEST_F(JoinStatementsTest, RowsPulledLaterKeepTheStatementsSnapshot) {
  ok("INSERT INTO b SELECT i, i % 4 + 1, i, NULL FROM generate_series(100, 3099) i");
  auto r = run("SELECT s.name FROM b JOIN s ON s.id = b.s_id WHERE b.v >= 100");
  ASSERT_TRUE(r) << info_of(r).message;
  auto* q = r->front().get<results::QueryResponse>();
  ASSERT_NE(q, nullptr);
  ok("UPDATE s SET name = 'changed'");
  ok("DELETE FROM b WHERE id > 2000");
  size_t n = 0;
  size_t changed = 0;
  while (auto row = q->rows->next()) {
    ASSERT_TRUE(*row);
    if (testing::split_fields((**row).values).front() == "changed") ++changed;
    ++n;
  }
  EXPECT_EQ(n, 3000u);
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(rows("SELECT s.name FROM b JOIN s ON s.id = b.s_id WHERE b.v >= 100 LIMIT 1"),
            "changed");
}

// A temporary table is read from its own collection on either side.
TEST_F(JoinStatementsTest, TemporaryTableOnEitherSide) {
  ok("CREATE TEMP TABLE tt (id int4 PRIMARY KEY, label text)");
  ok("INSERT INTO tt VALUES (1, 't1'), (3, 't3'), (7, 't7')");
  EXPECT_EQ(rows("SELECT b.id, tt.label FROM b JOIN tt ON tt.id = b.s_id"), "1|t1;2|t1;6|t3");
  EXPECT_EQ(rows("SELECT tt.label, s.name FROM tt LEFT JOIN s ON s.id = tt.id"),
            "t1|one;t3|three;t7|NULL");
}

// A stored left row is decoded only in the columns the join reads: its
// outputs (qualified or not, in expressions), its order, its filters and
// its key, a timestamp with its sub-millisecond part; an unknown left
// column still fails.
TEST_F(JoinStatementsTest, LeftRowsKeepEveryColumnTheJoinReads) {
  ok("CREATE TABLE ts (id int4 PRIMARY KEY, s_id int4, at timestamp, note text)");
  ok("INSERT INTO ts VALUES (1, 1, '2024-01-02 03:04:05.123456', 'x'), "
     "(2, 2, '2024-01-02 03:04:05.123457', NULL), (3, 9, '2024-01-02 03:04:05.5', 'y')");
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT ts.at, s.name FROM ts JOIN s ON s.id = ts.s_id",
       "2024-01-02 03:04:05.123456|one;2024-01-02 03:04:05.123457|two"},
      {"SELECT s.name FROM ts JOIN s ON s.id = ts.s_id ORDER BY ts.at DESC", "two;one"},
      {"SELECT note, name FROM ts LEFT JOIN s ON s.id = ts.s_id", "NULL|two;x|one;y|NULL"},
      {"SELECT ts.id FROM ts LEFT JOIN s ON s.id = ts.s_id "
       "WHERE ts.at > '2024-01-02 03:04:05.123456'",
       "2;3"},
      {"SELECT ts.at::date, s.name FROM ts JOIN s ON s.id = ts.s_id",
       "2024-01-02|one;2024-01-02|two"},
      {"SELECT ts.nope FROM ts JOIN s ON s.id = ts.s_id", "42703"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.rows) << c.sql;
}

// A join that meets more left rows than its right table's size warrants
// finding by key reads the right side whole partway; the rows are the same.
TEST_F(JoinStatementsTest, ManyLeftRowsReadTheRightSideWhole) {
  ok("INSERT INTO b SELECT i, i % 5, i, NULL FROM generate_series(100, 12099) i");
  EXPECT_EQ(count("SELECT b.id, s.name FROM b JOIN s ON s.id = b.s_id WHERE b.v >= 100"), 9600u);
  EXPECT_EQ(count("SELECT b.id, s.name FROM b LEFT JOIN s ON s.id = b.s_id WHERE b.v >= 100"),
            12000u);
  EXPECT_EQ(rows("SELECT s.name, b.id FROM b JOIN s ON s.id = b.s_id WHERE b.v > 12095"),
            "four|12099;one|12096;three|12098;two|12097");
}

}  // namespace
}  // namespace morvalen_pgserver
