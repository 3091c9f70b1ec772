// Geo predicates and geometry reading: the "$geoWithin", "$geoIntersects",
// "$near" and "$nearSphere" query operators, the reading of geometries from
// query arguments and stored fields, point distances, and the bounding box
// and 2d grid cells of a query shape for the geo index.
//
// Planar relations (within, intersects) come from GEOS through its
// re-entrant C API; distances and grid cells are computed here.
//
// Thread safety: pure functions. Geometry values are immutable after
// reading and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/cand.h"
#include "morvalen_core/fallback.h"

struct GEOSGeom_t;

namespace morvalen_core::geo {

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;
inline constexpr double kEarthRadiusMeters = 6378100.0;

struct Coord {
  double x = 0;  // longitude in degrees for spherical computations
  double y = 0;  // latitude in degrees
  friend bool operator==(const Coord&, const Coord&) = default;
};

using CoordList = std::vector<Coord>;

// (min x, min y, max x, max y).
struct Box {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

enum class GeometryKind : uint8_t {
  kPoint,
  kLineString,
  kPolygon,
  kMultiPoint,
  kMultiLineString,
  kMultiPolygon,
};

// A planar geometry. Copies share the same immutable GEOS geometry.
class Geometry {
 public:
  GeometryKind kind() const { return kind_; }
  // Every coordinate in order (rings as closed), for the circle tests.
  const CoordList& coords() const { return coords_; }
  // The bounding rectangle; none for an empty geometry.
  std::optional<Box> bounding_box() const;
  // The DE-9IM "within" and "intersects" of this geometry and `other`;
  // false when the relation cannot be computed.
  bool within(const Geometry& other) const;
  bool intersects(const Geometry& other) const;

  // The geometry of a point, a line string, or a polygon built from rings
  // (open rings are closed); none when GEOS cannot build it.
  static std::optional<Geometry> point(Coord c);
  static std::optional<Geometry> line_string(const CoordList& line);
  static std::optional<Geometry> polygon(const std::vector<CoordList>& rings);
  static std::optional<Geometry> multi_point(const CoordList& points);
  static std::optional<Geometry> multi_line_string(const std::vector<CoordList>& lines);
  static std::optional<Geometry> multi_polygon(const std::vector<std::vector<CoordList>>& polys);

 private:
  Geometry(GeometryKind kind, std::shared_ptr<GEOSGeom_t> g, CoordList coords)
      : kind_(kind), g_(std::move(g)), coords_(std::move(coords)) {}

  GeometryKind kind_ = GeometryKind::kPoint;
  std::shared_ptr<GEOSGeom_t> g_;
  CoordList coords_;
};

// A spherical cap of angular radius r (radians) around (x, y).
struct CenterSphere {
  double x = 0, y = 0, r = 0;
};
// A flat circle of radius r (coordinate units) around (x, y).
struct Center {
  double x = 0, y = 0, r = 0;
};

using QueryShape = std::variant<Geometry, CenterSphere, Center>;

// A GeoJSON document ("type" and "coordinates"); none when unreadable or of
// an unsupported type (GeometryCollection included).
std::optional<Geometry> geojson_to_geometry(const BsonDocument& doc);
// A non-empty array of rings, the first exterior, each a coordinate list.
std::optional<Geometry> polygon_from_rings(const BsonValue& v);
// An array whose every element is an array of exactly two numbers (double,
// int32 or int64).
std::optional<CoordList> coord_list(const BsonValue& v);
// The shape of a "$geoWithin"-style argument: "$geometry", "$box",
// "$polygon", "$center" or "$centerSphere", tried in that order.
std::optional<QueryShape> parse_query_geometry(const BsonDocument& arg);
// A stored field: a two-number array, a GeoJSON document, or a document
// with x/y, lng/lat or longitude/latitude.
std::optional<Geometry> parse_doc_geometry(const BsonValue& v);
// Distance of a stored point from (qx, qy): flat, or haversine in metres.
// None when the value is not a point.
std::optional<double> point_distance(const BsonValue& v, bool spherical, double qx, double qy);
// The bounding box of a query shape (circles by their radius).
std::optional<Box> query_within_bbox(const BsonDocument& arg);
// The Z-order cells of the box's lower and upper corners on a grid of
// `bits` (1 to 32) bits per axis over [lo, hi].
std::pair<uint64_t, uint64_t> covering_2d(uint32_t bits, const Box& box, double lo, double hi);

// The operators. Each gives true, false or the bare fall-back signal (any
// argument they cannot use); never a server error. Candidate arrays are not
// searched element by element.
fallback::Result<bool> op_geo_within(std::span<const query::Cand> cands, const BsonValue& arg);
fallback::Result<bool> op_geo_intersects(std::span<const query::Cand> cands, const BsonValue& arg);
// `max_distance` and `min_distance` are the "$maxDistance" and
// "$minDistance" siblings of the operator, when present; `spherical` is true
// for "$nearSphere".
fallback::Result<bool> op_geo_near(std::span<const query::Cand> cands, const BsonValue& arg,
                                   const BsonValue* max_distance, const BsonValue* min_distance,
                                   bool spherical);

}  // namespace morvalen_core::geo
