/*
 * Turns arbitrary bytes into text fit to print. utf8_lossy walks its input sequence by sequence,
 * letting utf8_sequence decide what is copied and what is replaced, and owned_text puts a null
 * check in front of it. debug_quoted stands apart: it escapes quotes, backslashes and ASCII
 * control characters, and passes bytes from 0x80 up unchecked.
 */
#include "morvalen_wt/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace morvalen_wt {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there
// start an ill-formed one; `*bad` then receives the length of the maximal
// ill-formed prefix to replace with one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t i, size_t* bad) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte only: E0 and F0 raise the lower one against overlong
  // forms, ED cuts the upper one against surrogates, and F4 against values past U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    uint8_t b = byte(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  // Here k counts the accepted bytes, lead included: E2 82 at the end of input gives 2. It is at
  // least 1, so the caller's loop always advances.
  if (k == need + 1) return need + 1;
  *bad = k;
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 0;
    size_t n = utf8_sequence(bytes, i, &bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string owned_text(const char* text) {
  return text == nullptr ? std::string() : utf8_lossy(text);
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out.append(fmt::format("\\u{{{:x}}}", u));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace morvalen_wt
