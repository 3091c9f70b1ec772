// `$densify`: fills the gaps of a numeric sequence field. Within each
// partition the stage walks from a lower to an upper bound in fixed steps
// and adds a document for every step value no document holds.
//
// Only numeric sequences are handled: a time unit, dates and any other value
// the stage cannot take give the bare fall-back signal, never a message.
// Work is bounded: explicit bounds may span at most 1000000 steps and one
// partition's walk generates at most 1000000 documents.
//
// Thread safety: pure functions.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::densify {

using fallback::Fallback;
template <typename T>
using Result = fallback::Result<T>;
using Documents = std::vector<BsonDocument>;

// A number of the sequence: an exact integer or a double that is not NaN.
using Num = std::variant<__int128, double>;

// A double (not NaN), int32, int64 or boolean (0 or 1) as a sequence number.
std::optional<Num> num_of(const BsonValue& v);

// Exact numeric order; an integer and a double are not compared through a
// double conversion.
std::partial_ordering cmp(const Num& a, const Num& b);

// The stage over `documents`, which it consumes.
Result<Documents> densify_stage(const BsonValue& spec, Documents documents);

// One partition's output: its (number, document) pairs sorted ascending,
// walked from `lower` to `upper`.
Result<Documents> densify_partition(std::string_view field,
                                    std::vector<std::pair<Num, BsonDocument>> pairs,
                                    const Num& lower, const Num& upper, const Num& step,
                                    const BsonDocument& templ);

// The grid from `lower` up to, not including, `upper`.
Result<Documents> fill_range(std::string_view field, const Num& lower, const Num& upper,
                             const Num& step, const BsonDocument& templ);

}  // namespace morvalen_core::densify
