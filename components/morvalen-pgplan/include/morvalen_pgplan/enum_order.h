// The order of enum values. An enum value is held as its label's text, but
// it sorts by the label's place in the type's list of labels, the order in
// which CREATE TYPE wrote them, not by that text.
//
// for_type() widens it to every type whose stored form does not sort by
// value: a session enum, or a built-in type held as text (TypedOrder). The
// sorting paths take that order; the label questions (position, labels)
// are for enums alone and answer nothing for a built-in type.
//
// Reads the calling thread's session types (registry.h); otherwise pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/value_order.h"

namespace morvalen_pgplan {

class EnumOrder {
 public:
  // Whether the session has any enum type: a cheap test before typing
  // operands to find one.
  static bool any();

  // The order of the session enum type named exactly `type` (a canonical
  // type reference, as column definitions hold it), or of an array of it;
  // none for any other type.
  static std::optional<EnumOrder> of(std::string_view type);
  // The same for the type with that OID.
  static std::optional<EnumOrder> of_oid(int64_t oid);

  // The order a sort of values of `type` (or of its arrays) needs: the
  // enum's labels, or the value order of a built-in type held as text;
  // none when compare_constants already orders the type.
  static std::optional<EnumOrder> for_type(std::string_view type);
  // The same for the type with that OID (a built-in's array OID included).
  static std::optional<EnumOrder> for_oid(int64_t oid);

  // Whether this is an enum's label order (not a built-in's value order).
  bool has_labels() const { return !typed_.has_value(); }
  // The built-in's value order; null for an enum.
  const TypedOrder* typed() const { return typed_ ? &*typed_ : nullptr; }

  // The label's position, none when it is no label of the type.
  std::optional<size_t> position(std::string_view label) const;

  // Two labels by position, two arrays of labels element by element.
  // Values that are not both labels of the type fall back to
  // compare_constants, so a stray text never breaks a sort.
  Ordering compare(const morvalen_core::BsonValue& a, const morvalen_core::BsonValue& b) const;

  // The position of a String that must be a label; InvalidText naming the
  // type otherwise, as the cast to the type reports it.
  Result<size_t> required_position(const morvalen_core::BsonValue& v) const;

  const std::string& type() const { return type_; }
  const std::vector<std::string>& labels() const { return labels_; }

 private:
  std::string type_;
  std::vector<std::string> labels_;
  std::optional<TypedOrder> typed_;
};

}  // namespace morvalen_pgplan
