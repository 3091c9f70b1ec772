// Backend responses (command completion, readiness, errors, notices,
// notifications) and the row messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvern/error.h"
#include "halvern/messages/message.h"

namespace halvern::messages::response {

struct CommandComplete {
  static constexpr uint8_t kType = 'C';
  static constexpr size_t kMaxLength = kBackendSmallLimit;
  std::string tag;
  size_t body_length() const { return cstring_length(tag); }
  void encode_body(WriteBuffer& buf) const { buf.put_cstring(tag); }
};

struct EmptyQueryResponse {
  static constexpr uint8_t kType = 'I';
  static constexpr size_t kMaxLength = 4;
  size_t body_length() const { return 0; }
  void encode_body(WriteBuffer&) const {}
};

inline constexpr uint8_t kTransactionIdle = 'I';
inline constexpr uint8_t kTransactionInBlock = 'T';
inline constexpr uint8_t kTransactionFailed = 'E';

struct ReadyForQuery {
  static constexpr uint8_t kType = 'Z';
  static constexpr size_t kMaxLength = 5;
  uint8_t status = kTransactionIdle;
  size_t body_length() const { return 1; }
  void encode_body(WriteBuffer& buf) const { buf.put_u8(status); }
};

// ErrorResponse and NoticeResponse: (field type, text) pairs, each text
// written as a C string, then one NUL.
template <uint8_t Type>
struct FieldsMessage {
  static constexpr uint8_t kType = Type;
  static constexpr size_t kMaxLength = kInt32Limit;
  std::vector<std::pair<char, std::string>> fields;

  FieldsMessage() = default;
  explicit FieldsMessage(std::vector<std::pair<char, std::string>> f) : fields(std::move(f)) {}
  explicit FieldsMessage(error::ErrorInfo info) : fields(std::move(info).into_fields()) {}

  size_t body_length() const {
    size_t n = 1;
    for (const auto& [type, text] : fields) n += 1 + cstring_length(text);
    return n;
  }
  void encode_body(WriteBuffer& buf) const {
    for (const auto& [type, text] : fields) {
      buf.put_u8(static_cast<uint8_t>(type));
      buf.put_cstring(text);
    }
    buf.put_u8(0);
  }
};

using ErrorResponse = FieldsMessage<'E'>;
using NoticeResponse = FieldsMessage<'N'>;

struct NotificationResponse {
  static constexpr uint8_t kType = 'A';
  static constexpr size_t kMaxLength = kInt32Limit;
  int32_t pid = 0;
  std::string channel;
  std::string payload;
  size_t body_length() const { return 4 + cstring_length(channel) + cstring_length(payload); }
  void encode_body(WriteBuffer& buf) const {
    buf.put_i32(pid);
    buf.put_cstring(channel);
    buf.put_cstring(payload);
  }
};

}  // namespace halvern::messages::response

namespace halvern::messages::data {

inline constexpr int16_t kFormatText = 0;
inline constexpr int16_t kFormatBinary = 1;

// One column of a RowDescription.
struct FieldDescription {
  std::string name;
  // The name already converted to the client encoding; written instead of
  // the UTF-8 name when present.
  std::optional<std::string> client_encoded_name;
  int32_t table_id = 0;
  int16_t column_id = 0;
  int32_t type_id = 0;
  int16_t type_size = 0;
  int32_t type_modifier = -1;
  int16_t format_code = kFormatText;

  // Column names are written whole, NULs included, then one NUL.
  const std::string& wire_name() const { return client_encoded_name ? *client_encoded_name : name; }
};

struct RowDescription {
  static constexpr uint8_t kType = 'T';
  static constexpr size_t kMaxLength = kInt32Limit;
  std::vector<FieldDescription> fields;

  Result<void> validate() const { return check_count16(fields.size(), 19); }
  size_t body_length() const {
    size_t n = 2;
    for (const auto& f : fields) n += f.wire_name().size() + 1 + 18;
    return n;
  }
  void encode_body(WriteBuffer& buf) const;
};

// The column values arrive encoded one after the other (length word, then
// bytes, or -1 for NULL) and are appended as one block.
struct DataRow {
  static constexpr uint8_t kType = 'D';
  static constexpr size_t kMaxLength = kInt32Limit;
  int16_t column_count = 0;
  std::string values;
  size_t body_length() const { return 2 + values.size(); }
  void encode_body(WriteBuffer& buf) const {
    buf.put_i16(column_count);
    buf.put_bytes(values);
  }
};

}  // namespace halvern::messages::data
