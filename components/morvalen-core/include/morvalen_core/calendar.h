// The proleptic Gregorian calendar on signed 64-bit day and second counts.
//
// Day 0 is 1970-01-01. Every function is exact for day counts within
// ±kMaxDays (about ±770 billion years), which covers every second and every
// millisecond an int64 can hold; callers outside that range get unspecified
// but defined results (no undefined behaviour). Years are astronomical: year
// 0 is 1 BC, year -1 is 2 BC.
//
// Thread safety: pure functions; any thread may call them.
#pragma once

#include <cstdint>

namespace morvalen_core::calendar {

inline constexpr int64_t kSecondsPerDay = 86'400;
inline constexpr int64_t kMillisPerDay = 86'400'000;
inline constexpr int64_t kMaxDays = int64_t{1} << 48;

// Division and remainder rounding towards negative infinity; `b` > 0.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
constexpr int64_t floor_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// A date with a time of day, as read from a day count and seconds or
// milliseconds within the day.
struct CivilDateTime {
  CivilDate date;
  int hour = 0;         // 0..23
  int minute = 0;       // 0..59
  int second = 0;       // 0..59
  int millisecond = 0;  // 0..999

  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

constexpr bool is_leap_year(int64_t year) {
  return floor_mod(year, 4) == 0 && (floor_mod(year, 100) != 0 || floor_mod(year, 400) == 0);
}

// 28..31; 0 for a month outside 1..12.
int days_in_month(int64_t year, int month);

// Days since 1970-01-01 of a valid date (month 1..12, day 1..31 within the
// month). Out-of-range months and days are not normalised here.
int64_t days_from_civil(int64_t year, int month, int day);

// The date of a day count.
CivilDate civil_from_days(int64_t days);

// 0 = Sunday .. 6 = Saturday.
int weekday_from_days(int64_t days);

// 1..366.
int day_of_year(const CivilDate& date);

// ISO 8601 week date: weeks start on Monday and week 1 holds the year's first
// Thursday, so early January can belong to the previous year's last week.
struct IsoWeekDate {
  int64_t year = 1970;
  int week = 1;     // 1..53
  int weekday = 1;  // 1 = Monday .. 7 = Sunday
};
IsoWeekDate iso_week_date(int64_t days);

// Days since 1970-01-01 of an ISO week date (week and weekday may run past
// their ranges; the result is then counted on from week 1, day 1).
int64_t days_from_iso_week(int64_t iso_year, int64_t week, int64_t weekday);

// Splits a count of milliseconds (or seconds) since the epoch, flooring.
CivilDateTime civil_from_millis(int64_t millis);
CivilDateTime civil_from_seconds(int64_t seconds);

}  // namespace morvalen_core::calendar
