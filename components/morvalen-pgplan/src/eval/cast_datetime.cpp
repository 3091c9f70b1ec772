// Casts to date, time, timetz, timestamp, timestamptz and interval.
#include <chrono>

#include "cast_internal.h"
#include "morvalen_core/calendar.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/white_space.h"

namespace morvalen_pgplan::cast_detail {
namespace {

namespace cal = morvalen_core::calendar;

constexpr std::string_view kEpochTimestamp = "1970-01-01 00:00:00";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<int64_t> digits_value(std::string_view s, size_t max_len) {
  if (!all_digits(s) || s.size() > max_len) return std::nullopt;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The date's text as PostgreSQL writes it: four-digit years or more, and
// the years before AD 1 with the era.
std::string render_stored_date(int64_t year, int month, int day) {
  return render_date_pg(CalendarDate{static_cast<int32_t>(year), static_cast<uint32_t>(month),
                                     static_cast<uint32_t>(day)});
}

// Year-month-day as the native reader takes it: 8 digits, or a year of one
// to four digits (or a sign and any digits), "-", month, "-", day.
std::optional<std::string> read_native_date(std::string_view t) {
  std::optional<int64_t> year, month, day;
  if (t.size() == 8 && all_digits(t)) {
    year = digits_value(t.substr(0, 4), 4);
    month = digits_value(t.substr(4, 2), 2);
    day = digits_value(t.substr(6, 2), 2);
  } else {
    size_t first = 0;
    bool negative = false;
    bool signed_year = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      signed_year = true;
      first = 1;
    }
    const size_t d1 = t.find('-', first);
    if (d1 == std::string_view::npos) return std::nullopt;
    const size_t d2 = t.find('-', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    const std::string_view ys = t.substr(first, d1 - first);
    year = digits_value(ys, signed_year ? 18 : 4);
    month = digits_value(t.substr(d1 + 1, d2 - d1 - 1), 2);
    day = digits_value(t.substr(d2 + 1), 2);
    if (year && negative) year = -*year;
  }
  if (!year || !month || !day) return std::nullopt;
  // Input has no year 0 (1 BC is followed by AD 1); a signed year is the
  // astronomical count, where 0 is 1 BC.
  if (*year == 0 && t[0] != '+' && t[0] != '-') return std::nullopt;
  if (*year < kMinCalendarYear || *year > kMaxCalendarYear) return std::nullopt;
  if (*month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || *day > cal::days_in_month(*year, static_cast<int>(*month))) return std::nullopt;
  return render_stored_date(*year, static_cast<int>(*month), static_cast<int>(*day));
}

std::string date_of_micros(int64_t micros) {
  const cal::CivilDate d = cal::civil_from_days(cal::floor_div(micros, kMicrosPerDay));
  return render_stored_date(d.year, d.month, d.day);
}

Result<BsonValue> cast_date(const BsonValue& value) {
  // A date-time value gives the date of its reading.
  if (value.get_if<morvalen_core::BsonDateTime>() != nullptr ||
      (value.get_if<BsonDocument>() != nullptr && value.as_document().contains("__subms_d"))) {
    if (auto micros = instant_micros(value)) return BsonValue(date_of_micros(*micros));
  }
  const std::string source = cast_source_text(value);
  const std::string_view t = trim_white_space(source);
  const std::string folded = lower_ascii(t);
  if (folded == "epoch") return BsonValue("1970-01-01");
  if (folded == "infinity" || folded == "+infinity") return BsonValue("infinity");
  if (folded == "-infinity") return BsonValue("-infinity");
  if (auto date = read_native_date(t)) return BsonValue(std::move(*date));
  // A date followed by a time of day (and maybe an offset) keeps its date.
  if (t.find_first_of(" T") != std::string_view::npos) {
    if (auto micros = parse_timestamp(t)) return BsonValue(date_of_micros(*micros));
    if (auto wide = read_timestamp_any_year(t))
      return BsonValue(date_of_micros(wide->local_micros));
  }
  switch (classify_wide_date(t)) {
    case WideDateClass::OutOfRange:
      return std::unexpected(
          Error::datetime_field_overflow("date/time field value out of range: " + quoted(t)));
    case WideDateClass::Malformed:
      return std::unexpected(
          Error::invalid_datetime_format("invalid input syntax for type date: " + quoted(t)));
    case WideDateClass::Wide:
      break;
  }
  if (t.ends_with(" BC") || t.ends_with(" bc")) {
    return BsonValue(std::string(trim_white_space(t.substr(0, t.size() - 3))) + " BC");
  }
  return BsonValue(t);
}

Result<BsonValue> cast_time(const BsonValue& value) {
  auto r = parse_time(cast_source_text(value));
  if (!r) return std::unexpected(std::move(r.error()));
  return BsonValue(std::move(*r));
}

int64_t now_micros() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now < 0 ? 0 : now;
}

Error displacement_overflow(std::string_view text) {
  return Error::invalid_time_zone_displacement("time zone displacement out of range: " +
                                               quoted(trim_white_space(text)));
}

Result<BsonValue> cast_timetz(const BsonValue& value) {
  const std::string source = cast_source_text(value);
  const SplitOffset split = split_trailing_offset(source);
  if (split.out_of_range) return std::unexpected(displacement_overflow(source));
  auto time = parse_time(split.rest);
  if (!time) return std::unexpected(std::move(time.error()));
  const int32_t offset = split.offset ? *split.offset : plan_timezone().offset_at(now_micros());
  return BsonValue(*time + render_offset(offset));
}

Error timestamp_out_of_range(std::string_view text) {
  return Error::datetime_field_overflow("timestamp out of range: " + quoted(text));
}

// A timestamp past year 9999 or before AD 1 is an instant like any other;
// a timestamptz's offset, or the session zone's, is applied here so that
// it renders in whatever zone the session later shows it in.
Result<BsonValue> cast_wide_timestamp(std::string_view t, bool with_zone) {
  const auto read = read_timestamp_any_year(t);
  if (!read) {
    // The date was read as one beyond four-digit years: a time that does
    // not read is bad syntax, else the year is past the calendar.
    std::string_view rest = t;
    if (rest.ends_with(" BC") || rest.ends_with(" bc")) rest.remove_suffix(3);
    const size_t sep = rest.find_first_of(" T");
    const std::string_view time = sep == std::string_view::npos ? "" : rest.substr(sep + 1);
    if (time.find_first_not_of("0123456789:.+- ") != std::string_view::npos) {
      return std::unexpected(Error::invalid_datetime_format(
          std::string(with_zone ? "invalid input syntax for type timestamp with time zone: "
                                : "invalid input syntax for type timestamp: ") +
          quoted(t)));
    }
    return std::unexpected(timestamp_out_of_range(t));
  }
  if (read->offset_out_of_range) return std::unexpected(displacement_overflow(t));
  int64_t micros = read->local_micros;
  if (with_zone) {
    const int32_t offset = read->offset ? *read->offset : plan_timezone().offset_for_local(micros);
    if (__builtin_sub_overflow(micros, int64_t{offset} * 1'000'000, &micros))
      return std::unexpected(timestamp_out_of_range(t));
  }
  if (!timestamp_in_range(micros)) return std::unexpected(timestamp_out_of_range(t));
  return timestamptz_value_from_micros(micros);
}

Result<BsonValue> cast_timestamp(const BsonValue& value, bool with_zone) {
  const std::string source = cast_source_text(value);
  const std::string_view t = trim_white_space(source);
  if (lower_ascii(t) == "epoch") {
    if (with_zone) return BsonValue(morvalen_core::BsonDateTime{0});
    return cast_timestamp(BsonValue(kEpochTimestamp), false);
  }
  if (auto special = special_timestamp_text(t)) {
    if (*special == "infinity" || *special == "-infinity") return BsonValue(std::move(*special));
    return cast_wide_timestamp(t, with_zone);
  }
  const SplitOffset split = split_trailing_offset(source);
  if (split.out_of_range) return std::unexpected(displacement_overflow(source));
  if (!with_zone) {
    auto micros = parse_timestamp(source);
    if (!micros) return std::unexpected(std::move(micros.error()));
    return timestamptz_value_from_micros(*micros);
  }
  auto local = parse_timestamp(split.rest);
  if (!local) {
    if (local.error().kind() == ErrorKind::InvalidDatetimeFormat) {
      return std::unexpected(Error::invalid_datetime_format(
          "invalid input syntax for type timestamp with time zone: " + quoted(t)));
    }
    return std::unexpected(std::move(local.error()));
  }
  const int32_t offset = split.offset ? *split.offset : plan_timezone().offset_for_local(*local);
  return timestamptz_value_from_micros(*local - int64_t{offset} * 1'000'000);
}

Result<BsonValue> cast_interval(const BsonValue& value) {
  if (auto ivl = Interval::from_bson(value)) return ivl->to_bson();
  auto r = parse_interval(cast_source_text(value));
  if (!r) return std::unexpected(std::move(r.error()));
  return r->to_bson();
}

}  // namespace

// The instant's wall clock in the zone, read as UTC.
std::optional<int64_t> wall_clock_micros(const BsonValue& value, const TimeZoneSetting& zone) {
  const auto micros = instant_micros(value);
  if (!micros) return std::nullopt;
  const int64_t offset = int64_t{zone.offset_at(*micros)} * 1'000'000;
  // The shift stays on the calendar: the instant is a 64-bit count of
  // microseconds and offsets are under a day.
  return offset > 0 && *micros > INT64_MAX - offset   ? INT64_MAX
         : offset < 0 && *micros < INT64_MIN - offset ? INT64_MIN
                                                      : *micros + offset;
}

std::optional<BsonValue> zoned_date(const BsonValue& value, const TimeZoneSetting& zone) {
  if (value.get_if<morvalen_core::BsonDateTime>() == nullptr &&
      (value.get_if<BsonDocument>() == nullptr || !value.as_document().contains("__subms_d")))
    return std::nullopt;
  const auto local = wall_clock_micros(value, zone);
  if (!local) return std::nullopt;
  return BsonValue(date_of_micros(*local));
}

namespace {

// The instant of a stored timestamp or timestamptz (a date, or the date
// with its sub-millisecond part) between the years 1 and 9999, where its
// text reads back as the same instant; nothing for any other value.
std::optional<int64_t> plain_instant_micros(const BsonValue& value) {
  // 0001-01-01 00:00:00 and 10000-01-01 00:00:00 UTC, in milliseconds.
  constexpr int64_t kFirstMillis = -62'135'596'800'000;
  constexpr int64_t kEndMillis = 253'402'300'800'000;
  int64_t millis = 0;
  int64_t part = 0;
  if (const auto* date = value.get_if<morvalen_core::BsonDateTime>()) {
    millis = date->millis;
  } else if (const BsonDocument* d = value.get_if<BsonDocument>()) {
    const BsonValue* ms = d->get("__subms_d");
    const BsonValue* us = d->get("__subms_u");
    if (ms == nullptr || ms->get_if<morvalen_core::BsonDateTime>() == nullptr) return std::nullopt;
    if (us != nullptr && !us->is_int32()) return std::nullopt;
    millis = ms->as_date_time().millis;
    part = us != nullptr ? us->as_int32() : 0;
  } else {
    return std::nullopt;
  }
  if (millis < kFirstMillis || millis >= kEndMillis) return std::nullopt;
  const int64_t micros = millis * 1000 + part;
  if (micros < kFirstMillis * 1000 || micros >= kEndMillis * 1000) return std::nullopt;
  return micros;
}

}  // namespace

bool timestamp_keeps(const BsonValue& value) {
  // The years plain_instant_micros reads back, in milliseconds.
  constexpr int64_t kFirstMillis = -62'135'596'800'000;
  constexpr int64_t kEndMillis = 253'402'300'800'000;
  int64_t millis = 0;
  if (const auto* date = value.get_if<morvalen_core::BsonDateTime>()) {
    millis = date->millis;
  } else if (const BsonDocument* d = value.get_if<BsonDocument>()) {
    // The form timestamptz_value_from_micros builds: the two fields in this
    // order, and a part that does not fold into the date.
    if (d->size() != 2 || d->at(0).first != "__subms_d" || d->at(1).first != "__subms_u")
      return false;
    const auto* date = d->at(0).second.get_if<morvalen_core::BsonDateTime>();
    const BsonValue& part = d->at(1).second;
    if (date == nullptr || !part.is_int32() || part.as_int32() < 1 || part.as_int32() > 999)
      return false;
    millis = date->millis;
  } else {
    return false;
  }
  return millis >= kFirstMillis && millis < kEndMillis;
}

std::optional<Result<BsonValue>> cast_datetime(const BsonValue& value, std::string_view type) {
  if (type == "date") return cast_date(value);
  if (type == "time") return cast_time(value);
  if (type == "timetz" || type == "time with time zone") return cast_timetz(value);
  if (type == "timestamp") {
    // A stored instant to timestamp keeps its instant: what writing it as
    // text and reading the text again gives, without the text.
    if (const std::optional<int64_t> micros = plain_instant_micros(value))
      return Result<BsonValue>(timestamptz_value_from_micros(*micros));
    return cast_timestamp(value, false);
  }
  if (type == "timestamptz" || type == "timestamp with time zone") {
    return cast_timestamp(value, true);
  }
  if (type == "interval") return cast_interval(value);
  return std::nullopt;
}

}  // namespace morvalen_pgplan::cast_detail

namespace morvalen_pgplan {

std::optional<morvalen_core::BsonValue> zoned_date_of(const morvalen_core::BsonValue& value,
                                                      const TimeZoneSetting& zone) {
  return cast_detail::zoned_date(value, zone);
}

std::optional<morvalen_core::BsonValue> zoned_timestamp_of(const morvalen_core::BsonValue& value,
                                                           const TimeZoneSetting& zone) {
  if (value.get_if<morvalen_core::BsonDateTime>() == nullptr &&
      (value.get_if<BsonDocument>() == nullptr || !value.as_document().contains("__subms_d")))
    return std::nullopt;
  const auto local = cast_detail::wall_clock_micros(value, zone);
  if (!local) return std::nullopt;
  return timestamptz_value_from_micros(*local);
}

}  // namespace morvalen_pgplan
