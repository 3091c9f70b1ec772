// Date parsing: the strict ISO reader and $dateFromString with its
// %-format reader, which compiles the format into an anchored pattern.
#include <re2/re2.h>

#include <array>

#include "expressions_dates_internal.h"

namespace morvalen_core::expressions {

namespace cal = calendar;
using dates::bare;

namespace {

// Turns date strings into milliseconds since the epoch and answers $dateFromString with them. The
// ISO path cuts the fraction off, tells the zone from the shape of what is left and hands the bare
// date or date-time to parse_naive. The format path compiles the %-format into an RE2 pattern and
// builds the date from its named groups. Both give none for text they cannot read. The operator
// picks the path by whether a format is given, applies the timezone argument unless ISO text
// carries its own zone, and checks the supported range last.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits at [pos, pos + n) as a number; none unless all are ASCII digits.
std::optional<int> digits_at(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The text with its fractional seconds cut out, and their milliseconds.
struct WithoutFraction {
  // What precedes the dot joined to what follows the digits, so a zone suffix survives:
  // "10:20:30.25Z" leaves "10:20:30Z".
  std::string rest;
  int64_t millis = 0;
};

std::optional<WithoutFraction> strip_fraction(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return WithoutFraction{std::string(text), 0};
  size_t end = dot + 1;
  while (end < text.size() && is_digit(text[end])) ++end;
  const size_t n = end - dot - 1;
  // A dot with no digit after it makes the text unreadable, while text with no dot at all passes
  // through with 0 ms.
  if (n == 0) return std::nullopt;
  WithoutFraction out;
  // Three digits are read, missing ones as zero and further ones dropped: ".5" gives 500 and
  // ".1239" gives 123.
  for (size_t i = 0; i < 3; ++i) {
    out.millis = out.millis * 10 + (i < n ? text[dot + 1 + i] - '0' : 0);
  }
  out.rest.assign(text.substr(0, dot));
  out.rest.append(text.substr(end));
  return out;
}

// Meant for text that parse_iso has already accepted, with the fraction cut out. There a final Z,
// or a sign at index 19 of 25 characters as in "2024-01-15T10:20:30+02:00", marks a zone.
bool carries_own_zone(std::string_view rest) {
  if (!rest.empty() && rest.back() == 'Z') return true;
  return rest.size() == 25 && (rest[19] == '+' || rest[19] == '-');
}

// The group pattern of each %-specifier the format reader knows.
struct SpecPattern {
  char spec;
  std::string_view pattern;
};
// Longer alternatives stand first because RE2 prefers the earlier one: "%m%d" on "111" reads month
// 11 and day 1. The day also takes a space-padded " 5", which group_int trims. Seconds 60 and 61
// pass the pattern but are refused later by parse_with_format.
constexpr SpecPattern kSpecPatterns[] = {
    {'Y', R"((?P<Y>\d\d\d\d))"},
    {'y', R"((?P<y>\d\d))"},
    {'m', R"((?P<m>1[0-2]|0[1-9]|[1-9]))"},
    {'d', R"((?P<d>3[0-1]|[1-2]\d|0[1-9]|[1-9]| [1-9]))"},
    {'H', R"((?P<H>2[0-3]|[0-1]\d|\d))"},
    {'M', R"((?P<M>[0-5]\d|\d))"},
    {'S', R"((?P<S>6[0-1]|[0-5]\d|\d))"},
    {'j', R"((?P<j>36[0-6]|3[0-5]\d|[1-2]\d\d|0[1-9]\d|00[1-9]|[1-9]\d|0[1-9]|[1-9]))"},
};

// The code point of the UTF-8 character at `pos` and its length; a stray
// byte reads as itself.
std::pair<uint32_t, size_t> decode_utf8(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A character cut off by the end of the string is read as a single byte, which keeps the loop
  // below within bounds.
  if (pos + len > s.size()) len = 1;
  if (len == 1) return {b0, 1};
  // The mask leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  uint32_t cp = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return {cp, len};
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The anchored, case-insensitive pattern of a %-format; none for a
// specifier the reader does not take.
std::optional<std::string> format_pattern(std::string_view format) {
  // Literal letters match in either case, and \A here with \z at the end makes the pattern cover
  // the whole text.
  std::string out = R"((?i)\A)";
  std::string seen;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] == '%') {
      if (i + 1 == format.size()) return std::nullopt;
      const char spec = format[i + 1];
      i += 2;
      if (spec == '%') {
        out += '%';
        continue;
      }
      const SpecPattern* found = nullptr;
      for (const SpecPattern& p : kSpecPatterns) {
        if (p.spec == spec) found = &p;
      }
      // A specifier twice would name two groups alike.
      if (found == nullptr || seen.find(spec) != std::string::npos) return std::nullopt;
      seen += spec;
      out += found->pattern;
      continue;
    }
    auto [cp, len] = decode_utf8(format, i);
    if (is_unicode_space(cp)) {
      out += R"(\s+)";
      // The rest of the white space run is skipped because the one \s+ already stands for it, so
      // two spaces in the format also match a single one in the text.
      i += len;
      while (i < format.size()) {
        auto [next, next_len] = decode_utf8(format, i);
        if (!is_unicode_space(next)) break;
        i += next_len;
      }
      continue;
    }
    // Quoting keeps characters such as "." or "(" from acting as pattern syntax, and takes the
    // whole UTF-8 character at once.
    out += RE2::QuoteMeta(format.substr(i, len));
    i += len;
  }
  out += R"(\z)";
  return out;
}

// A group's text, trimmed, as a non-negative integer.
std::optional<int64_t> group_int(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The limit of nine digits is tested before any arithmetic, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Local milliseconds of a date string under a %-format.
std::optional<int64_t> parse_with_format(std::string_view text, std::string_view format) {
  const std::optional<std::string> pattern = format_pattern(format);
  if (!pattern) return std::nullopt;
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(*pattern, options);
  if (!re.ok()) return std::nullopt;
  const int groups = re.NumberOfCapturingGroups();
  // Slot 0 receives the whole match, hence one slot more than there are groups.
  std::vector<re2::StringPiece> match(static_cast<size_t>(groups) + 1);
  if (!re.Match(text, 0, text.size(), RE2::ANCHOR_BOTH, match.data(), groups + 1)) {
    return std::nullopt;
  }
  const auto& names = re.NamedCapturingGroups();
  // The two optional levels keep two outcomes apart: an empty outer value means unreadable digits
  // and rejects the text, an empty inner one means the format lacks the specifier and a default
  // applies.
  auto group = [&](const char* name) -> std::optional<std::optional<int64_t>> {
    auto it = names.find(name);
    if (it == names.end()) return std::optional<int64_t>();  // absent
    const re2::StringPiece piece = match[static_cast<size_t>(it->second)];
    if (piece.data() == nullptr) return std::optional<int64_t>();
    auto v = group_int(std::string_view(piece.data(), piece.size()));
    if (!v) return std::nullopt;  // unreadable
    return v;
  };
  std::optional<int64_t> g[8];
  const char* kNames[8] = {"Y", "y", "m", "d", "H", "M", "S", "j"};
  for (int k = 0; k < 8; ++k) {
    auto v = group(kNames[k]);
    if (!v) return std::nullopt;
    g[k] = *v;
  }
  // Parts missing from the format default to 1900-01-01 00:00:00, and %Y wins when %y is given
  // too.
  int64_t year = 1900;
  if (g[0]) {
    year = *g[0];
  } else if (g[1]) {
    // Two-digit years split after 68: 69 gives 1969 and 68 gives 2068.
    year = *g[1] > 68 ? 1900 + *g[1] : 2000 + *g[1];
  }
  int64_t month = g[2].value_or(1);
  int64_t day = g[3].value_or(1);
  if (g[7]) {
    if (g[2] || g[3]) return std::nullopt;
    // Counts on from January 1 of the year. The year test below then refuses day 366 of a common
    // year: 2023 with 366 lands on 2024-01-01.
    const int64_t days = cal::days_from_civil(year, 1, 1) + *g[7] - 1;
    const cal::CivilDate date = cal::civil_from_days(days);
    if (date.year != year) return std::nullopt;
    month = date.month;
    day = date.day;
  }
  const int64_t hour = g[4].value_or(0);
  const int64_t minute = g[5].value_or(0);
  const int64_t second = g[6].value_or(0);
  // Hours and minutes need no test because their patterns already stop at 23 and 59.
  if (month < 1 || month > 12 || day < 1 ||
      day > cal::days_in_month(year, static_cast<int>(month)) || second > 59) {
    return std::nullopt;
  }
  return cal::days_from_civil(year, static_cast<int>(month), static_cast<int>(day)) *
             cal::kMillisPerDay +
         hour * 3'600'000 + minute * 60'000 + second * 1000;
}

}  // namespace

std::optional<int64_t> parse_naive(std::string_view s) {
  // The length is settled first because the fixed indexes below depend on it. The result reads the
  // text as if it were UTC: "1970-01-02T00:00:01" gives 86,401,000.
  if (s.size() != 10 && s.size() != 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-') return std::nullopt;
  const auto year = digits_at(s, 0, 4);
  const auto month = digits_at(s, 5, 2);
  const auto day = digits_at(s, 8, 2);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 ||
      *day > cal::days_in_month(*year, *month)) {
    return std::nullopt;
  }
  int64_t ms = cal::days_from_civil(*year, *month, *day) * cal::kMillisPerDay;
  if (s.size() == 10) return ms;
  if (s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const auto hour = digits_at(s, 11, 2);
  const auto minute = digits_at(s, 14, 2);
  const auto second = digits_at(s, 17, 2);
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  return ms + *hour * 3'600'000 + *minute * 60'000 + *second * 1000;
}

std::optional<int64_t> parse_iso(std::string_view text) {
  const auto stripped = strip_fraction(text);
  if (!stripped) return std::nullopt;
  const std::string& s = stripped->rest;
  std::optional<int64_t> base;
  if (!s.empty() && s.back() == 'Z') {
    if (s.size() != 20) return std::nullopt;
    base = parse_naive(std::string_view(s).substr(0, 19));
  } else if (s.size() == 7 && s[4] == '-') {
    // A year and month stand for the first day of that month.
    base = parse_naive(s + "-01");
  } else if (s.size() == 25 && (s[19] == '+' || s[19] == '-') && s[22] == ':') {
    const auto hh = digits_at(s, 20, 2);
    const auto mm = digits_at(s, 23, 2);
    if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
    base = parse_naive(std::string_view(s).substr(0, 19));
    if (base) {
      // A plus sign means local time is ahead of UTC, so the offset is taken away: 12:00:00+02:00
      // subtracts 7,200,000 ms and gives 10:00:00.
      const int64_t offset = (int64_t{*hh} * 60 + *mm) * 60'000;
      *base += s[19] == '+' ? -offset : offset;
    }
  } else {
    base = parse_naive(s);
  }
  if (!base) return std::nullopt;
  return *base + stripped->millis;
}

Result<BsonValue> op_date_from_string(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  // The format and timezone are taken as they stand, without evaluation, and null counts as
  // absent. Both are checked before dateString is evaluated, so a wrong type here declines even
  // when the date would be null.
  const BsonValue* format = doc.get("format");
  if (format != nullptr && format->is_null()) format = nullptr;
  if (format != nullptr && !format->is_string()) return std::unexpected(bare());
  const BsonValue* tz = doc.get("timezone");
  if (tz != nullptr && tz->is_null()) tz = nullptr;
  if (tz != nullptr && !tz->is_string()) return std::unexpected(bare());

  auto v = dates::eval_field_or_null(doc, "dateString", ctx);
  if (!v) return v;
  if (v->is_null()) {
    if (const BsonValue* on_null = doc.get("onNull")) return eval(*on_null, ctx);
    return BsonValue(BsonNull{});
  }
  if (!v->is_string()) return std::unexpected(bare());
  const std::string_view text = v->as_string();

  std::optional<int64_t> parsed;
  bool local = tz != nullptr;
  if (format != nullptr) {
    parsed = parse_with_format(text, format->as_string());
  } else {
    parsed = parse_iso(text);
    if (parsed && local) {
      // A zone in the text has already been applied by parse_iso, so applying the timezone
      // argument as well would shift the instant twice.
      const auto stripped = strip_fraction(text);
      if (stripped && carries_own_zone(stripped->rest)) local = false;
    }
  }
  if (!parsed) return std::unexpected(bare());
  int64_t instant = *parsed;
  if (local) {
    auto resolved = tz_instant_from_local_ms(tz, *parsed);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    instant = *resolved;
  }
  // Tested after the zone conversion, which can move a date near the limits across them.
  if (!dates::in_supported_range(instant)) return std::unexpected(bare());
  return BsonValue(BsonDateTime{instant});
}

}  // namespace morvalen_core::expressions
