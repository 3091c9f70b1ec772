// WHERE predicates of a join and the document keys of its outputs.
#include "morvalen_pgplan/join_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/parse_expr.h"

namespace morvalen_pgplan {
namespace {

// Parses the condition as the single output of a SELECT, which gives join_where_preds an
// expression tree without needing a FROM clause.
Result<std::vector<JoinPred>> preds(const std::string& where) {
  auto parsed = parse_select_expr("SELECT " + where);
  EXPECT_TRUE(parsed) << where;
  return join_where_preds(parsed->node, {});
}

TEST(JoinPlanTest, WherePredicatesInOrderWithCodes) {
  auto r = preds("a.x = 1 AND b.y >= 2 AND NOT a.flag");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].qualifier, "a");
  EXPECT_EQ((*r)[0].column, "x");
  // The codes are compared as plain numbers, 0 for =, 2 for >= and 5 for NOT, so reordering the
  // operators' enumeration fails here.
  EXPECT_EQ(static_cast<int>((*r)[0].op), 0);
  EXPECT_EQ((*r)[1].qualifier, "b");
  EXPECT_EQ(static_cast<int>((*r)[1].op), 2);
  EXPECT_EQ(static_cast<int>((*r)[2].op), 5);
  // NOT on a column has no right operand, so its value stays null.
  EXPECT_TRUE((*r)[2].value.is_null());
  // Refused are OR, a constant on the left, <>, and columns without a qualifier, also under NOT.
  for (const char* refused : {"a.x = 1 OR b.y = 2", "1 = a.x", "a.x <> 1", "x = 1", "NOT x"}) {
    auto e = preds(refused);
    ASSERT_FALSE(e.has_value()) << refused;
    EXPECT_EQ(e.error().display(), "this subquery WHERE is not supported yet") << refused;
  }
}

TEST(JoinPlanTest, RepeatedOutputNamesGetNumberedKeys) {
  const std::vector<std::string> names{"id", "x", "id", "id"};
  // The first id keeps its name and later ones get \x01 and their count, which x does not advance.
  // The literals are split because "\x012" would be read as one hex escape.
  EXPECT_EQ(join_output_keys(names), (std::vector<std::string>{"id", "x",
                                                               "id\x01"
                                                               "2",
                                                               "id\x01"
                                                               "3"}));
}

}  // namespace
}  // namespace morvalen_pgplan
