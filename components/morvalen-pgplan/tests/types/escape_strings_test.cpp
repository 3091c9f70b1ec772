#include "morvalen_pgplan/escape_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/parse_expr.h"
#include "../oracle_table.h"

namespace morvalen_pgplan::escape_strings {
namespace {

constexpr std::string_view kEscape = "nonstandard use of escape in a string literal";
constexpr std::string_view kQuote = "nonstandard use of \\' in a string literal";
constexpr std::string_view kBackslash = "nonstandard use of \\\\ in a string literal";

struct Case {
  std::string text;
  std::string want;  // the rewritten text, or "! " and the error's debug form
  std::vector<std::pair<std::string_view, uint64_t>> warnings;  // (message, position)
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const RewriteResult r = rewrite(c.text, true);
    EXPECT_EQ(r.text ? *r.text : "! " + r.text.error().debug(), c.want) << c.text;
    std::vector<std::pair<std::string_view, uint64_t>> got;
    for (const EscapeWarning& w : r.warnings) got.emplace_back(w.message, w.position);
    EXPECT_EQ(got, c.warnings) << c.text;
    // Without warnings the rewriting is the same.
    const RewriteResult quiet = rewrite(c.text, false);
    EXPECT_EQ(quiet.text, r.text) << c.text;
    EXPECT_TRUE(quiet.warnings.empty()) << c.text;
  }
}

TEST(EscapeStringsTest, PlainLiteralsGetAnEPrefix) {
  run({
      {"SELECT 'a\\nb'", "SELECT E'a\\nb'", {{kEscape, 8}}},
      {"SELECT 'abc', 'x''y'", "SELECT E'abc', E'x''y'", {}},
      {"SELECT 'it\\'s'", "SELECT E'it\\'s'", {{kQuote, 8}}},
      {"SELECT 'a\\\\b'", "SELECT E'a\\\\b'", {{kBackslash, 8}}},
      // Only the first backslash of a literal is reported, once per literal.
      {"SELECT 'a\\\\b\\n', 'c\\''",
       "SELECT E'a\\\\b\\n', E'c\\''",
       {{kBackslash, 8}, {kQuote, 18}}},
      {"'x'", "E'x'", {}},
      // A word directly before the quote: a blank keeps the E off the word.
      {"SELECT date'2024-01-01'", "SELECT date E'2024-01-01'", {}},
      {"SELECT x1'a\\z'", "SELECT x1 E'a\\z'", {{kEscape, 10}}},
      {"SELECT ab'1'", "SELECT ab E'1'", {}},
      {"SELECT (1)::text||'q'", "SELECT (1)::text||E'q'", {}},
      // N'...' is the parser's NCHAR '...': the keyword keeps the literal.
      {"SELECT N'a\\nb', n'x'", "SELECT NCHAR E'a\\nb', nCHAR E'x'", {{kEscape, 9}}},
      {"SELECT bn'y'", "SELECT bn E'y'", {}},
      // Character positions count a multi-byte character once.
      {"SELECT 'é', 'ü\\t'", "SELECT E'é', E'ü\\t'", {{kEscape, 13}}},
  });
}

// The rewritten national literal parses and folds to the escaped text.
TEST(EscapeStringsTest, NationalLiteralStaysALiteral) {
  const RewriteResult r = rewrite("SELECT N'a\\tb'", false);
  ASSERT_TRUE(r.text.has_value());
  auto parsed = parse_select_expr(*r.text);
  ASSERT_TRUE(parsed.has_value()) << *r.text;
  auto v = const_value(parsed->node, {});
  ASSERT_TRUE(v.has_value()) << v.error().debug();
  EXPECT_EQ(*v, morvalen_core::BsonValue("a\tb"));
}

TEST(EscapeStringsTest, OtherTokensComeBackUnchanged) {
  run({
      {"SELECT E'a\\nb', e'\\\\', B'101', x'1F', b'1\\'",
       "SELECT E'a\\nb', e'\\\\', B'101', x'1F', b'1\\'",
       {}},
      {"SELECT \"it's\" FROM \"a\"\"'b\"", "SELECT \"it's\" FROM \"a\"\"'b\"", {}},
      {"SELECT $$it's\\$$, $tag$ 'x' $ $tag$", "SELECT $$it's\\$$, $tag$ 'x' $ $tag$", {}},
      {"SELECT 1 -- it's\nFROM t", "SELECT 1 -- it's\nFROM t", {}},
      {"SELECT /* a /* it's */ 'b' */ 1", "SELECT /* a /* it's */ 'b' */ 1", {}},
      {"SELECT /* never closed 'x'", "SELECT /* never closed 'x'", {}},
      {"SELECT \"never closed 'x'", "SELECT \"never closed 'x'", {}},
      {"SELECT $a$ never closed 'x'", "SELECT $a$ never closed 'x'", {}},
      // A dollar sign after a word, or opening no tag, is ordinary.
      {"SELECT a$b$'x', $1'y', $1x$'z'", "SELECT a$b$ E'x', $1 E'y', $1x$ E'z'", {}},
      // E after a word is not a prefix: the literal is plain.
      {"SELECT typE'x'", "SELECT typE E'x'", {}},
      // An unclosed prefixed literal is the parser's to report.
      {"SELECT E'abc", "SELECT E'abc", {}},
  });
}

TEST(EscapeStringsTest, ContinuedLiterals) {
  run({
      // A segment after a line break continues the literal: one E, and the
      // warning carries the first segment's position.
      {"SELECT 'a'\n  'b\\n'", "SELECT E'a'\n  'b\\n'", {{kEscape, 8}}},
      {"SELECT 'a'\r'b' \t\n 'c'", "SELECT E'a'\r'b' \t\n 'c'", {}},
      // Blanks alone separate two literals.
      {"SELECT 'a'  'b\\n'", "SELECT E'a'  E'b\\n'", {{kEscape, 13}}},
      {"SELECT E'a'\n'\\n'", "SELECT E'a'\n'\\n'", {}},
  });
}

TEST(EscapeStringsTest, Failures) {
  run({
      {"SELECT U&'d\\0061t'",
       "! FeatureNotSupported(\"unsafe use of string constant with Unicode escapes\nDetail: String "
       "constants with Unicode escapes cannot be used when standard_conforming_strings is off.\")",
       {}},
      {"SELECT 'x', u&'y'",
       "! FeatureNotSupported(\"unsafe use of string constant with Unicode "
       "escapes\nDetail: String constants with Unicode escapes cannot be used "
       "when standard_conforming_strings is off.\")",
       {}},
      // An identifier that merely ends in u is not a Unicode prefix.
      {"SELECT mu&'y'", "SELECT mu&E'y'", {}},
      {"SELECT 'abc\nFROM t",
       "! Parse(\"unterminated quoted string at or near \\\"'abc\\\"\")",
       {}},
      {"SELECT 'abc\\'",
       "! Parse(\"unterminated quoted string at or near \\\"'abc\\\\'\\\"\")",
       {{kQuote, 8}}},
      {"SELECT 'a\\n', 'b",
       "! Parse(\"unterminated quoted string at or near \\\"'b\\\"\")",
       {{kEscape, 8}}},
      {"SELECT 'a'\n'b\\",
       "! Parse(\"unterminated quoted string at or near \\\"'a'\\\"\")",
       {{kEscape, 8}}},
  });
}

TEST(EscapeStringsTest, FirstEscapeWarning) {
  const std::string text = "'a''b\\\\c' 'd\\'";
  const auto w = first_escape_warning(text, 1, 42);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w,
            (EscapeWarning{std::string(kBackslash),
                           "Use the escape string syntax for backslashes, e.g., E'\\\\'.", 42}));
  EXPECT_FALSE(first_escape_warning("'ab' '\\n'", 1, 1));
  EXPECT_FALSE(first_escape_warning("'ab", 1, 1));
  const auto at_end = first_escape_warning("'ab\\", 1, 7);
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->message, kEscape);
  EXPECT_EQ(at_end->hint, "Use the escape string syntax for escapes, e.g., E'\\r\\n'.");
  EXPECT_EQ(first_escape_warning("'\\''", 1, 1)->hint,
            "Use '' to write quotes in strings, or use the escape string syntax (E'...').");
}

// Texts whose warnings and failures were recorded from PostgreSQL 15 with
// standard_conforming_strings off (oracle_escape_strings.py also checks
// that each rewritten text gives the original's rows with the setting on).
constexpr std::string_view kOracleTable =
#include "../data/oracle_escape_strings.inc"
    ;

std::string unescape_cell(std::string s) {
  for (size_t at; (at = s.find("<LF>")) != std::string::npos;) s.replace(at, 4, "\n");
  return s;
}

TEST(EscapeStringsTest, AgreesWithPostgres) {
  const auto rows = oracle_table::rows(kOracleTable, 5);
  ASSERT_GT(rows.size(), 10u);
  for (const auto& row : rows) {
    const std::string text = unescape_cell(row[0]);
    const RewriteResult r = rewrite(text, true);
    if (row[1] == "-") {
      ASSERT_FALSE(r.text) << text;
      if (row[2] != "diff") {
        const std::string display = r.text.error().display();
        EXPECT_EQ(std::string(oracle_table::sqlstate(r.text.error().kind())) + " " +
                      display.substr(0, display.find('\n')),
                  row[3])
            << text;
      }
    } else {
      EXPECT_EQ(r.text.value_or("! failed"), unescape_cell(row[1])) << text;
    }
    std::string warnings;
    for (const EscapeWarning& w : r.warnings) {
      if (!warnings.empty()) warnings += ';';
      warnings += std::to_string(w.position) + "=" + w.message;
    }
    EXPECT_EQ(warnings.empty() ? "-" : warnings, row[4]) << text;
  }
}

}  // namespace
}  // namespace morvalen_pgplan::escape_strings
