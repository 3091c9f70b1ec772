/*
 * Checks the text form of values: floats under the digits setting, byte strings in hex and escape
 * form, and text standing alone or as an array element. The first tests call the formatting
 * helpers directly, while the ValueText tests go through to_sql_text(), which picks the form from
 * the type and the options and appends to the caller's string. The last test covers lookups in the
 * type catalogue.
 */
#include "halvern/types/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvern::types {
namespace {

using format::ByteaOutput;
using format::ExtraFloatDigits;
using format::FormatOptions;
using to_sql_text::to_sql_text;

// Above zero the shortest exact digits are expected, plain from 1e-5 to 1e15 and with an exponent
// at 1e-6 and 1e16. At zero and below, 15 + extra significant digits remain: -12 leaves three, so
// 0.012345 gives 0.0123. With none left the value rounds to a whole number, 12.5 to 13. Negative
// zero loses its sign, but -0.3 rounded away keeps it as "-0".
TEST(FloatText, Float8ByDigitsSetting) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // An int8_t would stream as a character, hence the int() cast in the failure message.
    int8_t extra;
    double value;
    const char* text;
  } cases[] = {
      {1, 1.0, "1.0"},
      {1, 100.0, "100.0"},
      {1, 1e15, "1000000000000000.0"},
      {1, 1e16, "1e16"},
      {1, 123456789.0, "123456789.0"},
      {1, 12.34, "12.34"},
      {1, 0.1, "0.1"},
      {1, 0.001234, "0.001234"},
      {1, 1e-5, "0.00001"},
      {1, 1e-6, "1e-6"},
      {1, 1.5e-7, "1.5e-7"},
      {1, 1.2345e300, "1.2345e300"},
      {1, -2.5, "-2.5"},
      {1, -0.0, "0"},
      {1, 0.0, "0"},
      {1, inf, "inf"},
      {1, -inf, "-inf"},
      {1, std::nan(""), "NaN"},
      {3, 0.1, "0.1"},
      {0, 0.1, "0.1"},
      {0, 2.0 / 3.0, "0.666666666666667"},
      {0, 1.0 / 3.0, "0.333333333333333"},
      {0, 123.456, "123.456"},
      {0, 1e20, "100000000000000000000"},
      {0, -0.0, "0"},
      {-15, 0.7, "1"},
      {-15, -0.3, "-0"},
      {-100, 12.5, "13"},
      {-12, 0.012345, "0.0123"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtraFloatDigits{c.extra}.format_f64(c.value), c.text)
        << "extra " << int(c.extra) << " value " << c.value;
  }
}

// Here 6 + extra digits remain at zero and below, so 2/3 gives 0.666667 and -6 rounds 0.7 to 1.
// Above zero the exponent starts at 1e-7 and 1e13.
TEST(FloatText, Float4UsesItsOwnLimits) {
  struct Case {
    int8_t extra;
    // Kept as float so that digits come from its own precision: 0.1f must give 0.1, not the longer
    // digits of the widened double.
    float value;
    const char* text;
  } cases[] = {
      {1, 1.0f, "1.0"},
      {1, 1e-6f, "0.000001"},
      {1, 1e-7f, "1e-7"},
      {1, 1e12f, "1000000000000.0"},
      {1, 1e13f, "1e13"},
      {1, 0.1f, "0.1"},
      {1, -0.0f, "0"},
      {0, 0.1f, "0.1"},
      {0, 2.0f / 3.0f, "0.666667"},
      {-6, 0.7f, "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtraFloatDigits{c.extra}.format_f32(c.value), c.text)
        << "extra " << int(c.extra) << " value " << c.value;
  }
}

TEST(FloatText, SignificantDigitsHaveNoExponent) {
  EXPECT_EQ(format::float_digits::format_with_significant_digits(15, 0.1), "0.1");
  EXPECT_EQ(format::float_digits::format_with_significant_digits(3, 0.012345), "0.0123");
  // "0." takes 2 characters, then come 299 zeros and the single digit 1; trailing zeros are not
  // padded out to 15 digits.
  EXPECT_EQ(format::float_digits::format_with_significant_digits(15, 1e-300).size(), 2u + 299 + 1);
}

TEST(ByteaOutputSetting, ReadsTrimmedAndCaseless) {
  EXPECT_EQ(ByteaOutput::try_from(" HEX ")->kind, ByteaOutput::Kind::Hex);
  EXPECT_EQ(ByteaOutput::try_from("Escape")->kind, ByteaOutput::Kind::Escape);
  // The leading bytes C2 A0 are a no-break space in UTF-8, so trimming is not limited to ASCII
  // blanks.
  EXPECT_EQ(ByteaOutput::try_from("\xc2\xa0hex\t")->kind, ByteaOutput::Kind::Hex);
  auto bad = ByteaOutput::try_from("base64");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::ErrorKind::InvalidOptionValue);
  EXPECT_EQ(bad.error().text(), "Invalid option value base64");
}

std::string text_of(std::string_view v, uint32_t type_oid) {
  // Starting from "<" shows that to_sql_text() appends to the string instead of replacing it.
  std::string out = "<";
  auto r = to_sql_text(v, Type::builtin(type_oid), out, FormatOptions{});
  EXPECT_TRUE(r && !*r);
  return out;
}

// As an array element, text is quoted when it is empty, spells NULL in any letter case, or holds a
// brace, comma, quote, backslash or whitespace; quotes and backslashes inside gain a backslash.
// "nulls" stays bare because only the whole word counts.
TEST(ValueText, TextQuotedOnlyAsArrayElement) {
  struct Case {
    std::string_view value;
    uint32_t type;
    const char* text;
  } cases[] = {
      {"{a}", oid::kText, "<{a}"},
      {"{a}", oid::kTextArray, "<\"{a}\""},
      {"abc", oid::kTextArray, "<abc"},
      {" ", oid::kTextArray, "<\" \""},
      {"", oid::kTextArray, "<\"\""},
      {"", oid::kText, "<"},
      {"NULL", oid::kTextArray, "<\"NULL\""},
      {"nUlL", oid::kTextArray, "<\"nUlL\""},
      {"nulls", oid::kTextArray, "<nulls"},
      {"a\"b", oid::kTextArray, "<\"a\\\"b\""},
      {"a\\b", oid::kTextArray, "<\"a\\\\b\""},
      {"a,b", oid::kTextArray, "<\"a,b\""},
      {"x\ty", oid::kTextArray, "<\"x\ty\""},
      {"\xc3\xa9", oid::kTextArray, "<\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.value, c.type), c.text) << c.value;
}

// In escape form a backslash is doubled and a non-printable byte becomes a backslash and three
// octal digits, so 31 gives 037. For an array type the finished text is then quoted and its
// backslashes doubled again: the three in the escape form of abs become six.
TEST(ValueText, ByteStrings) {
  const uint8_t abs[] = {'a', '\\', 0};
  const uint8_t two[] = {1, 2};
  // 31 and 127 lie just outside printable ASCII, while the space (32) and the tilde (126) are its
  // two ends.
  const uint8_t wide[] = {1, 31, 127, 255, '~', ' '};
  struct Case {
    std::span<const uint8_t> bytes;
    const char* output;
    uint32_t type;
    const char* text;
  } cases[] = {
      {abs, "hex", oid::kBytea, "\\x615c00"},
      {abs, "escape", oid::kBytea, "a\\\\\\000"},
      {{}, "hex", oid::kBytea, "\\x"},
      {{}, "escape", oid::kBytea, ""},
      {wide, "escape", oid::kBytea, "\\001\\037\\177\\377~ "},
      {two, "hex", oid::kByteaArray, "\"\\\\x0102\""},
      {abs, "escape", oid::kByteaArray, "\"a\\\\\\\\\\\\000\""},
  };
  for (const Case& c : cases) {
    FormatOptions options;
    options.bytea_output = c.output;
    std::string out;
    auto r = to_sql_text(c.bytes, Type::builtin(c.type), out, options);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(out, c.text);
  }
}

// An unreadable setting must fail without leaving partial output behind what the caller already
// has.
TEST(ValueText, UnreadableByteaOutputAppendsNothing) {
  FormatOptions options;
  options.bytea_output = "base64";
  std::string out = "keep";
  const uint8_t one[] = {1};
  auto r = to_sql_text(std::span<const uint8_t>(one), Type::builtin(oid::kBytea), out, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid option value base64");
  EXPECT_EQ(out, "keep");
}

// The options are read on each call: 1.0 keeps its ".0" under the defaults, then a setting of 0
// limits 2/3 to six digits.
TEST(ValueText, FloatsFollowTheOptions) {
  FormatOptions options;
  std::string out;
  ASSERT_TRUE(to_sql_text(1.0, Type::builtin(oid::kFloat8), out, options));
  out += '|';
  options.extra_float_digits = 0;
  ASSERT_TRUE(to_sql_text(2.0f / 3.0f, Type::builtin(oid::kFloat4), out, options));
  EXPECT_EQ(out, "1.0|0.666667");
}

TEST(TypeCatalogue, ArraysKnowTheirElements) {
  EXPECT_EQ(Type::builtin(oid::kInt4Array).element_oid(), oid::kInt4);
  // int2vector and oidvector count as arrays too, with an element type of their own.
  EXPECT_TRUE(Type::builtin(oid::kInt2Vector).is_array());
  EXPECT_EQ(Type::builtin(oid::kOidVector).element_oid(), oid::kOid);
  EXPECT_FALSE(Type::builtin(oid::kName).is_array());
  EXPECT_EQ(Type::from_oid(3904)->kind(), TypeKind::Range);
  EXPECT_EQ(Type::from_oid(3904)->name(), "int4range");
  EXPECT_FALSE(Type::from_oid(99999));
  // For an enum the trailing 25 is not reported as an element type; element_oid() gives 0.
  EXPECT_EQ(Type::custom("mood", 90001, "public", TypeKind::Enum, 25).element_oid(), 0u);
}

}  // namespace
}  // namespace halvern::types
