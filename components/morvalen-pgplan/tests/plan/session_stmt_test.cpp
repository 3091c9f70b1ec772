#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/planner.h"

namespace morvalen_pgplan {
namespace {

const TableLookup kNoTables = [](std::string_view) {
  return std::optional<morvalen_pgcatalog::TableDef>();
};

// The value text SET stores is what SHOW gives back and what the setting
// checks (time values, time zones) read, so it has to be the value's SQL
// text whatever literal form the client wrote it in.
TEST(SessionStatementTest, SetValueTextOfEachLiteralForm) {
  struct Case {
    std::string sql;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"SET my.v = 'x y'", "x y"},
      {"SET my.v = 42", "42"},
      {"SET my.v = -7", "-7"},
      {"SET my.v = 9000000000", "9000000000"},
      {"SET my.v = true", "true"},
      // Decimal literals fold to numerics; their text is the number, not
      // an internal rendering of it.
      {"SET my.v = 1.5", "1.5"},
      {"SET my.v = -2.25", "-2.25"},
      {"SET my.v = 1.5e3", "1500"},
      {"SET my.v = 1.50", "1.50"},
      {"SET idle_session_timeout = 1.5", "1.5"},
      {"SET TIME ZONE 5.5", "5.5"},
      {"SET search_path = a, 'b c', 3", "a, b c, 3"},
      {"SET my.v TO DEFAULT", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto planned = plan_with_session_types(c.sql, kNoTables, {}, {}, TimeZoneSetting::utc());
    ASSERT_TRUE(planned) << planned.error().display();
    const auto* set = std::get_if<Statement::Set>(&planned->value);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->value, c.value);
  }
}

}  // namespace
}  // namespace morvalen_pgplan
