// Geo index descriptions: how a 2d index's grid is read from its key
// pattern and options. The cell keys of 2d and 2dsphere indexes are not
// built yet; until they are, computing entries for a geo index fails with
// kGeoKeysNotBuilt (see packed_entry_keys).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_storage {

// The grid of a 2d index: `bits` per axis over [min, max] on both axes.
struct Geo2d {
  std::string field;
  double min = -180;
  double max = 180;
  uint32_t bits = 26;

  friend bool operator==(const Geo2d&, const Geo2d&) = default;
};

// None when no key-pattern field has the value "2d". bits: an int32 or
// int64 option clamped to 1..32, else 26; min and max: a double, int32 or
// int64 option, else -180 and 180. min >= max is accepted.
std::optional<Geo2d> parse_geo_2d(const morvalen_core::BsonDocument& key_pattern,
                                  const morvalen_core::BsonDocument& options);

// Message of the error a write meets when it must key a geo value.
inline constexpr std::string_view kGeoKeysNotBuilt = "geo index keys are not supported yet";

}  // namespace morvalen_storage
