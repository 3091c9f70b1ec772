// Binary geometric values: points as two float8 coordinates, and lines,
// segments, boxes, paths, polygons and circles built from them. Boxes are
// read by the box cast from their text, so corners are ordered as the
// text input orders them; the other types travel as their canonical text.
#include <cmath>
#include <utility>

#include "binary_in.h"
#include "morvalen_pgplan/geo.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver::binary_in {
namespace {

using morvalen_core::BsonValue;
using morvalen_pgplan::geo::float8_text;

constexpr std::string_view kBadLineState = "22P03";
constexpr std::string_view kBadLine = "invalid line specification: A and B cannot both be zero";
constexpr std::string_view kBadExternalState = "22P03";
// A path or polygon holds fewer points than this.
constexpr int32_t kMaxPathPoints = 134217726;
constexpr int32_t kMaxPolygonPoints = 134217725;

halvern::HalvernError bad_external(std::string_view what, std::string_view type) {
  return user_error(kBadExternalState, "invalid " + std::string(what) + " in external \"" +
                                           std::string(type) + "\" value");
}

// Reads `n` float8 values, or the first error.
halvern::Result<std::vector<double>> floats(Reader& in, size_t n) {
  std::vector<double> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto v = in.float8();
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

std::string point_text(double x, double y) {
  return "(" + float8_text(x) + "," + float8_text(y) + ")";
}

// "(x1,y1),(x2,y2),..." of a point count word and the points after it.
halvern::Result<std::string> point_list(Reader& in, std::string_view type, int32_t most) {
  auto count = in.int32();
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count <= 0 || *count >= most) return std::unexpected(bad_external("number of points", type));
  // Each point takes 16 bytes: a count the bytes cannot hold fails first.
  if (static_cast<size_t>(*count) > in.remaining() / 16)
    return std::unexpected(insufficient_data());
  std::string out;
  for (int32_t i = 0; i < *count; ++i) {
    auto p = floats(in, 2);
    if (!p) return std::unexpected(std::move(p.error()));
    if (i > 0) out += ',';
    out += point_text((*p)[0], (*p)[1]);
  }
  return out;
}

halvern::Result<std::string> geometric_text(BinaryInKind kind, Reader& in) {
  switch (kind) {
    case BinaryInKind::Point: {
      auto p = floats(in, 2);
      if (!p) return std::unexpected(std::move(p.error()));
      return point_text((*p)[0], (*p)[1]);
    }
    case BinaryInKind::Line: {
      auto l = floats(in, 3);
      if (!l) return std::unexpected(std::move(l.error()));
      if ((*l)[0] == 0 && (*l)[1] == 0)
        return std::unexpected(user_error(kBadLineState, std::string(kBadLine)));
      return "{" + float8_text((*l)[0]) + "," + float8_text((*l)[1]) + "," + float8_text((*l)[2]) +
             "}";
    }
    case BinaryInKind::Lseg:
    case BinaryInKind::Box: {
      auto c = floats(in, 4);
      if (!c) return std::unexpected(std::move(c.error()));
      std::string pair = point_text((*c)[0], (*c)[1]) + "," + point_text((*c)[2], (*c)[3]);
      return kind == BinaryInKind::Lseg ? "[" + pair + "]" : pair;
    }
    case BinaryInKind::Path: {
      auto closed = in.byte();
      if (!closed) return std::unexpected(std::move(closed.error()));
      auto points = point_list(in, "path", kMaxPathPoints);
      if (!points) return points;
      return *closed != 0 ? "(" + *points + ")" : "[" + *points + "]";
    }
    case BinaryInKind::Polygon: {
      auto points = point_list(in, "polygon", kMaxPolygonPoints);
      if (!points) return points;
      return "(" + *points + ")";
    }
    case BinaryInKind::Circle: {
      auto c = floats(in, 3);
      if (!c) return std::unexpected(std::move(c.error()));
      if ((*c)[2] < 0) return std::unexpected(bad_external("radius", "circle"));
      return "<" + point_text((*c)[0], (*c)[1]) + "," + float8_text((*c)[2]) + ">";
    }
    default:
      return std::unexpected(incorrect_format());
  }
}

}  // namespace

halvern::Result<BsonValue> geometric_value(BinaryInKind kind, std::string_view bytes,
                                           const morvalen_pgplan::TimeZoneSetting& zone) {
  Reader in(bytes);
  auto text = geometric_text(kind, in);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!in.at_end()) return std::unexpected(incorrect_format());
  if (kind == BinaryInKind::Box) return cast_to(*text, "box", zone);
  return BsonValue(std::move(*text));
}

}  // namespace morvalen_pgserver::binary_in
