// Plans of SELECTs over generate_series, in FROM and alone in a target
// list, compared with their printed golden texts (or the error they end
// in) in data/series_golden.inc.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../golden_cases.h"
#include "morvalen_pgplan/statement.h"
#include "plan_tables.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kCases =
#include "../data/series_golden.inc"
    ;

std::string planned_text(const std::string& sql) { return golden::printed(plan_tables::plan(sql)); }

TEST(SeriesPlanTest, PlansPrintAsRecorded) { golden::check_golden(kCases, 40u, planned_text); }

// A series of 2^62 steps plans at once and yields its first values
// without materialising the rest.
TEST(SeriesPlanTest, HugeSeriesPlansAndStreams) {
  auto r = plan_tables::plan("SELECT * FROM generate_series(1, 9223372036854775807, 2)");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  const Select& plan = r->as<Select>();
  ASSERT_TRUE(plan.series.has_value());
  std::vector<int64_t> got;
  for (int64_t v : plan.series->values()) {
    got.push_back(v);
    if (got.size() == 3) break;
  }
  EXPECT_EQ(got, (std::vector<int64_t>{1, 3, 5}));
}

// A function other than generate_series in FROM is a constant SELECT
// whose column reads the call's value, here the planning time.
TEST(SeriesPlanTest, OtherFunctionInFromIsARowSource) {
  auto r = plan_tables::plan("SELECT * FROM now() AS t(x)");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  const ConstSelect& plan = r->as<ConstSelect>();
  ASSERT_EQ(plan.columns.size(), 1u);
  EXPECT_EQ(plan.columns[0].name, "x");
  EXPECT_EQ(plan.columns[0].col.kind, ConstCol::Kind::SourceValue);
  EXPECT_EQ(plan.columns[0].type, "timestamptz");
  ASSERT_TRUE(plan.source.has_value());
  EXPECT_EQ(plan.source->kind, ConstCol::Kind::Value);
}

}  // namespace
}  // namespace morvalen_pgplan
