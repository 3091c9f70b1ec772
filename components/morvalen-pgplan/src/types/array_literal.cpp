// Array literal text in and out.
#include "morvalen_pgplan/array_literal.h"

#include "morvalen_pgplan/bytea.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/geo.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/white_space.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonValue;

// Converts between array literal text and nested BSON arrays. Reading goes from parse_array
// through parse_braced, which calls itself for an inner brace, to element, which casts a token to
// the element type; all three share the parser's cursor. Syntax errors inside the braces travel up
// as a bare marker, which parse_array replaces with a message quoting the whole input. Writing
// runs through render_array and render_array_element calling each other, with text quoted where
// the reader would misread it.
constexpr std::string_view kUnexpected = "unexpected";
constexpr std::string_view kMalformed = "malformed array literal: ";

Error unexpected() { return Error::invalid_text(std::string(kUnexpected)); }

Error malformed(std::string_view input) {
  return Error::invalid_text(std::string(kMalformed) + "\"" + std::string(input) + "\"");
}

// The literal's own white space: tab to carriage return, and space.
bool is_literal_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Tells the marker from a real cast error by its exact message, so that parse_array can pass on an
// element's own error unchanged.
bool is_unexpected(const Error& e) {
  return e.kind() == ErrorKind::InvalidText && e.message() == kUnexpected;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Texts a reader would split, trim or take for NULL are written quoted.
bool needs_quotes(std::string_view t) {
  if (t.empty() || ascii_iequals(t, "null")) return true;
  for (size_t i = 0; i < t.size();) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      if (c == '"' || c == ',' || c == '\\' || c == '{' || c == '}' || is_literal_space(c)) {
        return true;
      }
      ++i;
      continue;
    }
    // Decode one multibyte character to test it against Unicode White_Space;
    // a malformed sequence is skipped a byte at a time.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > t.size()) {
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4. E3 80 80
    // becomes 3, then 0xC0, then 0x3000.
    char32_t cp = c & (0x3F >> (len - 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    if (is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

std::string quote_element(std::string t) {
  if (!needs_quotes(t)) return t;
  std::string out = "\"";
  for (char c : t) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string quote_array_element(std::string text) { return quote_element(std::move(text)); }

Error too_many_array_dims(size_t dims) {
  return Error::program_limit_exceeded("number of array dimensions (" + std::to_string(dims) +
                                       ") exceeds the maximum allowed (" +
                                       std::to_string(kMaxArrayDims) + ")");
}

// delimiter_ is set from the member because the parameter has been moved from. Members initialise
// in declaration order, so element_type_ must be declared before delimiter_.
ArrayParser::ArrayParser(std::string_view text, std::string element_type)
    : text_(text),
      element_type_(std::move(element_type)),
      delimiter_(element_type_ == "box" ? ';' : ',') {}

void ArrayParser::skip_white_space() {
  while (!at_end() && is_literal_space(peek())) advance();
}

// Reads an optional sign and digits at the cursor. No digits, or a value outside int64, gives
// nothing, and the characters read stay consumed.
std::optional<int64_t> ArrayParser::take_int() {
  bool negative = false;
  if (!at_end() && (peek() == '+' || peek() == '-')) {
    negative = peek() == '-';
    advance();
  }
  bool digits = false, overflow = false;
  // Accumulated negatively so that the int64 minimum reads too.
  int64_t v = 0;
  while (!at_end() && peek() >= '0' && peek() <= '9') {
    const int d = peek() - '0';
    digits = true;
    // Asks whether v * 10 - d would fall below INT64_MIN before computing it. With v at
    // -922337203685477580 a digit 8 still fits and a 9 does not.
    if (v < (INT64_MIN + d) / 10) overflow = true;
    if (!overflow) v = v * 10 - d;
    advance();
  }
  if (!digits || overflow) return std::nullopt;
  if (!negative) {
    // The minimum has no positive counterpart: -9223372036854775808 reads, but the same digits
    // without the minus are refused.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

// The caller must have skipped white space and checked that text remains. On success the cursor is
// left on the delimiter or closing brace, which parse_braced handles.
Result<BsonValue> ArrayParser::element() {
  std::string token;
  const bool quoted = peek() == '"';
  if (quoted) {
    advance();
    while (true) {
      if (at_end()) return std::unexpected(unexpected());
      char c = peek();
      advance();
      if (c == '"') break;
      if (c == '\\') {
        if (at_end()) return std::unexpected(unexpected());
        c = peek();
        advance();
      }
      token += c;
    }
    skip_white_space();
    if (at_end() || (peek() != delimiter_ && peek() != '}')) return std::unexpected(unexpected());
  } else {
    std::string held;      // white space kept only when more of the token follows
    bool escaped = false;  // an escaped NULL is the text NULL, as a quoted one
    while (true) {
      if (at_end()) return std::unexpected(unexpected());
      char c = peek();
      if (c == delimiter_ || c == '}') break;
      if (c == '"' || c == '{') return std::unexpected(unexpected());
      advance();
      if (is_literal_space(c)) {
        held += c;
        continue;
      }
      if (c == '\\') {
        if (at_end()) return std::unexpected(unexpected());
        c = peek();
        advance();
        escaped = true;
      }
      // Held white space joins only when another character follows, so { a b } gives a b without
      // the trailing space. An escaped space goes straight into the token and is kept.
      token += held;
      held.clear();
      token += c;
    }
    if (!escaped && ascii_iequals(token, "null")) return BsonValue();
  }
  return cast_value(BsonValue(std::move(token)), element_type_);
}

// Expects the cursor on an opening brace and leaves it after the matching closing one. depth
// counts the braces already open, from 0, so the error reports depth + 1 dimensions.
Result<BsonArray> ArrayParser::parse_braced(size_t depth) {
  if (depth >= kMaxArrayDims) return std::unexpected(too_many_array_dims(depth + 1));
  advance();
  skip_white_space();
  if (at_end()) return std::unexpected(unexpected());
  BsonArray out;
  if (peek() == '}') {
    advance();
    return out;
  }
  while (true) {
    skip_white_space();
    if (at_end()) return std::unexpected(unexpected());
    const char c = peek();
    if (c == '{') {
      auto nested = parse_braced(depth + 1);
      if (!nested) return std::unexpected(std::move(nested.error()));
      // {} is an empty array at the top level, but an empty inner one, as in {{}}, is refused.
      if (nested->empty()) return std::unexpected(unexpected());
      out.push_back(BsonValue(std::move(*nested)));
    } else if (c == '}' || c == delimiter_) {
      // An element must stand here, which refuses {,1} and, since a delimiter loops back to this
      // point, {1,} as well.
      return std::unexpected(unexpected());
    } else {
      auto e = element();
      if (!e) return std::unexpected(std::move(e.error()));
      out.push_back(std::move(*e));
    }
    skip_white_space();
    if (at_end()) return std::unexpected(unexpected());
    if (peek() == delimiter_) {
      advance();
      continue;
    }
    if (peek() == '}') {
      advance();
      return out;
    }
    return std::unexpected(unexpected());
  }
}

Result<BsonValue> parse_array(std::string_view text, std::string_view element_type) {
  // The leaves are scalars however many dimensions a type name declares:
  // a literal read towards int4[][] (the type of a nested array) holds
  // int4 leaves, as one read towards int4[] does.
  while (element_type.ends_with("[]")) element_type.remove_suffix(2);
  ArrayParser p(text, std::string(element_type));
  p.skip_white_space();
  std::vector<size_t> declared;
  bool decorated = false;
  if (!p.at_end() && p.peek() == '[') {
    decorated = true;
    while (!p.at_end() && p.peek() == '[') {
      p.advance();
      const auto lower = p.take_int();
      if (!lower) return std::unexpected(malformed(text));
      std::optional<int64_t> upper = lower;
      if (!p.at_end() && p.peek() == ':') {
        p.advance();
        upper = p.take_int();
        if (!upper) return std::unexpected(malformed(text));
      }
      if (p.at_end() || p.peek() != ']' || *upper < *lower) return std::unexpected(malformed(text));
      p.advance();
      if (declared.size() == kMaxArrayDims) {
        return std::unexpected(too_many_array_dims(kMaxArrayDims + 1));
      }
      // Widened because the difference of two int64 bounds can overflow, as with
      // [-1:9223372036854775807]. [2:4] gives 3, a length to compare with the body later.
      declared.push_back(static_cast<size_t>(static_cast<__int128>(*upper) - *lower + 1));
    }
    p.skip_white_space();
    if (p.at_end() || p.peek() != '=') return std::unexpected(malformed(text));
    p.advance();
    p.skip_white_space();
  }
  if (p.at_end() || p.peek() != '{') return std::unexpected(malformed(text));
  auto body = p.parse_braced();
  if (!body) {
    // Only the marker is replaced; a cast error or a too-many-dimensions error goes out as it is.
    if (is_unexpected(body.error())) return std::unexpected(malformed(text));
    return std::unexpected(std::move(body.error()));
  }
  p.skip_white_space();
  if (!p.at_end() || !array_rectangular(*body)) return std::unexpected(malformed(text));
  // Compared only once the shape is known to be rectangular, because array_dims follows first
  // elements alone. [1:2]={5,6} matches with length 2, while [1:3]={5,6} is malformed.
  if (decorated && array_dims(*body) != declared) return std::unexpected(malformed(text));
  return BsonValue(std::move(*body));
}

std::string render_array_element(const BsonValue& v) {
  if (v.is_null()) return "NULL";
  if (v.is_int32()) return std::to_string(v.as_int32());
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_double()) return geo::float8_text(v.as_double());
  if (v.is_bool()) return v.as_bool() ? "t" : "f";
  if (v.get_if<BsonArray>() != nullptr) return render_array(v.as_array());
  if (v.is_decimal()) return numeric::numeric_text(v).value_or("");
  if (const auto* d = v.get_if<morvalen_core::BsonDocument>()) {
    if (d->contains(numeric::kNumericField)) return numeric::numeric_text(v).value_or("");
    // A box's text holds commas, yet it goes out without quotes; this works because
    // array_delimiter picks the semicolon for an array that holds a box.
    if (is_box_document(v)) return cast_value(v, "text")->as_string();
  }
  if (v.is_string()) return quote_element(v.as_string());
  if (const BsonBinary* b = v.get_if<BsonBinary>())
    return quote_element(bytea::render_hex(b->bytes));
  auto text = cast_value(v, "text");
  if (text && text->is_string()) return quote_element(text->as_string());
  return quote_element(cast_source_text(v));
}

bool holds_box(const BsonValue& value) {
  if (is_box_document(value)) return true;
  if (const BsonArray* a = value.get_if<BsonArray>()) {
    for (const BsonValue& e : *a) {
      if (holds_box(e)) return true;
    }
  }
  return false;
}

// Gives a semicolon if a box is found at any depth and a comma otherwise, also for an empty array.
// ArrayParser makes the same choice from the element type's name.
char array_delimiter(const BsonArray& elements) {
  for (const BsonValue& e : elements) {
    if (holds_box(e)) return ';';
  }
  return ',';
}

std::string render_array(const BsonArray& elements) {
  const char delimiter = array_delimiter(elements);
  std::string out = "{";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += delimiter;
    out += render_array_element(elements[i]);
  }
  return out + "}";
}

// Follows the first element of each level down, so the result describes the whole only for a
// rectangular array: {{1,2,3},{4,5,6}} gives 2 and 3. An empty array gives no dimensions.
std::vector<size_t> array_dims(const BsonArray& elements) {
  std::vector<size_t> dims;
  const BsonArray* level = &elements;
  while (!level->empty()) {
    dims.push_back(level->size());
    level = (*level)[0].get_if<BsonArray>();
    if (level == nullptr) break;
  }
  return dims;
}

bool array_rectangular(const BsonArray& elements) {
  // Level by level over every array of the level, so that cousins are
  // compared too and no recursion is needed.
  std::vector<const BsonArray*> level{&elements};
  while (true) {
    std::vector<const BsonArray*> next;
    bool any_array = false, any_scalar = false;
    size_t width = 0;
    for (const BsonArray* a : level) {
      for (const BsonValue& e : *a) {
        if (const BsonArray* sub = e.get_if<BsonArray>()) {
          // width means nothing until the level's first array is seen, so any_array guards the
          // comparison. {{1},{2,3}} fails here, 2 against 1.
          if (any_array && sub->size() != width) return false;
          width = sub->size();
          any_array = true;
          next.push_back(sub);
        } else {
          any_scalar = true;
        }
      }
    }
    // A level holds either arrays or scalars, NULL counting as a scalar, so {1,{2}} fails. The
    // walk ends at the first level without arrays, which also makes an empty array rectangular.
    if (any_array && any_scalar) return false;
    if (!any_array) return true;
    level = std::move(next);
  }
}

}  // namespace morvalen_pgplan
