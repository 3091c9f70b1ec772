// The conditional and variable operators ($cond, $switch, $ifNull, $let) and
// the small value operators $type and $rand.
#include <random>

#include "morvalen_core/expressions.h"
#include "morvalen_core/paths.h"

namespace morvalen_core::expressions {
namespace {

Result<BsonValue> declined() { return std::unexpected(Fallback::bare()); }

// Evaluates `test` with eval and picks a branch by its truthiness.
Result<BsonValue> choose(const BsonValue& test, const BsonValue& then_branch,
                         const BsonValue& else_branch, const EvalContext& ctx,
                         BranchEvaluator branch) {
  // The test goes through eval, while the chosen branch goes through the caller's `branch`. The
  // other branch is not evaluated, so an error in it does not surface.
  auto t = eval(test, ctx);
  if (!t) return t;
  return branch(truthy(*t) ? then_branch : else_branch, ctx);
}

}  // namespace

// The array form needs exactly three operands and the document form all three keys. A document
// without `else` is declined even when its test would be true, because the shape is checked before
// anything is evaluated.
Result<BsonValue> op_cond(const BsonValue& arg, const EvalContext& ctx, BranchEvaluator branch) {
  if (arg.is_array()) {
    const BsonArray& a = arg.as_array();
    if (a.size() != 3) return declined();
    return choose(a[0], a[1], a[2], ctx, branch);
  }
  if (arg.is_document()) {
    const BsonDocument& d = arg.as_document();
    const BsonValue* test = d.get("if");
    const BsonValue* then_branch = d.get("then");
    const BsonValue* else_branch = d.get("else");
    if (test == nullptr || then_branch == nullptr || else_branch == nullptr) return declined();
    return choose(*test, *then_branch, *else_branch, ctx, branch);
  }
  return declined();
}

// Branches are checked one at a time as the loop reaches them, so a malformed branch after the
// matching one goes unnoticed.
Result<BsonValue> op_switch(const BsonValue& arg, const EvalContext& ctx, BranchEvaluator branch) {
  if (!arg.is_document()) return declined();
  const BsonDocument& d = arg.as_document();
  const BsonValue* branches = d.get("branches");
  if (branches == nullptr || !branches->is_array()) return declined();
  for (const BsonValue& b : branches->as_array()) {
    // A malformed branch ends the operator even if a later one would match.
    if (!b.is_document()) return declined();
    const BsonValue* test = b.as_document().get("case");
    const BsonValue* then_branch = b.as_document().get("then");
    if (test == nullptr || then_branch == nullptr) return declined();
    auto t = eval(*test, ctx);
    if (!t) return t;
    if (truthy(*t)) return branch(*then_branch, ctx);
  }
  // Reached when no case was true, which includes an empty `branches` array.
  if (const BsonValue* fallback_branch = d.get("default")) return branch(*fallback_branch, ctx);
  return declined();
}

// Returns the first operand that is neither null nor missing. With [x, y, z] the loop tests x and
// y, and z is returned whatever it gives, even null. Operands after the first usable one are not
// evaluated.
Result<BsonValue> op_if_null(const BsonValue& arg, const EvalContext& ctx, BranchEvaluator branch) {
  if (!arg.is_array() || arg.as_array().size() < 2) return declined();
  const BsonArray& a = arg.as_array();
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    auto v = branch(a[i], ctx);
    if (!v) return v;
    if (!v->is_null() && !is_missing(*v)) return v;
  }
  return branch(a.back(), ctx);
}

Result<BsonValue> op_let(const BsonValue& arg, const EvalContext& ctx, BranchEvaluator branch) {
  if (!arg.is_document()) return declined();
  const BsonValue* vars = arg.as_document().get("vars");
  const BsonValue* in = arg.as_document().get("in");
  if (vars == nullptr || in == nullptr || !vars->is_document()) return declined();
  // Every variable is evaluated in the enclosing context, so none sees
  // another of the same `$let`.
  BsonDocument extended = ctx.vars;
  for (const auto& [name, expr] : vars->as_document()) {
    // eval_field_value can give a missing value, which is bound like any other.
    auto v = eval_field_value(expr, ctx);
    if (!v) return v;
    extended.set(name, std::move(*v));
  }
  // The body keeps the current document. Since `extended` began as a copy of the outer variables,
  // the body sees those along with the new ones.
  return branch(*in, EvalContext{ctx.current, extended});
}

Result<BsonValue> op_type(const BsonValue& arg, const EvalContext& ctx) {
  if (arg.is_string()) {
    const std::string_view s = arg.as_string();
    // A single leading `$` marks a field path, while `$$` marks a variable, which is left to eval
    // below. The path check comes first so that an absent field is reported as "missing".
    const bool field_path = !s.empty() && s[0] == '$' && (s.size() == 1 || s[1] != '$');
    if (s == "$$REMOVE" || (field_path && paths::get_path(ctx.current, s.substr(1)) == nullptr)) {
      return BsonValue("missing");
    }
  }
  auto v = eval(arg, ctx);
  if (!v) return v;
  return BsonValue(bson_type_label(v->type()));
}

Result<BsonValue> op_rand(const BsonValue& arg) {
  const bool empty = (arg.is_document() && arg.as_document().empty()) ||
                     (arg.is_array() && arg.as_array().empty());
  if (!empty) return declined();
  // Each thread seeds its own generator once, on its first call, so concurrent calls share no
  // state and need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // The top 53 bits scaled by 2^-53: uniform on [0, 1), never 1.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

}  // namespace morvalen_core::expressions
