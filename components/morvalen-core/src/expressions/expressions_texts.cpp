// Texts of values: the two forms of a double, numbers in messages, and the
// string coercion of the string operators.
#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "expressions_dates_internal.h"
#include "morvalen_core/numeric.h"

namespace morvalen_core::expressions {

namespace {

// A timestamp's seconds in the process's local time zone, as
// "Mon dd HH:MM:SS" with the day padded by a blank.
std::string local_timestamp_text(uint32_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  int64_t offset_s = 0;
  // Only the zone offset is taken from the C library; the calendar fields are computed from the
  // shifted seconds. If the call fails, the offset stays 0 and the text is in UTC.
  if (localtime_r(&t, &local) != nullptr) offset_s = local.tm_gmtoff;
  const calendar::CivilDateTime c = calendar::civil_from_seconds(int64_t{seconds} + offset_s);
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}", dates::kMonthAbbr[c.date.month - 1], c.date.day,
                     c.hour, c.minute, c.second);
}

}  // namespace

std::string format_double_roundtrip(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // The sign is read from the bit, because -0.0 is not less than zero and would otherwise lose its
  // sign.
  const bool negative = std::signbit(x);
  if (x == 0) return negative ? "-0" : "0";
  const numeric::detail::ShortestDigits sd = numeric::detail::shortest_digits(x);
  // A view into `sd`, which must therefore outlive it.
  const std::string_view digits(sd.digits, static_cast<size_t>(sd.len));
  const int e = sd.exp10;
  std::string out = negative ? "-" : "";
  // The exponent `e` belongs to the first digit. In this range the text is plain: digits "5" with
  // e -2 give "0.05", "15" with 3 gives "1500", and "125" with 1 gives "12.5".
  if (e >= -4 && e <= 15) {
    if (e < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-e - 1), '0');
      out += digits;
    } else if (static_cast<int>(digits.size()) <= e + 1) {
      out += digits;
      out.append(static_cast<size_t>(e + 1) - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(e + 1));
      out += '.';
      out += digits.substr(static_cast<size_t>(e + 1));
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // The exponent has a sign and at least two digits, so 1e16 becomes "1e+16" and 1.5e-7 becomes
  // "1.5e-07".
  fmt::format_to(std::back_inserter(out), "e{}{:02}", e < 0 ? '-' : '+', e < 0 ? -e : e);
  return out;
}

std::string format_double_g(double x) { return numeric::format_double_g(x); }

std::string py_num_str(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDouble: {
      const double d = v.as_double();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      std::string s = format_double_roundtrip(d);
      // A whole number such as 5 gets ".0" to show that it is a double; "1e+16" already shows it
      // and is left alone.
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return s;
    }
    case BsonType::kInt32:
      return std::to_string(v.as_int32());
    case BsonType::kInt64:
      return std::to_string(v.as_int64());
    case BsonType::kDecimal128:
      return v.as_decimal().to_string();
    default:
      return debug_string(v);
  }
}

Result<std::string> coerce_to_string(const BsonValue& v) {
  // Must cover the kinds that is_text_kind accepts. Doubles use format_double_g here, not the
  // round-trip form.
  switch (v.type()) {
    case BsonType::kDouble:
      return format_double_g(v.as_double());
    case BsonType::kString:
      return v.as_string();
    case BsonType::kJavaScript:
      return v.as_javascript().code;
    case BsonType::kNull:
    case BsonType::kUndefined:
      return std::string();
    case BsonType::kInt32:
      return std::to_string(v.as_int32());
    case BsonType::kInt64:
      return std::to_string(v.as_int64());
    case BsonType::kTimestamp: {
      const BsonTimestamp ts = v.as_timestamp();
      // Depends on the process's time zone, unlike the date case below, which passes a fixed
      // offset of 0.
      return fmt::format("{}:{}", local_timestamp_text(ts.seconds), ts.increment);
    }
    case BsonType::kDateTime:
      return render_date_at(v.as_date_time().millis, kDefaultDateFormat, 0);
    case BsonType::kDecimal128:
      return v.as_decimal().to_string();
    default:
      return std::unexpected(Fallback::bare());
  }
}

}  // namespace morvalen_core::expressions
