/*
 * Checks how geometries are read from and written to EWKB, WKT and GeoJSON. The texts are mostly
 * turned into a Geometry by the WKT reader and then pushed through a writer or a second reader, so
 * a fault in that reader shows up in the EWKB tests too. Error tables pin the message as well as
 * the kind, and the nesting tests hold the readers to the shared limit kMaxDepth.
 */
#include "morvalen_pgplan/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvalen_pgplan::geometry {
namespace {

// POINT(1 2) in little-endian form: one byte-order byte, a four-byte type and two eight-byte
// doubles make 21 bytes, or 42 hex digits.
constexpr std::string_view kPoint12 = "0101000000000000000000F03F0000000000000040";

// A failed parse is reported without stopping the test, and the caller goes on with a default
// Geometry, which is an empty point. Further mismatches after such a report are likely just its
// consequence.
Geometry wkt(std::string_view text) {
  auto g = from_wkt(text);
  EXPECT_TRUE(g) << text << ": " << (g ? "" : g.error().debug());
  return g ? std::move(*g) : Geometry{};
}

// The fallback keeps a mistyped hex literal from dereferencing an empty optional.
std::string bytes_of(std::string_view hex) { return unhex(hex).value_or("?"); }

// The position normally equals the length of the quoted text. Where the input ends too early it is
// one more: "POINT(1 2" has 9 characters and reports 10.
std::string hinted(std::string_view quote, size_t position) {
  return "parse error - invalid geometry\nHint: \"" + std::string(quote) +
         "\" <-- parse error at position " + std::to_string(position) + " within geometry";
}

TEST(Ewkb, WritesLittleEndianWithFlags) {
  EXPECT_EQ(to_hex(wkt("POINT(1 2)")), kPoint12);
  EXPECT_EQ(bytes_of(kPoint12).size(), 21u);
  // SRID and Z on the outermost geometry only.
  const std::string z = to_hex(wkt("SRID=4326;MULTIPOINT Z ((1 2 3))"));
  // These 18 digits are 9 bytes: byte order, type word and SRID. The A0 byte combines the Z flag
  // 80 with the SRID flag 20, and E6100000 is 4326 in little-endian order.
  EXPECT_EQ(z.substr(0, 18), "01040000A0E6100000");
  // The member count takes 8 more digits after the first 18, so the first member starts at 26. Its
  // type word carries the Z flag 80 but not the SRID flag.
  EXPECT_EQ(z.substr(26, 10), "0101000080");
  EXPECT_EQ(to_hex(wkt("SRID=4326;POINT Z (1 2 3)")).substr(0, 18), "01010000A0E6100000");
}

TEST(Ewkb, RoundTrips) {
  for (std::string_view text :
       {"POINT(1 2)", "POINT EMPTY", "POINT ZM EMPTY", "LINESTRING(0 0,1 1)", "LINESTRING EMPTY",
        "POLYGON((0 0,1 0,1 1,0 0),(0.2 0.2,0.3 0.2,0.2 0.2))", "MULTIPOINT((1 2),(3 4))",
        "MULTILINESTRING((1 2,3 4),(5 6,7 8))", "MULTIPOLYGON(((0 0,1 0,1 1,0 0)))",
        "SRID=3857;GEOMETRYCOLLECTION(POINT(1 2),LINESTRING(0 0,1 1),GEOMETRYCOLLECTION EMPTY)",
        "POINT M (1 2 3)", "POINT(1 2 3 4)"}) {
    // Geometries are compared rather than bytes, so SRID, dimension flags and nested members must
    // all survive the trip.
    const Geometry g = wkt(text);
    auto back = from_ewkb(bytes_of(to_hex(g)));
    ASSERT_TRUE(back) << text << ": " << back.error().debug();
    EXPECT_EQ(*back, g) << text;
  }
}

TEST(Ewkb, ReadsBothByteOrdersAndAllNanPoints) {
  // POINT(1 2) big-endian, and a multipoint whose member is big-endian.
  auto big = from_ewkb(bytes_of("00000000013FF00000000000004000000000000000"));
  ASSERT_TRUE(big);
  // The byte order of the input is not remembered: writing the big-endian point gives the
  // little-endian form.
  EXPECT_EQ(to_hex(*big), kPoint12);
  // Each member carries its own byte-order byte, so a little-endian container may hold a
  // big-endian point, and the reader has to switch for it.
  auto mixed =
      from_ewkb(bytes_of("010400000001000000"
                         "00000000013FF00000000000004000000000000000"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(to_wkt(*mixed, false), "MULTIPOINT((1 2))");
  // Both ordinates are NaN, which is how EWKB spells an empty point; it is read as a point without
  // a coordinate.
  auto nan_point = from_ewkb(bytes_of("0101000000000000000000F87F000000000000F87F"));
  ASSERT_TRUE(nan_point);
  EXPECT_FALSE(nan_point->shape.point.has_value());
  // Counts of zero give empty shapes.
  for (std::string_view hex : {"010200000000000000", "010300000000000000", "010700000000000000"}) {
    auto g = from_ewkb(bytes_of(hex));
    ASSERT_TRUE(g) << hex;
    EXPECT_TRUE(g->shape.empty()) << hex;
  }
}

TEST(Ewkb, Errors) {
  struct Case {
    std::string_view hex;
    ErrorKind kind;
    std::string_view message;
  };
  // The second and third rows are the point above cut one byte short and extended by one byte, so
  // leftover input is refused just like missing input. The FFFFFFFF rows claim over four billion
  // elements with no data behind them and must end in the ordinary size error.
  const Case cases[] = {
      {"", ErrorKind::Internal, "WKB structure does not match expected size!"},
      {"0101000000000000000000F03F00000000000000", ErrorKind::Internal,
       "WKB structure does not match expected size!"},
      {"0101000000000000000000F03F000000000000004000", ErrorKind::Internal,
       "WKB structure does not match expected size!"},
      {"0201000000000000000000F03F0000000000000040", ErrorKind::Internal,
       "Invalid endian flag value encountered."},
      {"0108000000", ErrorKind::Unsupported, "geometry type 8"},
      {"01E9030000000000000000F03F0000000000000040", ErrorKind::Unsupported, "geometry type 1001"},
      {"0102000000FFFFFFFF", ErrorKind::Internal, "WKB structure does not match expected size!"},
      {"0103000000FFFFFFFF", ErrorKind::Internal, "WKB structure does not match expected size!"},
      {"0107000000FFFFFFFF", ErrorKind::Internal, "WKB structure does not match expected size!"},
  };
  for (const auto& c : cases) {
    // unhex returns nothing for an empty text, so the fallback is what carries the first row to
    // the reader as zero bytes.
    auto g = from_ewkb(std::string(unhex(c.hex).value_or("")));
    ASSERT_FALSE(g) << c.hex;
    EXPECT_EQ(g.error().kind(), c.kind) << c.hex;
    // Only the start of the message is compared, as long as the expected text.
    EXPECT_EQ(g.error().message().substr(0, c.message.size()), c.message) << c.hex;
  }
  auto code = from_ewkb(bytes_of("0108000000"));
  EXPECT_EQ(code.error().display(), "geometry type 8 in WKB is not supported yet");
}

// Both letter cases are digits. Empty input, an odd number of digits or a foreign character gives
// no value instead of a partial one.
TEST(Ewkb, Unhex) {
  EXPECT_EQ(unhex("0aFf"), std::string("\x0a\xff", 2));
  EXPECT_EQ(unhex(""), std::nullopt);
  EXPECT_EQ(unhex("0"), std::nullopt);
  EXPECT_EQ(unhex("0G"), std::nullopt);
}

TEST(Wkt, SpellingsAndDimensions) {
  EXPECT_EQ(wkt("point(1 2)"), wkt("POINT ( 1 2 )"));
  EXPECT_EQ(wkt("MULTIPOINT((0 0),(1 1))"), wkt("MULTIPOINT(0 0, 1 1)"));
  // An untagged third ordinate means Z. M has to be asked for by its tag, and four ordinates mean
  // both.
  for (std::string_view text : {"POINTZ(1 2 3)", "POINT Z (1 2 3)", "POINT(1 2 3)"}) {
    const Geometry g = wkt(text);
    EXPECT_TRUE(g.has_z && !g.has_m) << text;
  }
  const Geometry m = wkt("POINT M (1 2 3)");
  EXPECT_TRUE(!m.has_z && m.has_m);
  const Geometry zm = wkt("POINT(1 2 3 4)");
  EXPECT_TRUE(zm.has_z && zm.has_m);
  EXPECT_EQ(wkt("POINTM(1 2 3)"), m);
  EXPECT_TRUE(wkt("POINT EMPTY").shape.empty());
  EXPECT_TRUE(wkt("GEOMETRYCOLLECTION EMPTY").shape.empty());
  EXPECT_EQ(wkt("  SRID=4326;POINT(1 2)").srid, 4326);
  // The SRID prefix ignores case, allows blanks around the number and keeps a negative value.
  EXPECT_EQ(wkt("srid= -5 ;POINT(1 2)").srid, -5);
  // A no-break space and an em space count as blanks here, and a number may start with its decimal
  // point.
  EXPECT_EQ(wkt("POINT(\u00A01e3\u2003-.5)").shape.point, (Coord{1000, -0.5}));
  // A number too large for a double becomes infinity here, whereas the box reader reports it as
  // out of range.
  EXPECT_EQ(wkt("POINT(1e999 2)").shape.point->at(0), std::numeric_limits<double>::infinity());
  const Geometry gc = wkt("GEOMETRYCOLLECTION(POINT(1 2),LINESTRING(0 0,1 1))");
  EXPECT_EQ(gc.shape.members.size(), 2u);
}

TEST(Wkt, ErrorsQuoteTheTextUpToTheFailure) {
  struct Case {
    std::string_view text;
    std::string_view quote;
    size_t position;
  };
  // The quote ends where the reader notices the problem, not where it began. POINT Z (1 2) lacks
  // an ordinate, which shows only at the closing parenthesis, position 13. In the mixed collection
  // the second member's M tag already clashes with Z, so the quote stops at 42, before its
  // coordinates.
  const Case cases[] = {
      {"POINT(1 2) x", "POINT(1 2) x", 12},
      {"POINT Z (1 2)", "POINT Z (1 2)", 13},
      {"POINT(1)", "POINT(1)", 8},
      {"POINT(1 2 3 4 5)", "POINT(1 2 3 4 5)", 16},
      {"POINT(1 2, 3 4)", "POINT(1 2, 3 4)", 15},
      {"LINESTRING(0 0, 1 1 1)", "LINESTRING(0 0, 1 1 1)", 22},
      {"GEOMETRYCOLLECTION(POINT Z (1 2 3),POINT M (1 2 3))",
       "GEOMETRYCOLLECTION(POINT Z (1 2 3),POINT M", 42},
      {"CIRCLE EMPTY", "CIRCLE", 6},
      {"LINESTRING()", "LINESTRING()", 12},
      {"POINT(1 2", "POINT(1 2", 10},
      {"POINT[1 2]", "POINT[", 6},
      {"(1 2)", "(", 1},
      {"POINT(1 2a)", "POINT(1 2a", 10},
      {"POINT(1 2..3)", "POINT(1 2..3", 12},
      {"MULTIPOINT((1 2) (3 4))", "MULTIPOINT((1 2) ", 17},
      {"SRID=4326 POINT(1 2)", "SRID=4326 POINT(1 2)", 20},
      {"", "", 1},
  };
  for (const auto& c : cases) {
    auto g = from_wkt(c.text);
    ASSERT_FALSE(g) << c.text;
    EXPECT_EQ(g.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(g.error().message(), hinted(c.quote, c.position)) << c.text;
  }
  // An SRID that is no number fails without the hint that the other syntax errors carry.
  auto bad_srid = from_wkt("SRID=abc;POINT(1 2)");
  ASSERT_FALSE(bad_srid);
  EXPECT_EQ(bad_srid.error().message(), "parse error - invalid geometry");
}

TEST(Wkt, CollectionNestingIsCapped) {
  // Builds a closed, well-formed text, so that depth is the sole reason for a refusal.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "GEOMETRYCOLLECTION(";
    return text + "POINT(1 2)" + std::string(levels, ')');
  };
  // With unlimited recursion, 100000 open levels could exhaust the stack; the reader has to come
  // back with an error instead.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "GEOMETRYCOLLECTION(";
  EXPECT_FALSE(from_wkt(deep));
  EXPECT_FALSE(from_wkt(nested(kMaxDepth + 1)));
  // Everything the reader takes writes and reads back, in both forms.
  const std::string text = nested(kMaxDepth);
  auto g = from_wkt(text);
  ASSERT_TRUE(g);
  EXPECT_EQ(to_wkt(*g, false), text);
  // The EWKB reader must allow the same depth as the WKT reader, or a geometry accepted as text
  // could not be read back from its binary form.
  auto back = from_ewkb(*unhex(to_hex(*g)));
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, *g);
}

TEST(Wkt, Writing) {
  // A default Geometry is a point without a coordinate, and its dimension flag is still written.
  Geometry empty_z;
  empty_z.has_z = true;
  EXPECT_EQ(to_wkt(empty_z, false), "POINT Z EMPTY");
  Geometry line;
  line.shape.kind = Shape::Kind::LineString;
  EXPECT_EQ(to_wkt(line, true), "LINESTRING EMPTY");
  Geometry multi;
  multi.shape.kind = Shape::Kind::MultiPoint;
  // The new members are default points, so the first has no coordinate and is written as EMPTY
  // inside the list.
  multi.shape.members.resize(2);
  multi.shape.members[1].point = Coord{1, 2};
  EXPECT_EQ(to_wkt(multi, false), "MULTIPOINT(EMPTY,(1 2))");
  // These texts are already in the writer's own spelling, so reading and writing must return them
  // unchanged.
  for (std::string_view text : {"MULTIPOINT((1 2),(3 4))", "MULTILINESTRING((1 2,3 4),(5 6,7 8))",
                                "MULTIPOLYGON(((0 0,1 0,1 1,0 0)))", "POLYGON((0 0,1 0,1 1,0 0))",
                                "GEOMETRYCOLLECTION Z (POINT Z (1 2 3),LINESTRING Z (1 2 3,4 5 6))",
                                "GEOMETRYCOLLECTION(POINT EMPTY,MULTIPOINT EMPTY)",
                                "POINT M (1 2 3)", "POINT ZM (1 2 3 4)"}) {
    EXPECT_EQ(to_wkt(wkt(text), false), text);
  }
  // The second argument asks for the SRID prefix, which still appears only if the geometry has an
  // SRID, as the third check shows.
  EXPECT_EQ(to_wkt(wkt("SRID=4326;POINT(1 2)"), true), "SRID=4326;POINT(1 2)");
  EXPECT_EQ(to_wkt(wkt("SRID=4326;POINT(1 2)"), false), "POINT(1 2)");
  EXPECT_EQ(to_wkt(wkt("POINT(1 2)"), true), "POINT(1 2)");
  // An empty dimension tag must not leave a double blank.
  EXPECT_EQ(empty_text("POINT", ""), "POINT EMPTY");
  EXPECT_EQ(empty_text("POLYGON", "ZM"), "POLYGON ZM EMPTY");
}

TEST(Wkt, OrdinateText) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Ordinates keep 15 significant digits, so 0.1 + 0.2 prints as 0.3 and the last digits of a
  // double can be lost. Negative zero loses its sign. Exponents start at 1e15 and below 1e-7, and
  // are not zero-padded: 1e-8 here, where float8_text would pad to two digits.
  const Case cases[] = {
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {2.50, "2.5"},
      {0.5, "0.5"},
      {-0.0, "0"},
      {1e-8, "1e-8"},
      {1.5e-8, "1.5e-8"},
      {2.5e16, "2.5e+16"},
      {1e15, "1e+15"},
      {1e20, "1e+20"},
      {999999999999999, "999999999999999"},
      {1e-7, "0.0000001"},
      {-123.456, "-123.456"},
      {123456.789, "123456.789"},
      {0.1234567890123456, "0.123456789012346"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(coord_text(c.value), c.text) << c.text;
}

TEST(GeoJson, Reading) {
  auto empty = from_geojson(R"({"type": "Point", "coordinates": []})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->shape.empty());
  // Without a crs member the SRID is 4326.
  EXPECT_EQ(empty->srid, 4326);
  // Ordinates may be numeric strings with blanks around them. The third becomes Z, and the fourth
  // is dropped rather than read as M.
  auto strings = from_geojson(R"({"type":"Point","coordinates":[" 1.5 ", "2", 3, 4]})");
  ASSERT_TRUE(strings);
  EXPECT_EQ(strings->shape.point, (Coord{1.5, 2, 3}));
  EXPECT_TRUE(strings->has_z);
  EXPECT_FALSE(strings->has_m);
  auto poly =
      from_geojson(R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]]]})");
  ASSERT_TRUE(poly);
  EXPECT_EQ(to_wkt(*poly, false), "MULTIPOLYGON(((0 0,1 0,1 1,0 0)))");
  auto gc = from_geojson(
      R"({"type":"GeometryCollection","geometries":[{"type":"LineString","coordinates":[[1,2],[3,4]]}]})");
  ASSERT_TRUE(gc);
  EXPECT_EQ(to_wkt(*gc, false), "GEOMETRYCOLLECTION(LINESTRING(1 2,3 4))");
  struct Srid {
    std::string_view name;
    int32_t srid;
  };
  // An EPSG code that is not recognised, a missing code or a lower-case prefix gives SRID 0, not
  // an error and not the default 4326.
  const Srid srids[] = {
      {"EPSG:4326", 4326}, {"EPSG:3857", 3857}, {"urn:ogc:def:crs:EPSG::27700", 27700},
      {"EPSG:1234", 0},    {"EPSG:", 0},        {"epsg:4326", 0}};
  for (const auto& s : srids) {
    // The raw string stops inside the opened name value; the last piece closes its quote and then
    // the properties, crs and outer objects.
    const std::string text =
        R"({"type":"Point","coordinates":[1,2],"crs":{"properties":{"name":")" +
        std::string(s.name) + "\"}}}";
    auto g = from_geojson(text);
    ASSERT_TRUE(g) << text;
    EXPECT_EQ(g->srid, s.srid) << s.name;
  }
}

TEST(GeoJson, Errors) {
  struct Case {
    std::string_view text, message;
  };
  // Text that is not JSON reports a byte offset, such as 2 for the x after two blanks. A missing
  // or unusable member list is named in the message, while bad contents get the general one. Type
  // names are matched with their case, so "point" is refused.
  const Case cases[] = {
      {"  x", "unexpected character (at offset 2)"},
      {"", "unexpected character (at offset 0)"},
      {"[1]", "unknown GeoJSON type"},
      {R"({"type": 1})", "unknown GeoJSON type"},
      {R"({"type":"Feature","geometry":null})", "invalid GeoJson representation"},
      {R"({"type":"Point"})", "Unable to find 'coordinates' in GeoJSON string"},
      {R"({"type":"GeometryCollection"})", "Unable to find 'geometries' in GeoJSON string"},
      {R"({"type":"GeometryCollection","geometries":{}})",
       "Unable to find 'geometries' in GeoJSON string"},
      {R"({"type":"Point","coordinates":[1]})", "invalid GeoJson representation"},
      {R"({"type":"Point","coordinates":[1,"x"]})", "invalid GeoJson representation"},
      {R"({"type":"Point","coordinates":[1,null]})", "invalid GeoJson representation"},
      {R"({"type":"LineString","coordinates":1})", "invalid GeoJson representation"},
      {R"({"type":"point","coordinates":[1,2]})", "invalid GeoJson representation"},
  };
  for (const auto& c : cases) {
    auto g = from_geojson(c.text);
    ASSERT_FALSE(g) << c.text;
    EXPECT_EQ(g.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(g.error().message(), c.message) << c.text;
  }
}

TEST(GeoJson, CollectionNestingIsCapped) {
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"type":"GeometryCollection","geometries":[)";
    text += R"({"type":"Point","coordinates":[1,2]})";
    // Each level opened an object and an array, so both are closed per level.
    for (int i = 0; i < levels; ++i) text += "]}";
    return text;
  };
  EXPECT_TRUE(from_geojson(nested(kMaxDepth)));
  // One level past the limit is refused with the general message, so nothing in the text names
  // depth as the cause.
  auto deep = from_geojson(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid GeoJson representation");
}

TEST(GeometryText, HexOrWkt) {
  // Surrounding blanks and line breaks are dropped before the choice between hex and WKT.
  auto hex = from_text("  " + std::string(kPoint12) + "\n");
  ASSERT_TRUE(hex);
  EXPECT_EQ(to_wkt(*hex, false), "POINT(1 2)");
  // Hex digits that are not EWKB fail as EWKB; they are not read as WKT.
  auto not_ewkb = from_text("0102");
  ASSERT_FALSE(not_ewkb);
  EXPECT_EQ(not_ewkb.error().message(), "WKB structure does not match expected size!");
  auto text = from_text(" POINT(1 2) ");
  ASSERT_TRUE(text);
  EXPECT_EQ(to_hex(*text), kPoint12);
}

}  // namespace
}  // namespace morvalen_pgplan::geometry
