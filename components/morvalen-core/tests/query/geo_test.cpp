// Geometry reading, the geo query operators, distances and grid cells.
#include "morvalen_core/geo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "query_test_support.h"

namespace morvalen_core::geo {
namespace {

using fallback::Result;

// Builds a legacy pair of doubles; ipt builds the same shape from int32 values, so the tests feed
// both number types to the geometry reader.
BsonValue pt(double x, double y) { return BsonArray{x, y}; }
BsonValue ipt(int32_t x, int32_t y) { return BsonArray{x, y}; }

// Leaves the list exactly as given and does not repeat the first position, so polygon tests pass
// open rings. Lines and multipoints are built with it too.
BsonValue ring(std::initializer_list<std::pair<double, double>> pts) {
  BsonArray a;
  for (auto [x, y] : pts) a.push_back(pt(x, y));
  return a;
}

// Runs an operator over one stored value.
template <typename Op>
Result<bool> on(const BsonValue& stored, Op op) {
  // The candidate only points at the stored value and the span only points at the candidate. Both
  // outlive the operator because it runs to its end before this function returns.
  query::Cand c{&stored, true};
  return op(std::span<const query::Cand>(&c, 1));
}

Result<bool> within(const BsonValue& stored, const BsonDocument& arg) {
  return on(stored, [&](auto cands) { return op_geo_within(cands, BsonValue(arg)); });
}

Result<bool> intersects(const BsonValue& stored, const BsonDocument& arg) {
  return on(stored, [&](auto cands) { return op_geo_intersects(cands, BsonValue(arg)); });
}

// The bounds stand for the $maxDistance and $minDistance siblings of the operator, maximum first,
// and a null pointer means the sibling is absent. The last flag selects the spherical reading of a
// legacy point.
Result<bool> near(const BsonValue& stored, const BsonValue& arg, const BsonValue* max,
                  const BsonValue* min, bool sphere) {
  return on(stored, [&](auto cands) { return op_geo_near(cands, arg, max, min, sphere); });
}

// An ASSERT returns from this helper only, so it protects the dereference below while the calling
// test still goes on to its next check.
void expect_match(const Result<bool>& r, bool want) {
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, want);
}
// Expects the operator to decline the query with a bare fall-back, which is a different outcome
// from a plain false.
void expect_bare(const Result<bool>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_bare());
}

// Points on the edge do not match: x = 10 is the box's own maximum, so (10, 5) fails just as (11,
// 5) does. A stored point may be a pair or a document with x and y.
TEST(GeoWithin, BoxExcludesItsBoundary) {
  const BsonDocument box{{"$box", BsonArray{ipt(0, 0), ipt(10, 10)}}};
  expect_match(within(ipt(5, 5), box), true);
  expect_match(within(BsonDocument{{"x", 5}, {"y", 5}}, box), true);
  expect_match(within(ipt(10, 5), box), false);
  expect_match(within(ipt(11, 5), box), false);
  // Corners given in either order make the same box.
  expect_match(within(ipt(5, 5), {{"$box", BsonArray{ipt(10, 10), ipt(0, 0)}}}), true);
  // A NaN corner value takes the other corner's value.
  const BsonDocument nan_box{{"$box", BsonArray{pt(std::nan(""), 0), pt(10, 10)}}};
  // Both x corners become 10, so the box has no width and x = 5 lies outside it, although y = 5 is
  // within 0 to 10.
  expect_match(within(pt(5, 5), nan_box), false);
}

// Unlike the box, a circle counts a distance equal to its radius, so (1, 0) matches at radius 1. A
// negative radius falls back instead of matching nothing.
TEST(GeoWithin, CirclesIncludeTheirEdge) {
  expect_match(within(ipt(1, 0), {{"$center", BsonArray{ipt(0, 0), 1}}}), true);
  expect_match(within(pt(1.01, 0), {{"$center", BsonArray{ipt(0, 0), 1}}}), false);
  expect_bare(within(ipt(1, 0), {{"$center", BsonArray{ipt(0, 0), -1}}}));
  // The $centerSphere radius is in radians: 0.01 is about 0.573 degrees, so a point 0.5 degrees
  // away is inside and one 1.0 degree away is not.
  expect_match(within(pt(0.5, 0), {{"$centerSphere", BsonArray{ipt(0, 0), 0.01}}}), true);
  expect_match(within(pt(1.0, 0), {{"$centerSphere", BsonArray{ipt(0, 0), 0.01}}}), false);
  // Every coordinate of a line must lie inside the circle.
  BsonDocument line{{"type", "LineString"}, {"coordinates", ring({{0, 0}, {0.5, 0}})}};
  expect_match(within(line, {{"$center", BsonArray{ipt(0, 0), 1}}}), true);
  line.set("coordinates", ring({{0, 0}, {2, 0}}));
  // The first coordinate is the centre itself, but the second is 2 away, and that one alone is
  // enough to reject the line.
  expect_match(within(line, {{"$center", BsonArray{ipt(0, 0), 1}}}), false);
  // A geometry with no coordinates satisfies both circle forms.
  const BsonDocument empty{{"type", "MultiPolygon"}, {"coordinates", BsonArray{}}};
  expect_match(within(empty, {{"$center", BsonArray{ipt(50, 50), 1}}}), true);
  expect_match(within(empty, {{"$centerSphere", BsonArray{ipt(50, 50), 0.001}}}), true);
}

// $polygon takes one flat list of vertices, whereas $geometry takes GeoJSON, whose coordinates are
// a list of rings with the outer ring first and holes after it.
TEST(GeoWithin, PolygonRingsAndGeometry) {
  // The slanted side is the line x + y = 4, so (1, 1) with sum 2 is inside and (3, 3) with sum 6
  // is outside.
  const BsonDocument tri{{"$polygon", ring({{0, 0}, {4, 0}, {0, 4}})}};
  expect_match(within(ipt(1, 1), tri), true);
  expect_match(within(ipt(3, 3), tri), false);
  // Two vertices make no ring, so the query falls back.
  expect_bare(within(ipt(1, 1), {{"$polygon", ring({{0, 0}, {4, 0}})}}));
  // A polygon with a hole: points in the hole are outside.
  const BsonDocument holed{
      {"$geometry",
       BsonDocument{{"type", "Polygon"},
                    {"coordinates", BsonArray{ring({{0, 0}, {10, 0}, {10, 10}, {0, 10}}),
                                              ring({{4, 4}, {6, 4}, {6, 6}, {4, 6}})}}}}};
  expect_match(within(ipt(2, 2), holed), true);
  expect_match(within(ipt(5, 5), holed), false);
  // A stored polygon inside the query polygon.
  const BsonDocument small{{"type", "Polygon"},
                           {"coordinates", BsonArray{ring({{1, 1}, {2, 1}, {2, 2}, {1, 2}})}}};
  // The small square spans 1 to 2 on both axes and so stays clear of the hole, which spans 4 to 6.
  expect_match(within(small, holed), true);
  // Unreadable "$geometry" falls back; a non-document one lets "$box" be read.
  expect_bare(within(ipt(1, 1), {{"$geometry", BsonDocument{{"type", "Circle"}}}}));
  expect_match(within(ipt(1, 1), {{"$geometry", 5}, {"$box", BsonArray{ipt(0, 0), ipt(2, 2)}}}),
               true);
  // An argument with no known shape key falls back, and so does one that is not a document, as the
  // next check shows.
  expect_bare(within(ipt(1, 1), {{"$nothing", 1}}));
  expect_bare(on(ipt(1, 1), [](auto c) { return op_geo_within(c, BsonValue(5)); }));
}

// A candidate is read as one geometry. An array of two points is neither a coordinate pair nor
// GeoJSON, so it gives false even though both points lie in the box.
TEST(GeoWithin, CandidatesAreNotSearchedAsArrays) {
  const BsonDocument box{{"$box", BsonArray{ipt(0, 0), ipt(10, 10)}}};
  expect_match(within(BsonArray{ipt(5, 5), ipt(6, 6)}, box), false);
  // Unreadable and missing candidates are skipped; the first match wins.
  const BsonValue bad = "x";
  const BsonValue good = ipt(3, 3);
  // The null pointer stands for a missing value. It comes first so that the test fails if the loop
  // dereferences it or stops at it before reaching the good point.
  query::Cand cands[] = {{nullptr, true}, {&bad, true}, {&good, true}};
  expect_match(op_geo_within(cands, BsonValue(box)), true);
}

// The line runs from (0, 0) to (2, 2) and meets the polygon's left side at (1, 1), so the two
// share points although neither contains the other.
TEST(GeoIntersects, LineCrossingPolygon) {
  const BsonDocument line{
      {"$geometry", BsonDocument{{"type", "LineString"}, {"coordinates", ring({{0, 0}, {2, 2}})}}}};
  const BsonDocument poly{{"type", "Polygon"},
                          {"coordinates", BsonArray{ring({{1, 0}, {3, 0}, {3, 3}, {1, 3}})}}};
  expect_match(intersects(poly, line), true);
  // The triangle begins at (5, 5), well past the line's end at (2, 2).
  const BsonDocument far{{"type", "Polygon"},
                         {"coordinates", BsonArray{ring({{5, 5}, {6, 5}, {6, 6}})}}};
  expect_match(intersects(far, line), false);
  // A point on the line's end touches it.
  expect_match(intersects(ipt(2, 2), line), true);
  // Only $geometry is accepted here: a $box, which op_geo_within reads, falls back, as does a
  // $geometry without coordinates.
  expect_bare(intersects(poly, {{"$box", BsonArray{ipt(0, 0), ipt(1, 1)}}}));
  expect_bare(intersects(poly, {{"$geometry", BsonDocument{{"type", "Point"}}}}));
}

// The legacy array may carry the maximum distance as its third element. (3, 4) is exactly 5 from
// the origin and matches, so the bound is inclusive; (4, 4) is about 5.66 away and does not.
TEST(GeoNear, LegacyFlatForm) {
  const BsonValue arg = BsonArray{0, 0, 5};
  expect_match(near(ipt(3, 4), arg, nullptr, nullptr, false), true);
  expect_match(near(ipt(4, 4), arg, nullptr, nullptr, false), false);
  const BsonValue five = 5;
  const BsonValue origin = BsonArray{0, 0};
  // With both bounds at 5 only a distance of exactly 5 can match, which shows that both ends are
  // inclusive. The next two points miss on either side, at about 4.24 and 5.66.
  expect_match(near(ipt(3, 4), origin, &five, &five, false), true);
  expect_match(near(ipt(3, 3), origin, &five, &five, false), false);
  expect_match(near(ipt(4, 4), origin, &five, &five, false), false);
  // Sibling bounds must be numbers and not negative; NaN passes.
  const BsonValue neg = -1, text = "x", nan = std::nan("");
  expect_bare(near(ipt(3, 4), origin, &neg, nullptr, false));
  expect_bare(near(ipt(3, 4), origin, nullptr, &text, false));
  expect_match(near(ipt(3, 4), origin, &nan, nullptr, false), true);
  // The third element is not checked for sign.
  expect_match(near(ipt(0, 0), BsonValue(BsonArray{0, 0, -1}), nullptr, nullptr, false), false);
  // The centre needs two numeric coordinates. One coordinate, a string in place of a number, and
  // an argument that is no array at all each fall back.
  expect_bare(near(ipt(3, 4), BsonValue(BsonArray{0}), nullptr, nullptr, false));
  expect_bare(near(ipt(3, 4), BsonValue(BsonArray{0, "a"}), nullptr, nullptr, false));
  expect_bare(near(ipt(3, 4), BsonValue("x"), nullptr, nullptr, false));
  // Non-points are skipped.
  const BsonDocument line{{"type", "LineString"}, {"coordinates", ring({{0, 0}, {1, 1}})}};
  // An unsuitable stored value yields false, not a fall-back, because the fall-backs above concern
  // the query's own argument.
  expect_match(near(line, arg, nullptr, nullptr, false), false);
}

TEST(GeoNear, SphericalForms) {
  // Legacy "$nearSphere": bounds in radians, distances in metres.
  const BsonValue origin = BsonArray{0, 0};
  const BsonValue tenth = 0.1;                                           // 637810 m
  // One degree along the equator is about 111.3 km, so the 637.81 km bound falls between 5.7 and
  // 5.8 degrees.
  expect_match(near(pt(5.7, 0), origin, &tenth, nullptr, true), true);   // ~634 km
  expect_match(near(pt(5.8, 0), origin, &tenth, nullptr, true), false);  // ~645 km
  // GeoJSON form: metres, whatever the operator; siblings are not used.
  const BsonValue geo =
      BsonDocument{{"$geometry", BsonDocument{{"type", "Point"}, {"coordinates", BsonArray{0, 0}}}},
                   {"$maxDistance", 1000}};
  // The sphere flag is false here, yet the distance is still measured in metres because the
  // argument carries a GeoJSON point.
  expect_match(near(pt(0.008, 0), geo, nullptr, nullptr, false), true);  // ~891 m
  expect_match(near(pt(0.01, 0), geo, nullptr, nullptr, false), false);  // ~1113 m
  const BsonValue huge = 1e9;
  // The huge sibling would admit this point if it were used, but the 1000 m inside the argument
  // still decides.
  expect_match(near(pt(0.01, 0), geo, &huge, nullptr, false), false);
  const BsonValue bad_bound =
      BsonDocument{{"$geometry", BsonDocument{{"type", "Point"}, {"coordinates", BsonArray{0, 0}}}},
                   {"$minDistance", std::nan("")}};
  // A NaN bound inside the GeoJSON argument falls back, unlike a NaN sibling bound of the legacy
  // form, which passes.
  expect_bare(near(pt(0, 0), bad_bound, nullptr, nullptr, false));
  const BsonValue not_point = BsonDocument{
      {"$geometry", BsonDocument{{"type", "LineString"}, {"coordinates", ring({{0, 0}})}}}};
  expect_bare(near(pt(0, 0), not_point, nullptr, nullptr, false));
}

// A coordinate is exactly two numbers: a third element makes both the GeoJSON and the legacy form
// unreadable, and Decimal128 does not count as a number here.
TEST(GeoParse, StoredGeometries) {
  EXPECT_FALSE(
      parse_doc_geometry(BsonDocument{{"type", "Point"}, {"coordinates", BsonArray{1, 2, 3}}}));
  EXPECT_FALSE(parse_doc_geometry(BsonArray{1, 2, 3}));
  EXPECT_FALSE(parse_doc_geometry(BsonArray{1, Decimal128{}}));
  EXPECT_FALSE(parse_doc_geometry(BsonValue("x")));
  // The lng and lat pair is found even though x is present, since x holds a string and has no
  // matching y.
  auto p = parse_doc_geometry(BsonDocument{{"lng", 1}, {"lat", 2}, {"x", "a"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind(), GeometryKind::kPoint);
  EXPECT_EQ(p->coords()[0], (Coord{1, 2}));
  // Latitude is stored first on purpose: the result is (3, 4), so the names decide which value is
  // x, not the field order.
  p = parse_doc_geometry(BsonDocument{{"latitude", 4}, {"longitude", int64_t{3}}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->coords()[0], (Coord{3, 4}));
  // A document with a string type is GeoJSON only.
  EXPECT_FALSE(parse_doc_geometry(BsonDocument{{"type", "Nope"}, {"x", 1}, {"y", 2}}));

  struct Case {
    const char* type;
    BsonValue coords;
    // Empty when the geometry must be refused.
    std::optional<GeometryKind> kind;
  };
  // An empty MultiPoint or MultiPolygon is a valid geometry without coordinates, while an empty
  // Polygon is refused. Type names are case-sensitive, so "point" is not read.
  const Case cases[] = {
      {"Point", BsonArray{1, 2}, GeometryKind::kPoint},
      {"LineString", ring({{0, 0}, {1, 1}}), GeometryKind::kLineString},
      {"MultiPoint", ring({{0, 0}, {1, 1}}), GeometryKind::kMultiPoint},
      {"MultiPoint", BsonArray{}, GeometryKind::kMultiPoint},
      {"Polygon", BsonArray{ring({{0, 0}, {1, 0}, {1, 1}})}, GeometryKind::kPolygon},
      {"Polygon", BsonArray{}, std::nullopt},
      {"Polygon", BsonArray{ring({{0, 0}})}, std::nullopt},  // no ring can be built
      {"MultiLineString", BsonArray{ring({{0, 0}, {1, 1}})}, GeometryKind::kMultiLineString},
      {"MultiPolygon", BsonArray{BsonArray{ring({{0, 0}, {1, 0}, {1, 1}})}},
       GeometryKind::kMultiPolygon},
      {"MultiPolygon", BsonArray{}, GeometryKind::kMultiPolygon},
      {"GeometryCollection", BsonArray{}, std::nullopt},
      {"point", BsonArray{1, 2}, std::nullopt},
      {"LineString", BsonArray{BsonArray{0, 0, 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto g = geojson_to_geometry(BsonDocument{{"type", c.type}, {"coordinates", c.coords}});
    // Past this check both optionals hold a value or neither does, so the kind can be read
    // whenever g is set.
    ASSERT_EQ(g.has_value(), c.kind.has_value()) << c.type << " " << debug_string(c.coords);
    if (g) {
      EXPECT_EQ(g->kind(), *c.kind) << c.type;
    }
  }
  // Open rings are closed.
  auto poly = polygon_from_rings(BsonArray{ring({{0, 0}, {1, 0}, {1, 1}})});
  ASSERT_TRUE(poly);
  // Three given positions plus the repeated first one make four.
  EXPECT_EQ(poly->coords().size(), 4u);
  EXPECT_EQ(poly->coords().back(), (Coord{0, 0}));
}

// The arguments after the stored value are the spherical flag and the centre's x and y. Flat
// distance is in coordinate units, spherical distance in metres.
TEST(GeoDistance, FlatAndSpherical) {
  auto d = point_distance(ipt(3, 4), false, 0, 0);
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(*d, 5.0);
  d = point_distance(ipt(1, 0), true, 0, 0);
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d, 111319.5, 1.0);
  // Distance is defined for points only, so a line gives no value.
  EXPECT_FALSE(point_distance(
      BsonDocument{{"type", "LineString"}, {"coordinates", ring({{0, 0}, {1, 1}})}}, false, 0, 0));
}

TEST(GeoBox, QueryBoundingBoxes) {
  EXPECT_EQ(query_within_bbox({{"$box", BsonArray{ipt(0, 0), ipt(10, 5)}}}), (Box{0, 0, 10, 5}));
  // The centre (1, 1) moved by the radius 2 each way gives -1 to 3 on both axes, in the order min
  // x, min y, max x, max y.
  EXPECT_EQ(query_within_bbox({{"$center", BsonArray{ipt(1, 1), 2}}}), (Box{-1, -1, 3, 3}));
  // A spherical cap: its radius in latitude, asin(sin r / cos lat) in
  // longitude, and every longitude (open) once it holds a pole or crosses
  // the antimeridian, with the side past a pole it holds left open too.
  const double inf = std::numeric_limits<double>::infinity();
  struct Cap {
    double x, y, r;  // degrees, degrees, radians
    Box want;
  };
  const double r10 = 10 * kDegToRad;
  // Meridians lie closer together away from the equator, so a 10 degree cap at latitude 60 needs
  // asin(0.1736 / 0.5), about 20.3 degrees, of longitude on each side. Using 10 there would cut
  // off points that belong to the cap.
  const double at60 = std::asin(std::sin(r10) / std::cos(60 * kDegToRad)) * kRadToDeg;
  // The first cap's radius of 1 radian is about 57.3 degrees. At latitude 85 the cap reaches 95
  // and so holds the pole, and at longitude 175 it reaches 185 and crosses the antimeridian.
  const Cap caps[] = {
      {0, 0, 1, Box{-kRadToDeg, -kRadToDeg, kRadToDeg, kRadToDeg}},
      {20, 60, r10, Box{20 - at60, 50, 20 + at60, 70}},
      {20, 85, r10, Box{-inf, 75, inf, inf}},
      {20, -85, r10, Box{-inf, -inf, inf, -75}},
      {175, 0, r10, Box{-inf, -10, inf, 10}},
      {-172, 30, r10, Box{-inf, 20, inf, 40}},
  };
  for (const Cap& c : caps) {
    auto got = query_within_bbox({{"$centerSphere", BsonArray{BsonArray{c.x, c.y}, c.r}}});
    ASSERT_TRUE(got) << c.x << "," << c.y;
    for (auto [g, w] : {std::pair{got->min_x, c.want.min_x},
                        {got->min_y, c.want.min_y},
                        {got->max_x, c.want.max_x},
                        {got->max_y, c.want.max_y}}) {
      // The difference of two equal infinities is NaN, which no tolerance accepts, so open sides
      // are compared exactly.
      if (std::isinf(w)) {
        EXPECT_EQ(g, w) << c.x << "," << c.y;
      } else {
        EXPECT_NEAR(g, w, 1e-6) << c.x << "," << c.y;
      }
    }
  }
  EXPECT_EQ(query_within_bbox({{"$polygon", ring({{0, 0}, {4, 1}, {2, 3}})}}), (Box{0, 0, 4, 3}));
  // Without coordinates there is nothing to bound, so no box is returned; an unreadable $box gives
  // none either.
  EXPECT_FALSE(query_within_bbox(
      {{"$geometry", BsonDocument{{"type", "MultiPoint"}, {"coordinates", BsonArray{}}}}}));
  EXPECT_FALSE(query_within_bbox({{"$box", 1}}));
}

// The first argument is the number of bits per axis, and the result is the lowest and highest cell
// number of the box. One bit per axis gives a 2 by 2 grid with cells 0 to 3.
TEST(GeoCells, Covering2d) {
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(covering_2d(1, {0, 0, 10, 10}, 0, 10), (P{0, 3}));
  // With two bits, 5 in the range 0 to 10 is column 2 (binary 10), and y runs from row 0 to row 3
  // (binary 11). The bits are interleaved with y above x, so the corners are 0100 = 4 and 1110 =
  // 14.
  EXPECT_EQ(covering_2d(2, {5, 0, 5, 10}, 0, 10), (P{4, 14}));
  // Empty range and NaN give cell 0; values outside clamp to the edges.
  EXPECT_EQ(covering_2d(2, {5, 5, 5, 5}, 10, 10), (P{0, 0}));
  EXPECT_EQ(covering_2d(2, {std::nan(""), -100, 100, 100}, 0, 10), (P{0, 15}));
  const uint64_t all = ~uint64_t{0};
  // 32 bits per axis fill the whole 64-bit cell number, so the upper corner must come out as all
  // ones without overflowing.
  EXPECT_EQ(covering_2d(32, {-1, -1, 11, 11}, 0, 10), (P{0, all}));
}

TEST(GeoThreads, GeometriesMayBeUsedFromSeveralThreads) {
  const BsonDocument box{{"$box", BsonArray{ipt(0, 0), ipt(10, 10)}}};
  std::vector<std::thread> threads;
  // Sized before the threads start, so it never reallocates under them, and each thread writes
  // only its own element.
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes t while threads run; the box is
    // shared by reference and only read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = within(ipt(i % 12, 5), box);
        if (r && *r) ++hits[t];
      }
    });
  }
  // Joining comes before the counts are read and before box and hits go out of scope.
  for (auto& th : threads) th.join();
  // The 50 steps are four full rounds of 0 to 11 followed by 0 and 1. The values 0 and 10 lie on
  // the excluded boundary and 11 lies outside.
  for (int h : hits) EXPECT_EQ(h, 37);  // x in 1..9 is inside: 4 * 9 + 1
}

TEST(GeoFilter, OperatorsThroughBothEntryPoints) {
  using query::testing::BARE;
  using query::testing::F;
  using query::testing::T;
  // These rows put the operators into whole filters, which adds what the direct calls above skip:
  // finding a value by a dotted path and handing the $maxDistance and $minDistance siblings to
  // $near. A document without the field gives false, not a fall-back.
  const query::testing::Case cases[] = {
      {"{loc: {$geoWithin: {$box: [[0, 0], [10, 10]]}}}", "{loc: [5, 5]}", T},
      {"{loc: {$geoWithin: {$box: [[0, 0], [10, 10]]}}}", "{loc: [10, 5]}", F},
      {"{'a.loc': {$geoWithin: {$center: [[0, 0], 1]}}}", "{a: {loc: {x: 1, y: 0}}}", T},
      {"{loc: {$geoWithin: {$center: [[0, 0], -1]}}}", "{loc: [0, 0]}", BARE},
      {"{loc: {$geoIntersects: {$geometry: {type: 'LineString', coordinates: [[0, 0], [2, 2]]}}}}",
       "{loc: {type: 'Polygon', coordinates: [[[1, 0], [3, 0], [3, 3], [1, 3]]]}}", T},
      {"{loc: {$near: [0, 0], $maxDistance: 5, $minDistance: 5}}", "{loc: [3, 4]}", T},
      {"{loc: {$near: [0, 0], $maxDistance: 5, $minDistance: 5}}", "{loc: [3, 3]}", F},
      {"{loc: {$nearSphere: [0, 0], $maxDistance: 0.1}}", "{loc: [5.7, 0]}", T},
      {"{loc: {$near: [0, 0], $maxDistance: 'x'}}", "{loc: [0, 0]}", BARE},
      {"{loc: {$geoWithin: {$box: [[0, 0], [10, 10]]}}}", "{other: 1}", F},
  };
  query::testing::check_all(cases);
}

}  // namespace
}  // namespace morvalen_core::geo
