// Static typing of parse-tree expressions.
#include "morvalen_pgplan/static_type.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "expr_depth.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/params.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/range_fold.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/untyped.h"
#include "parse/planner_walk.h"

namespace morvalen_pgplan {

using morvalen_core::BsonArray;
using morvalen_core::BsonValue;

namespace {

// One shared null, returned by reference, stands for a value that is not known. Operands are typed
// with it, so that the value of the whole expression is not mistaken for the value of a part.
const BsonValue& null_value() {
  static const BsonValue kNull;
  return kNull;
}

std::span<PgQuery__Node* const> nodes(PgQuery__Node* const* items, size_t n) { return {items, n}; }

bool ends_with_brackets(std::string_view t) { return t.ends_with("[]"); }

std::string_view op_name(const PgQuery__AExpr& e) {
  if (e.n_name == 0) return {};
  const char* s = walk::string_of(e.name[0]);
  return s == nullptr ? std::string_view{} : std::string_view(s);
}

// Searches from the end, so pg_catalog.now yields now and the schema is ignored.
std::string_view last_name(std::span<PgQuery__Node* const> names) {
  for (size_t i = names.size(); i-- > 0;) {
    if (const char* s = walk::string_of(names[i])) return s;
  }
  return {};
}

// Names a range or a multirange, as declared (an array of one counts).
bool names_range(std::string_view t) {
  return range::range_element(t).has_value() || range::multirange_member(t).has_value();
}

// Any number of array bounds adds a single pair of brackets, so int4[][] is named int4[], as
// PostgreSQL has one array type for all dimensions.
std::string cast_type_name(const PgQuery__TypeName& tn) {
  std::string t = type_name(nodes(tn.names, tn.n_names));
  if (tn.n_array_bounds > 0) t += "[]";
  return t;
}

// Numbers below 1 become 0 and a value is present in every case, which is why callers dereference
// the result without a test.
std::optional<uint64_t> param_number(const PgQuery__ParamRef& p) {
  return p.number < 1 ? 0 : static_cast<uint64_t>(p.number);
}

// Finds a common element type by widening from left to right: int4 next to numeric gives
// numeric[]. Null constants and parameters without a declared type have no say in it. If no
// element has one, the type comes from the value.
std::string array_type(const PgQuery__AArrayExpr& a, const BsonValue& value) {
  const BsonArray* values = value.get_if<BsonArray>();
  std::optional<std::string> running;
  for (size_t i = 0; i < a.n_elements; ++i) {
    const PgQuery__Node* e = a.elements[i];
    if (e == nullptr) continue;
    if (e->node_case == PG_QUERY__NODE__NODE_PARAM_REF &&
        !declared_param_type(*param_number(*e->param_ref))) {
      continue;
    }
    if (e->node_case == PG_QUERY__NODE__NODE_A_CONST && e->a_const->isnull) continue;
    // Element i of the tree is paired with element i of the value. A value that is not an array,
    // or is too short, supplies null.
    const BsonValue& ev = values != nullptr && i < values->size() ? (*values)[i] : null_value();
    std::string t = static_type(e, ev);
    if (!running) {
      running = std::move(t);
    } else if (t != *running) {
      auto wide = wider_numeric(*running, t);
      if (!wide) return inferred_type(ev);
      running = std::move(*wide);
    }
  }
  if (!running) return inferred_type(value);
  // Elements that are arrays themselves already carry the brackets, and a nested array keeps the
  // type name of its elements, so none are added.
  if (ends_with_brackets(*running)) return *running;
  return *running + "[]";
}

// Each operand is typed once and its type reused by every rule below:
// typing an operand again per rule would make a chain like 1+1+...+1 cost
// time exponential in its length.
std::string operator_type(const PgQuery__AExpr& e, const BsonValue& value) {
  const std::string_view op = op_name(e);
  const PgQuery__Node* l = e.lexpr;
  const PgQuery__Node* r = e.rexpr;
  std::optional<std::string> lt;
  std::optional<std::string> rt;
  if (l != nullptr) lt = static_type(l, null_value());
  // The right side is typed at the first rule that asks for it and then kept in rt. Operators such
  // as = never ask, which saves the walk down that side.
  auto right_type = [&]() -> const std::optional<std::string>& {
    if (!rt && r != nullptr) rt = static_type(r, null_value());
    return rt;
  };
  // An absent left operand leaves lt empty, and an empty optional equals no name, so prefix
  // operators pass by this rule and the json rule below.
  if (lt == "hstore" && extension_type("hstore") == ExtensionType::Hstore) {
    if (op == "-" || op == "||") return "hstore";
    if (op == "?" || op == "?|" || op == "?&" || op == "@>" || op == "<@") return "bool";
    if (op == "->") {
      const auto& t = right_type();
      return t && ends_with_brackets(*t) ? "text[]" : "text";
    }
  }
  if (op == "->" || op == "#>" || op == "?|" || op == "?&" || op == "@>" || op == "<@" ||
      op == "->>" || op == "#>>" || op == "?") {
    if (lt == "json" || lt == "jsonb") {
      if (op == "->" || op == "#>") return *lt;
      if (op == "->>" || op == "#>>") return "text";
      return "bool";
    }
  }
  if (op == "||") {
    const auto& t = right_type();
    // An operand without a type of its own takes the jsonb type of the other side. This must come
    // before the array and text rules, since jsonb || 'x' would otherwise end as text.
    if ((lt == "jsonb" && (t == "jsonb" || untyped_operand(r))) ||
        (t == "jsonb" && untyped_operand(l)))
      return "jsonb";
    if (lt && ends_with_brackets(*lt)) return *lt;
    if (t && ends_with_brackets(*t)) return *t;
    if (lt == "bytea" || t == "bytea") return "bytea";
    return "text";
  }
  if (op == "=" || op == "<" || op == ">" || op == "<>" || op == "!=" || op == "<=" || op == ">=") {
    return "bool";
  }
  // Date and time arithmetic is tried before numeric widening. Since r is not null, right_type()
  // has a type to dereference, and op is a single character here, so op[0] is the whole operator.
  if ((op == "+" || op == "-" || op == "*" || op == "/") && lt && r != nullptr) {
    const std::string& t = *right_type();
    if (auto dt = datetime_arith_type(*lt, op[0], t)) return std::string(*dt);
    if (auto wide = wider_numeric(*lt, t)) {
      // Float and numeric results are taken from the operand types alone, whatever the value looks
      // like.
      if (*wide == "float4" || *wide == "float8" || *wide == "numeric") return *wide;
      // Two integers give the wider one's type, whatever the value's size.
      if (value.is_null() || value.is_int32() || value.is_int64()) return *wide;
    }
  }
  // The prefix minus of an integer keeps its type (-x::int2 is int2).
  if (op == "-" && l == nullptr && r != nullptr && (value.is_int32() || value.is_int64())) {
    const std::string& t = *right_type();
    if (t == "int2" || t == "int4" || t == "int8") return t;
  }
  if (value.is_null()) return "int4";
  return inferred_type(value);
}

// Fixed names come first, then constructors named after a range type, then range accessors, whose
// type depends on the element type of their argument. Any other function is typed by the value it
// returned.
std::string func_type(const PgQuery__FuncCall& call, const BsonValue& value) {
  const auto names = nodes(call.funcname, call.n_funcname);
  const std::string_view name = last_name(names);
  if (name == "to_regtype") return "regtype";
  if (name == "now" || name == "clock_timestamp" || name == "statement_timestamp" ||
      name == "transaction_timestamp") {
    return "timestamptz";
  }
  if (auto t = range_constructor_type(names)) return *t;
  if (auto a = range_accessor(call)) return range::accessor_result_type(name, a->element_type);
  return inferred_type(value);
}

// For a field taken from a user-defined composite, the declared type of that field is used. A
// subscript, an unknown field or an argument that is not such a composite falls back to the value.
std::string indirection_type(const PgQuery__AIndirection& ind, const BsonValue& value) {
  if (ind.arg != nullptr && ind.n_indirection > 0) {
    if (const char* field = walk::string_of(ind.indirection[0])) {
      if (auto comp = user_composite(static_type(ind.arg, null_value()))) {
        for (const auto& [fname, ftype] : comp->fields) {
          if (fname == field) return ftype;
        }
      }
    }
  }
  return inferred_type(value);
}

std::string const_type(const PgQuery__AConst& c, const BsonValue& value) {
  if (c.isnull) return inferred_type(value);
  switch (c.val_case) {
    case PG_QUERY__A__CONST__VAL_IVAL:
      return "int4";
    case PG_QUERY__A__CONST__VAL_FVAL:
      // The parser also passes integers too large for its int field as float text. Those that are
      // whole are sorted by size, so 3000000000 is int8, while 1.5 is numeric.
      if (c.fval != nullptr && c.fval->fval != nullptr)
        if (auto whole = numeric::integer_literal_value(c.fval->fval))
          return *whole >= INT32_MIN && *whole <= INT32_MAX ? "int4" : "int8";
      return "numeric";
    case PG_QUERY__A__CONST__VAL_BOOLVAL:
      return "bool";
    default:
      return inferred_type(value);
  }
}

}  // namespace

// Gives the type an expression has by its form, and the type inferred from `value` where the form
// does not settle it. The helpers call back into this function for their operands, so `level` must
// stay alive for the whole call. Once it reports too much depth, the walk stops and the value
// decides.
std::string static_type(const PgQuery__Node* node, const BsonValue& value) {
  expr_depth::Level level;
  if (node == nullptr || !level.ok()) return inferred_type(value);
  switch (node->node_case) {
    case PG_QUERY__NODE__NODE_A_EXPR: {
      const PgQuery__AExpr& e = *node->a_expr;
      // NULLIF returns its left operand or null, so it has the left operand's type, and its result
      // can be passed down as that operand's value.
      if (e.kind == PG_QUERY__A__EXPR__KIND__AEXPR_NULLIF) {
        return e.lexpr != nullptr ? static_type(e.lexpr, value) : inferred_type(value);
      }
      return operator_type(e, value);
    }
    case PG_QUERY__NODE__NODE_BOOL_EXPR:
    case PG_QUERY__NODE__NODE_NULL_TEST:
      return "bool";
    case PG_QUERY__NODE__NODE_ROW_EXPR:
      return "record";
    case PG_QUERY__NODE__NODE_SQLVALUE_FUNCTION:
      if (node->sqlvalue_function->op == PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIMESTAMP) {
        return "timestamptz";
      }
      return inferred_type(value);
    case PG_QUERY__NODE__NODE_PARAM_REF:
      if (auto t = declared_param_type(*param_number(*node->param_ref))) return *t;
      return inferred_type(value);
    case PG_QUERY__NODE__NODE_TYPE_CAST:
      if (node->type_cast->type_name == nullptr) return inferred_type(value);
      return cast_type_name(*node->type_cast->type_name);
    case PG_QUERY__NODE__NODE_FUNC_CALL:
      return func_type(*node->func_call, value);
    case PG_QUERY__NODE__NODE_A_INDIRECTION:
      return indirection_type(*node->a_indirection, value);
    case PG_QUERY__NODE__NODE_A_ARRAY_EXPR:
      return array_type(*node->a_array_expr, value);
    case PG_QUERY__NODE__NODE_A_CONST:
      return const_type(*node->a_const, value);
    default:
      return inferred_type(value);
  }
}

// The order of kRanks is the rule: the name further right wins, so int4 with numeric gives
// numeric. Any name outside the table gives no result, which callers use as the test for two
// numeric types.
std::optional<std::string> wider_numeric(std::string_view a, std::string_view b) {
  static constexpr std::array<std::string_view, 6> kRanks = {"int2",    "int4",   "int8",
                                                             "numeric", "float4", "float8"};
  auto rank = [](std::string_view t) -> std::optional<size_t> {
    for (size_t i = 0; i < kRanks.size(); ++i) {
      if (kRanks[i] == t) return i;
    }
    return std::nullopt;
  };
  const auto ra = rank(a);
  const auto rb = rank(b);
  if (!ra || !rb) return std::nullopt;
  return std::string(kRanks[std::max(*ra, *rb)]);
}

// Reads a range type from the tree alone, with no value to fall back on: from a declared
// parameter, a cast or a range constructor. All other nodes give nothing.
std::optional<std::string> static_range_type(const PgQuery__Node* node) {
  if (node == nullptr) return std::nullopt;
  std::optional<std::string> t;
  if (node->node_case == PG_QUERY__NODE__NODE_PARAM_REF) {
    t = declared_param_type(*param_number(*node->param_ref));
  } else if (node->node_case == PG_QUERY__NODE__NODE_TYPE_CAST &&
             node->type_cast->type_name != nullptr) {
    t = cast_type_name(*node->type_cast->type_name);
  } else if (node->node_case == PG_QUERY__NODE__NODE_FUNC_CALL) {
    const PgQuery__FuncCall& f = *node->func_call;
    return range_constructor_type(nodes(f.funcname, f.n_funcname));
  }
  if (!t) return std::nullopt;
  std::string_view base = *t;
  // Brackets are removed only for the test. The name returned keeps them, so callers can tell an
  // array of ranges from a single range.
  if (base.ends_with("[]")) base.remove_suffix(2);
  if (!names_range(base)) return std::nullopt;
  return t;
}

// A range constructor bears the name of the type it builds, so the function name is looked up as a
// type name. pg_catalog.int4range becomes int4range, other schema-qualified names go through
// canonical_type_ref, and any other number of parts is refused.
std::optional<std::string> range_constructor_type(std::span<PgQuery__Node* const> names) {
  std::vector<std::string> parts = string_list(names);
  std::string name;
  if (parts.size() == 1) {
    name = parts[0];
  } else if (parts.size() == 2) {
    name = parts[0] == "pg_catalog" ? parts[1] : canonical_type_ref(parts[0] + "." + parts[1]);
  } else {
    return std::nullopt;
  }
  if (!names_range(name)) return std::nullopt;
  return name;
}

// The name alone is not enough, because PostgreSQL's lower and upper also work on text. The call
// counts only with a single argument whose range type can be read from the tree.
std::optional<RangeAccessor> range_accessor(const PgQuery__FuncCall& call) {
  const std::string_view name = last_name(nodes(call.funcname, call.n_funcname));
  if (!is_range_accessor_name(name)) {
    return std::nullopt;
  }
  if (call.n_args != 1) return std::nullopt;
  auto t = static_range_type(call.args[0]);
  if (!t) return std::nullopt;
  // The element type of a multirange is found through its member range: int4multirange leads to
  // int4range and then to int4. The last field records which of the two kinds the argument was.
  if (auto member = range::multirange_member(*t)) {
    auto element = range::range_element(*member);
    if (!element) return std::nullopt;
    return RangeAccessor{element->type, *t, true};
  }
  auto element = range::range_element(*t);
  if (!element) return std::nullopt;
  return RangeAccessor{element->type, *t, false};
}

// A type name spelled hstore does not prove that it is the extension's type, so the name must also
// resolve to it through extension_type.
bool static_hstore_operand(const PgQuery__Node* node, const BsonValue& value) {
  if (node == nullptr) return false;
  return static_type(node, value) == "hstore" && extension_type("hstore") == ExtensionType::Hstore;
}

}  // namespace morvalen_pgplan
