// Untyped-literal coercion beside a typed operand.
#include "morvalen_pgplan/untyped.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <array>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/params.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/static_type.h"

namespace morvalen_pgplan {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Gives an untyped operand, a string constant or a parameter with no known type, the type of the
// operand on the other side of a binary operator. coerce_unknown_operand is the entry: it passes
// both values through unless the operator is in this list, exactly one side is untyped by
// untyped_operand, and that side holds text. coerce_text then picks a target type from the typed
// side's value or node and casts. Its result has three outcomes: an error, a converted value, or
// nothing, which leaves the text as it was.
constexpr std::array<std::string_view, 10> kCoercingOperators = {"=",  "<",  ">",  "+",  "-",
                                                                 "<>", "!=", "<=", ">=", "||"};
constexpr std::string_view kTimestamp = "timestamp";
constexpr std::string_view kSubmsDate = "__subms_d";

// The text cast to the typed side's type; nothing when no rule applies.
// Beside || only an array converts: text concatenated with a range, an
// interval or a timestamp is text concatenation.
Result<std::optional<BsonValue>> coerce_text(const std::string& text, const PgQuery__Node* typed,
                                             const BsonValue& typed_value, std::string_view op) {
  const bool concat = op == "||";
  std::optional<std::string> target;
  if (const BsonArray* a = typed_value.get_if<BsonArray>()) {
    // The first element alone decides the element type; an empty array has none to ask, so the
    // text is read as text[].
    target = (a->empty() ? std::string("text") : inferred_type(a->front())) + "[]";
  } else if (concat) {
    return std::optional<BsonValue>();
  } else if (auto range = static_range_type(typed)) {
    // Here the type comes from the expression node, not from the typed value.
    target = std::move(range);
  } else if (Interval::from_bson(typed_value)) {
    auto iv = parse_interval(text);
    // Text that does not parse as an interval fails the whole expression; it does not fall back to
    // staying text.
    if (!iv) return std::unexpected(std::move(iv.error()));
    return std::optional<BsonValue>(iv->to_bson());
  } else if (const BsonDocument* d = typed_value.get_if<BsonDocument>();
             // timestamp + timestamp does not exist: beside "+" the text is
             // an interval, which the operator itself reads.
             op != "+" && ((d != nullptr && d->contains(kSubmsDate)) ||
                           typed_value.get_if<morvalen_core::BsonDateTime>() != nullptr)) {
    // A plain date-time and one split into a document share this target. Beside "+" the branch is
    // skipped, so target stays empty and the text goes on unchanged.
    target = std::string(kTimestamp);
  }
  if (!target) return std::optional<BsonValue>();
  auto v = cast_value(BsonValue(text), *target);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<BsonValue>(std::move(*v));
}

}  // namespace

bool reads_quoted_literal_as(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"int2",      "int4",       "int8", "numeric",
                                                "float4",    "float8",     "bool", "date",
                                                "timestamp", "timestamptz"};
  // Names must match exactly, so an array type such as int4[] gives false.
  return std::ranges::find(kTypes, type) != std::end(kTypes);
}

bool untyped_operand(const PgQuery__Node* node) {
  if (node == nullptr) return false;
  if (node->node_case == PG_QUERY__NODE__NODE_A_CONST) {
    const PgQuery__AConst* c = node->a_const;
    // A NULL constant and a bare number are not untyped here; only a string constant is.
    return c != nullptr && !c->isnull && c->val_case == PG_QUERY__A__CONST__VAL_SVAL;
  }
  if (node->node_case == PG_QUERY__NODE__NODE_PARAM_REF && node->param_ref != nullptr) {
    // Read in place: the per-row path asks this for operands of every row.
    const int32_t n = node->param_ref->number;
    // Parameters count from 1, so number 1 reads index 0. The range tests must come before the
    // lookup; a number outside the list counts as untyped, as does an entry without a type.
    return n < 1 || static_cast<size_t>(n) > PLAN_PARAM_TYPES.size() ||
           !PLAN_PARAM_TYPES[static_cast<size_t>(n) - 1].has_value();
  }
  return false;
}

Result<std::pair<BsonValue, BsonValue>> coerce_unknown_operand(const PgQuery__Node* left,
                                                               const PgQuery__Node* right,
                                                               BsonValue left_value,
                                                               BsonValue right_value,
                                                               std::string_view op) {
  // Only text converts: two values of other kinds need no look at the nodes.
  if (!left_value.is_string() && !right_value.is_string()) {
    return std::pair{std::move(left_value), std::move(right_value)};
  }
  bool listed = false;
  for (std::string_view o : kCoercingOperators) listed = listed || o == op;
  // With an operator outside the list, such as *, both values go back untouched.
  if (!listed) return std::pair{std::move(left_value), std::move(right_value)};
  const bool left_untyped = untyped_operand(left);
  const bool right_untyped = untyped_operand(right);
  // Two untyped sides have no type to lend each other, and two typed sides need none, so '1' = '2'
  // stays a comparison of texts.
  if (left_untyped == right_untyped)
    return std::pair{std::move(left_value), std::move(right_value)};
  BsonValue& loose = left_untyped ? left_value : right_value;
  // An untyped parameter may hold something other than text, a null for instance, and that is
  // passed on as it is.
  if (!loose.is_string()) return std::pair{std::move(left_value), std::move(right_value)};
  auto converted = left_untyped ? coerce_text(loose.as_string(), right, right_value, op)
                                : coerce_text(loose.as_string(), left, left_value, op);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // loose refers to one of the two parameters, so assigning it here changes the matching half of
  // the pair returned below and keeps left and right in place.
  if (*converted) loose = std::move(**converted);
  return std::pair{std::move(left_value), std::move(right_value)};
}

}  // namespace morvalen_pgplan
