// The unbounded integer over GMP.
#include "morvalen_pgplan/bigint.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace morvalen_pgplan::numeric {
namespace {

// Converts between GMP integers, decimal text and 128-bit integers, and does arithmetic on them.
// Reading picks one of three routes by digit count and writing one of three by limb count, so that
// short numbers skip GMP's general text conversion. The short routes work in groups of 19 digits,
// because a 64-bit limb holds any 19-digit number. The sign stays apart from the digits:
// from_digits takes bare digits, and append_magnitude writes none, so to_string puts the minus in
// front. The assertion backs the two-limb layout that from_i128_magnitude fills by hand.
static_assert(sizeof(mp_limb_t) == 8, "two limbs hold 128 bits");

// Entry n is 10^n. The table ends at 10^19 because 10^20 no longer fits 64 bits, so its size also
// serves as the exponent bound in mul_pow10 and the digit bound in digit_count.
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

// Values of up to this many limbs are written without mpz_get_str.
constexpr size_t kSmallLimbs = 8;

// Callers pass at most 19 characters already known to be digits. Nineteen nines still fit 64 bits,
// so nothing is checked here.
uint64_t read_chunk(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

}  // namespace

BigInt::BigInt(int64_t v) { mpz_init_set_si(v_, v); }

std::optional<BigInt> BigInt::from_digits(std::string_view digits) {
  return from_digits(digits, std::string_view());
}

// Reads the two views as one joined run, so "12" and "34" give 1234. Either may be empty but not
// both, and a sign, blank or point in either gives nullopt.
std::optional<BigInt> BigInt::from_digits(std::string_view high, std::string_view low) {
  const size_t n = high.size() + low.size();
  if (n == 0) return std::nullopt;
  if (n <= 38) {
    // Up to 38 digits fit 128 bits: one limb allocation, no GMP reading.
    unsigned __int128 v = 0;
    // The partial chunk lives outside the lambda, so a group of 19 can begin in high and end in
    // low.
    uint64_t chunk = 0;
    size_t in_chunk = 0;
    auto take = [&](std::string_view s) {
      for (char c : s) {
        // A character below '0' wraps to a huge unsigned value, so the single test d > 9 rejects
        // characters on both sides of the digits.
        const auto d = static_cast<uint64_t>(static_cast<unsigned char>(c) - '0');
        if (d > 9) return false;
        chunk = chunk * 10 + d;
        if (++in_chunk == 19) {
          v = v * kPow10[19] + chunk;
          chunk = 0;
          in_chunk = 0;
        }
      }
      return true;
    };
    if (!take(high) || !take(low)) return std::nullopt;
    // The leftover digits shift v by their own count: of 21 digits, 19 are already in v and the
    // last two are added after multiplying by 10^2.
    if (in_chunk > 0) v = v * kPow10[in_chunk] + chunk;
    return from_i128_magnitude(v, false);
  }
  auto valid = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!valid(high) || !valid(low)) return std::nullopt;
  std::string digits;
  digits.reserve(n);
  digits.append(high).append(low);
  BigInt out;
  if (n <= kChunkedLimit) {
    // A digit needs about 3.32 bits, so 3.402 per digit plus 64 spare bits reserves enough room
    // that the loop below need not grow the number step by step. For 400 digits that is 1424 bits.
    mpz_realloc2(out.v_, static_cast<mp_bitcnt_t>(n * 3402 / 1000 + 64));
    // The odd-sized group goes first so that each later group is exactly 19 digits and shares one
    // multiplier: 45 digits are read as 7, 19 and 19.
    size_t first = n % 19;
    if (first == 0) first = 19;
    mpz_set_ui(out.v_, read_chunk(std::string_view(digits).substr(0, first)));
    for (size_t i = first; i < n; i += 19) {
      mpz_mul_ui(out.v_, out.v_, kPow10[19]);
      mpz_add_ui(out.v_, out.v_, read_chunk(std::string_view(digits).substr(i, 19)));
    }
    return out;
  }
  // The check above matters here as well, since mpz_set_str would skip white space inside the text
  // instead of refusing it.
  mpz_set_str(out.v_, digits.c_str(), 10);
  return out;
}

BigInt BigInt::from_i128_magnitude(unsigned __int128 m, bool negative) {
  BigInt out;
  const uint64_t lo = static_cast<uint64_t>(m);
  const uint64_t hi = static_cast<uint64_t>(m >> 64);
  if (hi == 0) {
    mpz_set_ui(out.v_, lo);
  } else {
    mp_limb_t* limbs = mpz_limbs_write(out.v_, 2);
    limbs[0] = lo;
    limbs[1] = hi;
    // The limbs are written behind GMP's back; this call records how many are in use, and the
    // number must not be used before it.
    mpz_limbs_finish(out.v_, 2);
  }
  if (negative) mpz_neg(out.v_, out.v_);
  return out;
}

BigInt BigInt::from_i128(__int128 v) {
  bool negative = v < 0;
  // Negates in unsigned arithmetic because -2^127 has no positive counterpart in __int128; the
  // wrapped result is exactly 2^127.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
  return from_i128_magnitude(m, negative);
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
    uint64_t m = mpz_getlimbn(v_, 0);
    // Starts at one so that zero counts as one digit. A limb of 10^19 or more runs to the end of
    // the table and gives 20.
    size_t n = 1;
    while (n < kPow10.size() && m >= kPow10[n]) ++n;
    return n;
  }
  // mpz_sizeinbase may be one too large for base 10: compare with 10^(n-1).
  size_t n = mpz_sizeinbase(v_, 10);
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
  if (mpz_size(v_) <= kSmallLimbs) {
    // Small values: divide a copy of the limbs by 10^19 repeatedly and
    // write the remainders from the right, without GMP's temporaries.
    mp_limb_t limbs[kSmallLimbs];
    mp_size_t n = static_cast<mp_size_t>(mpz_size(v_));
    std::copy_n(mpz_limbs_read(v_), n, limbs);
    // Eight limbs hold at most 155 digits, so the 180 characters cannot run out.
    char buf[kSmallLimbs * 20 + 20];
    char* p = buf + sizeof buf;
    // Stops once the rest is below 10^19. Full groups keep their inner zeros while the last one
    // drops them: 5 * 10^19 + 7 writes eighteen zeros and a 7, then the 5 in front.
    while (n > 1 || limbs[0] >= kPow10[19]) {
      uint64_t part = mpn_divrem_1(limbs, 0, limbs, n, kPow10[19]);
      // One division by 10^19 empties at most the top limb, so a single test is enough. With one
      // limb left the loop runs only for 10^19 or more, whose quotient is not zero, so n stays at
      // least 1.
      if (limbs[n - 1] == 0) --n;
      for (int i = 0; i < 19; ++i) {
        *--p = static_cast<char>('0' + part % 10);
        part /= 10;
      }
    }
    uint64_t top = limbs[0];
    do {
      *--p = static_cast<char>('0' + top % 10);
      top /= 10;
    } while (top != 0);
    out.append(p, buf + sizeof buf);
    return;
  }
  size_t start = out.size();
  // mpz_get_str writes at most sizeinbase digits, a sign and a NUL.
  out.resize(start + mpz_sizeinbase(v_, 10) + 2);
  mpz_t m;
  // A read-only alias of the magnitude, so the sign is not written.
  mpz_roinit_n(m, mpz_limbs_read(v_), static_cast<mp_size_t>(mpz_size(v_)));
  mpz_get_str(out.data() + start, 10, m);
  // The size estimate may be one digit too high, so the string is cut at the NUL that GMP wrote.
  out.resize(start + std::char_traits<char>::length(out.data() + start));
}

std::optional<__int128> BigInt::to_i128() const {
  // Limits the value to two limbs, so the shifts below lose no bits.
  if (mpz_sizeinbase(v_, 2) > 128) return std::nullopt;
  unsigned __int128 m = 0;
  size_t limbs = mpz_size(v_);
  for (size_t i = limbs; i-- > 0;) {
    m = (m << 64) | static_cast<uint64_t>(mpz_getlimbn(v_, static_cast<mp_size_t>(i)));
  }
  constexpr unsigned __int128 kTop = static_cast<unsigned __int128>(1) << 127;
  if (sign() < 0) {
    // The range is lopsided: a magnitude of 2^127 is allowed with a minus sign and refused without
    // one.
    if (m > kTop) return std::nullopt;
    return static_cast<__int128>(-m);
  }
  if (m >= kTop) return std::nullopt;
  return static_cast<__int128>(m);
}

// GMP lets the result share storage with its operands, so x += x also works here and in the
// operators below.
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

// Rounds the quotient toward zero and gives the remainder the sign of n: -7 by 2 gives -3 and -1.
// The divisor must not be zero, and quotient and remainder must be two different objects.
void BigInt::divide(const BigInt& n, const BigInt& d, BigInt& quotient, BigInt& remainder) {
  mpz_tdiv_qr(quotient.v_, remainder.v_, n.v_, d.v_);
}

}  // namespace morvalen_pgplan::numeric
