// SELECT planning: classification and the one-table SELECT.
#include "morvalen_pgplan/select_plan.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "morvalen_pgplan/agg_plan.h"
#include "morvalen_pgplan/const_select.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/join_plan.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/series.h"
#include "morvalen_pgplan/setop.h"
#include "morvalen_pgplan/where.h"
#include "parse/planner_walk.h"

namespace morvalen_pgplan {

using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kThisSetOperation = "this set operation";
constexpr std::string_view kEmptyFrom = "empty FROM";
constexpr std::string_view kNotOneTable = "a SELECT that is not from one table";
constexpr std::string_view kThisOrderByItem = "this ORDER BY item";
constexpr std::string_view kThisOrderByExpression = "this ORDER BY expression";
constexpr std::string_view kOrderByExpression = "ORDER BY over an expression";
constexpr std::string_view kOrderByUsing = "ORDER BY ... USING";
constexpr std::string_view kOrderByComputed = "ORDER BY position of a computed column";
constexpr std::string_view kThisLimit = "this LIMIT";
constexpr std::string_view kThisOffset = "this OFFSET";
constexpr std::string_view kDistinctOnExpression = "DISTINCT ON over an expression";
constexpr std::string_view kThisDistinctOnKey = "this DISTINCT ON key";
constexpr std::string_view kHavingWithoutGrouping = "HAVING without GROUP BY or an aggregate";
constexpr std::string_view kWithTies = "FETCH FIRST ... WITH TIES";
constexpr std::string_view kWindowFunctions = "window functions";
// Shapes whose planners come with later work.

constexpr std::array<std::string_view, 9> kAggregateNames = {
    "sum", "avg", "min", "max", "count", "bool_and", "bool_or", "string_agg", "array_agg"};

Error unsupported(std::string_view what) { return Error::unsupported(std::string(what)); }

const char* last_string(PgQuery__Node* const* items, size_t n) {
  if (n == 0 || items[n - 1] == nullptr || items[n - 1]->node_case != PG_QUERY__NODE__NODE_STRING)
    return nullptr;
  return items[n - 1]->string->sval;
}

// Whether a target calls a function with OVER, at the top or nested.
// Such a call is never planned: taken for the plain aggregate (or a
// scalar) it would give one row per group, or fail over columns it does
// not group.
bool calls_window(const PgQuery__SelectStmt& s) {
  bool found = false;
  for (size_t i = 0; i < s.n_target_list && !found; ++i) {
    const PgQuery__Node* t = s.target_list[i];
    if (t == nullptr) continue;
    walk::breadth_first(&t->base, [&found](const ProtobufCMessage& m) {
      if (m.descriptor == &pg_query__func_call__descriptor &&
          reinterpret_cast<const PgQuery__FuncCall&>(m).over != nullptr)
        found = true;
    });
  }
  return found;
}

// Whether the targets call an aggregate, at the top or nested: such a
// SELECT belongs to aggregate planning, never to the per-row one.
bool aggregating(const PgQuery__SelectStmt& s) {
  for (size_t i = 0; i < s.n_target_list; ++i) {
    const PgQuery__Node* t = s.target_list[i];
    if (t == nullptr || t->node_case != PG_QUERY__NODE__NODE_RES_TARGET) continue;
    const PgQuery__Node* v = t->res_target->val;
    if (v != nullptr && calls_function(*v, kAggregateNames)) return true;
  }
  return false;
}

// A folded LIMIT or OFFSET: NULL gives nothing, an integer its value.
Result<std::optional<int64_t>> folded_count(const PgQuery__Node* node, PlanParams params,
                                            std::string_view refusal) {
  Result<BsonValue> v = const_value(node, params);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_null()) return std::optional<int64_t>();
  if (v->is_int32()) return std::optional<int64_t>(v->as_int32());
  if (v->is_int64()) return std::optional<int64_t>(v->as_int64());
  return std::unexpected(unsupported(refusal));
}

Result<OrderKey> order_key(const PgQuery__Node* item, const morvalen_pgcatalog::TableDef& table,
                           const ReturningList& targets) {
  if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_SORT_BY)
    return std::unexpected(unsupported(kThisOrderByItem));
  const PgQuery__SortBy& sort = *item->sort_by;
  const PgQuery__Node* e = sort.node;
  OrderKey key;
  if (e != nullptr && e->node_case == PG_QUERY__NODE__NODE_A_CONST && !e->a_const->isnull &&
      e->a_const->val_case == PG_QUERY__A__CONST__VAL_IVAL) {
    const int64_t k = e->a_const->ival->ival;
    if (k < 1 || static_cast<uint64_t>(k) > targets.columns.size()) {
      return std::unexpected(Error::invalid_column_reference(
          "ORDER BY position " + std::to_string(k) + " is not in select list"));
    }
    // A computed column has no field of its own to sort by.
    if (targets.exprs[k - 1]) return std::unexpected(unsupported(kOrderByComputed));
    key.field = targets.columns[k - 1].second;
  } else if (e != nullptr && e->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
    const char* name = last_string(e->column_ref->fields, e->column_ref->n_fields);
    if (name == nullptr) return std::unexpected(unsupported(kThisOrderByExpression));
    std::optional<std::string> field = table.field_of(name);
    if (!field) return std::unexpected(Error::undefined_column(name));
    key.field = std::move(*field);
  } else {
    return std::unexpected(unsupported(kOrderByExpression));
  }
  switch (sort.sortby_dir) {
    case PG_QUERY__SORT_BY_DIR__SORTBY_DEFAULT:
    case PG_QUERY__SORT_BY_DIR__SORTBY_ASC:
      key.ascending = true;
      break;
    case PG_QUERY__SORT_BY_DIR__SORTBY_DESC:
      key.ascending = false;
      break;
    default:
      return std::unexpected(unsupported(kOrderByUsing));
  }
  key.nulls_last = sort.sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_FIRST ? false
                   : sort.sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_LAST
                       ? true
                       : key.ascending;
  return key;
}

Result<Statement> plan_join(const PgQuery__SelectStmt& s, const TableLookup& lookup,
                            PlanParams params) {
  auto join = plan_join_select(s, lookup, params);
  if (!join) return std::unexpected(std::move(join.error()));
  return plan_join_plain_select(s, std::move(*join), params);
}

Result<Statement> plan_one_table(const PgQuery__SelectStmt& s, const PgQuery__RangeVar& from,
                                 const TableLookup& lookup, PlanParams params) {
  const std::string name = from.relname != nullptr ? from.relname : "";
  std::optional<morvalen_pgcatalog::TableDef> table = lookup(name);
  if (!table) return std::unexpected(Error::undefined_table(name));
  Select plan;
  plan.table = name;
  auto targets = plan_table_targets({s.target_list, s.n_target_list}, *table, params);
  if (!targets) return std::unexpected(std::move(targets.error()));
  if (s.where_clause != nullptr) {
    auto where = lower_where_rows(s.where_clause, *table, params);
    if (!where) return std::unexpected(std::move(where.error()));
    plan.filter = std::move(where->filter);
    plan.row_filter = std::move(where->row_filter);
  }
  for (size_t i = 0; i < s.n_sort_clause; ++i) {
    auto key = order_key(s.sort_clause[i], *table, *targets);
    if (!key) return std::unexpected(std::move(key.error()));
    plan.order.push_back(std::move(*key));
  }
  if (s.limit_count != nullptr) {
    auto limit = folded_count(s.limit_count, params, kThisLimit);
    if (!limit) return std::unexpected(std::move(limit.error()));
    plan.limit = *limit;
  }
  if (s.limit_offset != nullptr) {
    auto offset = folded_count(s.limit_offset, params, kThisOffset);
    if (!offset) return std::unexpected(std::move(offset.error()));
    plan.offset = offset->value_or(0);
  }
  auto distinct = plan_distinct({s.distinct_clause, s.n_distinct_clause},
                                [&](std::string_view c) { return table->field_of(c); });
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  plan.distinct = std::move(*distinct);
  plan.columns = std::move(targets->columns);
  plan.column_exprs = std::move(targets->exprs);
  return Statement(std::move(plan));
}

}  // namespace

Result<DistinctSpec> plan_distinct(std::span<PgQuery__Node* const> clause,
                                   const FieldResolver& resolve) {
  DistinctSpec out;
  if (clause.empty()) return out;
  if (clause.size() == 1 &&
      (clause[0] == nullptr || clause[0]->node_case == PG_QUERY__NODE__NODE__NOT_SET)) {
    out.kind = DistinctSpec::Kind::All;
    return out;
  }
  out.kind = DistinctSpec::Kind::On;
  for (const PgQuery__Node* key : clause) {
    if (key == nullptr || key->node_case != PG_QUERY__NODE__NODE_COLUMN_REF)
      return std::unexpected(unsupported(kDistinctOnExpression));
    const char* name = last_string(key->column_ref->fields, key->column_ref->n_fields);
    if (name == nullptr) return std::unexpected(unsupported(kThisDistinctOnKey));
    std::optional<std::string> field = resolve(name);
    if (!field) return std::unexpected(Error::undefined_column(name));
    out.on.push_back(std::move(*field));
  }
  return out;
}

namespace {

// What output column i shows, in the terms of item_key: a column by name
// ("." and the name), else the column itself ("#" and its position).
std::string target_key(const PgQuery__SelectStmt& s, size_t i) {
  const PgQuery__Node* t = s.target_list[i];
  if (t != nullptr && t->node_case == PG_QUERY__NODE__NODE_RES_TARGET) {
    const PgQuery__Node* v = t->res_target->val;
    if (v != nullptr && v->node_case == PG_QUERY__NODE__NODE_COLUMN_REF)
      if (const char* name = last_string(v->column_ref->fields, v->column_ref->n_fields))
        return "." + std::string(name);
  }
  return "#" + std::to_string(i);
}

bool star_target(const PgQuery__SelectStmt& s) {
  for (size_t i = 0; i < s.n_target_list; ++i) {
    const PgQuery__Node* t = s.target_list[i];
    if (t == nullptr || t->node_case != PG_QUERY__NODE__NODE_RES_TARGET) continue;
    const PgQuery__Node* v = t->res_target->val;
    if (v == nullptr || v->node_case != PG_QUERY__NODE__NODE_COLUMN_REF) continue;
    const PgQuery__ColumnRef& c = *v->column_ref;
    if (c.n_fields > 0 && c.fields[c.n_fields - 1] != nullptr &&
        c.fields[c.n_fields - 1]->node_case == PG_QUERY__NODE__NODE_A_STAR)
      return true;
  }
  return false;
}

// What an ORDER BY item or DISTINCT ON key stands for, so that the two
// lists can be compared as PostgreSQL compares their target entries: a
// position or an output name gives its output column, another name the
// column; nothing when the item is an expression.
std::optional<std::string> item_key(const PgQuery__SelectStmt& s, const PgQuery__Node* e) {
  if (e == nullptr) return std::nullopt;
  if (e->node_case == PG_QUERY__NODE__NODE_A_CONST && !e->a_const->isnull &&
      e->a_const->val_case == PG_QUERY__A__CONST__VAL_IVAL) {
    const int64_t k = e->a_const->ival->ival;
    if (k < 1 || static_cast<uint64_t>(k) > s.n_target_list) return std::nullopt;
    return target_key(s, static_cast<size_t>(k - 1));
  }
  if (e->node_case != PG_QUERY__NODE__NODE_COLUMN_REF) return std::nullopt;
  const PgQuery__ColumnRef& c = *e->column_ref;
  const char* name = last_string(c.fields, c.n_fields);
  if (name == nullptr) return std::nullopt;
  // A bare name is an output column's name first.
  if (c.n_fields == 1)
    for (size_t i = 0; i < s.n_target_list; ++i) {
      const PgQuery__Node* t = s.target_list[i];
      if (t != nullptr && t->node_case == PG_QUERY__NODE__NODE_RES_TARGET &&
          t->res_target->name != nullptr && std::string_view(t->res_target->name) == name)
        return target_key(s, i);
    }
  return "." + std::string(name);
}

const PgQuery__Node* sort_node(const PgQuery__Node* item) {
  return item != nullptr && item->node_case == PG_QUERY__NODE__NODE_SORT_BY ? item->sort_by->node
                                                                            : nullptr;
}

// DISTINCT needs every sort key among the output columns, and DISTINCT
// ON needs its keys to lead the ORDER BY: otherwise the rows kept and
// their order would depend on rows already merged away. Items that are
// expressions are left to the planners, which refuse them.
std::optional<Error> distinct_order_conflict(const PgQuery__SelectStmt& s) {
  if (s.n_distinct_clause == 0 || s.n_sort_clause == 0) return std::nullopt;
  std::vector<std::string> sort_keys;
  for (size_t i = 0; i < s.n_sort_clause; ++i) {
    auto key = item_key(s, sort_node(s.sort_clause[i]));
    if (!key) return std::nullopt;
    sort_keys.push_back(std::move(*key));
  }
  const bool all = s.n_distinct_clause == 1 &&
                   (s.distinct_clause[0] == nullptr ||
                    s.distinct_clause[0]->node_case == PG_QUERY__NODE__NODE__NOT_SET);
  if (all) {
    if (star_target(s)) return std::nullopt;
    for (const std::string& key : sort_keys) {
      bool listed = false;
      for (size_t i = 0; i < s.n_target_list && !listed; ++i) listed = target_key(s, i) == key;
      if (!listed)
        return Error::invalid_column_reference(
            "for SELECT DISTINCT, ORDER BY expressions must appear in select list");
    }
    return std::nullopt;
  }
  std::vector<std::string> on_keys;
  for (size_t i = 0; i < s.n_distinct_clause; ++i) {
    auto key = item_key(s, s.distinct_clause[i]);
    if (!key) return std::nullopt;
    on_keys.push_back(std::move(*key));
  }
  auto is_on = [&](const std::string& k) {
    return std::find(on_keys.begin(), on_keys.end(), k) != on_keys.end();
  };
  size_t lead = 0;
  while (lead < sort_keys.size() && is_on(sort_keys[lead])) ++lead;
  if (lead == sort_keys.size()) return std::nullopt;
  for (const std::string& k : on_keys)
    if (std::find(sort_keys.begin(), sort_keys.begin() + static_cast<std::ptrdiff_t>(lead), k) ==
        sort_keys.begin() + static_cast<std::ptrdiff_t>(lead))
      return Error::invalid_column_reference(
          "SELECT DISTINCT ON expressions must match initial ORDER BY expressions");
  return std::nullopt;
}

Result<Statement> plan_plain_select(const PgQuery__SelectStmt& s, const TableLookup& lookup,
                                    PlanParams params);

}  // namespace

Result<Statement> plan_select(const PgQuery__SelectStmt& s, const TableLookup& lookup,
                              PlanParams params) {
  // Without its WITH clause a query would read a table named like the CTE.
  if (s.with_clause != nullptr) return std::unexpected(unsupported(kWithClause));
  switch (s.op) {
    case PG_QUERY__SET_OPERATION__SETOP_NONE:
      break;
    case PG_QUERY__SET_OPERATION__SETOP_UNION:
    case PG_QUERY__SET_OPERATION__SETOP_INTERSECT:
    case PG_QUERY__SET_OPERATION__SETOP_EXCEPT:
      return plan_set_operation(s, lookup, params);
    default:
      return std::unexpected(unsupported(kThisSetOperation));
  }
  // Checked once the lists have planned, so that an unknown column is
  // reported as such first.
  auto planned = plan_plain_select(s, lookup, params);
  if (planned)
    if (auto conflict = distinct_order_conflict(s)) return std::unexpected(std::move(*conflict));
  return planned;
}

namespace {

// The qualifier of a qualified column reference (t of t.a, of t.* and of
// s.t.a); nothing for a bare name.
const char* column_qualifier(const PgQuery__ColumnRef& c) {
  if (c.n_fields < 2) return nullptr;
  return walk::string_of(c.fields[c.n_fields - 2]);
}

// Over one table, every qualifier must name it by its alias (its own name
// when it has none); a column read or filtered under another name would
// otherwise be taken from the table. A clause holding a subquery, whose
// FROM brings names of its own, is left to the planners.
std::optional<Error> unknown_qualifier(const PgQuery__SelectStmt& s, const TableLookup& lookup) {
  if (s.n_from_clause != 1 || s.from_clause[0] == nullptr ||
      s.from_clause[0]->node_case != PG_QUERY__NODE__NODE_RANGE_VAR)
    return std::nullopt;
  const PgQuery__RangeVar& from = *s.from_clause[0]->range_var;
  if (from.relname == nullptr) return std::nullopt;
  const std::string_view table = from.relname;
  // A missing table is reported as such, by the planners.
  if (!lookup(std::string(table))) return std::nullopt;
  const bool aliased = from.alias != nullptr && from.alias->aliasname != nullptr;
  const std::string_view name = aliased ? std::string_view(from.alias->aliasname) : table;
  std::vector<const PgQuery__Node*> clauses;
  for (size_t i = 0; i < s.n_target_list; ++i) clauses.push_back(s.target_list[i]);
  clauses.push_back(s.where_clause);
  for (size_t i = 0; i < s.n_group_clause; ++i) clauses.push_back(s.group_clause[i]);
  clauses.push_back(s.having_clause);
  for (size_t i = 0; i < s.n_sort_clause; ++i) clauses.push_back(s.sort_clause[i]);
  for (size_t i = 0; i < s.n_distinct_clause; ++i) clauses.push_back(s.distinct_clause[i]);
  for (const PgQuery__Node* clause : clauses) {
    if (clause == nullptr) continue;
    bool nested = false;
    std::optional<std::string> bad;
    walk::breadth_first(&clause->base, [&](const ProtobufCMessage& m) {
      if (m.descriptor == &pg_query__sub_link__descriptor ||
          m.descriptor == &pg_query__select_stmt__descriptor)
        nested = true;
      if (m.descriptor != &pg_query__column_ref__descriptor || bad) return;
      const char* q = column_qualifier(reinterpret_cast<const PgQuery__ColumnRef&>(m));
      if (q != nullptr && q != name) bad = q;
    });
    if (nested || !bad) continue;
    const std::string quoted = "\"" + *bad + "\"";
    if (aliased && *bad == table)
      return Error::missing_from_entry("invalid reference to FROM-clause entry for table " +
                                       quoted + "\nHint: Perhaps you meant to reference the " +
                                       "table alias \"" + std::string(name) + "\".");
    return Error::missing_from_entry("missing FROM-clause entry for table " + quoted);
  }
  return std::nullopt;
}

Result<Statement> plan_plain_select(const PgQuery__SelectStmt& s, const TableLookup& lookup,
                                    PlanParams params) {
  if (calls_window(s)) return std::unexpected(unsupported(kWindowFunctions));
  if (auto bad = unknown_qualifier(s, lookup)) return std::unexpected(std::move(*bad));
  if (s.n_from_clause == 0) return plan_select_constant(s, params);
  if (s.n_group_clause > 0 || aggregating(s)) return plan_aggregate(s, lookup, params);
  for (size_t i = 0; i < s.n_target_list; ++i) {
    const PgQuery__Node* t = s.target_list[i];
    if (t == nullptr || t->node_case != PG_QUERY__NODE__NODE_RES_TARGET) continue;
    if (const PgQuery__Node* v = t->res_target->val)
      if (auto refused = per_row_aggregate(*v)) return std::unexpected(unsupported(*refused));
  }
  // Without grouping a HAVING clause would be dropped, and with it the
  // rows it excludes.
  if (s.having_clause != nullptr) return std::unexpected(unsupported(kHavingWithoutGrouping));
  if (s.limit_option == PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_WITH_TIES)
    return std::unexpected(unsupported(kWithTies));
  if (s.n_from_clause == 2) return plan_join(s, lookup, params);
  if (s.n_from_clause > 2) return std::unexpected(unsupported(kNotOneTable));
  const PgQuery__Node* item = s.from_clause[0];
  if (item == nullptr || item->node_case == PG_QUERY__NODE__NODE__NOT_SET)
    return std::unexpected(Error::parse(std::string(kEmptyFrom)));
  switch (item->node_case) {
    case PG_QUERY__NODE__NODE_RANGE_VAR:
      return plan_one_table(s, *item->range_var, lookup, params);
    case PG_QUERY__NODE__NODE_JOIN_EXPR:
      return plan_join(s, lookup, params);
    case PG_QUERY__NODE__NODE_RANGE_FUNCTION:
      return plan_from_function(s, *item->range_function, params);
    default:
      return std::unexpected(Error::unsupported(disc(*item)));
  }
}

}  // namespace
}  // namespace morvalen_pgplan
