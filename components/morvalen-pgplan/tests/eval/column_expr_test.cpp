// Per-row evaluation of hand-built ColumnExprs against stored rows: cast
// chains in the session zone, scalar calls, COALESCE, constants and row
// expressions whose column references are parameters after the
// expression's own constants.
#include "morvalen_pgplan/column_expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/parse_expr.h"
#include "morvalen_pgplan/planner.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::debug_string;

// 2024-01-01 10:00:00 UTC.
const BsonValue kInstant(BsonDateTime{1704103200000});

TimeZoneSetting berlin() { return *TimeZoneSetting::parse("Europe/Berlin"); }

// `SELECT <expr>` over the row fields `names` (each of type `type`), read as
// the parameters after `constants`.
ColumnExpr row_expr(const std::string& expr, const std::vector<std::string>& names,
                    std::vector<BsonValue> constants = {}, const std::string& type = "int4") {
  auto parsed = parse_select_expr("SELECT " + expr);
  EXPECT_TRUE(parsed.has_value()) << expr;
  std::vector<ColumnExpr::Binding> bindings;
  for (const std::string& n : names) bindings.push_back({n, n, type});
  return ColumnExpr::Row{std::move(bindings), std::move(constants), type, NodeBox(*parsed->node)};
}

std::string text_of(const Result<BsonValue>& v) {
  return v ? debug_string(*v) : "error: " + v.error().debug();
}

TEST(ColumnExprTest, CastChains) {
  const TimeZoneSetting zone = berlin();
  const std::string shown = text_of(BsonValue("2024-01-01 11:00:00+01"));
  // A DateTime of no declared type reads as a timestamp: its wall clock
  // becomes an instant in the session zone, shown there with its offset.
  EXPECT_EQ(text_of(apply_column_expr(ColumnExpr::Cast{{"timestamptz", "text"}, std::nullopt},
                                      kInstant, zone)),
            text_of(BsonValue("2024-01-01 10:00:00+01")));
  // A timestamptz column's instant stays the instant, shown in the zone.
  EXPECT_EQ(
      text_of(apply_column_expr(
          ColumnExpr::Cast{{"timestamptz", "text"}, std::string("timestamptz")}, kInstant, zone)),
      shown);
  EXPECT_EQ(
      text_of(apply_column_expr(ColumnExpr::Cast{{"text"}, std::string("timestamp with time zone")},
                                kInstant, zone)),
      shown);
  EXPECT_EQ(text_of(apply_column_expr(ColumnExpr::Cast{{"text"}, std::string("timestamptz")},
                                      kInstant, zone)),
            shown);
  // Without a source type the plain cast to text, in the given zone.
  EXPECT_EQ(text_of(apply_column_expr(ColumnExpr::Cast{{"text"}, std::nullopt}, kInstant, zone)),
            text_of(cast_value_with_tz(kInstant, "text", zone)));
  EXPECT_EQ(text_of(apply_column_expr(ColumnExpr(), BsonValue(int32_t{7}), zone)),
            text_of(BsonValue(int32_t{7})));
  EXPECT_EQ(text_of(apply_column_expr(ColumnExpr::Cast{{"text", "int4"}, std::nullopt},
                                      BsonValue(int64_t{42}), zone)),
            text_of(BsonValue(int32_t{42})));
  // The first failure ends the chain: a cast to bool would fail otherwise.
  auto failed =
      apply_column_expr(ColumnExpr::Cast{{"int4", "bool"}, std::nullopt}, BsonValue("x"), zone);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidText);
  EXPECT_NE(failed.error().message().find("integer"), std::string::npos) << failed.error().debug();
}

TEST(ColumnExprTest, CallsCoalesceAndConstants) {
  const TimeZoneSetting zone = TimeZoneSetting::utc();
  const ColumnExpr upper = ColumnExpr::ScalarCall{"upper", {std::nullopt}, "text"};
  EXPECT_EQ(text_of(apply_column_expr(upper, BsonValue("abc"), zone)), text_of(BsonValue("ABC")));
  const ColumnExpr replace = ColumnExpr::ScalarCall{
      "regexp_replace", {std::nullopt, BsonValue("b+"), BsonValue("-")}, "text"};
  EXPECT_EQ(text_of(apply_column_expr(replace, BsonValue("abbc"), zone)),
            text_of(BsonValue("a-c")));
  const ColumnExpr unknown = ColumnExpr::ScalarCall{"nope", {std::nullopt}, "text"};
  for (int row = 0; row < 2; ++row) {
    auto v = apply_column_expr(unknown, BsonValue(int32_t{row}), zone);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(v.error().message(), "function nope()");
  }
  const ColumnExpr coalesce = ColumnExpr::Coalesce{{std::nullopt, BsonValue(int32_t{0})}};
  EXPECT_EQ(text_of(apply_column_expr(coalesce, BsonValue(int32_t{5}), zone)),
            text_of(BsonValue(int32_t{5})));
  EXPECT_EQ(text_of(apply_column_expr(coalesce, BsonValue(), zone)),
            text_of(BsonValue(int32_t{0})));
  const ColumnExpr nulls = ColumnExpr::Coalesce{{BsonValue(), BsonValue()}};
  EXPECT_EQ(text_of(apply_column_expr(nulls, BsonValue(int32_t{5}), zone)), text_of(BsonValue()));
  const ColumnExpr constant = ColumnExpr::Const{"text", BsonValue("k")};
  EXPECT_EQ(text_of(apply_column_expr(constant, BsonValue(int32_t{5}), zone)),
            text_of(BsonValue("k")));
}

TEST(ColumnExprTest, RowExpressions) {
  const ColumnExpr sum = row_expr("$1 + $2", {"a", "b"});
  const BsonDocument both{{"a", BsonValue(int32_t{1})}, {"b", BsonValue(int32_t{2})}};
  const BsonDocument no_b{{"a", BsonValue(int32_t{1})}};
  EXPECT_EQ(text_of(apply_row_expr(sum, both)), text_of(BsonValue(int32_t{3})));
  EXPECT_EQ(text_of(apply_row_expr(sum, no_b)), text_of(BsonValue()));
  EXPECT_EQ(text_of(apply_row_expr(row_expr("$2 IS NULL", {"a", "b"}), no_b)),
            text_of(BsonValue(true)));
  // Constants come first: a * 10.
  const ColumnExpr scaled = row_expr("$2 * $1", {"a"}, {BsonValue(int32_t{10})});
  for (int32_t a : {1, 2, 3}) {
    EXPECT_EQ(text_of(apply_row_expr(scaled, BsonDocument{{"a", BsonValue(a)}})),
              text_of(BsonValue(a * 10)));
  }
  // Through apply_column_expr the input is the first field; the others NULL.
  EXPECT_EQ(text_of(apply_column_expr(scaled, BsonValue(int32_t{4}), TimeZoneSetting::utc())),
            text_of(BsonValue(int32_t{40})));
  EXPECT_EQ(text_of(apply_column_expr(sum, BsonValue(int32_t{4}), TimeZoneSetting::utc())),
            text_of(BsonValue()));
  auto not_row = apply_row_expr(ColumnExpr(), both);
  ASSERT_FALSE(not_row.has_value());
  EXPECT_EQ(not_row.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(not_row.error().message(), "not a row expression");
}

// Sums and differences of integers, as UPDATE ... SET a = a + $1 has them
// per row: int4 operands give an int4 or "integer out of range" (22003),
// wider or narrower declared types keep their own range, and NULL stays
// NULL, whether an operand is a row field, a parameter or a literal.
TEST(ColumnExprTest, IntegerSumsKeepTheirOperandsTypes) {
  constexpr int32_t kMax = INT32_MAX;
  constexpr int32_t kMin = INT32_MIN;
  struct Case {
    std::string expr;  // over the field a, then the parameter after the constants
    std::string type;  // the field's declared type
    BsonValue a;
    std::vector<BsonValue> constants;
    std::string want;  // the value's text, or "error: " and the message
  };
  const std::string overflow = "integer out of range";
  const Case cases[] = {
      {"$2 + $1", "int4", BsonValue(int32_t{40}), {BsonValue(int32_t{2})}, "42"},
      {"$2 - $1", "int4", BsonValue(int32_t{40}), {BsonValue(int32_t{-2})}, "42"},
      {"$1 - $2", "int4", BsonValue(int32_t{40}), {BsonValue(int32_t{2})}, "-38"},
      {"$2 + $1", "int4", BsonValue(kMax), {BsonValue(int32_t{0})}, std::to_string(kMax)},
      {"$2 + $1", "int4", BsonValue(kMax), {BsonValue(int32_t{1})}, "error: " + overflow},
      {"$2 - $1", "int4", BsonValue(kMin), {BsonValue(int32_t{1})}, "error: " + overflow},
      {"$2 - $1", "int4", BsonValue(int32_t{-1}), {BsonValue(kMax)}, std::to_string(kMin)},
      {"$2 - $1", "int4", BsonValue(int32_t{0}), {BsonValue(kMin)}, "error: " + overflow},
      {"$1 + 5", "int4", BsonValue(int32_t{-5}), {}, "0"},
      {"$1 - -5", "int4", BsonValue(kMax - 4), {}, "error: " + overflow},
      {"-5 - $1", "int4", BsonValue(kMax), {}, "error: " + overflow},
      {"$1 + $1", "int4", BsonValue(int32_t{1} << 30), {}, "error: " + overflow},
      // NULL, and values of another kind than the declared int4.
      {"$2 + $1", "int4", BsonValue(), {BsonValue(int32_t{1})}, "null"},
      {"$2 + $1", "int4", BsonValue(int32_t{1}), {BsonValue()}, "null"},
      {"$2 + $1", "int4", BsonValue(int32_t{1}), {BsonValue(1.5)}, "2.5"},
      // int8 holds what int4 cannot; int2 with int2 stops at its own
      // range, int2 with int4 at int4's.
      {"$2 + $1", "int8", BsonValue(int64_t{kMax}), {BsonValue(int32_t{1})}, "2147483648"},
      {"$1 + $1", "int2", BsonValue(int32_t{32767}), {}, "error: smallint out of range"},
      {"$2 + $1", "int2", BsonValue(int32_t{32767}), {BsonValue(int32_t{1})}, "32768"},
  };
  for (const Case& c : cases) {
    const ColumnExpr expr = row_expr(c.expr, {"a"}, c.constants, c.type);
    auto got = apply_row_expr(expr, BsonDocument{{"a", c.a}});
    const std::string text = !got             ? "error: " + got.error().message()
                             : got->is_null() ? "null"
                                              : cast_value(*got, "text")->as_string();
    EXPECT_EQ(text, c.want) << c.expr << " over " << c.type << " " << debug_string(c.a);
    if (!got && c.want.starts_with("error")) {
      EXPECT_EQ(got.error().kind(), ErrorKind::NumericOutOfRange) << c.expr;
    }
  }
  // A parameter declared wider than int4 widens the sum.
  PLAN_PARAM_TYPES = {std::string("int8")};
  const ColumnExpr wide = row_expr("$2 + $1", {"a"}, {BsonValue(int32_t{1})});
  auto widened = apply_row_expr(wide, BsonDocument{{"a", BsonValue(kMax)}});
  ASSERT_TRUE(widened) << widened.error().debug();
  EXPECT_EQ(text_of(widened), text_of(BsonValue(int64_t{kMax} + 1)));
  PLAN_PARAM_TYPES.clear();
}

TEST(ColumnExprTest, RowDeclarationIsThereDuringAndRestoredAfter) {
  const ParamTypes before = {std::string("text")};
  PLAN_PARAM_TYPES = before;
  // The field is declared with its type while the row is evaluated.
  const ColumnExpr typed = row_expr("pg_typeof($1)", {"a"}, {}, "int8");
  auto t = apply_row_expr(typed, BsonDocument{{"a", BsonValue(int64_t{1})}});
  ASSERT_TRUE(t) << t.error().debug();
  EXPECT_EQ(text_of(cast_value(*t, "text")), text_of(BsonValue("bigint")));
  EXPECT_EQ(PLAN_PARAM_TYPES, before);

  const ColumnExpr divide = row_expr("$1 / $2", {"a", "b"});
  auto failed = apply_row_expr(
      divide, BsonDocument{{"a", BsonValue(int32_t{1})}, {"b", BsonValue(int32_t{0})}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::DivisionByZero);
  EXPECT_EQ(PLAN_PARAM_TYPES, before);

  // The statement's own parameter types stand before the fields, and a
  // change of them between rows is seen.
  const ColumnExpr own = row_expr("pg_typeof($1)", {"a"}, {BsonValue("x")});
  auto first = apply_row_expr(own, BsonDocument{});
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(text_of(cast_value(*first, "text")), text_of(BsonValue("text")));
  PLAN_PARAM_TYPES = {std::string("int8")};
  auto second = apply_row_expr(own, BsonDocument{});
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(text_of(cast_value(*second, "text")), text_of(BsonValue("bigint")));
  EXPECT_EQ(PLAN_PARAM_TYPES, ParamTypes{std::string("int8")});
  PLAN_PARAM_TYPES.clear();
}

}  // namespace
}  // namespace morvalen_pgplan
