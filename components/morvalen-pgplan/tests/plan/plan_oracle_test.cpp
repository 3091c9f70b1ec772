// Statements that PostgreSQL 15 refuses while planning, over the same
// tables: our SQLSTATE is PostgreSQL's, and so is the message where the
// row says "message" (data/oracle_plan_errors.inc, oracle_plan_errors.py).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../oracle_table.h"
#include "plan_tables.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kTable =
#include "../data/oracle_plan_errors.inc"
    ;

TEST(PlanOracleTest, FailuresMatchPostgres) {
  oracle_table::check_failures(kTable, 40u,
                               [](const std::string& sql) { return plan_tables::plan(sql); });
}

}  // namespace
}  // namespace morvalen_pgplan
