// Output definitions of aggregate plans: one nullable column per output,
// typed by its key, its aggregate's result type or its expression.
#include "morvalen_pgplan/agg_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plan_tables.h"

namespace morvalen_pgplan {
namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

// Plans the statement and reduces its output definition to name and type pairs. A failed plan, or
// one that is not an Aggregate, records a test failure and returns an empty list; EXPECT is used
// because ASSERT returns without a value and so compiles only in void functions.
Columns output_columns(const std::string& sql) {
  auto r = plan_tables::plan(sql);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().debug());
  if (!r) return {};
  const auto* plan = std::get_if<Aggregate>(&r->value);
  EXPECT_NE(plan, nullptr) << sql;
  if (plan == nullptr) return {};
  Columns out;
  for (const auto& c : aggregate_output_def(*plan).columns) {
    // Checked here, so the column lists in the cases hold only names and types.
    EXPECT_TRUE(c.nullable);
    EXPECT_FALSE(c.pk);
    out.emplace_back(c.name, c.type);
  }
  return out;
}

TEST(AggPlanTest, OutputDefinitionTypesEachOutput) {
  const struct {
    std::string sql;
    Columns columns;
  } cases[] = {
      {"SELECT a, sum(a), avg(b), min(s), count(*) FROM t GROUP BY a",
       {{"a", "int4"}, {"sum", "int8"}, {"avg", "numeric"}, {"min", "text"}, {"count", "int8"}}},
      {"SELECT id AS k, id + count(*) AS n, array_agg(s) FROM t GROUP BY id",
       {{"k", "int4"}, {"n", "int8"}, {"array_agg", "text[]"}}},
      {"SELECT a + 1, max(ts) FROM t GROUP BY a + 1", {{"?column?", "int4"}, {"max", "timestamp"}}},
      {"SELECT FROM t GROUP BY a", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(output_columns(c.sql), c.columns) << c.sql;
}

TEST(AggPlanTest, HavingSharesTargetItemsAndAppendsOthers) {
  auto r = plan_tables::plan(
      "SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1 OR max(b) > 1 OR max(b) < 9");
  ASSERT_TRUE(r.has_value());
  const auto& plan = std::get<Aggregate>(r->value);
  // Two items, count(*) and max(b): the group key a takes no item, count(*) in HAVING reuses the
  // target's item 0, and the two max(b) tests share the one appended at index 1, whose generated
  // name ends in that index.
  ASSERT_EQ(plan.items.size(), 2u);
  EXPECT_EQ(plan.items[1].name, "__having1");
  ASSERT_TRUE(plan.having.has_value());
  ASSERT_EQ(plan.having->args.size(), 3u);
  EXPECT_EQ(plan.having->args[0].subject.index, 0u);
  EXPECT_EQ(plan.having->args[1].subject.index, 1u);
  EXPECT_EQ(plan.having->args[2].subject.index, 1u);
}

}  // namespace
}  // namespace morvalen_pgplan
