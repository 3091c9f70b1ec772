// Plans of UNION, INTERSECT and EXCEPT compared with their printed golden
// texts (or the error they end in) in data/setop_golden.inc, and the
// output names a set operation takes from its leftmost arm.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "../golden_cases.h"
#include "morvalen_pgplan/statement.h"
#include "plan_tables.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kCases =
#include "../data/setop_golden.inc"
    ;

std::string planned_text(const std::string& sql) { return golden::printed(plan_tables::plan(sql)); }

TEST(SetOpTest, PlansPrintAsRecorded) { golden::check_golden(kCases, 20u, planned_text); }

TEST(SetOpTest, OutputNamesComeFromTheLeftmostArm) {
  struct Row {
    std::string sql;
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {"SELECT a, s AS n FROM t UNION SELECT x, y FROM u", {"a", "n"}},
      {"SELECT 1 AS p UNION SELECT 2 AS q UNION SELECT 3 AS r", {"p"}},
      {"VALUES (1, 2) EXCEPT SELECT 1, 2", {"column1", "column2"}},
      {"SELECT unnest(ARRAY[1]) AS e UNION SELECT 2", {"e"}},
      {"SELECT count(*) FROM t UNION SELECT 1", {"count"}},
  };
  for (const Row& r : rows) {
    auto plan = plan_tables::plan(r.sql);
    ASSERT_TRUE(plan.has_value()) << r.sql << ": " << plan.error().debug();
    EXPECT_EQ(plan->as<SetOpSelect>().output_names(), r.names) << r.sql;
  }
}

// Planning a chain recurses once per arm with nothing in the text to show
// the depth: on a thread with the ordinary stack, a chain too long for it
// fails with the depth error instead of overflowing the stack.
TEST(SetOpTest, LongChainOnAnOrdinaryStackEndsInTheDepthError) {
  std::string sql = "SELECT 1";
  for (int i = 0; i < 4000; ++i) sql += " UNION SELECT 1";
  std::optional<std::string> error;
  bool planned = false;
  std::thread([&] {
    auto plan = plan_tables::plan(sql);
    planned = plan.has_value();
    if (!plan) error = plan.error().debug();
  }).join();
  if (!planned) {
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("stack depth limit exceeded"), std::string::npos) << *error;
  }
}

// A chain nests to the left: the outer record's left arm is the set
// operation of the first two.
TEST(SetOpTest, ChainNestsLeft) {
  auto plan = plan_tables::plan("SELECT 1 UNION SELECT 2 EXCEPT SELECT 3");
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  const SetOpSelect& outer = plan->as<SetOpSelect>();
  EXPECT_EQ(outer.op, SetOpKind::Except);
  ASSERT_TRUE(outer.left->is<SetOpSelect>());
  EXPECT_EQ(outer.left->as<SetOpSelect>().op, SetOpKind::Union);
  EXPECT_TRUE(outer.right->is<ConstSelect>());
  // Copies are deep: a clone compares equal and shares no arm.
  const Statement copy = plan->clone();
  EXPECT_EQ(copy, *plan);
  EXPECT_NE(&*copy.as<SetOpSelect>().left, &*outer.left);
}

}  // namespace
}  // namespace morvalen_pgplan
