/*
 * Turns raw OP_MSG and OP_QUERY bodies into structured requests and builds the bytes of replies.
 * parse_body picks a parser by opcode; the parser walks the body by offset, and each embedded
 * document goes through frame_document, which checks the declared length before slicing. The
 * documents found in an OP_MSG are views, so the received buffer has to outlive them. BSON replies
 * are appended to a string with a zero in each length slot, which patch_i32 fills once the
 * contents are in place. Scalar fields are written directly, and other kinds go to
 * morvalen_core::append_element. Failures come back as a WireError whose kind is protocol or
 * malformed.
 */
#include "morvalen_wire/codec.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace morvalen_wire {

namespace {

// Labels that name a framed document in error texts.
constexpr std::string_view kMsgBodyLabel = "OP_MSG kind-0";
// Kept apart from the body's label so an error tells a sequence's document from the command
// itself.
constexpr std::string_view kMsgInnerLabel = "OP_MSG kind-1 inner";
constexpr std::string_view kQueryLabel = "OP_QUERY query";
constexpr std::string_view kSelectorLabel = "OP_QUERY selector";

// Reported both when the body is too small to hold a section and when the walk over the sections
// ends without a body.
constexpr std::string_view kNoBodySection = "OP_MSG has no kind-0 body section";
constexpr std::string_view kCursorReplyPrefix = "encode_cursor_reply: ";
// Room for a cursor reply's own fields (ok, the cursor's id and namespace,
// cluster time) beside its batch.
constexpr size_t kReplyFieldsGuess = 256;

// The text is copied into the error, so a caller may pass a string that was formatted as a
// temporary.
std::unexpected<WireError> protocol(std::string_view message) {
  return std::unexpected(WireError::protocol(std::string(message)));
}
std::unexpected<WireError> malformed(std::string_view message) {
  return std::unexpected(WireError::malformed(std::string(message)));
}

// Shifting puts the low byte first whatever the host's byte order. Going through unsigned keeps
// the bit pattern of negative values: -2 is written as FE FF FF FF.
void put_i32(std::string& out, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  char b[4] = {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
               static_cast<char>(u >> 24)};
  out.append(b, 4);
}

// Writing the low half first makes the two 4-byte writes add up to one little-endian 8-byte value.
void put_i64(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  put_i32(out, static_cast<int32_t>(static_cast<uint32_t>(u)));
  put_i32(out, static_cast<int32_t>(static_cast<uint32_t>(u >> 32)));
}

// Overwrites 4 bytes at `at` with a little-endian length.
void patch_i32(std::string& out, size_t at, size_t v) {
  // The slot must already exist, since this overwrites bytes and never grows the string. Only the
  // low 32 bits of the length are kept.
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(u >> (8 * i));
}

// Frames the document whose length prefix sits at `at` within an area ending
// at `end` (the caller knows 4 bytes are there) and returns its bytes.
std::expected<std::string_view, WireError> frame_document(std::string_view bytes,
                                                          std::string_view label, size_t at,
                                                          size_t end) {
  // The value is still untrusted here. check_doc_len refuses negative and tiny lengths first, so
  // the cast to size_t below cannot turn -1 into a huge count, and the slice cannot reach past
  // `end`.
  int32_t declared = rd_i32(bytes, at);
  if (auto ok = check_doc_len(label, declared, at, end); !ok) return std::unexpected(ok.error());
  std::string_view doc = bytes.substr(at, static_cast<size_t>(declared));
  if (auto ok = validate_bson(doc, label); !ok) return std::unexpected(ok.error());
  return doc;
}

// Gives a batch document's read failure the protocol kind and the same prefix as the other cursor
// reply error.
std::unexpected<WireError> cursor_reply_failure(std::string_view reader_text) {
  return protocol(fmt::format("{}{}", kCursorReplyPrefix, reader_text));
}

// Writes the `cursor` element: the batch array first, then every element of
// the reply's own cursor subdocument in its order.
template <typename Doc>
std::expected<void, WireError> append_cursor(std::string& out, std::string_view name,
                                             const morvalen_core::BsonDocument& cursor,
                                             std::string_view batch_field,
                                             std::span<const Doc> documents) {
  // An element is its type byte, its name, a NUL and then its value; here the value is a whole
  // document that begins with its own length.
  out.push_back(static_cast<char>(morvalen_core::BsonType::kDocument));
  out.append(name);
  out.push_back('\0');
  // Remembered as an offset rather than a pointer, because later appends may move the string's
  // storage.
  size_t cursor_start = out.size();
  put_i32(out, 0);

  out.push_back(static_cast<char>(morvalen_core::BsonType::kArray));
  out.append(batch_field);
  out.push_back('\0');
  size_t array_start = out.size();
  put_i32(out, 0);
  // Indexes become the array's keys in decimal. A 64-bit index has at most 20 digits, so the
  // buffer has room for each.
  char key[24];
  for (size_t i = 0; i < documents.size(); ++i) {
    std::string_view doc = documents[i];
    // Each batch document is checked before its bytes are spliced in, since a bad length inside it
    // would throw off whoever reads the elements after it.
    auto raw = morvalen_core::RawDocument::from(doc);
    if (!raw) return cursor_reply_failure(raw.error().message);
    out.push_back(static_cast<char>(morvalen_core::BsonType::kDocument));
    // to_chars writes no terminator, so the key's length comes from the returned end pointer and
    // the NUL is appended separately.
    const auto [key_end, ec] = std::to_chars(key, key + sizeof key, i);
    out.append(key, static_cast<size_t>(key_end - key));
    out.push_back('\0');
    out.append(doc);
  }
  // The terminator goes in before the length is patched because a BSON length counts both its own
  // 4 bytes and the final NUL. An empty batch therefore gets length 4 + 1 = 5.
  out.push_back('\0');
  patch_i32(out, array_start, out.size() - array_start);

  // A false result means nothing was appended, so the loop can start again from the first field
  // without writing any field twice.
  if (!append_scalar_fields(out, cursor)) {
    for (const auto& [field, value] : cursor) {
      if (!append_scalar_element(out, field, value))
        morvalen_core::append_element(out, field, value);
    }
  }
  out.push_back('\0');
  patch_i32(out, cursor_start, out.size() - cursor_start);
  return {};
}

// The reply is written straight from its fields, with the batch's raw
// documents spliced into its cursor, at the end of `out`.
template <typename Doc>
std::expected<void, WireError> append_cursor_reply_impl(std::string& out,
                                                        const morvalen_core::BsonDocument& reply,
                                                        std::string_view batch_field,
                                                        std::span<const Doc> documents) {
  // Beside its own bytes each document needs a type byte, index digits and a NUL. The sum only
  // sizes the reservation; the string still grows if it falls short.
  size_t batch_bytes = 0;
  for (const auto& d : documents) batch_bytes += std::string_view(d).size() + 12;
  out.reserve(out.size() + kReplyFieldsGuess + batch_field.size() + batch_bytes);
  // `out` may already hold other bytes, so the reply's length is measured from here and not from
  // the start of the string.
  const size_t start = out.size();
  put_i32(out, 0);
  for (const auto& [name, value] : reply) {
    // Fields keep the order they have in the reply, and the cursor is expanded where it stands. A
    // reply with no `cursor` field is encoded as it is, and the batch is left out without an
    // error.
    if (name != "cursor") {
      if (!append_scalar_element(out, name, value)) morvalen_core::append_element(out, name, value);
      continue;
    }
    // An array is refused here as well, not just scalars, because the batch has to be placed among
    // named fields.
    if (!value.is_document()) {
      return protocol(fmt::format("{}reply `cursor` field is not a document", kCursorReplyPrefix));
    }
    if (auto ok = append_cursor(out, name, value.as_document(), batch_field, documents); !ok) {
      return std::unexpected(ok.error());
    }
  }
  out.push_back('\0');
  patch_i32(out, start, out.size() - start);
  return {};
}

// Builds into a local string, so a failure hands back only the error and no half-written reply.
template <typename Doc>
std::expected<std::string, WireError> encode_cursor_reply_impl(
    const morvalen_core::BsonDocument& reply, std::string_view batch_field,
    std::span<const Doc> documents) {
  std::string out;
  if (auto ok = append_cursor_reply_impl(out, reply, batch_field, documents); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace

// The kind decides the prefix, and message_ itself holds the text without it.
std::string WireError::to_string() const {
  switch (kind_) {
    case Kind::kProtocol:
      return fmt::format("wire protocol error: {}", message_);
    case Kind::kMalformed:
      return fmt::format("malformed message body: {}", message_);
  }
  return message_;
}

// Reads 16 bytes at fixed offsets and does not check the size itself, so the caller must have a
// full header in hand.
MessageHeader read_header(std::string_view bytes) {
  return MessageHeader{rd_i32(bytes, 0), rd_i32(bytes, 4), rd_i32(bytes, 8), rd_i32(bytes, 12)};
}

// The order of these four writes has to match the offsets that read_header uses.
void append_header(std::string& out, const MessageHeader& header) {
  put_i32(out, header.message_length);
  put_i32(out, header.request_id);
  put_i32(out, header.response_to);
  put_i32(out, header.op_code);
}

// Compares sizes only: the slice must be longer than its 4-byte prefix and exactly as long as it
// declares. The elements inside are not examined.
std::expected<void, WireError> validate_bson(std::string_view document, std::string_view label) {
  if (document.size() <= 4) {
    return malformed(fmt::format("{}: BSON too short ({} bytes)", label, document.size()));
  }
  int32_t declared = rd_i32(document, 0);
  // The sign is tested before the cast, so a negative length is reported as such and is never
  // compared as a large unsigned number.
  if (declared < 0 || static_cast<size_t>(declared) != document.size()) {
    return malformed(fmt::format("{}: BSON declared length {} != slice length {}", label, declared,
                                 document.size()));
  }
  return {};
}

// Checks a length found in the stream before anything is sliced by it. With at=10 and end=15, a
// length of 5 ends exactly at the limit and passes, while 6 would end at 16 and is refused.
std::expected<void, WireError> check_doc_len(std::string_view label, int32_t declared, size_t at,
                                             size_t end) {
  if (declared < kMinBsonLength) {
    return malformed(fmt::format("{}: declared BSON length {} below minimum {}", label, declared,
                                 kMinBsonLength));
  }
  // Neither sum can wrap: `at` lies within a buffer and declared < 2^31.
  if (at + static_cast<size_t>(declared) > end) {
    return malformed(fmt::format("{}: declared BSON length {} would read past end (at={}, end={})",
                                 label, declared, at, end));
  }
  return {};
}

// Sections may come in any order, but exactly one must be a kind-0 body. The first fault met ends
// the parse.
std::expected<OpMsg, WireError> parse_op_msg(std::string_view body) {
  // This guard also keeps `body.size() - 4` below from wrapping when the checksum flag is set.
  if (body.size() < 4) return protocol("OP_MSG body too short for flags");
  OpMsg msg;
  msg.flags = static_cast<uint32_t>(rd_i32(body, 0));
  // The checksum is only stepped over; it is never verified.
  const size_t limit = (msg.flags & kChecksumPresent) ? body.size() - 4 : body.size();
  // Four flag bytes and one kind byte are the least that can hold the start of a section. An
  // 8-byte body with a checksum leaves a limit of 4 and stops here.
  if (limit < 5) return protocol(kNoBodySection);

  bool have_body = false;
  size_t pos = 4;
  // Each accepted section moves `pos` forward by its kind byte and its declared size, so the loop
  // always advances and ends at `limit` at the latest.
  while (pos < limit) {
    const auto kind = static_cast<unsigned char>(body[pos]);
    if (kind == 0) {
      // The kind byte and 4 length bytes must be present, because frame_document reads the length
      // without checking for room.
      if (limit - pos < 5) return malformed("OP_MSG kind-0 truncated before length");
      // Framing comes before the duplicate check, so a second body with a bad
      // length reports the length fault.
      auto doc = frame_document(body, kMsgBodyLabel, pos + 1, limit);
      if (!doc) return std::unexpected(doc.error());
      if (have_body) return malformed("OP_MSG has more than one kind-0 section");
      have_body = true;
      msg.body = *doc;
      pos += 1 + doc->size();
    } else if (kind == 1) {
      if (limit - pos < 5) return malformed("OP_MSG kind-1 truncated before length");
      const int32_t size = rd_i32(body, pos + 1);
      // The section size counts its own 4 bytes but not the kind byte, hence the extra 1 taken
      // from the space that is left. The subtraction cannot wrap, since 5 bytes were just
      // confirmed.
      if (size < 4 || static_cast<size_t>(size) > limit - pos - 1) {
        return malformed(fmt::format("OP_MSG kind-1: declared section length {} invalid", size));
      }
      const size_t section_end = pos + 1 + static_cast<size_t>(size);
      const size_t id_start = pos + 5;
      // The search stops at the section's end, so a NUL in the next section does not count as this
      // identifier's terminator. A size of 4 leaves nothing to search and fails the same way.
      const size_t id_len = body.substr(id_start, section_end - id_start).find('\0');
      if (id_len == std::string_view::npos) {
        return malformed("OP_MSG kind-1: identifier missing null terminator");
      }
      DocumentSequence seq;
      seq.identifier = body.substr(id_start, id_len);
      if (!morvalen_core::is_valid_utf8(seq.identifier)) {
        return malformed("OP_MSG kind-1: identifier is not valid UTF-8");
      }
      size_t at = id_start + id_len + 1;
      // Documents must fill the rest of the section exactly. If the identifier ends the section,
      // the sequence is kept with no documents.
      while (at < section_end) {
        if (section_end - at < 4) return malformed("OP_MSG kind-1: truncated inner doc length");
        // Bounded by section_end rather than `limit`, so a document cannot run on into the section
        // that follows.
        auto doc = frame_document(body, kMsgInnerLabel, at, section_end);
        if (!doc) return std::unexpected(doc.error());
        seq.documents.push_back(*doc);
        at += doc->size();
      }
      // A repeated identifier gets a second entry; sequences are neither merged nor refused here.
      msg.sequences.push_back(std::move(seq));
      pos = section_end;
    } else {
      // Stray bytes after the last section also end up here, because the next one is read as a
      // section kind.
      return protocol(fmt::format("unknown OP_MSG section kind {}", kind));
    }
  }
  if (!have_body) return protocol(kNoBodySection);
  return msg;
}

// The fields are flags, a NUL-terminated name, two 32-bit counts, the query and an optional
// selector. The name's length n shifts all that follow it.
std::expected<OpQuery, WireError> parse_op_query(std::string_view body) {
  if (body.size() < 4) return protocol("OP_QUERY body too short");
  OpQuery q;
  q.flags = rd_i32(body, 0);
  const size_t nul = body.find('\0', 4);
  if (nul == std::string_view::npos) {
    return malformed("OP_QUERY: collection name missing null terminator");
  }
  q.full_collection_name = body.substr(4, nul - 4);
  if (!morvalen_core::is_valid_utf8(q.full_collection_name)) {
    return malformed("OP_QUERY: collection name is not valid UTF-8");
  }
  const size_t n = q.full_collection_name.size();
  // Flags, the name's NUL and the two counts take 4 + 1 + 8 = 13 bytes beside the name; 17 adds
  // the query's length prefix, which frame_document needs. For the name "a.b" the counts sit at 8
  // and 12 and the query at 16.
  if (body.size() < n + 13) return malformed("OP_QUERY: truncated before skip/return");
  if (body.size() < n + 17) return malformed("OP_QUERY: truncated before query document");
  q.number_to_skip = rd_i32(body, n + 5);
  q.number_to_return = rd_i32(body, n + 9);

  auto query = frame_document(body, kQueryLabel, n + 13, body.size());
  if (!query) return std::unexpected(query.error());
  q.query = *query;

  const size_t after = n + 13 + query->size();
  // A query that ends exactly at the end of the body means there is no selector, and the field
  // stays unset.
  if (after < body.size()) {
    if (body.size() - after < 4) return malformed("OP_QUERY: truncated before field selector");
    // Anything after the selector is ignored.
    auto selector = frame_document(body, kSelectorLabel, after, body.size());
    if (!selector) return std::unexpected(selector.error());
    q.return_fields_selector = *selector;
  }
  return q;
}

// Only these two opcodes are accepted as requests. kOpReply falls to the default and is refused
// like an unknown number.
std::expected<ParsedBody, WireError> parse_body(int32_t op_code, std::string_view body) {
  switch (op_code) {
    case kOpMsg: {
      auto msg = parse_op_msg(body);
      if (!msg) return std::unexpected(msg.error());
      return ParsedBody(std::move(*msg));
    }
    case kOpQuery: {
      auto q = parse_op_query(body);
      if (!q) return std::unexpected(q.error());
      return ParsedBody(*q);
    }
    default:
      return protocol(fmt::format("unsupported op_code {}", op_code));
  }
}

// The documents are copied in as given, without validation. Note that response_to comes before
// request_id in the parameters but after it in the header.
std::string build_op_reply(int32_t response_to, int32_t request_id,
                           std::span<const std::string_view> documents, int64_t cursor_id,
                           int32_t starting_from, int32_t response_flags) {
  // 16 header bytes, then flags (4), cursor id (8), starting position (4) and document count (4)
  // make 36.
  size_t total = 36;
  for (auto d : documents) total += d.size();
  std::string out;
  out.reserve(total);
  // The header carries the low 32 bits of the length.
  append_header(out, MessageHeader{static_cast<int32_t>(static_cast<uint32_t>(total)), request_id,
                                   response_to, kOpReply});
  put_i32(out, response_flags);
  put_i64(out, cursor_id);
  put_i32(out, starting_from);
  put_i32(out, static_cast<int32_t>(documents.size()));
  for (auto d : documents) out.append(d);
  return out;
}

std::expected<std::string, WireError> encode_cursor_reply(
    const morvalen_core::BsonDocument& reply, std::string_view batch_field,
    std::span<const std::string_view> documents) {
  return encode_cursor_reply_impl(reply, batch_field, documents);
}

std::expected<std::string, WireError> encode_cursor_reply(const morvalen_core::BsonDocument& reply,
                                                          std::string_view batch_field,
                                                          std::span<const std::string> documents) {
  return encode_cursor_reply_impl(reply, batch_field, documents);
}

// Appends after whatever `out` already holds. On failure the bytes written so far remain, so the
// caller must cut the string back or discard it.
std::expected<void, WireError> append_cursor_reply(std::string& out,
                                                   const morvalen_core::BsonDocument& reply,
                                                   std::string_view batch_field,
                                                   std::span<const std::string> documents) {
  return append_cursor_reply_impl(out, reply, batch_field, documents);
}

namespace {

// The BSON type and value size of a double, string, boolean, null, int32 or
// int64; none for any other kind.
struct ScalarShape {
  morvalen_core::BsonType type;
  // For a string this covers the 4-byte length, the text and its NUL, so an empty string takes 5
  // bytes.
  size_t value_size;
};

// Both the sizing pass and the writing pass rely on this shape, so a kind added here also needs a
// matching case in write_scalar that fills exactly value_size bytes.
[[gnu::always_inline]] inline std::optional<ScalarShape> scalar_shape(
    const morvalen_core::BsonValue& value) {
  using morvalen_core::BsonType;
  if (value.is_double()) return ScalarShape{BsonType::kDouble, 8};
  if (value.is_int32()) return ScalarShape{BsonType::kInt32, 4};
  if (value.is_int64()) return ScalarShape{BsonType::kInt64, 8};
  if (value.is_bool()) return ScalarShape{BsonType::kBoolean, 1};
  if (value.is_null()) return ScalarShape{BsonType::kNull, 0};
  if (value.is_string()) return ScalarShape{BsonType::kString, 4 + value.as_string().size() + 1};
  return std::nullopt;
}

// Writes the element at `p`, which has room for its type byte, name, NUL
// and value, and returns the end. Numbers go in the machine's order, as the
// encoder copies them.
[[gnu::always_inline]] inline char* write_scalar(char* p, std::string_view name,
                                                 const morvalen_core::BsonValue& value,
                                                 ScalarShape shape) {
  using morvalen_core::BsonType;
  *p++ = static_cast<char>(shape.type);
  // Copied by length, so a NUL inside the name is written like any other byte.
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '\0';
  switch (shape.type) {
    case BsonType::kDouble: {
      const double d = value.as_double();
      std::memcpy(p, &d, 8);
      break;
    }
    case BsonType::kInt32: {
      const int32_t i = value.as_int32();
      std::memcpy(p, &i, 4);
      break;
    }
    case BsonType::kInt64: {
      const int64_t i = value.as_int64();
      std::memcpy(p, &i, 8);
      break;
    }
    case BsonType::kBoolean:
      *p = value.as_bool() ? '\1' : '\0';
      break;
    case BsonType::kString: {
      const std::string& text = value.as_string();
      // The stored length counts the closing NUL but not its own 4 bytes: "bad" is stored with
      // length 4.
      const auto length = static_cast<int32_t>(text.size() + 1);
      std::memcpy(p, &length, 4);
      std::memcpy(p + 4, text.data(), text.size());
      p[4 + text.size()] = '\0';
      break;
    }
    // Null ends up here, as it has no value bytes after its name.
    default:
      break;
  }
  return p + shape.value_size;
}

}  // namespace

// Returns false with `out` untouched for other kinds, which lets callers fall back to the general
// encoder for the same field.
bool append_scalar_element(std::string& out, std::string_view name,
                           const morvalen_core::BsonValue& value) {
  const auto shape = scalar_shape(value);
  if (!shape) return false;
  const size_t at = out.size();
  out.resize(at + 1 + name.size() + 1 + shape->value_size);
  // The pointer is taken after the resize, which may have moved the storage.
  write_scalar(out.data() + at, name, value, *shape);
  return true;
}

// All or nothing: the first pass adds up sizes and leaves at the first non-scalar, before `out`
// changes. For n=1, nModified=1, ok=1.0 the sizes are 7 + 15 + 12 = 34 bytes, written after a
// single resize.
bool append_scalar_fields(std::string& out, const morvalen_core::BsonDocument& doc) {
  size_t size = 0;
  for (const auto& [name, value] : doc) {
    const auto shape = scalar_shape(value);
    if (!shape) return false;
    size += 1 + name.size() + 1 + shape->value_size;
  }
  const size_t start = out.size();
  out.resize(start + size);
  char* p = out.data() + start;
  for (const auto& [name, value] : doc) p = write_scalar(p, name, value, *scalar_shape(value));
  return true;
}

// Encodes the whole document after any bytes already in `out`, measuring its length from `start`.
void append_reply_document(std::string& out, const morvalen_core::BsonDocument& doc) {
  const size_t start = out.size();
  out.append(4, '\0');
  // A reply of scalar fields alone, as most are, is sized first and then
  // written in one step.
  if (!append_scalar_fields(out, doc)) {
    // The failed attempt wrote nothing, so every field is still to be written. Scalars take the
    // short path one by one and the rest use the encoder.
    for (const auto& [name, value] : doc) {
      if (!append_scalar_element(out, name, value)) morvalen_core::append_element(out, name, value);
    }
  }
  out.push_back('\0');
  patch_i32(out, start, out.size() - start);
}

}  // namespace morvalen_wire
