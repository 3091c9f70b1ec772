// WHERE lowering of the forms that compare one column with several
// constants: [NOT] BETWEEN, [NOT] IN (list) and op ANY/ALL (array).
#include <pg_query/pg_query.pb-c.h>

#include "morvalen_pgplan/array_literal.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/static_type.h"
#include "morvalen_pgplan/untyped.h"
#include "morvalen_pgplan/where.h"
#include "where_internal.h"

namespace morvalen_pgplan {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::Column;
using morvalen_pgcatalog::TableDef;
using namespace where_detail;

namespace {

constexpr std::string_view kBetweenForm = "this BETWEEN form";
constexpr std::string_view kInList = "this IN list";
constexpr std::string_view kAnyAllSuffix = " ANY/ALL";
constexpr std::string_view kNoArrayOperand = "ANY/ALL with no array operand";
constexpr std::string_view kAnyAllOperand = "this ANY/ALL operand";

// Checks the node kind before the list pointer, so callers may dereference `rexpr->list` once this
// returns true.
bool is_list(const PgQuery__Node* node) {
  return node != nullptr && node->node_case == PG_QUERY__NODE__NODE_LIST && node->list != nullptr;
}

// Builds { field: { op: v } }, for example { a: { "$in": [1, 2] } }.
BsonDocument field_op(std::string_view field, std::string_view op, BsonValue v) {
  BsonDocument inner;
  inner.append(std::string(op), std::move(v));
  BsonDocument d;
  d.append(std::string(field), std::move(inner));
  return d;
}

// A folded list item made ready for the column; NULL stays NULL.
Result<BsonValue> fold_item(const PgQuery__Node* node, WhereParams params, const Column& column,
                            std::string_view op = "=") {
  auto v = const_value(node, params);
  if (!v) return std::unexpected(std::move(v.error()));
  // Returned before column_constant, so a NULL skips its type check and each caller applies its
  // own NULL rule.
  if (v->is_null()) return std::move(*v);
  return column_constant(node, std::move(*v), column, op);
}

}  // namespace

// Both bounds are folded and converted before any filter is built, so a bad constant fails the
// statement even when the other bound is NULL. `a NOT BETWEEN 3 AND 7` becomes an "$or" of a < 3
// and a > 7, joined by "$and" with a not-null test.
Result<BsonDocument> lower_between(const PgQuery__AExpr& expr, const TableDef& table,
                                   WhereParams params) {
  // The catalog column drives the conversion of the constants, while column_field below gives the
  // document key the filter is written against.
  auto column = column_operand(expr.lexpr, table);
  if (!column) return std::unexpected(std::move(column.error()));
  auto field = column_field(expr.lexpr, table);
  if (!field) return std::unexpected(std::move(field.error()));
  // The count check also guards the reads of items[0] and items[1].
  if (!is_list(expr.rexpr) || expr.rexpr->list->n_items != 2) {
    return std::unexpected(Error::unsupported(std::string(kBetweenForm)));
  }
  // Named as the comparisons BETWEEN stands for.
  const bool negated = expr.kind == PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN;
  auto lo = fold_item(expr.rexpr->list->items[0], params, **column, negated ? "<" : ">=");
  if (!lo) return std::unexpected(std::move(lo.error()));
  auto hi = fold_item(expr.rexpr->list->items[1], params, **column, negated ? ">" : "<=");
  if (!hi) return std::unexpected(std::move(hi.error()));
  const auto& columns = table.columns;
  if (negated) {
    // a < lo OR a > hi: a comparison with a NULL bound is unknown, so the
    // other bound alone decides.
    BsonArray outside;
    if (!lo->is_null()) outside.emplace_back(scalar_filter(columns, *field, kLt, *lo));
    if (!hi->is_null()) outside.emplace_back(scalar_filter(columns, *field, kGt, *hi));
    // With both bounds NULL the test is unknown for every row. Returning here also keeps an empty
    // "$or" from being built.
    if (outside.empty()) return match_nothing();
    return combine(kAnd, {combine(kOr, std::move(outside)), not_null(columns, *field)});
  }
  // Unlike the negated form, one NULL bound is enough to rule out every row: the AND can be false
  // or unknown but not true. `a BETWEEN NULL AND 7` matches nothing, while `a NOT BETWEEN NULL AND
  // 7` still matches 9.
  if (lo->is_null() || hi->is_null()) return match_nothing();
  if (per_value_filter(columns, *field, *lo) || per_value_filter(columns, *field, *hi)) {
    return combine(kAnd, {scalar_filter(columns, *field, kGte, *lo),
                          scalar_filter(columns, *field, kLte, *hi)});
  }
  // Neither bound needs its own filter, so both go in one document: { a: { "$gte": 3, "$lte": 7 }
  // }. The bounds are moved from here on and must not be read again.
  BsonDocument range;
  range.append(std::string(kGte), std::move(*lo));
  range.append(std::string(kLte), std::move(*hi));
  BsonDocument d;
  d.append(std::move(*field), std::move(range));
  return d;
}

Result<BsonDocument> lower_in(const PgQuery__AExpr& expr, const TableDef& table,
                              WhereParams params) {
  auto op = operator_name(expr);
  // The parser spells IN as "=" and NOT IN as "<>" on the same expression kind.
  const bool not_in = op && *op == "<>";
  auto column = column_operand(expr.lexpr, table);
  if (!column) return std::unexpected(std::move(column.error()));
  auto field = column_field(expr.lexpr, table);
  if (!field) return std::unexpected(std::move(field.error()));
  if (!is_list(expr.rexpr)) return std::unexpected(Error::unsupported(std::string(kInList)));
  const PgQuery__List& list = *expr.rexpr->list;
  BsonArray values;
  values.reserve(list.n_items);
  bool saw_null = false;
  bool per_value = false;
  for (size_t i = 0; i < list.n_items; ++i) {
    auto v = fold_item(list.items[i], params, **column);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->is_null()) {
      // For IN the NULL can simply be dropped: `a IN (1, NULL)` is true for 1 and otherwise
      // unknown, which selects no row. A list of NULLs alone ends as an empty "$in", which matches
      // nothing.
      saw_null = true;
      continue;
    }
    // One such value switches the whole list to separate filters, including the values already
    // collected.
    per_value = per_value || per_value_filter(table.columns, *field, *v);
    values.push_back(std::move(*v));
  }
  // `a <> NULL` is unknown, so the AND over the list can't be true. Tested after the loop so that
  // a bad constant later in the list is still reported.
  if (not_in && saw_null) return match_nothing();
  // per_value is set only along with a pushed value, so `parts` is not empty here.
  if (per_value) {
    BsonArray parts;
    parts.reserve(values.size());
    for (const BsonValue& v : values) {
      parts.emplace_back(scalar_filter(table.columns, *field, not_in ? kNe : kEq, v));
    }
    return combine(not_in ? kAnd : kOr, std::move(parts));
  }
  if (!not_in) return field_op(*field, kIn, std::move(values));
  // "$nin" also matches documents where the field is null or missing, whereas SQL's NOT IN is
  // unknown for them; the not-null test removes those rows.
  return combine(kAnd,
                 {field_op(*field, kNin, std::move(values)), not_null(table.columns, *field)});
}

// Folds the right side to one array, converts each element for the column, then joins the element
// comparisons with OR for ANY or AND for ALL.
Result<BsonDocument> lower_scalar_array(const PgQuery__AExpr& expr, const TableDef& table,
                                        WhereParams params, bool any) {
  auto column = column_operand(expr.lexpr, table);
  if (!column) return std::unexpected(std::move(column.error()));
  auto field = column_field(expr.lexpr, table);
  if (!field) return std::unexpected(std::move(field.error()));
  auto op = operator_name(expr);
  if (!op) return std::unexpected(Error::unsupported(std::string(kNoOperatorName)));
  auto mql = op_to_mql(*op);
  if (!mql)
    return std::unexpected(Error::unsupported(std::string(*op) + std::string(kAnyAllSuffix)));
  if (expr.rexpr == nullptr) return std::unexpected(Error::parse(std::string(kNoArrayOperand)));
  auto folded = const_value(expr.rexpr, params);
  if (!folded) return std::unexpected(std::move(folded.error()));
  BsonValue v = std::move(*folded);
  // Text such as '{1,2,3}' is parsed with the column's type. If that fails for a typed operand,
  // the value stays a string and is refused below as an unsupported operand.
  if (v.is_string() && !v.as_string().empty() && v.as_string().front() == '{') {
    auto parsed = parse_array(v.as_string(), (*column)->type);
    if (parsed) {
      v = std::move(*parsed);
    } else if (untyped_operand(expr.rexpr)) {
      // An untyped literal takes the column's type, so its elements must
      // read as that type.
      return std::unexpected(std::move(parsed.error()));
    }
  }
  if (v.is_null()) return match_nothing();
  if (!v.is_array()) return std::unexpected(Error::unsupported(std::string(kAnyAllOperand)));
  // The element nodes of an ARRAY[...] constructor, one per folded element.
  // A quoted literal among them reads as the type of the array's typed
  // elements, or with none as the column's type, as in an IN list.
  const PgQuery__Node* const* element_nodes = nullptr;
  std::string element_type;
  // The equal count lets element_nodes[i] be paired with element i of the folded array; otherwise
  // the operand is handled as a non-constructor.
  if (expr.rexpr->node_case == PG_QUERY__NODE__NODE_A_ARRAY_EXPR &&
      expr.rexpr->a_array_expr != nullptr &&
      expr.rexpr->a_array_expr->n_elements == v.as_array().size()) {
    element_nodes = expr.rexpr->a_array_expr->elements;
    // Stops at the first element that yields a type, skipping NULLs and untyped literals.
    for (size_t i = 0; i < v.as_array().size() && element_type.empty(); ++i) {
      if (!v.as_array()[i].is_null() && !untyped_operand(element_nodes[i]))
        element_type = static_type(element_nodes[i], v.as_array()[i]);
    }
  }
  // An array that is not a constructor (a parameter, a cast literal)
  // gives its elements its own element type, or the column's when it is
  // untyped.
  std::string array_element_type;
  if (element_nodes == nullptr) {
    if (untyped_operand(expr.rexpr)) {
      array_element_type = (*column)->type;
    } else {
      std::string t = static_type(expr.rexpr, v);
      // "integer[]" gives "integer". Without the suffix the type stays empty and the
      // read_typed_text step below is skipped.
      if (t.ends_with("[]")) array_element_type = t.substr(0, t.size() - 2);
    }
  }
  BsonArray elements;
  bool saw_null = false;
  bool per_value = false;
  for (size_t i = 0; i < v.as_array().size(); ++i) {
    BsonValue& e = v.as_array()[i];
    if (e.is_null()) {
      saw_null = true;
      continue;
    }
    const PgQuery__Node* node = element_nodes != nullptr ? element_nodes[i] : nullptr;
    // element_type is set only for a constructor and array_element_type only without one, so at
    // most one of these two conversions runs before column_constant.
    if (node != nullptr && !element_type.empty() && e.is_string() && untyped_operand(node)) {
      auto typed = cast_value(std::move(e), element_type);
      if (!typed) return std::unexpected(std::move(typed.error()));
      e = std::move(*typed);
    }
    if (!array_element_type.empty()) {
      auto typed = read_typed_text(std::move(e), array_element_type, **column);
      if (!typed) return std::unexpected(std::move(typed.error()));
      e = std::move(*typed);
    }
    auto ready = column_constant(node, std::move(e), **column, *op);
    if (!ready) return std::unexpected(std::move(ready.error()));
    per_value = per_value || per_value_filter(table.columns, *field, *ready);
    elements.push_back(std::move(*ready));
  }
  const auto& columns = table.columns;
  auto each = [&](std::string_view with) {
    BsonArray parts;
    parts.reserve(elements.size() + 1);
    for (const BsonValue& e : elements) parts.emplace_back(scalar_filter(columns, *field, with, e));
    return parts;
  };
  if (any) {
    // Covers an empty array (false) and one of NULLs only (unknown). Beside other elements a NULL
    // needs no handling, since it can't make the OR true.
    if (elements.empty()) return match_nothing();
    if (*op == "=" && !per_value) return field_op(*field, kIn, std::move(elements));
    if (*mql == kNe) return combine(kOr, each(kNe));
    // `a > ANY ('{3,7}')` becomes a > 3 or a > 7, so 5 matches through the first part.
    return combine(kAnd, {combine(kOr, each(*mql)), not_null(table.columns, *field)});
  }
  // Must come before the empty test: ARRAY[NULL] also leaves `elements` empty, but its result is
  // unknown, not true.
  if (saw_null) return match_nothing();
  // ALL over an empty array is true even for a NULL column, hence the empty filter with no
  // not-null test.
  if (elements.empty()) return BsonDocument();
  // The same filter as NOT IN, since `a <> ALL ('{1,2}')` excludes both values.
  if (*op == "<>" && !per_value) {
    return combine(kAnd,
                   {field_op(*field, kNin, std::move(elements)), not_null(table.columns, *field)});
  }
  // `a < ALL ('{3,7}')` becomes a < 3 and a < 7 and a not null, so 2 matches and 5 does not.
  BsonArray parts = each(*mql);
  parts.emplace_back(not_null(table.columns, *field));
  return combine(kAnd, std::move(parts));
}

}  // namespace morvalen_pgplan
