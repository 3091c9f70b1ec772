/*
 * Checks the byte keys built from BSON values, whose plain unsigned byte order has to stand in for
 * the order of the values. A key opens with a byte for the kind, followed by a payload laid out so
 * that larger values give larger bytes. Exact bytes are pinned first; later tests compare keys
 * with each other for equality, numeric order, order across kinds, direction and collation. The
 * last ones cover the building blocks: zero-byte escaping, document bytes and the parsing of
 * decimal text.
 */
#include "morvalen_core/sortkey.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace morvalen_core::sortkey {
namespace {

using D = BsonDocument;
using A = BsonArray;
using collation::Collation;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned char keeps those from 0x80 up positive; as a negative char they
  // would index outside kDigits after the shift.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Text that does not parse is recorded as a failure and replaced by a default Decimal128, so the
// rest of the test still runs.
BsonValue dec(std::string_view text) {
  auto d = Decimal128::from_string(text);
  EXPECT_TRUE(d.has_value()) << text;
  return BsonValue(d.value_or(Decimal128{}));
}

// A refusal becomes text starting with "error: ", which no hex dump can equal, so a mismatch
// prints the reason in place of the bytes.
std::string key_hex(const BsonValue& v, const Collation* coll = nullptr) {
  auto k = encode_value(v, coll);
  if (!k) return "error: " + k.error();
  return hex(*k);
}

// The stored format: these bytes must never change.
TEST(SortKeyTest, GoldenKeys) {
  // Payloads of variable length have each 00 escaped as 00 FF, while fixed-width ones such as the
  // ObjectId stay raw. Binary puts a raw four-byte length before its bytes, so a shorter binary
  // sorts first whatever it holds. Dates are big-endian with the sign bit flipped: -1 becomes 7F
  // FF.. and lands just below 0 at 80 00... Regex options are sorted and stripped of repeats, so
  // "xmim" ends in 69 6D 78.
  struct Case {
    BsonValue value;
    std::string want;
  };
  ObjectId oid;
  for (int i = 0; i < 12; ++i) oid.bytes[i] = static_cast<uint8_t>(i);
  // A finite nonzero number is read as 0.digits times 10^E. For 123456789, C0 marks positive, 88
  // is E + 127 = 9 + 127, and the digit pairs 12 34 56 78 90 are stored plus one as 0D 23 39 4F
  // 5B. The closing 00 is below any pair, so 1 sorts before 1.5. Negatives start with 40,
  // complement the exponent, store 99 minus each pair and close with FF, so -1.5 has 54 where -1
  // has 59.
  const std::vector<Case> cases = {
      {BsonValue(BsonMinKey{}), "01"},
      {BsonValue(), "02"},
      {BsonValue(0), "03 80"},
      {BsonValue(1), "03 C0 80 0B 00"},
      {BsonValue(1.0), "03 C0 80 0B 00"},
      {BsonValue(int64_t{1}), "03 C0 80 0B 00"},
      {dec("1.00"), "03 C0 80 0B 00"},
      {BsonValue(-1), "03 40 7F 59 FF"},
      {BsonValue(1.5), "03 C0 80 10 00"},
      {BsonValue(-1.5), "03 40 7F 54 FF"},
      {BsonValue(100), "03 C0 82 0B 00"},
      {BsonValue(0.001), "03 C0 7D 0B 00"},
      {BsonValue(123456789), "03 C0 88 0D 23 39 4F 5B 00"},
      {BsonValue(-99), "03 40 7E 00 FF"},
      {BsonValue(0.1), "03 C0 7F 0B 00"},
      {dec("0.1"), "03 C0 7F 0B 00"},
      {BsonValue(std::numeric_limits<double>::quiet_NaN()), "03 00"},
      {dec("NaN"), "03 00"},
      {dec("-Infinity"), "03 20"},
      {BsonValue(-std::numeric_limits<double>::infinity()), "03 20"},
      {BsonValue(std::numeric_limits<double>::infinity()), "03 FF"},
      {BsonValue(-0.0), "03 80"},
      {dec("-0"), "03 80"},
      {dec("0E+300"), "03 80"},
      // Edges of the one-byte exponent: 1e-128 (E = -127) and 9.9e127 (E = 128).
      {BsonValue(1e-128), "03 C0 00 0B 00"},
      {dec("9.9E+127"), "03 C0 FF 64 00"},
      {BsonValue(-1e-128), "03 40 FF 59 FF"},
      {BsonValue(std::numeric_limits<int64_t>::min()), "03 40 6D 07 4C 3E 4F 3F 0E 34 18 13 13 FF"},
      {BsonValue("ab"), "04 61 62"},
      {BsonValue(std::string("a\0", 2)), "04 61 00 FF"},
      {BsonValue(true), "09 01"},
      {BsonValue(false), "09 00"},
      {BsonValue(D{}), "05 05 00 FF 00 FF 00 FF 00 FF"},
      {BsonValue(A{1}), "06 0C 00 FF 00 FF 00 FF 10 30 00 FF 01 00 FF 00 FF 00 FF 00 FF"},
      {BsonValue(BsonBinary{4, std::string("\x0A\x00", 2)}), "07 00 00 00 02 0A 00 FF"},
      {BsonValue(oid), "08 00 01 02 03 04 05 06 07 08 09 0A 0B"},
      {BsonValue(BsonDateTime{0}), "0A 80 00 00 00 00 00 00 00"},
      {BsonValue(BsonDateTime{-1}), "0A 7F FF FF FF FF FF FF FF"},
      {BsonValue(BsonTimestamp{1, 2}), "0B 00 00 00 01 00 00 00 02"},
      {BsonValue(BsonRegex{"a", "mi"}), "0C 61 00 00 69 6D"},
      {BsonValue(BsonRegex{"a", "xmim"}), "0C 61 00 00 69 6D 78"},
      {BsonValue(BsonJavaScript{"f"}), "0D 66"},
      {BsonValue(BsonMaxKey{}), "0E"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_hex(c.value), c.want) << debug_string(c.value);
}

TEST(SortKeyTest, EqualValuesShareKeys) {
  // Written form has to drop out before encoding: 1.50E+200 and 15E+199 both reduce to the digits
  // 15 with the same exponent. The binary subtype and the scope of code are left out of the key
  // altogether.
  const std::vector<std::pair<BsonValue, BsonValue>> same = {
      {BsonValue(0.1), dec("0.1")},
      {BsonValue(2), dec("2E+0")},
      {BsonValue(2.0), BsonValue(int64_t{2})},
      {BsonValue(1e300), dec("1E+300")},
      {BsonValue(1e-200), dec("1E-200")},
      {dec("1.50E+200"), dec("15E+199")},
      {BsonValue(BsonBinary{0, "xy"}), BsonValue(BsonBinary{5, "xy"})},
      {BsonValue(BsonJavaScript{"f"}), BsonValue(BsonCodeWithScope{"f", D{{"x", 1}}})},
      {BsonValue(BsonRegex{"a", "mi"}), BsonValue(BsonRegex{"a", "imi"})},
  };
  for (const auto& [a, b] : same) {
    EXPECT_EQ(key_hex(a), key_hex(b)) << debug_string(a) << " vs " << debug_string(b);
  }
  // Documents key by their BSON bytes: an int32 and a double field differ.
  EXPECT_NE(key_hex(BsonValue(D{{"a", 1}})), key_hex(BsonValue(D{{"a", 1.0}})));
}

// Integers take a path of their own; the same numbers as doubles (exact up
// to 2^53) and as decimals must key alike, digit counts, trailing zeros and
// signs included.
TEST(SortKeyTest, IntegersKeyAsTheSameDoublesAndDecimals) {
  std::vector<int64_t> values{std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max(),
                              std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max()};
  // The bound keeps the products within int64: at p = 10^17 the largest, 90 * p, is 9 * 10^18, and
  // one more power of ten would overflow it.
  for (int64_t p = 1; p <= 100'000'000'000'000'000; p *= 10) {
    for (int64_t v : {p - 1, p, p + 1, 7 * p, 12 * p, 90 * p, p + p / 10}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (int64_t v = -1000; v <= 1000; ++v) values.push_back(v);
  for (int64_t v : values) {
    const std::string as_long = key_hex(BsonValue(v));
    EXPECT_EQ(as_long, key_hex(dec(std::to_string(v)))) << v;
    // Beyond 2^53 the cast to double may round to a neighbouring integer, whose key would rightly
    // differ.
    if (v >= -(int64_t{1} << 53) && v <= (int64_t{1} << 53)) {
      EXPECT_EQ(as_long, key_hex(BsonValue(static_cast<double>(v)))) << v;
    }
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      EXPECT_EQ(as_long, key_hex(BsonValue(static_cast<int32_t>(v)))) << v;
    }
  }
}

// Keys must order values as the numbers order, across every kind and far
// beyond the one-byte exponent, and distinct values must never share a key.
TEST(SortKeyTest, NumbersOrderAcrossTheWholeRange) {
  // Neighbours sit on both sides of the one-byte exponent limits: 9.9E+127 has E = 128 and still
  // fits, 1e128 has E = 129 and does not; likewise 1e-128 fits and 9e-129 does not. The negative
  // half mirrors this, where a larger magnitude has to give a smaller key.
  const std::vector<BsonValue> ascending = {
      BsonValue(std::numeric_limits<double>::quiet_NaN()),
      BsonValue(-std::numeric_limits<double>::infinity()),
      dec("-9.999999999999999999999999999999999E+6144"),
      dec("-1E+6144"),
      BsonValue(-1.5e300),
      BsonValue(-1.2e300),
      BsonValue(-1e300),
      BsonValue(-1e129),
      BsonValue(-1e128),
      dec("-9.9E+127"),
      BsonValue(std::numeric_limits<int64_t>::min()),
      BsonValue(-1.5),
      BsonValue(-1),
      BsonValue(-0.5),
      BsonValue(-1e-128),
      BsonValue(-9e-129),
      BsonValue(-1e-200),
      BsonValue(-1e-300),
      dec("-1E-6176"),
      BsonValue(0),
      dec("1E-6176"),
      dec("15E-6176"),
      BsonValue(4.9e-324),
      BsonValue(1e-300),
      BsonValue(1e-200),
      BsonValue(1.5e-200),
      BsonValue(9e-129),
      BsonValue(1e-128),
      BsonValue(0.001),
      BsonValue(0.1),
      BsonValue(1),
      BsonValue(1.5),
      BsonValue(2),
      BsonValue(10),
      BsonValue(123456789),
      BsonValue(std::numeric_limits<int64_t>::max()),
      dec("9.9E+127"),
      BsonValue(1e128),
      BsonValue(1e129),
      BsonValue(1e300),
      BsonValue(1.2e300),
      BsonValue(std::numeric_limits<double>::max()),
      dec("1E+6144"),
      dec("9.999999999999999999999999999999999E+6144"),
      BsonValue(std::numeric_limits<double>::infinity()),
  };
  std::vector<std::string> keys;
  for (const auto& v : ascending) {
    auto k = encode_value(v);
    ASSERT_TRUE(k.has_value()) << debug_string(v);
    keys.push_back(*k);
  }
  // Strict order between neighbours is enough, as it carries over to the whole list and rules out
  // shared keys.
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LT(keys[i - 1], keys[i])
        << debug_string(ascending[i - 1]) << " < " << debug_string(ascending[i]) << ": "
        << hex(keys[i - 1]) << " vs " << hex(keys[i]);
  }
  // Numbers sort between null and strings.
  EXPECT_LT(*encode_value(BsonValue()), keys.front());
  // The list runs from NaN to positive infinity, so its first and last keys, 03 00 and 03 FF,
  // bound the numbers between null at 02 and the empty string at 04.
  EXPECT_GT(*encode_value(BsonValue("")), keys.back());
}

// The integer key written straight from the number is the value's key.
TEST(SortKeyTest, IntegerKeyIsTheValuesKey) {
  const int64_t values[] = {0,
                            1,
                            -1,
                            9,
                            10,
                            -10,
                            99,
                            100,
                            1234567890,
                            std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max(),
                            int64_t{5000000000},
                            std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max()};
  for (int64_t v : values) {
    // Starting with a filled string shows that the key is appended and what was there is kept;
    // substr(6) below skips these six letters.
    std::string got = "prefix";
    append_integer_key(got, v);
    EXPECT_EQ(hex(got), hex("prefix" + *encode_value(BsonValue(v)))) << v;
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      EXPECT_EQ(got.substr(6), *encode_value(BsonValue(static_cast<int32_t>(v)))) << v;
    }
  }
}

TEST(SortKeyTest, KindsSortInCanonicalOrder) {
  const std::vector<BsonValue> ascending = {
      BsonValue(BsonMinKey{}),
      BsonValue(),
      BsonValue(5),
      BsonValue("z"),
      BsonValue(D{}),
      BsonValue(A{}),
      BsonValue(BsonBinary{}),
      BsonValue(ObjectId{}),
      BsonValue(false),
      BsonValue(true),
      BsonValue(BsonDateTime{-5}),
      BsonValue(BsonDateTime{5}),
      BsonValue(BsonTimestamp{}),
      BsonValue(BsonRegex{}),
      BsonValue(BsonJavaScript{}),
      BsonValue(BsonMaxKey{}),
  };
  for (size_t i = 1; i < ascending.size(); ++i) {
    // Results are dereferenced unchecked, so the list may hold only kinds that have a key.
    EXPECT_LT(*encode_value(ascending[i - 1]), *encode_value(ascending[i]))
        << debug_string(ascending[i - 1]) << " < " << debug_string(ascending[i]);
  }
  // A proper prefix sorts first.
  EXPECT_LT(*encode_value(BsonValue("a")), *encode_value(BsonValue("ab")));
  // Escaping keeps the order: "a" with a NUL gives 61 00 FF, still below 61 01.
  EXPECT_LT(*encode_value(BsonValue(std::string("a\0", 2))), *encode_value(BsonValue("a\x01")));
}

TEST(SortKeyTest, UnkeyableKindsAreRefused) {
  // cmp can rank these three kinds, but they get no key of their own. All three encoding functions
  // have to refuse them, and the message has to name the type.
  const std::vector<BsonValue> refused = {
      BsonValue(BsonUndefined{}),
      BsonValue(BsonSymbol{"s"}),
      BsonValue(BsonDbPointer{"db.c", ObjectId{}}),
  };
  for (const auto& v : refused) {
    auto k = encode_value(v);
    ASSERT_FALSE(k.has_value()) << debug_string(v);
    EXPECT_NE(k.error().find(bson_type_label(v.type())), std::string::npos) << k.error();
    EXPECT_FALSE(encode_sort_value(v).has_value());
    EXPECT_FALSE(encode_value_directed(v, -1).has_value());
  }
  // Inside a document they are just BSON bytes.
  EXPECT_TRUE(encode_value(BsonValue(D{{"u", BsonUndefined{}}})).has_value());
}

TEST(SortKeyTest, Direction) {
  // Direction -1 complements every byte, the kind byte included: 03 C0 80 0B 00 turns into FC 3F
  // 7F F4 FF. The other directions tried, 0 and 2 among them, leave the key ascending.
  EXPECT_EQ(hex(*encode_value_directed(BsonValue(1), -1)), "FC 3F 7F F4 FF");
  EXPECT_EQ(hex(*encode_value_directed(BsonValue(1), 1)), "03 C0 80 0B 00");
  EXPECT_EQ(hex(*encode_value_directed(BsonValue(1), 0)), "03 C0 80 0B 00");
  EXPECT_EQ(hex(*encode_value_directed(BsonValue(1), 2)), "03 C0 80 0B 00");
  // Complementing does not reverse a prefix pair.
  EXPECT_LT(*encode_value_directed(BsonValue("a"), -1),
            *encode_value_directed(BsonValue("ab"), -1));
  EXPECT_GT(*encode_value_directed(BsonValue("a"), -1), *encode_value_directed(BsonValue("b"), -1));
}

TEST(SortKeyTest, CollatedStrings) {
  const Collation strength2{2};
  const Collation numeric{1, false, true};
  const Collation dflt{};
  // Here encode_value folds case under the first collation only; the other two leave the text as
  // it was.
  EXPECT_EQ(key_hex(BsonValue("AbC"), &strength2), "04 61 62 63");
  EXPECT_EQ(key_hex(BsonValue("AbC"), &numeric), "04 41 62 43");
  EXPECT_EQ(key_hex(BsonValue("\u00c9a"), &dflt), "04 C3 89 61");
  // A collation reaches only a top-level string.
  EXPECT_EQ(key_hex(BsonValue(A{"AbC"}), &strength2), key_hex(BsonValue(A{"AbC"})));
  EXPECT_EQ(key_hex(BsonValue(7), &strength2), key_hex(BsonValue(7)));

  // Sort keys use the multi-level bytes, escaped.
  auto sort = encode_sort_value(BsonValue("\u00c9a"), &dflt);
  ASSERT_TRUE(sort.has_value());
  // The key opens with 65 61, the plain letters "ea", so base letters are compared before anything
  // that sets the accented capital apart.
  EXPECT_EQ(hex(*sort),
            "04 65 61 00 FF 00 FF 01 00 FF 00 FF 00 FF 01 00 FF 00 FF 00 FF 00 FF 00 FF 00 FF "
            "00 FF 00 FF 02 01");
  EXPECT_EQ(hex(*encode_sort_value(BsonValue("\u00c9a"))), "04 C3 89 61");
  EXPECT_EQ(*encode_sort_value(BsonValue(3), &dflt), *encode_value(BsonValue(3)));
  // As raw bytes "a10" would come first, since 1 is below 2; this collation has to compare the
  // digit runs by value.
  EXPECT_LT(*encode_sort_value(BsonValue("a2"), &numeric),
            *encode_sort_value(BsonValue("a10"), &numeric));
}

TEST(SortKeyTest, EscapeAndDocumentBytes) {
  EXPECT_EQ(hex(escape(std::string("\0a\0\0", 4))), "00 FF 61 00 FF 00 FF");
  EXPECT_EQ(escape(""), "");
  auto bytes = doc_to_escaped_bytes(D{});
  ASSERT_TRUE(bytes.has_value());
  // An empty BSON document is five bytes, a little-endian length of 5 and a terminator; its four
  // zeros double to give nine.
  EXPECT_EQ(hex(*bytes), "05 00 FF 00 FF 00 FF 00 FF");
}

TEST(SortKeyTest, ParseDecimalStr) {
  struct Case {
    std::string text;
    std::optional<DecimalForm> want;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The form is sign, digits without outer zeros, and a power of ten: -0.0012e3 is -1.2, so 12
  // with exponent -1. Zero has no such form and gives nullopt, just like malformed text. Outer
  // spaces are accepted, inner ones are not. The exponent may reach the int64 minimum, but
  // 10e9223372036854775807 fails because dropping the trailing zero would raise it past the
  // maximum.
  const std::vector<Case> cases = {
      {"1.00", DecimalForm{1, "1", 0}},
      {"  -0.0012e3 ", DecimalForm{-1, "12", -1}},
      {"+5", DecimalForm{1, "5", 0}},
      {"1200", DecimalForm{1, "12", 2}},
      {".5", DecimalForm{1, "5", -1}},
      {"5.", DecimalForm{1, "5", 0}},
      {"1E+300", DecimalForm{1, "1", 300}},
      {"1e-9223372036854775808", DecimalForm{1, "1", kMin}},
      {"0", std::nullopt},
      {"-0.000", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1e5x", std::nullopt},
      {"1.2.3", std::nullopt},
      {"abc", std::nullopt},
      {"--1", std::nullopt},
      {"1 2", std::nullopt},
      {"1e9223372036854775808", std::nullopt},
      {"10e9223372036854775807", std::nullopt},
      {"1e9223372036854775807", std::nullopt},  // the adjusted exponent overflows
  };
  for (const auto& c : cases) {
    auto got = parse_decimal_str(c.text);
    EXPECT_EQ(got, c.want) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace morvalen_core::sortkey
