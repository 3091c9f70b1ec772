// Explain plans: which index a read would scan, named without fetching a
// document. No plan means a collection scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_storage {

// One index scan.
struct IxscanPlan {
  std::string index;
  morvalen_core::BsonDocument key_pattern;
  std::string direction = "forward";  // or "backward"
  bool sorted_by_index = false;       // the scan yields the requested order

  friend bool operator==(const IxscanPlan&, const IxscanPlan&) = default;
};

// The plan of a scan of `index` for an optional single sort field: backward
// when the pattern holds the field with the other direction; sorted when
// the field leads the pattern.
IxscanPlan make_ixscan_plan(std::string index, const morvalen_core::BsonDocument& key_pattern,
                            std::optional<std::string_view> sort_field, int32_t sort_direction);

}  // namespace morvalen_storage
