// Decimal values: text in both directions, BSON conversions and the
// rounding steps that every arithmetic result goes through.
#include "morvalen_core/decimal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "decimal_internal.h"

namespace morvalen_core::decimal {

using detail::first_nonzero;
using detail::to_i32;

// Converts decimals between text, BSON values and the internal form, and rounds them. A finite Dec
// is a sign, digits with the most significant first, and a power of ten that scales them. Most
// BSON input goes through text and parse, and to_bson goes back through to_string after fitting
// the exponent into range. Rounding rests on round_half_even, which finish wraps to bring results
// to the working precision. Failures such as bad text or an exponent outside 32 bits come back as
// an empty optional.
bool Dec::is_zero() const {
  return kind == Kind::kFinite && first_nonzero(digits) == digits.size();
}

namespace {

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence at s[pos..]; returns its length, 0 when it is
// not a well-formed sequence.
size_t decode_utf8(std::string_view s, size_t pos, char32_t& out) {
  // The caller must pass pos < s.size(), since this byte is read unchecked.
  auto b = static_cast<unsigned char>(s[pos]);
  size_t len;
  char32_t c;
  if (b < 0x80) {
    out = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    auto cb = static_cast<unsigned char>(s[pos + i]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C2 A0 starts as 2, then (2 << 6) | 0x20 gives 0xA0.
    c = (c << 6) | (cb & 0x3F);
  }
  out = c;
  return len;
}

// Returns a view into s without copying, so the underlying text must outlive the result. Text that
// is all white space gives an empty view.
std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    size_t n = decode_utf8(s, begin, c);
    // n is tested first because c is left unset when decoding fails; a malformed byte ends the
    // trimming.
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    // Back over at most three continuation bytes to the sequence start.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t c;
    size_t n = decode_utf8(s, start, c);
    // The sequence must reach exactly to end. A shorter one means stray bytes follow it, and those
    // are not white space.
    if (n != end - start || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign and one or more ASCII digits, within the 32-bit range.
std::optional<int32_t> parse_exponent(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Rejects a missing exponent, so "1e" and "1e+" do not parse.
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    // The cap keeps v * 10 from overflowing int64 on long digit runs, yet stays outside the 32-bit
    // range with either sign.
    if (v > int64_t{1} << 32) v = int64_t{1} << 32;  // already out of range
  }
  // The sign goes on before the range check, so -2147483648 is accepted although 2147483648 is
  // not.
  return to_i32(negative ? -v : v);
}

// Meant for values that are not finite; a NaN is written without its sign.
std::string_view kind_text(const Dec& d) {
  if (d.is_nan()) return "NaN";
  return d.sign < 0 ? "-Infinity" : "Infinity";
}

}  // namespace

std::optional<Dec> parse(std::string_view text) {
  std::string_view s = trim_white_space(text);
  // The lowered copy serves only the searches for special values; the sign and digits are still
  // read from s.
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("nan") != std::string::npos) return Dec::nan();
  if (lower.find("inf") != std::string::npos) {
    return Dec::infinity(!s.empty() && s[0] == '-' ? -1 : 1);
  }

  int8_t sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  int32_t exponent = 0;
  size_t e = s.find_first_of("eE");
  // The exponent is cut off before the dot is looked for, so a dot inside it fails in
  // parse_exponent.
  if (e != std::string_view::npos) {
    auto parsed = parse_exponent(s.substr(e + 1));
    if (!parsed) return std::nullopt;
    exponent = *parsed;
    s = s.substr(0, e);
  }
  std::string_view int_part = s, frac_part;
  size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    int_part = s.substr(0, dot);
    frac_part = s.substr(dot + 1);
  }
  // One side of the dot may be empty, so ".5" and "5." parse, while "", "+", "." and "e5" do not.
  if (int_part.empty() && frac_part.empty()) return std::nullopt;

  Digits digits;
  digits.reserve(int_part.size() + frac_part.size());
  for (std::string_view part : {int_part, frac_part}) {
    for (char c : part) {
      // Also catches a second dot or sign: "1.2.3" leaves "2.3" as the fraction, and its dot is
      // not a digit.
      if (!is_digit(c)) return std::nullopt;
      digits.push_back(static_cast<uint8_t>(c - '0'));
    }
  }
  detail::strip_leading_in_place(digits);
  // Each fraction digit lowers the exponent by one: "12.34e5" becomes digits 1234 with exponent 5
  // - 2 = 3. The subtraction is done in 64 bits so it cannot wrap.
  auto exp = to_i32(static_cast<int64_t>(exponent) - static_cast<int64_t>(frac_part.size()));
  if (!exp) return std::nullopt;
  return Dec::finite(sign, std::move(digits), *exp);
}

std::string to_string(const Dec& d) {
  if (!d.is_finite()) return std::string(kind_text(d));
  std::string out;
  if (d.sign < 0) out.push_back('-');
  const auto n = static_cast<int64_t>(d.digits.size());
  const int64_t exp = d.exp;
  // The exponent the first digit has in scientific notation; it decides between plain and E form.
  const int64_t adj = exp + n - 1;
  auto put = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) out.push_back(static_cast<char>('0' + d.digits[i]));
  };
  if (exp <= 0 && adj >= -6) {
    if (exp == 0) {
      put(0, d.digits.size());
    } else if (n + exp <= 0) {
      // Digits 123 with exponent -5 give n + exp = -2, so two zeros follow the point: 0.00123.
      out += "0.";
      out.append(static_cast<size_t>(-(n + exp)), '0');
      put(0, d.digits.size());
    } else {
      // Digits 12345 with exponent -2 put 5 - 2 = 3 digits before the point: 123.45.
      auto int_len = static_cast<size_t>(n + exp);
      put(0, int_len);
      out.push_back('.');
      put(int_len, d.digits.size());
    }
    return out;
  }
  // Digits 123 with exponent 4 have adj 6 and print as 1.23E+6. At least one digit must be
  // present.
  put(0, 1);
  if (n > 1) {
    out.push_back('.');
    put(1, d.digits.size());
  }
  out.push_back('E');
  out.push_back(adj >= 0 ? '+' : '-');
  out += std::to_string(adj >= 0 ? adj : -adj);
  return out;
}

namespace {

// A finite double other than zero, written with `significant` digits in
// scientific notation (glibc rounds the exact binary value half to even).
Dec parse_double(double x, int significant) {
  // At 767 digits the longest text has a sign, a point and a suffix like e-308, 774 characters
  // plus the terminator, so nothing is cut off.
  char buf[800];
  std::snprintf(buf, sizeof buf, "%.*e", significant - 1, x);
  // Dereferencing is sound only because special_double has already taken out NaN and infinity,
  // leaving plain digits and an exponent.
  return *parse(buf);
}

std::optional<Dec> special_double(double x) {
  if (std::isnan(x)) return Dec::nan();
  if (std::isinf(x)) return Dec::infinity(x < 0 ? -1 : 1);
  // signbit is needed because -0.0 < 0 is false. Zero gets exponent 0 here instead of the negative
  // one its printed fraction digits would bring.
  if (x == 0.0) return Dec::zero(std::signbit(x) ? -1 : 1, 0);
  return std::nullopt;
}

}  // namespace

std::optional<Dec> from_bson(const BsonValue& v) {
  if (v.is_double()) {
    double x = v.as_double();
    if (auto s = special_double(x)) return s;
    // Fifteen digits hide binary noise: 0.1 becomes 1 followed by fourteen zeros with exponent
    // -15.
    return parse_double(x, 15);
  }
  if (v.is_int32()) return parse(std::to_string(v.as_int32()));
  if (v.is_int64()) return parse(std::to_string(v.as_int64()));
  if (v.is_decimal()) return parse(v.as_decimal().to_string());
  return std::nullopt;
}

// Differs from from_bson only for doubles, which start from their exact binary value and are then
// rounded to the working precision.
std::optional<Dec> from_bson_accumulator(const BsonValue& v) {
  if (!v.is_double()) return from_bson(v);
  double x = v.as_double();
  if (auto s = special_double(x)) return s;
  // 767 significant digits hold every double's binary value exactly.
  Dec d = parse_double(x, 767);
  // Drops zeros that padded the fraction, leaving the value unchanged: 0.5 shrinks to digit 5 with
  // exponent -1. Stopping at exponent 0 keeps the zeros of whole numbers.
  while (d.exp < 0 && d.digits.size() > 1 && d.digits.back() == 0) {
    d.digits.pop_back();
    ++d.exp;
  }
  return finish(d.sign, std::move(d.digits), d.exp);
}

std::optional<BsonValue> to_bson(const Dec& d) {
  Dec adjusted = d;
  if (d.is_finite()) {
    size_t lead = first_nonzero(d.digits);
    if (lead == d.digits.size()) {
      // A zero has no magnitude to lose, so its exponent is simply clamped into range.
      adjusted = Dec::zero(d.sign, std::clamp(d.exp, kMinExponent, kMaxExponent));
    } else {
      const auto m = static_cast<int64_t>(d.digits.size() - lead);
      // Counted without leading zeros and in 64 bits, so neither padding nor an extreme exponent
      // distorts the overflow test.
      const int64_t adj = static_cast<int64_t>(d.exp) + m - 1;
      if (adj > kMaxAdjustedExponent) {
        adjusted = Dec::infinity(d.sign);
      } else if (d.exp > kMaxExponent) {
        // Fold the surplus exponent into the coefficient; adj <= 6144 keeps
        // it within 34 digits.
        Digits digits(d.digits.begin() + static_cast<std::ptrdiff_t>(lead), d.digits.end());
        // With an exponent two above the maximum, digit 1 becomes 100 and the value stays the
        // same.
        digits.resize(digits.size() + static_cast<size_t>(d.exp - kMaxExponent), 0);
        adjusted = Dec::finite(d.sign, std::move(digits), kMaxExponent);
      } else if (d.exp < kMinExponent) {
        // Digits below the smallest exponent are rounded away, which may leave zero.
        auto rounded = round_to_exp(d, kMinExponent, RoundingMode::kHalfEven);
        if (!rounded) return std::nullopt;
        adjusted = std::move(*rounded);
      }
    }
  }
  auto dec128 = Decimal128::from_string(to_string(adjusted));
  if (!dec128) return std::nullopt;
  return BsonValue(*dec128);
}

// Returns the kept digits and how much to add to the exponent. keep must be at least 1, as
// kept.back() is read. With keep 2, 125 gives 12 and 135 gives 14, both with shift 1; 1251 gives
// 13 with shift 2.
std::pair<Digits, int32_t> round_half_even(const Digits& digits, size_t keep) {
  if (digits.size() <= keep) return {digits, 0};
  Digits kept(digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(keep));
  auto shift = static_cast<int32_t>(digits.size() - keep);
  uint8_t first = digits[keep];
  bool round_up = first > 5;
  if (first == 5) {
    bool later_nonzero = false;
    for (size_t i = keep + 1; i < digits.size() && !later_nonzero; ++i) {
      later_nonzero = digits[i] != 0;
    }
    round_up = later_nonzero || (kept.back() & 1) != 0;
  }
  if (round_up) {
    size_t i = kept.size();
    while (i > 0) {
      --i;
      if (kept[i] < 9) {
        ++kept[i];
        return {std::move(kept), shift};
      }
      kept[i] = 0;
    }
    // Carried out of the top: 10...0 with one digit too many; drop a zero.
    kept[0] = 1;
    // For 999 with keep 2, 99 carries to 00 and then becomes 10 with shift 2, which is 1000.
    return {std::move(kept), shift + 1};
  }
  return {std::move(kept), shift};
}

std::optional<Dec> finish(int8_t sign, Digits digits, int32_t exp) {
  // Leading zeros go first; otherwise they would use up precision and push real digits into the
  // rounding.
  detail::strip_leading_in_place(digits);
  auto [rounded, shift] = round_half_even(digits, kPrecision);
  auto e = to_i32(static_cast<int64_t>(exp) + shift);
  if (!e) return std::nullopt;
  return Dec::finite(sign, std::move(rounded), *e);
}

// Lowers the exponent to target by appending zeros: 12 with exponent 3 and target 1 becomes 1200.
// exp must not be below target, or the difference wraps to a huge size.
Digits scale_to(const Digits& digits, int32_t exp, int32_t target) {
  Digits out = digits;
  out.resize(digits.size() + static_cast<size_t>(static_cast<int64_t>(exp) - target), 0);
  return out;
}

std::optional<Dec> round_to_exp(const Dec& d, int32_t target, RoundingMode mode) {
  if (!d.is_finite()) return d;
  if (d.exp >= target) {
    if (d.is_zero()) return finish(d.sign, Digits{0}, target);
    // Rescaling appends zeros that finish would drop again beyond 34 digits;
    // pad only as far as the rounding can see, the rest goes to the exponent.
    const int64_t pad = static_cast<int64_t>(d.exp) - target;
    const auto sig = static_cast<int64_t>(detail::significant(d.digits));
    // For 5 with exponent 40 and target 0, pad is 40 and used is 33; the other 7 stay in the
    // exponent.
    const int64_t used = std::min<int64_t>(pad, std::max<int64_t>(0, kPrecision - sig));
    Digits digits = detail::strip_leading(d.digits);
    digits.resize(digits.size() + static_cast<size_t>(used), 0);
    auto rounded = round_half_even(digits, kPrecision);
    auto e = to_i32(static_cast<int64_t>(target) + (pad - used) + rounded.second);
    if (!e) return std::nullopt;
    return Dec::finite(d.sign, std::move(rounded.first), *e);
  }
  const int64_t k = static_cast<int64_t>(target) - d.exp;
  const auto count = static_cast<int64_t>(d.digits.size());
  Digits kept;
  uint8_t rounding_digit = 0;
  bool later_nonzero = false;
  bool any_nonzero = false;
  // No digit survives the cut. Only when k equals count is the first digit next to the cut: 0.7
  // rounds on 7, but 0.07 rounds on an implied 0 and its 7 counts as a later digit.
  if (k >= count) {
    kept = Digits{0};
    if (k == count) rounding_digit = d.digits[0];
    for (size_t i = (k == count ? 1 : 0); i < d.digits.size(); ++i) {
      later_nonzero = later_nonzero || d.digits[i] != 0;
    }
    any_nonzero = first_nonzero(d.digits) != d.digits.size();
  } else {
    // For 12.34 and target 0, k is 2: kept is 12, the rounding digit 3, and 4 is a later digit.
    auto split = static_cast<size_t>(count - k);
    kept.assign(d.digits.begin(), d.digits.begin() + static_cast<std::ptrdiff_t>(split));
    rounding_digit = d.digits[split];
    for (size_t i = split + 1; i < d.digits.size(); ++i) {
      later_nonzero = later_nonzero || d.digits[i] != 0;
    }
    any_nonzero = rounding_digit != 0 || later_nonzero;
  }
  bool up = false;
  switch (mode) {
    // The digits hold a magnitude, so rounding toward positive infinity raises it only for
    // positive values: 1.5 becomes 2, -1.5 becomes -1.
    case RoundingMode::kCeiling:
      up = any_nonzero && d.sign > 0;
      break;
    case RoundingMode::kFloor:
      up = any_nonzero && d.sign < 0;
      break;
    case RoundingMode::kDown:
      up = false;
      break;
    case RoundingMode::kHalfEven:
      up = rounding_digit > 5 || (rounding_digit == 5 && (later_nonzero || (kept.back() & 1) != 0));
      break;
  }
  // Adds one unit at the target exponent; finish then handles a carry that exceeds the precision.
  if (up) kept = add_mag(kept, Digits{1});
  return finish(d.sign, std::move(kept), target);
}

std::optional<int64_t> trunc_to_i64(const Dec& d) {
  // Such exponents decline whatever the digits are, zero included, and the bound keeps the loop of
  // appended zeros short.
  if (!d.is_finite() || d.exp > 19) return std::nullopt;
  size_t len = d.digits.size();
  if (d.exp < 0) {
    // Widened before negating, because the smallest int32 has no positive counterpart in 32 bits.
    auto drop = static_cast<size_t>(-static_cast<int64_t>(d.exp));
    len = drop >= len ? 0 : len - drop;
  }
  int64_t mag = 0;
  auto push = [&mag](int digit) {
    // The addition is skipped if the multiplication overflows; mag is then unusable, so callers
    // return at once.
    return !__builtin_mul_overflow(mag, 10, &mag) && !__builtin_add_overflow(mag, digit, &mag);
  };
  for (size_t i = 0; i < len; ++i) {
    if (!push(d.digits[i])) return std::nullopt;
  }
  for (int32_t i = 0; i < d.exp; ++i) {
    if (!push(0)) return std::nullopt;
  }
  return d.sign < 0 ? -mag : mag;
}

// Flips the sign of zeros and infinities too; only NaN keeps its sign.
Dec neg(const Dec& d) {
  Dec out = d;
  if (!out.is_nan()) out.sign = static_cast<int8_t>(-out.sign);
  return out;
}

}  // namespace morvalen_core::decimal
