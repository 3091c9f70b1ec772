// Geo index keys. A 2d index keys a point by its cell on a square grid laid
// over [min, max] on both axes: the Morton code of the two grid
// coordinates, 8 bytes big-endian. A 2dsphere index keys a point by its S2
// leaf cell and every ancestor up to the face cell, and any other geometry
// by the S2 cells covering its bounding box and their ancestors, each 8
// bytes big-endian; so an exact lookup of one query cell finds every point
// inside it and every shape with a cell that contains, equals or lies in it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// The 2d cell key of the point the value holds; none for no geometry or
// any other geometry. Coordinates outside the range clamp to edge cells.
std::optional<std::string> cell_kb(const Geo2d& geo, const morvalen_core::BsonValue& value);

// The 2dsphere keys of the geometry the value holds (empty for none): a
// point's 31 cells, leaf first and face cell last; another shape's
// bounding-box covering with ancestors.
struct GeoSphere {
  static std::vector<std::string> cell_kbs(const morvalen_core::BsonValue& value);
};

// Appends `cell` and its ancestors up to its face cell, each id once.
void cell_with_ancestors(uint64_t cell, std::vector<uint64_t>& out,
                         std::unordered_set<uint64_t>& seen);

// The S2 covering (levels 4 to 16, at most 64 cells) of a box in degrees
// (x longitude, y latitude), with every ancestor, each once.
std::vector<uint64_t> s2_cells_for_bbox(double min_x, double min_y, double max_x, double max_y);

// 8 bytes big-endian.
std::string be64_key(uint64_t v);

}  // namespace morvalen_storage
