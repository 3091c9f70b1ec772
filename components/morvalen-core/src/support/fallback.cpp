/*
 * Builds fallbacks that carry a server error and lets callers settle its constant-expression state
 * once: a yes or no already set is kept.
 */
#include "morvalen_core/fallback.h"

namespace morvalen_core::fallback {

Fallback Fallback::mongo(int32_t code, std::string_view message) {
  return Fallback(ServerError{.message = std::string(message), .code = code});
}

Fallback& Fallback::mark_constant_if_unknown(bool is_constant) {
  if (error_ && error_->constant_expression == ConstantExpression::kUnknown) {
    error_->constant_expression = is_constant ? ConstantExpression::kYes : ConstantExpression::kNo;
  }
  return *this;
}

}  // namespace morvalen_core::fallback
