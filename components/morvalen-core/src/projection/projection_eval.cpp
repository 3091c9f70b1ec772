// Where projections call on the filter evaluator and the expression
// language: "$elemMatch" and positional element tests, and computed fields.
// None of them binds variables or applies a collation.
#include <array>

#include "morvalen_core/expressions.h"
#include "morvalen_core/query.h"
#include "projection_internal.h"

namespace morvalen_core::projection::detail {

namespace {
const BsonDocument& no_variables() {
  static const BsonDocument kEmpty;
  return kEmpty;
}
}  // namespace

Result<bool> clause_holds(const BsonDocument& doc, std::string_view key,
                          const BsonValue& condition) {
  return query::match_clause(doc, key, condition, no_variables(), nullptr);
}

Result<bool> element_satisfies(const BsonValue& element, const BsonValue& predicate) {
  // The element alone, as the value of a field "_"; an array element is
  // tested as a whole, not through its own elements.
  const std::array<query::Cand, 1> cands{query::Cand{&element, false}};
  return query::field_matches_descend(cands, predicate, nullptr, "_", false);
}

Result<BsonValue> computed_value(const BsonValue& expression, const BsonDocument& doc) {
  return expressions::eval_field_value(expression, expressions::EvalContext{doc, no_variables()});
}

}  // namespace morvalen_core::projection::detail
