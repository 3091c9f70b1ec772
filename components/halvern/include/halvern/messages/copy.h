// COPY sub-protocol messages. CopyData, CopyDone and CopyFail travel both
// ways; the three responses go to the client only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halvern/messages/codec.h"
#include "halvern/messages/message.h"

namespace halvern::messages::copy {

struct CopyData {
  static constexpr uint8_t kType = 'd';
  static constexpr size_t kMaxLength = kLargeMessageLimit;
  Bytes data;  // shares the read buffer's storage when decoded

  static Result<CopyData> decode_body(codec::BodyReader& reader, const DecodeContext&) {
    return CopyData{reader.read_rest()};
  }
  size_t body_length() const { return data.size(); }
  void encode_body(WriteBuffer& buf) const { buf.put_bytes(data.span()); }
};

struct CopyDone {
  static constexpr uint8_t kType = 'c';
  static constexpr size_t kMaxLength = kSmallMessageLimit;
  static Result<CopyDone> decode_body(codec::BodyReader&, const DecodeContext&) {
    return CopyDone{};
  }
  size_t body_length() const { return 0; }
  void encode_body(WriteBuffer&) const {}
};

struct CopyFail {
  static constexpr uint8_t kType = 'f';
  static constexpr size_t kMaxLength = kSmallMessageLimit;
  std::string message;

  static Result<CopyFail> decode_body(codec::BodyReader& reader, const DecodeContext&) {
    return CopyFail{codec::get_cstring(reader).value_or(std::string())};
  }
  size_t body_length() const { return cstring_length(message); }
  void encode_body(WriteBuffer& buf) const { buf.put_cstring(message); }
};

// The body shared by CopyInResponse, CopyOutResponse and CopyBothResponse:
// overall format (Int8), column count (Int16), one Int16 code per column.
template <uint8_t Type>
struct CopyResponse {
  static constexpr uint8_t kType = Type;
  static constexpr size_t kMaxLength = kBackendSmallLimit;
  int8_t format = 0;
  std::vector<int16_t> column_formats;

  Result<void> validate() const { return check_count16(column_formats.size(), 2); }
  size_t body_length() const { return 1 + 2 + 2 * column_formats.size(); }
  void encode_body(WriteBuffer& buf) const {
    buf.put_u8(static_cast<uint8_t>(format));
    buf.put_u16(static_cast<uint16_t>(column_formats.size()));
    for (int16_t f : column_formats) buf.put_i16(f);
  }
};

using CopyInResponse = CopyResponse<'G'>;
using CopyOutResponse = CopyResponse<'H'>;
using CopyBothResponse = CopyResponse<'W'>;

}  // namespace halvern::messages::copy
