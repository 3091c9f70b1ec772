// The total order of BSON values: first by a rank of their kind, then
// within the kind. Strings compare as bytes; no collation applies here.
//
// Thread safety: pure functions over borrowed values.
#pragma once

#include <compare>
#include <optional>
#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_core::order {

// Orders every pair and never fails; a strict weak ordering, so it is safe
// for sorting. Numbers of every kind compare by value, NaN before every
// other number. A DBPointer sorts after every document, and DBPointers
// among themselves by namespace, then id.
std::weak_ordering cmp(const BsonValue& a, const BsonValue& b);

// Whether a sorts strictly before b, for range comparisons: undefined ranks
// with null and neither is less than the other; no answer when a DBPointer
// is reached while comparing.
std::optional<bool> bson_lt(const BsonValue& a, const BsonValue& b);

// False for a DBPointer, or a document or array holding one at any depth.
bool is_comparable(const BsonValue& v);

// The value that stands for a field in a sort: the value itself when it is
// not an array; undefined for an empty array; otherwise the least (greatest
// when descending) element under cmp, the earliest among equals. No value
// when an element is not comparable.
std::optional<BsonValue> array_sort_value(BsonValue v, bool descending);

// Field by field in stored order: names as bytes, then values with cmp;
// the document with fewer fields first.
std::weak_ordering doc_cmp(const BsonDocument& a, const BsonDocument& b);

// The text of a string, symbol or JavaScript code, the code of JavaScript
// with scope; no text for every other kind.
std::optional<std::string_view> lt_text(const BsonValue& v);

}  // namespace morvalen_core::order
