// bytea text forms and encode/decode.
#include "morvalen_pgplan/bytea.h"

#include <array>

#include "value_text.h"

namespace morvalen_pgplan::bytea {
namespace {

// Converts byte strings to and from three text forms: hex, base64 and backslash escapes. encode
// and decode look the format name up through format_of and hand the work to one helper per form.
// parse chooses by content instead, taking a leading \x as hex and other strings as escapes, and
// render_hex writes the prefixed hex form. Bytes travel in std::string, so they may include zeros.
// A failed read returns an Error and none of the bytes gathered so far.
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kByteaSyntax = "invalid input syntax for type bytea";
constexpr std::string_view kCannotUse = "invalid input syntax for type bytea: cannot use ";
constexpr std::string_view kBadHexDigit = "invalid hexadecimal digit: \"";
constexpr std::string_view kOddHex = "invalid hexadecimal data: odd number of digits";
constexpr std::string_view kBadBase64 = "invalid base64";
constexpr std::string_view kUnknownEncoding = "unrecognized encoding: \"";

enum class Format { Hex, Base64, Escape };

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Folds ASCII capitals only. The error quotes the lowered name, so "HEX2" is reported as "hex2".
Result<Format> format_of(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "hex") return Format::Hex;
  if (lowered == "base64") return Format::Base64;
  if (lowered == "escape") return Format::Escape;
  return std::unexpected(Error::invalid_parameter(std::string(kUnknownEncoding) + lowered + "\""));
}

// The character that starts at text[pos], whole, for the digit message.
std::string_view char_at(std::string_view text, size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  // The length comes from the lead byte alone. A stray continuation byte counts as one character,
  // and substr shortens a sequence cut off by the end of the text.
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return text.substr(pos, n);
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes takes four characters, so 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Joins three bytes into 24 bits and cuts them into four 6-bit indexes: 4D 61 6E becomes
    // "TWFu". The uint8_t casts keep bytes from 0x80 up from sign-extending over their neighbours.
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  // One byte left gives two characters and "==", two give three characters and "=". The missing
  // low bits are zero, so a lone 4D becomes "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '=') {
      continue;
    } else {
      return std::unexpected(Error::invalid_parameter(std::string(kBadBase64)));
    }
    // Old bits are never cleared from acc. They move up and fall off the top, which is harmless
    // because only the low bits counted by `bits` are still pending and the mask picks out one
    // byte.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string encode_escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // A backslash has to be doubled, or parse_escape would take it for the start of an escape.
    if (b == '\\') {
      out += "\\\\";
    } else if (b == 0 || b >= 0x80) {
      out.push_back('\\');
      // Three octal digits, the first at most 3 because b has eight bits: FF becomes \377. Control
      // characters other than zero are not escaped and go out unchanged.
      out.push_back(static_cast<char>('0' + (b >> 6)));
      out.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (b & 7)));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Writes bare digits. render_hex adds the \x prefix, while encode returns them without it.
std::string hex_digits(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

}  // namespace

std::string render_hex(std::string_view bytes) { return "\\x" + hex_digits(bytes); }

Result<std::string> parse_hex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Holds the first digit of a pair until the second arrives. The empty state is -1 because 0 is a
  // digit value.
  int high = -1;
  for (size_t i = 0; i < text.size();) {
    if (size_t n = value_text::space_length(text, i)) {
      i += n;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) {
      return std::unexpected(Error::invalid_parameter(std::string(kBadHexDigit) +
                                                      std::string(char_at(text, i)) + "\""));
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
    ++i;
  }
  // A digit still waiting for its partner means an odd count, so "abc" fails here after "ab" was
  // read.
  if (high >= 0) return std::unexpected(Error::invalid_parameter(std::string(kOddHex)));
  return out;
}

Result<std::string> parse_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    // Three octal digits naming a byte; \400 and above name no byte.
    if (i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
        is_octal(text[i + 3]) && text[i + 1] <= '3') {
      // \101 gives 1 * 64 + 0 * 8 + 1 = 65, the letter A. The first digit is at most 3, which
      // keeps the sum within 255.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      // Skips the three digits; the loop's own increment steps past the backslash.
      i += 3;
      continue;
    }
    // Reached by a backslash that ends the text or is followed by neither a second backslash nor
    // three fitting octal digits.
    return std::unexpected(Error::invalid_text(std::string(kByteaSyntax)));
  }
  return out;
}

// Strings are parsed, binary values pass through as they are, and null gives empty bytes, so a
// caller that must tell null from empty has to test for it first. Other types are an error that
// shows the value.
Result<std::string> parse(const morvalen_core::BsonValue& value) {
  if (value.is_string()) {
    const std::string& s = value.as_string();
    // The prefix settles the form: bad digits after \x are an error and are not tried again as
    // escapes. A bare \x gives empty bytes.
    if (s.size() >= 2 && s[0] == '\\' && (s[1] == 'x' || s[1] == 'X')) {
      return parse_hex(std::string_view(s).substr(2));
    }
    return parse_escape(s);
  }
  if (const auto* bin = value.get_if<morvalen_core::BsonBinary>()) return bin->bytes;
  if (value.is_null()) return std::string();
  return std::unexpected(
      Error::invalid_text(std::string(kCannotUse) + morvalen_core::debug_string(value)));
}

Result<std::string> encode(std::string_view bytes, std::string_view format) {
  auto f = format_of(format);
  if (!f) return std::unexpected(f.error());
  switch (*f) {
    case Format::Hex:
      return hex_digits(bytes);
    case Format::Base64:
      return encode_base64(bytes);
    case Format::Escape:
      return encode_escape(bytes);
  }
  // Each Format returns inside the switch, so control gets here only if a new enumerator lacks a
  // case. decode ends the same way.
  return std::string();
}

Result<std::string> decode(std::string_view text, std::string_view format) {
  auto f = format_of(format);
  if (!f) return std::unexpected(f.error());
  switch (*f) {
    case Format::Hex:
      // The text must be bare digits here, since a \x prefix would fail on its backslash. parse
      // strips that prefix before it calls the same reader.
      return parse_hex(text);
    case Format::Base64:
      return decode_base64(text);
    case Format::Escape:
      return parse_escape(text);
  }
  return std::string();
}

}  // namespace morvalen_pgplan::bytea
