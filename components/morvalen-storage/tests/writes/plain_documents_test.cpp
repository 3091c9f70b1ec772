#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/inserts.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::plainly_valid_document;

std::string encode(const BsonDocument& d) { return morvalen_core::encode_document(d); }

// Every kind the quick check takes, with names and strings of several
// lengths around its eight-byte steps.
BsonDocument all_plain_kinds() {
  morvalen_core::ObjectId oid;
  for (size_t i = 0; i < oid.bytes.size(); ++i) oid.bytes[i] = static_cast<uint8_t>(i * 7);
  return BsonDocument{{"_id", int32_t{7}},
                      {"d", 1.5},
                      {"s", "user000000042"},
                      {"empty", ""},
                      {"long_name_over_8", std::string(17, 'x')},
                      {"oid", oid},
                      {"t", true},
                      {"f", false},
                      {"when", morvalen_core::BsonDateTime{1700000000000}},
                      {"nothing", morvalen_core::BsonNull{}},
                      {"ts", morvalen_core::BsonTimestamp{5, 6}},
                      {"big", int64_t{1} << 40},
                      {"", int32_t{0}}};
}

TEST(PlainDocuments, TakesFlatDocumentsOfPlainKinds) {
  for (const BsonDocument& d : {all_plain_kinds(), BsonDocument{}, BsonDocument{{"_id", 1}}}) {
    const std::string bytes = encode(d);
    EXPECT_TRUE(plainly_valid_document(bytes)) << morvalen_core::debug_string(d);
  }
}

// Valid documents it leaves to the full check.
TEST(PlainDocuments, LeavesOtherValidDocumentsToTheFullCheck) {
  const std::vector<BsonDocument> cases = {
      {{"a", BsonDocument{{"b", 1}}}},
      {{"a", BsonArray{BsonValue(1)}}},
      {{"a", morvalen_core::BsonBinary{0, "xy"}}},
      {{"a", "caf\xc3\xa9"}},
      {{"caf\xc3\xa9", 1}},
      {{"a", morvalen_core::BsonRegex{"x", "i"}}},
      {{"a", morvalen_core::BsonMinKey{}}},
  };
  for (const BsonDocument& d : cases) {
    const std::string bytes = encode(d);
    ASSERT_TRUE(morvalen_core::validate_document(bytes)) << morvalen_core::debug_string(d);
    EXPECT_FALSE(plainly_valid_document(bytes)) << morvalen_core::debug_string(d);
  }
}

// The property the insert path relies on: bytes the quick check takes are
// bytes the full check takes. Every byte of a sample is replaced by values
// that break lengths, types, terminators and text, and every truncation
// and length header is tried.
TEST(PlainDocuments, NeverTakesWhatTheFullCheckRefuses) {
  const std::string sample = encode(all_plain_kinds());
  size_t tried = 0;
  size_t refused = 0;
  auto check = [&](const std::string& bytes) {
    ++tried;
    const bool full = morvalen_core::validate_document(bytes).has_value();
    if (!full) ++refused;
    if (plainly_valid_document(bytes)) {
      EXPECT_TRUE(full) << "taken but refused: " << ::testing::PrintToString(bytes);
    }
  };
  const std::vector<unsigned char> replacements = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07,
                                                   0x08, 0x0A, 0x10, 0x13, 0x7F, 0x80, 0xC3,
                                                   0xFF};
  for (size_t at = 0; at < sample.size(); ++at) {
    for (unsigned char r : replacements) {
      std::string bytes = sample;
      bytes[at] = static_cast<char>(r);
      check(bytes);
      bytes[at] = static_cast<char>(static_cast<unsigned char>(sample[at]) + 1);
      check(bytes);
      bytes[at] = static_cast<char>(static_cast<unsigned char>(sample[at]) - 1);
      check(bytes);
    }
  }
  for (size_t len = 0; len < sample.size(); ++len) {
    std::string cut = sample.substr(0, len);
    check(cut);
    if (len >= 5) {
      // A header that agrees with the cut, and a final 0 where it ends.
      const auto n = static_cast<uint32_t>(len);
      for (int b = 0; b < 4; ++b) cut[b] = static_cast<char>((n >> (8 * b)) & 0xFF);
      check(cut);
      cut.back() = '\0';
      check(cut);
    }
  }
  EXPECT_GT(refused, tried / 4);
}

}  // namespace
}  // namespace morvalen_storage
