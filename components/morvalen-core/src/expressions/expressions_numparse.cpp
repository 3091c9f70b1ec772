// Reading numbers from strings for conversion: the decimal-number prefix
// scanner, the double reader with its hexadecimal floating-point form, the
// check before a decimal conversion, and the decimal normalizer. All of it
// is locale-independent.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "morvalen_core/decimal.h"
#include "morvalen_core/expressions_strings.h"

namespace morvalen_core::expressions {
namespace {

// Decides which strings count as numbers and with what error the others fail. strtod_prefix_len
// measures how much of a text reads as a decimal number, and both string readers compare that
// length with the whole text. The double reader then converts with std::from_chars or the
// hexadecimal reader, while the decimal check returns no value. decimal_conv rewrites digits and
// exponent to fit decimal128 before the library parses them, so overflow and underflow get their
// own messages.
constexpr std::string_view kIllegalHex =
    "Illegal hexadecimal input in $convert with no onError value: ";
constexpr std::string_view kDecimalOverflow = "Conversion from string to decimal would overflow";
constexpr std::string_view kDecimalUnderflow = "Conversion from string to decimal would underflow";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view s, std::string_view word) {
  // Only the text is folded to lower case, so the word has to be passed in lower case.
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(s[i]) != word[i]) return false;
  }
  return true;
}

bool equals_nocase(std::string_view s, std::string_view word) {
  return s.size() == word.size() && starts_with_nocase(s, word);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the text starts with a Unicode White_Space character.
bool starts_with_white_space(std::string_view s) {
  // Reads the first byte without a test, so the text must not be empty; parse_float_string rules
  // that out beforehand.
  const auto c = static_cast<unsigned char>(s[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return true;
  char32_t cp = 0;
  // White space outside ASCII takes two or three bytes in UTF-8, so longer sequences are not
  // decoded.
  if (c >= 0xC2 && c <= 0xDF && s.size() >= 2) {
    cp = (char32_t{c} & 0x1F) << 6 | (static_cast<unsigned char>(s[1]) & 0x3F);
  } else if (c >= 0xE0 && c <= 0xEF && s.size() >= 3) {
    cp = (char32_t{c} & 0x0F) << 12 | (char32_t{static_cast<unsigned char>(s[1])} & 0x3F) << 6 |
         (static_cast<unsigned char>(s[2]) & 0x3F);
  } else {
    return false;
  }
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// A hexadecimal floating-point number after its sign and "0x"; none when
// the text does not read completely.
std::optional<double> read_hex_float(std::string_view body) {
  // Without an exponent p is npos, and substr then yields the whole body. Traced on "1.8p1": the
  // mantissa is 1 + 8/16 = 1.5, the multiplier 2, the result 3.
  const size_t p = body.find_first_of("pP");
  const std::string_view mantissa = body.substr(0, p);
  double value = 0;
  bool any_digit = false;
  const size_t dot = mantissa.find('.');
  for (char c : mantissa.substr(0, dot)) {
    const int h = hex_value(c);
    if (h < 0) return std::nullopt;
    value = value * 16 + h;
    any_digit = true;
  }
  if (dot != std::string_view::npos) {
    double scale = 1.0 / 16;
    for (char c : mantissa.substr(dot + 1)) {
      const int h = hex_value(c);
      if (h < 0) return std::nullopt;
      value += h * scale;
      scale /= 16;
      any_digit = true;
    }
  }
  // A mantissa such as "" or "." has no digit and is refused, even with a valid exponent.
  if (!any_digit) return std::nullopt;
  double multiplier = 1;
  if (p != std::string_view::npos) {
    std::string_view exp = body.substr(p + 1);
    // std::from_chars takes a minus sign but not a plus, so the plus is removed first.
    if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
    int32_t e = 0;
    const auto [ptr, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), e);
    if (exp.empty() || ec != std::errc() || ptr != exp.data() + exp.size()) return std::nullopt;
    multiplier = std::ldexp(1.0, e);
  }
  return multiplier * value;
}

// Whether a decimal text whose double read overflowed or underflowed lies
// above 1 in magnitude (so it overflowed).
bool overflowed(std::string_view text) {
  // std::from_chars reports both cases with the same error code, so the size is worked out from
  // the decimal digits.
  const std::optional<decimal::Dec> d = decimal::parse(text);
  if (!d || !d->is_finite()) return true;
  size_t lead = 0;
  while (lead < d->digits.size() && d->digits[lead] == 0) ++lead;
  const auto significant = static_cast<int64_t>(d->digits.size() - lead);
  // This is the power of ten of the first significant digit: "1e400" gives 400 + 1 - 1 = 400 and
  // overflowed, "1e-400" gives -400 and did not.
  return significant > 0 && int64_t{d->exp} + significant - 1 >= 0;
}

}  // namespace

size_t strtod_prefix_len(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view rest = s.substr(i);
  // The longer word is tried first, since "inf" would also match the start of "infinity".
  if (starts_with_nocase(rest, "infinity")) return i + 8;
  if (starts_with_nocase(rest, "inf") || starts_with_nocase(rest, "nan")) return i + 3;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // A sign or a dot alone is no number, while "5." and ".5" both are.
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // The exponent counts only if a digit follows, so a second index looks ahead: "12e+x" has a
    // prefix of 2, "1.5e3abc" one of 5.
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && is_digit(s[j])) {
      while (j < s.size() && is_digit(s[j])) ++j;
      i = j;
    }
  }
  return i;
}

Result<double> parse_float_string(std::string_view s) {
  if (s.empty()) return std::unexpected(number_parse_error(s, "Empty string"));
  // Comes before the prefix scan, which would also stop at once but lead to the message about
  // digits.
  if (starts_with_white_space(s))
    return std::unexpected(number_parse_error(s, "Leading whitespace"));
  // Only a lower-case "0x" with no sign is refused here; "-0x1p3" and "0X1P3" go on to the
  // hexadecimal reader below.
  if (s.size() >= 2 && s.starts_with("0x")) {
    return std::unexpected(Fallback::mongo(241, std::string(kIllegalHex) + std::string(s)));
  }
  const size_t prefix = strtod_prefix_len(s);
  const bool negative = s[0] == '-';
  // The sign is taken off and multiplied back in later, because std::from_chars refuses a plus. It
  // also keeps the minus of "-0".
  const std::string_view unsigned_part = s.substr(s[0] == '+' || s[0] == '-' ? 1 : 0);
  if (prefix == s.size()) {
    const double sign = negative ? -1.0 : 1.0;
    if (equals_nocase(unsigned_part, "inf") || equals_nocase(unsigned_part, "infinity")) {
      return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_nocase(unsigned_part, "nan")) return std::numeric_limits<double>::quiet_NaN();
    double x = 0;
    const auto [ptr, ec] =
        std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), x);
    if (ec == std::errc::result_out_of_range) {
      if (overflowed(unsigned_part)) return std::unexpected(number_parse_error(s, "Out of range"));
      // Underflow is not an error: "-1e-400" gives -0.0, whereas "1e400" above fails as out of
      // range.
      return sign * 0.0;
    }
    if (ec == std::errc() && ptr == unsigned_part.data() + unsigned_part.size()) {
      if (std::isinf(x)) return std::unexpected(number_parse_error(s, "Out of range"));
      return sign * x;
    }
  } else if (unsigned_part.size() >= 2 && unsigned_part[0] == '0' &&
             (unsigned_part[1] == 'x' || unsigned_part[1] == 'X')) {
    if (auto x = read_hex_float(unsigned_part.substr(2))) return negative ? -*x : *x;
  }
  // Hexadecimal text that fails to read ends here as well, and its leading "0" counts as a
  // consumed digit.
  return std::unexpected(number_parse_error(
      s, prefix > 0 ? "Did not consume whole string." : "Did not consume any digits"));
}

Result<void> parse_decimal_string(std::string_view s) {
  if (s.size() >= 2 && s.starts_with("0x")) {
    return std::unexpected(Fallback::mongo(241, std::string(kIllegalHex) + std::string(s)));
  }
  if (s.empty()) return std::unexpected(number_parse_error(s, "Empty string"));
  // Words such as "inf" and "nan" pass, as strtod_prefix_len accepts them, while leading white
  // space gives a prefix of 0 and fails.
  if (strtod_prefix_len(s) != s.size()) {
    return std::unexpected(number_parse_error(s, "Failed to parse string to decimal"));
  }
  return {};
}

Conv decimal_conv(std::string_view text) {
  const auto from_library = [](std::string_view t) {
    if (auto d = Decimal128::from_string(t)) return Conv::of(*d);
    return Conv::fall_back();
  };
  std::string_view rest = text;
  std::string sign;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    if (rest[0] == '-') sign = "-";
    rest.remove_prefix(1);
  }
  const size_t e_at = rest.find_first_of("eE");
  const std::string_view mantissa = rest.substr(0, e_at);
  const std::string_view exp_text =
      e_at == std::string_view::npos ? std::string_view() : rest.substr(e_at + 1);
  const size_t dot = mantissa.find('.');
  const std::string_view int_digits = mantissa.substr(0, dot);
  const std::string_view frac_digits =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  for (std::string_view part : {int_digits, frac_digits}) {
    for (char c : part) {
      // Anything but plain digits, such as "nan" or "infinity", goes to the library with its
      // original text.
      if (!is_digit(c)) return from_library(text);
    }
  }
  const auto fail = [&](std::string_view reason) {
    return Conv::failed(number_parse_error(text, reason));
  };
  // Held in 128 bits because subtracting the fraction length from an exponent near the 64-bit
  // minimum would overflow.
  __int128 exp = 0;
  if (exp_text == "+") return fail(kDecimalOverflow);
  if (exp_text == "-") return fail(kDecimalUnderflow);
  if (!exp_text.empty()) {
    std::string_view digits = exp_text;
    // Only the plus is removed, as std::from_chars reads the minus itself.
    if (digits[0] == '+') digits.remove_prefix(1);
    int64_t e = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), e);
    if (ec == std::errc::result_out_of_range) {
      return fail(exp_text[0] == '-' ? kDecimalUnderflow : kDecimalOverflow);
    }
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return from_library(text);
    exp = e;
  }
  std::string coefficient;
  coefficient.reserve(int_digits.size() + frac_digits.size());
  coefficient.append(int_digits).append(frac_digits);
  // Moving the point to the end lowers the exponent: "1.50" becomes coefficient 150 with exponent
  // -2, which keeps the trailing zero.
  exp -= static_cast<__int128>(frac_digits.size());
  const size_t lead = coefficient.find_first_not_of('0');
  if (lead == std::string::npos) {
    // A zero cannot overflow, so its exponent is pulled into range and its sign kept.
    const __int128 clamped =
        std::clamp<__int128>(exp, decimal::kMinExponent, decimal::kMaxExponent);
    return from_library(sign + "0E" + std::to_string(static_cast<int64_t>(clamped)));
  }
  coefficient.erase(0, lead);
  const auto n = static_cast<__int128>(coefficient.size());
  // The count of digits before the decimal point, so m - 1 is the power of ten of the first digit:
  // 150 with -2 gives m = 1.
  const __int128 m = n + exp;
  if (m - 1 > decimal::kMaxAdjustedExponent) return fail(kDecimalOverflow);
  __int128 keep = std::min<__int128>(n, decimal::kPrecision);
  // Near the lower limit fewer digits fit, because the last one kept may not lie below the
  // smallest exponent.
  if (m - keep < decimal::kMinExponent) keep = m - decimal::kMinExponent;
  if (m < decimal::kMinExponent + 1) keep = 0;
  if (keep < n) {
    const bool all_zero =
        coefficient.find_first_not_of('0', static_cast<size_t>(keep)) == std::string::npos;
    // Losing nonzero digits is an underflow only down here among the smallest numbers. Elsewhere
    // the surplus is cut without rounding: 35 digits with exponent 0 keep 34 and get exponent 1.
    if (!all_zero && m - 1 <= -decimal::kMaxAdjustedExponent) return fail(kDecimalUnderflow);
    coefficient.resize(static_cast<size_t>(keep));
  }
  __int128 exponent = m - keep;
  if (exponent > decimal::kMaxExponent) {
    // Too large an exponent is traded for trailing zeros. With the decimal128 limit of 6111,
    // 1E6114 becomes 1000E6111. The overflow test above keeps the result within the precision.
    coefficient.append(static_cast<size_t>(exponent - decimal::kMaxExponent), '0');
    exponent = decimal::kMaxExponent;
  }
  return from_library(sign + coefficient + "E" + std::to_string(static_cast<int64_t>(exponent)));
}

}  // namespace morvalen_core::expressions
