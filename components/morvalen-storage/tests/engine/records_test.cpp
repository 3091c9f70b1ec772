/*
 * Checks the stored form of documents and the bookkeeping of their insertion order. A document is
 * encoded with _id in front, its id is turned into a comparable key, and key and BSON are framed
 * together as one record. The plain tests need no database and work on bytes. The NaturalOrderTest
 * cases use a real store, where write_nat_entry takes a record id from an OplogState and
 * delete_nat_entry gives that id back on removal.
 */
#include "morvalen_storage/records.h"

#include <gtest/gtest.h>

#include "morvalen_storage/oplog_state.h"
#include "../store_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Moving _id to the front must leave the other fields in their order, and a document without _id
// is stored as it is.
TEST(EncodeDocTest, IdComesFirst) {
  struct Case {
    BsonDocument in;
    BsonDocument stored;
  };
  const Case cases[] = {
      {{{"a", 1}, {"_id", 5}}, {{"_id", 5}, {"a", 1}}},
      {{{"a", 1}, {"b", 2}, {"_id", "x"}, {"c", 3}}, {{"_id", "x"}, {"a", 1}, {"b", 2}, {"c", 3}}},
      {{{"_id", 5}, {"a", 1}}, {{"_id", 5}, {"a", 1}}},
      {{{"a", 1}}, {{"a", 1}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The expected bytes come from encoding the already reordered document, so field order is
    // compared as well as content.
    auto bytes = encode_doc(c.in);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, morvalen_core::encode_document(c.stored)) << debug_string(c.in);
    auto back = decode_doc(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.stored);
  }
  // The smallest BSON document is a four-byte length and a closing zero byte.
  EXPECT_EQ(encode_doc(BsonDocument{})->size(), 5u);
}

TEST(EncodeDocTest, FailuresAreBsonErrors) {
  // A field name with a NUL byte cannot be written as BSON.
  auto bad =
      encode_doc(BsonDocument{{"_id", 1}, {"sub", BsonDocument{{std::string("a\0b", 3), 1}}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StorageError::Bson>());

  // Shorter than the five bytes of the smallest document, so decoding has to fail and not read on.
  auto garbage = decode_doc("\x05\x00\x00");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().is<StorageError::Bson>()) << garbage.error().debug();
}

TEST(EncodeDocTest, IdDocument) {
  auto bytes = encode_id_doc(BsonValue("k"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, morvalen_core::encode_document(BsonDocument{{"_id", "k"}}));
}

// Keys are compared as bytes. The numeric type must not show in them, or 1 and 1.0 could both be
// stored as _id in one collection. The order checks show that numbers sort by value and come
// before strings.
TEST(IdKeyTest, NumericallyEqualIdsShareAKey) {
  auto a = id_key(BsonValue(int32_t{1}));
  auto b = id_key(BsonValue(int64_t{1}));
  auto c = id_key(BsonValue(1.0));
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(a->empty());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_LT(*a, *id_key(BsonValue(int32_t{2})));
  EXPECT_LT(*id_key(BsonValue(int32_t{2})), *id_key(BsonValue("a")));

  // A type without a sort key is refused with an error; no placeholder key is made up for it.
  auto refused = id_key(BsonValue(morvalen_core::BsonUndefined{}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StorageError::UnsupportedId>());
  EXPECT_EQ(refused.error().text(), "unsupported _id type for sort-key encoding");
}

// The record starts with the key length as four bytes, lowest first: "key" gives 03 00 00 00. The
// rest after the key is the BSON, whose length is not stored in the frame.
TEST(FrameTest, FrameAndSplit) {
  std::string record = frame_doc_value("key", "bson-bytes");
  EXPECT_EQ(record, std::string("\x03\x00\x00\x00", 4) + "key" + "bson-bytes");
  auto parts = unframe_doc_value(record);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->id_key, "key");
  EXPECT_EQ(parts->bson, "bson-bytes");
}

TEST(FrameTest, MalformedRecords) {
  struct Case {
    std::string record;
    std::optional<std::string_view> error;  // none: splits
    size_t key_len = 0;
    size_t bson_len = 0;
  };
  // A length of 6 before six bytes just fits and leaves an empty BSON part, while 7 is one too
  // many. The length 0xffffffff guards against overflow: adding the four header bytes in 32 bits
  // would wrap to 3 and pass for a record of six bytes.
  const Case cases[] = {
      {std::string("\0\0\0\0", 4), {}, 0, 0},
      {std::string("\0\0\0", 3), kFrameTooShortText},
      {std::string(), kFrameTooShortText},
      {std::string("\x07\0\0\0", 4) + "abcdef", kFrameKeyTooLongText},
      {std::string("\x06\0\0\0", 4) + "abcdef", {}, 6, 0},
      {std::string("\xff\xff\xff\xff", 4) + "ab", kFrameKeyTooLongText},
  };
  for (const auto& c : cases) {
    auto parts = unframe_doc_value(c.record);
    if (c.error) {
      ASSERT_FALSE(parts) << c.record.size();
      EXPECT_TRUE(parts.error().is<StorageError::Internal>());
      EXPECT_EQ(parts.error().text(), *c.error);
    } else {
      ASSERT_TRUE(parts) << parts.error().debug();
      EXPECT_EQ(parts->id_key.size(), c.key_len);
      EXPECT_EQ(parts->bson.size(), c.bson_len);
    }
  }
  // An empty BSON part does not decode.
  auto empty = unframe_doc_value(std::string("\0\0\0\0", 4));
  // Splitting checks the lengths and not the BSON, so this error comes from decoding.
  EXPECT_TRUE(decode_doc(empty->bson).error().is<StorageError::Bson>());
}

TEST(DocTableTest, ShardOfANamespace) {
  // The table numbers are pinned because the shard is derived from the names: a changed hash would
  // look for stored documents in another table.
  EXPECT_EQ(doc_table_for("test", "users"), "table:morvalen_documents_sh13");
  EXPECT_EQ(doc_table_for("db", "coll"), "table:morvalen_documents_sh3");
  EXPECT_EQ(doc_shard_for("", ""), doc_shard_for("", ""));
  // The zero byte between the names keeps "ab"+"c" apart from "a"+"bc".
  uint64_t h1 = 0;
  // Different namespaces can share a shard by chance, so one pair proves nothing. Without the
  // separator every pair would hash the same bytes, as "a0b"+"c" and "a0"+"bc" both give "a0bc",
  // and no try could differ. One difference is enough, and h1 is the flag for it.
  for (int i = 0; i < 32 && h1 == 0; ++i) {
    std::string a = "a" + std::to_string(i);
    if (doc_shard_for(a + "b", "c") != doc_shard_for(a, "bc")) h1 = 1;
  }
  EXPECT_EQ(h1, 1u);
}

class NaturalOrderTest : public testing::StoreTest {};

TEST_F(NaturalOrderTest, RecordIdsAndDuplicates) {
  // Record ids come from this one state and are counted across collections, which is why the entry
  // in "d" gets 3.
  OplogState state;
  auto k1 = *id_key(BsonValue(int32_t{1}));
  auto k2 = *id_key(BsonValue("two"));
  EXPECT_EQ(write_nat_entry(state, s(), "db", "c", k1), 1);
  EXPECT_EQ(write_nat_entry(state, s(), "db", "c", k2), 2);
  // The same id key in another collection is no duplicate.
  EXPECT_EQ(write_nat_entry(state, s(), "db", "d", k1), 3);

  // 1L and 1.0 key like 1: a duplicate, and the taken record id is lost.
  auto dup = write_nat_entry(state, s(), "db", "c", *id_key(BsonValue(1.0)));
  // The failed insert had already taken id 4, so the next one gets 5. Ids rise but may have gaps.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<StorageError::DuplicateId>()) << dup.error().debug();
  EXPECT_EQ(write_nat_entry(state, s(), "db", "c", *id_key(BsonValue(int32_t{3}))), 5);

  // Deleting returns the record id that was removed. A key that is already gone or was never in
  // that collection gives an empty optional, not an error.
  EXPECT_EQ(delete_nat_entry(s(), "db", "c", k2).value(), std::optional<int64_t>(2));
  EXPECT_EQ(delete_nat_entry(s(), "db", "c", k2).value(), std::optional<int64_t>());
  EXPECT_EQ(delete_nat_entry(s(), "db", "x", k1).value(), std::optional<int64_t>());
  // The same key has its own entry in each collection: 3 in "d" and 1 in "c".
  EXPECT_EQ(delete_nat_entry(s(), "db", "d", k1).value(), std::optional<int64_t>(3));
  EXPECT_EQ(delete_nat_entry(s(), "db", "c", k1).value(), std::optional<int64_t>(1));
}

// Two open transactions that insert one id key meet at its row: the second
// gets a write conflict while the first is open, DuplicateId once it
// committed.
TEST_F(NaturalOrderTest, ConcurrentInsertsOfOneIdKey) {
  OplogState state;
  auto other = conn_->open_session();
  ASSERT_TRUE(other);
  auto key = *id_key(BsonValue(int32_t{7}));
  ASSERT_TRUE(s().begin_transaction());
  ASSERT_TRUE(other->begin_transaction());
  // Left uncommitted on purpose, so that the other session meets a row it can't see yet.
  ASSERT_TRUE(write_nat_entry(state, s(), "db", "c", key));
  auto conflict = write_nat_entry(state, *other, "db", "c", key);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is<StorageError::WriteConflict>()) << conflict.error().debug();
  // After a conflict the engine requires the transaction to be rolled back. This also drops the
  // old snapshot, so the next attempt can see the committed row.
  ASSERT_TRUE(other->rollback_transaction());
  ASSERT_TRUE(s().commit_transaction());
  // Runs outside an explicit transaction and finds the committed row, so the same call now reports
  // a duplicate.
  auto dup = write_nat_entry(state, *other, "db", "c", key);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<StorageError::DuplicateId>());
}

}  // namespace
}  // namespace morvalen_storage
