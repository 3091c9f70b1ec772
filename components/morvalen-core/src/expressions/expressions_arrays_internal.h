// Shared by the array, higher-order array, set and object operators: the
// guard that keeps values built from client input within a document's size,
// and the small readers those operators have in common.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions::arrays_detail {

// A value these operators build may not outgrow what a document can hold,
// nor nest deeper than a document may: otherwise a few lines of pipeline
// (an array doubled by `$reduce`, `$map` over a large `$range`) would exhaust
// memory or the stack.
inline constexpr int32_t kResultTooLargeCode = 10334;  // BSONObjectTooLarge
inline constexpr size_t kMaxResultBytes = static_cast<size_t>(kMaxBsonObjectSize);

// The operator's error for a result past the size or the depth limit.
Fallback result_too_large(std::string_view op);
Fallback result_too_deep(std::string_view op);

// Bytes the value's payload takes when encoded as a BSON element (the type
// byte and name not included). Counting stops early once past kMaxResultBytes
// or kMaxBsonDepth levels; `too_deep` tells which limit ended it.
struct Footprint {
  size_t bytes = 0;
  bool too_deep = false;
};
Footprint footprint(const BsonValue& v);

// The error for a whole value past either limit, or success.
Result<void> check_value(std::string_view op, const BsonValue& v);

// Tracks the encoded size of an array while its elements are appended.
class ArrayGrowth {
 public:
  explicit ArrayGrowth(std::string_view op) : op_(op) {}
  // Counts one more element (at the next index); an error once the array
  // would be past either limit.
  Result<void> add(const BsonValue& element);

 private:
  std::string_view op_;
  size_t bytes_ = 5;  // length prefix and terminator
  size_t count_ = 0;
};

// Decimal digits of an index, as it stands as an array element's name.
size_t index_digits(size_t index);

// An evaluated operand as a server error names it: "missing" for an
// unresolved field path or $$REMOVE, else the BSON type's name.
std::string_view type_of(const BsonValue& operand, const BsonValue& value, const EvalContext& ctx);

}  // namespace morvalen_core::expressions::arrays_detail
