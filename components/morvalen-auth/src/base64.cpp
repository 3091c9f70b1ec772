/*
 * Converts between bytes and base64 text by passing 24-bit groups through a 64-character alphabet
 * and a reverse table that the compiler fills in. The decoder accepts exactly what the encoder
 * writes, so a text that decodes will encode back to itself.
 */
#include "morvalen_auth/base64.h"

#include <array>

namespace morvalen_auth {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  // Zero is the value of "A", so unused slots need a distinct marker; the signed element type
  // leaves room for -1.
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // A lone byte fills two characters, the second with four zero bits at its end: 0x4D gives 19
    // and 16, so "TQ==".
    uint32_t v = uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // A non-empty text has at least four characters here, so looking at the second to last is in
  // range.
  if (!text.empty() && text.back() == '=') {
    padding = 1;
    if (text[text.size() - 2] == '=') padding = 2;
  }
  const size_t data_chars = text.size() - padding;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  // For "TWE=", T and W make 1238, which yields 77 and leaves 6; E makes 388, which yields 97 and
  // leaves 0. "TR==" ends with 1 left over and is refused.
  for (size_t i = 0; i < data_chars; ++i) {
    int8_t d = kDecode[static_cast<uint8_t>(text[i])];
    if (d == kInvalid) return std::nullopt;  // also an "=" before the padding
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // What is left are the unused low bits of the last character (4 with two
  // "=", 2 with one); canonical text leaves them zero.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace morvalen_auth
