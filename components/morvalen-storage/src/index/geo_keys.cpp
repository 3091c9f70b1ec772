/*
 * Turns geometry values into 8-byte index keys, by two schemes. For a 2d index, parse_geo_2d
 * yields the grid settings, and cell_kb places a point on that grid and interleaves its two
 * coordinates into one number. For a sphere index, GeoSphere::cell_kbs collects S2 cell ids
 * together with all their ancestors, so one value gives many keys. Both schemes end in be64_key,
 * which makes byte order agree with numeric order.
 */
#include "morvalen_storage/geo_keys.h"

#include <s2/s1interval.h>
#include <s2/s2cell_id.h>
#include <s2/s2latlng_rect.h>
#include <s2/s2region_coverer.h>

#include <algorithm>
#include <cmath>

#include "morvalen_core/geo.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Two coordinates of 32 bits fill the 64-bit code of morton exactly; more bits would shift past
// its end.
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
    if (n) geo.bits = static_cast<uint32_t>(std::clamp<int64_t>(*n, 1, kMaxBits));
  }
  // A missing or non-numeric bound keeps the starting value. The order of min and max is not
  // checked here; cell_kb tests it before dividing by their difference.
  if (auto lo = grid_bound(options.get("min"))) geo.min = *lo;
  if (auto hi = grid_bound(options.get("max"))) geo.max = *hi;
  return geo;
}

}  // namespace morvalen_storage

// ---- Cell keys ---------------------------------------------------------

namespace morvalen_storage {

namespace geo = morvalen_core::geo;

namespace {

// Maps v to one of 2^bits equal cells, with values outside the range going to the first or last
// cell. With min -180, max 180 and bits 2, 90 gives t = 0.75 and cell 3; 180 gives t = 1 and also
// cell 3. NaN goes to cell 0, as it has no valid integer conversion.
uint64_t grid_coord(double v, const Geo2d& g) {
  const double t = (v - g.min) / (g.max - g.min);
  if (std::isnan(t) || t <= 0) return 0;
  const double cells = std::ldexp(1.0, static_cast<int>(g.bits));
  if (t >= 1) return static_cast<uint64_t>(cells) - 1;
  const double scaled = std::floor(t * cells);
  return std::min(static_cast<uint64_t>(scaled), static_cast<uint64_t>(cells) - 1);
}

// Puts x bits at even positions and y bits at odd ones, so cells close on the grid often share
// leading bits. With bits 2, gx = 3 and gy = 1 give binary 0111, which is 7.
uint64_t morton(uint64_t gx, uint64_t gy, uint32_t bits) {
  uint64_t code = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    code |= ((gx >> i) & 1u) << (2 * i);
    code |= ((gy >> i) & 1u) << (2 * i + 1);
  }
  return code;
}

}  // namespace

std::string be64_key(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

std::optional<std::string> cell_kb(const Geo2d& g, const BsonValue& value) {
  auto geom = geo::parse_doc_geometry(value);
  if (!geom || geom->kind() != geo::GeometryKind::kPoint || geom->coords().empty()) {
    return std::nullopt;
  }
  const geo::Coord c = geom->coords().front();
  uint64_t gx = 0, gy = 0;
  // An empty or reversed range has no grid, so every point then gets cell 0.
  if (g.min < g.max) {
    gx = grid_coord(c.x, g);
    gy = grid_coord(c.y, g);
  }
  return be64_key(morton(gx, gy, g.bits));
}

// Appends the cell and each coarser cell holding it, finest first; ids already in `seen` are not
// repeated. Zero is turned away because counting its trailing zeros is undefined.
void cell_with_ancestors(uint64_t cell, std::vector<uint64_t>& out,
                         std::unordered_set<uint64_t>& seen) {
  if (cell == 0) return;
  uint64_t id = cell;
  while (true) {
    if (seen.insert(id).second) out.push_back(id);
    const int k = __builtin_ctzll(id);
    if (k >= 60) return;
    // The lowest set bit of an S2 id marks its level and moves up two places per parent, reaching
    // bit 60 at a face cell. Clearing the bits below the new marker and setting it gives the
    // parent: 21 (10101) becomes 20 (10100), then 16 (10000).
    id = (id & ~((uint64_t{1} << (k + 2)) - 1)) | (uint64_t{1} << (k + 2));
  }
}

std::vector<uint64_t> s2_cells_for_bbox(double min_x, double min_y, double max_x, double max_y) {
  // A planar shape (a $center circle, a box) may reach past the poles or the
  // antimeridian; no point lies there, and an interval past them is not a
  // valid rectangle, which would cover nothing at all.
  min_x = std::max(min_x, -180.0);
  max_x = std::min(max_x, 180.0);
  min_y = std::max(min_y, -90.0);
  max_y = std::min(max_y, 90.0);
  const R1Interval lat(min_y * geo::kDegToRad, max_y * geo::kDegToRad);
  const S1Interval lng(min_x * geo::kDegToRad, max_x * geo::kDegToRad);
  const S2LatLngRect rect(lat, lng);
  S2RegionCoverer::Options options;
  options.set_min_level(4);
  options.set_max_level(16);
  options.set_level_mod(1);
  // A target, not a hard cap: the minimum level takes precedence, and ancestors are added on top.
  options.set_max_cells(64);
  S2RegionCoverer coverer(options);
  std::vector<uint64_t> out;
  std::unordered_set<uint64_t> seen;
  // Clamping can leave a box with nothing in it: latitudes 95 to 100 become 95 to 90, and no cells
  // are returned.
  if (!rect.is_valid() || rect.is_empty()) return out;
  const S2CellUnion covering = coverer.GetCovering(rect);
  for (const S2CellId& id : covering.cell_ids()) cell_with_ancestors(id.id(), out, seen);
  return out;
}

std::vector<std::string> GeoSphere::cell_kbs(const BsonValue& value) {
  std::vector<std::string> out;
  auto geom = geo::parse_doc_geometry(value);
  if (!geom) return out;
  std::vector<uint64_t> ids;
  if (geom->kind() == geo::GeometryKind::kPoint && !geom->coords().empty()) {
    const geo::Coord c = geom->coords().front();
    const double lat = c.y * geo::kDegToRad;
    const double lng = c.x * geo::kDegToRad;
    // S2 takes a unit vector, built here from latitude (y) and longitude (x) in radians. The leaf
    // cell and its ancestors make 31 keys.
    const S2Point p(std::cos(lat) * std::cos(lng), std::cos(lat) * std::sin(lng), std::sin(lat));
    std::unordered_set<uint64_t> seen;
    cell_with_ancestors(S2CellId(p).id(), ids, seen);
  } else {
    // Other shapes are keyed by their bounding box, so the cells may also cover ground outside the
    // shape; a key match alone does not prove that the shape is there.
    auto box = geom->bounding_box();
    if (!box) return out;
    ids = s2_cells_for_bbox(box->min_x, box->min_y, box->max_x, box->max_y);
  }
  out.reserve(ids.size());
  for (uint64_t id : ids) out.push_back(be64_key(id));
  return out;
}

}  // namespace morvalen_storage
