// The proleptic Gregorian calendar: known dates, round trips over the whole
// range the query layer uses, and ISO week dates around year boundaries.
#include "morvalen_core/calendar.h"

#include <gtest/gtest.h>

#include <limits>

namespace morvalen_core::calendar {
namespace {

// Each row is checked in both directions. Years are counted with a year 0, which is a leap year,
// so the day before 0000-03-01 is February 29. Day numbers below zero need a floored remainder for
// the weekday: day 0 is Thursday (4) and day -1 must give 3.
TEST(Calendar, KnownDates) {
  struct Case {
    int64_t year;
    int month, day;
    int64_t days;
    int weekday;  // 0 = Sunday
  };
  const Case cases[] = {
      {1970, 1, 1, 0, 4},
      {1969, 12, 31, -1, 3},
      {2000, 2, 29, 11016, 2},
      {2000, 3, 1, 11017, 3},
      {1900, 3, 1, -25508, 4},
      {0, 3, 1, -719468, 3},
      {0, 2, 29, -719469, 2},
      {-1, 12, 31, -719529, 5},
      {2021, 1, 1, 18628, 5},
      {262142, 12, 31, 95'026'236, 1},
      {-262143, 1, 1, -96'465'292, 4},
  };
  for (const Case& c : cases) {
    // The checks below print bare day numbers on failure; the trace adds the date they belong to.
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days);
    EXPECT_EQ(civil_from_days(c.days), (CivilDate{c.year, c.month, c.day}));
    EXPECT_EQ(weekday_from_days(c.days), c.weekday);
  }
}

TEST(Calendar, RoundTripsAcrossErasAndTheInt64MillisecondRange) {
  // The first day that a 64-bit millisecond count can reach. Each window runs for 3000 days, so
  // the one starting at -extreme - 3000 ends on -extreme - 1, the last day of that range.
  const int64_t extreme = floor_div(std::numeric_limits<int64_t>::min(), kMillisPerDay);
  for (int64_t start : {int64_t{-800'000}, int64_t{-146'097 * 3}, int64_t{0}, int64_t{10'957},
                        extreme, -extreme - 3000}) {
    // Seeded with the day before the window, so that the step onto its first day is checked too.
    CivilDate prev = civil_from_days(start - 1);
    for (int64_t d = start; d < start + 3000; ++d) {
      const CivilDate c = civil_from_days(d);
      // An assertion that ends the test, since one wrong day would otherwise repeat for thousands.
      ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
      // Consecutive days advance by one within the month or start a new one.
      const bool next_in_month =
          c.year == prev.year && c.month == prev.month && c.day == prev.day + 1;
      const bool new_month = c.day == 1 && prev.day == days_in_month(prev.year, prev.month);
      ASSERT_TRUE(next_in_month || new_month) << d;
      prev = c;
    }
  }
}

// Negative years follow the same divisibility rules: -4 is a leap year, -100 is not. A month of 13
// gives 0 days.
TEST(Calendar, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_TRUE(is_leap_year(0));
  EXPECT_TRUE(is_leap_year(-4));
  EXPECT_FALSE(is_leap_year(-100));
  EXPECT_EQ(days_in_month(2024, 2), 29);
  EXPECT_EQ(days_in_month(2023, 2), 28);
  EXPECT_EQ(days_in_month(2023, 13), 0);
  EXPECT_EQ(day_of_year({2024, 12, 31}), 366);
}

// An ISO week belongs to the year that holds its Thursday. Friday 2021-01-01 therefore falls in
// week 53 of 2020, and Monday 2018-12-31 in week 1 of 2019. Weekdays run here from 1 for Monday to
// 7 for Sunday, unlike the 0 for Sunday of weekday_from_days.
TEST(Calendar, IsoWeekDates) {
  struct Case {
    CivilDate date;
    int64_t iso_year;
    int week, weekday;
  };
  const Case cases[] = {
      {{2021, 1, 1}, 2020, 53, 5}, {{2021, 1, 4}, 2021, 1, 1},    {{2018, 12, 31}, 2019, 1, 1},
      {{2017, 2, 8}, 2017, 6, 3},  {{2020, 12, 31}, 2020, 53, 4}, {{2016, 1, 3}, 2015, 53, 7},
  };
  for (const Case& c : cases) {
    const int64_t days = days_from_civil(c.date.year, c.date.month, c.date.day);
    const IsoWeekDate iso = iso_week_date(days);
    EXPECT_EQ(iso.year, c.iso_year) << days;
    EXPECT_EQ(iso.week, c.week) << days;
    EXPECT_EQ(iso.weekday, c.weekday) << days;
    EXPECT_EQ(days_from_iso_week(c.iso_year, c.week, c.weekday), days);
  }
}

// One millisecond before the epoch must fall on the previous day at 23:59:59.999. Division that
// truncates toward zero would give day 0 and a negative time.
TEST(Calendar, SplitsMillisecondsFlooring) {
  const CivilDateTime t = civil_from_millis(-1);
  EXPECT_EQ(t.date, (CivilDate{1969, 12, 31}));
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.minute, 59);
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.millisecond, 999);
  const CivilDateTime u = civil_from_millis(1'389'564'939'736);  // 2014-01-12T22:15:39.736Z
  EXPECT_EQ(u.date, (CivilDate{2014, 1, 12}));
  EXPECT_EQ(u.hour, 22);
  EXPECT_EQ(u.millisecond, 736);
  // The lowest count has no positive counterpart in 64 bits, so the split cannot work by negating
  // it.
  const CivilDateTime lo = civil_from_millis(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(lo.date.year, -292'275'055);
}

}  // namespace
}  // namespace morvalen_core::calendar
