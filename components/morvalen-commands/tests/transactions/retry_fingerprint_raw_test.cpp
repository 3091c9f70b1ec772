#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "morvalen_commands/lib.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonDocument;

const BsonDocument kBody{{"insert", "c"}, {"ordered", true}};

std::string doc_bytes(int i, size_t payload) {
  return morvalen_core::encode_document(
      BsonDocument{{"_id", i}, {"name", "user" + std::to_string(i)}, {"p", std::string(payload, 'x')}});
}

// An insert whose documents came as a raw sequence: a retry of the same
// documents matches, and any change to them (one byte anywhere, their
// order, where one ends and the next begins) is a different statement.
TEST(RetryFingerprintRawTest, EveryChangeToTheDocumentsIsADifferentStatement) {
  std::vector<std::string> docs;
  // Sizes around the digest's 8- and 32-byte steps.
  for (size_t payload : {0, 1, 7, 8, 9, 23, 31, 32, 33, 120}) {
    docs.push_back(doc_bytes(static_cast<int>(docs.size()), payload));
  }
  const auto base = retry_fingerprint(kBody, docs);
  EXPECT_EQ(retry_fingerprint(kBody, std::vector<std::string>(docs)), base);

  std::set<transactions::Fingerprint> seen{base};
  size_t variants = 0;
  auto differs = [&](const std::vector<std::string>& changed, const std::string& what) {
    ++variants;
    const auto f = retry_fingerprint(kBody, changed);
    EXPECT_NE(f, base) << what;
    seen.insert(f);
  };
  for (size_t d = 0; d < docs.size(); ++d) {
    for (size_t at = 0; at < docs[d].size(); ++at) {
      std::vector<std::string> changed = docs;
      changed[d][at] = static_cast<char>(changed[d][at] ^ 0x01);
      differs(changed, "doc " + std::to_string(d) + " byte " + std::to_string(at));
    }
  }
  {
    std::vector<std::string> swapped = docs;
    std::swap(swapped[2], swapped[7]);
    differs(swapped, "order");
  }
  {
    // The same bytes cut at another place.
    std::vector<std::string> recut = docs;
    recut[1] = docs[0].substr(docs[0].size() - 8) + docs[1];
    recut[0] = docs[0].substr(0, docs[0].size() - 8);
    differs(recut, "cut");
    std::vector<std::string> joined(docs.begin() + 2, docs.end());
    joined.insert(joined.begin(), docs[0] + docs[1]);
    differs(joined, "joined");
  }
  {
    std::vector<std::string> fewer(docs.begin(), docs.end() - 1);
    differs(fewer, "one less");
    std::vector<std::string> more = docs;
    more.emplace_back();
    differs(more, "an empty one more");
  }
  // No two of the changed statements meet either.
  EXPECT_EQ(seen.size(), variants + 1);
}

}  // namespace
}  // namespace morvalen_commands
