// SQL array literals: "{1,2,3}", "{{a,b},{c,d}}", "[1:2]={x,y}".
//
// A literal reads into the stored array value: a BSON array whose leaves
// are already cast to the element type, nested arrays for further
// dimensions, BSON null for NULL. No lower bounds are stored: a dimension
// decoration is checked against the contents and then dropped. Arrays have
// at most kMaxArrayDims dimensions and must be rectangular all the way down.
//
// Pure functions over values; the element casts read the calling thread's
// registries, so any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan {

inline constexpr size_t kMaxArrayDims = 6;

// "number of array dimensions (N) exceeds the maximum allowed (6)".
Error too_many_array_dims(size_t dims);

// A cursor over one literal's braced body. Syntax errors are InvalidText
// "unexpected"; parse_array turns them into the literal's message. The
// literal is read bytewise: every character the grammar looks at is ASCII,
// and no byte of a multibyte UTF-8 character can be mistaken for one.
class ArrayParser {
 public:
  // `text` must outlive the parser.
  ArrayParser(std::string_view text, std::string element_type);

  // Called on a '{'; leaves the position behind the matching '}'. `depth`
  // counts the enclosing bodies; a body that would be the seventh dimension
  // fails before it is read, so hostile nesting cannot exhaust the stack.
  Result<morvalen_core::BsonArray> parse_braced(size_t depth = 0);
  // An optional sign and decimal digits; nothing when no digit was read or
  // the value overflows (the position still moves past what was read).
  std::optional<int64_t> take_int();

  void skip_white_space();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

 private:
  Result<morvalen_core::BsonValue> element();

  std::string_view text_;
  size_t pos_ = 0;
  std::string element_type_;
  char delimiter_;
};

// The literal read and cast to `element_type`[] (Null elements stay Null).
Result<morvalen_core::BsonValue> parse_array(std::string_view text, std::string_view element_type);

// The literal text of an array's elements: "{1,2}", "{{a,\"b c\"}}".
std::string render_array(const morvalen_core::BsonArray& elements);
// One element's text, quoted where a reader would misread it.
std::string render_array_element(const morvalen_core::BsonValue& value);
// An element already in its text form, quoted as render_array quotes it:
// the wire's array text and a cast to text must agree.
std::string quote_array_element(std::string text);

// [count, then the dims of the first element when it is an array]; an
// empty array has none.
std::vector<size_t> array_dims(const morvalen_core::BsonArray& elements);
// Every level holds either no arrays or only arrays, all of one length,
// across the whole level: '{{{1}},{2}}' is not rectangular.
bool array_rectangular(const morvalen_core::BsonArray& elements);

// A stored box, or an array holding one at any depth.
bool holds_box(const morvalen_core::BsonValue& value);
// ';' when any element holds a box, else ','.
char array_delimiter(const morvalen_core::BsonArray& elements);

}  // namespace morvalen_pgplan
