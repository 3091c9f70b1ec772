/*
 * Turns a SELECT with aggregates over one FROM item into an Aggregate plan. plan_aggregate picks
 * the source: a named table, a subquery planned as a join, or generate_series. The first two meet
 * in finish_aggregate, with a table definition to resolve names against; the series takes a
 * narrower path of its own. Group keys, aggregate items and computed expressions sit in separate
 * lists, and the outputs point into them by index, so entries may be appended but not reordered.
 * Keys are planned first, because targets and ORDER BY are matched against them.
 */
#include "morvalen_pgplan/agg_plan.h"

#include <fmt/core.h>
#include <pg_query/pg_query.pb-c.h>

#include <cstring>
#include <string>
#include <utility>

#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/join_plan.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/sample_values.h"
#include "morvalen_pgplan/series.h"
#include "morvalen_pgplan/where.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kEmptyFrom = "empty FROM";
constexpr std::string_view kEmptyKey = "an empty GROUP BY key";
// Messages with braces are format strings passed through fmt::runtime, so a mismatch between
// braces and arguments is not caught by the compiler.
constexpr std::string_view kGroupByPosition = "GROUP BY position {} is not in select list";
constexpr std::string_view kThisGroupByPosition = "this GROUP BY position";
constexpr std::string_view kThisGroupByExpr = "this GROUP BY expression";
constexpr std::string_view kAggInGroupBy = "aggregate functions are not allowed in GROUP BY";
constexpr std::string_view kThisTarget = "this target";
constexpr std::string_view kEmptyTarget = "an empty target";
constexpr std::string_view kMustAppear =
    "column \"{}\" must appear in the GROUP BY clause or be used in an aggregate function";
constexpr std::string_view kThisOrderItem = "this ORDER BY item";
constexpr std::string_view kThisOrderExpr = "this ORDER BY expression";
constexpr std::string_view kOrderOverAgg = "ORDER BY over an aggregate result";
constexpr std::string_view kOrderPosition = "ORDER BY position {} is not in select list";
constexpr std::string_view kOrderOverExpr = "ORDER BY over an expression";
constexpr std::string_view kOrderUsing = "ORDER BY ... USING";
constexpr std::string_view kThisLimit = "this LIMIT";
constexpr std::string_view kThisOffset = "this OFFSET";
constexpr std::string_view kDistinctOn = "DISTINCT ON with an aggregate";
constexpr std::string_view kSubquery = "this subquery";
constexpr std::string_view kSeriesGroupBy = "GROUP BY over generate_series";
constexpr std::string_view kSeriesBareColumn =
    "a bare column beside an aggregate over generate_series";
constexpr std::string_view kSeriesAggregate = "aggregate {}()";
// Clauses this path cannot honour; refusing them keeps every answer right.
constexpr std::string_view kSeriesArgument =
    "an aggregate over generate_series of anything but its column";
constexpr std::string_view kSeriesFilter =
    "FILTER or ORDER BY in an aggregate over generate_series";
constexpr std::string_view kSeriesClause =
    "ORDER BY, HAVING, LIMIT or OFFSET over an aggregate of generate_series";
constexpr std::string_view kJoinSubqueryClause =
    "WITH, GROUP BY, HAVING, DISTINCT, LIMIT or OFFSET in a join subquery";

Error unsupported(std::string_view m) { return Error::unsupported(std::string(m)); }

// The qualifier is ignored: t.a gives "a". A reference ending in a star gives null.
const char* last_name(const PgQuery__ColumnRef& ref) {
  if (ref.n_fields == 0) return nullptr;
  const PgQuery__Node* last = ref.fields[ref.n_fields - 1];
  if (last == nullptr || last->node_case != PG_QUERY__NODE__NODE_STRING) return nullptr;
  return last->string->sval;
}

// Finds positions such as GROUP BY 2. Literals too large for a 32-bit integer are parsed as floats
// and so give nothing here, as do strings and NULL. A position below 1 is returned as it is, and
// callers check the range.
std::optional<int64_t> int_const(const PgQuery__Node* n) {
  if (n == nullptr || n->node_case != PG_QUERY__NODE__NODE_A_CONST) return std::nullopt;
  const PgQuery__AConst* c = n->a_const;
  if (c->isnull || c->val_case != PG_QUERY__A__CONST__VAL_IVAL) return std::nullopt;
  return c->ival->ival;
}

bool empty_node(const PgQuery__Node* n) {
  // The parser writes some absent items as a Node with no member set, so a null test alone would
  // miss them.
  return n == nullptr || n->node_case == PG_QUERY__NODE__NODE__NOT_SET;
}

bool is_agg(const PgQuery__Node* n) {
  return n != nullptr && n->node_case == PG_QUERY__NODE__NODE_FUNC_CALL &&
         is_aggregate_call(*n->func_call);
}

// Points into the definition's own column list, so the result holds while that list is unchanged.
const morvalen_pgcatalog::Column* find_column(const morvalen_pgcatalog::TableDef& t,
                                              std::string_view name) {
  for (const auto& c : t.columns)
    if (c.name == name) return &c;
  return nullptr;
}

// Keys made from expressions are passed over: their name is a derived output name, and a column
// that happens to be called the same must not match them.
std::optional<size_t> column_key(const std::vector<GroupKey>& keys, std::string_view name) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (!keys[i].expr && keys[i].name == name) return i;
  return std::nullopt;
}

// Sample values of the group row: one per binding, by its type name.
BsonValue group_sample(std::string_view type) {
  // The values stand in for a real group row while an expression is typed, so what counts is the
  // BSON type picked for the name. A type such as int4[] matches none of the exact names and is
  // caught by its suffix, giving an empty array.
  if (type == "int2" || type == "int4") return BsonValue(int32_t{1});
  if (type == "int8") return BsonValue(int64_t{1});
  if (type == "bool") return BsonValue(true);
  if (type == "float4" || type == "float8") return BsonValue(1.0);
  if (type == "numeric" || type == "decimal") return BsonValue(std::string("1"));
  if (type.ends_with("[]")) return BsonValue(morvalen_core::BsonArray{});
  return BsonValue(std::string("x"));
}

// A missing clause and one that folds to null both give no count, which makes LIMIT NULL and LIMIT
// ALL the same as no LIMIT. A value that is not an int32 or int64 is refused with the caller's
// message.
Result<std::optional<int64_t>> fold_count(const PgQuery__Node* node, PlanParams params,
                                          std::string_view refusal) {
  if (node == nullptr) return std::optional<int64_t>{};
  auto v = const_value(node, params);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_null()) return std::optional<int64_t>{};
  if (v->is_int32()) return std::optional<int64_t>{v->as_int32()};
  if (v->is_int64()) return std::optional<int64_t>{v->as_int64()};
  return std::unexpected(unsupported(refusal));
}

// Resolves an ORDER BY item to an index into group_keys, by output name, then position, then
// printed text. For SELECT a, count(*) ... GROUP BY a, ORDER BY 1 reaches output 0, a Key, and
// gives its index 0; ORDER BY 2 reaches an aggregate result and is refused.
Result<size_t> plan_order_key(const PgQuery__Node* item, const Aggregate& plan,
                              const std::vector<std::string>& key_texts) {
  if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_SORT_BY ||
      empty_node(item->sort_by->node))
    return std::unexpected(unsupported(kThisOrderItem));
  const PgQuery__Node* n = item->sort_by->node;
  auto key_of_output = [&](size_t o) -> Result<size_t> {
    const OutputCol& out = plan.outputs[o].second;
    if (out.kind != OutputCol::Kind::Key) return std::unexpected(unsupported(kOrderOverAgg));
    return out.index;
  };
  if (n->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
    const char* name = last_name(*n->column_ref);
    if (name == nullptr) return std::unexpected(unsupported(kThisOrderExpr));
    // Output names are tried before key columns, so an alias wins over a source column of the same
    // name, as in PostgreSQL.
    for (size_t o = 0; o < plan.outputs.size(); ++o)
      if (plan.outputs[o].first == name) return key_of_output(o);
    if (auto k = column_key(plan.group_keys, name)) return *k;
    return std::unexpected(unsupported(kOrderOverAgg));
  }
  if (auto k = int_const(n)) {
    // The test for values below 1 must come before the cast, which would turn a negative position
    // into a huge unsigned one.
    if (*k < 1 || static_cast<uint64_t>(*k) > plan.outputs.size())
      return std::unexpected(
          Error::invalid_column_reference(fmt::format(fmt::runtime(kOrderPosition), *k)));
    return key_of_output(static_cast<size_t>(*k - 1));
  }
  // Expressions are compared by their printed form. key_texts runs parallel to group_keys, so the
  // place of the matching text is the index of the key.
  const std::string text = node_print(*n);
  for (size_t i = 0; i < key_texts.size(); ++i)
    if (key_texts[i] == text) return i;
  return std::unexpected(unsupported(kOrderOverExpr));
}

}  // namespace

// The callbacks hold source by reference, so they must not outlive the definition passed in.
AggCallServices agg_services(const morvalen_pgcatalog::TableDef& source, PlanParams params) {
  return AggCallServices{
      [&source, params](const PgQuery__Node& c) { return lower_where_rows(&c, source, params); },
      [&source, params](const PgQuery__Node& e) {
        const auto bindings = table_bindings(source);
        return row_column_expr(e, bindings, params, sample_row(source));
      },
  };
}

// Whether `arg` names the series column: its name, alone or qualified.
bool is_series_column(const PgQuery__Node* arg, const std::string& name) {
  if (arg == nullptr || arg->node_case != PG_QUERY__NODE__NODE_COLUMN_REF) return false;
  const PgQuery__ColumnRef& ref = *arg->column_ref;
  if (ref.n_fields == 0) return false;
  const PgQuery__Node* last = ref.fields[ref.n_fields - 1];
  return last->node_case == PG_QUERY__NODE__NODE_STRING && last->string->sval == name;
}

// Aggregates over generate_series: each target one call of sum, min, max
// or count over the series column, no grouping.
Result<Statement> plan_series_aggregate(const PgQuery__SelectStmt& s, Series series,
                                        PlanParams params) {
  if (s.n_group_clause > 0) return std::unexpected(unsupported(kSeriesGroupBy));
  if (s.n_sort_clause > 0 || s.having_clause != nullptr || s.limit_count != nullptr ||
      s.limit_offset != nullptr)
    return std::unexpected(unsupported(kSeriesClause));
  Aggregate plan;
  for (size_t i = 0; i < s.n_target_list; ++i) {
    const PgQuery__Node* t = s.target_list[i];
    // An entry that is no ResTarget is passed over here, whereas finish_aggregate refuses it.
    if (t == nullptr || t->node_case != PG_QUERY__NODE__NODE_RES_TARGET) continue;
    const PgQuery__Node* v = t->res_target->val;
    if (v == nullptr || v->node_case != PG_QUERY__NODE__NODE_FUNC_CALL)
      return std::unexpected(unsupported(kSeriesBareColumn));
    const PgQuery__FuncCall& call = *v->func_call;
    const std::string_view fname = call_name(call);
    AggItem item;
    // count without a star goes to the next branch, where it needs the series column as its
    // argument like the other three.
    if (fname == "count" && call.agg_star) {
      item.func = AggFunc::CountStar;
    } else if (fname == "count" || fname == "sum" || fname == "min" || fname == "max") {
      item.func = fname == "count" ? AggFunc::Count
                  : fname == "sum" ? AggFunc::Sum
                  : fname == "min" ? AggFunc::Min
                                   : AggFunc::Max;
    } else {
      return std::unexpected(
          Error::unsupported(fmt::format(fmt::runtime(kSeriesAggregate), fname)));
    }
    // Series values are distinct, so DISTINCT inside the call changes
    // nothing; an argument, FILTER or ORDER BY that is not read would.
    if (item.func != AggFunc::CountStar) {
      if (call.n_args != 1 || !is_series_column(call.args[0], series.name))
        return std::unexpected(unsupported(kSeriesArgument));
      item.arg = series.name;
      // The series column is typed int4, so agg_result_type makes its sum and count int8 and its
      // min and max int4.
      item.arg_type = "int4";
    }
    if (call.agg_filter != nullptr || call.n_agg_order > 0)
      return std::unexpected(unsupported(kSeriesFilter));
    const char* alias = t->res_target->name;
    item.name = alias != nullptr && *alias != 0 ? std::string(alias) : std::string(fname);
    OutputCol out;
    out.kind = OutputCol::Kind::AggResult;
    // Taken before the item is pushed, so it is the index the item is about to get.
    out.index = plan.items.size();
    plan.outputs.emplace_back(item.name, out);
    plan.items.push_back(std::move(item));
  }
  auto filter = series_where(s.where_clause, series.name, params);
  if (!filter) return std::unexpected(std::move(filter.error()));
  plan.filter = std::move(*filter);
  // The parser writes a plain DISTINCT as a list with one empty node, while DISTINCT ON lists its
  // expressions there.
  if (s.n_distinct_clause == 1 && empty_node(s.distinct_clause[0]))
    plan.distinct = true;
  else if (s.n_distinct_clause > 0)
    return std::unexpected(unsupported(kDistinctOn));
  // Moved last, because series.name is still read by the target loop and by the WHERE lowering
  // above.
  plan.series = std::move(series);
  return Statement(std::move(plan));
}

// Accepts exactly one FROM item and chooses the path by its node type. Several tables listed with
// commas are refused before that, and a join reaches this planner inside a subquery.
Result<Statement> plan_aggregate(const PgQuery__SelectStmt& s, const TableLookup& lookup,
                                 PlanParams params) {
  if (s.n_from_clause != 1) return std::unexpected(unsupported(kNotOverOneTable));
  const PgQuery__Node* item = s.from_clause[0];
  if (empty_node(item)) return std::unexpected(Error::parse(std::string(kEmptyFrom)));
  switch (item->node_case) {
    case PG_QUERY__NODE__NODE_RANGE_VAR: {
      const std::string name = item->range_var->relname != nullptr ? item->range_var->relname : "";
      auto table = lookup(name);
      if (!table) return std::unexpected(Error::undefined_table(name));
      return finish_aggregate(s, name, std::nullopt, *table, params);
    }
    case PG_QUERY__NODE__NODE_RANGE_SUBSELECT: {
      const PgQuery__Node* sub = item->range_subselect->subquery;
      if (sub == nullptr || sub->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
        return std::unexpected(unsupported(kSubquery));
      const PgQuery__SelectStmt& inner = *sub->select_stmt;
      auto join = plan_join_select(inner, lookup, params);
      if (!join) return std::unexpected(std::move(join.error()));
      // Join planning reads none of these clauses; grouping the join's
      // rows as if they were absent would count rows they remove.
      if (inner.with_clause != nullptr || inner.n_group_clause > 0 ||
          inner.having_clause != nullptr || inner.n_distinct_clause > 0 ||
          inner.limit_count != nullptr || inner.limit_offset != nullptr)
        return std::unexpected(unsupported(kJoinSubqueryClause));
      // The join's output columns are described as a table definition, so finish_aggregate
      // resolves names against a join just as it does against a table. It has to be built before
      // the join is moved into the call below.
      auto def = join_output_def(*join, lookup);
      if (!def) return std::unexpected(std::move(def.error()));
      // The table name is left empty because the rows come from the join.
      return finish_aggregate(s, "", std::move(*join), *def, params);
    }
    default: {
      // There are three outcomes: an error, a series, or an empty optional when the item is not a
      // series at all, which then is refused by its node kind.
      auto series = series_from_clause(*item, params);
      if (!series) return std::unexpected(std::move(series.error()));
      if (*series) return plan_series_aggregate(s, std::move(**series), params);
      return std::unexpected(Error::unsupported(disc(*item)));
    }
  }
}

// Plans the clauses in order of dependence: group keys, then targets that refer to them, then
// ORDER BY, which searches both outputs and keys, and HAVING, which is given the keys and items
// gathered so far. Moving a later step ahead would have it search lists that are not filled yet.
// The plan is local, so an early return discards what was built.
Result<Statement> finish_aggregate(const PgQuery__SelectStmt& s, std::string table,
                                   std::optional<JoinSelect> join,
                                   const morvalen_pgcatalog::TableDef& source, PlanParams params) {
  const auto bindings = table_bindings(source);
  const auto sample = sample_row(source);
  const AggCallServices services = agg_services(source, params);
  Aggregate plan;
  plan.table = std::move(table);
  plan.join = std::move(join);
  // Holds the printed text of the key at the same index in group_keys; targets and ORDER BY
  // expressions are matched through it.
  std::vector<std::string> key_texts;
  std::span<PgQuery__Node* const> targets{s.target_list, s.n_target_list};

  for (size_t g = 0; g < s.n_group_clause; ++g) {
    const PgQuery__Node* e = s.group_clause[g];
    if (empty_node(e)) return std::unexpected(unsupported(kEmptyKey));
    // A position is replaced by the expression of that target: for SELECT count(*), a, GROUP BY 2
    // takes targets[1] and groups by a. GROUP BY 1 would take count(*), which is refused further
    // down as an aggregate.
    if (auto k = int_const(e)) {
      if (*k < 1 || static_cast<uint64_t>(*k) > targets.size())
        return std::unexpected(
            Error::invalid_column_reference(fmt::format(fmt::runtime(kGroupByPosition), *k)));
      const PgQuery__Node* t = targets[*k - 1];
      if (t == nullptr || t->node_case != PG_QUERY__NODE__NODE_RES_TARGET ||
          t->res_target->val == nullptr)
        return std::unexpected(unsupported(kThisGroupByPosition));
      e = t->res_target->val;
      if (empty_node(e)) return std::unexpected(unsupported(kEmptyKey));
    } else if (e->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
      const char* n = last_name(*e->column_ref);
      // A source column wins over an output alias of the same name, as PostgreSQL has it for GROUP
      // BY; aliases are searched when the source has no such column. With no alias either, e stays
      // as it was and ends as an undefined column.
      if (n != nullptr && find_column(source, n) == nullptr) {
        for (const PgQuery__Node* t : targets) {
          if (t != nullptr && t->node_case == PG_QUERY__NODE__NODE_RES_TARGET &&
              t->res_target->name != nullptr && std::strcmp(t->res_target->name, n) == 0 &&
              t->res_target->val != nullptr) {
            e = t->res_target->val;
            break;
          }
        }
      }
    }
    GroupKey key;
    // By now e may be a target's expression instead of the written GROUP BY item, so its kind is
    // tested afresh.
    if (e->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
      const char* n = last_name(*e->column_ref);
      if (n == nullptr) return std::unexpected(unsupported(kThisGroupByExpr));
      const auto* col = find_column(source, n);
      if (col == nullptr) return std::unexpected(Error::undefined_column(n));
      key.name = n;
      // A primary key column is read from the document's _id, while the key keeps the SQL name
      // that targets and ORDER BY look for.
      key.field = col->pk ? "_id" : col->name;
      key.type_name = col->type;
    } else if (is_agg(e)) {
      return std::unexpected(Error::grouping(std::string(kAggInGroupBy)));
    } else {
      auto expr = row_column_expr(*e, bindings, params, sample);
      if (!expr) return std::unexpected(std::move(expr.error()));
      key.name = expression_column_name(*e);
      // The type is read before expr is moved into the key on the following statement. An
      // expression that is not a Row is typed text.
      key.type_name =
          expr->is<ColumnExpr::Row>() ? std::get<ColumnExpr::Row>(expr->value).result_type : "text";
      key.expr = std::move(*expr);
    }
    plan.group_keys.push_back(std::move(key));
    // Pushed in step with group_keys, and printed from the resolved e, so a target equal to a key
    // given by position or alias matches it too.
    key_texts.push_back(node_print(*e));
  }

  for (const PgQuery__Node* t : targets) {
    if (t == nullptr || t->node_case != PG_QUERY__NODE__NODE_RES_TARGET)
      return std::unexpected(unsupported(kThisTarget));
    const PgQuery__ResTarget& rt = *t->res_target;
    if (empty_node(rt.val)) return std::unexpected(unsupported(kEmptyTarget));
    auto given = [&]() -> std::optional<std::string> {
      if (rt.name != nullptr && rt.name[0] != '\0') return std::string(rt.name);
      return std::nullopt;
    };
    const PgQuery__Node* v = rt.val;
    if (v->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
      const char* n = last_name(*v->column_ref);
      if (n == nullptr) return std::unexpected(unsupported(kThisTarget));
      // A bare column must be a group key, since a group has many rows and no single value for
      // another column. The lookup is by name, without the qualifier.
      auto k = column_key(plan.group_keys, n);
      if (!k) return std::unexpected(Error::grouping(fmt::format(fmt::runtime(kMustAppear), n)));
      plan.outputs.emplace_back(given().value_or(n), OutputCol{OutputCol::Kind::Key, *k});
      continue;
    }
    if (is_agg(v)) {
      auto r = plan_direct_aggregate(*v->func_call, source, given(), plan.items, params, services);
      if (!r) return std::unexpected(std::move(r.error()));
      // plan_direct_aggregate has just appended the item, so it is the last one, and its name is
      // already the alias or the function's name.
      plan.outputs.emplace_back(plan.items.back().name,
                                OutputCol{OutputCol::Kind::AggResult, plan.items.size() - 1});
      continue;
    }
    // Tried before extraction so that SELECT a + 1 ... GROUP BY a + 1 reads the key. Further down
    // it would contain no aggregate and be refused.
    const std::string text = node_print(*v);
    std::optional<size_t> match;
    for (size_t i = 0; i < key_texts.size() && !match; ++i)
      if (key_texts[i] == text) match = i;
    if (match) {
      plan.outputs.emplace_back(given().value_or(plan.group_keys[*match].name),
                                OutputCol{OutputCol::Kind::Key, *match});
      continue;
    }
    // Extraction rewrites the tree in place, so it works on a copy; the original is still needed
    // below for the output name.
    MutableNode copy = mutable_copy(*v);
    std::vector<ColumnExpr::Binding> group_bindings;
    auto found =
        extract_aggregates(copy.get(), source, plan.items, group_bindings, params, services);
    if (!found) return std::unexpected(std::move(found.error()));
    // With neither a matching key nor an aggregate inside, the target is refused. This includes a
    // bare constant beside an aggregate.
    if (!*found) return std::unexpected(unsupported(kThisTarget));
    // Plain keys are bound next to the extracted aggregates so that a target such as a + sum(b)
    // can read both from the group row. Keys that are expressions are left out, as they have no
    // column to be named by.
    for (const auto& k : plan.group_keys)
      if (!k.expr) group_bindings.push_back({k.name, k.field, k.type_name});
    BsonDocument group_row;
    // The sample row gets a value of the fitting type for the bindings. For sum(b) over an int4
    // column the binding is int8, so its field holds a 64-bit 1.
    for (const auto& b : group_bindings) group_row.set(b.field, group_sample(b.type));
    auto expr = row_column_expr(*copy, group_bindings, params, group_row);
    if (!expr) return std::unexpected(std::move(expr.error()));
    plan.exprs.push_back(std::move(*expr));
    // The name comes from the original v; in the copy the calls have become references to
    // generated columns.
    plan.outputs.emplace_back(given().value_or(expression_column_name(*v)),
                              OutputCol{OutputCol::Kind::Computed, plan.exprs.size() - 1});
  }

  // Lowered against the source, not the group row, because WHERE filters rows before they are
  // grouped.
  if (s.where_clause != nullptr) {
    auto where = lower_where_rows(s.where_clause, source, params);
    if (!where) return std::unexpected(std::move(where.error()));
    plan.filter = std::move(where->filter);
    plan.row_filter = std::move(where->row_filter);
  }

  for (size_t i = 0; i < s.n_sort_clause; ++i) {
    auto key = plan_order_key(s.sort_clause[i], plan, key_texts);
    if (!key) return std::unexpected(std::move(key.error()));
    // plan_order_key has already refused a null item or one that is no SortBy, so this dereference
    // depends on the check above it.
    const PgQuery__SortBy& sort = *s.sort_clause[i]->sort_by;
    AggOrderKey ok{*key, true, true};
    switch (sort.sortby_dir) {
      case PG_QUERY__SORT_BY_DIR__SORTBY_DEFAULT:
      case PG_QUERY__SORT_BY_DIR__SORTBY_ASC:
        ok.ascending = true;
        break;
      case PG_QUERY__SORT_BY_DIR__SORTBY_DESC:
        ok.ascending = false;
        break;
      default:
        return std::unexpected(unsupported(kOrderUsing));
    }
    // An explicit NULLS clause decides; otherwise the direction does, which is why it is settled
    // first. DESC alone puts nulls first.
    ok.nulls_last = sort.sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_FIRST ? false
                    : sort.sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_LAST
                        ? true
                        : ok.ascending;
    plan.order.push_back(ok);
  }

  if (s.having_clause != nullptr) {
    auto h = plan_having(s.having_clause, source, plan.group_keys, plan.items, params);
    if (!h) return std::unexpected(std::move(h.error()));
    plan.having = std::move(*h);
  }

  auto limit = fold_count(s.limit_count, params, kThisLimit);
  if (!limit) return std::unexpected(std::move(limit.error()));
  // The limit stays optional, so LIMIT 0, which asks for no rows, remains distinct from no LIMIT.
  // For the offset, absent and 0 mean the same and are merged.
  plan.limit = *limit;
  auto offset = fold_count(s.limit_offset, params, kThisOffset);
  if (!offset) return std::unexpected(std::move(offset.error()));
  plan.offset = offset->value_or(0);

  if (s.n_distinct_clause == 1 && empty_node(s.distinct_clause[0]))
    plan.distinct = true;
  else if (s.n_distinct_clause > 0)
    return std::unexpected(unsupported(kDistinctOn));
  return Statement(std::move(plan));
}

// Describes the plan's result as a table definition, with columns in output order. SELECT a,
// count(*) grouped by an int4 column a gives a as int4 and count as int8.
morvalen_pgcatalog::TableDef aggregate_output_def(const Aggregate& plan) {
  morvalen_pgcatalog::TableDef def;
  for (const auto& [name, out] : plan.outputs) {
    morvalen_pgcatalog::Column c;
    c.name = name;
    switch (out.kind) {
      case OutputCol::Kind::Key:
        c.type = plan.group_keys[out.index].type_name;
        break;
      case OutputCol::Kind::AggResult:
        c.type = agg_result_type(plan.items[out.index]);
        break;
      case OutputCol::Kind::Computed: {
        const ColumnExpr& e = plan.exprs[out.index];
        if (const auto* cast = std::get_if<ColumnExpr::Cast>(&e.value))
          c.type = cast->casts.empty() ? "text" : cast->casts.back();
        else if (const auto* sc = std::get_if<ColumnExpr::ScalarCall>(&e.value))
          c.type = sc->result_type;
        else if (const auto* row = std::get_if<ColumnExpr::Row>(&e.value))
          c.type = row->result_type;
        else if (const auto* k = std::get_if<ColumnExpr::Const>(&e.value))
          c.type = k->type;
        else
          c.type = "text";
        break;
      }
    }
    def.columns.push_back(std::move(c));
  }
  return def;
}

}  // namespace morvalen_pgplan
