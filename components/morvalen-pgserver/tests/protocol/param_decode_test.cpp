// Parameter decoding: what untyped text infers to, the text spellings each
// type takes or refuses, and binary values read back from the bytes this
// server's own binary writer makes of them.
#include "protocol/param_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgserver/value_binary.h"

namespace morvalen_pgserver {
namespace {

using halvern::types::oid::kBool;
using halvern::types::oid::kFloat4;
using halvern::types::oid::kFloat8;
using halvern::types::oid::kInt2;
using halvern::types::oid::kInt4;
using halvern::types::oid::kInt4Array;
using halvern::types::oid::kInt8;
using halvern::types::oid::kText;
using morvalen_core::BsonArray;
using morvalen_core::BsonValue;

// One fixed zone for the whole file, as decode_parameter asks for a time zone whatever the type.
const morvalen_pgplan::TimeZoneSetting kUtc = morvalen_pgplan::TimeZoneSetting::utc();

// Decodes as a UTF-8 client would send the value. No value means NULL, and no type_oid means the
// client left the type open.
halvern::Result<BsonValue> decode(std::optional<std::string_view> value,
                                  std::optional<uint32_t> type_oid, bool binary = false) {
  std::optional<WireType> type;
  // from_oid gives an optional, so an oid it does not know would leave the type empty and the
  // value would be decoded as untyped.
  if (type_oid) type = WireType::from_oid(*type_oid);
  return decode_parameter(value, type, binary, kUtc, encoding::Kind::Utf8);
}

// The SQLSTATE is five characters and a space follows it, so the message starts at index 6.
// IntegerTextAgreesWithThePlannerReader relies on that to cut the code off.
std::string state_of(const halvern::Result<BsonValue>& r) {
  if (r) return "ok";
  const auto* info = r.error().user_info();
  return info ? info->code + " " + info->message : "not a user error";
}

// A text becomes a number only if the number would be written back as the same text. 42 fits an
// int32, and 4294967296 is 2^32 and so needs an int64. 1.0, +7, 007 and 1e3 would come back
// spelled otherwise and stay strings, as does nan, since only the spelling NaN is written.
TEST(ParamDecode, UntypedTextInfersOnlyWhatWritesBackAlike) {
  struct Case {
    std::string_view text;
    BsonValue expected;
  };
  const Case cases[] = {
      {"42", BsonValue(int32_t{42})}, {"4294967296", BsonValue(int64_t{4294967296})},
      {"0.5", BsonValue(0.5)},        {"1.0", BsonValue("1.0")},
      {"+7", BsonValue("+7")},        {"007", BsonValue("007")},
      {"1e3", BsonValue("1e3")},      {"NaN", BsonValue(std::nan(""))},
      {"nan", BsonValue("nan")},      {"abc", BsonValue("abc")},
  };
  for (const auto& c : cases) {
    auto got = decode(c.text, std::nullopt);
    ASSERT_TRUE(got) << c.text;
    // NaN is not equal to itself, so it cannot be compared with the expected value.
    if (c.text == "NaN") {
      EXPECT_TRUE(std::isnan(got->as_double()));
    } else {
      EXPECT_EQ(*got, c.expected) << c.text;
    }
  }
}

TEST(ParamDecode, TextSpellingsPerType) {
  struct Case {
    uint32_t type;
    std::string_view text;
    std::string outcome;  // "ok" or "<state> <message>"
  };
  // Blanks around a number are accepted, blanks inside it are not, and messages quote the text
  // with its blanks. Overflow wins over a stray character after the digits: 99999999999x is out of
  // range, not a syntax error. For real, both ends are refused, -1e39 as too large and 1e-50 as
  // too small. A boolean may not be the bare "o", which could begin on or off. An oid is unsigned
  // and goes up to 4294967295.
  const Case cases[] = {
      {kBool, " yes ", "ok"},
      {kBool, "OFF", "ok"},
      {kBool, "o", "22P02 invalid input syntax for type boolean: \"o\""},
      {kBool, "", "22P02 invalid input syntax for type boolean: \"\""},
      {kInt2, "32767", "ok"},
      {kInt2, "-32769", "22003 value \"-32769\" is out of range for type smallint"},
      {kInt2, "99999999999", "22003 value \"99999999999\" is out of range for type smallint"},
      {kInt2, " 40000 ", "22003 value \" 40000 \" is out of range for type smallint"},
      {kInt2, " -7\t", "ok"},
      {kInt4, " 1", "ok"},
      {kInt4, "\n+1 ", "ok"},
      {kInt4, "-", "22P02 invalid input syntax for type integer: \"-\""},
      {kInt4, "5 5", "22P02 invalid input syntax for type integer: \"5 5\""},
      {kInt4, "0x10", "22P02 invalid input syntax for type integer: \"0x10\""},
      {kInt4, "2147483648", "22003 value \"2147483648\" is out of range for type integer"},
      {kInt4, "99999999999x", "22003 value \"99999999999x\" is out of range for type integer"},
      {kInt8, "9223372036854775808",
       "22003 value \"9223372036854775808\" is out of range for type bigint"},
      {kInt8, " -9223372036854775808 ", "ok"},
      {kFloat4, "3.4e38", "ok"},
      {kFloat4, "-1e39", "22003 \"-1e39\" is out of range for type real"},
      {kFloat4, "1e-50", "22003 \"1e-50\" is out of range for type real"},
      {kFloat8, "1e400", "22003 \"1e400\" is out of range for type double precision"},
      {kFloat8, "-Infinity", "ok"},
      {kFloat8, "1.5x", "22P02 invalid input syntax for type double precision: \"1.5x\""},
      {26, " 4294967295 ", "ok"},
      {26, "-1", "22P02 invalid input syntax for type oid: \"-1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(state_of(decode(c.text, c.type)), c.outcome) << c.text;
}

// Short integer texts are read in place; every spelling near that reading's
// limits (nine digits, signs, the smallint range) must give what the
// planner's integer reader gives: the same value of the same kind, or the
// same error.
TEST(ParamDecode, IntegerTextAgreesWithThePlannerReader) {
  // Nine digits always fit 32 bits, as 999999999 is below 2147483647, but ten may not. So
  // 1000000000 and 0000000000 lie just past the short reading, and 32767 to 32768 and -32768 to
  // -32769 straddle the smallint range.
  const std::string_view texts[] = {
      "0",          "-0",          "7",     "-7",     "000000007", "999999999", "-999999999",
      "1000000000", "-1000000000", "32767", "32768",  "-32768",    "-32769",    "+5",
      "",           "-",           "--1",   "1-",     "12a",       "0000000000"};
  // Each type is given twice: the oid for decode and the name for the planner's reader.
  const std::pair<uint32_t, std::string_view> types[] = {
      {kInt2, "int2"}, {kInt4, "int4"}, {kInt8, "int8"}};
  for (const auto& [type_oid, name] : types) {
    for (std::string_view text : texts) {
      SCOPED_TRACE(std::string(name) + " '" + std::string(text) + "'");
      auto got = decode(text, type_oid);
      auto want = morvalen_pgplan::integer_text_to(text, name);
      // Both must succeed or both fail; the branches below read the value or the error of each
      // without asking again.
      ASSERT_EQ(got.has_value(), want.has_value()) << state_of(got);
      if (want) {
        // The type is checked apart from the value, so that the right number in the wrong integer
        // width is reported as such.
        EXPECT_EQ(got->type(), want->type());
        EXPECT_EQ(*got, *want);
      } else {
        // The planner's message carries no SQLSTATE, so the five characters and the space that
        // state_of puts in front are cut off.
        EXPECT_EQ(state_of(got).substr(6), want.error().message());
      }
    }
  }
}

TEST(ParamDecode, IntegerTextOutsideAsciiIsDecodedFirst) {
  // Bytes past ASCII (or a NUL) in an integer's text fail as the client
  // encoding reads them; plain ASCII gives the integer of the type's width.
  struct Case {
    encoding::Kind encoding;
    uint32_t type;
    std::string text;
    std::string outcome;  // "ok <value>" or "<state> <message>"
  };
  // The byte 0xff cannot occur in UTF-8, so it fails as 22021 before the integer is looked at. In
  // Latin-1, 0xe9 is a valid character, so there the integer syntax fails, and the message shows
  // it converted to UTF-8 as c3 a9. Strings holding a NUL are given their length, because the
  // literal would otherwise end at it.
  const Case cases[] = {
      {encoding::Kind::Utf8, kInt2, "-3", "ok -3"},
      {encoding::Kind::Utf8, kInt8, "5", "ok 5 int64"},
      {encoding::Kind::Latin1, kInt4, " 12 ", "ok 12"},
      {encoding::Kind::Utf8, kInt4, "1\xff",
       "22021 invalid byte sequence for encoding \"UTF8\": 0xff"},
      {encoding::Kind::Utf8, kInt4, std::string("1\0", 2),
       "22021 invalid byte sequence for encoding \"UTF8\": 0x00"},
      // A no-break space (before the 5) is no blank an integer may have around it.
      {encoding::Kind::Utf8, kInt2, "\xc2\xa0\x35",
       "22P02 invalid input syntax for type smallint: \"\xc2\xa0\x35\""},
      {encoding::Kind::Latin1, kInt4, "1\xe9",
       "22P02 invalid input syntax for type integer: \"1\xc3\xa9\""},
      {encoding::Kind::Latin1, kInt8, std::string("1\0", 2),
       "22021 invalid byte sequence for encoding \"LATIN1\": 0x00"},
  };
  for (const auto& c : cases) {
    std::optional<WireType> type = WireType::from_oid(c.type);
    // Calls decode_parameter itself because decode always passes UTF-8.
    auto got = decode_parameter(c.text, type, false, kUtc, c.encoding);
    std::string outcome = state_of(got);
    // The suffix shows the width: smallint and integer both come back as int32 and get none,
    // bigint is marked int64.
    if (got)
      outcome += " " + std::to_string(got->is_int64() ? got->as_int64() : got->as_int32()) +
                 (got->is_int64() ? " int64" : "");
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
}

TEST(ParamDecode, BinaryValuesReadBackWhatTheWriterMade) {
  struct Case {
    uint32_t type;
    BsonValue value;
  };
  // The values are chosen to survive the trip exactly: 0.5 and -2.25 have exact binary forms, so
  // plain equality holds even through the four-byte float. -300 needs both bytes of a smallint,
  // and 2^40 does not fit 32 bits.
  const Case cases[] = {
      {kBool, BsonValue(true)},
      {kInt2, BsonValue(int32_t{-300})},
      {kInt4, BsonValue(int32_t{-7})},
      {kInt8, BsonValue(int64_t{1} << 40)},
      {kFloat4, BsonValue(0.5)},
      {kFloat8, BsonValue(-2.25)},
      {kText, BsonValue("héllo")},
      {1082, BsonValue("2024-02-29")},
      {2950, BsonValue("12345678-1234-5678-1234-567812345678")},
  };
  for (const auto& c : cases) {
    // Dereferenced without a check, so a type added to the cases must be one from_oid knows.
    const WireType type = *WireType::from_oid(c.type);
    auto bytes = element_binary(c.value, type);
    ASSERT_TRUE(bytes) << c.type;
    auto back = decode(*bytes, c.type, true);
    ASSERT_TRUE(back) << c.type << ": " << state_of(back);
    EXPECT_EQ(*back, c.value) << c.type;
  }
}

TEST(ParamDecode, BinaryArraysKeepTheirShape) {
  const WireType int4 = WireType::builtin(kInt4);
  // Two rows of three with a NULL in the second, so both dimensions and the NULL have to come
  // back. The rows are equally long because a PostgreSQL array is rectangular.
  const BsonArray nested{
      BsonValue(BsonArray{BsonValue(int32_t{1}), BsonValue(int32_t{2}), BsonValue(int32_t{3})}),
      BsonValue(BsonArray{BsonValue(int32_t{4}), BsonValue(), BsonValue(int32_t{6})})};
  // The writer is given the element type, while the decoder below is given the oid of the array
  // type.
  auto bytes = array_binary(nested, int4);
  ASSERT_TRUE(bytes);
  auto back = decode(*bytes, kInt4Array, true);
  ASSERT_TRUE(back) << state_of(back);
  EXPECT_EQ(*back, BsonValue(nested));
}

TEST(ParamDecode, BinaryRefusals) {
  // One byte short of the four an int4 takes. The length is passed because the literal starts with
  // a zero byte.
  const std::string short_int4("\0\0\x01", 3);
  EXPECT_EQ(state_of(decode(short_int4, kInt4, true)), "22P03 incorrect binary data format");
  EXPECT_EQ(state_of(decode(std::string("a\0b", 3), kText, true)),
            "22021 invalid byte sequence for encoding \"UTF8\": 0x00");
  // Without a type the bytes can only be text.
  EXPECT_EQ(state_of(decode("\xff", std::nullopt, true)),
            "22021 invalid byte sequence for encoding \"UTF8\": 0xff");
  // A NULL is NULL whatever the type would refuse.
  EXPECT_EQ(*decode(std::nullopt, kInt4, true), BsonValue());
}

}  // namespace
}  // namespace morvalen_pgserver
