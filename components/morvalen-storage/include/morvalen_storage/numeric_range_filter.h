// A filter that only bounds top-level fields by numbers, answered from a
// document's stored bytes. Mass deletes and scans test every candidate
// against their filter; for the common range filter ({k: {$gte: 0, $lt:
// 100}}) the general matcher's walk through operators and candidate lists
// costs several times the comparisons themselves.
//
// Thread safety: an instance is immutable after make(); share it freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_storage {

class NumericRangeFilter {
 public:
  // The filter when each of its clauses names a top-level field (no dot,
  // no leading "$") with an operator document of only $gt, $gte, $lt and
  // $lte whose operands are int32, int64 or non-NaN doubles; none for any
  // other filter, which the general matcher keeps.
  static std::optional<NumericRangeFilter> make(const morvalen_core::BsonDocument& filter);

  // What the general matcher answers for these stored bytes, when this
  // filter can tell: a field that is missing, null, an int32, an int64 or
  // a double (its first occurrence, as the matcher reads it). None when a
  // clause meets another kind (arrays, documents, strings, decimals, ...)
  // or bytes that do not read; the caller then asks the general matcher,
  // which also words any error. Clauses are tested in filter order and the
  // first that fails decides, as in the general matcher.
  std::optional<bool> matches(std::string_view bson) const;

 private:
  enum class Op { kGt, kGte, kLt, kLte };
  struct Bound {
    Op op;
    morvalen_core::BsonValue value;
    // An int32 or int64 bound as `whole`, a double as `real`.
    bool integral = false;
    int64_t whole = 0;
    double real = 0;
  };
  struct Clause {
    std::string field;
    std::vector<Bound> bounds;
  };
  std::vector<Clause> clauses_;
};

}  // namespace morvalen_storage
