/*
 * Feeds hand-built bytes to HalvernFrontendMessage::decode() and checks the message, the number of
 * bytes taken from the buffer and the error text. A result is an error, an empty optional when
 * more bytes are needed, or a message. The DecodeContext tells the decoder which phase the
 * connection is in, as the bytes alone do not. Most tests use helpers that start from a fresh
 * ReadBuffer; those about leftover bytes, piecewise arrival and shared storage drive a buffer of
 * their own.
 */
#include "halvern/messages/frontend.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "wire_bytes.h"

namespace halvern::messages {
namespace {

using halvern::testing::be16;
using halvern::testing::be32;
using halvern::testing::cstr;
using halvern::testing::packet;
using halvern::testing::tagged;
using halvern::testing::tagged_with_length;

// Negotiation and Startup packets begin with a length word; Tagged messages put a type byte in
// front of it.
enum class Mode { Negotiation, Startup, Tagged };

// Negotiation sets both flags, Startup only awaiting_startup, and Tagged neither. The version
// matters for CancelRequest, whose key is read differently under 3.0 and 3.2.
DecodeContext context(Mode mode, ProtocolVersion version = ProtocolVersion::V3_2) {
  DecodeContext ctx;
  ctx.protocol_version = version;
  ctx.negotiating = mode == Mode::Negotiation;
  ctx.awaiting_startup = mode != Mode::Tagged;
  return ctx;
}

struct Outcome {
  Result<std::optional<HalvernFrontendMessage>> result;
  size_t consumed;
};

// Decodes once from a fresh buffer. The bytes taken are the drop in the buffer's size, so they are
// known for errors and incomplete input as well as for messages.
Outcome decode(std::string_view bytes, Mode mode, ProtocolVersion version = ProtocolVersion::V3_2) {
  ReadBuffer buf;
  buf.append(bytes);
  auto result = HalvernFrontendMessage::decode(buf, context(mode, version));
  return {std::move(result), bytes.size() - buf.size()};
}

// Decodes one complete message and returns it, failing the test otherwise.
template <typename T>
T decode_one(std::string_view bytes, Mode mode = Mode::Tagged,
             ProtocolVersion version = ProtocolVersion::V3_2) {
  // Problems are recorded with ADD_FAILURE because the ASSERT macros need a function returning
  // void. The caller then gets a default T and carries on, so one bad decode can cause further
  // failures in its checks.
  Outcome out = decode(bytes, mode, version);
  if (!out.result) {
    ADD_FAILURE() << "decode failed: " << out.result.error().text();
    return T{};
  }
  if (!out.result->has_value()) {
    ADD_FAILURE() << "decode reported incomplete";
    return T{};
  }
  // The input must be used up, so callers pass exactly one message with nothing behind it.
  EXPECT_EQ(out.consumed, bytes.size());
  const T* message = (*out.result)->get<T>();
  if (message == nullptr) {
    ADD_FAILURE() << "unexpected kind, index " << (*out.result)->kind.index();
    return T{};
  }
  // Copied out because the pointer leads into the local out. Callers read payload members after
  // the buffer in decode() is gone, so those members must keep their bytes alive themselves.
  return *message;
}

std::string decode_error(std::string_view bytes, Mode mode = Mode::Tagged,
                         ProtocolVersion version = ProtocolVersion::V3_2) {
  Outcome out = decode(bytes, mode, version);
  // An incomplete message also ends up here, since it is not an error.
  if (out.result) return "<no error>";
  return out.result.error().text();
}

// Version 3.0, one name and value, and the closing NUL. With its length word the packet is 4 + 4 +
// 5 + 6 + 1 = 20 bytes, so a 12-byte prefix of it is incomplete.
const std::string kStartupBody = be16(3) + be16(0) + cstr("user") + cstr("alice") + '\0';

// Framing in all three modes: what a buffer gives and how much it takes.
TEST(FrontendDecode, Framing) {
  // Stand for outcomes in the column that otherwise holds a variant index, so they must stay above
  // the number of alternatives.
  constexpr size_t kIncomplete = 1000, kError = 1001;
  struct Case {
    const char* name;
    Mode mode;
    std::string bytes;
    size_t kind_or_outcome;  // variant index, or kIncomplete / kError
    // An incomplete message must take nothing, so that decoding can start again from its first
    // byte when more arrives.
    size_t consumed;
    std::string error_text;
  };
  using K = HalvernFrontendMessage::Kind;
  // Builds a Kind of the wanted type and asks for its index, so the table does not depend on the
  // order of the alternatives.
  auto idx = [](auto tag) { return K(std::in_place_type<decltype(tag)>, decltype(tag){}).index(); };
  const size_t kNegotiation = idx(startup::NegotiationRequest{});
  const size_t kSync = idx(extendedquery::Sync{});
  // The shortest tagged message: a type byte and a length word of 4, which counts itself but not
  // the type byte, so five bytes in all.
  const std::string sync = tagged('S', "");
  // A type is judged only once a second byte is there, and a length as soon as its word is
  // complete, without waiting for the body. Limits differ by type: 10001 is too much for Execute
  // and Sync, but Parse just waits for the rest. Lengths are compared as unsigned, so 0xFFFFFFFF
  // is 4294967295 and too large, not -1. Body bytes a message does not use are still taken: Sync
  // with "xy" takes 1 + 4 + 2 = 7.
  const Case cases[] = {
      {"empty buffer", Mode::Tagged, "", kIncomplete, 0, ""},
      {"one byte of a known type", Mode::Tagged, "Q", kIncomplete, 0, ""},
      {"one byte of an unknown type", Mode::Tagged, "F", kIncomplete, 0, ""},
      {"unknown type with a second byte", Mode::Tagged, std::string("F\0", 2), kError, 0,
       "invalid frontend message type 70"},
      {"type byte 0", Mode::Tagged, std::string("\0\0", 2), kError, 0,
       "invalid frontend message type 0"},
      {"Query with 3 bytes", Mode::Tagged, std::string("Q\0\0", 3), kIncomplete, 0, ""},
      {"Query over its limit before its text", Mode::Tagged,
       tagged_with_length('Q', 1073741823, ""), kError, 0,
       "Invalid message length, expected max 1073741822, actual: 1073741823"},
      {"negative length is too large", Mode::Tagged, tagged_with_length('d', 0xFFFFFFFF, ""),
       kError, 0, "Invalid message length, expected max 1073741822, actual: 4294967295"},
      {"Execute of 10001", Mode::Tagged, tagged_with_length('E', 10001, ""), kError, 0,
       "Invalid message length, expected max 10000, actual: 10001"},
      {"Parse of 10001 waits for its body", Mode::Tagged, tagged_with_length('P', 10001, "x"),
       kIncomplete, 0, ""},
      {"Sync of 10001", Mode::Tagged, tagged_with_length('S', 10001, ""), kError, 0,
       "Invalid message length, expected max 10000, actual: 10001"},
      {"length word below 4", Mode::Tagged, tagged_with_length('S', 3, ""), kError, 0,
       "Invalid element count 1: 4 bytes required, 3 remaining"},
      {"Sync", Mode::Tagged, sync, kSync, 5, ""},
      {"Sync with the next message behind it", Mode::Tagged, sync + sync, kSync, 5, ""},
      {"unread body bytes are skipped", Mode::Tagged, tagged('S', "xy") + sync, kSync, 7, ""},
      {"negotiation with 7 bytes", Mode::Negotiation, std::string(7, '\0'), kIncomplete, 0, ""},
      {"SSLRequest", Mode::Negotiation, be32(8) + be32(80877103), kNegotiation, 8, ""},
      {"GSSENCRequest", Mode::Negotiation, be32(8) + be32(80877104), kNegotiation, 8, ""},
      {"start-up packet while negotiating", Mode::Negotiation, packet(kStartupBody), kNegotiation,
       0, ""},
      {"start-up with 7 bytes", Mode::Startup, std::string(7, '\0'), kIncomplete, 0, ""},
      {"start-up waits for its length", Mode::Startup, packet(kStartupBody).substr(0, 12),
       kIncomplete, 0, ""},
      {"start-up over 10000", Mode::Startup, be32(10001) + be16(3) + be16(0), kError, 0,
       "Invalid message length, expected max 10000, actual: 10001"},
      {"start-up with a negative length", Mode::Startup, be32(0x80000000) + be16(3) + be16(0),
       kError, 0, "Invalid message length, expected max 10000, actual: 2147483648"},
      {"SSLRequest in start-up mode", Mode::Startup, be32(8) + be32(80877103), kError, 8,
       "Invalid startup message"},
      {"start-up of major version 2", Mode::Startup,
       packet(be16(2) + be16(0) + cstr("user") + cstr("a") + '\0'), kError, 16,
       "Invalid startup message"},
      {"start-up with length word 0", Mode::Startup, be32(0) + be16(3) + be16(0), kError, 8,
       "Invalid startup message"},
      {"CancelRequest of 12 bytes", Mode::Startup, packet(be32(80877102) + be32(7)), kError, 12,
       "Invalid CancelRequest message, code mismatch"},
      {"CancelRequest of 272 bytes", Mode::Startup,
       packet(be32(80877102) + be32(7) + std::string(260, 'k')), kError, 272,
       "Secret key length must be in [4, 256]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = decode(c.bytes, c.mode);
    if (c.kind_or_outcome == kError) {
      ASSERT_FALSE(out.result.has_value());
      EXPECT_EQ(out.result.error().text(), c.error_text);
      // Unknown types and oversized lengths leave the buffer as it was, while a start-up packet
      // refused for its contents has already been taken. The 272-byte CancelRequest is 12 bytes of
      // header and a key of 260, over the limit of 256.
      EXPECT_EQ(out.consumed, c.consumed);
      continue;
    }
    ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
    EXPECT_EQ(out.consumed, c.consumed);
    if (c.kind_or_outcome == kIncomplete) {
      EXPECT_FALSE(out.result->has_value());
    } else {
      ASSERT_TRUE(out.result->has_value());
      // A start-up packet met while negotiating gives a NegotiationRequest too but takes 0 bytes,
      // so it is still there to be decoded as a Startup afterwards.
      EXPECT_EQ((*out.result)->kind.index(), c.kind_or_outcome);
    }
  }
}

// Follows decode errors on to what the client is told, for an unknown type and for an oversized
// length.
TEST(FrontendDecode, ProtocolErrorsAreFatal08P01) {
  for (std::string bytes : {std::string("F\0", 2), tagged_with_length('E', 10001, "")}) {
    Outcome out = decode(bytes, Mode::Tagged);
    ASSERT_FALSE(out.result.has_value());
    error::ErrorInfo info = HalvernError(out.result.error()).into_error_info();
    EXPECT_EQ(info.severity, "FATAL");
    EXPECT_EQ(info.code, "08P01");
  }
}

// The second word alone picks the request: 80877103 is SSL and 80877104 is GSS encryption.
TEST(FrontendDecode, NegotiationRequests) {
  using Which = startup::NegotiationRequest::Which;
  EXPECT_EQ(
      decode_one<startup::NegotiationRequest>(be32(8) + be32(80877103), Mode::Negotiation).which,
      Which::Ssl);
  EXPECT_EQ(
      decode_one<startup::NegotiationRequest>(be32(8) + be32(80877104), Mode::Negotiation).which,
      Which::GssEnc);
  // The length word is not looked at while negotiating.
  EXPECT_EQ(
      decode_one<startup::NegotiationRequest>(be32(999) + be32(80877103), Mode::Negotiation).which,
      Which::Ssl);
}

TEST(FrontendDecode, StartupPacket) {
  // "user" appears twice, and "options" is followed directly by the closing NUL, so it has no
  // value string of its own.
  const std::string body = be16(3) + be16(2) + cstr("user") + cstr("alice") + cstr("database") +
                           cstr("db1") + cstr("user") + cstr("bob") + cstr("options") + '\0';
  auto s = decode_one<startup::Startup>(packet(body), Mode::Startup);
  EXPECT_EQ(s.protocol_major, 3);
  EXPECT_EQ(s.protocol_minor, 2);
  // A name given twice keeps the later value; an absent value is empty.
  const std::map<std::string, std::string> want = {
      {"user", "bob"}, {"database", "db1"}, {"options", ""}};
  EXPECT_EQ(s.parameters, want);

  // Nine bytes is the shortest packet: the version and the closing NUL.
  auto minimal = decode_one<startup::Startup>(packet(be16(3) + be16(0) + '\0'), Mode::Startup);
  EXPECT_TRUE(minimal.parameters.empty());
  // A name without its NUL inside the packet ends the list; the NUL of the
  // next packet is not borrowed.
  ReadBuffer buf;
  // The first packet is 4 + 4 + 4 = 12 bytes and ends in the middle of a name; the second is the
  // 9-byte minimum.
  buf.append(packet(be16(3) + be16(0) + "user") + packet(be16(3) + be16(0) + '\0'));
  auto first = HalvernFrontendMessage::decode(buf, context(Mode::Startup));
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->get<startup::Startup>()->parameters.empty());
  // Only the first packet's 12 bytes were taken; the second one is whole.
  EXPECT_EQ(buf.size(), 9u);
}

TEST(FrontendDecode, CancelRequestKeys) {
  // Four bytes is the shortest key allowed and also the size of an Int32, so the same packet can
  // be decoded under both versions.
  const std::string key4 = "\x01\x02\x03\x04";
  // Under 3.2 the key is the bytes; under 3.0 one big-endian Int32.
  auto v32 = decode_one<cancel::CancelRequest>(packet(be32(80877102) + be32(42) + key4),
                                               Mode::Startup, ProtocolVersion::V3_2);
  EXPECT_EQ(v32.pid, 42);
  EXPECT_FALSE(v32.secret_key.is_integer());
  EXPECT_EQ(v32.secret_key.to_bytes().view(), key4);

  auto v30 = decode_one<cancel::CancelRequest>(packet(be32(80877102) + be32(42) + key4),
                                               Mode::Startup, ProtocolVersion::V3_0);
  EXPECT_TRUE(v30.secret_key.is_integer());
  // The first byte is the most significant: 01 02 03 04 reads as 0x01020304.
  EXPECT_EQ(v30.secret_key, startup::SecretKey(0x01020304));
  // Turning the integer back into bytes must restore the order sent, so that both forms of the key
  // can be compared.
  EXPECT_EQ(v30.secret_key.to_bytes().view(), key4);

  // The longest key allowed; Framing covers one of 260 bytes.
  const std::string key256(256, 'z');
  auto longest =
      decode_one<cancel::CancelRequest>(packet(be32(80877102) + be32(1) + key256), Mode::Startup);
  EXPECT_EQ(longest.secret_key.to_bytes().view(), key256);
}

TEST(FrontendDecode, QueryAndParse) {
  auto q = decode_one<simplequery::Query>(tagged('Q', cstr("SELECT 1")));
  EXPECT_EQ(q.query, "SELECT 1");
  EXPECT_EQ(q.raw_query.view(), "SELECT 1");

  // Invalid UTF-8 is replaced in the text and kept in the raw bytes.
  auto latin = decode_one<simplequery::Query>(tagged('Q', cstr("caf\xE9")));
  // The lone byte E9 becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(latin.query, "caf\xEF\xBF\xBD");
  EXPECT_EQ(latin.raw_query.view(), "caf\xE9");

  // A query without its NUL is the empty text.
  EXPECT_EQ(decode_one<simplequery::Query>(tagged('Q', "SELECT")).query, "");

  // The type list is a 16-bit count followed by that many 32-bit OIDs; an OID of 0 is kept as it
  // is.
  auto p = decode_one<extendedquery::Parse>(
      tagged('P', cstr("s1") + cstr("SELECT $1") + be16(2) + be32(23) + be32(0)));
  EXPECT_EQ(p.name, "s1");
  EXPECT_EQ(p.query, "SELECT $1");
  EXPECT_EQ(p.type_oids, (std::vector<uint32_t>{23, 0}));

  auto unnamed = decode_one<extendedquery::Parse>(tagged('P', cstr("") + cstr("x") + be16(0)));
  // An empty name on the wire becomes nullopt, so unnamed statements are told apart by absence and
  // not by an empty string.
  EXPECT_EQ(unnamed.name, std::nullopt);
  EXPECT_TRUE(unnamed.type_oids.empty());

  // Three OIDs need 12 bytes and one is there. The error gives the need of the whole list with 4
  // bytes remaining, so the count is checked before any element is read.
  EXPECT_EQ(decode_error(tagged('P', cstr("") + cstr("x") + be16(3) + be32(23))),
            "Invalid element count 3: 12 bytes required, 4 remaining");
  // A single field cut short is reported as one element: the count itself needs 2 bytes and has 1.
  EXPECT_EQ(decode_error(tagged('P', cstr("") + cstr("x") + std::string(1, '\0'))),
            "Invalid element count 1: 2 bytes required, 1 remaining");
}

TEST(FrontendDecode, Bind) {
  // In order: portal, statement, two parameter formats, four parameters each led by a 32-bit
  // length, and one result format. The lengths 0xFFFFFFFF and 0xFFFFFFFE have no bytes behind
  // them.
  const std::string body = cstr("p1") + cstr("s1") + be16(2) + be16(0) + be16(1) + be16(4) +
                           be32(2) + "42" + be32(0xFFFFFFFF) + be32(0xFFFFFFFE) + be32(0) +
                           be16(1) + be16(1);
  auto b = decode_one<extendedquery::Bind>(tagged('B', body));
  EXPECT_EQ(b.portal_name, "p1");
  EXPECT_EQ(b.statement_name, "s1");
  // Two formats for four parameters pass through unchanged; the decoder does not compare the two
  // counts.
  EXPECT_EQ(b.parameter_format_codes, (std::vector<int16_t>{0, 1}));
  // Must stop on a wrong size, because the elements are indexed below.
  ASSERT_EQ(b.parameters.size(), 4u);
  EXPECT_EQ(b.parameters[0]->view(), "42");
  EXPECT_EQ(b.parameters[1], std::nullopt);  // -1
  EXPECT_EQ(b.parameters[2], std::nullopt);  // -2 is NULL too
  ASSERT_TRUE(b.parameters[3].has_value());  // length 0 is the empty value
  EXPECT_TRUE(b.parameters[3]->empty());
  EXPECT_EQ(b.result_format_codes, (std::vector<int16_t>{1}));

  auto unnamed = decode_one<extendedquery::Bind>(
      tagged('B', cstr("") + cstr("") + be16(0) + be16(0) + be16(0)));
  EXPECT_EQ(unnamed.portal_name, std::nullopt);
  EXPECT_EQ(unnamed.statement_name, std::nullopt);
}

// Counts are unsigned and checked against the bytes left. Each parameter needs at least its 4-byte
// length word, so 65535 of them need 262140 bytes and are refused before any is read. A value's
// own bytes count as one element, hence "1: 100 bytes required" for a length of 100 with only
// "abc" behind it.
TEST(FrontendDecode, BindCountsBeyondTheBody) {
  const std::string names = cstr("") + cstr("");
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"three result formats with 4 bytes left",
       names + be16(0) + be16(0) + be16(3) + std::string(4, '\0'),
       "Invalid element count 3: 6 bytes required, 4 remaining"},
      {"65535 parameters with 4 bytes left", names + be16(0) + be16(65535) + be32(0),
       "Invalid element count 65535: 262140 bytes required, 4 remaining"},
      {"parameter formats beyond the body", names + be16(5) + be16(0),
       "Invalid element count 5: 10 bytes required, 2 remaining"},
      {"value longer than the body", names + be16(0) + be16(1) + be32(100) + "abc",
       "Invalid element count 1: 100 bytes required, 3 remaining"},
      {"value length cut short", names + be16(0) + be16(1) + std::string(2, '\0'),
       "Invalid element count 1: 4 bytes required, 2 remaining"},
      {"no result format count", names + be16(0) + be16(0),
       "Invalid element count 1: 2 bytes required, 0 remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(tagged('B', c.body)), c.error);
  }
}

TEST(FrontendDecode, DescribeCloseExecute) {
  auto d = decode_one<extendedquery::Describe>(tagged('D', "S" + cstr("stmt")));
  EXPECT_EQ(d.target_type, 'S');
  EXPECT_EQ(d.name, "stmt");
  auto anon = decode_one<extendedquery::Describe>(tagged('D', "P" + cstr("")));
  EXPECT_EQ(anon.name, std::nullopt);
  // Any target byte decodes; the handlers judge it.
  EXPECT_EQ(decode_one<extendedquery::Close>(tagged('C', "Z" + cstr("x"))).target_type, 'Z');
  // Names get the same replacement of invalid UTF-8 as query text.
  auto bad_name = decode_one<extendedquery::Close>(tagged('C', "S" + cstr("a\xFF")));
  EXPECT_EQ(bad_name.name, "a\xEF\xBF\xBD");

  auto e = decode_one<extendedquery::Execute>(tagged('E', cstr("p") + be32(0xFFFFFFFF)));
  EXPECT_EQ(e.name, "p");
  // The row limit is signed and is not range-checked here, so 0xFFFFFFFF arrives as -1.
  EXPECT_EQ(e.max_rows, -1);

  // Describe and Close lack their target byte, and Execute has two of the four bytes of its row
  // limit. Only the presence of an error is checked, not its wording.
  for (std::string bytes :
       {tagged('D', ""), tagged('C', ""), tagged('E', cstr("p") + std::string(2, '\0'))}) {
    EXPECT_NE(decode_error(bytes), "<no error>") << bytes;
  }
}

TEST(FrontendDecode, CopyAndPassword) {
  // The length is given explicitly because the data holds a NUL, which would end a plain C string.
  // Copy data is raw bytes and is neither cut at a NUL nor converted.
  auto data = decode_one<copy::CopyData>(tagged('d', std::string("a\0b", 3)));
  EXPECT_EQ(data.data.view(), std::string("a\0b", 3));
  EXPECT_TRUE(decode_one<copy::CopyData>(tagged('d', "")).data.empty());
  EXPECT_EQ(decode_one<copy::CopyFail>(tagged('f', cstr("boom"))).message, "boom");
  // A missing text reads as empty, as it does for a Query without its NUL.
  EXPECT_EQ(decode_one<copy::CopyFail>(tagged('f', "")).message, "");
  // There are no fields to compare; the checks inside decode_one() are the test.
  decode_one<copy::CopyDone>(tagged('c', ""));
  auto p = decode_one<startup::PasswordMessageFamily>(tagged('p', cstr("secret")));
  // The body is handed over whole, closing NUL included, without being interpreted as one kind of
  // password message.
  EXPECT_EQ(p.body.view(), cstr("secret"));
  EXPECT_EQ(decode_error(tagged_with_length('p', 10001, "")),
            "Invalid message length, expected max 10000, actual: 10001");
  decode_one<terminate::Terminate>(tagged('X', ""));
  decode_one<extendedquery::Flush>(tagged('H', ""));
}

// Messages arrive in pieces: each prefix is incomplete and leaves the buffer
// alone; the whole message then decodes once.
TEST(FrontendDecode, ByteByByte) {
  // The trailing Sync shows that the buffer is lined up for the next message once the Bind has
  // been taken.
  const std::string bind =
      tagged('B', cstr("") + cstr("s") + be16(0) + be16(1) + be32(3) + "abc" + be16(0));
  const std::string stream = bind + tagged('S', "");
  ReadBuffer buf;
  const DecodeContext ctx = context(Mode::Tagged);
  std::vector<size_t> kinds;
  for (char c : stream) {
    buf.append(std::string_view(&c, 1));
    const size_t before = buf.size();
    auto r = HalvernFrontendMessage::decode(buf, ctx);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    if (*r) {
      kinds.push_back((*r)->kind.index());
    } else {
      // An incomplete attempt may not take or drop anything, since the next one reads from the
      // same start.
      EXPECT_EQ(buf.size(), before);
    }
  }
  // One Bind and one Sync: a message decoded twice or too early would change the count.
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_TRUE(buf.empty());
}

// Payloads share the read buffer's storage, and later reads never change
// bytes a payload still holds.
TEST(FrontendDecode, PayloadsSurviveLaterReads) {
  ReadBuffer buf(16);
  buf.append(tagged('d', "first payload"));
  auto r = HalvernFrontendMessage::decode(buf, context(Mode::Tagged));
  ASSERT_TRUE(r && *r);
  // Keeps only the payload, which must go on holding its bytes while the buffer is filled again.
  Bytes payload = (*r)->get<copy::CopyData>()->data;
  // Adds 100 messages of 55 bytes each, 5500 bytes in all, without decoding them.
  for (int i = 0; i < 100; ++i) buf.append(tagged('d', std::string(50, 'x')));
  // Overwrites the space offered for the next read; if it overlapped the payload, the comparison
  // below would find "y" bytes.
  auto span = buf.prepare(4096);
  std::fill(span.begin(), span.end(), 'y');
  EXPECT_EQ(payload.view(), "first payload");
}

}  // namespace
}  // namespace halvern::messages
