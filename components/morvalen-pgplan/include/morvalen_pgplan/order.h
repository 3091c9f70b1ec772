// The SQL ordering of values held in their stored form, and the field by
// field comparison of records.
//
// Numbers of different stored kinds compare by value, numerics by decimal
// value, timestamps by instant, intervals by length (a month is 30 days),
// arrays element by element with NULLs last, text by its UTF-8 bytes.
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan {

enum class Ordering : uint8_t { Less, Equal, Greater, NotComparable };

// The one ordering of two SQL values. Never fails: Null, plain documents,
// and mixes such as text against a number are NotComparable.
Ordering compare_constants(const morvalen_core::BsonValue& left,
                           const morvalen_core::BsonValue& right);

// Whether the comparison `op` ("=", "<>", "!=", "<", ">", "<=", ">=")
// holds for two values in the ordering `o`; any other operator reads as
// ">=".
bool ordering_holds(std::string_view op, Ordering o);

// `op` ("=", "<>", "!=", "<", ">", "<=", ">=") over two field lists: a
// Boolean or Null. With `nulls_as_values` a NULL field equals a NULL field
// and sorts after every other value (stored composites); without it a NULL
// field makes the answer unknown (row constructors). Unsupported when a
// field pair cannot be ordered.
Result<morvalen_core::BsonValue> record_compare(std::string_view op,
                                                std::span<const morvalen_core::BsonValue> left,
                                                std::span<const morvalen_core::BsonValue> right,
                                                bool nulls_as_values);

// One field pair of record_compare: nested records recurse, others go
// through compare_constants. Never NotComparable.
Result<Ordering> record_cmp_pair(std::string_view op, const morvalen_core::BsonValue& a,
                                 const morvalen_core::BsonValue& b, bool nulls_as_values);

}  // namespace morvalen_pgplan
