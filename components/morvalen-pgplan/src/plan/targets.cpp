// Target lists over one table, general per-row expressions and default
// output-column names.
#include "morvalen_pgplan/targets.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "eval/expr_depth.h"
#include "morvalen_pgplan/cast_chain.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/range_fold.h"
#include "morvalen_pgplan/row_fields.h"
#include "morvalen_pgplan/sample_values.h"
#include "morvalen_pgplan/scalar.h"
#include "morvalen_pgplan/static_type.h"
#include "parse/node_copy.h"

namespace morvalen_pgplan {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::TableDef;

namespace {

// Tells whether the column's type is a range or a multirange. A name the table does not have gives
// false, and the caller's own column lookup reports it.
bool is_range_column(const TableDef& table, std::string_view column) {
  for (const morvalen_pgcatalog::Column& c : table.columns) {
    if (c.name == column)
      return range::range_element(c.type).has_value() ||
             range::multirange_member(c.type).has_value();
  }
  return false;
}

constexpr std::string_view kEmptyTarget = "an empty target";
constexpr std::string_view kThisTarget = "this target";
constexpr std::string_view kThisColumn = "this column";
constexpr std::string_view kTooManyColumns = "this many columns";
constexpr std::string_view kRegexpReplace = "regexp_replace";

// The text of a String node, or null for a missing node and for other kinds, such as the star of a
// column reference.
const char* string_text(const PgQuery__Node* n) {
  if (n == nullptr || n->node_case != PG_QUERY__NODE__NODE_STRING) return nullptr;
  return n->string->sval;
}

// The last part of a qualified name: pg_catalog.lower gives "lower". The parts before it are
// ignored.
const char* last_string(PgQuery__Node* const* items, size_t n) {
  return n == 0 ? nullptr : string_text(items[n - 1]);
}

// The column name of a reference ending in a String, else null.
const char* column_name(const PgQuery__ColumnRef& ref) {
  return last_string(ref.fields, ref.n_fields);
}

const char* function_name(const PgQuery__FuncCall& call) {
  return last_string(call.funcname, call.n_funcname);
}

// Gives the stored field behind a column, or the undefined-column error for a name the table does
// not have.
Result<std::string> field_or_undefined(const TableDef& table, std::string_view column) {
  if (std::optional<std::string> field = table.field_of(column)) return std::move(*field);
  return std::unexpected(Error::undefined_column(std::string(column)));
}

// The placeholder source field of a computed column.
std::string placeholder_field(const TableDef& table, const std::string& name) {
  // A computed column still needs a field name beside its output name, and the first column's
  // field serves. A table without columns leaves only the output name to use.
  if (table.columns.empty()) return name;
  return table.field_of(table.columns.front().name).value_or(table.columns.front().name);
}

// The type name of a folded constant, by the kind of its value. Null and every kind not tested
// here count as text.
std::string const_type(const BsonValue& v) {
  if (v.is_double()) return "float8";
  if (v.is_bool()) return "bool";
  if (v.is_int32()) return "int4";
  if (v.is_int64()) return "int8";
  return "text";
}

// Walks the expression kinds a per-row expression looks into, calling
// `visit` on every node it reaches, parents first. Subqueries and other
// kinds are not entered: their references belong to them.
template <typename Visit>
Result<void> walk_row_expr(PgQuery__Node* n, Visit& visit) {
  // Absent parts, such as the operand or the ELSE of a CASE, come here as null and count as
  // walked.
  if (n == nullptr) return {};
  // Held while the children are walked, so that a deeply nested expression ends in an error and
  // not in an exhausted stack.
  expr_depth::Level level;
  if (!level.ok()) return std::unexpected(Error::parse(std::string(kStackDepthExceeded)));
  // The visitor runs before the switch reads the node's kind, and may change the node. A column
  // reference that ColumnToParam has turned into a parameter thus falls to the default case. An
  // error from the visitor ends the whole walk.
  if (auto r = visit(*n); !r) return r;
  auto list = [&](PgQuery__Node** items, size_t count) -> Result<void> {
    for (size_t i = 0; i < count; ++i)
      if (auto r = walk_row_expr(items[i], visit); !r) return r;
    return {};
  };
  switch (n->node_case) {
    case PG_QUERY__NODE__NODE_BOOL_EXPR:
      return list(n->bool_expr->args, n->bool_expr->n_args);
    case PG_QUERY__NODE__NODE_CASE_EXPR: {
      PgQuery__CaseExpr& c = *n->case_expr;
      if (auto r = walk_row_expr(c.arg, visit); !r) return r;
      for (size_t i = 0; i < c.n_args; ++i) {
        PgQuery__Node* w = c.args[i];
        if (w == nullptr || w->node_case != PG_QUERY__NODE__NODE_CASE_WHEN) continue;
        if (auto r = walk_row_expr(w->case_when->expr, visit); !r) return r;
        if (auto r = walk_row_expr(w->case_when->result, visit); !r) return r;
      }
      return walk_row_expr(c.defresult, visit);
    }
    case PG_QUERY__NODE__NODE_ROW_EXPR:
      return list(n->row_expr->args, n->row_expr->n_args);
    case PG_QUERY__NODE__NODE_COALESCE_EXPR:
      return list(n->coalesce_expr->args, n->coalesce_expr->n_args);
    case PG_QUERY__NODE__NODE_MIN_MAX_EXPR:
      return list(n->min_max_expr->args, n->min_max_expr->n_args);
    case PG_QUERY__NODE__NODE_NULL_TEST:
      return walk_row_expr(n->null_test->arg, visit);
    case PG_QUERY__NODE__NODE_A_EXPR:
      // A prefix operator, as in -a, has no left operand; the null is walked as nothing.
      if (auto r = walk_row_expr(n->a_expr->lexpr, visit); !r) return r;
      return walk_row_expr(n->a_expr->rexpr, visit);
    case PG_QUERY__NODE__NODE_TYPE_CAST:
      return walk_row_expr(n->type_cast->arg, visit);
    case PG_QUERY__NODE__NODE_FUNC_CALL:
      return list(n->func_call->args, n->func_call->n_args);
    case PG_QUERY__NODE__NODE_A_INDIRECTION:
      return walk_row_expr(n->a_indirection->arg, visit);
    case PG_QUERY__NODE__NODE_A_ARRAY_EXPR:
      return list(n->a_array_expr->elements, n->a_array_expr->n_elements);
    default:
      return {};
  }
}

// Turns a column reference into the parameter of its binding, in place.
class ColumnToParam {
 public:
  ColumnToParam(std::span<const ColumnExpr::Binding> bindings, size_t params)
      : bindings_(bindings), params_(params) {}

  // Binding i becomes parameter params + i + 1, after the statement's own parameters: with two of
  // those, the second binding (i = 1) becomes $4. Nodes that are not column references stay as
  // they are.
  Result<void> operator()(PgQuery__Node& n) {
    if (n.node_case != PG_QUERY__NODE__NODE_COLUMN_REF) return {};
    PgQuery__ColumnRef* ref = n.column_ref;
    const char* name = column_name(*ref);
    // A reference that ends in a star names no single column and cannot become one parameter.
    if (name == nullptr) return std::unexpected(Error::unsupported(std::string(kThisColumn)));
    for (size_t i = 0; i < bindings_.size(); ++i) {
      // Only the last part of the reference is compared, so t.a and a both match the binding of a.
      // The first binding of that name wins.
      if (bindings_[i].column != name) continue;
      const uint64_t number = uint64_t{params_} + i + 1;
      // The parameter node holds an int32. The sum is made in 64 bits, so the test sees the true
      // number before it is narrowed.
      if (number > uint64_t{std::numeric_limits<int32_t>::max()})
        return std::unexpected(Error::unsupported(std::string(kTooManyColumns)));
      auto* param = static_cast<PgQuery__ParamRef*>(std::malloc(sizeof(PgQuery__ParamRef)));
      if (param == nullptr) std::abort();
      pg_query__param_ref__init(param);
      param->number = static_cast<int32_t>(number);
      // Copied now, as the reference is freed just below.
      param->location = ref->location;
      // The copy's parts are malloc'ed, as protobuf-c's default allocator
      // does, and freed alike.
      free_message(&ref->base);
      // The node keeps its content in a union, so the kind and the pointer change together. The
      // old reference must be freed before this: storing the parameter overwrites the only pointer
      // to it.
      n.node_case = PG_QUERY__NODE__NODE_PARAM_REF;
      n.param_ref = param;
      return {};
    }
    return std::unexpected(Error::undefined_column(name));
  }

 private:
  std::span<const ColumnExpr::Binding> bindings_;
  size_t params_;
};

// Whether expression_column_name names a cast's argument by itself.
bool names_itself(const PgQuery__Node& n) {
  // Has to agree with expression_column_name: a kind listed here gives its own name to the cast
  // around it, and any other leaves the cast to be named by its type. So nullif(a, b)::text is
  // called "nullif".
  switch (n.node_case) {
    case PG_QUERY__NODE__NODE_ROW_EXPR:
    case PG_QUERY__NODE__NODE_COALESCE_EXPR:
    case PG_QUERY__NODE__NODE_MIN_MAX_EXPR:
    case PG_QUERY__NODE__NODE_COLUMN_REF:
    case PG_QUERY__NODE__NODE_FUNC_CALL:
    case PG_QUERY__NODE__NODE_A_ARRAY_EXPR:
      return true;
    case PG_QUERY__NODE__NODE_A_EXPR:
      return n.a_expr->kind == PG_QUERY__A__EXPR__KIND__AEXPR_NULLIF;
    case PG_QUERY__NODE__NODE_A_INDIRECTION:
      // A field selection such as (r).f has a name of its own; an indirection that ends in a
      // subscript does not count.
      return last_string(n.a_indirection->indirection, n.a_indirection->n_indirection) != nullptr;
    default:
      return false;
  }
}

}  // namespace

// Owns a deep copy of the node and frees it on destruction, so a planner function can rewrite the
// tree and return early without touching the caller's parse tree.
NodeCopy::NodeCopy(const PgQuery__Node& node) : node_(copy_node(node)) {}

NodeCopy::~NodeCopy() { free_node(node_); }

// Works in place and stops at the first error, which may leave some references already rewritten.
// Callers that need the original tree pass a copy, as row_column_expr does.
Result<void> rewrite_column_refs(PgQuery__Node& node, std::span<const ColumnExpr::Binding> bindings,
                                 size_t params) {
  ColumnToParam rewrite(bindings, params);
  return walk_row_expr(&node, rewrite);
}

// One binding per column, in table order: name, stored field and type. That order sets the
// parameter numbers that rewrite_column_refs hands out, so the same list must be used when the
// expression is evaluated.
std::vector<ColumnExpr::Binding> table_bindings(const TableDef& table) {
  std::vector<ColumnExpr::Binding> out;
  out.reserve(table.columns.size());
  for (const morvalen_pgcatalog::Column& c : table.columns)
    out.push_back({c.name, table.field_of(c.name).value_or(c.name), c.type});
  return out;
}

// Builds a row with a sample value for each column's type, for the dry run in row_column_expr. The
// keys are the stored fields, with the same fallback to the column name as in table_bindings, so
// that the bindings find their values.
BsonDocument sample_row(const TableDef& table) {
  BsonDocument row;
  for (const morvalen_pgcatalog::Column& c : table.columns)
    row.set(table.field_of(c.name).value_or(c.name), sample_value_for_type(c.type));
  return row;
}

Result<ColumnExpr> row_column_expr(const PgQuery__Node& node,
                                   std::span<const ColumnExpr::Binding> bindings, PlanParams params,
                                   const BsonDocument& sample) {
  // The rewrite changes the tree in place, so it works on a copy. If it fails, the copy is freed
  // on return.
  NodeCopy copy(node);
  if (auto r = rewrite_column_refs(*copy, bindings, params.size()); !r)
    return std::unexpected(std::move(r.error()));
  // The expression is built first without a result type, because the dry run below needs a whole
  // expression to evaluate. The copied node passes into the NodeBox without a second copy.
  ColumnExpr expr(ColumnExpr::Row{{bindings.begin(), bindings.end()},
                                  {params.begin(), params.end()},
                                  {},
                                  NodeBox::adopt(copy.release())});
  // A failing dry run only leaves the type to the node's shape.
  Result<BsonValue> sample_result = apply_row_expr(expr, sample);
  const BsonValue result = sample_result ? std::move(*sample_result) : BsonValue();
  auto& row = std::get<ColumnExpr::Row>(expr.value);
  {
    // The scope must be alive while static_type runs. It gets the same parameter count and
    // bindings as the rewrite, since the tree now holds parameter numbers in place of column
    // names.
    RowFieldsScope scope(params.size(), bindings);
    row.result_type = static_type(row.node.get(), result);
  }
  return expr;
}

// Picks the output name of an expression without an alias, calling itself for the argument of an
// indirection or a cast. A kind without a name of its own gets kUnnamedColumn.
std::string expression_column_name(const PgQuery__Node& node) {
  switch (node.node_case) {
    case PG_QUERY__NODE__NODE_A_INDIRECTION: {
      const PgQuery__AIndirection& ind = *node.a_indirection;
      if (const char* s = last_string(ind.indirection, ind.n_indirection)) return s;
      // An indirection that ends in a subscript takes the name of what it is applied to: a[1] is
      // called "a".
      return ind.arg != nullptr ? expression_column_name(*ind.arg) : std::string(kUnnamedColumn);
    }
    case PG_QUERY__NODE__NODE_COLUMN_REF:
      if (const char* s = column_name(*node.column_ref)) return s;
      break;
    case PG_QUERY__NODE__NODE_FUNC_CALL:
      if (const char* s = function_name(*node.func_call)) return s;
      break;
    case PG_QUERY__NODE__NODE_ROW_EXPR:
      return "row";
    case PG_QUERY__NODE__NODE_COALESCE_EXPR:
      return "coalesce";
    case PG_QUERY__NODE__NODE_MIN_MAX_EXPR:
      if (node.min_max_expr->op == PG_QUERY__MIN_MAX_OP__IS_GREATEST) return "greatest";
      if (node.min_max_expr->op == PG_QUERY__MIN_MAX_OP__IS_LEAST) return "least";
      break;
    case PG_QUERY__NODE__NODE_A_ARRAY_EXPR:
      return "array";
    case PG_QUERY__NODE__NODE_A_EXPR:
      if (node.a_expr->kind == PG_QUERY__A__EXPR__KIND__AEXPR_NULLIF) return "nullif";
      break;
    case PG_QUERY__NODE__NODE_TYPE_CAST: {
      const PgQuery__Node* inner = node.type_cast->arg;
      // Skips casts applied to casts, so a::text::int4 is still called "a". Where the innermost
      // argument has no name, the type of the outermost cast is used.
      while (inner != nullptr && inner->node_case == PG_QUERY__NODE__NODE_TYPE_CAST)
        inner = inner->type_cast->arg;
      if (inner != nullptr && names_itself(*inner)) return expression_column_name(*inner);
      const PgQuery__TypeName* t = node.type_cast->type_name;
      if (t != nullptr && t->n_names > 0 && t->names[t->n_names - 1] != nullptr)
        if (auto name = type_name_of_node(*t->names[t->n_names - 1])) return std::move(*name);
      break;
    }
    default:
      break;
  }
  return std::string(kUnnamedColumn);
}

// Whether the per-row evaluator knows a function of this name: a scalar
// function, a range constructor or accessor, or one of the few it folds
// itself. Any other call fails on each row it meets.
bool evaluated_per_row(const PgQuery__FuncCall& call, std::string_view name) {
  static constexpr std::string_view kFolded[] = {"pg_typeof", "to_regtype", "regexp_replace"};
  // These names are matched exactly, by the last part alone, while the range constructor test at
  // the end gets the whole qualified name.
  if (std::find(std::begin(kFolded), std::end(kFolded), name) != std::end(kFolded)) return true;
  if (scalar::is_scalar(name) || is_range_accessor_name(name)) return true;
  return range_constructor_type({call.funcname, call.n_funcname}).has_value();
}

// Describes the first call found that cannot be evaluated row by row, or gives nothing when there
// is none. The texts are phrases for the caller to build a message on: lower(DISTINCT a) gives
// "DISTINCT in lower(), which does not aggregate,".
std::optional<std::string> per_row_aggregate(const PgQuery__Node& node) {
  // Aggregates of PostgreSQL that are not computed here.
  static constexpr std::string_view kOtherAggregates[] = {"every",           "stddev",
                                                          "stddev_pop",      "stddev_samp",
                                                          "variance",        "var_pop",
                                                          "var_samp",        "bit_and",
                                                          "bit_or",          "bit_xor",
                                                          "json_agg",        "jsonb_agg",
                                                          "json_object_agg", "jsonb_object_agg",
                                                          "xmlagg",          "corr",
                                                          "covar_pop",       "covar_samp",
                                                          "regr_avgx",       "regr_avgy",
                                                          "regr_count",      "regr_intercept",
                                                          "regr_r2",         "regr_slope",
                                                          "regr_sxx",        "regr_sxy",
                                                          "regr_syy",        "percentile_cont",
                                                          "percentile_disc", "mode",
                                                          "range_agg",       "range_intersect_agg"};
  std::optional<std::string> found;
  auto visit = [&](PgQuery__Node& n) -> Result<void> {
    // After a find the walk goes on, but the visitor does nothing more. Parents come first, so of
    // two nested calls the outer one is reported.
    if (found || n.node_case != PG_QUERY__NODE__NODE_FUNC_CALL) return {};
    const PgQuery__FuncCall& call = *n.func_call;
    const char* name = function_name(call);
    if (name == nullptr) return {};
    const std::string_view f = name;
    if (std::find(std::begin(kOtherAggregates), std::end(kOtherAggregates), f) !=
            std::end(kOtherAggregates) ||
        !evaluated_per_row(call, f))
      found = "function " + std::string(f) + "()";
    else if (call.agg_filter != nullptr)
      found = "FILTER on " + std::string(f) + "(), which does not aggregate,";
    else if (call.agg_distinct)
      found = "DISTINCT in " + std::string(f) + "(), which does not aggregate,";
    else if (call.n_agg_order > 0)
      found = "ORDER BY in " + std::string(f) + "(), which does not aggregate,";
    return {};
  };
  // The walk only reads; a tree too deep to walk is refused elsewhere.
  (void)walk_row_expr(const_cast<PgQuery__Node*>(&node), visit);
  return found;
}

// Tells whether the first column reference met ends in a name. An expression without references
// gives false, and so does one whose first reference ends in a star.
bool refers_to_columns(const PgQuery__Node& node) {
  bool named = false;
  auto visit = [&](PgQuery__Node& n) -> Result<void> {
    if (n.node_case != PG_QUERY__NODE__NODE_COLUMN_REF) return {};
    named = column_name(*n.column_ref) != nullptr;
    // The first reference decides, as it ends a rewrite with no bindings.
    return std::unexpected(Error::unsupported(std::string(kThisColumn)));
  };
  // The walk only reads.
  (void)walk_row_expr(const_cast<PgQuery__Node*>(&node), visit);
  return named;
}

// Compares the last part of each call's name with the given ones exactly, so the caller passes
// them in the case the parser gives.
bool calls_function(const PgQuery__Node& node, std::span<const std::string_view> names) {
  bool found = false;
  auto visit = [&](PgQuery__Node& n) -> Result<void> {
    if (n.node_case != PG_QUERY__NODE__NODE_FUNC_CALL) return {};
    if (const char* name = function_name(*n.func_call))
      for (std::string_view f : names)
        if (f == name) found = true;
    return {};
  };
  // The walk only reads; a tree too deep to walk answers no.
  (void)walk_row_expr(const_cast<PgQuery__Node*>(&node), visit);
  return found;
}

std::optional<std::pair<std::string, std::string>> qualified_col(const PgQuery__Node& node) {
  if (node.node_case != PG_QUERY__NODE__NODE_COLUMN_REF) return std::nullopt;
  const PgQuery__ColumnRef& ref = *node.column_ref;
  // Takes exactly table and column: t.a gives the pair (t, a), while a, s.t.a and t.* give
  // nothing.
  if (ref.n_fields != 2) return std::nullopt;
  const char* first = string_text(ref.fields[0]);
  const char* second = string_text(ref.fields[1]);
  if (first == nullptr || second == nullptr) return std::nullopt;
  return std::pair<std::string, std::string>(first, second);
}

// Recognizes a call with one column reference among otherwise constant arguments. The column's
// place is kept by an empty entry: for replace(a, 'x', 'y') the column is a and the arguments are
// an empty entry, 'x' and 'y'.
std::optional<SingleColumnCall> single_column_call(std::span<PgQuery__Node* const> args,
                                                   PlanParams params) {
  if (args.empty()) return std::nullopt;
  SingleColumnCall out;
  bool found = false;
  for (const PgQuery__Node* arg : args) {
    if (arg != nullptr && arg->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
      // A second reference, even to the same column, does not fit this form.
      if (found) return std::nullopt;
      const char* name = column_name(*arg->column_ref);
      if (name == nullptr) return std::nullopt;
      out.column = name;
      out.args.emplace_back();
      found = true;
      continue;
    }
    Result<BsonValue> v = const_value(arg, params);
    // An argument that is not constant is no error here: the caller falls back to a general row
    // expression.
    if (!v) return std::nullopt;
    out.args.emplace_back(std::move(*v));
  }
  // A call over constants alone has no column to read and is left to the general path too.
  if (!found) return std::nullopt;
  return out;
}

// Tries the simple forms first: a plain column, a chain of casts over a column, a call with one
// column, a constant. Whatever fits none of them becomes a row expression, which can read several
// columns. The first target that fails ends the planning with its error.
Result<ReturningList> plan_table_targets(std::span<PgQuery__Node* const> targets,
                                         const TableDef& table, PlanParams params) {
  ReturningList out;
  // Adds to both lists at once, so that exprs[i] belongs to columns[i]. A plain column has no
  // expression.
  auto add = [&](std::string name, std::string field, std::optional<ColumnExpr> expr) {
    out.columns.emplace_back(std::move(name), std::move(field));
    out.exprs.push_back(std::move(expr));
  };
  for (const PgQuery__Node* target : targets) {
    if (target == nullptr || target->node_case != PG_QUERY__NODE__NODE_RES_TARGET) {
      return std::unexpected(
          Error::unsupported(target != nullptr ? disc(*target) : std::string("?")));
    }
    const PgQuery__ResTarget& rt = *target->res_target;
    const PgQuery__Node* value = rt.val;
    if (value == nullptr) return std::unexpected(Error::unsupported(std::string(kEmptyTarget)));
    const std::string alias = rt.name != nullptr ? rt.name : "";
    auto named = [&](std::string fallback) { return alias.empty() ? std::move(fallback) : alias; };

    if (value->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
      const PgQuery__ColumnRef& ref = *value->column_ref;
      // A bare star expands to all columns under their own names. In t.* the star is not the first
      // part, so it goes on to the refusal below.
      if (ref.n_fields > 0 && ref.fields[0] != nullptr &&
          ref.fields[0]->node_case == PG_QUERY__NODE__NODE_A_STAR) {
        for (const morvalen_pgcatalog::Column& c : table.columns)
          add(c.name, table.field_of(c.name).value_or(c.name), std::nullopt);
        continue;
      }
      const char* name = column_name(ref);
      if (name == nullptr) return std::unexpected(Error::unsupported(std::string(kThisTarget)));
      auto field = field_or_undefined(table, name);
      if (!field) return std::unexpected(std::move(field.error()));
      add(named(name), std::move(*field), std::nullopt);
      continue;
    }

    if (value->node_case == PG_QUERY__NODE__NODE_TYPE_CAST) {
      // A cast over anything but a column is no error here: a failed chain falls through to the
      // row expression at the end. Once there is a chain, though, an unknown column is an error.
      if (Result<CastChain> chain = cast_chain_over_column(*value->type_cast)) {
        auto field = field_or_undefined(table, chain->column);
        if (!field) return std::unexpected(std::move(field.error()));
        std::optional<std::string> source_type;
        for (const morvalen_pgcatalog::Column& c : table.columns) {
          if (c.name == chain->column) {
            source_type = c.type;
            break;
          }
        }
        // Without an alias the output takes the column's name and not the type's, so a::text is
        // called "a".
        add(named(chain->column), std::move(*field),
            ColumnExpr(ColumnExpr::Cast{std::move(chain->types), std::move(source_type),
                                        std::move(chain->typmods)}));
        continue;
      }
    }

    if (value->node_case == PG_QUERY__NODE__NODE_FUNC_CALL) {
      const PgQuery__FuncCall& call = *value->func_call;
      const char* fname = function_name(call);
      // regexp_replace is let in by name beside the functions that is_scalar knows.
      if (fname != nullptr && (scalar::is_scalar(fname) || fname == kRegexpReplace)) {
        auto single = single_column_call({call.args, call.n_args}, params);
        // lower() and upper() of a range column read its bounds: they are
        // not the text functions of those names.
        if (single && is_range_column(table, single->column)) single = std::nullopt;
        // Several columns, nested expressions or a range column leave this empty, and the call is
        // planned as a row expression below.
        if (single) {
          auto field = field_or_undefined(table, single->column);
          if (!field) return std::unexpected(std::move(field.error()));
          add(named(fname), std::move(*field),
              ColumnExpr(ColumnExpr::ScalarCall{fname, std::move(single->args),
                                                scalar::static_result_type(fname)}));
          continue;
        }
      }
    }

    if (value->node_case == PG_QUERY__NODE__NODE_A_CONST) {
      Result<BsonValue> v = const_value(value, params);
      if (!v) return std::unexpected(std::move(v.error()));
      std::string name = named(std::string(kUnnamedColumn));
      // A constant reads no stored field, so the output name stands in as its field. It is copied
      // because both strings are moved away below.
      std::string field = name;
      // Read before the value is moved into the expression.
      std::string type = const_type(*v);
      add(std::move(name), std::move(field), ColumnExpr(ColumnExpr::Const{type, std::move(*v)}));
      continue;
    }

    // The general case. The expression sees every column of the table through its bindings, and
    // the sample row serves only to find its result type.
    std::string name = named(expression_column_name(*value));
    const std::vector<ColumnExpr::Binding> bindings = table_bindings(table);
    Result<ColumnExpr> expr = row_column_expr(*value, bindings, params, sample_row(table));
    if (!expr) return std::unexpected(std::move(expr.error()));
    // Taken before the name is moved into the list on the next line. The values come from the
    // expression, through its bindings, not from this field.
    std::string field = placeholder_field(table, name);
    add(std::move(name), std::move(field), std::move(*expr));
  }
  return out;
}

}  // namespace morvalen_pgplan
