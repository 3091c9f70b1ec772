// uuid text and wire form.
#include "morvalen_pgplan/uuid.h"

#include <array>

namespace morvalen_pgplan {
namespace {

// Converts uuids between text and their 16-byte wire form. Both functions that read text go
// through the same digit scanner, so they accept the same spellings, and both that return text
// share one grouping step, so their output is always lower-case and hyphenated. Input that does
// not fit gives nullopt.
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr int kUuidDigits = 32;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups 32 lower-case digits as 8-4-4-4-12.
std::string grouped(const std::array<char, kUuidDigits>& digits) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < kUuidDigits; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(digits[i]);
  }
  return out;
}

// The 32 digits of uuid input, lower-cased, or nothing.
std::optional<std::array<char, kUuidDigits>> uuid_digits(std::string_view text) {
  // Braces are accepted only as a pair; either one alone is rejected.
  if (!text.empty() && text.back() == '}') {
    if (text.size() < 2 || text.front() != '{') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  } else if (!text.empty() && text.front() == '{') {
    return std::nullopt;
  }
  std::array<char, kUuidDigits> digits{};
  int taken = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The position is judged by digits taken, not characters read, so a hyphen may follow the 4th,
    // 8th and so on up to the 28th digit.
    if (c == '-') {
      // One "-" after a whole group of four, never first, last or doubled.
      if (taken % 4 != 0 || taken < 4 || taken > 28) return std::nullopt;
      if (i + 1 < text.size() && text[i + 1] == '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(c);
    // The count is checked before the write below, so a 33rd digit is refused instead of running
    // past the array.
    if (v < 0 || taken >= kUuidDigits) return std::nullopt;
    digits[taken++] = kHexDigits[v];
  }
  if (taken != kUuidDigits) return std::nullopt;
  return digits;
}

}  // namespace

std::optional<std::string> parse_uuid(std::string_view text) {
  auto digits = uuid_digits(text);
  if (!digits) return std::nullopt;
  return grouped(*digits);
}

std::optional<std::string> uuid_to_wire(std::string_view text) {
  auto digits = uuid_digits(text);
  if (!digits) return std::nullopt;
  std::string out(16, '\0');
  for (int i = 0; i < 16; ++i) {
    // The scanner stores only characters from kHexDigits, so hex_value cannot return -1 here. The
    // pair "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<char>(hex_value((*digits)[2 * i]) * 16 + hex_value((*digits)[2 * i + 1]));
  }
  return out;
}

std::optional<std::string> uuid_from_wire(std::string_view bytes) {
  if (bytes.size() != 16) return std::nullopt;
  std::array<char, kUuidDigits> digits{};
  for (int i = 0; i < 16; ++i) {
    // Unsigned, so that a byte of 0x80 or more does not index kHexDigits with a negative number.
    const auto b = static_cast<unsigned char>(bytes[i]);
    digits[2 * i] = kHexDigits[b >> 4];
    digits[2 * i + 1] = kHexDigits[b & 0xF];
  }
  return grouped(digits);
}

}  // namespace morvalen_pgplan
