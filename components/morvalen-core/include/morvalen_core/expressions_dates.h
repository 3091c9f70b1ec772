// The date and text operators of the expression language: time-zone
// arguments, date parts, date rendering and parsing, date arithmetic, and the
// texts of values (doubles, decimals, string coercion).
//
// Instants are BSON date-times: signed 64-bit milliseconds since the epoch in
// the proleptic Gregorian calendar. A time-zone argument is the value of an
// operator's `timezone` field as it stands in the operand, never evaluated:
// null (or no argument) means UTC, a string is a fixed offset or a zone name of
// the system database, any other type makes the operator decline.
//
// Operator bodies take the raw operand and the evaluation context and answer
// a value, a server error or the bare fall-back signal, like every operator.
// Arithmetic on client values is checked: what would overflow declines.
//
// Thread safety: pure functions (zones come from a shared immutable cache).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {

// ---------------------------------------------------------------------------
// Time zones.

// A fixed offset in minutes: "UTC", "GMT", "Etc/UTC", "Etc/GMT" give 0;
// "+hhmm" or "-hhmm" with ':' allowed anywhere after the sign (hh <= 23,
// mm <= 59). Anything else is not an offset.
std::optional<int32_t> resolve_tz_offset(std::string_view text);

// The zone's offset in milliseconds at an instant. `tz` null means UTC.
Result<int64_t> timezone_offset_ms(const BsonValue* tz, int64_t instant_ms);

// The instant of a local time in the zone. A repeated local time takes the
// offset in force before the change (the earlier instant); a skipped local
// time also takes the offset in force before the gap.
Result<int64_t> tz_instant_from_local_ms(const BsonValue* tz, int64_t local_ms);

// Checks a time-zone argument without computing anything; `prefix` names the
// operator in the unknown-zone message when not empty.
Result<void> validate_timezone(const BsonValue* tz, std::string_view prefix = {});

// Error 40485 for an unknown zone, marked as raised by a constant expression.
Fallback tz_error(std::string_view zone, std::string_view prefix = {});

// ---------------------------------------------------------------------------
// Date parts.

// The milliseconds of a value that counts as a date for the single-field
// operators: a date-time, a timestamp's seconds, an ObjectId's seconds, or a
// one-element array holding one of these.
std::optional<int64_t> timestamp_bearing_millis(const BsonValue& v);

// The validated civil-to-instant conversion of the parsers: month 1..12, day
// within the month, hour <= 23, minute <= 59, second <= 60.
std::optional<int64_t> civil_millis(int64_t year, int64_t month, int64_t day, int64_t hour,
                                    int64_t minute, int64_t second, int64_t millisecond);

// The thirteen single-field operators; `selector` is the field: 0 year,
// 1 month, 2 day of month, 3 hour, 4 minute, 5 second, 6 millisecond, 7 day
// of week, 8 day of year, 9 week, 10 ISO week, 11 ISO day of week, 12 ISO
// week-year.
Result<BsonValue> date_part(const BsonValue& arg, const EvalContext& ctx, int selector);
Result<BsonValue> op_date_to_parts(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_date_from_parts(const BsonValue& arg, const EvalContext& ctx);
// `$tsSecond` (second true) and `$tsIncrement`.
Result<BsonValue> op_ts_field(const BsonValue& arg, const EvalContext& ctx, bool second);

// ---------------------------------------------------------------------------
// Date rendering.

inline constexpr std::string_view kDefaultDateFormat = "%Y-%m-%dT%H:%M:%S.%LZ";

// Renders local milliseconds under a %-format; `offset_ms` feeds %z and %Z.
// Declines for a local year outside 1000..9999; error 18536 for an unknown
// specifier or a trailing '%'.
Result<std::string> render_date_at(int64_t local_ms, std::string_view format, int64_t offset_ms);

Result<BsonValue> op_date_to_string(const BsonValue& arg, const EvalContext& ctx);

// ---------------------------------------------------------------------------
// Date parsing.

// The strict ISO forms: YYYY-MM-DD, YYYY-MM, YYYY-MM-DDTHH:MM:SS with an
// optional fraction and an optional "Z" or "+hh:mm" suffix.
std::optional<int64_t> parse_iso(std::string_view text);
// Exactly YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, read as UTC.
std::optional<int64_t> parse_naive(std::string_view text);

Result<BsonValue> op_date_from_string(const BsonValue& arg, const EvalContext& ctx);

// The lenient parser of string-to-date conversion: the strict forms, then
// compact ISO, ISO week dates, military zone letters, "@" Unix seconds,
// month names and slash or dash dates with an optional time.
std::optional<int64_t> parse_date_text(std::string_view text);
std::optional<int64_t> parse_timelib_forms(std::string_view text);
std::optional<int> month_from_name(std::string_view text);
// Error 241 for a text the lenient parser cannot read.
Fallback date_string_parse_error(std::string_view text);

// ---------------------------------------------------------------------------
// Date arithmetic.

// `$dateAdd` (sign +1) and `$dateSubtract` (sign -1).
Result<BsonValue> op_date_add(const BsonValue& arg, const EvalContext& ctx, int sign);
Result<BsonValue> op_date_diff(const BsonValue& arg, const EvalContext& ctx);
Result<BsonValue> op_date_trunc(const BsonValue& arg, const EvalContext& ctx);

// An int32, int64, or finite integral double (saturating); nothing else.
std::optional<__int128> date_int(const BsonValue& v);
// The length of "hour", "minute", "second" or "millisecond".
std::optional<int64_t> subday_unit_ms(std::string_view unit);

// ---------------------------------------------------------------------------
// Texts of values.

// The shortest round-trip text of a double ("1e-05", "0.30000000000000004",
// "NaN", "Infinity").
std::string format_double_roundtrip(double x);
// Six significant digits, as C's "%g" ("0.333333", "1e+06", "nan").
std::string format_double_g(double x);
// A number as messages show it: doubles with ".0" when they would read as
// integers, integers as digits, other values by their display text.
std::string py_num_str(const BsonValue& v);
// The string a string operator works on; the bare signal for values that
// have no text (arrays, documents, booleans, ...).
Result<std::string> coerce_to_string(const BsonValue& v);

}  // namespace morvalen_core::expressions
