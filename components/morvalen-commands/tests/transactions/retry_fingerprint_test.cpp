#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "morvalen_commands/lib.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

BsonDocument insert_of(std::string text) {
  return BsonDocument{{"insert", "c"},
                      {"documents", BsonArray{BsonValue(BsonDocument{{"s", std::move(text)}})}}};
}

// A statement's fingerprint depends on the statement only: what a thread
// fingerprinted before (a large statement, or raw documents) leaves no trace.
TEST(RetryFingerprintTest, SameStatementSameFingerprintWhateverCameBefore) {
  const BsonDocument small = insert_of("a");
  const auto alone = retry_fingerprint(small);
  const std::vector<std::string> raw{
      morvalen_core::encode_document(BsonDocument{{"s", std::string(200000, 'x')}})};
  (void)retry_fingerprint(insert_of(std::string(100000, 'y')));
  EXPECT_EQ(retry_fingerprint(small), alone);
  (void)retry_fingerprint(BsonDocument{{"insert", "c"}}, raw);
  EXPECT_EQ(retry_fingerprint(small), alone);
  // Another thread computes the same.
  transactions::Fingerprint elsewhere{};
  std::thread([&] { elsewhere = retry_fingerprint(small); }).join();
  EXPECT_EQ(elsewhere, alone);
  // Any change to what is written is a different statement.
  EXPECT_NE(retry_fingerprint(insert_of("b")), alone);
  BsonDocument unordered = small;
  unordered.append("ordered", false);
  EXPECT_NE(retry_fingerprint(unordered), alone);
}

// Read from the bytes a body arrived as, with document sequences merged
// into it, the digest is the one of the decoded body; where the decoded
// body is not laid out as the bytes are (a sequence replaced a field, two
// sequences share a name) or the bytes do not read, the decoded body is
// encoded instead.
TEST(RetryFingerprintTest, FromTheArrivedBytesSameAsFromTheDecodedBody) {
  const BsonValue lsid(BsonDocument{{"id", morvalen_core::BsonBinary{4, std::string(16, 'k')}}});
  auto statement = [](int i) {
    return BsonDocument{{"q", BsonDocument{{"_id", i}}},
                        {"u", BsonDocument{{"$set", BsonDocument{{"a", i}}}}}};
  };
  struct Case {
    const char* what;
    BsonDocument section;                                   // the body section as sent
    std::vector<std::pair<std::string, size_t>> sequences;  // identifier, document count
    bool garbled = false;
  };
  const std::vector<Case> cases = {
      {"body only, envelope fields between kept ones",
       BsonDocument{{"update", "c"},
                    {"lsid", lsid},
                    {"ordered", true},
                    {"txnNumber", int64_t{7}},
                    {"$db", "d"},
                    {"updates", BsonArray{BsonValue(statement(1))}}},
       {}},
      {"one sequence, keys of two digits",
       BsonDocument{{"update", "c"}, {"$db", "d"}, {"txnNumber", int64_t{7}}},
       {{"updates", 12}}},
      {"two sequences, one empty",
       BsonDocument{{"update", "c"}, {"lsid", lsid}},
       {{"updates", 2}, {"extra", 0}}},
      {"a sequence named as an envelope field",
       BsonDocument{{"update", "c"}},
       {{"updates", 1}, {"comment", 1}}},
      {"a sequence replacing a body field",
       BsonDocument{{"update", "c"}, {"updates", BsonArray{}}, {"ordered", false}},
       {{"updates", 3}}},
      {"two sequences of one name",
       BsonDocument{{"update", "c"}},
       {{"updates", 1}, {"updates", 2}}},
      {"bytes that do not read", BsonDocument{{"update", "c"}}, {{"updates", 1}}, true},
  };
  for (const Case& c : cases) {
    const std::string section = morvalen_core::encode_document(c.section);
    std::vector<std::vector<std::string>> kept;  // owns each sequence's bytes
    std::vector<std::vector<std::string_view>> views;
    BsonDocument merged = c.section;
    for (const auto& [identifier, count] : c.sequences) {
      BsonArray docs;
      kept.emplace_back();
      for (size_t i = 0; i < count; ++i) {
        docs.emplace_back(statement(static_cast<int>(i)));
        kept.back().push_back(morvalen_core::encode_document(statement(static_cast<int>(i))));
      }
      merged.set(identifier, BsonValue(std::move(docs)));
    }
    RawBody raw{&merged, section, {}};
    for (const auto& docs : kept) views.emplace_back(docs.begin(), docs.end());
    for (size_t i = 0; i < c.sequences.size(); ++i) {
      raw.merged.emplace_back(c.sequences[i].first, std::span<const std::string_view>(views[i]));
    }
    const std::string garbled = section.substr(0, section.size() - 1) + "x";
    if (c.garbled) raw.bytes = garbled;
    EXPECT_EQ(retry_fingerprint(merged, {}, &raw), retry_fingerprint(merged)) << c.what;
    const std::vector<std::string> documents{morvalen_core::encode_document(statement(9))};
    EXPECT_EQ(retry_fingerprint(merged, documents, &raw), retry_fingerprint(merged, documents))
        << c.what;
  }
}

// The arrived bytes are read, not the decoded body encoded again, whatever
// types the fields hold, envelope fields among them: with a stand-in for
// the decoded body, the digest is still the one of the statement the bytes
// hold.
TEST(RetryFingerprintTest, ArrivedBytesReadWhateverTheTypes) {
  using namespace morvalen_core;
  const ObjectId oid = *ObjectId::from_hex("0123456789abcdef01234567");
  const std::vector<std::pair<const char*, BsonValue>> values = {
      {"double", 1.5},
      {"string", "text"},
      {"empty string", ""},
      {"document", BsonDocument{{"a", 1}}},
      {"empty document", BsonDocument{}},
      {"array", BsonArray{1, "x"}},
      {"binary", BsonBinary{4, std::string(16, 'b')}},
      {"empty binary", BsonBinary{0, ""}},
      {"undefined", BsonUndefined{}},
      {"object id", oid},
      {"bool", true},
      {"date", BsonDateTime{12345}},
      {"null", BsonNull{}},
      {"regex", BsonRegex{"^a.*", "im"}},
      {"regex without options", BsonRegex{"b", ""}},
      {"db pointer", BsonDbPointer{"db.c", oid}},
      {"code", BsonJavaScript{"f()"}},
      {"symbol", BsonSymbol{"s"}},
      {"code with scope", BsonCodeWithScope{"g()", BsonDocument{{"x", 2}}}},
      {"int32", int32_t{7}},
      {"timestamp", BsonTimestamp{3, 4}},
      {"int64", int64_t{1} << 40},
      {"decimal", *Decimal128::from_string("1.25")},
      {"min key", BsonMinKey{}},
      {"max key", BsonMaxKey{}},
  };
  const BsonDocument stand_in{{"update", "other"}};
  for (const auto& [what, value] : values) {
    // The value as a kept field, then as the value of an envelope field
    // between two kept ones.
    const BsonDocument kept{{"update", "c"}, {"v", value}, {"$db", "d"}};
    const BsonDocument envelope{{"update", "c"}, {"comment", value}, {"ordered", true}};
    for (const BsonDocument* statement : {&kept, &envelope}) {
      const std::string bytes = encode_document(*statement);
      const RawBody raw{&stand_in, bytes, {}};
      EXPECT_EQ(retry_fingerprint(stand_in, {}, &raw), retry_fingerprint(*statement)) << what;
    }
  }
}

// Each envelope field is left out, whether it arrived in the body's bytes
// or only in the decoded body; a field whose name is one letter or one case
// away from one is part of the statement.
TEST(RetryFingerprintTest, EnvelopeFieldsLeftOutAndOnlyThey) {
  const BsonDocument base{{"update", "c"}, {"ordered", true}};
  const std::string base_bytes = morvalen_core::encode_document(base);
  const BsonDocument base_merged = base;
  const RawBody base_raw{&base_merged, base_bytes, {}};
  const auto plain = retry_fingerprint(base, {}, &base_raw);
  ASSERT_EQ(plain, retry_fingerprint(base));
  struct Case {
    const char* name;
    bool left_out;
  };
  const Case cases[] = {
      {"$db", true},           {"lsid", true},          {"comment", true},
      {"txnNumber", true},     {"apiStrict", true},     {"apiVersion", true},
      {"readConcern", true},   {"$clusterTime", true},  {"writeConcern", true},
      {"$readPreference", true}, {"apiDeprecationErrors", true},
      {"$dB", false},          {"$dbx", false},         {"lsiD", false},
      {"Comment", false},      {"txnnumber", false},    {"apiStricT", false},
      {"apiversion", false},   {"readconcern", false},  {"$clustertime", false},
      {"writeConcerN", false}, {"$readpreference", false}, {"apiDeprecationError", false},
      {"", false},
  };
  for (const Case& c : cases) {
    BsonDocument body = base;
    body.append(c.name, int32_t{1});
    const std::string bytes = morvalen_core::encode_document(body);
    const RawBody raw{&body, bytes, {}};
    EXPECT_EQ(retry_fingerprint(body) == plain, c.left_out) << c.name;
    EXPECT_EQ(retry_fingerprint(body, {}, &raw), retry_fingerprint(body)) << c.name;
  }
}

}  // namespace
}  // namespace morvalen_commands
