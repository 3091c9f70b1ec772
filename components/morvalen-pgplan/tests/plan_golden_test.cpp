// Plans of SELECT, INSERT, UPDATE and DELETE statements over the tables of
// plan_tables.h, compared with their printed golden texts (or the error
// they end in) in data/plan_golden.inc. A case is a line "> SQL" followed
// by the expected lines. With MORVALEN_GOLDEN_OUT set, the texts planned
// now are written there in the same form, for review.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/statement.h"
#include "plan_tables.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kCases =
#include "data/plan_golden.inc"
    ;

struct Case {
  std::string sql;
  std::string expected;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  size_t pos = 0;
  while (pos < kCases.size()) {
    size_t end = kCases.find('\n', pos);
    if (end == std::string_view::npos) end = kCases.size();
    const std::string_view line = kCases.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("> ")) {
      out.push_back({std::string(line.substr(2)), {}});
    } else if (!line.empty() && !out.empty()) {
      out.back().expected += std::string(line) + "\n";
    }
  }
  return out;
}

std::string planned_text(const std::string& sql) {
  auto r = plan_tables::plan(sql);
  if (r) return statement_print(*r);
  return "ERROR " + std::string(error_kind_name(r.error().kind())) + ": " + r.error().display() +
         "\n";
}

TEST(PlanGoldenTest, PlansPrintAsRecorded) {
  const std::vector<Case> all = cases();
  ASSERT_GT(all.size(), 40u);
  std::string recorded;
  for (const Case& c : all) {
    const std::string got = planned_text(c.sql);
    EXPECT_EQ(got, c.expected) << c.sql;
    recorded += "> " + c.sql + "\n" + got;
  }
  if (const char* out = std::getenv("MORVALEN_GOLDEN_OUT")) std::ofstream(out) << recorded;
}

}  // namespace
}  // namespace morvalen_pgplan
