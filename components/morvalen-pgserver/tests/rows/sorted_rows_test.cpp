// ORDER BY over a stored table through the session, as a client runs it:
// the rows sorted while held encoded, then decoded one at a time as they
// are pulled. Each case is the statement and the rows it gives ("|" between
// cells, NULL for SQL NULL) or the SQLSTATE that ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../session_fixture.h"
#include "../test_support.h"
#include "../wire/wire_format_support.h"

namespace morvalen_pgserver {
namespace {

using testing::info_of;
namespace results = halvern::api::results;

class SortedRowsTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    ok("CREATE TABLE s (id int4 PRIMARY KEY, ts timestamp, d date, j jsonb, t text)");
    // Timestamps of one millisecond told apart by their microseconds, dates
    // beyond years 1 to 9999 and BC, jsonb numbers of several scales, and
    // NULLs in every column.
    ok("INSERT INTO s VALUES "
       "(1, '2024-01-01 00:00:00.000002', '2024-01-01', '10', 'b'), "
       "(2, '2024-01-01 00:00:00.000001', '0044-03-15 BC', '2', 'a'), "
       "(3, NULL, '10000-01-01', '1.50', NULL), "
       "(4, '2023-12-31 23:59:59.999999', NULL, NULL, 'b'), "
       "(5, '2024-01-01 00:00:00.001', 'infinity', '-3', 'a'), "
       "(6, '2024-01-01 00:00:00.000002', '0001-01-01', '1.5', 'c')");
  }

  // The rows' cells joined by "|" and the rows by ";", or the SQLSTATE.
  std::string rows(std::string sql) {
    auto r = run(sql);
    if (!r) return info_of(r).code;
    auto* q = r->front().get<results::QueryResponse>();
    if (q == nullptr) return "no rows";
    std::string out;
    while (auto row = q->rows->next()) {
      if (!*row) return out + "!" + info_of(halvern::HalvernError((*row).error())).code;
      if (!out.empty()) out += ";";
      std::string line;
      for (const auto& cell : testing::split_fields((**row).values))
        line += (line.empty() ? "" : "|") + cell.value_or("NULL");
      out += line;
    }
    return out;
  }
};

TEST_F(SortedRowsTest, OrdersByValueAndCuts) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      // Microseconds order the timestamps; ties keep store order.
      {"SELECT id FROM s ORDER BY ts", "4;2;1;6;5;3"},
      {"SELECT id FROM s ORDER BY ts DESC", "3;5;1;6;2;4"},
      {"SELECT id FROM s ORDER BY ts DESC NULLS LAST, id DESC", "5;6;1;2;4;3"},
      {"SELECT id, d FROM s ORDER BY d",
       "2|0044-03-15 BC;6|0001-01-01;1|2024-01-01;3|10000-01-01;5|infinity;4|NULL"},
      {"SELECT id FROM s ORDER BY d NULLS FIRST LIMIT 2", "4;2"},
      {"SELECT id FROM s ORDER BY j, id", "5;3;6;2;1;4"},
      {"SELECT t, id FROM s ORDER BY t DESC, ts", "NULL|3;c|6;b|4;b|1;a|2;a|5"},
      // Whole rows come back as stored, every column decoded.
      {"SELECT * FROM s ORDER BY id DESC LIMIT 1",
       "6|2024-01-01 00:00:00.000002|0001-01-01|1.5|c"},
      {"SELECT id FROM s ORDER BY id LIMIT 2 OFFSET 3", "4;5"},
      {"SELECT id FROM s ORDER BY id OFFSET 6", ""},
      {"SELECT id FROM s ORDER BY id OFFSET 100 LIMIT 1", ""},
      {"SELECT id FROM s ORDER BY id LIMIT 0", ""},
      {"SELECT id FROM s ORDER BY id LIMIT 9223372036854775807 OFFSET 5", "6"},
      {"SELECT id FROM s WHERE t = 'a' ORDER BY ts DESC", "5;2"},
      {"SELECT id FROM s WHERE id > 100 ORDER BY ts", ""},
      // Comparisons the store's order cannot answer are judged per row.
      {"SELECT id FROM s WHERE d < '0005-01-01 BC' ORDER BY ts", "2"},
      {"SELECT id FROM s WHERE j < '2' ORDER BY id DESC", "6;5;3"},
      {"SELECT id FROM s WHERE j < '2' AND t = 'a' ORDER BY d", "5"},
      {"SELECT id FROM s ORDER BY id LIMIT -1", "2201W"},
      {"SELECT id FROM s ORDER BY id OFFSET -1", "2201X"},
      {"SELECT id FROM nosuch ORDER BY id", "42P01"},
      // An expression that fails ends the rows once they reach it.
      {"SELECT 10 / (id - 3) FROM s ORDER BY id", "-5;-10!22012"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.rows) << c.sql;
}

// A temporary table's rows are read from its own collection.
TEST_F(SortedRowsTest, TemporaryTable) {
  ok("CREATE TEMP TABLE s (id int4, t text)");
  ok("INSERT INTO s VALUES (1, 'x'), (3, NULL), (2, 'y')");
  EXPECT_EQ(rows("SELECT id, t FROM s ORDER BY id DESC"), "3|NULL;2|y;1|x");
}

// Rows beyond the plain form (text outside ASCII) are checked in full and
// sort and decode as the others do.
TEST_F(SortedRowsTest, RowsOutsideThePlainForm) {
  ok("INSERT INTO s VALUES (7, NULL, NULL, '{\"k\": [1, \"\u00fc\"]}', '\u00fc')");
  EXPECT_EQ(rows("SELECT t, j FROM s WHERE id >= 6 ORDER BY t DESC"),
            "\u00fc|{\"k\": [1, \"\u00fc\"]};c|1.5");
  EXPECT_EQ(rows("SELECT id FROM s ORDER BY j DESC NULLS LAST LIMIT 2"), "7;1");
}

// Rows written straight from their encoded fields read as the decoded
// rows of the same table do, under every DateStyle and in a LATIN1
// session (a character LATIN1 lacks ends the rows at its row, 22P05):
// each query's rows under ORDER BY id are those of the unsorted read,
// which decodes every row, in the same order.
TEST_F(SortedRowsTest, EncodedRowsReadAsDecodedRows) {
  // A row written without some of its columns.
  ok("INSERT INTO s (id, d, t) VALUES (7, '2000-02-29', '\u00fc')");
  const char* settings[] = {"SET DateStyle = 'ISO, MDY'", "SET DateStyle = 'German'",
                            "SET DateStyle = 'SQL, DMY'", "SET DateStyle = 'Postgres, MDY'",
                            "SET client_encoding = 'LATIN1'"};
  const char* columns[] = {"id, d, j, t", "d", "t, d, id"};
  for (const char* set : settings) {
    ok(set);
    for (const char* cols : columns) {
      const std::string select = std::string("SELECT ") + cols + " FROM s";
      EXPECT_EQ(rows(select + " ORDER BY id"), rows(select)) << set << ": " << select;
    }
  }
  ok("SET DateStyle = 'German'");
  EXPECT_EQ(rows("SELECT d FROM s WHERE id < 4 ORDER BY d"),
            "15.03.0044 BC;01.01.2024;01.01.10000");
  ok("SET client_encoding = 'UTF8'");
  ok("INSERT INTO s (id, t) VALUES (8, '\u20ac')");
  ok("SET client_encoding = 'LATIN1'");
  const std::string sorted = rows("SELECT id, t FROM s WHERE id > 5 ORDER BY id");
  EXPECT_EQ(sorted, rows("SELECT id, t FROM s WHERE id > 5"));
  EXPECT_EQ(sorted.substr(0, 4), "6|c;");
  EXPECT_TRUE(sorted.ends_with("!22P05")) << sorted;
  EXPECT_EQ(rows("SELECT id FROM s WHERE id > 5 ORDER BY t"), "6;7;8");
}

// A cursor over a sorted table hands out the sorted rows it captured.
TEST_F(SortedRowsTest, CursorOverSortedRows) {
  ok("BEGIN");
  ok("DECLARE c CURSOR FOR SELECT id, d FROM s ORDER BY d DESC");
  EXPECT_EQ(rows("FETCH 2 FROM c"), "4|NULL;5|infinity");
  EXPECT_EQ(rows("FETCH 2 FROM c"), "3|10000-01-01;1|2024-01-01");
  ok("COMMIT");
}

// Rows past a few megabytes move their buffer as it grows, and come back
// whole, each once, in order.
TEST_F(SortedRowsTest, ManyLargeRows) {
  ok("CREATE TABLE big (id int4 PRIMARY KEY, d date, t text)");
  ok("INSERT INTO big SELECT g, date '2000-01-01' + (g * 7919) % 5000, repeat(chr(97 + g % 26), 1000) "
     "FROM generate_series(1, 4000) g");
  EXPECT_EQ(rows("SELECT id, d FROM big ORDER BY d DESC LIMIT 2"), "2321|2013-09-08;1963|2013-09-06");
  const std::string all = rows("SELECT id FROM big ORDER BY t, id");
  EXPECT_EQ(std::count(all.begin(), all.end(), ';'), 3999) << all.substr(0, 200);
  EXPECT_EQ(rows("SELECT t FROM big ORDER BY d OFFSET 3999"), std::string(1000, 'h'));
}

}  // namespace
}  // namespace morvalen_pgserver
