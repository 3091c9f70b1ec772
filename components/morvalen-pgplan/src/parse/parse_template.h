// Parse trees for texts that differ from a parsed one only in their
// constants, made without parsing.
//
// A text's shape is its bytes with each plain constant (a decimal integer,
// a number, a standard single-quoted string) replaced by its token class
// and byte length. Two texts of one shape scan into the same tokens at the
// same offsets but for the constants' values, and the grammar builds the
// same tree from them but for the A_Const nodes those values go into. So
// the tree of a parsed text serves every text of its shape: a copy of the
// path from the root to each such constant, with the new values put in,
// sharing every other node with the parsed tree.
//
// A template is made only where that holds: each constant of the shape
// must sit in exactly one A_Const of the parsed tree, at its own offset (or
// at a sign just before it that the grammar folded in), holding the value
// its text gives. A constant the grammar uses otherwise (a FETCH count, a
// float precision, a string option) makes the shape's template empty, and
// texts of that shape are parsed each time. Other constant forms (E'',
// dollar quotes, U&'', bit strings, integers with a prefix or that do not
// fit, strings with backslashes or continued over lines) stay in the shape
// byte for byte, so they only ever match themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/parse_cache.h"
#include "pg_scan.h"

namespace morvalen_pgplan::parse_template {

// One constant a shape abstracts: its token, and the sign token just
// before it (0 for none).
struct Slot {
  ScanToken token;
  int sign = 0;
  int32_t sign_start = 0;
};

struct Shape {
  std::string key;
  std::vector<Slot> slots;
};

// The shape of a scanned text; nothing when it abstracts no constant.
std::optional<Shape> shape_of(std::string_view text, const std::vector<ScanToken>& tokens);

// How to make the tree of another text of a shape from a parsed one.
class Template;

// The template of `tree`, the fresh parse of `text` of shape `shape`; null
// when the shape's constants do not all sit in A_Const nodes as above.
std::shared_ptr<const Template> make_template(const ParseTreeRef& tree, std::string_view text,
                                              const Shape& shape);

// The tree of `text`, of the shape the template was made for. Null only
// when memory ran out.
ParseTreeRef derive(const Template& pattern, std::string_view text, const Shape& shape);

// A key that texts of one shape share, made without scanning: every run of
// digits and every single-quoted run is cut to its length. It only finds a
// candidate: texts of other shapes may share it, so a text found by it is
// checked with `same_shape` before its template serves.
std::string shape_hint(std::string_view text);

// Whether `text` has the shape `shape` of `shaped`, the text it was made
// from: the same bytes outside the constants, and in place of each constant
// one of the same class and length that the scanner reads as one token of
// the same kind. Such a text scans into `shape`'s tokens, so its shape is
// `shape` without a scan.
bool same_shape(const Shape& shape, std::string_view shaped, std::string_view text);

// The most constants one shape abstracts; a text with more is kept whole.
inline constexpr size_t kMaxSlots = 512;
// Texts longer than this get no shape.
inline constexpr size_t kMaxShapedText = size_t{64} << 10;

}  // namespace morvalen_pgplan::parse_template
