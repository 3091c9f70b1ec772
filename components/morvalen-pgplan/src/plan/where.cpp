// WHERE lowering: AND, OR, NOT, IS [NOT] NULL and comparisons of a column
// with a constant, and the pieces the list forms share.
#include "morvalen_pgplan/where.h"

#include <pg_query/pg_query.pb-c.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "eval/expr_depth.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/static_type.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgplan/untyped.h"
#include "morvalen_pgplan/value_order.h"
#include "where_internal.h"

namespace morvalen_pgplan {

using morvalen_core::BsonArray;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::Column;
using morvalen_pgcatalog::TableDef;
using namespace where_detail;

namespace {

constexpr std::string_view kEmptyPredicate = "empty predicate";
constexpr std::string_view kNotNoOperand = "NOT with no operand";
constexpr std::string_view kNotEmptyOperand = "NOT with an empty operand";
constexpr std::string_view kMissingOperand = "missing operand";
constexpr std::string_view kNoLeftOperand = "no left operand";
constexpr std::string_view kNoRightOperand = "no right operand";
constexpr std::string_view kBoolOperator = "this boolean operator";
constexpr std::string_view kNullTestForm = "this IS [NOT] NULL form";
constexpr std::string_view kOperatorForm = "this operator form";
constexpr std::string_view kColumnReference = "this column reference";
constexpr std::string_view kArrayOrdering = "an ordering comparison of arrays";
constexpr std::string_view kOperatorPrefix = "operator ";
constexpr std::string_view kNotOverOperator = "NOT over operator ";
constexpr std::string_view kOperatorDoesNotExist = "operator does not exist: ";
constexpr std::string_view kWhereNotBoolean = "argument of WHERE must be type boolean, not type ";
constexpr std::string_view kNoOperatorHint =
    "\nHint: No operator matches the given name and argument types. You might need to add "
    "explicit type casts.";
constexpr std::string_view kRegtypeField = "__regtype_oid";

// Built-in types whose values compare with one another (PostgreSQL's
// implicit casts between them); a type in none of these is not judged.
constexpr std::array<std::array<std::string_view, 6>, 9> kComparableFamilies = {{
    {"int2", "int4", "int8", "numeric", "float4", "float8"},
    {"text", "varchar", "bpchar", "name", "char", ""},
    {"bool", "", "", "", "", ""},
    {"date", "timestamp", "timestamptz", "", "", ""},
    {"time", "timetz", "", "", "", ""},
    {"interval", "", "", "", "", ""},
    {"uuid", "", "", "", "", ""},
    {"bytea", "", "", "", "", ""},
    {"jsonb", "", "", "", "", ""},
}};

std::optional<size_t> comparable_family(std::string_view type) {
  if (type.empty()) return std::nullopt;
  for (size_t i = 0; i < kComparableFamilies.size(); ++i)
    for (std::string_view member : kComparableFamilies[i])
      if (member == type) return i;
  return std::nullopt;
}
constexpr std::string_view kRegclassField = "__regclass_oid";

struct OpEntry {
  std::string_view sql;
  std::string_view mql;
  std::string_view negated;
};
constexpr std::array<OpEntry, 7> kOperators = {{{"=", kEq, "<>"},
                                                {"<>", kNe, "="},
                                                {"!=", kNe, "="},
                                                {"<", kLt, ">="},
                                                {"<=", kLte, ">"},
                                                {">", kGt, "<="},
                                                {">=", kGte, "<"}}};

const OpEntry* op_entry(std::string_view op) {
  for (const OpEntry& e : kOperators) {
    if (e.sql == op) return &e;
  }
  return nullptr;
}

std::string_view string_of(const PgQuery__Node* node) {
  if (node == nullptr || node->node_case != PG_QUERY__NODE__NODE_STRING ||
      node->string == nullptr || node->string->sval == nullptr) {
    return {};
  }
  return node->string->sval;
}

bool is_string_node(const PgQuery__Node* node) {
  return node != nullptr && node->node_case == PG_QUERY__NODE__NODE_STRING &&
         node->string != nullptr && node->string->sval != nullptr;
}

Error unsupported_node(const PgQuery__Node* node) {
  return node == nullptr ? Error::unsupported("?") : Error::unsupported(disc(*node));
}

bool is_timestamp_column(const Column* c) {
  return c != nullptr && (c->type == "timestamp" || c->type == "timestamptz");
}

bool is_date_column(const Column* c) { return c != nullptr && c->type == "date"; }

bool is_float_column(const Column* c) {
  return c != nullptr && (c->type == "float8" || c->type == "float4");
}

bool is_nan(const BsonValue& value) { return value.is_double() && std::isnan(value.as_double()); }

// A date-time or in-flight timestamp as whole milliseconds and the
// sub-millisecond remainder.
std::optional<std::pair<int64_t, int32_t>> split_instant(const BsonValue& value) {
  const bool datetime = value.get_if<BsonDateTime>() != nullptr;
  const BsonDocument* d = value.get_if<BsonDocument>();
  if (!datetime && (d == nullptr || !d->contains("__subms_d"))) return std::nullopt;
  auto micros = instant_micros(value);
  if (!micros) return std::nullopt;
  int64_t ms = *micros / 1000;
  int64_t us = *micros % 1000;
  if (us < 0) {
    us += 1000;
    ms -= 1;
  }
  return std::pair{ms, static_cast<int32_t>(us)};
}

BsonDocument op_doc(std::string_view op, BsonValue v) {
  BsonDocument d;
  d.append(std::string(op), std::move(v));
  return d;
}

BsonDocument one(std::string_view field, BsonValue v) {
  BsonDocument d;
  d.append(std::string(field), std::move(v));
  return d;
}

// A comparison against a timestamp stored as whole milliseconds D plus the
// companion's microseconds u (missing meaning 0).
BsonDocument companion_filter(std::string_view field, std::string_view op, int64_t ms, int32_t us) {
  const std::string companion = companion_name(field);
  const BsonValue d = BsonDateTime{ms};
  const BsonValue u = us == 0 ? BsonValue() : BsonValue(us);
  auto at_d = [&](BsonValue companion_test) {
    BsonDocument doc;
    doc.append(std::string(field), d);
    doc.append(companion, std::move(companion_test));
    return BsonValue(std::move(doc));
  };
  if (op == kEq) return at_d(u).as_document();
  if (op == kNe) {
    BsonArray either{one(field, op_doc(kNe, d)), one(companion, op_doc(kNe, u))};
    return combine(kAnd, {combine(kOr, std::move(either)), not_null({}, field)});
  }
  if (op == kGt || op == kGte) {
    if (op == kGte && us == 0) return one(field, op_doc(kGte, d));
    return combine(kOr, {one(field, op_doc(kGt, d)), at_d(op_doc(op, BsonValue(us)))});
  }
  // $lt and $lte: a missing companion counts as 0.
  BsonArray parts{one(field, op_doc(kLt, d))};
  if (op == kLte || us > 0) parts.emplace_back(at_d(BsonValue()));
  if (us > 0) parts.emplace_back(at_d(op_doc(op, BsonValue(us))));
  return combine(kOr, std::move(parts));
}

// A comparison against the primary keys kept as the in-flight document
// {__subms_d: D, __subms_u: U}, U in 1..999: the keys with microseconds.
// An equality with a whole millisecond meets none of them.
BsonDocument key_document_filter(std::string_view op, int64_t ms, int32_t us) {
  const std::string date_path = std::string(morvalen_pgcatalog::kPrimaryKeyField) + ".__subms_d";
  const std::string micros_path = std::string(morvalen_pgcatalog::kPrimaryKeyField) + ".__subms_u";
  const BsonValue d = BsonDateTime{ms};
  auto at_d = [&](BsonValue micros_test) {
    BsonDocument doc;
    doc.append(date_path, d);
    doc.append(micros_path, std::move(micros_test));
    return BsonValue(std::move(doc));
  };
  if (op == kEq) return at_d(BsonValue(us)).as_document();
  const std::string_view beyond = op == kGt || op == kGte ? kGt : kLt;
  return combine(kOr, {one(date_path, op_doc(beyond, d)), at_d(op_doc(op, BsonValue(us)))});
}

// A timestamp column's comparison. The primary key holds two forms, a
// date with its companion (every whole millisecond, and the rows of older
// stores) and the in-flight document; its filter meets both.
BsonDocument timestamp_filter(std::string_view field, std::string_view op, int64_t ms, int32_t us) {
  BsonDocument plain = companion_filter(field, op, ms, us);
  if (field != morvalen_pgcatalog::kPrimaryKeyField || (op == kEq && us == 0)) return plain;
  if (op == kNe) {
    if (us == 0) return plain;
    BsonDocument key;
    key.append("__subms_d", BsonDateTime{ms});
    key.append("__subms_u", us);
    return combine(kAnd, {std::move(plain), one(field, op_doc(kNe, BsonValue(std::move(key))))});
  }
  return combine(kOr, {std::move(plain), key_document_filter(op, ms, us)});
}

BsonDocument scalar_filter_plain(std::span<const Column> columns, std::string_view field,
                                 std::string_view op, const BsonValue& value);

// An ordering comparison with an enum column: enum values order by their
// label's position in the type, not by their text, so the comparison
// becomes the list of labels on the wanted side of the constant.
std::optional<BsonDocument> enum_range_filter(const Column* column, std::string_view field,
                                              std::string_view op, const BsonValue& value) {
  if (column == nullptr || !value.is_string() || column->type.ends_with("[]")) return std::nullopt;
  if (op != kLt && op != kLte && op != kGt && op != kGte) return std::nullopt;
  auto labels = EnumOrder::of(column->type);
  if (!labels) return std::nullopt;
  auto at = labels->position(value.as_string());
  if (!at) return std::nullopt;
  BsonArray wanted;
  for (size_t i = 0; i < labels->labels().size(); ++i) {
    const bool keep = op == kLt ? i < *at : op == kLte ? i <= *at : op == kGt ? i > *at : i >= *at;
    if (keep) wanted.emplace_back(labels->labels()[i]);
  }
  if (wanted.empty()) return match_nothing();
  return one(field, op_doc(kIn, BsonValue(std::move(wanted))));
}

// Dates and timestamps beyond years 1 to 9999 and the infinities are held
// as text beside ISO dates (or date-times) that the store orders rightly
// among themselves. An ordering filter with a constant of years 1 to 9999
// takes those ordinary values by the store's order and adds the held texts
// by their shape: the minus infinity and BC values lie below every such
// constant, the infinity and five-digit years above it.
constexpr std::string_view kRegex = "$regex";
constexpr std::string_view kPlainDateShape = "^[0-9]{4}-[0-9]{2}-[0-9]{2}$";
constexpr std::string_view kBcShape = " BC$";
constexpr std::string_view kWideYearShape = "^[+]?[0-9]{5}";
constexpr std::string_view kInfinity = "infinity";
constexpr std::string_view kMinusInfinity = "-infinity";

bool is_ordering_op(std::string_view op) {
  return op == kLt || op == kLte || op == kGt || op == kGte;
}

bool is_plain_date_text(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

bool is_infinity_text(const BsonValue& v) {
  return v.is_string() && (v.as_string() == kInfinity || v.as_string() == kMinusInfinity);
}

// The held texts beyond an ordinary constant on the side `op` keeps.
BsonArray beyond_range_parts(std::string_view field, std::string_view op) {
  BsonArray parts;
  if (op == kLt || op == kLte) {
    parts.emplace_back(one(field, BsonValue(std::string(kMinusInfinity))));
    parts.emplace_back(one(field, op_doc(kRegex, BsonValue(std::string(kBcShape)))));
  } else {
    parts.emplace_back(one(field, BsonValue(std::string(kInfinity))));
    parts.emplace_back(one(field, op_doc(kRegex, BsonValue(std::string(kWideYearShape)))));
  }
  return parts;
}

// `filter` (the ordinary values `op` keeps) or any held text on that side.
BsonDocument with_beyond_range(BsonDocument filter, std::string_view field, std::string_view op) {
  if (!is_ordering_op(op)) return filter;
  BsonArray parts;
  // An $or of the ordinary values takes the held texts as more branches.
  if (filter.size() == 1 && filter.at(0).first == kOr && filter.at(0).second.is_array())
    parts = std::move(filter.at(0).second.as_array());
  else
    parts.emplace_back(std::move(filter));
  for (BsonValue& part : beyond_range_parts(field, op)) parts.push_back(std::move(part));
  return combine(kOr, std::move(parts));
}

// A comparison with an infinity: every other value lies between the two.
BsonDocument infinity_filter(std::span<const Column> columns, std::string_view field,
                             std::string_view op, const BsonValue& value) {
  const bool plus = value.as_string() == kInfinity;
  auto all_but = [&] {
    return combine(kAnd, {one(field, op_doc(kNe, value)), not_null(columns, field)});
  };
  if (op == kEq) return one(field, value);
  if (op == kNe) return all_but();
  if (op == (plus ? kLt : kGt)) return all_but();
  if (op == (plus ? kLte : kGte)) return not_null(columns, field);
  if (op == (plus ? kGt : kLt)) return match_nothing();
  return one(field, value);  // >= infinity, <= -infinity
}

// An ordering comparison of a date column with an ISO date constant.
BsonDocument date_text_filter(std::span<const Column> columns, std::string_view field,
                              std::string_view op, const BsonValue& value) {
  if (!is_ordering_op(op) || !value.is_string() || !is_plain_date_text(value.as_string()))
    return scalar_filter_plain(columns, field, op, value);
  BsonDocument ordinary = combine(
      kAnd, {one(field, op_doc(op, value)),
             one(field, op_doc(kRegex, BsonValue(std::string(kPlainDateShape))))});
  return with_beyond_range(std::move(ordinary), field, op);
}

// A comparison the store's order would answer wrongly, refused rather than
// lowered: the store orders these types' held texts by their bytes. Dates
// and timestamps are lowered for constants of years 1 to 9999 and the
// infinities, jsonb equality through its pattern.
std::optional<Error> store_misorders(const Column& column, std::string_view op,
                                     const BsonValue& value) {
  const bool ordering = op == "<" || op == "<=" || op == ">" || op == ">=";
  if (column.type.ends_with("[]")) return std::nullopt;
  auto typed = TypedOrder::of(column.type);
  if (!typed) return std::nullopt;
  const std::string what = "an ordering comparison of a " + column.type + " column";
  switch (typed->kind()) {
    case TypedOrder::Kind::Date:
      if (!ordering || !value.is_string() || is_infinity_text(value) ||
          is_plain_date_text(value.as_string()))
        return std::nullopt;
      return Error::unsupported(what + " with a date beyond years 1 to 9999");
    case TypedOrder::Kind::Timestamp:
      if (!ordering || !value.is_string() || is_infinity_text(value)) return std::nullopt;
      return Error::unsupported(what + " with a timestamp beyond years 1 to 9999");
    case TypedOrder::Kind::Range:
    case TypedOrder::Kind::Multirange:
      // Numeric bounds keep their scale: [1.0,2) and [1,2) are one range.
      if (!ordering && !column.type.starts_with("num")) return std::nullopt;
      if (!ordering) return Error::unsupported("comparing a " + column.type + " column");
      return Error::unsupported(what);
    case TypedOrder::Kind::Jsonb:
    case TypedOrder::Kind::Inet:
    case TypedOrder::Kind::Timetz:
      if (!ordering) return std::nullopt;
      return Error::unsupported(what);
  }
  return std::nullopt;
}

// jsonb keeps the scale of its numbers (1.0 and 1 are one value held as two
// texts), and nothing else varies in its normal text: equality matches the
// constant's text with any number of scale zeros at each number.
constexpr std::string_view kRegexSpecial = "\\^$.|?*+()[]{}";

std::optional<std::string> jsonb_equality_pattern(std::string_view text) {
  auto normal = jsonb_identity_text(text);
  if (!normal) return std::nullopt;
  std::string out = "^";
  const std::string& t = *normal;
  bool in_string = false;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\' && i + 1 < t.size()) {
        // An escape: its backslash and the character after it, as they stand.
        out += "\\\\";
        const char next = t[i + 1];
        if (kRegexSpecial.find(next) != std::string_view::npos) out += '\\';
        out += next;
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      while (end < t.size() && std::string_view("0123456789.eE+-").find(t[end]) != std::string_view::npos)
        ++end;
      const std::string_view number(t.data() + i, end - i);
      for (char d : number) {
        if (d == '.' || d == '+' || d == '-') out += '\\';
        out += d;
      }
      const bool fraction = number.find('.') != std::string_view::npos;
      out += fraction ? "0*" : "(\\.0+)?";
      i = end;
      continue;
    }
    if (kRegexSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
    ++i;
  }
  out += "$";
  return out;
}

std::optional<BsonDocument> jsonb_equality_filter(std::span<const Column> columns,
                                                  std::string_view field, std::string_view op,
                                                  const BsonValue& value) {
  if ((op != kEq && op != kNe) || !value.is_string()) return std::nullopt;
  auto pattern = jsonb_equality_pattern(value.as_string());
  if (!pattern) return std::nullopt;
  BsonDocument regex = op_doc(kRegex, BsonValue(std::move(*pattern)));
  if (op == kEq) return one(field, BsonValue(std::move(regex)));
  return combine(kAnd, {one(field, op_doc(kNot, BsonValue(std::move(regex)))),
                        not_null(columns, field)});
}

// A date column (stored as its ISO text) against a timestamp constant T:
// the date d compares as its midnight, so with D the date of T, d < T is
// d <= D when T is past midnight, d = T can only hold when T is a midnight,
// and so on.
std::optional<BsonDocument> date_vs_instant_filter(std::span<const Column> columns,
                                                   std::string_view field, std::string_view op,
                                                   const BsonValue& value) {
  if (!split_instant(value)) return std::nullopt;
  auto micros = instant_micros(value);
  if (!micros) return std::nullopt;
  auto date = cast_value(value, "date");
  if (!date || !date->is_string()) return std::nullopt;
  constexpr int64_t kMicrosPerDay = 86'400'000'000;
  const bool midnight = *micros % kMicrosPerDay == 0;
  if (midnight) return date_text_filter(columns, field, op, *date);
  if (op == kEq) return match_nothing();
  if (op == kNe) return not_null(columns, field);
  if (op == kLt || op == kLte) return date_text_filter(columns, field, kLte, *date);
  return date_text_filter(columns, field, kGt, *date);
}

Result<BsonDocument> lower_null_test(const PgQuery__NullTest& test, const TableDef& table,
                                     bool negated) {
  auto field = column_field(test.arg, table);
  if (!field) return std::unexpected(std::move(field.error()));
  bool null_wanted;
  if (test.nulltesttype == PG_QUERY__NULL_TEST_TYPE__IS_NULL) {
    null_wanted = !negated;
  } else if (test.nulltesttype == PG_QUERY__NULL_TEST_TYPE__IS_NOT_NULL) {
    null_wanted = negated;
  } else {
    return std::unexpected(Error::unsupported(std::string(kNullTestForm)));
  }
  return null_wanted ? is_null(table.columns, *field) : not_null(table.columns, *field);
}

Result<BsonDocument> lower_comparison(const PgQuery__AExpr& expr, const TableDef& table,
                                      WhereParams params) {
  auto op = operator_name(expr);
  if (!op) return std::unexpected(Error::unsupported(std::string(kNoOperatorName)));
  const PgQuery__Node* left = expr.lexpr;
  if (left == nullptr) return std::unexpected(Error::parse(std::string(kNoLeftOperand)));
  if (left->node_case != PG_QUERY__NODE__NODE_COLUMN_REF) {
    return std::unexpected(unsupported_node(left));
  }
  const PgQuery__ColumnRef& ref = *left->column_ref;
  if (ref.n_fields == 0 || !is_string_node(ref.fields[ref.n_fields - 1])) {
    return std::unexpected(Error::unsupported(std::string(kColumnReference)));
  }
  const std::string_view name = string_of(ref.fields[ref.n_fields - 1]);
  auto field = table.field_of(name);
  if (!field) return std::unexpected(Error::undefined_column(std::string(name)));
  if (expr.rexpr == nullptr) return std::unexpected(Error::parse(std::string(kNoRightOperand)));
  auto value = const_value(expr.rexpr, params);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_null()) return match_nothing();
  const Column& column = *table.column(name);
  if (value->is_array() && !column.type.ends_with("[]")) {
    std::string m(kOperatorDoesNotExist);
    m += column.type;
    m += ' ';
    m += *op;
    m += ' ';
    m += inferred_type(*value);
    return std::unexpected(Error::undefined_function(std::move(m)));
  }
  auto mql = op_to_mql(*op);
  if (!mql) {
    return std::unexpected(Error::unsupported(std::string(kOperatorPrefix) + std::string(*op)));
  }
  // The matcher orders NULL elements of an array first where SQL orders
  // them last, so such a filter could return wrong rows: refuse it.
  if (column.type.ends_with("[]") && *op != "=" && *op != "<>" && *op != "!=") {
    return std::unexpected(Error::unsupported(std::string(kArrayOrdering)));
  }
  auto constant = column_constant(expr.rexpr, std::move(*value), column, *op);
  if (!constant) return std::unexpected(std::move(constant.error()));
  return scalar_filter(table.columns, *field, *mql, *constant);
}

Result<BsonDocument> lower_all(const PgQuery__BoolExpr& b, const TableDef& table,
                               WhereParams params, std::string_view op, bool negate) {
  BsonArray parts;
  parts.reserve(b.n_args);
  for (size_t i = 0; i < b.n_args; ++i) {
    auto part =
        negate ? lower_negated(b.args[i], table, params) : lower_where(b.args[i], table, params);
    if (!part) return std::unexpected(std::move(part.error()));
    parts.emplace_back(std::move(*part));
  }
  return combine(op, std::move(parts));
}

}  // namespace

namespace where_detail {

const Column* column_of_field(std::span<const Column> columns, std::string_view field) {
  // The same rule as TableDef::field_of, read backwards.
  for (const Column& c : columns) {
    if (c.name == field || (c.pk && field == morvalen_pgcatalog::kPrimaryKeyField)) return &c;
  }
  return nullptr;
}

Result<const Column*> column_operand(const PgQuery__Node* operand, const TableDef& table) {
  if (operand == nullptr) return std::unexpected(Error::parse(std::string(kMissingOperand)));
  if (operand->node_case != PG_QUERY__NODE__NODE_COLUMN_REF) {
    return std::unexpected(unsupported_node(operand));
  }
  const PgQuery__ColumnRef& ref = *operand->column_ref;
  if (ref.n_fields == 0 || !is_string_node(ref.fields[ref.n_fields - 1])) {
    return std::unexpected(Error::unsupported(std::string(kColumnReference)));
  }
  const std::string_view name = string_of(ref.fields[ref.n_fields - 1]);
  const Column* c = table.column(name);
  if (c == nullptr) return std::unexpected(Error::undefined_column(std::string(name)));
  return c;
}

Result<BsonValue> read_typed_text(BsonValue value, std::string_view type, const Column& column) {
  // A typed value that travels as text (a timestamp parameter, a date) is
  // read as its type: stored timestamps are date-times, which text never
  // matches. A date meets a timestamp column as its midnight.
  if (is_string_type(column.type)) return value;
  // timestamp (or date) against timestamptz meets at the wall-clock
  // reading in the session's time zone, both ways.
  if (column.type == "timestamptz" && type == "timestamp") {
    std::optional<std::string> wall = value.is_string()
                                          ? std::optional<std::string>(value.as_string())
                                          : timestamp_value_text(value);
    if (!wall) return value;
    return cast_value(BsonValue(std::move(*wall)), "timestamptz");
  }
  if ((column.type == "timestamp" || column.type == "date") && type == "timestamptz") {
    BsonValue instant = value;
    if (value.is_string()) {
      auto cast = cast_value(value, "timestamptz");
      if (!cast) return cast;
      instant = std::move(*cast);
    }
    auto shown = timestamptz_value_text(instant, PLAN_TIMEZONE);
    if (!shown) return value;
    return cast_value(BsonValue(std::move(*shown)), "timestamp");
  }
  if (!value.is_string()) return value;
  std::string_view target;
  if (type == "timestamp" || type == "timestamptz") target = type;
  if (type == "date" && is_timestamp_column(&column)) target = column.type;
  if (target.empty()) return value;
  return cast_value(std::move(value), target);
}

Result<BsonValue> column_constant(const PgQuery__Node* node, BsonValue value, const Column& column,
                                  std::string_view op) {
  // A typed constant of another family than the column's has no operator
  // to meet it with: matching nothing would hide the mistake.
  if (node != nullptr && !untyped_operand(node)) {
    const std::string type = static_type(node, value);
    const auto mine = comparable_family(column.type);
    const auto theirs = comparable_family(type);
    if (mine && theirs && *mine != *theirs)
      return std::unexpected(Error::undefined_function(
          std::string(kOperatorDoesNotExist) + display_type(column.type) + " " + std::string(op) +
          " " + display_type(type) + std::string(kNoOperatorHint)));
  }
  if (value.is_string() && untyped_operand(node) && !is_string_type(column.type)) {
    auto cast = cast_value(std::move(value), column.type);
    if (!cast) return std::unexpected(std::move(cast.error()));
    value = std::move(*cast);
  } else if (node != nullptr) {
    const std::string type = static_type(node, value);
    auto typed = read_typed_text(std::move(value), type, column);
    if (!typed) return std::unexpected(std::move(typed.error()));
    value = std::move(*typed);
  }
  if (column.type == "bpchar" && value.is_string()) {
    std::string& s = value.as_string();
    while (!s.empty() && s.back() == ' ') s.pop_back();
  }
  if (const BsonDocument* d = value.get_if<BsonDocument>(); d != nullptr && d->size() == 1) {
    const auto& [key, inner] = d->at(0);
    if ((key == kRegtypeField || key == kRegclassField) && inner.is_int64()) {
      BsonValue oid = inner;
      value = std::move(oid);
    }
  }
  if (!value.is_null())
    if (auto refused = store_misorders(column, op, value)) {
      MISORDERED_BY_STORE = true;
      return std::unexpected(std::move(*refused));
    }
  return value;
}

bool per_value_filter(std::span<const Column> columns, std::string_view field,
                      const BsonValue& value) {
  if (needs_numeric_filter(columns, field, value)) return true;
  const Column* c = column_of_field(columns, field);
  // An enum orders by label position, which only its own filter knows.
  if (c != nullptr && value.is_string() && !c->type.ends_with("[]") && EnumOrder::of(c->type))
    return true;
  if (is_float_column(c) && value.is_number()) return true;
  // Dates and jsonb need their own filters (held texts, number scales), as
  // do the infinities of a timestamp column.
  if (value.is_string() && (is_date_column(c) || (c != nullptr && c->type == "jsonb")))
    return true;
  if (is_timestamp_column(c) && is_infinity_text(value)) return true;
  // An array compares as a whole only through its own filter (see
  // scalar_filter), never through a list of values.
  if (value.is_array() && c != nullptr && c->type.ends_with("[]")) return true;
  return (is_timestamp_column(c) || is_date_column(c)) && split_instant(value).has_value();
}

bool is_array_column(std::span<const Column> columns, std::string_view field) {
  const Column* c = column_of_field(columns, field);
  return c != nullptr && c->type.ends_with("[]");
}

// The matcher compares an array field element by element as well, so a
// null test alone would treat {1,NULL} as NULL; the "$type" clauses tell
// an array apart from a NULL.
BsonDocument not_null(std::span<const Column> columns, std::string_view field) {
  BsonDocument plain = one(field, op_doc(kNe, BsonValue()));
  if (!is_array_column(columns, field)) return plain;
  return combine(kOr, {std::move(plain), one(field, op_doc(kType, BsonValue(kArrayType)))});
}

BsonDocument is_null(std::span<const Column> columns, std::string_view field) {
  BsonDocument plain = one(field, BsonValue());
  if (!is_array_column(columns, field)) return plain;
  BsonDocument not_array = one(field, op_doc(kNot, op_doc(kType, BsonValue(kArrayType))));
  return combine(kAnd, {std::move(plain), std::move(not_array)});
}

BsonDocument combine(std::string_view op, BsonArray parts) {
  return one(op, BsonValue(std::move(parts)));
}

std::optional<std::string_view> operator_name(const PgQuery__AExpr& expr) {
  if (expr.n_name == 0 || !is_string_node(expr.name[0])) return std::nullopt;
  return string_of(expr.name[0]);
}

}  // namespace where_detail

BsonDocument match_nothing() { return combine(kNor, {BsonValue(BsonDocument())}); }

std::optional<std::string_view> op_to_mql(std::string_view op) {
  const OpEntry* e = op_entry(op);
  if (e == nullptr) return std::nullopt;
  return e->mql;
}

bool needs_numeric_filter(std::span<const Column> columns, std::string_view field,
                          const BsonValue& value) {
  if (const BsonDocument* d = value.get_if<BsonDocument>();
      d != nullptr && d->contains(numeric::kNumericField)) {
    return true;
  }
  const Column* c = column_of_field(columns, field);
  if (c == nullptr) return false;
  if (c->type != "numeric" && c->type != "decimal") return false;
  return value.is_int32() || value.is_int64() || value.is_decimal();
}

BsonDocument scalar_filter(std::span<const Column> columns, std::string_view field,
                           std::string_view op, const BsonValue& value) {
  if (needs_numeric_filter(columns, field, value)) {
    if (auto f = numeric::numeric_filter(field, op, value)) return std::move(*f);
  }
  const Column* column = column_of_field(columns, field);
  if (auto filter = enum_range_filter(column, field, op, value)) return std::move(*filter);
  if ((is_timestamp_column(column) || is_date_column(column)) && is_infinity_text(value))
    return infinity_filter(columns, field, op, value);
  if (is_timestamp_column(column)) {
    if (auto instant = split_instant(value)) {
      return with_beyond_range(timestamp_filter(field, op, instant->first, instant->second), field,
                               op);
    }
  }
  if (is_date_column(column)) {
    if (auto filter = date_vs_instant_filter(columns, field, op, value)) return std::move(*filter);
    return date_text_filter(columns, field, op, value);
  }
  if (column != nullptr && column->type == "jsonb")
    if (auto filter = jsonb_equality_filter(columns, field, op, value)) return std::move(*filter);
  if (is_float_column(column) && value.is_number()) {
    // SQL orders NaN above every other float, and equal to itself; the
    // matcher lets no ordering operator match NaN.
    if (is_nan(value)) {
      if (op == kLt)
        return combine(kAnd, {one(field, op_doc(kNe, value)), not_null(columns, field)});
      if (op == kLte) return not_null(columns, field);
      if (op == kGt) return match_nothing();
      if (op == kGte) return one(field, value);
    } else if (op == kGt || op == kGte) {
      return combine(kOr, {one(field, op_doc(op, value)),
                           one(field, BsonValue(std::numeric_limits<double>::quiet_NaN()))});
    }
  }
  return scalar_filter_plain(columns, field, op, value);
}

namespace {

// SQL compares an array column's whole value, where the matcher also
// takes an array that holds the constant as one of its elements ({{1,2},
// {3,4}} = '{1,2}'). A whole match has no such element: an array cannot
// hold itself.
BsonDocument element_equal_to(const BsonValue& value) {
  return op_doc(kElemMatch, op_doc(kEq, value));
}

BsonDocument scalar_filter_plain(std::span<const Column> columns, std::string_view field,
                                 std::string_view op, const BsonValue& value) {
  if (value.is_array() && is_array_column(columns, field)) {
    if (op == kEq) {
      return combine(kAnd, {one(field, value), one(field, op_doc(kNot, element_equal_to(value)))});
    }
    if (op == kNe) {
      return combine(
          kAnd, {not_null(columns, field), combine(kOr, {one(field, op_doc(kNe, value)),
                                                         one(field, element_equal_to(value))})});
    }
  }
  if (op == kEq) return one(field, value);
  if (op == kNe) {
    return combine(kAnd, {one(field, op_doc(kNe, value)), not_null(columns, field)});
  }
  return one(field, op_doc(op, value));
}

}  // namespace

Result<std::string> column_field(const PgQuery__Node* operand, const TableDef& table) {
  auto c = column_operand(operand, table);
  if (!c) return std::unexpected(std::move(c.error()));
  auto field = table.field_of((*c)->name);
  if (!field) return std::unexpected(Error::undefined_column((*c)->name));
  return std::move(*field);
}

Result<BsonDocument> lower_aexpr(const PgQuery__AExpr& expr, const TableDef& table,
                                 WhereParams params) {
  switch (expr.kind) {
    case PG_QUERY__A__EXPR__KIND__AEXPR_OP:
      return lower_comparison(expr, table, params);
    case PG_QUERY__A__EXPR__KIND__AEXPR_OP_ANY:
      return lower_scalar_array(expr, table, params, true);
    case PG_QUERY__A__EXPR__KIND__AEXPR_OP_ALL:
      return lower_scalar_array(expr, table, params, false);
    case PG_QUERY__A__EXPR__KIND__AEXPR_IN:
      return lower_in(expr, table, params);
    case PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN:
    case PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN:
      return lower_between(expr, table, params);
    default:
      return std::unexpected(Error::unsupported(std::string(kOperatorForm)));
  }
}

Result<BsonDocument> lower_where(const PgQuery__Node* clause, const TableDef& table,
                                 WhereParams params) {
  if (clause == nullptr) return std::unexpected(Error::parse(std::string(kEmptyPredicate)));
  expr_depth::Level level;
  if (!level.ok()) return std::unexpected(Error::parse(std::string(kStackDepthExceeded)));
  switch (clause->node_case) {
    case PG_QUERY__NODE__NODE_BOOL_EXPR: {
      const PgQuery__BoolExpr& b = *clause->bool_expr;
      switch (b.boolop) {
        case PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR:
          return lower_all(b, table, params, kAnd, false);
        case PG_QUERY__BOOL_EXPR_TYPE__OR_EXPR:
          return lower_all(b, table, params, kOr, false);
        case PG_QUERY__BOOL_EXPR_TYPE__NOT_EXPR:
          if (b.n_args == 0) return std::unexpected(Error::parse(std::string(kNotNoOperand)));
          return lower_negated(b.args[0], table, params);
        default:
          return std::unexpected(Error::unsupported(std::string(kBoolOperator)));
      }
    }
    case PG_QUERY__NODE__NODE_NULL_TEST:
      return lower_null_test(*clause->null_test, table, false);
    case PG_QUERY__NODE__NODE_A_EXPR:
      return lower_aexpr(*clause->a_expr, table, params);
    default:
      return std::unexpected(unsupported_node(clause));
  }
}

Result<BsonDocument> lower_negated(const PgQuery__Node* node, const TableDef& table,
                                   WhereParams params) {
  if (node == nullptr) return std::unexpected(Error::parse(std::string(kNotEmptyOperand)));
  expr_depth::Level level;
  if (!level.ok()) return std::unexpected(Error::parse(std::string(kStackDepthExceeded)));
  switch (node->node_case) {
    case PG_QUERY__NODE__NODE_BOOL_EXPR: {
      const PgQuery__BoolExpr& b = *node->bool_expr;
      switch (b.boolop) {
        case PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR:
          return lower_all(b, table, params, kOr, true);
        case PG_QUERY__BOOL_EXPR_TYPE__OR_EXPR:
          return lower_all(b, table, params, kAnd, true);
        case PG_QUERY__BOOL_EXPR_TYPE__NOT_EXPR:
          if (b.n_args == 0) return std::unexpected(Error::parse(std::string(kNotNoOperand)));
          return lower_where(b.args[0], table, params);
        default:
          return std::unexpected(Error::unsupported(std::string(kBoolOperator)));
      }
    }
    case PG_QUERY__NODE__NODE_NULL_TEST:
      return lower_null_test(*node->null_test, table, true);
    case PG_QUERY__NODE__NODE_A_EXPR:
      break;
    default:
      return std::unexpected(unsupported_node(node));
  }
  // The tree is shared and read-only: the flipped expression is a shallow
  // copy whose operator name points at a local node.
  PgQuery__AExpr copy = *node->a_expr;
  PgQuery__String name_string = PG_QUERY__STRING__INIT;
  PgQuery__Node name_node = PG_QUERY__NODE__INIT;
  PgQuery__Node* names[1] = {&name_node};
  std::string replacement;
  auto rename = [&](std::string_view op) {
    replacement = op;
    name_string.sval = replacement.data();
    name_node.node_case = PG_QUERY__NODE__NODE_STRING;
    name_node.string = &name_string;
    copy.n_name = 1;
    copy.name = names;
  };
  switch (copy.kind) {
    case PG_QUERY__A__EXPR__KIND__AEXPR_OP: {
      auto op = operator_name(copy);
      if (!op) return std::unexpected(Error::unsupported(std::string(kNoOperatorName)));
      const OpEntry* e = op_entry(*op);
      if (e == nullptr) {
        return std::unexpected(
            Error::unsupported(std::string(kNotOverOperator) + std::string(*op)));
      }
      rename(e->negated);
      return lower_comparison(copy, table, params);
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_IN: {
      auto op = operator_name(copy);
      rename(op && *op == "<>" ? "=" : "<>");
      return lower_in(copy, table, params);
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN:
      copy.kind = PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN;
      return lower_between(copy, table, params);
    case PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN:
      copy.kind = PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN;
      return lower_between(copy, table, params);
    default:
      return std::unexpected(Error::unsupported(std::string(kOperatorForm)));
  }
}

Result<bool> constant_where(const PgQuery__Node* clause, WhereParams params) {
  auto value = const_value(clause, params);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_bool()) return value->as_bool();
  if (value->is_null()) return false;
  if (value->is_string() && clause != nullptr &&
      clause->node_case == PG_QUERY__NODE__NODE_A_CONST) {
    auto b = cast_value(*value, "bool");
    if (!b) return std::unexpected(std::move(b.error()));
    return b->is_bool() && b->as_bool();
  }
  return std::unexpected(Error::datatype_mismatch(std::string(kWhereNotBoolean) +
                                                  display_type(static_type(clause, *value))));
}

}  // namespace morvalen_pgplan
