// The unbounded integer: reading and writing digits across the sizes where
// different code paths take over, checked against GMP's own conversions.
#include "morvalen_pgplan/bigint.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace morvalen_pgplan::numeric {
namespace {

std::string gmp_text(const std::string& digits) {
  mpz_t v;
  mpz_init_set_str(v, digits.c_str(), 10);
  std::string out(mpz_sizeinbase(v, 10) + 2, '\0');
  mpz_get_str(out.data(), 10, v);
  out.resize(out.find('\0'));
  mpz_clear(v);
  return out;
}

TEST(BigInt, DigitsRoundTripAtEverySize) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> digit(0, 9);
  // 1 to 600 digits covers one and two limbs, the small-value writer, the
  // chunked reader and GMP's reader; some texts start with zeros.
  for (size_t n = 1; n <= 600; n += (n < 60 ? 1 : 37)) {
    for (int round = 0; round < 3; ++round) {
      std::string digits;
      for (size_t i = 0; i < n; ++i) digits += static_cast<char>('0' + digit(rng));
      if (round == 1) digits[0] = '9';
      if (round == 2) digits.assign(n, '9');
      auto v = BigInt::from_digits(digits);
      ASSERT_TRUE(v.has_value()) << digits;
      const std::string expected = gmp_text(digits);
      EXPECT_EQ(v->to_string(), expected) << n;
      EXPECT_EQ((-*v).to_string(), expected == "0" ? "0" : "-" + expected) << n;
      EXPECT_EQ(v->digit_count(), expected.size()) << n;
      // Split reading gives the same value.
      EXPECT_EQ(BigInt::from_digits(std::string_view(digits).substr(0, n / 2),
                                    std::string_view(digits).substr(n / 2)),
                *v)
          << n;
    }
  }
}

TEST(BigInt, RefusesNonDigits) {
  EXPECT_EQ(BigInt::from_digits(""), std::nullopt);
  EXPECT_EQ(BigInt::from_digits("12a"), std::nullopt);
  EXPECT_EQ(BigInt::from_digits("-1"), std::nullopt);
  EXPECT_EQ(BigInt::from_digits(std::string(50, '1') + "."), std::nullopt);
  EXPECT_EQ(BigInt::from_digits(std::string(500, '1') + " "), std::nullopt);
  EXPECT_EQ(BigInt::from_digits("12", "3"), BigInt(123));
}

TEST(BigInt, ArithmeticAndPowers) {
  BigInt a = *BigInt::from_digits("123456789012345678901234567890");
  EXPECT_EQ((a * a).to_string(), "15241578753238836750495351562536198787501905199875019052100");
  EXPECT_EQ((a - a - a).to_string(), "-123456789012345678901234567890");
  BigInt b(7);
  b.mul_pow10(25);
  EXPECT_EQ(b.to_string(), "70000000000000000000000000");
  EXPECT_EQ(BigInt::pow10(3), BigInt(1000));
  BigInt q, r;
  BigInt::divide(BigInt(-7), BigInt(2), q, r);
  EXPECT_EQ(q, BigInt(-3));
  EXPECT_EQ(r, BigInt(-1));
  EXPECT_EQ(BigInt(0).digit_count(), 1u);
  EXPECT_LT(BigInt(-5), BigInt(3));
}

}  // namespace
}  // namespace morvalen_pgplan::numeric
