// Trimming of Unicode White_Space in UTF-8 text.
#include "morvalen_pgplan/white_space.h"

#include <cstdint>

namespace morvalen_pgplan {
namespace {

// The code point of a well-formed sequence of 1 to 3 bytes (White_Space
// needs no more), or 0 for anything else.
char32_t decode(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if (s.size() == 1 && b(0) < 0x80) return b(0);
  if (s.size() == 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80) {
    return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (s.size() == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  // Zero is not White_Space, so both trimming loops stop at bytes that cannot be decoded.
  return 0;
}

// Sequence length announced by a first byte; 0 for continuation bytes and leads of four-byte
// characters, neither of which can start White_Space.
size_t lead_length(uint8_t b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    size_t n = lead_length(static_cast<uint8_t>(text[0]));
    // The length check must come before decoding: a character cut off at the end of the text stops
    // the trim.
    if (n == 0 || n > text.size() || !is_white_space(decode(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    // Steps back over at most two continuation bytes to find the lead byte. For E3 80 80 it stops
    // on E3, and the three bytes decode to U+3000.
    while (start > 0 && text.size() - start < 3 &&
           (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!is_white_space(decode(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace morvalen_pgplan
