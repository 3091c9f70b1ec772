// Reading geometries from query arguments and stored fields, the geo query
// operators, distances and 2d grid cells.
#include "morvalen_core/geo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace morvalen_core::geo {
namespace {

using fallback::Fallback;
using fallback::Result;

// A geo number: double, int32 or int64 (Decimal128 is not one).
std::optional<double> number(const BsonValue& v) {
  // An int64 beyond 2^53 may be rounded by the conversion. NaN and infinities pass as numbers, so
  // later steps have to cope with them.
  if (v.is_double()) return v.as_double();
  if (v.is_int32()) return static_cast<double>(v.as_int32());
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  return std::nullopt;
}

// Lets the result of a field lookup be passed directly, with a missing field reading as "not a
// number".
std::optional<double> number(const BsonValue* v) { return v ? number(*v) : std::nullopt; }

// An array of exactly two numbers.
std::optional<Coord> pair(const BsonValue& v) {
  const BsonArray* a = v.get_if<BsonArray>();
  // The size must match exactly, so a position with a third value, such as an altitude, is
  // rejected rather than cut short.
  if (!a || a->size() != 2) return std::nullopt;
  auto x = number((*a)[0]);
  auto y = number((*a)[1]);
  if (!x || !y) return std::nullopt;
  return Coord{*x, *y};
}

// An array whose every element reads with `read`.
template <typename T, typename F>
std::optional<std::vector<T>> each(const BsonValue& v, F read) {
  // All or nothing: one unreadable element discards the whole list. An empty array succeeds with
  // an empty vector, so callers that need at least one element check for it themselves, as
  // rings_of does.
  const BsonArray* a = v.get_if<BsonArray>();
  if (!a) return std::nullopt;
  std::vector<T> out;
  out.reserve(a->size());
  for (const BsonValue& e : *a) {
    std::optional<T> item = read(e);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

std::optional<std::vector<CoordList>> rings_of(const BsonValue& v) {
  auto rings = each<CoordList>(v, [](const BsonValue& e) { return coord_list(e); });
  if (!rings || rings->empty()) return std::nullopt;
  return rings;
}

// sin^2(dphi/2) + cos(phi_q) cos(phi_p) sin^2(dlambda/2), clamped to [0, 1].
double haversine_h(double qx, double qy, double px, double py) {
  const double phi_q = qy * kDegToRad;
  const double phi_p = py * kDegToRad;
  const double d_phi = phi_p - phi_q;
  const double d_lambda = (px - qx) * kDegToRad;
  const double s1 = std::sin(d_phi / 2);
  const double s2 = std::sin(d_lambda / 2);
  const double h = s1 * s1 + std::cos(phi_q) * std::cos(phi_p) * s2 * s2;
  // Rounding can push the sum slightly above 1, where the asin in angular_distance would give NaN.
  // A NaN input passes through the clamp unchanged.
  return std::clamp(h, 0.0, 1.0);
}

// Takes degrees, longitude first, and returns the central angle in radians. From (0, 0) to (90, 0)
// h is 0.5, asin(sqrt(0.5)) is pi/4, and the result is pi/2.
double angular_distance(double qx, double qy, double px, double py) {
  return 2 * std::asin(std::sqrt(haversine_h(qx, qy, px, py)));
}

// Minimum and maximum that ignore a NaN: with one NaN the other value
// stands for both.
double nan_min(double a, double b) {
  // std::min on its own would give a result that depends on which argument is the NaN. Two NaNs
  // still give NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// [[x, y], r] with three numbers and r not negative (NaN passes).
std::optional<Center> circle(const BsonValue& v) {
  // Serves both "$center" and "$centerSphere"; the radius is returned as written, and its unit
  // depends on the operator.
  const BsonArray* a = v.get_if<BsonArray>();
  if (!a || a->size() != 2) return std::nullopt;
  auto c = pair((*a)[0]);
  auto r = number((*a)[1]);
  if (!c || !r || *r < 0) return std::nullopt;
  return Center{c->x, c->y, *r};
}

std::optional<QueryShape> query_shape(const BsonValue& arg) {
  const BsonDocument* d = arg.get_if<BsonDocument>();
  if (!d) return std::nullopt;
  return parse_query_geometry(*d);
}

// Maps v to one of 2^bits equal cells over [lo, hi). With 2 bits over 0 to 8, the value 5 gives n
// = 0.625, 2.5 cells, and so cell 2. Values outside the range land in the first or last cell,
// infinities included.
uint64_t cell_index(uint32_t bits, double v, double lo, double hi) {
  if (lo >= hi) return 0;
  const double n = (v - lo) / (hi - lo);
  const double cells = std::ldexp(1.0, static_cast<int>(bits));
  // Must come before the cast at the end, since converting a NaN or a negative double to an
  // unsigned integer is undefined.
  if (std::isnan(n) || n <= 0) return 0;
  if (n >= 1) return static_cast<uint64_t>(cells) - 1;
  return static_cast<uint64_t>(std::floor(n * cells));
}

// Puts the bits of xi at even positions and those of yi at odd ones. With 2 bits, xi = 2 sets bit
// 2 and yi = 1 sets bit 1, giving 6. With at most 32 bits the highest position is 63, which just
// fits the result.
uint64_t interleave(uint32_t bits, uint64_t xi, uint64_t yi) {
  uint64_t out = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    out |= ((xi >> i) & 1) << (2 * i);
    out |= ((yi >> i) & 1) << (2 * i + 1);
  }
  return out;
}

}  // namespace

std::optional<CoordList> coord_list(const BsonValue& v) {
  return each<Coord>(v, [](const BsonValue& e) { return pair(e); });
}

std::optional<Geometry> polygon_from_rings(const BsonValue& v) {
  auto rings = rings_of(v);
  if (!rings) return std::nullopt;
  return Geometry::polygon(*rings);
}

std::optional<Geometry> geojson_to_geometry(const BsonDocument& doc) {
  const BsonValue* type = doc.get("type");
  const BsonValue* coords = doc.get("coordinates");
  // Both fields are needed, and a type not handled below, such as "GeometryCollection", ends as no
  // geometry.
  if (!type || !type->is_string() || !coords) return std::nullopt;
  const std::string& t = type->as_string();
  if (t == "Point") {
    auto c = pair(*coords);
    if (!c) return std::nullopt;
    return Geometry::point(*c);
  }
  if (t == "LineString" || t == "MultiPoint") {
    auto l = coord_list(*coords);
    if (!l) return std::nullopt;
    return t == "LineString" ? Geometry::line_string(*l) : Geometry::multi_point(*l);
  }
  if (t == "Polygon") return polygon_from_rings(*coords);
  if (t == "MultiLineString") {
    auto lines = each<CoordList>(*coords, [](const BsonValue& e) { return coord_list(e); });
    if (!lines) return std::nullopt;
    return Geometry::multi_line_string(*lines);
  }
  if (t == "MultiPolygon") {
    auto polys =
        each<std::vector<CoordList>>(*coords, [](const BsonValue& e) { return rings_of(e); });
    if (!polys) return std::nullopt;
    return Geometry::multi_polygon(*polys);
  }
  return std::nullopt;
}

// The first shape found in the order below decides: if it is malformed the result is empty, and
// later keys are not tried. The exception is a "$geometry" that is not a document, which is passed
// over.
std::optional<QueryShape> parse_query_geometry(const BsonDocument& arg) {
  if (const BsonValue* g = arg.get("$geometry"); g && g->is_document()) {
    auto geom = geojson_to_geometry(g->as_document());
    if (!geom) return std::nullopt;
    return QueryShape(std::move(*geom));
  }
  if (const BsonValue* b = arg.get("$box")) {
    const BsonArray* a = b->get_if<BsonArray>();
    if (!a || a->size() != 2) return std::nullopt;
    auto p1 = pair((*a)[0]);
    auto p2 = pair((*a)[1]);
    if (!p1 || !p2) return std::nullopt;
    // The two corners may come in any order, so they are sorted by axis first. The ring then runs
    // round the rectangle and repeats its first point to close: [1, 5] and [3, 2] give x from 1 to
    // 3 and y from 2 to 5.
    const double x0 = nan_min(p1->x, p2->x), x1 = nan_max(p1->x, p2->x);
    const double y0 = nan_min(p1->y, p2->y), y1 = nan_max(p1->y, p2->y);
    auto geom = Geometry::polygon({{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}});
    if (!geom) return std::nullopt;
    return QueryShape(std::move(*geom));
  }
  if (const BsonValue* p = arg.get("$polygon")) {
    auto ring = coord_list(*p);
    if (!ring || ring->size() < 3) return std::nullopt;
    auto geom = Geometry::polygon({*ring});
    if (!geom) return std::nullopt;
    return QueryShape(std::move(*geom));
  }
  if (const BsonValue* c = arg.get("$center")) {
    auto circ = circle(*c);
    if (!circ) return std::nullopt;
    return QueryShape(*circ);
  }
  if (const BsonValue* c = arg.get("$centerSphere")) {
    auto circ = circle(*c);
    if (!circ) return std::nullopt;
    // The same layout as "$center", but the radius is an angle in radians, so it needs a type of
    // its own for the callers to tell the two apart.
    return QueryShape(CenterSphere{circ->x, circ->y, circ->r});
  }
  return std::nullopt;
}

// Reads a stored value as a bare pair, as GeoJSON, or as a document with named coordinates. An
// empty result means the value is no geometry, which the operators treat as a non-match and not as
// an error.
std::optional<Geometry> parse_doc_geometry(const BsonValue& v) {
  if (v.is_array()) {
    auto c = pair(v);
    if (!c) return std::nullopt;
    return Geometry::point(*c);
  }
  const BsonDocument* d = v.get_if<BsonDocument>();
  if (!d) return std::nullopt;
  // A string "type" commits the value to GeoJSON: if that fails, the named pairs below are not
  // tried.
  if (const BsonValue* t = d->get("type"); t && t->is_string()) return geojson_to_geometry(*d);
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"x", "y"}, {"lng", "lat"}, {"longitude", "latitude"}};
  // Both names must come from the same row, so {"lng": 10, "lat": 20} is the point (10, 20) but
  // {"x": 1, "lat": 2} is none.
  for (const auto& [xn, yn] : kPairs) {
    auto x = number(d->get(xn));
    auto y = number(d->get(yn));
    if (x && y) return Geometry::point({*x, *y});
  }
  return std::nullopt;
}

// Gives metres when spherical and the coordinates' own unit otherwise, so bounds must be in the
// matching unit. Geometries other than points have no distance here.
std::optional<double> point_distance(const BsonValue& v, bool spherical, double qx, double qy) {
  auto g = parse_doc_geometry(v);
  if (!g || g->kind() != GeometryKind::kPoint) return std::nullopt;
  const Coord p = g->coords()[0];
  if (!spherical) return std::sqrt((qx - p.x) * (qx - p.x) + (qy - p.y) * (qy - p.y));
  return angular_distance(qx, qy, p.x, p.y) * kEarthRadiusMeters;
}

std::optional<Box> query_within_bbox(const BsonDocument& arg) {
  auto shape = parse_query_geometry(arg);
  if (!shape) return std::nullopt;
  if (const Geometry* g = std::get_if<Geometry>(&*shape)) return g->bounding_box();
  if (const Center* c = std::get_if<Center>(&*shape)) {
    return Box{c->x - c->r, c->y - c->r, c->x + c->r, c->y + c->r};
  }
  // A spherical cap spans its radius in latitude, but in longitude it spans
  // more the nearer it lies to a pole (asin(sin r / cos lat)), all of it when
  // it holds a pole, and it wraps past the antimeridian onto the other side:
  // a box of the centre plus and minus the radius would leave out points the
  // cap holds. A cap that reaches a pole or the antimeridian takes every
  // longitude (and the side past the pole it holds stays open); the index
  // lookups only need a box that holds the cap, and clamp it to their range.
  const CenterSphere& s = std::get<CenterSphere>(*shape);
  constexpr double kMargin = 1e-9;
  constexpr double kOpen = std::numeric_limits<double>::infinity();
  // The radius goes from radians to degrees, with a small margin so that rounding cannot leave a
  // point on the cap's edge outside the box.
  const double r = s.r * kRadToDeg + kMargin;
  const double lat_lo = s.y - r, lat_hi = s.y + r;
  if (lat_lo <= -90 || lat_hi >= 90) {
    return Box{-kOpen, lat_lo <= -90 ? -kOpen : lat_lo, kOpen, lat_hi >= 90 ? kOpen : lat_hi};
  }
  // A radius of 90 degrees or more has already returned above, so sin still grows with s.r here.
  // At latitude 60 with r = 0.1 (about 5.7 degrees) the ratio is about 0.2 and the longitude span
  // about 11.5 degrees to each side.
  const double ratio = std::sin(s.r) / std::cos(s.y * kDegToRad);
  // Written as a negation so that a NaN ratio also takes the open box, and asin is not called
  // outside its domain.
  if (!(ratio < 1)) return Box{-kOpen, lat_lo, kOpen, lat_hi};
  const double dlng = std::asin(ratio) * kRadToDeg + kMargin;
  if (s.x - dlng <= -180 || s.x + dlng >= 180) return Box{-kOpen, lat_lo, kOpen, lat_hi};
  return Box{s.x - dlng, lat_lo, s.x + dlng, lat_hi};
}

// Returns the cell numbers of the lowest and highest corner. Interleaving grows with either index,
// so the cells of the box lie between the two, but so may others outside it: for x cells 1 to 2 in
// row 0 the range is 1 to 4, which takes in cells 2 and 3 of row 1. Hits therefore need the exact
// test as well.
std::pair<uint64_t, uint64_t> covering_2d(uint32_t bits, const Box& box, double lo, double hi) {
  bits = std::clamp<uint32_t>(bits, 1, 32);
  auto cell = [&](double x, double y) {
    return interleave(bits, cell_index(bits, x, lo, hi), cell_index(bits, y, lo, hi));
  };
  return {cell(box.min_x, box.min_y), cell(box.max_x, box.max_y)};
}

// A query shape that cannot be read gives the fall-back signal, while an unreadable stored value
// is skipped. One matching candidate is enough.
Result<bool> op_geo_within(std::span<const query::Cand> cands, const BsonValue& arg) {
  auto shape = query_shape(arg);
  if (!shape) return std::unexpected(Fallback::bare());
  for (const query::Cand& c : cands) {
    if (!c.value) continue;
    auto g = parse_doc_geometry(*c.value);
    if (!g) continue;
    bool hit = false;
    if (const Geometry* s = std::get_if<Geometry>(&*shape)) {
      hit = g->within(*s);
    } else if (const Center* ci = std::get_if<Center>(&*shape)) {
      hit = std::all_of(g->coords().begin(), g->coords().end(), [&](const Coord& p) {
        // Compares squares to avoid a root, and counts points on the circle as inside. A geometry
        // with several points needs all of them within the radius.
        return (p.y - ci->y) * (p.y - ci->y) + (p.x - ci->x) * (p.x - ci->x) <= ci->r * ci->r;
      });
    } else {
      const CenterSphere& cs = std::get<CenterSphere>(*shape);
      hit = std::all_of(g->coords().begin(), g->coords().end(), [&](const Coord& p) {
        return angular_distance(cs.x, cs.y, p.x, p.y) <= cs.r;
      });
    }
    if (hit) return true;
  }
  return false;
}

Result<bool> op_geo_intersects(std::span<const query::Cand> cands, const BsonValue& arg) {
  const BsonDocument* d = arg.get_if<BsonDocument>();
  // Only the "$geometry" form is taken; the other shapes go back to the caller through the
  // fall-back signal.
  if (!d || !d->contains("$geometry")) return std::unexpected(Fallback::bare());
  auto shape = parse_query_geometry(*d);
  const Geometry* s = shape ? std::get_if<Geometry>(&*shape) : nullptr;
  if (!s) return std::unexpected(Fallback::bare());
  for (const query::Cand& c : cands) {
    if (!c.value) continue;
    auto g = parse_doc_geometry(*c.value);
    if (g && g->intersects(*s)) return true;
  }
  return false;
}

// Tests whether a candidate lies within the distance bounds; ordering by distance is not done
// here. With no bounds, a candidate that holds a point matches.
Result<bool> op_geo_near(std::span<const query::Cand> cands, const BsonValue& arg,
                         const BsonValue* max_distance, const BsonValue* min_distance,
                         bool spherical) {
  Coord q;
  std::optional<double> max, min;
  bool sphere = spherical;
  if (const BsonDocument* d = arg.get_if<BsonDocument>()) {
    // GeoJSON form: bounds are the argument's own fields, in metres.
    const BsonValue* g = d->get("$geometry");
    const BsonDocument* gd = g ? g->get_if<BsonDocument>() : nullptr;
    if (!gd) return std::unexpected(Fallback::bare());
    const BsonValue* type = gd->get("type");
    const BsonValue* coords = gd->get("coordinates");
    if (!type || !type->is_string() || type->as_string() != "Point" || !coords) {
      return std::unexpected(Fallback::bare());
    }
    auto c = pair(*coords);
    if (!c) return std::unexpected(Fallback::bare());
    q = *c;
    // The pointers let one loop fill both bounds. A bound that is not a number, is NaN or is
    // negative falls back instead of being ignored.
    for (auto [name, out] : {std::pair{"$maxDistance", &max}, std::pair{"$minDistance", &min}}) {
      const BsonValue* b = d->get(name);
      if (!b) continue;
      auto n = number(*b);
      if (!n || std::isnan(*n) || *n < 0) return std::unexpected(Fallback::bare());
      *out = *n;
    }
    // GeoJSON points are measured on the sphere whatever the caller passed, and the sibling bounds
    // max_distance and min_distance are not read in this form.
    sphere = true;
  } else if (const BsonArray* a = arg.get_if<BsonArray>()) {
    // Legacy form [x, y] or [x, y, max]; sibling bounds override.
    if (a->size() != 2 && a->size() != 3) return std::unexpected(Fallback::bare());
    std::vector<double> nums;
    for (const BsonValue& e : *a) {
      auto n = number(e);
      if (!n) return std::unexpected(Fallback::bare());
      nums.push_back(*n);
    }
    q = {nums[0], nums[1]};
    if (nums.size() == 3) max = nums[2];
    // Runs after the third array element is stored, so that a sibling maximum replaces it: [0, 0,
    // 5] with a sibling of 2 uses 2.
    for (auto [sib, out] : {std::pair{max_distance, &max}, std::pair{min_distance, &min}}) {
      if (!sib) continue;
      auto n = number(*sib);
      if (!n || *n < 0) return std::unexpected(Fallback::bare());
      *out = *n;
    }
    // Legacy spherical bounds are in radians, while point_distance returns metres, so they are
    // scaled to match. Flat bounds stay in coordinate units.
    if (spherical) {
      if (max) *max *= kEarthRadiusMeters;
      if (min) *min *= kEarthRadiusMeters;
    }
  } else {
    return std::unexpected(Fallback::bare());
  }
  for (const query::Cand& c : cands) {
    if (!c.value) continue;
    auto d = point_distance(*c.value, sphere, q.x, q.y);
    if (!d) continue;
    // A NaN distance passes both bounds.
    if (max && *d > *max) continue;
    if (min && *d < *min) continue;
    return true;
  }
  return false;
}

}  // namespace morvalen_core::geo
