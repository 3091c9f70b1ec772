/*
 * Checks the exact bytes that backend messages turn into, and the errors given when a message may
 * not be sent. Most tests are tables: each row holds a ready message and its expected outcome, and
 * a loop passes it through one of two helpers, encode for rows that must succeed and encode_error
 * for rows that must fail. Successful output is taken apart by a separate reader instead of the
 * library's own decoder, so a mistake shared by both directions cannot hide. The last test covers
 * the text of command tags and their path into a CommandComplete message.
 */
#include "halvern/messages/backend.h"

#include <gtest/gtest.h>

#include <functional>

#include "halvern/api/results.h"
#include "wire_bytes.h"

namespace halvern::messages {
namespace {

using halvern::testing::Framed;
using halvern::testing::unframe;
using halvern::testing::WireReader;
using namespace std::string_literals;

std::string encode(HalvernBackendMessage message) {
  WriteBuffer buf;
  auto ok = message.encode(buf);
  // The error is touched only when the expectation fails, since the streamed part is not evaluated
  // otherwise.
  EXPECT_TRUE(ok.has_value()) << ok.error().text();
  return std::string(buf.view());
}

// What a failed encoding reports; the buffer must be left as it was.
std::string encode_error(HalvernBackendMessage message) {
  WriteBuffer buf;
  // Earlier content makes a partial write visible: both leftover bytes and a buffer cleared too
  // far would differ from "keep". An encoding that succeeds by mistake fails the comparison too
  // and returns "<no error>".
  buf.put_bytes("keep");
  auto ok = message.encode(buf);
  EXPECT_EQ(buf.view(), "keep");
  return ok ? "<no error>" : ok.error().text();
}

// Every backend kind, encoded, then read back by the test's own framing
// decoder: the type byte, a length word that matches the bytes exactly, and
// the body field by field with nothing left over.
TEST(BackendEncode, EveryKindRoundTrips) {
  struct Case {
    const char* name;
    HalvernBackendMessage message;
    char type;
    // Reads the body alone; the loop at the end deals with the type byte and the framing, and then
    // requires that nothing is left.
    std::function<void(WireReader&)> check;
  };
  // Reading nothing is a real check here, because the loop then finds any body byte as a leftover.
  auto empty = [](WireReader&) {};
  data::FieldDescription col;
  // The s suffix matters: without it the text would end at the NUL and the name would be just "a".
  col.name = "a\0b"s;  // column names are written whole
  col.table_id = 16384;
  col.column_id = 2;
  col.type_id = 23;
  col.type_size = 4;
  col.type_modifier = -1;
  col.format_code = 1;
  // The table, column, modifier and format fields are left unset on purpose, so the row also pins
  // their defaults: 0, 0, -1 and 0.
  data::FieldDescription latin;
  latin.name = "caf\xC3\xA9";
  latin.client_encoded_name = "caf\xE9";
  latin.type_id = 25;
  latin.type_size = -1;

  const Case cases[] = {
      {"Authentication Ok", {startup::Authentication::ok()}, 'R',
       [](WireReader& r) { EXPECT_EQ(r.i32(), 0); }},
      {"Authentication SASL", {startup::Authentication::sasl({"SCRAM-SHA-256", "X"})}, 'R',
       [](WireReader& r) {
         EXPECT_EQ(r.i32(), 10);
         EXPECT_EQ(r.cstring(), "SCRAM-SHA-256");
         EXPECT_EQ(r.cstring(), "X");
         EXPECT_EQ(r.u8(), 0);
       }},
      {"Authentication MD5", {startup::Authentication::md5_password("salt")}, 'R',
       [](WireReader& r) {
         EXPECT_EQ(r.i32(), 5);
         // The salt is four raw bytes with no terminator.
         EXPECT_EQ(r.bytes(4), "salt");
       }},
      {"Authentication SASLContinue",
       {startup::Authentication::sasl_continue("r=abc,s=xyz,i=4096")}, 'R',
       [](WireReader& r) {
         EXPECT_EQ(r.i32(), 11);
         // SASL data carries neither a NUL nor a length of its own; its 18 bytes run to the end of
         // the frame.
         EXPECT_EQ(r.bytes(18), "r=abc,s=xyz,i=4096");
       }},
      {"Authentication SASLFinal", {startup::Authentication::sasl_final("v=proof")}, 'R',
       [](WireReader& r) {
         EXPECT_EQ(r.i32(), 12);
         EXPECT_EQ(r.bytes(7), "v=proof");
       }},
      {"ParameterStatus", {startup::ParameterStatus{"TimeZone", "UTC"}}, 'S',
       [](WireReader& r) {
         EXPECT_EQ(r.cstring(), "TimeZone");
         EXPECT_EQ(r.cstring(), "UTC");
       }},
      {"BackendKeyData integer", {startup::BackendKeyData{7, startup::SecretKey(-2)}}, 'K',
       [](WireReader& r) {
         EXPECT_EQ(r.i32(), 7);
         EXPECT_EQ(r.i32(), -2);
       }},
      {"BackendKeyData bytes",
       {startup::BackendKeyData{100000, startup::SecretKey(Bytes::copy_from(std::string(32, 'k')))}},
       'K',
       [](WireReader& r) {
         EXPECT_EQ(r.i32(), 100000);
         EXPECT_EQ(r.bytes(32), std::string(32, 'k'));
       }},
      {"NegotiateProtocolVersion", {startup::NegotiateProtocolVersion{196610, {"_pq_.x"}}}, 'v',
       [](WireReader& r) {
         // 196610 is 3 * 65536 + 2, version 3.2 with the major number in the upper half.
         EXPECT_EQ(r.i32(), 196610);
         EXPECT_EQ(r.i32(), 1);
         EXPECT_EQ(r.cstring(), "_pq_.x");
       }},
      {"ParseComplete", {extendedquery::ParseComplete{}}, '1', empty},
      {"CloseComplete", {extendedquery::CloseComplete{}}, '3', empty},
      {"BindComplete", {extendedquery::BindComplete{}}, '2', empty},
      {"PortalSuspended", {extendedquery::PortalSuspended{}}, 's', empty},
      {"CommandComplete", {response::CommandComplete{"INSERT 0 3"}}, 'C',
       [](WireReader& r) { EXPECT_EQ(r.cstring(), "INSERT 0 3"); }},
      {"EmptyQueryResponse", {response::EmptyQueryResponse{}}, 'I', empty},
      {"ReadyForQuery", {response::ReadyForQuery{'T'}}, 'Z',
       [](WireReader& r) { EXPECT_EQ(r.u8(), 'T'); }},
      {"ErrorResponse", {response::ErrorResponse(error::ErrorInfo("ERROR", "42601", "bad"))}, 'E',
       [](WireReader& r) {
         // The severity goes out twice, under S and under V, followed by the code and the message.
         // The order is checked along with the content.
         for (auto [type, text] : {std::pair{'S', "ERROR"}, {'V', "ERROR"}, {'C', "42601"},
                                   {'M', "bad"}}) {
           EXPECT_EQ(r.u8(), type);
           EXPECT_EQ(r.cstring(), text);
         }
         EXPECT_EQ(r.u8(), 0);
       }},
      {"NoticeResponse", {response::NoticeResponse({{'S', "NOTICE"}, {'M', "a\0b"s}})}, 'N',
       [](WireReader& r) {
         EXPECT_EQ(r.u8(), 'S');
         EXPECT_EQ(r.cstring(), "NOTICE");
         EXPECT_EQ(r.u8(), 'M');
         EXPECT_EQ(r.cstring(), "a");  // cut at the NUL
         EXPECT_EQ(r.u8(), 0);
       }},
      {"NotificationResponse", {response::NotificationResponse{42, "chan", "hello"}}, 'A',
       [](WireReader& r) {
         EXPECT_EQ(r.i32(), 42);
         EXPECT_EQ(r.cstring(), "chan");
         EXPECT_EQ(r.cstring(), "hello");
       }},
      {"ParameterDescription", {extendedquery::ParameterDescription{{23, 4294967295u}}}, 't',
       [](WireReader& r) {
         EXPECT_EQ(r.i16(), 2);
         EXPECT_EQ(r.i32(), 23);
         // The largest unsigned type id has all 32 bits set, which the signed read shows as -1.
         EXPECT_EQ(r.i32(), -1);
       }},
      {"RowDescription", {data::RowDescription{{col, latin}}}, 'T',
       [](WireReader& r) {
         EXPECT_EQ(r.i16(), 2);
         // Read by count, since a C string read would stop at the NUL inside the name. The
         // terminator follows as a separate byte.
         EXPECT_EQ(r.bytes(3), "a\0b"s);
         EXPECT_EQ(r.u8(), 0);
         EXPECT_EQ(r.i32(), 16384);
         EXPECT_EQ(r.i16(), 2);
         EXPECT_EQ(r.i32(), 23);
         EXPECT_EQ(r.i16(), 4);
         EXPECT_EQ(r.i32(), -1);
         EXPECT_EQ(r.i16(), 1);
         EXPECT_EQ(r.cstring(), "caf\xE9");  // the client-encoded name wins
         EXPECT_EQ(r.i32(), 0);
         EXPECT_EQ(r.i16(), 0);
         EXPECT_EQ(r.i32(), 25);
         EXPECT_EQ(r.i16(), -1);
         EXPECT_EQ(r.i32(), -1);
         EXPECT_EQ(r.i16(), 0);
       }},
      {"DataRow", {data::DataRow{2, "\0\0\0\x02hi\xFF\xFF\xFF\xFF"s}}, 'D',
       [](WireReader& r) {
         // The row's data is already in wire form, so encoding just puts the column count in
         // front. Each value has its length first, and a length of -1 with no bytes after it
         // stands for NULL.
         EXPECT_EQ(r.i16(), 2);
         EXPECT_EQ(r.i32(), 2);
         EXPECT_EQ(r.bytes(2), "hi");
         EXPECT_EQ(r.i32(), -1);
       }},
      {"NoData", {extendedquery::NoData{}}, 'n', empty},
      {"CopyData", {copy::CopyData{Bytes::copy_from("1\tx\n"s)}}, 'd',
       [](WireReader& r) { EXPECT_EQ(r.bytes(4), "1\tx\n"); }},
      {"CopyFail", {copy::CopyFail{"aborted"}}, 'f',
       [](WireReader& r) { EXPECT_EQ(r.cstring(), "aborted"); }},
      {"CopyDone", {copy::CopyDone{}}, 'c', empty},
      {"CopyInResponse", {copy::CopyInResponse{0, {0, 0}}}, 'G',
       [](WireReader& r) {
         // The overall format comes first, then the column count and one format code per column.
         EXPECT_EQ(r.u8(), 0);
         EXPECT_EQ(r.i16(), 2);
         EXPECT_EQ(r.i16(), 0);
         EXPECT_EQ(r.i16(), 0);
       }},
      {"CopyOutResponse", {copy::CopyOutResponse{1, {1}}}, 'H',
       [](WireReader& r) {
         EXPECT_EQ(r.u8(), 1);
         EXPECT_EQ(r.i16(), 1);
         EXPECT_EQ(r.i16(), 1);
       }},
      {"CopyBothResponse", {copy::CopyBothResponse{0, {}}}, 'W',
       [](WireReader& r) {
         EXPECT_EQ(r.u8(), 0);
         // Without columns the zero count is still written.
         EXPECT_EQ(r.i16(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode(c.message);
    // An exception while taking the bytes apart fails this row alone, and the remaining rows still
    // run.
    try {
      Framed f = unframe(bytes);
      EXPECT_EQ(f.type, c.type);
      WireReader body(f.body);
      c.check(body);
      EXPECT_TRUE(body.done()) << body.remaining() << " bytes left over";
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// These answers go out bare, without a type byte or length word. Refusal is N for both, while
// acceptance differs: S for SSL, G for GSS.
TEST(BackendEncode, NegotiationAnswersAreOneByte) {
  EXPECT_EQ(encode({startup::SslResponse{false}}), "N");
  EXPECT_EQ(encode({startup::SslResponse{true}}), "S");
  EXPECT_EQ(encode({startup::GssEncResponse{false}}), "N");
  EXPECT_EQ(encode({startup::GssEncResponse{true}}), "G");
}

TEST(BackendEncode, Lengths) {
  struct Case {
    const char* name;
    HalvernBackendMessage message;
    // Counts everything sent: one type byte, the four-byte length word and the body. The 32-byte
    // key row is 1 + 4 + 4 + 32 = 41.
    size_t wire_size;
  };
  // The long rows sit at the edge of what is accepted. The length word leaves out the type byte,
  // so 29995 letters, a NUL and the word itself give exactly 30000, and 30001 bytes on the wire.
  // Columns take two bytes each, so 14996 of them reach 29999 and one more would jump to 30001.
  const Case cases[] = {
      {"ReadyForQuery", {response::ReadyForQuery{'I'}}, 6},
      {"BackendKeyData with a 32-byte key",
       {startup::BackendKeyData{1, startup::SecretKey(Bytes::copy_from(std::string(32, 'k')))}},
       41},
      {"SASL with SCRAM-SHA-256", {startup::Authentication::sasl({"SCRAM-SHA-256"})}, 24},
      {"field text with a NUL counts to the NUL",
       {response::ErrorResponse({{'M', "a\0b"s}})},
       1 + 4 + 1 + 2 + 1},
      {"CommandComplete of 29995 bytes",
       {response::CommandComplete{std::string(29995, 't')}},
       30001},
      {"CopyOutResponse with 14996 columns",
       {copy::CopyOutResponse{0, std::vector<int16_t>(14996, 0)}},
       30000},
      {"CopyFail of 9995 bytes", {copy::CopyFail{std::string(9995, 'f')}}, 10001},
      {"ErrorResponse without fields", {response::ErrorResponse()}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode(c.message);
    EXPECT_EQ(bytes.size(), c.wire_size);
  }
}

// Each long row goes just past a limit, apart from the ParameterStatus one. The reported size is
// the length word, so 9996 letters, a NUL and four bytes give 10001. The key rows lie one byte
// outside either end of the range. The 65536 types fail on their count, one more than 16 bits can
// hold: 65535 * 4 is the 262140 in the text.
TEST(BackendEncode, OverTheLimitWritesNothing) {
  struct Case {
    const char* name;
    HalvernBackendMessage message;
    std::string error;
  };
  const Case cases[] = {
      {"CommandComplete of 29996 bytes",
       {response::CommandComplete{std::string(29996, 't')}},
       "Invalid message length, expected max 30000, actual: 30001"},
      {"CopyOutResponse with 14997 columns",
       {copy::CopyOutResponse{0, std::vector<int16_t>(14997, 0)}},
       "Invalid message length, expected max 30000, actual: 30001"},
      {"CopyFail of 9996 bytes",
       {copy::CopyFail{std::string(9996, 'f')}},
       "Invalid message length, expected max 10000, actual: 10001"},
      {"ParameterStatus over 30000",
       {startup::ParameterStatus{std::string(30000, 'n'), ""}},
       "Invalid message length, expected max 30000, actual: 30006"},
      {"BackendKeyData with a 3-byte key",
       {startup::BackendKeyData{1, startup::SecretKey(Bytes::copy_from("abc"s))}},
       "Secret key length must be in [4, 256]"},
      {"BackendKeyData with a 257-byte key",
       {startup::BackendKeyData{1, startup::SecretKey(Bytes::copy_from(std::string(257, 'k')))}},
       "Secret key length must be in [4, 256]"},
      {"ParameterDescription of 65536 types",
       {extendedquery::ParameterDescription{std::vector<uint32_t>(65536, 23)}},
       "Invalid element count 65536: 262144 bytes required, 262140 remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_error(c.message), c.error);
  }
}

TEST(CommandTag, Texts) {
  using api::results::Tag;
  EXPECT_EQ(Tag("INSERT").with_oid(0).with_rows(3).text(), "INSERT 0 3");
  EXPECT_EQ(Tag("SELECT").with_rows(5).text(), "SELECT 5");
  EXPECT_EQ(Tag("BEGIN").text(), "BEGIN");
  // An oid without a row count is left out of the text.
  EXPECT_EQ(Tag("INSERT").with_oid(7).text(), "INSERT");
  // The largest unsigned 64-bit count must print in full, without turning negative.
  EXPECT_EQ(Tag("COPY").with_rows(18446744073709551615ull).text(), "COPY 18446744073709551615");
  // A count of zero is still written, unlike a count that was never set. The expected body
  // includes the NUL that ends the tag.
  Framed f = unframe(encode({Tag("DELETE").with_rows(0).into_command_complete()}));
  EXPECT_EQ(f.type, 'C');
  EXPECT_EQ(f.body, "DELETE 0\0"s);
}

}  // namespace
}  // namespace halvern::messages
