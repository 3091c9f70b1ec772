// Canonical numbers: classification, comparison, hashing and the general
// renderings of doubles.
#include "morvalen_core/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace morvalen_core::numeric {
namespace {

// Pins down the canonical form that numbers are reduced to before they are compared or hashed: a
// kind, a sign, decimal digits without trailing zeros, and a power of ten. classify and
// from_decimal_str build that form from stored values and from text, and eq, cmp and the hash then
// work on it. fast_cmp tries to order two values directly and answers nullopt when the canonical
// form has to decide. The remaining tests fix how doubles are written as text.
BsonValue dec(std::string_view text) {
  auto d = Decimal128::from_string(text);
  EXPECT_TRUE(d.has_value()) << text;
  return BsonValue(d.value_or(Decimal128{}));
}

// Builds the expected value field by field and normalizes nothing, so callers must pass digits
// that are already canonical. For example, -1200 is written finite(-1, "12", 2), not finite(-1,
// "1200", 0).
NumVal finite(int8_t sign, std::string_view digit_chars, int64_t exp) {
  NumVal v;
  v.kind = NumVal::Kind::kFinite;
  v.sign = sign;
  // Digits are stored as the values 0 to 9, not as characters; the hash test relies on this when
  // it expects the bytes 01 02 for "12".
  for (char c : digit_chars) v.digits.push_back(static_cast<char>(c - '0'));
  v.exp = exp;
  return v;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumVal, OneIsOneInEveryKindAndHashesAlike) {
  const NumVal one = finite(1, "1", 0);
  // The decimal carries coefficient 100 and exponent -2; dropping its two trailing zeros raises
  // the exponent to 0, which gives the same form as the integers.
  const std::vector<BsonValue> ones = {int32_t{1}, int64_t{1}, 1.0, dec("1.00")};
  for (const auto& v : ones) {
    auto n = classify(v);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, one);
    EXPECT_TRUE(eq(*n, one));
    // Equal values must hash alike, or the set below would keep the same number more than once.
    EXPECT_EQ(NumValHash{}(*n), NumValHash{}(one));
  }
  std::unordered_set<NumVal, NumValHash> set;
  for (const auto& v : ones) set.insert(*classify(v));
  EXPECT_EQ(set.size(), 1u);
}

TEST(NumVal, ClassifiesEachKind) {
  struct Case {
    BsonValue value;
    NumVal expected;
  };
  // 2^60 is 1152921504606846976, but a double is taken by its shortest round-trip digits, hence
  // 1152921504606847 with exponent 3. The magnitude of the smallest int64_t does not fit in an
  // int64_t, so that case catches a plain negation. Every zero, whatever its sign or exponent,
  // becomes the one zero value.
  const Case cases[] = {
      {0.1, finite(1, "1", -1)},
      {1e300, finite(1, "1", 300)},
      {std::ldexp(1.0, 60), finite(1, "1152921504606847", 3)},
      {-2.5, finite(-1, "25", -1)},
      {-0.0, NumVal::zero()},
      {kNaN, NumVal::nan()},
      {-kInf, NumVal::inf(-1)},
      {int64_t{-1200}, finite(-1, "12", 2)},
      {std::numeric_limits<int64_t>::min(), finite(-1, "9223372036854775808", 0)},
      {dec("1E+2"), finite(1, "1", 2)},
      {dec("-0"), NumVal::zero()},
      {dec("0E-6000"), NumVal::zero()},
      {dec("-1.2300E-10"), finite(-1, "123", -12)},
      {dec("NaN"), NumVal::nan()},
      {dec("-Infinity"), NumVal::inf(-1)},
      {dec("9999999999999999999999999999999999E+6111"),
       finite(1, "9999999999999999999999999999999999", 6111)},
  };
  for (const auto& c : cases) {
    auto n = classify(c.value);
    ASSERT_TRUE(n.has_value()) << debug_string(c.value);
    // This == must hold for two NaNs, unlike eq, which follows numeric rules and reports them as
    // unequal.
    EXPECT_EQ(*n, c.expected) << debug_string(c.value);
  }
  // Booleans and strings have no canonical number, even when the string reads as one.
  EXPECT_FALSE(classify(BsonValue(true)).has_value());
  EXPECT_FALSE(classify(BsonValue("1")).has_value());
}

// The BID fields are read directly; they must agree with the text form.
TEST(NumVal, DecimalFieldsAgreeWithTheirText) {
  for (const char* text :
       {"1.00", "-0.000", "123456789012345678901234567890.1234", "1E-6176",
        "-9.999999999999999999999999999999999E+6144", "5E+3", "NaN", "Infinity"}) {
    // One value takes two routes: classify reads the stored bits, while to_string and
    // from_decimal_str go through text. Both must end in the same form, including at the exponent
    // limits.
    const BsonValue v = dec(text);
    EXPECT_EQ(*classify(v), from_decimal_str(v.as_decimal().to_string())) << text;
  }
  // A coefficient beyond 34 digits is not canonical and reads as zero.
  Decimal128 big;
  big.high = 0x3040000000000000ULL | 0x1ED09BEAD87C0ULL;  // coefficient 10^34
  big.low = 0x378D8E6400000000ULL;
  EXPECT_EQ(*classify(BsonValue(big)), NumVal::zero());
}

TEST(NumVal, FromDecimalStrReadsLeniently) {
  struct Case {
    const char* text;
    NumVal expected;
  };
  // In the first case four fraction digits turn exponent 3 into -1, then the two trailing zeros
  // raise it to 1, giving -123 x 10^1. An exponent too large for int64_t counts as 0, like an
  // unreadable one. In the last case the fraction digit would push the exponent below the int64_t
  // minimum, so it stays at that minimum.
  const Case cases[] = {
      {"  -001.2300e3 ", finite(-1, "123", 1)},
      {"+5", finite(1, "5", 0)},
      {"-0.000", NumVal::zero()},
      {"1.5ex", finite(1, "15", -1)},  // unreadable exponent counts as 0
      {"2e99999999999999999999", finite(1, "2", 0)},
      {"-nan", NumVal::nan()},
      {" -Infinity", NumVal::inf(-1)},
      {"inf", NumVal::inf(1)},
      {"", NumVal::zero()},
      {"1e-9223372036854775808", finite(1, "1", std::numeric_limits<int64_t>::min())},
      {"1.5e-9223372036854775808", finite(1, "15", std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) EXPECT_EQ(from_decimal_str(c.text), c.expected) << c.text;
}

TEST(NumVal, EqAndCmp) {
  using PO = std::partial_ordering;
  struct Case {
    NumVal a, b;
    PO order;
  };
  // Finite values of one sign compare by the position of the leading digit first, so 12 beats 9
  // without aligning exponents. Then 12 and 12.01 share a leading position and a prefix; the
  // longer one is greater because canonical digits never end in zero.
  const Case cases[] = {
      {NumVal::nan(), NumVal::nan(), PO::unordered},
      {NumVal::nan(), NumVal::zero(), PO::unordered},
      {NumVal::inf(-1), NumVal::inf(1), PO::less},
      {NumVal::inf(1), NumVal::inf(1), PO::equivalent},
      {NumVal::inf(1), finite(1, "9", 9999), PO::greater},
      {NumVal::inf(-1), from_int(std::numeric_limits<int64_t>::min()), PO::less},
      {NumVal::zero(), finite(-1, "1", -400), PO::greater},
      {NumVal::zero(), finite(1, "1", -400), PO::less},
      {finite(-1, "5", 0), finite(1, "1", 0), PO::less},
      {finite(1, "12", 0), finite(1, "9", 0), PO::greater},        // leading position
      {finite(1, "123", 0), finite(1, "124", 0), PO::less},        // digits
      {finite(1, "12", 0), finite(1, "1201", -2), PO::less},       // longer is greater
      {finite(-1, "12", 0), finite(-1, "1201", -2), PO::greater},  // reversed for negatives
      {from_f64(0.1), *classify(dec("0.1")), PO::equivalent},
      {from_int(100), *classify(dec("1E+2")), PO::equivalent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.order);
    // Comparing 0 with an ordering reverses it: less becomes greater, while equivalent and
    // unordered stay as they are.
    EXPECT_EQ(cmp(c.b, c.a), 0 <=> c.order);
    EXPECT_EQ(eq(c.a, c.b), c.order == PO::equivalent);
  }
}

TEST(NumVal, HashFeedsVariantAndFields) {
  // Stands in for a hasher and keeps the raw bytes, so the exact input to the hash can be checked
  // rather than its result.
  struct Recorder {
    std::string bytes;
    void write(const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); }
  };
  Recorder r;
  hash_append(r, finite(-1, "12", 5));
  std::string expected;
  // The expected layout is an 8-byte kind tag, a 1-byte sign, an 8-byte digit count, one byte per
  // digit and an 8-byte exponent: 27 bytes for this value. Integers are copied in the machine's
  // own byte order.
  const uint64_t tag = 3, count = 2;
  const int8_t sign = -1;
  const int64_t exp = 5;
  expected.append(reinterpret_cast<const char*>(&tag), 8);
  expected.append(reinterpret_cast<const char*>(&sign), 1);
  expected.append(reinterpret_cast<const char*>(&count), 8);
  expected += std::string("\x01\x02", 2);
  expected.append(reinterpret_cast<const char*>(&exp), 8);
  EXPECT_EQ(r.bytes, expected);
  // Every NaN hashes alike; the two infinities differ.
  EXPECT_EQ(NumValHash{}(*classify(kNaN)), NumValHash{}(*classify(dec("-NaN"))));
  EXPECT_NE(NumValHash{}(NumVal::inf(1)), NumValHash{}(NumVal::inf(-1)));
}

TEST(FastCmp, DecidesCommonPairsWithoutNumVals) {
  using PO = std::partial_ordering;
  // Up to this magnitude every integer has an exact double, so converting loses nothing.
  const int64_t two53 = int64_t{1} << 53;
  struct Case {
    BsonValue a, b;
    std::optional<PO> expected;
  };
  // For -2.5 against -2, truncation gives -2 on both sides and the dropped fraction must decide.
  // 2^53 + 1 would round to 2^53 as a double and look equal, so that pair is left undecided, as
  // are decimals and booleans.
  const Case cases[] = {
      {int32_t{3}, int64_t{3}, PO::equivalent},
      {int64_t{-5}, int32_t{2}, PO::less},
      {2.5, int32_t{2}, PO::greater},
      {-2.5, int32_t{-2}, PO::less},
      {-0.0, int32_t{0}, PO::equivalent},
      {-0.0, 0.0, PO::equivalent},
      {kNaN, 1.0, PO::unordered},
      {int32_t{1}, kNaN, PO::unordered},
      {int64_t{5}, kInf, PO::less},
      {int64_t{5}, -kInf, PO::greater},
      {int64_t{two53}, static_cast<double>(two53), PO::equivalent},
      {int64_t{-two53}, 1e300, PO::less},
      {int32_t{7}, 1e300, PO::less},  // truncation saturates
      {int32_t{7}, -1e300, PO::greater},
      {int64_t{two53 + 1}, static_cast<double>(two53), std::nullopt},
      {dec("1"), int32_t{1}, std::nullopt},
      {BsonValue(true), int32_t{1}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fast_cmp(c.a, c.b), c.expected) << debug_string(c.a) << " vs " << debug_string(c.b);
    // Swapped operands are checked just for decided pairs, since nullopt has no ordering to
    // reverse.
    if (c.expected) {
      EXPECT_EQ(fast_cmp(c.b, c.a), 0 <=> *c.expected);
    }
  }
  // The numberish variant also reads true as 1 and false as 0; a string still leaves the pair
  // undecided.
  EXPECT_EQ(fast_cmp_numberish(BsonValue(true), int32_t{1}), PO::equivalent);
  EXPECT_EQ(fast_cmp_numberish(0.5, BsonValue(false)), PO::greater);
  EXPECT_EQ(fast_cmp_numberish(BsonValue("x"), BsonValue(false)), std::nullopt);
}

// Beyond 2^53 the comparison goes through the decimal form, in which a
// double counts as its shortest round-trip digits.
TEST(FastCmp, LargeIntegersAgainstDoublesUseTheDecimalForm) {
  // Shows the intended order of calls: the quick comparison first, then the canonical one. The
  // dereferences need both operands to be numeric, because classify returns nothing for other
  // types.
  const auto decide = [](const BsonValue& a, const BsonValue& b) {
    if (auto f = fast_cmp(a, b)) return *f;
    return cmp(*classify(a), *classify(b));
  };
  const int64_t two60 = int64_t{1} << 60, two53 = int64_t{1} << 53;
  // The double counts as 1152921504606847000, which is above 2^60 + 1, although its exact binary
  // value is below it.
  EXPECT_EQ(decide(int64_t{two60 + 1}, std::ldexp(1.0, 60)), std::partial_ordering::less);
  EXPECT_EQ(decide(int64_t{two53 + 1}, std::ldexp(1.0, 53)), std::partial_ordering::greater);
}

TEST(NumericReaders, IntLikeAndFloatLike) {
  EXPECT_EQ(as_int_like(BsonValue(true)), __int128{1});
  EXPECT_EQ(as_int_like(int64_t{-7}), __int128{-7});
  // A double is refused even when it is whole, and so is a decimal; neither is converted silently.
  EXPECT_EQ(as_int_like(3.0), std::nullopt);
  EXPECT_EQ(as_int_like(dec("3")), std::nullopt);
  EXPECT_EQ(as_float_like(BsonValue(false)), 0.0);
  // The integer is rounded to the nearest double, so 2^53 + 1 loses its last unit here.
  EXPECT_EQ(as_float_like(int64_t{(int64_t{1} << 53) + 1}), std::ldexp(1.0, 53));
  EXPECT_EQ(as_float_like(dec("1.5")), std::nullopt);
  EXPECT_EQ(as_float_like(BsonValue("1")), std::nullopt);
}

TEST(DoubleFormats, GeneralFormat) {
  struct Case {
    double x;
    const char* g;
    const char* spec;
  };
  // The first text keeps six significant digits, so 999999.7 rounds up to 1e+06. The second adds
  // .0 to whole numbers in plain notation and keeps more digits, but not all: 0.1 + 0.2 prints as
  // 0.3, not 0.30000000000000004.
  const Case cases[] = {
      {100000, "100000", "100000.0"},
      {1000000, "1e+06", "1000000.0"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "1e-05"},
      {123456789, "1.23457e+08", "123456789.0"},
      {2.5, "2.5", "2.5"},
      {0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {999999.7, "1e+06", "999999.7"},
      {5, "5", "5.0"},
      {0.1 + 0.2, "0.3", "0.3"},
      {1e20, "1e+20", "1e+20"},
      {1.0 / 3, "0.333333", "0.3333333333333333"},
      {kNaN, "nan", "nan"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double_g(c.x), c.g) << c.x;
    EXPECT_EQ(format_double_spec(c.x), c.spec) << c.x;
  }
  // The decimal exponent of 1234.5 is 3, which is not below the precision of 3, so scientific
  // notation is used. An exponent of -4, as in the next check, still prints in plain notation.
  EXPECT_EQ(format_double_precision(3, 1234.5), "1.23e+03");
  EXPECT_EQ(format_double_precision(2, 0.000125), "0.00013");
  // A huge precision must not pad the text with zeros.
  EXPECT_EQ(format_double_precision(1000000, 0.5), "0.5");
  EXPECT_EQ(format_double_precision(20, 0.1), "0.10000000000000000555");
}

TEST(DoubleFormats, StripTrailingZeros) {
  // Zeros before a decimal point, or in text without one, carry value and must stay; a point left
  // with nothing after it goes too.
  EXPECT_EQ(strip_trailing_zeros("100"), "100");
  EXPECT_EQ(strip_trailing_zeros("1.500"), "1.5");
  EXPECT_EQ(strip_trailing_zeros("2.000"), "2");
  EXPECT_EQ(strip_trailing_zeros("0.0"), "0");
}

}  // namespace
}  // namespace morvalen_core::numeric
