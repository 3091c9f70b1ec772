// Writing dates, times, timestamps and offsets: ISO text, the Postgres,
// SQL and German styles, and timestamps shown in a time zone.
#include <array>
#include <limits>

#include "datetime_internal.h"
#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan {
namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
constexpr std::string_view kEra = " BC";
constexpr std::string_view kInfinity = "infinity";
constexpr std::string_view kMinusInfinity = "-infinity";

// PostgreSQL's year: at least four digits, and the years before AD 1
// counted back from 1 BC (astronomical 0) with the era written apart.
void append_pg_year(std::string& out, int64_t year) {
  dt::append_padded(out, static_cast<uint64_t>(year >= 1 ? year : 1 - year), 4);
}

void append_iso_date(std::string& out, const dt::Civil& date) {
  append_pg_year(out, date.year);
  out += '-';
  dt::append_padded(out, date.month, 2);
  out += '-';
  dt::append_padded(out, date.day, 2);
}

void append_clock(std::string& out, int64_t micros_of_day) {
  int64_t seconds = micros_of_day / 1'000'000;
  dt::append_padded(out, static_cast<uint64_t>(seconds / 3600), 2);
  out += ':';
  dt::append_padded(out, static_cast<uint64_t>(seconds / 60 % 60), 2);
  out += ':';
  dt::append_padded(out, static_cast<uint64_t>(seconds % 60), 2);
  dt::append_fraction(out, micros_of_day % 1'000'000);
}

// The date and clock of `micros` shifted by `offset` seconds, without the
// era, and whether the date lies before AD 1; no overflow at the ends of
// the 64-bit range, as a plain addition could meet.
struct Shifted {
  std::string text;
  bool bc = false;
};
Shifted render_shifted(int64_t micros, int32_t offset) {
  int64_t days = dt::floor_div(micros, kMicrosPerDay);
  int64_t of_day = dt::floor_mod(micros, kMicrosPerDay) + int64_t{offset} * 1'000'000;
  days += dt::floor_div(of_day, kMicrosPerDay);
  of_day = dt::floor_mod(of_day, kMicrosPerDay);
  Shifted out;
  out.text.reserve(32);
  const dt::Civil date = dt::civil_from_days(days);
  out.bc = date.year < 1;
  append_iso_date(out.text, date);
  out.text += ' ';
  append_clock(out.text, of_day);
  return out;
}

std::string_view month_label(std::string_view month_digits) {
  unsigned m = static_cast<unsigned>((month_digits[0] - '0') * 10 + (month_digits[1] - '0'));
  if (m >= 1 && m <= 12) return kMonthNames[m - 1];
  return month_digits;
}

// The weekday of a date written as digits, or nothing when the fields form
// no calendar date.
std::optional<std::string_view> weekday_label(const IsoDateParts& p) {
  auto year = dt::read_i64(p.year);
  auto month = dt::read_u32(p.month);
  auto day = dt::read_u32(p.day);
  if (!year || !month || !day) return std::nullopt;
  int64_t y = p.era.empty() ? *year : 1 - *year;
  if (!dt::valid_date(y, *month, *day)) return std::nullopt;
  return kWeekdayNames[dt::weekday_from_days(dt::days_from_civil(y, *month, *day))];
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

std::string render_offset(int32_t seconds) {
  std::string out(1, seconds < 0 ? '-' : '+');
  uint32_t v = seconds < 0 ? 0u - static_cast<uint32_t>(seconds) : static_cast<uint32_t>(seconds);
  dt::append_padded(out, v / 3600, 2);
  if (v % 60 != 0) {
    out += ':';
    dt::append_padded(out, v % 3600 / 60, 2);
    out += ':';
    dt::append_padded(out, v % 60, 2);
  } else if (v % 3600 != 0) {
    out += ':';
    dt::append_padded(out, v % 3600 / 60, 2);
  }
  return out;
}

std::string render_time_from_micros(int64_t micros) {
  if (micros == kMicrosPerDay) return "24:00:00";  // the end of the day is a time of its own
  std::string out;
  append_clock(out, dt::floor_mod(micros, kMicrosPerDay));
  return out;
}

std::string render_timetz(int64_t micros_of_day, int32_t offset) {
  return render_time_from_micros(micros_of_day) + render_offset(offset);
}

std::string render_date_pg(CalendarDate date) {
  std::string out;
  int64_t y = date.year;
  dt::append_padded(out, static_cast<uint64_t>(y >= 1 ? y : 1 - y), 4);
  out += '-';
  dt::append_padded(out, date.month, 2);
  out += '-';
  dt::append_padded(out, date.day, 2);
  if (y < 1) out += kEra;
  return out;
}

// Every 64-bit instant has a true date on the int64 calendar, so even a
// stored value beyond the accepted years is shown as what it is.
std::string render_timestamp(int64_t micros) {
  Shifted s = render_shifted(micros, 0);
  if (s.bc) s.text += kEra;
  return std::move(s.text);
}

std::string render_timestamptz(int64_t utc_micros, const TimeZoneSetting& zone) {
  int32_t offset = zone.offset_at(utc_micros);
  Shifted s = render_shifted(utc_micros, offset);
  s.text += render_offset(offset);
  if (s.bc) s.text += kEra;
  return std::move(s.text);
}

std::string render_date_from_pg_days(int32_t days) {
  if (days == std::numeric_limits<int32_t>::max()) return std::string(kInfinity);
  if (days == std::numeric_limits<int32_t>::min()) return std::string(kMinusInfinity);
  // PostgreSQL's text (years before AD 1 with the era), which the date
  // input reads back as the same value.
  const dt::Civil c = dt::civil_from_days(int64_t{days} + kPgEpochDays);
  return render_date_pg(CalendarDate{static_cast<int32_t>(c.year), c.month, c.day});
}

std::optional<std::string> utc_text_in_zone(std::string_view text, const TimeZoneSetting& zone) {
  std::string_view t = dt::trim(text);
  if (dt::iequals(t, kInfinity)) return std::string(kInfinity);
  if (dt::iequals(t, kMinusInfinity)) return std::string(kMinusInfinity);
  if (t.size() >= 3 && dt::iequals(t.substr(t.size() - 3), kEra)) return std::nullopt;
  auto micros = parse_timestamp(t);
  if (!micros) return std::nullopt;
  return render_timestamptz(*micros, zone);
}

std::optional<IsoDateParts> split_iso_date(std::string_view text) {
  IsoDateParts p;
  if (text.ends_with(kEra)) {
    text.remove_suffix(kEra.size());
    p.era = kEra;
  }
  size_t last = text.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  size_t before = text.rfind('-', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  p.year = text.substr(0, before);
  p.month = text.substr(before + 1, last - before - 1);
  p.day = text.substr(last + 1);
  if (!dt::all_digits(p.year) || p.month.size() != 2 || !dt::all_digits(p.month) ||
      p.day.size() != 2 || !dt::all_digits(p.day)) {
    return std::nullopt;
  }
  return p;
}

std::string render_date_styled(std::string_view iso_date, DateStyle style) {
  if (style.style == DateStyle::Style::Iso) return std::string(iso_date);
  auto p = split_iso_date(iso_date);
  if (!p) return std::string(iso_date);
  switch (style.style) {
    case DateStyle::Style::Postgres:
      return style.dmy() ? join({p->day, "-", p->month, "-", p->year, p->era})
                         : join({p->month, "-", p->day, "-", p->year, p->era});
    case DateStyle::Style::Sql:
      return style.dmy() ? join({p->day, "/", p->month, "/", p->year, p->era})
                         : join({p->month, "/", p->day, "/", p->year, p->era});
    default:
      return join({p->day, ".", p->month, ".", p->year, p->era});
  }
}

std::string render_timestamp_styled(std::string_view iso_timestamp, DateStyle style) {
  if (style.style == DateStyle::Style::Iso) return std::string(iso_timestamp);
  std::string_view body = iso_timestamp;
  std::string_view era;
  if (body.ends_with(kEra)) {
    body.remove_suffix(kEra.size());
    era = kEra;
  }
  size_t space = body.find(' ');
  if (space == std::string_view::npos) return std::string(iso_timestamp);
  auto p = split_iso_date(body.substr(0, space));
  if (!p) return std::string(iso_timestamp);
  std::string_view time = body.substr(space + 1);
  switch (style.style) {
    case DateStyle::Style::German:
      return join({p->day, ".", p->month, ".", p->year, " ", time, era});
    case DateStyle::Style::Sql:
      return style.dmy() ? join({p->day, "/", p->month, "/", p->year, " ", time, era})
                         : join({p->month, "/", p->day, "/", p->year, " ", time, era});
    default: {
      p->era = era;
      auto weekday = weekday_label(*p);
      std::string_view month = month_label(p->month);
      std::string out;
      if (weekday) out = join({*weekday, " "});
      out += style.dmy() ? join({p->day, " ", month}) : join({month, " ", p->day});
      out += join({" ", time, " ", p->year, era});
      return out;
    }
  }
}

std::string render_timestamptz_styled(int64_t utc_micros, const TimeZoneSetting& zone,
                                      DateStyle style) {
  if (style.style == DateStyle::Style::Iso) return render_timestamptz(utc_micros, zone);
  int32_t offset = zone.offset_at(utc_micros);
  Shifted s = render_shifted(utc_micros, offset);
  // The weekday of a BC date needs the era; the zone's label goes before it.
  if (s.bc) s.text += kEra;
  std::string out = render_timestamp_styled(s.text, style);
  if (s.bc) out.resize(out.size() - kEra.size());
  out += ' ';
  out += zone.label_at(utc_micros);
  if (s.bc) out += kEra;
  return out;
}

}  // namespace morvalen_pgplan
