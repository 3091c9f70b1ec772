// Decimal128 text codec over the binary integer decimal (BID) layout.
//
// Bit layout of the 128 bits (high word first):
//   bit 127         sign
//   bits 126..125   11 selects the second form below, anything else the first
//   first form:     bits 126..113 biased exponent, bits 112..0 coefficient
//   second form:    bits 124..111 biased exponent, coefficient 0b100 followed
//                   by bits 110..0 (always above 10^34 - 1, so non-canonical)
//   bits 126..122 = 11110 is an infinity, 11111 a NaN (bit 121: signalling).
// A coefficient above 10^34 - 1 is non-canonical and reads as zero.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_core/decimal_digits.h"

namespace morvalen_core {

size_t coefficient_digits_reversed(unsigned __int128 c, char* out) {
  size_t n = 0;
  // Nineteen digits at a time by one 128-bit division, then in 64 bits: a
  // 128-bit division per digit costs several times a whole 64-bit pass.
  constexpr uint64_t kNineteenDigits = 10000000000000000000ULL;
  while ((c >> 64) != 0) {
    auto low = static_cast<uint64_t>(c % kNineteenDigits);
    c /= kNineteenDigits;
    for (int i = 0; i < 19; ++i, low /= 10) out[n++] = static_cast<char>('0' + low % 10);
  }
  for (auto v = static_cast<uint64_t>(c); v != 0; v /= 10)
    out[n++] = static_cast<char>('0' + v % 10);
  return n;
}

namespace {

using u128 = unsigned __int128;

constexpr int kMaxDigits = 34;
constexpr int64_t kExponentBias = 6176;
constexpr int64_t kMinExponent = -6176;
constexpr int64_t kMaxExponent = 6111;
// Parsed exponents saturate here: any magnitude this large is far out of
// range, and saturating keeps the arithmetic below free of overflow.
constexpr int64_t kExponentCap = 1'000'000'000'000'000;

constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr uint64_t kInfinityBits = uint64_t{0x78} << 56;
constexpr uint64_t kNaNBits = uint64_t{0x7C} << 56;
constexpr uint64_t kCoefficientHighMask = (uint64_t{1} << 49) - 1;

constexpr u128 pow10(int n) {
  u128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}
constexpr u128 kMaxCoefficient = pow10(kMaxDigits) - 1;

// The five bits after the sign tell specials apart.
uint32_t combination_top(uint64_t high) { return static_cast<uint32_t>((high >> 58) & 0x1F); }

struct Finite {
  bool negative = false;
  int64_t exponent = 0;
  u128 coefficient = 0;
};

Finite decode_finite(const Decimal128& d) {
  Finite f;
  f.negative = (d.high & kSignBit) != 0;
  if (((d.high >> 61) & 3) == 3) {
    f.exponent = static_cast<int64_t>((d.high >> 47) & 0x3FFF) - kExponentBias;
    f.coefficient = 0;
  } else {
    f.exponent = static_cast<int64_t>((d.high >> 49) & 0x3FFF) - kExponentBias;
    f.coefficient = (static_cast<u128>(d.high & kCoefficientHighMask) << 64) | d.low;
    if (f.coefficient > kMaxCoefficient) f.coefficient = 0;
  }
  return f;
}

// `coefficient` must be at most 10^34 - 1 and `exponent` within range.
Decimal128 encode_finite(bool negative, int64_t exponent, u128 coefficient) {
  Decimal128 d;
  const auto biased = static_cast<uint64_t>(exponent + kExponentBias);
  d.high = (negative ? kSignBit : 0) | (biased << 49) | static_cast<uint64_t>(coefficient >> 64);
  d.low = static_cast<uint64_t>(coefficient);
  return d;
}

Decimal128 special(uint64_t bits, bool negative) {
  Decimal128 d;
  d.high = bits | (negative ? kSignBit : 0);
  return d;
}

std::string coefficient_digits(u128 c) {
  if (c == 0) return "0";
  char buf[40];
  const size_t n = coefficient_digits_reversed(c, buf);
  std::string out(buf, n);
  std::reverse(out.begin(), out.end());
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool Decimal128::is_nan() const { return combination_top(high) == 0x1F; }
bool Decimal128::is_infinite() const { return combination_top(high) == 0x1E; }
bool Decimal128::is_negative() const { return (high & kSignBit) != 0; }

std::string Decimal128::to_string() const {
  // A NaN's sign and payload are not part of its text.
  if (is_nan()) return "NaN";
  if (is_infinite()) return is_negative() ? "-Infinity" : "Infinity";

  const Finite f = decode_finite(*this);
  const std::string digits = coefficient_digits(f.coefficient);
  const auto n = static_cast<int64_t>(digits.size());
  const int64_t e = f.exponent;
  const int64_t adjusted = e + n - 1;

  std::string out;
  out.reserve(digits.size() + 16);
  if (f.negative) out += '-';
  if (e <= 0 && adjusted >= -6) {
    if (e == 0) {
      out += digits;
    } else if (n + e <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-(n + e)), '0');
      out += digits;
    } else {
      const auto point = static_cast<size_t>(n + e);
      out.append(digits, 0, point);
      out += '.';
      out.append(digits, point);
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'E';
    out += adjusted >= 0 ? '+' : '-';
    out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
  }
  return out;
}

std::optional<Decimal128> Decimal128::from_string(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A NaN keeps the sign it was written with, though its text never shows it.
  if (equals_ignoring_case(text, "nan")) return special(kNaNBits, negative);
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return special(kInfinityBits, negative);
  }

  // Mantissa: digits, optionally a point and more digits; at least one digit.
  size_t i = 0;
  const size_t int_begin = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  const std::string_view int_part = text.substr(int_begin, i - int_begin);
  std::string_view frac_part;
  if (i < text.size() && text[i] == '.') {
    const size_t frac_begin = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    frac_part = text.substr(frac_begin, i - frac_begin);
  }
  if (int_part.empty() && frac_part.empty()) return std::nullopt;

  // Exponent: "e" or "E", an optional sign, at least one digit, then the end.
  int64_t exponent = 0;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    const size_t exp_begin = i;
    while (i < text.size() && is_digit(text[i])) {
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > kExponentCap) exponent = kExponentCap;
      ++i;
    }
    if (i == exp_begin || i != text.size()) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }

  // The significant digits run from the first nonzero digit of the mantissa
  // to its end; the fraction digits lower the exponent.
  std::string digits;
  digits.reserve(int_part.size() + frac_part.size());
  for (std::string_view part : {int_part, frac_part}) {
    for (char c : part) {
      if (digits.empty() && c == '0') continue;
      digits += c;
    }
  }
  exponent -= static_cast<int64_t>(frac_part.size());

  if (digits.empty()) {
    // Zero has no digits to lose: any exponent clamps into range exactly.
    if (exponent < kMinExponent) exponent = kMinExponent;
    if (exponent > kMaxExponent) exponent = kMaxExponent;
    return encode_finite(negative, exponent, 0);
  }

  auto len = static_cast<int64_t>(digits.size());
  int64_t trailing_zeros = 0;
  while (trailing_zeros < len && digits[static_cast<size_t>(len - trailing_zeros - 1)] == '0') {
    ++trailing_zeros;
  }
  // Digits beyond the 34th, and digits below the smallest exponent, may be
  // dropped only when they are zeros; anything else would need rounding.
  if (len > kMaxDigits) {
    const int64_t drop = len - kMaxDigits;
    if (drop > trailing_zeros) return std::nullopt;
    len -= drop;
    trailing_zeros -= drop;
    exponent += drop;
  }
  if (exponent < kMinExponent) {
    const int64_t drop = kMinExponent - exponent;
    if (drop > trailing_zeros) return std::nullopt;
    len -= drop;
    exponent = kMinExponent;
  }
  // A large exponent clamps by padding the coefficient with zeros, while the
  // coefficient still fits in 34 digits.
  int64_t pad = 0;
  if (exponent > kMaxExponent) {
    pad = exponent - kMaxExponent;
    if (len + pad > kMaxDigits) return std::nullopt;
    exponent = kMaxExponent;
  }

  u128 coefficient = 0;
  for (int64_t k = 0; k < len; ++k) {
    coefficient = coefficient * 10 + static_cast<u128>(digits[static_cast<size_t>(k)] - '0');
  }
  coefficient *= pow10(static_cast<int>(pad));
  return encode_finite(negative, exponent, coefficient);
}

}  // namespace morvalen_core
