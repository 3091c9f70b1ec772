// JSON and jsonb values: a parsed tree, its json text (as written) and its
// jsonb normal text (members deduplicated and sorted, numbers normalised),
// and the questions the JSON operators ask: containment, key existence,
// member lookup and equality.
//
// Nesting is capped at kMaxDepth levels everywhere: deeper input fails as a
// syntax error instead of exhausting the stack. Pure functions; safe on any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::json {

inline constexpr int kMaxDepth = 2048;

struct JsonMember;

// One JSON value. A number keeps its text exactly as written; a string holds
// its decoded UTF-8 text; objects keep every member, duplicates included, in
// input order.
class Json {
 public:
  enum class Kind : uint8_t { Null, Boolean, Number, String, Array, Object };

  Json() = default;
  static Json null() { return Json(); }
  static Json boolean(bool b);
  static Json number(std::string text);
  static Json string(std::string text);
  static Json array(std::vector<Json> elements = {});
  static Json object(std::vector<JsonMember> members = {});

  Kind kind() const { return kind_; }
  bool as_bool() const { return bool_; }
  // The number's text or the string's decoded text.
  const std::string& text() const { return text_; }
  const std::vector<Json>& elements() const { return elements_; }
  std::vector<Json>& elements() { return elements_; }
  const std::vector<JsonMember>& members() const { return members_; }
  std::vector<JsonMember>& members() { return members_; }

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Json> elements_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string key;
  Json value;
};

// Why a text is not JSON.
enum class ParseFailure : uint8_t {
  Syntax = 0,         // any syntax error, nesting too deep included
  LoneSurrogate = 1,  // an unpaired surrogate escape
  NullCodePoint = 2,  // the escape of code point 0
};

using ParseResult = std::expected<Json, ParseFailure>;

// One value and nothing but white space after it.
ParseResult parse(std::string_view text);
// One value from `pos` (white space skipped first); leaves `pos` behind it.
ParseResult parse_value(std::string_view text, size_t& pos, int depth = 0);
// One string whose opening quote is at `pos`; leaves `pos` behind the close.
std::expected<std::string, ParseFailure> parse_string(std::string_view text, size_t& pos);
// Four hexadecimal digits at `pos`.
std::optional<uint32_t> parse_hex4(std::string_view text, size_t& pos);

// The text of a value too deeply nested to write or compare.
Error depth_error();

// json text: members in stored order, numbers as written, ", " and ": ".
Result<void> write_json(const Json& value, std::string& out);
// jsonb normal text. Fails for a number beyond the numeric limits.
Result<void> write_jsonb(const Json& value, std::string& out);
// A quoted, escaped JSON string.
void write_json_string(std::string_view text, std::string& out);
// The normal text of a JSON number lexeme ("-12.30e1" gives "-123.0").
Result<std::string> normalise_number(std::string_view text);

// The key-existence operator: an object's key, an array's string element,
// or a string equal to the key.
bool contains_key(const Json& value, std::string_view key);
// An object's first member of that key, or an array element by a signed
// decimal index (negative counts from the end).
const Json* member(const Json& value, std::string_view key);
// The containment operator: does `left` contain `right`?
Result<bool> contains(const Json& left, const Json& right);
// JSON equality; numbers compare by value (1, 1.0 and 1e0 are equal).
Result<bool> equal(const Json& left, const Json& right);

}  // namespace morvalen_pgplan::json
