/*
 * Checks how the text of a DO block is parsed and how its failures are worded for the client.
 * Block texts go through parse, and summary flattens the statements or the error into one string,
 * so a case is a pair of strings. The later tests take the remaining steps one by one: filling a
 * RAISE format, finding the SQLSTATE of a condition name, and building errors with their context.
 * Positions count characters from 1, first within the block's body and then, through
 * do_parse_error, within the whole DO statement.
 */
#include "morvalen_pgserver/plpgsql_do.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen_pgserver::plpgsql_do {
namespace {

// A one-line summary of a parse, compared whole: kinds, texts and lines of
// the statements, or the error's kind, message and position or line.
std::string summary(std::string_view body) {
  auto parsed = parse(body);
  if (!parsed) {
    const auto& e = parsed.error();
    // Each of the three kinds returns here, so the loop below reads the statements only after a
    // successful parse. The kinds fill different fields: SyntaxAt has a position, shown as "-"
    // when absent, AtLine has a line, and Unsupported has just its message.
    switch (e.kind) {
      case DoParseError::Kind::SyntaxAt:
        return "syntax " + e.message + " @" + (e.position ? std::to_string(*e.position) : "-");
      case DoParseError::Kind::AtLine:
        return "line " + std::to_string(e.line) + " " + e.message;
      case DoParseError::Kind::Unsupported:
        return "unsupported " + e.message;
    }
  }
  std::string out;
  for (const auto& s : *parsed) {
    if (!out.empty()) out += " | ";
    switch (s.kind) {
      case Stmt::Kind::Null:
        out += "null";
        // Goes on to the next statement without the line suffix, so a NULL statement shows as a
        // bare "null" while others end in, say, " L3".
        continue;
      case Stmt::Kind::Perform:
        out += "perform[" + s.text + "]";
        break;
      case Stmt::Kind::Execute:
        out += "execute[" + s.text + "]";
        break;
      case Stmt::Kind::Raise: {
        // Both name arrays are indexed by the enumerator's integer value, so their order has to
        // follow the enums Level and Kind belong to. An enumerator added in the middle there needs
        // its name added at the same place here.
        static constexpr const char* kLevels[] = {"debug",  "log",     "info",
                                                  "notice", "warning", "exception"};
        static constexpr const char* kMessages[] = {"format", "condition", "sqlstate", "absent"};
        out += std::string("raise ") + kLevels[static_cast<int>(s.level)] + " " +
               kMessages[static_cast<int>(s.message.kind)] + "[" + s.message.text + "]";
        // Arguments and option values are shown as raw source text, quotes included, while the
        // format text above has already lost its quotes: 'it''s %' gives format[it's %], but
        // message = 'm' gives MESSAGE=['m'].
        for (const auto& a : s.message.args) out += " arg[" + a + "]";
        for (const auto& [name, value] : s.options) out += " " + name + "=[" + value + "]";
        break;
      }
    }
    out += " L" + std::to_string(s.line);
  }
  // Each statement kind appends something, so an empty string here means a block without
  // statements.
  return out.empty() ? "empty" : out;
}

struct Case {
  std::string body;
  std::string expected;
};

// A semicolon ends a statement only outside quotes and parentheses, and INTO or USING after
// EXECUTE counts only there too. When the semicolon is missing, the error points at the last word:
// in "BEGIN PERFORM 'a; END" the open quote swallows the semicolon and END at 19 is named. For
// RAISE, the parser itself compares placeholders with arguments, %% counting as none, and a
// missing level means exception.
TEST(PlpgsqlDoParse, Cases) {
  const std::vector<Case> cases = {
      // Block structure.
      {"BEGIN END", "empty"},
      {"BEGIN END;", "empty"},
      {"begin null; end", "null"},
      {"  -- lead\n/* c */ Begin NULL; END ; ", "null"},
      {"BEGIN PERFORM 1; END IF;", "syntax syntax error at or near \"IF\" @22"},
      {"BEGIN PERFORM 1", "syntax syntax error at or near \"1\" @15"},
      {"BEGIN PERFORM 1;", "syntax syntax error at end of input @17"},
      {"<<lbl>> BEGIN NULL; END", "syntax syntax error at or near \"<\" @1"},
      {"BEGIN NULL; ;END", "syntax syntax error at or near \";\" @13"},
      {"", "syntax syntax error at end of input @1"},
      {"BEGIN NULL; END x", "syntax syntax error at or near \"x\" @17"},
      {"BEGIN PERFORM 'a; END", "syntax syntax error at or near \"END\" @19"},
      {"BEGIN PERFORM 1; END garbage;", "syntax syntax error at or near \"garbage\" @22"},
      // Unsupported constructs.
      {"DECLARE x int; BEGIN NULL; END", "unsupported a DECLARE section in an inline code block"},
      {"BEGIN INSERT INTO t VALUES (1); END",
       "unsupported the PL/pgSQL statement \"insert\" in an inline code block"},
      {"BEGIN x := 1; END", "unsupported the PL/pgSQL statement \"x\" in an inline code block"},
      {"BEGIN NULL 1; END", "unsupported the PL/pgSQL statement \"null\" in an inline code block"},
      {"BEGIN EXECUTE 'SELECT 1' INTO v; END",
       "unsupported EXECUTE ... INTO / USING in an inline code block"},
      {"BEGIN EXECUTE 'x' USING 1; END",
       "unsupported EXECUTE ... INTO / USING in an inline code block"},
      {"BEGIN EXECUTE 'SELECT ''into''' || 'x'; END", "execute['SELECT ''into''' || 'x'] L1"},
      {"BEGIN EXECUTE f(into); END", "execute[f(into)] L1"},
      {"BEGIN PERFORM; END", "syntax syntax error at or near \";\" @14"},
      {"BEGIN EXECUTE ; END", "syntax syntax error at or near \" \" @14"},
      // Statement ends, lines.
      {"BEGIN PERFORM 'a;b', \"c;d\", f(1;2); END", "perform['a;b', \"c;d\", f(1;2)] L1"},
      {"BEGIN PERFORM 1 -- x; END", "perform[1 -- x] L1"},
      {"BEGIN\nNULL;\n  PERFORM 1;\nEND", "null | perform[1] L3"},
      // RAISE.
      {"BEGIN RAISE NOTICE 'a % b %', 1, 2; END", "raise notice format[a % b %] arg[1] arg[2] L1"},
      {"BEGIN RAISE NOTICE '100%%'; END", "raise notice format[100%%] L1"},
      {"BEGIN RAISE NOTICE 'x %'; END", "line 1 too few parameters specified for RAISE"},
      {"BEGIN\n\nRAISE NOTICE 'x' y; END", "line 3 too many parameters specified for RAISE"},
      {"BEGIN RAISE NOTICE 'it''s %', f(1, 2); END", "raise notice format[it's %] arg[f(1, 2)] L1"},
      {"BEGIN RAISE division_by_zero; END", "raise exception condition[division_by_zero] L1"},
      {"BEGIN RAISE WARNING SQLSTATE '22012'; END", "raise warning sqlstate[22012] L1"},
      {"BEGIN RAISE; END", "raise exception absent[] L1"},
      {"BEGIN RAISE EXCEPTION USING message = 'm', hint = 'h'; END",
       "raise exception absent[] MESSAGE=['m'] HINT=['h'] L1"},
      {"BEGIN RaIsE Info 'x' UsInG errcode = 'P0001'; END",
       "raise info format[x] ERRCODE=['P0001'] L1"},
      {"BEGIN RAISE NOTICE 'x' USING foo = 1; END",
       "syntax unrecognized RAISE statement option at or near \"foo\" @30"},
      {"BEGIN RAISE NOTICE 'x' USING = 1; END",
       "syntax unrecognized RAISE statement option at or near \"\" @30"},
      {"BEGIN RAISE NOTICE 'x' USING hint; END", "syntax syntax error at or near \"hint\" @30"},
      {"BEGIN RAISE division_by_zero foo; END", "syntax syntax error at or near \"foo\" @30"},
      {"BEGIN RAISE SQLSTATE x; END", "syntax syntax error at or near \"x\" @22"},
      {"BEGIN RAISE NOTICE 'x; END", "syntax syntax error at or near \"END\" @24"},
      {"BEGIN RAISE NOTICE 'x'';'; END", "raise notice format[x';] L1"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.body), c.expected) << c.body;
}

TEST(PlpgsqlDoParse, PositionsCountCharacters) {
  // "é" is two bytes but one character.
  EXPECT_EQ(summary("BEGIN PERFORM 'é' x"), "syntax syntax error at or near \"x\" @19");
  // The character starts at 15 whether bytes or characters are counted. What this adds is that the
  // message quotes the whole two-byte character, not its first byte.
  EXPECT_EQ(summary("BEGIN PERFORM é"), "syntax syntax error at or near \"é\" @15");
}

TEST(PlpgsqlDoFormat, RendersPlaceholders) {
  EXPECT_EQ(render_format("x = %", {"2"}), "x = 2");
  // Read from the left, the first two signs make one literal percent and the third is the
  // placeholder. A missing value is written as <NULL>.
  EXPECT_EQ(render_format("%%%", {std::nullopt}), "%<NULL>");
  EXPECT_EQ(render_format("a%b%", {"1", "2"}), "a1b2");
}

TEST(PlpgsqlDoConditions, Lookup) {
  // Case is ignored, but blanks are not trimmed. PostgreSQL lists string_data_right_truncation
  // under both 01004 and 22001, and null_value_not_allowed under both 22004 and 39004; the lookup
  // has to give the first of each. "others" has no code of its own, so it is not found.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"division_by_zero", "22012"},
      {"Division_By_Zero", "22012"},
      {"DIVISION_BY_ZERO", "22012"},
      {" division_by_zero", std::nullopt},
      {"string_data_right_truncation", "01004"},
      {"null_value_not_allowed", "22004"},
      {"raise_exception", "P0001"},
      {"assert_failure", "P0004"},
      {"others", std::nullopt},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(condition_sqlstate(name), code) << name;
}

TEST(PlpgsqlDoConditions, ErrorsAndContext) {
  // The last argument picks the context: true words it as a failure while compiling the block,
  // near a line, and false as one at the RAISE statement while running.
  auto unknown = unknown_condition("nope", 3, true);
  // Stops the test on null, since the next lines dereference the pointer.
  ASSERT_NE(unknown.user_info(), nullptr);
  EXPECT_EQ(unknown.user_info()->code, "42704");
  EXPECT_EQ(unknown.user_info()->message, "unrecognized exception condition \"nope\"");
  EXPECT_EQ(unknown.user_info()->where_context,
            "compilation of PL/pgSQL function \"inline_code_block\" near line 3");
  EXPECT_EQ(unknown_condition("X", 2, false).user_info()->where_context,
            "PL/pgSQL function inline_code_block line 2 at RAISE");

  halvern::error::ErrorInfo info;
  // The first context stands alone; later ones are appended on a new line, with no newline in
  // front of the first.
  add_context(info, "a");
  EXPECT_EQ(info.where_context, "a");
  add_context(info, "b");
  EXPECT_EQ(info.where_context, "a\nb");

  const DoParseError at5{DoParseError::Kind::SyntaxAt, "syntax error at or near \"x\"", 5, 0};
  // The body's position is moved by where the body starts in the statement. In DO $$BEGIN$$ the
  // body starts at character 6, so position 5 becomes 6 + 5 - 1 = 10.
  EXPECT_EQ(do_parse_error(at5, "BEGIN", "DO $$BEGIN$$").user_info()->position, "10");
  // Here the body starts at character 10, which gives 14. Counting é as its two bytes would give
  // 15.
  EXPECT_EQ(do_parse_error(at5, "BEGIN", "DO 'é' $$BEGIN$$").user_info()->position, "14");
  // The body it's is spelled it''s in the statement, so it is not found there as it stands and the
  // error carries no position.
  EXPECT_EQ(do_parse_error(at5, "it's", "DO 'it''s'").user_info()->position, std::nullopt);
  const DoParseError line{DoParseError::Kind::AtLine, "too few parameters specified for RAISE",
                          std::nullopt, 2};
  EXPECT_EQ(do_parse_error(line, "", "").user_info()->where_context,
            "compilation of PL/pgSQL function \"inline_code_block\" near line 2");
  // The message names just the construct; do_parse_error adds " is not supported yet" and the code
  // 0A000.
  const DoParseError unsupported{DoParseError::Kind::Unsupported, "a DECLARE section", {}, 0};
  const auto e = do_parse_error(unsupported, "", "");
  EXPECT_EQ(e.user_info()->code, "0A000");
  EXPECT_EQ(e.user_info()->message, "a DECLARE section is not supported yet");
}

}  // namespace
}  // namespace morvalen_pgserver::plpgsql_do
