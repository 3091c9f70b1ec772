// Unicode White_Space at a byte position of UTF-8 text, for the value
// readers that skip it inside a value (bytea hex digits, WKT tokens) or trim
// it around one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvalen_pgplan/white_space.h"

namespace morvalen_pgplan::value_text {

// The byte length of the White_Space character starting at text[pos], or 0
// when none starts there (also for malformed UTF-8). White_Space characters
// take at most three bytes.
inline size_t space_length(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  auto at = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const uint8_t b0 = at(0);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  const size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
  if (n == 0 || text.size() - pos < n) return 0;
  char32_t c = n == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
  for (size_t i = 1; i < n; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (at(i) & 0x3F);
  }
  return is_white_space(c) ? n : 0;
}

inline size_t skip_space(std::string_view text, size_t pos) {
  while (size_t n = space_length(text, pos)) pos += n;
  return pos;
}

inline std::string_view trim_space(std::string_view text) { return trim_white_space(text); }

}  // namespace morvalen_pgplan::value_text
