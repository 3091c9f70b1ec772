// A batch of rows encoded into one buffer: each row's bytes are those it
// would be encoded to alone.
#include "integrity/row_writes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Rows of the shapes a table's rows come in: the key first, the key after
// other fields, no key (a new ObjectId is given), a nested value, and a
// row much wider than the first.
std::vector<BsonDocument> sample_rows() {
  std::vector<BsonDocument> rows;
  rows.push_back(BsonDocument{{"_id", int32_t{1}}, {"a", std::string("x")}});
  rows.push_back(BsonDocument{{"a", std::string("y")}, {"_id", int64_t{2}}, {"b", 2.5}});
  rows.push_back(BsonDocument{{"a", BsonValue()}, {"b", true}});
  rows.push_back(BsonDocument{{"_id", int32_t{4}}, {"d", BsonDocument{{"k", int32_t{1}}}}});
  rows.push_back(BsonDocument{{"a", std::string(100000, 'w')}, {"_id", int32_t{5}}});
  rows.push_back(BsonDocument{});
  return rows;
}

// The document the bytes hold, with a generated ObjectId `_id` replaced,
// so that two encodings of a row without a key compare.
std::string shown(std::string_view bytes) {
  auto doc = morvalen_core::decode_document(bytes);
  if (!doc) return "undecodable";
  if (doc->empty() || doc->at(0).first != "_id") return "no leading _id";
  if (doc->at(0).second.type() == morvalen_core::BsonType::kObjectId)
    doc->at(0).second = std::string("<oid>");
  return morvalen_core::debug_string(*doc);
}

TEST(EncodeStoredRows, EachRowAsAlone) {
  std::vector<BsonDocument> rows = sample_rows();
  const std::vector<BsonDocument> before = sample_rows();
  const StoredRows encoded = encode_stored_rows(rows, false);
  ASSERT_EQ(encoded.views.size(), rows.size());
  size_t total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    total += encoded.views[i].size();
    EXPECT_EQ(shown(encoded.views[i]), shown(encode_stored_row(before[i]))) << i;
    // The rows themselves are left as they were.
    EXPECT_EQ(morvalen_core::debug_string(rows[i]), morvalen_core::debug_string(before[i])) << i;
  }
  // Rows with a key of their own come out byte for byte.
  EXPECT_EQ(encoded.views[0], encode_stored_row(before[0]));
  EXPECT_EQ(encoded.views[1], encode_stored_row(before[1]));
  EXPECT_EQ(encoded.views[4], encode_stored_row(before[4]));
  // The views lie one after the other over the whole buffer.
  EXPECT_EQ(total, encoded.bytes.size());
}

TEST(EncodeStoredRows, KeyFirstForRowsReadAgain) {
  std::vector<BsonDocument> rows = sample_rows();
  std::vector<BsonDocument> alone = sample_rows();
  const StoredRows encoded = encode_stored_rows(rows, true);
  ASSERT_EQ(encoded.views.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string expected = encode_row(alone[i]);
    EXPECT_EQ(shown(encoded.views[i]), shown(expected)) << i;
    // The row now leads with its key, as encode_row leaves it.
    ASSERT_FALSE(rows[i].empty()) << i;
    EXPECT_EQ(rows[i].at(0).first, "_id") << i;
    EXPECT_EQ(shown(encoded.views[i]), shown(morvalen_core::encode_document(rows[i]))) << i;
  }
}

TEST(EncodeStoredRows, NoRows) {
  std::vector<BsonDocument> rows;
  const StoredRows encoded = encode_stored_rows(rows, false);
  EXPECT_TRUE(encoded.views.empty());
  EXPECT_TRUE(encoded.bytes.empty());
}

}  // namespace
}  // namespace morvalen_pgserver
