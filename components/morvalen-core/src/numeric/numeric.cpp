/*
 * Brings integers, doubles, Decimal128 values and decimal text to one exact form, a sign and a
 * string of digit values (0 to 9, not characters) times a power of ten. Finite nonzero values end
 * in normalised or from_magnitude, which both strip trailing zeros, so equal numbers get equal
 * digits and exponents; eq and cmp depend on that. fast_cmp settles integer and double pairs
 * without building digits and returns nullopt where it can't give an exact answer. The last
 * functions render doubles as text.
 */
#include "morvalen_core/numeric.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace morvalen_core::numeric {

namespace {

using Kind = NumVal::Kind;

// Integers up to this magnitude convert to double exactly; 2^53 + 1 is the first that does not and
// rounds to 2^53.
constexpr int64_t kMaxExactInt = int64_t{1} << 53;
// Decimal128: exponent bias and the largest canonical coefficient.
constexpr int64_t kDecimalExponentBias = 6176;
// C++ has no 128-bit literals, so the 34 nines are joined from 18 nines shifted by 10^16 and 16
// more nines.
constexpr unsigned __int128 kMaxDecimalCoefficient =
    static_cast<unsigned __int128>(999999999999999999ULL) * 10000000000000000ULL +
    9999999999999999ULL;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // Overflow needs two operands of the same sign, so the sign of b alone tells which end was
    // passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Moves trailing zero digits into the exponent and drops leading ones;
// no digit left means zero.
NumVal normalised(int8_t sign, std::string digits, int64_t exp) {
  size_t first = 0;
  while (first < digits.size() && digits[first] == 0) ++first;
  if (first == digits.size()) return NumVal::zero();
  // The backward scan needs no bounds check: a nonzero digit is known to exist by now.
  size_t last = digits.size();
  while (digits[last - 1] == 0) --last;
  // Each dropped trailing zero is one power of ten: digits 1,2,0,0 with exponent 0 become 1,2 with
  // exponent 2.
  exp = saturating_add(exp, static_cast<int64_t>(digits.size() - last));
  // The tail must go first, because last indexes the string before its front is erased.
  digits.resize(last);
  digits.erase(0, first);
  return NumVal{.kind = Kind::kFinite, .sign = sign, .digits = std::move(digits), .exp = exp};
}

// The magnitude must be nonzero, or the loop that strips trailing zeros would never end. Digits
// come out lowest first and are reversed into the result. It is a template so that the 64-bit and
// 128-bit paths share one body.
template <typename U>
NumVal from_magnitude(int8_t sign, U magnitude, int64_t exp) {
  // The largest unsigned 128-bit value has 39 digits.
  char buf[40];
  int n = 0;
  while (magnitude % 10 == 0) {
    magnitude /= 10;
    exp = saturating_add(exp, 1);
  }
  while (magnitude != 0) {
    buf[n++] = static_cast<char>(magnitude % 10);
    magnitude /= 10;
  }
  std::string digits(n, '\0');
  for (int i = 0; i < n; ++i) digits[i] = buf[n - 1 - i];
  return NumVal{.kind = Kind::kFinite, .sign = sign, .digits = std::move(digits), .exp = exp};
}

NumVal from_unsigned(int8_t sign, unsigned __int128 magnitude, int64_t exp) {
  if (magnitude == 0) return NumVal::zero();
  // 64-bit division is much cheaper than 128-bit division.
  if (magnitude <= std::numeric_limits<uint64_t>::max()) {
    return from_magnitude(sign, static_cast<uint64_t>(magnitude), exp);
  }
  return from_magnitude(sign, magnitude, exp);
}

// Reads the BID fields directly; the result is the one the Decimal128's
// text form would give, without rendering it.
NumVal from_decimal128(const Decimal128& d) {
  const uint64_t high = d.high;
  const int8_t sign = (high >> 63) != 0 ? -1 : 1;
  // Both bits below the sign set mark the special forms, which must be sorted out before the
  // ordinary exponent and coefficient fields are read.
  if (((high >> 61) & 3) == 3) {
    const uint64_t special = (high >> 58) & 0x1F;
    if (special == 0x1F) return NumVal::nan();
    if (special == 0x1E) return NumVal::inf(sign);
    // A coefficient in this form always exceeds 34 digits: non-canonical,
    // so its value is zero.
    return NumVal::zero();
  }
  // The exponent is the 14 bits below the sign, the coefficient the remaining 49 bits and the low
  // word. A biased exponent of 6174 with coefficient 150 means 150 × 10^-2 and ends as digits 1,5
  // with exponent -1.
  const int64_t exponent = static_cast<int64_t>((high >> 49) & 0x3FFF) - kDecimalExponentBias;
  const unsigned __int128 coefficient =
      (static_cast<unsigned __int128>(high & 0x1FFFFFFFFFFFFULL) << 64) | d.low;
  if (coefficient > kMaxDecimalCoefficient) return NumVal::zero();
  return from_unsigned(sign, coefficient, exponent);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// An optional sign and at least one decimal digit, within int64.
std::optional<int64_t> parse_exponent(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  // Without this check "+-5" would pass, as from_chars accepts the minus left after the plus is
  // skipped.
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  int64_t v = 0;
  // from_chars takes a leading minus but not a plus, so only the plus is stepped over.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The needle must be given in lower case: only the haystack is folded, by setting bit 0x20, which
// turns 'N' into 'n'.
bool contains_ci(std::string_view hay, std::string_view needle) {
  if (hay.size() < needle.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && (hay[i + j] | 0x20) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

// Comparing 0 with an ordering swaps less and greater; equal stays equal and, in the partial
// version, unordered stays unordered.
std::strong_ordering reverse(std::strong_ordering o) { return 0 <=> o; }
std::partial_ordering reverse(std::partial_ordering o) { return 0 <=> o; }

enum class NumKind { kInt, kDouble, kOther };

// Sets only the output that matches the returned kind. Decimal128 and bool count as kOther.
NumKind num_kind(const BsonValue& v, int64_t& i, double& d) {
  if (const auto* p = v.get_if<int32_t>()) {
    i = *p;
    return NumKind::kInt;
  }
  if (const auto* p = v.get_if<int64_t>()) {
    i = *p;
    return NumKind::kInt;
  }
  if (const auto* p = v.get_if<double>()) {
    d = *p;
    return NumKind::kDouble;
  }
  return NumKind::kOther;
}

// Order of an integer against a double. Within 2^53 the integer converts
// to a double exactly, so the IEEE comparison is the exact one: it agrees
// with comparing the integer to the double's truncation and then the sign of
// its fraction, and a NaN gives unordered.
std::optional<std::partial_ordering> int_vs_double(int64_t i, double d) {
  if (i < -kMaxExactInt || i > kMaxExactInt) return std::nullopt;
  return static_cast<double>(i) <=> d;
}

}  // namespace

namespace detail {

// Expects a finite value, since the scan looks for the 'e' of the scientific form. The sign is
// dropped and the digits stay characters; from_f64 puts both right. 1.5e-07 gives "15" with exp10
// -7, the exponent of the leading digit.
ShortestDigits shortest_digits(double d) {
  ShortestDigits out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  // The form is d[.ddd]e(+|-)XX.
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') out.digits[out.len++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  out.exp10 = exp;
  return out;
}

}  // namespace detail

NumVal from_int(__int128 i) {
  if (i == 0) return NumVal::zero();
  const bool negative = i < 0;
  // Negating in unsigned arithmetic also works for the smallest __int128, whose positive
  // counterpart does not fit the signed type.
  const unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(i)
               : static_cast<unsigned __int128>(i);
  return from_unsigned(negative ? -1 : 1, magnitude, 0);
}

NumVal from_f64(double d) {
  if (std::isnan(d)) return NumVal::nan();
  if (std::isinf(d)) return NumVal::inf(d < 0 ? -1 : 1);
  if (d == 0) return NumVal::zero();
  // An integral double within 2^53 is its own shortest round-trip rendering.
  if (std::fabs(d) <= static_cast<double>(kMaxExactInt) && std::trunc(d) == d) {
    return from_int(static_cast<int64_t>(d));
  }
  const auto sd = detail::shortest_digits(d);
  std::string digits(sd.digits, sd.len);
  for (char& c : digits) c = static_cast<char>(c - '0');
  // exp10 belongs to the first digit, while NumVal counts from the last, len - 1 places lower:
  // 0.15 has digits 1,5 and exp10 -1, so the exponent is -2.
  return normalised(std::signbit(d) ? -1 : 1, std::move(digits), sd.exp10 - (sd.len - 1));
}

NumVal from_decimal_str(std::string_view text) {
  if (contains_ci(text, "nan")) return NumVal::nan();
  if (contains_ci(text, "inf")) {
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    return NumVal::inf(i < text.size() && text[i] == '-' ? -1 : 1);
  }
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  int8_t sign = 1;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  int64_t exp = 0;
  std::string_view mantissa = text;
  if (size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    exp = parse_exponent(text.substr(e + 1)).value_or(0);
    mantissa = text.substr(0, e);
  }
  int64_t fraction_len = 0;
  if (size_t dot = mantissa.find('.'); dot != std::string_view::npos) {
    fraction_len = static_cast<int64_t>(mantissa.size() - dot - 1);
  }
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c >= '0' && c <= '9') digits.push_back(static_cast<char>(c - '0'));
  }
  // Digits after the point lower the exponent: "12.50e3" gives 1250 with exponent 3 - 2 = 1,
  // normalised to 125 with exponent 2.
  return normalised(sign, std::move(digits), saturating_add(exp, -fraction_len));
}

// Returns nullopt for every type but the four numeric ones, so a bool is not a number here.
std::optional<NumVal> classify(const BsonValue& v) {
  if (const auto* p = v.get_if<double>()) return from_f64(*p);
  if (const auto* p = v.get_if<int32_t>()) return from_int(*p);
  if (const auto* p = v.get_if<int64_t>()) return from_int(*p);
  if (const auto* p = v.get_if<Decimal128>()) return from_decimal128(*p);
  return std::nullopt;
}

// NaN is ruled out first because it equals nothing, itself included. For the rest, comparing
// members is enough as long as both sides are in the stripped form.
bool eq(const NumVal& a, const NumVal& b) {
  if (a.kind == Kind::kNaN || b.kind == Kind::kNaN) return false;
  return a == b;
}

// Both digit strings must be free of leading and trailing zeros. Size plus exponent locates the
// leading digit: 120 is 1,2 with exponent 1 and gives 3, while 99.5 gives 3 - 1 = 2 and is
// smaller. The sums are 128 bits wide because exponents can sit at the int64 limits.
std::strong_ordering cmp_magnitude(std::string_view digits_a, int64_t exp_a,
                                   std::string_view digits_b, int64_t exp_b) {
  const __int128 lead_a = static_cast<__int128>(digits_a.size()) + exp_a;
  const __int128 lead_b = static_cast<__int128>(digits_b.size()) + exp_b;
  if (lead_a != lead_b) return lead_a <=> lead_b;
  const size_t common = std::min(digits_a.size(), digits_b.size());
  if (int c = std::memcmp(digits_a.data(), digits_b.data(), common); c != 0) return c <=> 0;
  // With one a prefix of the other, the longer is larger, since its extra digits end in a nonzero
  // one: 1.25 is above 1.2.
  return digits_a.size() <=> digits_b.size();
}

std::partial_ordering cmp(const NumVal& a, const NumVal& b) {
  if (a.kind == Kind::kNaN || b.kind == Kind::kNaN) return std::partial_ordering::unordered;
  // Every non-NaN value maps to a sign class: -1 for negative, 0 for zero,
  // +1 for positive; infinities sit beyond every finite value of their sign.
  auto sign_of = [](const NumVal& v) -> int { return v.kind == Kind::kZero ? 0 : v.sign; };
  const int sa = sign_of(a), sb = sign_of(b);
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::partial_ordering::equivalent;
  const int inf_a = a.kind == Kind::kInf, inf_b = b.kind == Kind::kInf;
  // An infinity counts as 1 against 0 for a finite value, and two infinities of the same sign are
  // equal.
  const std::strong_ordering m =
      (inf_a || inf_b) ? inf_a <=> inf_b : cmp_magnitude(a.digits, a.exp, b.digits, b.exp);
  // Among negatives the larger magnitude is the smaller number: -5 is less than -3.
  return sa > 0 ? std::partial_ordering(m) : std::partial_ordering(reverse(m));
}

// nullopt means no fast answer, which differs from unordered, the answer for a NaN. It comes back
// for types other than int and double, and for an integer beyond 2^53 against a double.
std::optional<std::partial_ordering> fast_cmp(const BsonValue& a, const BsonValue& b) {
  int64_t ia = 0, ib = 0;
  double da = 0, db = 0;
  const NumKind ka = num_kind(a, ia, da);
  if (ka == NumKind::kOther) return std::nullopt;
  const NumKind kb = num_kind(b, ib, db);
  if (kb == NumKind::kOther) return std::nullopt;
  if (ka == NumKind::kInt && kb == NumKind::kInt) return ia <=> ib;
  if (ka == NumKind::kDouble && kb == NumKind::kDouble) return da <=> db;
  if (ka == NumKind::kInt) return int_vs_double(ia, db);
  auto r = int_vs_double(ib, da);
  if (!r) return std::nullopt;
  // The operands were swapped to put the integer first, so the result is turned back.
  return reverse(*r);
}

std::optional<std::partial_ordering> fast_cmp_numberish(const BsonValue& a, const BsonValue& b) {
  const bool* ba = a.get_if<bool>();
  const bool* bb = b.get_if<bool>();
  if (ba == nullptr && bb == nullptr) return fast_cmp(a, b);
  // A bool is replaced by an int32 of 0 or 1; the placeholder built for a non-bool operand is
  // never compared.
  const BsonValue ca = ba ? BsonValue(int32_t{*ba ? 1 : 0}) : BsonValue();
  const BsonValue cb = bb ? BsonValue(int32_t{*bb ? 1 : 0}) : BsonValue();
  return fast_cmp(ba ? ca : a, bb ? cb : b);
}

std::optional<__int128> as_int_like(const BsonValue& v) {
  if (const auto* p = v.get_if<int32_t>()) return *p;
  if (const auto* p = v.get_if<int64_t>()) return *p;
  if (const auto* p = v.get_if<bool>()) return *p ? 1 : 0;
  return std::nullopt;
}

std::optional<double> as_float_like(const BsonValue& v) {
  if (const auto* p = v.get_if<double>()) return *p;
  if (const auto* p = v.get_if<int32_t>()) return static_cast<double>(*p);
  if (const auto* p = v.get_if<int64_t>()) return static_cast<double>(*p);
  if (const auto* p = v.get_if<bool>()) return *p ? 1.0 : 0.0;
  return std::nullopt;
}

// ---------------------------------------------------------------------------

std::string strip_trailing_zeros(std::string_view text) {
  // Only zeros after a point carry no value: "100" stays whole, "1.500" becomes "1.5" and "2.00"
  // loses its point too.
  if (text.find('.') == std::string_view::npos) return std::string(text);
  while (!text.empty() && text.back() == '0') text.remove_suffix(1);
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return std::string(text);
}

std::string format_double_precision(int32_t n, double x) {
  // A double's exact decimal expansion has at most 767 significant digits,
  // so a larger precision only adds zeros that the general format strips.
  if (n > 800) n = 800;
  // Room for the 800 digits at most, plus sign, point, leading zeros and exponent.
  char buf[1024];
  const int len = std::snprintf(buf, sizeof buf, "%.*g", static_cast<int>(n), x);
  return std::string(buf, len > 0 ? static_cast<size_t>(len) : 0);
}

namespace {
// Returns nullptr for a finite value, which tells the callers to go on and format it.
const char* non_finite_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return nullptr;
}
}  // namespace

std::string format_double_g(double x) {
  if (const char* t = non_finite_text(x)) return t;
  return format_double_precision(6, x);
}

std::string format_double_spec(double x) {
  if (const char* t = non_finite_text(x)) return t;
  std::string s = format_double_precision(16, x);
  // Keeps a whole number recognisable as a double: 3 becomes "3.0", while "1e+20" already shows
  // it.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace morvalen_core::numeric
