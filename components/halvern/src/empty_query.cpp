// The empty-query test of the simple query flow.
#include <algorithm>
#include <array>
#include <cstdint>

#include "halvern/api/query.h"

namespace halvern::api::query {
namespace {

// Code points that count as blank besides ';'.
constexpr std::array<char32_t, 25> kBlank = {
    U'\t',     U'\n',     U'\v',     U'\f',     U'\r',     U' ',      U'\u0085',
    U'\u00A0', U'\u1680', U'\u2000', U'\u2001', U'\u2002', U'\u2003', U'\u2004',
    U'\u2005', U'\u2006', U'\u2007', U'\u2008', U'\u2009', U'\u200A', U'\u2028',
    U'\u2029', U'\u202F', U'\u205F', U'\u3000',
};

// Decodes one code point at `i` and advances; 0xFFFFFFFF for a byte that
// does not start a well-formed sequence.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t width = b0 < 0x80           ? 1
                 : (b0 >> 5) == 0x6  ? 2
                 : (b0 >> 4) == 0xE  ? 3
                 : (b0 >> 3) == 0x1E ? 4
                                     : 0;
  if (width == 0 || i + width > s.size()) {
    ++i;
    return 0xFFFFFFFF;
  }
  char32_t cp = width == 1 ? b0 : b0 & (0x7F >> width);
  for (size_t k = 1; k < width; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFFFFFF;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms (a space in two bytes) are not the character they spell.
  constexpr char32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[width]) {
    ++i;
    return 0xFFFFFFFF;
  }
  i += width;
  return cp;
}

}  // namespace

bool is_empty_query(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    if (cp == U';') continue;
    if (std::find(kBlank.begin(), kBlank.end(), cp) == kBlank.end()) return false;
  }
  return true;
}

}  // namespace halvern::api::query
