// The expression evaluator and its operator dispatch table.
#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {

// Declines every expression: eval ignores its input and returns the bare fallback. The other
// evaluation functions pass their work to eval, so its refusal becomes their result.
Result<BsonValue> eval(const BsonValue& expr, const EvalContext& ctx) {
  (void)expr;
  (void)ctx;
  return std::unexpected(Fallback::bare());
}

Result<BsonValue> eval_field_value(const BsonValue& expr, const EvalContext& ctx) {
  return eval(expr, ctx);
}

Result<BsonValue> eval_with_vars(const BsonValue& expr, const EvalContext& ctx,
                                 std::span<const Binding> bindings) {
  BsonDocument vars = ctx.vars;
  // The bindings go into a copy, which leaves the caller's variables unchanged.
  for (const auto& [name, value] : bindings) vars.set(name, value);
  return eval(expr, EvalContext{ctx.current, vars});
}

Result<std::vector<BsonValue>> eval_args(const BsonValue& arg, const EvalContext& ctx) {
  std::vector<BsonValue> out;
  if (!arg.is_array()) {
    auto v = eval(arg, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
    return out;
  }
  out.reserve(arg.as_array().size());
  // An empty array never calls eval, so it succeeds with an empty list while any other argument
  // ends in the fallback.
  for (const BsonValue& e : arg.as_array()) {
    auto v = eval(e, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Hands the error back untouched; the argument and the variables have no influence.
Fallback stamp_folded(Fallback error, const BsonValue& arg, const BsonDocument& vars) {
  (void)arg;
  (void)vars;
  return error;
}

}  // namespace morvalen_core::expressions
