// Folding of operators and function calls: the operands fold, then the
// operator name, the function name and the operands' static types choose
// the evaluator: record comparison, hstore, JSON, the binary operators,
// range constructors and accessors, the scalar functions.
#include "morvalen_pgplan/fold_ops.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fold_internal.h"
#include "morvalen_pgplan/array_literal.h"
#include "morvalen_pgplan/binops.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/composite.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/hstore_ops.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/json_ops.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/params.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/range_fold.h"
#include "morvalen_pgplan/regexp_replace.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/scalar.h"
#include "morvalen_pgplan/static_type.h"
#include "morvalen_pgplan/untyped.h"
#include "parse/planner_walk.h"

namespace morvalen_pgplan::fold {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// The routes an operator name can take, found in one pass over one table:
// the per-row path asks this for every operator of every row.
enum OpRoute : uint8_t {
  kComparison = 1,
  kHstore = 2,
  kJson = 4,
  kCoercing = 8,  // an untyped operand takes the other side's type
};

struct OpEntry {
  std::string_view name;
  uint8_t routes;
};

constexpr OpEntry kOperators[] = {
    {"=", kComparison | kCoercing},
    {"<", kComparison | kCoercing},
    {">", kComparison | kCoercing},
    {"<>", kComparison | kCoercing},
    {"!=", kComparison | kCoercing},
    {"<=", kComparison | kCoercing},
    {">=", kComparison | kCoercing},
    {"+", kCoercing},
    {"-", kHstore | kCoercing},
    {"||", kHstore | kCoercing},
    {"?", kHstore | kJson},
    {"->", kHstore | kJson},
    {"?|", kHstore | kJson},
    {"?&", kHstore | kJson},
    {"@>", kHstore | kJson},
    {"<@", kHstore | kJson},
    {"#>", kJson},
    {"->>", kJson},
    {"#>>", kJson},
};

// Operator names are a few bytes: compared inline, without memcmp.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

uint8_t routes_of(std::string_view op) {
  for (const OpEntry& e : kOperators) {
    if (same_name(e.name, op)) return e.routes;
  }
  return 0;
}

bool is_row(const PgQuery__Node* node) {
  return node != nullptr && node->node_case == PG_QUERY__NODE__NODE_ROW_EXPR;
}

bool is_string_literal(const PgQuery__Node* node) {
  return node != nullptr && node->node_case == PG_QUERY__NODE__NODE_A_CONST &&
         !node->a_const->isnull && node->a_const->val_case == PG_QUERY__A__CONST__VAL_SVAL;
}

const PgQuery__ParamRef* param_ref(const PgQuery__Node* node) {
  if (node == nullptr || node->node_case != PG_QUERY__NODE__NODE_PARAM_REF) return nullptr;
  return node->param_ref;
}

// The parameter's number, 0 for one below 1.
uint64_t param_number(const PgQuery__ParamRef& p) {
  return p.number < 1 ? 0 : static_cast<uint64_t>(p.number);
}

// Whether $n has a declared type; reads the declaration in place, as the
// per-row path asks this for every operand of every row.
bool param_typed(uint64_t n) {
  return n >= 1 && n <= PLAN_PARAM_TYPES.size() && PLAN_PARAM_TYPES[n - 1].has_value();
}

[[gnu::noinline]] Result<BsonValue> indeterminate(uint64_t n) {
  return std::unexpected(
      Error::indeterminate_datatype(std::string(kUndeterminedParameter) + std::to_string(n)));
}

[[gnu::noinline]] Result<BsonValue> routing_error(ErrorKind kind, std::string_view text) {
  return std::unexpected(Error(kind, std::string(text)));
}

const BsonArray& fields_of(const BsonValue& record) {
  return record.as_document().get("__record")->as_array();
}

// `||` between jsonb values (or jsonb and an untyped operand) is jsonb
// concatenation; jsonb beside text is still text concatenation.
bool jsonb_concatenation(const PgQuery__Node* left, const PgQuery__Node* right, const BsonValue& l,
                         const BsonValue& r) {
  const bool left_jsonb = static_type(left, l) == "jsonb";
  if (left_jsonb && untyped_operand(right)) return true;
  const bool right_jsonb = static_type(right, r) == "jsonb";
  return right_jsonb && (left_jsonb || untyped_operand(left));
}

constexpr std::string_view kTimestampRange = "timestamp out of range";
constexpr std::string_view kIntervalRange = "interval out of range";
constexpr std::string_view kInfiniteDifference = "cannot subtract infinite timestamps";
constexpr std::string_view kSmallintOutOfRange = "smallint out of range";
constexpr std::string_view kIntegerOutOfRange = "integer out of range";

bool is_instant_value(const BsonValue& v) {
  if (v.get_if<morvalen_core::BsonDateTime>() != nullptr) return true;
  const BsonDocument* d = v.get_if<BsonDocument>();
  return d != nullptr && d->contains("__subms_d");
}

// timestamptz ± interval (and interval + timestamptz) on the session
// zone's calendar; nothing for other operands.
std::optional<Result<BsonValue>> zoned_interval_sum(const PgQuery__Node* left,
                                                    const PgQuery__Node* right, std::string_view op,
                                                    const BsonValue& l, const BsonValue& r) {
  const bool interval_right = r.is_document() && is_instant_value(l);
  const bool interval_left = same_name(op, "+") && l.is_document() && is_instant_value(r);
  if (!interval_right && !interval_left) return std::nullopt;
  const BsonValue& instant = interval_right ? l : r;
  const auto interval = Interval::from_bson(interval_right ? r : l);
  if (!interval || static_type(interval_right ? left : right, instant) != "timestamptz")
    return std::nullopt;
  const auto micros = instant_micros(instant);
  if (!micros) return std::nullopt;
  const auto moved =
      add_interval_in_zone(*micros, *interval, same_name(op, "+") ? 1 : -1, plan_timezone());
  if (!moved)
    return Result<BsonValue>(
        std::unexpected(Error::datetime_field_overflow(std::string(kTimestampRange))));
  return Result<BsonValue>(timestamptz_value_from_micros(*moved));
}

bool infinite_text(const BsonValue& v) {
  return v.is_string() && (v.as_string() == "infinity" || v.as_string() == "-infinity");
}

// An interval of `micros` as PostgreSQL gives the difference of two
// timestamps: whole days apart from the time, both with the sign.
Result<BsonValue> difference_interval(int64_t a, int64_t b) {
  int64_t diff = 0;
  if (__builtin_sub_overflow(a, b, &diff))
    return std::unexpected(Error::datetime_field_overflow(std::string(kIntervalRange)));
  constexpr int64_t kDay = 86'400'000'000;
  return Interval{0, static_cast<int32_t>(diff / kDay), diff % kDay}.to_bson();
}

// The time of day moved by the interval's time part, wrapped into one day.
int64_t moved_time(int64_t micros_of_day, const Interval& iv, int sign) {
  constexpr int64_t kDay = 86'400'000'000;
  const int64_t shift = iv.micros % kDay;
  int64_t t = (micros_of_day + sign * shift) % kDay;
  return t < 0 ? t + kDay : t;
}

// The date and time operators that the operands' static types choose:
// differences of timestamps and of times, time and timetz ± interval,
// date + time, interval + date or timestamp, and the infinite dates ± an
// integer. Nothing for any other pair.
std::optional<Result<BsonValue>> typed_datetime(const PgQuery__Node* left,
                                                const PgQuery__Node* right, std::string_view op,
                                                const BsonValue& l, const BsonValue& r) {
  const bool plus = same_name(op, "+");
  const int sign = plus ? 1 : -1;
  const std::string lt = static_type(left, l);
  if (lt != "date" && lt != "time" && lt != "timetz" && lt != "timestamp" && lt != "timestamptz" &&
      lt != "interval" && lt != "int4" && lt != "int8" && lt != "int2")
    return std::nullopt;
  const std::string rt = static_type(right, r);
  if (!plus && lt == rt && (lt == "timestamp" || lt == "timestamptz")) {
    if (infinite_text(l) || infinite_text(r))
      return Result<BsonValue>(
          std::unexpected(Error::datetime_field_overflow(std::string(kInfiniteDifference))));
    // Timestamp sums are kept in text, which reads back as the instant.
    const auto a = is_instant_value(l) || l.is_string() ? instant_micros(l) : std::nullopt;
    const auto b = is_instant_value(r) || r.is_string() ? instant_micros(r) : std::nullopt;
    if (a && b) return difference_interval(*a, *b);
    return std::nullopt;
  }
  const bool strings = l.is_string() && r.is_string();
  if (!plus && lt == "time" && rt == "time" && strings) {
    const auto a = time_to_pg_micros(l.as_string());
    const auto b = time_to_pg_micros(r.as_string());
    if (a && b) return Result<BsonValue>(Interval{0, 0, *a - *b}.to_bson());
    return std::nullopt;
  }
  // time or timetz ± interval, and interval + time or timetz.
  const bool time_left = (lt == "time" || lt == "timetz") && rt == "interval";
  const bool time_right = plus && lt == "interval" && (rt == "time" || rt == "timetz");
  if (time_left || time_right) {
    const BsonValue& time = time_left ? l : r;
    const auto iv = Interval::from_bson(time_left ? r : l);
    if (!time.is_string() || !iv) return std::nullopt;
    if ((time_left ? lt : rt) == "time") {
      const auto t = time_to_pg_micros(time.as_string());
      if (!t) return std::nullopt;
      return Result<BsonValue>(BsonValue(render_time_from_micros(moved_time(*t, *iv, sign))));
    }
    const SplitOffset parts = split_trailing_offset(time.as_string());
    const auto t = time_to_pg_micros(parts.rest);
    if (!t || !parts.offset) return std::nullopt;
    return Result<BsonValue>(BsonValue(render_timetz(moved_time(*t, *iv, sign), *parts.offset)));
  }
  // date ± time and time + date: the timestamp of that wall clock.
  const bool date_time = lt == "date" && rt == "time";
  const bool time_date = plus && lt == "time" && rt == "date";
  if ((date_time || time_date) && strings) {
    const BsonValue& date = date_time ? l : r;
    const auto t = time_to_pg_micros((date_time ? r : l).as_string());
    if (!t) return std::nullopt;
    if (infinite_text(date)) return Result<BsonValue>(date);
    const auto day = date_to_pg_days(date.as_string());
    if (!day) return std::nullopt;
    int64_t at = 0;
    if (__builtin_mul_overflow(int64_t{*day} + kPgEpochDays, kMicrosPerDay, &at) ||
        __builtin_add_overflow(at, sign * *t, &at) || !timestamp_in_range(at))
      return Result<BsonValue>(
          std::unexpected(Error::datetime_field_overflow(std::string(kTimestampRange))));
    return Result<BsonValue>(timestamptz_value_from_micros(at));
  }
  if (plus && lt == "interval" && (rt == "date" || rt == "timestamp")) return eval_binary(op, r, l);
  // The infinite dates stay infinite whatever days are added.
  const bool int_right = r.is_int32() || r.is_int64();
  if (lt == "date" && infinite_text(l) && int_right && rt != "date") return Result<BsonValue>(l);
  if (plus && (l.is_int32() || l.is_int64()) && rt == "date" && infinite_text(r))
    return Result<BsonValue>(r);
  return std::nullopt;
}

// The width of an integer operand: its static type when that is an
// integer type, else what its value holds (a literal read as the other
// side's type).
int integer_width(const PgQuery__Node* node, const BsonValue& v) {
  if (node != nullptr) {
    const std::string type = static_type(node, v);
    if (type == "int2") return 2;
    if (type == "int4") return 4;
    if (type == "int8") return 8;
  }
  return v.is_int64() ? 8 : 4;
}

// Integer arithmetic is done in 64 bits; its result is of the wider
// operand's type (int2 + int2 is int2, int4 + int8 is int8), so a result
// past that type's range is an error rather than a wider number. The
// prefix minus has no left node and takes its operand's type.
[[gnu::noinline]] Result<BsonValue> integer_typed(const PgQuery__Node* left,
                                                 const PgQuery__Node* right, const BsonValue& l,
                                                 const BsonValue& r, Result<BsonValue> out) {
  if (!out) return out;
  const int64_t v = out->is_int32() ? out->as_int32() : out->is_int64() ? out->as_int64() : 0;
  if (v >= INT16_MIN && v <= INT16_MAX) return out;
  const int rw = integer_width(right, r);
  const int width = left == nullptr ? rw : std::max(integer_width(left, l), rw);
  if (width == 2)
    return std::unexpected(Error::numeric_out_of_range(std::string(kSmallintOutOfRange)));
  if (width == 4 && (v < INT32_MIN || v > INT32_MAX))
    return std::unexpected(Error::numeric_out_of_range(std::string(kIntegerOutOfRange)));
  return out;
}

bool integer_operands(std::string_view op, const BsonValue& l, const BsonValue& r) {
  return (l.is_int32() || l.is_int64()) && (r.is_int32() || r.is_int64()) && op.size() == 1 &&
         (op[0] == '+' || op[0] == '-' || op[0] == '*' || op[0] == '/' || op[0] == '%');
}

// Steps after the record comparison, shared by the binary form and the
// prefix minus of a value that is no number: hstore, JSON, the rest.
[[gnu::noinline]] Result<BsonValue> route(const PgQuery__Node* left, const PgQuery__Node* right,
                                          std::string_view op, uint8_t routes, BsonValue l,
                                          BsonValue r) {
  if ((routes & kHstore) != 0 && static_hstore_operand(left, l)) {
    if (l.is_null() || r.is_null()) return BsonValue();
    const PgQuery__ParamRef* p = param_ref(right);
    const bool right_is_hstore = is_string_literal(right) ||
                                 (p != nullptr && !param_typed(param_number(*p))) ||
                                 static_hstore_operand(right, r);
    return hstore_operator(op, l, r, right_is_hstore);
  }
  if (same_name(op, "||") && jsonb_concatenation(left, right, l, r)) return jsonb_concat(l, r);
  if ((same_name(op, "+") || same_name(op, "-")) && !(l.is_number() && r.is_number())) {
    if (auto moved = zoned_interval_sum(left, right, op, l, r)) return std::move(*moved);
    if (auto typed = typed_datetime(left, right, op, l, r)) return std::move(*typed);
  }
  if ((routes & kJson) != 0) {
    const std::string type = static_type(left, l);
    if (type == "json" || type == "jsonb") {
      if (l.is_null() || r.is_null()) return BsonValue();
      return json_operator(op, type, l, r);
    }
  }
  if ((routes & kCoercing) != 0) {
    auto coerced = coerce_unknown_operand(left, right, std::move(l), std::move(r), op);
    if (!coerced) return std::unexpected(std::move(coerced.error()));
    if (integer_operands(op, coerced->first, coerced->second))
      return integer_typed(left, right, coerced->first, coerced->second,
                           eval_binary(op, coerced->first, coerced->second));
    return eval_binary(op, std::move(coerced->first), std::move(coerced->second));
  }
  if (integer_operands(op, l, r)) return integer_typed(left, right, l, r, eval_binary(op, l, r));
  return eval_binary(op, std::move(l), std::move(r));
}

// The enum type of either operand of a comparison, when one is statically
// an enum: its values compare by label position.
std::optional<EnumOrder> enum_operand(const PgQuery__AExpr& e, const BsonValue& l,
                                      const BsonValue& r) {
  for (const std::string& type : {static_type(e.lexpr, l), static_type(e.rexpr, r)})
    if (!type.ends_with("[]"))
      if (auto labels = EnumOrder::of(type)) return labels;
  return std::nullopt;
}

// Both texts must be labels of the type, as the other one is read as one.
Result<BsonValue> enum_compare(const EnumOrder& labels, std::string_view op, const BsonValue& l,
                               const BsonValue& r) {
  auto a = labels.required_position(l);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = labels.required_position(r);
  if (!b) return std::unexpected(std::move(b.error()));
  const Ordering o = *a < *b ? Ordering::Less : *a > *b ? Ordering::Greater : Ordering::Equal;
  return BsonValue(ordering_holds(op, o));
}

// The value order of either operand's type when the type is held as text
// (dates, jsonb, ranges, ...) or as text at times (wide timestamps): such
// values compare by what they mean, not by their stored form.
std::optional<TypedOrder> typed_operand(const PgQuery__AExpr& e, const BsonValue& l,
                                        const BsonValue& r) {
  if (!l.is_string() && !r.is_string() && !l.is_array() && !r.is_array()) return std::nullopt;
  const std::string lt = static_type(e.lexpr, l), rt = static_type(e.rexpr, r);
  for (const std::string& type : {lt, rt}) {
    auto typed = TypedOrder::of(type);
    if (!typed) continue;
    // Text against a timestamp is read in the session zone, and timestamp
    // against timestamptz meets at the wall clock: the operator's own path
    // does that, so only two values of one timestamp type come here.
    if (typed->kind() == TypedOrder::Kind::Timestamp && lt != rt) return std::nullopt;
    return typed;
  }
  return std::nullopt;
}

// jsonb compares only with jsonb. An operand cast to a plain scalar type
// has no comparison with it; comparing the stored texts would answer
// wrongly. Parameters are left to the WHERE lowering, which knows whether
// the client gave their type.
std::optional<Error> jsonb_meets_scalar(const PgQuery__AExpr& e, std::string_view op,
                                        const BsonValue& l, const BsonValue& r) {
  auto cast_type = [](const PgQuery__Node* node, const BsonValue& v) -> std::string {
    if (node == nullptr) return {};
    if (node->node_case == PG_QUERY__NODE__NODE_TYPE_CAST) return static_type(node, v);
    return {};
  };
  static constexpr std::string_view kScalars[] = {
      "text", "varchar", "bpchar", "name", "int2", "int4", "int8", "numeric",
      "float4", "float8", "bool", "date", "timestamp", "timestamptz", "time",
      "timetz", "interval", "uuid", "bytea"};
  auto scalar = [](std::string_view t) {
    return std::find(std::begin(kScalars), std::end(kScalars), t) != std::end(kScalars);
  };
  const std::string lt = static_type(e.lexpr, l), rt = static_type(e.rexpr, r);
  std::string other;
  if (lt == "jsonb" && rt != "jsonb") other = cast_type(e.rexpr, r);
  else if (rt == "jsonb" && lt != "jsonb") other = cast_type(e.lexpr, l);
  if (other.empty() || !scalar(other)) return std::nullopt;
  const bool left_jsonb = lt == "jsonb";
  return Error::undefined_function(
      "operator does not exist: " + display_type(left_jsonb ? "jsonb" : other) + " " +
      std::string(op) + " " + display_type(left_jsonb ? other : "jsonb") +
      "\nHint: No operator matches the given name and argument types. You might need to add "
      "explicit type casts.");
}

// Kept out of line, as are the other steps that follow the folding of the
// operands: fold_operator's frame is what a deep tree multiplies.
[[gnu::noinline]] Result<BsonValue> binary(const PgQuery__AExpr& e, std::string_view op,
                                           BsonValue l, BsonValue r) {
  const uint8_t routes = routes_of(op);
  if ((routes & kComparison) != 0 && is_record_value(l) && is_record_value(r)) {
    // Two row constructors compare with SQL NULL semantics; a stored
    // composite on either side compares NULL fields as values.
    const bool nulls_as_values = !(is_row(e.lexpr) && is_row(e.rexpr));
    return record_compare(op, fields_of(l), fields_of(r), nulls_as_values);
  }
  if ((routes & kComparison) != 0 && l.is_string() && r.is_string() && EnumOrder::any())
    if (auto labels = enum_operand(e, l, r)) return enum_compare(*labels, op, l, r);
  if ((routes & kComparison) != 0 && !l.is_null() && !r.is_null() &&
      (l.is_string() || r.is_string()))
    if (auto refused = jsonb_meets_scalar(e, op, l, r)) return std::unexpected(std::move(*refused));
  if ((routes & kComparison) != 0 && !l.is_null() && !r.is_null())
    if (auto typed = typed_operand(e, l, r)) {
      const Ordering o = typed->compare_read(l, r);
      if (o != Ordering::NotComparable) return BsonValue(ordering_holds(op, o));
    }
  return route(e.lexpr, e.rexpr, op, routes, std::move(l), std::move(r));
}

[[gnu::noinline]] Result<BsonValue> prefix(const PgQuery__AExpr& e, std::string_view op,
                                           BsonValue r) {
  if (op == "+") return r;
  if (op != "-") return std::unexpected(Error::unsupported("unary " + std::string(op)));
  if (r.is_double()) return BsonValue(-r.as_double());
  if (auto text = numeric::numeric_text(r)) return numeric::negate_numeric_text(*text);
  return route(nullptr, e.rexpr, op, routes_of(op), BsonValue(int32_t{0}), std::move(r));
}

[[gnu::noinline]] Result<BsonValue> nullif(const PgQuery__AExpr& e, Params params) {
  if (e.lexpr == nullptr) return routing_error(ErrorKind::Parse, "NULLIF without a left operand");
  auto a = const_value(e.lexpr, params);
  if (!a) return a;
  if (e.rexpr == nullptr) return routing_error(ErrorKind::Parse, "NULLIF without a right operand");
  auto b = const_value(e.rexpr, params);
  if (!b) return b;
  if (a->is_null() || b->is_null()) return a;
  if (compare_constants(*a, *b) == Ordering::Equal) return BsonValue();
  return a;
}

[[gnu::noinline]] Result<BsonValue> any_all(const PgQuery__AExpr& e, std::string_view op,
                                            Params params) {
  const bool any = e.kind == PG_QUERY__A__EXPR__KIND__AEXPR_OP_ANY;
  if (e.lexpr == nullptr) return routing_error(ErrorKind::Parse, "ANY/ALL with no left operand");
  auto l = const_value(e.lexpr, params);
  if (!l) return l;
  if (e.rexpr == nullptr) return routing_error(ErrorKind::Parse, "ANY/ALL with no array operand");
  auto r = const_value(e.rexpr, params);
  if (!r) return r;
  if (l->is_null()) return BsonValue();
  // An array literal takes the left operand's type for its elements; one
  // that does not read stays text and fails below.
  if (r->is_string() && r->as_string().starts_with('{')) {
    if (auto parsed = parse_array(r->as_string(), inferred_type(*l))) r = std::move(parsed);
  }
  if (r->is_null()) return BsonValue();
  if (!r->is_array()) {
    return std::unexpected(
        Error::undefined_function("operator does not exist: " + inferred_type(*l) + " " +
                                  std::string(op) + " " + inferred_type(*r)));
  }
  // Values held as text compare by what they mean, as in binary().
  std::optional<TypedOrder> typed;
  if ((routes_of(op) & kComparison) != 0) {
    const std::string lt = static_type(e.lexpr, *l);
    typed = TypedOrder::of(lt);
    if (typed && typed->kind() == TypedOrder::Kind::Timestamp &&
        static_type(e.rexpr, *r) != lt + "[]")
      typed.reset();
  }
  bool unknown = false;
  for (const BsonValue& element : r->as_array()) {
    if (element.is_null()) {
      unknown = true;
      continue;
    }
    if (typed)
      if (const Ordering o = typed->compare_read(*l, element); o != Ordering::NotComparable) {
        if (ordering_holds(op, o) == any) return BsonValue(any);
        continue;
      }
    auto c = eval_binary(op, *l, element);
    if (!c) return c;
    if (c->is_bool() && c->as_bool() == any) return BsonValue(any);
    if (c->is_null()) unknown = true;
  }
  if (unknown) return BsonValue();
  return BsonValue(!any);
}

[[gnu::noinline]] Result<std::vector<BsonValue>> fold_args(const PgQuery__FuncCall& call,
                                                           Params params) {
  std::vector<BsonValue> args;
  args.reserve(call.n_args);
  for (size_t i = 0; i < call.n_args; ++i) {
    auto v = const_value(call.args[i], params);
    if (!v) return std::unexpected(std::move(v.error()));
    args.push_back(std::move(*v));
  }
  return args;
}

[[gnu::noinline]] Result<BsonValue> to_regtype(const PgQuery__FuncCall& call, Params params) {
  if (call.n_args != 1) {
    return routing_error(ErrorKind::Parse, "function to_regtype() requires exactly one argument");
  }
  auto v = const_value(call.args[0], params);
  if (!v) return v;
  if (!v->is_string()) return BsonValue();
  std::optional<int64_t> oid = pgtypes::oid_of_name(v->as_string());
  if (!oid) oid = user_type_or_array_oid(v->as_string());
  if (!oid) return BsonValue();
  return BsonValue(BsonDocument{{"__regtype_oid", BsonValue(*oid)}});
}

// A range or multirange constructor; nothing when the name constructs
// neither.
[[gnu::noinline]] std::optional<Result<BsonValue>> range_constructor(const PgQuery__FuncCall& call,
                                                                     Params params) {
  const std::optional<std::string> type = range_constructor_type({call.funcname, call.n_funcname});
  if (!type) return std::nullopt;
  RangeConstructorForm form;
  form.single_string_literal = call.n_args == 1 && is_string_literal(call.args[0]);
  form.flags_from_parameter = call.n_args > 2 && param_ref(call.args[2]) != nullptr;
  auto args = fold_args(call, params);
  if (!args) return std::unexpected(std::move(args.error()));
  return range_constructor_fold(*type, *args, form);
}

[[gnu::noinline]] Result<BsonValue> unsupported_call(std::string_view name) {
  return std::unexpected(Error::unsupported("function " + std::string(name) + "()"));
}

}  // namespace

std::string_view function_name(const PgQuery__FuncCall& call) {
  for (size_t i = call.n_funcname; i-- > 0;) {
    if (const char* s = walk::string_of(call.funcname[i])) return s;
  }
  return {};
}

Result<BsonValue> fold_operator(const PgQuery__AExpr& e, Params params) {
  if (e.kind == PG_QUERY__A__EXPR__KIND__AEXPR_NULLIF) return nullif(e, params);
  const bool any_all_form = e.kind == PG_QUERY__A__EXPR__KIND__AEXPR_OP_ANY ||
                            e.kind == PG_QUERY__A__EXPR__KIND__AEXPR_OP_ALL;
  if (e.kind != PG_QUERY__A__EXPR__KIND__AEXPR_OP && !any_all_form) {
    return routing_error(ErrorKind::Unsupported, "this operator form");
  }
  const char* name = e.n_name > 0 ? walk::string_of(e.name[0]) : nullptr;
  if (name == nullptr) return routing_error(ErrorKind::Unsupported, "an operator with no name");
  const std::string_view op = name;
  if (any_all_form) return any_all(e, op, params);
  if (e.rexpr == nullptr) return routing_error(ErrorKind::Parse, "operator with no right operand");
  // The right operand folds first, so its error wins over the left's.
  auto r = const_value(e.rexpr, params);
  if (!r) return r;
  if (e.lexpr == nullptr) return prefix(e, op, std::move(*r));
  auto l = const_value(e.lexpr, params);
  if (!l) return l;
  return binary(e, op, std::move(*l), std::move(*r));
}

Result<BsonValue> fold_call(const PgQuery__FuncCall& call, Params params) {
  if (auto refused = refuse_untyped_any_args(call); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  const std::string_view name = function_name(call);
  if (name == "pg_typeof") return pg_typeof(call, params);
  if (name == "to_regtype") return to_regtype(call, params);
  if (auto r = range_constructor(call, params)) return std::move(*r);
  if (auto r = range_accessor_value(call, params)) return std::move(*r);
  const bool scalar = scalar::is_scalar(name);
  if (!scalar && name != "regexp_replace") return unsupported_call(name);
  auto args = fold_args(call, params);
  if (!args) return std::unexpected(std::move(args.error()));
  if (scalar) return scalar::eval(name, *args);
  return regexp_replace(*args);
}

}  // namespace morvalen_pgplan::fold

namespace morvalen_pgplan {

Result<BsonValue> pg_typeof(const PgQuery__FuncCall& call, std::span<const BsonValue> params) {
  if (call.n_args != 1) {
    return std::unexpected(Error::parse("function pg_typeof() requires exactly one argument"));
  }
  const PgQuery__Node* arg = call.args[0];
  if (const PgQuery__ParamRef* p = fold::param_ref(arg)) {
    const uint64_t n = fold::param_number(*p);
    if (!fold::param_typed(n)) return fold::indeterminate(n);
  }
  auto v = const_value(arg, params);
  if (!v) return v;
  const bool literal = arg != nullptr && arg->node_case == PG_QUERY__NODE__NODE_A_CONST;
  const std::string type = v->is_null() && literal ? "unknown" : static_type(arg, *v);
  std::optional<int64_t> oid = pgtypes::oid_of_name(type);
  if (!oid) oid = user_type_oid(type);
  if (oid) return BsonValue(BsonDocument{{"__regtype_oid", BsonValue(*oid)}});
  return BsonValue(display_type(type));
}

}  // namespace morvalen_pgplan
