// The comparison operators ($eq, $ne, $gt, $gte, $lt, $lte, $cmp) and the
// logical operators ($and, $or).
#include "morvalen_core/expressions.h"
#include "morvalen_core/order.h"

namespace morvalen_core::expressions {
namespace {

// Missing orders below every value.
std::weak_ordering missing_order(bool a_missing, bool b_missing) {
  if (a_missing && b_missing) return std::weak_ordering::equivalent;
  return a_missing ? std::weak_ordering::less : std::weak_ordering::greater;
}

}  // namespace

Result<std::optional<OperandPair>> cmp_operands(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_array() || arg.as_array().size() != 2) return std::optional<OperandPair>();
  const BsonArray& operands = arg.as_array();
  auto a = eval_field_value(operands[0], ctx);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = eval_field_value(operands[1], ctx);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::optional<OperandPair>(OperandPair{std::move(*a), std::move(*b)});
}

Result<BsonValue> eq_op(const BsonValue& arg, const EvalContext& ctx, bool negate) {
  auto pair = cmp_operands(arg, ctx);
  if (!pair) return std::unexpected(std::move(pair.error()));
  if (!*pair) return std::unexpected(Fallback::bare());
  const auto& [a, b] = **pair;
  bool equal = false;
  if (is_missing(a) || is_missing(b)) {
    // A missing operand equals only another missing one, not null.
    equal = is_missing(a) && is_missing(b);
  } else {
    auto r = py_eq(a, b);
    if (!r) return std::unexpected(std::move(r.error()));
    equal = *r;
  }
  return equal != negate;
}

Result<BsonValue> ord_op(const BsonValue& arg, const EvalContext& ctx,
                         OrderingPredicate predicate) {
  auto pair = cmp_operands(arg, ctx);
  if (!pair) return std::unexpected(std::move(pair.error()));
  if (!*pair) return std::unexpected(Fallback::bare());
  const auto& [a, b] = **pair;
  if (is_missing(a) || is_missing(b)) return predicate(missing_order(is_missing(a), is_missing(b)));
  if (!order::is_comparable(a) || !order::is_comparable(b)) {
    return std::unexpected(Fallback::bare());
  }
  return predicate(order::cmp(a, b));
}

Result<BsonValue> op_cmp(const BsonValue& arg, const EvalContext& ctx) {
  auto pair = cmp_operands(arg, ctx);
  if (!pair) return std::unexpected(std::move(pair.error()));
  std::weak_ordering o = std::weak_ordering::equivalent;
  if (*pair) {
    // The pair already holds both operands: when neither is missing they are
    // the values a plain evaluation gives, so they are not evaluated again.
    const auto& [a, b] = **pair;
    if (is_missing(a) || is_missing(b)) {
      o = missing_order(is_missing(a), is_missing(b));
    } else {
      if (!order::is_comparable(a) || !order::is_comparable(b)) {
        return std::unexpected(Fallback::bare());
      }
      o = order::cmp(a, b);
    }
  } else {
    // Not two operands: evaluated for their errors, then declined.
    auto values = eval_args(arg, ctx);
    if (!values) return std::unexpected(std::move(values.error()));
    return std::unexpected(Fallback::bare());
  }
  return int32_t{o < 0 ? -1 : (o > 0 ? 1 : 0)};
}

Result<BsonValue> logic(const BsonValue& arg, const EvalContext& ctx, bool is_and) {
  const auto decide = [&](const BsonValue& operand) -> Result<bool> {
    auto v = eval(operand, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    return truthy(*v);
  };
  if (!arg.is_array()) {
    auto t = decide(arg);
    if (!t) return std::unexpected(std::move(t.error()));
    return *t;
  }
  for (const BsonValue& operand : arg.as_array()) {
    auto t = decide(operand);
    if (!t) return std::unexpected(std::move(t.error()));
    // `$and` stops at the first false operand, `$or` at the first true one.
    if (*t != is_and) return *t;
  }
  return is_and;
}

}  // namespace morvalen_core::expressions
