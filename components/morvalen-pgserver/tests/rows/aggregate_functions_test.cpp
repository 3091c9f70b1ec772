// The aggregate functions over hand-made rows: exact and checked sums,
// averages, DISTINCT, ORDER BY and FILTER inside a call, and what each
// yields over no values.
#include "morvalen_pgserver/aggregate_functions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/numeric.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::AggFunc;
using morvalen_pgplan::AggItem;
using morvalen_pgplan::Interval;
using morvalen_pgplan::numeric::numeric_bson;
using morvalen_pgplan::numeric::numeric_text;

// Rows holding the values under "x" (an absent value: no field) and their
// position under "i".
std::vector<BsonDocument> rows_of(const std::vector<std::optional<BsonValue>>& xs) {
  std::vector<BsonDocument> rows;
  for (size_t i = 0; i < xs.size(); ++i) {
    BsonDocument d;
    d.append("i", BsonValue(static_cast<int32_t>(i)));
    if (xs[i]) d.append("x", *xs[i]);
    rows.push_back(std::move(d));
  }
  return rows;
}

AggItem call(AggFunc f, bool distinct = false) {
  AggItem item;
  item.func = f;
  if (f != AggFunc::CountStar) item.arg = "x";
  item.distinct = distinct;
  return item;
}

// The call over the rows, fed whole rows and, where the call allows it,
// fed the argument values alone, and with integers read as they are
// stored: all must agree.
BsonValue aggregate(const AggItem& item, const std::vector<BsonDocument>& rows) {
  BsonValue by_rows = compute_aggregate(item, rows);
  if (AggregateAccumulator::takes_values(item)) {
    AggregateAccumulator acc(item);
    AggregateAccumulator integers(item);
    for (const BsonDocument& row : rows) {
      const BsonValue* v = item.arg ? row.get(*item.arg) : nullptr;
      if (v != nullptr && v->is_null()) v = nullptr;
      acc.add_value(v);
      if (v != nullptr && v->is_int32())
        integers.add_integer(v->as_int32(), true);
      else if (v != nullptr && v->is_int64())
        integers.add_integer(v->as_int64(), false);
      else
        integers.add_value(v);
    }
    EXPECT_EQ(acc.finish(), by_rows);
    EXPECT_EQ(integers.finish(), by_rows);
  }
  return by_rows;
}

// A numeric result as its text; other values as they are.
std::string text_of(const BsonValue& v) {
  if (auto t = numeric_text(v)) return *t;
  return morvalen_core::debug_string(v);
}

TEST(AggregateFunctions, SumsAreExact) {
  const int64_t max64 = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(aggregate(call(AggFunc::Sum),
                      rows_of({BsonValue(int32_t{2147483647}), BsonValue(int32_t{1})})),
            BsonValue(int64_t{2147483648}));
  // Past the 64-bit range the sum goes on as a numeric, never wrapped.
  EXPECT_EQ(text_of(aggregate(call(AggFunc::Sum), rows_of({BsonValue(max64), BsonValue(max64)}))),
            "18446744073709551614");
  EXPECT_EQ(text_of(aggregate(call(AggFunc::Sum),
                              rows_of({BsonValue(int32_t{1}), numeric_bson("2.50")}))),
            "3.50");
  EXPECT_EQ(aggregate(call(AggFunc::Sum), rows_of({BsonValue(int32_t{1}), BsonValue(0.5)})),
            BsonValue(1.5));
  EXPECT_EQ(text_of(aggregate(call(AggFunc::Avg),
                              rows_of({BsonValue(int32_t{1}), BsonValue(int32_t{2})}))),
            "1.5000000000000000");
  EXPECT_EQ(aggregate(call(AggFunc::Avg), rows_of({BsonValue(1.0), BsonValue(2.0)})),
            BsonValue(1.5));
  // Many numerics are summed in batches; the total stays exact.
  std::vector<std::optional<BsonValue>> tenths(1000, numeric_bson("0.1"));
  EXPECT_EQ(text_of(aggregate(call(AggFunc::Sum), rows_of(tenths))), "100.0");
}

// avg over integers is numeric division of the exact sum by the count: the
// same scale, digits and rounding (half away from zero) as the numeric
// operator gives, also where the sum passes 64 bits or the scaled sum
// passes 128.
TEST(AggregateFunctions, IntegerAveragesAreNumericDivision) {
  const int64_t max64 = std::numeric_limits<int64_t>::max();
  const int64_t min64 = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t value;
    int64_t count;
    const char* want;  // PostgreSQL's avg over `count` copies of `value`
  };
  const Case cases[] = {
      {0, 1, "0.00000000000000000000"},
      {0, 10001, "0.000000000000000000000000"},
      {7, 1, "7.0000000000000000"},
      {-7, 3, "-7.0000000000000000"},
      {9999, 1, "9999.0000000000000000"},
      {10000, 1, "10000.0000000000000000"},
      {2147483647, 2, "2147483647.00000000"},
      {max64, 3, "9223372036854775807"},
      {min64, 2, "-9223372036854775808"},
      {1, 100000, "1.00000000000000000000"},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<BsonValue>> values(static_cast<size_t>(c.count), BsonValue(c.value));
    EXPECT_EQ(text_of(aggregate(call(AggFunc::Avg), rows_of(values))), c.want) << c.value;
  }
  // Mixed values: rounding at the last place, away from zero either side.
  struct Mixed {
    std::vector<int64_t> values;
    const char* want;
  };
  const Mixed mixed[] = {
      {{-1, -2}, "-1.5000000000000000"},
      {{-1, 0, 0}, "-0.33333333333333333333"},
      {{1, 1, 2}, "1.3333333333333333"},
      {{2, 2, 1}, "1.6666666666666667"},
      {{-2, -2, -1}, "-1.6666666666666667"},
      {{-max64, 0}, "-4611686018427387904"},
      {{max64, max64, max64, 1}, "6917529027641081856"},
      {{1, 10000}, "5000.5000000000000000"},
  };
  for (const Mixed& m : mixed) {
    std::vector<std::optional<BsonValue>> values;
    for (int64_t v : m.values) values.emplace_back(BsonValue(v));
    EXPECT_EQ(text_of(aggregate(call(AggFunc::Avg), rows_of(values))), m.want) << m.want;
  }
  // Every answer is the numeric operator's own quotient of sum by count.
  for (const Mixed& m : mixed) {
    __int128 sum = 0;
    std::vector<std::optional<BsonValue>> values;
    for (int64_t v : m.values) {
      sum += v;
      values.emplace_back(BsonValue(v));
    }
    std::string sum_text;
    for (unsigned __int128 u = sum < 0 ? -static_cast<unsigned __int128>(sum) : sum; u > 0; u /= 10)
      sum_text.insert(sum_text.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    if (sum_text.empty()) sum_text = "0";
    if (sum < 0) sum_text.insert(sum_text.begin(), '-');
    auto q = morvalen_pgplan::numeric::decimal_arith("/", sum_text,
                                                     std::to_string(m.values.size()));
    ASSERT_TRUE(q && *q);
    EXPECT_EQ(text_of(aggregate(call(AggFunc::Avg), rows_of(values))), text_of(**q));
    // And the stored value is the one the quotient's text stores.
    EXPECT_EQ(aggregate(call(AggFunc::Avg), rows_of(values)),
              morvalen_pgplan::numeric::numeric_bson(text_of(**q)))
        << m.want;
  }
}

TEST(AggregateFunctions, EmptyAndNullGroups) {
  const std::vector<std::optional<BsonValue>> nulls = {BsonValue(), std::nullopt};
  struct Case {
    AggFunc f;
    BsonValue over_nulls;
    BsonValue over_none;
  };
  const Case cases[] = {
      {AggFunc::CountStar, BsonValue(int64_t{2}), BsonValue(int64_t{0})},
      {AggFunc::Count, BsonValue(int64_t{0}), BsonValue(int64_t{0})},
      {AggFunc::Sum, BsonValue(), BsonValue()},
      {AggFunc::Avg, BsonValue(), BsonValue()},
      {AggFunc::Min, BsonValue(), BsonValue()},
      {AggFunc::BoolAnd, BsonValue(), BsonValue()},
      {AggFunc::StringAgg, BsonValue(), BsonValue()},
      {AggFunc::ArrayAgg, BsonValue(BsonArray{BsonValue(), BsonValue()}), BsonValue()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aggregate(call(c.f), rows_of(nulls)), c.over_nulls) << int(c.f);
    EXPECT_EQ(aggregate(call(c.f), {}), c.over_none) << int(c.f);
  }
}

TEST(AggregateFunctions, DistinctOrderAndFilter) {
  const auto strings = rows_of({BsonValue("b"), BsonValue(), BsonValue("a"), BsonValue("b")});
  AggItem agg = call(AggFunc::StringAgg);
  agg.separator = BsonValue(",");
  EXPECT_EQ(aggregate(agg, strings), BsonValue("b,a,b"));
  agg.order = {{"x", true, true}};
  EXPECT_EQ(aggregate(agg, strings), BsonValue("a,b,b"));
  agg.order.clear();
  agg.distinct = true;
  EXPECT_EQ(aggregate(agg, strings), BsonValue("a,b"));

  const auto ints =
      rows_of({BsonValue(int32_t{2}), BsonValue(), BsonValue(int32_t{1}), BsonValue(int64_t{2})});
  EXPECT_EQ(aggregate(call(AggFunc::ArrayAgg, true), ints),
            BsonValue(BsonArray{BsonValue(int32_t{1}), BsonValue(int32_t{2}), BsonValue()}));
  EXPECT_EQ(aggregate(call(AggFunc::Count, true), ints), BsonValue(int64_t{2}));
  EXPECT_EQ(
      aggregate(call(AggFunc::Count, true), rows_of({numeric_bson("1.0"), numeric_bson("1.00")})),
      BsonValue(int64_t{1}));

  AggItem filtered = call(AggFunc::CountStar);
  filtered.filter = BsonDocument{{"x", BsonValue(BsonDocument{{"$gt", BsonValue(int32_t{1})}})}};
  EXPECT_EQ(aggregate(filtered, ints), BsonValue(int64_t{2}));

  EXPECT_EQ(aggregate(call(AggFunc::BoolAnd), rows_of({BsonValue(true), BsonValue()})),
            BsonValue(true));
  EXPECT_EQ(aggregate(call(AggFunc::BoolOr), rows_of({BsonValue(false), BsonValue()})),
            BsonValue(false));

  AggItem padded = call(AggFunc::ArrayAgg);
  padded.arg_type = "bpchar";
  padded.arg_typmod = 7;  // char(3)
  EXPECT_EQ(aggregate(padded, rows_of({BsonValue("a")})), BsonValue(BsonArray{BsonValue("a  ")}));
}

// Intervals add field by field; the average cascades the fractional months
// into days (30 to a month) and days into time. A sum that leaves a field's
// range cannot be computed and gives NULL; a value of another kind among
// the intervals leaves the interval rule.
TEST(AggregateFunctions, IntervalSumsAndAverages) {
  const auto iv = [](int32_t months, int32_t days, int64_t micros) {
    return std::optional<BsonValue>(Interval{months, days, micros}.to_bson());
  };
  const int32_t max32 = std::numeric_limits<int32_t>::max();
  struct Case {
    std::vector<std::optional<BsonValue>> values;
    BsonValue sum;
    BsonValue avg;
  };
  const Case cases[] = {
      // Half a month is 15 days; half a microsecond rounds to even.
      {{iv(1, 2, 10'800'000'000), iv(0, -10, 1), std::nullopt},
       Interval{1, -8, 10'800'000'001}.to_bson(),
       Interval{0, 11, 5'400'000'000}.to_bson()},
      // 1 mon / 3 = 10 days; 1 day / 3 = 8 hours; 1 s / 3 rounds to the
      // microsecond.
      {{iv(1, 0, 0), iv(0, 1, 0), iv(0, 0, 1'000'000)},
       Interval{1, 1, 1'000'000}.to_bson(),
       Interval{0, 10, 28'800'333'333}.to_bson()},
      {{iv(-1, 0, 0)}, Interval{-1, 0, 0}.to_bson(), Interval{-1, 0, 0}.to_bson()},
      {{iv(max32, 0, 0), iv(1, 0, 0)}, BsonValue(), BsonValue()},
      {{iv(0, 1, 0), BsonValue(int32_t{1})}, BsonValue(0.0 + 1.0), BsonValue()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aggregate(call(AggFunc::Sum), rows_of(c.values)), c.sum)
        << morvalen_core::debug_string(c.sum);
    EXPECT_EQ(aggregate(call(AggFunc::Avg), rows_of(c.values)), c.avg)
        << morvalen_core::debug_string(c.avg);
  }
}

// An accumulator fed some rows takes in one fed the rows after them, and
// gives what one fed every row gives, where the two combine exactly;
// doubles and numerics (whose sums depend on the order of adding), min,
// max and DISTINCT refuse, and the first stays as it was.
TEST(AggregateFunctions, MergeOfTheRowsAfter) {
  const int64_t max64 = std::numeric_limits<int64_t>::max();
  using Values = std::vector<std::optional<BsonValue>>;
  const BsonValue one(int32_t{1});
  const BsonValue two(int32_t{2});
  struct Case {
    AggItem item;
    Values first;
    Values later;
    bool merges;
  };
  const Case cases[] = {
      {call(AggFunc::CountStar), {one, std::nullopt}, {two}, true},
      {call(AggFunc::Count), {one, std::nullopt}, {std::nullopt, two}, true},
      // Past 64 bits only once merged.
      {call(AggFunc::Sum), {BsonValue(max64)}, {BsonValue(max64), one}, true},
      {call(AggFunc::Avg), {one}, {two, two}, true},
      {call(AggFunc::Sum), {}, {two}, true},
      {call(AggFunc::Sum), {std::nullopt}, {}, true},
      {call(AggFunc::BoolAnd), {BsonValue(true)}, {BsonValue(false)}, true},
      {call(AggFunc::Sum), {one}, {BsonValue(0.5)}, false},
      {call(AggFunc::Avg), {numeric_bson("2.5")}, {one}, false},
      {call(AggFunc::Min), {two}, {one}, false},
      {call(AggFunc::Count, true), {one}, {one}, false},
  };
  for (const Case& c : cases) {
    AggregateAccumulator first(c.item);
    AggregateAccumulator later(c.item);
    for (const auto& v : c.first) first.add_value(v ? &*v : nullptr);
    for (const auto& v : c.later) later.add_value(v ? &*v : nullptr);
    const size_t at = &c - cases;
    ASSERT_EQ(first.merge(later), c.merges) << at;
    Values fed = c.first;
    if (c.merges) fed.insert(fed.end(), c.later.begin(), c.later.end());
    EXPECT_EQ(first.finish(), compute_aggregate(c.item, rows_of(fed))) << at;
  }
}

}  // namespace
}  // namespace morvalen_pgserver
