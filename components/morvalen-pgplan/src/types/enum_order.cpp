// The order of enum values by label position.
#include "morvalen_pgplan/enum_order.h"

#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan {

using morvalen_core::BsonValue;

// Gives an order by labels only; types without labels are left to for_type.
std::optional<EnumOrder> EnumOrder::of(std::string_view type) {
  // An array of the enum orders element by element by the same labels.
  while (type.ends_with("[]")) type.remove_suffix(2);
  // The session's type list holds composite types too, without labels; an
  // enum without labels has no values to order either.
  auto found = user_enum(type, false);
  if (!found || found->labels.empty()) return std::nullopt;
  EnumOrder out;
  out.type_ = std::move(found->name);
  out.labels_ = std::move(found->labels);
  return out;
}

std::optional<EnumOrder> EnumOrder::of_oid(int64_t oid) {
  auto name = user_type_name(oid);
  if (!name) return std::nullopt;
  return of(*name);
}

// Labels win over a typed order. Exactly one of the two is set in the result, and the other
// methods test typed_ first to tell them apart.
std::optional<EnumOrder> EnumOrder::for_type(std::string_view type) {
  if (auto labels = of(type)) return labels;
  auto typed = TypedOrder::of(type);
  if (!typed) return std::nullopt;
  EnumOrder out;
  while (type.ends_with("[]")) type.remove_suffix(2);
  out.type_ = std::string(type);
  out.typed_ = std::move(typed);
  return out;
}

std::optional<EnumOrder> EnumOrder::for_oid(int64_t oid) {
  for (const pgtypes::BuiltinType& t : pgtypes::BUILTIN_TYPES) {
    // An array's OID leads to the same name as its element's, which is enough because arrays order
    // by their elements.
    if (t.oid == oid || t.array_oid == oid) return for_type(t.name);
  }
  return of_oid(oid);
}

// The index in labels_ is the rank, found by an exact match. A typed order has no positions.
std::optional<size_t> EnumOrder::position(std::string_view label) const {
  if (typed_) return std::nullopt;
  for (size_t i = 0; i < labels_.size(); ++i)
    if (labels_[i] == label) return i;
  return std::nullopt;
}

Ordering EnumOrder::compare(const BsonValue& a, const BsonValue& b) const {
  if (typed_) return typed_->compare(a, b);
  // With labels low, mid, high: [low] sorts before [low, mid], and [low, NULL] after [low, high].
  // Two NULLs at the same place are equal and the next pair decides.
  if (a.is_array() && b.is_array()) {
    // Element by element, NULL after every label; then the shorter first.
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      const bool xn = x[i].is_null();
      const bool yn = y[i].is_null();
      if (xn || yn) {
        if (xn != yn) return xn ? Ordering::Greater : Ordering::Less;
        continue;
      }
      // The recursion also covers nested arrays.
      const Ordering o = compare(x[i], y[i]);
      if (o != Ordering::Equal) return o;
    }
    return x.size() < y.size()   ? Ordering::Less
           : x.size() > y.size() ? Ordering::Greater
                                 : Ordering::Equal;
  }
  if (a.is_string() && b.is_string()) {
    auto x = position(a.as_string());
    auto y = position(b.as_string());
    if (x && y) return *x < *y ? Ordering::Less : *x > *y ? Ordering::Greater : Ordering::Equal;
  }
  // Reached for mixed kinds and when either string is not a label.
  return compare_constants(a, b);
}

// For callers that cannot go on without a rank. A value that is not a string is reported with
// empty quotes, and a typed order fails for every value.
Result<size_t> EnumOrder::required_position(const BsonValue& v) const {
  if (v.is_string())
    if (auto p = position(v.as_string())) return *p;
  std::string text = v.is_string() ? v.as_string() : std::string();
  return std::unexpected(
      Error::invalid_text("invalid input value for enum " + type_ + ": \"" + text + "\""));
}

}  // namespace morvalen_pgplan
