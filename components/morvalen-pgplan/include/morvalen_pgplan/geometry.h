// Geometry values: the in-memory shape, its EWKB binary form and the
// upper-case hexadecimal text of that binary (the canonical text of a
// geometry value), and the text forms WKT/EWKT and GeoJSON.
//
// Readers check every count against the input length before reserving
// anything, and collections nest at most kMaxDepth levels. Pure functions;
// safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::json {
class Json;
}

namespace morvalen_pgplan::geometry {

// Collection nesting: far beyond any real geometry, and shallow enough that
// the recursive EWKB and GeoJSON readers and the writers stay well inside a
// thread's stack.
inline constexpr int kMaxDepth = 256;

// Ordinates x, y, then z and/or m as the enclosing geometry's flags say.
using Coord = std::vector<double>;

// One shape; `kind`'s value + 1 is its EWKB type code.
struct Shape {
  enum class Kind : uint8_t {
    Point = 0,
    LineString,
    Polygon,
    MultiPoint,
    MultiLineString,
    MultiPolygon,
    GeometryCollection,
  };
  Kind kind = Kind::Point;
  std::optional<Coord> point;             // Point; absent for an empty point
  std::vector<Coord> coords;              // LineString
  std::vector<std::vector<Coord>> rings;  // Polygon
  std::vector<Shape> members;             // the multi kinds and collections

  bool empty() const;
  friend bool operator==(const Shape&, const Shape&) = default;
};

struct Geometry {
  Shape shape;
  int32_t srid = 0;  // 0: none
  bool has_z = false;
  bool has_m = false;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// ---- EWKB -------------------------------------------------------------

// A cursor over EWKB bytes; each geometry header sets the byte order of its
// own body.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  Result<Geometry> geometry(int depth = 0);
  Result<std::vector<Coord>> coords(int n);
  Result<Coord> coord(int n);
  size_t position() const { return pos_; }

 private:
  Result<uint32_t> u32();
  Result<double> f64();

  std::string_view bytes_;
  size_t pos_ = 0;
  bool little_endian_ = true;
};

// Appends the shape as little-endian EWKB; members carry no SRID.
void write_shape(std::string& out, const Shape& shape, bool has_z, bool has_m, int32_t srid);
// Upper-case hexadecimal EWKB.
std::string to_hex(const Geometry& g);
// Hex digits (either case) to bytes; nothing for empty, odd or non-hex text.
std::optional<std::string> unhex(std::string_view text);
// One geometry that uses every byte.
Result<Geometry> from_ewkb(std::string_view bytes);

// ---- Text forms -------------------------------------------------------

// Hex EWKB (after trimming) or else WKT/EWKT.
Result<Geometry> from_text(std::string_view text);
Result<Geometry> from_wkt(std::string_view text);
// WKT, with "SRID=n;" in front when asked for and the SRID is not 0.
std::string to_wkt(const Geometry& g, bool with_srid);
// `suffix` is "", "Z", "M" or "ZM".
std::string shape_wkt(const Shape& shape, std::string_view suffix);
std::string coords_wkt(const std::vector<Coord>& coords);
std::string coord_wkt(const Coord& coord);
// One ordinate: rounded to 15 decimals, exponent form outside
// [1e-7, 1e15); "NaN", "Infinity", "-Infinity"; zero of either sign "0".
std::string coord_text(double value);
// "POINT EMPTY", "POINT Z EMPTY".
std::string empty_text(std::string_view type_name, std::string_view suffix);

// The WKT reader's cursor over the body text (after any SRID prefix).
// Errors are Internal "parse error - invalid geometry" with a hint quoting
// the body up to the failing character and its 1-based byte position.
class Wkt {
 public:
  explicit Wkt(std::string_view body) : text_(body) {}

  // Dimension state shared by one whole parse.
  struct Dims {
    std::optional<std::pair<bool, bool>> flags;  // (Z, M) fixed by a marker
    int count = 0;                               // 0: not fixed yet
  };

  // One shape; collections nest at most kMaxDepth levels.
  Result<Shape> shape(Dims& dims);
  std::string word();
  Result<double> number();
  Result<Coord> coord(Dims& dims);
  Result<std::vector<Coord>> coord_list(Dims& dims);
  Result<std::vector<std::vector<Coord>>> rings(Dims& dims);

  void skip_space();
  bool at_end() const { return pos_ >= text_.size(); }
  size_t position() const { return pos_; }

  // The hinted error with the quote ending at the cursor.
  Error error_here() const;
  // Consumes the character at the cursor, then the hinted error.
  Error error_after_current();

 private:
  // The writer spells an empty member of a multi shape "EMPTY"; the reader
  // takes it back so every written text reads again.
  bool empty_member();
  Result<Shape> multipoint(Dims& dims);
  // A type name with its dimension marker, and whether EMPTY follows.
  struct Head {
    Shape::Kind kind;
    bool empty;
  };
  Result<Head> head(Dims& dims);
  // The body of any kind but a collection.
  Result<Shape> body(Shape::Kind kind, Dims& dims);
  Result<void> expect(char c);

  std::string_view text_;
  size_t pos_ = 0;
};

// GeoJSON geometry objects (RFC 7946) with the legacy "crs" member.
Result<Geometry> from_geojson(std::string_view text);
Result<Shape> shape_from_json(const json::Json& value, int depth = 0);
Result<std::vector<Coord>> coords_from_json(const json::Json& value);
Result<std::vector<std::vector<Coord>>> rings_from_json(const json::Json& value);
Result<Coord> coord_from_json(const json::Json& value);
// Whether any coordinate of the shape has three or more ordinates.
bool has_z(const Shape& shape);

}  // namespace morvalen_pgplan::geometry
