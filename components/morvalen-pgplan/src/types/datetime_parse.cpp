// Reading date, time and timestamp texts and UTC offsets. Input is ISO
// order only; the only offsets read are numeric ones and "Z".
#include <algorithm>
#include <vector>

#include "datetime_internal.h"
#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan {
namespace {

// Turns date, time, timestamp and offset texts into values or normalised text. parse_time and
// parse_timestamp scan first, and only after a failure look at the pieces again to tell a
// malformed text from a field out of range. Dates the ordinary scanners cannot hold take another
// path: classify_wide_date recognises them, and special_timestamp_text keeps them as text in the
// form canonical_wide_timestamp gives. Most steps pass views into the caller's text or a local
// copy, so the copy must outlive them and returned text is a string of its own.
constexpr std::string_view kBadTime = "invalid input syntax for type time: ";
constexpr std::string_view kBadTimestamp = "invalid input syntax for type timestamp: ";
constexpr std::string_view kFieldOverflow = "date/time field value out of range: ";
constexpr std::string_view kEndOfDay = "24:00:00";

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// A text the patterns reject is malformed when one of its pieces (split at
// any of `seps`) is empty or not all digits, and out of range otherwise.
bool pieces_all_digits(std::string_view text, std::string_view seps) {
  size_t start = 0;
  while (true) {
    size_t end = text.find_first_of(seps, start);
    std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // "25:00" has only digit pieces and so counts as out of range, while "12::30" has an empty
    // piece and counts as malformed.
    if (!dt::all_digits(piece)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Gives one piece more than there are separators, so the result is never empty: an empty text
// yields one empty piece. The pieces are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

bool zero_or_double_zero(std::string_view s) { return s == "0" || s == "00"; }

// "24:00", "24:00:00", "24:00:00.000" and their one-digit spellings.
bool is_end_of_day(std::string_view text) {
  size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    std::string_view frac = text.substr(dot + 1);
    if (frac.empty() || frac.find_first_not_of('0') != std::string_view::npos) {
      // Not all zeros: the whole text must be the end-of-day form.
    } else {
      text = text.substr(0, dot);
    }
  }
  auto parts = split(text, ':');
  if (parts.size() != 2 && parts.size() != 3) return false;
  if (parts[0] != "24" || !zero_or_double_zero(parts[1])) return false;
  // A fraction with other digits was left in place, so "24:00:00.5" compares "00.5" here and
  // fails.
  return parts.size() == 2 || zero_or_double_zero(parts[2]);
}

// Drops a trailing " BC"/" bc" (exactly those two spellings).
bool strip_era(std::string_view& s) {
  if (s.size() >= 3 && s[s.size() - 3] == ' ' && (s.ends_with("BC") || s.ends_with("bc"))) {
    s.remove_suffix(3);
    // The suffix takes one blank with it; any others before the era would otherwise stay attached
    // to the day and make it unreadable.
    s = dt::trim_end(s);
    return true;
  }
  return false;
}

}  // namespace

Result<std::string> parse_time(std::string_view text) {
  std::string_view t = dt::trim(text);
  // Must come before scan_time, which refuses hour 24.
  if (is_end_of_day(t)) return std::string(kEndOfDay);
  if (auto c = dt::scan_time(t)) {
    std::string out;
    dt::append_padded(out, c->hour, 2);
    out += ':';
    dt::append_padded(out, c->minute, 2);
    out += ':';
    dt::append_padded(out, c->second, 2);
    // Microseconds are cut, not rounded: a fraction of .1234567 is written as .123456. A text
    // without seconds comes out with them, so "7:05" becomes "07:05:00".
    dt::append_fraction(out, c->nanos / 1000);
    return out;
  }
  if (!pieces_all_digits(t, ":.")) {
    return std::unexpected(Error::invalid_datetime_format(std::string(kBadTime) + quoted(t)));
  }
  return std::unexpected(Error::datetime_field_overflow(std::string(kFieldOverflow) + quoted(t)));
}

std::optional<CalendarDate> parse_date_era(std::string_view text) {
  // The form every stored date has, YYYY-MM-DD, read without splitting:
  // a sort reads one per row.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    const auto digit = [&](size_t i) { return static_cast<unsigned>(text[i] - '0'); };
    bool digits = true;
    // A character below '0' wraps to a large unsigned number, so one comparison per place is
    // enough. If one is no digit, the general reader below takes over.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) digits = digits && digit(i) <= 9;
    if (digits) {
      const int32_t year =
          static_cast<int32_t>(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3));
      const uint32_t month = digit(5) * 10 + digit(6), day = digit(8) * 10 + digit(9);
      // Eight digits in the right places settle the form, so a bad date fails here without a
      // second reading.
      if (year == 0 || !dt::valid_date(year, month, day)) return std::nullopt;
      return CalendarDate{year, month, day};
    }
  }
  // Has to come before the split, because the day is whatever follows the second hyphen and would
  // otherwise include the era.
  bool bc = strip_era(text);
  auto parts = split(text, '-');
  if (parts.size() < 3) return std::nullopt;
  // The day takes everything after the second "-".
  std::string_view day_text = text.substr(parts[0].size() + parts[1].size() + 2);
  // A leading hyphen leaves the first part empty, so negative years are refused; years before AD 1
  // need the era.
  if (parts[0].empty()) return std::nullopt;
  auto year = dt::read_i32(parts[0]);
  auto month = dt::read_u32(parts[1]);
  // A further hyphen ends up inside the day text and fails here, so "2024-01-05-06" is refused.
  auto day = dt::read_u32(day_text);
  if (!year || !month || !day) return std::nullopt;
  if (*year == 0) return std::nullopt;  // 1 BC is followed by AD 1
  // 44 BC becomes year -43 and 1 BC becomes year 0, the count valid_date works with.
  int64_t y = bc ? 1 - int64_t{*year} : int64_t{*year};
  if (!dt::valid_date(y, *month, *day)) return std::nullopt;
  return CalendarDate{static_cast<int32_t>(y), *month, *day};
}

Result<int64_t> parse_timestamp(std::string_view text) {
  std::string_view trimmed = dt::trim(text);
  // The copy can be edited while the trimmed text stays as typed for the error messages. body is a
  // view into this copy.
  std::string work(trimmed);
  for (char& c : work) {
    if (c == 'T') c = ' ';
  }
  std::string_view body = work;
  size_t space = body.find(' ');
  if (space != std::string_view::npos) {
    // Searches only after the first blank, so the hyphens of the date are not taken for an offset.
    // The offset is dropped, not applied: "2024-01-02 03:04:05+02" gives the microseconds of
    // 03:04:05.
    size_t cut = body.find_first_of("+-", space + 1);
    if (cut != std::string_view::npos) body = dt::trim_end(body.substr(0, cut));
  }
  if (auto micros = dt::scan_timestamp(body)) return *micros;
  if (!pieces_all_digits(body, " -.:")) {
    return std::unexpected(
        Error::invalid_datetime_format(std::string(kBadTimestamp) + quoted(trimmed)));
  }
  return std::unexpected(
      Error::datetime_field_overflow(std::string(kFieldOverflow) + quoted(trimmed)));
}

// Splits off a trailing offset and gives it in seconds, positive for "+". With no readable offset
// the whole trimmed text comes back with nullopt. An offset that reads well but is too large is
// still cut off, and the third field is set to tell the two cases apart.
SplitOffset split_trailing_offset(std::string_view text) {
  std::string_view t = dt::trim(text);
  if (t.empty()) return {std::string(t), std::nullopt};
  if (t.back() == 'z' || t.back() == 'Z') {
    return {std::string(dt::trim(t.substr(0, t.size() - 1))), 0};
  }
  // The rightmost sign followed only by digits and ":" and preceded by a
  // ":" somewhere; the first character is never a sign.
  size_t sign = std::string_view::npos;
  // t is not empty here, so the start index is valid, and ending at 1 keeps the unsigned index
  // from wrapping below zero.
  for (size_t i = t.size() - 1; i >= 1 && sign == std::string_view::npos; --i) {
    if (t[i] != '+' && t[i] != '-') continue;
    std::string_view after = t.substr(i + 1);
    if (after.empty() || after.find_first_not_of("0123456789:") != std::string_view::npos) {
      continue;
    }
    if (t.substr(0, i).find(':') == std::string_view::npos) continue;
    sign = i;
  }
  if (sign == std::string_view::npos) return {std::string(t), std::nullopt};
  auto fields = split(t.substr(sign + 1), ':');
  // Zero defaults stand in for minutes and seconds that are not written.
  std::optional<int32_t> hms[3] = {0, 0, 0};
  bool ok = fields.size() <= 3;
  for (size_t i = 0; ok && i < fields.size(); ++i) {
    // Only digits can be in a field by now, so this fails on an empty one, as in "+05:", or on
    // more than nine digits.
    hms[i] = fields[i].size() <= 9 ? dt::read_i32(fields[i]) : std::nullopt;
    ok = hms[i].has_value();
  }
  if (!ok) return {std::string(t), std::nullopt};
  // Three or more digits without a colon run hours and minutes together.
  if (fields.size() == 1 && fields[0].size() > 2) {
    // The minutes must be taken before the hours overwrite the joined number: "0530" gives 30,
    // then 5.
    hms[1] = *hms[0] % 100;
    hms[0] = *hms[0] / 100;
  }
  std::string rest(dt::trim(t.substr(0, sign)));
  if (*hms[0] > 15 || *hms[1] > 59 || *hms[2] > 59) return {std::move(rest), std::nullopt, true};
  int32_t seconds = *hms[0] * 3600 + *hms[1] * 60 + *hms[2];
  // "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
  if (t[sign] == '-') seconds = -seconds;
  return {std::move(rest), seconds};
}

// The sign is reversed against split_trailing_offset: "5" and "+5" give -18000, and "-5:30" gives
// 19800. Text that is not a plain offset, such as a zone name, gives nullopt.
std::optional<int32_t> parse_utc_offset_posix(std::string_view text) {
  int sign = -1;  // west unless the text says "-"
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? 1 : -1;
    text.remove_prefix(1);
  }
  if (text.empty() || !dt::is_digit(text[0])) return std::nullopt;
  std::string_view hours_text = text;
  std::string_view minutes_text;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    hours_text = text.substr(0, colon);
    minutes_text = text.substr(colon + 1);
    if (minutes_text.starts_with('+')) minutes_text.remove_prefix(1);
    // A colon needs minutes after it, so "5:" is refused. Empty minutes further down can therefore
    // only mean that there was no colon.
    if (!dt::all_digits(minutes_text)) return std::nullopt;
  }
  if (!dt::all_digits(hours_text)) return std::nullopt;
  auto hours = dt::read_u32(hours_text);
  auto minutes = minutes_text.empty() ? std::optional<uint32_t>(0) : dt::read_u32(minutes_text);
  if (!hours || !minutes || *hours > 15 || *minutes > 59) return std::nullopt;
  return sign * static_cast<int32_t>(*hours * 3600 + *minutes * 60);
}

// Wide means a real date that is either BC or has a year of 10000 and up. Leading hyphens are
// ignored, so the year is judged by its size alone.
WideDateClass classify_wide_date(std::string_view text) {
  // Keeps the text with its era and hyphens for the last test, where they make a piece that is not
  // all digits and so give Malformed.
  std::string_view whole = text;
  bool bc = strip_era(text);
  while (text.starts_with('-')) text.remove_prefix(1);
  auto parts = split(text, '-');
  if (parts.size() == 3 && dt::all_digits(parts[0]) && dt::all_digits(parts[1]) &&
      dt::all_digits(parts[2])) {
    auto year = dt::read_i64(parts[0]);
    auto month = dt::read_u32(parts[1]);
    auto day = dt::read_u32(parts[2]);
    if (!year || !month || !day || *year == 0) return WideDateClass::OutOfRange;
    // Years 1 to 9999 without an era get this answer even when the date exists, so OutOfRange here
    // does not prove that the date is wrong.
    if (!bc && *year < 10000) return WideDateClass::OutOfRange;
    // Leap years follow the shifted count: 1 BC becomes year 0, a leap year, so "0001-02-29 BC" is
    // a real day.
    int64_t y = bc ? 1 - *year : *year;
    bool valid = *month >= 1 && *month <= 12 && *day >= 1 && *day <= dt::days_in_month(y, *month);
    return valid ? WideDateClass::Wide : WideDateClass::OutOfRange;
  }
  return pieces_all_digits(whole, "-/") ? WideDateClass::OutOfRange : WideDateClass::Malformed;
}

// Gives the text to keep for infinities and wide dates, and nullopt for everything else.
std::optional<std::string> special_timestamp_text(std::string_view text) {
  std::string_view t = dt::trim(text);
  if (dt::iequals(t, "infinity") || dt::iequals(t, "+infinity")) return "infinity";
  if (dt::iequals(t, "-infinity")) return "-infinity";
  // Stops at the first "T" or blank, or takes the whole text if there is neither. The infinities
  // have already returned by now.
  std::string_view date = t.substr(0, t.find_first_of("T "));
  if (t.size() >= 3 && dt::iequals(t.substr(t.size() - 3), " bc")) {
    // The era stands after the time, so it is joined to the bare date again for the classifier.
    std::string with_era = std::string(date) + " BC";
    if (classify_wide_date(with_era) != WideDateClass::Wide) return std::nullopt;
    // Any spelling of the suffix was read as the era here, so the kept text
    // carries it in its one canonical spelling.
    std::string spelled(t.substr(0, t.size() - 3));
    spelled += " BC";
    return canonical_wide_timestamp(spelled);
  }
  if (classify_wide_date(date) != WideDateClass::Wide) return std::nullopt;
  std::string_view unsigned_date = date;
  while (unsigned_date.starts_with('-')) unsigned_date.remove_prefix(1);
  if (dt::scan_ymd(unsigned_date)) return std::nullopt;
  return canonical_wide_timestamp(t);
}

std::string canonical_wide_timestamp(std::string_view text) {
  std::string_view t = dt::trim(text);
  // The era comes off first so that it is not read as the time; it goes back on after the time at
  // the end.
  bool bc = strip_era(t);
  size_t sep = t.find_first_of(" T");
  std::string_view date = t.substr(0, sep);
  std::string time;
  if (sep != std::string_view::npos) time = std::string(dt::trim(t.substr(sep + 1)));
  if (time.empty()) time = "00:00:00";
  // A single colon means hours and minutes only, so "12024-01-02T03:04" becomes "12024-01-02
  // 03:04:00".
  if (std::count(time.begin(), time.end(), ':') == 1) time += ":00";
  std::string out(date);
  out += ' ';
  out += time;
  if (bc) out += " BC";
  return out;
}

}  // namespace morvalen_pgplan
