// Geometry values and their EWKB binary form.
#include "morvalen_pgplan/geometry.h"

#include <bit>
#include <cstring>

#include "value_text.h"

namespace morvalen_pgplan::geometry {
namespace {

constexpr std::string_view kSizeMismatch = "WKB structure does not match expected size!";
constexpr std::string_view kBadEndian = "Invalid endian flag value encountered.";
constexpr std::string_view kTooDeep = "geometry nesting too deep";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";
// These flags share one 32-bit word with the type code, which Reader::geometry() takes from the
// low 16 bits.
constexpr uint32_t kFlagZ = 0x80000000u;
constexpr uint32_t kFlagM = 0x40000000u;
constexpr uint32_t kFlagSrid = 0x20000000u;
// Fixed NaN bits for the ordinates of an empty point, so that its bytes come out the same each
// time.
constexpr uint64_t kQuietNan = 0x7FF8000000000000ull;

Error size_error() { return Error::internal(std::string(kSizeMismatch)); }

// Writes the low byte first by shifting, so the result does not depend on the host's byte order: 1
// becomes 01 00 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_f64(std::string& out, double d) {
  const auto bits = std::bit_cast<uint64_t>(d);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// Writes exactly n ordinates, since the reader derives the length from the flags. Missing ones
// become 0, as when GeoJSON mixes two- and three-ordinate positions; extra ones are dropped.
void put_coord(std::string& out, const Coord& c, int n) {
  for (int i = 0; i < n; ++i) put_f64(out, i < static_cast<int>(c.size()) ? c[i] : 0.0);
}

void put_coords(std::string& out, const std::vector<Coord>& coords, int n) {
  put_u32(out, static_cast<uint32_t>(coords.size()));
  for (const auto& c : coords) put_coord(out, c, n);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Looks one level deep: a collection that holds a single empty point is not itself empty.
bool Shape::empty() const {
  switch (kind) {
    case Kind::Point:
      return !point.has_value();
    case Kind::LineString:
      return coords.empty();
    case Kind::Polygon:
      return rings.empty();
    default:
      return members.empty();
  }
}

Result<uint32_t> Reader::u32() {
  // pos_ does not pass the end of bytes_, so the subtraction cannot wrap around.
  if (bytes_.size() - pos_ < 4) return std::unexpected(size_error());
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const auto b = static_cast<uint8_t>(bytes_[pos_ + i]);
    // In big-endian order the first byte is the highest: 00 00 00 01 reads as 1.
    v |= little_endian_ ? static_cast<uint32_t>(b) << (8 * i)
                        : static_cast<uint32_t>(b) << (8 * (3 - i));
  }
  pos_ += 4;
  return v;
}

Result<double> Reader::f64() {
  if (bytes_.size() - pos_ < 8) return std::unexpected(size_error());
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const auto b = static_cast<uint8_t>(bytes_[pos_ + i]);
    v |= little_endian_ ? static_cast<uint64_t>(b) << (8 * i)
                        : static_cast<uint64_t>(b) << (8 * (7 - i));
  }
  pos_ += 8;
  return std::bit_cast<double>(v);
}

Result<Coord> Reader::coord(int n) {
  Coord c;
  c.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto v = f64();
    if (!v) return std::unexpected(v.error());
    c.push_back(*v);
  }
  return c;
}

Result<std::vector<Coord>> Reader::coords(int n) {
  auto count = u32();
  if (!count) return std::unexpected(count.error());
  // Refuses an absurd count before reserve() allocates for it. The product is formed in 64 bits,
  // where it cannot overflow. This is a coarse bound against the whole buffer; f64() does the
  // exact check.
  if (static_cast<uint64_t>(*count) * n * 8 > bytes_.size()) return std::unexpected(size_error());
  std::vector<Coord> out;
  out.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto c = coord(n);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Reads one geometry with its own header and calls itself for members, with depth limiting the
// recursion.
Result<Geometry> Reader::geometry(int depth) {
  if (depth > kMaxDepth) return std::unexpected(Error::internal(std::string(kTooDeep)));
  if (pos_ >= bytes_.size()) return std::unexpected(size_error());
  const auto order = static_cast<uint8_t>(bytes_[pos_++]);
  if (order > 1) return std::unexpected(Error::internal(std::string(kBadEndian)));
  // This field is shared by nested calls, and a member may change it. That does no harm, because a
  // collection reads its count before its members and each member sets the order anew.
  little_endian_ = order == 1;
  auto word = u32();
  if (!word) return std::unexpected(word.error());
  Geometry g;
  g.has_z = (*word & kFlagZ) != 0;
  g.has_m = (*word & kFlagM) != 0;
  if (*word & kFlagSrid) {
    auto srid = u32();
    if (!srid) return std::unexpected(srid.error());
    g.srid = static_cast<int32_t>(*srid);
  }
  const uint32_t code = *word & 0xFFFF;
  const int n = 2 + (g.has_z ? 1 : 0) + (g.has_m ? 1 : 0);
  switch (code) {
    case 1: {
      auto c = coord(n);
      if (!c) return std::unexpected(c.error());
      g.shape.kind = Shape::Kind::Point;
      bool all_nan = true;
      // A value that differs from itself is NaN. A point whose ordinates are all NaN stands for an
      // empty one, which is how write_shape() writes it; a partly NaN point keeps its values.
      for (double v : *c) all_nan = all_nan && v != v;
      if (!all_nan) g.shape.point = std::move(*c);
      break;
    }
    case 2: {
      auto cs = coords(n);
      if (!cs) return std::unexpected(cs.error());
      g.shape.kind = Shape::Kind::LineString;
      g.shape.coords = std::move(*cs);
      break;
    }
    case 3: {
      auto count = u32();
      if (!count) return std::unexpected(count.error());
      // A ring takes at least the 4 bytes of its point count.
      if (static_cast<uint64_t>(*count) * 4 > bytes_.size()) return std::unexpected(size_error());
      g.shape.kind = Shape::Kind::Polygon;
      g.shape.rings.reserve(*count);
      for (uint32_t i = 0; i < *count; ++i) {
        auto ring = coords(n);
        if (!ring) return std::unexpected(ring.error());
        g.shape.rings.push_back(std::move(*ring));
      }
      break;
    }
    case 4:
    case 5:
    case 6:
    case 7: {
      auto count = u32();
      if (!count) return std::unexpected(count.error());
      // A member takes at least 5 bytes: the order byte and the type word.
      if (static_cast<uint64_t>(*count) * 5 > bytes_.size()) return std::unexpected(size_error());
      // Codes start at 1 and Shape::Kind at 0, so code 4 becomes MultiPoint. The enumerators must
      // stay in the order of the codes.
      g.shape.kind = static_cast<Shape::Kind>(code - 1);
      g.shape.members.reserve(*count);
      for (uint32_t i = 0; i < *count; ++i) {
        auto member = geometry(depth + 1);
        if (!member) return std::unexpected(member.error());
        // Just the shape is kept; the member's own flags and SRID are dropped in favour of the
        // outer ones.
        g.shape.members.push_back(std::move(member->shape));
      }
      break;
    }
    default:
      return std::unexpected(
          Error::unsupported("geometry type " + std::to_string(code) + " in WKB"));
  }
  return g;
}

// Mirror of Reader::geometry(). It writes little-endian throughout, hence the leading 1, and an
// srid of 0 means that no SRID is written.
void write_shape(std::string& out, const Shape& shape, bool has_z, bool has_m, int32_t srid) {
  out.push_back(1);
  uint32_t word = static_cast<uint32_t>(shape.kind) + 1;
  if (has_z) word |= kFlagZ;
  if (has_m) word |= kFlagM;
  if (srid != 0) word |= kFlagSrid;
  put_u32(out, word);
  if (srid != 0) put_u32(out, static_cast<uint32_t>(srid));
  const int n = 2 + (has_z ? 1 : 0) + (has_m ? 1 : 0);
  switch (shape.kind) {
    case Shape::Kind::Point:
      if (shape.point) {
        put_coord(out, *shape.point, n);
      } else {
        for (int i = 0; i < n; ++i) put_f64(out, std::bit_cast<double>(kQuietNan));
      }
      break;
    case Shape::Kind::LineString:
      put_coords(out, shape.coords, n);
      break;
    case Shape::Kind::Polygon:
      put_u32(out, static_cast<uint32_t>(shape.rings.size()));
      for (const auto& ring : shape.rings) put_coords(out, ring, n);
      break;
    default:
      put_u32(out, static_cast<uint32_t>(shape.members.size()));
      // Members share the outer dimensions and get srid 0, so the SRID appears once, in the
      // outermost header.
      for (const auto& m : shape.members) write_shape(out, m, has_z, has_m, 0);
      break;
  }
}

std::string to_hex(const Geometry& g) {
  std::string bytes;
  write_shape(bytes, g.shape, g.has_z, g.has_m, g.srid);
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kUpperHex[b >> 4];
    out[2 * i + 1] = kUpperHex[b & 0xF];
  }
  return out;
}

// Gives no value for empty text, an odd length or a non-hex character, which from_text() takes as
// the sign to try WKT.
std::optional<std::string> unhex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Result<Geometry> from_ewkb(std::string_view bytes) {
  Reader reader(bytes);
  auto g = reader.geometry();
  if (!g) return g;
  // Bytes left over after a complete geometry are an error too.
  if (reader.position() != bytes.size()) return std::unexpected(size_error());
  return g;
}

Result<Geometry> from_text(std::string_view text) {
  // The type names and the "SRID=" prefix contain letters outside A to F, so WKT does not pass as
  // hex. Once the text has decoded as hex, a failure in from_ewkb() is final and WKT is not tried.
  if (auto bytes = unhex(value_text::trim_space(text))) return from_ewkb(*bytes);
  return from_wkt(text);
}

}  // namespace morvalen_pgplan::geometry
