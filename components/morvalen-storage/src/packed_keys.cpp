#include "morvalen_storage/packed_keys.h"

#include <bit>

namespace morvalen_storage {

namespace {

// The engine's variable-length integer coding: a marker in the top bits of
// the first byte, small magnitudes folded into it, larger ones as a length
// and big-endian bytes, so that packed integers compare as the values do.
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

// `len` big-endian bytes of x after a marker carrying `len_bits`.
void put_multi(std::string& out, uint8_t marker, uint8_t len_bits, uint64_t x, int len) {
  out.push_back(static_cast<char>(marker | len_bits));
  for (int shift = (len - 1) * 8; len > 0; --len, shift -= 8) {
    out.push_back(static_cast<char>((x >> shift) & 0xff));
  }
}

void pack_uint(std::string& out, uint64_t x) {
  if (x <= kPos1ByteMax) {
    out.push_back(static_cast<char>(kPos1Byte | (x & 0x3f)));
  } else if (x <= kPos2ByteMax) {
    x -= kPos1ByteMax + 1;
    out.push_back(static_cast<char>(kPos2Byte | ((x >> 8) & 0x1f)));
    out.push_back(static_cast<char>(x & 0xff));
  } else if (x == kPos2ByteMax + 1) {
    // The one value whose multi-byte form would have no bytes: it keeps a
    // zero byte so that the encoding never gets shorter as values grow.
    out.push_back(static_cast<char>(kPosMulti | 1));
    out.push_back('\0');
  } else {
    x -= kPos2ByteMax + 1;
    const int len = 8 - std::countl_zero(x) / 8;
    put_multi(out, kPosMulti, static_cast<uint8_t>(len), x, len);
  }
}

}  // namespace

void pack_int(std::string& out, int64_t v) {
  if (v < kNeg2ByteMin) {
    const auto x = static_cast<uint64_t>(v);
    const int len = 8 - std::countl_zero(~x) / 8;
    put_multi(out, kNegMulti, static_cast<uint8_t>(8 - len), x, len);
  } else if (v < kNeg1ByteMin) {
    const auto x = static_cast<uint64_t>(v - kNeg2ByteMin);
    out.push_back(static_cast<char>(kNeg2Byte | ((x >> 8) & 0x1f)));
    out.push_back(static_cast<char>(x & 0xff));
  } else if (v < 0) {
    const auto x = static_cast<uint64_t>(v - kNeg1ByteMin);
    out.push_back(static_cast<char>(kNeg1Byte | (x & 0x3f)));
  } else {
    pack_uint(out, static_cast<uint64_t>(v));
  }
}

std::string packed_int(int64_t v) {
  std::string out;
  pack_int(out, v);
  return out;
}

std::optional<CollKeyPacker> CollKeyPacker::make(std::string_view db, std::string_view coll) {
  if (db.find('\0') != std::string_view::npos || coll.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  CollKeyPacker p;
  p.prefix_.reserve(db.size() + coll.size() + 2);
  p.prefix_.append(db);
  p.prefix_.push_back('\0');
  p.prefix_.append(coll);
  p.prefix_.push_back('\0');
  return p;
}

std::string_view CollKeyPacker::ssq(int64_t q) {
  buf_.assign(prefix_);
  pack_int(buf_, q);
  return buf_;
}

std::string_view CollKeyPacker::ssu(std::string_view bytes) {
  buf_.assign(prefix_);
  buf_.append(bytes);
  return buf_;
}

std::string_view CollKeyPacker::sssu(std::string_view index, std::string_view bytes) {
  buf_.assign(prefix_);
  buf_.append(index);
  buf_.push_back('\0');
  buf_.append(bytes);
  return buf_;
}

}  // namespace morvalen_storage
