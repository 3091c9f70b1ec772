// Conformance against the public BSON corpus, read at run time.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvalen_core/bson.h"

namespace morvalen_core {
namespace {

namespace fs = std::filesystem;

// Each pair of digits becomes one byte, so "0F10" gives the bytes 15 and 16. Empty input gives an
// empty string, and a last digit without a partner is dropped by the i + 1 bound.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes capitals, which is why expected hex has to be upper-cased before it is compared. Looping
// over unsigned char keeps the table index in 0 to 15: byte 0xE9 gives 14 and 9, where a negative
// char would index before the table.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(MORVALEN_TESTDATA_DIR) / "bson-corpus")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory iteration order is unspecified, so sorting keeps the order of cases and failures the
  // same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

nlohmann::json load(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

// Walks a raw view to the bottom, as a reader that never decodes would.
size_t raw_walk(const RawDocument& doc, int depth = 0) {
  size_t n = 0;
  RawElement e;
  auto it = doc.iter();
  while (it.next(e)) {
    ++n;
    if (e.type == BsonType::kDocument || e.type == BsonType::kArray) {
      n += raw_walk(e.as_document(), depth + 1);
    }
    EXPECT_TRUE(e.to_value().has_value()) << e.name;
  }
  // The loop ends the same way at the end of the document and on a bad element, so only the
  // iterator's error tells the two apart.
  EXPECT_FALSE(it.error().has_value()) << it.error()->message;
  return n;
}

// Takes one input through all three readers: decode and re-encode, validate, and the raw walk. The
// expected hex is separate from the input because a degenerate encoding must come out in canonical
// form. The ASSERTs return early, so neither *doc nor *raw is read when it holds no value.
void check_round_trip(const std::string& where, const std::string& input_hex,
                      const std::string& canonical_hex) {
  std::string bytes = from_hex(input_hex);
  auto doc = decode_document(bytes);
  ASSERT_TRUE(doc.has_value()) << where << ": " << doc.error().message;
  EXPECT_EQ(to_hex(encode_document(*doc)), canonical_hex) << where;
  EXPECT_TRUE(validate_document(bytes).has_value()) << where;
  auto raw = RawDocument::from(bytes);
  ASSERT_TRUE(raw.has_value()) << where;
  raw_walk(*raw);
}

TEST(BsonCorpus, ValidCasesRoundTripByteForByte) {
  size_t cases = 0;
  for (const auto& path : corpus_files()) {
    auto j = load(path);
    if (!j.contains("valid")) continue;
    for (const auto& c : j["valid"]) {
      std::string where = path.filename().string() + ": " + c["description"].get<std::string>();
      std::string canonical = c["canonical_bson"];
      std::transform(canonical.begin(), canonical.end(), canonical.begin(), ::toupper);
      check_round_trip(where, canonical, canonical);
      if (c.contains("degenerate_bson")) {
        check_round_trip(where + " (degenerate)", c["degenerate_bson"], canonical);
      }
      ++cases;
    }
  }
  // Guards against a pass on nothing: if no file were found or the keys changed, the loops above
  // would check no case.
  EXPECT_GT(cases, 500u);
}

TEST(BsonCorpus, DecodeErrorsAreRefused) {
  size_t cases = 0;
  for (const auto& path : corpus_files()) {
    auto j = load(path);
    if (!j.contains("decodeErrors")) continue;
    for (const auto& c : j["decodeErrors"]) {
      std::string where = path.filename().string() + ": " + c["description"].get<std::string>();
      std::string bytes = from_hex(c["bson"]);
      EXPECT_FALSE(decode_document(bytes).has_value()) << where;
      EXPECT_FALSE(validate_document(bytes).has_value()) << where;
      // A raw reader must refuse the bytes somewhere on its way down too.
      auto raw = RawDocument::from(bytes);
      if (raw.has_value()) {
        bool refused = false;
        std::function<void(const RawDocument&)> walk = [&](const RawDocument& d) {
          auto it = d.iter();
          RawElement e;
          while (it.next(e)) {
            if (!e.to_value().has_value()) refused = true;
          }
          // An iterator that stops on malformed bytes yields no element to convert, so its error
          // has to be read after the loop.
          if (it.error()) refused = true;
        };
        walk(*raw);
        EXPECT_TRUE(refused) << where;
      }
      ++cases;
    }
  }
  EXPECT_GT(cases, 50u);
}

}  // namespace
}  // namespace morvalen_core
