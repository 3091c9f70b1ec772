#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen_auth {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Base64 with the standard alphabet and "=" padding.
std::string base64_encode(ByteView bytes);

// Strict decoding: the length must be a multiple of four, every character
// must be in the alphabet, "=" may only pad the last group (at most two),
// and the unused bits before the padding must be zero, so that each byte
// string has exactly one accepted text. No whitespace is skipped. None when
// the text is not canonical base64.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace morvalen_auth
