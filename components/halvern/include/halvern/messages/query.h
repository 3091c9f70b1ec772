// Simple and extended query messages, both directions, and Terminate.
//
// An absent name (an empty name on the wire) is the unnamed statement or
// portal. Query and Parse keep the raw query bytes beside the text: the text
// is those bytes read as UTF-8, and the query flows decode the bytes again
// in the session's client encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvern/messages/codec.h"
#include "halvern/messages/message.h"

namespace halvern::messages::simplequery {

struct Query {
  static constexpr uint8_t kType = 'Q';
  static constexpr size_t kMaxLength = kLargeMessageLimit;
  std::string query;
  Bytes raw_query;
  static Result<Query> decode_body(codec::BodyReader& reader, const DecodeContext& ctx);
};

}  // namespace halvern::messages::simplequery

namespace halvern::messages::extendedquery {

struct Parse {
  static constexpr uint8_t kType = 'P';
  static constexpr size_t kMaxLength = kLargeMessageLimit;
  std::optional<std::string> name;
  std::string query;
  Bytes raw_query;
  std::vector<uint32_t> type_oids;
  static Result<Parse> decode_body(codec::BodyReader& reader, const DecodeContext& ctx);
};

// Bind reads its values and codes without relating their counts: the Bind
// handler checks them.
struct Bind {
  static constexpr uint8_t kType = 'B';
  static constexpr size_t kMaxLength = kLargeMessageLimit;
  std::optional<std::string> portal_name;
  std::optional<std::string> statement_name;
  std::vector<int16_t> parameter_format_codes;
  std::vector<std::optional<Bytes>> parameters;  // absent is SQL NULL
  std::vector<int16_t> result_format_codes;
  static Result<Bind> decode_body(codec::BodyReader& reader, const DecodeContext& ctx);
};

struct Execute {
  static constexpr uint8_t kType = 'E';
  static constexpr size_t kMaxLength = kSmallMessageLimit;
  std::optional<std::string> name;
  int32_t max_rows = 0;
  static Result<Execute> decode_body(codec::BodyReader& reader, const DecodeContext& ctx);
};

// Any target byte is accepted here; the handlers give 'S' and 'P' meaning.
struct Describe {
  static constexpr uint8_t kType = 'D';
  static constexpr size_t kMaxLength = kSmallMessageLimit;
  uint8_t target_type = 0;
  std::optional<std::string> name;
  static Result<Describe> decode_body(codec::BodyReader& reader, const DecodeContext& ctx);
};

struct Close {
  static constexpr uint8_t kType = 'C';
  static constexpr size_t kMaxLength = kSmallMessageLimit;
  uint8_t target_type = 0;
  std::optional<std::string> name;
  static Result<Close> decode_body(codec::BodyReader& reader, const DecodeContext& ctx);
};

// Messages without a body, in both directions.
template <uint8_t Type, size_t Limit>
struct EmptyMessage {
  static constexpr uint8_t kType = Type;
  static constexpr size_t kMaxLength = Limit;
  static Result<EmptyMessage> decode_body(codec::BodyReader&, const DecodeContext&) {
    return EmptyMessage{};
  }
  size_t body_length() const { return 0; }
  void encode_body(WriteBuffer&) const {}
};

using Flush = EmptyMessage<'H', kSmallMessageLimit>;
using Sync = EmptyMessage<'S', kSmallMessageLimit>;
// Backend: their length word is always 4.
using ParseComplete = EmptyMessage<'1', 4>;
using BindComplete = EmptyMessage<'2', 4>;
using CloseComplete = EmptyMessage<'3', 4>;
using PortalSuspended = EmptyMessage<'s', 4>;
using NoData = EmptyMessage<'n', 4>;

struct ParameterDescription {
  static constexpr uint8_t kType = 't';
  static constexpr size_t kMaxLength = kInt32Limit;
  std::vector<uint32_t> types;
  Result<void> validate() const { return check_count16(types.size(), 4); }
  size_t body_length() const { return 2 + 4 * types.size(); }
  void encode_body(WriteBuffer& buf) const {
    buf.put_u16(static_cast<uint16_t>(types.size()));
    for (uint32_t t : types) buf.put_u32(t);
  }
};

}  // namespace halvern::messages::extendedquery

namespace halvern::messages::terminate {

using Terminate = extendedquery::EmptyMessage<'X', kSmallMessageLimit>;

}  // namespace halvern::messages::terminate
