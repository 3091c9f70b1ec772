// Plans of SELECT, INSERT, UPDATE and DELETE statements over the tables of
// plan_tables.h, compared with their printed golden texts (or the error
// they end in) in data/plan_golden.inc. A case is a line "> SQL" followed
// by the expected lines. With MORVALEN_GOLDEN_OUT set, the texts planned
// now are written there in the same form, for review.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../golden_cases.h"
#include "morvalen_pgplan/statement.h"
#include "plan_tables.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kCases =
#include "../data/plan_golden.inc"
    ;

std::string planned_text(const std::string& sql) { return golden::printed(plan_tables::plan(sql)); }

TEST(PlanGoldenTest, PlansPrintAsRecorded) { golden::check_golden(kCases, 40u, planned_text); }

}  // namespace
}  // namespace morvalen_pgplan
