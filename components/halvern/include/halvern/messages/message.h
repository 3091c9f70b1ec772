// What every message kind of the protocol provides, the decode context, and
// the length limits.
//
// A frontend kind has a type byte (start-up, cancel and negotiation packets
// have none), a maximum length and a static
//   Result<Kind> decode_body(codec::BodyReader&, const DecodeContext&);
// that reads its body. A backend kind has a type byte, a maximum length,
//   size_t body_length() const;        // exactly what encode_body writes
//   void encode_body(WriteBuffer&) const;
// and, when its fields can be unsendable, Result<void> validate() const.
// encode_message frames any backend kind.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "halvern/bytes.h"
#include "halvern/error.h"

namespace halvern::messages {

// Start-up packets and the small tagged messages.
inline constexpr size_t kSmallMessageLimit = 10000;
// Query, Parse, Bind and CopyData: 2^30 - 2.
inline constexpr size_t kLargeMessageLimit = 1073741822;
// Start-up replies and CommandComplete.
inline constexpr size_t kBackendSmallLimit = 30000;
// The largest Int32.
inline constexpr size_t kInt32Limit = 2147483647;

enum class ProtocolVersion : uint8_t { V3_0, V3_2 };

// What the frontend decoder knows of its connection; the server codec
// rebuilds it from the client record before every decode.
struct DecodeContext {
  // Selects the form of a CancelRequest's secret key. A CancelRequest comes
  // on a connection of its own before any start-up, so it sees the client
  // record's first value, 3.2.
  ProtocolVersion protocol_version = ProtocolVersion::V3_2;
  // Set while the connection negotiates TLS: 8-byte request packets.
  bool negotiating = false;
  // Set while negotiating or awaiting start-up: untyped packets.
  bool awaiting_startup = false;
};

template <typename M>
concept BackendMessage = requires(const M& m, WriteBuffer& buf) {
  { M::kType } -> std::convertible_to<uint8_t>;
  { M::kMaxLength } -> std::convertible_to<size_t>;
  { m.body_length() } -> std::convertible_to<size_t>;
  m.encode_body(buf);
};

template <typename M>
concept ValidatedMessage = requires(const M& m) {
  { m.validate() } -> std::same_as<Result<void>>;
};

// Appends the type byte, the length word and the body, or fails and leaves
// the buffer as it was: MessageTooLarge when 4 + body exceeds the kind's
// limit, or the kind's own validation failure.
template <BackendMessage M>
Result<void> encode_message(const M& message, WriteBuffer& buf) {
  if constexpr (ValidatedMessage<M>) {
    if (auto ok = message.validate(); !ok) return ok;
  }
  const size_t length = 4 + message.body_length();
  if (length > M::kMaxLength) {
    return std::unexpected(HalvernError::message_too_large(M::kMaxLength, length));
  }
  buf.reserve_more(1 + length);
  buf.put_u8(M::kType);
  buf.put_i32(static_cast<int32_t>(length));
  message.encode_body(buf);
  return {};
}

// Counts on the wire are 16-bit: a longer list cannot be framed.
inline Result<void> check_count16(size_t count, size_t width) {
  if (count > std::numeric_limits<uint16_t>::max()) {
    return std::unexpected(HalvernError::invalid_element_count(
        count, count * width, std::numeric_limits<uint16_t>::max() * width));
  }
  return {};
}

}  // namespace halvern::messages
