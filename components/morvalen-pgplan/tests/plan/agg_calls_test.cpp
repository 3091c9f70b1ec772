/*
 * Checks how aggregate calls are recognised, planned into AggItem values, lifted out of larger
 * expressions and given result types. SQL fragments go through expr(), and direct(), bare() and
 * extract() each run one planner entry point against the fixed table from source(). They turn a
 * failure into its debug text, so one case table can hold both successes and errors. Lowering of
 * filters and row expressions is replaced by kServices, which keeps the expected items independent
 * of the real lowering.
 */
#include "morvalen_pgplan/agg_calls.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/parse_expr.h"
#include "morvalen_pgplan/planner.h"

namespace morvalen_pgplan {
namespace {

using morvalen_pgcatalog::Column;
using morvalen_pgcatalog::TableDef;

// The column properties matter to the expected items: the primary key id is addressed as the field
// "_id", and s carries typmod 14, which for varchar means a limit of 10 characters plus 4. The
// other columns keep typmod -1, meaning no modifier.
TableDef source() {
  TableDef t;
  t.table = "t";
  auto column = [](std::string name, std::string type, int32_t typmod = -1, bool pk = false) {
    Column c;
    c.name = std::move(name);
    c.type = std::move(type);
    c.typmod = typmod;
    c.pk = pk;
    return c;
  };
  t.columns = {column("id", "int4", -1, true), column("a", "int4"),   column("b", "int4"),
               column("s", "varchar", 14),     column("f", "float4"), column("flag", "bool")};
  return t;
}

// Stand-ins for WHERE lowering and per-row expressions: the filter names
// the condition's node kind; an expression becomes a Row of type int4.
const BsonDocument kFilter{{"lowered", BsonValue(std::string("filter"))}};
const AggCallServices kServices{
    [](const PgQuery__Node&) -> Result<RowWhere> {
      // The condition itself is ignored and the same document comes back for any FILTER, so an
      // expected item can be compared with kFilter whatever the clause says.
      return RowWhere{kFilter, std::nullopt};
    },
    [](const PgQuery__Node& node) -> Result<ColumnExpr> {
      return ColumnExpr(ColumnExpr::Row{{}, {}, "int4", NodeBox(node)});
    },
};

// The returned reference points into the tree held by e, so e must outlive its use; a temporary is
// fine within a single full expression. The check is an EXPECT because gtest's ASSERT macros need
// a function returning void.
const PgQuery__FuncCall& call_of(const ExprNode& e) {
  EXPECT_EQ(e.node->node_case, PG_QUERY__NODE__NODE_FUNC_CALL);
  return *e.node->func_call;
}

ExprNode expr(std::string_view text) {
  // A bare expression is not a statement, so the fragment is parsed as the output of a SELECT.
  auto parsed = parse_select_expr("SELECT " + std::string(text));
  EXPECT_TRUE(parsed) << text;
  return std::move(*parsed);
}

// Fills the fields that most expected items share. Distinct, separator, filter, order and expr
// keep their defaults, and a test sets them afterwards where its call needs them.
AggItem item(AggFunc func, std::optional<std::string> arg, std::string name,
             std::optional<std::string> arg_type, int32_t typmod = -1) {
  AggItem i;
  i.func = func;
  i.arg = std::move(arg);
  i.name = std::move(name);
  i.arg_type = std::move(arg_type);
  i.arg_typmod = typmod;
  return i;
}

// The planned item, or the error's debug form.
struct Outcome {
  // Empty when planning failed, in which case error holds the text; on success error is the empty
  // string. Case tables rely on this by comparing both fields for each row.
  std::optional<AggItem> item;
  std::string error;
};

Outcome direct(std::string_view text, std::optional<std::string> name = std::nullopt) {
  const ExprNode e = expr(text);
  // The list starts empty, so an expression argument planned here gets index 0 and the field
  // "__agg0".
  std::vector<AggItem> items;
  auto done = plan_direct_aggregate(call_of(e), source(), std::move(name), items, {}, kServices);
  if (!done) return {std::nullopt, done.error().debug()};
  EXPECT_EQ(items.size(), 1u) << text;
  return {items.back(), ""};
}

Outcome bare(std::string_view text, size_t index) {
  const ExprNode e = expr(text);
  // Unlike the direct path, this planner returns its item instead of appending it, and the caller
  // passes the index that ends up in the item's name: index 3 gives "__having3".
  auto planned = plan_bare_aggregate(call_of(e), source(), index, {}, kServices);
  if (!planned) return {std::nullopt, planned.error().debug()};
  return {*planned, ""};
}

TEST(AggCallsTest, DirectItems) {
  AggItem distinct_count = item(AggFunc::Count, "a", "count", "int4");
  distinct_count.distinct = true;
  AggItem expression = item(AggFunc::Sum, "__agg0", "sum", "int4");
  expression.expr = kServices.row_expr(*expr("sum(a * 2)").node->func_call->args[0]).value();
  AggItem joined = item(AggFunc::StringAgg, "s", "string_agg", "varchar", 14);
  joined.separator = BsonValue(std::string(","));
  AggItem filtered = item(AggFunc::CountStar, std::nullopt, "count", std::nullopt);
  filtered.filter = kFilter;
  AggItem ordered = item(AggFunc::ArrayAgg, "a", "array_agg", "int4");
  // The second value is false for DESC and true for the default direction. The third is false for
  // both keys, and both put nulls first: b because PostgreSQL does so by default for DESC, id
  // because the call asks for it.
  ordered.order = {{"b", false, false}, {"_id", true, false}};
  struct Case {
    std::string text;
    std::optional<AggItem> want;
    std::string error;
  };
  // Errors are compared as whole strings, so the spelling of types counts: string_agg reports int4
  // where bool_and reports integer. The star makes foo(*) an aggregate call, hence an error about
  // an unsupported aggregate and not about an ordinary function.
  const std::vector<Case> cases = {
      {"count(*)", item(AggFunc::CountStar, std::nullopt, "count", std::nullopt), ""},
      {"count(DISTINCT a)", distinct_count, ""},
      {"sum(id)", item(AggFunc::Sum, "_id", "sum", "int4"), ""},
      {"pg_catalog.max(s)", item(AggFunc::Max, "s", "max", "varchar", 14), ""},
      {"string_agg(s, ',')", joined, ""},
      {"count(*) FILTER (WHERE a > 1)", filtered, ""},
      {"array_agg(a ORDER BY b DESC, id NULLS FIRST)", ordered, ""},
      {"sum(*)", std::nullopt, "Unsupported(\"an aggregate with more than one argument\")"},
      {"sum(a, b)", std::nullopt, "Unsupported(\"an aggregate with more than one argument\")"},
      {"min()", std::nullopt, "Unsupported(\"an aggregate with more than one argument\")"},
      {"foo(*)", std::nullopt, "Unsupported(\"aggregate foo()\")"},
      {"string_agg(a, ',')", std::nullopt,
       "UndefinedFunction(\"function string_agg(int4, unknown) does not exist\")"},
      {"sum(s)", std::nullopt,
       "UndefinedFunction(\"function sum(character varying) does not exist\")"},
      {"avg(s)", std::nullopt,
       "UndefinedFunction(\"function avg(character varying) does not exist\")"},
      {"bool_and(a)", std::nullopt,
       "UndefinedFunction(\"function bool_and(integer) does not exist\")"},
      {"string_agg(s)", std::nullopt, "Unsupported(\"string_agg takes a value and a separator\")"},
      {"sum(zz)", std::nullopt, "UndefinedColumn(\"zz\")"},
      {"count(t.*)", std::nullopt, "Unsupported(\"this aggregate argument\")"},
      {"array_agg(a ORDER BY b + 1)", std::nullopt,
       "Unsupported(\"ORDER BY over an expression inside an aggregate\")"},
      {"array_agg(a ORDER BY zz)", std::nullopt, "UndefinedColumn(\"zz\")"},
      {"array_agg(a ORDER BY b USING <)", std::nullopt, "Unsupported(\"ORDER BY ... USING\")"},
      // Planned as plain aggregates these would answer another question.
      {"sum(a) OVER ()", std::nullopt, "Unsupported(\"window functions\")"},
      {"count(*) OVER (PARTITION BY b)", std::nullopt, "Unsupported(\"window functions\")"},
      {"max(a) WITHIN GROUP (ORDER BY b)", std::nullopt, "Unsupported(\"WITHIN GROUP\")"},
  };
  for (const Case& c : cases) {
    const Outcome got = direct(c.text);
    EXPECT_EQ(got.error, c.error) << c.text;
    EXPECT_EQ(got.item, c.want) << c.text;
  }
  // An expression argument takes the field of the index it will have.
  const Outcome expr_item = direct("sum(a * 2)");
  // The fields are checked one by one here; the expression itself is only tested for being present
  // and of the Row kind that kServices produces.
  EXPECT_EQ(expr_item.error, "");
  ASSERT_TRUE(expr_item.item);
  EXPECT_EQ(expr_item.item->arg, "__agg0");
  EXPECT_EQ(expr_item.item->arg_type, "int4");
  EXPECT_EQ(expr_item.item->arg_typmod, -1);
  EXPECT_TRUE(expr_item.item->expr && expr_item.item->expr->is<ColumnExpr::Row>());
  // A name given by the caller replaces the default, which is the function's own name.
  EXPECT_EQ(direct("sum(a)", "total").item->name, "total");
}

TEST(AggCallsTest, DirectItemsAreAlwaysAppended) {
  const ExprNode e = expr("sum(a * 2)");
  // The list is kept across both rounds. The second call sees one item already there and so takes
  // "__agg1": direct items are not merged even when the calls are equal, whereas
  // extract_aggregates shares them.
  std::vector<AggItem> items;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(plan_direct_aggregate(call_of(e), source(), std::nullopt, items, {}, kServices));
  }
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].arg, "__agg1");
}

TEST(AggCallsTest, CallsInsideExpressionsAndHaving) {
  AggItem star = item(AggFunc::CountStar, std::nullopt, "__having3", std::nullopt);
  AggItem joined = item(AggFunc::StringAgg, "s", "__having3", "varchar", 14);
  joined.separator = BsonValue(std::string("-"));
  struct Case {
    std::string text;
    std::optional<AggItem> want;
    std::string error;
  };
  // Here the argument must be a plain column: sum(a + 1) is refused, although a direct item
  // accepts an expression such as sum(a * 2). Window and WITHIN GROUP calls are refused with the
  // same messages as on the direct path.
  const std::vector<Case> cases = {
      {"max(b)", item(AggFunc::Max, "b", "__having3", "int4"), ""},
      {"count(*)", star, ""},
      {"string_agg(s, '-')", joined, ""},
      // Argument types are checked as for direct items.
      {"string_agg(a, '-')", std::nullopt,
       "UndefinedFunction(\"function string_agg(int4, unknown) does not exist\")"},
      {"sum(s)", std::nullopt,
       "UndefinedFunction(\"function sum(character varying) does not exist\")"},
      {"bool_or(a)", std::nullopt,
       "UndefinedFunction(\"function bool_or(integer) does not exist\")"},
      {"sum(a + 1)", std::nullopt, "Unsupported(\"this aggregate argument in HAVING\")"},
      {"count(t.*)", std::nullopt, "Unsupported(\"this HAVING term\")"},
      {"avg(zz)", std::nullopt, "UndefinedColumn(\"zz\")"},
      {"median(a)", std::nullopt, "Unsupported(\"aggregate median()\")"},
      {"sum(a) OVER ()", std::nullopt, "Unsupported(\"window functions\")"},
      {"sum(a) WITHIN GROUP (ORDER BY b)", std::nullopt, "Unsupported(\"WITHIN GROUP\")"},
  };
  for (const Case& c : cases) {
    const Outcome got = bare(c.text, 3);
    EXPECT_EQ(got.error, c.error) << c.text;
    EXPECT_EQ(got.item, c.want) << c.text;
  }
}

struct Extracted {
  // Stays false both when no aggregate was extracted and when extraction failed; error tells the
  // two apart. After a failure rewritten and items are left empty too.
  bool found = false;
  std::string error;
  std::string rewritten;  // node_print of the rewritten expression
  std::vector<AggItem> items;
  std::vector<ColumnExpr::Binding> bindings;
};

Extracted extract(std::string_view text, std::vector<AggItem> items = {}) {
  Extracted out;
  // Extraction replaces calls inside the tree it is given, so it works on a mutable copy. The copy
  // also has to outlive the temporary returned by expr(), which is gone after this line.
  MutableNode node = mutable_copy(*expr(text).node);
  auto found = extract_aggregates(node.get(), source(), items, out.bindings, {}, kServices);
  if (!found) {
    out.error = found.error().debug();
    return out;
  }
  out.found = *found;
  out.rewritten = node_print(*node);
  out.items = std::move(items);
  return out;
}

// Expected trees go through the same parser and printer as the rewritten ones, so spacing and
// redundant parentheses in a test's text cannot cause a mismatch.
std::string printed(std::string_view text) { return node_print(*expr(text).node); }

TEST(AggCallsTest, ExtractionSharesEqualCalls) {
  using B = ColumnExpr::Binding;
  Extracted twice = extract("sum(a) + sum(a)");
  // Both calls are equal, so they share one item and one binding. The item keeps the argument type
  // int4, while the binding carries the result type int8, as sum over int4 yields int8.
  EXPECT_TRUE(twice.found);
  EXPECT_EQ(twice.rewritten, printed("__aggval0 + __aggval0"));
  EXPECT_EQ(twice.items, std::vector{item(AggFunc::Sum, "a", "__having0", "int4")});
  EXPECT_EQ(twice.bindings, (std::vector<B>{{"__aggval0", "__aggval0", "int8"}}));

  Extracted two = extract("sum(a) + sum(b) * max(f)");
  // Placeholders are numbered in the order the calls are met from left to right, not by operator
  // precedence. Each binding has its call's result type, so max(f) stays float4.
  EXPECT_EQ(two.rewritten, printed("__aggval0 + __aggval1 * __aggval2"));
  EXPECT_EQ(two.items.size(), 3u);
  EXPECT_EQ(two.bindings, (std::vector<B>{{"__aggval0", "__aggval0", "int8"},
                                          {"__aggval1", "__aggval1", "int8"},
                                          {"__aggval2", "__aggval2", "float4"}}));

  // The direct item sum(a) is reused by the extracted call (names differ).
  Extracted reused = extract("sum(a) + 1", {item(AggFunc::Sum, "a", "sum", "int4")});
  // A list that already holds a matching item does not grow, and the placeholder still starts at 0
  // because it is the first one made in this expression.
  EXPECT_EQ(reused.items.size(), 1u);
  EXPECT_EQ(reused.rewritten, printed("__aggval0 + 1"));
  // DISTINCT and FILTER make calls different.
  EXPECT_EQ(extract("sum(a) - sum(DISTINCT a) - sum(a) FILTER (WHERE b > 0)").items.size(), 3u);

  Extracted nested = extract("coalesce(abs(avg(a))::int8, 0) > 1 AND NOT bool_or(flag)");
  EXPECT_TRUE(nested.found);
  // The walk goes through comparisons, AND, NOT, function arguments, coalesce and casts, replacing
  // the aggregates and keeping everything around them. The average of an int4 column is bound as
  // numeric, and bool_or as bool.
  EXPECT_EQ(nested.rewritten, printed("coalesce(abs(__aggval0)::int8, 0) > 1 AND NOT __aggval1"));
  EXPECT_EQ(nested.bindings, (std::vector<B>{{"__aggval0", "__aggval0", "numeric"},
                                             {"__aggval1", "__aggval1", "bool"}}));
}

TEST(AggCallsTest, ExtractionLeavesOtherConstructsAlone) {
  // CASE, IS NULL and subqueries are not entered, so an aggregate inside them is neither extracted
  // nor reported as an error, and the tree prints as before. A caller sees found as false, just as
  // for "a + 1", which has no aggregate at all.
  for (std::string_view text :
       {"CASE WHEN sum(a) > 0 THEN 1 END", "a + 1", "sum(a) IS NULL", "(SELECT sum(a))"}) {
    Extracted e = extract(text);
    EXPECT_EQ(e.error, "") << text;
    EXPECT_FALSE(e.found) << text;
    EXPECT_EQ(e.rewritten, printed(text)) << text;
    EXPECT_TRUE(e.items.empty()) << text;
  }
  // An aggregate that is reached but cannot be planned is an error for the whole expression, not
  // something left in place.
  EXPECT_EQ(extract("sum(a + 1) * 2").error, "Unsupported(\"this aggregate argument in HAVING\")");
  EXPECT_EQ(extract("1 + sum(a) OVER ()").error, "Unsupported(\"window functions\")");
}

TEST(AggCallsTest, RecognitionAndNesting) {
  struct Case {
    std::string text;
    bool aggregate;
  };
  // Recognition looks at the last name part and at the star, not at whether the call is valid:
  // s.string_agg(a, b) counts whatever its schema, and foo(*) counts by its star. Quoting keeps
  // the capital in "Sum", so it does not match sum.
  for (const Case& c : std::vector<Case>{{"count(*)", true},
                                         {"foo(*)", true},
                                         {"s.string_agg(a, b)", true},
                                         {"median(a)", false},
                                         {"\"Sum\"(a)", false},
                                         {"bool_and(flag)", true}}) {
    EXPECT_EQ(is_aggregate_call(call_of(expr(c.text))), c.aggregate) << c.text;
  }
  // With depth 0 an aggregate at the root does not count, but one below it does: sum(a) is false,
  // sum(a) + 1 is true. A CASE is searched in its ELSE but not in its WHEN condition, and the star
  // alone does not make foo(*) count here.
  for (const Case& c : std::vector<Case>{{"sum(a)", false},
                                         {"sum(sum(a))", true},
                                         {"sum(a) + 1", true},
                                         {"coalesce(max(a), 0)", true},
                                         {"abs(min(a))::text", true},
                                         {"a > 1 OR NOT bool_or(flag)", true},
                                         {"CASE WHEN sum(a) > 0 THEN 1 END", false},
                                         {"CASE WHEN a > 0 THEN 1 ELSE sum(a) END", true},
                                         {"(SELECT sum(a))", false},
                                         {"sum(a) IS NULL", false},
                                         {"foo(*) + 1", false},
                                         {"a + b", false}}) {
    EXPECT_EQ(contains_nested_aggregate::walk(expr(c.text).node, 0), c.aggregate) << c.text;
  }
  // From depth 1 the root itself counts as nested, so the same sum(a) now gives true; a null node
  // gives false at depth 0.
  EXPECT_TRUE(contains_nested_aggregate::walk(expr("sum(a)").node, 1));
  EXPECT_FALSE(contains_nested_aggregate::walk(nullptr, 0));
  // A deep expression is walked without deep recursion.
  std::string deep = "sum(a)";
  // Builds 3000 nested negations around one aggregate; the parentheses keep adjacent minus signs
  // from being read as a comment.
  for (int i = 0; i < 3000; ++i) deep = "-(" + deep + ")";
  EXPECT_TRUE(contains_nested_aggregate::walk(expr(deep).node, 0));
  Extracted e = extract(deep);
  EXPECT_TRUE(e.found);
  EXPECT_EQ(e.items.size(), 1u);
}

TEST(AggCallsTest, ResultTypes) {
  struct Case {
    std::optional<std::string> arg;
    std::string sum;
    std::string avg;
  };
  // Aliases must give the same answer as the internal names, for example bigint and int8. A type
  // without a rule of its own, such as text, gets the same result as a missing type: int8 for sum
  // and numeric for avg.
  const std::vector<Case> cases = {
      {"int2", "int8", "numeric"},       {"int4", "int8", "numeric"},
      {"int8", "numeric", "numeric"},    {"bigint", "numeric", "numeric"},
      {"numeric", "numeric", "numeric"}, {"decimal", "numeric", "numeric"},
      {"real", "float4", "float8"},      {"float4", "float4", "float8"},
      {"float8", "float8", "float8"},    {"double precision", "float8", "float8"},
      {"money", "money", "numeric"},     {"interval", "interval", "interval"},
      {"text", "int8", "numeric"},       {std::nullopt, "int8", "numeric"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sum_result_type(c.arg), c.sum) << c.arg.value_or("none");
    EXPECT_EQ(avg_result_type(c.arg), c.avg) << c.arg.value_or("none");
  }
  struct ItemCase {
    AggFunc func;
    std::optional<std::string> arg;
    std::string want;
  };
  // An array argument to array_agg keeps its type, so int4[] does not become int4[][]. Where min,
  // max or array_agg would follow the argument but its type is unknown, text is used, giving text
  // or text[].
  for (const ItemCase& c : std::vector<ItemCase>{{AggFunc::CountStar, std::nullopt, "int8"},
                                                 {AggFunc::Count, "text", "int8"},
                                                 {AggFunc::Min, "varchar", "varchar"},
                                                 {AggFunc::Max, std::nullopt, "text"},
                                                 {AggFunc::ArrayAgg, "int4", "int4[]"},
                                                 {AggFunc::ArrayAgg, "int4[]", "int4[]"},
                                                 {AggFunc::ArrayAgg, std::nullopt, "text[]"},
                                                 {AggFunc::BoolOr, "bool", "bool"},
                                                 {AggFunc::StringAgg, "varchar", "text"},
                                                 {AggFunc::Sum, "int8", "numeric"},
                                                 {AggFunc::Avg, "float4", "float8"}}) {
    // The type string is passed as the field name as well, so an item without a type also has no
    // argument.
    EXPECT_EQ(agg_result_type(item(c.func, c.arg, "x", c.arg)), c.want)
        << agg_func_name(c.func) << " " << c.arg.value_or("none");
  }
}

}  // namespace
}  // namespace morvalen_pgplan
