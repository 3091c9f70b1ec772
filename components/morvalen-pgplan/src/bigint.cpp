// The unbounded integer over GMP.
#include "morvalen_pgplan/bigint.h"

#include <array>
#include <charconv>

namespace morvalen_pgplan::numeric {
namespace {

// Wraps a GMP integer held in v_ and moves it between decimal text, 128-bit integers and GMP's own
// form. Reading, digit counting and scaling share the table below, which covers each power of ten
// that fits 64 bits. Values of a single limb take short paths through that table or std::to_chars;
// larger ones go to GMP. Signs are handled apart from magnitudes: conversions work on the absolute
// value and add or check the sign separately.
constexpr std::array<uint64_t, 20> kPow10 = {1ULL,
                                             10ULL,
                                             100ULL,
                                             1000ULL,
                                             10000ULL,
                                             100000ULL,
                                             1000000ULL,
                                             10000000ULL,
                                             100000000ULL,
                                             1000000000ULL,
                                             10000000000ULL,
                                             100000000000ULL,
                                             1000000000000ULL,
                                             10000000000000ULL,
                                             100000000000000ULL,
                                             1000000000000000ULL,
                                             10000000000000000ULL,
                                             100000000000000000ULL,
                                             1000000000000000000ULL,
                                             10000000000000000000ULL};

// Digit runs up to this length are read 19 digits at a time, which avoids
// a NUL-terminated copy; longer ones go to GMP's sub-quadratic reader.
constexpr size_t kChunkedLimit = 400;

// Takes at most 19 digits: 10^19 - 1 still fits 64 bits, while a 20-digit run could wrap. The
// caller has already checked that each byte is a digit.
uint64_t read_chunk(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

}  // namespace

BigInt::BigInt(int64_t v) { mpz_init_set_si(v_, v); }

// Accepts plain digits only, so a sign, a space or empty text gives nullopt; leading zeros are
// fine.
std::optional<BigInt> BigInt::from_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  BigInt out;
  if (digits.size() <= kChunkedLimit) {
    // The odd-sized chunk comes first so that each later one is exactly 19 digits and can be
    // joined by multiplying by 10^19. 45 digits split as 7, 19, 19; 38 leave remainder 0, which
    // becomes a first chunk of 19.
    size_t first = digits.size() % 19;
    if (first == 0) first = 19;
    mpz_set_ui(out.v_, read_chunk(digits.substr(0, first)));
    for (size_t i = first; i < digits.size(); i += 19) {
      mpz_mul_ui(out.v_, out.v_, kPow10[19]);
      mpz_add_ui(out.v_, out.v_, read_chunk(digits.substr(i, 19)));
    }
    return out;
  }
  std::string copy(digits);
  mpz_set_str(out.v_, copy.c_str(), 10);
  return out;
}

BigInt BigInt::from_i128(__int128 v) {
  bool negative = v < 0;
  // Negating after the cast to unsigned keeps the minimum, -2^127, defined: its magnitude 2^127
  // has no signed 128-bit form.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
  BigInt out;
  mpz_set_ui(out.v_, static_cast<uint64_t>(m >> 64));
  mpz_mul_2exp(out.v_, out.v_, 64);
  mpz_add_ui(out.v_, out.v_, static_cast<uint64_t>(m));
  if (negative) mpz_neg(out.v_, out.v_);
  return out;
}

BigInt BigInt::pow10(uint64_t n) {
  BigInt out;
  mpz_ui_pow_ui(out.v_, 10, n);
  return out;
}

BigInt BigInt::abs() const {
  BigInt out;
  mpz_abs(out.v_, v_);
  return out;
}

size_t BigInt::digit_count() const {
  if (mpz_size(v_) <= 1) {
    // Zero has no limbs and reads as 0 here, which counts as one digit. For 1000 the loop passes
    // 10, 100 and 1000 and stops at n = 4.
    uint64_t m = mpz_getlimbn(v_, 0);
    size_t n = 1;
    while (n < kPow10.size() && m >= kPow10[n]) ++n;
    return n;
  }
  // mpz_sizeinbase may be one too large for base 10: compare with 10^(n-1).
  size_t n = mpz_sizeinbase(v_, 10);
  // 10^(n-1) is the smallest number of n digits, so a smaller magnitude means the estimate was one
  // too high.
  BigInt low = pow10(n - 1);
  return mpz_cmpabs(v_, low.v_) >= 0 ? n : n - 1;
}

std::string BigInt::to_string() const {
  std::string out;
  if (sign() < 0) out += '-';
  append_magnitude(out);
  return out;
}

void BigInt::append_magnitude(std::string& out) const {
  if (mpz_size(v_) <= 1) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(mpz_getlimbn(v_, 0)));
    out.append(buf, r.ptr);
    return;
  }
  // The string may already hold text, such as the minus sign from to_string, so digits are written
  // after it and the final resize cuts at the NUL.
  size_t start = out.size();
  // mpz_get_str writes at most sizeinbase digits, a sign and a NUL.
  out.resize(start + mpz_sizeinbase(v_, 10) + 2);
  mpz_t m;
  // A read-only alias of the magnitude, so the sign is not written.
  mpz_roinit_n(m, mpz_limbs_read(v_), static_cast<mp_size_t>(mpz_size(v_)));
  mpz_get_str(out.data() + start, 10, m);
  out.resize(start + std::char_traits<char>::length(out.data() + start));
}

std::optional<__int128> BigInt::to_i128() const {
  if (mpz_sizeinbase(v_, 2) > 128) return std::nullopt;
  unsigned __int128 m = 0;
  size_t limbs = mpz_size(v_);
  for (size_t i = limbs; i-- > 0;) {
    m = (m << 64) | static_cast<uint64_t>(mpz_getlimbn(v_, static_cast<mp_size_t>(i)));
  }
  constexpr unsigned __int128 kTop = static_cast<unsigned __int128>(1) << 127;
  if (sign() < 0) {
    if (m > kTop) return std::nullopt;
    // Unsigned negation wraps modulo 2^128, so a magnitude of exactly 2^127 becomes the minimum
    // value; the same magnitude with a positive sign is refused below.
    return static_cast<__int128>(-m);
  }
  if (m >= kTop) return std::nullopt;
  return static_cast<__int128>(m);
}

BigInt& BigInt::operator+=(const BigInt& o) {
  mpz_add(v_, v_, o.v_);
  return *this;
}

BigInt& BigInt::operator-=(const BigInt& o) {
  mpz_sub(v_, v_, o.v_);
  return *this;
}

BigInt& BigInt::operator*=(const BigInt& o) {
  mpz_mul(v_, v_, o.v_);
  return *this;
}

BigInt& BigInt::mul_pow10(uint64_t n) {
  // Zero stays zero at any scale, so no large power is built for it.
  if (n == 0 || is_zero()) return *this;
  if (n < kPow10.size()) {
    mpz_mul_ui(v_, v_, kPow10[n]);
  } else {
    mpz_t p;
    mpz_init(p);
    mpz_ui_pow_ui(p, 10, n);
    mpz_mul(v_, v_, p);
    mpz_clear(p);
  }
  return *this;
}

BigInt BigInt::operator-() const {
  BigInt out;
  mpz_neg(out.v_, v_);
  return out;
}

// Truncates towards zero, and the remainder takes the sign of n: -7 by 2 gives -3 and -1. The
// divisor must not be zero, and quotient and remainder must be different objects.
void BigInt::divide(const BigInt& n, const BigInt& d, BigInt& quotient, BigInt& remainder) {
  mpz_tdiv_qr(quotient.v_, remainder.v_, n.v_, d.v_);
}

}  // namespace morvalen_pgplan::numeric
