/*
 * Plans a SELECT over two sources as a JoinSelect, then offers it either as a plain SELECT or as a
 * table definition that gives each output a type. plan_join_select handles the sources, ON, the
 * targets, WHERE and ORDER BY in turn, and checks the qualifiers last, when both aliases are
 * known. Each target adds one entry to outputs and one to output_exprs, and the two lists are read
 * by the same index afterwards. join_output_keys makes repeated output names distinct, and the
 * plain SELECT and the table definition both use its keys, so they agree on what a column is
 * called.
 */
#include "morvalen_pgplan/join_plan.h"

#include <pg_query/pg_query.pb-c.h>

#include <array>
#include <map>
#include <utility>

#include "morvalen_pgplan/agg_plan.h"
#include "morvalen_pgplan/cast_chain.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/select_plan.h"
#include "morvalen_pgplan/static_type.h"
#include "morvalen_pgplan/white_space.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonValue;
using morvalen_pgcatalog::TableDef;

constexpr std::string_view kThisWhere = "this subquery WHERE";
constexpr std::string_view kNoName = "an operator with no name";
constexpr std::string_view kNoRight = "no right operand";
constexpr std::string_view kThisFrom = "this subquery's FROM";
constexpr std::string_view kNoJoin = "a subquery without a JOIN";
constexpr std::string_view kThisKind = "this JOIN kind";
constexpr std::string_view kThisSide = "this JOIN side";
constexpr std::string_view kThisSubquery = "this JOIN subquery";
constexpr std::string_view kNoAlias = "a JOIN subquery without an alias";
constexpr std::string_view kThisOn = "this ON clause";
constexpr std::string_view kThisTarget = "this subquery target";
constexpr std::string_view kTwoColumns = "a coalesce over two columns";
constexpr std::string_view kNoColumn = "a coalesce with no column";
constexpr std::string_view kThisOrder = "this subquery ORDER BY";
constexpr std::string_view kOrderNulls = "ORDER BY ... NULLS";
constexpr std::string_view kThisLimit = "this LIMIT";
constexpr std::string_view kThisOffset = "this OFFSET";
constexpr std::string_view kSubqueryShape = "this JOIN subquery shape";
constexpr std::string_view kCoalesce = "coalesce";
constexpr std::string_view kEmptyArrayText = "{}";

// join_pred_op_name indexes this table with the enum's value, so the names must stand in the order
// of JoinPredOp. A new operator needs its entry at the same position.
constexpr std::array<std::string_view, 7> kPredOpNames = {"Eq",  "Gt",  "Gte",   "Lt",
                                                          "Lte", "Not", "IsNull"};

Error unsupported(std::string_view m) { return Error::unsupported(std::string(m)); }

// Flattens a WHERE into a list of predicates that must all hold. Nested ANDs are walked in written
// order: `a.x = 1 AND (b.y > 2 AND b.z IS NULL)` adds three entries. An OR has no place in such a
// list and is refused. After an error out may hold some predicates, which join_where_preds drops.
Result<void> collect(const PgQuery__Node* n, PlanParams params, std::vector<JoinPred>& out) {
  if (n != nullptr && n->node_case == PG_QUERY__NODE__NODE_BOOL_EXPR) {
    const PgQuery__BoolExpr& b = *n->bool_expr;
    if (b.boolop == PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR) {
      for (size_t i = 0; i < b.n_args; ++i) {
        auto r = collect(b.args[i], params, out);
        if (!r) return r;
      }
      return {};
    }
    // NOT is taken over a bare qualified column only, as in `NOT a.done`; `NOT (a.x = 1)` is
    // refused. The stored value is an empty placeholder, because this predicate compares with
    // nothing.
    if (b.boolop == PG_QUERY__BOOL_EXPR_TYPE__NOT_EXPR && b.n_args > 0 && b.args[0] != nullptr) {
      if (auto q = qualified_col(*b.args[0])) {
        out.push_back({q->first, q->second, BsonValue(), JoinPredOp::Not});
        return {};
      }
    }
    return std::unexpected(unsupported(kThisWhere));
  }
  // IS NULL is what finds the unmatched rows of a LEFT JOIN.
  if (n != nullptr && n->node_case == PG_QUERY__NODE__NODE_NULL_TEST) {
    const PgQuery__NullTest& t = *n->null_test;
    auto q = t.arg != nullptr ? qualified_col(*t.arg) : std::nullopt;
    // IS NOT NULL is refused as well, since the predicate has no flag for it and would be recorded
    // as its opposite.
    if (!q || t.nulltesttype != PG_QUERY__NULL_TEST_TYPE__IS_NULL)
      return std::unexpected(unsupported(kThisWhere));
    out.push_back({q->first, q->second, BsonValue(), JoinPredOp::IsNull});
    return {};
  }
  if (n != nullptr && n->node_case == PG_QUERY__NODE__NODE_A_EXPR) {
    const PgQuery__AExpr& e = *n->a_expr;
    const PgQuery__Node* first = e.n_name > 0 ? e.name[0] : nullptr;
    if (first == nullptr || first->node_case != PG_QUERY__NODE__NODE_STRING)
      return std::unexpected(unsupported(kNoName));
    // IS DISTINCT FROM, = ANY (...) and NULLIF are named "=" too; taken
    // for the plain comparison they would keep the wrong rows.
    if (e.kind != PG_QUERY__A__EXPR__KIND__AEXPR_OP)
      return std::unexpected(unsupported(kThisWhere));
    const std::string_view op = first->string->sval;
    JoinPredOp code;
    if (op == "=")
      code = JoinPredOp::Eq;
    else if (op == ">")
      code = JoinPredOp::Gt;
    else if (op == ">=")
      code = JoinPredOp::Gte;
    else if (op == "<")
      code = JoinPredOp::Lt;
    else if (op == "<=")
      code = JoinPredOp::Lte;
    else
      return std::unexpected(unsupported(kThisWhere));
    // The column must be on the left. `5 < a.x` is refused rather than mirrored, and so is a
    // column without a qualifier, because the qualifier later decides whether the predicate runs
    // before or after the join.
    auto q = e.lexpr != nullptr ? qualified_col(*e.lexpr) : std::nullopt;
    if (!q) return std::unexpected(unsupported(kThisWhere));
    if (e.rexpr == nullptr) return std::unexpected(Error::parse(std::string(kNoRight)));
    auto v = const_value(e.rexpr, params);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back({q->first, q->second, std::move(*v), code});
    return {};
  }
  return std::unexpected(unsupported(kThisWhere));
}

// A node that exists but has no case set counts as missing, so callers can test both with one call
// before they read a member.
bool empty_node(const PgQuery__Node* n) {
  return n == nullptr || n->node_case == PG_QUERY__NODE__NODE__NOT_SET;
}

// One side of the join. When query is set the side is a subquery and table stays empty; otherwise
// table is the name to look up. check_qualifier relies on the empty name to pass over subqueries.
struct Source {
  std::string table;
  std::string alias;
  std::optional<StatementBox> query;
};

// `FROM users u` gives table users with alias u, and `FROM users` gives users for both, so a
// qualifier can be compared with alias alone. Whether the table exists is tested later, by
// plan_join_select. A side that is itself a JOIN is refused, which limits a plan to two sources.
Result<Source> plan_source(const PgQuery__Node* n, const TableLookup& lookup, PlanParams params) {
  if (!empty_node(n) && n->node_case == PG_QUERY__NODE__NODE_RANGE_VAR) {
    const PgQuery__RangeVar& r = *n->range_var;
    Source out;
    out.table = r.relname != nullptr ? r.relname : "";
    out.alias =
        r.alias != nullptr && r.alias->aliasname != nullptr ? r.alias->aliasname : out.table;
    return out;
  }
  if (!empty_node(n) && n->node_case == PG_QUERY__NODE__NODE_RANGE_SUBSELECT) {
    const PgQuery__RangeSubselect& r = *n->range_subselect;
    if (empty_node(r.subquery) || r.subquery->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
      return std::unexpected(unsupported(kThisSubquery));
    // A table can lend its own name as alias, but a subquery has none, and without one its columns
    // could not be qualified.
    if (r.alias == nullptr || r.alias->aliasname == nullptr)
      return std::unexpected(unsupported(kNoAlias));
    auto planned = plan_select(*r.subquery->select_stmt, lookup, params);
    if (!planned) return std::unexpected(std::move(planned.error()));
    Source out;
    out.alias = r.alias->aliasname;
    out.query = StatementBox(std::move(*planned));
    return out;
  }
  return std::unexpected(unsupported(kThisSide));
}

// Accepts one equality between two qualified columns; a condition joined by AND is refused. The
// sides are kept as written: `ON b.id = a.id` stores b as left_qualifier even if a is the left
// source, so readers must match qualifiers with aliases and not rely on position.
Result<JoinOn> plan_on(const PgQuery__Node& quals) {
  if (quals.node_case != PG_QUERY__NODE__NODE_A_EXPR) return std::unexpected(unsupported(kThisOn));
  const PgQuery__AExpr& e = *quals.a_expr;
  const PgQuery__Node* first = e.n_name > 0 ? e.name[0] : nullptr;
  // Only the plain operator: IS [NOT] DISTINCT FROM and = ANY are named
  // "=" as well but pair other rows.
  if (e.kind != PG_QUERY__A__EXPR__KIND__AEXPR_OP || first == nullptr ||
      first->node_case != PG_QUERY__NODE__NODE_STRING ||
      std::string_view(first->string->sval) != "=")
    return std::unexpected(unsupported(kThisOn));
  auto l = e.lexpr != nullptr ? qualified_col(*e.lexpr) : std::nullopt;
  auto r = e.rexpr != nullptr ? qualified_col(*e.rexpr) : std::nullopt;
  if (!l || !r) return std::unexpected(unsupported(kThisOn));
  return JoinOn{std::move(l->first), std::move(l->second), std::move(r->first),
                std::move(r->second)};
}

// An alias given as an empty string counts as no alias.
std::string given_or(const PgQuery__ResTarget& t, std::string fallback) {
  return t.name != nullptr && t.name[0] != '\0' ? std::string(t.name) : std::move(fallback);
}

// Plans a coalesce over exactly one qualified column and any number of constants. The column goes
// to outputs, and args keeps the written order with an empty entry where the column stood:
// `coalesce(a.x, 0)` stores [empty, 0]. The order matters because the first non-null argument is
// the result.
Result<void> plan_coalesce(const PgQuery__ResTarget& t, const PgQuery__CoalesceExpr& c,
                           PlanParams params, JoinSelect& join) {
  std::optional<std::pair<std::string, std::string>> column;
  std::vector<std::optional<BsonValue>> args;
  for (size_t i = 0; i < c.n_args; ++i) {
    const PgQuery__Node* arg = c.args[i];
    if (auto q = arg != nullptr ? qualified_col(*arg) : std::nullopt) {
      // JoinOutput has room for one column, so `coalesce(a.x, b.y)` cannot be expressed.
      if (column) return std::unexpected(unsupported(kTwoColumns));
      column = std::move(q);
      args.emplace_back();
      continue;
    }
    auto v = const_value(arg, params);
    if (!v) return std::unexpected(std::move(v.error()));
    // '{}' stands for the empty array whatever the column's type.
    if (v->is_string() && trim_white_space(v->as_string()) == kEmptyArrayText)
      *v = BsonValue(morvalen_core::BsonArray{});
    args.emplace_back(std::move(*v));
  }
  // Constants alone are refused too, as there would be no column to name in the output.
  if (!column) return std::unexpected(unsupported(kNoColumn));
  join.outputs.push_back(
      {given_or(t, std::string(kCoalesce)), std::move(column->first), std::move(column->second)});
  // Must stay paired with the push to outputs above; one entry missing would shift the expressions
  // of all later targets.
  join.output_exprs.emplace_back(ColumnExpr(ColumnExpr::Coalesce{std::move(args)}));
  return {};
}

// Adds one target to join. A bare column gets an empty expression, while a cast, a coalesce or a
// constant gets a ColumnExpr that says how its value is made. On an error nothing has been added
// for this target.
Result<void> plan_target(const PgQuery__Node* n, PlanParams params, JoinSelect& join) {
  if (empty_node(n) || n->node_case != PG_QUERY__NODE__NODE_RES_TARGET ||
      n->res_target->val == nullptr)
    return std::unexpected(unsupported(kThisTarget));
  const PgQuery__ResTarget& t = *n->res_target;
  const PgQuery__Node& v = *t.val;
  switch (v.node_case) {
    case PG_QUERY__NODE__NODE_COALESCE_EXPR:
      return plan_coalesce(t, *v.coalesce_expr, params, join);
    case PG_QUERY__NODE__NODE_COLUMN_REF: {
      if (auto q = qualified_col(v)) {
        // Braced values are evaluated left to right, so the name is copied from q->second before
        // the last item moves it away.
        join.outputs.push_back({given_or(t, q->second), std::move(q->first), std::move(q->second)});
        join.output_exprs.emplace_back();
        return {};
      }
      // A column without a qualifier keeps an empty one, which check_qualifier accepts;
      // join_output_def then looks for it in the left source before the right. `SELECT *` ends in
      // a node that is not a string and is refused.
      const PgQuery__ColumnRef& ref = *v.column_ref;
      const PgQuery__Node* last = ref.n_fields > 0 ? ref.fields[ref.n_fields - 1] : nullptr;
      if (empty_node(last) || last->node_case != PG_QUERY__NODE__NODE_STRING)
        return std::unexpected(unsupported(kThisTarget));
      const std::string column = last->string->sval;
      join.outputs.push_back({given_or(t, column), "", column});
      join.output_exprs.emplace_back();
      return {};
    }
    case PG_QUERY__NODE__NODE_TYPE_CAST:
      if (auto chain = cast_chain_over_column_qualified(*v.type_cast)) {
        // Named as PostgreSQL names a cast column: after the column.
        join.outputs.push_back(
            {given_or(t, expression_column_name(v)), chain->qualifier, chain->column});
        join.output_exprs.emplace_back(
            ColumnExpr(ColumnExpr::Cast{std::move(chain->types), std::nullopt,
                                        std::move(chain->typmods)}));
        return {};
      }
      // A cast over something other than a qualified column, such as `'1'::int`, goes on to the
      // constant folding below.
      break;
    default:
      break;
  }
  auto folded = const_value(&v, params);
  // The folding error is replaced, because the target may be an unsupported expression and not a
  // faulty constant.
  if (!folded) return std::unexpected(unsupported(kThisTarget));
  // A constant belongs to no source, so qualifier and column stay empty; its type is stored with
  // the value because there is no column to take it from.
  join.outputs.push_back({given_or(t, expression_column_name(v)), "", ""});
  join.output_exprs.emplace_back(ColumnExpr(ColumnExpr::Const{static_type(&v, *folded), *folded}));
  return {};
}

// At most one sort key, which must be a qualified column; no ORDER BY gives an empty optional and
// no error. `a.x DESC NULLS FIRST` passes because it only spells out the default, while `a.x DESC
// NULLS LAST` is refused.
Result<std::optional<JoinOrderKey>> plan_order(const PgQuery__SelectStmt& s) {
  if (s.n_sort_clause == 0) return std::optional<JoinOrderKey>();
  const PgQuery__Node* item = s.sort_clause[0];
  if (s.n_sort_clause > 1 || empty_node(item) || item->node_case != PG_QUERY__NODE__NODE_SORT_BY)
    return std::unexpected(unsupported(kThisOrder));
  const PgQuery__SortBy& sort = *item->sort_by;
  auto q = sort.node != nullptr ? qualified_col(*sort.node) : std::nullopt;
  if (!q) return std::unexpected(unsupported(kThisOrder));
  // A key with no direction written counts as ascending.
  const bool ascending = sort.sortby_dir != PG_QUERY__SORT_BY_DIR__SORTBY_DESC;
  // The key sorts nulls as its direction does by default (last when
  // ascending); another placement would be silently ignored.
  if ((ascending && sort.sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_FIRST) ||
      (!ascending && sort.sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_LAST))
    return std::unexpected(unsupported(kOrderNulls));
  return JoinOrderKey{std::move(q->first), std::move(q->second), ascending};
}

// Folds a LIMIT or OFFSET to a 64-bit count. NULL gives an empty optional, as PostgreSQL treats
// LIMIT NULL as no limit and OFFSET NULL as no offset. A value of another type, such as a string,
// is refused with the caller's own wording.
Result<std::optional<int64_t>> fold_count(const PgQuery__Node* node, PlanParams params,
                                          std::string_view refusal) {
  auto v = const_value(node, params);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_null()) return std::optional<int64_t>();
  if (v->is_int32()) return std::optional<int64_t>(v->as_int32());
  if (v->is_int64()) return std::optional<int64_t>(v->as_int64());
  return std::unexpected(unsupported(refusal));
}

// Describes the columns one side provides. A subquery can be described only when it was planned as
// an Aggregate. So plan_join_select accepts other subqueries, but join_output_def fails on them.
Result<TableDef> source_def(const std::string& table, const std::optional<StatementBox>& query,
                            const TableLookup& lookup) {
  if (query) {
    if (const auto* agg = std::get_if<Aggregate>(&(*query)->value))
      return aggregate_output_def(*agg);
    return std::unexpected(unsupported(kSubqueryShape));
  }
  auto def = lookup(table);
  if (!def) return std::unexpected(Error::undefined_table(table));
  return std::move(*def);
}

}  // namespace

std::string_view join_pred_op_name(JoinPredOp op) {
  const auto i = static_cast<size_t>(op);
  // A value past the end of the table gives "?" instead of reading outside it.
  return i < kPredOpNames.size() ? kPredOpNames[i] : "?";
}

// A null where is refused like any unsupported condition, so callers must test for a missing WHERE
// first, as plan_join_select does.
Result<std::vector<JoinPred>> join_where_preds(const PgQuery__Node* where, PlanParams params) {
  std::vector<JoinPred> out;
  auto r = collect(where, params, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// A qualifier must name one of the two sources by its alias (the table's
// own name when it has none): a name that matches neither would otherwise
// be read from one of them, or filter the wrong side.
Result<void> check_qualifier(const JoinSelect& join, const std::string& qualifier) {
  // Outputs without a qualifier and constants carry an empty one and pass here.
  if (qualifier.empty() || qualifier == join.left_alias || qualifier == join.right_alias) return {};
  const std::string quoted = "\"" + qualifier + "\"";
  for (const auto* side : {&join.left_table, &join.right_table}) {
    // The side is recognised by address, not by name, since both tables may be the same. For
    // `users u JOIN users v` the qualifier `users` matches the left side first, and the hint
    // suggests "u".
    const std::string& alias = side == &join.left_table ? join.left_alias : join.right_alias;
    if (!side->empty() && *side == qualifier)
      return std::unexpected(Error::missing_from_entry(
          "invalid reference to FROM-clause entry for table " + quoted +
          "\nHint: Perhaps you meant to reference the table alias \"" + alias + "\"."));
  }
  return std::unexpected(
      Error::missing_from_entry("missing FROM-clause entry for table " + quoted));
}

// In the order PostgreSQL resolves them: ON, the targets, WHERE, ORDER BY.
Result<void> check_qualifiers(const JoinSelect& join) {
  std::vector<const std::string*> all;
  if (join.on) {
    all.push_back(&join.on->left_qualifier);
    all.push_back(&join.on->right_qualifier);
  }
  for (const JoinOutput& out : join.outputs) all.push_back(&out.qualifier);
  for (const JoinPred& p : join.filters) all.push_back(&p.qualifier);
  for (const JoinPred& p : join.after_join_filters) all.push_back(&p.qualifier);
  if (join.order_key) all.push_back(&join.order_key->qualifier);
  // The first bad qualifier ends the check, so the order of collection decides which error the
  // user sees. The pointers refer into join, which does not change meanwhile.
  for (const std::string* q : all)
    if (auto ok = check_qualifier(join, *q); !ok) return ok;
  return {};
}

// Accepts two comma-separated sources or a single INNER or LEFT JOIN. Subqueries are planned
// through plan_select, so they can nest. The result has no LIMIT, OFFSET or DISTINCT;
// plan_join_plain_select adds those.
Result<JoinSelect> plan_join_select(const PgQuery__SelectStmt& s, const TableLookup& lookup,
                                    PlanParams params) {
  JoinSelect join;
  const PgQuery__Node* left = nullptr;
  const PgQuery__Node* right = nullptr;
  const PgQuery__Node* quals = nullptr;
  // `FROM a, b` has no ON clause, so quals stays null and join.on stays empty.
  if (s.n_from_clause == 2) {
    left = s.from_clause[0];
    right = s.from_clause[1];
  } else if (s.n_from_clause == 1) {
    const PgQuery__Node* item = s.from_clause[0];
    if (empty_node(item) || item->node_case != PG_QUERY__NODE__NODE_JOIN_EXPR)
      return std::unexpected(unsupported(kNoJoin));
    const PgQuery__JoinExpr& j = *item->join_expr;
    if (j.jointype == PG_QUERY__JOIN_TYPE__JOIN_INNER)
      join.left_join = false;
    else if (j.jointype == PG_QUERY__JOIN_TYPE__JOIN_LEFT)
      join.left_join = true;
    else
      return std::unexpected(unsupported(kThisKind));
    // NATURAL and USING carry their condition outside quals. Planned without it, the join would
    // pair every row with every other.
    if (j.is_natural || j.n_using_clause > 0) return std::unexpected(unsupported(kThisKind));
    left = j.larg;
    right = j.rarg;
    quals = j.quals;
  } else {
    return std::unexpected(unsupported(kThisFrom));
  }

  auto l = plan_source(left, lookup, params);
  if (!l) return std::unexpected(std::move(l.error()));
  auto r = plan_source(right, lookup, params);
  if (!r) return std::unexpected(std::move(r.error()));
  // Existence is tested after both sides are planned, so an error inside the right subquery comes
  // before a missing left table. Subqueries are skipped, having no name to look up.
  for (const Source* src : {&*l, &*r}) {
    if (!src->query && !lookup(src->table))
      return std::unexpected(Error::undefined_table(src->table));
  }
  join.left_table = std::move(l->table);
  join.left_alias = std::move(l->alias);
  join.left_query = std::move(l->query);
  join.right_table = std::move(r->table);
  join.right_alias = std::move(r->alias);
  join.right_query = std::move(r->query);

  // CROSS JOIN is parsed as an inner join without quals and so leaves join.on empty, like the
  // comma form.
  if (!empty_node(quals)) {
    auto on = plan_on(*quals);
    if (!on) return std::unexpected(std::move(on.error()));
    join.on = std::move(*on);
  }

  for (size_t i = 0; i < s.n_target_list; ++i) {
    auto done = plan_target(s.target_list[i], params, join);
    if (!done) return std::unexpected(std::move(done.error()));
  }

  if (s.where_clause != nullptr) {
    auto preds = join_where_preds(s.where_clause, params);
    if (!preds) return std::unexpected(std::move(preds.error()));
    // WHERE holds after the join: on a LEFT JOIN's right side it must see
    // the null-extended rows, so those predicates wait for the join.
    for (JoinPred& p : *preds) {
      // Take `a LEFT JOIN b ON a.id = b.a_id WHERE b.a_id IS NULL`, which asks for rows of a
      // without a partner. Tested before the join, it would remove the matching rows of b, and
      // every row of a would look unmatched. Predicates on the left side, and all those of an
      // inner join, go to filters.
      if (join.left_join && p.qualifier == join.right_alias)
        join.after_join_filters.push_back(std::move(p));
      else
        join.filters.push_back(std::move(p));
    }
  }

  auto order = plan_order(s);
  if (!order) return std::unexpected(std::move(order.error()));
  join.order_key = std::move(*order);
  if (auto ok = check_qualifiers(join); !ok) return std::unexpected(std::move(ok.error()));
  return join;
}

// Wraps a planned join in a Select whose columns pair each output name with its unique key, then
// adds LIMIT, OFFSET and DISTINCT from s. The join is taken by value and moved into the plan at
// the end, after its outputs have been read.
Result<Statement> plan_join_plain_select(const PgQuery__SelectStmt& s, JoinSelect join,
                                         PlanParams params) {
  Select plan;
  const std::vector<std::string> keys = join_output_keys(join);
  for (size_t i = 0; i < keys.size(); ++i) plan.columns.emplace_back(join.outputs[i].name, keys[i]);
  // The outer columns get no expressions of their own: casts, coalesces and constants are already
  // described in the join's output_exprs.
  plan.column_exprs.resize(plan.columns.size());
  if (s.limit_count != nullptr) {
    auto limit = fold_count(s.limit_count, params, kThisLimit);
    if (!limit) return std::unexpected(std::move(limit.error()));
    plan.limit = *limit;
  }
  if (s.limit_offset != nullptr) {
    auto offset = fold_count(s.limit_offset, params, kThisOffset);
    if (!offset) return std::unexpected(std::move(offset.error()));
    // The plan's offset is a plain number, so OFFSET NULL becomes 0, whereas LIMIT NULL leaves the
    // limit empty.
    plan.offset = offset->value_or(0);
  }
  auto distinct = plan_distinct({s.distinct_clause, s.n_distinct_clause},
                                [&](std::string_view name) -> std::optional<std::string> {
                                  // DISTINCT names are translated from output name to key. When
                                  // two outputs share a name the first wins, and its key is the
                                  // name itself.
                                  for (const auto& [out, key] : plan.columns)
                                    if (out == name) return key;
                                  return std::nullopt;
                                });
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  plan.distinct = std::move(*distinct);
  plan.join = std::move(join);
  return Statement(std::move(plan));
}

// Makes names unique while keeping their order: id, id, name gives id, then id followed by \x01
// and 2, then name. The control character keeps the second id apart from a real column called id2.
// The result depends on the order alone, so repeated calls for one join give the same keys.
std::vector<std::string> join_output_keys(std::span<const std::string> names) {
  std::map<std::string, size_t, std::less<>> counts;
  std::vector<std::string> keys;
  for (const auto& n : names) {
    const size_t k = ++counts[n];
    keys.push_back(k == 1 ? n : n + '\x01' + std::to_string(k));
  }
  return keys;
}

std::vector<std::string> join_output_keys(const JoinSelect& join) {
  std::vector<std::string> names;
  names.reserve(join.outputs.size());
  for (const JoinOutput& o : join.outputs) names.push_back(o.name);
  return join_output_keys(names);
}

// Builds a table definition with one column per output, named by its key. Both sources are
// resolved first, so an undescribable side is an error even if no output reads from it.
Result<TableDef> join_output_def(const JoinSelect& join, const TableLookup& lookup) {
  auto left = source_def(join.left_table, join.left_query, lookup);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = source_def(join.right_table, join.right_query, lookup);
  if (!right) return std::unexpected(std::move(right.error()));
  const std::vector<std::string> keys = join_output_keys(join);
  TableDef def;
  for (size_t i = 0; i < join.outputs.size(); ++i) {
    const JoinOutput& out = join.outputs[i];
    const std::optional<ColumnExpr>& expr = join.output_exprs[i];
    morvalen_pgcatalog::Column c;
    c.name = keys[i];
    // A LEFT JOIN can turn any right-side column into null and can repeat a left row, so no output
    // is promised to be non-null or a primary key.
    c.nullable = true;
    c.pk = false;
    c.typmod = -1;
    if (expr && expr->is<ColumnExpr::Cast>()) {
      const auto& casts = std::get<ColumnExpr::Cast>(expr->value).casts;
      // The last cast in the chain decides the type: for the list text, integer the column is
      // integer. An empty chain counts as text.
      c.type = casts.empty() ? "text" : casts.back();
    } else if (expr && expr->is<ColumnExpr::ScalarCall>()) {
      c.type = std::get<ColumnExpr::ScalarCall>(expr->value).result_type;
    } else if (expr && expr->is<ColumnExpr::Const>()) {
      c.type = std::get<ColumnExpr::Const>(expr->value).type;
    } else {
      // A matching alias picks the side. Without one, the left source is used if it has the
      // column, and otherwise the right, so a name found in both is read from the left. A name in
      // neither ends in the undefined column error below.
      const TableDef* src = out.qualifier == join.left_alias    ? &*left
                            : out.qualifier == join.right_alias ? &*right
                            : left->column(out.column)          ? &*left
                                                                : &*right;
      const morvalen_pgcatalog::Column* from = src->column(out.column);
      if (from == nullptr) return std::unexpected(Error::undefined_column(out.column));
      c.type = from->type;
      // A coalesce also takes its type from the column, but its value may be one of the constants,
      // so only a bare column keeps the link to where it came from.
      if (!expr) c.origin = from->origin;
    }
    def.columns.push_back(std::move(c));
  }
  return def;
}

}  // namespace morvalen_pgplan
