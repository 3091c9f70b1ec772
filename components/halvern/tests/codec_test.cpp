#include "halvern/messages/codec.h"

#include <gtest/gtest.h>

#include "halvern/api/query.h"

namespace halvern::messages::codec {
namespace {

using namespace std::string_literals;

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // two-byte letters
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},    // four bytes
      {"a\xFF"
       "b",
       "a" + r + "b"},                      // not a lead byte
      {"\x80\x80", r + r},                  // lone continuations
      {"\xC0\xAF", r + r},                  // overlong lead
      {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r},                      // cut short at the end
      {"\xE2\x82"
       "x",
       r + "x"},  // cut short before ASCII
      {"\xF0\x9F\x98"
       "\xC3\xA9",
       r + "\xC3\xA9"},        // cut short before a letter
      {"caf\xE9", "caf" + r},  // LATIN1 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(CStringReaders, ConsumeThroughTheNul) {
  struct Case {
    std::string body;
    std::optional<std::string> text;
    size_t left_after;
  };
  const Case cases[] = {
      {"abc\0rest"s, "abc", 4}, {"\0rest"s, std::nullopt, 4},    // empty: absent, the NUL is taken
      {"abc", std::nullopt, 3},                                  // no NUL: absent, nothing taken
      {"", std::nullopt, 0},    {"\xFF\0"s, "\xEF\xBF\xBD", 0},  // bad UTF-8 in a name
  };
  for (const Case& c : cases) {
    BodyReader text_reader(Bytes::copy_from(c.body));
    EXPECT_EQ(get_cstring(text_reader), c.text) << c.body;
    EXPECT_EQ(text_reader.remaining(), c.left_after) << c.body;

    BodyReader raw_reader(Bytes::copy_from(c.body));
    std::optional<Bytes> raw = get_cstring_raw(raw_reader);
    EXPECT_EQ(raw.has_value(), c.text.has_value()) << c.body;
    EXPECT_EQ(raw_reader.remaining(), c.left_after) << c.body;
  }
  BodyReader raw_reader(Bytes::copy_from("\xFF\0"s));
  EXPECT_EQ(get_cstring_raw(raw_reader)->view(), "\xFF");
}

TEST(BodyReaderTest, NeverReadsPastTheBody) {
  BodyReader r(Bytes::copy_from("\x01\x02\x03"s));
  EXPECT_EQ(*r.read_u16(), 0x0102);
  auto too_far = r.read_u32();
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().text(), "Invalid element count 1: 4 bytes required, 1 remaining");
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(*r.read_u8(), 3);
  EXPECT_FALSE(r.read_u8().has_value());
  EXPECT_FALSE(r.read_bytes(1).has_value());
  EXPECT_TRUE(r.read_bytes(0).has_value());
}

TEST(EmptyQuery, OnlyBlanksAndSemicolons) {
  struct Case {
    std::string text;
    bool empty;
  };
  const Case cases[] = {
      {"", true},
      {"  ;\n;", true},
      {";", true},
      {"\t\v\f\r ", true},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80", true},                      // U+0085 U+00A0 U+1680
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", true},  // U+2000 U+200A U+2028 U+2029
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", true},              // U+202F U+205F U+3000
      {"; SELECT 1", false},
      {"\xE2\x80\x8B", false},  // U+200B is not a blank
      {"--", false},
      {"\xC0\xA0", false},  // an overlong space is not a space
      {"\xC2", false},      // a cut sequence is not a blank
      {std::string(1, '\0'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(api::query::is_empty_query(c.text), c.empty) << c.text;
}

TEST(ReadBufferTest, SharedBlocksAreNeverOverwritten) {
  ReadBuffer buf(8);
  buf.append("abcdefgh");
  Bytes head = buf.split_to(4);
  buf.consume(4);
  // Unshared space would be reused here; the block is shared, so it moves.
  buf.append("ZZZZZZZZ");
  EXPECT_EQ(head.view(), "abcd");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()), "ZZZZZZZZ");

  // Once the slice is gone the buffer reuses its space again.
  head = Bytes();
  buf.consume(8);
  auto room = buf.prepare(3);
  ASSERT_GE(room.size(), 3u);
  room[0] = 'x';
  buf.commit(1);
  EXPECT_EQ(buf.size(), 1u);
  EXPECT_EQ(buf.data()[0], 'x');
}

}  // namespace
}  // namespace halvern::messages::codec
