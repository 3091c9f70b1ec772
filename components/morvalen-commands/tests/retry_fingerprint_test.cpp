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

}  // namespace
}  // namespace morvalen_commands
