// GROUP BY over stored rows whose columns are all of fixed width, read
// through the shape of the rows met before: rows that differ from it (a
// NULL, an int8 past int4, a changed row inside a transaction) are read
// in full and give the same groups. A table past two read ranges is
// grouped in parts on threads of their own, merged as one read groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../session_fixture.h"
#include "../wire/wire_format_support.h"

namespace morvalen_pgserver {
namespace {

using testing::info_of;
namespace results = halvern::api::results;

class GroupRowsTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    ok("CREATE TABLE f (id int4 PRIMARY KEY, k int4, v int8, d float8)");
    ok("INSERT INTO f VALUES (1, 1, 10, 1.5), (2, 2, 20, 2.5), (3, 1, 30, NULL), "
       "(4, 2, NULL, 0.5), (5, NULL, 50, 1), (6, 1, 5000000000, 2)");
    ok("INSERT INTO f SELECT i, i % 3, i, i * 0.5 FROM generate_series(100, 3099) i");
    // NULLs scattered through rows of one shape.
    ok("UPDATE f SET v = NULL WHERE id >= 500 AND id < 700");
    ok("UPDATE f SET d = NULL, k = NULL WHERE id >= 1000 AND id < 1100");
  }

  // The rows, cells split by "|" (NULL as "NULL"), rows by ";".
  std::string rows(const std::string& sql) {
    auto r = run(sql);
    if (!r) return info_of(r).code;
    auto* q = r->front().get<results::QueryResponse>();
    if (q == nullptr) return "no rows";
    std::string out;
    while (auto row = q->rows->next()) {
      if (!*row) return "!" + info_of(halvern::HalvernError((*row).error())).code;
      std::string line;
      for (const auto& cell : testing::split_fields((**row).values))
        line += (line.empty() ? "" : "|") + cell.value_or("NULL");
      out += (out.empty() ? "" : ";") + line;
    }
    return out;
  }
};

constexpr const char* kGrouped =
    "SELECT k, count(*), count(v), sum(v), avg(v), sum(d) FROM f GROUP BY k ORDER BY k";

TEST_F(GroupRowsTest, RowsOfOneShapeAndRowsThatDiffer) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {kGrouped,
       "0|967|900|1525650|1695.1666666666666667|782925;"
       "1|969|903|5001523290|5538785.481727574751|781412;"
       "2|969|901|1524770|1692.3085460599334073|782444.5;"
       "NULL|101|101|105000|1039.6039603960396040|1"},
      // Integer keys and arguments alone: rows of one shape are read by
      // offset, with NULLs and an int8 past int4 among them.
      {"SELECT k, count(*), count(v), sum(v), avg(v) FROM f GROUP BY k ORDER BY k",
       "0|967|900|1525650|1695.1666666666666667;"
       "1|969|903|5001523290|5538785.481727574751;"
       "2|969|901|1524770|1692.3085460599334073;"
       "NULL|101|101|105000|1039.6039603960396040"},
      {"SELECT v, count(*), sum(k) FROM f WHERE id < 10 GROUP BY v ORDER BY v",
       "10|1|1;20|1|2;30|1|1;50|1|NULL;5000000000|1|1;NULL|1|2"},
      {"SELECT k, count(*), sum(v) FROM f WHERE id < 10 GROUP BY k ORDER BY k",
       "1|3|5000000040;2|2|20;NULL|1|50"},
      {"SELECT d, count(*) FROM f WHERE id < 10 GROUP BY d ORDER BY d",
       "0.5|1;1|1;1.5|1;2|1;2.5|1;NULL|1"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.rows) << c.sql;
}

// Inside a transaction the groups count its own updates and deletes, and
// once it rolls back the rows as they were.
TEST_F(GroupRowsTest, ATransactionsOwnChanges) {
  const std::string before = rows(kGrouped);
  ok("BEGIN");
  ok("UPDATE f SET v = NULL WHERE k = 1");
  ok("DELETE FROM f WHERE k = 2");
  EXPECT_EQ(rows(kGrouped),
            "0|967|900|1525650|1695.1666666666666667|782925;"
            "1|969|0|NULL|NULL|781412;"
            "NULL|101|101|105000|1039.6039603960396040|1");
  ok("ROLLBACK");
  EXPECT_EQ(rows(kGrouped), before);
}

// A table past two read ranges, so that it is grouped in parts on threads
// of their own where the machine has two: the groups of the evens and odds
// loaded after the first half appear only in the later range, and k = 1 and
// n = 1 straddle both.
class GroupSplitTest : public GroupRowsTest {
 protected:
  void SetUp() override {
    GroupRowsTest::SetUp();
    ok("CREATE TABLE big (id int4 PRIMARY KEY, k int4, n numeric, v int8)");
    ok("INSERT INTO big SELECT i, i % 5, (i % 2) * 1.0, i FROM generate_series(1, 35000) i");
    ok("INSERT INTO big SELECT i, 1, 1.00, i FROM generate_series(35002, 70000, 2) i");
    ok("INSERT INTO big SELECT i, 5 + i % 4 / 2, 2.00, i FROM generate_series(35001, 70000, 2) i");
    // A new group every 2500 ids, so that groups first appear in every
    // chunk of the read, and each of them again at the end.
    ok("CREATE TABLE steps (id int4 PRIMARY KEY, k int4)");
    ok("INSERT INTO steps SELECT i, i / 2500 FROM generate_series(1, 70000) i");
    ok("INSERT INTO steps SELECT i, i % 29 FROM generate_series(70001, 70100) i");
    // Sums past 64 bits in one range alone and across both.
    ok("CREATE TABLE none (id int4 PRIMARY KEY, v int4)");
    ok("UPDATE big SET v = 4611686018427387904 "
       "WHERE id IN (10000, 20000, 30000, 40000, 50000, 60000, 70000)");
  }
};

// Groups come in order of first appearance, each showing its first row's
// key, with exact sums, as one walk gives them: the same rows as inside a
// transaction, whose read is never split.
TEST_F(GroupSplitTest, PartsMergeAsOneReadGroups) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT k, count(*), sum(v) FROM big GROUP BY k",
       "1|24500|18446744074750588616;2|7000|122496500;3|7000|122503500;4|7000|122510500;"
       "0|7000|13835058055404621212;5|8750|459366250;6|8750|459383750"},
      {"SELECT n, count(*) FROM big GROUP BY n", "1.0|35000;0.0|17500;2.00|17500"},
      // Groups of the threads interleaved by where each first appeared.
      {"SELECT k, count(*), sum(id) FROM steps GROUP BY k", nullptr},
      {"SELECT count(*), count(v), sum(v) FROM big", "70000|70000|32281802131441470328"},
      {"SELECT k, avg(v), count(n) FROM big GROUP BY k HAVING count(*) > 8000 ORDER BY k DESC",
       nullptr},
      // No rows, so no ranges: the one group of a query without GROUP BY.
      {"SELECT count(*), sum(v), avg(v) FROM none", "0|NULL|NULL"},
      {"SELECT v, count(*) FROM none GROUP BY v", ""},
  };
  // The groups of steps come in the order of their keys, as one walk
  // meets them.
  std::string want_keys;
  for (int k = 0; k <= 28; ++k) want_keys += std::to_string(k) + ";";
  std::string keys;
  const std::string stepped = rows("SELECT k, count(*) FROM steps GROUP BY k") + ";";
  for (size_t at = 0; at < stepped.size(); at = stepped.find(';', at) + 1)
    keys += stepped.substr(at, stepped.find('|', at) - at) + ";";
  EXPECT_EQ(keys, want_keys);
  for (const Case& c : cases) {
    const std::string split = rows(c.sql);
    if (c.rows != nullptr) {
      EXPECT_EQ(split, c.rows) << c.sql;
    }
    ok("BEGIN");
    EXPECT_EQ(rows(c.sql), split) << c.sql;
    ok("COMMIT");
  }
}

// In a transaction the groups count its own writes; a statement that runs
// past its memory limit in any range fails as a whole.
TEST_F(GroupSplitTest, OwnWritesAndTheMemoryLimit) {
  ok("BEGIN");
  ok("UPDATE big SET v = 0 WHERE id > 60000");
  EXPECT_EQ(rows("SELECT sum(v) FROM big"), "27670116112364147424");
  ok("ROLLBACK");
  ok("SET morvalen.statement_memory_limit = '1MB'");
  EXPECT_EQ(rows("SELECT id, count(*) FROM big GROUP BY id"), "53200");
  ok("RESET morvalen.statement_memory_limit");
  EXPECT_EQ(rows("SELECT id, count(*) FROM big GROUP BY id ORDER BY id DESC LIMIT 1"), "70000|1");
}

// Count, sum and avg over integer keys and arguments, read straight from
// the stored fields, against the same calls over expressions of them,
// which build each row and feed the general accumulators. Keys of int4
// and int8; more groups than one read range holds, most met in both;
// NULL arguments and a group of NULLs alone; int8 sums past 2^63 either
// way, some only once most of the group is in; averages of small and
// large totals, each at its own scale.
class GroupPathsTest : public GroupRowsTest {
 protected:
  void SetUp() override {
    GroupRowsTest::SetUp();
    ok("CREATE TABLE c (id int4 PRIMARY KEY, k4 int4, k8 int8, a4 int4, a8 int8)");
    // Ids by their remainder mod 21, so a4 is NULL at every multiple of 7
    // and a8 near 2^53 at every multiple of 3.
    for (int r = 1; r <= 21; ++r)
      ok("INSERT INTO c SELECT i, i % 10007, (i % 3) * 5000000000 - 1, " +
         std::string(r % 7 == 0 ? "NULL" : "i - 35000") + ", " +
         (r % 3 == 0 ? "9007199254740992 - i" : "1000003::int8 * i") +
         " FROM generate_series(" + std::to_string(r) + ", 70000, 21) i");
    ok("UPDATE c SET a8 = 9007199254740993 WHERE k4 = 8 AND id > 60000");
    ok("UPDATE c SET a8 = NULL WHERE k4 = 7");
    ok("UPDATE c SET a8 = -4611686018427387904 - id WHERE k4 = 6");
    ok("UPDATE c SET a8 = 4611686018427387904 WHERE k4 = 5");
  }
};

TEST_F(GroupPathsTest, StoredFieldReadsAgreeWithTheGeneralAccumulators) {
  struct Case {
    const char* compact;
    const char* general;
  };
  const Case cases[] = {
      {"SELECT k4, count(*), count(a4), sum(a4), avg(a4), count(a8), sum(a8), avg(a8) "
       "FROM c GROUP BY k4",
       "SELECT k4 + 0, count(*), count(a4 + 0), sum(a4 + 0), avg(a4 + 0), count(a8 + 0), "
       "sum(a8 + 0), avg(a8 + 0) FROM c GROUP BY k4 + 0"},
      {"SELECT k8, count(*), sum(a4), avg(a4), sum(a8), avg(a8) FROM c GROUP BY k8",
       "SELECT k8 + 0, count(*), sum(a4 + 0), avg(a4 + 0), sum(a8 + 0), avg(a8 + 0) "
       "FROM c GROUP BY k8 + 0"},
      {"SELECT a4, count(*), sum(k4), avg(k8) FROM c GROUP BY a4",
       "SELECT a4 + 0, count(*), sum(k4 + 0), avg(k8 + 0) FROM c GROUP BY a4 + 0"},
      {"SELECT k4, k8, count(*), sum(a8) FROM c GROUP BY k4, k8",
       "SELECT k4 + 0, k8 + 0, count(*), sum(a8 + 0) FROM c GROUP BY k4 + 0, k8 + 0"},
      {"SELECT count(*), count(a4), sum(a4), avg(a4), sum(a8), avg(a8) FROM c",
       "SELECT count(*), count(a4 + 0), sum(a4 + 0), avg(a4 + 0), sum(a8 + 0), avg(a8 + 0) "
       "FROM c"},
  };
  for (const Case& c : cases) {
    const std::string general = rows(c.general);
    ASSERT_GT(general.size(), 20u) << c.general;
    EXPECT_EQ(rows(c.compact), general) << c.compact;
    // A transaction's read is never split.
    ok("BEGIN");
    EXPECT_EQ(rows(c.compact), general) << c.compact;
    ok("COMMIT");
  }
  // The sums past 2^63 either way, one past 2^53 only late in its group,
  // and the group of NULLs, as PostgreSQL gives them.
  EXPECT_EQ(rows("SELECT k4, count(a8), sum(a8), avg(a8) FROM c WHERE k4 >= 5 AND k4 <= 8 "
                 "GROUP BY k4 ORDER BY k4"),
            "5|7|32281802128991715328|4611686018427387904;"
            "6|7|-32281802128991925517|-4611686018427417931;"
            "7|0|NULL|NULL;"
            "8|7|27021677852393176|3860239693199025.1429");
}

}  // namespace
}  // namespace morvalen_pgserver
