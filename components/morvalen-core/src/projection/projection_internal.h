// Helpers shared by the projection sources.
#pragma once

#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"
#include "morvalen_core/projection.h"

namespace morvalen_core::projection::detail {

// The value of `v`'s only field when `v` is a document with exactly one
// field named `name`, else null.
inline const BsonValue* sole_field(const BsonValue& v, std::string_view name) {
  const BsonDocument* d = v.get_if<BsonDocument>();
  if (d == nullptr || d->size() != 1 || d->at(0).first != name) return nullptr;
  return &d->at(0).second;
}

// {"$meta": "<string>"}: a metadata request, dropped before application.
inline bool is_meta_request(const BsonValue& v) {
  const BsonValue* arg = sole_field(v, "$meta");
  return arg != nullptr && arg->is_string();
}

// A key of the form P + ".$".
inline bool is_positional_key(std::string_view key) {
  return key.size() >= 2 && key.ends_with(".$");
}

// A double, boolean, int32 or int64: the values the raw path and the "_id"
// check accept without any conversion.
inline bool is_plain_flag(const BsonValue& v) {
  return v.is_double() || v.is_bool() || v.is_int32() || v.is_int64();
}

// The clause test of a query filter on one document (no variables, no
// collation).
Result<bool> clause_holds(const BsonDocument& doc, std::string_view key,
                          const BsonValue& condition);

// The field-predicate test of `predicate` on `element` taken as the single
// value of a field named "_", without looking into it when it is an array.
Result<bool> element_satisfies(const BsonValue& element, const BsonValue& predicate);

// The value of a computed field against the input document; undefined
// stands for "no value".
Result<BsonValue> computed_value(const BsonValue& expression, const BsonDocument& doc);

// Writes `value` at `path`; a refused write gives the bare signal.
Result<void> write_path(BsonDocument& doc, std::string_view path, BsonValue value);

// Slices the value at `path` in `result`, first copying it from `source`
// when `result` has none there.
Result<void> slice_into(BsonDocument& result, const BsonDocument& source, const SpecEntry& slice);

// Writes [first match] at each "$elemMatch" entry's key; the condition must
// be a document.
Result<void> write_elem_matches(BsonDocument& result, const BsonDocument& source,
                                std::span<const SpecEntry> elem_matches);

}  // namespace morvalen_core::projection::detail
