// hstore text and binary forms.
#include "morvalen_pgplan/hstore.h"

#include <gtest/gtest.h>

#include <string>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan::hstore {
namespace {

// Puts a result or an error into one string, so a single table can hold both outcomes.
std::string shown(std::string_view text) {
  auto r = canonical(text);
  if (r) return *r;
  return "ERROR " + std::string(error_kind_name(r.error().kind())) + ": " + r.error().message();
}

TEST(Hstore, Text) {
  struct Case {
    std::string_view input, expected;
  };
  // Keys are ordered by length first and then by their bytes, which puts bb after c. The first of
  // two equal keys wins. An unquoted NULL in either letter case is a null, a quoted one is text.
  // Positions count bytes from 0: the two-byte é moves the x to position 6, not 5.
  const Case cases[] = {
      {"a=>1, b=>2", "\"a\"=>\"1\", \"b\"=>\"2\""},
      {"b=>2, a=>1", "\"a\"=>\"1\", \"b\"=>\"2\""},
      {"bb=>1,a=>2,c=>3", "\"a\"=>\"2\", \"c\"=>\"3\", \"bb\"=>\"1\""},
      {"a=>1, a=>2", "\"a\"=>\"1\""},
      {"a=>NULL, b=>null, c=>\"NULL\"", "\"a\"=>NULL, \"b\"=>NULL, \"c\"=>\"NULL\""},
      {"a,b=>1", "\"a,b\"=>\"1\""},
      {"\"a\"=>\"x\\\"y\"", "\"a\"=>\"x\\\"y\""},
      {"k\\=x=>v\\,w", "\"k=x\"=>\"v,w\""},
      {"  ", ""},
      {"", ""},
      {"a=>1,", "\"a\"=>\"1\""},
      {" \"\" => \"\" ", "\"\"=>\"\""},
      {"a=>b=c", "\"a\"=>\"b=c\""},
      {"a=>b,c", "ERROR Parse: syntax error in hstore: unexpected end of string"},
      {"a=> 1", "\"a\"=>\"1\""},
      {"a= >1", "ERROR Parse: syntax error in hstore, near \" \" at position 2"},
      {"a=>1 b=>2", "ERROR Parse: syntax error in hstore, near \"b\" at position 5"},
      {"=>1", "ERROR Parse: syntax error in hstore, near \"=\" at position 0"},
      {"a=>\xC3\xA9 x", "ERROR Parse: syntax error in hstore, near \"x\" at position 6"},
      {"a x", "ERROR Parse: syntax error in hstore, near \"x\" at position 2"},
      {"a=>1\\", "ERROR Parse: syntax error in hstore: unexpected end of string"},
      {"a=>\"1", "ERROR Parse: syntax error in hstore: unexpected end of string"},
      {"a=>", "ERROR Parse: syntax error in hstore: unexpected end of string"},
      {"a=", "ERROR Parse: syntax error in hstore: unexpected end of string"},
      {"a", "ERROR Parse: syntax error in hstore: unexpected end of string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(shown(c.input), c.expected);
  }
}

TEST(Hstore, Concat) {
  const Pairs left = *parse("a=>1, b=>2");
  const Pairs right = *parse("a=>3");
  // On a shared key the right side wins, the opposite of duplicates inside one text, where the
  // first is kept.
  EXPECT_EQ(render(concat(left, right)), "\"a\"=>\"3\", \"b\"=>\"2\"");
}

TEST(Hstore, FinishReplacesInvalidUtf8) {
  // The literal is split because b is a hex digit and would otherwise become part of the \xFF
  // escape.
  EXPECT_EQ(finish("a\xFF"
                   "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(finish("\xC3\xA9"), "\xC3\xA9");
  // A lead byte with nothing after it is replaced too, by a single replacement character.
  EXPECT_EQ(finish("\xC3"), "\xEF\xBF\xBD");
}

// Writes the high byte first. The value is shifted as unsigned, so -1 comes out as four FF bytes.
std::string be32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}

TEST(Hstore, Binary) {
  const Pairs pairs = *parse("b=>NULL, a=>\"\"");
  const std::string bytes = to_binary(pairs);
  // The layout is the pair count, then for each pair the key length, key, value length and value.
  // Length 0 is an empty value, while -1 marks a null and no bytes follow. The pairs come out in
  // key order, a before b, although the text had b first.
  EXPECT_EQ(bytes, be32(2) + be32(1) + "a" + be32(0) + be32(1) + "b" + be32(-1));
  EXPECT_EQ(*from_binary(bytes), pairs);
  // Duplicates and order are settled on the way in; trailing bytes ignored.
  EXPECT_EQ(render(*from_binary(be32(2) + be32(2) + "bb" + be32(1) + "1" + be32(2) + "bb" +
                                be32(1) + "2" + "junk")),
            "\"bb\"=>\"1\"");
  EXPECT_TRUE(from_binary(be32(0))->empty());

  const Error insufficient = Error::invalid_text("insufficient data left in message");
  struct Bad {
    std::string bytes;
    Error error;
  };
  // A length of -1 is legal for a value but not for a key. A length larger than the bytes left,
  // such as 10 with 9 remaining, is a shortage, and a complete key or value must also be valid
  // UTF-8.
  const Bad cases[] = {
      {"", insufficient},
      {"\x00\x00\x00", insufficient},
      {be32(1), insufficient},
      {be32(-1), Error::invalid_text("invalid number of pairs -1")},
      // A huge count fails before anything is reserved for it.
      {be32(INT32_MAX) + be32(1) + be32(1), insufficient},
      {be32(1) + be32(-1) + be32(0), Error::invalid_text("null value not allowed for hstore key")},
      {be32(1) + be32(1) + "k" + be32(10) + "123456789", insufficient},
      {be32(1) + be32(5) + "k" + be32(0), insufficient},
      {be32(1) + be32(1) + "k", insufficient},
      {be32(1) + be32(1) + "\xFF" + be32(-1),
       Error::invalid_text("invalid byte sequence for encoding \"UTF8\"")},
      {be32(1) + be32(1) + "k" + be32(1) + "\xC3",
       Error::invalid_text("invalid byte sequence for encoding \"UTF8\"")},
  };
  for (const Bad& b : cases) {
    auto r = from_binary(b.bytes);
    // The expected message is printed to identify the row, since the input bytes are not readable.
    ASSERT_FALSE(r.has_value()) << b.error.message();
    EXPECT_EQ(r.error(), b.error);
  }
}

TEST(Hstore, CastThroughSessionType) {
  using morvalen_core::BsonValue;
  // The type has to be registered before the cast can find it by name. This test uses no fixture,
  // so it also has to clear the registries itself at the end.
  set_user_base_types({{"hstore", 16430, true}});
  set_extension_types({"hstore"});
  EXPECT_EQ(*cast_value(BsonValue("b=>1, a=>2"), "hstore"),
            BsonValue("\"a\"=>\"2\", \"b\"=>\"1\""));
  // The parse error of the text reader keeps its kind on the way through the cast.
  EXPECT_EQ(cast_value(BsonValue("a="), "hstore").error().kind(), ErrorKind::Parse);
  clear_registries();
}

}  // namespace
}  // namespace morvalen_pgplan::hstore

namespace morvalen_pgplan::hstore {
namespace {

// Every truncation of a valid message fails cleanly, never reads past it.
TEST(Hstore, EveryTruncatedBinaryFails) {
  // The count at the front promises three pairs, so any cut leaves data missing. The last value is
  // a two-byte character: a cut between its bytes must still report missing data, so the length
  // has to be checked before the encoding.
  const std::string bytes = to_binary(*parse("a=>1, bb=>NULL, \"c d\"=>\"\xC3\xA9\""));
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto r = from_binary(std::string_view(bytes).substr(0, n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), Error::invalid_text("insufficient data left in message")) << n;
  }
  EXPECT_TRUE(from_binary(bytes).has_value());
}

TEST(Hstore, EveryTextPrefixAnswers) {
  // Cuts fall inside quotes, after a backslash and between the characters of an arrow. Some
  // prefixes are valid, such as the empty one, so only the kind of a failure is checked. The loop
  // includes the full length.
  const std::string text = " \"k\\\"1\" => \"v,1\" , k2=>NULL,k3=>\\x ";
  for (size_t n = 0; n <= text.size(); ++n) {
    auto r = canonical(std::string_view(text).substr(0, n));
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Parse) << n;
    }
  }
}

}  // namespace
}  // namespace morvalen_pgplan::hstore
