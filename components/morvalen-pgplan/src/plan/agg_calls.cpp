// Aggregate calls: recognition, planning of one call into an item, the
// extraction of calls from expressions, and result types.
#include "morvalen_pgplan/agg_calls.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/pgtypes.h"
#include "parse/node_copy.h"
#include "parse/planner_walk.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kWindowCall = "window functions";
constexpr std::string_view kWithinGroup = "WITHIN GROUP";
constexpr std::string_view kStringAggArgs = "string_agg takes a value and a separator";
constexpr std::string_view kArgCount = "an aggregate with more than one argument";
constexpr std::string_view kExpressionArg = "an aggregate over an expression";
constexpr std::string_view kThisArg = "this aggregate argument";
constexpr std::string_view kHavingArg = "this aggregate argument in HAVING";
constexpr std::string_view kHavingTerm = "this HAVING term";
constexpr std::string_view kThisOrder = "this ORDER BY inside an aggregate";
constexpr std::string_view kOrderExpression = "ORDER BY over an expression inside an aggregate";
constexpr std::string_view kOrderUsing = "ORDER BY ... USING";

struct FuncName {
  std::string_view name;
  AggFunc func;  // Count stands for both counts
};
// Read in both directions: function_named goes from name to function, agg_func_name back again.
// The comparison is exact, so names must be listed in lower case, the way the parser folds
// unquoted identifiers. A function added here is at once taken for an aggregate by
// is_aggregate_call.
constexpr std::array kFunctions = {
    FuncName{"count", AggFunc::Count},
    FuncName{"sum", AggFunc::Sum},
    FuncName{"min", AggFunc::Min},
    FuncName{"max", AggFunc::Max},
    FuncName{"array_agg", AggFunc::ArrayAgg},
    FuncName{"bool_and", AggFunc::BoolAnd},
    FuncName{"bool_or", AggFunc::BoolOr},
    FuncName{"avg", AggFunc::Avg},
    FuncName{"string_agg", AggFunc::StringAgg},
};

// The declared column types each function has a variant for; a function
// not listed takes any type. Spellings the result-type rules know are
// accepted alike.
struct ArgTypes {
  AggFunc func;
  std::span<const std::string_view> types;
};
constexpr std::array<std::string_view, 15> kSumTypes = {
    "int2",    "int4",     "int8",     "bigint",  "numeric",
    "decimal", "float4",   "real",     "float8",  "double precision",
    "money",   "interval", "smallint", "integer", "int"};
// The sum list without money: avg over a money column is refused by check_argument_type, while sum
// over it is planned.
constexpr std::array<std::string_view, 14> kAvgTypes = {
    "int2",     "int4",     "int8",    "bigint", "numeric",
    "decimal",  "float4",   "real",    "float8", "double precision",
    "interval", "smallint", "integer", "int"};
constexpr std::array<std::string_view, 2> kBoolTypes = {"bool", "boolean"};
constexpr std::array<std::string_view, 5> kStringAggTypes = {"varchar", "bpchar", "text", "name",
                                                             "char"};
// Count, Min, Max and ArrayAgg have no row here, so check_argument_type lets them through with
// whatever type the column has.
constexpr std::array kArgTypes = {
    ArgTypes{AggFunc::Sum, kSumTypes},
    ArgTypes{AggFunc::Avg, kAvgTypes},
    ArgTypes{AggFunc::BoolAnd, kBoolTypes},
    ArgTypes{AggFunc::BoolOr, kBoolTypes},
    ArgTypes{AggFunc::StringAgg, kStringAggTypes},
};

// The last String of a name list, searching from the end; empty for none.
std::string_view last_name(PgQuery__Node* const* names, size_t n) {
  // Searching from the end drops a schema prefix: pg_catalog.sum gives "sum". The view points into
  // the parse tree and is valid no longer than the tree is.
  for (size_t i = n; i-- > 0;) {
    if (const char* s = walk::string_of(names[i])) return s;
  }
  return {};
}

std::optional<AggFunc> function_named(std::string_view name) {
  for (const FuncName& f : kFunctions) {
    if (f.name == name) return f.func;
  }
  return std::nullopt;
}

std::string indexed(std::string_view prefix, size_t index) {
  return std::string(prefix) + std::to_string(index);
}

// The item's function, CountStar for count(*); Unsupported naming any
// other function.
Result<AggFunc> function_of(const PgQuery__FuncCall& call) {
  // The star matters for count alone. sum(*) stays Sum here and, having no arguments, is then
  // refused by check_arg_count.
  const std::string_view name = call_name(call);
  auto func = function_named(name);
  if (!func) return std::unexpected(Error::unsupported("aggregate " + std::string(name) + "()"));
  if (*func == AggFunc::Count && call.agg_star) return AggFunc::CountStar;
  return *func;
}

// Planned as the plain aggregate, a window or ordered-set call would
// return one row per group instead of its own answer.
Result<void> refuse_window_forms(const PgQuery__FuncCall& call) {
  if (call.over != nullptr) return std::unexpected(Error::unsupported(std::string(kWindowCall)));
  if (call.agg_within_group) return std::unexpected(Error::unsupported(std::string(kWithinGroup)));
  return {};
}

// The parts every setting plans alike: FILTER, then ORDER BY.
Result<void> plan_filter_and_order(const PgQuery__FuncCall& call,
                                   const morvalen_pgcatalog::TableDef& source,
                                   const AggCallServices& services, AggItem& item) {
  if (call.agg_filter != nullptr) {
    auto filter = services.lower_filter(*call.agg_filter);
    if (!filter) return std::unexpected(filter.error());
    // Both parts of the lowered condition are kept on the item, and same_aggregate compares both,
    // so calls that differ in FILTER are not merged.
    item.filter = std::move(filter->filter);
    item.row_filter = std::move(filter->row_filter);
  }
  auto order = plan_aggregate_order(std::span(call.agg_order, call.n_agg_order), source);
  if (!order) return std::unexpected(order.error());
  item.order = std::move(*order);
  return {};
}

// The separator is folded to a value while planning, with the statement's parameters at hand, so
// one that varies by row cannot be planned. The count is tested first because args[1] is read
// right after it.
Result<void> plan_separator(const PgQuery__FuncCall& call, std::span<const BsonValue> params,
                            AggItem& item) {
  if (call.n_args != 2) return std::unexpected(Error::unsupported(std::string(kStringAggArgs)));
  auto separator = const_value(call.args[1], params);
  if (!separator) return std::unexpected(separator.error());
  item.separator = std::move(*separator);
  return {};
}

// Callers read args[0] once this has passed, so it must run before that read. count(*) must not
// come here: it has no arguments and would be refused.
Result<void> check_arg_count(const PgQuery__FuncCall& call, AggFunc func) {
  const size_t want = func == AggFunc::StringAgg ? 2 : 1;
  if (call.n_args != want) return std::unexpected(Error::unsupported(std::string(kArgCount)));
  return {};
}

// The item's argument from a column of the source, by exact name.
Result<void> column_argument(const morvalen_pgcatalog::TableDef& source, std::string_view name,
                             AggItem& item) {
  // The column's declared type and modifier go onto the item along with its field, because the
  // type check and the result type work from the item and do not look at the source again. When
  // the source gives no field for the name, the column name itself serves as the field.
  for (const morvalen_pgcatalog::Column& column : source.columns) {
    if (column.name != name) continue;
    item.arg = source.field_of(name).value_or(std::string(name));
    item.arg_type = column.type;
    item.arg_typmod = column.typmod;
    return {};
  }
  return std::unexpected(Error::undefined_column(std::string(name)));
}

// A function over a column type it has no variant for does not exist.
// string_agg names its separator as the unknown literal it usually is.
Result<void> check_argument_type(const AggItem& item) {
  // A function has at most one row in kArgTypes, so once its row is met the loop returns either
  // way. sum over a column of type text finds no match in kSumTypes and ends as an undefined
  // function; an item without an argument type passes unchecked.
  for (const ArgTypes& a : kArgTypes) {
    if (a.func != item.func || !item.arg_type) continue;
    const std::string& type = *item.arg_type;
    if (std::find(a.types.begin(), a.types.end(), type) != a.types.end()) return {};
    if (item.func == AggFunc::StringAgg) {
      return std::unexpected(
          Error::undefined_function("function string_agg(" + type + ", unknown) does not exist"));
    }
    return std::unexpected(Error::undefined_function("function " +
                                                     std::string(agg_func_name(item.func)) + "(" +
                                                     display_type(type) + ") does not exist"));
  }
  return {};
}

// The name a column reference's last field gives, or null.
const char* column_name(const PgQuery__ColumnRef& ref) {
  // For t.price this gives "price"; the qualifier is not looked at. A reference ending in a star,
  // such as t.*, has no String as its last field and gives null, which callers must test for.
  return ref.n_fields == 0 ? nullptr : walk::string_of(ref.fields[ref.n_fields - 1]);
}

// Turns the call in `node` into a reference to the column `column`, in
// place; the call's subtree is released. Allocation is protobuf-c's
// default (malloc), which the tree's owner frees with.
void replace_with_column_ref(PgQuery__Node* node, const std::string& column) {
  // The init calls set the descriptor and the defaults; malloc leaves both undefined, and the tree
  // walks and the later free depend on them.
  auto* text = static_cast<PgQuery__String*>(std::malloc(sizeof(PgQuery__String)));
  pg_query__string__init(text);
  text->sval = strdup(column.c_str());
  auto* field = static_cast<PgQuery__Node*>(std::malloc(sizeof(PgQuery__Node)));
  pg_query__node__init(field);
  field->node_case = PG_QUERY__NODE__NODE_STRING;
  field->string = text;
  auto* ref = static_cast<PgQuery__ColumnRef*>(std::malloc(sizeof(PgQuery__ColumnRef)));
  pg_query__column_ref__init(ref);
  ref->n_fields = 1;
  ref->fields = static_cast<PgQuery__Node**>(std::malloc(sizeof(PgQuery__Node*)));
  ref->fields[0] = field;
  ref->location = -1;
  // The old call must be freed before column_ref is assigned: both pointers share the union's
  // storage, and the assignment would overwrite the one still to be freed. The caller's references
  // into the call are dead from here on.
  pg_query__func_call__free_unpacked(node->func_call, nullptr);
  node->node_case = PG_QUERY__NODE__NODE_COLUMN_REF;
  node->column_ref = ref;
}

// The children extraction and the nesting test look into, in order.
template <typename Visit>
void for_each_child(const PgQuery__Node& node, bool case_else, Visit&& visit) {
  // Null children are passed on as they are, so a visitor, or the loop that later pops what it
  // stored, must test for null.
  auto all = [&](PgQuery__Node* const* items, size_t n) {
    for (size_t i = 0; i < n; ++i) visit(items[i]);
  };
  switch (node.node_case) {
    case PG_QUERY__NODE__NODE_BOOL_EXPR:
      all(node.bool_expr->args, node.bool_expr->n_args);
      break;
    case PG_QUERY__NODE__NODE_COALESCE_EXPR:
      all(node.coalesce_expr->args, node.coalesce_expr->n_args);
      break;
    case PG_QUERY__NODE__NODE_A_EXPR:
      // A prefix operator has no left operand, so lexpr may be null. The right side of an IN is a
      // List node, which falls to the default case and is not looked into.
      visit(node.a_expr->lexpr);
      visit(node.a_expr->rexpr);
      break;
    case PG_QUERY__NODE__NODE_TYPE_CAST:
      visit(node.type_cast->arg);
      break;
    case PG_QUERY__NODE__NODE_FUNC_CALL:
      // Just the arguments are children here. Calls inside FILTER, the inner ORDER BY or OVER are
      // not reached by this walk.
      all(node.func_call->args, node.func_call->n_args);
      break;
    case PG_QUERY__NODE__NODE_CASE_EXPR:
      // Extraction passes false and so leaves a CASE untouched, with any aggregate in it still in
      // place; the nesting test passes true and looks into ELSE.
      if (!case_else) break;
      // The WHEN entries are not entered; the args list holds only them.
      for (size_t i = 0; i < node.case_expr->n_args; ++i) {
        const PgQuery__Node* arg = node.case_expr->args[i];
        if (arg != nullptr && arg->node_case != PG_QUERY__NODE__NODE_CASE_WHEN) {
          visit(node.case_expr->args[i]);
        }
      }
      visit(node.case_expr->defresult);
      break;
    default:
      break;
  }
}

}  // namespace

std::string_view call_name(const PgQuery__FuncCall& call) {
  return last_name(call.funcname, call.n_funcname);
}

// Equal for sharing: name, argument type, expression and type modifier do
// not count.
bool same_aggregate(const AggItem& a, const AggItem& b) {
  // Ignoring the expression does not confuse two items of one list: plan_direct_aggregate builds
  // the arg of an expression item from its own index, so such items already differ in arg.
  return a.func == b.func && a.arg == b.arg && a.distinct == b.distinct && a.filter == b.filter &&
         a.row_filter == b.row_filter && a.separator == b.separator && a.order == b.order;
}

std::string_view agg_func_name(AggFunc f) {
  // kFunctions has no row for CountStar, so without this line count(*) would come out as "?".
  if (f == AggFunc::CountStar) return "count";
  for (const FuncName& n : kFunctions) {
    if (n.func == f) return n.name;
  }
  return "?";
}

bool is_aggregate_call(const PgQuery__FuncCall& call) {
  // A star makes the call an aggregate whatever its name. One with an unknown name is thus still
  // handed to the planners, where function_of refuses it by name instead of it being treated as a
  // scalar function.
  if (call.agg_star) return true;
  const std::string_view name = call_name(call);
  return !name.empty() && function_named(name).has_value();
}

// The depth given is the level of the root, and a call counts from level 1 on. With depth 0,
// sum(max(x)) is found through max at level 1, while sum(x) is not nested, because its sum stands
// at level 0. With depth 1 the root itself would count.
bool contains_nested_aggregate::walk(const PgQuery__Node* root, uint32_t depth) {
  // An explicit stack: expressions nest as deep as the parser allows.
  std::vector<std::pair<const PgQuery__Node*, uint32_t>> stack{{root, depth}};
  while (!stack.empty()) {
    // Copied out of the stack, since pop_back ends the life of the element it came from.
    const auto [node, level] = stack.back();
    stack.pop_back();
    if (node == nullptr || node->node_case == PG_QUERY__NODE__NODE__NOT_SET) continue;
    if (node->node_case == PG_QUERY__NODE__NODE_FUNC_CALL && level >= 1 &&
        function_named(call_name(*node->func_call))) {
      return true;
    }
    // Children go on in reverse, so they are visited in order.
    std::vector<const PgQuery__Node*> children;
    for_each_child(*node, true, [&](const PgQuery__Node* c) { children.push_back(c); });
    for (size_t i = children.size(); i-- > 0;) stack.emplace_back(children[i], level + 1);
  }
  return false;
}

// Gives the keys in written order, or the first refusal. Keys must be plain columns of the source:
// ORDER BY a DESC becomes the field of a with ascending false and, as no NULLS clause is written,
// nulls_last false.
Result<std::vector<CallOrderKey>> plan_aggregate_order(std::span<PgQuery__Node* const> items,
                                                       const morvalen_pgcatalog::TableDef& source) {
  std::vector<CallOrderKey> keys;
  for (const PgQuery__Node* item : items) {
    if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_SORT_BY) {
      return std::unexpected(Error::unsupported(std::string(kThisOrder)));
    }
    const PgQuery__SortBy& sort = *item->sort_by;
    if (sort.node == nullptr || sort.node->node_case != PG_QUERY__NODE__NODE_COLUMN_REF) {
      return std::unexpected(Error::unsupported(std::string(kOrderExpression)));
    }
    const char* name = column_name(*sort.node->column_ref);
    if (name == nullptr) return std::unexpected(Error::unsupported(std::string(kThisOrder)));
    auto field = source.field_of(name);
    if (!field) return std::unexpected(Error::undefined_column(name));
    CallOrderKey key{std::move(*field), true, true};
    switch (sort.sortby_dir) {
      case PG_QUERY__SORT_BY_DIR__SORTBY_DEFAULT:
      case PG_QUERY__SORT_BY_DIR__SORTBY_ASC:
        break;
      case PG_QUERY__SORT_BY_DIR__SORTBY_DESC:
        key.ascending = false;
        break;
      default:
        return std::unexpected(Error::unsupported(std::string(kOrderUsing)));
    }
    switch (sort.sortby_nulls) {
      case PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_FIRST:
        key.nulls_last = false;
        break;
      case PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_LAST:
        key.nulls_last = true;
        break;
      default:
        // With no NULLS clause, nulls sort as if larger than other values, as in PostgreSQL: last
        // when ascending, first when descending. This reads key.ascending, so the direction has to
        // be settled first.
        key.nulls_last = key.ascending;
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// Plans a call that is a whole target of its own. The item is appended as the last step, so a
// failure leaves items as it was, and on success the caller finds the new item at the back. Equal
// calls are not merged here: sum(a) written twice gives two items, each with its own output name.
Result<void> plan_direct_aggregate(const PgQuery__FuncCall& call,
                                   const morvalen_pgcatalog::TableDef& source,
                                   std::optional<std::string> name, std::vector<AggItem>& items,
                                   std::span<const BsonValue> params,
                                   const AggCallServices& services) {
  if (auto refused = refuse_window_forms(call); !refused) return refused;
  AggItem item;
  if (auto done = plan_filter_and_order(call, source, services, item); !done) return done;
  auto func = function_of(call);
  if (!func) return std::unexpected(func.error());
  item.func = *func;
  if (item.func == AggFunc::StringAgg) {
    // This runs ahead of check_arg_count, so string_agg with a wrong number of arguments gets the
    // message about value and separator, not the general one.
    if (auto done = plan_separator(call, params, item); !done) return done;
  }
  if (item.func != AggFunc::CountStar) {
    if (auto done = check_arg_count(call, item.func); !done) return done;
    const PgQuery__Node* arg = call.args[0];
    if (arg == nullptr || arg->node_case == PG_QUERY__NODE__NODE__NOT_SET) {
      return std::unexpected(Error::unsupported(std::string(kExpressionArg)));
    }
    if (arg->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
      const char* column = column_name(*arg->column_ref);
      if (column == nullptr) return std::unexpected(Error::unsupported(std::string(kThisArg)));
      if (auto done = column_argument(source, column, item); !done) return done;
      if (auto done = check_argument_type(item); !done) return done;
    } else {
      auto expr = services.row_expr(*arg);
      if (!expr) return std::unexpected(expr.error());
      const auto* row = std::get_if<ColumnExpr::Row>(&expr->value);
      // row points into expr, so the type has to be copied before expr is moved into the item
      // below. An expression of another kind than Row is typed text.
      item.arg_type = row != nullptr ? row->result_type : std::string("text");
      // The argument of an expression has no source field, so it gets a generated one.
      // items.size() is the place this item will take, which keeps the name distinct within the
      // list: the third item gets index 2.
      item.arg = indexed(kAggArgPrefix, items.size());
      item.expr = std::move(*expr);
      item.arg_typmod = -1;
    }
  }
  item.distinct = call.agg_distinct;
  // Without an alias the column takes the function's name, so a plain sum(x) is called "sum".
  item.name = name ? std::move(*name) : std::string(call_name(call));
  items.push_back(std::move(item));
  return {};
}

// Plans a call found inside a larger expression. The item is returned, not appended, so that
// extract_aggregates can first look for an equal one. Arguments must be columns of the source; an
// expression that plan_direct_aggregate would accept is refused here.
Result<AggItem> plan_bare_aggregate(const PgQuery__FuncCall& call,
                                    const morvalen_pgcatalog::TableDef& source, size_t index,
                                    std::span<const BsonValue> params,
                                    const AggCallServices& services) {
  if (auto refused = refuse_window_forms(call); !refused) return std::unexpected(refused.error());
  AggItem item;
  if (auto done = plan_filter_and_order(call, source, services, item); !done) {
    return std::unexpected(done.error());
  }
  // The name is compared because the function is not resolved until a few lines below.
  if (call_name(call) == "string_agg") {
    if (auto done = plan_separator(call, params, item); !done) return std::unexpected(done.error());
  }
  // The name is provisional: when the call turns out equal to an earlier item, this one is dropped
  // together with its name.
  item.name = indexed(kHavingPrefix, index);
  auto func = function_of(call);
  if (!func) return std::unexpected(func.error());
  item.func = *func;
  item.distinct = call.agg_distinct;
  // count(*) has no argument to plan, and the checks below would refuse it for that.
  if (item.func == AggFunc::CountStar) return item;
  if (auto done = check_arg_count(call, item.func); !done) return std::unexpected(done.error());
  const PgQuery__Node* arg = call.args[0];
  if (arg == nullptr || arg->node_case != PG_QUERY__NODE__NODE_COLUMN_REF) {
    return std::unexpected(Error::unsupported(std::string(kHavingArg)));
  }
  const char* column = column_name(*arg->column_ref);
  if (column == nullptr) return std::unexpected(Error::unsupported(std::string(kHavingTerm)));
  if (auto done = column_argument(source, column, item); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = check_argument_type(item); !done) return std::unexpected(done.error());
  return item;
}

void NodeFree::operator()(PgQuery__Node* node) const {
  // Frees the whole tree with protobuf-c's default allocator, which is why nodes put in by
  // replace_with_column_ref have to come from malloc.
  if (node != nullptr) pg_query__node__free_unpacked(node, nullptr);
}

// Gives the caller a tree of its own to rewrite; extract_aggregates changes nodes in place and
// must not be let loose on the parsed statement.
MutableNode mutable_copy(const PgQuery__Node& node) { return MutableNode(copy_node(node)); }

// Replaces the aggregate calls under root with column references and collects what they refer to.
// With items empty, sum(a) + sum(a) * count(*) gives sum(a) index 0, finds it again for the second
// call, and gives count(*) index 1: two items, two bindings, three replaced nodes. After an error
// root may be partly rewritten and items may hold earlier calls, so the caller has to give up
// both.
Result<bool> extract_aggregates(PgQuery__Node* root, const morvalen_pgcatalog::TableDef& source,
                                std::vector<AggItem>& items,
                                std::vector<ColumnExpr::Binding>& bindings,
                                std::span<const BsonValue> params,
                                const AggCallServices& services) {
  bool found = false;
  // An explicit stack, children pushed in reverse: calls are met (and
  // numbered) in written order, however deep the expression nests.
  std::vector<PgQuery__Node*> stack{root};
  while (!stack.empty()) {
    PgQuery__Node* node = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    if (node->node_case == PG_QUERY__NODE__NODE_FUNC_CALL && is_aggregate_call(*node->func_call)) {
      auto item = plan_bare_aggregate(*node->func_call, source, items.size(), params, services);
      if (!item) return std::unexpected(item.error());
      // Searches the items of the whole list, including those planned for earlier targets, so a
      // call already computed elsewhere is reused.
      size_t index = 0;
      while (index < items.size() && !same_aggregate(items[index], *item)) ++index;
      if (index == items.size()) items.push_back(std::move(*item));
      // Built from the item's index, not its name, so calls sharing an item share the column too,
      // and a binding made earlier is recognized by it.
      const std::string column = indexed(kAggValuePrefix, index);
      const bool bound =
          std::any_of(bindings.begin(), bindings.end(),
                      [&](const ColumnExpr::Binding& b) { return b.column == column; });
      // The type is read from items[index] because *item has been moved from if it was appended
      // just above.
      if (!bound) bindings.push_back({column, column, agg_result_type(items[index])});
      replace_with_column_ref(node, column);
      found = true;
      // The call and its arguments are gone, so there is nothing left to descend into. A nested
      // call such as sum(max(x)) does not get this far: plan_bare_aggregate refuses an argument
      // that is not a column.
      continue;
    }
    std::vector<PgQuery__Node*> children;
    for_each_child(*node, false, [&](PgQuery__Node* c) { children.push_back(c); });
    for (size_t i = children.size(); i-- > 0;) stack.push_back(children[i]);
  }
  return found;
}

// Follows PostgreSQL's widening: int2 and int4 sum to int8, and int8 to numeric, since a sum may
// outgrow the type of its terms. A missing type falls to int8 with the small integers.
std::string sum_result_type(const std::optional<std::string>& arg_type) {
  const std::string_view t = arg_type ? std::string_view(*arg_type) : std::string_view();
  if (t == "real" || t == "float4") return "float4";
  if (t == "float8" || t == "double precision") return "float8";
  if (t == "int8" || t == "bigint" || t == "numeric" || t == "decimal") return "numeric";
  if (t == "money" || t == "interval") return std::string(t);
  return "int8";
}

// Integer averages are numeric so that the fraction is kept: avg over int4 values 1 and 2 is 1.5,
// which no integer type holds.
std::string avg_result_type(const std::optional<std::string>& arg_type) {
  const std::string_view t = arg_type ? std::string_view(*arg_type) : std::string_view();
  if (t == "real" || t == "float4" || t == "float8" || t == "double precision") return "float8";
  if (t == "interval") return "interval";
  return "numeric";
}

std::string agg_result_type(const AggItem& item) {
  switch (item.func) {
    case AggFunc::CountStar:
    case AggFunc::Count:
      return "int8";
    case AggFunc::Sum:
      return sum_result_type(item.arg_type);
    case AggFunc::Min:
    case AggFunc::Max:
      // min and max return one of the values they were given, so the argument's type carries over
      // unchanged.
      return item.arg_type.value_or("text");
    case AggFunc::ArrayAgg: {
      // Arrays aggregate into arrays of one more dimension, of the same
      // type: int4[] stays int4[].
      std::string t = item.arg_type.value_or("text");
      return t.ends_with("[]") ? t : t + "[]";
    }
    case AggFunc::BoolAnd:
    case AggFunc::BoolOr:
      return "bool";
    case AggFunc::Avg:
      return avg_result_type(item.arg_type);
    case AggFunc::StringAgg:
      return "text";
  }
  return "text";
}

}  // namespace morvalen_pgplan
