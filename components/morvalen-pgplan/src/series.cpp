// generate_series values and arguments.
#include "morvalen_pgplan/series.h"

#include <charconv>
#include <optional>

#include "morvalen_pgplan/const_select.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/pgtypes.h"

namespace morvalen_pgplan {

using morvalen_core::BsonValue;

namespace {

// Reads the arguments of a generate_series call into a start, stop and step, walks those values,
// and plans a SELECT whose FROM item is a function call. A series in FROM is turned away; another
// call is first planned alone as a constant SELECT, then the targets that do not name its column
// are planned as a second one, and the two results are merged in target order. Parse nodes built
// here live on the stack and borrow from the caller's tree, so they last only for the planning
// calls.
constexpr std::string_view kNoSuchSignature =
    "function generate_series does not exist with that argument list";
constexpr std::string_view kDoubleSignature =
    "function generate_series(integer, double precision) does not exist";
constexpr std::string_view kZeroStep = "step size cannot equal zero";
constexpr std::string_view kBadInteger = "invalid input syntax for type integer: ";
constexpr std::string_view kOver = "generate_series over ";
constexpr std::string_view kThisFromFunction = "this FROM function";
constexpr std::string_view kThisTarget = "this target";
constexpr std::string_view kSeriesInFrom = "generate_series() in FROM";
constexpr std::string_view kThisSelectList = "this select list";

// Scans from the end, so a qualified name such as pg_catalog.generate_series yields its last part.
// Gives null when the list holds no string node.
const char* last_string(PgQuery__Node* const* items, size_t n) {
  for (size_t i = n; i > 0; --i)
    if (items[i - 1] != nullptr && items[i - 1]->node_case == PG_QUERY__NODE__NODE_STRING)
      return items[i - 1]->string->sval;
  return nullptr;
}

std::string text_of(const char* s) { return s != nullptr ? s : ""; }

// The first call of a FROM function item, one List level flattened.

}  // namespace

// Null entries and items that are not calls are skipped, and a List without a call lets the search
// go on to the next item. Null means there is no call, which must be tested before func_call is
// read.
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
Result<std::optional<int64_t>> series_arg(const PgQuery__Node* node,
                                          std::span<const BsonValue> params) {
  auto v = const_value(node, params);
  if (!v) return std::unexpected(v.error());
  // The Result succeeds with an empty optional, which keeps NULL apart from an error.
  if (v->is_null()) return std::optional<int64_t>();
  if (v->is_int32()) return std::optional<int64_t>(v->as_int32());
  if (v->is_int64()) return std::optional<int64_t>(v->as_int64());
  if (v->is_string()) {
    const std::string& text = v->as_string();
    std::string_view t = text;
    const auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    // std::from_chars accepts a minus but no plus, so one leading plus is dropped by hand: " +7 "
    // is trimmed to "+7" and read as 7.
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t out = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The empty test must come first, as front() is undefined on an empty view. The sign test
    // refuses "+-5", which would read as -5 once the plus is gone. The pointer test refuses
    // trailing text such as "12a", and r.ec catches values outside int64.
    if (digits.empty() || (digits.front() == '-' && t.front() == '+') || r.ec != std::errc() ||
        r.ptr != digits.data() + digits.size())
      return std::unexpected(Error::invalid_text(std::string(kBadInteger) + "\"" + text + "\""));
    return std::optional<int64_t>(out);
  }
  if (v->is_double())
    return std::unexpected(Error::undefined_function(std::string(kDoubleSignature)));
  return std::unexpected(Error::unsupported(std::string(kOver) + inferred_type(*v)));
}

}  // namespace

// Adds the step and sets done_ once the next value would pass stop. From 1 to 10 by 4 the values
// are 1, 5 and 9; the next, 13, is too far, and cur_ keeps 9.
Series::Iterator& Series::Iterator::operator++() {
  int64_t next = 0;
  // Overflow is tested first because a wrapped next says nothing when compared with stop. A series
  // that stops at the int64 maximum ends here.
  if (__builtin_add_overflow(cur_, s_->step, &next) ||
      (s_->step > 0 ? next > s_->stop : next < s_->stop)) {
    done_ = true;
  } else {
    cur_ = next;
  }
  return *this;
}

Series::Iterator Series::Values::begin() const {
  // A step that points away from stop gives no values, as in 5 to 1 by 1, while start equal to
  // stop gives one. A zero step counts as empty, since operator++ would otherwise repeat the same
  // value forever.
  const bool empty = s->step == 0 || (s->step > 0 ? s->start > s->stop : s->start < s->stop);
  return Iterator(s, empty);
}

// Two arguments mean a step of 1. The step is read before start and stop, so its error wins when
// several arguments are bad.
Result<Series> series_from_args(const PgQuery__FuncCall& call, std::span<const BsonValue> params) {
  if (call.n_args != 2 && call.n_args != 3)
    return std::unexpected(Error::parse(std::string(kNoSuchSignature)));
  std::optional<int64_t> step = 1;
  if (call.n_args == 3) {
    auto s = series_arg(call.args[2], params);
    if (!s) return std::unexpected(s.error());
    // A zero step is an error even when start or stop is NULL, because neither has been read yet.
    // A NULL step passes this test.
    if (*s && **s == 0) return std::unexpected(Error::invalid_parameter(std::string(kZeroStep)));
    step = *s;
  }
  auto start = series_arg(call.args[0], params);
  if (!start) return std::unexpected(start.error());
  auto stop = series_arg(call.args[1], params);
  if (!stop) return std::unexpected(stop.error());
  Series out;
  // If any of the three is NULL, the Series is returned as its default construction left it.
  if (*start && *stop && step) {
    out.start = **start;
    out.stop = **stop;
    out.step = *step;
  }
  return out;
}

Result<Statement> plan_from_function(const PgQuery__SelectStmt& s,
                                     const PgQuery__RangeFunction& from,
                                     std::span<const BsonValue> params) {
  const PgQuery__Node* call = first_call(from);
  // A series in FROM needs the series plan, which is not built yet.
  if (call != nullptr && text_of(last_string(call->func_call->funcname,
                                             call->func_call->n_funcname)) == "generate_series")
    return std::unexpected(Error::unsupported(std::string(kSeriesInFrom)));
  return plan_function_source_select(s, from, params);
}

Result<Statement> plan_function_source_select(const PgQuery__SelectStmt& s,
                                              const PgQuery__RangeFunction& from,
                                              std::span<const BsonValue> params) {
  PgQuery__Node* call = first_call(from);
  if (call == nullptr) return std::unexpected(Error::unsupported(std::string(kThisFromFunction)));
  const std::string fn =
      text_of(last_string(call->func_call->funcname, call->func_call->n_funcname));
  // Without an alias both names are the function's. With f() AS t both become t, and with f() AS
  // t(c) the relation is t and the column c.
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
  // The node borrows the buffer of column, so column must stay unchanged until the planning call
  // below returns.
  rt.name = column.empty() ? nullptr : column.data();
  rt.val = call;
  PgQuery__Node rt_node = PG_QUERY__NODE__INIT;
  rt_node.node_case = PG_QUERY__NODE__NODE_RES_TARGET;
  rt_node.res_target = &rt;
  PgQuery__Node* one[] = {&rt_node};
  PgQuery__SelectStmt alone = PG_QUERY__SELECT_STMT__INIT;
  alone.n_target_list = 1;
  alone.target_list = one;
  // The INIT macros leave protobuf enums at their zero UNDEFINED value, so these two are set to
  // what a parsed plain SELECT carries.
  alone.limit_option = PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_DEFAULT;
  alone.op = PG_QUERY__SET_OPERATION__SETOP_NONE;
  auto source_plan = plan_select_constant(alone, params);
  if (!source_plan) return std::unexpected(source_plan.error());
  const auto* source = std::get_if<ConstSelect>(&source_plan->value);
  if (source == nullptr || source->columns.empty())
    return std::unexpected(Error::unsupported(std::string(kThisFromFunction)));
  const ConstColumn& fcol = source->columns[0];

  // Which targets name the function's column; the others are planned as
  // a constant SELECT of their own, with the WHERE clause.
  std::vector<bool> is_source;
  // is_source gets one entry per target, others only the targets left over, both in target order
  // so that the final loop can line them up. SELECT g, 1, g.* FROM f() AS g gives true, false,
  // true and the single target 1.
  std::vector<PgQuery__Node*> others;
  for (size_t i = 0; i < s.n_target_list; ++i) {
    PgQuery__Node* t = s.target_list[i];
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
      // A bare star or the column's name takes the function's value; another bare name is an
      // undefined column. With two parts the same test applies once the qualifier matches the
      // relation. Other references leave mine false and go to the constant planner.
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
    is_source.push_back(mine);
    if (!mine) others.push_back(t);
  }
  // Planned even when others is empty, since the WHERE clause goes with it and the output needs
  // where_holds.
  PgQuery__SelectStmt rest = PG_QUERY__SELECT_STMT__INIT;
  rest.n_target_list = others.size();
  rest.target_list = others.data();
  rest.where_clause = s.where_clause;
  rest.limit_option = PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_DEFAULT;
  rest.op = PG_QUERY__SET_OPERATION__SETOP_NONE;
  auto rest_plan = plan_select_constant(rest, params);
  if (!rest_plan) return std::unexpected(rest_plan.error());
  const auto* other = std::get_if<ConstSelect>(&rest_plan->value);
  if (other == nullptr) return std::unexpected(Error::unsupported(std::string(kThisSelectList)));

  ConstSelect out;
  size_t next = 0;
  for (size_t i = 0; i < is_source.size(); ++i) {
    if (is_source[i]) {
      const char* name = s.target_list[i]->res_target->name;
      // An explicit AS name wins. protobuf-c holds a missing string as an empty one, hence the
      // test of the first character.
      out.columns.push_back(ConstColumn{name != nullptr && *name ? name : column,
                                        ConstCol::of(ConstCol::Kind::SourceValue), fcol.type,
                                        fcol.typmod});
    } else {
      if (next >= other->columns.size())
        return std::unexpected(Error::unsupported(std::string(kThisSelectList)));
      out.columns.push_back(other->columns[next++]);
    }
  }
  // SourceValue columns are only markers; the function's own expression is stored once here,
  // however many targets name it.
  out.source = fcol.col;
  out.where_holds = other->where_holds;
  return Statement(std::move(out));
}

}  // namespace morvalen_pgplan
