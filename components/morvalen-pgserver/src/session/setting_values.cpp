/*
 * Checks the values given to session settings and turns them into the one spelling that is stored.
 * setting_value_to_store picks a checker by setting name, and each checker returns either the
 * canonical text or a user error with SQLSTATE 22023; a name without a checker keeps its text as
 * given. Names are compared exactly there, so they must already have the spelling
 * canonical_setting returns. Timeouts pass through parse_ms_guc, which finds the unit, and
 * parse_number, which scales to whole milliseconds, before canonical_ms_guc checks the range and
 * picks the display unit. Nothing here keeps state or takes a lock.
 */
#include "morvalen_pgserver/setting_values.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "morvalen_pgplan/tzsetting.h"
#include "morvalen_pgplan/white_space.h"
#include "rows/statement_memory.h"

namespace morvalen_pgserver {
namespace {

constexpr std::string_view kInvalidParameterState = "22023";
// Upper bound of a timeout, the largest signed 32-bit value: a little under 25 days in
// milliseconds.
constexpr int64_t kMaxMs = 2147483647;

struct TimeUnit {
  std::string_view name;
  int64_t ms;  // 0 for microseconds, whose factor is a thousandth
};
// The order matters: parse_ms_guc takes entry 1, "ms", as the unit of a bare number.
constexpr TimeUnit kTimeUnits[] = {{"us", 0},      {"ms", 1},      {"s", 1000},
                                   {"min", 60000}, {"h", 3600000}, {"d", 86400000}};
// Largest first: the unit a canonical time value is written in.
constexpr TimeUnit kCanonicalUnits[] = {
    {"d", 86400000}, {"h", 3600000}, {"min", 60000}, {"s", 1000}};

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Casting a double outside the int64_t range is undefined, so both ends are tested first. The
// upper literal rounds to 2^63, the first value that no longer fits, hence >=. NaN would slip past
// both tests; callers must rule it out beforehand.
int64_t saturate(double r) {
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Sign, then digits only; nothing on overflow.
std::optional<int64_t> parse_i64(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Refuses the empty text and a lone sign.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!digit(s[i])) return std::nullopt;
    int d = s[i] - '0';
    // Digits of a negative number are subtracted as they come instead of negating at the end, so
    // the smallest value, -9223372036854775808, parses without overflowing.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, negative ? -d : d, &v))
      return std::nullopt;
  }
  return v;
}

// Decimal syntax with optional sign, fraction and exponent, or the words
// for infinity and not-a-number; no blanks, no hexadecimal.
std::optional<double> parse_f64(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string word = ascii_lower(s.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") {
    double v = word == "nan" ? std::numeric_limits<double>::quiet_NaN()
                             : std::numeric_limits<double>::infinity();
    return (!s.empty() && s[0] == '-') ? -v : v;
  }
  // Counts digits on both sides of the point together: "5." and ".5" pass, "." alone does not.
  size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise. The syntax was checked
  // above, so strtod's wider grammar, such as hexadecimal, is never reached.
  std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

// Whole numbers are scaled in integer arithmetic and stay exact. Fractions, exponents and integers
// too long for 64 bits go through double: "1.5" with "min" gives 90000.
std::optional<int64_t> parse_number(std::string_view number, const TimeUnit& unit) {
  if (auto n = parse_i64(number)) {
    // Microseconds round to the nearest millisecond, so 400 gives 0 and 1400 gives 1.
    if (unit.ms == 0) return saturate(std::nearbyint(static_cast<double>(*n) * 0.001));
    int64_t out = 0;
    if (__builtin_mul_overflow(*n, unit.ms, &out)) return std::nullopt;
    return out;
  }
  auto d = parse_f64(number);
  if (!d) return std::nullopt;
  double r = std::nearbyint(*d * (unit.ms == 0 ? 0.001 : static_cast<double>(unit.ms)));
  // Stops infinity and NaN, whether written as words or produced by an overflowing product, before
  // saturate sees them. A finite but huge value is clamped instead and left to the caller's range
  // check.
  if (!std::isfinite(r)) return std::nullopt;
  return saturate(r);
}

// Matches case exactly, so "MS" is no unit. The pointer leads into the static table and needs no
// release; null means no match.
const TimeUnit* find_unit(std::string_view name) {
  for (const auto& u : kTimeUnits)
    if (u.name == name) return &u;
  return nullptr;
}

std::string invalid_value(std::string_view name, std::string_view value) {
  return fmt::format("invalid value for parameter \"{}\": \"{}\"", name, value);
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

halvern::HalvernError user_error(std::string_view code, std::string message) {
  return halvern::HalvernError::user_error(halvern::error::ErrorInfo(
      std::string(halvern::error::kSeverityError), std::string(code), std::move(message)));
}

Settings default_settings() {
  return {
      {"client_encoding", "UTF8"},
      {"DateStyle", "ISO, MDY"},
      {"TimeZone", "UTC"},
      {"IntervalStyle", "postgres"},
      {"standard_conforming_strings", "on"},
      {"escape_string_warning", "on"},
      {"integer_datetimes", "on"},
      {"transaction_read_only", "off"},
      {"max_prepared_transactions", "100"},
      {"transaction_isolation", "read committed"},
      {"default_transaction_isolation", "read committed"},
      {"transaction_deferrable", "off"},
      {"default_transaction_read_only", "off"},
      {"default_transaction_deferrable", "off"},
      {"search_path", "\"$user\", public"},
      {"idle_in_transaction_session_timeout", "0"},
      {"idle_session_timeout", "0"},
      {"application_name", ""},
      {"server_encoding", "UTF8"},
      {"server_version", "15.0"},
      {"password_encryption", "scram-sha-256"},
      {"synchronous_commit", "on"},
      {std::string(kStatementMemorySetting), std::string(kStatementMemoryDefault)},
  };
}

// Three names have a mixed-case stored spelling; any other is stored in lower case. "DATESTYLE"
// gives "DateStyle", and "Search_Path" gives "search_path".
std::string canonical_setting(std::string_view name) {
  std::string lower = ascii_lower(name);
  if (lower == "timezone") return "TimeZone";
  if (lower == "intervalstyle") return "IntervalStyle";
  if (lower == "datestyle") return "DateStyle";
  return lower;
}

// Accepts the full words and their unambiguous prefixes, in any case and with blanks around them.
// "o" is in neither list because it starts both "on" and "off".
halvern::Result<std::string> canonical_bool_guc(std::string_view name, std::string_view value) {
  static constexpr std::string_view kOn[] = {"t", "tr", "tru", "true", "y", "ye", "yes", "on", "1"};
  static constexpr std::string_view kOff[] = {"f", "fa", "fal", "fals", "false",
                                              "n", "no", "of",  "off",  "0"};
  std::string v = ascii_lower(morvalen_pgplan::trim_white_space(value));
  for (auto w : kOn)
    if (v == w) return std::string("on");
  for (auto w : kOff)
    if (v == w) return std::string("off");
  return std::unexpected(user_error(
      kInvalidParameterState, fmt::format("parameter \"{}\" requires a Boolean value", name)));
}

namespace {

// synchronous_commit takes its own words and the exact Boolean spellings,
// the latter shown as "on" and "off".
halvern::Result<std::string> canonical_synchronous_commit(std::string_view name,
                                                          std::string_view value) {
  // Unlike canonical_bool_guc, no prefixes are taken here: "t" or "of" is refused.
  static constexpr std::string_view kWords[] = {"local", "remote_write", "remote_apply", "on",
                                                "off"};
  static constexpr std::string_view kOn[] = {"true", "yes", "1"};
  static constexpr std::string_view kOff[] = {"false", "no", "0"};
  const std::string v = ascii_lower(morvalen_pgplan::trim_white_space(value));
  for (auto w : kWords)
    if (v == w) return v;
  for (auto w : kOn)
    if (v == w) return std::string("on");
  for (auto w : kOff)
    if (v == w) return std::string("off");
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError),
                                 std::string(kInvalidParameterState), invalid_value(name, value));
  info.hint = "Available values: local, remote_write, remote_apply, on, off.";
  return std::unexpected(halvern::HalvernError::user_error(std::move(info)));
}

// A memory size from 64kB up, shown in the largest unit that holds it
// whole, as PostgreSQL shows its memory settings.
halvern::Result<std::string> canonical_memory_guc(std::string_view name, std::string_view value) {
  constexpr int64_t kMinKb = 64;
  constexpr int64_t kMaxKb = 2147483647;
  auto bytes = parse_memory_size(value);
  if (!bytes) {
    halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError),
                                   std::string(kInvalidParameterState), invalid_value(name, value));
    info.hint = "Valid units for this parameter are \"B\", \"kB\", \"MB\", \"GB\", and \"TB\".";
    return std::unexpected(halvern::HalvernError::user_error(std::move(info)));
  }
  // Rounds down to whole kilobytes before the range check, so 65535 bytes count as 63 kB and are
  // refused.
  const uint64_t kb = *bytes / 1024;
  if (kb < static_cast<uint64_t>(kMinKb) || kb > static_cast<uint64_t>(kMaxKb))
    return std::unexpected(user_error(
        kInvalidParameterState,
        fmt::format("{} kB is outside the valid range for parameter \"{}\" ({} .. {})", kb, name,
                    kMinKb, kMaxKb)));
  // Sizes of the units in kB, largest first, so the first exact divisor is the largest: 2048 kB
  // shows as "2MB", while 1536 kB stays "1536kB". The range check has already excluded 0, which
  // every unit would divide.
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"TB", 1ull << 30}, {"GB", 1ull << 20}, {"MB", 1ull << 10}};
  for (const auto& [unit, per] : kUnits)
    if (kb % per == 0) return fmt::format("{}{}", kb / per, unit);
  return fmt::format("{}kB", kb);
}

}  // namespace

std::string datestyle_text(morvalen_pgplan::DateStyle style) {
  // Both arrays are indexed by the enumerators' numeric values, so their order must follow the
  // enums, and a new enumerator needs an entry here.
  static constexpr std::string_view kStyles[] = {"ISO", "Postgres", "SQL", "German"};
  static constexpr std::string_view kOrders[] = {"YMD", "MDY", "DMY"};
  return fmt::format("{}, {}", kStyles[static_cast<size_t>(style.style)],
                     kOrders[static_cast<size_t>(style.order)]);
}

// Expects a name already passed through canonical_setting; with "datestyle" in lower case no
// branch would match and the value would be returned unchecked.
halvern::Result<std::string> setting_value_to_store(std::string_view name, std::string_view value) {
  if (name == "DateStyle") return datestyle_text(morvalen_pgplan::DateStyle::parse(value));
  if (name == "escape_string_warning" || name == "standard_conforming_strings")
    return canonical_bool_guc(name, value);
  if (name == "idle_session_timeout" || name == "idle_in_transaction_session_timeout")
    return canonical_ms_guc(name, value);
  if (name == "synchronous_commit") return canonical_synchronous_commit(name, value);
  if (name == kStatementMemorySetting) return canonical_memory_guc(name, value);
  // Parsing serves only as a check here: a zone that parses falls through to the last return and
  // keeps the text as the user wrote it.
  if (name == "TimeZone" && !morvalen_pgplan::TimeZoneSetting::parse(value))
    return std::unexpected(user_error(kInvalidParameterState, invalid_value(name, value)));
  // Intervals are only ever written in the postgres style, so no other
  // style may seem to be in force.
  if (name == "IntervalStyle") {
    if (ascii_lower(morvalen_pgplan::trim_white_space(value)) != "postgres")
      return std::unexpected(user_error(kInvalidParameterState, invalid_value(name, value)));
    return std::string("postgres");
  }
  return std::string(value);
}

// Tries each letter as the possible start of the unit, since an exponent also contains one. In
// "1e3ms" the tail "e3ms" is no unit, then "ms" matches with "1e3" before it, giving 1000. Empty
// means the text could not be read; the range is left to the caller.
std::optional<int64_t> parse_ms_guc(std::string_view text) {
  using morvalen_pgplan::trim_white_space;
  std::string_view t = trim_white_space(text);
  for (size_t i = 0; i < t.size(); ++i) {
    if (!ascii_letter(t[i])) continue;
    std::string_view unit_text = trim_white_space(t.substr(i));
    // The longest unit name, "min", has three characters, so a longer tail needs no lookup.
    const TimeUnit* unit = unit_text.size() <= 3 ? find_unit(unit_text) : nullptr;
    if (unit == nullptr) continue;
    if (auto ms = parse_number(trim_white_space(t.substr(0, i)), *unit)) return ms;
  }
  // No unit was found, so the whole text must be a number, taken as milliseconds: "250" gives 250.
  return parse_number(t, kTimeUnits[1]);
}

halvern::Result<std::string> canonical_ms_guc(std::string_view name, std::string_view value) {
  auto ms = parse_ms_guc(value);
  // Text that cannot be read and values above the limit get the same "invalid value" message; only
  // negative ones get the message that names the range.
  if (!ms || *ms > kMaxMs)
    return std::unexpected(user_error(kInvalidParameterState, invalid_value(name, value)));
  if (*ms < 0)
    return std::unexpected(
        user_error(kInvalidParameterState,
                   fmt::format("{} ms is outside the valid range for parameter \"{}\" (0 .. {})",
                               *ms, name, kMaxMs)));
  // Zero is divisible by every unit and would otherwise come out as "0d".
  if (*ms == 0) return std::string("0");
  // The first unit that divides evenly wins: 60000 gives "1min", 90000 gives "90s", and 1500 falls
  // through to "1500ms".
  for (const auto& u : kCanonicalUnits)
    if (*ms % u.ms == 0) return fmt::format("{}{}", *ms / u.ms, u.name);
  return fmt::format("{}ms", *ms);
}

}  // namespace morvalen_pgserver
