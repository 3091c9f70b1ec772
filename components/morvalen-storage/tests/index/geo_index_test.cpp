/*
 * Tests the cell keys of the two geo index kinds and the lookups that use them. The first two
 * tests turn single values into keys and check their bits. The lookup tests insert the same points
 * into indexed collections and into "plain", which gets no index, and require the same ids from
 * both. Collection g carries the spherical index and f the flat one. Ids from the flat index
 * arrive in cell order, so they are sorted before they are compared.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "morvalen_storage/geo_keys.h"
#include "morvalen_storage/planner.h"
#include "../reads/reads_fixture.h"

namespace morvalen_storage {
namespace {

using testing::doc;
using testing::val;
using Strings = std::vector<std::string>;

// Reads the key as a big-endian number: bytes 01 02 give 0x0102, or 258. Without the unsigned
// cast, a byte of 0x80 or more would sign-extend and overwrite the higher bits.
uint64_t be64(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

TEST(GeoKeys, TwoDimensionalCells) {
  const Geo2d def = *parse_geo_2d(doc("{p: '2d'}"), doc("{}"));
  EXPECT_EQ(def, (Geo2d{"p", -180, 180, 26}));
  EXPECT_EQ(parse_geo_2d(doc("{p: 1}"), doc("{}")), std::nullopt);
  // The bit count is clamped to 1..32, so 0 becomes 1 and 40 becomes 32. A double such as 5.0 is
  // not taken as a count, and the default of 26 stays.
  EXPECT_EQ(parse_geo_2d(doc("{p: '2d'}"), doc("{bits: 0}"))->bits, 1u);
  EXPECT_EQ(parse_geo_2d(doc("{p: '2d'}"), doc("{bits: 40}"))->bits, 32u);
  EXPECT_EQ(parse_geo_2d(doc("{p: '2d'}"), doc("{bits: 5.0, min: 'x'}"))->bits, 26u);

  EXPECT_EQ(cell_kb(def, val("[-180, -180]")), std::string(8, '\0'));
  // Two bits over 0..4 make four cells of width 1 on each axis. The bits of x go to the even
  // places and those of y to the odd ones.
  const Geo2d small{"p", 0, 4, 2};
  // Beyond max: the last cell on that axis (x = 3 -> bits 0 and 2).
  EXPECT_EQ(be64(*cell_kb(small, val("[9, 0]"))), 0b0101u);
  // x = -1 is held at cell 0, and y = 3 sets bits 1 and 3.
  EXPECT_EQ(be64(*cell_kb(small, val("[-1, 3]"))), 0b1010u);
  // With min equal to max the range has no width to divide by, and the point goes to cell 0.
  EXPECT_EQ(be64(*cell_kb(Geo2d{"p", 5, 5, 8}, val("[1, 2]"))), 0u);
  EXPECT_EQ(cell_kb(def, val("{type: 'LineString', coordinates: [[0, 0], [1, 1]]}")), std::nullopt);
  EXPECT_EQ(cell_kb(def, val("'x'")), std::nullopt);
}

TEST(GeoKeys, SphereCells) {
  auto point = GeoSphere::cell_kbs(val("{type: 'Point', coordinates: [2.35, 48.85]}"));
  // One key per level, from leaf to face. The lowest set bit moves up two places per level, from 0
  // to 60, which makes 30 steps and 31 cells.
  ASSERT_EQ(point.size(), 31u);
  EXPECT_EQ(be64(point.front()) & 1u, 1u);             // the leaf
  EXPECT_EQ(__builtin_ctzll(be64(point.back())), 60);  // the face cell
  auto line = GeoSphere::cell_kbs(val("{type: 'LineString', coordinates: [[0, 0], [1, 1]]}"));
  EXPECT_FALSE(line.empty());
  EXPECT_TRUE(GeoSphere::cell_kbs(val("'nowhere'")).empty());

  std::vector<uint64_t> out;
  std::unordered_set<uint64_t> seen;
  const uint64_t leaf = be64(point.front());
  cell_with_ancestors(leaf, out, seen);
  // The repeat adds nothing, as seen already holds these cells; without it out would hold 62.
  cell_with_ancestors(leaf, out, seen);
  EXPECT_EQ(out.size(), 31u);
}

class GeoLookupTest : public testing::ReadsTest {};

TEST_F(GeoLookupTest, WithinIsAnsweredFromTheIndex) {
  add_index("g", "loc_2dsphere", "{loc: '2dsphere'}");
  add_index("f", "p_2d", "{p: '2d'}");
  // The first two points lie inside the box from (2, 48) to (3, 49), the other two far outside.
  const char* points[] = {"[2.35, 48.85]", "[2.30, 48.80]", "[13.4, 52.5]", "[-74.0, 40.7]"};
  for (int i = 0; i < 4; ++i) {
    const std::string id = std::to_string(i);
    insert("g", "{_id: " + id + ", loc: {type: 'Point', coordinates: " + points[i] + "}}");
    insert("plain", "{_id: " + id + ", loc: {type: 'Point', coordinates: " + points[i] +
                        "}, p: " + points[i] + "}");
    insert("f", "{_id: " + id + ", p: " + points[i] + "}");
  }
  const std::string box = "{$geoWithin: {$box: [[2, 48], [3, 49]]}}";
  const std::string poly =
      "{$geoWithin: {$geometry: {type: 'Polygon', coordinates: [[[2, 48], [3, 48], [3, 49], [2, "
      "49], [2, 48]]]}}}";
  auto s = fresh();
  auto sphere = try_geo_sphere_id_keys(s, db_, "g", doc("{loc: " + poly + "}"));
  // The first test is for an error, the second for a missing plan. Equal ids alone would not show
  // that the index was used, as a full scan finds them too.
  ASSERT_TRUE(sphere && *sphere) << "no spherical plan";
  EXPECT_EQ(ids_of(find("g", "{loc: " + poly + "}")), ids_of(find("plain", "{loc: " + poly + "}")));
  EXPECT_EQ(ids_of(find("g", "{loc: " + poly + "}")), (Strings{"0", "1"}));

  auto flat = try_geo_2d_id_keys(s, db_, "f", doc("{p: " + box + "}"));
  ASSERT_TRUE(flat && *flat);
  // Index (cell) order: the read returns candidates in the order found.
  Strings in_box = ids_of(find("f", "{p: " + box + "}"));
  std::sort(in_box.begin(), in_box.end());
  EXPECT_EQ(in_box, (Strings{"0", "1"}));

  // Two fields, or no geo index, get no geo plan.
  EXPECT_EQ(*try_geo_sphere_id_keys(s, db_, "g", doc("{loc: " + poly + ", x: 1}")), std::nullopt);
  // Here g does have an index on loc, but a spherical one, which the flat lookup does not take.
  EXPECT_EQ(*try_geo_2d_id_keys(s, db_, "g", doc("{loc: " + box + "}")), std::nullopt);

  auto plan = store().explain_plan_with(db_, "g", doc("{loc: " + poly + "}"), {}, {});
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ((*plan)->index, "loc_2dsphere");
  EXPECT_EQ((*plan)->key_pattern, doc("{loc: '2dsphere'}"));
}

// Circles whose box reaches a pole or the antimeridian: the indexed answer
// must hold every point the unindexed one finds.
TEST_F(GeoLookupTest, CirclesNearThePolesAndTheAntimeridian) {
  add_index("g", "loc_2dsphere", "{loc: '2dsphere'}");
  add_index("f", "loc_2d", "{loc: '2d'}");
  const char* points[] = {"[-179.5, 0]", "[179.5, 0.5]", "[-180, 1]",  "[100, 84]",
                          "[-80, 86]",   "[0, 89.9]",    "[-165, 81]", "[40, -88]"};
  int id = 0;
  for (const char* p : points) {
    const std::string d = "{_id: " + std::to_string(id++) + ", loc: " + p + "}";
    insert("g", d);
    insert("f", d);
    insert("plain", d);
  }
  // $centerSphere radii are radians, $center radii plane units. 0.05 is about 2.9 degrees, so a
  // circle at longitude 179 passes 180; 0.2 is about 11.5, more than the 10 from latitude 80 to
  // the pole.
  const char* shapes[] = {
      "{$centerSphere: [[179, 0], 0.05]}",   // crosses the antimeridian
      "{$centerSphere: [[0, 80], 0.2]}",     // holds the north pole
      "{$centerSphere: [[-140, 80], 0.1]}",  // far north: wide in longitude
      "{$centerSphere: [[40, -85], 0.1]}",   // holds the south pole
      "{$center: [[0, 85], 30]}",            // a plane circle past the pole
      "{$center: [[175, 0], 10]}",           // and past the antimeridian
  };
  for (const char* shape : shapes) {
    const std::string f = std::string("{loc: {$geoWithin: ") + shape + "}}";
    Strings want = ids_of(find("plain", f));
    std::sort(want.begin(), want.end());
    // Two empty answers would agree as well, so each shape must match at least one point.
    EXPECT_FALSE(want.empty()) << shape;
    // Each shape runs against both index kinds, including a plane circle on the spherical index
    // and a spherical one on the flat index.
    for (const char* coll : {"g", "f"}) {
      Strings got = ids_of(find(coll, f));
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << coll << " " << shape;
    }
  }
}

}  // namespace
}  // namespace morvalen_storage
