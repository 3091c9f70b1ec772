#include "morvalen_auth/saslprep.h"

#include <gtest/gtest.h>

namespace morvalen_auth {
namespace {

TEST(Saslprep, MapsAndNormalises) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"user", "user"},
      {"USER", "USER"},
      {"I\u00ADX", "IX"},                // soft hyphen is removed
      {"a\u200Db", "ab"},                // zero width joiner is removed
      {"pen\u00A0cil", "pen cil"},       // no-break space becomes a space
      {"pen\u3000cil", "pen cil"},       // ideographic space becomes a space
      {"pen\u2003cil", "pen cil"},       // em space becomes a space
      {"\u00AA", "a"},                   // NFKC
      {"\u2168", "IX"},                  // NFKC
      {"caf\u0065\u0301", "caf\u00E9"},  // NFKC composes
      {"", ""},
  };
  for (auto [in, want] : cases) {
    auto got = saslprep(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(Saslprep, RefusesWithoutQuotingTheInput) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pass\u0007word", "prohibited character"},  // ASCII control
      {"pass\u0085word", "prohibited character"},  // non-ASCII control
      {"pass\uE000word", "prohibited character"},  // private use
      {"pass\uFFFDword", "prohibited character"},  // not suitable for plain text
      {"\u0627\u0031", "invalid bidirectional text"},
      {"pass\U0001F600", "unassigned code point"},  // unassigned in stringprep's tables
      {"pass\xffword", "input is not valid UTF-8"},
      {"pass\xed\xa0\x80", "input is not valid UTF-8"},  // a surrogate
  };
  for (auto [in, want] : cases) {
    auto got = saslprep(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error(), want) << in;
    EXPECT_EQ(got.error().find("pass"), std::string::npos);
  }
}

}  // namespace
}  // namespace morvalen_auth
