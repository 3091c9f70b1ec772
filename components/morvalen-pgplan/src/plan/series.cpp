// generate_series values, arguments and plans, and the other function
// sources of FROM.
#include "morvalen_pgplan/series.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "morvalen_pgplan/const_select.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/sample_values.h"
#include "morvalen_pgplan/select_plan.h"
#include "morvalen_pgplan/targets.h"
#include "morvalen_pgplan/where.h"

namespace morvalen_pgplan {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kNoSuchSignature =
    "function generate_series does not exist with that argument list";
constexpr std::string_view kDoubleSignature =
    "function generate_series(integer, double precision) does not exist";
constexpr std::string_view kZeroStep = "step size cannot equal zero";
constexpr std::string_view kBadInteger = "invalid input syntax for type integer: ";
constexpr std::string_view kOver = "generate_series over ";
constexpr std::string_view kThisFromFunction = "this FROM function";
constexpr std::string_view kThisTarget = "this target";
// Compared with the last part of a function's name, so a schema-qualified call matches too. It
// also names an unaliased series in the select list.
constexpr std::string_view kGenerateSeries = "generate_series";
// The type the series column is planned with, in WHERE and expressions.
constexpr std::string_view kSeriesType = "int4";
constexpr std::string_view kDistinctOnComputed = "DISTINCT ON a computed column";
// Casts under which integers keep their order.
constexpr std::array<std::string_view, 6> kOrderKeepingCasts = {"int2",    "int4",   "int8",
                                                                "numeric", "float4", "float8"};
constexpr std::string_view kThisSelectList = "this select list";

// Walks the name list from its end and returns the last string part, so pg_catalog.generate_series
// yields "generate_series". Null when the list is empty or holds no string node; callers pass the
// result through text_of.
const char* last_string(PgQuery__Node* const* items, size_t n) {
  for (size_t i = n; i > 0; --i)
    if (items[i - 1] != nullptr && items[i - 1]->node_case == PG_QUERY__NODE__NODE_STRING)
      return items[i - 1]->string->sval;
  return nullptr;
}

// Parse nodes hold absent names as null pointers. Turning them into empty strings lets callers
// test empty() instead of checking for null each time.
std::string text_of(const char* s) { return s != nullptr ? s : ""; }

Error unsupported(std::string_view what) { return Error::unsupported(std::string(what)); }

}  // namespace

// An entry of the FROM item is either the call itself or a list holding the call among other
// nodes, so both shapes are searched in order. The returned node still belongs to the parse tree.
// Null means that no call was found, and each caller has to handle that.
PgQuery__Node* first_call(const PgQuery__RangeFunction& from) {
  for (size_t i = 0; i < from.n_functions; ++i) {
    PgQuery__Node* f = from.functions[i];
    if (f == nullptr) continue;
    if (f->node_case == PG_QUERY__NODE__NODE_LIST) {
      for (size_t j = 0; j < f->list->n_items; ++j)
        if (f->list->items[j] != nullptr &&
            f->list->items[j]->node_case == PG_QUERY__NODE__NODE_FUNC_CALL)
          return f->list->items[j];
    } else if (f->node_case == PG_QUERY__NODE__NODE_FUNC_CALL) {
      return f;
    }
  }
  return nullptr;
}

namespace {

// One argument: nothing for NULL.
// An integer literal too wide for int4 (the parser keeps its text): it
// reads as int8, as PostgreSQL types it, so wide bounds stay integers.
std::optional<int64_t> wide_integer_literal(const PgQuery__Node* node) {
  if (node == nullptr || node->node_case != PG_QUERY__NODE__NODE_A_CONST) return std::nullopt;
  const PgQuery__AConst& c = *node->a_const;
  if (c.isnull || c.val_case != PG_QUERY__A__CONST__VAL_FVAL || c.fval == nullptr ||
      c.fval->fval == nullptr)
    return std::nullopt;
  // The parser uses this same text form for decimals such as 1.5, so being here does not yet prove
  // that the literal is an integer.
  std::string_view text = c.fval->fval;
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  // Anything but digits after the optional sign, such as the point in 1.5, goes back to the
  // caller, which then folds the node through const_value.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // std::from_chars accepts a leading minus but no plus, so the text is rebuilt with the minus
  // alone. Keeping the sign in the parsed text, rather than negating afterwards, lets the smallest
  // int64 parse, since its magnitude does not fit in int64.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  int64_t out = 0;
  auto r = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
  // A literal beyond int64 is not an error here. 3000000000 comes back as an int64, while
  // 9223372036854775808 overflows and is left to const_value.
  if (r.ec != std::errc() || r.ptr != signed_text.data() + signed_text.size()) return std::nullopt;
  return out;
}

// Two layers carry the result: the outer Result holds an error, the inner optional is empty for
// SQL NULL. A caller must check the first before it reads the second.
Result<std::optional<int64_t>> series_arg(const PgQuery__Node* node,
                                          std::span<const BsonValue> params) {
  // Tried before const_value so that a wide literal is read straight from its digits as an int64,
  // without depending on the type that folding would give it.
  if (auto wide = wide_integer_literal(node)) return std::optional<int64_t>(*wide);
  auto v = const_value(node, params);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::optional<int64_t>();
  if (v->is_int32()) return std::optional<int64_t>(v->as_int32());
  if (v->is_int64()) return std::optional<int64_t>(v->as_int64());
  // Quoted text is read as PostgreSQL reads integer input: surrounding white space is dropped and
  // one sign is allowed, so ' +42 ' gives 42.
  if (v->is_string()) {
    const std::string& text = v->as_string();
    std::string_view t = text;
    const auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    // The plus is removed because std::from_chars rejects it; t keeps the sign for the check
    // below.
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t out = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // For "+-5" the digits left are "-5", which std::from_chars would accept, so the pair of signs
    // is refused explicitly. The empty test has to come first because front() on an empty view is
    // undefined. Comparing r.ptr with the end rejects trailing characters, as in "12abc", and the
    // message quotes the text before trimming.
    if (digits.empty() || (digits.front() == '-' && t.front() == '+') || r.ec != std::errc() ||
        r.ptr != digits.data() + digits.size())
      return std::unexpected(Error::invalid_text(std::string(kBadInteger) + "\"" + text + "\""));
    return std::optional<int64_t>(out);
  }
  // A double gets the undefined-function error with a fixed signature; the remaining types are
  // reported as unsupported together with their inferred type name.
  if (v->is_double())
    return std::unexpected(Error::undefined_function(std::string(kDoubleSignature)));
  return std::unexpected(Error::unsupported(std::string(kOver) + inferred_type(*v)));
}

}  // namespace

// The next value is computed apart from cur_ and checked before it is stored. From 1 to 10 by 4
// the iterator gives 1, 5 and 9; then 13 is past the stop and done_ is set. Overflow also ends the
// series, so one that reaches the limit of int64 stops instead of wrapping round. A negative step
// mirrors the test and ends below the stop.
Series::Iterator& Series::Iterator::operator++() {
  int64_t next = 0;
  if (__builtin_add_overflow(cur_, s_->step, &next) ||
      (s_->step > 0 ? next > s_->stop : next < s_->stop)) {
    done_ = true;
  } else {
    cur_ = next;
  }
  return *this;
}

// Decides emptiness up front, because operator++ checks the values after the first and never the
// first itself. 5 to 1 is empty with step 1 but not with step -1, and equal bounds give one value.
// A zero step counts as empty, since advancing by it would never move past the stop.
Series::Iterator Series::Values::begin() const {
  const bool empty = s->step == 0 || (s->step > 0 ? s->start > s->stop : s->start < s->stop);
  return Iterator(s, empty);
}

// Builds the series from a call's two or three arguments, with a step of 1 when none is given. The
// step is read before the bounds, so when several arguments are bad its error is the one reported.
// The name is left to the callers, which know the alias or the target label.
Result<Series> series_from_args(const PgQuery__FuncCall& call, std::span<const BsonValue> params) {
  if (call.n_args != 2 && call.n_args != 3)
    return std::unexpected(Error::parse(std::string(kNoSuchSignature)));
  std::optional<int64_t> step = 1;
  if (call.n_args == 3) {
    auto s = series_arg(call.args[2], params);
    if (!s) return std::unexpected(s.error());
    // The first test skips a NULL step, which has no value to compare. A zero step is refused here
    // even when one of the bounds is NULL, because the bounds have not been read yet.
    if (*s && **s == 0) return std::unexpected(Error::invalid_parameter(std::string(kZeroStep)));
    step = *s;
  }
  auto start = series_arg(call.args[0], params);
  if (!start) return std::unexpected(start.error());
  auto stop = series_arg(call.args[1], params);
  if (!stop) return std::unexpected(stop.error());
  Series out;
  // One NULL argument is enough to skip the assignment; the Series then keeps its default members
  // and no error is raised.
  if (*start && *stop && step) {
    out.start = **start;
    out.stop = **stop;
    out.step = *step;
  }
  return out;
}

namespace {

// The series of a FROM function item; nothing when it calls no
// generate_series.
Result<std::optional<Series>> series_of(const PgQuery__RangeFunction& from, SeriesParams params) {
  // No call, or a call to another function, is an empty optional and not an error.
  // plan_from_function relies on this to move on to the general function source.
  const PgQuery__Node* call = first_call(from);
  if (call == nullptr) return std::optional<Series>();
  const PgQuery__FuncCall& f = *call->func_call;
  if (text_of(last_string(f.funcname, f.n_funcname)) != kGenerateSeries)
    return std::optional<Series>();
  auto series = series_from_args(f, params);
  if (!series) return std::unexpected(std::move(series.error()));
  // A column alias wins over the table alias: AS g(n) names the series n, while AS g names it g.
  // Without an alias the name that Series starts with stays.
  if (from.alias != nullptr) {
    const char* col = nullptr;
    for (size_t i = 0; i < from.alias->n_colnames && col == nullptr; ++i) {
      const PgQuery__Node* c = from.alias->colnames[i];
      if (c != nullptr && c->node_case == PG_QUERY__NODE__NODE_STRING) col = c->string->sval;
    }
    series->name = text_of(col != nullptr ? col : from.alias->aliasname);
  }
  return std::optional<Series>(std::move(*series));
}

// One output column of a series plan.
struct Output {
  // The label the client sees, and the first thing an ORDER BY or DISTINCT ON name is matched
  // against.
  std::string name;
  // The source field behind the column. A constant has none and repeats its own label here.
  std::string field;
  // Empty when the column is the series value unchanged; otherwise the constant, cast or
  // expression to compute for the row.
  std::optional<ColumnExpr> expr;
};

// Casts of an integer that keep its order: sorting by the cast value is
// sorting by the series value.
bool keeps_order(const ColumnExpr::Cast& cast) {
  // The whole chain must consist of listed types, since one text step is enough to break the
  // order: as text, '10' sorts before '9'. Names are compared exactly, so an array type such as
  // int4[] does not pass.
  for (const std::string& t : cast.casts)
    if (std::find(kOrderKeepingCasts.begin(), kOrderKeepingCasts.end(), t) ==
        kOrderKeepingCasts.end())
      return false;
  return true;
}

// Whether sorting by `out` is sorting by the series value (true) or by a
// constant, which orders nothing (false).
Result<bool> sorts_by_series(const Output& out) {
  // No expression means the plain series column. Expressions other than constants and
  // order-keeping casts are refused, because series_order can emit keys on the series field but
  // not on a computed value.
  if (!out.expr) return true;
  if (out.expr->is<ColumnExpr::Const>()) return false;
  if (const auto* cast = std::get_if<ColumnExpr::Cast>(&out.expr->value);
      cast && keeps_order(*cast))
    return true;
  return std::unexpected(unsupported(clause_text::kOrderByExpression));
}

// ORDER BY over a series: keys on the series field only. A name is an
// output name first, then the series column; a qualifier is ignored.
Result<std::vector<OrderKey>> series_order(const PgQuery__SelectStmt& s, const std::string& name,
                                           std::span<const Output> outputs) {
  // Builds the keys in clause order. Each item is settled in two steps: find what it refers to,
  // then ask whether sorting by that equals sorting by the series.
  std::vector<OrderKey> order;
  for (size_t i = 0; i < s.n_sort_clause; ++i) {
    const PgQuery__Node* item = s.sort_clause[i];
    if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_SORT_BY)
      return std::unexpected(unsupported(clause_text::kThisOrderByItem));
    const PgQuery__SortBy& sort = *item->sort_by;
    const PgQuery__Node* e = sort.node;
    // Holds true for a key on the series, false for a constant to be dropped, or the error of an
    // output that cannot be sorted by.
    Result<bool> keyed = false;
    if (e != nullptr && e->node_case == PG_QUERY__NODE__NODE_A_CONST && !e->a_const->isnull &&
        e->a_const->val_case == PG_QUERY__A__CONST__VAL_IVAL) {
      // An integer literal is a 1-based position in the select list. With two outputs, ORDER BY 2
      // reads outputs[1], while 0 and 3 are errors. The lower bound is tested before the cast to
      // unsigned, where a negative value would turn into a huge one.
      const int64_t k = e->a_const->ival->ival;
      if (k < 1 || static_cast<uint64_t>(k) > outputs.size())
        return std::unexpected(Error::invalid_column_reference(
            "ORDER BY position " + std::to_string(k) + " is not in select list"));
      keyed = sorts_by_series(outputs[k - 1]);
    } else if (e != nullptr && e->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
      const PgQuery__ColumnRef& ref = *e->column_ref;
      const PgQuery__Node* last = ref.n_fields > 0 ? ref.fields[ref.n_fields - 1] : nullptr;
      if (last == nullptr || last->node_case != PG_QUERY__NODE__NODE_STRING)
        return std::unexpected(unsupported(clause_text::kThisOrderByExpression));
      const std::string col = text_of(last->string->sval);
      const auto named = std::find_if(outputs.begin(), outputs.end(),
                                      [&](const Output& o) { return o.name == col; });
      // Output labels match unqualified names alone. In SELECT 7 AS n FROM generate_series(1, 3)
      // AS g(n), ORDER BY n means the constant and yields no key, while ORDER BY g.n means the
      // series column.
      if (ref.n_fields == 1 && named != outputs.end())
        keyed = sorts_by_series(*named);
      else if (col == name)
        keyed = true;
      else
        return std::unexpected(Error::undefined_column(col));
    } else {
      return std::unexpected(unsupported(clause_text::kOrderByExpression));
    }
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    auto dir = sort_direction(sort);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // A constant key is dropped only after its direction has been checked, so a bad direction is
    // still reported. The key uses the series name, not the output label, because the sort works
    // on the source field.
    if (*keyed) order.push_back(OrderKey{name, dir->ascending, dir->nulls_last});
  }
  return order;
}

// The clauses both series plans share: ORDER BY, LIMIT, OFFSET and
// DISTINCT, then the plan itself.
Result<Statement> series_plan(const PgQuery__SelectStmt& s, Series series, BsonDocument filter,
                              std::vector<Output> outputs, const FieldResolver& distinct_on,
                              SeriesParams params) {
  Select plan;
  // Must run before the loop below moves the names and expressions out of outputs.
  auto order = series_order(s, series.name, outputs);
  if (!order) return std::unexpected(std::move(order.error()));
  auto limit = fold_row_count(s.limit_count, params, clause_text::kThisLimit);
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto offset = fold_row_count(s.limit_offset, params, clause_text::kThisOffset);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto distinct = plan_distinct({s.distinct_clause, s.n_distinct_clause}, distinct_on);
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  // Both vectors grow together, so index i in columns and in column_exprs describes the same
  // output. A plain column still pushes an empty expression to keep them aligned.
  for (Output& o : outputs) {
    plan.columns.emplace_back(std::move(o.name), std::move(o.field));
    plan.column_exprs.push_back(std::move(o.expr));
  }
  plan.series = std::move(series);
  plan.filter = std::move(filter);
  plan.order = std::move(*order);
  plan.distinct = std::move(*distinct);
  plan.limit = *limit;
  // A missing OFFSET becomes 0, whereas a missing LIMIT is passed on as fold_row_count returned
  // it.
  plan.offset = offset->value_or(0);
  return Statement(std::move(plan));
}

// The type of a constant output column, chosen by its folded value.
std::string const_type(const BsonValue& v) {
  // Strings, NULL and whatever else is not tested here are typed as text.
  if (v.is_double()) return "float8";
  if (v.is_bool()) return "bool";
  if (v.is_int32()) return "int4";
  if (v.is_int64()) return "int8";
  return "text";
}

// One target over a series: the series column, a constant or a per-row
// expression over the series column.
Result<Output> series_output(const PgQuery__ResTarget& rt, const Series& series,
                             SeriesParams params) {
  const std::string as = text_of(rt.name);
  const PgQuery__Node* v = rt.val;
  // A target without a value stands for the series column itself.
  if (v == nullptr) return Output{as.empty() ? series.name : as, series.name, std::nullopt};
  if (v->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
    // The series' one column, or every column; a qualifier is ignored. Any
    // other name would otherwise read the series under a name no source has.
    const PgQuery__ColumnRef& ref = *v->column_ref;
    const PgQuery__Node* last = ref.n_fields > 0 ? ref.fields[ref.n_fields - 1] : nullptr;
    const bool star = last != nullptr && last->node_case == PG_QUERY__NODE__NODE_A_STAR;
    if (!star) {
      // The name is taken for the error message as well as for the comparison. For g.n it is n, so
      // the last part alone decides.
      const std::string col = text_of(last_string(ref.fields, ref.n_fields));
      if (last == nullptr || last->node_case != PG_QUERY__NODE__NODE_STRING || col != series.name)
        return std::unexpected(Error::undefined_column(col));
    }
    return Output{as.empty() ? series.name : as, series.name, std::nullopt};
  }
  if (v->node_case == PG_QUERY__NODE__NODE_A_CONST) {
    auto value = const_value(v, params);
    if (!value) return std::unexpected(std::move(value.error()));
    // The constant's label also fills the field slot, because no series field stands behind it.
    std::string name = as.empty() ? std::string(kUnnamedColumn) : as;
    std::string type = const_type(*value);
    return Output{name, name, ColumnExpr(ColumnExpr::Const{std::move(type), std::move(*value)})};
  }
  // Lets the expression refer to the series by its name, read the field of the same name and treat
  // it as int4.
  const ColumnExpr::Binding binding{series.name, series.name, std::string(kSeriesType)};
  // The sample row must agree with the int4 type in the binding. A start of 3 is used as it is; a
  // start of 3000000000 does not fit in int32, so 0 takes its place. The series itself is not
  // changed by this.
  const bool fits = series.start >= std::numeric_limits<int32_t>::min() &&
                    series.start <= std::numeric_limits<int32_t>::max();
  BsonDocument sample;
  sample.set(series.name, BsonValue(fits ? static_cast<int32_t>(series.start) : 0));
  auto expr = row_column_expr(*v, {&binding, 1}, params, sample);
  if (!expr) return std::unexpected(std::move(expr.error()));
  return Output{as.empty() ? expression_column_name(*v) : as, series.name, std::move(*expr)};
}

// A filter whose expression is the constant false matches no document, which is how a WHERE clause
// already known to fail is put into a plan.
BsonDocument no_rows() { return BsonDocument{{"$expr", BsonValue(false)}}; }

}  // namespace

// A FROM item that is not a function gives an empty optional, the same answer as a function other
// than generate_series.
Result<std::optional<Series>> series_from_clause(const PgQuery__Node& item, SeriesParams params) {
  if (item.node_case != PG_QUERY__NODE__NODE_RANGE_FUNCTION) return std::optional<Series>();
  return series_of(*item.range_function, params);
}

// Recognises generate_series as a select-list target, bare or under casts. It recurses to the call
// first and records each cast on the way back, so casts are listed innermost first:
// generate_series(1, 3)::int8::text gives int8, then text. The result points into the parse tree
// and must not outlive it.
std::optional<SeriesTargetCall> series_target_call(const PgQuery__Node* node) {
  if (node == nullptr) return std::nullopt;
  if (node->node_case == PG_QUERY__NODE__NODE_FUNC_CALL) {
    const PgQuery__FuncCall& f = *node->func_call;
    if (text_of(last_string(f.funcname, f.n_funcname)) != kGenerateSeries) return std::nullopt;
    return SeriesTargetCall{&f, {}};
  }
  if (node->node_case != PG_QUERY__NODE__NODE_TYPE_CAST) return std::nullopt;
  const PgQuery__TypeCast& cast = *node->type_cast;
  if (cast.type_name == nullptr || cast.arg == nullptr) return std::nullopt;
  auto inner = series_target_call(cast.arg);
  if (!inner) return std::nullopt;
  std::string type = type_name({cast.type_name->names, cast.type_name->n_names});
  // One pair of brackets marks an array, however many dimensions were declared.
  if (cast.type_name->n_array_bounds > 0) type += "[]";
  // The two pushes belong together: casts and typmods are parallel lists, and plan_select_srf
  // copies both into one Cast.
  inner->casts.push_back(std::move(type));
  inner->typmods.push_back(declared_typmod(*cast.type_name));
  return inner;
}

Result<BsonDocument> series_where(const PgQuery__Node* clause, const std::string& name,
                                  SeriesParams params) {
  // No clause gives an empty filter, which matches all rows. The constant case below uses the same
  // form when the condition holds.
  if (clause == nullptr) return BsonDocument();
  // A bare constant or parameter refers to no column, so it is decided now and becomes either an
  // empty filter or no_rows().
  if (clause->node_case == PG_QUERY__NODE__NODE_A_CONST ||
      clause->node_case == PG_QUERY__NODE__NODE_PARAM_REF) {
    auto holds = constant_where(clause, params);
    if (!holds) return std::unexpected(std::move(holds.error()));
    return *holds ? BsonDocument() : no_rows();
  }
  // lower_where resolves names against a table definition. A one-column table is made up here so
  // that the series name is the sole column it can find, typed as int4.
  morvalen_pgcatalog::TableDef table;
  table.table = std::string(kGenerateSeries);
  morvalen_pgcatalog::Column column;
  column.name = name;
  column.type = std::string(kSeriesType);
  table.columns.push_back(std::move(column));
  return lower_where(clause, table, params);
}

Result<Statement> plan_series_select(const PgQuery__SelectStmt& s, Series series,
                                     SeriesParams params) {
  auto filter = series_where(s.where_clause, series.name, params);
  if (!filter) return std::unexpected(std::move(filter.error()));
  std::vector<Output> outputs;
  for (size_t i = 0; i < s.n_target_list; ++i) {
    const PgQuery__Node* t = s.target_list[i];
    // Entries that are not targets are skipped, so positions in outputs count the real targets.
    if (t == nullptr || t->node_case != PG_QUERY__NODE__NODE_RES_TARGET) continue;
    auto out = series_output(*t->res_target, series, params);
    if (!out) return std::unexpected(std::move(out.error()));
    outputs.push_back(std::move(*out));
  }
  if (outputs.empty()) outputs.push_back(Output{series.name, series.name, std::nullopt});
  // DISTINCT ON names an output (its source field) or the series column.
  // A computed output keyed by the series field would keep rows whose
  // values repeat, so it is refused.
  struct Named {
    // Copies of what the resolver needs. The outputs are moved into series_plan before the
    // resolver runs, so it could not read them there.
    std::string name, field;
    bool computed;
  };
  std::vector<Named> named;
  for (const Output& o : outputs)
    named.push_back({o.name, o.field, o.expr && !o.expr->is<ColumnExpr::Const>()});
  // A FieldResolver can answer with a field or with nothing, but not with an error. The refusal is
  // stored here and raised once series_plan has returned.
  std::optional<Error> refused;
  // series_name is captured as a copy because series is moved in the same call that uses the
  // resolver. Outputs are searched before the series column, so a label hides a series of the same
  // name.
  const FieldResolver resolve =
      [&, series_name = series.name](std::string_view c) -> std::optional<std::string> {
    for (const Named& o : named) {
      if (o.name != c) continue;
      if (o.computed && !refused) refused = unsupported(kDistinctOnComputed);
      return o.field;
    }
    if (c == series_name) return series_name;
    return std::nullopt;
  };
  auto plan =
      series_plan(s, std::move(series), std::move(*filter), std::move(outputs), resolve, params);
  // An error from series_plan takes precedence. A refusal matters only when the plan would
  // otherwise have succeeded.
  if (plan && refused) return std::unexpected(std::move(*refused));
  return plan;
}

// Plans a select-list generate_series without FROM as a series with a single output. The target
// label, or the function name when there is none, serves both as the series field and as the
// output name.
Result<Statement> plan_select_srf(const PgQuery__SelectStmt& s, const PgQuery__ResTarget& target,
                                  const SeriesTargetCall& call, SeriesParams params) {
  auto series = series_from_args(*call.call, params);
  if (!series) return std::unexpected(std::move(series.error()));
  series->name = text_of(target.name);
  if (series->name.empty()) series->name = std::string(kGenerateSeries);
  // Without FROM nothing is in scope for WHERE, not even the output's
  // name: the clause is constant or an error.
  BsonDocument filter;
  if (s.where_clause != nullptr) {
    auto holds = constant_where(s.where_clause, params);
    if (!holds) return std::unexpected(std::move(holds.error()));
    // A condition that holds leaves the filter empty, so all values pass.
    if (!*holds) filter = no_rows();
  }
  std::optional<ColumnExpr> expr;
  if (!call.casts.empty()) {
    // A negative typmod means that no modifier was given. If one cast in the chain has a modifier
    // the whole list is kept, negatives included, so that each position still matches its cast.
    std::vector<int32_t> typmods = call.typmods;
    // A chain without a modifier carries none, as a column's chain does.
    if (std::ranges::all_of(typmods, [](int32_t m) { return m < 0; })) typmods.clear();
    expr = ColumnExpr(ColumnExpr::Cast{call.casts, std::nullopt, std::move(typmods)});
  }
  std::vector<Output> outputs;
  // The name is copied before the next statement moves the series away.
  outputs.push_back(Output{series->name, series->name, std::move(expr)});
  const FieldResolver nothing = [](std::string_view) { return std::optional<std::string>(); };
  return series_plan(s, std::move(*series), std::move(filter), std::move(outputs), nothing, params);
}

// Tries the series reading first. An error from a generate_series call is returned at once and
// does not fall through to the general function source.
Result<Statement> plan_from_function(const PgQuery__SelectStmt& s,
                                     const PgQuery__RangeFunction& from, SeriesParams params) {
  auto series = series_of(from, params);
  if (!series) return std::unexpected(std::move(series.error()));
  if (*series) return plan_series_select(s, std::move(**series), params);
  return plan_function_source_select(s, from, params);
}

// Plans a function in FROM as two constant SELECTs: one for the call alone, whose first column
// becomes the source value, and one for the targets that do not read it, together with WHERE. The
// two are then merged in select-list order.
Result<Statement> plan_function_source_select(const PgQuery__SelectStmt& s,
                                              const PgQuery__RangeFunction& from,
                                              std::span<const BsonValue> params) {
  PgQuery__Node* call = first_call(from);
  if (call == nullptr) return std::unexpected(Error::unsupported(std::string(kThisFromFunction)));
  const std::string fn =
      text_of(last_string(call->func_call->funcname, call->func_call->n_funcname));
  // Without an alias both names are the function's. AS t makes both t, and AS t(c) makes the
  // relation t and the column c.
  std::string column = fn;
  std::string relation = fn;
  if (from.alias != nullptr) {
    relation = text_of(from.alias->aliasname);
    const char* col = nullptr;
    for (size_t i = 0; i < from.alias->n_colnames && col == nullptr; ++i) {
      const PgQuery__Node* c = from.alias->colnames[i];
      if (c != nullptr && c->node_case == PG_QUERY__NODE__NODE_STRING) col = c->string->sval;
    }
    column = col != nullptr ? col : relation;
  }
  // The call alone, as SELECT <call> AS <column>.
  PgQuery__ResTarget rt = PG_QUERY__RES_TARGET__INIT;
  // The nodes built here borrow column, call and each other by pointer and live on the stack, so
  // they have to stay in scope until plan_select_constant returns.
  rt.name = column.empty() ? nullptr : column.data();
  rt.val = call;
  PgQuery__Node rt_node = PG_QUERY__NODE__INIT;
  rt_node.node_case = PG_QUERY__NODE__NODE_RES_TARGET;
  rt_node.res_target = &rt;
  PgQuery__Node* one[] = {&rt_node};
  PgQuery__SelectStmt alone = PG_QUERY__SELECT_STMT__INIT;
  alone.n_target_list = 1;
  alone.target_list = one;
  // The initialiser leaves these enums at their undefined value, so the values of a plain SELECT
  // are set by hand.
  alone.limit_option = PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_DEFAULT;
  alone.op = PG_QUERY__SET_OPERATION__SETOP_NONE;
  auto source_plan = plan_select_constant(alone, params);
  if (!source_plan) return std::unexpected(source_plan.error());
  const auto* source = std::get_if<ConstSelect>(&source_plan->value);
  if (source == nullptr || source->columns.empty())
    return std::unexpected(Error::unsupported(std::string(kThisFromFunction)));
  // A reference into source_plan, which must therefore stay alive until the merged result is
  // built.
  const ConstColumn& fcol = source->columns[0];

  // Which targets name the function's column; the others are planned as
  // a constant SELECT of their own, with the WHERE clause.
  std::vector<bool> is_source;
  std::vector<PgQuery__Node*> others;
  for (size_t i = 0; i < s.n_target_list; ++i) {
    PgQuery__Node* t = s.target_list[i];
    // An unexpected entry is an error here rather than skipped, because is_source must keep the
    // same indexes as the target list for the merge below.
    if (t == nullptr || t->node_case != PG_QUERY__NODE__NODE_RES_TARGET)
      return std::unexpected(Error::unsupported(std::string(kThisTarget)));
    const PgQuery__Node* v = t->res_target->val;
    bool mine = false;
    if (v != nullptr && v->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
      const PgQuery__ColumnRef& ref = *v->column_ref;
      auto part = [&](size_t k) -> std::optional<std::string> {
        if (ref.fields[k]->node_case == PG_QUERY__NODE__NODE_STRING)
          return text_of(ref.fields[k]->string->sval);
        return std::nullopt;
      };
      auto star = [&](size_t k) { return ref.fields[k]->node_case == PG_QUERY__NODE__NODE_A_STAR; };
      const std::string last = text_of(last_string(ref.fields, ref.n_fields));
      // An unqualified name can belong to the function's column alone, so a different name is
      // reported here instead of being passed on to the constant planner.
      if (ref.n_fields == 1) {
        if (star(0) || part(0) == column)
          mine = true;
        else
          return std::unexpected(Error::undefined_column(last));
      } else if (ref.n_fields == 2 && part(0) == relation) {
        if (star(1) || part(1) == column)
          mine = true;
        else
          return std::unexpected(Error::undefined_column(last));
      }
    }
    // One flag is stored per target, while others receives just the targets planned separately.
    // The merge depends on both keeping select-list order.
    is_source.push_back(mine);
    if (!mine) others.push_back(t);
  }
  PgQuery__SelectStmt rest = PG_QUERY__SELECT_STMT__INIT;
  rest.n_target_list = others.size();
  rest.target_list = others.data();
  // WHERE goes with this SELECT, whose plan supplies where_holds for the result. It is therefore
  // planned even when no targets are left over.
  rest.where_clause = s.where_clause;
  rest.limit_option = PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_DEFAULT;
  rest.op = PG_QUERY__SET_OPERATION__SETOP_NONE;
  auto rest_plan = plan_select_constant(rest, params);
  if (!rest_plan) return std::unexpected(rest_plan.error());
  const auto* other = std::get_if<ConstSelect>(&rest_plan->value);
  if (other == nullptr) return std::unexpected(Error::unsupported(std::string(kThisSelectList)));

  ConstSelect out;
  size_t next = 0;
  // next advances only when a planned constant is taken. For SELECT 1, f, 2 over function f the
  // flags are false, true, false: the constants fill the first and third places from columns 0 and
  // 1, and the source value goes between them.
  for (size_t i = 0; i < is_source.size(); ++i) {
    if (is_source[i]) {
      const char* name = s.target_list[i]->res_target->name;
      out.columns.push_back(ConstColumn{name != nullptr && *name ? name : column,
                                        ConstCol::of(ConstCol::Kind::SourceValue), fcol.type,
                                        fcol.typmod});
    } else {
      // Guards the index in case the constant plan returned fewer columns than the targets handed
      // to it.
      if (next >= other->columns.size())
        return std::unexpected(Error::unsupported(std::string(kThisSelectList)));
      out.columns.push_back(other->columns[next++]);
    }
  }
  // The function's value is stored once; the SourceValue columns above refer to it instead of
  // repeating the call.
  out.source = fcol.col;
  out.where_holds = other->where_holds;
  return Statement(std::move(out));
}

}  // namespace morvalen_pgplan
