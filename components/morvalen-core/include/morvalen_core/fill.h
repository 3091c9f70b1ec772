// `$fill`: replaces missing and null values of chosen fields, with the value
// of an expression, with the last non-null value before them (last
// observation carried forward), or by linear interpolation along the first
// sort key. Documents are optionally split into partitions (compared as
// encoded bytes, so 1 and 1.0 are two partitions) and sorted within each
// partition first, by the same rules as `$setWindowFields`.
//
// The stage never raises a message of its own: a specification or value it
// cannot take gives the bare fall-back signal; evaluation errors pass
// through unchanged.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::fill {

using fallback::Fallback;
template <typename T>
using Result = fallback::Result<T>;
using Documents = std::vector<BsonDocument>;

// One parsed `output` entry; `path` and `value` borrow from the stage value.
struct Filler {
  enum class Kind : uint8_t { kValue, kLocf, kLinear };
  Kind kind = Kind::kValue;
  std::string_view path;
  const BsonValue* value = nullptr;  // kValue only
};

// The stage over `documents`, which it takes over.
Result<Documents> fill_stage(const BsonValue& spec, Documents documents, const BsonDocument& vars);

// Sorts a partition in place by `sort_by`, stably.
Result<void> sort_partition(Documents& docs, const BsonDocument& sort_by);

// Carries the last non-null value at `path` forward over missing and null
// values.
void apply_locf(Documents& docs, std::string_view path);

// Interpolates the missing and null values at `path` between their non-null
// neighbours along `x_path`.
Result<void> apply_linear(Documents& docs, std::string_view path, std::string_view x_path);

}  // namespace morvalen_core::fill
