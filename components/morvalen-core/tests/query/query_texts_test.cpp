// The texts of values in messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "morvalen_core/query.h"

namespace morvalen_core::query {
namespace {

// Pins the exact strings made by bson_value_repr(), fmt_double_parse() and format_g(), and the
// values that is_nan_bson() accepts. The first two tests are tables of value and wanted text run
// through one loop, the others are single expectations. dec() builds decimals for them and needs
// text that Decimal128 can parse.
BsonValue dec(std::string_view text) { return BsonValue(Decimal128::from_string(text).value()); }

// The rows fix some less obvious choices: quotes inside a string are not escaped, a symbol looks
// just like a string, and undefined prints as null. Integers of both widths print alike, while a
// double keeps its .0, so 5.0 and 5 stay distinct. Empty documents and arrays have no inner space.
TEST(BsonValueRepr, EveryKind) {
  ObjectId oid = ObjectId::from_hex("0123456789abcdef01234567").value();
  struct Case {
    BsonValue value;
    const char* text;
  };
  const Case cases[] = {
      {BsonDocument{{"a", 1}, {"b", "x"}, {"c", BsonArray{true, BsonNull{}}}},
       R"({ a: 1, b: "x", c: [ true, null ] })"},
      {BsonDocument{}, "{}"},
      {BsonArray{}, "[]"},
      {BsonDocument{{"a b", BsonDocument{{"$c", BsonDocument{}}}}}, "{ a b: { $c: {} } }"},
      {"say \"hi\"", R"("say "hi"")"},
      {BsonSymbol{"sym"}, R"("sym")"},
      {BsonUndefined{}, "null"},
      {false, "false"},
      {5.0, "5.0"},
      {int64_t{5}, "5"},
      {int32_t{-12}, "-12"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {BsonRegex{"^a.*", "mi"}, "/^a.*/mi"},
      {BsonJavaScript{"function() {}"}, "function() {}"},
      {BsonCodeWithScope{"return x;", BsonDocument{{"x", 1}}}, "return x;"},
      {BsonTimestamp{4294967295u, 7}, "Timestamp(4294967295, 7)"},
      {BsonBinary{4, std::string("\x0A\xFF", 2)}, "BinData(4, 0AFF)"},
      {BsonBinary{0, ""}, "BinData(0, )"},
      {oid, "ObjectId('0123456789abcdef01234567')"},
      {BsonDateTime{-5}, "new Date(-5)"},
      {dec("1.50"), "1.50"},
      {dec("-1E+10"), "-1E+10"},
      {BsonMaxKey{}, "MaxKey"},
      {BsonMinKey{}, "MinKey"},
      {BsonDbPointer{"db.c", oid}, "DbPointer(db.c, 0123456789abcdef01234567)"},
  };
  for (const auto& c : cases) EXPECT_EQ(bson_value_repr(c.value), c.text);
}

// The rows sit on both sides of each switch to exponent form: 1e15 and 9999999999999998.0 are
// written out but 1e16 is not, and 0.0001 is written out but 0.00009 becomes 9e-5. Whole numbers
// in plain form get .0, negative exponents are not padded with zeros, and a negative zero keeps
// its sign.
TEST(FmtDoubleParse, PlainAndExponentForms) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {5, "5.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},
      {0.00009, "9e-5"},
      {0.00001, "1e-5"},
      {1.5e20, "1.5e+20"},
      {1.25e-7, "1.25e-7"},
      {-123.456, "-123.456"},
      {1.0 / 3, "0.3333333333333333"},
      {-2e-300, "-2e-300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_double_parse(c.x), c.text) << c.text;
}

TEST(FormatG, SixSignificantDigits) {
  // Rounding to six digits carries 999999.7 up to 1000000, which needs seven digits before the
  // point, so the exponent form is used.
  EXPECT_EQ(format_g(999999.7), "1e+06");
  EXPECT_EQ(format_g(2.5), "2.5");
  EXPECT_EQ(format_g(-0.0), "-0");
  EXPECT_EQ(format_g(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(IsNanBson, DoublesAndDecimalsOnly) {
  EXPECT_TRUE(is_nan_bson(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(is_nan_bson(dec("NaN")));
  EXPECT_TRUE(is_nan_bson(dec("-NaN")));
  // Built by setting the high word directly, so the bit pattern itself is tested and not what the
  // text parser yields for a NaN.
  Decimal128 snan;
  snan.high = 0x7E00000000000000ULL;  // signalling NaN renders as "NaN" too
  EXPECT_TRUE(is_nan_bson(BsonValue(snan)));
  EXPECT_FALSE(is_nan_bson(dec("Infinity")));
  // A string that spells NaN is still a string; the type is looked at, not the text.
  EXPECT_FALSE(is_nan_bson(BsonValue("NaN")));
  EXPECT_FALSE(is_nan_bson(int32_t{0}));
  EXPECT_FALSE(is_nan_bson(1.0));
}

}  // namespace
}  // namespace morvalen_core::query
