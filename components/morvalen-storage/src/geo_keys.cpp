/*
 * Reads the grid settings of a 2d index from its key pattern and options. The first field whose
 * value is the string "2d" names the indexed field, and usable options then replace the values
 * Geo2d starts with; a pattern without such a field gives nullopt.
 */
#include "morvalen_storage/geo_keys.h"

#include <algorithm>

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr uint32_t kMaxBits = 32;

std::optional<double> grid_bound(const BsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (v->is_int32()) return static_cast<double>(v->as_int32());
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  return std::nullopt;
}

}  // namespace

std::optional<Geo2d> parse_geo_2d(const BsonDocument& key_pattern, const BsonDocument& options) {
  const auto field = std::find_if(key_pattern.begin(), key_pattern.end(), [](const auto& f) {
    return f.second.is_string() && f.second.as_string() == "2d";
  });
  if (field == key_pattern.end()) return std::nullopt;
  Geo2d geo;
  geo.field = field->first;
  if (const BsonValue* bits = options.get("bits"); bits != nullptr) {
    std::optional<int64_t> n;
    if (bits->is_int32()) n = bits->as_int32();
    if (bits->is_int64()) n = bits->as_int64();
    // Clamped while still 64 bits wide, so a huge value cannot wrap when narrowed: 40 becomes 32
    // and 0 becomes 1.
    if (n) geo.bits = static_cast<uint32_t>(std::clamp<int64_t>(*n, 1, kMaxBits));
  }
  if (auto lo = grid_bound(options.get("min"))) geo.min = *lo;
  if (auto hi = grid_bound(options.get("max"))) geo.max = *hi;
  return geo;
}

}  // namespace morvalen_storage
