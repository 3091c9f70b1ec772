// generate_series: lazy values with checked stepping and argument reading.
#include "morvalen_pgplan/series.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "morvalen_pgplan/parse_expr.h"

namespace morvalen_pgplan {
namespace {

// The ends of the 64-bit range, where adding one more step would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Takes at most n values, which bounds the test even if a series failed to end.
std::vector<int64_t> first(const Series& s, size_t n) {
  std::vector<int64_t> out;
  for (int64_t v : s.values()) {
    if (out.size() == n) break;
    out.push_back(v);
  }
  return out;
}

// A start already past the stop gives nothing, and so does a zero step, which would otherwise
// repeat forever. Near the range ends the next value cannot be represented: from kMax - 1 a step
// of 5 would overflow, so the series stops after its first value instead of wrapping around.
TEST(SeriesTest, ValuesStepAndStopAtTheRangeEnds) {
  struct Row {
    int64_t start, stop, step;
    std::vector<int64_t> want;
  };
  const std::vector<Row> rows = {
      {1, 3, 1, {1, 2, 3}},
      {1, 10, 4, {1, 5, 9}},
      {3, 1, -1, {3, 2, 1}},
      {3, 1, 1, {}},
      {1, 3, -1, {}},
      {1, 0, 1, {}},
      {5, 5, 0, {}},
      {kMax - 1, kMax, 1, {kMax - 1, kMax}},
      {kMax - 1, kMax, 5, {kMax - 1}},
      {kMin + 1, kMin, -1, {kMin + 1, kMin}},
      {kMin + 2, kMin, -7, {kMin + 2}},
  };
  for (const Row& r : rows) {
    Series s{"g", r.start, r.stop, r.step};
    EXPECT_EQ(first(s, 100), r.want) << r.start << " " << r.stop << " " << r.step;
  }
}

// Values are computed as they are asked for, so the length of the series does not matter.
TEST(SeriesTest, HugeSeriesYieldsItsFirstValuesAtOnce) {
  Series s{"g", 1, kMax, 1};
  EXPECT_EQ(first(s, 3), (std::vector<int64_t>{1, 2, 3}));
  Series wide{"g", 0, kMax, int64_t{1} << 2};
  EXPECT_EQ(first(wide, 2), (std::vector<int64_t>{0, 4}));
}

// Parses a real call, so the arguments arrive as the nodes that SQL text produces. No parameter
// values are passed.
Result<Series> from(const std::string& args) {
  auto e = parse_select_expr("SELECT generate_series(" + args + ")");
  EXPECT_TRUE(e.has_value()) << args;
  return series_from_args(*e->node->func_call, {});
}

TEST(SeriesTest, ArgumentsAndTheirErrors) {
  auto s = from("1, 9, 2");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (Series{"generate_series", 1, 9, 2}));
  // Quoted integers may have spaces around them and a plus sign, and a missing step means 1.
  s = from("' 2 ', '+7'");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (Series{"generate_series", 2, 7, 1}));
  // A NULL argument is not an error: it becomes the range 1 to 0, which yields no rows.
  s = from("1, NULL");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (Series{"generate_series", 1, 0, 1}));

  struct Row {
    std::string args;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"1, 3, 0", ErrorKind::InvalidParameter, "step size cannot equal zero"},
      // The step is read first: a zero step wins over a bad start.
      {"'x', 3, 0", ErrorKind::InvalidParameter, "step size cannot equal zero"},
      {"'x', 9", ErrorKind::InvalidText, "invalid input syntax for type integer: \"x\""},
      {"'+-1', 9", ErrorKind::InvalidText, "invalid input syntax for type integer: \"+-1\""},
      {"1, 2.5::float8", ErrorKind::UndefinedFunction,
       "function generate_series(integer, double precision) does not exist"},
      {"1", ErrorKind::Parse, "function generate_series does not exist with that argument list"},
      {"1, true", ErrorKind::Unsupported, "generate_series over bool"},
  };
  for (const Row& r : rows) {
    auto got = from(r.args);
    // Stops before error() is read on a result that holds a value.
    ASSERT_FALSE(got.has_value()) << r.args;
    EXPECT_EQ(got.error().kind(), r.kind) << r.args;
    EXPECT_EQ(got.error().message(), r.text) << r.args;
  }
}

}  // namespace
}  // namespace morvalen_pgplan
