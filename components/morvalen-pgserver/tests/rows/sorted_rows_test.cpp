// ORDER BY over a stored table through the session, as a client runs it:
// the rows sorted while held encoded, then decoded one at a time as they
// are pulled. Each case is the statement and the rows it gives ("|" between
// cells, NULL for SQL NULL) or the SQLSTATE that ends it.
#include <gtest/gtest.h>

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
      {"SELECT id FROM s ORDER BY id LIMIT -1", "2201W"},
      {"SELECT id FROM s ORDER BY id OFFSET -1", "2201X"},
      {"SELECT id FROM nosuch ORDER BY id", "42P01"},
      // An expression that fails ends the rows once they reach it.
      {"SELECT 10 / (id - 3) FROM s ORDER BY id", "-5;-10!22012"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.rows) << c.sql;
}

// Rows beyond the plain form (text outside ASCII) are checked in full and
// sort and decode as the others do.
TEST_F(SortedRowsTest, RowsOutsideThePlainForm) {
  ok("INSERT INTO s VALUES (7, NULL, NULL, '{\"k\": [1, \"\u00fc\"]}', '\u00fc')");
  EXPECT_EQ(rows("SELECT t, j FROM s WHERE id >= 6 ORDER BY t DESC"),
            "\u00fc|{\"k\": [1, \"\u00fc\"]};c|1.5");
  EXPECT_EQ(rows("SELECT id FROM s ORDER BY j DESC NULLS LAST LIMIT 2"), "7;1");
}

}  // namespace
}  // namespace morvalen_pgserver
