// A signed integer of unbounded size: the one place the SQL side touches
// GMP. Exact numeric arithmetic, rounding and integer conversion build on it.
//
// Thread safety: a plain value; distinct objects may be used from any
// thread. Moving leaves the source holding zero.
#pragma once

#include <gmp.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvalen_pgplan::numeric {

class BigInt {
 public:
  BigInt() { mpz_init(v_); }
  BigInt(int64_t v);  // NOLINT: integers convert implicitly
  BigInt(const BigInt& o) { mpz_init_set(v_, o.v_); }
  BigInt(BigInt&& o) noexcept {
    mpz_init(v_);
    mpz_swap(v_, o.v_);
  }
  BigInt& operator=(const BigInt& o) {
    mpz_set(v_, o.v_);
    return *this;
  }
  BigInt& operator=(BigInt&& o) noexcept {
    mpz_swap(v_, o.v_);
    return *this;
  }
  ~BigInt() { mpz_clear(v_); }

  // The non-negative integer written by ASCII digits (leading zeros
  // allowed); nothing for an empty text or any other character.
  static std::optional<BigInt> from_digits(std::string_view digits);
  static BigInt from_i128(__int128 v);
  // 10 to the power n.
  static BigInt pow10(uint64_t n);

  // -1, 0 or 1.
  int sign() const { return mpz_sgn(v_); }
  bool is_zero() const { return sign() == 0; }
  BigInt abs() const;
  // The number of decimal digits of the magnitude (1 for zero).
  size_t digit_count() const;

  // Decimal digits with "-" in front of a negative value.
  std::string to_string() const;
  // Appends the decimal digits of the magnitude (no sign).
  void append_magnitude(std::string& out) const;
  // The value when it lies in the signed 128-bit range.
  std::optional<__int128> to_i128() const;

  BigInt& operator+=(const BigInt& o);
  BigInt& operator-=(const BigInt& o);
  BigInt& operator*=(const BigInt& o);
  // Multiplies by 10^n.
  BigInt& mul_pow10(uint64_t n);
  BigInt operator-() const;
  friend BigInt operator+(BigInt a, const BigInt& b) { return a += b; }
  friend BigInt operator-(BigInt a, const BigInt& b) { return a -= b; }
  friend BigInt operator*(BigInt a, const BigInt& b) { return a *= b; }

  // Quotient and remainder of the division truncated towards zero; the
  // divisor must not be zero.
  static void divide(const BigInt& n, const BigInt& d, BigInt& quotient, BigInt& remainder);

  friend bool operator==(const BigInt& a, const BigInt& b) { return mpz_cmp(a.v_, b.v_) == 0; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
    int c = mpz_cmp(a.v_, b.v_);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  mpz_t v_;
};

}  // namespace morvalen_pgplan::numeric
