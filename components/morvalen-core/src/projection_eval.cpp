// Where projections call on the filter evaluator and the expression
// language: "$elemMatch" and positional element tests, and computed fields.
//
// Until the filter evaluator is part of the core, its two tests answer with
// the bare fall-back signal, so the caller takes its own path for the
// projections that need them.
#include "morvalen_core/expressions.h"
#include "projection_internal.h"

namespace morvalen_core::projection::detail {

Result<bool> clause_holds(const BsonDocument&, std::string_view, const BsonValue&) {
  return std::unexpected(Fallback::bare());
}

Result<bool> element_satisfies(const BsonValue&, const BsonValue&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> computed_value(const BsonValue& expression, const BsonDocument& doc) {
  // Computed fields read the input document and bind no variables.
  static const BsonDocument kNoVariables;
  return expressions::eval_field_value(expression, expressions::EvalContext{doc, kNoVariables});
}

}  // namespace morvalen_core::projection::detail
