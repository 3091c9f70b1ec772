// Geometry text forms: WKT/EWKT reading and writing, GeoJSON reading.
#include <charconv>
#include <cmath>

#include "morvalen_pgplan/geometry.h"
#include "morvalen_pgplan/json.h"
#include "value_text.h"

namespace morvalen_pgplan::geometry {
namespace {

// Used alone for a bad SRID number; hinted() adds the quote and position to it.
constexpr std::string_view kInvalidGeometry = "parse error - invalid geometry";
constexpr std::string_view kHintHead = "\nHint: \"";
constexpr std::string_view kHintPosition = "\" <-- parse error at position ";
constexpr std::string_view kHintTail = " within geometry";
constexpr std::string_view kGeoJsonUnknownType = "unknown GeoJSON type";
constexpr std::string_view kGeoJsonNoCoordinates = "Unable to find 'coordinates' in GeoJSON string";
constexpr std::string_view kGeoJsonNoGeometries = "Unable to find 'geometries' in GeoJSON string";
constexpr std::string_view kGeoJsonInvalid = "invalid GeoJson representation";
constexpr std::string_view kGeoJsonUnexpected = "unexpected character (at offset ";
// Applies when the document has no "crs" member at all.
constexpr int32_t kGeoJsonDefaultSrid = 4326;
// The spatial reference systems a GeoJSON "crs" name may select.
constexpr int32_t kKnownSrids[] = {2056,  2100,  2154,  3003,  3004,  3005,  3006,  3035,  3395,
                                   3577,  3857,  4230,  4258,  4267,  4269,  4283,  4326,  7844,
                                   25832, 25833, 27700, 28992, 31370, 32632, 32633, 900913};

// Indexed by Shape::Kind: kind_of() turns an index into a kind and shape_wkt() does the reverse,
// so the order must match the enumerators.
constexpr std::string_view kTypeNames[] = {
    "POINT",        "LINESTRING",         "POLYGON", "MULTIPOINT", "MULTILINESTRING",
    "MULTIPOLYGON", "GEOMETRYCOLLECTION",
};
// Same order rule as kTypeNames, but these names are compared with their case as written.
constexpr std::string_view kGeoJsonTypes[] = {
    "Point",        "LineString",         "Polygon", "MultiPoint", "MultiLineString",
    "MultiPolygon", "GeometryCollection",
};

// Decides where a number token ends, not whether it is valid: "1-2" is taken as one token, which
// read_decimal() then refuses.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects upper case, which Wkt::word() delivers.
std::optional<Shape::Kind> kind_of(std::string_view name) {
  for (size_t i = 0; i < std::size(kTypeNames); ++i) {
    if (kTypeNames[i] == name) return static_cast<Shape::Kind>(i);
  }
  return std::nullopt;
}

// For "POINT(1 2]" the hint quotes the text up to and including the bracket and gives position 10.
Error hinted(std::string_view quote, size_t position) {
  return Error::internal(std::string(kInvalidGeometry) + std::string(kHintHead) +
                         std::string(quote) + std::string(kHintPosition) +
                         std::to_string(position) + std::string(kHintTail));
}

// The decimal grammar of an ordinate: sign, digits and/or "." digits,
// optional exponent.
bool decimal_form(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The nearest double; beyond the range an infinity (or a zero) of the sign.
std::optional<double> read_decimal(std::string_view s) {
  // Besides checking the form, this guarantees that s is not empty before front() is called, and
  // keeps out "inf" and "nan", which from_chars would read.
  if (!decimal_form(s)) return std::nullopt;
  const bool negative = s.front() == '-';
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    const size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && s.substr(e + 1).starts_with('-');
    v = tiny ? 0.0 : HUGE_VAL;
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// The number must use up the whole text and fit in 32 bits: "12x" and "2147483648" both give no
// value. The plus is removed because from_chars does not take one.
std::optional<int32_t> read_int32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s == "-") return std::nullopt;
  int32_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Rounds to 15 decimals, then the shortest plain text that reads back as
// the rounded value. The rounding is done on the exact decimal expansion
// (multiplying by 10^15 and dividing again would be off by an ulp for
// values such as 123456.789).
std::string plain_15(double v) {
  // Callers pass magnitudes below 1e15, so the text has at most a sign, 15 digits, a point and 15
  // decimals, 32 characters in all.
  char rounded[64];
  auto res = std::to_chars(rounded, rounded + sizeof rounded, v, std::chars_format::fixed, 15);
  double r = v;
  // For 0.30000000000000004 the text is "0.300000000000000", which reads back as 0.3 and is then
  // printed as "0.3".
  std::from_chars(rounded, res.ptr, r);
  // Returns zero without a sign.
  if (r == 0) return "0";
  char buf[64];
  res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  // Zeros are trimmed only behind a point; otherwise "100" would shrink to "1".
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

}  // namespace

// ---- WKT cursor ----------------------------------------------------------

void Wkt::skip_space() { pos_ = value_text::skip_space(text_, pos_); }

// A pos_ one past the size marks an unexpected end: the whole text is quoted and the position is
// its length plus one.
Error Wkt::error_here() const {
  if (pos_ > text_.size()) return hinted(text_, text_.size() + 1);
  return hinted(text_.substr(0, pos_), pos_);
}

// Steps over the offending character first, so that the quote ends with it. At the end of the text
// there is none, and pos_ takes the value that error_here() recognises. The cursor has moved
// afterwards, so parsing should not go on from here.
Error Wkt::error_after_current() {
  if (at_end()) {
    pos_ = text_.size() + 1;
  } else {
    // The whole UTF-8 character, so the quote stays valid text.
    const auto b = static_cast<unsigned char>(text_[pos_]);
    // The lead byte gives the length of the character: 0xE2 starts one of three bytes. A stray
    // continuation byte counts as one, and the min() below handles a character cut off by the end.
    size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    pos_ = std::min(text_.size(), pos_ + n);
  }
  return error_here();
}

// Consumes the character when it matches; blanks before it are skipped either way.
Result<void> Wkt::expect(char c) {
  skip_space();
  if (!at_end() && text_[pos_] == c) {
    ++pos_;
    return {};
  }
  return std::unexpected(error_after_current());
}

// Returns the letters in upper case, which makes keywords independent of case. The result is empty
// when no letter follows, and the blanks are consumed even then, so callers that try a word save
// pos_ first.
std::string Wkt::word() {
  skip_space();
  std::string out;
  while (!at_end() && is_letter(text_[pos_])) {
    char c = text_[pos_++];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

Result<double> Wkt::number() {
  skip_space();
  const size_t start = pos_;
  while (!at_end() && is_number_char(text_[pos_])) ++pos_;
  // Two kinds of failure: with no number at all, the error quotes the character found instead;
  // with a malformed one such as "1.2.3", it quotes up to the end of that token.
  if (pos_ == start) return std::unexpected(error_after_current());
  auto v = read_decimal(text_.substr(start, pos_ - start));
  if (!v) return std::unexpected(error_here());
  return *v;
}

// Reads ordinates until something follows that cannot start a number. The first coordinate fixes
// dims.count unless a marker already has, and later ones must match it.
Result<Coord> Wkt::coord(Dims& dims) {
  Coord c;
  auto first = number();
  if (!first) return std::unexpected(first.error());
  c.push_back(*first);
  while (true) {
    skip_space();
    // Running out of text is not an error here; the caller notices it when it looks for the comma
    // or closing parenthesis.
    if (at_end()) break;
    const char next = text_[pos_];
    if (!is_digit(next) && next != '+' && next != '-' && next != '.') break;
    auto v = number();
    if (!v) return std::unexpected(v.error());
    c.push_back(*v);
  }
  const int n = static_cast<int>(c.size());
  // In "LINESTRING(1 2,3 4 5)" the first coordinate sets the count to 2, so the second, with three
  // ordinates, is refused.
  const bool fits = dims.count == 0 ? (n >= 2 && n <= 4) : n == dims.count;
  if (!fits) {
    skip_space();
    return std::unexpected(error_after_current());
  }
  dims.count = n;
  return c;
}

// Needs at least one coordinate: "()" fails in number(), because an empty shape is written as
// EMPTY. On success the cursor stands just behind the closing parenthesis.
Result<std::vector<Coord>> Wkt::coord_list(Dims& dims) {
  if (auto r = expect('('); !r) return std::unexpected(r.error());
  std::vector<Coord> out;
  while (true) {
    auto c = coord(dims);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
    skip_space();
    if (!at_end() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (auto r = expect(')'); !r) return std::unexpected(r.error());
    return out;
  }
}

// Same scheme as coord_list(), one level up: a comma leads to another ring, and anything but a
// closing parenthesis is an error.
Result<std::vector<std::vector<Coord>>> Wkt::rings(Dims& dims) {
  if (auto r = expect('('); !r) return std::unexpected(r.error());
  std::vector<std::vector<Coord>> out;
  while (true) {
    auto list = coord_list(dims);
    if (!list) return std::unexpected(list.error());
    out.push_back(std::move(*list));
    skip_space();
    if (!at_end() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (auto r = expect(')'); !r) return std::unexpected(r.error());
    return out;
  }
}

// Consumes EMPTY if it comes next. Otherwise the cursor goes back to where it was, so the caller
// can read the member from its start.
bool Wkt::empty_member() {
  const size_t save = pos_;
  if (word() == "EMPTY") return true;
  pos_ = save;
  return false;
}

// Takes points with or without their own parentheses, even mixed: "MULTIPOINT(1 2,(3 4))" gives
// two members.
Result<Shape> Wkt::multipoint(Dims& dims) {
  if (auto r = expect('('); !r) return std::unexpected(r.error());
  Shape shape;
  shape.kind = Shape::Kind::MultiPoint;
  while (true) {
    // The kind is not set here, so the member relies on the one a new Shape has. For EMPTY it is
    // stored without a value in point.
    Shape point;
    if (!empty_member()) {
      skip_space();
      const bool parenthesised = !at_end() && text_[pos_] == '(';
      if (parenthesised) ++pos_;
      auto c = coord(dims);
      if (!c) return std::unexpected(c.error());
      if (parenthesised) {
        if (auto r = expect(')'); !r) return std::unexpected(r.error());
      }
      point.point = std::move(*c);
    }
    shape.members.push_back(std::move(point));
    skip_space();
    // Must come before the tests below, which index text_ at pos_.
    if (at_end()) return std::unexpected(error_after_current());
    if (text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    // A missing closing parenthesis is reported before the character found.
    if (text_[pos_] != ')') return std::unexpected(error_here());
    ++pos_;
    return shape;
  }
}

// Reads the type name, an optional dimension marker and an optional EMPTY. The marker may be
// joined to the name or stand apart: "POINTZ" and "POINT Z" are the same. No type name ends in Z
// or M, so cutting those letters off is unambiguous.
Result<Wkt::Head> Wkt::head(Dims& dims) {
  std::string name = word();
  if (name.empty()) return std::unexpected(error_after_current());
  std::optional<std::pair<bool, bool>> marker;
  // Tested before the single M, because a name with ZM also ends in M.
  if (name.size() >= 2 && name.ends_with("ZM")) {
    marker = std::pair{true, true};
    name.resize(name.size() - 2);
  } else if (name.size() >= 2 && name.back() == 'M') {
    marker = std::pair{false, true};
    name.pop_back();
  } else if (name.size() >= 2 && name.back() == 'Z') {
    marker = std::pair{true, false};
    name.pop_back();
  } else {
    const size_t save = pos_;
    const std::string next = word();
    if (next == "Z") {
      marker = std::pair{true, false};
    } else if (next == "M") {
      marker = std::pair{false, true};
    } else if (next == "ZM") {
      marker = std::pair{true, true};
    } else {
      // The word was not a marker, perhaps EMPTY, so it is put back for the check further down.
      pos_ = save;
    }
  }
  if (marker) {
    // The whole text shares one Dims, so a Z collection with an M member fails here.
    if (dims.flags && *dims.flags != *marker) return std::unexpected(error_here());
    dims.flags = marker;
    const int count = 2 + (marker->first ? 1 : 0) + (marker->second ? 1 : 0);
    // Catches a marker that disagrees with coordinates already read: in
    // "GEOMETRYCOLLECTION(POINT(1 2),POINT Z(1 2 3))" the count is 2 when the marker asks for 3.
    if (dims.count != 0 && dims.count != count) return std::unexpected(error_here());
    dims.count = count;
  }
  const auto kind = kind_of(name);
  if (!kind) return std::unexpected(error_here());
  const size_t save = pos_;
  if (word() == "EMPTY") return Head{*kind, true};
  pos_ = save;
  return Head{*kind, false};
}

// Reads what follows the head of a shape that is not EMPTY; shape() has dealt with that case.
Result<Shape> Wkt::body(Shape::Kind kind, Dims& dims) {
  Shape shape;
  shape.kind = kind;
  switch (kind) {
    case Shape::Kind::Point: {
      auto list = coord_list(dims);
      if (!list) return std::unexpected(list.error());
      // The list may be longer than one, as in "POINT(1 2,3 4)", since coord_list() also serves
      // lines.
      if (list->size() != 1) {
        // Reported at the closing parenthesis that ended the list.
        return std::unexpected(error_here());
      }
      shape.point = std::move(list->front());
      return shape;
    }
    case Shape::Kind::LineString: {
      auto list = coord_list(dims);
      if (!list) return std::unexpected(list.error());
      shape.coords = std::move(*list);
      return shape;
    }
    case Shape::Kind::Polygon: {
      auto r = rings(dims);
      if (!r) return std::unexpected(r.error());
      shape.rings = std::move(*r);
      return shape;
    }
    case Shape::Kind::MultiPoint:
      return multipoint(dims);
    case Shape::Kind::MultiLineString:
    case Shape::Kind::MultiPolygon: {
      // Both kinds share the loop and differ in how a member is read: one coordinate list for a
      // line, a list of rings for a polygon.
      const bool lines = kind == Shape::Kind::MultiLineString;
      if (auto e = expect('('); !e) return std::unexpected(e.error());
      while (true) {
        Shape member;
        member.kind = lines ? Shape::Kind::LineString : Shape::Kind::Polygon;
        if (empty_member()) {
          // written as EMPTY by shape_wkt; nothing to read
        } else if (lines) {
          auto list = coord_list(dims);
          if (!list) return std::unexpected(list.error());
          member.coords = std::move(*list);
        } else {
          auto r = rings(dims);
          if (!r) return std::unexpected(r.error());
          member.rings = std::move(*r);
        }
        shape.members.push_back(std::move(member));
        skip_space();
        if (!at_end() && text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (auto e = expect(')'); !e) return std::unexpected(e.error());
        return shape;
      }
    }
    case Shape::Kind::GeometryCollection:
      break;  // read by shape(), which keeps the open collections
  }
  // Reached for a GeometryCollection passed in by mistake; the other kinds have returned by now.
  return std::unexpected(error_here());
}

// Collections are kept on an explicit stack rather than the call stack, so
// the depth cap, not the thread's stack size, bounds nesting.
Result<Shape> Wkt::shape(Dims& dims) {
  // Collections whose closing parenthesis has not been read yet, the innermost last.
  std::vector<Shape> open;
  while (true) {
    auto h = head(dims);
    if (!h) return std::unexpected(h.error());
    Shape done;
    done.kind = h->kind;
    // An EMPTY collection has no parentheses to open, so it goes on as a finished shape.
    if (h->kind == Shape::Kind::GeometryCollection && !h->empty) {
      if (open.size() >= static_cast<size_t>(kMaxDepth)) return std::unexpected(error_here());
      if (auto r = expect('('); !r) return std::unexpected(r.error());
      open.push_back(std::move(done));
      continue;  // its first member
    }
    if (!h->empty) {
      auto b = body(h->kind, dims);
      if (!b) return b;
      done = std::move(*b);
    }
    // Hand the finished shape to its collection, closing those that end.
    while (true) {
      // Trace for "GEOMETRYCOLLECTION(GEOMETRYCOLLECTION(POINT(1 2)),POINT(3 4))": the first point
      // joins the inner collection, the parenthesis closes that one and makes it the finished
      // shape, it joins the outer one, and the comma leaves this loop to read the next head.
      if (open.empty()) return done;
      open.back().members.push_back(std::move(done));
      skip_space();
      if (!at_end() && text_[pos_] == ',') {
        ++pos_;
        break;
      }
      if (auto r = expect(')'); !r) return std::unexpected(r.error());
      // The closed collection is moved out before pop_back() destroys its slot.
      done = std::move(open.back());
      open.pop_back();
    }
  }
}

// ---- Reading WKT -----------------------------------------------------------

Result<Geometry> from_wkt(std::string_view text) {
  // Positions in error messages therefore count from the first character that is not blank.
  text.remove_prefix(value_text::skip_space(text, 0));
  Geometry g;
  if (text.size() >= 5 && (text.starts_with("SRID=") || text.starts_with("srid="))) {
    const size_t semi = text.find(';', 5);
    // Without a semicolon the prefix has no end, so the whole text is quoted.
    if (semi == std::string_view::npos) return std::unexpected(hinted(text, text.size()));
    auto srid = read_int32(value_text::trim_space(text.substr(5, semi - 5)));
    if (!srid) return std::unexpected(Error::internal(std::string(kInvalidGeometry)));
    g.srid = *srid;
    // The reader sees just the part behind the semicolon, and its error positions count from
    // there.
    text.remove_prefix(semi + 1);
  }
  Wkt reader(text);
  // One Dims for the whole text makes nested shapes agree on their dimensions.
  Wkt::Dims dims;
  auto shape = reader.shape(dims);
  if (!shape) return std::unexpected(shape.error());
  reader.skip_space();
  // Text left over after a complete shape is an error.
  if (!reader.at_end()) return std::unexpected(reader.error_after_current());
  g.shape = std::move(*shape);
  if (dims.flags) {
    g.has_z = dims.flags->first;
    g.has_m = dims.flags->second;
  } else {
    // Without a marker the count decides: three ordinates mean Z and four mean Z and M. M alone
    // needs a marker. A text with no coordinates, such as "POINT EMPTY", has count 0 and gets
    // neither.
    g.has_z = dims.count >= 3;
    g.has_m = dims.count == 4;
  }
  return g;
}

// ---- Writing WKT -----------------------------------------------------------

std::string coord_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // Unlike float8_text(), this drops the sign of a negative zero.
  if (value == 0) return "0";
  const double magnitude = std::fabs(value);
  // Keeps plain_15() within its buffer, and values of at least 1e-7 within reach of its 15
  // decimals.
  if (magnitude >= 1e-7 && magnitude < 1e15) return plain_15(value);
  char buf[64];
  // Outside that range the number is taken apart so that the mantissa can go through plain_15()
  // and the exponent loses its padding: 1e-8 is first printed as "1e-08" and leaves as "1e-8".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const size_t e = sci.find('e');
  double mantissa = 0;
  std::from_chars(sci.data(), sci.data() + e, mantissa);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  const bool negative = exp_text.front() == '-';
  // to_chars always writes an exponent sign. It is cut off here, because from_chars does not take
  // a plus, and written back by hand below.
  exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  return plain_15(mantissa) + "e" + (negative ? "-" : "+") + std::to_string(exponent);
}

std::string coord_wkt(const Coord& coord) {
  std::string out;
  for (size_t i = 0; i < coord.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += coord_text(coord[i]);
  }
  return out;
}

std::string coords_wkt(const std::vector<Coord>& coords) {
  std::string out = "(";
  for (size_t i = 0; i < coords.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += coord_wkt(coords[i]);
  }
  out.push_back(')');
  return out;
}

// Gives "POINT EMPTY", or "POINT Z EMPTY" with a suffix.
std::string empty_text(std::string_view type_name, std::string_view suffix) {
  std::string out(type_name);
  if (!suffix.empty()) {
    out.push_back(' ');
    out += suffix;
  }
  out += " EMPTY";
  return out;
}

std::string shape_wkt(const Shape& shape, std::string_view suffix) {
  const std::string_view name = kTypeNames[static_cast<size_t>(shape.kind)];
  // Returning here for empty shapes is what lets the Point case below dereference shape.point.
  if (shape.empty()) return empty_text(name, suffix);
  std::string out(name);
  // A suffix is set off by blanks, as in "POINT Z (1 2 3)"; without one the parenthesis follows
  // directly, as in "POINT(1 2)".
  if (!suffix.empty()) {
    out.push_back(' ');
    out += suffix;
    out.push_back(' ');
  }
  switch (shape.kind) {
    case Shape::Kind::Point:
      out += "(" + coord_wkt(*shape.point) + ")";
      break;
    case Shape::Kind::LineString:
      out += coords_wkt(shape.coords);
      break;
    case Shape::Kind::Polygon:
      out.push_back('(');
      for (size_t i = 0; i < shape.rings.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += coords_wkt(shape.rings[i]);
      }
      out.push_back(')');
      break;
    case Shape::Kind::GeometryCollection:
      out.push_back('(');
      for (size_t i = 0; i < shape.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        // Members of a collection keep their type name and repeat the suffix.
        out += shape_wkt(shape.members[i], suffix);
      }
      out.push_back(')');
      break;
    default:
      // Multi shapes: members without their type names.
      out.push_back('(');
      for (size_t i = 0; i < shape.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        // Each member is written in full and then cut at its first parenthesis: "POINT(1 2)"
        // becomes "(1 2)". The suffix is left out, since the outer name already carries it.
        const std::string member = shape_wkt(shape.members[i], "");
        // Text of a member with content ends in a parenthesis, so this matches just the empty
        // ones. The word is what empty_member() reads back.
        if (member.ends_with("EMPTY")) {
          out += "EMPTY";
        } else {
          const size_t paren = member.find('(');
          out += paren == std::string::npos ? member : member.substr(paren);
        }
      }
      out.push_back(')');
      break;
  }
  return out;
}

std::string to_wkt(const Geometry& g, bool with_srid) {
  const std::string_view suffix = g.has_z && g.has_m ? "ZM" : g.has_z ? "Z" : g.has_m ? "M" : "";
  std::string body = shape_wkt(g.shape, suffix);
  // An SRID of 0 means none and is not written even when asked for.
  if (with_srid && g.srid != 0) return "SRID=" + std::to_string(g.srid) + ";" + body;
  return body;
}

// ---- GeoJSON ---------------------------------------------------------------

namespace {

Error geojson_error(std::string_view message) { return Error::internal(std::string(message)); }

// Takes a number or a string that holds one, so 1.5 and "1.5" read alike. Other JSON kinds give no
// value, which coord_from_json() reports as an error.
std::optional<double> ordinate_from_json(const json::Json& v) {
  if (v.kind() == json::Json::Kind::Number) return read_decimal(v.text());
  if (v.kind() == json::Json::Kind::String) return read_decimal(value_text::trim_space(v.text()));
  return std::nullopt;
}

// Follows crs, properties and name, and returns 0, meaning no SRID, as soon as a step is missing
// or of no use.
int32_t srid_from_crs(const json::Json& root) {
  const json::Json* crs = json::member(root, "crs");
  const json::Json* props = crs ? json::member(*crs, "properties") : nullptr;
  const json::Json* name = props ? json::member(*props, "name") : nullptr;
  if (name == nullptr || name->kind() != json::Json::Kind::String) return 0;
  std::string_view text = name->text();
  constexpr std::string_view kUrn = "urn:ogc:def:crs:EPSG::";
  constexpr std::string_view kEpsg = "EPSG:";
  // Both "urn:ogc:def:crs:EPSG::3857" and "EPSG:3857" leave "3857" for read_int32().
  if (text.size() >= kUrn.size() && text.starts_with(kUrn)) {
    text.remove_prefix(kUrn.size());
  } else if (text.size() >= kEpsg.size() && text.starts_with(kEpsg)) {
    text.remove_prefix(kEpsg.size());
  } else {
    return 0;
  }
  auto number = read_int32(text);
  if (!number) return 0;
  // A well-formed number outside the list also ends as 0.
  for (int32_t known : kKnownSrids) {
    if (known == *number) return known;
  }
  return 0;
}

}  // namespace

Result<Coord> coord_from_json(const json::Json& value) {
  if (value.kind() != json::Json::Kind::Array || value.elements().size() < 2) {
    return std::unexpected(geojson_error(kGeoJsonInvalid));
  }
  Coord c;
  // Ordinates after the third are ignored without being checked, so this reader produces no M
  // values.
  const size_t used = std::min<size_t>(3, value.elements().size());
  for (size_t i = 0; i < used; ++i) {
    auto v = ordinate_from_json(value.elements()[i]);
    if (!v) return std::unexpected(geojson_error(kGeoJsonInvalid));
    c.push_back(*v);
  }
  return c;
}

// An empty array is accepted and gives an empty list, unlike the empty parentheses of WKT.
Result<std::vector<Coord>> coords_from_json(const json::Json& value) {
  if (value.kind() != json::Json::Kind::Array) {
    return std::unexpected(geojson_error(kGeoJsonInvalid));
  }
  std::vector<Coord> out;
  out.reserve(value.elements().size());
  for (const auto& e : value.elements()) {
    auto c = coord_from_json(e);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<std::vector<Coord>>> rings_from_json(const json::Json& value) {
  if (value.kind() != json::Json::Kind::Array) {
    return std::unexpected(geojson_error(kGeoJsonInvalid));
  }
  std::vector<std::vector<Coord>> out;
  out.reserve(value.elements().size());
  for (const auto& e : value.elements()) {
    auto ring = coords_from_json(e);
    if (!ring) return std::unexpected(ring.error());
    out.push_back(std::move(*ring));
  }
  return out;
}

// Calls itself for the members of a collection and otherwise hands "coordinates" to the helper
// that fits its nesting. A missing type or one that is not a string has its own message; an
// unknown name is reported as an invalid representation.
Result<Shape> shape_from_json(const json::Json& value, int depth) {
  const json::Json* type = json::member(value, "type");
  if (value.kind() != json::Json::Kind::Object || type == nullptr ||
      type->kind() != json::Json::Kind::String) {
    return std::unexpected(geojson_error(kGeoJsonUnknownType));
  }
  std::optional<Shape::Kind> kind;
  for (size_t i = 0; i < std::size(kGeoJsonTypes); ++i) {
    if (kGeoJsonTypes[i] == type->text()) kind = static_cast<Shape::Kind>(i);
  }
  // Excessive nesting gets the same message as an unknown type name. The cap matters because the
  // recursion uses the call stack.
  if (!kind || depth > kMaxDepth) return std::unexpected(geojson_error(kGeoJsonInvalid));
  Shape shape;
  shape.kind = *kind;
  if (*kind == Shape::Kind::GeometryCollection) {
    const json::Json* geometries = json::member(value, "geometries");
    if (geometries == nullptr || geometries->kind() != json::Json::Kind::Array) {
      return std::unexpected(geojson_error(kGeoJsonNoGeometries));
    }
    for (const auto& g : geometries->elements()) {
      // A "crs" inside a member is not looked at; from_geojson() reads the one at the root.
      auto member = shape_from_json(g, depth + 1);
      if (!member) return member;
      shape.members.push_back(std::move(*member));
    }
    return shape;
  }
  const json::Json* coordinates = json::member(value, "coordinates");
  if (coordinates == nullptr) return std::unexpected(geojson_error(kGeoJsonNoCoordinates));
  switch (*kind) {
    case Shape::Kind::Point: {
      // An empty array stands for an empty point here. Inside a MultiPoint it does not: there
      // coord_from_json() refuses it for having fewer than two elements.
      if (coordinates->kind() == json::Json::Kind::Array && coordinates->elements().empty()) {
        return shape;
      }
      auto c = coord_from_json(*coordinates);
      if (!c) return std::unexpected(c.error());
      shape.point = std::move(*c);
      return shape;
    }
    case Shape::Kind::LineString: {
      auto cs = coords_from_json(*coordinates);
      if (!cs) return std::unexpected(cs.error());
      shape.coords = std::move(*cs);
      return shape;
    }
    case Shape::Kind::Polygon: {
      auto rs = rings_from_json(*coordinates);
      if (!rs) return std::unexpected(rs.error());
      shape.rings = std::move(*rs);
      return shape;
    }
    case Shape::Kind::MultiPoint: {
      auto cs = coords_from_json(*coordinates);
      if (!cs) return std::unexpected(cs.error());
      for (auto& c : *cs) {
        // As in Wkt::multipoint(), the kind is the one a new Shape starts with.
        Shape point;
        point.point = std::move(c);
        shape.members.push_back(std::move(point));
      }
      return shape;
    }
    case Shape::Kind::MultiLineString: {
      auto rs = rings_from_json(*coordinates);
      if (!rs) return std::unexpected(rs.error());
      for (auto& line : *rs) {
        Shape member;
        member.kind = Shape::Kind::LineString;
        member.coords = std::move(line);
        shape.members.push_back(std::move(member));
      }
      return shape;
    }
    case Shape::Kind::MultiPolygon: {
      // Checked here because the loop below goes through the elements itself; in the other cases
      // the helpers make this check.
      if (coordinates->kind() != json::Json::Kind::Array) {
        return std::unexpected(geojson_error(kGeoJsonInvalid));
      }
      for (const auto& polygon : coordinates->elements()) {
        auto rs = rings_from_json(polygon);
        if (!rs) return std::unexpected(rs.error());
        Shape member;
        member.kind = Shape::Kind::Polygon;
        member.rings = std::move(*rs);
        shape.members.push_back(std::move(member));
      }
      return shape;
    }
    default:
      return std::unexpected(geojson_error(kGeoJsonInvalid));
  }
}

// A single position with three ordinates makes the whole geometry Z. Positions with two then get a
// 0 from put_coord() when written as EWKB.
bool has_z(const Shape& shape) {
  if (shape.point && shape.point->size() >= 3) return true;
  for (const auto& c : shape.coords) {
    if (c.size() >= 3) return true;
  }
  for (const auto& ring : shape.rings) {
    for (const auto& c : ring) {
      if (c.size() >= 3) return true;
    }
  }
  for (const auto& m : shape.members) {
    if (has_z(m)) return true;
  }
  return false;
}

Result<Geometry> from_geojson(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    size_t offset = 0;
    while (offset < text.size() && (text[offset] == ' ' || text[offset] == '\t' ||
                                    text[offset] == '\n' || text[offset] == '\r')) {
      ++offset;
    }
    if (offset == text.size()) offset = 0;
    return std::unexpected(
        geojson_error(std::string(kGeoJsonUnexpected) + std::to_string(offset) + ")"));
  }
  auto shape = shape_from_json(*parsed);
  if (!shape) return std::unexpected(shape.error());
  Geometry g;
  g.shape = std::move(*shape);
  // The default applies only when "crs" is absent. One that is present but not recognised gives 0,
  // not the default.
  g.srid = json::member(*parsed, "crs") ? srid_from_crs(*parsed) : kGeoJsonDefaultSrid;
  // Has to follow the move above, since it examines the shape in its new place.
  g.has_z = has_z(g.shape);
  return g;
}

}  // namespace morvalen_pgplan::geometry
