/*
 * Compares the exact bytes that DataRowEncoder produces for text and binary columns, and those of
 * a row description built from FieldInfo values. Most cases go through a helper that encodes one
 * value in a one-column schema and hands back the row body, to be matched against big-endian
 * lengths joined with literals. A field is a four-byte length followed by that many bytes, and the
 * length 0xFFFFFFFF with nothing after it marks an absent value. The tests with several columns
 * drive the encoder directly, since it takes its fields in schema order and gives up the row at
 * finish().
 */
#include "halvern/api/results.h"

#include <gtest/gtest.h>

#include "halvern/messages/backend.h"
#include "wire_bytes.h"

namespace halvern::api::results {
namespace {

using halvern::testing::be32;
using halvern::testing::WireReader;
using namespace std::string_literals;
namespace oid = types::oid;

// The columns differ only in type and format: all are named "c" and have no table or column id.
Schema schema_of(std::vector<std::pair<uint32_t, FieldFormat>> columns) {
  auto list = std::make_shared<std::vector<FieldInfo>>();
  for (auto [type, format] : columns) {
    list->emplace_back("c", std::nullopt, std::nullopt, Type::builtin(type), format);
  }
  return list;
}

// The body of a one-column row holding `value`.
template <typename V>
std::string one(uint32_t type, FieldFormat format, const V& value) {
  DataRowEncoder enc(schema_of({{type, format}}));
  auto ok = enc.encode_field(value);
  // EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void. The
  // error text is read only if the check fails, when the result does hold an error.
  EXPECT_TRUE(ok) << ok.error().text();
  auto row = enc.finish();
  EXPECT_EQ(row.column_count, 1);
  return row.values;
}

constexpr auto kText = FieldFormat::Text;
constexpr auto kBinary = FieldFormat::Binary;
using OptI32 = std::optional<int32_t>;
using OptI64 = std::optional<int64_t>;
using OptStr = std::optional<std::string>;
using OptBool = std::optional<bool>;

TEST(DataRowEncoder, AbsentMiddleColumnIsMinusOne) {
  DataRowEncoder enc(schema_of({{oid::kText, kText}, {oid::kInt4, kText}, {oid::kInt4, kBinary}}));
  ASSERT_TRUE(enc.encode_field(OptStr("ab")));
  ASSERT_TRUE(enc.encode_field(OptI32()));
  ASSERT_TRUE(enc.encode_field(OptI32(7)));
  auto row = enc.finish();
  EXPECT_EQ(row.column_count, 3);
  // An absent value still counts as a column but adds no bytes after its length, so the body is 6
  // + 4 + 8 = 18 bytes.
  EXPECT_EQ(row.values, be32(2) + "ab" + "\xFF\xFF\xFF\xFF"s + be32(4) + be32(7));
  // The encoder starts over after finish.
  ASSERT_TRUE(enc.encode_field(OptStr("")));
  // One of three schema columns is filled, and the count follows the fields encoded, not the
  // schema. Empty text has length 0, which keeps it apart from an absent value.
  row = enc.finish();
  EXPECT_EQ(row.column_count, 1);
  EXPECT_EQ(row.values, be32(0));
}

TEST(DataRowEncoder, ScalarsInBothFormats) {
  EXPECT_EQ(one(oid::kText, kText, OptStr("")), be32(0));
  EXPECT_EQ(one(oid::kText, kText, OptStr()), be32(0xFFFFFFFF));
  EXPECT_EQ(one(oid::kInt4, kBinary, OptI32(-1)), be32(4) + be32(0xFFFFFFFF));
  EXPECT_EQ(one(oid::kInt4, kText, OptI32(-1)), be32(2) + "-1");
  EXPECT_EQ(one(oid::kInt8, kBinary, OptI64(-2)), be32(8) + be32(0xFFFFFFFF) + be32(0xFFFFFFFE));
  // The longest int8 text: 19 digits and the sign make 20 bytes.
  EXPECT_EQ(one(oid::kInt8, kText, OptI64(INT64_MIN)), be32(20) + "-9223372036854775808");
  EXPECT_EQ(one(oid::kBool, kText, OptBool(true)), be32(1) + "t");
  // The s suffix keeps the zero byte; a plain literal would end before it.
  EXPECT_EQ(one(oid::kBool, kBinary, OptBool(false)), be32(1) + "\0"s);
  EXPECT_EQ(one(oid::kText, kBinary, OptStr("\xc3\xa9")), be32(2) + "\xc3\xa9");
  const std::vector<uint8_t> abs = {'a', '\\', 0};
  // Hex output is the two characters \x and then two digits a byte, so three bytes become 2 + 6 =
  // 8.
  EXPECT_EQ(one(oid::kBytea, kText, std::span<const uint8_t>(abs)), be32(8) + "\\x615c00");
  EXPECT_EQ(one(oid::kBytea, kBinary, std::span<const uint8_t>(abs)), be32(3) + "a\\\0"s);
  // A RawField carries a binary and a text form, and the column's format picks one. The two binary
  // bytes go out unconverted although the column is an int4.
  RawField raw{Bytes::copy_from("\x01\x02"s), "12"};
  EXPECT_EQ(one(oid::kInt4, kText, raw), be32(2) + "12");
  EXPECT_EQ(one(oid::kInt4, kBinary, raw), be32(2) + "\x01\x02");
}

TEST(DataRowEncoder, ArrayText) {
  EXPECT_EQ(one(oid::kInt4Array, kText, std::vector<OptI32>{1, std::nullopt, 3}),
            be32(10) + "{1,NULL,3}");
  // Empty text and text with a space are quoted, while a bare NULL stands for the absent element.
  EXPECT_EQ(one(oid::kTextArray, kText, std::vector<OptStr>{"a b", "", std::nullopt}),
            be32(15) + R"({"a b","",NULL})");
  // Text that spells null is quoted, or a reader would take it for an absent element.
  EXPECT_EQ(one(oid::kTextArray, kText, std::vector<OptStr>{"null", "x"}),
            be32(10) + R"({"null",x})");
  EXPECT_EQ(one(oid::kBoolArray, kText, std::vector<OptBool>{true, false}), be32(5) + "{t,f}");
  EXPECT_EQ(one(oid::kInt8Array, kText, std::vector<OptI64>{}), be32(2) + "{}");
  // A scalar text in an array column is quoted as an element.
  EXPECT_EQ(one(oid::kTextArray, kText, OptStr("a,b")), be32(5) + "\"a,b\"");
}

TEST(DataRowEncoder, BinaryArrays) {
  // The array body starts with the number of dimensions, a flag for absent elements and the
  // element type, then the length and lower bound of the dimension. The elements follow, each
  // behind its own length. An empty array still writes its one dimension, with length 0.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {one(oid::kInt4Array, kBinary, std::vector<OptI32>{1, std::nullopt, 3}),
       be32(1) + be32(1) + be32(oid::kInt4) + be32(3) + be32(1) + be32(4) + be32(1) +
           be32(0xFFFFFFFF) + be32(4) + be32(3)},
      {one(oid::kTextArray, kBinary, std::vector<OptStr>{"ab"}),
       be32(1) + be32(0) + be32(oid::kText) + be32(1) + be32(1) + be32(2) + "ab"},
      {one(oid::kInt8Array, kBinary, std::vector<OptI64>{}),
       be32(1) + be32(0) + be32(oid::kInt8) + be32(0) + be32(1)},
      {one(oid::kBoolArray, kBinary, std::vector<OptBool>{true}),
       be32(1) + be32(0) + be32(oid::kBool) + be32(1) + be32(1) + be32(1) + "\x01"},
      {one(oid::kInt2Vector, kBinary, std::vector<OptI32>{5}),
       be32(1) + be32(0) + be32(oid::kInt2) + be32(1) + be32(0) + be32(4) + be32(5)},
  };
  for (const Case& c : cases) {
    // Must stop the test here, since substr(4) throws on a shorter string.
    ASSERT_GE(c.got.size(), 4u);
    EXPECT_EQ(c.got.substr(4), c.want);
    EXPECT_EQ(c.got.substr(0, 4), be32(static_cast<uint32_t>(c.want.size())));
  }
}

TEST(DataRowEncoder, UnreadableByteaOutputIsApiError) {
  auto fields = std::make_shared<std::vector<FieldInfo>>();
  fields->emplace_back("b", std::nullopt, std::nullopt, Type::builtin(oid::kBytea), kText);
  auto options = std::make_shared<types::format::FormatOptions>();
  // The options object is a fresh one, because fields built without options share a default. The
  // unknown value is reported when the field is encoded.
  options->bytea_output = "base64";
  (*fields)[0].format_options = options;
  DataRowEncoder enc(fields);
  const uint8_t one_byte[] = {1};
  auto r = enc.encode_field(std::span<const uint8_t>(one_byte));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::ErrorKind::ApiError);
  EXPECT_EQ(r.error().text(), "Invalid option value base64");
}

TEST(DataRowEncoder, OverriddenTypeAndFormat) {
  DataRowEncoder enc(schema_of({{oid::kInt4, kBinary}, {oid::kText, kText}}));
  ASSERT_TRUE(enc.encode_field_with_type_and_format("x y", Type::builtin(oid::kTextArray), kText));
  ASSERT_TRUE(enc.encode_field_with_type_and_format(
      "a.b", Type::custom("ltree", 90000, "public", types::TypeKind::Simple), kBinary));
  auto row = enc.finish();
  EXPECT_EQ(row.column_count, 2);
  // The override wins over the schema, so the int4 column holds a quoted array element. The second
  // length is 4 because a byte 1 precedes the three characters. That byte is a separate literal,
  // as "\x01a" would read the letter as another hex digit.
  EXPECT_EQ(row.values, be32(5) + "\"x y\"" + be32(4) + "\x01" + "a.b");
}

TEST(FieldInfo, DefaultsOnTheWire) {
  std::vector<FieldInfo> fields;
  fields.emplace_back("n", std::nullopt, std::nullopt, Type::builtin(oid::kInt4), kText);
  fields.emplace_back("m", 16384, 2, Type::builtin(oid::kBool), kBinary);
  fields.back().type_size = 1;
  fields.back().client_encoded_name = "\xe9";
  EXPECT_EQ(fields[0].format_options, types::format::FormatOptions::shared_default());
  WriteBuffer buf;
  ASSERT_TRUE(messages::HalvernBackendMessage{into_row_description(fields)}.encode(buf));
  WireReader r(buf.view());
  EXPECT_EQ(r.u8(), 'T');
  r.i32();
  EXPECT_EQ(r.i16(), 2);
  EXPECT_EQ(r.cstring(), "n");
  // Without a table or column id, zeros are sent. The type id, type size, type modifier and format
  // code follow.
  EXPECT_EQ(r.i32(), 0);
  EXPECT_EQ(r.i16(), 0);
  EXPECT_EQ(r.i32(), 23);
  EXPECT_EQ(r.i16(), 0);
  EXPECT_EQ(r.i32(), -1);
  EXPECT_EQ(r.i16(), 0);
  // The client-encoded name replaces "m" on the wire, byte for byte.
  EXPECT_EQ(r.cstring(), "\xe9");
  EXPECT_EQ(r.i32(), 16384);
  EXPECT_EQ(r.i16(), 2);
  EXPECT_EQ(r.i32(), 16);
  EXPECT_EQ(r.i16(), 1);
  EXPECT_EQ(r.i32(), -1);
  EXPECT_EQ(r.i16(), 1);
  EXPECT_TRUE(r.done());
}

}  // namespace
}  // namespace halvern::api::results
