// Join and aggregate statements that PostgreSQL 15 refuses while planning:
// our SQLSTATE is PostgreSQL's, and so is the message where the row says
// "message" (data/oracle_join_agg_errors.inc, oracle_join_agg_errors.py).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "join_tables.h"
#include "oracle_table.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kTable =
#include "data/oracle_join_agg_errors.inc"
    ;

TEST(JoinOracleTest, FailuresMatchPostgres) {
  const auto rows = oracle_table::rows(kTable, 4);
  ASSERT_GE(rows.size(), 30u);
  for (const auto& row : rows) {
    const std::string& sql = row[0];
    auto r = join_tables::plan(sql);
    if (r.has_value()) {
      ADD_FAILURE() << sql << " planned; PostgreSQL: " << row[1] << " " << row[2];
      continue;
    }
    EXPECT_EQ(oracle_table::sqlstate(r.error().kind()), row[1]) << sql << ": " << r.error().debug();
    if (row[3] == "message") {
      EXPECT_EQ(r.error().display(), row[2]) << sql;
    }
  }
}

}  // namespace
}  // namespace morvalen_pgplan
