#include "morvalen_auth/base64.h"

#include <gtest/gtest.h>

namespace morvalen_auth {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), text) << plain;
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain) << text;
  }
}

TEST(Base64, RefusesAnythingButCanonicalText) {
  const std::string_view refused[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Zh==",      // unused bits set before "=="
      "Zm9=",      // unused bits set before "="
      "Zg==Zg==",  // padding inside the text
      "Z===",      // three padding characters
      "====",      // padding only
      "Zm9v====",  // a whole group of padding
      "Zm 9v",     // whitespace
      "Zm9v\n",    // trailing newline
      "Zm-v",      // URL-safe alphabet
      "Zm_v",      // URL-safe alphabet
      "Z=m9",      // "=" before data
      "\xc3\xa9"
      "AA",                          // non-ASCII bytes
      std::string_view("Zm\0v", 4),  // NUL byte
  };
  for (std::string_view text : refused) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

TEST(Base64, RoundTripsEveryLength) {
  Bytes bytes;
  for (int n = 0; n < 70; ++n) {
    auto text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace morvalen_auth
