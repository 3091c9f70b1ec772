// The order of enum values by label position.
#include "morvalen_pgplan/enum_order.h"

#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan {

using morvalen_core::BsonValue;

// Takes over the name and labels that user_enum finds, so later comparisons need no further
// registry lookup. Nothing is returned when no enum is found.
std::optional<EnumOrder> EnumOrder::of(std::string_view type) {
  auto found = user_enum(type, false);
  if (!found) return std::nullopt;
  EnumOrder out;
  out.type_ = std::move(found->name);
  out.labels_ = std::move(found->labels);
  return out;
}

std::optional<EnumOrder> EnumOrder::of_oid(int64_t oid) {
  auto name = user_type_name(oid);
  if (!name) return std::nullopt;
  // Goes through the name, so an oid that belongs to a user type other than an enum also ends in
  // nothing.
  return of(*name);
}

// Positions count from 0: with labels low, mid, high, "mid" gives 1. The match is exact, byte for
// byte.
std::optional<size_t> EnumOrder::position(std::string_view label) const {
  for (size_t i = 0; i < labels_.size(); ++i)
    if (labels_[i] == label) return i;
  return std::nullopt;
}

Ordering EnumOrder::compare(const BsonValue& a, const BsonValue& b) const {
  if (a.is_string() && b.is_string()) {
    auto x = position(a.as_string());
    auto y = position(b.as_string());
    // Label order replaces text order only if both labels are known; otherwise the plain constant
    // comparison decides.
    if (x && y) return *x < *y ? Ordering::Less : *x > *y ? Ordering::Greater : Ordering::Equal;
  }
  return compare_constants(a, b);
}

Result<size_t> EnumOrder::required_position(const BsonValue& v) const {
  if (v.is_string())
    if (auto p = position(v.as_string())) return *p;
  // A value that is not a string is reported with empty text between the quotes.
  std::string text = v.is_string() ? v.as_string() : std::string();
  return std::unexpected(
      Error::invalid_text("invalid input value for enum " + type_ + ": \"" + text + "\""));
}

}  // namespace morvalen_pgplan
