/*
 * Covers the path from SQL text to parse tree to planned statement, together with the splitting of
 * multi-statement texts and the helpers that print or name parse nodes. Parsing goes through a
 * cache shared by all threads, so tests that count parses or entries clear it first and compare
 * the parse counter with a value read beforehand. Planning also reads session state such as
 * declared parameter types, time zone, clock and user; tests that set it put it back, because it
 * outlives a single test. No table exists for the planner here, so a text that names a relation
 * can parse and still fail to plan.
 */
#include "morvalen_pgplan/planner.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../small_stack.h"
#include "morvalen_pgplan/params.h"
#include "morvalen_pgplan/parse_cache.h"

namespace morvalen_pgplan {
namespace {

// Finds nothing for any name, so reaching the lookup always ends in an undefined-table error.
// Tests use that error as proof that a text got past the parser.
const TableLookup kNoTables = [](std::string_view) {
  return std::optional<morvalen_pgcatalog::TableDef>();
};

// Plans with no parameter values, no declared parameter types and UTC, so the outcome depends on
// the text and on whatever session state a test has set.
Result<Statement> plan(std::string_view text) {
  return plan_with_session_types(text, kNoTables, {}, {}, TimeZoneSetting::utc());
}

// Reserves the full size first, because callers append up to a million pieces. A count of zero
// gives an empty string.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Pins both the error kind and the exact text, since a change in either one is visible to callers.
TEST(PlannerTest, PlanningFailuresAndTheirTexts) {
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string display;
  };
  // Texts with no statement, whether empty, a lone comment or bare semicolons, share one parse
  // error. The last case is built with an explicit length, because a string made from the plain
  // literal would end at the embedded zero byte and parse as SELECT 1.
  const std::vector<Case> cases = {
      {"SELECT 1; SELECT 2", ErrorKind::MultipleCommands,
       "cannot insert multiple commands into a prepared statement"},
      {"-- only a comment", ErrorKind::Parse, "empty statement"},
      {"", ErrorKind::Parse, "empty statement"},
      {";;", ErrorKind::Parse, "empty statement"},
      {"EXPLAIN SELECT 1", ErrorKind::Unsupported, "ExplainStmt is not supported yet"},
      {"PREPARE p AS SELECT 1", ErrorKind::Unsupported, "PrepareStmt is not supported yet"},
      {"CREATE AGGREGATE a (sfunc = f, stype = int4)", ErrorKind::Unsupported,
       "DefineStmt is not supported yet"},
      {"VACUUM", ErrorKind::Unsupported, "VacuumStmt is not supported yet"},
      // The schema of a relation is not passed to the lookup.
      {"SELECT a FROM s.t", ErrorKind::UndefinedTable, "relation \"t\" does not exist"},
      // A SET form that is refused.
      {"SET x FROM CURRENT", ErrorKind::Unsupported, "this SET form is not supported yet"},
      {"SELEC 1", ErrorKind::Parse, "syntax error at or near \"SELEC\""},
      {std::string("SELECT 1\0; DROP TABLE t", 24), ErrorKind::Parse,
       "invalid byte sequence for encoding \"UTF8\": 0x00"},
  };
  for (const Case& c : cases) {
    auto r = plan(c.text);
    // Must stop the test on failure: error() may only be read on a result that holds no value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
  }
}

// The key is the text byte for byte. The counter is compared as a difference, so parses made by
// earlier tests do not matter.
TEST(PlannerTest, TheSameTextParsesOnce) {
  parse_cache::clear();
  const uint64_t before = parse_cache::parse_count();
  ASSERT_TRUE(parse_tree("SELECT 41").has_value());
  ASSERT_TRUE(parse_tree("SELECT 41").has_value());
  EXPECT_EQ(parse_cache::parse_count() - before, 1u);
  // Case and a trailing space make other keys.
  ASSERT_TRUE(parse_tree("select 41").has_value());
  ASSERT_TRUE(parse_tree("SELECT 41 ").has_value());
  EXPECT_EQ(parse_cache::size(), 3u);
  // Failures are parsed again each time and never stored.
  EXPECT_FALSE(parse_tree("SELEC 41").has_value());
  EXPECT_FALSE(parse_tree("SELEC 41").has_value());
  // One parse for the repeated text, two for its variants and two for the failed text make 5,
  // while only the three good texts are stored.
  EXPECT_EQ(parse_cache::parse_count() - before, 5u);
  EXPECT_EQ(parse_cache::size(), 3u);
}

// The cache does not evict single entries: a new text that arrives when it is full empties it,
// then is stored alone.
TEST(PlannerTest, TheCacheEmptiesWholeAtItsBound) {
  parse_cache::clear();
  for (size_t i = 0; i < kParseCacheLimit; ++i) {
    ASSERT_TRUE(parse_tree("SELECT " + std::to_string(i)).has_value());
  }
  EXPECT_EQ(parse_cache::size(), kParseCacheLimit);
  // This text is already cached, so asking for it adds no entry and does not trigger the emptying.
  // It only takes a reference that has to outlive the entry.
  auto held = parse_tree("SELECT 0");
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(parse_tree("SELECT 'new'").has_value());
  EXPECT_EQ(parse_cache::size(), 1u);
  // A tree handed out before stays readable after its entry went.
  EXPECT_EQ((*held)->statement_count(), 1u);
  const uint64_t before = parse_cache::parse_count();
  // The held tree does not bring its entry back: the text was dropped with the rest and costs one
  // new parse.
  ASSERT_TRUE(parse_tree("SELECT 0").has_value());
  EXPECT_EQ(parse_cache::parse_count() - before, 1u);
}

// A statement that carries a password must still parse, but its text may not stay in memory as a
// key of either cache. Each text is therefore sent through parsing, planning and parameter
// counting before the caches are searched.
TEST(PlannerTest, PasswordsStayOutOfTheCaches) {
  parse_cache::clear();
  param_count_cache::clear();
  const std::vector<std::string> texts = {
      "CREATE ROLE r PASSWORD 'xs3cretx'",
      "ALTER USER u WITH ENCRYPTED PASSWORD 'xs3cretx'",
      "CREATE USER u PASSWORD 'xs3cretx' LOGIN",
  };
  for (const std::string& t : texts) {
    EXPECT_TRUE(carries_password(t)) << t;
    EXPECT_TRUE(parse_tree(t).has_value()) << t;
    (void)plan(t);
    EXPECT_EQ(max_param_number(t), 0u);
  }
  EXPECT_FALSE(parse_cache::holds_text_containing("xs3cretx"));
  EXPECT_FALSE(param_count_cache::holds_text_containing("xs3cretx"));
  // Stronger than the search for the secret: no entry was made at all, not even under a changed
  // text.
  EXPECT_EQ(parse_cache::size(), 0u);
  // A password-looking string that is not the keyword is cached as usual.
  EXPECT_FALSE(carries_password("SELECT 'password'"));
}

// Chained operators nest as deeply as parentheses do, since 1+1+1 parses as (1+1)+1 and each
// further term wraps the tree so far. Planning and splitting must both turn such depth into an
// ordinary error instead of running out of stack.
TEST(PlannerTest, DeepTextsAreRefused) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"a million chained terms", "SELECT 1" + repeat("+1", 1000000)},
      {"100,000 nested parentheses", "SELECT " + repeat("(", 100000) + "1" + repeat(")", 100000)},
      {"nested negations", "SELECT " + repeat("NOT ", 20000) + "true"},
  };
  for (const Case& c : refused) {
    auto r = plan(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Parse) << c.what;
    EXPECT_EQ(r.error().display(), "stack depth limit exceeded") << c.what;
    auto split = split_statements(c.text);
    ASSERT_FALSE(split.has_value()) << c.what;
    EXPECT_EQ(split.error().display(), "stack depth limit exceeded") << c.what;
  }
  // Deeper than a small thread's stack allows, shallower than the bound:
  // parsed on a parse thread, printed and released without recursion here.
  const std::string deep = "SELECT 1" + repeat("+1", 6000);
  auto tree = parse_tree(deep);
  ASSERT_TRUE(tree.has_value()) << tree.error().display();
  const std::string printed = node_print(*(*tree)->statement(0).stmt);
  EXPECT_NE(printed.find("AExpr"), std::string::npos);
  // Replacing the handle drops this test's reference and clearing the cache drops the other one,
  // so the deep tree is released within the test.
  tree = parse_tree("SELECT 0");
  parse_cache::clear();
}

// The limit is on depth, not length. The parser keeps OR operands, IN items, WHEN branches and
// target columns as flat lists, so thousands of them add hardly any nesting.
TEST(PlannerTest, LongButFlatTextsAreNotRefused) {
  const std::vector<std::string> accepted = {
      "SELECT * FROM t WHERE a = 0" + repeat(" OR a = 1", 12000),
      "SELECT * FROM t WHERE a IN (0" + repeat(", 1", 100000) + ")",
      "SELECT CASE" + repeat(" WHEN a = 1 THEN 2", 2000) + " END FROM t",
      "SELECT 1" + repeat(", a + 1", 20000) + " FROM t",
  };
  for (const std::string& text : accepted) {
    auto r = parse_tree(text);
    // The message is evaluated only when the check fails, so error() is not read on a good result.
    // The text is cut to 40 characters because some of these run to hundreds of kilobytes.
    EXPECT_TRUE(r.has_value()) << text.substr(0, 40) << ": " << r.error().display();
  }
  parse_cache::clear();
}

// The lambda captures nothing, so its results leave through function-local statics. The checks run
// after it returns, back on the normal stack.
TEST(PlannerTest, SmallStackThreadsParseDeepTextsElsewhere) {
  static std::optional<Result<ParseTreeRef>> tree;
  static std::optional<Result<std::vector<std::string>>> split;
  on_small_stack([] {
    const std::string text = "SELECT 1" + repeat("+1", 3000);
    tree = parse_tree(text);
    split = split_statements(text + "; SELECT 2");
    // The tree is released here, on the small stack, without walking it.
    if (*tree) tree = parse_tree("SELECT 2");
    parse_cache::clear();
  });
  // If the deep parse failed, its error is still in the variable, because only a good result is
  // replaced by SELECT 2. This check therefore covers both parses.
  ASSERT_TRUE(tree && tree->has_value());
  ASSERT_TRUE(split && split->has_value());
  EXPECT_EQ((*split)->size(), 2u);
  // A static would otherwise hold its tree until the program exits.
  tree.reset();
}

// Four threads make 1,200 requests for 50 distinct texts, each thread going through the whole set
// six times, so lookups and inserts of the same key overlap.
TEST(PlannerTest, ThreadsShareTheCache) {
  parse_cache::clear();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto r = parse_one("SELECT " + std::to_string(i % 50) + " AS shared");
        // Failures are counted atomically and checked after the join, which keeps the test's
        // assertions on the main thread.
        if (!r || (*r)->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Threads that miss on the same text at the same moment must still end up with one entry for it.
  EXPECT_EQ(parse_cache::size(), 50u);
}

TEST(PlannerTest, TenMegabytesOfShortValuesRowsPlan) {
  // About 10 MB of short VALUES rows: long, but shallow.
  std::string insert = "INSERT INTO t VALUES (0, 'row')";
  // A row adds 38 bytes, so the loop ends after roughly 276,000 rows.
  const std::string row = ", (123456, 'a short row of text here')";
  while (insert.size() < (size_t{10} << 20)) insert += row;
  auto big = parse_tree(insert);
  ASSERT_TRUE(big.has_value()) << big.error().display();
  EXPECT_EQ((*big)->statement_count(), 1u);
  // The missing table is the expected end: it shows that neither size nor depth stopped the text
  // before the lookup.
  auto planned = plan(insert);
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().display(), "relation \"t\" does not exist");
  parse_cache::clear();
}

// Pieces come back trimmed, without their semicolon, and empty ones are dropped. A semicolon
// inside a string does not split. A comment that follows the last separator disappears, while one
// that belongs to the statement stays, though a semicolon at its very end is cut: "SELECT 1 -- c;"
// gives "SELECT 1 -- c".
TEST(PlannerTest, SplitStatements) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"SELECT 1;; SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"  \t\n ", {}},
      {"", {}},
      {"SELECT 'a;b' ;\n-- tail", {"SELECT 'a;b'"}},
      {"\n  SELECT 1 ; ;\n", {"SELECT 1"}},
      {"; ;", {}},
      {"-- only a comment;", {}},
      {"SELECT 1 -- c;", {"SELECT 1 -- c"}},
      {"SELECT 1; SELECT 'x' ;", {"SELECT 1", "SELECT 'x'"}},
  };
  for (const Case& c : cases) {
    auto r = split_statements(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
    // The shortcut for one statement agrees with the split.
    EXPECT_EQ(is_single_statement(c.text), c.want.size() == 1) << c.text;
  }
  // One bad statement fails the whole split; the good one before it is not returned.
  auto bad = split_statements("SELECT 1; SELEC 2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Parse);
  EXPECT_FALSE(split_statements(std::string("SELECT 1;\0", 10)).has_value());
  // What does not parse is left to the split, whose error it reports.
  for (const std::string& text :
       std::vector<std::string>{"SELEC 2", "SELECT 1; SELEC 2", std::string("SELECT 1;\0", 10)})
    EXPECT_FALSE(is_single_statement(text)) << text;
}

// Splitting a single statement and then planning it should cost one parse, which works only if
// both use the identical trimmed text as the cache key.
TEST(PlannerTest, SplittingOneStatementParsesTheTextThePlannerReads) {
  parse_cache::clear();
  auto split = split_statements("  SELECT 'split once';\n");
  ASSERT_TRUE(split.has_value());
  // Read after the split, so an unchanged count below means that the tree came from the cache.
  const uint64_t before = parse_cache::parse_count();
  ASSERT_TRUE(parse_one(statement_body("  SELECT 'split once';\n")).has_value());
  EXPECT_EQ(parse_cache::parse_count(), before);
  // The same string again is split without a parse.
  ASSERT_TRUE(split_statements("  SELECT 'split once';\n").has_value());
  EXPECT_EQ(parse_cache::parse_count(), before);
  // A failure is the parser's own, as for any split.
  auto bad = split_statements("\n\n  SELEC 1;");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "syntax error at or near \"SELEC\"");
  parse_cache::clear();
}

// Planning installs its own parameter types, time zone and clock for the length of the call. The
// failing call passes values that differ from the session's, so a path that returns early without
// restoring them would show.
TEST(PlannerTest, TheEntryRestoresTheContextAfterAnError) {
  PLAN_PARAM_TYPES = {std::string("int4")};
  PLAN_STATEMENT_CLOCK.reset();
  auto r = plan_with_session_types("SELECT $1", kNoTables, {}, {std::string("text")},
                                   TimeZoneSetting::fixed(3600));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(declared_param_type(1), "int4");
  EXPECT_EQ(PLAN_TIMEZONE.kind(), TimeZoneSetting::Kind::Utc);
  EXPECT_FALSE(PLAN_STATEMENT_CLOCK.has_value());
  // A clock the session preset survives the call.
  PLAN_STATEMENT_CLOCK = 1234;
  (void)plan("SELECT 1");
  EXPECT_EQ(PLAN_STATEMENT_CLOCK, 1234);
  // This state outlives the test, so it is emptied for the ones that follow.
  PLAN_STATEMENT_CLOCK.reset();
  PLAN_PARAM_TYPES.clear();
}

// Ends with no user set, which also leaves the state clean for later tests.
TEST(PlannerTest, SessionUser) {
  set_session_user(std::string("alice"));
  EXPECT_EQ(session_user(), "alice");
  set_session_user(std::nullopt);
  EXPECT_EQ(session_user(), std::nullopt);
}

// Expects a SELECT with at least one target. The reference points into the parsed tree, so the
// statement must stay alive while it is used.
const PgQuery__Node& target_value(const StatementNode& s) {
  return *s->select_stmt->target_list[0]->res_target->val;
}

// Printed text serves to compare expressions: locations print as an underscore, so spacing makes
// no difference, while a changed constant does.
TEST(PlannerTest, NodePrintIgnoresPositions) {
  auto a = parse_one("SELECT a + 1");
  auto b = parse_one("SELECT      a+1");
  auto c = parse_one("SELECT a + 2");
  ASSERT_TRUE(a && b && c);
  const std::string pa = node_print(target_value(*a));
  EXPECT_EQ(pa, node_print(target_value(*b)));
  EXPECT_NE(pa, node_print(target_value(*c)));
  EXPECT_EQ(pa,
            "AExpr { kind: AEXPR_OP name: [ String { sval: \"+\" } ] lexpr: ColumnRef { fields: "
            "[ String { sval: \"a\" } ] location: _ } rexpr: AConst { ival: Integer { ival: 1 } "
            "location: _ } location: _ }");
}

// A qualified name is a list of String nodes, and its last String is the name proper: s.t gives
// "t".
TEST(PlannerTest, NameHelpers) {
  auto drop = parse_one("DROP TABLE s.t, u");
  ASSERT_TRUE(drop.has_value());
  const PgQuery__DropStmt& d = *(*drop)->drop_stmt;
  ASSERT_EQ(d.n_objects, 2u);
  EXPECT_EQ(type_name_of_node(*d.objects[0]), "t");
  EXPECT_EQ(string_list(std::span(d.objects[0]->list->items, d.objects[0]->list->n_items)),
            (std::vector<std::string>{"s", "t"}));

  auto cast = parse_one("SELECT 1::varchar");
  ASSERT_TRUE(cast.has_value());
  // A node built on the stack around the cast's type name. It only borrows the pointer, so the
  // parsed statement must outlive it and nothing here is freed.
  PgQuery__Node type_node = PG_QUERY__NODE__INIT;
  type_node.node_case = PG_QUERY__NODE__NODE_TYPE_NAME;
  type_node.type_name = target_value(*cast).type_cast->type_name;
  EXPECT_EQ(type_name_of_node(type_node), "varchar");

  // A list whose last item is not a String: the String before it counts.
  PgQuery__String s = PG_QUERY__STRING__INIT;
  // The generated struct wants a mutable pointer; the helpers only read the text.
  s.sval = const_cast<char*>("name");
  PgQuery__Integer i = PG_QUERY__INTEGER__INIT;
  i.ival = 3;
  PgQuery__Node sn = PG_QUERY__NODE__INIT, in = PG_QUERY__NODE__INIT;
  sn.node_case = PG_QUERY__NODE__NODE_STRING;
  sn.string = &s;
  in.node_case = PG_QUERY__NODE__NODE_INTEGER;
  in.integer = &i;
  PgQuery__Node* items[] = {&sn, &in};
  PgQuery__List list = PG_QUERY__LIST__INIT;
  list.n_items = 2;
  list.items = items;
  PgQuery__Node ln = PG_QUERY__NODE__INIT;
  ln.node_case = PG_QUERY__NODE__NODE_LIST;
  ln.list = &list;
  EXPECT_EQ(type_name_of_node(ln), "name");
  EXPECT_EQ(string_list(std::span(items, 2)), (std::vector<std::string>{"name"}));
  // Narrows the list to the Integer alone. With no String left there is no name, and the same
  // holds for a bare Integer node.
  list.items = items + 1;
  list.n_items = 1;
  EXPECT_EQ(type_name_of_node(ln), std::nullopt);
  EXPECT_EQ(type_name_of_node(in), std::nullopt);
}

}  // namespace
}  // namespace morvalen_pgplan
