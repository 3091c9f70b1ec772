// Values built in place: by the decoder, through RawElement::to_value, and
// through BsonDocument::emplace_back.
#include <gtest/gtest.h>

#include <string>

#include "morvalen_core/bson.h"

namespace morvalen_core {
namespace {

// Containers at every depth, empty and not, and names repeated past the
// size where a document starts keeping its lookup index.
BsonDocument nested_fixture() {
  BsonDocument wide;
  for (int i = 0; i < 20; ++i) wide.append("k" + std::to_string(i % 18), i);
  return BsonDocument{
      {"empty_doc", BsonDocument{}},
      {"empty_arr", BsonArray{}},
      {"arr_of_docs", BsonArray{BsonDocument{}, BsonDocument{{"a", BsonArray{BsonArray{}}}}}},
      {"deep", BsonDocument{{"x", BsonDocument{{"y", BsonArray{1, "two", BsonNull{}}}}}}},
      {"wide", wide},
      {"cws", BsonCodeWithScope{"f()", BsonDocument{{"s", BsonArray{BsonDocument{}}}}}},
      {"str", std::string(40, 'q')},
  };
}

TEST(BsonBuildInPlace, NestedAndEmptyContainersDecodeAsBuilt) {
  const BsonDocument doc = nested_fixture();
  const std::string bytes = encode_document(doc);
  auto decoded = decode_document(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, doc);
  EXPECT_EQ(encode_document(*decoded), bytes);
  // The first of a repeated name wins, through the index as without it.
  const BsonDocument& wide = decoded->get("wide")->as_document();
  EXPECT_EQ(wide.size(), 20u);
  EXPECT_EQ(wide.get("k0")->as_int32(), 0);
  EXPECT_EQ(wide.get("k1")->as_int32(), 1);
  EXPECT_EQ(wide.get("k17")->as_int32(), 17);
}

TEST(BsonBuildInPlace, RawElementsDecodeToTheSameValues) {
  const BsonDocument doc = nested_fixture();
  const std::string bytes = encode_document(doc);
  auto raw = RawDocument::from(bytes);
  ASSERT_TRUE(raw);
  auto it = raw->iter();
  RawElement e;
  size_t i = 0;
  while (it.next(e)) {
    ASSERT_LT(i, doc.size());
    EXPECT_EQ(e.name, doc.at(i).first);
    auto value = e.to_value();
    ASSERT_TRUE(value) << e.name << ": " << value.error().message;
    EXPECT_EQ(*value, doc.at(i).second) << e.name;
    ++i;
  }
  EXPECT_FALSE(it.error());
  EXPECT_EQ(i, doc.size());
}

TEST(BsonBuildInPlace, RoomForMoreFieldsChangesNothingDecoded) {
  const BsonDocument doc = nested_fixture();
  const std::string bytes = encode_document(doc);
  for (size_t room : {size_t{0}, size_t{1}, size_t{12}}) {
    auto decoded = decode_document(bytes, room);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, doc) << room;
    // Fields appended into the room, past the size where the document
    // starts keeping its lookup index, are found like the decoded ones.
    for (size_t i = 0; i < room; ++i) decoded->append("extra" + std::to_string(i), int64_t(i));
    EXPECT_EQ(decoded->size(), doc.size() + room);
    EXPECT_TRUE(decoded->get("str"));
    if (room > 0) {
      EXPECT_EQ(decoded->get("extra" + std::to_string(room - 1))->as_int64(), room - 1);
    }
  }
  std::string bad = bytes;
  bad[bad.size() - 2] = 'z';  // the last string's NUL
  auto refused = decode_document(bad, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, decode_document(bad).error().message);
}

TEST(BsonBuildInPlace, BadNestedBytesFailTheWholeDecode) {
  // A nested document whose inner string is not NUL-terminated: no part of
  // the outer document is returned, and the error names the fault.
  std::string bytes = encode_document(BsonDocument{{"a", 1}, {"d", BsonDocument{{"s", "xy"}}}});
  bytes[bytes.size() - 3] = 'z';  // the inner string's NUL
  auto decoded = decode_document(bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message, "string is not NUL-terminated");
  auto raw = RawDocument::from(bytes);
  ASSERT_TRUE(raw);
  auto d = raw->find("d");
  ASSERT_TRUE(d && *d);
  EXPECT_FALSE((*d)->to_value());
}

TEST(BsonBuildInPlace, EmplaceBackKeepsLookupsAcrossTheIndexThreshold) {
  BsonDocument doc;
  for (int i = 0; i < 40; ++i) {
    BsonValue& v = doc.emplace_back("f" + std::to_string(i % 30), i);
    EXPECT_EQ(v.as_int32(), i);
  }
  BsonDocument& inner = doc.emplace_back("inner", std::in_place_type<BsonDocument>).as_document();
  inner.emplace_back("s", std::string_view("text"));
  doc.emplace_back("arr", std::in_place_type<BsonArray>).as_array().emplace_back(int32_t{7});
  EXPECT_EQ(doc.size(), 42u);
  EXPECT_EQ(doc.get("arr")->as_array(), BsonArray{int32_t{7}});
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(doc.get("f" + std::to_string(i))->as_int32(), i) << i;
  }
  EXPECT_EQ(doc.get("inner")->as_document().get("s")->as_string(), "text");
  EXPECT_EQ(doc.get("f30"), nullptr);
  EXPECT_EQ(*decode_document(encode_document(doc)), doc);
}

}  // namespace
}  // namespace morvalen_core
