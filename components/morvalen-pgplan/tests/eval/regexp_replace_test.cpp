// regexp_replace: flags, the replacement rules, argument checks.
#include "morvalen_pgplan/regexp_replace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonValue;

// Pins regexp_replace, called with its SQL arguments as one vector: text, pattern, replacement and
// optional flags. One test compares replaced text, the other the error kinds and messages for bad
// argument lists and patterns.
struct Case {
  std::vector<BsonValue> args;
  BsonValue expected;
};

TEST(RegexpReplace, Replacements) {
  // Without g only the first match is replaced. In the replacement \0 is the whole match and \1 to
  // \9 are groups; a group that took no part or does not exist adds nothing, so [\2\9] gives [].
  // Two backslashes give one, and a backslash before another character stays. An empty pattern
  // matches between characters, not bytes: ñé gets three dashes. A NULL argument gives NULL even
  // beside an int32 that would otherwise be refused.
  const std::vector<Case> cases = {
      {{"abcabc", "b", "X"}, "aXcabc"},
      {{"abcabc", "b", "X", "g"}, "aXcaXc"},
      {{"abcabc", "B", "X", "gi"}, "aXcaXc"},
      {{"abcabc", "B", "X", "g"}, "abcabc"},
      {{"abcabc", "b", "X", "x"}, "aXcabc"},
      {{"abcabc", "(b)(c)", "[\\2\\1]", "g"}, "a[cb]a[cb]"},
      {{"abc", "b", "<\\0>"}, "a<b>c"},
      {{"abc", "b", "\\\\"}, "a\\c"},
      {{"abc", "b", "\\&"}, "a\\&c"},
      {{"abc", "b", "$1$"}, "a$1$c"},
      {{"abc", "b", "\\$"}, "a\\$c"},
      {{"abc", "b", "x\\"}, "ax\\c"},
      {{"abc", "(b)|(z)", "[\\2\\9]"}, "a[]c"},
      {{"abc", "", "-", "g"}, "-a-b-c-"},
      {{"ñé", "", "-", "g"}, "-ñ-é-"},
      {{"abc", "z", "X", "g"}, "abc"},
      {{BsonValue(), int32_t{1}, "x"}, BsonValue()},
      {{"abc", BsonValue(), "x"}, BsonValue()},
  };
  for (const Case& c : cases) {
    auto r = regexp_replace(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(RegexpReplace, Errors) {
  struct ErrorCase {
    std::vector<BsonValue> args;
    ErrorKind kind;
    std::string message;
  };
  // Three or four arguments are accepted here; two or five count as an unknown function. A wrong
  // type is reported by its stored kind, such as int32.
  const std::vector<ErrorCase> cases = {
      {{"a", "b"},
       ErrorKind::UndefinedFunction,
       "function regexp_replace() does not exist with that argument list"},
      {{"a", "b", "c", "g", "x"},
       ErrorKind::UndefinedFunction,
       "function regexp_replace() does not exist with that argument list"},
      {{int32_t{1}, "b", "c"}, ErrorKind::Unsupported, "a int32 argument to regexp_replace()"},
      {{"a", "b", "c", true}, ErrorKind::Unsupported, "a boolean argument to regexp_replace()"},
  };
  for (const ErrorCase& c : cases) {
    auto r = regexp_replace(c.args);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Kept out of the table because only the start of this message is compared, not its full text.
  auto bad = regexp_replace(std::vector<BsonValue>{"a", "(b", "c"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidRegex);
  EXPECT_TRUE(bad.error().message().starts_with("invalid regular expression: \""))
      << bad.error().message();
}

}  // namespace
}  // namespace morvalen_pgplan
