/*
 * Checks how client encoding names are recognised and how text is converted between the client's
 * encoding and UTF-8. A name is reduced by clean(), resolved by canonical_name() to its stored
 * spelling, and mapped by kind_of() to the Kind that the converters take. Incoming bytes go
 * through decode(), which replaces what is invalid, or decode_strict(), which refuses it. Outgoing
 * text goes through encode(), and untranslatable() words the error for the character encode()
 * hands back.
 */
#include "morvalen_pgserver/encoding.h"

#include <gtest/gtest.h>

#include "../test_support.h"

namespace morvalen_pgserver::encoding {
namespace {

using testing::info_of;

// Case, punctuation, spaces and bytes outside ASCII do not count: the last input loses both spaces
// and the two bytes of its final character.
TEST(EncodingTest, Clean) {
  EXPECT_EQ(clean("utf-8"), "UTF8");
  EXPECT_EQ(clean("ISO_8859-15"), "ISO885915");
  EXPECT_EQ(clean(" sql ascii\xc3\xa9"), "SQLASCII");
}

// The result is the canonical spelling, not the cleaned one: "sql ascii" comes back as SQL_ASCII,
// underscore included.
TEST(EncodingTest, AcceptedNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"utf-8", "UTF8"},     {"Utf8", "UTF8"},           {"unicode", "UTF8"},
      {"latin-1", "LATIN1"}, {"ISO-8859-1", "LATIN1"},   {"iso8859_15", "LATIN9"},
      {"latin9", "LATIN9"},  {"sql ascii", "SQL_ASCII"}, {"SQL_ASCII", "SQL_ASCII"},
  };
  for (auto [in, out] : cases) {
    auto r = canonical_name(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
}

// Encodings the server does not convert are refused rather than misread.
TEST(EncodingTest, RefusedNames) {
  // Two refusals are told apart. A known encoding without a conversion gives 0A000 and is named
  // canonically, so "iso8859-2" is shown as LATIN2; an unknown name gives 22023 and is quoted as
  // the client wrote it.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"mule_internal", "0A000", "conversion between MULE_INTERNAL and UTF8 is not supported"},
      {"WIN1252", "0A000", "conversion between WIN1252 and UTF8 is not supported"},
      {"iso-8859-5", "0A000", "conversion between ISO_8859_5 and UTF8 is not supported"},
      {"euc-jis-2004", "0A000", "conversion between EUC_JIS_2004 and UTF8 is not supported"},
      {"iso8859-2", "0A000", "conversion between LATIN2 and UTF8 is not supported"},
      {"8859-15", "22023", "invalid value for parameter \"client_encoding\": \"8859-15\""},
      {"", "22023", "invalid value for parameter \"client_encoding\": \"\""},
      {"klingon", "22023", "invalid value for parameter \"client_encoding\": \"klingon\""},
  };
  for (auto [in, code, message] : cases) {
    auto info = info_of(canonical_name(in));
    EXPECT_EQ(info.severity, "ERROR");
    EXPECT_EQ(info.code, code) << in;
    EXPECT_EQ(info.message, message) << in;
    EXPECT_FALSE(info.detail || info.hint);
  }
}

// Names are compared exactly here, so a client's own spelling has to pass through canonical_name()
// first.
TEST(EncodingTest, Kinds) {
  EXPECT_EQ(kind_of("UTF8"), Kind::Utf8);
  EXPECT_EQ(kind_of(""), Kind::Utf8);
  EXPECT_EQ(kind_of("LATIN1"), Kind::Latin1);
  EXPECT_EQ(kind_of("LATIN9"), Kind::Latin9);
  EXPECT_EQ(kind_of("SQL_ASCII"), Kind::Other);
  EXPECT_EQ(kind_of("latin1"), Kind::Other);  // stored names are canonical
}

// LATIN9 differs from LATIN1 at eight byte values, a4, a6, a8, b4, b8, bc, bd and be, and these
// checks cover all eight. Other bytes, such as e9 and ff, give the code point of the same number
// in both.
TEST(EncodingTest, DecodeLatin) {
  EXPECT_EQ(decode(Kind::Latin1, "\xa4"), "\u00a4");
  EXPECT_EQ(decode(Kind::Latin9, "\xa4"), "\u20ac");
  EXPECT_EQ(decode(Kind::Latin9, "\xa6\xa8\xb4\xb8\xbc\xbd\xbe"),
            "\u0160\u0161\u017d\u017e\u0152\u0153\u0178");
  EXPECT_EQ(decode(Kind::Latin9, "a\xe9\xff"), "a\u00e9\u00ff");
}

TEST(EncodingTest, LossyDecodeReplacesInvalidSequences) {
  // e2 82 is a good start of a three-byte sequence, so it is replaced as one. c0 can never start a
  // sequence and a0 may not follow ed, so there each byte is replaced by itself. "\xff" and "b"
  // are separate literals because b would otherwise be read as another hex digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ok \u20ac", "ok \u20ac"},
      {"a\xff"
       "b",
       "a\ufffd"
       "b"},
      {"\xe2\x82"
       "x",
       "\ufffd"
       "x"},  // a cut sequence is one replacement
      {"\xc0\xaf", "\ufffd\ufffd"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(decode(Kind::Utf8, in), out);
    EXPECT_EQ(decode(Kind::Other, in), out);
  }
}

// Texts the client sends are refused when they are not valid in its
// encoding; the message shows as many bytes as the first one announces.
TEST(EncodingTest, StrictDecodeRefusesInvalidBytes) {
  // e2 announces three bytes, so the closing quote 0x27 is shown too, while at the end of the text
  // just the byte that is there appears. f4 90 80 80 is refused because it lies above U+10FFFF.
  // The NUL case needs an explicit length, since a view made from a plain literal would stop at
  // the NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"SELECT '\xff'", "0xff"},
      {"SELECT 'a\xe2\x82'", "0xe2 0x82 0x27"},
      {"SELECT 'a\xe2", "0xe2"},
      {"SELECT '\xc0\xaf'", "0xc0 0xaf"},
      {"SELECT '\xed\xa0\x80'", "0xed 0xa0 0x80"},
      {"SELECT '\xf4\x90\x80\x80'", "0xf4 0x90 0x80 0x80"},
      {"SELECT '\x80'", "0x80"},
      {std::string_view("a\0b", 3), "0x00"},
  };
  for (auto kind : {Kind::Utf8, Kind::Other}) {
    for (auto [in, shown] : cases) {
      auto info = info_of(decode_strict(kind, in));
      EXPECT_EQ(info.code, "22021");
      EXPECT_EQ(info.message, "invalid byte sequence for encoding \"UTF8\": " + std::string(shown));
    }
    auto ok = decode_strict(kind, "caf\u00e9 \U0001F600");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "caf\u00e9 \U0001F600");
  }
  // High bytes are characters in the Latin encodings, but a NUL is still refused, and the message
  // then names the client's encoding instead of UTF8.
  auto latin = decode_strict(Kind::Latin1, "\xff\xa4");
  ASSERT_TRUE(latin);
  EXPECT_EQ(*latin, "\u00ff\u00a4");
  EXPECT_EQ(info_of(decode_strict(Kind::Latin9, std::string_view("x\0", 2))).message,
            "invalid byte sequence for encoding \"LATIN9\": 0x00");
}

// The error value is the character that could not be encoded. LATIN9 has no U+00A4 or U+00BD
// because their byte values hold other characters there. For UTF8 the bytes pass through as they
// are, even an invalid ff; for LATIN1 that same byte is read as U+FFFD, which has no equivalent.
TEST(EncodingTest, Encode) {
  EXPECT_EQ(encode(Kind::Latin1, "\u00e9\u00a4"), std::string("\xe9\xa4"));
  EXPECT_EQ(encode(Kind::Latin1, "a\u20acb"), std::unexpected(char32_t{0x20AC}));
  EXPECT_EQ(encode(Kind::Latin9, "\u20ac\u0178"), std::string("\xa4\xbe"));
  EXPECT_EQ(encode(Kind::Latin9, "\u00a4"), std::unexpected(char32_t{0xA4}));
  EXPECT_EQ(encode(Kind::Latin9, "\u00bd"), std::unexpected(char32_t{0xBD}));
  EXPECT_EQ(encode(Kind::Latin9, "\u0100"), std::unexpected(char32_t{0x100}));
  EXPECT_EQ(encode(Kind::Utf8, "\u20ac\xff"), std::string("\u20ac\xff"));
  EXPECT_EQ(encode(Kind::Other, "\u20ac"), std::string("\u20ac"));
  EXPECT_EQ(encode(Kind::Latin1, "\xff"), std::unexpected(char32_t{0xFFFD}));
}

// The bytes shown are the character's UTF-8 form, not its code point: U+20AC becomes e2 82 ac and
// U+00A4 becomes c2 a4.
TEST(EncodingTest, UntranslatableMessages) {
  auto euro = info_of(untranslatable(Kind::Latin1, 0x20AC));
  EXPECT_EQ(euro.code, "22P05");
  EXPECT_EQ(euro.message,
            "character with byte sequence 0xe2 0x82 0xac in encoding \"UTF8\" has no equivalent "
            "in encoding \"LATIN1\"");
  EXPECT_EQ(info_of(untranslatable(Kind::Latin9, 0xA4)).message,
            "character with byte sequence 0xc2 0xa4 in encoding \"UTF8\" has no equivalent in "
            "encoding \"LATIN9\"");
}

}  // namespace
}  // namespace morvalen_pgserver::encoding
