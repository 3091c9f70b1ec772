// WHERE predicates of a join and the document keys of its outputs.
#include "morvalen_pgplan/join_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "join_tables.h"
#include "morvalen_pgplan/parse_expr.h"

namespace morvalen_pgplan {
namespace {

// Parses the condition as a select-list expression and hands its node straight to
// join_where_preds, so neither a FROM nor the planner is involved.
Result<std::vector<JoinPred>> preds(const std::string& where) {
  auto parsed = parse_select_expr("SELECT " + where);
  EXPECT_TRUE(parsed) << where;
  return join_where_preds(parsed->node, {});
}

TEST(JoinPlanTest, WherePredicatesInOrderWithCodes) {
  auto r = preds("a.x = 1 AND b.y >= 2 AND NOT a.flag");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].qualifier, "a");
  EXPECT_EQ((*r)[0].column, "x");
  // Operators are compared by their numeric codes, so reordering JoinPredOp can break this test
  // even where the names still match.
  EXPECT_EQ(static_cast<int>((*r)[0].op), 0);
  EXPECT_EQ((*r)[1].qualifier, "b");
  EXPECT_EQ(static_cast<int>((*r)[1].op), 2);
  EXPECT_EQ(static_cast<int>((*r)[2].op), 5);
  EXPECT_TRUE((*r)[2].value.is_null());
  // Refused are OR, a constant on the left, <> and columns without a qualifier; the error is the
  // same for each.
  for (const char* refused : {"a.x = 1 OR b.y = 2", "1 = a.x", "a.x <> 1", "x = 1", "NOT x"}) {
    auto e = preds(refused);
    ASSERT_FALSE(e.has_value()) << refused;
    EXPECT_EQ(e.error().display(), "this subquery WHERE is not supported yet") << refused;
  }
}

TEST(JoinPlanTest, RepeatedOutputNamesGetNumberedKeys) {
  const std::vector<std::string> names{"id", "x", "id", "id"};
  // The suffix counts occurrences, not positions: the id at index 2 is the second one and gets 2.
  // The literals are split because a hex escape takes every hex digit after it, so \x012 would be
  // read as one character.
  EXPECT_EQ(join_output_keys(names), (std::vector<std::string>{"id", "x",
                                                               "id\x01"
                                                               "2",
                                                               "id\x01"
                                                               "3"}));
}

// Finds the join whether the plan is a plain Select or an Aggregate over one. The reference points
// into r, so the Result must outlive it; the tests hold it in a local variable.
const JoinSelect& join_of(const Result<Statement>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  if (const auto* agg = std::get_if<Aggregate>(&r->value)) return *agg->join;
  return *std::get<Select>(r->value).join;
}

TEST(JoinPlanTest, OutputDefinitionNamesColumnsByKeys) {
  auto r = join_tables::plan(
      "SELECT a.id, b.id, x, a.x::text AS xt, 2::int8 AS two, coalesce(b.y, 0) AS y FROM a "
      "JOIN b ON a.id = b.aid");
  auto def = join_output_def(join_of(r), join_tables::kLookup);
  ASSERT_TRUE(def.has_value()) << def.error().debug();
  EXPECT_TRUE(def->table.empty());
  const std::vector<std::pair<std::string, std::string>> want = {{"id", "int4"},
                                                                 {"id\x01"
                                                                  "2",
                                                                  "int4"},
                                                                 {"x", "int4"},
                                                                 {"xt", "text"},
                                                                 {"two", "int8"},
                                                                 {"y", "int4"}};
  ASSERT_EQ(def->columns.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& c = def->columns[i];
    EXPECT_EQ(c.name, want[i].first) << i;
    EXPECT_EQ(c.type, want[i].second) << i;
    EXPECT_TRUE(c.nullable) << i;
    EXPECT_FALSE(c.pk) << i;
    // -1 is PostgreSQL's value for no type modifier.
    EXPECT_EQ(c.typmod, -1) << i;
  }
  // Plain columns name their source for result descriptions; computed
  // ones (the cast, the constant, the coalesce) do not.
  const auto a = join_tables::table("a");
  const auto b = join_tables::table("b");
  EXPECT_EQ(def->columns[0].origin, a.columns[0].origin);
  EXPECT_EQ(def->columns[1].origin, b.columns[0].origin);
  EXPECT_EQ(def->columns[2].origin, a.columns[1].origin);
  for (size_t i = 3; i < want.size(); ++i) EXPECT_FALSE(def->columns[i].origin) << i;
}

TEST(JoinPlanTest, OutputDefinitionResolvesSources) {
  // An unqualified column both sources have is the left one's.
  auto both = join_tables::plan("SELECT id FROM b JOIN a ON a.id = b.aid");
  auto def = join_output_def(join_of(both), join_tables::kLookup);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->columns[0].origin, join_tables::table("b").columns[0].origin);
  // A grouping subquery gives its aggregate output columns.
  auto grouped = join_tables::plan(
      "SELECT s.n, s.a FROM a JOIN (SELECT a, count(*) AS n FROM t GROUP BY a) AS s ON a.id = s.a");
  def = join_output_def(join_of(grouped), join_tables::kLookup);
  ASSERT_TRUE(def.has_value());
  // Types follow the outer select list, s.n before s.a, although the subquery lists a first.
  EXPECT_EQ(def->columns[0].type, "int8");
  EXPECT_EQ(def->columns[1].type, "int4");
  struct Refused {
    const char* sql;
    const char* error;
  };
  for (const Refused& c : {
           Refused{"SELECT a.x FROM a JOIN (SELECT x FROM u) AS s ON a.id = s.x",
                   "this JOIN subquery shape is not supported yet"},
           Refused{"SELECT a.nope FROM a, b", "UndefinedColumn(\"nope\")"},
           Refused{"SELECT nope FROM a, b", "UndefinedColumn(\"nope\")"},
       }) {
    // Planning succeeds for these statements; join_of checks that, and the refusal comes from
    // join_output_def.
    auto r = join_tables::plan(c.sql);
    auto d = join_output_def(join_of(r), join_tables::kLookup);
    ASSERT_FALSE(d.has_value()) << c.sql;
    // The expected text may be either form: the first case gives the displayed text, the others
    // the debug text.
    EXPECT_TRUE(d.error().display() == c.error || d.error().debug() == c.error)
        << c.sql << ": " << d.error().debug();
  }
  // A table dropped between planning and execution.
  auto r = join_tables::plan("SELECT a.x FROM a, b");
  // The lookup no longer knows b. The definition fails although only a.x is selected, so both
  // sources are resolved, not just the ones an output uses.
  auto gone = join_output_def(join_of(r), [](std::string_view n) {
    return n == "a" ? std::optional(join_tables::table(n)) : std::nullopt;
  });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ErrorKind::UndefinedTable);
}

// The rows a join plan promises, by the reading statement.h gives it:
// each source filtered by its own predicates, pairs on ON, unmatched left
// rows null-extended, then the after-join predicates. Rows are column to
// integer maps; a missing column is NULL.
using Row = std::map<std::string, int64_t>;

bool holds(const JoinPred& p, const std::optional<int64_t>& v) {
  // IS NULL comes first because it alone accepts a missing value; a comparison with NULL is not
  // true in SQL, so the row is dropped.
  if (p.op == JoinPredOp::IsNull) return !v;
  if (!v) return false;
  const int64_t c = p.value.is_int32() ? p.value.as_int32() : 0;
  switch (p.op) {
    case JoinPredOp::Eq:
      return *v == c;
    case JoinPredOp::Gt:
      return *v > c;
    case JoinPredOp::Gte:
      return *v >= c;
    case JoinPredOp::Lt:
      return *v < c;
    case JoinPredOp::Lte:
      return *v <= c;
    default:
      return false;
  }
}

// A null row stands for the null-extended right side, so each of its columns reads as NULL.
std::optional<int64_t> get(const Row* r, const std::string& c) {
  if (r == nullptr || !r->contains(c)) return std::nullopt;
  return r->at(c);
}

// Runs the join as a nested loop and returns the left id once per output row, so a left row with
// two surviving matches appears twice.
std::vector<int64_t> left_ids(const JoinSelect& j, const std::vector<Row>& left,
                              const std::vector<Row>& right) {
  auto passes = [&](const std::vector<JoinPred>& preds, const std::string& alias, const Row* r) {
    // Predicates of the other source are skipped, not failed, so one list can serve both sides.
    for (const JoinPred& p : preds)
      if (p.qualifier == alias && !holds(p, get(r, p.column))) return false;
    return true;
  };
  std::vector<int64_t> out;
  for (const Row& l : left) {
    if (!passes(j.filters, j.left_alias, &l)) continue;
    bool matched = false;
    auto emit = [&](const Row* r) {
      if (passes(j.after_join_filters, j.right_alias, r)) out.push_back(l.at("id"));
    };
    for (const Row& r : right) {
      if (!passes(j.filters, j.right_alias, &r)) continue;
      if (get(&l, j.on->left_column) != get(&r, j.on->right_column)) continue;
      // Set before the after-join predicates run: a left row that found a partner is not
      // null-extended even when emit then drops the pair.
      matched = true;
      emit(&r);
    }
    if (!matched && j.left_join) emit(nullptr);
  }
  return out;
}

// The IS NULL case shows why the order matters. Filtering b first would remove its only row, whose
// y is 5, and null-extend both left rows, giving 1 and 2. Applied after the join, the test drops
// the pair for id 1 and keeps only id 2.
TEST(JoinPlanTest, LeftJoinRightSidePredicatesApplyAfterTheJoin) {
  const std::vector<Row> a = {{{"id", 1}}, {{"id", 2}}};
  const std::vector<Row> b = {{{"id", 10}, {"aid", 1}, {"y", 5}}};
  // The rows PostgreSQL 15 returns for the same statements and rows.
  struct Case {
    const char* where;
    std::vector<int64_t> ids;
  };
  for (const Case& c : {
           Case{"", {1, 2}},
           Case{" WHERE b.y IS NULL", {2}},
           Case{" WHERE b.y = 5", {1}},
           Case{" WHERE b.y > 5", {}},
           Case{" WHERE a.id = 2 AND b.y IS NULL", {2}},
       }) {
    const std::string sql = std::string("SELECT a.id FROM a LEFT JOIN b ON a.id = b.aid") + c.where;
    auto r = join_tables::plan(sql);
    ASSERT_TRUE(r.has_value()) << sql;
    EXPECT_EQ(left_ids(join_of(r), a, b), c.ids) << sql;
  }
  auto inner = join_tables::plan("SELECT a.id FROM a JOIN b ON a.id = b.aid WHERE b.y IS NULL");
  ASSERT_TRUE(inner.has_value());
  // In an inner join the predicate can filter b before the join, as there is no null-extended row
  // to protect; y is 5, so no row is left.
  EXPECT_TRUE(join_of(inner).after_join_filters.empty());
  EXPECT_EQ(left_ids(join_of(inner), a, b), std::vector<int64_t>{});
}

}  // namespace
}  // namespace morvalen_pgplan
