// SQL intervals: the unit and clock form, ISO 8601 durations, the
// postgres output style, calendar arithmetic and the stored form.
#include "morvalen_pgplan/interval.h"

#include <cmath>
#include <limits>

#include "datetime_internal.h"
#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kBadInterval = "invalid input syntax for type interval: ";
constexpr std::string_view kIntervalOutOfRange = "interval out of range";
// to_bson and from_bson share these field names, so changing one makes intervals already stored
// under the old name unreadable.
constexpr std::string_view kMonField = "__ivl_mon";
constexpr std::string_view kDayField = "__ivl_day";
constexpr std::string_view kUsField = "__ivl_us";

enum class Unit : uint8_t { Year, Month, Week, Day, Hour, Minute, Second, Milli, Micro };

struct UnitWord {
  std::string_view word;
  Unit unit;
};
// Words are lower case and singular; apply_interval_unit folds case and strips plurals before
// searching. A bare "m" is a minute, never a month.
constexpr UnitWord kUnitWords[] = {
    {"y", Unit::Year},    {"yr", Unit::Year},     {"year", Unit::Year},
    {"mon", Unit::Month}, {"month", Unit::Month}, {"w", Unit::Week},
    {"week", Unit::Week}, {"d", Unit::Day},       {"day", Unit::Day},
    {"h", Unit::Hour},    {"hr", Unit::Hour},     {"hour", Unit::Hour},
    {"m", Unit::Minute},  {"min", Unit::Minute},  {"minute", Unit::Minute},
    {"s", Unit::Second},  {"sec", Unit::Second},  {"second", Unit::Second},
    {"ms", Unit::Milli},  {"msec", Unit::Milli},  {"millisecond", Unit::Milli},
    {"us", Unit::Micro},  {"usec", Unit::Micro},  {"microsecond", Unit::Micro},
};

std::optional<Unit> unit_of(std::string_view word) {
  for (const auto& u : kUnitWords) {
    if (u.word == word) return u.unit;
  }
  return std::nullopt;
}

// Quotes the trimmed input in the message. Callers pass the whole interval text rather than the
// failing token.
Error bad_interval(std::string_view input) {
  std::string m(kBadInterval);
  m += '"';
  m += dt::trim(input);
  m += '"';
  return Error::invalid_datetime_format(std::move(m));
}

Error out_of_range() { return Error::datetime_field_overflow(std::string(kIntervalOutOfRange)); }

// Float to integer by truncation, saturating; NaN gives 0.
int32_t sat32(double v) {
  if (std::isnan(v)) return 0;
  // The limits are tested before the cast because converting a double outside the integer's range
  // is undefined behaviour.
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int64_t sat64(double v) {
  if (std::isnan(v)) return 0;
  // This literal has no exact double and rounds up to 2^63. With >=, everything from 2^63 upward
  // is caught, and the next smaller double fits in int64_t.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Rounded half away from zero, saturating.
int64_t round_micros(double v) { return sat64(std::round(v)); }

// On overflow the builtin has already stored the wrapped sum, so `iv` must not be used after an
// error. The same goes for add_days and add_micros.
Result<void> add_months(Interval& iv, int32_t v) {
  if (__builtin_add_overflow(iv.months, v, &iv.months)) return std::unexpected(out_of_range());
  return {};
}
Result<void> add_days(Interval& iv, int32_t v) {
  if (__builtin_add_overflow(iv.days, v, &iv.days)) return std::unexpected(out_of_range());
  return {};
}
Result<void> add_micros(Interval& iv, int64_t v) {
  if (__builtin_add_overflow(iv.micros, v, &iv.micros)) return std::unexpected(out_of_range());
  return {};
}

// Whole days, and the fraction of a day as microseconds.
Result<void> add_fractional_days(Interval& iv, double d) {
  double whole = std::trunc(d);
  if (auto r = add_days(iv, sat32(whole)); !r) return r;
  return add_micros(iv, round_micros((d - whole) * static_cast<double>(kMicrosPerDay)));
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The range from tab to carriage return also takes in newline, vertical tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads from index 1, since parse_interval has already seen the leading P. Number characters
// gather in `buffer` until a designator letter applies them, and repeated designators add up.
Result<Interval> parse_iso_duration(std::string_view text) {
  Interval iv;
  bool time_part = false;
  std::string buffer;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    // Signs, points and digits are collected in any order; read_f64 decides later whether they
    // form a number.
    if (dt::is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer += c;
      continue;
    }
    if (c == 'T' || c == 't') {
      // A number still waiting at the T has no designator, as in "P1T2H", so the text is refused.
      if (!buffer.empty()) return std::unexpected(bad_interval(text));
      time_part = true;
      continue;
    }
    auto value = dt::read_f64(buffer);
    if (!value) return std::unexpected(bad_interval(text));
    std::string_view unit;
    switch (c) {
      case 'D':
      case 'd':
        unit = "day";
        break;
      case 'H':
      case 'h':
        unit = "hour";
        break;
      case 'M':
      case 'm':
        // M depends on whether a T came before it: "P1M" is one month, "PT1M" one minute. The full
        // word is passed on because the unit table reads a lone "m" as a minute.
        unit = time_part ? "minute" : "month";
        break;
      case 'S':
      case 's':
        unit = "second";
        break;
      case 'W':
      case 'w':
        unit = "week";
        break;
      case 'Y':
      case 'y':
        unit = "year";
        break;
      default:
        return std::unexpected(bad_interval(text));
    }
    if (auto r = apply_interval_unit(iv, unit, text, *value); !r) return std::unexpected(r.error());
    buffer.clear();
  }
  // A trailing number without a designator is an error here, whereas parse_units takes one as
  // seconds.
  if (!buffer.empty()) return std::unexpected(bad_interval(text));
  return iv;
}

// "[+-]H[:M[:S.f]]" added to the microseconds.
Result<void> apply_clock(Interval& iv, std::string_view token, std::string_view input) {
  int64_t sign = 1;
  // The sign is taken off first and applied to the finished total, so it covers every piece:
  // "-1:30" is minus 90 minutes, not minus one hour plus 30 minutes.
  if (token.starts_with('+') || token.starts_with('-')) {
    sign = token[0] == '-' ? -1 : 1;
    token.remove_prefix(1);
  }
  std::string_view pieces[3];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t colon = token.find(':', start);
    // Tested before the store, so a fourth piece is refused rather than written past the end of
    // the array.
    if (count == 3) return std::unexpected(bad_interval(input));
    pieces[count++] = token.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  auto hours = dt::read_i64(pieces[0]);
  if (!hours) return std::unexpected(bad_interval(input));
  int64_t minutes = count > 1 ? dt::read_i64(pieces[1]).value_or(0) : 0;
  int64_t second_micros = 0;
  if (count > 2) {
    auto seconds = dt::read_f64(pieces[2]);
    if (!seconds) return std::unexpected(bad_interval(input));
    // Seconds may carry a fraction, which is rounded to whole microseconds: "1.5" gives 1,500,000.
    second_micros = round_micros(*seconds * 1e6);
  }
  int64_t total = 0;
  int64_t h_us = 0;
  int64_t m_us = 0;
  // The || chain stops at the first overflow, so no later step works on a wrapped value.
  if (__builtin_mul_overflow(*hours, int64_t{3'600'000'000}, &h_us) ||
      __builtin_mul_overflow(minutes, int64_t{60'000'000}, &m_us) ||
      __builtin_add_overflow(h_us, m_us, &total) ||
      __builtin_add_overflow(total, second_micros, &total) ||
      __builtin_mul_overflow(total, sign, &total)) {
    return std::unexpected(out_of_range());
  }
  return add_micros(iv, total);
}

// Splits the text at whitespace and adds each part to `iv`. A number without a unit waits in
// `pending` for the next word, so "3 days" and "3days" give the same result.
Result<Interval> parse_units(std::string_view text) {
  Interval iv;
  std::optional<double> pending;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
    if (pos == text.size()) break;
    size_t end = pos;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    std::string_view token = text.substr(pos, end - pos);
    pos = end;

    // A colon marks a clock part, which goes to apply_clock whole and needs no unit.
    if (token.find(':') != std::string_view::npos) {
      if (auto r = apply_clock(iv, token, text); !r) return std::unexpected(r.error());
      continue;
    }
    size_t letter = 0;
    while (letter < token.size() && !is_ascii_letter(token[letter])) ++letter;
    std::string_view unit;
    // True when the token starts with something other than a letter: either a bare number, or a
    // number with its unit attached, such as "1.5h", which splits into 1.5 and "h".
    if (letter == token.size() || letter > 0) {
      auto value = dt::read_f64(token.substr(0, letter));
      // A second number while one is still waiting, as in "1 2 days", is refused, because the
      // first would have no unit.
      if (!value || pending) return std::unexpected(bad_interval(text));
      pending = value;
      if (letter == token.size()) continue;
      unit = token.substr(letter);
    } else {
      // A unit word needs a number before it, so "days" alone fails.
      if (!pending) return std::unexpected(bad_interval(text));
      unit = token;
    }
    if (auto r = apply_interval_unit(iv, unit, text, *pending); !r) {
      return std::unexpected(r.error());
    }
    pending.reset();
  }
  // A number left over at the end counts as seconds: "90" gives 90,000,000 microseconds.
  if (pending) {
    if (auto r = add_micros(iv, round_micros(*pending * 1e6)); !r) {
      return std::unexpected(r.error());
    }
  }
  return iv;
}

// A positive part after a negative one carries its "+", as PostgreSQL's
// postgres style writes it ("-1 days +02:00:00"); `before` is whether the
// last part written was negative.
void append_count(std::string& out, int64_t n, std::string_view word, bool& before) {
  if (!out.empty()) out += ' ';
  if (before && n > 0) out += '+';
  before = n < 0;
  out += std::to_string(n);
  out += ' ';
  out += word;
  if (n != 1) out += 's';
}

// Category of an operand type for the arithmetic rules.
enum class Cat : uint8_t { Int, Num, Date, Time, TimeTz, Ts, TsTz, Ivl, Other };

// Matches the lower-case type name exactly. An unlisted name gives Other, which appears in no
// arithmetic rule.
Cat category(std::string_view type) {
  struct Entry {
    std::string_view name;
    Cat cat;
  };
  static constexpr Entry kTypes[] = {
      {"int", Cat::Int},
      {"int2", Cat::Int},
      {"int4", Cat::Int},
      {"int8", Cat::Int},
      {"integer", Cat::Int},
      {"smallint", Cat::Int},
      {"bigint", Cat::Int},
      {"real", Cat::Num},
      {"float4", Cat::Num},
      {"float8", Cat::Num},
      {"double", Cat::Num},
      {"double precision", Cat::Num},
      {"numeric", Cat::Num},
      {"decimal", Cat::Num},
      {"date", Cat::Date},
      {"time", Cat::Time},
      {"time without time zone", Cat::Time},
      {"timetz", Cat::TimeTz},
      {"time with time zone", Cat::TimeTz},
      {"timestamp", Cat::Ts},
      {"timestamp without time zone", Cat::Ts},
      {"timestamptz", Cat::TsTz},
      {"timestamp with time zone", Cat::TsTz},
      {"interval", Cat::Ivl},
  };
  for (const auto& e : kTypes) {
    if (e.name == type) return e.cat;
  }
  return Cat::Other;
}

}  // namespace

// The three parts stay separate because a month has no fixed number of days, and a day in a time
// zone no fixed number of hours.
morvalen_core::BsonValue Interval::to_bson() const {
  morvalen_core::BsonDocument doc;
  doc.append(std::string(kMonField), months);
  doc.append(std::string(kDayField), days);
  doc.append(std::string(kUsField), micros);
  return doc;
}

// Returns nothing unless all three fields are present with integer types, so other documents are
// not taken for intervals. The microseconds may be stored as int32 or int64.
std::optional<Interval> Interval::from_bson(const morvalen_core::BsonValue& value) {
  const auto* doc = value.get_if<morvalen_core::BsonDocument>();
  if (!doc) return std::nullopt;
  const auto* mon = doc->get(kMonField);
  const auto* day = doc->get(kDayField);
  const auto* us = doc->get(kUsField);
  if (!mon || !day || !us || !mon->is_int32() || !day->is_int32()) return std::nullopt;
  Interval iv{mon->as_int32(), day->as_int32(), 0};
  if (us->is_int64()) {
    iv.micros = us->as_int64();
  } else if (us->is_int32()) {
    iv.micros = us->as_int32();
  } else {
    return std::nullopt;
  }
  return iv;
}

// Exact match with the table: "day" is a unit here, while "days" and "DAY" are not, as the folding
// is done in apply_interval_unit.
bool is_interval_unit(std::string_view word) { return unit_of(word).has_value(); }

// Turns an amount of one unit into months, days and microseconds and adds them to `iv`. A fraction
// spills into the smaller fields, but nothing is carried upward: 36 hours stay microseconds and
// never become a day. `input` is used only for the error text.
Result<void> apply_interval_unit(Interval& iv, std::string_view unit_text, std::string_view input,
                                 double v) {
  std::string word(unit_text);
  for (char& c : word) c = dt::ascii_lower(c);
  // The whole word is tried before any 's' is stripped; otherwise "s", "ms" and "us" would lose
  // their last letter and change meaning or fail.
  auto unit = unit_of(word);
  if (!unit) {
    std::string_view shorter = word;
    while (shorter.ends_with('s')) shorter.remove_suffix(1);
    unit = unit_of(shorter);
  }
  if (!unit) return std::unexpected(bad_interval(input));
  switch (*unit) {
    case Unit::Year:
    case Unit::Month: {
      // Years become months first, so 1.5 years is exactly 18 months. What is left of a month
      // counts as 30 days: 1.25 months gives 1 month, 7 days and 12 hours.
      double t = *unit == Unit::Year ? v * 12 : v;
      double whole = std::trunc(t);
      if (auto r = add_months(iv, sat32(whole)); !r) return r;
      return add_fractional_days(iv, (t - whole) * 30);
    }
    case Unit::Week:
      // The fraction of a week goes into days and then into time: 1.5 weeks is 10 days and 12
      // hours.
      return add_fractional_days(iv, v * 7);
    case Unit::Day:
      return add_fractional_days(iv, v);
    case Unit::Hour:
      return add_micros(iv, round_micros(v * 3'600'000'000.0));
    case Unit::Minute:
      return add_micros(iv, round_micros(v * 60'000'000.0));
    case Unit::Second:
      return add_micros(iv, round_micros(v * 1'000'000.0));
    case Unit::Milli:
      return add_micros(iv, round_micros(v * 1'000.0));
    case Unit::Micro:
      return add_micros(iv, round_micros(v));
  }
  return {};
}

// The first character picks the grammar. No unit-form number begins with P, so the two cannot be
// confused.
Result<Interval> parse_interval(std::string_view text) {
  std::string_view t = dt::trim(text);
  if (t.empty()) return std::unexpected(bad_interval(t));
  if (t[0] == 'P' || t[0] == 'p') return parse_iso_duration(t);
  return parse_units(t);
}

// Zero parts are left out, and each part carries its own sign. `before` passes from one part to
// the next, and the clock part uses it too.
std::string render_interval(const Interval& iv) {
  std::string out;
  int32_t months = iv.months;
  bool before = false;
  // Division and remainder both truncate toward zero, so years and months keep the same sign: -14
  // months prints as "-1 years -2 mons".
  if (months >= 12 || months <= -12) append_count(out, months / 12, "year", before);
  if (months % 12 != 0) append_count(out, months % 12, "mon", before);
  if (iv.days != 0) append_count(out, iv.days, "day", before);
  if (iv.micros != 0) {
    if (!out.empty()) out += ' ';
    if (iv.micros < 0) out += '-';
    if (iv.micros > 0 && before) out += '+';
    // The magnitude is computed in unsigned arithmetic because the smallest int64_t has no
    // positive counterpart, and negating it directly would overflow.
    uint64_t v =
        iv.micros < 0 ? 0 - static_cast<uint64_t>(iv.micros) : static_cast<uint64_t>(iv.micros);
    uint64_t seconds = v / 1'000'000;
    dt::append_padded(out, seconds / 3600, 2);
    out += ':';
    dt::append_padded(out, seconds / 60 % 60, 2);
    out += ':';
    dt::append_padded(out, seconds % 60, 2);
    dt::append_fraction(out, static_cast<int64_t>(v % 1'000'000));
  }
  // Reached only when all three parts are zero.
  if (out.empty()) out = "00:00:00";
  return out;
}

namespace {
constexpr int64_t kMaxArithmeticYear = 1'000'000;
}  // namespace

// Applies months first, then days and microseconds together. The order matters: January 31 plus 1
// month and 1 day goes to the end of February and then to March 1. `sign` is 1 or -1 and covers
// all three parts. Returns nothing when the result leaves the timestamp range.
std::optional<int64_t> add_interval_to_micros(int64_t micros, const Interval& iv, int sign) {
  // Floor division keeps the time of day non-negative before the epoch: -1 microsecond is the last
  // microsecond of day -1, not a negative time on day 0.
  int64_t days = dt::floor_div(micros, kMicrosPerDay);
  int64_t of_day = dt::floor_mod(micros, kMicrosPerDay);
  dt::Civil date = dt::civil_from_days(days);
  // Widened before multiplying, since negating the smallest int32_t would overflow in 32 bits.
  int64_t months = int64_t{sign} * iv.months;
  if (months != 0) {
    // Months are counted from zero so that division yields the year. December 2023 plus 2 months
    // is 2023 * 12 + 11 + 2 = 24289, which gives year 2024 and remainder 1, so February.
    int64_t m = date.year * 12 + (date.month - 1) + months;
    int64_t year = dt::floor_div(m, 12);
    unsigned month = static_cast<unsigned>(dt::floor_mod(m, 12) + 1);
    // Far beyond every instant, yet exact for the calendar arithmetic; the
    // sum's own check below decides.
    if (year > kMaxArithmeticYear || year < -kMaxArithmeticYear) return std::nullopt;
    // The day is cut to the length of the target month, so January 31 plus one month lands on
    // February 28 or 29 and does not run into March.
    unsigned day = std::min(date.day, dt::days_in_month(year, month));
    days = dt::days_from_civil(year, month, day);
  }
  // Exact in 128 bits; the result must come back into the calendar.
  __int128 result =
      static_cast<__int128>(days) * kMicrosPerDay + of_day +
      static_cast<__int128>(sign) * (static_cast<__int128>(iv.days) * kMicrosPerDay + iv.micros);
  if (result > std::numeric_limits<int64_t>::max() ||
      result < std::numeric_limits<int64_t>::min()) {
    return std::nullopt;
  }
  auto out = static_cast<int64_t>(result);
  // Fitting into 64 bits is not enough; the timestamp range has its own check.
  if (!timestamp_in_range(out)) return std::nullopt;
  return out;
}

// Months and days move the local clock, while microseconds move the instant. Across a daylight
// saving change, adding 1 day therefore keeps the wall-clock time, whereas adding 24 hours may
// shift it.
std::optional<int64_t> add_interval_in_zone(int64_t utc_micros, const Interval& iv, int sign,
                                            const TimeZoneSetting& zone) {
  int64_t at = utc_micros;
  // Skipped for purely clock intervals, because a trip through local time can land on a different
  // instant when that local time occurs twice.
  if (iv.months != 0 || iv.days != 0) {
    const int64_t shift = int64_t{zone.offset_at(at)} * 1'000'000;
    int64_t local = 0;
    if (__builtin_add_overflow(at, shift, &local)) return std::nullopt;
    auto moved = add_interval_to_micros(local, Interval{iv.months, iv.days, 0}, sign);
    if (!moved) return std::nullopt;
    // The offset is looked up again for the moved local time, as it may differ from the one at the
    // start.
    if (__builtin_sub_overflow(*moved, int64_t{zone.offset_for_local(*moved)} * 1'000'000, &at))
      return std::nullopt;
  }
  // Comes last, so the elapsed time is counted from the instant the calendar step reached.
  return add_interval_to_micros(at, Interval{0, 0, iv.micros}, sign);
}

// Gives the result type of a date or time expression, or nothing if no rule fits, as for two plain
// integers. Operand order counts: an interval may be added on either side of a date, but a date
// cannot be subtracted from an interval.
std::optional<std::string_view> datetime_arith_type(std::string_view left, char op,
                                                    std::string_view right) {
  struct Rule {
    Cat left;
    char op;
    Cat right;
    std::string_view result;
  };
  // Each combination of operands and operator appears once, so the order of the rows does not
  // matter. Date plus or minus interval gives a timestamp, because an interval can hold a time of
  // day.
  static constexpr Rule kRules[] = {
      {Cat::Int, '+', Cat::Date, "date"},        {Cat::Date, '+', Cat::Int, "date"},
      {Cat::Date, '+', Cat::Ivl, "timestamp"},   {Cat::Time, '+', Cat::Ivl, "time"},
      {Cat::TimeTz, '+', Cat::Ivl, "timetz"},    {Cat::Ts, '+', Cat::Ivl, "timestamp"},
      {Cat::TsTz, '+', Cat::Ivl, "timestamptz"}, {Cat::Ivl, '+', Cat::Date, "timestamp"},
      {Cat::Ivl, '+', Cat::Time, "time"},        {Cat::Ivl, '+', Cat::TimeTz, "timetz"},
      {Cat::Ivl, '+', Cat::Ts, "timestamp"},     {Cat::Ivl, '+', Cat::TsTz, "timestamptz"},
      {Cat::Ivl, '+', Cat::Ivl, "interval"},     {Cat::Date, '-', Cat::Int, "date"},
      {Cat::Date, '-', Cat::Date, "int4"},       {Cat::Date, '-', Cat::Ivl, "timestamp"},
      {Cat::Time, '-', Cat::Ivl, "time"},        {Cat::Time, '-', Cat::Time, "interval"},
      {Cat::TimeTz, '-', Cat::Ivl, "timetz"},    {Cat::Ts, '-', Cat::Ivl, "timestamp"},
      {Cat::Ts, '-', Cat::Ts, "interval"},       {Cat::TsTz, '-', Cat::Ivl, "timestamptz"},
      {Cat::TsTz, '-', Cat::TsTz, "interval"},   {Cat::Ivl, '-', Cat::Ivl, "interval"},
      {Cat::Ivl, '*', Cat::Int, "interval"},     {Cat::Ivl, '*', Cat::Num, "interval"},
      {Cat::Int, '*', Cat::Ivl, "interval"},     {Cat::Num, '*', Cat::Ivl, "interval"},
      {Cat::Ivl, '/', Cat::Int, "interval"},     {Cat::Ivl, '/', Cat::Num, "interval"},
  };
  Cat l = category(left);
  Cat r = category(right);
  for (const auto& rule : kRules) {
    if (rule.left == l && rule.op == op && rule.right == r) return rule.result;
  }
  return std::nullopt;
}

}  // namespace morvalen_pgplan
