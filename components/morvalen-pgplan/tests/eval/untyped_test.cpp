// Untyped-literal coercion of folded operator operands.
#include "morvalen_pgplan/untyped.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/parse_expr.h"
#include "morvalen_pgplan/planner.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonValue;
using morvalen_core::debug_string;

// The operands of `SELECT <left> <op> <right>` folded and coerced.
Result<std::pair<BsonValue, BsonValue>> coerce(const std::string& expr,
                                               const std::vector<BsonValue>& params = {}) {
  // The expression needs one binary operator at its top, because the node is read as an A_Expr
  // whose lexpr and rexpr are the two operands.
  auto parsed = parse_select_expr("SELECT " + expr);
  EXPECT_TRUE(parsed.has_value()) << expr;
  EXPECT_EQ(parsed->node->node_case, PG_QUERY__NODE__NODE_A_EXPR) << expr;
  const PgQuery__AExpr& e = *parsed->node->a_expr;
  auto left = const_value(e.lexpr, params);
  auto right = const_value(e.rexpr, params);
  // A folding error returns before any coercion, the left operand's first, so callers see one
  // Result whichever step failed.
  if (!left) return std::unexpected(left.error());
  if (!right) return std::unexpected(right.error());
  // The parse nodes go along with the folded values, since a value alone does not tell whether its
  // type was written out. For an unqualified operator the first entry of the name list is the
  // operator itself.
  return coerce_unknown_operand(e.lexpr, e.rexpr, *left, *right, e.name[0]->string->sval);
}

// Builds the expected text with cast_value itself, so the cases pin which type is chosen and not
// how that type prints. A failed cast is recorded as a test failure and gives an empty string.
std::string cast_text(const std::string& text, const std::string& type) {
  auto v = cast_value(BsonValue(text), type);
  EXPECT_TRUE(v.has_value()) << text << "::" << type;
  return v ? debug_string(*v) : "";
}

TEST(UntypedLiteral, TakesTheTypedSidesType) {
  // An empty left or right means that side is not compared: now() has no fixed value to expect,
  // and an operand that already has a type needs no check here.
  struct Case {
    std::string expr;
    std::string left;
    std::string right;
  };
  // '2 hours' becomes 2 * 3600 * 1,000,000 = 7,200,000,000 in the interval's last field. Beside
  // ARRAY[1, 2] the text '{3}' gives the number 3, but beside an empty array its element stays the
  // string "3", even with the int[] cast.
  const std::vector<Case> cases = {
      {"now() > '2024-01-01'", "", cast_text("2024-01-01", "timestamp")},
      {"'2024-01-01 10:00' < now()", cast_text("2024-01-01 10:00", "timestamp"), ""},
      {"interval '1 day' + '2 hours'", "", debug_string(Interval{0, 0, 7200000000}.to_bson())},
      {"ARRAY[1, 2] || '{3}'", "", "[3]"},
      {"ARRAY[]::int[] || '{3}'", "", R"(["3"])"},
      {"'[1,3)'::int4range = '[1,5)'", "", cast_text("[1,5)", "int4range")},
      {"'2024-01-01 00:00:00.000001'::timestamp = '2024-01-01'", "",
       cast_text("2024-01-01", "timestamp")},
  };
  for (const auto& c : cases) {
    auto r = coerce(c.expr);
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().debug();
    if (!c.left.empty()) {
      EXPECT_EQ(debug_string(r->first), c.left) << c.expr;
    }
    if (!c.right.empty()) {
      EXPECT_EQ(debug_string(r->second), c.right) << c.expr;
    }
  }
}

// Calls the folding and coercion steps directly instead of using coerce, because the expected
// result is the pair of operands as they were before coercion.
TEST(UntypedLiteral, LeftUnchanged) {
  // Both untyped, a plain typed side, an operator outside the list.
  // A text added to a timestamp is an interval, never a second timestamp.
  for (const char* expr : {"'a' = 'b'", "1 = '1'", "ARRAY[1] * '{3}'", "now() = 5",
                           "'2024-01-01'::timestamp + '1 day'"}) {
    auto parsed = parse_select_expr(std::string("SELECT ") + expr);
    ASSERT_TRUE(parsed.has_value()) << expr;
    const PgQuery__AExpr& e = *parsed->node->a_expr;
    // Each operand is folded once and then compared with itself, so the now() case needs no fixed
    // time.
    auto left = const_value(e.lexpr, {});
    auto right = const_value(e.rexpr, {});
    ASSERT_TRUE(left && right) << expr;
    auto r = coerce_unknown_operand(e.lexpr, e.rexpr, *left, *right, e.name[0]->string->sval);
    ASSERT_TRUE(r.has_value()) << expr;
    // debug_string quotes strings, so '1' turned into the number 1 would show up as a difference.
    EXPECT_EQ(debug_string(r->first), debug_string(*left)) << expr;
    EXPECT_EQ(debug_string(r->second), debug_string(*right)) << expr;
  }
}

TEST(UntypedLiteral, Parameters) {
  const std::vector<BsonValue> params = {BsonValue("2024-01-02")};
  // Undeclared $1 beside an untyped literal: both untyped, nothing changes.
  auto both = coerce("$1 = '2024-01-01'", params);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(debug_string(both->second), R"("2024-01-01")");
  // An undeclared $1 beside a timestamp takes its type.
  auto against_now = coerce("now() > $1", params);
  ASSERT_TRUE(against_now.has_value());
  EXPECT_EQ(debug_string(against_now->second), cast_text("2024-01-02", "timestamp"));
  // The declared types are state outside the call: entry 0 describes $1, and coerce picks it up
  // without being passed it.
  PLAN_PARAM_TYPES = {std::string("timestamp")};
  // A parameter of a declared type arrives already cast, so the value here is a timestamp and not
  // the text.
  const std::vector<BsonValue> typed = {*cast_value(BsonValue("2024-01-02"), "timestamp")};
  auto declared = coerce("$1 = '2024-01-01'", typed);
  // Cleared before the assertion, because a failing ASSERT leaves the test at once and the
  // declared type would then carry over into later tests.
  PLAN_PARAM_TYPES.clear();
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(debug_string(declared->second), cast_text("2024-01-01", "timestamp"));
}

// Both texts fold without trouble as plain strings; the error arises when coercion casts 'soon' to
// an interval and 'yesterday-ish' to a timestamp.
TEST(UntypedLiteral, CastErrorsPassThrough) {
  auto r = coerce("interval '1 day' + 'soon'");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidDatetimeFormat);
  auto t = coerce("now() > 'yesterday-ish'");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), ErrorKind::InvalidDatetimeFormat);
}

}  // namespace
}  // namespace morvalen_pgplan
