// Whether an expression is constant: the same value for every document.
#include <algorithm>
#include <vector>

#include "morvalen_core/expressions.h"

namespace morvalen_core::aggregate {
namespace {

bool variable_is_constant(std::string_view ref, std::span<const std::string_view> bound) {
  const std::string_view name = ref.substr(0, ref.find('.'));
  if (name == "NOW" || name == "CLUSTER_TIME") return true;
  return std::find(bound.begin(), bound.end(), name) != bound.end();
}

// `$let` is constant when its variables are and its body is with them bound.
bool let_is_constant(const BsonValue& arg, std::span<const std::string_view> bound) {
  if (!arg.is_document()) return false;
  const BsonValue* vars = arg.as_document().get("vars");
  const BsonValue* in = arg.as_document().get("in");
  if (vars == nullptr || !vars->is_document() || in == nullptr) return false;
  std::vector<std::string_view> inner(bound.begin(), bound.end());
  for (const auto& [name, value] : vars->as_document()) {
    if (!is_constant_expression(value, bound)) return false;
    inner.push_back(name);
  }
  return is_constant_expression(*in, inner);
}

}  // namespace

bool is_constant_expression(const BsonValue& expr, std::span<const std::string_view> bound) {
  switch (expr.type()) {
    case BsonType::kArray:
      return std::all_of(expr.as_array().begin(), expr.as_array().end(),
                         [&](const BsonValue& e) { return is_constant_expression(e, bound); });
    case BsonType::kString: {
      const std::string_view s = expr.as_string();
      if (s.starts_with("$$")) return variable_is_constant(s.substr(2), bound);
      return !s.starts_with("$");
    }
    case BsonType::kDocument:
      for (const auto& [key, value] : expr.as_document()) {
        // Operators that read per-element variables, draw numbers or look
        // fields up by computed names never count as constant.
        if (key == "$map" || key == "$filter" || key == "$reduce" || key == "$rand" ||
            key == "$getField") {
          return false;
        }
        if (key == "$literal") continue;
        if (key == "$let") {
          if (!let_is_constant(value, bound)) return false;
          continue;
        }
        if (!is_constant_expression(value, bound)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace morvalen_core::aggregate
