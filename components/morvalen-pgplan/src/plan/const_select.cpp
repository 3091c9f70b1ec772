// A SELECT without FROM reads no table: its values are folded now, except
// those that depend on the session or act on the server when it runs.
#include "morvalen_pgplan/const_select.h"

#include <array>
#include <chrono>
#include <string>

#include "eval/typed_result.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/fold_ops.h"
#include "morvalen_pgplan/params.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/range_fold.h"
#include "morvalen_pgplan/sample_values.h"
#include "morvalen_pgplan/scalar.h"
#include "morvalen_pgplan/series.h"
#include "morvalen_pgplan/static_type.h"
#include "morvalen_pgplan/targets.h"
#include "morvalen_pgplan/where.h"

namespace morvalen_pgplan {

using morvalen_core::BsonValue;
using Kind = ConstCol::Kind;

namespace {

// Indexed by the numeric value of ConstCol::Kind in kind_name(), with no bounds check. The order
// here has to follow the enumerators exactly, and a new kind needs its name at the same position,
// or the later kinds report the wrong name.
constexpr std::array<std::string_view, 12> kKindNames = {
    "Value",         "CurrentSetting",   "SetConfig",         "BackendPid",
    "CancelBackend", "TerminateBackend", "SessionUser",       "CurrentDatabase",
    "Sleep",         "Notify",           "ListeningChannels", "SourceValue"};

constexpr std::string_view kThisValuesForm = "this VALUES form";
constexpr std::string_view kDifferingWidths = "VALUES rows of differing widths";
constexpr std::string_view kValuesClauses =
    "ORDER BY, LIMIT or OFFSET over a VALUES list of several rows";
constexpr std::string_view kSrfBeside = "a set-returning function beside another output column";
constexpr std::string_view kUnnestArgs = "unnest() with this argument list";
constexpr std::string_view kUnnestClause = "a clause over a set-returning unnest()";
constexpr std::string_view kUnnestNonArray = "unnest() over a non-array";
constexpr std::string_view kThisTarget = "this target";
constexpr std::string_view kEmptyTarget = "an empty target";
constexpr std::string_view kAggregate = "an aggregate function in a SELECT without FROM";
constexpr std::string_view kVersionPrefix = "PostgreSQL 15.0 (MorvalenDB) on ";
constexpr std::string_view kVersionSuffix = ", compiled by core";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif
// Compared with the last part of a call's name. function_call() tests this list before folding
// anything, so sum(1) is refused as an aggregate and its arguments are never evaluated.
constexpr std::array<std::string_view, 9> kAggregateNames = {
    "sum", "avg", "min", "max", "count", "bool_and", "bool_or", "string_agg", "array_agg"};

using clause_text::kThisLimit;
using clause_text::kThisOffset;

Error unsupported(std::string_view what) { return Error::unsupported(std::string(what)); }

// Walks back from the end to the last non-null string node, so a qualified name loses its schema:
// pg_catalog.version yields "version". With no string part the result is an empty view. The view
// points into the parse tree and is valid only as long as the tree is.
std::string_view last_name(PgQuery__Node* const* items, size_t n) {
  for (size_t i = n; i > 0; --i) {
    const PgQuery__Node* it = items[i - 1];
    if (it != nullptr && it->node_case == PG_QUERY__NODE__NODE_STRING && it->string->sval)
      return it->string->sval;
  }
  return {};
}

std::string_view call_name(const PgQuery__FuncCall& c) {
  return last_name(c.funcname, c.n_funcname);
}

// A typmod of -1 stands for no declared modifier. Only a target whose outermost node is a cast
// passes another value.
ConstColumn column(std::string name, ConstCol col, std::string type, int32_t typmod = -1) {
  return ConstColumn{std::move(name), std::move(col), std::move(type), typmod};
}

// An empty limit means no limit, which covers both a missing LIMIT and LIMIT NULL. A missing or
// null OFFSET is stored as 0.
struct RowCounts {
  std::optional<int64_t> limit;
  int64_t offset = 0;
  // Whether the one row survives them; a negative count keeps it, for
  // execution to refuse.
  bool kept = true;
};

// The LIMIT and OFFSET of a constant SELECT or one-row VALUES, and whether
// its one row survives them; ORDER BY positions are checked, and sorting
// one row changes nothing.
Result<RowCounts> one_row_counts(const PgQuery__SelectStmt& s, size_t width,
                                 std::span<const BsonValue> params) {
  // Only a bare integer constant counts as a position. Any other sort key is skipped without being
  // evaluated, since it cannot change the order of a single row. With two output columns, ORDER BY
  // 2 passes and ORDER BY 3 or ORDER BY 0 is an error.
  for (size_t i = 0; i < s.n_sort_clause; ++i) {
    const PgQuery__Node* item = s.sort_clause[i];
    if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_SORT_BY) continue;
    const PgQuery__Node* key = item->sort_by->node;
    if (key == nullptr || key->node_case != PG_QUERY__NODE__NODE_A_CONST ||
        key->a_const->val_case != PG_QUERY__A__CONST__VAL_IVAL)
      continue;
    const int32_t pos = key->a_const->ival->ival;
    if (pos < 1 || static_cast<size_t>(pos) > width)
      return std::unexpected(Error::invalid_column_reference(
          "ORDER BY position " + std::to_string(pos) + " is not in select list"));
  }
  // LIMIT is folded before OFFSET, so when both are bad the error reported is the one for LIMIT.
  auto limit = fold_row_count(s.limit_count, params, kThisLimit);
  if (!limit) return std::unexpected(limit.error());
  auto offset = fold_row_count(s.limit_offset, params, kThisOffset);
  if (!offset) return std::unexpected(offset.error());
  RowCounts out{*limit, offset->value_or(0), true};
  // The sign test has to come before the cut below. For LIMIT 0 OFFSET -1 the cut alone would drop
  // the row, and the negative count would never be met at execution.
  if (out.offset < 0 || (out.limit && *out.limit < 0)) return out;
  // With a single row, any offset of 1 or more skips it and LIMIT 0 takes nothing. LIMIT 5 OFFSET
  // 0 keeps it, LIMIT 5 OFFSET 1 does not.
  out.kept = !((out.limit && *out.limit == 0) || out.offset >= 1);
  return out;
}

// Works in three passes: fold every cell into rows, settle the row counts, then name and type the
// columns from the folded cells. Each list adds exactly one row, so out.rows[r] and
// s.values_lists[r] describe the same row, which the typing pass depends on.
Result<Statement> plan_values(const PgQuery__SelectStmt& s, std::span<const BsonValue> params) {
  Statement::ConstRows out;
  size_t width = 0;
  for (size_t r = 0; r < s.n_values_lists; ++r) {
    const PgQuery__Node* row = s.values_lists[r];
    if (row == nullptr || row->node_case != PG_QUERY__NODE__NODE_LIST)
      return std::unexpected(unsupported(kThisValuesForm));
    // The first row sets the width and later rows must match it, so the column loops can index any
    // row up to width.
    if (r == 0) width = row->list->n_items;
    if (row->list->n_items != width) return std::unexpected(unsupported(kDifferingWidths));
    std::vector<BsonValue> cells;
    for (size_t c = 0; c < width; ++c) {
      auto v = const_value(row->list->items[c], params);
      if (!v) return std::unexpected(v.error());
      cells.push_back(std::move(*v));
    }
    out.rows.push_back(std::move(cells));
  }
  // Several rows would need sorting and cutting, which this plan does not
  // do; one row is cut here.
  if (s.n_values_lists > 1 &&
      (s.n_sort_clause > 0 || s.limit_count != nullptr || s.limit_offset != nullptr))
    return std::unexpected(unsupported(kValuesClauses));
  // For several rows the defaults stay: no limit, offset 0, row kept. That is correct because any
  // clause that could change them has just been refused.
  Result<RowCounts> counts = RowCounts{};
  if (s.n_values_lists == 1) counts = one_row_counts(s, width, params);
  if (!counts) return std::unexpected(counts.error());
  out.limit = counts->limit;
  out.offset = counts->offset;
  // A column takes its type from its first non-null cell, using both that cell's expression and
  // its value. For VALUES (NULL), (7) the second row decides. A column holding nothing but nulls
  // is text.
  for (size_t c = 0; c < width; ++c) {
    out.names.push_back("column" + std::to_string(c + 1));
    std::string type = "text";
    for (size_t r = 0; r < out.rows.size(); ++r) {
      if (out.rows[r][c].is_null()) continue;
      type = static_type(s.values_lists[r]->list->items[c], out.rows[r][c]);
      break;
    }
    out.types.push_back(std::move(type));
  }
  // The types stay those of the row cut away.
  if (!counts->kept) out.rows.clear();
  return Statement(std::move(out));
}

// Folds the single argument and turns each array element into a one-column row, in array order.
// Expects the caller to have checked that the target is a function call, since
// target.val->func_call is read without a test.
Result<Statement> plan_unnest(const PgQuery__SelectStmt& s, const PgQuery__ResTarget& target,
                              std::span<const BsonValue> params) {
  const PgQuery__FuncCall& call = *target.val->func_call;
  if (call.n_args != 1) return std::unexpected(unsupported(kUnnestArgs));
  // The rows built below go into the plan without being filtered, sorted or cut, so any clause
  // that would need this is refused up front.
  if (s.where_clause != nullptr || s.n_sort_clause > 0 || s.limit_count != nullptr ||
      s.limit_offset != nullptr)
    return std::unexpected(unsupported(kUnnestClause));
  auto v = const_value(call.args[0], params);
  if (!v) return std::unexpected(v.error());
  // The type is settled before the value is inspected. A null whose static type is an array
  // therefore passes the check and produces a result with a typed column and no rows, while a null
  // of another type is refused.
  std::string type = static_type(call.args[0], *v);
  if (!type.ends_with("[]")) return std::unexpected(unsupported(kUnnestNonArray));
  Statement::ConstRows out;
  out.names.push_back(target.name != nullptr && *target.name ? target.name : "unnest");
  // Dropping the last two characters turns the array type into its element type: "int4[]" becomes
  // "int4". The ends_with test above guarantees that they are there.
  out.types.push_back(type.substr(0, type.size() - 2));
  if (v->is_array()) {
    for (const BsonValue& e : v->as_array()) out.rows.push_back({e});
  } else if (!v->is_null()) {
    return std::unexpected(unsupported(kUnnestNonArray));
  }
  return Statement(std::move(out));
}

// The setting name of set_config() and current_setting().
Result<std::string> setting_name(std::string_view fn, const BsonValue& v) {
  // Both callers answer a null name with a null column before coming here, so what is refused is a
  // non-null value of another type.
  if (v.is_string()) return v.as_string();
  return std::unexpected(Error::unsupported("a non-text argument to " + std::string(fn) +
                                            "(): " + morvalen_core::debug_string(v)));
}

// Gives the SQL spelling of an operation for the refusal message: SVFOP_LOCALTIME loses its prefix
// and becomes "localtime". A number unknown to the descriptor has no entry, and the fallback name,
// which lacks the prefix, is just lowercased.
std::string svf_name(PgQuery__SQLValueFunctionOp op) {
  const ProtobufCEnumValue* v =
      protobuf_c_enum_descriptor_get_value(&pg_query__sqlvalue_function_op__descriptor, op);
  std::string name = v != nullptr ? v->name : "SQLVALUE_FUNCTION_OP_UNDEFINED";
  if (auto p = name.find("SVFOP_"); p != std::string::npos) name = name.substr(p + 6);
  // std::tolower is undefined for negative arguments, hence the step through unsigned char where
  // char is signed.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// User and database names are left as kinds for execution to fill in, while the timestamp and the
// schema become values at once. The operation also sets the column heading, which is why the four
// user forms share one kind but not one name.
Result<ConstColumn> sql_value_function(const PgQuery__SQLValueFunction& f) {
  switch (f.op) {
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIMESTAMP: {
      // The clock is read while the plan is being built, so the column holds the planning moment.
      // A clock set before 1970 gives a negative count, which is clamped to 0.
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      return column("current_timestamp",
                    ConstCol::of_value(timestamptz_value_from_micros(now < 0 ? 0 : now)),
                    "timestamptz");
    }
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_ROLE:
      return column("current_role", ConstCol::of(Kind::SessionUser), "name");
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_USER:
      return column("current_user", ConstCol::of(Kind::SessionUser), "name");
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_USER:
      return column("user", ConstCol::of(Kind::SessionUser), "name");
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_SESSION_USER:
      return column("session_user", ConstCol::of(Kind::SessionUser), "name");
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_CATALOG:
      return column("current_catalog", ConstCol::of(Kind::CurrentDatabase), "name");
    case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_SCHEMA:
      return column("current_schema", ConstCol::of_value(BsonValue("public")), "name");
    default:
      return std::unexpected(Error::unsupported(svf_name(f.op)));
  }
}

Result<std::vector<BsonValue>> fold_args(const PgQuery__FuncCall& c,
                                         std::span<const BsonValue> params) {
  std::vector<BsonValue> out;
  for (size_t i = 0; i < c.n_args; ++i) {
    auto v = const_value(c.args[i], params);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

bool is_range_constructor(const PgQuery__FuncCall& c) {
  return range_constructor_type({c.funcname, c.n_funcname}).has_value();
}

// Dispatches on the last part of the name, so the order of the tests matters: argument checks and
// aggregates first, then calls that fold to a value, then those that become a kind for execution.
// A known name with an argument count its branch does not accept, such as set_config() with two
// arguments, runs on to the final refusal.
Result<ConstColumn> function_call(const PgQuery__Node& node, std::span<const BsonValue> params) {
  const PgQuery__FuncCall& c = *node.func_call;
  if (auto r = refuse_untyped_any_args(c); !r) return std::unexpected(r.error());
  const std::string name(call_name(c));
  for (std::string_view agg : kAggregateNames)
    if (name == agg) return std::unexpected(unsupported(kAggregate));
  // Folds a whole expression into a column headed with the function's name. static_type() reads
  // the value, so it must run before the value is moved into typed_result().
  auto folded = [&](const PgQuery__Node* n) -> Result<ConstColumn> {
    auto v = const_value(n, params);
    if (!v) return std::unexpected(v.error());
    std::string type = static_type(n, *v);
    BsonValue value = typed_result(type, std::move(*v));
    return column(name, ConstCol::of_value(std::move(value)), std::move(type));
  };
  // The type is given as regtype outright, so it holds for a null result too. The same goes for
  // pg_typeof() below.
  if (name == "to_regtype") {
    auto v = const_value(&node, params);
    if (!v) return std::unexpected(v.error());
    return column(name, ConstCol::of_value(std::move(*v)), "regtype");
  }
  if (name == "pg_typeof") {
    auto v = pg_typeof(c, params);
    if (!v) return std::unexpected(v.error());
    return column(name, ConstCol::of_value(std::move(*v)), "regtype");
  }
  // Range constructors and accessors fold like any other expression.
  if (is_range_constructor(c)) return folded(&node);
  // An empty optional means the call is not a range accessor and the search goes on. A filled one
  // may still carry an error, which is returned. The value itself is not used: folded() evaluates
  // the node again to attach its type.
  if (auto acc = range_accessor_value(c, params)) {
    if (!*acc) return std::unexpected(acc->error());
    return folded(&node);
  }
  // The arguments are folded first for both cases, so a bad argument is reported before the
  // function is evaluated. regexp_replace is then folded as a whole node instead of going through
  // scalar::eval().
  if (scalar::is_scalar(name) || name == "regexp_replace") {
    auto args = fold_args(c, params);
    if (!args) return std::unexpected(args.error());
    if (name == "regexp_replace") return folded(&node);
    auto v = scalar::eval(name, *args);
    if (!v) return std::unexpected(v.error());
    std::string stat = scalar::static_result_type(name);
    // A null offers nothing to infer a type from, so the function's static result type is used. A
    // static timestamptz also takes precedence over inference. Otherwise the type follows the
    // value actually returned.
    std::string type = v->is_null() || stat == "timestamptz" ? stat : inferred_type(*v);
    return column(name, ConstCol::of_value(std::move(*v)), std::move(type));
  }
  if (name == "pg_backend_pid") return column(name, ConstCol::of(Kind::BackendPid), "int4");
  if (name == "set_config" && c.n_args == 3) {
    auto args = fold_args(c, params);
    if (!args) return std::unexpected(args.error());
    // A null setting name gives a null text column and no SetConfig kind, so nothing is left for
    // execution to set.
    if ((*args)[0].is_null()) return column(name, ConstCol::of_value(BsonValue()), "text");
    auto setting = setting_name(name, (*args)[0]);
    if (!setting) return std::unexpected(setting.error());
    ConstCol col = ConstCol::of(Kind::SetConfig);
    col.name = std::move(*setting);
    col.value = (*args)[1];
    // Only a boolean true sets the flag. A null or a value of another type counts as false, and
    // as_bool() is reached only after the type test.
    col.flag = (*args)[2].is_bool() && (*args)[2].as_bool();
    return column(name, std::move(col), "text");
  }
  if (name == "current_setting" && (c.n_args == 1 || c.n_args == 2)) {
    auto args = fold_args(c, params);
    if (!args) return std::unexpected(args.error());
    if ((*args)[0].is_null()) return column(name, ConstCol::of_value(BsonValue()), "text");
    ConstCol col = ConstCol::of(Kind::CurrentSetting);
    // The flag needs a second argument that is boolean true. With one argument, the size test
    // stops the expression before the missing entry is read.
    col.flag = args->size() == 2 && (*args)[1].is_bool() && (*args)[1].as_bool();
    auto setting = setting_name(name, (*args)[0]);
    if (!setting) return std::unexpected(setting.error());
    col.name = std::move(*setting);
    return column(name, std::move(col), "text");
  }
  if (name == "current_catalog" || name == "current_database")
    return column(name, ConstCol::of(Kind::CurrentDatabase), "name");
  if (name == "pg_sleep") {
    if (c.n_args != 1)
      return std::unexpected(
          Error::unsupported("pg_sleep() with " + std::to_string(c.n_args) + " arguments"));
    auto args = fold_args(c, params);
    if (!args) return std::unexpected(args.error());
    // Casting now means execution receives a float8 whatever numeric or text form was written, and
    // an argument that cannot be cast fails during planning. The sleep itself is only recorded.
    auto secs = cast_value((*args)[0], "float8");
    if (!secs) return std::unexpected(secs.error());
    ConstCol col = ConstCol::of(Kind::Sleep);
    col.value = std::move(*secs);
    return column(name, std::move(col), "void");
  }
  if (name == "pg_notify") {
    if (c.n_args != 2)
      return std::unexpected(
          Error::unsupported("pg_notify() with " + std::to_string(c.n_args) + " arguments"));
    auto args = fold_args(c, params);
    if (!args) return std::unexpected(args.error());
    // Nothing is sent while planning. The first argument travels in value and the second in
    // payload, both as folded.
    ConstCol col = ConstCol::of(Kind::Notify);
    col.value = (*args)[0];
    col.payload = (*args)[1];
    return column(name, std::move(col), "void");
  }
  if (name == "pg_cancel_backend" || name == "pg_terminate_backend") {
    if (c.n_args == 0) return std::unexpected(Error::unsupported(name + "() without a PID"));
    const PgQuery__Node* arg = c.args[0];
    // The target PID is a column of its own. A direct pg_backend_pid() call depends on the session
    // and cannot be folded, so it stays a BackendPid kind for execution to resolve. Any other
    // argument is folded: pg_cancel_backend(42) carries a plain value of 42.
    ConstCol pid;
    if (arg != nullptr && arg->node_case == PG_QUERY__NODE__NODE_FUNC_CALL &&
        call_name(*arg->func_call) == "pg_backend_pid") {
      pid = ConstCol::of(Kind::BackendPid);
    } else {
      auto v = const_value(arg, params);
      if (!v) return std::unexpected(v.error());
      pid = ConstCol::of_value(std::move(*v));
    }
    ConstCol col =
        ConstCol::of(name == "pg_cancel_backend" ? Kind::CancelBackend : Kind::TerminateBackend);
    col.pid.push_back(std::move(pid));
    return column(name, std::move(col), "bool");
  }
  if (name == "pg_listening_channels")
    return column(name, ConstCol::of(Kind::ListeningChannels), "text");
  // Tried last among the names. These functions need no arguments, and the column type is inferred
  // from the value they return.
  if (auto v = session_function(name)) {
    std::string type = inferred_type(*v);
    return column(name, ConstCol::of_value(std::move(*v)), std::move(type));
  }
  return std::unexpected(Error::unsupported("function " + name + "()"));
}

// Turns one select-list entry into a column: plain expressions are folded here, while function
// calls and SQL value functions go to their own helpers. The alias is applied at the end, in one
// place for all of them.
Result<ConstColumn> target_column(const PgQuery__Node* t, std::span<const BsonValue> params) {
  if (t == nullptr || t->node_case != PG_QUERY__NODE__NODE_RES_TARGET)
    return std::unexpected(unsupported(kThisTarget));
  const PgQuery__ResTarget& rt = *t->res_target;
  if (rt.val == nullptr) return std::unexpected(unsupported(kEmptyTarget));
  const PgQuery__Node& v = *rt.val;
  // Starts out as the refusal for this kind of node. A case that recognises the node overwrites
  // it, and the default case simply lets it stand.
  Result<ConstColumn> col = std::unexpected(Error::unsupported(disc(v)));
  switch (v.node_case) {
    case PG_QUERY__NODE__NODE_A_CONST:
    case PG_QUERY__NODE__NODE_PARAM_REF:
    case PG_QUERY__NODE__NODE_A_EXPR:
    case PG_QUERY__NODE__NODE_BOOL_EXPR:
    case PG_QUERY__NODE__NODE_NULL_TEST:
    case PG_QUERY__NODE__NODE_TYPE_CAST:
    case PG_QUERY__NODE__NODE_ROW_EXPR:
    case PG_QUERY__NODE__NODE_COALESCE_EXPR:
    case PG_QUERY__NODE__NODE_MIN_MAX_EXPR:
    case PG_QUERY__NODE__NODE_A_INDIRECTION:
    case PG_QUERY__NODE__NODE_A_ARRAY_EXPR: {
      auto val = const_value(&v, params);
      if (!val) return std::unexpected(val.error());
      std::string type = static_type(&v, *val);
      // The modifier is kept only when the cast is the outermost node. 'x'::varchar(5) takes its
      // declared modifier, whereas 'x'::varchar(5) || 'y' is an operator expression and stays at
      // -1.
      int32_t typmod = -1;
      if (v.node_case == PG_QUERY__NODE__NODE_TYPE_CAST && v.type_cast->type_name != nullptr)
        typmod = declared_typmod(*v.type_cast->type_name);
      BsonValue value = typed_result(type, std::move(*val));
      col = column(expression_column_name(v), ConstCol::of_value(std::move(value)), std::move(type),
                   typmod);
      break;
    }
    case PG_QUERY__NODE__NODE_SQLVALUE_FUNCTION:
      col = sql_value_function(*v.sqlvalue_function);
      break;
    case PG_QUERY__NODE__NODE_COLUMN_REF: {
      // With no table to search, a name can only match a session value written without
      // parentheses, such as current_schema. Any other name is an undefined column. The star of
      // SELECT * is not a string node, so it is refused as a target.
      const PgQuery__ColumnRef& ref = *v.column_ref;
      if (ref.n_fields == 0 || ref.fields[0]->node_case != PG_QUERY__NODE__NODE_STRING)
        return std::unexpected(unsupported(kThisTarget));
      const std::string id = ref.fields[0]->string->sval;
      if (id == "current_catalog" || id == "current_database") {
        col = column(id, ConstCol::of(Kind::CurrentDatabase), "name");
      } else if (auto sv = session_function(id)) {
        std::string type = inferred_type(*sv);
        col = column(id, ConstCol::of_value(std::move(*sv)), std::move(type));
      } else {
        return std::unexpected(Error::undefined_column(id));
      }
      break;
    }
    case PG_QUERY__NODE__NODE_FUNC_CALL:
      col = function_call(v, params);
      break;
    default:
      break;
  }
  // The success test comes first because an error holds no column to rename. An empty name counts
  // as no alias and leaves the default heading.
  if (col && rt.name != nullptr && *rt.name) col->name = rt.name;
  return col;
}

}  // namespace

std::string_view ConstCol::kind_name() const { return kKindNames[static_cast<size_t>(kind)]; }

// Serves both calls and bare column names. An empty result is not an error: each caller then
// decides how to refuse the name.
std::optional<BsonValue> session_function(std::string_view name) {
  if (name == "version")
    return BsonValue(std::string(kVersionPrefix) + std::string(kArch) +
                     std::string(kVersionSuffix));
  if (name == "current_schema") return BsonValue("public");
  return std::nullopt;
}

// An absent node and a null value both give an empty optional, meaning no count. A 32-bit integer
// is widened, and negative numbers pass through for the caller to judge. Any other type is refused
// with the caller's own text, so LIMIT and OFFSET are named correctly.
Result<std::optional<int64_t>> fold_row_count(const PgQuery__Node* node,
                                              std::span<const BsonValue> params,
                                              std::string_view refusal) {
  if (node == nullptr) return std::optional<int64_t>();
  auto v = const_value(node, params);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::optional<int64_t>();
  if (v->is_int32()) return std::optional<int64_t>(v->as_int32());
  if (v->is_int64()) return std::optional<int64_t>(v->as_int64());
  return std::unexpected(unsupported(refusal));
}

Result<SortDirection> sort_direction(const PgQuery__SortBy& sort) {
  SortDirection d;
  switch (sort.sortby_dir) {
    case PG_QUERY__SORT_BY_DIR__SORTBY_DEFAULT:
    case PG_QUERY__SORT_BY_DIR__SORTBY_ASC:
      break;
    case PG_QUERY__SORT_BY_DIR__SORTBY_DESC:
      d.ascending = false;
      break;
    default:
      return std::unexpected(unsupported(clause_text::kOrderByUsing));
  }
  // Without an explicit NULLS clause, the position follows the direction: ascending puts nulls
  // last, descending puts them first. The direction must therefore be settled before this line.
  // DESC NULLS LAST overrides it and gives true.
  d.nulls_last = sort.sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_FIRST  ? false
                 : sort.sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_LAST ? true
                                                                                   : d.ascending;
  return d;
}

// Picks one of four plans: VALUES rows, a series, an unnested array, or a single row of columns.
// The forms that can return several rows are taken out first, because everything after them
// assumes exactly one row.
Result<Statement> plan_select_constant(const PgQuery__SelectStmt& s,
                                       std::span<const BsonValue> params) {
  if (s.n_values_lists > 0 && s.n_target_list == 0) return plan_values(s, params);
  std::optional<SeriesTargetCall> series;
  // All targets are examined, so a series call is found in any position and refused unless it
  // stands alone. Once series is set, it must have come from target_list[0], which the call below
  // relies on.
  for (size_t i = 0; i < s.n_target_list; ++i) {
    const PgQuery__Node* t = s.target_list[i];
    if (t == nullptr || t->node_case != PG_QUERY__NODE__NODE_RES_TARGET) continue;
    if (auto call = series_target_call(t->res_target->val)) {
      if (s.n_target_list != 1) return std::unexpected(unsupported(kSrfBeside));
      series = std::move(call);
    }
  }
  if (series) return plan_select_srf(s, *s.target_list[0]->res_target, *series, params);
  // Only an unnest() that is the sole target is expanded into rows. Beside other columns it goes
  // through target_column() like any other call.
  if (s.n_target_list == 1 && s.target_list[0]->node_case == PG_QUERY__NODE__NODE_RES_TARGET) {
    const PgQuery__ResTarget& rt = *s.target_list[0]->res_target;
    if (rt.val != nullptr && rt.val->node_case == PG_QUERY__NODE__NODE_FUNC_CALL &&
        call_name(*rt.val->func_call) == "unnest")
      return plan_unnest(s, rt, params);
  }
  ConstSelect out;
  // A condition that fails to fold ends planning before any target is looked at. One that is
  // merely false does not: the columns are still planned, so their names and types are known and
  // errors in them still surface.
  if (s.where_clause != nullptr) {
    auto holds = constant_where(s.where_clause, params);
    if (!holds) return std::unexpected(holds.error());
    out.where_holds = *holds;
  }
  for (size_t i = 0; i < s.n_target_list; ++i) {
    auto col = target_column(s.target_list[i], params);
    if (!col) return std::unexpected(col.error());
    out.columns.push_back(std::move(*col));
  }
  // Runs after the columns are built because ORDER BY positions are checked against their number:
  // SELECT 1 ORDER BY 2 fails with a width of 1.
  auto counts = one_row_counts(s, out.columns.size(), params);
  if (!counts) return std::unexpected(counts.error());
  out.limit = counts->limit;
  out.offset = counts->offset;
  // A row removed by LIMIT or OFFSET is recorded the same way as one removed by WHERE, so
  // where_holds alone tells whether the row comes out. A negative count leaves the flag as WHERE
  // set it.
  if (!counts->kept) out.where_holds = false;
  return Statement(std::move(out));
}

}  // namespace morvalen_pgplan
