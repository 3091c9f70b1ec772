// Dates, times and timestamps of the SQL front end: reading their text,
// writing it in every DateStyle and time zone, and converting stored
// timestamp values to instants and to the binary wire integers.
//
// An instant is a signed 64-bit count of microseconds since 1970-01-01
// 00:00:00; for a timestamp (without time zone) it is the wall-clock reading
// taken as UTC. Input is ISO order only. All functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/tzsetting.h"

namespace morvalen_pgplan {

// A day of the proleptic Gregorian calendar, astronomical year numbering
// (year 0 is 1 BC).
struct CalendarDate {
  int32_t year = 1970;
  uint32_t month = 1;
  uint32_t day = 1;
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// The years the date and timestamp types accept.
inline constexpr int32_t kMinCalendarYear = -262143;
inline constexpr int32_t kMaxCalendarYear = 262142;
inline constexpr int64_t kMicrosPerDay = 86'400'000'000;
// 2000-01-01, the binary wire format's epoch, after 1970-01-01.
inline constexpr int64_t kPgEpochMicros = 946'684'800'000'000;
inline constexpr int64_t kPgEpochDays = 10'957;
// The first instant a timestamp holds, 4714-11-24 00:00:00 BC (Julian day
// 0). The last is the end of the 64-bit microsecond count, in 294247.
inline constexpr int64_t kMinTimestampMicros = -2'440'588 * kMicrosPerDay;
// Whether a timestamp result lies in the range the type holds.
inline constexpr bool timestamp_in_range(int64_t micros) { return micros >= kMinTimestampMicros; }

// ---------------------------------------------------------------------------
// Reading.

// A time of day in its canonical text ("HH:MM:SS[.ffffff]", "24:00:00").
Result<std::string> parse_time(std::string_view text);
// "Y-M-D" with an optional " BC"/" bc" suffix; nothing when not a date.
std::optional<CalendarDate> parse_date_era(std::string_view text);
// "Y-M-D[ |T]H:M[:S[.f]]" or a bare date; a trailing offset is ignored.
Result<int64_t> parse_timestamp(std::string_view text);

struct SplitOffset {
  std::string rest;
  std::optional<int32_t> offset;  // seconds east of UTC
  // A numeric offset beyond 15:59:59 stood there (and is not in `offset`).
  bool out_of_range = false;
  friend bool operator==(const SplitOffset&, const SplitOffset&) = default;
};
// Cuts a trailing "Z" or numeric UTC offset off a time or timestamp text:
// "+05", "+5", "+05:30", "+0530", "+530", "+05:30:15".
SplitOffset split_trailing_offset(std::string_view text);
// The offset notation of POSIX zone strings, where a plain or "+" number
// is west of Greenwich: "-5:30" is +19800, "3" is -10800.
std::optional<int32_t> parse_utc_offset_posix(std::string_view text);

// A timestamp text of any year the calendar holds, with or without the
// " BC" era and a trailing offset: "10000-01-01 10:00+02",
// "0044-03-15 10:00 BC". Nothing for the infinities and for text that is
// no timestamp.
struct AnyYearTimestamp {
  int64_t local_micros = 0;       // the wall clock read as UTC
  std::optional<int32_t> offset;  // seconds east of UTC, when given
  bool offset_out_of_range = false;
};
std::optional<AnyYearTimestamp> read_timestamp_any_year(std::string_view text);

// What a date text that the ISO patterns cannot read is.
enum class WideDateClass : uint8_t {
  Wide = 0,        // valid, but beyond four-digit years or with " BC"
  OutOfRange = 1,  // all numbers, but no wide date
  Malformed = 2,
};
WideDateClass classify_wide_date(std::string_view text);
// "infinity"/"-infinity", or the canonical text of a wide timestamp; nothing
// when the text is to be read as an ordinary timestamp.
std::optional<std::string> special_timestamp_text(std::string_view text);
std::string canonical_wide_timestamp(std::string_view text);

// ---------------------------------------------------------------------------
// Writing.

// "+05:30", "-08", "+01:02:05".
std::string render_offset(int32_t seconds);
// Wraps into one day: -1 is "23:59:59.999999"; a whole day is "24:00:00".
std::string render_time_from_micros(int64_t micros);
std::string render_timetz(int64_t micros_of_day, int32_t offset);
// "0044-03-15 BC" style: years before 1 carry the era suffix.
std::string render_date_pg(CalendarDate date);
// ISO timestamp as PostgreSQL writes it: years past 9999 in full
// ("12345-01-01 00:00:00"), years before AD 1 with the era at the end
// ("0001-12-31 00:00:00 BC", and after the offset for timestamptz).
std::string render_timestamp(int64_t micros);
std::string render_timestamptz(int64_t utc_micros, const TimeZoneSetting& zone);
// Days since 2000-01-01, with the two infinities of the wire format, in
// the form of render_date_pg.
std::string render_date_from_pg_days(int32_t days);
// A timestamptz bound held as UTC text, shown in the zone.
std::optional<std::string> utc_text_in_zone(std::string_view text, const TimeZoneSetting& zone);

struct IsoDateParts {
  std::string_view year;
  std::string_view month;
  std::string_view day;
  std::string_view era;  // " BC" or empty
};
std::optional<IsoDateParts> split_iso_date(std::string_view text);
// Restyles ISO date or timestamp text; text of another shape is kept.
std::string render_date_styled(std::string_view iso_date, DateStyle style);
std::string render_timestamp_styled(std::string_view iso_timestamp, DateStyle style);
std::string render_timestamptz_styled(int64_t utc_micros, const TimeZoneSetting& zone,
                                      DateStyle style);

// ---------------------------------------------------------------------------
// Stored timestamp values and the binary wire integers.

// The UTC instant of a date-time, an in-flight {__subms_d, __subms_u}
// document, or a timestamp text with an optional offset.
std::optional<int64_t> instant_micros(const morvalen_core::BsonValue& value);
// A date-time of whole milliseconds, else the in-flight document.
morvalen_core::BsonValue timestamptz_value_from_micros(int64_t micros);
std::optional<std::string> timestamp_value_text(const morvalen_core::BsonValue& value);
std::optional<std::string> timestamptz_value_text(const morvalen_core::BsonValue& value,
                                                  const TimeZoneSetting& zone);
std::optional<std::string> timestamp_value_text_styled(const morvalen_core::BsonValue& value,
                                                       DateStyle style);
std::optional<std::string> timestamptz_value_text_styled(const morvalen_core::BsonValue& value,
                                                         const TimeZoneSetting& zone,
                                                         DateStyle style);
// Days since 2000-01-01.
std::optional<int32_t> date_to_pg_days(std::string_view text);
// Microseconds since midnight, up to a whole day for "24:00:00".
std::optional<int64_t> time_to_pg_micros(std::string_view text);
// Microseconds since 2000-01-01 00:00:00 UTC.
std::optional<int64_t> timestamp_text_to_pg_micros(std::string_view text);
std::optional<int64_t> timestamp_bson_to_pg_micros(const morvalen_core::BsonValue& value);

}  // namespace morvalen_pgplan
