#include "morvalen_wt/packed_keys.h"

#include <bit>

namespace morvalen_wt {

namespace {

// The first byte's high bits say how an integer is packed: 0001 many
// bytes of a negative value, 001 a negative 13-bit offset, 01 a negative
// 6-bit offset, 10 a 6-bit value, 110 a 13-bit offset, 1110 many bytes.
constexpr uint8_t kNegMulti = 0x10;
constexpr uint8_t kNeg2Byte = 0x20;
constexpr uint8_t kNeg1Byte = 0x40;
constexpr uint8_t kPos1Byte = 0x80;
constexpr uint8_t kPos2Byte = 0xc0;
constexpr uint8_t kPosMulti = 0xe0;

constexpr int64_t kNeg1ByteMin = -(int64_t{1} << 6);
constexpr int64_t kNeg2ByteMin = -(int64_t{1} << 13) + kNeg1ByteMin;
constexpr uint64_t kPos1ByteMax = (uint64_t{1} << 6) - 1;
constexpr uint64_t kPos2ByteMax = (uint64_t{1} << 13) + kPos1ByteMax;

// `len` big-endian bytes of `x`, after a first byte that carries `mark`.
void append_multi(std::string& out, uint8_t mark, uint64_t x, int len) {
  out.push_back(static_cast<char>(mark));
  for (int shift = (len - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(x >> shift)));
  }
}

void append_uint(std::string& out, uint64_t x) {
  if (x <= kPos1ByteMax) {
    out.push_back(static_cast<char>(kPos1Byte | x));
  } else if (x <= kPos2ByteMax) {
    x -= kPos1ByteMax + 1;
    out.push_back(static_cast<char>(kPos2Byte | (x >> 8)));
    out.push_back(static_cast<char>(x & 0xff));
  } else if (x == kPos2ByteMax + 1) {
    // One value past the two-byte range keeps a byte of length so that
    // the packed size never shrinks as values grow.
    out.push_back(static_cast<char>(kPosMulti | 1));
    out.push_back('\0');
  } else {
    x -= kPos2ByteMax + 1;
    const int len = 8 - std::countl_zero(x) / 8;
    append_multi(out, static_cast<uint8_t>(kPosMulti | len), x, len);
  }
}

}  // namespace

void append_packed_text(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\0');
}

void append_packed_int(std::string& out, int64_t v) {
  if (v < kNeg2ByteMin) {
    const uint64_t x = static_cast<uint64_t>(v);
    const int len = 8 - std::countl_zero(~x) / 8;
    append_multi(out, static_cast<uint8_t>(kNegMulti | (8 - len)), x, len);
  } else if (v < kNeg1ByteMin) {
    const uint64_t x = static_cast<uint64_t>(v - kNeg2ByteMin);
    out.push_back(static_cast<char>(kNeg2Byte | (x >> 8)));
    out.push_back(static_cast<char>(x & 0xff));
  } else if (v < 0) {
    out.push_back(static_cast<char>(kNeg1Byte | static_cast<uint64_t>(v - kNeg1ByteMin)));
  } else {
    append_uint(out, static_cast<uint64_t>(v));
  }
}

std::optional<UnpackedInt> unpack_int(std::string_view in) {
  if (in.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const uint8_t first = p[0];
  auto multi = [&](size_t len, uint64_t x) -> std::optional<UnpackedInt> {
    if (len > 8 || in.size() < 1 + len) return std::nullopt;
    for (size_t i = 1; i <= len; ++i) x = (x << 8) | p[i];
    return UnpackedInt{static_cast<int64_t>(x), 1 + len};
  };
  switch (first & 0xf0) {
    case kNegMulti:
      return multi(8 - (first & 0xf), ~uint64_t{0});
    case kNeg2Byte:
    case kNeg2Byte | 0x10:
      if (in.size() < 2) return std::nullopt;
      return UnpackedInt{kNeg2ByteMin + static_cast<int64_t>(((first & 0x1f) << 8) | p[1]), 2};
    case kNeg1Byte:
    case kNeg1Byte | 0x10:
    case kNeg1Byte | 0x20:
    case kNeg1Byte | 0x30:
      return UnpackedInt{kNeg1ByteMin + static_cast<int64_t>(first & 0x3f), 1};
    case kPos1Byte:
    case kPos1Byte | 0x10:
    case kPos1Byte | 0x20:
    case kPos1Byte | 0x30:
      return UnpackedInt{static_cast<int64_t>(first & 0x3f), 1};
    case kPos2Byte:
    case kPos2Byte | 0x10:
      if (in.size() < 2) return std::nullopt;
      return UnpackedInt{static_cast<int64_t>(((first & 0x1f) << 8 | p[1]) + kPos1ByteMax + 1), 2};
    case kPosMulti: {
      auto r = multi(first & 0xf, 0);
      if (r) r->value = static_cast<int64_t>(static_cast<uint64_t>(r->value) + kPos2ByteMax + 1);
      return r;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace morvalen_wt
