// The codec of the document wire protocol: the message header, parsing of
// OP_MSG and OP_QUERY request bodies, and building of OP_REPLY messages and
// cursor reply documents.
//
// The codec checks framing only (section boundaries, C strings and the
// length prefix of every document); it never reads a document's elements.
// Parsed messages are views into the body buffer they were parsed from,
// which must outlive them. Nothing here does I/O or keeps state, so any
// number of threads may call it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_wire {

// Opcodes. Requests may be OP_MSG or OP_QUERY; the server answers with
// OP_MSG, or OP_REPLY for an OP_QUERY.
inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpMsg = 2013;

// OP_MSG flag bits. Only kChecksumPresent changes how a body is parsed;
// every bit, known or not, is carried through unchanged.
inline constexpr uint32_t kChecksumPresent = 0x1;
inline constexpr uint32_t kMoreToCome = 0x2;
inline constexpr uint32_t kExhaustAllowed = 0x10000;

// The header in front of every message, both directions.
inline constexpr size_t kHeaderSize = 16;
// Bounds on messageLength (header included); a message outside them is a
// connection-level failure, not a parse error.
inline constexpr int32_t kMinMessageLength = 16;
inline constexpr int32_t kMaxMessageLength = 48'000'000;
// Smallest possible BSON document: length prefix plus terminator.
inline constexpr int32_t kMinBsonLength = 5;

struct MessageHeader {
  int32_t message_length = 0;  // whole message, header included
  int32_t request_id = 0;
  int32_t response_to = 0;  // in a reply, the requestID answered
  int32_t op_code = 0;
};

// Reads a header from the first kHeaderSize bytes; `bytes` must hold them.
MessageHeader read_header(std::string_view bytes);
// Appends the 16 header bytes.
void append_header(std::string& out, const MessageHeader& header);

// The codec's error. Displays as a fixed prefix per kind and the text.
class WireError {
 public:
  enum class Kind {
    kProtocol,   // unsupported opcode, fixed fields missing, bad section kind,
                 // no body section, cursor-reply building
    kMalformed,  // framing faults inside sections and documents
  };

  static WireError protocol(std::string message) {
    return WireError(Kind::kProtocol, std::move(message));
  }
  static WireError malformed(std::string message) {
    return WireError(Kind::kMalformed, std::move(message));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "wire protocol error: ..." or "malformed message body: ...".
  std::string to_string() const;

  friend bool operator==(const WireError&, const WireError&) = default;

 private:
  WireError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// One kind-1 section: documents sent beside the body under an identifier.
struct DocumentSequence {
  std::string_view identifier;
  // Each document from its length prefix through its last byte.
  std::vector<std::string_view> documents;
};

// A parsed OP_MSG body.
struct OpMsg {
  uint32_t flags = 0;                       // flagBits as received
  std::string_view body;                    // the kind-0 document
  std::vector<DocumentSequence> sequences;  // in section order

  bool checksum_present() const { return flags & kChecksumPresent; }
  bool more_to_come() const { return flags & kMoreToCome; }
  bool exhaust_allowed() const { return flags & kExhaustAllowed; }
};

// A parsed OP_QUERY body.
struct OpQuery {
  int32_t flags = 0;
  std::string_view full_collection_name;  // "db.collection", valid UTF-8
  int32_t number_to_skip = 0;
  int32_t number_to_return = 0;
  std::string_view query;
  std::optional<std::string_view> return_fields_selector;
};

using ParsedBody = std::variant<OpMsg, OpQuery>;

// Parses the body (the bytes after the header) of a request by opcode.
std::expected<ParsedBody, WireError> parse_body(int32_t op_code, std::string_view body);
std::expected<OpMsg, WireError> parse_op_msg(std::string_view body);
std::expected<OpQuery, WireError> parse_op_query(std::string_view body);

// Checks that a document slice is longer than 4 bytes and that its length
// prefix equals the slice length. `label` names the document in the text.
std::expected<void, WireError> validate_bson(std::string_view document, std::string_view label);
// Checks a declared document length read at offset `at` against the end of
// its enclosing area: at least kMinBsonLength and not past `end`.
std::expected<void, WireError> check_doc_len(std::string_view label, int32_t declared, size_t at,
                                             size_t end);
// Little-endian signed 32 bits at `offset`; the caller checks the bounds.
// In line: every message's header and sections are read with it.
inline int32_t rd_i32(std::string_view bytes, size_t offset) {
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) {
    u = u << 8 | static_cast<unsigned char>(bytes[offset + static_cast<size_t>(i)]);
  }
  return static_cast<int32_t>(u);
}

// A complete OP_REPLY message (header included) carrying `documents`.
std::string build_op_reply(int32_t response_to, int32_t request_id,
                           std::span<const std::string_view> documents, int64_t cursor_id = 0,
                           int32_t starting_from = 0, int32_t response_flags = 0);

// The bytes of `reply` with the already encoded `documents` spliced into its
// `cursor` subdocument as an array named `batch_field`, placed first there.
// The batch documents are copied, never decoded. A reply without `cursor`
// is encoded unchanged.
std::expected<std::string, WireError> encode_cursor_reply(
    const morvalen_core::BsonDocument& reply, std::string_view batch_field,
    std::span<const std::string_view> documents);
std::expected<std::string, WireError> encode_cursor_reply(const morvalen_core::BsonDocument& reply,
                                                          std::string_view batch_field,
                                                          std::span<const std::string> documents);
// Appends what encode_cursor_reply returns to `out`, which then ends in
// unfinished bytes when this fails.
std::expected<void, WireError> append_cursor_reply(std::string& out,
                                                   const morvalen_core::BsonDocument& reply,
                                                   std::string_view batch_field,
                                                   std::span<const std::string> documents);

// Appends the element `name`: `value` as the BSON encoder writes it, in
// one step, when it is a double, string, boolean, null, int32 or int64,
// the kinds of a reply's own fields; false, with `out` unchanged, for any
// other kind.
bool append_scalar_element(std::string& out, std::string_view name,
                           const morvalen_core::BsonValue& value);

// Appends the elements of `doc` (no length, no final NUL) as the BSON
// encoder writes them, in one step, when every value is of a kind
// append_scalar_element writes; false, with `out` unchanged, otherwise.
bool append_scalar_fields(std::string& out, const morvalen_core::BsonDocument& doc);

// Appends `doc` as the BSON encoder writes it, each scalar field in one step.
void append_reply_document(std::string& out, const morvalen_core::BsonDocument& doc);

}  // namespace morvalen_wire
