// Trimming, checked readers, calendar arithmetic and the ISO field scanners
// shared by the date, time and interval modules.
#include <charconv>
#include <limits>

#include "datetime_internal.h"
#include "morvalen_core/calendar.h"

namespace morvalen_pgplan::dt {
namespace {

// Trims text, reads numbers strictly and scans fixed date and time patterns into Civil, Clock or
// microsecond values. The scanners share a position that take_two and take_char move only past
// what they accept, and the whole-text scanners succeed only if it stops exactly at the end.
// Failures come back as nullopt without a cause, so a caller that needs one must look at the text
// again. Trimming steps over whole UTF-8 sequences and stops at malformed bytes instead of cutting
// into them.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point of a well-formed sequence at s[i..i+len); anything
// else reads as U+FFFD, which is not white space.
uint32_t decode(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (len == 1) return b(0) < 0x80 ? b(0) : 0xFFFD;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
  }
  if (len == 2 && (b(0) & 0xE0) == 0xC0) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (len == 3 && (b(0) & 0xF0) == 0xE0) {
    // Joins 4, 6 and 6 payload bits: E3 80 80 gives U+3000, the ideographic space.
    return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  // Four-byte sequences end here too. Their code points start at U+10000, above the last white
  // space at U+3000, so their exact value does not matter for trimming.
  return 0xFFFD;
}

size_t lead_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  // Stray continuation bytes and impossible lead bytes count as one byte; decode then gives U+FFFD
  // for them, which ends the trimming.
  return 1;
}

// Reads 1 or 2 digits at s[pos]; advances pos.
std::optional<int> take_two(std::string_view s, size_t& pos) {
  if (pos >= s.size() || !is_digit(s[pos])) return std::nullopt;
  int v = s[pos++] - '0';
  // A third digit stays unread and fails the caller's next check, so "123:00" is refused and not
  // split.
  if (pos < s.size() && is_digit(s[pos])) v = v * 10 + (s[pos++] - '0');
  return v;
}

bool take_char(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

std::optional<Clock> scan_clock(std::string_view s, bool with_seconds) {
  size_t pos = 0;
  Clock c;
  auto h = take_two(s, pos);
  if (!h || !take_char(s, pos, ':')) return std::nullopt;
  auto m = take_two(s, pos);
  if (!m) return std::nullopt;
  c.hour = *h;
  c.minute = *m;
  if (with_seconds) {
    if (!take_char(s, pos, ':')) return std::nullopt;
    auto sec = take_two(s, pos);
    if (!sec) return std::nullopt;
    c.second = *sec;
    if (take_char(s, pos, '.')) {
      // A point needs at least one digit after it, so "12:00:00." is refused.
      if (pos >= s.size() || !is_digit(s[pos])) return std::nullopt;
      int digits = 0;
      while (pos < s.size() && is_digit(s[pos])) {
        // Digits past the ninth must still be digits but are dropped, which truncates the fraction
        // and keeps nanos below 10^9.
        if (digits < 9) {
          c.nanos = c.nanos * 10 + (s[pos] - '0');
          ++digits;
        }
        ++pos;
      }
      // Scales a short fraction up to nanoseconds: ".5" is read as 5 and becomes 500000000.
      for (; digits < 9; ++digits) c.nanos *= 10;
    }
  }
  if (pos != s.size()) return std::nullopt;
  // Hour 24 and second 60 are refused, so a caller that accepts "24:00" must catch it before
  // scanning.
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  return c;
}

// "%Y-%m-%d" at the start of s; pos ends after the day.
std::optional<Civil> scan_ymd_prefix(std::string_view s, size_t& pos) {
  pos = 0;
  bool signed_year = false;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    signed_year = true;
    negative = s[pos] == '-';
    ++pos;
  }
  size_t start = pos;
  int64_t year = 0;
  while (pos < s.size() && is_digit(s[pos])) {
    if (year > 100'000'000) return std::nullopt;  // far beyond the calendar
    year = year * 10 + (s[pos] - '0');
    ++pos;
  }
  size_t digits = pos - start;
  // An unsigned year has at most four digits and a longer one needs a sign: "12024-01-01" is
  // refused here, while "+12024-01-01" goes on to the calendar check.
  if (digits == 0 || (!signed_year && digits > 4)) return std::nullopt;
  // There is no year 0 in input: 1 BC is followed by AD 1. A signed year
  // is the astronomical count our own stored texts use, where 0 is 1 BC.
  if (!signed_year && year == 0) return std::nullopt;
  // Signed years count through zero, so -1 stands for 2 BC.
  if (negative) year = -year;
  if (!take_char(s, pos, '-')) return std::nullopt;
  auto month = take_two(s, pos);
  if (!month || !take_char(s, pos, '-')) return std::nullopt;
  auto day = take_two(s, pos);
  if (!day) return std::nullopt;
  if (!valid_date(year, *month, *day)) return std::nullopt;
  return Civil{year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)};
}

}  // namespace

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Walks back over continuation bytes to the lead byte, at most three steps because a UTF-8
    // sequence has no more than four bytes.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    size_t len = s.size() - start;
    // The lead byte must announce exactly the bytes walked over.
    if (lead_length(static_cast<unsigned char>(s[start])) != len) break;  // not well formed
    if (!is_white_space(decode(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    size_t len = lead_length(static_cast<unsigned char>(s[0]));
    // The lead byte promises more bytes than are left; stopping here keeps decode from reading
    // past the end.
    if (len > s.size()) break;
    if (!is_white_space(decode(s, 0, len))) break;
    s.remove_prefix(len);
  }
  return trim_end(s);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<int64_t> read_i64(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars accepts a "-" but no "+", so the plus is removed by hand. Without this test "+-5"
    // would then read as -5.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer catches trailing text such as "12a", and ec catches values beyond 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int32_t> read_i32(std::string_view s) {
  // Reads in 64 bits first, so a value just outside 32 bits is seen and refused, not wrapped.
  auto v = read_i64(s);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

std::optional<uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> read_f64(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested before the range error, so "1e999x" is refused for its tail and does not become
  // infinity.
  if (p != s.data() + s.size()) return std::nullopt;
  // from_chars uses this one code for both directions and leaves v untouched, so the result has to
  // be chosen from the text.
  if (ec == std::errc::result_out_of_range) {
    // Too large gives the infinity of its sign; too small gives zero.
    bool negative = s[0] == '-';
    size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

bool in_calendar_range(int64_t year) {
  return year >= kMinCalendarYear && year <= kMaxCalendarYear;
}

bool valid_date(int64_t year, uint32_t month, uint32_t day) {
  // The month is checked before days_in_month is called, so that function sees only 1 to 12.
  return in_calendar_range(year) && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month);
}

std::optional<Clock> scan_hms(std::string_view s) { return scan_clock(s, true); }
std::optional<Clock> scan_hm(std::string_view s) { return scan_clock(s, false); }

std::optional<Clock> scan_time(std::string_view s) {
  // Both patterns must match the whole text, so at most one of them can.
  if (auto c = scan_hms(s)) return c;
  return scan_hm(s);
}

std::optional<Civil> scan_ymd(std::string_view s) {
  size_t pos = 0;
  auto date = scan_ymd_prefix(s, pos);
  if (!date || pos != s.size()) return std::nullopt;
  return date;
}

std::optional<int64_t> scan_timestamp(std::string_view s) {
  size_t pos = 0;
  auto date = scan_ymd_prefix(s, pos);
  if (!date) return std::nullopt;
  // Days before 1970 are negative and the time is still added forward: 1969-12-31 12:00 is -86400
  // s + 43200 s, or -43200000000 microseconds.
  int64_t micros = days_from_civil(date->year, date->month, date->day) * kMicrosPerDay;
  if (pos == s.size()) return micros;
  // One or more blanks stand between the date and the time.
  size_t blanks = pos;
  while (pos < s.size() && s[pos] == ' ') ++pos;
  // Something other than a blank follows the day, as in "2024-01-0112:00".
  if (pos == blanks) return std::nullopt;
  // Blanks with nothing after them leave an empty time and fail here, so callers trim the text
  // first.
  auto clock = scan_time(s.substr(pos));
  if (!clock) return std::nullopt;
  return micros + clock->micros_of_day();
}

void append_padded(std::string& out, uint64_t value, int width) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
  for (int n = static_cast<int>(p - buf); n < width; ++n) out += '0';
  out.append(buf, p);
}

void append_fraction(std::string& out, int64_t micros_of_second) {
  // The value must lie in 0 to 999999. Returning early for zero also guarantees a nonzero digit
  // below, so the point is never written alone.
  if (micros_of_second == 0) return;
  char digits[6];
  int64_t v = micros_of_second;
  // Fills all six places from the right to keep leading zeros: 50000 gives "050000", written as
  // ".05".
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int len = 6;
  while (len > 0 && digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, len);
}

}  // namespace morvalen_pgplan::dt
