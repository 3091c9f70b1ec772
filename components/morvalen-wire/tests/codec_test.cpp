// Framing of OP_MSG and OP_QUERY bodies, and the reply builders.
#include "morvalen_wire/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen_wire {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::decode_document;
using morvalen_core::encode_document;

// Assembles message bodies byte by byte, so a test can state any framing,
// sound or not.
class Bytes {
 public:
  // Emits the low byte first, as the wire does. Each builder method returns the object itself so
  // that calls can be chained in the order of the bytes.
  Bytes& i32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) s_.push_back(static_cast<char>(u >> (8 * i)));
    return *this;
  }
  Bytes& u8(uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& raw(std::string_view v) {
    s_.append(v);
    return *this;
  }
  // Adds the terminator itself; tests that need an unterminated name use raw instead.
  Bytes& cstr(std::string_view v) {
    s_.append(v);
    s_.push_back('\0');
    return *this;
  }
  Bytes& doc(const BsonDocument& d) { return raw(encode_document(d)); }
  // A kind-1 section whose size field is computed from its contents.
  Bytes& seq(std::string_view id, const std::vector<BsonDocument>& docs) {
    // The documents are encoded first because the size field precedes them. It counts its own 4
    // bytes, the identifier, the NUL and the documents, but not the kind byte written just before
    // it.
    std::string inner;
    for (const auto& d : docs) inner += encode_document(d);
    u8(1).i32(static_cast<int32_t>(4 + id.size() + 1 + inner.size()));
    return cstr(id).raw(inner);
  }
  const std::string& str() const { return s_; }
  // Implicit so that a chain of calls can stand directly where a std::string is wanted, as in the
  // body column of the failure table.
  operator std::string() const { return s_; }  // NOLINT

 private:
  std::string s_;
};

// The encoding takes 4 bytes of length, 10 for `ping` as an int32, 15 for `$db` with its string,
// and a final NUL. The offsets in the expected texts below depend on that total of 30.
const BsonDocument kPing{{"ping", 1}, {"$db", "admin"}};
const std::string kPingBytes = encode_document(kPing);  // 30 bytes

// Turns success into a word of its own, so a body that parses when it should fail shows up as a
// plain text mismatch.
std::string display(const std::expected<ParsedBody, WireError>& r) {
  return r ? std::string("parsed") : r.error().to_string();
}

// One row of the failure table: `what` names the row in a trace, and `expected` is the full error
// text with its prefix.
struct FailCase {
  const char* what;
  int32_t op_code;
  std::string body;
  std::string expected;
};

// Compares whole error texts, so a change in wording, prefix, offsets or the order of checks in
// the parsers breaks a row.
TEST(ParseBody, RejectsBadFramingWithExactTexts) {
  // Signed because it goes into i32, where one row also declares a length one byte greater than
  // this.
  const int32_t ping_len = static_cast<int32_t>(kPingBytes.size());
  // A kind-0 document starts at offset 5, after the flags and the kind byte, so one ping body is
  // 35 bytes long. Declaring 31 would end at 36, just past it. With the checksum flag set the
  // usable end drops to 31, and even the true length of 30 no longer fits. In the OP_QUERY rows
  // the name "a.b" puts the query at 16 and a selector at 16 + 30 = 46.
  const std::vector<FailCase> cases = {
      {"unknown opcode", 2012, Bytes().i32(0).u8(0).doc(kPing),
       "wire protocol error: unsupported op_code 2012"},
      {"negative opcode", -7, "", "wire protocol error: unsupported op_code -7"},
      {"reply opcode as a request", kOpReply, "", "wire protocol error: unsupported op_code 1"},

      // OP_MSG.
      {"body shorter than flags", kOpMsg, std::string(3, '\0'),
       "wire protocol error: OP_MSG body too short for flags"},
      {"flags only", kOpMsg, Bytes().i32(0),
       "wire protocol error: OP_MSG has no kind-0 body section"},
      {"checksum leaves 4 bytes", kOpMsg, Bytes().i32(1).i32(0),
       "wire protocol error: OP_MSG has no kind-0 body section"},
      {"only a sequence", kOpMsg, Bytes().i32(0).seq("documents", {kPing}),
       "wire protocol error: OP_MSG has no kind-0 body section"},
      {"kind-0 truncated before length", kOpMsg, Bytes().i32(0).u8(0).u8(5).u8(0),
       "malformed message body: OP_MSG kind-0 truncated before length"},
      {"kind-0 length 3", kOpMsg, Bytes().i32(0).u8(0).i32(3).u8(0),
       "malformed message body: OP_MSG kind-0: declared BSON length 3 below minimum 5"},
      {"kind-0 negative length", kOpMsg, Bytes().i32(0).u8(0).i32(-1).u8(0),
       "malformed message body: OP_MSG kind-0: declared BSON length -1 below minimum 5"},
      {"kind-0 one byte past the area", kOpMsg,
       Bytes().i32(0).u8(0).i32(ping_len + 1).raw(kPingBytes.substr(4)),
       "malformed message body: OP_MSG kind-0: declared BSON length 31 would read past end "
       "(at=5, end=35)"},
      {"kind-0 reaching into the checksum", kOpMsg, Bytes().i32(1).u8(0).doc(kPing),
       "malformed message body: OP_MSG kind-0: declared BSON length 30 would read past end "
       "(at=5, end=31)"},
      {"two bodies", kOpMsg, Bytes().i32(0).u8(0).doc(kPing).u8(0).doc(kPing),
       "malformed message body: OP_MSG has more than one kind-0 section"},
      {"second body with a bad length reports the length", kOpMsg,
       Bytes().i32(0).u8(0).doc(kPing).u8(0).i32(4).u8(0),
       "malformed message body: OP_MSG kind-0: declared BSON length 4 below minimum 5"},
      {"unknown section kind", kOpMsg, Bytes().i32(0).u8(0).doc(kPing).u8(2).i32(0),
       "wire protocol error: unknown OP_MSG section kind 2"},
      {"trailing byte after the body", kOpMsg, Bytes().i32(0).u8(0).doc(kPing).u8(255),
       "wire protocol error: unknown OP_MSG section kind 255"},
      {"kind-1 truncated before length", kOpMsg, Bytes().i32(0).u8(0).doc(kPing).u8(1).u8(4),
       "malformed message body: OP_MSG kind-1 truncated before length"},
      {"kind-1 size 3", kOpMsg, Bytes().i32(0).u8(0).doc(kPing).u8(1).i32(3).u8(0),
       "malformed message body: OP_MSG kind-1: declared section length 3 invalid"},
      {"kind-1 negative size", kOpMsg, Bytes().i32(0).u8(0).doc(kPing).u8(1).i32(-2).u8(0),
       "malformed message body: OP_MSG kind-1: declared section length -2 invalid"},
      {"kind-1 size past the area", kOpMsg, Bytes().i32(0).u8(0).doc(kPing).u8(1).i32(7).cstr("a"),
       "malformed message body: OP_MSG kind-1: declared section length 7 invalid"},
      {"kind-1 size 4 has no identifier", kOpMsg, Bytes().i32(0).u8(1).i32(4).u8(0).doc(kPing),
       "malformed message body: OP_MSG kind-1: identifier missing null terminator"},
      {"kind-1 NUL only beyond the section", kOpMsg,
       Bytes().i32(0).u8(1).i32(6).raw("ab").u8(0).doc(kPing),
       "malformed message body: OP_MSG kind-1: identifier missing null terminator"},
      {"kind-1 identifier not UTF-8", kOpMsg,
       Bytes().i32(0).u8(0).doc(kPing).u8(1).i32(7).cstr("\xC0\xAF"),
       "malformed message body: OP_MSG kind-1: identifier is not valid UTF-8"},
      {"kind-1 truncated inner length", kOpMsg,
       Bytes().i32(0).u8(0).doc(kPing).u8(1).i32(9).cstr("ab").u8(5).u8(0),
       "malformed message body: OP_MSG kind-1: truncated inner doc length"},
      {"kind-1 inner length 4", kOpMsg,
       Bytes().i32(0).u8(0).doc(kPing).u8(1).i32(12).cstr("ab").i32(4).u8(0),
       "malformed message body: OP_MSG kind-1 inner: declared BSON length 4 below minimum 5"},
      {"kind-1 inner past the section", kOpMsg,
       Bytes().i32(0).u8(0).doc(kPing).u8(1).i32(12).cstr("ab").i32(6).u8(0).u8(0),
       // The section spans body offsets 35..48; the document starts at 43.
       "malformed message body: OP_MSG kind-1 inner: declared BSON length 6 would read past end "
       "(at=43, end=48)"},

      // OP_QUERY.
      {"query body shorter than flags", kOpQuery, std::string(3, '\0'),
       "wire protocol error: OP_QUERY body too short"},
      {"query flags only", kOpQuery, Bytes().i32(0),
       "malformed message body: OP_QUERY: collection name missing null terminator"},
      {"query name without NUL", kOpQuery, Bytes().i32(0).raw("test.$cmd"),
       "malformed message body: OP_QUERY: collection name missing null terminator"},
      {"query name not UTF-8", kOpQuery, Bytes().i32(0).cstr("a\xFF").i32(0).i32(0).doc(kPing),
       "malformed message body: OP_QUERY: collection name is not valid UTF-8"},
      {"query truncated in skip/return", kOpQuery, Bytes().i32(0).cstr("a.b").i32(0).u8(1),
       "malformed message body: OP_QUERY: truncated before skip/return"},
      {"query truncated before document", kOpQuery,
       Bytes().i32(0).cstr("a.b").i32(0).i32(0).u8(1).u8(0).u8(0),
       "malformed message body: OP_QUERY: truncated before query document"},
      {"query length 4", kOpQuery, Bytes().i32(0).cstr("a.b").i32(0).i32(-1).i32(4),
       "malformed message body: OP_QUERY query: declared BSON length 4 below minimum 5"},
      {"query past the body", kOpQuery,
       Bytes().i32(0).cstr("a.b").i32(0).i32(-1).i32(ping_len).raw(kPingBytes.substr(4, 10)),
       "malformed message body: OP_QUERY query: declared BSON length 30 would read past end "
       "(at=16, end=30)"},
      {"selector truncated", kOpQuery,
       Bytes().i32(0).cstr("a.b").i32(0).i32(-1).doc(kPing).u8(5).u8(0).u8(0),
       "malformed message body: OP_QUERY: truncated before field selector"},
      {"selector length 2", kOpQuery, Bytes().i32(0).cstr("a.b").i32(0).i32(-1).doc(kPing).i32(2),
       "malformed message body: OP_QUERY selector: declared BSON length 2 below minimum 5"},
      {"selector past the body", kOpQuery,
       Bytes().i32(0).cstr("a.b").i32(0).i32(-1).doc(kPing).i32(9).u8(0),
       "malformed message body: OP_QUERY selector: declared BSON length 9 would read past end "
       "(at=46, end=51)"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, since the loop reports the same source line for each row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(display(parse_body(c.op_code, c.body)), c.expected);
  }
}

// Checks the kind separately from the text, and that message() gives the text without the prefix
// that to_string() adds.
TEST(ParseBody, FailureKindsFollowTheirPrefix) {
  const std::string flags_only = Bytes().i32(0);
  auto protocol = parse_body(kOpMsg, flags_only);
  ASSERT_FALSE(protocol);
  EXPECT_EQ(protocol.error().kind(), WireError::Kind::kProtocol);
  EXPECT_EQ(protocol.error().message(), "OP_MSG has no kind-0 body section");
  // A declared length of 3 is below the minimum of 5, which is a malformed document and not a
  // protocol fault.
  const std::string short_doc = Bytes().i32(0).u8(0).i32(3).u8(0);
  auto malformed = parse_body(kOpMsg, short_doc);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), WireError::Kind::kMalformed);
}

// The last value sets every bit except the lowest, which would mark a checksum and take 4 bytes
// off the end of the document. Bits the parser gives no meaning to must still come through
// unchanged.
TEST(ParseOpMsg, CarriesEveryFlagBitAndViewsTheBody) {
  for (uint32_t flags :
       {0u, kMoreToCome, kMoreToCome | kExhaustAllowed, 0x80000000u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(flags);
    // Held in a named string because the parsed message points into it; a temporary would be gone
    // before the checks below.
    std::string body = Bytes().i32(static_cast<int32_t>(flags)).u8(0).doc(kPing);
    auto msg = parse_op_msg(body);
    ASSERT_TRUE(msg) << msg.error().to_string();
    EXPECT_EQ(msg->flags, flags);
    // The masks are spelled out here rather than taken from the constants, so a changed constant
    // would be noticed.
    EXPECT_EQ(msg->more_to_come(), (flags & 0x2) != 0);
    EXPECT_EQ(msg->exhaust_allowed(), (flags & 0x10000) != 0);
    EXPECT_FALSE(msg->checksum_present());
    // The body is a view into the buffer, not a copy.
    EXPECT_EQ(msg->body.data(), body.data() + 5);
    // Equal contents show that the view also ends in the right place, not just that it starts
    // there.
    EXPECT_EQ(msg->body, kPingBytes);
    EXPECT_TRUE(msg->sequences.empty());
  }
}

// The same body is accepted with three unrelated checksum values. The message is 39 bytes long, so
// the parse stops at 35 and the last 4 are not taken for another section.
TEST(ParseOpMsg, SkipsTheChecksumWithoutVerifyingIt) {
  for (int32_t checksum : {0, 0x12345678, -1}) {
    std::string body = Bytes().i32(1).u8(0).doc(kPing).i32(checksum);
    auto msg = parse_op_msg(body);
    ASSERT_TRUE(msg) << msg.error().to_string();
    EXPECT_TRUE(msg->checksum_present());
    EXPECT_EQ(msg->body, kPingBytes);
  }
}

// Places sequences on both sides of the body, with an empty identifier, an empty sequence and a
// repeated identifier among them, to show that none of these is refused, reordered or merged.
TEST(ParseOpMsg, KeepsSequencesInSectionOrderAroundTheBody) {
  const BsonDocument cmd{{"update", "c"}, {"$db", "test"}};
  const BsonDocument u1{{"q", BsonDocument{}}, {"u", BsonDocument{{"x", 1}}}};
  const BsonDocument u2{{"q", BsonDocument{{"a", 2}}}, {"u", BsonDocument{}}};
  std::string body = Bytes()
                         .i32(static_cast<int32_t>(kExhaustAllowed))
                         .seq("updates", {u1, u2})  // before the body
                         .u8(0)
                         .doc(cmd)
                         .seq("", {u1})          // empty identifier
                         .seq("documents", {})   // identifier only
                         .seq("updates", {u2});  // a repeated identifier
  auto msg = parse_op_msg(body);
  ASSERT_TRUE(msg) << msg.error().to_string();
  // Finding the command intact shows that the parser stepped over the first sequence by exactly
  // its declared size.
  EXPECT_EQ(*decode_document(msg->body), cmd);
  // Stops the test on a mismatch, because the loop below indexes the sequences by the expected
  // count.
  ASSERT_EQ(msg->sequences.size(), 4u);

  // The expected identifier and documents of one sequence, in the order they should appear.
  struct Want {
    std::string_view id;
    std::vector<BsonDocument> docs;
  };
  // Both "updates" entries are listed, each with its own documents, since a repeated identifier
  // must stay a separate sequence.
  const std::vector<Want> want = {
      {"updates", {u1, u2}}, {"", {u1}}, {"documents", {}}, {"updates", {u2}}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& seq = msg->sequences[i];
    EXPECT_EQ(seq.identifier, want[i].id);
    // Fatal for the same reason as the count above: the inner loop uses this size to index the
    // expected documents.
    ASSERT_EQ(seq.documents.size(), want[i].docs.size());
    for (size_t j = 0; j < seq.documents.size(); ++j) {
      EXPECT_EQ(seq.documents[j], encode_document(want[i].docs[j]));
      // Sequence documents reach their consumers as the bytes received.
      EXPECT_GE(seq.documents[j].data(), body.data());
      // Equality is allowed at the end because the last document of the last section finishes
      // exactly where the buffer does.
      EXPECT_LE(seq.documents[j].data() + seq.documents[j].size(), body.data() + body.size());
    }
  }
}

// Goes through parse_body first, which also covers the choice of parser for the opcode, and then
// calls parse_op_query directly for the shorter bodies.
TEST(ParseOpQuery, ReadsFixedFieldsQueryAndSelector) {
  const BsonDocument selector{{"a", 1}};
  // Skip and return are given different values, one of them negative, so swapped fields or a lost
  // sign would show. The text after the selector must not cause an error.
  std::string body = Bytes()
                         .i32(4)
                         .cstr("test.$cmd")
                         .i32(7)
                         .i32(-1)
                         .doc(kPing)
                         .doc(selector)
                         .raw("trailing bytes are ignored");
  auto parsed = parse_body(kOpQuery, body);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // The pointer refers to storage inside `parsed`, and is null if the body was parsed as the other
  // message type.
  const auto* q = std::get_if<OpQuery>(&*parsed);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->flags, 4);
  EXPECT_EQ(q->full_collection_name, "test.$cmd");
  EXPECT_EQ(q->number_to_skip, 7);
  EXPECT_EQ(q->number_to_return, -1);
  EXPECT_EQ(q->query, kPingBytes);
  // Checked fatally before the optional is dereferenced on the next line.
  ASSERT_TRUE(q->return_fields_selector);
  EXPECT_EQ(*q->return_fields_selector, encode_document(selector));

  // Without a selector, and with names that have no dot or are empty: the
  // namespace is passed through as received.
  for (std::string_view ns : {"admin.$cmd", "foo", "", ".x"}) {
    SCOPED_TRACE(ns);
    // The query's last byte is the body's last byte, which is how the parser tells that no
    // selector follows. The empty name is the shortest case, with the NUL right after the flags.
    std::string plain = Bytes().i32(0).cstr(ns).i32(0).i32(1).doc(kPing);
    auto q2 = parse_op_query(plain);
    ASSERT_TRUE(q2) << q2.error().to_string();
    EXPECT_EQ(q2->full_collection_name, ns);
    EXPECT_EQ(q2->query, kPingBytes);
    EXPECT_FALSE(q2->return_fields_selector);
  }
}

// Covers both rules of validate_bson: a slice of 4 bytes or fewer is too short whatever it
// declares, and a longer one must match its declared length exactly.
TEST(ValidateBson, ChecksSliceAgainstDeclaredLength) {
  // An empty `expected` stands for success.
  struct Case {
    std::string doc;
    std::string expected;
  };
  // The 4-byte row declares 5, yet it is the size check that must answer, because that one comes
  // first. Its explicit count keeps the zero bytes in the string, where a plain literal would stop
  // at the first of them.
  const std::vector<Case> cases = {
      {kPingBytes, ""},
      {std::string("\x05\0\0\0", 4), "malformed message body: L: BSON too short (4 bytes)"},
      {"", "malformed message body: L: BSON too short (0 bytes)"},
      {Bytes().i32(6).u8(0), "malformed message body: L: BSON declared length 6 != slice length 5"},
      {Bytes().i32(-5).u8(0),
       "malformed message body: L: BSON declared length -5 != slice length 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto r = validate_bson(c.doc, "L");
    // Maps success to an empty string, so both outcomes can be compared in one line.
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.expected);
  }
  // The edge of the range: 10 + 5 lands exactly on 15 and is accepted, and one byte more is
  // refused with both offsets in the text.
  EXPECT_TRUE(check_doc_len("OP_QUERY selector", 5, 10, 15));
  EXPECT_EQ(check_doc_len("OP_QUERY selector", 6, 10, 15).error().message(),
            "OP_QUERY selector: declared BSON length 6 would read past end (at=10, end=15)");
}

// Checks the raw bytes as well as the round trip, since a writer and a reader that shared the same
// wrong order would still agree with each other.
TEST(Header, RoundTripsLittleEndianFields) {
  std::string out;
  // Four different bytes in the first field reveal any change of order, and -2 shows that the sign
  // survives.
  append_header(out, MessageHeader{0x01020304, -2, 7, kOpMsg});
  ASSERT_EQ(out.size(), kHeaderSize);
  EXPECT_EQ(out.substr(0, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(out.substr(4, 4), std::string("\xFE\xFF\xFF\xFF", 4));
  // 0x07DD is 2013, the opcode of OP_MSG, with its low byte first.
  EXPECT_EQ(out.substr(12, 4), std::string("\xDD\x07\0\0", 4));
  MessageHeader h = read_header(out);
  EXPECT_EQ(h.message_length, 0x01020304);
  EXPECT_EQ(h.request_id, -2);
  EXPECT_EQ(h.response_to, 7);
  EXPECT_EQ(h.op_code, kOpMsg);
}

// Compares the entire reply with bytes assembled by hand, so a field that is moved, resized or
// left out is caught.
TEST(BuildOpReply, LaysOutHeaderFieldsAndDocuments) {
  const std::string a = encode_document(BsonDocument{{"ok", 1.0}});
  const std::string b = encode_document(BsonDocument{{"x", "y"}});
  const std::string_view docs[] = {a, b};
  // Each argument has a value of its own, so two fields written in each other's place would differ
  // from the expected bytes.
  std::string msg = build_op_reply(/*response_to=*/42, /*request_id=*/3, docs,
                                   /*cursor_id=*/0x0102030405060708, /*starting_from=*/-1,
                                   /*response_flags=*/8);
  // The request id (3) comes before the id being answered (42), the reverse of the argument order.
  // The cursor id is spelled out byte by byte, lowest first, instead of being built with the same
  // halves as the code under test.
  const std::string expected = Bytes()
                                   .i32(static_cast<int32_t>(36 + a.size() + b.size()))
                                   .i32(3)
                                   .i32(42)
                                   .i32(1)
                                   .i32(8)
                                   .raw(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8))
                                   .i32(-1)
                                   .i32(2)
                                   .raw(a)
                                   .raw(b);
  EXPECT_EQ(msg, expected);

  // The server's own call: one document, everything else zero.
  const std::string_view one[] = {a};
  // Relies on the default values of the last three parameters.
  std::string plain = build_op_reply(9, 10, one);
  // After opcode 1 the four zeros are the flags, the two halves of the 64-bit cursor id and the
  // starting position; the final 1 is the document count.
  EXPECT_EQ(plain, Bytes()
                       .i32(36 + static_cast<int32_t>(a.size()))
                       .i32(10)
                       .i32(9)
                       .i32(1)
                       .i32(0)
                       .i32(0)
                       .i32(0)
                       .i32(0)
                       .i32(1)
                       .raw(a)
                       .str());
  // With no documents the reply is just the fixed fields.
  EXPECT_EQ(build_op_reply(1, 2, {}).size(), 36u);
}

// The expected replies are ordinary documents passed through the normal encoder, so the splicing
// code is held to the very bytes that encoding the full reply would give.
TEST(EncodeCursorReply, SplicesTheBatchFirstIntoCursor) {
  const BsonDocument d1{{"_id", 1}, {"v", "a"}};
  const BsonDocument d2{{"_id", 2}, {"nested", BsonDocument{{"k", BsonArray{1, 2}}}}};
  // Encoded ahead of time, because the function under test takes the batch as raw bytes and not as
  // documents.
  const std::vector<std::string> batch = {encode_document(d1), encode_document(d2)};

  // `reply` has a cursor without its batch, `field` names the array to add, and `expected` is the
  // reply with the array in place.
  struct Case {
    const char* what;
    BsonDocument reply;
    std::string_view field;
    std::vector<std::string> docs;
    BsonDocument expected;
  };
  // Has no batch field of its own; the expected documents show the array placed ahead of both of
  // these fields.
  const BsonDocument cursor{{"id", int64_t{5}}, {"ns", "db.c"}};
  // The rows vary the batch size, the array's name and the cursor's position. The last one has no
  // cursor at all and shows that the batch is then dropped while the call still succeeds.
  const std::vector<Case> cases = {
      {"empty nextBatch",
       {{"cursor", cursor}, {"ok", 1.0}},
       "nextBatch",
       {},
       {{"cursor", BsonDocument{{"nextBatch", BsonArray{}}, {"id", int64_t{5}}, {"ns", "db.c"}}},
        {"ok", 1.0}}},
      {"firstBatch with documents",
       {{"cursor", cursor}, {"ok", 1.0}},
       "firstBatch",
       batch,
       {{"cursor",
         BsonDocument{{"firstBatch", BsonArray{d1, d2}}, {"id", int64_t{5}}, {"ns", "db.c"}}},
        {"ok", 1.0}}},
      {"ok before cursor keeps its place",
       {{"ok", 1.0}, {"cursor", cursor}, {"z", 0}},
       "nextBatch",
       {batch[0]},
       {{"ok", 1.0},
        {"cursor", BsonDocument{{"nextBatch", BsonArray{d1}}, {"id", int64_t{5}}, {"ns", "db.c"}}},
        {"z", 0}}},
      {"no cursor element: unchanged, batch unsent",
       {{"ok", 1.0}, {"n", 3}},
       "nextBatch",
       batch,
       {{"ok", 1.0}, {"n", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The explicit span picks the overload for owned strings; the other overload is compared with
    // it after the loop.
    auto bytes = encode_cursor_reply(c.reply, c.field, std::span<const std::string>(c.docs));
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    // The expected document encodes to the exact same bytes, order included.
    EXPECT_EQ(*bytes, encode_document(c.expected));
    // Reads the result back, which shows that the patched lengths are also accepted by the
    // decoder.
    auto decoded = decode_document(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
  }

  // The string_view overload splices the same bytes.
  std::vector<std::string_view> views(batch.begin(), batch.end());
  BsonDocument reply{{"cursor", cursor}, {"ok", 1.0}};
  EXPECT_EQ(*encode_cursor_reply(reply, "firstBatch", std::span<const std::string_view>(views)),
            *encode_cursor_reply(reply, "firstBatch", std::span<const std::string>(batch)));
}

// The two ways a cursor reply can fail: a cursor that is not a document, and a batch entry that
// cannot be read as one.
TEST(EncodeCursorReply, RefusesANonDocumentCursorAndBrokenBatchDocuments) {
  BsonDocument bad_cursor{{"cursor", "not a document"}, {"ok", 1.0}};
  auto r = encode_cursor_reply(bad_cursor, "nextBatch", std::span<const std::string>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "wire protocol error: encode_cursor_reply: reply `cursor` field is not a document");

  // An array holds elements too, but it must be refused just as a string is.
  BsonDocument array_cursor{{"cursor", BsonArray{1}}, {"ok", 1.0}};
  EXPECT_FALSE(encode_cursor_reply(array_cursor, "nextBatch", std::span<const std::string>()));

  // A well-formed cursor, so the failures below can only come from the batch.
  BsonDocument reply{{"cursor", BsonDocument{{"id", int64_t{0}}}}, {"ok", 1.0}};
  // The first document is sound, so the failure arises at the second, when part of the reply has
  // already been written. The second declares 6 bytes and has 6, but its last byte is 01.
  const std::vector<std::string> broken = {
      encode_document(BsonDocument{{"a", 1}}),
      std::string("\x06\0\0\0\0\x01", 6),  // no terminating NUL
  };
  r = encode_cursor_reply(reply, "nextBatch", std::span<const std::string>(broken));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WireError::Kind::kProtocol);
  // Only the prefix is compared, since the rest of the text comes from the BSON reader.
  EXPECT_TRUE(r.error().message().starts_with("encode_cursor_reply: ")) << r.error().message();
  // One entry is shorter than a length prefix; the other declares 7 bytes and holds 6.
  for (std::string bad : {std::string("\x05", 1), std::string("\x07\0\0\0\0\0", 6)}) {
    const std::vector<std::string> one = {bad};
    EXPECT_FALSE(encode_cursor_reply(reply, "nextBatch", std::span<const std::string>(one)));
  }
}

// Reply fields written in one step are the encoder's bytes exactly: every
// scalar kind, its edge values, names and strings with NUL bytes inside,
// and documents whose other kinds go through the encoder, also after
// bytes already in the buffer.
TEST(AppendReplyDocument, WritesTheEncodersBytes) {
  using morvalen_core::BsonBinary;
  using morvalen_core::BsonTimestamp;
  using morvalen_core::BsonValue;
  // The count is needed to keep the part after the NUL; without it the string would end at "a".
  const std::string nul_inside("a\0b", 3);
  // The mix decides which path runs. Rows made up of scalars alone, the empty document included,
  // are written in one step, while a single array, timestamp, binary or nested document sends the
  // whole row through the field-by-field loop.
  const struct {
    const char* what;
    BsonDocument doc;
  } cases[] = {
      {"empty", BsonDocument{}},
      {"a write's reply", BsonDocument{{"n", 1}, {"nModified", 1}, {"ok", 1.0}}},
      {"every scalar kind", BsonDocument{{"d", -0.0},
                                         {"i", int32_t{INT32_MIN}},
                                         {"l", int64_t{INT64_MAX}},
                                         {"t", true},
                                         {"f", false},
                                         {"z", BsonValue()},
                                         {"s", ""},
                                         {"u", "caf\xc3\xa9"}}},
      {"NUL bytes in a name and a string", BsonDocument{{nul_inside, nul_inside}, {"", 2.5}}},
      {"scalars around other kinds",
       BsonDocument{{"ok", 0.0},
                    {"errmsg", "bad"},
                    {"writeErrors", BsonArray{BsonDocument{{"index", 0}, {"code", 11000}}}},
                    {"ts", BsonTimestamp{7, 1}},
                    {"bin", BsonBinary{0, "xy"}},
                    {"code", 2}}},
      {"a nested document last", BsonDocument{{"ok", 1.0}, {"cursor", BsonDocument{{"id", 0}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A non-empty start shows that the length is patched at the document's own offset and that the
    // earlier bytes are left alone.
    std::string out = "prefix";
    append_reply_document(out, c.doc);
    const std::string encoded = encode_document(c.doc);
    EXPECT_EQ(out, "prefix" + encoded);
    // The fields alone, when they are all scalars, are the encoding less
    // its length and final NUL; otherwise nothing is written.
    std::string fields = "prefix";
    if (append_scalar_fields(fields, c.doc)) {
      // Skipping 4 bytes at the front and 1 at the end leaves size - 5 bytes of fields. For the
      // empty document that is 0, and the call still returns true.
      EXPECT_EQ(fields, "prefix" + encoded.substr(4, encoded.size() - 5));
    } else {
      // Pins the rule that append_reply_document's fallback depends on: a refusal must leave the
      // buffer as it was, even when scalars come before the first field of another kind.
      EXPECT_EQ(fields, "prefix");
    }
    // Repeats the comparison one element at a time, so a mismatch can be traced to a single field
    // by its name.
    for (const auto& [name, value] : c.doc) {
      std::string element = "x";
      std::string want = "x";
      const bool scalar = append_scalar_element(element, name, value);
      if (!scalar) {
        // A refused element must leave no trace either, not even its type byte or name.
        EXPECT_EQ(element, "x") << name;
        continue;
      }
      // The general encoder provides the expected bytes, starting from the same one-character
      // string.
      morvalen_core::append_element(want, name, value);
      EXPECT_EQ(element, want) << name;
    }
  }
}

}  // namespace
}  // namespace morvalen_wire
