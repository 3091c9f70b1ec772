// Plans of joins and of aggregates over joins, over the tables of
// join_tables.h, compared with their printed golden texts (or the error
// they end in) in data/join_golden.inc. With MORVALEN_GOLDEN_OUT set, the
// texts planned now are written there in the same form, for review.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../golden_cases.h"
#include "join_tables.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kCases =
#include "../data/join_golden.inc"
    ;

std::string planned_text(const std::string& sql) { return golden::printed(join_tables::plan(sql)); }

TEST(JoinGoldenTest, PlansPrintAsRecorded) { golden::check_golden(kCases, 30u, planned_text); }

}  // namespace
}  // namespace morvalen_pgplan
