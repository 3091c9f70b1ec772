// Stored and in-flight timestamp values: their instants, their text, and
// the day and microsecond integers of the binary wire format, which count
// from 2000-01-01.
#include <limits>

#include "datetime_internal.h"
#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Keys of the in-flight document for an instant that is not a whole millisecond: the date-time
// holds the milliseconds rounded down, the int32 the microseconds left over.
// timestamptz_value_from_micros writes both and datetime_micros reads them, so the two must change
// together.
constexpr std::string_view kSubmsDate = "__subms_d";
constexpr std::string_view kSubmsMicros = "__subms_u";
constexpr std::string_view kInfinity = "infinity";
constexpr std::string_view kMinusInfinity = "-infinity";
// The 32-bit ends stand for the infinities; render_date_from_pg_days tests for the same two
// values.
constexpr int32_t kDateInfinity = std::numeric_limits<int32_t>::max();
constexpr int32_t kDateMinusInfinity = std::numeric_limits<int32_t>::min();
constexpr int64_t kTimestampInfinity = std::numeric_limits<int64_t>::max();
constexpr int64_t kTimestampMinusInfinity = std::numeric_limits<int64_t>::min();

// Nothing when the result leaves 64 bits. The extra is added to a rounded-down millisecond, also
// before 1970: millis -1 with extra 999 gives -1000 + 999 = -1.
std::optional<int64_t> millis_to_micros(int64_t millis, int64_t extra) {
  int64_t out = 0;
  if (__builtin_mul_overflow(millis, int64_t{1000}, &out) ||
      __builtin_add_overflow(out, extra, &out)) {
    return std::nullopt;
  }
  return out;
}

// The microseconds of a date-time or of an in-flight document; nothing for
// every other value.
std::optional<int64_t> datetime_micros(const BsonValue& value) {
  if (const auto* dt = value.get_if<BsonDateTime>()) return millis_to_micros(dt->millis, 0);
  const auto* doc = value.get_if<BsonDocument>();
  if (!doc) return std::nullopt;
  const BsonValue* d = doc->get(kSubmsDate);
  const auto* millis = d ? d->get_if<BsonDateTime>() : nullptr;
  if (!millis) return std::nullopt;
  const BsonValue* u = doc->get(kSubmsMicros);
  // A missing or non-int32 microsecond field counts as zero, whereas a missing date-time above
  // makes the whole document no timestamp.
  int64_t extra = (u && u->is_int32()) ? u->as_int32() : 0;
  return millis_to_micros(millis->millis, extra);
}

// The caller picks the two results, so one matcher serves the 32-bit day and the 64-bit
// microsecond forms. Nothing means the text is some other value, not an error.
std::optional<int64_t> infinity_value(std::string_view text, int64_t plus, int64_t minus) {
  std::string_view t = dt::trim(text);
  if (dt::iequals(t, kInfinity)) return plus;
  if (dt::iequals(t, kMinusInfinity)) return minus;
  return std::nullopt;
}

// Days since 1970-01-01 of a timestamp's date: a calendar date, or an AD
// date past the calendar's years that a 64-bit instant still reaches (the
// caller's overflow check decides).
std::optional<int64_t> instant_days(std::string_view date_text) {
  if (auto date = parse_date_era(date_text))
    return dt::days_from_civil(date->year, date->month, date->day);
  const size_t d1 = date_text.find('-');
  const size_t d2 = d1 == std::string_view::npos ? d1 : date_text.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const std::string_view year_text = date_text.substr(0, d1);
  // The length limit goes with the 300'000 bound below. 64-bit microseconds end in the year
  // 294247, so a year such as 299999 passes here and is stopped by the checked multiplication in
  // read_timestamp_any_year.
  const auto year = year_text.size() <= 6 ? dt::read_u32(year_text) : std::nullopt;
  const auto month = dt::read_u32(date_text.substr(d1 + 1, d2 - d1 - 1));
  const auto day = dt::read_u32(date_text.substr(d2 + 1));
  // Years up to kMaxCalendarYear are refused because parse_date_era has already turned them down:
  // 2023-02-30 must not get a second chance. The month is tested before days_in_month is called
  // with it.
  if (!year || *year <= kMaxCalendarYear || *year > 300'000 || !month || *month < 1 ||
      *month > 12 || !day || *day < 1 || *day > dt::days_in_month(*year, *month))
    return std::nullopt;
  return dt::days_from_civil(*year, *month, *day);
}

}  // namespace

// The result is UTC microseconds since 1970. Text without an offset is taken as UTC, and text goes
// through the narrower parser first, then the any-year one.
std::optional<int64_t> instant_micros(const BsonValue& value) {
  if (value.is_string()) {
    const std::string_view text = dt::trim(value.as_string());
    // The ISO patterns would read a BC text as its AD year.
    const bool bc = text.size() >= 3 && dt::iequals(text.substr(text.size() - 3), " bc");
    if (!bc) {
      SplitOffset split = split_trailing_offset(text);
      if (auto micros = parse_timestamp(split.rest)) {
        int64_t out = *micros;
        // The offset is what local time is ahead of UTC, so it is subtracted: 12:00 at +02 is
        // 12:00 less 7200 seconds, 10:00 UTC.
        if (split.offset) out -= int64_t{*split.offset} * 1'000'000;
        return out;
      }
    }
    // Years past 9999 and BC ones, as timestamp results and older stores
    // keep them in text.
    auto wide = read_timestamp_any_year(text);
    if (!wide) return std::nullopt;
    int64_t out = wide->local_micros;
    // Checked, unlike the subtraction above, since an any-year value can lie close to the ends of
    // the 64-bit range.
    if (wide->offset && __builtin_sub_overflow(out, int64_t{*wide->offset} * 1'000'000, &out))
      return std::nullopt;
    return out;
  }
  return datetime_micros(value);
}

// A whole millisecond becomes a plain date-time, anything finer the two-field document. Rounding
// down keeps the rest in 0..999: -1 becomes millis -1 with rest 999, which datetime_micros adds up
// to -1 again.
BsonValue timestamptz_value_from_micros(int64_t micros) {
  int64_t millis = dt::floor_div(micros, 1000);
  // From the remainder, not from millis * 1000, which leaves the 64-bit
  // range at its lower end.
  auto rest = static_cast<int32_t>(dt::floor_mod(micros, 1000));
  if (rest == 0) return BsonDateTime{millis};
  BsonDocument doc;
  doc.append(std::string(kSubmsDate), BsonDateTime{millis});
  doc.append(std::string(kSubmsMicros), rest);
  return doc;
}

// A string gives nothing here; timestamp_value_text_styled handles strings itself.
std::optional<std::string> timestamp_value_text(const BsonValue& value) {
  auto micros = datetime_micros(value);
  if (!micros) return std::nullopt;
  return render_timestamp(*micros);
}

std::optional<std::string> timestamptz_value_text(const BsonValue& value,
                                                  const TimeZoneSetting& zone) {
  auto micros = datetime_micros(value);
  if (!micros) return std::nullopt;
  return render_timestamptz(*micros, zone);
}

std::optional<std::string> timestamp_value_text_styled(const BsonValue& value, DateStyle style) {
  // A string is already timestamp text and is only rearranged; text that does not split into date
  // and time comes back unchanged.
  if (value.is_string()) return render_timestamp_styled(value.as_string(), style);
  auto text = timestamp_value_text(value);
  if (!text) return std::nullopt;
  return render_timestamp_styled(*text, style);
}

std::optional<std::string> timestamptz_value_text_styled(const BsonValue& value,
                                                         const TimeZoneSetting& zone,
                                                         DateStyle style) {
  // Styled from the instant, not from ISO text, because both the offset and the zone's label
  // depend on the moment.
  auto micros = datetime_micros(value);
  if (!micros) return std::nullopt;
  return render_timestamptz_styled(*micros, zone, style);
}

// 2000-01-01 gives 0 and 1999-12-31 gives -1.
std::optional<int32_t> date_to_pg_days(std::string_view text) {
  if (auto inf = infinity_value(text, kDateInfinity, kDateMinusInfinity)) {
    return static_cast<int32_t>(*inf);
  }
  auto date = parse_date_era(dt::trim(text));
  if (!date) return std::nullopt;
  // Calendar years keep this well inside 32 bits.
  return static_cast<int32_t>(dt::days_from_civil(date->year, date->month, date->day) -
                              kPgEpochDays);
}

std::optional<int64_t> time_to_pg_micros(std::string_view text) {
  std::string_view t = dt::trim(text);
  // Accepts the end of the day, which render_time_from_micros writes as 24:00:00. Only zeros may
  // follow the hour, so 24:00:01 goes on to scan_time.
  if (t.starts_with("24:") && t.find_first_not_of("0:.", 3) == std::string_view::npos) {
    return kMicrosPerDay;
  }
  auto clock = dt::scan_time(t);
  if (!clock) return std::nullopt;
  return clock->micros_of_day();
}

// Returns the local time as written with the offset beside it, not applied; callers subtract it
// themselves. The infinities have no instant and are refused.
std::optional<AnyYearTimestamp> read_timestamp_any_year(std::string_view text) {
  std::string_view t = dt::trim(text);
  if (infinity_value(t, 1, -1)) return std::nullopt;
  bool bc = false;
  // The era stands after the offset, so it has to come off before the offset can be split.
  // "0044-03-15 12:00:00+00 BC" leaves the date 0044-03-15, and the era is put back below for
  // parse_date_era.
  if (t.size() >= 3 && t[t.size() - 3] == ' ' && (t.ends_with("BC") || t.ends_with("bc"))) {
    t = dt::trim_end(t.substr(0, t.size() - 3));
    bc = true;
  }
  SplitOffset split = split_trailing_offset(t);
  std::string_view rest = dt::trim(split.rest);
  size_t sep = rest.find_first_of("T ");
  std::string date_text(rest.substr(0, sep));
  std::string_view time_text =
      sep == std::string_view::npos ? "00:00:00" : dt::trim(rest.substr(sep + 1));
  if (bc) date_text += " BC";
  auto time = time_to_pg_micros(time_text);
  auto days = instant_days(date_text);
  if (!days || !time) return std::nullopt;
  AnyYearTimestamp out;
  // Days before 1970 are negative while the time always counts forward: noon on 1969-12-31 is -1
  // day plus 12 hours, -43'200'000'000.
  if (__builtin_mul_overflow(*days, kMicrosPerDay, &out.local_micros) ||
      __builtin_add_overflow(out.local_micros, *time, &out.local_micros)) {
    return std::nullopt;
  }
  out.offset = split.offset;
  out.offset_out_of_range = split.out_of_range;
  return out;
}

std::optional<int64_t> timestamp_text_to_pg_micros(std::string_view text) {
  // Returned before the epoch shift, which would move the sentinels off the ends of the range.
  if (auto inf = infinity_value(text, kTimestampInfinity, kTimestampMinusInfinity)) return inf;
  auto read = read_timestamp_any_year(text);
  if (!read) return std::nullopt;
  int64_t out = read->local_micros;
  // First to UTC, then to the 2000 epoch: 2000-01-01 01:00:00+01 gives 0.
  if ((read->offset && __builtin_sub_overflow(out, int64_t{*read->offset} * 1'000'000, &out)) ||
      __builtin_sub_overflow(out, kPgEpochMicros, &out)) {
    return std::nullopt;
  }
  return out;
}

// Among strings only the infinities convert; other text gives nothing here and belongs to
// timestamp_text_to_pg_micros.
std::optional<int64_t> timestamp_bson_to_pg_micros(const BsonValue& value) {
  if (value.is_string()) {
    return infinity_value(value.as_string(), kTimestampInfinity, kTimestampMinusInfinity);
  }
  auto micros = datetime_micros(value);
  int64_t out = 0;
  if (!micros || __builtin_sub_overflow(*micros, kPgEpochMicros, &out)) return std::nullopt;
  return out;
}

}  // namespace morvalen_pgplan
