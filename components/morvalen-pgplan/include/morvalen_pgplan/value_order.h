// The order of built-in values whose stored form does not sort as they do.
//
// Dates, wide and BC timestamps, the infinities, timetz, inet, cidr,
// ranges, multiranges and jsonb are held as text (timestamps in years 1 to
// 9999 as date-times). Their text order is not their value order:
// "0010-01-01 BC" sorts after "0001-01-01" as text, "10" before "2" in
// jsonb. A TypedOrder reads both values and compares what they mean, as
// PostgreSQL orders them; the stored text stays as it is.
//
// Pure functions; a range's bounds are cast to their element type, which
// reads the calling thread's registries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/order.h"

namespace morvalen_pgplan {

class TypedOrder {
 public:
  enum class Kind : uint8_t {
    Date,
    Timestamp,  // timestamp and timestamptz: by instant
    Timetz,
    Inet,  // inet and cidr
    Range,
    Multirange,
    Jsonb,
  };

  // The order of the built-in type named `type` (a planner type name), or
  // of an array of it; none for a type whose stored form already sorts by
  // value.
  static std::optional<TypedOrder> of(std::string_view type);

  // Two values of the type, two arrays of it element by element (NULL
  // after every value). A value that does not read as the type falls back
  // to compare_constants, so a stray text never breaks a sort.
  Ordering compare(const morvalen_core::BsonValue& a, const morvalen_core::BsonValue& b) const;
  // The same, but NotComparable when a value does not read as the type, so
  // that the caller's own path can report it.
  Ordering compare_read(const morvalen_core::BsonValue& a, const morvalen_core::BsonValue& b) const;

  // Whether the two values are the same value of the type (jsonb 1.0 and
  // 1 are; so are two texts of one timestamp).
  bool same(const morvalen_core::BsonValue& a, const morvalen_core::BsonValue& b) const {
    return compare(a, b) == Ordering::Equal;
  }

  // A byte string whose byte order is this order, for sorting many values
  // (one key per value instead of reading both values at each
  // comparison); none for a value that does not read as the type, for an
  // array, and for the kinds without such a key (inet, ranges,
  // multiranges). Equal values give equal keys.
  std::optional<std::string> sort_key(const morvalen_core::BsonValue& v) const;

  Kind kind() const { return kind_; }

 private:
  std::optional<Ordering> compare_one(const morvalen_core::BsonValue& a,
                                      const morvalen_core::BsonValue& b) const;

  Kind kind_ = Kind::Date;
  std::string element_;  // a range's or multirange's element type
};

// The ordering of two texts of jsonb values, as PostgreSQL orders jsonb:
// by kind first (null, string, number, boolean, array, object), arrays by
// length then element by element, objects by member count then member by
// member, numbers by value; none when either text is no JSON.
std::optional<Ordering> compare_jsonb_text(std::string_view a, std::string_view b);

// One text for all the jsonb texts of one value (numbers lose the
// fraction zeros that only carry their scale: 1.0 and 1 give one text), for
// grouping and duplicate removal; none when the text is no JSON.
std::optional<std::string> jsonb_identity_text(std::string_view text);

// Microseconds since 2000-01-01 of a timestamp value held in any of its
// stored forms (date-time, in-flight document, timestamp text of any year
// with an optional offset, the infinities at the ends of int64).
std::optional<int64_t> timestamp_order_key(const morvalen_core::BsonValue& v);

}  // namespace morvalen_pgplan
