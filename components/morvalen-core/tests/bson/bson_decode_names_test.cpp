// Decoding field names and lookups by name: the short-name fast paths must
// word the same errors and find the same fields as the full checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_core {
namespace {

// One document holding a single int32 element under `name` (raw bytes, so
// that names a writer would refuse can be built).
std::string one_field(std::string_view name) {
  std::string body;
  body.push_back(0x10);
  body.append(name);
  body.push_back('\0');
  body.append("\x07\x00\x00\x00", 4);
  std::string doc(4, '\0');
  doc += body;
  doc.push_back('\0');
  const auto len = static_cast<uint32_t>(doc.size());
  for (int i = 0; i < 4; ++i) doc[static_cast<size_t>(i)] = static_cast<char>(len >> (8 * i));
  return doc;
}

TEST(BsonDecodeNames, NamesAreCheckedAsUtf8) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain", true},
      {"", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC-sign", true},
      {"bad\xC3", false},
      {"\xFF", false},
      {"over\xC0\xAFlong", false},
      {"surrogate\xED\xA0\x80", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_document(one_field(c.name));
    if (c.valid) {
      ASSERT_TRUE(decoded) << c.name;
      ASSERT_EQ(decoded->size(), 1u);
      EXPECT_EQ(decoded->at(0).first, c.name);
      EXPECT_EQ(decoded->get(c.name)->as_int32(), 7);
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().message, "field name is not valid UTF-8");
    }
  }
}

TEST(BsonDecodeNames, UnterminatedNameIsRefused) {
  // Header, an int32 type byte and a name that runs into the terminator.
  const std::string doc("\x08\x00\x00\x00\x10\x61\x62\x00", 8);
  auto decoded = decode_document(doc);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message, "field name is not terminated");
}

TEST(BsonDecodeNames, MixedKindsRoundTripWhateverTheirCount) {
  // Kinds the element count sizes in line and kinds it stops at (binary,
  // regex), small documents and ones past the lookup index's threshold.
  for (int fields : {1, 3, 16, 17, 40}) {
    BsonDocument doc;
    for (int i = 0; i < fields; ++i) {
      const std::string name = "f" + std::to_string(i);
      switch (i % 5) {
        case 0:
          doc.append(name, i);
          break;
        case 1:
          doc.append(name, BsonBinary{0, std::string(20, 'b')});
          break;
        case 2:
          doc.append(name, BsonDocument{{"x", "y"}, {"n", BsonArray{1, 2, BsonDocument{}}}});
          break;
        case 3:
          doc.append(name, BsonRegex{"^a", "i"});
          break;
        default:
          doc.append(name, std::string(40, 's'));
          break;
      }
    }
    auto decoded = decode_document(encode_document(doc));
    ASSERT_TRUE(decoded) << fields;
    EXPECT_EQ(encode_document(*decoded), encode_document(doc)) << fields;
    for (int i = 0; i < fields; ++i) {
      EXPECT_EQ(decoded->index_of("f" + std::to_string(i)), static_cast<size_t>(i));
    }
    EXPECT_EQ(decoded->get("f"), nullptr);
    EXPECT_EQ(decoded->get("g0"), nullptr);
  }
}

TEST(BsonDecodeNames, LookupsTellNamesOfOneLengthApart) {
  const BsonDocument doc{{"abcd", 1}, {"abce", 2}, {"", 3}, {"xbcd", 4}};
  EXPECT_EQ(doc.index_of("abce"), 1u);
  EXPECT_EQ(doc.index_of(""), 2u);
  EXPECT_EQ(doc.index_of("xbcd"), 3u);
  EXPECT_EQ(doc.index_of("abcf"), std::nullopt);
  EXPECT_EQ(doc.index_of("abc"), std::nullopt);
}

}  // namespace
}  // namespace morvalen_core
