/*
 * Exercises PostgreSQL-style intervals from text through arithmetic to storage. An Interval holds
 * months, days and microseconds as separate parts: parsing fills them, rendering prints them, and
 * adding to an instant applies them to a 64-bit microsecond count. Parsing and applying a unit can
 * fail with an error that has a kind and a message, so the tests check success before they read
 * the value. Instants pass through parse_timestamp and render_timestamp so that the tables can
 * state them as text.
 */
#include "morvalen_pgplan/interval.h"

#include <gtest/gtest.h>

#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan {
namespace {

// Both are in microseconds, the unit of an Interval's third part. kDay is only needed where a
// fraction of a day spills into that part; whole days stay in the day part.
constexpr int64_t kHour = 3'600'000'000;
constexpr int64_t kDay = 86'400'000'000;

// Input and output as PostgreSQL 15 gives them (SELECT 'x'::interval,
// IntervalStyle postgres); only forms both read alike are listed.
TEST(Interval, RoundTripMatchesPostgres) {
  // Months, days and time are printed separately. "1 year 13 months" is 12 + 13 = 25 months, hence
  // 2 years 1 mon, but 100 hours does not turn into days. Fractions move downwards: 1.5 months
  // leaves half of a 30-day month, 15 days, and 1.5 weeks is 10.5 days, so 10 days and 12 hours.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1 year 13 months", "2 years 1 mon"},
      {"-1:30", "-01:30:00"},
      {"P1Y2M3DT4H5M6.5S", "1 year 2 mons 3 days 04:05:06.5"},
      {"1 day -00:00:00.000001", "1 day -00:00:00.000001"},
      {"1 day", "1 day"},
      {"2 hours 30 minutes", "02:30:00"},
      {"10", "00:00:10"},
      {"1:00:00.5", "01:00:00.5"},
      {"PT", "00:00:00"},
      {"P1W", "7 days"},
      {"PT1.5H", "01:30:00"},
      {"1.5 years", "1 year 6 mons"},
      {"1.5 months", "1 mon 15 days"},
      {"0.5 days", "12:00:00"},
      {"1.5 weeks", "10 days 12:00:00"},
      {"-13 months", "-1 years -1 mons"},
      {"100 hours", "100:00:00"},
      {"3days", "3 days"},
      {"1.5h", "01:30:00"},
      {"-1 days -2:03:04.5", "-1 days -02:03:04.5"},
      {"1 mon -1 days", "1 mon -1 days"},
      // A positive part after a negative one shows its sign.
      {"-1 day 2 hours", "-1 days +02:00:00"},
      {"-1 mon 1 day", "-1 mons +1 day"},
      {"-1 mon -1 day 1 hour", "-1 mons -1 days +01:00:00"},
      {"1 mon -1 day -1 hour", "1 mon -1 days -01:00:00"},
      {"2 msecs", "00:00:00.002"},
      {"1 mins", "00:01:00"},
      {"-0.5 mon", "-15 days"},
      {"P-1Y", "-1 years"},
      {"PT-1.5S", "-00:00:01.5"},
      {"0.000001 s", "00:00:00.000001"},
  };
  for (const auto& [input, want] : cases) {
    auto iv = parse_interval(input);
    // The assertion ends the test at the first refused input, because the next line reads the
    // parsed value.
    ASSERT_TRUE(iv) << input << ": " << iv.error().debug();
    EXPECT_EQ(render_interval(*iv), want) << input;
  }
}

// Checks the three parts directly instead of the printed text, which also pins how loosely some
// forms are read: "1:xx" counts as one hour and "1 dayss" as one day.
TEST(Interval, ParsedParts) {
  // A bare number is seconds, so "5 10:00" is ten hours plus 5'000'000. A single count beyond 32
  // bits is clamped: 3000000000 days becomes 2147483647. "-1.5 us" rounds to -2 instead of being
  // cut to -1. The last row wraps the text in an em space and a no-break space; its literal is
  // split because a hex escape would otherwise swallow the digit 1 that follows.
  const std::pair<std::string_view, Interval> cases[] = {
      {"1 day", {0, 1, 0}},
      {"2 hours 30 minutes", {0, 0, 9'000'000'000}},
      {"1 year 13 months", {25, 0, 0}},
      {"10", {0, 0, 10'000'000}},
      {"-1:30", {0, 0, -5'400'000'000}},
      {"1:xx", {0, 0, kHour}},
      {"1:00:00.5", {0, 0, 3'600'500'000}},
      {"5 10:00", {0, 0, 10 * kHour + 5'000'000}},  // the number waits past the clock
      {"P", {0, 0, 0}},
      {"p1d", {0, 1, 0}},
      {"P1Y2M3DT4H5M6.5S", {14, 3, 14'706'500'000}},
      {"1 day 2 days", {0, 3, 0}},
      {"1 dayss", {0, 1, 0}},
      {"1.5 weeks", {0, 10, kDay / 2}},
      {"3000000000 days", {0, 2147483647, 0}},
      {"-3000000000 days", {0, -2147483647 - 1, 0}},
      {"1 m", {0, 0, 60'000'000}},
      {"1 MS", {0, 0, 1000}},
      {"-1.5 us", {0, 0, -2}},
      {"\xE2\x80\x83"
       "1 d\xC2\xA0",
       {0, 1, 0}},
  };
  for (const auto& [input, want] : cases) {
    auto iv = parse_interval(input);
    ASSERT_TRUE(iv) << input << ": " << iv.error().debug();
    EXPECT_EQ(*iv, want) << input;
  }
}

TEST(Interval, BadInputQuotesTheTrimmedText) {
  // None of these has white space around it, so the message can be compared with the input itself.
  // Leniency has limits: "1:xx" parses, yet "1:00:xx" does not, and a number without a unit is
  // taken once but not twice, as in "1 2".
  for (std::string_view input :
       {"1 2", "day", "1 fortnight", "1:2:3:4", "P1D2", "P1T2H", "1e3", "Px", "PD", "1:00:xx",
        "a:00", "1,5 days", "++1 day", "1 day d", "P1.2.3D"}) {
    auto iv = parse_interval(input);
    // The streamed text is evaluated only when the assertion fails, that is when a value exists to
    // render.
    ASSERT_FALSE(iv) << input << " gave " << render_interval(*iv);
    EXPECT_EQ(iv.error().kind(), ErrorKind::InvalidDatetimeFormat) << input;
    EXPECT_EQ(iv.error().message(),
              "invalid input syntax for type interval: \"" + std::string(input) + "\"");
  }
  // Blank input trims to nothing and is still an error, quoted as an empty pair of quotes.
  auto empty = parse_interval("   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid input syntax for type interval: \"\"");
}

// Sums that leave a part's range fail instead of wrapping.
TEST(Interval, SumsOutOfRangeFail) {
  // Clamping applies to one count, not to a sum: 3000000000 days alone becomes 2147483647, but
  // adding a second such count leaves the 32-bit range. The time part is 64-bit, which ends a
  // little after 2562047788 hours. 200000000 years is 2400000000 months, already too many for 32
  // bits.
  for (std::string_view input :
       {"2147483647 days 1 day", "3000000000 days 3000000000 days", "-2147483648 mons -1 mon",
        "9223372036854775807 us 1 us", "2562047789 hours 1 hour", "99999999999999999:00",
        "1e300:00", "200000000 years 200000000 years"}) {
    auto iv = parse_interval(input);
    // Records the failure and goes on, so one wrong row does not hide the rows after it.
    if (iv) {
      ADD_FAILURE() << input << " gave " << render_interval(*iv);
      continue;
    }
    // An exponent is not accepted in a clock field, so "1e300:00" is a format error, not an
    // overflow. "99999999999999999:00" is well formed and only its size is wrong.
    EXPECT_EQ(iv.error().kind(), input == "1e300:00" ? ErrorKind::InvalidDatetimeFormat
                                                     : ErrorKind::DatetimeFieldOverflow)
        << input;
  }
  auto over = parse_interval("2147483647 days 1 day");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "interval out of range");
}

TEST(Interval, UnitWords) {
  // These are the bare singular words in lower case. Plurals and capitals are refused here, as the
  // next loop shows, although apply_interval_unit takes "YRS"; a caller cannot use this check on
  // raw user text.
  for (std::string_view w :
       {"y",   "yr",     "year", "mon",  "month",       "w",   "week",   "d",
        "day", "h",      "hr",   "hour", "m",           "min", "minute", "s",
        "sec", "second", "ms",   "msec", "millisecond", "us",  "usec",   "microsecond"}) {
    EXPECT_TRUE(is_interval_unit(w)) << w;
  }
  for (std::string_view w : {"days", "decade", "ago", "Day", "mins", ""}) {
    EXPECT_FALSE(is_interval_unit(w)) << w;
  }
  Interval iv;
  // The part is added to the interval passed in: 1.5 years is 18 months. The third argument is the
  // full input, which is used for the error text and not for the value.
  ASSERT_TRUE(apply_interval_unit(iv, "YRS", "1.5 YRS", 1.5));
  EXPECT_EQ(iv, (Interval{18, 0, 0}));
  // The error quotes the full input with its outer spaces removed, not just the unknown unit.
  auto bad = apply_interval_unit(iv, "fortnights", " 1 fortnights ", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid input syntax for type interval: \"1 fortnights\"");
}

TEST(Interval, Render) {
  // The last two rows are the lowest values of their types, which have no positive counterpart, so
  // a renderer that negates first would overflow. -2147483648 months is 178956970 years of 12
  // months with 8 left over. Years and months both carry the sign: -13 gives -1 years -1 mons.
  const std::pair<Interval, std::string_view> cases[] = {
      {{0, 0, 0}, "00:00:00"},
      {{-13, 0, 0}, "-1 years -1 mons"},
      {{0, 1, -1}, "1 day -00:00:00.000001"},
      {{1, 0, 0}, "1 mon"},
      {{24, -1, 0}, "2 years -1 days"},
      {{0, 0, -5'400'000'000}, "-01:30:00"},
      {{0, 0, 100 * kHour}, "100:00:00"},
      {{0, 0, std::numeric_limits<int64_t>::min()}, "-2562047788:00:54.775808"},
      {{std::numeric_limits<int32_t>::min(), 0, 0}, "-178956970 years -8 mons"},
  };
  for (const auto& [iv, want] : cases) EXPECT_EQ(render_interval(iv), want);
}

TEST(Interval, AddToInstants) {
  auto at = [](std::string_view text) { return parse_timestamp(text).value(); };
  // The sign is passed apart from the interval, +1 to add and -1 to subtract, so a row can
  // subtract without negating the parts.
  struct Case {
    std::string_view start;
    Interval iv;
    int sign;
    std::string_view want;
  };
  // Adding a month keeps the day of the month or falls back to the last day: January 31 gives
  // February 29 in 2024 and 28 in 2023. With an extra day, the clamped February 29 moves on to
  // March 1. There is no year zero, so 12 months before 0001-01-01 is in 1 BC.
  const Case cases[] = {
      {"2024-01-31", {1, 0, 0}, 1, "2024-02-29 00:00:00"},
      {"2023-01-31", {1, 0, 0}, 1, "2023-02-28 00:00:00"},
      {"2024-03-31", {1, 0, 0}, -1, "2024-02-29 00:00:00"},
      {"2024-01-31", {1, 1, 0}, 1, "2024-03-01 00:00:00"},
      {"2024-01-31 10:00:00.5", {-13, 0, 0}, 1, "2022-12-31 10:00:00.5"},
      {"1969-12-31 23:59:59.5", {0, 1, 500'000}, 1, "1970-01-02 00:00:00"},
      {"2024-03-10 01:00", {0, 0, kHour * 24}, -1, "2024-03-09 01:00:00"},
      {"0001-01-01", {12, 0, 0}, -1, "0001-01-01 00:00:00 BC"},
  };
  for (const auto& c : cases) {
    auto got = add_interval_to_micros(at(c.start), c.iv, c.sign);
    ASSERT_TRUE(got) << c.start;
    EXPECT_EQ(render_timestamp(*got), c.want) << c.start;
  }
  // Years past the calendar's input range are still instants, up to the end
  // of the 64-bit count; leaving that gives nothing, never a wrapped value.
  EXPECT_TRUE(add_interval_to_micros(at("+262142-12-01 00:00"), {1, 0, 0}, 1));
  // 40'000 years later is the year 302142, while 64 bits of microseconds reach only about 292'000
  // years either way from the epoch.
  EXPECT_FALSE(add_interval_to_micros(at("+262142-12-01 00:00"), {12 * 40'000, 0, 0}, 1));
  // Subtracting the lowest 64-bit value means adding 2^63, which does not fit, so the sign must
  // not be applied by plain negation.
  EXPECT_FALSE(
      add_interval_to_micros(at("2024-01-01"), {0, 0, std::numeric_limits<int64_t>::min()}, -1));
  EXPECT_FALSE(
      add_interval_to_micros(at("2024-01-01"), {std::numeric_limits<int32_t>::max(), 0, 0}, 1));
  EXPECT_FALSE(add_interval_to_micros(std::numeric_limits<int64_t>::max(), {0, 0, 1}, 1));
  // Nor does a step before 4714-11-24 BC, the first instant a timestamp holds.
  EXPECT_TRUE(add_interval_to_micros(kMinTimestampMicros, {0, 0, 0}, 1));
  EXPECT_FALSE(add_interval_to_micros(kMinTimestampMicros, {0, 0, 1}, -1));
}

TEST(Interval, StoredForm) {
  using morvalen_core::BsonDocument;
  using morvalen_core::BsonValue;
  // Three different values with mixed signs, so that swapped or dropped parts show up.
  Interval iv{1, -2, 3'000'000};
  BsonValue stored = iv.to_bson();
  const BsonDocument& doc = stored.as_document();
  // The field count, names and order are all fixed, and the microseconds are written as int64 even
  // though 3'000'000 would fit in 32 bits.
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc.at(0).first, "__ivl_mon");
  EXPECT_EQ(doc.at(1).first, "__ivl_day");
  EXPECT_EQ(doc.at(2).first, "__ivl_us");
  EXPECT_TRUE(doc.at(2).second.is_int64());
  EXPECT_EQ(Interval::from_bson(stored), iv);

  // Reading is looser than writing: an unrelated field is skipped and a 32-bit microsecond count
  // is accepted.
  BsonDocument narrow{{"x", 1}, {"__ivl_mon", 1}, {"__ivl_day", -2}, {"__ivl_us", 3'000'000}};
  EXPECT_EQ(Interval::from_bson(narrow), iv);
  // Refused in turn: no day field, months held as int64, and microseconds held as a double, even
  // though 3.0 is whole.
  const BsonDocument not_intervals[] = {
      {{"__ivl_mon", 1}, {"__ivl_us", int64_t{3}}},
      {{"__ivl_mon", int64_t{1}}, {"__ivl_day", -2}, {"__ivl_us", int64_t{3}}},
      {{"__ivl_mon", 1}, {"__ivl_day", -2}, {"__ivl_us", 3.0}},
  };
  for (const auto& d : not_intervals) EXPECT_FALSE(Interval::from_bson(d));
  EXPECT_FALSE(Interval::from_bson(BsonValue("1 day")));
}

// Operands may be given by alias or full SQL name, while the result is a short name: "time without
// time zone" plus an interval gives "time".
TEST(Interval, ArithmeticResultTypes) {
  struct Case {
    std::string_view left;
    char op;
    std::string_view right;
    // Empty when the operator does not exist for that pair of types.
    std::optional<std::string_view> want;
  };
  // Operand order matters. An interval may stand on either side of + and *, but a date cannot be
  // subtracted from an interval. Subtracting two dates gives a count of days, whereas subtracting
  // two timestamptz values gives an interval.
  const Case cases[] = {
      {"int4", '+', "date", "date"},
      {"date", '-', "date", "int4"},
      {"date", '+', "interval", "timestamp"},
      {"time without time zone", '+', "interval", "time"},
      {"interval", '+', "timestamp with time zone", "timestamptz"},
      {"timestamptz", '-', "timestamptz", "interval"},
      {"interval", '*', "double precision", "interval"},
      {"bigint", '*', "interval", "interval"},
      {"interval", '/', "numeric", "interval"},
      {"date", '+', "time", std::nullopt},
      {"timetz", '-', "timetz", std::nullopt},
      {"interval", '-', "date", std::nullopt},
      {"interval", '/', "interval", std::nullopt},
      {"text", '+', "interval", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(datetime_arith_type(c.left, c.op, c.right), c.want)
        << c.left << ' ' << c.op << ' ' << c.right;
  }
}

}  // namespace
}  // namespace morvalen_pgplan
