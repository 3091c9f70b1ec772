// Shared pieces of the date, time and interval modules: trimming, integer
// arithmetic that cannot wrap, calendar arithmetic and the field scanners
// that read the fixed ISO patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/calendar.h"
#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan::dt {

// Removes characters with the Unicode White_Space property from both ends
// of UTF-8 text.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

bool is_digit(char c);
bool all_digits(std::string_view s);  // non-empty run of ASCII digits
char ascii_lower(char c);
bool iequals(std::string_view a, std::string_view b);  // ASCII case only

// Floor division and the matching non-negative remainder; b > 0.
inline int64_t floor_div(int64_t a, int64_t b) { return morvalen_core::calendar::floor_div(a, b); }
inline int64_t floor_mod(int64_t a, int64_t b) { return morvalen_core::calendar::floor_mod(a, b); }

// Decimal readers of whole texts. read_i64 takes an optional sign; the
// unsigned reader takes only an optional "+".
std::optional<int64_t> read_i64(std::string_view s);
std::optional<int32_t> read_i32(std::string_view s);
std::optional<uint32_t> read_u32(std::string_view s);
// A decimal float with optional sign, fraction and exponent; the whole text.
std::optional<double> read_f64(std::string_view s);

// The shared proleptic Gregorian calendar, exact for every day count a
// signed 64-bit microsecond instant can reach.
struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};
inline unsigned days_in_month(int64_t year, unsigned month) {
  return static_cast<unsigned>(
      morvalen_core::calendar::days_in_month(year, static_cast<int>(month)));
}
inline int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  return morvalen_core::calendar::days_from_civil(year, static_cast<int>(month),
                                                  static_cast<int>(day));
}
inline Civil civil_from_days(int64_t days) {
  auto d = morvalen_core::calendar::civil_from_days(days);
  return Civil{d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day)};
}
// 0 = Sunday.
inline unsigned weekday_from_days(int64_t days) {
  return static_cast<unsigned>(morvalen_core::calendar::weekday_from_days(days));
}
bool in_calendar_range(int64_t year);
// Whether the fields name a day of the calendar's range.
bool valid_date(int64_t year, uint32_t month, uint32_t day);

// Clock fields read by the time patterns.
struct Clock {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;  // first nine fraction digits
  int64_t micros_of_day() const {
    return ((hour * 60 + minute) * 60 + second) * int64_t{1'000'000} + nanos / 1000;
  }
};

// "%H:%M:%S%.f" over the whole text.
std::optional<Clock> scan_hms(std::string_view s);
// "%H:%M" over the whole text.
std::optional<Clock> scan_hm(std::string_view s);
// "%H:%M:%S%.f", else "%H:%M".
std::optional<Clock> scan_time(std::string_view s);
// "%Y-%m-%d" over the whole text, checked against the calendar.
std::optional<Civil> scan_ymd(std::string_view s);
// A date, then spaces, then one of the time patterns; or only a date at
// midnight. Gives microseconds since 1970-01-01 read as UTC.
std::optional<int64_t> scan_timestamp(std::string_view s);

// Fraction digits: "." and six digits with trailing zeros removed, or
// nothing for a whole second.
void append_fraction(std::string& out, int64_t micros_of_second);
// At least `width` digits, zero-padded.
void append_padded(std::string& out, uint64_t value, int width);

}  // namespace morvalen_pgplan::dt
