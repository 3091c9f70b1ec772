// Aggregate result types against PostgreSQL 15's pg_typeof of the same
// aggregates (data/oracle_agg_types.inc; oracle_agg_types.py re-checks the
// table against a live server).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "morvalen_pgplan/agg_calls.h"
#include "../oracle_table.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kTable =
#include "../data/oracle_agg_types.inc"
    ;

std::optional<AggFunc> func_named(std::string_view name, std::string_view arg) {
  // The star form is settled before the loop, because agg_func_name would match plain Count for
  // the name "count" and lose the difference.
  if (name == "count" && arg == "*") return AggFunc::CountStar;
  for (AggFunc f : {AggFunc::Count, AggFunc::Sum, AggFunc::Min, AggFunc::Max, AggFunc::ArrayAgg,
                    AggFunc::BoolAnd, AggFunc::BoolOr, AggFunc::Avg, AggFunc::StringAgg}) {
    if (agg_func_name(f) == name) return f;
  }
  return std::nullopt;
}

TEST(AggCallsOracleTest, ResultTypesMatchPgTypeof) {
  const auto rows = oracle_table::rows(kTable, 4);
  // A minimum row count keeps the test from passing on an empty or badly split table, where the
  // loop would check nothing.
  ASSERT_GT(rows.size(), 30u);
  for (const auto& row : rows) {
    const std::string& name = row[0];
    const std::string& arg = row[1];
    auto func = func_named(name, arg);
    ASSERT_TRUE(func) << name;
    AggItem item;
    item.func = *func;
    // For count(*) arg_type stays unset. Column 3 holds the expected type; column 2 is not read
    // here.
    if (arg != "*") item.arg_type = arg;
    EXPECT_EQ(agg_result_type(item), row[3]) << name << "(" << arg << ")";
  }
}

}  // namespace
}  // namespace morvalen_pgplan
