/*
 * Puts the row bindings' types after the first params entries of PLAN_PARAM_TYPES and returns the
 * previous list, so the caller can restore it.
 */
#include "morvalen_pgplan/row_fields.h"

#include <utility>

namespace morvalen_pgplan {

ParamTypes declare_row_fields(size_t params, std::span<const ColumnExpr::Binding> bindings) {
  ParamTypes declared = PLAN_PARAM_TYPES;
  declared.resize(params);
  for (const ColumnExpr::Binding& b : bindings) declared.emplace_back(b.type);
  return std::exchange(PLAN_PARAM_TYPES, std::move(declared));
}

}  // namespace morvalen_pgplan
