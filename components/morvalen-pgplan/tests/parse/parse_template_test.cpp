// Trees made from a template, against the trees a fresh parse gives: over
// chosen cases and over every statement of the recorded corpora, each with
// its constants changed.
#include "parse/parse_template.h"

#include <gtest/gtest.h>
#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../statement_corpus.h"
#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/planner.h"
#include "parse/pg_scan.h"

namespace morvalen_pgplan {
namespace {

// The protobuf bytes of a parse result: equal bytes, equal trees.
std::string packed(const PgQuery__ParseResult& result) {
  std::string out(pg_query__parse_result__get_packed_size(&result), '\0');
  pg_query__parse_result__pack(&result, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// What libpg_query itself gives for a text, by the cache's route (unpacked
// and packed again); nothing for a syntax error.
std::optional<std::string> fresh_bytes(const std::string& text) {
  PgQueryProtobufParseResult raw = pg_query_parse_protobuf(text.c_str());
  std::optional<std::string> out;
  if (raw.error == nullptr) {
    PgQuery__ParseResult* r = pg_query__parse_result__unpack(
        nullptr, raw.parse_tree.len, reinterpret_cast<const uint8_t*>(raw.parse_tree.data));
    if (r != nullptr) {
      out = packed(*r);
      pg_query__parse_result__free_unpacked(r, nullptr);
    }
  }
  pg_query_free_protobuf_parse_result(raw);
  return out;
}

// `text` with every constant its shape abstracts given another value of
// the same class and byte length: digits moved on by one (a leading one
// never becoming 0), a string's characters replaced, its first two by a
// doubled quote when `quote` is set.
std::string with_other_constants(const std::string& text, bool quote) {
  auto tokens = scan_sql(text);
  if (!tokens) return text;
  auto shape = parse_template::shape_of(text, *tokens);
  if (!shape) return text;
  std::string out = text;
  for (const parse_template::Slot& slot : shape->slots) {
    const auto start = static_cast<size_t>(slot.token.start);
    const auto end = static_cast<size_t>(slot.token.end);
    if (out[start] == '\'') {
      for (size_t i = start + 1; i + 1 < end; ++i) out[i] = static_cast<char>('a' + i % 26);
      if (quote && end - start >= 4) out[start + 1] = out[start + 2] = '\'';
      continue;
    }
    for (size_t i = start; i < end; ++i) {
      char& c = out[i];
      if (c < '0' || c > '9') continue;
      c = c == '9' ? (i == start ? '1' : '0') : static_cast<char>(c + 1);
    }
  }
  return out;
}

struct Outcome {
  size_t derived = 0;
  size_t compared = 0;
};

// Parses `first`, then `second` of the same shape, and checks that the
// tree the cache gives for `second` is the one a fresh parse gives.
void check_pair(const std::string& first, const std::string& second, Outcome& outcome) {
  if (first == second) return;
  auto t1 = scan_sql(first), t2 = scan_sql(second);
  if (!t1 || !t2) return;
  auto s1 = parse_template::shape_of(first, *t1), s2 = parse_template::shape_of(second, *t2);
  // A changed digit can push an integer past int4, which is another class.
  if (!s1 || !s2 || s1->key != s2->key) return;
  parse_cache::clear();
  if (!parse_tree(first)) return;
  const uint64_t derived_before = parse_cache::derived_count();
  auto tree = parse_tree(second);
  const std::optional<std::string> fresh = fresh_bytes(second);
  ASSERT_EQ(tree.has_value(), fresh.has_value()) << first << "\n" << second;
  if (!tree) return;
  ++outcome.compared;
  if (parse_cache::derived_count() != derived_before) ++outcome.derived;
  EXPECT_EQ(packed((*tree)->result()), *fresh) << first << "\n-> " << second;
}

TEST(ParseTemplateTest, EveryCorpusStatementWithOtherConstantsParsesAlike) {
  const std::vector<std::string> statements = statement_corpus::statements();
  ASSERT_GT(statements.size(), 1000u);
  Outcome outcome;
  for (const std::string& s : statements) {
    for (bool quote : {false, true}) {
      const std::string other = with_other_constants(s, quote);
      check_pair(s, other, outcome);
      check_pair(other, s, outcome);
    }
  }
  parse_cache::clear();
  RecordProperty("compared", static_cast<int>(outcome.compared));
  RecordProperty("derived", static_cast<int>(outcome.derived));
  // Most statements with constants keep them in A_Const nodes.
  EXPECT_GT(outcome.compared, 1000u);
  EXPECT_GT(outcome.derived, outcome.compared / 2);
}

// `text` with every run its shape hint cuts (digit runs, also inside names,
// and single-quoted runs) changed in place, keeping the hint: digits to
// nines (past int4 where the run is long), and a quoted run's inner bytes
// to `filler` repeated, which may hold a quote or a backslash.
std::string with_hint_kept(const std::string& text, std::string_view filler) {
  std::string out = text;
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] >= '0' && out[i] <= '9') {
      for (; i < out.size() && out[i] >= '0' && out[i] <= '9'; ++i) out[i] = '9';
    } else if (out[i] == '\'') {
      size_t j = i + 1;
      while (j < text.size() && !(text[j] == '\'' && (j + 1 >= text.size() || text[j + 1] != '\'')))
        j += text[j] == '\'' ? 2 : 1;
      for (size_t k = i + 1; k < j && k < out.size(); ++k)
        out[k] = filler[(k - i - 1) % filler.size()];
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

TEST(ParseTemplateTest, TextsSharingAHintButNotAShapeParseAsThemselves) {
  // A text found by its hint serves only when it has the found text's
  // shape; any other change of the hinted runs parses the text afresh.
  std::vector<std::string> texts = statement_corpus::statements();
  texts.insert(texts.end(), {"SELECT 'a' 'b'", "SELECT 'x', 12, t1.c FROM t1",
                             "SELECT 1.5e3, 25, 'it''s'", "SELECT 2147483647, 1e5"});
  size_t compared = 0;
  for (const std::string& first : texts) {
    for (std::string_view filler : {"x", "'", "\\", "a'b", "''", "--", "1."}) {
      const std::string second = with_hint_kept(first, filler);
      if (second == first || parse_template::shape_hint(second) != parse_template::shape_hint(first))
        continue;
      parse_cache::clear();
      if (!parse_tree(first)) continue;
      auto tree = parse_tree(second);
      const std::optional<std::string> fresh = fresh_bytes(second);
      ASSERT_EQ(tree.has_value(), fresh.has_value()) << first << "\n-> " << second;
      ++compared;
      if (tree) EXPECT_EQ(packed((*tree)->result()), *fresh) << first << "\n-> " << second;
    }
  }
  parse_cache::clear();
  EXPECT_GT(compared, 1000u);
}

// The scanner's tokens as libpg_query's generic unpacking reads them.
std::optional<std::vector<ScanToken>> unpacked_tokens(const std::string& text) {
  PgQueryScanResult result = pg_query_scan(text.c_str());
  std::optional<std::vector<ScanToken>> out;
  if (result.error == nullptr) {
    PgQuery__ScanResult* scan = pg_query__scan_result__unpack(
        nullptr, result.pbuf.len, reinterpret_cast<const uint8_t*>(result.pbuf.data));
    if (scan != nullptr) {
      out.emplace();
      for (size_t i = 0; i < scan->n_tokens; ++i) {
        const PgQuery__ScanToken* t = scan->tokens[i];
        out->push_back(ScanToken{t->start, t->end, static_cast<int>(t->token),
                                 static_cast<KeywordKind>(t->keyword_kind)});
      }
      pg_query__scan_result__free_unpacked(scan, nullptr);
    }
  }
  pg_query_free_scan_result(result);
  return out;
}

TEST(ParseTemplateTest, ScannedTokensAreTheUnpackedOnes) {
  std::vector<std::string> texts = statement_corpus::statements();
  texts.insert(texts.end(), {"", "SELECT 'unterminated", "SELECT $1, $$x$$, U&'a' UESCAPE '!'",
                             "SELECT 1 /* unterminated", std::string(300, '(') + "1"});
  for (const std::string& t : texts) {
    auto got = scan_sql(t);
    auto want = unpacked_tokens(t);
    ASSERT_EQ(got.has_value(), want.has_value()) << t;
    if (!got) continue;
    ASSERT_EQ(got->size(), want->size()) << t;
    for (size_t i = 0; i < got->size(); ++i) {
      const ScanToken& a = (*got)[i];
      const ScanToken& b = (*want)[i];
      EXPECT_TRUE(a.start == b.start && a.end == b.end && a.token == b.token &&
                  a.keyword == b.keyword)
          << t << " token " << i;
    }
  }
}

TEST(ParseTemplateTest, ChosenTexts) {
  struct Case {
    std::string first;
    std::string second;
    bool derived;  // made from the first's template, not parsed
  };
  const std::vector<Case> cases = {
      {"SELECT abalance FROM pgbench_accounts WHERE aid = 12345",
       "SELECT abalance FROM pgbench_accounts WHERE aid = 54321", true},
      {"INSERT INTO t (a, b) VALUES (5, 'row5')", "INSERT INTO t (a, b) VALUES (7, 'it''')", true},
      // Negative numbers are folded into the constant by the grammar.
      {"SELECT -5, - 2.5, -'x'", "SELECT -7, - 3.5, -'y'", true},
      {"SELECT x FROM t WHERE a - 5 > 1", "SELECT x FROM t WHERE a - 6 > 2", true},
      {"SET work_mem = -64", "SET work_mem = -32", true},
      {"SET extra_float_digits = +3", "SET extra_float_digits = +2", true},
      {"SELECT 1.5e3, .5, 7.", "SELECT 2.5e4, .6, 8.", true},
      // An integer that does not fit an int4 is a number.
      {"SELECT 2147483648", "SELECT 9999999999", true},
      {"SELECT date '2024-01-01', interval '1 day'", "SELECT date '2025-12-31', interval '2 day'",
       true},
      {"SELECT 'a' /* note 1 */ -- and 2\n, 'b'", "SELECT 'c' /* note 1 */ -- and 2\n, 'd'", true},
      {"SELECT 1 LIMIT 10 OFFSET 20", "SELECT 2 LIMIT 30 OFFSET 40", true},
      {"SELECT 'x'::varchar(10), 1::numeric(10, 2)", "SELECT 'y'::varchar(20), 2::numeric(12, 4)",
       true},
      {"SELECT 1; SELECT 'two'", "SELECT 3; SELECT 'six'", true},
      // Constants the grammar keeps outside A_Const nodes.
      {"FETCH 5 FROM c", "FETCH 6 FROM c", false},
      {"SELECT 1::float(5)", "SELECT 1::float(30)", false},
      {"COMMENT ON TABLE t IS 'one'", "COMMENT ON TABLE t IS 'two'", false},
      {"SELECT - - 5", "SELECT - - 6", false},
      {"SELECT -(5)", "SELECT -(6)", false},
      {"SELECT - 0", "SELECT - 1", false},
      // Forms that stay in the shape byte for byte: another value is
      // another shape.
      {"SELECT E'a\\n'", "SELECT E'b\\n'", false},
      {"SELECT $$a$$", "SELECT $$b$$", false},
      {"SELECT U&'a'", "SELECT U&'b'", false},
      {"SELECT B'101', X'1F'", "SELECT B'111', X'2F'", false},
      {"SELECT 'a\\b'", "SELECT 'c\\d'", false},
      {"SELECT 'a'\n'b'", "SELECT 'c'\n'd'", false},
      // Another length, case or spacing is another shape.
      {"SELECT 5", "SELECT 55", false},
      {"SELECT 5", "select 6", false},
      {"SELECT 5", "SELECT  6", false},
      {"SELECT 5", "SELECT '6'", false},
      {"SELECT 5", "SELECT 5.", false},
      // Of one hint: an integer past int4, a number that fits an int4 now,
      // a string with a backslash are other shapes; a doubled quote is not.
      {"SELECT 2147483647", "SELECT 9999999999", false},
      {"SELECT 2147483648", "SELECT 0000000001", false},
      {"SELECT 'ab'", "SELECT 'a\\'", false},
      {"SELECT 'abcd', 1", "SELECT 'a''b', 2", true},
      // Another hint but one shape: a number whose point moved.
      {"SELECT 1.25", "SELECT 12.5", true},
  };
  for (const Case& c : cases) {
    parse_cache::clear();
    ASSERT_TRUE(parse_tree(c.first).has_value()) << c.first;
    const uint64_t parsed = parse_cache::parse_count();
    const uint64_t derived = parse_cache::derived_count();
    auto tree = parse_tree(c.second);
    ASSERT_TRUE(tree.has_value()) << c.second;
    EXPECT_EQ(parse_cache::derived_count() - derived, c.derived ? 1u : 0u) << c.second;
    EXPECT_EQ(parse_cache::parse_count() - parsed, c.derived ? 0u : 1u) << c.second;
    EXPECT_EQ(packed((*tree)->result()), fresh_bytes(c.second)) << c.second;
    // The text's tree is now cached as it stands.
    const uint64_t again = parse_cache::parse_count() + parse_cache::derived_count();
    ASSERT_TRUE(parse_tree(c.second).has_value());
    EXPECT_EQ(parse_cache::parse_count() + parse_cache::derived_count(), again) << c.second;
  }
  parse_cache::clear();
}

TEST(ParseTemplateTest, ADerivedTreeOutlivesTheCacheAndItsTemplate) {
  parse_cache::clear();
  ASSERT_TRUE(parse_tree("SELECT 'keep', 1").has_value());
  auto derived = parse_one("SELECT 'held', 2");
  ASSERT_TRUE(derived.has_value());
  parse_cache::clear();
  EXPECT_EQ(parse_cache::size(), 0u);
  EXPECT_EQ(parse_cache::template_count(), 0u);
  EXPECT_EQ(packed(derived->tree->result()), fresh_bytes("SELECT 'held', 2"));
}

TEST(ParseTemplateTest, ASyntaxErrorOfAKnownShapeIsReportedEachTime) {
  // A template is made only from a text that parsed; a text of a shape
  // never parsed fails with the parser's message every time.
  parse_cache::clear();
  for (int i = 0; i < 2; ++i) {
    auto r = parse_tree("SELEC 1, 'x'");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "syntax error at or near \"SELEC\"");
  }
  EXPECT_EQ(parse_cache::template_count(), 0u);
  EXPECT_EQ(parse_cache::size(), 0u);
}

TEST(ParseTemplateTest, PasswordTextsMakeNoShape) {
  parse_cache::clear();
  ASSERT_TRUE(parse_tree("CREATE ROLE r LOGIN CONNECTION LIMIT 5 PASSWORD 'xs3cretx'"));
  ASSERT_TRUE(parse_tree("CREATE ROLE r LOGIN CONNECTION LIMIT 6 PASSWORD 'ys3cretx'"));
  EXPECT_EQ(parse_cache::template_count(), 0u);
  EXPECT_EQ(parse_cache::size(), 0u);
  EXPECT_FALSE(parse_cache::holds_text_containing("s3cret"));
  EXPECT_FALSE(parse_cache::holds_text_containing("CONNECTION LIMIT"));
}

TEST(ParseTemplateTest, PlansFollowTheCatalogOfTheirOwnCall) {
  // The trees do not depend on the catalog: a table that changed between
  // two texts of one shape is planned as it stands at each call.
  parse_cache::clear();
  auto table = [](std::string type) {
    return [type](std::string_view name) -> std::optional<morvalen_pgcatalog::TableDef> {
      if (name != "t") return std::nullopt;
      morvalen_pgcatalog::TableDef def;
      def.table = "t";
      morvalen_pgcatalog::Column a;
      a.name = "a";
      a.type = type;
      def.columns.push_back(a);
      return def;
    };
  };
  auto first = plan_with_session_types("SELECT a FROM t WHERE a = 1", table("int4"), {}, {},
                                       TimeZoneSetting::utc());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const uint64_t derived = parse_cache::derived_count();
  auto gone = plan_with_session_types(
      "SELECT a FROM t WHERE a = 2",
      [](std::string_view) { return std::optional<morvalen_pgcatalog::TableDef>(); }, {}, {},
      TimeZoneSetting::utc());
  EXPECT_EQ(parse_cache::derived_count() - derived, 1u);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), "relation \"t\" does not exist");
  auto retyped = plan_with_session_types("SELECT a FROM t WHERE a = 3", table("text"), {}, {},
                                         TimeZoneSetting::utc());
  ASSERT_FALSE(retyped.has_value());
  EXPECT_EQ(retyped.error().display().substr(0, 36), "operator does not exist: text = inte");
  parse_cache::clear();
}

// Sessions running one statement with other constants at once share its
// template and the cache, which empties itself at its bound meanwhile:
// every tree handed out is still the one a fresh parse of its own text
// gives, and the cache stays within its bound.
TEST(ParseTemplateTest, ThreadsDeriveTreesOfOneShapeAcrossEmptyings) {
  parse_cache::clear();
  constexpr int kThreads = 4;
  constexpr int kTexts = 1500;  // per thread: the four together pass the bound
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kTexts; ++i) {
        // Each text twice: the second time it comes from the cache.
        const std::string text = "SELECT abalance FROM accounts WHERE aid = " +
                                 std::to_string(100000 + t * kTexts + i);
        for (int again = 0; again < 2; ++again) {
          auto tree = parse_tree(text);
          if (!tree || packed((*tree)->result()) != fresh_bytes(text)) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(parse_cache::size(), kParseCacheLimit);
  EXPECT_LE(parse_cache::template_count(), parse_cache::size());
  // A text this thread was handed last is parsed again once the cache is
  // emptied.
  ASSERT_TRUE(parse_tree("SELECT 'held here'").has_value());
  parse_cache::clear();
  const uint64_t before = parse_cache::parse_count() + parse_cache::derived_count();
  ASSERT_TRUE(parse_tree("SELECT 'held here'").has_value());
  EXPECT_EQ(parse_cache::parse_count() + parse_cache::derived_count(), before + 1);
  parse_cache::clear();
}

}  // namespace
}  // namespace morvalen_pgplan
