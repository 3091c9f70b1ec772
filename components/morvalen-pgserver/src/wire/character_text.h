// Text measured in characters (UTF-8 code points), as SQL counts lengths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvalen_pgserver {

// Characters in `text`.
inline size_t character_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// `text` padded with blanks to `n` characters, as character(n) shows it;
// unchanged when it has at least that many.
inline std::string pad_chars(std::string text, size_t n) {
  const size_t chars = character_count(text);
  if (chars < n) text.append(n - chars, ' ');
  return text;
}

}  // namespace morvalen_pgserver
