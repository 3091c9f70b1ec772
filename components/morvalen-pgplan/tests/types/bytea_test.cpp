/*
 * Runs tables of cases through parse, render_hex, encode and decode and compares bytes, texts and
 * error messages. parse turns a BSON string, binary or null into raw bytes, encode and decode
 * convert between bytes and a named text format, and render_hex writes the hex form that parse
 * reads back. The tests share no state and can run in any order.
 */
#include "morvalen_pgplan/bytea.h"

#include <gtest/gtest.h>

namespace morvalen_pgplan::bytea {
namespace {

using morvalen_core::BsonBinary;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;

TEST(Bytea, Inputs) {
  struct Case {
    BsonValue input;
    std::string_view bytes;
  };
  // Blanks are skipped even inside a digit pair, among them the non-ASCII U+00A0 and U+2028.
  // Without the \x prefix a backslash starts either a second backslash or three octal digits: \101
  // is 64 + 1 = 65, the letter A, and \377 is 255.
  const Case cases[] = {
      {BsonValue("\\xDE AD"), "\xDE\xAD"},
      {BsonValue("\\xD E A D"), "\xDE\xAD"},
      {BsonValue("\\XdeAD"), "\xDE\xAD"},
      {BsonValue("\\x\u00A0de\u2028ad "), "\xDE\xAD"},
      {BsonValue("\\x"), ""},
      {BsonValue("a\\\\b"), "a\\b"},
      {BsonValue("a\\101"), "aA"},
      {BsonValue("\\377"), "\xFF"},
      {BsonValue("\xC3\xA9"), "\xC3\xA9"},
      {BsonValue(BsonBinary{0, "raw"}), "raw"},
      {BsonValue(BsonNull{}), ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    // The assertion ends the test at the first refused row, so *r below is not read without a
    // value.
    ASSERT_TRUE(r) << morvalen_core::debug_string(c.input) << ": " << r.error().debug();
    EXPECT_EQ(*r, c.bytes) << morvalen_core::debug_string(c.input);
  }
}

TEST(Bytea, InputErrors) {
  struct Case {
    BsonValue input;
    ErrorKind kind;
    std::string_view message;
  };
  // The quoted digit is a whole UTF-8 character, both bytes of C3 A9 and not the first alone.
  // Octal 400 is 256, the first value past a byte.
  const Case cases[] = {
      {BsonValue("\\xDEA"), ErrorKind::InvalidParameter,
       "invalid hexadecimal data: odd number of digits"},
      {BsonValue("\\xZZ"), ErrorKind::InvalidParameter, "invalid hexadecimal digit: \"Z\""},
      {BsonValue("\\x\xC3\xA9"), ErrorKind::InvalidParameter,
       "invalid hexadecimal digit: \"\xC3\xA9\""},
      {BsonValue("a\\4"), ErrorKind::InvalidText, "invalid input syntax for type bytea"},
      {BsonValue("a\\9zz"), ErrorKind::InvalidText, "invalid input syntax for type bytea"},
      // \400 and above name no byte: refused rather than wrapped.
      {BsonValue("\\400"), ErrorKind::InvalidText, "invalid input syntax for type bytea"},
      {BsonValue("\\777"), ErrorKind::InvalidText, "invalid input syntax for type bytea"},
      {BsonValue("x\\"), ErrorKind::InvalidText, "invalid input syntax for type bytea"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_FALSE(r) << morvalen_core::debug_string(c.input);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto other = parse(BsonValue(int32_t{5}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::InvalidText);
  // Just the start of the message is compared, so the wording after it may change.
  EXPECT_TRUE(
      other.error().message().starts_with("invalid input syntax for type bytea: cannot use "));
}

TEST(Bytea, RenderHex) {
  EXPECT_EQ(render_hex("\xDE\xAD"), "\\xdead");
  EXPECT_EQ(render_hex(""), "\\x");
}

TEST(Bytea, EncodeDecode) {
  struct Case {
    std::string_view bytes, format, text;
  };
  // The explicit length 4 is needed because the bytes begin with a NUL, where a view made from the
  // bare literal would end. Format names match regardless of letter case.
  const Case cases[] = {
      {"abc", "base64", "YWJj"},
      {"ab", "base64", "YWI="},
      {"a", "BASE64", "YQ=="},
      {"", "base64", ""},
      {std::string_view("\0\x5C\x41\xFF", 4), "escape", "\\000\\\\A\\377"},
      {"", "escape", ""},
      {"\xDE\xAD", "Hex", "dead"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes, c.format), c.text) << c.format;
    EXPECT_EQ(decode(c.text, c.format), c.bytes) << c.format;
  }
  // base64 output never breaks lines.
  auto long_text = encode(std::string(100, 'x'), "base64");
  ASSERT_TRUE(long_text);
  // 100 bytes make 33 groups of three and one byte over, so 34 groups of four characters: 136,
  // with no room for a line break.
  EXPECT_EQ(long_text->size(), 136u);
  EXPECT_EQ(long_text->find('\n'), std::string::npos);
  // Blanks and "=" are skipped anywhere; neither padding nor length is checked.
  EXPECT_EQ(decode("Y W J j", "base64"), "abc");
  EXPECT_EQ(decode("YWJj==", "base64"), "abc");
  EXPECT_EQ(decode("Y\r\nWJj", "base64"), "abc");
}

TEST(Bytea, EncodeDecodeErrors) {
  auto bad = decode("YW!j", "base64");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidParameter);
  EXPECT_EQ(bad.error().message(), "invalid base64");
  // The message quotes the name in lower case, so FOO is reported as foo.
  for (std::string_view format : {"foo", "", "FOO"}) {
    const std::string want =
        "unrecognized encoding: \"" + std::string(format == "FOO" ? "foo" : format) + "\"";
    auto e = encode("abc", format);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_EQ(e.error().message(), want);
    auto d = decode("abc", format);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), want);
  }
}

}  // namespace
}  // namespace morvalen_pgplan::bytea
