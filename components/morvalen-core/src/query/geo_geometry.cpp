// Geometry values over GEOS's re-entrant C API.
//
// Each thread keeps its own GEOS context: the context carries message
// handlers and is not safe to share. Geometries themselves are immutable
// once built and may be destroyed from any thread.
#include <geos_c.h>

#include <algorithm>
#include <cmath>

#include "morvalen_core/geo.h"

namespace morvalen_core::geo {
namespace {

// Builds point, line, polygon and multi-part geometries through GEOS and answers bounding-box,
// within and intersects questions on them. Each factory turns coordinates into GEOS objects held
// by an owning pointer, then moves the result into a shared pointer kept beside a flat list of the
// same coordinates. The predicates go to GEOS, while the bounding box reads only that list. GEOS
// calls use the calling thread's context, created on first use and finished when the thread ends.
// No message handler is installed here, so a failure shows only in a return value, which the
// factories turn into nullopt.
GEOSContextHandle_t ctx() {
  struct Holder {
    GEOSContextHandle_t h = GEOS_init_r();
    ~Holder() { GEOS_finish_r(h); }
  };
  thread_local Holder holder;
  return holder.h;
}

// Destroys with the context of the thread that drops the geometry, which need not be the one that
// built it.
struct GeomDeleter {
  void operator()(GEOSGeometry* g) const {
    if (g) GEOSGeom_destroy_r(ctx(), g);
  }
};
using GeomPtr = std::unique_ptr<GEOSGeometry, GeomDeleter>;

// Returns a bare pointer that the caller must hand to a GEOS constructor at once, as no smart
// pointer guards it.
GEOSCoordSequence* make_seq(const CoordList& pts) {
  GEOSContextHandle_t h = ctx();
  GEOSCoordSequence* seq = GEOSCoordSeq_create_r(h, static_cast<unsigned>(pts.size()), 2);
  if (!seq) return nullptr;
  for (size_t i = 0; i < pts.size(); ++i) {
    if (!GEOSCoordSeq_setXY_r(h, seq, static_cast<unsigned>(i), pts[i].x, pts[i].y)) {
      // Nothing else owns the sequence yet, so it has to be freed by hand here.
      GEOSCoordSeq_destroy_r(h, seq);
      return nullptr;
    }
  }
  return seq;
}

GeomPtr make_point(Coord c) { return GeomPtr(GEOSGeom_createPointFromXY_r(ctx(), c.x, c.y)); }

GeomPtr make_line(const CoordList& line) {
  GEOSCoordSequence* seq = make_seq(line);
  if (!seq) return nullptr;
  // Ownership of the sequence passes to GEOS whether or not it succeeds.
  return GeomPtr(GEOSGeom_createLineString_r(ctx(), seq));
}

// Closes an open ring by repeating its first point.
CoordList closed(const CoordList& ring) {
  CoordList out = ring;
  // A triangle given as 3 points leaves with 4. A lone point equals itself, so it is not repeated
  // and GEOS then refuses the ring.
  if (!out.empty() && !(out.front() == out.back())) out.push_back(out.front());
  return out;
}

// The first ring is the shell and the rest are holes. The closed rings are appended to `all`
// without clearing it, so several polygons can share one list; after a failure it may hold part of
// a polygon, and callers drop it.
GeomPtr make_polygon(const std::vector<CoordList>& rings, CoordList& all) {
  // Keeps built[0] below valid.
  if (rings.empty()) return nullptr;
  std::vector<GeomPtr> built;
  built.reserve(rings.size());
  for (const CoordList& ring : rings) {
    CoordList c = closed(ring);
    all.insert(all.end(), c.begin(), c.end());
    GEOSCoordSequence* seq = make_seq(c);
    if (!seq) return nullptr;
    GeomPtr r(GEOSGeom_createLinearRing_r(ctx(), seq));
    if (!r) return nullptr;  // too few points for a ring
    built.push_back(std::move(r));
  }
  std::vector<GEOSGeometry*> holes;
  // Starts at 1 to skip the shell: 3 rings give 2 holes.
  for (size_t i = 1; i < built.size(); ++i) holes.push_back(built[i].get());
  GEOSGeometry* poly = GEOSGeom_createPolygon_r(ctx(), built[0].get(), holes.data(),
                                                static_cast<unsigned>(holes.size()));
  if (!poly) return nullptr;
  // The polygon owns the rings now.
  for (GeomPtr& r : built) (void)r.release();
  return GeomPtr(poly);
}

GeomPtr make_collection(int type, std::vector<GeomPtr> parts) {
  std::vector<GEOSGeometry*> raw;
  raw.reserve(parts.size());
  for (GeomPtr& p : parts) raw.push_back(p.get());
  GEOSGeometry* g =
      GEOSGeom_createCollection_r(ctx(), type, raw.data(), static_cast<unsigned>(raw.size()));
  if (!g) return nullptr;
  // The collection owns its parts now; without the release they would be freed twice.
  for (GeomPtr& p : parts) (void)p.release();
  return GeomPtr(g);
}

// The shared pointer takes over GeomDeleter, so the last copy to go frees the geometry through
// GEOS.
std::shared_ptr<GEOSGeom_t> share(GeomPtr p) { return std::shared_ptr<GEOSGeom_t>(std::move(p)); }

}  // namespace

std::optional<Geometry> Geometry::point(Coord c) {
  GeomPtr g = make_point(c);
  if (!g) return std::nullopt;
  return Geometry(GeometryKind::kPoint, share(std::move(g)), {c});
}

std::optional<Geometry> Geometry::line_string(const CoordList& line) {
  GeomPtr g = make_line(line);
  if (!g) return std::nullopt;
  return Geometry(GeometryKind::kLineString, share(std::move(g)), line);
}

std::optional<Geometry> Geometry::polygon(const std::vector<CoordList>& rings) {
  CoordList all;
  GeomPtr g = make_polygon(rings, all);
  if (!g) return std::nullopt;
  return Geometry(GeometryKind::kPolygon, share(std::move(g)), std::move(all));
}

std::optional<Geometry> Geometry::multi_point(const CoordList& points) {
  std::vector<GeomPtr> parts;
  for (const Coord& c : points) {
    GeomPtr p = make_point(c);
    if (!p) return std::nullopt;
    parts.push_back(std::move(p));
  }
  GeomPtr g = make_collection(GEOS_MULTIPOINT, std::move(parts));
  if (!g) return std::nullopt;
  return Geometry(GeometryKind::kMultiPoint, share(std::move(g)), points);
}

std::optional<Geometry> Geometry::multi_line_string(const std::vector<CoordList>& lines) {
  std::vector<GeomPtr> parts;
  CoordList all;
  for (const CoordList& l : lines) {
    GeomPtr p = make_line(l);
    // Parts built so far are freed by their own pointers on this early return.
    if (!p) return std::nullopt;
    parts.push_back(std::move(p));
    all.insert(all.end(), l.begin(), l.end());
  }
  GeomPtr g = make_collection(GEOS_MULTILINESTRING, std::move(parts));
  if (!g) return std::nullopt;
  return Geometry(GeometryKind::kMultiLineString, share(std::move(g)), std::move(all));
}

std::optional<Geometry> Geometry::multi_polygon(const std::vector<std::vector<CoordList>>& polys) {
  std::vector<GeomPtr> parts;
  CoordList all;
  for (const std::vector<CoordList>& rings : polys) {
    // Passing the same `all` each time makes the bounding box span every polygon.
    GeomPtr p = make_polygon(rings, all);
    if (!p) return std::nullopt;
    parts.push_back(std::move(p));
  }
  GeomPtr g = make_collection(GEOS_MULTIPOLYGON, std::move(parts));
  if (!g) return std::nullopt;
  return Geometry(GeometryKind::kMultiPolygon, share(std::move(g)), std::move(all));
}

std::optional<Box> Geometry::bounding_box() const {
  // A geometry without coordinates has no box, and coords_[0] below needs one.
  if (coords_.empty()) return std::nullopt;
  // Starting from the first point rather than zero keeps the origin out: (1,5) and (3,2) give 1,2
  // to 3,5.
  Box b{coords_[0].x, coords_[0].y, coords_[0].x, coords_[0].y};
  for (const Coord& c : coords_) {
    b.min_x = std::min(b.min_x, c.x);
    b.min_y = std::min(b.min_y, c.y);
    b.max_x = std::max(b.max_x, c.x);
    b.max_y = std::max(b.max_y, c.y);
  }
  return b;
}

// GEOS answers 1 for true, 0 for false and 2 when it failed (for example
// on coordinates it cannot compute with); a failure matches nothing.
bool Geometry::within(const Geometry& other) const {
  // A point lying only on a polygon's boundary is not within it, though it does intersect it.
  return GEOSWithin_r(ctx(), g_.get(), other.g_.get()) == 1;
}

bool Geometry::intersects(const Geometry& other) const {
  return GEOSIntersects_r(ctx(), g_.get(), other.g_.get()) == 1;
}

}  // namespace morvalen_core::geo
