#include "morvalen_pgplan/plan_slots.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plan_tables.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonValue;

struct ShapeCase {
  const char* sql;
  std::optional<SlotShape> shape;
};

TEST(SlotShape, WhatQualifies) {
  const ShapeCase cases[] = {
      {"SELECT a FROM t WHERE id = $1", SlotShape{"t", {"id"}}},
      {"SELECT a, b FROM t WHERE $1 = id AND b = 3 AND c = $2", SlotShape{"t", {"id", "c"}}},
      {"UPDATE t SET a = a + $1 WHERE id = $2", SlotShape{"t", {"a", "id"}}},
      {"UPDATE t SET a = $2 - b, c = 4 WHERE id = $1", SlotShape{"t", {"id", "a"}}},
      {"INSERT INTO t (id, a, b) VALUES ($1, 5, $2)",
       SlotShape{"t",
                 {"id", "b"},
                 {{.kind = SlotItem::Kind::Param, .param = 0},
                  {.kind = SlotItem::Kind::Integer, .integer = 5},
                  {.kind = SlotItem::Kind::Param, .param = 1}}}},
      {"INSERT INTO t (ts, id) VALUES (CURRENT_TIMESTAMP, $1)",
       SlotShape{"t",
                 {"id"},
                 {{.kind = SlotItem::Kind::Clock}, {.kind = SlotItem::Kind::Param, .param = 0}}}},
      // Texts whose parameters do more than stand beside a column.
      {"SELECT a FROM t WHERE id = $1 LIMIT $2", std::nullopt},
      {"SELECT a FROM t WHERE id = $1 OR a = $2", std::nullopt},
      {"SELECT a FROM t WHERE id = $1 AND a = $1", std::nullopt},
      {"SELECT a FROM t WHERE id = $2", std::nullopt},
      {"SELECT a FROM t WHERE id = abs($1)", std::nullopt},
      {"SELECT a FROM t WHERE id < $1", std::nullopt},
      {"SELECT a FROM t WHERE id = $1::int8", std::nullopt},
      {"SELECT $1::int4 FROM t WHERE id = 1", std::nullopt},
      {"SELECT a + 1 FROM t WHERE id = $1", std::nullopt},
      {"SELECT * FROM t WHERE id = $1", std::nullopt},
      {"SELECT a FROM t WHERE id = $1 ORDER BY a", std::nullopt},
      {"SELECT a FROM t x WHERE id = $1", std::nullopt},
      {"SELECT a FROM public.t WHERE id = $1", std::nullopt},
      {"SELECT a FROM t, u WHERE id = $1", std::nullopt},
      {"SELECT a FROM t WHERE id = $1 UNION SELECT x FROM u", std::nullopt},
      {"UPDATE t SET a = a * $1 WHERE id = $2", std::nullopt},
      {"UPDATE t SET a = $1 WHERE id = $2 RETURNING a", std::nullopt},
      {"INSERT INTO t (id, a) VALUES ($1, $2), ($3, $4)", std::nullopt},
      {"INSERT INTO t VALUES ($1, $2)", std::nullopt},
      {"INSERT INTO t (id) VALUES ($1) ON CONFLICT DO NOTHING", std::nullopt},
      {"INSERT INTO t (id, ts) VALUES ($1, now())", std::nullopt},
      {"INSERT INTO t (id, ts) VALUES ($1, CURRENT_TIMESTAMP(2))", std::nullopt},
      {"DELETE FROM t WHERE id = $1", std::nullopt},
      {"SELECT a FROM t WHERE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(slot_shape(c.sql), c.shape) << c.sql;
}

TEST(LiftIntegerConstants, EachPlainIntegerBecomesAParameter) {
  struct Case {
    const char* sql;
    std::optional<std::string> lifted;  // none: the text lifts to nothing
    std::vector<int32_t> values;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE id = 56789", "SELECT a FROM t WHERE id = $1", {56789}},
      {"UPDATE t SET a = a + 12 WHERE id = 3", "UPDATE t SET a = a + $1 WHERE id = $2", {12, 3}},
      // A minus the grammar folds into the constant goes with it; a
      // subtraction stays.
      {"UPDATE t SET a = a + -12 WHERE id = - 4",
       "UPDATE t SET a = a + $1 WHERE id = $2",
       {-12, -4}},
      {"SELECT a FROM t WHERE id = a - 12 AND b=0",
       "SELECT a FROM t WHERE id = a - $1 AND b=$2",
       {12, 0}},
      {"INSERT INTO t (id, a) VALUES (1, 2)", "INSERT INTO t (id, a) VALUES ($1, $2)", {1, 2}},
      {"SELECT a FROM t WHERE s = 'x12' AND id = 7",
       "SELECT a FROM t WHERE s = 'x12' AND id = $1",
       {7}},
      // Constants outside the WHERE terms, SET values and rows stay as
      // written, keeping texts that differ in them apart.
      {"SELECT a, 1 FROM t WHERE id = 5 LIMIT 2", "SELECT a, 1 FROM t WHERE id = $1 LIMIT 2", {5}},
      {"SELECT a FROM t WHERE id = abs(5)", std::nullopt, {}},
      // Nothing to lift, or no safe way to.
      {"SELECT a FROM t WHERE s = 'x'", std::nullopt, {}},
      {"SELECT a FROM t WHERE id = 3000000000", std::nullopt, {}},  // not an integer
      {"SELECT a FROM t WHERE id = 1.5", std::nullopt, {}},
      {"SELECT a FROM t WHERE id = 007", std::nullopt, {}},
      {"SELECT a FROM t WHERE id = $1", std::nullopt, {}},
      {"SELECT a FROM t WHERE s = $$1$$ AND id = 2", std::nullopt, {}},
      {"DELETE FROM t WHERE id = 1", std::nullopt, {}},
      {"SELECT 1; SELECT 2", std::nullopt, {}},
      {"SELECT a FROM t WHERE", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto lifted = lift_integer_constants(c.sql);
    ASSERT_EQ(lifted.has_value(), c.lifted.has_value());
    if (!lifted) continue;
    EXPECT_EQ(lifted->text, *c.lifted);
    std::vector<BsonValue> values;
    for (int32_t v : c.values) values.emplace_back(v);
    EXPECT_EQ(lifted->values, values);
  }
  // Each constant's length of text, its folded sign and spaces included.
  EXPECT_EQ(lift_integer_constants("UPDATE t SET a = a + -  12 WHERE id = 345")->layout, "5,3,");
}

// Constants a row expression keeps in its node are slots too: texts that
// differ in them fill a copy of the node, and the kept plan keeps its own.
TEST(SlotPlan, ARowExpressionsConstantsAreFilledInACopy) {
  const auto t = plan_tables::table("t");
  auto plan_of = [&](int32_t delta, int32_t key) {
    const std::string text =
        "UPDATE t SET a = a + " + std::to_string(delta) + " WHERE id = " + std::to_string(key);
    auto planned = plan_tables::plan(text, {});
    EXPECT_TRUE(planned) << text;
    return std::move(*planned);
  };
  const auto lifted = lift_integer_constants("UPDATE t SET a = a + 5 WHERE id = 7");
  ASSERT_TRUE(lifted);
  const auto shape = slot_shape(lifted->text);
  ASSERT_TRUE(shape);
  const Statement first = plan_of(5, 7);
  auto slots = SlotPlan::make(first, lifted->values, *shape, t, std::nullopt);
  ASSERT_TRUE(slots);
  const std::vector<BsonValue> other{BsonValue(int32_t{6}), BsonValue(int32_t{8})};
  EXPECT_EQ(slots->fits(plan_of(6, 8), other, std::nullopt), std::optional<bool>(true));
  auto filled = slots->fill(other, std::nullopt);
  ASSERT_TRUE(filled);
  EXPECT_EQ(*filled, plan_of(6, 8));
  // The kept plan is still the one it was made from.
  auto again = slots->fill(lifted->values, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);
}

TEST(SlotShape, OnlyIntegerColumnsTakeSlots) {
  const auto t = plan_tables::table("t");
  EXPECT_TRUE(slot_columns_are_integers(SlotShape{"t", {"id", "a"}}, t));
  EXPECT_FALSE(slot_columns_are_integers(SlotShape{"t", {"id", "s"}}, t));
  EXPECT_FALSE(slot_columns_are_integers(SlotShape{"t", {"ts"}}, t));
  EXPECT_FALSE(slot_columns_are_integers(SlotShape{"t", {"missing"}}, t));
}

TEST(SlotValueClass, SignWidthAndTypeApart) {
  const auto c = [](BsonValue v) { return slot_value_class(v); };
  EXPECT_EQ(c(BsonValue(int32_t{3})), c(BsonValue(int32_t{30000})));
  EXPECT_EQ(c(BsonValue(int32_t{-3})), c(BsonValue(int32_t{-7})));
  EXPECT_NE(c(BsonValue(int32_t{3})), c(BsonValue(int32_t{-3})));
  EXPECT_NE(c(BsonValue(int32_t{3})), c(BsonValue(int32_t{0})));
  EXPECT_NE(c(BsonValue(int32_t{3})), c(BsonValue(int32_t{40000})));
  EXPECT_NE(c(BsonValue(int32_t{3})), c(BsonValue(int64_t{3})));
  EXPECT_NE(c(BsonValue(int64_t{3})), c(BsonValue(int64_t{1} << 40)));
  EXPECT_EQ(c(BsonValue()), std::nullopt);
  EXPECT_EQ(c(BsonValue(std::string("3"))), std::nullopt);
  EXPECT_EQ(c(BsonValue(3.0)), std::nullopt);
}

std::vector<BsonValue> ints(std::initializer_list<int32_t> values) {
  std::vector<BsonValue> out;
  for (int32_t v : values) out.emplace_back(v);
  return out;
}

// A statement clock with a sub-millisecond part, and one without.
constexpr int64_t kClock = 1'700'000'000'123'456;
constexpr int64_t kWholeMillisecond = 1'700'000'100'000'000;

// Plans at the statement clock `clock`.
Statement planned(const char* sql, const std::vector<BsonValue>& params,
                  int64_t clock = kClock) {
  const auto saved = PLAN_STATEMENT_CLOCK;
  PLAN_STATEMENT_CLOCK = clock;
  auto p = plan_tables::plan(sql, params);
  PLAN_STATEMENT_CLOCK = saved;
  EXPECT_TRUE(p.has_value()) << sql;
  return p ? std::move(*p) : Statement(Statement::Select{});
}

std::optional<SlotPlan> make_slots(const char* sql, const std::vector<BsonValue>& params) {
  return SlotPlan::make(planned(sql, params), params, slot_shape(sql).value_or(SlotShape{}),
                        plan_tables::table("t"), kClock);
}

Statement filled(const SlotPlan& slots, const std::vector<BsonValue>& params,
                 int64_t clock = kClock) {
  auto out = slots.fill(params, clock);
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : Statement(Statement::Select{});
}

// For each shape: the plan made with the first values, filled with the
// others, is the plan planning with the others gives.
TEST(SlotPlan, FilledPlansAreThePlansOfTheirValues) {
  struct Case {
    const char* sql;
    std::vector<BsonValue> first;
    std::vector<std::vector<BsonValue>> later;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE id = $1", ints({3}), {ints({4}), ints({12345})}},
      {"SELECT a, b FROM t WHERE b = 7 AND id = $1 AND c = $2", ints({3, 9}), {ints({8, 1})}},
      {"UPDATE t SET a = a + $1 WHERE id = $2", ints({5, 1}), {ints({6, 2}), ints({700, 9})}},
      {"UPDATE t SET a = $1, b = b - $2 WHERE id = $3", ints({5, 1, 2}), {ints({6, 2, 3})}},
      {"INSERT INTO t (id, a, b) VALUES ($1, 4, $2)", ints({5, 1}), {ints({6, 2})}},
  };
  for (const auto& c : cases) {
    auto slots = make_slots(c.sql, c.first);
    ASSERT_TRUE(slots.has_value()) << c.sql;
    for (const auto& values : c.later) {
      const Statement fresh = planned(c.sql, values);
      EXPECT_EQ(filled(*slots, values), fresh) << c.sql;
      EXPECT_EQ(slots->fits(fresh, values, kClock), std::optional<bool>(true)) << c.sql;
    }
    // Values equal to the first prove nothing; one that differs does.
    EXPECT_EQ(slots->fits(planned(c.sql, c.first), c.first, kClock), std::nullopt) << c.sql;
    auto one_differs = c.first;
    one_differs[0] = BsonValue(one_differs[0].as_int32() + 100);
    EXPECT_EQ(slots->fits(planned(c.sql, one_differs), one_differs, kClock),
              std::optional<bool>(true))
        << c.sql;
  }
}

TEST(SlotPlan, ValuesThatCannotBeToldApartMakeNone) {
  // Two parameters of one value, and values that are not integers.
  const char* both = "SELECT a FROM t WHERE id = $1 AND c = $2";
  EXPECT_FALSE(make_slots(both, ints({4, 4})));
  const std::vector<BsonValue> null{BsonValue()};
  EXPECT_FALSE(make_slots("SELECT a FROM t WHERE id = $1", null));
}

TEST(SlotPlan, AConstantEqualToAValueIsCaughtByTheComparison) {
  const char* sql = "SELECT a FROM t WHERE b = 7 AND id = $1";
  auto coincident = make_slots(sql, ints({7}));
  ASSERT_TRUE(coincident.has_value());
  EXPECT_EQ(coincident->fits(planned(sql, ints({8})), ints({8}), kClock),
            std::optional<bool>(false));
  auto apart = make_slots(sql, ints({8}));
  ASSERT_TRUE(apart.has_value());
  EXPECT_EQ(apart->fits(planned(sql, ints({9})), ints({9}), kClock), std::optional<bool>(true));
  EXPECT_EQ(filled(*apart, ints({7})), planned(sql, ints({7})));
}

TEST(SlotPlan, APlanThatDependsOnTheValueDoesNotFit) {
  // LIMIT takes the value where no slot can follow it: filling the slot
  // leaves the first limit, which the comparison catches.
  const char* sql = "SELECT a FROM t WHERE id = $1 LIMIT 5";
  auto slots = make_slots(sql, ints({3}));
  ASSERT_TRUE(slots.has_value());
  const char* other = "SELECT a FROM t WHERE id = $1 LIMIT 6";
  EXPECT_EQ(slots->fits(planned(other, ints({4})), ints({4}), kClock),
            std::optional<bool>(false));
  // Another class of value is no evidence either way.
  EXPECT_EQ(slots->fits(planned(sql, ints({-4})), ints({-4}), kClock), std::nullopt);
}

TEST(SlotPlan, AnInsertBuildsItsRowAgainAtEachClock) {
  // The timestamp's companion field comes and goes with the clock's
  // microseconds: the row is built again, not filled.
  const char* sql = "INSERT INTO t (id, a, ts) VALUES ($1, 3, CURRENT_TIMESTAMP)";
  auto slots = make_slots(sql, ints({5}));
  ASSERT_TRUE(slots.has_value());
  EXPECT_TRUE(slots->reads_clock());
  for (int64_t clock : {kClock, kWholeMillisecond, kClock + 1, int64_t{0}}) {
    SCOPED_TRACE(clock);
    EXPECT_EQ(filled(*slots, ints({6}), clock), planned(sql, ints({6}), clock));
    EXPECT_EQ(slots->fits(planned(sql, ints({7}), clock), ints({7}), clock),
              std::optional<bool>(true));
  }
  EXPECT_FALSE(slots->fill(ints({6}), std::nullopt).has_value());
  // Without the clock it was planned at, no slot plan is made.
  EXPECT_FALSE(SlotPlan::make(planned(sql, ints({5})), ints({5}), *slot_shape(sql),
                              plan_tables::table("t"), kClock + 1));
  auto plain = make_slots("INSERT INTO t (id, a) VALUES ($1, $2)", ints({1, 2}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->reads_clock());
  EXPECT_EQ(filled(*plain, ints({3, 4}), kWholeMillisecond),
            planned("INSERT INTO t (id, a) VALUES ($1, $2)", ints({3, 4})));
}

TEST(SlotPlan, AnInsertsCopiesOutliveWhatItWasMadeFrom) {
  // The plan keeps its own table and columns, which its copies share: the
  // definition and plan it was made from, and the copy made first, may go.
  const char* sql = "INSERT INTO t (id, a, ts) VALUES ($1, $2, CURRENT_TIMESTAMP)";
  std::optional<SlotPlan> kept;
  {
    const morvalen_pgcatalog::TableDef def = plan_tables::table("t");
    const Statement first = planned(sql, ints({5, 1}));
    auto made = SlotPlan::make(first, ints({5, 1}), *slot_shape(sql), def, kClock);
    ASSERT_TRUE(made.has_value());
    kept = *made;
  }
  const SlotPlan copy = *kept;
  kept.reset();
  EXPECT_EQ(filled(copy, ints({6, 2})), planned(sql, ints({6, 2})));
  // A value its column refuses fails as planning with it fails.
  const std::vector<BsonValue> too_wide{BsonValue(int32_t{7}), BsonValue(int64_t{1} << 40)};
  auto refused = copy.fill(too_wide, kClock);
  const auto saved = PLAN_STATEMENT_CLOCK;
  PLAN_STATEMENT_CLOCK = kClock;
  auto planning = plan_tables::plan(sql, too_wide);
  PLAN_STATEMENT_CLOCK = saved;
  ASSERT_FALSE(refused.has_value());
  ASSERT_FALSE(planning.has_value());
  EXPECT_EQ(refused.error().kind(), planning.error().kind());
  EXPECT_EQ(refused.error().message(), planning.error().message());
}

}  // namespace
}  // namespace morvalen_pgplan
