// Join and aggregate statements that PostgreSQL 15 refuses while planning:
// our SQLSTATE is PostgreSQL's, and so is the message where the row says
// "message" (data/oracle_join_agg_errors.inc, oracle_join_agg_errors.py).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "join_tables.h"
#include "../oracle_table.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kTable =
#include "../data/oracle_join_agg_errors.inc"
    ;

TEST(JoinOracleTest, FailuresMatchPostgres) {
  oracle_table::check_failures(kTable, 30u,
                               [](const std::string& sql) { return join_tables::plan(sql); });
}

}  // namespace
}  // namespace morvalen_pgplan
