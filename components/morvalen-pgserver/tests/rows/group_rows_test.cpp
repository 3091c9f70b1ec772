// GROUP BY over stored rows whose columns are all of fixed width, read
// through the shape of the rows met before: rows that differ from it (a
// NULL, an int8 past int4, a changed row inside a transaction) are read
// in full and give the same groups.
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

}  // namespace
}  // namespace morvalen_pgserver
