// Reading message bodies: a bounded reader over one message's body, the two
// C-string readers, and lossy UTF-8 decoding.
//
// A body reader never reads beyond the body it was given: every read checks
// the bytes left first and reports a short body instead of reading on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/bytes.h"
#include "halvern/error.h"

namespace halvern::messages::codec {

class BodyReader {
 public:
  explicit BodyReader(Bytes body) : body_(std::move(body)) {}

  size_t remaining() const { return body_.size() - pos_; }
  // The unread bytes, without consuming them.
  std::string_view rest() const { return body_.view().substr(pos_); }

  // Fixed-width big-endian reads. A body too short for the field fails with
  // InvalidElementCount (1 field, its width, the bytes left).
  Result<uint8_t> read_u8();
  Result<uint16_t> read_u16();
  Result<int16_t> read_i16();
  Result<uint32_t> read_u32();
  Result<int32_t> read_i32();

  // The next `n` bytes, sharing the body's storage.
  Result<Bytes> read_bytes(size_t n);
  // Every byte left.
  Bytes read_rest();
  // Succeeds when `count` elements of `width` bytes each fit in the bytes
  // left; otherwise InvalidElementCount (count, count * width, bytes left).
  // Checked before any list is reserved.
  Result<void> check_count(size_t count, size_t width) const;

  void skip(size_t n) { pos_ += std::min(n, remaining()); }

 private:
  Result<void> need(size_t n) const;

  Bytes body_;
  size_t pos_ = 0;
};

// Both readers search the unread bytes for a NUL. Without one they return
// absent and consume nothing. Otherwise they consume through the NUL and
// return the bytes before it, or absent when there are none.
std::optional<Bytes> get_cstring_raw(BodyReader& reader);
// As get_cstring_raw, decoded as UTF-8 with each invalid sequence replaced
// by U+FFFD.
std::optional<std::string> get_cstring(BodyReader& reader);

// `bytes` as UTF-8 text; each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace halvern::messages::codec
