// Statements that PostgreSQL 15 refuses while planning, over the same
// tables: our SQLSTATE is PostgreSQL's, and so is the message where the
// row says "message" (data/oracle_plan_errors.inc, oracle_plan_errors.py).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oracle_table.h"
#include "plan_tables.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kTable =
#include "data/oracle_plan_errors.inc"
    ;

TEST(PlanOracleTest, FailuresMatchPostgres) {
  const auto rows = oracle_table::rows(kTable, 4);
  ASSERT_GE(rows.size(), 40u);
  for (const auto& row : rows) {
    const std::string& sql = row[0];
    auto r = plan_tables::plan(sql);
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
