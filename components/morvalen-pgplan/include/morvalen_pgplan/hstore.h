// hstore values: sets of text keys, each with a text value or NULL.
//
// Values travel as their canonical text in a BSON string: keys unique (the
// first occurrence wins), ordered by byte length and then bytewise, every
// key and value quoted. The binary wire form is a big-endian pair count,
// then per pair a key length and key, a value length (-1 for NULL) and
// value. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::hstore {

struct Pair {
  std::string key;
  std::optional<std::string> value;  // absent: NULL
  friend bool operator==(const Pair&, const Pair&) = default;
};
using Pairs = std::vector<Pair>;

struct Token {
  std::string text;
  bool quoted = false;
};

// The text read into canonical pairs; Parse errors ("syntax error in
// hstore...").
Result<Pairs> parse(std::string_view text);
// The next key (or value) token from `pos`, or nothing at the end of the
// text. `pos` is left on the last character the token used.
Result<std::optional<Token>> get_val(std::string_view text, size_t& pos, bool want_value);
// Collected bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string finish(std::string_view bytes);
// "syntax error in hstore, near "<c>" at position <pos>".
Error syntax_near(std::string_view text, size_t pos);
// Duplicate keys dropped (first wins), the rest in canonical order.
Pairs unique(Pairs pairs);
// The union; the right operand's value wins on a shared key.
Pairs concat(const Pairs& left, const Pairs& right);
std::string render(const Pairs& pairs);
void push_quoted(std::string& out, std::string_view text);
// render(parse(text)).
Result<std::string> canonical(std::string_view text);

std::string to_binary(const Pairs& pairs);
// InvalidText errors; the pair count is checked against the bytes present
// before anything is allocated for it.
// `consumed`, when given, receives the length of the bytes read, so that a
// caller can refuse bytes left over.
Result<Pairs> from_binary(std::string_view bytes, size_t* consumed = nullptr);
// `length` bytes at `offset` (advanced past them), which must be UTF-8.
Result<std::string> read_string(std::string_view bytes, size_t& offset, size_t length);

}  // namespace morvalen_pgplan::hstore
