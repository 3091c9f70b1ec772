// hstore text and binary forms.
#include "morvalen_pgplan/hstore.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "morvalen_core/bson.h"

namespace morvalen_pgplan::hstore {
namespace {

constexpr std::string_view kEndOfString = "syntax error in hstore: unexpected end of string";
constexpr std::string_view kInsufficient = "insufficient data left in message";

Error end_of_string() { return Error::parse(std::string(kEndOfString)); }
Error insufficient() { return Error::invalid_text(std::string(kInsufficient)); }

bool is_hstore_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The length of a well-formed UTF-8 character at `i`, or 0.
size_t utf8_char_len(std::string_view s, size_t i) {
  // The byte is compared as unsigned, because a plain char may be signed and would then put bytes
  // from 0x80 upward below the ASCII test.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  if (c < 0x80) return 1;
  // The ranges list lead bytes only. 0xC0 and 0xC1 could only begin overlong forms, 0xF5 and above
  // lie past U+10FFFF, and 0x80 to 0xBF are continuation bytes, so all of these give 0.
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    len = 3;
  else if (c >= 0xF0 && c <= 0xF4)
    len = 4;
  else
    return 0;
  // A character cut off by the end of the text counts as malformed. Without this test substr would
  // silently return a shorter piece.
  if (i + len > s.size()) return 0;
  return morvalen_core::is_valid_utf8(s.substr(i, len)) ? len : 0;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool ieq_null(std::string_view t) {
  if (t.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    const char c = t[i] >= 'A' && t[i] <= 'Z' ? static_cast<char>(t[i] - 'A' + 'a') : t[i];
    if (c != "null"[i]) return false;
  }
  return true;
}

// Writes the most significant byte first. Shifting the unsigned copy keeps negative values well
// defined: -1 becomes four 0xFF bytes.
void put_int32(std::string& out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((u >> shift) & 0xFF);
}

// Needs offset <= bytes.size(), since the subtraction is unsigned and would wrap otherwise. The
// offset moves only when four bytes were there to read.
std::optional<int32_t> get_int32(std::string_view bytes, size_t& offset) {
  if (bytes.size() - offset < 4) return std::nullopt;
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(bytes[offset + i]);
  offset += 4;
  return static_cast<int32_t>(u);
}

}  // namespace

// Makes any byte string valid UTF-8 by putting U+FFFD in place of each byte that starts no
// well-formed character. It then resumes one byte later, so 'a' followed by the cut-off pair E2 82
// becomes 'a' and two replacement characters.
std::string finish(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = utf8_char_len(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The position is a zero-based byte offset, not a character count. At or past the end of the text
// the quoted part is empty.
Error syntax_near(std::string_view text, size_t pos) {
  std::string near;
  if (pos < text.size()) {
    const size_t len = utf8_char_len(text, pos);
    near = text.substr(pos, len == 0 ? 1 : len);
  }
  return Error::parse("syntax error in hstore, near \"" + near + "\" at position " +
                      std::to_string(pos));
}

// Reads one key or value with a small state machine and leaves `pos` on the last byte consumed,
// not after it, so the caller must step once. For the key in "a=>1" it returns with pos 0, and
// parse moves on to the '='. An empty optional means only whitespace was left, which is different
// from an empty quoted token.
Result<std::optional<Token>> get_val(std::string_view text, size_t& pos, bool want_value) {
  enum class State { Waiting, Word, Quotes, EscWord, EscQuotes };
  State state = State::Waiting;
  std::string bytes;
  Token token;
  auto done = [&](size_t last) -> std::optional<Token> {
    pos = last;
    token.text = finish(bytes);
    return token;
  };
  for (size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case State::Waiting:
        // This break leaves the switch, so the loop goes on to the next byte and leading
        // whitespace is dropped.
        if (is_hstore_space(c)) break;
        if (c == '"') {
          token.quoted = true;
          state = State::Quotes;
        } else if (c == '\\') {
          state = State::EscWord;
        } else if (c == '=' && !want_value) {
          return std::unexpected(syntax_near(text, i));
        } else {
          bytes += c;
          state = State::Word;
        }
        break;
      case State::Word:
        if (c == '\\') {
          state = State::EscWord;
        } else if ((c == '=' && !want_value) || (c == ',' && want_value)) {
          return done(i - 1);
        } else if (is_hstore_space(c)) {
          return done(i);
        } else {
          bytes += c;
        }
        break;
      case State::Quotes:
        if (c == '\\') {
          state = State::EscQuotes;
        } else if (c == '"') {
          return done(i);
        } else {
          bytes += c;
        }
        break;
      case State::EscWord:
        // An escaped byte is taken literally, whatever it is, which is how a bare word can hold a
        // space, a quote or its own delimiter.
        bytes += c;
        state = State::Word;
        break;
      case State::EscQuotes:
        bytes += c;
        state = State::Quotes;
        break;
    }
  }
  if (state == State::Waiting) {
    pos = text.size();
    return std::optional<Token>();
  }
  // The end of the text closes a bare word, but not an open quote or a trailing backslash.
  if (state == State::Word) return done(text.size() - 1);
  return std::unexpected(end_of_string());
}

// Repeats key, "=>", value and comma until the text runs out. Blank text gives no pairs, and a
// comma after the last pair is accepted because the next key read finds nothing and ends the loop.
Result<Pairs> parse(std::string_view text) {
  Pairs pairs;
  size_t pos = 0;
  const size_t n = text.size();
  while (true) {
    auto key = get_val(text, pos, false);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // get_val stopped on the token's last byte, so this step reaches the first unread one. The
    // same holds after the value below.
    ++pos;
    while (pos < n && is_hstore_space(text[pos])) ++pos;
    if (pos >= n) return std::unexpected(end_of_string());
    if (text[pos] != '=') return std::unexpected(syntax_near(text, pos));
    ++pos;
    if (pos >= n) return std::unexpected(end_of_string());
    if (text[pos] != '>') return std::unexpected(syntax_near(text, pos));
    ++pos;
    auto value = get_val(text, pos, true);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(end_of_string());
    ++pos;
    Pair pair{std::move((*key)->text), std::nullopt};
    // Only an unquoted null, in any letter case, means a missing value. A quoted "NULL" stays a
    // four-letter string.
    if ((*value)->quoted || !ieq_null((*value)->text)) pair.value = std::move((*value)->text);
    pairs.push_back(std::move(pair));
    while (pos < n && is_hstore_space(text[pos])) ++pos;
    if (pos >= n) break;
    if (text[pos] != ',') return std::unexpected(syntax_near(text, pos));
    ++pos;
  }
  return unique(std::move(pairs));
}

// Keeps the first pair of each key, then sorts. parse, concat and from_binary all end here, so
// their results share one order and hold no duplicate keys.
Pairs unique(Pairs pairs) {
  // `kept` never reallocates, so the views into its keys stay valid.
  Pairs kept;
  kept.reserve(pairs.size());
  std::unordered_set<std::string_view> seen;
  for (Pair& p : pairs) {
    if (seen.contains(p.key)) continue;
    kept.push_back(std::move(p));
    // The view must point into `kept`, since p.key has just been moved from.
    seen.insert(kept.back().key);
  }
  // Shorter keys come first and bytes decide only between equal lengths, so "b" precedes "aa".
  std::stable_sort(kept.begin(), kept.end(), [](const Pair& a, const Pair& b) {
    if (a.key.size() != b.key.size()) return a.key.size() < b.key.size();
    return a.key < b.key;
  });
  return kept;
}

// The right side goes in first because unique keeps the first pair of a key: a=>1 joined with a=>2
// gives a=>2.
Pairs concat(const Pairs& left, const Pairs& right) {
  Pairs all = right;
  all.insert(all.end(), left.begin(), left.end());
  return unique(std::move(all));
}

// Escapes just the two characters that get_val treats specially inside quotes, so the text reads
// back unchanged.
void push_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Present values are always quoted, which keeps the string "NULL" apart from the bare NULL of a
// missing value.
std::string render(const Pairs& pairs) {
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    push_quoted(out, pairs[i].key);
    out += "=>";
    if (pairs[i].value) {
      push_quoted(out, *pairs[i].value);
    } else {
      out += "NULL";
    }
  }
  return out;
}

Result<std::string> canonical(std::string_view text) {
  auto pairs = parse(text);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  return render(*pairs);
}

// Layout: the pair count, then for each pair the key length, key bytes, value length and value
// bytes. Lengths count bytes, and -1 with no bytes after it marks a missing value.
std::string to_binary(const Pairs& pairs) {
  std::string out;
  put_int32(out, static_cast<int32_t>(pairs.size()));
  for (const Pair& p : pairs) {
    put_int32(out, static_cast<int32_t>(p.key.size()));
    out += p.key;
    if (p.value) {
      put_int32(out, static_cast<int32_t>(p.value->size()));
      out += *p.value;
    } else {
      put_int32(out, -1);
    }
  }
  return out;
}

// Needs offset <= bytes.size(), as get_int32 does. The length is checked before anything is
// copied.
Result<std::string> read_string(std::string_view bytes, size_t& offset, size_t length) {
  if (bytes.size() - offset < length) return std::unexpected(insufficient());
  const std::string_view s = bytes.substr(offset, length);
  offset += length;
  if (!morvalen_core::is_valid_utf8(s)) {
    return std::unexpected(Error::invalid_text("invalid byte sequence for encoding \"UTF8\""));
  }
  return std::string(s);
}

Result<Pairs> from_binary(std::string_view bytes, size_t* consumed) {
  size_t offset = 0;
  const auto count = get_int32(bytes, offset);
  if (!count) return std::unexpected(insufficient());
  if (*count < 0) {
    return std::unexpected(
        Error::invalid_text("invalid number of pairs " + std::to_string(*count)));
  }
  // Every pair takes at least its two lengths: a count the message cannot
  // hold fails here, before anything is reserved for it.
  if (static_cast<size_t>(*count) > (bytes.size() - offset) / 8) {
    return std::unexpected(insufficient());
  }
  Pairs pairs;
  pairs.reserve(static_cast<size_t>(*count));
  for (int32_t i = 0; i < *count; ++i) {
    const auto key_len = get_int32(bytes, offset);
    if (!key_len) return std::unexpected(insufficient());
    if (*key_len < 0) {
      return std::unexpected(Error::invalid_text("null value not allowed for hstore key"));
    }
    auto key = read_string(bytes, offset, static_cast<size_t>(*key_len));
    if (!key) return std::unexpected(std::move(key.error()));
    const auto value_len = get_int32(bytes, offset);
    if (!value_len) return std::unexpected(insufficient());
    Pair pair{std::move(*key), std::nullopt};
    // Any negative length reads as a missing value, not just the -1 that to_binary writes.
    if (*value_len >= 0) {
      auto value = read_string(bytes, offset, static_cast<size_t>(*value_len));
      if (!value) return std::unexpected(std::move(value.error()));
      pair.value = std::move(*value);
    }
    pairs.push_back(std::move(pair));
  }
  // Set only on success. Bytes after the last pair are no error here; a caller that cares can
  // compare this with the message size.
  if (consumed != nullptr) *consumed = offset;
  return unique(std::move(pairs));
}

}  // namespace morvalen_pgplan::hstore
