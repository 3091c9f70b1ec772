// Constant folding: the dispatch over node kinds, literals, parameters,
// casts, boolean logic, NULL tests, COALESCE, GREATEST/LEAST, ARRAY[...]
// and CURRENT_TIMESTAMP.
#include "morvalen_pgplan/fold.h"

#include <chrono>
#include <string>

#include "expr_depth.h"
#include "fold_internal.h"
#include "morvalen_pgplan/array_literal.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/composite.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/params.h"
#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/sample_values.h"
#include "morvalen_pgplan/scalar.h"
#include "morvalen_pgplan/static_type.h"
#include "morvalen_pgplan/untyped.h"

namespace morvalen_pgplan {

using fold::Params;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// The folding of each node kind stays out of line: const_value recurses
// through every one of them, and its own frame is what a deep tree
// multiplies.
[[gnu::noinline]] Result<BsonValue> literal(const PgQuery__AConst& c) {
  // Tested before val_case, which says nothing useful about a NULL.
  if (c.isnull) return BsonValue();
  switch (c.val_case) {
    case PG_QUERY__A__CONST__VAL_IVAL:
      // A missing submessage reads as its default value: 0 here, and false or empty text in the
      // cases below.
      return BsonValue(c.ival != nullptr ? c.ival->ival : int32_t{0});
    case PG_QUERY__A__CONST__VAL_FVAL: {
      const std::string_view written =
          c.fval != nullptr && c.fval->fval != nullptr ? c.fval->fval : "";
      // An integer too wide for int4 (or int4's least, which the grammar
      // keeps with its minus sign) is int8 while it fits.
      if (auto whole = numeric::integer_literal_value(written)) {
        // 2147483647 stays int4, while 2147483648 is one past INT32_MAX and becomes int8.
        if (*whole >= INT32_MIN && *whole <= INT32_MAX)
          return BsonValue(static_cast<int32_t>(*whole));
        return BsonValue(*whole);
      }
      // What is left has a fraction or an exponent or is too wide for int8, and is held as
      // numeric.
      auto text = numeric::canonical_numeric_text(written);
      if (!text) return std::unexpected(std::move(text.error()));
      return numeric::numeric_bson(*text);
    }
    case PG_QUERY__A__CONST__VAL_BOOLVAL:
      return BsonValue(c.boolval != nullptr && c.boolval->boolval);
    case PG_QUERY__A__CONST__VAL_SVAL:
      return BsonValue(
          std::string(c.sval != nullptr && c.sval->sval != nullptr ? c.sval->sval : ""));
    default:
      return std::unexpected(Error::unsupported("this constant"));
  }
}

[[gnu::noinline]] Result<BsonValue> parameter(const PgQuery__ParamRef& p, Params params) {
  // Zero and negative numbers are refused first, so the conversion to size_t below cannot wrap a
  // negative number into a huge one.
  if (p.number <= 0) return std::unexpected(Error::parse("parameter $0 is not valid"));
  if (static_cast<size_t>(p.number) > params.size()) {
    return std::unexpected(
        Error::parameter(std::string(kNoSuchParameter) + std::to_string(p.number)));
  }
  // Parameters are numbered from 1 and stored from 0.
  return params[static_cast<size_t>(p.number) - 1];
}

// An instant is either a plain BSON date-time or a document marked with "__subms_d". This does not
// tell timestamp from timestamptz, so callers also ask for the static type.
bool is_time_value(const BsonValue& v) {
  if (v.get_if<morvalen_core::BsonDateTime>() != nullptr) return true;
  const BsonDocument* d = v.get_if<BsonDocument>();
  return d != nullptr && d->contains("__subms_d");
}

// Casts without applying the type modifier, which cast() adds afterwards. The conversions that
// depend on the session time zone or on the operand's static type are tried first; everything they
// don't settle goes to cast_value, which sees only the value and the target name.
Result<BsonValue> cast_unfitted(const PgQuery__TypeCast& c, Params params) {
  if (c.arg == nullptr) return std::unexpected(Error::parse("cast with no operand"));
  auto v = const_value(c.arg, params);
  if (!v) return v;
  std::string target;
  if (c.type_name != nullptr) {
    target = type_name({c.type_name->names, c.type_name->n_names});
    // However many array bounds are written, the target gets one "[]": int4[][] is cast as int4[].
    if (c.type_name->n_array_bounds > 0) target += "[]";
  }
  // A NULL casts to any type, but only to one that exists.
  if (v->is_null() && !type_name_exists(target)) return std::unexpected(no_such_type(target));
  // The date must be the one on the session zone's calendar: 23:30 UTC on 1 January is already 2
  // January in a zone two hours ahead. When no zoned date can be had, the general cast below takes
  // over.
  if (target == "date" && is_time_value(*v) && static_type(c.arg, *v) == "timestamptz") {
    if (auto date = zoned_date_of(*v, plan_timezone())) return std::move(*date);
  }
  // A timestamptz taken as a timestamp is its wall clock in the session zone.
  if (target == "timestamp" && is_time_value(*v) && static_type(c.arg, *v) == "timestamptz") {
    if (auto local = zoned_timestamp_of(*v, plan_timezone())) return std::move(*local);
  }
  if (target == "text" || target == "bool" || target == "boolean" || target == "timestamptz") {
    const std::string source = static_type(c.arg, *v);
    if (target == "text" && source == "timestamptz") {
      if (auto text = timestamptz_value_text(*v, plan_timezone())) return BsonValue(*text);
    }
    if (target == "text") {
      // Nothing means the value is not a range this applies to, and the general cast goes on; an
      // error inside the optional is a real failure and is returned.
      if (auto text = range::zoned_range_text(source, *v, plan_timezone())) {
        if (!*text) return std::unexpected(std::move(text->error()));
        return BsonValue(std::move(**text));
      }
    }
    // Just bool and boolean get this far. The listed source types have no cast to boolean and are
    // refused by type, before cast_value could judge the value alone.
    if (target != "text" && target != "timestamptz") {
      static constexpr std::string_view kNoBool[] = {
          "int2", "date", "time", "timetz", "smallint", "interval", "timestamp", "timestamptz"};
      for (std::string_view t : kNoBool) {
        if (source == t) {
          return std::unexpected(
              Error::cannot_coerce("cannot cast type " + display_type(source) + " to boolean"));
        }
      }
    }
    // The value is already an instant, so it is returned untouched instead of being converted a
    // second time.
    if (target == "timestamptz" && is_time_value(*v) && source == "timestamptz") return v;
  }
  return cast_value(std::move(*v), target);
}

// The cast, then its type modifier: '123'::varchar(1) is '1'.
[[gnu::noinline]] Result<BsonValue> cast(const PgQuery__TypeCast& c, Params params) {
  auto v = cast_unfitted(c, params);
  if (!v || c.type_name == nullptr || c.type_name->n_typmods == 0) return v;
  // Spells the target as cast_unfitted does, "[]" included, so the modifier is applied for the
  // same type the value was cast to.
  std::string target = type_name({c.type_name->names, c.type_name->n_names});
  if (c.type_name->n_array_bounds > 0) target += "[]";
  return apply_cast_typmod(std::move(*v), target, declared_typmod(*c.type_name));
}

// SQL's three truth values; Unknown stands for NULL.
enum class Truth { False, True, Unknown };

// Folds one operand of AND, OR or NOT to a truth value; word is the operator's name for the error
// message.
[[gnu::noinline]] Result<Truth> bool_operand(const PgQuery__Node* node, std::string_view word,
                                             Params params) {
  auto v = const_value(node, params);
  if (!v) return std::unexpected(std::move(v.error()));
  // Only a quoted literal is read as a boolean, so 't' AND true works. A string from a parameter
  // or an expression is left as it is and fails the type check below.
  if (node != nullptr && node->node_case == PG_QUERY__NODE__NODE_A_CONST &&
      node->a_const->val_case == PG_QUERY__A__CONST__VAL_SVAL && !node->a_const->isnull) {
    v = cast_value(std::move(*v), "bool");
    if (!v) return std::unexpected(std::move(v.error()));
  }
  if (v->is_bool()) return v->as_bool() ? Truth::True : Truth::False;
  if (v->is_null()) return Truth::Unknown;
  return std::unexpected(Error::datatype_mismatch("argument of " + std::string(word) +
                                                  " must be type boolean, not type " +
                                                  display_type(inferred_type(*v))));
}

[[gnu::noinline]] Result<BsonValue> boolean(const PgQuery__BoolExpr& b, Params params) {
  switch (b.boolop) {
    case PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR:
    case PG_QUERY__BOOL_EXPR_TYPE__OR_EXPR: {
      const bool is_and = b.boolop == PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR;
      // AND stops at the first false, OR at the first true.
      const Truth decides = is_and ? Truth::False : Truth::True;
      bool unknown = false;
      for (size_t i = 0; i < b.n_args; ++i) {
        auto t = bool_operand(b.args[i], is_and ? "AND" : "OR", params);
        if (!t) return std::unexpected(std::move(t.error()));
        if (*t == decides) return BsonValue(!is_and);
        // A NULL cannot settle the result yet, because a later operand may still decide it: NULL
        // AND false is false, while NULL AND true is NULL.
        if (*t == Truth::Unknown) unknown = true;
      }
      if (unknown) return BsonValue();
      // Nothing decided and nothing was NULL, so every operand was true for AND or false for OR.
      return BsonValue(is_and);
    }
    case PG_QUERY__BOOL_EXPR_TYPE__NOT_EXPR: {
      if (b.n_args == 0) return BsonValue();
      auto t = bool_operand(b.args[0], "NOT", params);
      if (!t) return std::unexpected(std::move(t.error()));
      if (*t == Truth::Unknown) return BsonValue();
      return BsonValue(*t == Truth::False);
    }
    default:
      return std::unexpected(Error::unsupported("this boolean operator"));
  }
}

// For a plain value the two tests are opposites. For a record they look at its fields: IS NULL
// needs all of them NULL and IS NOT NULL needs none NULL, so ROW(1, NULL) fails both.
[[gnu::noinline]] Result<BsonValue> null_test(const PgQuery__NullTest& n, Params params) {
  if (n.arg == nullptr) return std::unexpected(Error::parse("IS NULL with no operand"));
  auto v = const_value(n.arg, params);
  if (!v) return v;
  bool all_null = v->is_null();
  bool none_null = !v->is_null();
  if (is_record_value(*v)) {
    const BsonArray& fields = v->as_document().get("__record")->as_array();
    // Each field can only clear one of the flags, so a record with no fields passes both tests. A
    // field that is itself a record counts as not NULL, whatever it holds.
    all_null = true;
    none_null = true;
    for (const BsonValue& f : fields) {
      if (f.is_null()) {
        none_null = false;
      } else {
        all_null = false;
      }
    }
  }
  switch (n.nulltesttype) {
    case PG_QUERY__NULL_TEST_TYPE__IS_NULL:
      return BsonValue(all_null);
    case PG_QUERY__NULL_TEST_TYPE__IS_NOT_NULL:
      return BsonValue(none_null);
    default:
      return std::unexpected(Error::unsupported("this IS [NOT] NULL form"));
  }
}

// A quoted string constant; an undeclared parameter is left to the
// parameter's own typing.
bool quoted_literal(const PgQuery__Node* node) {
  return node != nullptr && node->node_case == PG_QUERY__NODE__NODE_A_CONST &&
         untyped_operand(node);
}

// The type a quoted literal among COALESCE's arguments reads as: that of the
// first argument whose type is known (a typed parameter or a cast), when a
// quoted literal reads as it.
std::optional<std::string> coalesce_literal_type(const PgQuery__CoalesceExpr& c) {
  for (size_t i = 0; i < c.n_args; ++i) {
    const PgQuery__Node* a = c.args[i];
    if (a == nullptr) continue;
    std::optional<std::string> type;
    if (a->node_case == PG_QUERY__NODE__NODE_PARAM_REF) {
      const int32_t n = a->param_ref->number;
      // Numbers below 1 are passed as 0, since converting a negative one to uint64_t would give a
      // huge number.
      type = declared_param_type(n < 1 ? 0 : static_cast<uint64_t>(n));
    } else if (a->node_case == PG_QUERY__NODE__NODE_TYPE_CAST &&
               a->type_cast->type_name != nullptr && a->type_cast->type_name->n_array_bounds == 0) {
      const PgQuery__TypeName& t = *a->type_cast->type_name;
      type = type_name(std::span<PgQuery__Node* const>(t.names, t.n_names));
    }
    // Arguments without a known type are passed over, including casts to an array type. The first
    // known type settles the answer, and later ones are not consulted even when it cannot read a
    // quoted literal.
    if (!type) continue;
    if (reads_quoted_literal_as(*type)) return type;
    return std::nullopt;
  }
  return std::nullopt;
}

// Evaluates arguments only up to the first one that fails or is not NULL, so errors in later
// arguments stay hidden.
[[gnu::noinline]] Result<BsonValue> coalesce(const PgQuery__CoalesceExpr& c, Params params) {
  for (size_t i = 0; i < c.n_args; ++i) {
    auto v = const_value(c.args[i], params);
    if (!v || !v->is_null()) {
      // coalesce(d, '2000-01-01') answers a date, not the text.
      if (v && v->is_string() && quoted_literal(c.args[i]))
        if (auto type = coalesce_literal_type(c)) return cast_value(std::move(*v), *type);
      return v;
    }
  }
  return BsonValue();
}

// GREATEST or LEAST over values of an enum type: by label position, NULLs
// ignored; every text must be a label of the type.
Result<BsonValue> enum_extreme(const EnumOrder& labels, bool greatest,
                               std::vector<BsonValue>& values) {
  std::optional<size_t> best;  // index into values
  size_t best_at = 0;          // its label position
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].is_null()) continue;
    // Each non-NULL value is checked, so a text that is not a label fails the call even when it
    // could not have won.
    auto at = labels.required_position(values[i]);
    if (!at) return std::unexpected(std::move(at.error()));
    // The comparison is strict, so the first of equal values is kept. For GREATEST with mid at
    // position 1 and high at 2, mid is taken first, then 2 > 1 replaces it with high.
    if (!best || (greatest ? *at > best_at : *at < best_at)) {
      best = i;
      best_at = *at;
    }
  }
  if (!best) return BsonValue();
  return std::move(values[*best]);
}

// GREATEST or LEAST over values of a type held as text, by value, NULLs
// ignored; nothing when two of them have no order, for the general path.
std::optional<BsonValue> typed_extreme(const TypedOrder& order, bool greatest,
                                       std::vector<BsonValue>& values) {
  std::optional<size_t> best;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].is_null()) continue;
    if (!best) {
      best = i;
      continue;
    }
    const Ordering o = order.compare_read(values[i], values[*best]);
    // No value has been moved out yet at this point, so the caller can go on with the same vector.
    if (o == Ordering::NotComparable) return std::nullopt;
    if (o == (greatest ? Ordering::Greater : Ordering::Less)) best = i;
  }
  if (!best) return BsonValue();
  return std::move(values[*best]);
}

// Evaluates every argument first, then picks an ordering: by a type held as text, by enum label
// position, or the general one in scalar::eval. The order matters, because the general path knows
// nothing of the arguments' static types.
[[gnu::noinline]] Result<BsonValue> min_max(const PgQuery__MinMaxExpr& m, Params params) {
  std::vector<BsonValue> values;
  values.reserve(m.n_args);
  for (size_t i = 0; i < m.n_args; ++i) {
    auto v = const_value(m.args[i], params);
    if (!v) return v;
    values.push_back(std::move(*v));
  }
  // Any other operator counts as LEAST.
  const bool greatest = m.op == PG_QUERY__MIN_MAX_OP__IS_GREATEST;
  for (size_t i = 0; i < m.n_args; ++i) {
    // TypedOrder covers types whose values are held as text, so other values cannot name one.
    if (!values[i].is_string()) continue;
    if (auto typed = TypedOrder::of(static_type(m.args[i], values[i]))) {
      if (auto best = typed_extreme(*typed, greatest, values)) return std::move(*best);
      // The first such type is the only one tried; when its values have no common order, the later
      // paths decide.
      break;
    }
  }
  if (EnumOrder::any())
    for (size_t i = 0; i < m.n_args; ++i)
      if (const std::string type = static_type(m.args[i], values[i]); !type.ends_with("[]"))
        if (auto labels = EnumOrder::of(type)) return enum_extreme(*labels, greatest, values);
  return scalar::eval(greatest ? "greatest" : "least", values);
}

// Builds the array in element order; a NULL element stays in it as an element.
[[gnu::noinline]] Result<BsonValue> array(const PgQuery__AArrayExpr& a, Params params) {
  BsonArray out;
  out.reserve(a.n_elements);
  for (size_t i = 0; i < a.n_elements; ++i) {
    auto v = const_value(a.elements[i], params);
    if (!v) return v;
    out.push_back(std::move(*v));
  }
  // Sub-arrays must agree in length, so ARRAY[ARRAY[1, 2], ARRAY[3]] is refused. The depth count
  // below relies on this check.
  if (!array_rectangular(out)) {
    return std::unexpected(Error::array_subscript(std::string(kMatchingDimensions)));
  }
  // Rectangular, so the first element at each level gives the depth.
  size_t dims = 1;
  // ARRAY[ARRAY[1], ARRAY[2]] starts at 1, finds an array in front and goes to 2, then finds a
  // number and stops. The empty test comes first because front() needs an element.
  for (const BsonArray* level = &out; !level->empty() && level->front().is_array();
       level = &level->front().as_array()) {
    // Stops at the first level past the limit, so the error gives that level and not the full
    // depth.
    if (++dims > kMaxArrayDims) return std::unexpected(too_many_array_dims(dims));
  }
  return BsonValue(std::move(out));
}

// The statement's clock, read once per statement as now() reads it, so
// CURRENT_TIMESTAMP and now() agree within one statement.
int64_t statement_clock() {
  // The first caller stores the time and later ones reuse it. Nothing here clears it, so a new
  // statement gets a new time only if the clock is reset before it.
  if (!PLAN_STATEMENT_CLOCK) {
    using namespace std::chrono;
    const int64_t now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Times before 1970 are held at 0.
    PLAN_STATEMENT_CLOCK = now < 0 ? 0 : now;
  }
  return *PLAN_STATEMENT_CLOCK;
}

[[gnu::noinline]] Result<BsonValue> refuse(const PgQuery__Node& node) {
  return std::unexpected(Error::unsupported(disc(node)));
}

[[gnu::noinline]] Result<BsonValue> current_timestamp(const PgQuery__Node& node) {
  // The other forms that share this node kind, such as CURRENT_DATE, are refused.
  if (node.sqlvalue_function->op == PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIMESTAMP) {
    return timestamptz_value_from_micros(statement_clock());
  }
  return refuse(node);
}

// Out of line for the same reason as the node kinds: building the message's string takes no room
// in const_value's frame.
[[gnu::noinline]] Result<BsonValue> too_deep() {
  return std::unexpected(Error::parse(std::string(kStackDepthExceeded)));
}

[[gnu::noinline]] Result<BsonValue> empty_constant() {
  return std::unexpected(Error::parse(std::string(kEmptyConstant)));
}

}  // namespace

// Folds one node by handing it to the function for its kind, which calls back here for each
// operand, so errors travel up unchanged. An absent or unset node is an error, not NULL.
Result<BsonValue> const_value(const PgQuery__Node* node, Params params) {
  if (node == nullptr || node->node_case == PG_QUERY__NODE__NODE__NOT_SET) {
    return empty_constant();
  }
  // Held until this call returns, so it counts every evaluation nested inside it. It has to be
  // taken before the switch, where the recursion starts.
  expr_depth::Level level;
  if (!level.ok()) return too_deep();
  switch (node->node_case) {
    case PG_QUERY__NODE__NODE_A_CONST:
      return literal(*node->a_const);
    case PG_QUERY__NODE__NODE_PARAM_REF:
      return parameter(*node->param_ref, params);
    case PG_QUERY__NODE__NODE_TYPE_CAST:
      return cast(*node->type_cast, params);
    case PG_QUERY__NODE__NODE_BOOL_EXPR:
      return boolean(*node->bool_expr, params);
    case PG_QUERY__NODE__NODE_NULL_TEST:
      return null_test(*node->null_test, params);
    case PG_QUERY__NODE__NODE_COALESCE_EXPR:
      return coalesce(*node->coalesce_expr, params);
    case PG_QUERY__NODE__NODE_MIN_MAX_EXPR:
      return min_max(*node->min_max_expr, params);
    case PG_QUERY__NODE__NODE_A_ARRAY_EXPR:
      return array(*node->a_array_expr, params);
    case PG_QUERY__NODE__NODE_SQLVALUE_FUNCTION:
      return current_timestamp(*node);
    case PG_QUERY__NODE__NODE_A_EXPR:
      return fold::fold_operator(*node->a_expr, params);
    case PG_QUERY__NODE__NODE_FUNC_CALL:
      return fold::fold_call(*node->func_call, params);
    case PG_QUERY__NODE__NODE_ROW_EXPR:
      return fold::fold_row(*node->row_expr, params);
    case PG_QUERY__NODE__NODE_A_INDIRECTION:
      return fold::fold_field(*node->a_indirection, params);
    // A node kind without a case is refused by name rather than folded to NULL.
    default:
      return refuse(*node);
  }
}

}  // namespace morvalen_pgplan
