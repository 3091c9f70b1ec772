// Compiling and matching regular expressions, and regex value equality and
// ordering keys.
#include "morvalen_core/regexutil.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvalen_core::regexutil {
namespace {

using Kind = CompiledRegex::Kind;

// Checks how patterns compile, which engine they get, what matches report, and how regex values
// compare. must_compile() and matches() unwrap the results, so that the tests can work with plain
// values; must_compile() aborts on failure because there is no pattern to go on with. Several
// tests run each pattern a second time with "(?=|)" appended. That moves it to the backtracking
// engine without changing what it matches, so both engines are held to the same answers.
CompiledRegex must_compile(std::string_view pattern, std::string_view options = "") {
  const BsonValue opts{std::string(options)};
  auto re = compile(BsonValue(std::string(pattern)), &opts);
  EXPECT_TRUE(re.has_value()) << pattern;
  if (!re) std::abort();
  return std::move(*re);
}

// An engine error is recorded as a test failure before it is turned into false, so it cannot pass
// for an expected "no match". The message is streamed only when the expectation fails, which is
// when error() holds something.
bool matches(const CompiledRegex& re, std::string_view text) {
  auto r = re.is_match(text);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(false);
}

TEST(RegexCompile, ChoosesTheEngine) {
  struct Case {
    const char* pattern;
    const char* options;
    Kind kind;
  };
  // Look-behind, back-references, possessive quantifiers and the x option each lead to
  // backtracking; the plain pattern and the case-insensitive one stay linear.
  const Case cases[] = {
      {"a.c", "", Kind::kLinear},
      {"(?<=a)b", "", Kind::kBacktracking},
      {"(a)\\1", "", Kind::kBacktracking},
      {"a b", "x", Kind::kBacktracking},  // no ignore-whitespace on the linear engine
      {"a++", "", Kind::kBacktracking},
      {"caf\xC3\xA9", "i", Kind::kLinear},
  };
  for (const auto& c : cases)
    EXPECT_EQ(must_compile(c.pattern, c.options).kind(), c.kind) << c.pattern;
}

TEST(RegexCompile, RefusesUnusableInput) {
  // Options of a type other than string make compile() fail even though the pattern itself is
  // fine.
  const BsonValue one(int32_t{1});
  EXPECT_FALSE(compile(BsonValue("(")).has_value());
  EXPECT_FALSE(compile(BsonValue(int32_t{5})).has_value());
  EXPECT_FALSE(compile(BsonValue("a"), &one).has_value());
  // The length limit is 1000: one character more is refused, and exactly 1000 is accepted below.
  EXPECT_FALSE(compile(BsonValue(std::string(1001, 'a'))).has_value());
  // The limit holds for backtracking patterns too, and counts the whole text. The look-behind is 6
  // characters long, so 1000 + 6 is refused while 994 + 6 just fits.
  EXPECT_FALSE(compile(BsonValue(std::string(1000, 'a') + "(?<=a)")).has_value());
  EXPECT_TRUE(compile(BsonValue(std::string(1000, 'a'))).has_value());
  EXPECT_TRUE(compile(BsonValue(std::string(994, 'a') + "(?<=a)")).has_value());
}

// "\C" matches one byte, so its matches could cut a character in two and
// give texts that are not UTF-8; on either engine it is refused. A "\C"
// that is itself escaped, or inside \Q..\E, is the letter C.
TEST(RegexCompile, RefusesTheSingleByteEscape) {
  // The x option sends a pattern to the backtracking engine, so compiling each one with and
  // without it covers the refusal on both.
  const BsonValue extended("x");
  // In "\\Qa\\E\\C" the quoted section has ended before the \C, so it is an escape again and must
  // be refused.
  for (const char* pattern : {"\\C", "a\\C", "(\\C)(\\C)", "\\Qa\\E\\C", "(?<=a)\\C"}) {
    EXPECT_FALSE(compile(BsonValue(pattern)).has_value()) << pattern;
    EXPECT_FALSE(compile(BsonValue(pattern), &extended).has_value()) << pattern;
  }
  // The first pattern is an escaped backslash followed by a plain C. The last shows that other
  // escapes are still let through.
  for (const char* pattern : {"\\\\C", "\\Q\\C\\E", "C", "\\d"}) {
    EXPECT_TRUE(compile(BsonValue(pattern)).has_value()) << pattern;
  }
}

TEST(RegexCompile, SharedPatternsCompileOnceAndKeepTheirOptions) {
  const BsonValue i("i"), none("");
  const auto a = compile_shared(BsonValue("^ab"), &i);
  ASSERT_NE(a, nullptr);
  // Asked again, from this thread or another, the same compiled pattern.
  EXPECT_EQ(compile_shared(BsonValue("^ab"), &i), a);
  std::shared_ptr<const CompiledRegex> other_thread;
  // The options come inside the regex value here and as an argument above, yet both must lead to
  // the same cached object. The thread is joined before other_thread is read, so the write and the
  // read do not race.
  std::thread([&] { other_thread = compile_shared(BsonValue(BsonRegex{"^ab", "i"})); }).join();
  EXPECT_EQ(other_thread, a);
  // Other options are another pattern.
  const auto b = compile_shared(BsonValue("^ab"), &none);
  ASSERT_NE(b, nullptr);
  // Compares pointers: the same pattern text with other options must not share an entry, or one
  // caller would get the other's case rule.
  EXPECT_NE(b, a);
  EXPECT_TRUE(matches(*a, "ABc"));
  EXPECT_FALSE(matches(*b, "ABc"));
  // What compile() refuses gives null, also when asked twice.
  EXPECT_EQ(compile_shared(BsonValue("(")), nullptr);
  EXPECT_EQ(compile_shared(BsonValue("(")), nullptr);
  EXPECT_EQ(compile_shared(BsonValue(int32_t{5})), nullptr);
  // More patterns than the cache holds still all compile correctly.
  for (int k = 0; k < 200; ++k) {
    const auto re = compile_shared(BsonValue("^p" + std::to_string(k) + "$"));
    ASSERT_NE(re, nullptr);
    EXPECT_TRUE(matches(*re, "p" + std::to_string(k)));
  }
  // Looks only at the behaviour and not at the pointer, since the 200 patterns before it may have
  // pushed this entry out of the cache.
  EXPECT_TRUE(matches(*compile_shared(BsonValue("^ab"), &i), "aB"));
}

TEST(RegexMatchFlags, OptionLettersOnBothEngines) {
  struct Case {
    const char* pattern;
    const char* options;
    const char* text;
    bool expected;
  };
  // Each row runs once as written (linear where possible) and once with a
  // trailing always-true look-ahead that forces the backtracking engine:
  // both must agree.
  const Case cases[] = {
      {"a.c", "s", "a\nc", true},
      {"a.c", "", "a\nc", false},
      {"ABC", "iu", "abc", true},
      {"ABC", "z", "abc", false},
      {"^b$", "m", "a\nb\nc", true},
      {"^b$", "", "a\nb\nc", false},
      {"a$", "", "a\n", false},  // "$" only at the very end without "m"
      {"a$", "m", "a\n", true},
      {"^", "m", "a\n", true},
      {"\\d", "", "\xD9\xA3", false},  // ASCII digit class
      {"\\w+", "", "\xC3\xA9", false},
      {"\\p{L}", "", "\xC3\xA9", true},
      {"\xC3\x89T\xC3\x89", "i", "\xC3\xA9t\xC3\xA9", true},  // Unicode case folding
      {"^.$", "", "\xC3\xA9", true},                          // one code point
  };
  for (const auto& c : cases) {
    for (const bool fancy : {false, true}) {
      // A look-ahead with two empty alternatives succeeds at any position and consumes nothing, so
      // the expected result stays the same.
      const std::string pattern = std::string(c.pattern) + (fancy ? "(?=|)" : "");
      const CompiledRegex re = must_compile(pattern, c.options);
      if (fancy) {
        // Makes sure the suffix really changed the engine; otherwise the second round would only
        // repeat the first.
        EXPECT_EQ(re.kind(), Kind::kBacktracking);
      }
      EXPECT_EQ(matches(re, c.text), c.expected) << pattern << " /" << c.options;
    }
  }
}

TEST(RegexMatchFlags, RegexValueOptionsCombineWithOptionsArgument) {
  const BsonValue m("m");
  auto re = compile(BsonValue(BsonRegex{"^B", "i"}), &m);
  ASSERT_TRUE(re.has_value());
  // Needs both sources of options: m from the argument lets ^ match after the newline, and i from
  // the value lets B match b.
  EXPECT_TRUE(matches(*re, "a\nb"));
  // With x, the spaces and the part from # onwards drop out, leaving the pattern ab.
  auto x = compile(BsonValue(BsonRegex{"a b # comment", "x"}));
  ASSERT_TRUE(x.has_value());
  EXPECT_TRUE(matches(*x, "ab"));
}

TEST(RegexMatch, LookBehindAndBackReference) {
  const CompiledRegex behind = must_compile("(?<=a)b");
  EXPECT_TRUE(matches(behind, "ab"));
  EXPECT_FALSE(matches(behind, "cb"));
  EXPECT_TRUE(matches(must_compile("(a)\\1"), "aa"));
  EXPECT_FALSE(matches(must_compile("(a)\\1"), "ab"));
}

TEST(RegexMatch, FindFirstGivesCapturesAndCodePointIndex) {
  for (const char* suffix : {"", "(?=|)"}) {
    const CompiledRegex re = must_compile(std::string("(a)|(b)") + suffix);
    auto m = re.find_first("xb");
    ASSERT_TRUE(m.has_value());
    // The result has two layers: the outer one tells whether the engine ran without error, the
    // inner one whether it found a match.
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ((*m)->match, "b");
    EXPECT_EQ((*m)->idx, 1u);
    // A group that took no part is nullopt but keeps its place, so the second group is still at
    // index 1.
    EXPECT_EQ((*m)->captures, (std::vector<std::optional<std::string>>{std::nullopt, "b"}));

    auto e = must_compile(std::string("\xC3\xA9(x)") + suffix).find_first("\xC3\xA9\xC3\xA9x");
    ASSERT_TRUE(e.has_value() && e->has_value());
    // The index counts code points: the match starts at byte 2, after one two-byte character, and
    // is reported as 1.
    EXPECT_EQ((*e)->idx, 1u);
    EXPECT_EQ((*e)->captures, (std::vector<std::optional<std::string>>{"x"}));

    auto empty_group = must_compile(std::string("a()") + suffix).find_first("a");
    ASSERT_TRUE(empty_group.has_value() && empty_group->has_value());
    // A group that matched nothing but did take part gives an empty string, not nullopt.
    EXPECT_EQ((*empty_group)->captures, (std::vector<std::optional<std::string>>{""}));

    auto none = re.find_first("zzz");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(RegexMatch, FindAllAdvancesPastEmptyMatchesByOneCodePoint) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::pair<std::string, size_t>> expected;  // match, idx
  };
  // In the first row the search finds an empty match at 0, steps over b, takes aaa at 1 and finds
  // one more empty match at the end, 4. In the second row the step crosses both bytes of the
  // accented letter at once. The digits in the third row stand in a separate literal because a hex
  // escape in C++ would otherwise swallow them.
  const Case cases[] = {
      {"a*", "baaa", {{"", 0}, {"aaa", 1}, {"", 4}}},
      {"", "\xC3\xA9x", {{"", 0}, {"", 1}, {"", 2}}},
      {"\\d+",
       "a1b22\xC3\xA9"
       "333",
       {{"1", 1}, {"22", 3}, {"333", 6}}},
      {"^a", "aaa", {{"a", 0}}},
      {"x", "", {}},
  };
  for (const auto& c : cases) {
    for (const char* suffix : {"", "(?=|)"}) {
      const std::string pattern = std::string(c.pattern) + suffix;
      auto all = must_compile(pattern).find_all(c.text);
      ASSERT_TRUE(all.has_value());
      std::vector<std::pair<std::string, size_t>> got;
      for (const auto& m : *all) got.emplace_back(m.match, m.idx);
      EXPECT_EQ(got, c.expected) << pattern << " on " << c.text;
    }
  }
}

TEST(RegexMatch, CapturesMayLieBeforeTheMatch) {
  // The look-behind captures an a that lies outside the match, so captures cannot be assumed to
  // fall within its bounds. The second b is at byte 5 but code point 4.
  auto all = must_compile("(?<=(a))b")
                 .find_all(
                     "ab\xC3\xA9"
                     "ab");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (RegexMatch{"b", {"a"}, 1}));
  EXPECT_EQ((*all)[1], (RegexMatch{"b", {"a"}, 4}));
}

TEST(RegexMatch, EngineReportsBecomeMatches) {
  const std::string_view text = "x\xC3\xA9yz";
  // Entry 0 is the whole match. A default view has a null pointer and means the group took no
  // part, while an empty view into the text means it matched nothing; the two must stay distinct.
  const std::string_view groups[] = {text.substr(3, 2), std::string_view(), text.substr(4, 0)};
  EXPECT_EQ(to_match(text, groups), (RegexMatch{"yz", {std::nullopt, ""}, 2}));
  // Holds a start and end byte offset for each group, with SIZE_MAX marking an unset one. The pair
  // 3, 5 gives yz, and its index is 2 because the character before it takes two bytes.
  const size_t ovector[] = {3, 5, SIZE_MAX, SIZE_MAX, 0, 1};
  EXPECT_EQ(to_match_fancy(text, ovector), (RegexMatch{"yz", {std::nullopt, "x"}, 2}));
}

// A runaway backtracking search is an error naming the pattern, never a
// quiet "no match".
TEST(RegexMatch, BacktrackingLimitIsAnError) {
  // The nested repeat can split the run of a's in exponentially many ways, and the final b makes
  // each of them fail at the $. The back-reference keeps the pattern on the backtracking engine.
  const CompiledRegex re = must_compile("(a+)+\\1$");
  const std::string subject = std::string(40, 'a') + "b";
  auto m = re.is_match(subject);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code(), 2);
  EXPECT_NE(m.error().message().find("/(a+)+\\1$/"), std::string_view::npos) << m.error().message();
  // Also when the failure comes at a later step of find_all.
  EXPECT_FALSE(re.find_all("aa " + subject).has_value());
}

TEST(RegexValues, EqualityAndSortKey) {
  // Options compare as a set, so neither order nor repeats matter, whereas the pattern text must
  // match exactly.
  EXPECT_TRUE(regex_eq({"a", "mi"}, {"a", "imi"}));
  EXPECT_TRUE(regex_eq({"a", "im"}, {"a", "mim"}));
  EXPECT_FALSE(regex_eq({"a", "i"}, {"a", ""}));
  EXPECT_FALSE(regex_eq({"a", "i"}, {"A", "i"}));
  EXPECT_TRUE(regex_eq({"a", "q"}, {"a", "qq"}));  // unknown letters compare as they stand
  BsonRegex r{"p", "xmi"};
  auto [pattern, options] = regex_sort_key(r);
  EXPECT_EQ(pattern, "p");
  // The key points into r, so r has to outlive it.
  EXPECT_EQ(pattern.data(), r.pattern.data());  // borrowed
  EXPECT_EQ(options, "imx");
  // Sorting and removing repeats work on whole characters; done on bytes, they would tear the
  // two-byte letter apart.
  EXPECT_EQ(regex_sort_key({"p",
                            "\xC3\xA9"
                            "a\xC3\xA9"})
                .second,
            "a\xC3\xA9");
}

}  // namespace
}  // namespace morvalen_core::regexutil
