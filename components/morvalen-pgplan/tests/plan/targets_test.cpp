// Per-row expressions of target lists: the rewritten node, its bindings
// and result type, and the default output names.
#include "morvalen_pgplan/targets.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/parse_expr.h"
#include "plan_tables.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonValue;

// Hands back an empty Select when planning failed, because a function with a return value cannot
// use ASSERT. The failure is already recorded by then, and the at() in row_of throws on the
// missing expression.
Select select_of(const Result<Statement>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? r->as<Select>() : Select{};
}

// The reference points into s, so callers must keep the Select in a variable for as long as they
// use the row. A bad index throws, and so does an expression that is not of the Row kind.
const ColumnExpr::Row& row_of(const Select& s, size_t i) {
  EXPECT_TRUE(s.column_exprs.at(i).has_value());
  return std::get<ColumnExpr::Row>(s.column_exprs.at(i)->value);
}

// Expected expressions are parsed and printed by the same node_print as the planned ones, so a
// comparison depends on the tree and not on how the printer spells it.
std::string printed_expr(const std::string& expr) {
  auto e = parse_select_expr("SELECT " + expr);
  EXPECT_TRUE(e.has_value()) << expr;
  return node_print(*e->node);
}

// Column references become parameters numbered after those of the statement. With n statement
// parameters, the column at position i of the table, counted from 1, becomes $(n + i).
TEST(TargetsTest, RowExpressionsTakeParametersAfterTheStatementsOwn) {
  const Select none = select_of(plan_tables::plan("SELECT a + b FROM t"));
  ASSERT_EQ(none.columns.size(), 1u);
  EXPECT_EQ(none.columns[0], (std::pair<std::string, std::string>("?column?", "_id")));
  const ColumnExpr::Row& r0 = row_of(none, 0);
  // The statement has no parameters, and a and b are the second and third columns, hence $2 and
  // $3.
  EXPECT_EQ(node_print(*r0.node), printed_expr("$2 + $3"));
  EXPECT_EQ(r0.result_type, "int4");
  EXPECT_TRUE(r0.params.empty());
  // The row binds all six columns of the table, not just the two that are used, so the numbering
  // does not depend on the expression.
  ASSERT_EQ(r0.bindings.size(), 6u);
  // A binding is the column name, the stored field and the type. The id column is stored under
  // _id, while the others here keep their name.
  EXPECT_EQ(r0.bindings[0], (ColumnExpr::Binding{"id", "_id", "int4"}));
  EXPECT_EQ(r0.bindings[4], (ColumnExpr::Binding{"s", "s", "text"}));

  const std::vector<BsonValue> params = {BsonValue(1), BsonValue("x")};
  const Select two = select_of(plan_tables::plan("SELECT a + $1 AS n, s || $2 FROM t", params));
  const ColumnExpr::Row& r1 = row_of(two, 0);
  EXPECT_EQ(two.columns[0].first, "n");
  // Two statement parameters move the columns up by two: a goes from $2 to $4 and s from $5 to $7.
  // The statement's own $1 and $2 keep their numbers.
  EXPECT_EQ(node_print(*r1.node), printed_expr("$4 + $1"));
  // The row carries the statement's parameter values with it, since the rewritten node still
  // refers to them.
  EXPECT_EQ(r1.params, params);
  EXPECT_EQ(node_print(*row_of(two, 1).node), printed_expr("$7 || $2"));
  EXPECT_EQ(row_of(two, 1).result_type, "text");
}

TEST(TargetsTest, WhatIsRewrittenAndWhatIsNot) {
  // CASE, casts, calls, NULL tests and arrays are walked.
  const Select s = select_of(plan_tables::plan(
      "SELECT CASE WHEN a IS NULL THEN b ELSE c END, ARRAY[a, coalesce(b, 0)]::text, "
      "lower(s || t.s) FROM t"));
  EXPECT_EQ(node_print(*row_of(s, 0).node),
            printed_expr("CASE WHEN $2 IS NULL THEN $3 ELSE $4 END"));
  EXPECT_EQ(node_print(*row_of(s, 1).node), printed_expr("ARRAY[$2, coalesce($3, 0)]::text"));
  // Both s and t.s name the same column, so both become $5.
  EXPECT_EQ(node_print(*row_of(s, 2).node), printed_expr("lower($5 || $5)"));
  // A reference inside a subquery is left to the evaluator.
  const Select sub = select_of(plan_tables::plan("SELECT a + (SELECT max(x) FROM u) FROM t"));
  // Only the outer a is replaced; x keeps its name inside the subquery.
  EXPECT_EQ(node_print(*row_of(sub, 0).node), printed_expr("$2 + (SELECT max(x) FROM u)"));
  // A dry run that fails (division by zero on the sample row) still plans.
  const Select div = select_of(plan_tables::plan("SELECT a / (b - 1) FROM t"));
  // The result type is still known, although no value could be computed for it.
  EXPECT_EQ(row_of(div, 0).result_type, "int4");
}

TEST(SelectPlanTest, LimitAndOffsetFoldWithTheirParameters) {
  const std::vector<BsonValue> params = {BsonValue(5), BsonValue(int64_t{-2})};
  const Select s = select_of(plan_tables::plan("SELECT a FROM t LIMIT $1 OFFSET $2", params));
  EXPECT_EQ(s.limit, 5);
  EXPECT_EQ(s.offset, -2);  // the executor decides what a negative count means
  const Select none = select_of(plan_tables::plan("SELECT a FROM t OFFSET 0"));
  // A missing LIMIT stays nullopt, which keeps it apart from LIMIT 0.
  EXPECT_EQ(none.limit, std::nullopt);
  EXPECT_EQ(none.offset, 0);
  const std::vector<BsonValue> text = {BsonValue("5")};
  // A text value is not read as a count, even when its characters form a number.
  auto refused = plan_tables::plan("SELECT a FROM t LIMIT $1", text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::unsupported("this LIMIT"));
}

// An unknown column is found wherever it stands: beside an operator, as an argument or under a
// cast. The whole error is compared, so the reported name matters too.
TEST(TargetsTest, RefusedReferences) {
  struct Case {
    std::string sql;
    Error error;
  };
  const Case cases[] = {
      {"SELECT a + zz FROM t", Error::undefined_column("zz")},
      {"SELECT t.* + 1 FROM t", Error::unsupported("this column")},
      {"SELECT upper(zz) FROM t", Error::undefined_column("zz")},
      {"SELECT zz::text FROM t", Error::undefined_column("zz")},
  };
  for (const Case& c : cases) {
    auto r = plan_tables::plan(c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error(), c.error) << c.sql;
  }
}

// Calls that aggregate are refused when planning a per-row SELECT, so an
// empty table refuses them as a full one does.
TEST(TargetsTest, AggregatingCallsAreRefusedPerRow) {
  struct Case {
    std::string sql;
    std::string refused;
  };
  // The aggregate is also found when it is nested, as in coalesce(stddev(a), 0). An unknown
  // function is refused in the same form, and FILTER, DISTINCT and ORDER BY are refused on an
  // ordinary function such as upper.
  const Case cases[] = {
      {"SELECT every(a > 0) FROM t", "function every()"},
      {"SELECT coalesce(stddev(a), 0) FROM t WHERE a > 1", "function stddev()"},
      {"SELECT a, no_such_function(s) FROM t", "function no_such_function()"},
      {"SELECT upper(s) FILTER (WHERE a > 1) FROM t",
       "FILTER on upper(), which does not aggregate,"},
      {"SELECT upper(DISTINCT s) FROM t", "DISTINCT in upper(), which does not aggregate,"},
      {"SELECT upper(s ORDER BY s) FROM t", "ORDER BY in upper(), which does not aggregate,"},
  };
  for (const Case& c : cases) {
    auto r = plan_tables::plan(c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error(), Error::unsupported(c.refused)) << c.sql;
  }
  // Ordinary functions must still plan, which guards against a refusal that reaches too far.
  for (const char* sql :
       {"SELECT upper(s), a + 1 FROM t", "SELECT regexp_replace(s, 'a', 'b') FROM t",
        "SELECT int4range(a, b) FROM t", "SELECT pg_typeof(a) FROM t"})
    EXPECT_TRUE(plan_tables::plan(sql).has_value()) << sql;
}

TEST(TargetsTest, DefaultOutputNames) {
  struct Case {
    std::string expr;
    std::string name;
  };
  // These are only parsed, so names like x and arr need no table. A cast passes on the name of
  // what it wraps, so a::int::text is still "a". The type name serves only when nothing inside has
  // a name: '1'::int gives "int4" and (a + 1)::varchar(5) gives "varchar", without the length.
  const Case cases[] = {
      {"a", "a"},
      {"t.a", "a"},
      {"upper(a)", "upper"},
      {"pg_catalog.upper(a)", "upper"},
      {"coalesce(a, 0)", "coalesce"},
      {"greatest(a, b)", "greatest"},
      {"least(a, b)", "least"},
      {"ARRAY[a]", "array"},
      {"ROW(a, b)", "row"},
      {"nullif(a, 1)", "nullif"},
      {"(x).f", "f"},
      {"arr[1]", "arr"},
      {"a::text", "a"},
      {"a::int::text", "a"},
      {"upper(a)::text", "upper"},
      {"'1'::int", "int4"},
      {"(a + 1)::varchar(5)", "varchar"},
      {"a + 1", "?column?"},
      {"1", "?column?"},
      {"CASE WHEN a THEN 1 END", "?column?"},
      {"(SELECT 1)", "?column?"},
  };
  for (const Case& c : cases) {
    auto e = parse_select_expr("SELECT " + c.expr);
    ASSERT_TRUE(e.has_value()) << c.expr;
    EXPECT_EQ(expression_column_name(*e->node), c.name) << c.expr;
  }
}

TEST(TargetsTest, SingleColumnCallsAndQualifiedColumns) {
  auto call = parse_select_expr("SELECT substr(s, 2, 3)");
  ASSERT_TRUE(call.has_value());
  const PgQuery__FuncCall& f = *call->node->func_call;
  // Accepts a call in which exactly one argument is a column and the rest fold to constants.
  auto single = single_column_call({f.args, f.n_args}, {});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->column, "s");
  // Arguments keep their positions, with nullopt marking the place of the column.
  EXPECT_EQ(single->args, (std::vector<std::optional<BsonValue>>{std::nullopt, 2, 3}));
  // In turn: two columns, a constant but no column, no arguments at all, and a constant that fails
  // to fold. The last gives no result instead of passing on the division error.
  for (const char* text : {"SELECT substr(s, a)", "SELECT substr('x', 1)", "SELECT now()",
                           "SELECT substr(s, 1 / 0)"}) {
    auto e = parse_select_expr(text);
    ASSERT_TRUE(e.has_value()) << text;
    const PgQuery__FuncCall& g = *e->node->func_call;
    EXPECT_FALSE(single_column_call({g.args, g.n_args}, {}).has_value()) << text;
  }
  auto q = parse_select_expr("SELECT t.a");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(qualified_col(*q->node), (std::pair<std::string, std::string>("t", "a")));
  auto bare = parse_select_expr("SELECT a");
  ASSERT_TRUE(bare.has_value());
  // A name without a table gives nothing, so callers can tell a from t.a.
  EXPECT_FALSE(qualified_col(*bare->node).has_value());
}

}  // namespace
}  // namespace morvalen_pgplan
