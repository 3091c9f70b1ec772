// Numeric texts, the stored form and the sort key.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/numeric.h"

namespace morvalen_pgplan::numeric {
namespace {

using morvalen_core::debug_string;

std::string repeat(char c, size_t n) { return std::string(n, c); }

// "ok:<canonical>", "text:<message>" (InvalidText) or "range" (overflow).
std::string canon(std::string_view in) {
  auto r = canonical_numeric_text(in);
  if (r) return "ok:" + *r;
  if (r.error().kind() == ErrorKind::InvalidText) return "text:" + r.error().message();
  // The message is checked here, so a table row needs to say no more than "range". A wrong message
  // fails the test, yet the row is still compared.
  if (r.error().kind() == ErrorKind::NumericOutOfRange) {
    EXPECT_EQ(r.error().message(), "value overflows numeric format");
    return "range";
  }
  // No expected text in the table starts with "other:", so an error of another kind fails its row
  // and shows its debug text.
  return "other:" + r.error().debug();
}

// The quoted part is an argument of its own because the message leaves out the blanks around the
// input: " -1x " is reported as "-1x".
std::string bad(std::string_view quoted) {
  return "text:invalid input syntax for type numeric: \"" + std::string(quoted) + "\"";
}

TEST(CanonicalNumericText, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // An exponent moves the scale, which stops at zero: "0.00e1" has scale 2 - 1 = 1 and gives
  // "0.0", while "0.0e2" would go below zero and gives "0". Zero loses its minus but keeps its
  // scale. An underscore must stand between two digits. The limits are exact: 1e131071 writes
  // 131072 integer digits and passes, 1e131072 fails; 1e-16383 writes 16383 fraction digits and
  // passes, 1e-16384 fails. Leading zeros do not count towards the limit.
  const Case cases[] = {
      {" 1_000.50 ", "ok:1000.50"},
      {"+.5", "ok:0.5"},
      {"5.", "ok:5"},
      {"12E2", "ok:1200"},
      {"1.5e-3", "ok:0.0015"},
      {"1e+-5", "ok:0.00001"},
      {"-0.000", "ok:0.000"},
      {"  -0  ", "ok:0"},
      {"-0.50", "ok:-0.50"},
      {"007.50", "ok:7.50"},
      {"0e5", "ok:0"},
      {"000", "ok:0"},
      {"0.0e2", "ok:0"},
      {"0.00e1", "ok:0.0"},
      {"123.456e1", "ok:1234.56"},
      {"1.5e1", "ok:15"},
      {"-1.5e-1", "ok:-0.15"},
      {"\u00a0\u30007\u2003", "ok:7"},
      {"-INF", "ok:-Infinity"},
      {"+nan", "ok:NaN"},
      {"-NaN", "ok:NaN"},
      {"Infinity", "ok:Infinity"},
      {"+infinity", "ok:Infinity"},
      {"1__0", bad("1__0")},
      {"_1", bad("_1")},
      {"1_", bad("1_")},
      {".", bad(".")},
      {"e5", bad("e5")},
      {"", bad("")},
      {"-", bad("-")},
      {"--1", bad("--1")},
      {"+-1", bad("+-1")},
      {"1e", bad("1e")},
      {"1e-+5", bad("1e-+5")},
      {"1.2.3", bad("1.2.3")},
      {"1._5", bad("1._5")},
      {"infinit", bad("infinit")},
      {" -1x ", bad("-1x")},
      {"0x1F", bad("0x1F")},
      // An exponent error wins over a mantissa error.
      {"x1e99999999999999999999", "range"},
      {"x1e", bad("x1e")},
      {"1e9223372036854775807", "range"},
      {"1e-9223372036854775808", "range"},
      {"1e147456", "range"},
      {"1e-147456", "range"},
      {"1e131071", "ok:1" + repeat('0', 131071)},
      {"1e131072", "range"},
      {"1e-16383", "ok:0." + repeat('0', 16382) + "1"},
      {"1e-16384", "range"},
      {repeat('0', 200000) + "1", "ok:1"},
  };
  for (const auto& c : cases) {
    // One input runs to 200001 characters, so the failure message is cut to the first 60.
    EXPECT_EQ(canon(c.in), c.out) << "input: " << c.in.substr(0, 60);
  }
}

TEST(CanonicalNumericText, DigitRuns) {
  EXPECT_EQ(read_digit_run("x", "1_000"), "1000");
  // An empty run is not an error here, so this function alone does not refuse a number part
  // without digits.
  EXPECT_EQ(read_digit_run("x", ""), "");
  for (std::string_view bad_run : {"1__000", "_1", "1_", "1a", "1 2"}) {
    // The first argument is the text that the error quotes, the second is the run being read.
    // Using two different texts shows that the message names the whole input and not the run.
    auto r = read_digit_run("the input", bad_run);
    ASSERT_FALSE(r) << bad_run;
    EXPECT_EQ(r.error().message(), "invalid input syntax for type numeric: \"the input\"");
  }
}

TEST(PlainNumericText, Table) {
  // "1.50E-2" has digits 150 and scale 2 + 2 = 4, which gives "0.0150". Unlike the canonical form,
  // zero keeps its minus here, as in "-0E+3". A text that cannot be expanded comes back unchanged
  // and not as an error: a bad mantissa, an exponent without digits, or an exponent that is too
  // large, such as 2147483648, one past the 32-bit maximum.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1.5E+3", "1500"},    {"1E-7", "0.0000001"},
      {"-1.20E+1", "-12.0"}, {"0E+3", "0"},
      {"-0E+3", "-0"},       {"12", "12"},
      {"1.5", "1.5"},        {"NaN", "NaN"},
      {"1x5E2", "1x5E2"},    {"1E2147483648", "1E2147483648"},
      {"1E", "1E"},          {"+5E1", "50"},
      {"1.50E-2", "0.0150"}, {"1E+99999999", "1E+99999999"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(plain_numeric_text(in), out) << in;
}

TEST(NumericSortKey, Table) {
  // The first character is the class: 0 for -Infinity, 1 negative, 2 zero, 3 positive, 4 Infinity,
  // 5 for NaN and unreadable texts. A positive key goes on with 1000000 plus the decimal point's
  // position, in seven digits, then the digits without trailing zeros: 123.45 is "3", "1000003",
  // "12345", and 0.00123 is "3", "0999998", "123". A negative key replaces each of those digits by
  // nine minus it and ends in "~": -1 is "1", "8999998", "8", "~". Exponent notation is not read,
  // so "1e5" gets class 5.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"123.45", "3100000312345"},
      {"1000", "310000041"},
      {"1.5", "3100000115"},
      {"1.50", "3100000115"},
      {"0.00123", "30999998123"},
      {"-0.5", "189999994~"},
      {"-1", "189999988~"},
      {"-123.45", "1899999687654~"},
      {"-0.00", "2"},
      {"0", "2"},
      {".", "2"},
      {"NaN", "5"},
      {"", "5"},
      {"-", "5"},
      {"abc", "5"},
      {"Infinity", "4"},
      {"-Infinity", "0"},
      {"1e5", "5"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(numeric_sort_key(in), out) << in;
}

TEST(NumericSortKey, OrdersLikeTheValues) {
  // Ascending values; keys must ascend strictly except for equal values.
  const std::string_view ordered[] = {
      "-Infinity", "-1000",    "-123.45", "-100",    "-99.99",   "-1.01", "-1", "-0.5",
      "-0.05",     "-0.00001", "0",       "0.00001", "0.05",     "0.5",   "1",  "1.01",
      "99.99",     "100",      "123.45",  "1000",    "Infinity", "NaN"};
  // Checking neighbours is enough because the order of strings is transitive. The pair -1.01 and
  // -1 depends on the closing "~": the keys first differ where one has "9" and the other "~",
  // which sorts after the digits, so -1 comes out greater.
  for (size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(numeric_sort_key(ordered[i - 1]), numeric_sort_key(ordered[i]))
        << ordered[i - 1] << " vs " << ordered[i];
  }
}

// The result is dereferenced unchecked, so s must be a text that the Decimal128 reader accepts.
Decimal128 dec(std::string_view s) { return *Decimal128::from_string(s); }

BsonValue marker(std::string_view t) {
  // The expected key comes from numeric_sort_key itself, so rows built with this check the
  // document's shape and leave the key's content to the sort key tests.
  return BsonDocument{{"__numeric", std::string(t)}, {"__numkey", numeric_sort_key(t)}};
}

TEST(NumericBson, StoredShapes) {
  // Without its trailing zeros this is coefficient 1 with exponent 6112, one past the largest
  // exponent stored as a Decimal128, so the marker is expected. The row with 6111 zeros still
  // fits.
  const std::string six112 = "1" + repeat('0', 6112);
  // Thirty-five digits with no trailing zeros to move into the exponent, one more than a
  // Decimal128 coefficient holds.
  const std::string digits35 = "1" + repeat('2', 34);
  struct Case {
    std::string in;
    BsonValue out;
  };
  // A canonical text becomes a Decimal128 that keeps its scale: "1.50" is 150E-2, not 15E-1. An
  // integer moves its trailing zeros into the exponent, so "1500" is 15E2. Texts such as "007",
  // ".5" and "5." would lose their spelling in a Decimal128 and are kept in the marker, as are
  // texts that are no number at all.
  const Case cases[] = {
      {"0.1", dec("1E-1")},
      {"1.50", dec("150E-2")},
      {"1500", dec("15E2")},
      {"0", dec("0")},
      {"0.00", dec("0E-2")},
      {"-2.5", dec("-25E-1")},
      {"NaN", dec("NaN")},
      {"Infinity", dec("Infinity")},
      {"-Infinity", dec("-Infinity")},
      {"0.0000001", dec("1E-7")},
      {repeat('9', 34), dec(repeat('9', 34))},
      {"1" + repeat('0', 6111), dec("1E6111")},
      {"0." + repeat('0', 6175) + "1", dec("1E-6176")},
      {"0." + repeat('0', 6176) + "1", marker("0." + repeat('0', 6176) + "1")},
      {digits35, marker(digits35)},
      {six112, marker(six112)},
      {"007", marker("007")},
      {".5", marker(".5")},
      {"5.", marker("5.")},
      {"", marker("")},
      {"-", marker("-")},
      {"nan", dec("NaN")},  // the Decimal128 reader takes special words in any case
      {"1.2.3", marker("1.2.3")},
      {"-0", dec("-0")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numeric_bson(c.in), c.out)
        << c.in.substr(0, 40) << " gave " << debug_string(numeric_bson(c.in)).substr(0, 80);
  }
}

TEST(NumericBson, RoundTripsCanonicalTexts) {
  // Both stored shapes are covered. The text with 34 nines and "0000" has 38 digits but fits a
  // Decimal128 through exponent 4, while the one with 41 digits and the one with 6112 zeros go
  // through the marker.
  const std::string texts[] = {"0",
                               "0.00",
                               "1.50",
                               "1500",
                               "-0.0015",
                               "123456789012345678901234567890.1234",
                               "0.000000000001",
                               "1" + repeat('2', 40),
                               "-" + repeat('9', 34) + "0000",
                               "NaN",
                               "-Infinity",
                               "1" + repeat('0', 6112)};
  for (const auto& t : texts) {
    EXPECT_EQ(numeric_text(numeric_bson(t)), t) << t.substr(0, 40);
  }
}

// A value stored from a coefficient and a scale is the one its canonical
// text stores: the same Decimal128, or the marker past 34 digits.
TEST(NumericBson, ScaledIntegersStoreAsTheirTexts) {
  using u128 = unsigned __int128;
  // Ten to the 34th is too large for an integer literal, so it is built as e17 * e17. One less is
  // the largest 34-digit coefficient.
  const u128 e17 = 100000000000000000ULL;
  struct Case {
    bool negative;
    u128 coefficient;
    int32_t scale;
    std::string text;
  };
  // The rows for e17 * e17 - 1 and e17 * e17 stand on either side of the 34-digit limit. With
  // scale 4 the second cannot shed its zeros without losing scale, so it needs the marker, while
  // 1500 with scale 0 may become 15E2.
  const Case cases[] = {
      {false, 4985, 1, "498.5"},
      {true, 15, 16, "-0.0000000000000015"},
      {true, 0, 20, "0.00000000000000000000"},  // no minus on zero
      {false, 0, 0, "0"},
      {true, 1500, 0, "-1500"},  // no fraction: trailing zeros in the exponent
      {false, e17 * e17 - 1, 4, repeat('9', 30) + "." + repeat('9', 4)},
      {false, e17 * e17, 4, "1" + repeat('0', 30) + "." + repeat('0', 4)},
      {true, e17 * e17 * 10 + 7, 36, "-0.1" + repeat('0', 34) + "7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaled_numeric_bson(c.negative, c.coefficient, c.scale), numeric_bson(c.text))
        << c.text;
    // Reading the value back checks it against the literal text too, which the comparison above
    // would not do if both writers made the same mistake.
    EXPECT_EQ(numeric_text(scaled_numeric_bson(c.negative, c.coefficient, c.scale)), c.text);
  }
}

TEST(NumericText, OfStoredValues) {
  EXPECT_EQ(numeric_text(dec("1.5E+3")), "1500");
  EXPECT_EQ(numeric_text(dec("-0")), "-0");
  EXPECT_EQ(numeric_text(dec("0E-2")), "0.00");
  EXPECT_EQ(numeric_text(BsonDocument{{"__numeric", "007"}}), "007");
  // The marker's field must hold a string. The number 7 gives no text, and neither do int32,
  // double and string values below, however numeric they look. A missing "__numkey", as in the
  // line above, does not matter.
  EXPECT_EQ(numeric_text(BsonDocument{{"__numeric", 7}}), std::nullopt);
  EXPECT_EQ(numeric_text(BsonDocument{{"x", "1"}}), std::nullopt);
  EXPECT_EQ(numeric_text(BsonValue(int32_t{5})), std::nullopt);
  EXPECT_EQ(numeric_text(BsonValue(1.5)), std::nullopt);
  EXPECT_EQ(numeric_text(BsonValue("1.5")), std::nullopt);
}

// The input may have blanks, an exponent or a short spelling such as "-inf". The scale survives,
// so "1.50" gives -1.50, and neither zero nor NaN takes a minus.
TEST(NegateNumericText, Table) {
  EXPECT_EQ(negate_numeric_text("NaN"), BsonValue(dec("NaN")));
  EXPECT_EQ(negate_numeric_text("Infinity"), BsonValue(dec("-Infinity")));
  EXPECT_EQ(negate_numeric_text(" -inf "), BsonValue(dec("Infinity")));
  EXPECT_EQ(negate_numeric_text("1.50"), BsonValue(dec("-1.50")));
  EXPECT_EQ(negate_numeric_text("-2e3"), BsonValue(dec("2E3")));
  EXPECT_EQ(negate_numeric_text("0.00"), BsonValue(dec("0.00")));
  EXPECT_EQ(negate_numeric_text("-0.00"), BsonValue(dec("0.00")));
  auto e = negate_numeric_text("abc");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Error::parse("cannot negate numeric abc"));
}

TEST(NumericTextToF64, Table) {
  EXPECT_EQ(numeric_text_to_f64("1.5"), 1.5);
  EXPECT_EQ(numeric_text_to_f64(" -2e3 "), -2000.0);
  EXPECT_EQ(numeric_text_to_f64("0.1"), 0.1);
  EXPECT_EQ(numeric_text_to_f64("Infinity"), HUGE_VAL);
  EXPECT_EQ(numeric_text_to_f64("-inf"), -HUGE_VAL);
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(*numeric_text_to_f64("nan")));
  // Magnitudes outside the range of a double are not errors: they become an infinity of the same
  // sign or, for 1e-400, zero. No value is kept for unreadable text.
  EXPECT_EQ(numeric_text_to_f64("1e400"), HUGE_VAL);
  EXPECT_EQ(numeric_text_to_f64("-1e400"), -HUGE_VAL);
  EXPECT_EQ(numeric_text_to_f64("1e-400"), 0.0);
  EXPECT_EQ(numeric_text_to_f64("abc"), std::nullopt);
  // Correctly rounded: the halfway case between two doubles rounds to even.
  EXPECT_EQ(numeric_text_to_f64("9007199254740993"), 9007199254740992.0);
}

TEST(CompareDecimalText, Table) {
  using std::strong_ordering;
  struct Case {
    std::string_view a, b;
    std::optional<strong_ordering> out;
  };
  // NaN equals itself and is greater than Infinity, the same order the sort key gives. Fractions
  // compare digit by digit and not by length: .5 is greater than .25, so -2.5 is less than -2.25.
  // No ordering comes back when either side is unreadable or uses an exponent.
  const Case cases[] = {
      {"-0", "0", strong_ordering::equal},
      {"1.10", "1.1", strong_ordering::equal},
      {"1e5", "1", std::nullopt},
      {" NaN ", "Infinity", strong_ordering::greater},
      {"NaN", "nan", strong_ordering::equal},
      {"-inf", "-1000", strong_ordering::less},
      {"5", "-Infinity", strong_ordering::greater},
      {"abc", "1", std::nullopt},
      {"-", "1", std::nullopt},
      {"+2", "10", strong_ordering::less},
      {"-2", "-10", strong_ordering::greater},
      {"-2.5", "-2.25", strong_ordering::less},
      {"007", "7.000", strong_ordering::equal},
      {"0.09", "0.1", strong_ordering::less},
      {"-0.00", "0.01", strong_ordering::less},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_decimal_text(c.a, c.b), c.out) << c.a << " " << c.b;
}

TEST(NumericBuildingBlocks, SpecialClassAndSplit) {
  // The numbers follow the sort order of the specials: -1 for -Infinity, 1 for Infinity, 2 for
  // NaN. A signed NaN is not a special here, although canonical_numeric_text accepts "+nan".
  EXPECT_EQ(special_numeric_class(" NaN "), 2);
  EXPECT_EQ(special_numeric_class("+INF"), 1);
  EXPECT_EQ(special_numeric_class("-infinity"), -1);
  EXPECT_EQ(special_numeric_class("+nan"), std::nullopt);
  EXPECT_EQ(special_numeric_class("1"), std::nullopt);
  // The parts are the integer digits without leading zeros, whether there is a minus, and the
  // fraction without trailing zeros.
  EXPECT_EQ(split_decimal_text(" -007.500 "), (SplitDecimal{"7", true, "5"}));
  // The text splits at its first dot and the rest stays in the fraction, so a successful split
  // does not prove that the text is a valid number.
  EXPECT_EQ(split_decimal_text("1.2.30"), (SplitDecimal{"1", false, "2.3"}));
  EXPECT_EQ(split_decimal_text("+"), std::nullopt);
  EXPECT_EQ(split_decimal_text("1e3"), std::nullopt);
  EXPECT_EQ(negate_decimal128(dec("1.50")), dec("-1.50"));
  EXPECT_EQ(negate_decimal128(dec("-2E+10")), dec("2E+10"));
}

TEST(Dec, ParseAndRender) {
  struct Case {
    std::string_view in;
    std::optional<std::string> mantissa;
    uint32_t scale;
    std::string_view rendered;
  };
  // The value is the mantissa divided by ten to the scale: "007.50" is 750 with scale 2. A zero
  // mantissa has no sign, so "-0.00" renders as "0.00". A row without a mantissa expects parse to
  // fail, and its scale and rendered text are not looked at.
  const Case cases[] = {
      {"-0.00", "0", 2, "0.00"},   {"007.50", "750", 2, "7.50"}, {"1e3", "1000", 0, "1000"},
      {"-0.05", "-5", 2, "-0.05"}, {"0.005", "5", 3, "0.005"},   {"-12", "-12", 0, "-12"},
      {"", std::nullopt, 0, ""},   {"NaN", std::nullopt, 0, ""}, {"Infinity", std::nullopt, 0, ""},
      {"-", std::nullopt, 0, ""},  {"1e", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    auto d = Dec::parse(c.in);
    ASSERT_EQ(d.has_value(), c.mantissa.has_value()) << c.in;
    if (!d) continue;
    EXPECT_EQ(d->mantissa().to_string(), *c.mantissa) << c.in;
    EXPECT_EQ(d->scale(), c.scale) << c.in;
    EXPECT_EQ(d->render(), c.rendered) << c.in;
  }
}

TEST(Dec, WeightAndFirstGroup) {
  // Digits are grouped in fours outwards from the decimal point, and the weight is the position of
  // the first nonzero group, 0 being the units group. 12345 is 1|2345, so weight 1 and group 1.
  // 0.00012 is 0001|2000 after the point, so weight -1 and group 1; 0.00001 is 0000|1000, so
  // weight -2 and group 1000. The sign is ignored and zero gives 0 for both.
  const std::pair<std::string_view, std::pair<int64_t, int64_t>> cases[] = {
      {"12345", {1, 1}},        {"12345.6", {1, 1}},
      {"9999", {0, 9999}},      {"0.5", {-1, 5000}},
      {"0.00001", {-2, 1000}},  {"0.00012", {-1, 1}},
      {"0.000012", {-2, 1200}}, {"0.0001", {-1, 1}},
      {"0.00009", {-2, 9000}},  {"0", {0, 0}},
      {"-0.00", {0, 0}},        {"-123456789", {2, 1}},
      {"10000", {1, 1}},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Dec::parse(in)->weight_and_first_group(), out) << in;
}

}  // namespace
}  // namespace morvalen_pgplan::numeric

namespace morvalen_pgplan::numeric {
namespace {

// A Decimal128's plain text written from its coefficient is the one its
// text in any notation expands to: every sign, exponent and digit count
// around the edges of the plain form, the large coefficients past
// nineteen digits, and the specials.
TEST(NumericProperties, DecimalPlainTextIsItsTextExpanded) {
  using u128 = unsigned __int128;
  // The fixed seed gives the generator the same sequence on each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(11);
  const u128 e19 = 10000000000000000000ULL;
  std::vector<morvalen_core::Decimal128> values;
  auto add = [&](bool negative, u128 coefficient, int32_t exponent) {
    morvalen_core::Decimal128 d;
    d.low = static_cast<uint64_t>(coefficient);
    // The exponent is stored with 6176 added, from bit 49 of the high word, and the sign is bit
    // 63. Exponent -2, for example, is stored as 6174.
    d.high = static_cast<uint64_t>(coefficient >> 64) |
             (static_cast<uint64_t>(exponent + 6176) << 49) | (negative ? (1ULL << 63) : 0);
    values.push_back(d);
  };
  const u128 coefficients[] = {0, 1, 7, 10, 4985, e19 - 1, e19, e19 + 1, e19 * e19 - 1,
                               e19 * 1000000000000000ULL - 1, e19 * e19};
  for (u128 c : coefficients)
    for (int32_t exponent = -45; exponent <= 3; ++exponent) {
      add(false, c, exponent);
      add(true, c, exponent);
    }
  for (int i = 0; i < 2000; ++i) {
    // The bits before the shift number up to 113. Shifting right by 0 to 112 spreads the sizes, so
    // that short coefficients turn up as well as long ones.
    const u128 c = (static_cast<u128>(rng() % (1ULL << 49)) << 64 | rng()) >> (rng() % 113);
    add(rng() % 2 == 0, c, static_cast<int32_t>(rng() % 60) - 50);
  }
  for (const char* special : {"NaN", "Infinity", "-Infinity"})
    values.push_back(*morvalen_core::Decimal128::from_string(special));
  morvalen_core::Decimal128 large_form;  // the form whose coefficient reads as 0
  // Setting bits 61 and 62 selects this form, in which the exponent field starts two bits lower,
  // at bit 47 and not 49.
  large_form.high = (3ULL << 61) | (static_cast<uint64_t>(6176) << 47);
  values.push_back(large_form);
  for (const morvalen_core::Decimal128& d : values)
    ASSERT_EQ(decimal_plain_text(d), plain_numeric_text(d.to_string())) << d.to_string();
}

// Random canonical texts of many shapes; every pair must order alike by
// text comparison, by sort key and by the sign of their exact difference,
// and every text must survive canonicalisation and the stored form.
TEST(NumericProperties, RandomTextsAgreeAcrossForms) {
  std::mt19937 rng(5);
  // Both ends are included, so pick(0, 2) == 0 holds about one time in three.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    std::string t = pick(0, 2) == 0 ? "-" : "";
    int int_digits = pick(0, 3) == 0 ? 0 : pick(1, 40);
    if (int_digits == 0) {
      t += '0';
    } else {
      // The first digit is 1 to 9, so the integer part has no leading zeros that canonicalisation
      // would strip.
      t += static_cast<char>('1' + pick(0, 8));
      for (int k = 1; k < int_digits; ++k) t += static_cast<char>('0' + pick(0, 9));
    }
    int frac_digits = pick(0, 2) == 0 ? 0 : pick(1, 40);
    if (frac_digits > 0) {
      t += '.';
      for (int k = 0; k < frac_digits; ++k)
        t += static_cast<char>('0' + (pick(0, 3) == 0 ? 0 : pick(0, 9)));
    }
    // The built text can still be a negative zero such as "-0.00". The canonical result is kept,
    // since the checks below expect texts that no longer change.
    auto c = canonical_numeric_text(t);
    ASSERT_TRUE(c.has_value()) << t;
    texts.push_back(*c);
  }
  for (const auto& t : texts) {
    EXPECT_EQ(canonical_numeric_text(t), t);
    EXPECT_EQ(numeric_text(numeric_bson(t)), t);
    BsonValue stored = numeric_bson(t);
    // Texts reach 80 digits, so many are stored as the marker, which the round trip above already
    // covers.
    if (stored.is_decimal()) {
      // The directly encoded Decimal128 is the one the BSON reader makes;
      // integers keep their trailing zeros in the exponent.
      std::string written = t;
      // For "1500" the last nonzero digit is at index 1, so zeros is 4 - 2 = 2 and the text
      // becomes "15E2". "0" must be left out: it has no nonzero digit, so its only digit would be
      // cut off and "E1" would remain.
      if (t.find('.') == std::string::npos && t != "0") {
        size_t zeros = t.size() - (t.find_last_not_of('0') + 1);
        written = t.substr(0, t.size() - zeros) + "E" + std::to_string(zeros);
      }
      EXPECT_EQ(stored.as_decimal(), *Decimal128::from_string(written)) << t;
    }
  }
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    const std::string& a = texts[i];
    const std::string& b = texts[i + 1];
    auto by_text = compare_decimal_text(a, b);
    ASSERT_TRUE(by_text.has_value());
    EXPECT_EQ(numeric_sort_key(a) <=> numeric_sort_key(b), *by_text) << a << " " << b;
    auto diff = decimal_arith("-", a, b);
    // The outer check is for an error, the inner one for an absent value. Both must pass before
    // the double dereference below.
    ASSERT_TRUE(diff && *diff);
    // The difference may be stored in either shape, so it is read back through its text.
    auto d = Dec::parse(*numeric_text(**diff));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->mantissa().sign() <=> 0, *by_text) << a << " - " << b;
    // (a + b) - b == a, at the larger scale.
    auto sum = decimal_arith("+", a, b);
    auto back = decimal_arith("-", *numeric_text(**sum), b);
    // The comparison is by value because the text may have gained zeros: with a = 1.5 and b = 0.25
    // the sum is 1.75 and the way back gives 1.50.
    EXPECT_EQ(compare_decimal_text(*numeric_text(**back), a), std::strong_ordering::equal);
  }
}

}  // namespace
}  // namespace morvalen_pgplan::numeric
