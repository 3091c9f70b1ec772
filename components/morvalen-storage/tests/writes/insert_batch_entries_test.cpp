#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "writes_fixture.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

class InsertBatchEntriesTest : public WritesTest {};

// A batch (written through the engine's raw cursors) of every kind of
// `_id` and document: each stored document and each oplog entry is byte
// for byte what the documents give, whichever way the insert read them.
TEST_F(InsertBatchEntriesTest, EntriesAndDocumentsAreExactForEveryKindOfId) {
  morvalen_core::ObjectId oid;
  for (size_t i = 0; i < oid.bytes.size(); ++i) oid.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  const std::vector<BsonDocument> batch = {
      {{"_id", int32_t{1}}, {"name", "user000000001"}, {"payload", std::string(120, 'x')}},
      {{"_id", int64_t{1} << 40}, {"n", int32_t{2}}},
      {{"_id", oid}, {"flag", true}},
      {{"_id", "text id"}, {"n", 1.5}},
      {{"_id", 2.5}},
      {{"_id", BsonDocument{{"x", int32_t{1}}}}, {"a", morvalen_core::BsonNull{}}},
      {{"a", int32_t{5}}},
      {{"a", int32_t{1}}, {"_id", int32_t{9}}},
      {{"_id", int32_t{10}}, {"sub", BsonDocument{{"b", BsonArray{BsonValue(1), BsonValue(2)}}}}},
      {{"_id", int32_t{11}}, {"s", "caf\xc3\xa9"}},
      {{"_id", int32_t{12}}, {"caf\xc3\xa9", int32_t{1}}},
  };
  std::vector<std::string> bytes;
  for (const auto& d : batch) bytes.push_back(morvalen_core::encode_document(d));
  auto r = store().insert(db_, "c", bytes, true);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->first, batch.size());
  EXPECT_TRUE(r->second.empty());

  const auto stored = docs("c");
  ASSERT_EQ(stored.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    // `_id` first as given: the bytes are stored as they came.
    if (batch[i].at(0).first == "_id") {
      EXPECT_EQ(morvalen_core::encode_document(stored[i]), bytes[i]) << i;
    }
    ASSERT_TRUE(stored[i].contains("_id")) << i;
    EXPECT_EQ(stored[i].at(0).first, "_id") << i;
  }
  EXPECT_EQ(*stored[7].get("_id"), BsonValue(int32_t{9}));

  ASSERT_TRUE(store().flush_oplog());
  auto entries = store().read_oplog(1, 1000000);
  ASSERT_TRUE(entries) << entries.error().debug();
  std::vector<std::string> inserts;
  for (const auto& [seq, entry] : *entries) {
    auto d = morvalen_core::decode_document(entry);
    ASSERT_TRUE(d);
    if (d->get("op")->as_string() == "i") inserts.push_back(entry);
  }
  ASSERT_EQ(inserts.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const BsonDocument got = *morvalen_core::decode_document(inserts[i]);
    ASSERT_TRUE(got.contains("ui") && got.contains("ts") && got.contains("wall")) << i;
    const BsonDocument want{{"op", "i"},
                            {"ns", "db.c"},
                            {"ui", *got.get("ui")},
                            {"o", stored[i]},
                            {"o2", BsonDocument{{"_id", *stored[i].get("_id")}}},
                            {"ts", *got.get("ts")},
                            {"wall", *got.get("wall")}};
    EXPECT_EQ(inserts[i], morvalen_core::encode_document(want)) << i;
  }
}

// A batch holding bytes that are not a valid document fails as the
// decoder words it, wherever the bad bytes are and whatever the insert
// read of the document first.
TEST_F(InsertBatchEntriesTest, BadDocumentsFailWithTheDecodersWords) {
  const std::string good =
      morvalen_core::encode_document(BsonDocument{{"_id", int32_t{1}}, {"s", "abc"}});
  auto with = [](std::string bytes, size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  const std::string base = morvalen_core::encode_document(
      BsonDocument{{"_id", int32_t{2}}, {"s", "abcdefghij"}, {"t", true}});
  // Offsets in `base`: _id at 4 (value 9..12), "s" at 13 (length 16..19,
  // text 20..29, NUL 30), "t" at 31 (value 34), final NUL 35.
  ASSERT_EQ(base.size(), 36u);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"bad UTF-8 in a string", with(base, 22, '\xff')},
      {"boolean other than 0 or 1", with(base, 34, '\x02')},
      {"string length past the end", with(base, 16, '\x40')},
      {"string without its NUL", with(base, 30, 'x')},
      {"unknown type", with(base, 31, '\x20')},
      {"bad UTF-8 in a name", with(base, 32, '\xc3')},
      {"type 0 inside", with(base, 13, '\0')},
  };
  for (const auto& [name, bad] : cases) {
    auto full = morvalen_core::validate_document(bad);
    ASSERT_FALSE(full) << name;
    auto r = store().insert(db_, "bad", {good, bad}, true);
    ASSERT_FALSE(r) << name;
    const auto* e = r.error().get_if<StorageError::Bson>();
    ASSERT_NE(e, nullptr) << name << ": " << r.error().debug();
    EXPECT_EQ(e->message, full.error().message) << name;
  }
}

}  // namespace
}  // namespace morvalen_storage::testing
