// The SQL interval: reading its text, writing it in the postgres style,
// applying it to instants, its stored form, and the result types of date,
// time and interval arithmetic.
//
// A plain value; all functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/tzsetting.h"

namespace morvalen_pgplan {

// Months, days and microseconds stay apart: a month has no fixed number of
// days, nor a day of microseconds, until the interval meets a date.
struct Interval {
  int32_t months = 0;
  int32_t days = 0;
  int64_t micros = 0;

  // {__ivl_mon: int32, __ivl_day: int32, __ivl_us: int64}, in that order.
  morvalen_core::BsonValue to_bson() const;
  // Only a document with those fields (__ivl_us may be an int32); other
  // fields are ignored.
  static std::optional<Interval> from_bson(const morvalen_core::BsonValue& value);

  friend bool operator==(const Interval&, const Interval&) = default;
};

// Unit and clock form ("1 day 02:00"), or ISO 8601 ("P1DT2H").
Result<Interval> parse_interval(std::string_view text);
// Adds `value` of `unit` (any case, plurals accepted); `input` is the whole
// text, quoted by the error.
Result<void> apply_interval_unit(Interval& interval, std::string_view unit, std::string_view input,
                                 double value);
// Whether a lower-case word is one of the singular unit words.
bool is_interval_unit(std::string_view word);
std::string render_interval(const Interval& interval);
// Instant ± interval (sign +1 or -1) with calendar months and 24-hour days;
// nothing when the result leaves the calendar or the 64-bit range.
std::optional<int64_t> add_interval_to_micros(int64_t micros, const Interval& interval, int sign);
// The same for a timestamptz instant: months and days move the wall clock
// of `zone` (so a day across a daylight-saving change keeps the clock
// time), the microseconds move the instant.
std::optional<int64_t> add_interval_in_zone(int64_t utc_micros, const Interval& interval, int sign,
                                            const TimeZoneSetting& zone);

// The result type name of `left op right` over date, time and interval
// types ('+', '-', '*', '/'), or nothing when no date-time rule applies.
std::optional<std::string_view> datetime_arith_type(std::string_view left, char op,
                                                    std::string_view right);

}  // namespace morvalen_pgplan
