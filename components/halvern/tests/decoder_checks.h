// What must hold when the frontend decoder meets arbitrary bytes, checked in
// every read mode. Shared by the random-input test and the fuzz target.
//
// The read buffer is made exactly as large as the input, so a read past the
// buffered bytes lands outside the allocation, where AddressSanitizer sees
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "halvern/messages/frontend.h"

namespace halvern::testing {

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Payload bytes a decoded message holds; each must have come from within
// its own frame.
inline size_t payload_size(const messages::HalvernFrontendMessage& m) {
  using namespace messages;
  if (auto* q = m.get<simplequery::Query>()) return q->raw_query.size();
  if (auto* p = m.get<extendedquery::Parse>()) return p->raw_query.size() + 4 * p->type_oids.size();
  if (auto* b = m.get<extendedquery::Bind>()) {
    size_t n = 2 * (b->parameter_format_codes.size() + b->result_format_codes.size()) +
               4 * b->parameters.size();
    for (const auto& v : b->parameters) n += v ? v->size() : 0;
    return n;
  }
  if (auto* d = m.get<copy::CopyData>()) return d->data.size();
  if (auto* p = m.get<startup::PasswordMessageFamily>()) return p->body.size();
  return 0;
}

enum class DecodeMode { Negotiation, Startup30, Startup32, Tagged };
inline constexpr DecodeMode kAllDecodeModes[] = {DecodeMode::Negotiation, DecodeMode::Startup30,
                                                 DecodeMode::Startup32, DecodeMode::Tagged};

inline messages::DecodeContext decode_context(DecodeMode mode) {
  messages::DecodeContext ctx;
  ctx.protocol_version = mode == DecodeMode::Startup30 ? messages::ProtocolVersion::V3_0
                                                       : messages::ProtocolVersion::V3_2;
  ctx.negotiating = mode == DecodeMode::Negotiation;
  ctx.awaiting_startup = mode != DecodeMode::Tagged;
  return ctx;
}

// Decodes `data` in `mode` message after message until the decoder asks for
// more bytes, fails, or (negotiating) leaves a packet for the next phase.
// `fail(text)` is called for each broken rule. Returns the messages decoded.
template <typename Fail>
size_t decode_all(const uint8_t* data, size_t size, DecodeMode mode, Fail&& fail) {
  using namespace messages;
  ReadBuffer buf(size);
  buf.append(std::span<const uint8_t>(data, size));
  const DecodeContext ctx = decode_context(mode);
  size_t decoded = 0;
  while (true) {
    const size_t before = buf.size();
    // The frame as the length word declares it, read before decoding.
    size_t frame = 0;
    if (mode == DecodeMode::Negotiation) {
      frame = 8;
    } else if (mode == DecodeMode::Tagged) {
      frame = before >= 5 ? 1 + size_t{load_be32(buf.data() + 1)} : 0;
    } else {
      frame = before >= 8 ? std::max<size_t>(load_be32(buf.data()), 8) : 0;
    }
    auto result = HalvernFrontendMessage::decode(buf, ctx);
    if (!result) {
      error::ErrorInfo info = std::move(result.error()).into_error_info();
      if (!info.is_fatal()) fail("a decode failure that is not FATAL: " + info.message);
      if (info.code != "08P01") fail("a decode failure outside 08P01: " + info.message);
      return decoded;
    }
    if (!*result) {
      if (buf.size() != before) fail("an incomplete decode consumed bytes");
      return decoded;
    }
    const HalvernFrontendMessage& message = **result;
    const size_t consumed = before - buf.size();
    if (const auto* n = message.get<startup::NegotiationRequest>()) {
      const bool none = n->which == startup::NegotiationRequest::Which::None;
      if (consumed != (none ? 0 : 8)) fail("a negotiation request took the wrong bytes");
      if (none) return decoded;
    } else if (consumed != frame) {
      fail("consumed " + std::to_string(consumed) + " bytes of a " + std::to_string(frame) +
           "-byte frame");
    }
    if (payload_size(message) > consumed) fail("a message holds more bytes than its frame");
    ++decoded;
    if (consumed == 0) {
      fail("a message consumed nothing");
      return decoded;
    }
  }
}

// Every read mode over the same bytes.
template <typename Fail>
size_t decode_all_modes(const uint8_t* data, size_t size, Fail&& fail) {
  size_t decoded = 0;
  for (DecodeMode mode : kAllDecodeModes) decoded += decode_all(data, size, mode, fail);
  return decoded;
}

}  // namespace halvern::testing
