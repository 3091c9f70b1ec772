// The frontend decoder: framing in the three read modes, then the body of
// the message kind.
#include "halvern/messages/frontend.h"

#include <array>

namespace halvern::messages {
namespace {

using Decoded = Result<std::optional<HalvernFrontendMessage>>;

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

template <typename M>
Decoded lift(Result<M> body) {
  if (!body) return std::unexpected(std::move(body.error()));
  return HalvernFrontendMessage{std::move(*body)};
}

Decoded decode_negotiation(ReadBuffer& buf) {
  if (buf.size() < 8) return std::nullopt;
  // The length word is not examined: only the request code tells.
  const auto code = static_cast<int32_t>(be32(buf.data() + 4));
  using Which = startup::NegotiationRequest::Which;
  Which which = Which::None;
  if (code == startup::kSslRequestCode) which = Which::Ssl;
  if (code == startup::kGssEncRequestCode) which = Which::GssEnc;
  if (which != Which::None) buf.consume(8);
  return HalvernFrontendMessage{startup::NegotiationRequest{which}};
}

Decoded decode_startup(ReadBuffer& buf, const DecodeContext& ctx) {
  if (buf.size() < 8) return std::nullopt;
  const auto code = static_cast<int32_t>(be32(buf.data() + 4));
  const size_t length = be32(buf.data());  // unsigned: a negative length is too large
  if (length > kSmallMessageLimit) {
    return std::unexpected(HalvernError::message_too_large(kSmallMessageLimit, length));
  }
  if (buf.size() < length) return std::nullopt;
  // Short packets are refused by the body decoders; take the 8 bytes
  // already looked at so that the buffer still moves on.
  const size_t take = std::max<size_t>(length, 8);
  buf.consume(4);
  codec::BodyReader reader(buf.split_to(take - 4));
  if (code == startup::kCancelRequestCode) {
    return lift(cancel::CancelRequest::decode_body(reader, length, ctx));
  }
  return lift(startup::Startup::decode_body(reader, length, ctx));
}

// Tagged kinds by type byte: the limit and the body decoder.
struct TaggedKind {
  size_t limit = 0;
  Decoded (*decode)(codec::BodyReader&, const DecodeContext&) = nullptr;
};

template <typename M>
Decoded decode_as(codec::BodyReader& reader, const DecodeContext& ctx) {
  return lift(M::decode_body(reader, ctx));
}

template <typename M>
constexpr void add(std::array<TaggedKind, 256>& table) {
  table[M::kType] = {M::kMaxLength, &decode_as<M>};
}

constexpr std::array<TaggedKind, 256> make_tagged_table() {
  std::array<TaggedKind, 256> t{};
  add<simplequery::Query>(t);
  add<extendedquery::Parse>(t);
  add<extendedquery::Bind>(t);
  add<extendedquery::Execute>(t);
  add<extendedquery::Describe>(t);
  add<extendedquery::Close>(t);
  add<extendedquery::Flush>(t);
  add<extendedquery::Sync>(t);
  add<terminate::Terminate>(t);
  add<copy::CopyData>(t);
  add<copy::CopyDone>(t);
  add<copy::CopyFail>(t);
  add<startup::PasswordMessageFamily>(t);
  return t;
}

constexpr std::array<TaggedKind, 256> kTagged = make_tagged_table();

Decoded decode_tagged(ReadBuffer& buf, const DecodeContext& ctx) {
  if (buf.size() <= 1) return std::nullopt;
  const uint8_t type = buf.data()[0];
  const TaggedKind& kind = kTagged[type];
  if (kind.decode == nullptr) return std::unexpected(HalvernError::invalid_message_type(type));
  if (buf.size() < 5) return std::nullopt;
  const size_t length = be32(buf.data() + 1);  // unsigned: a negative length is too large
  if (length > kind.limit) {
    return std::unexpected(HalvernError::message_too_large(kind.limit, length));
  }
  // The length word counts itself; a smaller value frames nothing.
  if (length < 4) return std::unexpected(HalvernError::invalid_element_count(1, 4, length));
  if (buf.size() - 1 < length) return std::nullopt;
  buf.consume(5);
  // Bytes inside the declared length that the body does not read are
  // skipped with it: the next message starts where this one said it ends.
  codec::BodyReader reader(buf.split_to(length - 4));
  return kind.decode(reader, ctx);
}

}  // namespace

Decoded HalvernFrontendMessage::decode(ReadBuffer& buf, const DecodeContext& ctx) {
  if (ctx.negotiating) return decode_negotiation(buf);
  if (ctx.awaiting_startup) return decode_startup(buf, ctx);
  return decode_tagged(buf, ctx);
}

}  // namespace halvern::messages
