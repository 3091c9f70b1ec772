// The proleptic Gregorian calendar on 64-bit day counts, using 400-year eras
// of 146,097 days so that every step is plain integer arithmetic.
#include "morvalen_core/calendar.h"

namespace morvalen_core::calendar {

// Converts between day counts from 1970-01-01 and civil dates, ISO week dates and times of day.
// days_from_civil and civil_from_days are inverses for real dates, and the other conversions build
// on them. Divisions that may see negative input go through floor_div and floor_mod, so dates
// before 1970 follow the same path.
int days_in_month(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table access, which would otherwise read outside kDays; 0 tells the
  // caller that the month does not exist.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

int64_t days_from_civil(int64_t year, int month, int day) {
  // Years start in March, so the leap day is the last day of its year.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                          // [0, 399]
  const int64_t mp = (month + 9) % 12;                        // March = 0
  // (153 * mp + 2) / 5 counts the days before a month from March on: 0 for March, 31 for April, 61
  // for May.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;           // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
  // The constant moves day 0 to 1970-01-01: there era is 4 and doe is 135080, and 4 * 146097 +
  // 135080 is 719468.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  CivilDate out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

// Sunday is 0 and Saturday is 6; day 0 gives 4.
int weekday_from_days(int64_t days) {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(floor_mod(days + 4, 7));
}

int day_of_year(const CivilDate& date) {
  return static_cast<int>(days_from_civil(date.year, date.month, date.day) -
                          days_from_civil(date.year, 1, 1)) +
         1;
}

namespace {

// Day count of the Monday that starts week 1 of an ISO year.
int64_t iso_year_start(int64_t iso_year) {
  // January 4 lies in week 1 of every ISO year, so the Monday on or before it starts the year. For
  // 1970 it is day 3, a Sunday, and the start is day -3, 1969-12-29.
  const int64_t jan4 = days_from_civil(iso_year, 1, 4);
  const int64_t monday_based = floor_mod(jan4 + 3, 7);  // 0 = Monday
  return jan4 - monday_based;
}

}  // namespace

IsoWeekDate iso_week_date(int64_t days) {
  const int64_t year = civil_from_days(days).year;
  int64_t iso_year = year;
  // The next ISO year is tried first because late December may already belong to it: day -3 is in
  // 1969 but starts week 1 of 1970. Early January may likewise fall into the previous ISO year.
  int64_t start = iso_year_start(year + 1);
  if (days >= start) {
    iso_year = year + 1;
  } else {
    start = iso_year_start(year);
    if (days < start) {
      iso_year = year - 1;
      start = iso_year_start(year - 1);
    }
  }
  IsoWeekDate out;
  out.year = iso_year;
  out.week = static_cast<int>((days - start) / 7 + 1);
  out.weekday = static_cast<int>(floor_mod(days + 3, 7)) + 1;
  return out;
}

// Does no range check; a week or weekday outside its range simply runs on into the neighbouring
// weeks.
int64_t days_from_iso_week(int64_t iso_year, int64_t week, int64_t weekday) {
  return iso_year_start(iso_year) + (week - 1) * 7 + (weekday - 1);
}

CivilDateTime civil_from_seconds(int64_t seconds) {
  const int64_t days = floor_div(seconds, kSecondsPerDay);
  // The remainder is never negative: second -1 becomes day -1 with 86399 left, which is 23:59:59
  // on 1969-12-31.
  const int64_t rem = floor_mod(seconds, kSecondsPerDay);
  CivilDateTime out;
  out.date = civil_from_days(days);
  out.hour = static_cast<int>(rem / 3600);
  out.minute = static_cast<int>(rem / 60 % 60);
  out.second = static_cast<int>(rem % 60);
  return out;
}

CivilDateTime civil_from_millis(int64_t millis) {
  const int64_t seconds = floor_div(millis, 1000);
  CivilDateTime out = civil_from_seconds(seconds);
  out.millisecond = static_cast<int>(floor_mod(millis, 1000));
  return out;
}

}  // namespace morvalen_core::calendar
