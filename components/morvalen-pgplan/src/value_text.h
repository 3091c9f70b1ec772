// Small text helpers shared by the value readers of this component
// (network addresses, bytea, geometry): Unicode White_Space in UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvalen_pgplan::value_text {

// The byte length of the White_Space character starting at text[pos], or 0
// when none starts there (also for malformed UTF-8).
inline size_t space_length(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) ? 1 : 0;
  auto at = [&](size_t i) {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0;
  };
  if (b0 == 0xC2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
  if (b0 == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;  // U+3000
  if (b0 == 0xE2) {
    const unsigned b1 = at(1), b2 = at(2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  return 0;
}

inline size_t skip_space(std::string_view text, size_t pos) {
  while (size_t n = space_length(text, pos)) pos += n;
  return pos;
}

// The length of the White_Space run that ends the text.
inline size_t trailing_space(std::string_view text) {
  // Scan forward: a byte-wise backward walk could split a character.
  size_t end = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (size_t n = space_length(text, pos)) {
      pos += n;
    } else {
      ++pos;
      end = pos;
    }
  }
  return text.size() - end;
}

inline std::string_view trim_space(std::string_view text) {
  text.remove_prefix(skip_space(text, 0));
  text.remove_suffix(trailing_space(text));
  return text;
}

}  // namespace morvalen_pgplan::value_text
