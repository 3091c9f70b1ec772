// The lenient date-text parser behind string-to-date conversion: strict ISO
// first, then compact and week forms, military zone letters, Unix seconds,
// month names and slash or dash dates.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "expressions_dates_internal.h"

namespace morvalen_core::expressions {

namespace cal = calendar;

namespace {

constexpr int32_t kParseErrorCode = 241;
constexpr int64_t kMillisPerHour = 3'600'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// An optional sign and one or more digits, within 64 bits.
std::optional<int64_t> decimal_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) {
      return std::nullopt;
    }
  }
  if (!negative) {
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

// The first three digits of a fraction, padded with zeros, as milliseconds.
int64_t fraction_millis(std::string_view digits) {
  int64_t ms = 0;
  for (size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return ms;
}

// Hours east of UTC of a military zone letter; none for other characters.
std::optional<int> military_hours(char c) {
  c = lower(c);
  if (c >= 'a' && c <= 'i') return c - 'a' + 1;
  if (c >= 'k' && c <= 'm') return c - 'k' + 10;
  if (c >= 'n' && c <= 'y') return -(c - 'n' + 1);
  if (c == 'z') return 0;
  return std::nullopt;
}

std::optional<int64_t> whole(std::string_view text);

// Steps that come before the zone letters; `t` may be replaced by its
// trimmed form, which the later steps then use.
std::optional<int64_t> early_forms(std::string_view& t) {
  if (auto r = parse_iso(t)) return r;
  const std::string_view trimmed = trim(t);
  if (trimmed.size() != t.size() && !trimmed.empty()) {
    t = trimmed;
    if (auto r = parse_iso(t)) return r;
  }
  // A bare hour after the "T": read it as HH:00:00, then as HH:00.
  const size_t tpos = t.find_first_of("Tt");
  if (tpos != std::string_view::npos && t.size() - tpos - 1 == 2 && is_digit(t[tpos + 1]) &&
      is_digit(t[tpos + 2])) {
    const std::string base = fmt::format("{}T{}", t.substr(0, tpos), t.substr(tpos + 1));
    // These texts end in digits, so they never come back here.
    if (auto r = whole(base + ":00:00")) return r;
    if (auto r = whole(base + ":00")) return r;
  }
  if (t.size() == 15 && all_digits(t.substr(0, 8)) && (t[8] == 'T' || t[8] == 't') &&
      all_digits(t.substr(9))) {
    auto n = [&](size_t pos, size_t len) { return *decimal_integer(t.substr(pos, len)); };
    return civil_millis(n(0, 4), n(4, 2), n(6, 2), n(9, 2), n(11, 2), n(13, 2), 0);
  }
  if (t.size() == 8 && all_digits(t)) {
    auto n = [&](size_t pos, size_t len) { return *decimal_integer(t.substr(pos, len)); };
    return civil_millis(n(0, 4), n(4, 2), n(6, 2), 0, 0, 0, 0);
  }
  if (t.size() == 10 && t[4] == '-' && t[8] == '-' && (t[5] == 'W' || t[5] == 'w')) {
    const auto year = decimal_integer(t.substr(0, 4));
    const auto week = all_digits(t.substr(6, 2)) ? decimal_integer(t.substr(6, 2)) : std::nullopt;
    const auto day = all_digits(t.substr(9, 1)) ? decimal_integer(t.substr(9, 1)) : std::nullopt;
    if (year && week && day && *week >= 1 && *week <= 53 && *day >= 1 && *day <= 7) {
      return cal::days_from_iso_week(*year, *week, *day) * cal::kMillisPerDay;
    }
  }
  return std::nullopt;
}

// The length of `prefix` of `base` once its fraction digits are cut out, as
// the strict reader sees it; `dot` and `run_end` locate the first "." of
// `base` and the end of the digits after it.
size_t length_without_fraction(size_t prefix, size_t dot, size_t run_end) {
  if (dot >= prefix) return prefix;
  return prefix - (std::min(run_end, prefix) - dot);
}

std::optional<int64_t> minus_hours(std::optional<int64_t> r, int64_t hours) {
  if (!r) return std::nullopt;
  int64_t out = 0;
  if (__builtin_sub_overflow(*r, hours * kMillisPerHour, &out)) return std::nullopt;
  return out;
}

// The whole procedure. Zone letters are peeled in a loop rather than by
// recursion, so a text of a million letters costs no stack. Every form but
// the strict "...Z" one ends in a digit, so a text that still ends in a
// letter is only tried for that form, in constant time per letter.
std::optional<int64_t> whole(std::string_view text) {
  std::string_view t = text;
  if (auto r = early_forms(t)) return r;
  const size_t dot = t.find('.');
  size_t run_end = dot;
  if (dot != std::string_view::npos) {
    run_end = dot + 1;
    while (run_end < t.size() && is_digit(t[run_end])) ++run_end;
  }
  std::string_view cur = t;
  int64_t hours = 0;
  while (cur.size() > 1 && military_hours(cur.back())) {
    hours += *military_hours(cur.back());
    cur.remove_suffix(1);
    if (is_ascii_letter(cur.back())) {
      if (cur.back() == 'Z' && length_without_fraction(cur.size(), dot, run_end) == 20) {
        if (auto r = parse_iso(cur)) return minus_hours(r, hours);
      }
      continue;
    }
    std::string_view level = cur;
    if (auto r = early_forms(level)) return minus_hours(r, hours);
    return minus_hours(parse_timelib_forms(level), hours);
  }
  if (cur.size() != t.size()) return std::nullopt;  // still ends in a letter
  return parse_timelib_forms(t);
}

// Pieces of a text split at runs of white space.
std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> split_at(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

std::optional<int64_t> month_name_date(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  const auto pieces = split_space(spaced);
  if (pieces.size() != 3) return std::nullopt;
  std::optional<int> month;
  std::optional<int64_t> day;
  if ((month = month_from_name(pieces[0]))) {
    day = decimal_integer(pieces[1]);
  } else if ((month = month_from_name(pieces[1]))) {
    day = decimal_integer(pieces[0]);
  }
  const auto year = decimal_integer(pieces[2]);
  if (!month || !day || !year) return std::nullopt;
  return civil_millis(*year, *month, *day, 0, 0, 0, 0);
}

}  // namespace

std::optional<int> month_from_name(std::string_view text) {
  static constexpr std::string_view kShort[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  if (text.size() < 3 || text.size() > 9) return std::nullopt;
  std::string low(text);
  std::transform(low.begin(), low.end(), low.begin(), lower);
  for (int i = 0; i < 12; ++i) {
    if (low == kShort[i]) return i + 1;
    std::string full(dates::kMonthFull[i]);
    std::transform(full.begin(), full.end(), full.begin(), lower);
    if (low == full) return i + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> parse_date_text(std::string_view text) { return whole(text); }

std::optional<int64_t> parse_timelib_forms(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '@') {
    std::string_view rest = text.substr(1);
    int64_t ms = 0;
    const size_t dot = rest.find('.');
    if (dot != std::string_view::npos) {
      if (!all_digits(rest.substr(dot + 1))) return std::nullopt;
      ms = fraction_millis(rest.substr(dot + 1));
      rest = rest.substr(0, dot);
    }
    const auto seconds = decimal_integer(rest);
    int64_t out = 0;
    if (!seconds || __builtin_mul_overflow(*seconds, 1000, &out) ||
        __builtin_add_overflow(out, ms, &out)) {
      return std::nullopt;
    }
    return out;
  }
  if (auto r = month_name_date(text)) return r;

  const size_t space = text.find(' ');
  const std::string_view date = text.substr(0, space);
  const std::string_view time = space == std::string_view::npos ? "" : trim(text.substr(space));
  int64_t hms[3] = {0, 0, 0};
  int64_t ms = 0;
  if (!time.empty()) {
    std::string_view clock = time;
    const size_t dot = time.find('.');
    if (dot != std::string_view::npos) {
      if (!all_digits(time.substr(dot + 1))) return std::nullopt;
      ms = fraction_millis(time.substr(dot + 1));
      clock = time.substr(0, dot);
    }
    const auto parts = split_at(clock, ':');
    if (parts.size() > 3) return std::nullopt;
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto v = decimal_integer(parts[i]);
      if (!v) return std::nullopt;
      hms[i] = *v;
    }
  }
  const bool slashes = date.find('/') != std::string_view::npos;
  if (!slashes && std::count(date.begin(), date.end(), '-') != 2) return std::nullopt;
  // Signs of the parts are read by the integer reader, so dashes split only
  // where they stand between parts.
  std::vector<std::string_view> parts;
  if (slashes) {
    parts = split_at(date, '/');
  } else {
    const size_t a = date.find('-');
    const size_t b = date.find('-', a + 1);
    parts = {date.substr(0, a), date.substr(a + 1, b - a - 1), date.substr(b + 1)};
  }
  if (parts.size() != 3) return std::nullopt;
  int64_t v[3];
  for (size_t i = 0; i < 3; ++i) {
    const auto n = decimal_integer(parts[i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  int64_t year, month, day;
  if (parts[0].size() == 4) {
    year = v[0], month = v[1], day = v[2];
  } else if (slashes && parts[2].size() == 4) {
    month = v[0], day = v[1], year = v[2];
  } else {
    return std::nullopt;
  }
  return civil_millis(year, month, day, hms[0], hms[1], hms[2], ms);
}

Fallback date_string_parse_error(std::string_view text) {
  if (text.empty()) {
    return Fallback::mongo(kParseErrorCode,
                           fmt::format("Error parsing date string ''; 0: Empty string '{}'",
                                       std::string_view("\0", 1)));
  }
  return Fallback::mongo(
      kParseErrorCode,
      fmt::format("an incomplete date/time string has been found, with elements missing: \"{}\"",
                  text));
}

}  // namespace morvalen_core::expressions
