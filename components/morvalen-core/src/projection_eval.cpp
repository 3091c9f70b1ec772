// Where projections call on the filter evaluator and the expression
// language: "$elemMatch" and positional element tests, and computed fields.
//
// Until those evaluators are part of the core, each test answers with the
// bare fall-back signal, so the caller takes its own path for projections
// that need them.
#include "projection_internal.h"

namespace morvalen_core::projection::detail {

Result<bool> clause_holds(const BsonDocument&, std::string_view, const BsonValue&) {
  return std::unexpected(Fallback::bare());
}

Result<bool> element_satisfies(const BsonValue&, const BsonValue&) {
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> computed_value(const BsonValue&, const BsonDocument&) {
  return std::unexpected(Fallback::bare());
}

}  // namespace morvalen_core::projection::detail
