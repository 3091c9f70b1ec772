// The TimeZone and DateStyle settings.
#include "morvalen_pgplan/tzsetting.h"

#include "datetime_internal.h"
#include "morvalen_core/timezone.h"
#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kUtcLabel = "UTC";

std::string_view strip_setting(std::string_view text) {
  text = dt::trim(text);
  while (text.starts_with('\'')) text.remove_prefix(1);
  while (text.ends_with('\'')) text.remove_suffix(1);
  return text;
}

// A text of only an optional sign and digits is whole hours east, with its
// own sign, as PostgreSQL reads a bare number ("-3" is three hours west).
std::optional<int32_t> bare_hours_east(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (!dt::all_digits(digits)) return std::nullopt;
  auto hours = dt::read_u32(digits);
  if (!hours || *hours > 15) return std::nullopt;
  int32_t seconds = static_cast<int32_t>(*hours) * 3600;
  return text.starts_with('-') ? -seconds : seconds;
}

// Whole seconds of an instant for the zone lookup. Past the calendar's last
// year the instant is moved back by whole 400-year cycles, after which the
// Gregorian calendar and a zone's yearly rules repeat to the second. Before
// its first year, where no timestamp reaches, 1970-01-01.
int64_t lookup_seconds(int64_t micros) {
  constexpr int64_t kCycleSeconds = int64_t{146'097} * 86'400;
  int64_t seconds = dt::floor_div(micros, 1'000'000);
  const int64_t year = dt::civil_from_days(dt::floor_div(micros, kMicrosPerDay)).year;
  if (year > kMaxCalendarYear)
    return seconds - ((year - kMaxCalendarYear) / 400 + 1) * kCycleSeconds;
  if (!dt::in_calendar_range(year)) return 0;
  return seconds;
}

}  // namespace

std::optional<TimeZoneSetting> TimeZoneSetting::parse(std::string_view text) {
  text = strip_setting(text);
  if (text.empty()) return std::nullopt;
  if (dt::iequals(text, "utc") || dt::iequals(text, "gmt")) return utc();
  if (auto east = bare_hours_east(text)) return fixed(*east);
  if (text.find(':') != std::string_view::npos) {
    if (auto east = parse_utc_offset_posix(text)) return fixed(*east);
  }
  if (auto zone = morvalen_core::timezone::find_zone(text)) {
    return TimeZoneSetting(Kind::Named, 0, std::move(zone));
  }
  return std::nullopt;
}

std::string TimeZoneSetting::name() const { return zone_ ? zone_->name() : std::string(); }

int32_t TimeZoneSetting::offset_at(int64_t utc_micros) const {
  if (kind_ != Kind::Named) return offset_;
  return zone_->offset_at(lookup_seconds(utc_micros)).utc_offset;
}

int32_t TimeZoneSetting::offset_for_local(int64_t local_micros) const {
  if (kind_ != Kind::Named) return offset_;
  // A repeated local time and a skipped one both take the offset in force
  // before the change (`first`): the earlier instant, or for a gap the
  // reading PostgreSQL gives ('02:30' in a spring-forward gap becomes 03:30).
  return zone_->resolve_local(lookup_seconds(local_micros)).first.utc_offset;
}

std::string TimeZoneSetting::label_at(int64_t utc_micros) const {
  switch (kind_) {
    case Kind::Utc:
      return std::string(kUtcLabel);
    case Kind::Fixed:
      return render_offset(offset_);
    case Kind::Named:
      break;
  }
  return std::string(zone_->offset_at(lookup_seconds(utc_micros)).abbreviation());
}

DateStyle DateStyle::parse(std::string_view text) {
  struct Keyword {
    std::string_view word;
    bool is_style;
    Style style;
    Order order;
  };
  static constexpr Keyword kKeywords[] = {
      {"iso", true, Style::Iso, Order::Mdy},  {"postgres", true, Style::Postgres, Order::Mdy},
      {"sql", true, Style::Sql, Order::Mdy},  {"german", true, Style::German, Order::Mdy},
      {"ymd", false, Style::Iso, Order::Ymd}, {"mdy", false, Style::Iso, Order::Mdy},
      {"dmy", false, Style::Iso, Order::Dmy},
  };
  DateStyle out;
  text = strip_setting(text);
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view part = dt::trim(text.substr(start, end - start));
    for (const auto& k : kKeywords) {
      if (!dt::iequals(part, k.word)) continue;
      if (k.is_style) {
        out.style = k.style;
      } else {
        out.order = k.order;
      }
    }
    start = end + 1;
  }
  return out;
}

}  // namespace morvalen_pgplan
