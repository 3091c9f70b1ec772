// The binary writer against bytes recorded from PostgreSQL 15's send
// functions (data/wire_binary.inc, re-checked by oracle_wire_binary.py), and
// the stored-value cases no SQL text produces.
#include "morvalen_pgserver/value_binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/registry.h"
#include "wire_format_support.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;
using morvalen_core::Decimal128;
using testing::binary_field;
using testing::hex;
using testing::hex_or_text;

constexpr std::string_view kTable =
#include "../data/wire_binary.inc"
    ;

struct OracleRow {
  std::string type, text, expected;
};

std::vector<OracleRow> oracle_rows() {
  std::vector<OracleRow> out;
  size_t pos = 0;
  while (pos < kTable.size()) {
    size_t end = kTable.find('\n', pos);
    if (end == std::string_view::npos) end = kTable.size();
    std::string_view line = kTable.substr(pos, end - pos);
    pos = end + 1;
    const size_t t1 = line.find('\t');
    const size_t t2 = line.find('\t', t1 + 1);
    if (t1 == std::string_view::npos || t2 == std::string_view::npos) continue;
    out.push_back({std::string(line.substr(0, t1)), std::string(line.substr(t1 + 1, t2 - t1 - 1)),
                   std::string(line.substr(t2 + 1))});
  }
  return out;
}

// Each text cast by our casts, then written by our writer, gives the bytes
// of PostgreSQL's send function.
TEST(ValueBinary, MatchesPostgresSendFunctions) {
  const auto rows = oracle_rows();
  ASSERT_GT(rows.size(), 70u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type + " " + row.text);
    auto stored =
        morvalen_pgplan::cast_text_to(row.text, row.type, morvalen_pgplan::TimeZoneSetting::utc());
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    EXPECT_EQ(hex_or_text(binary_field(wire_type(row.type), &*stored)), row.expected);
  }
}

BsonValue doc(std::initializer_list<BsonDocument::Field> fields) {
  return BsonValue(BsonDocument(fields));
}

std::string err(std::string_view type_name) {
  return "ERROR 22P03: cannot send this value as a binary " + std::string(type_name);
}

// Stored values as the row format holds them, including kinds a column
// type does not accept: never cast, never clamped, never sent as NULL.
TEST(ValueBinary, StoredValueCases) {
  const BsonValue nan = std::numeric_limits<double>::quiet_NaN();
  const BsonValue inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* type;
    BsonValue value;
    std::string expected;  // hex, or the error text
  };
  const Case cases[] = {
      {"numeric", *Decimal128::from_string("12345.678"), "0003000100000003000109291a7c"},
      {"numeric", nan, "00000000c0000000"},
      {"numeric", inf, "00000000d0000000"},
      {"numeric", BsonValue(int32_t{0}), "0000000000000000"},
      {"numeric", doc({{"__numeric", "0.001"}, {"__numkey", "k"}}), "0001ffff00000003000a"},
      {"numeric", BsonValue("1"), err("numeric")},
      {"jsonb", BsonValue("{\"a\":1}"), "017b2261223a317d"},
      {"json", BsonValue("{\"a\":1}"), "7b2261223a317d"},
      {"date", BsonValue("infinity"), "7fffffff"},
      {"timestamp", BsonValue(BsonDateTime{946684800000}), "0000000000000000"},
      {"timestamptz", doc({{"__subms_d", BsonDateTime{946684800000}}, {"__subms_u", int32_t{7}}}),
       "0000000000000007"},
      {"int4", BsonValue(3.0), "00000003"},
      {"int4", BsonValue(3.5), err("int4")},
      {"int4", BsonValue(int64_t{5000000000}), err("int4")},
      {"int4", BsonValue("3"), err("int4")},
      // Beyond the 64-bit range a Double has no int8 value: refused, not
      // clamped to the largest int8.
      {"int8", BsonValue(1e19), err("int8")},
      {"int8", BsonValue(-1e19), err("int8")},
      {"int8", BsonValue(-9223372036854775808.0), "8000000000000000"},
      {"int2", BsonValue(int32_t{40000}), err("int2")},
      {"oid", BsonValue(int32_t{-1}), err("oid")},
      {"oid", BsonValue(int64_t{4294967295}), "ffffffff"},
      {"float4", BsonValue(int64_t{16777217}), "4b800000"},
      {"float8", BsonValue(*Decimal128::from_string("0.5")), "3fe0000000000000"},
      {"bool", BsonValue(int32_t{1}), err("bool")},
      {"bytea", BsonValue("ab"), err("bytea")},
      {"text", BsonValue(int32_t{1}), err("text")},
      {"interval",
       doc({{"__ivl_mon", int32_t{1}}, {"__ivl_day", int32_t{2}}, {"__ivl_us", int64_t{3000000}}}),
       "00000000002dc6c00000000200000001"},
      {"interval", BsonValue("1 day"), err("interval")},
      {"timetz", BsonValue("10:30:00+02:00"), "00000008cd0e3a00ffffe3e0"},
      {"uuid", BsonValue("not a uuid"), err("uuid")},
      // One-dimensional arrays: an element the element type refuses fails
      // the whole field, as it does in a nested array.
      {"int4[]", BsonValue(BsonArray{int32_t{1}, BsonNull{}}),
       "0000000100000001000000170000000200000001000000040000000"
       "1ffffffff"},
      {"int4[]", BsonValue(BsonArray{int32_t{1}, "x", BsonNull{}, 2.5}), err("_int4")},
      {"int4[]",
       BsonValue(BsonArray{BsonArray{int32_t{1}, int32_t{2}}, BsonArray{int32_t{3}, "x"}}),
       err("_int4")},
      {"numeric[]", BsonValue(BsonArray{"1.5"}), err("_numeric")},
      {"int4[]", BsonValue(BsonArray{BsonArray{}}), err("_int4")},
      {"int4[]", BsonValue(BsonArray{BsonArray{int32_t{1}, int32_t{2}}, BsonArray{int32_t{3}}}),
       err("_int4")},
      {"int4[]", BsonValue(int32_t{1}), err("_int4")},
      {"int4range", BsonValue("[1,x)"), err("int4range")},
      // Flags as the stored text has them, also when not canonical.
      {"int4range", BsonValue("(,5]"), "0c0000000400000005"},
      {"int4range", BsonValue("[ 7 , +8 ]"),
       "06000000040000000700000004000000"
       "08"},
      // Records without field types take them from the stored kinds.
      {"record", doc({{"__record", BsonArray{int32_t{1}, "a", BsonNull{}}}}),
       "00000003000000170000000400000001000002c10000000161000002c1ffffffff"},
      {"record", doc({{"__record", BsonArray{int32_t{1}}}, {"__record_types", BsonArray{"int8"}}}),
       "00000001000000140000000800000000000000"
       "01"},
      {"record", doc({{"__record", BsonArray{int32_t{1}}}, {"x", int32_t{1}}}), err("record")},
      {"record",
       doc({{"__record", BsonArray{int32_t{1}}},
            {"__record_types", BsonArray{"int4"}},
            {"x", int32_t{1}}}),
       err("record")},
      {"record", doc({{"__record", BsonArray{BsonDateTime{0}}}}), err("record")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " case " + std::to_string(&c - cases));
    EXPECT_EQ(hex_or_text(binary_field(wire_type(c.type), &c.value)), c.expected);
  }
}

TEST(ValueBinary, NullInEveryColumnType) {
  const BsonValue null;
  for (const char* type : {"int4", "text", "record", "int4[]", "int4range", "numeric", "bool"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(binary_field(wire_type(type), nullptr), "NULL");
    EXPECT_EQ(binary_field(wire_type(type), &null), "NULL");
  }
}

TEST(ValueBinary, NumericBinaryForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"12345.678", "0003000100000003000109291a7c"},
      {"0.001", "0001ffff00000003000a"},
      {"10000", "00010001000000000001"},
      {" -0 ", "0000000040000000"},
      {"+5", "00010000000000000005"},
      {"1.5E+3", "000100000000000005dc"},
      {"NAN", "00000000c0000000"},
      {"-Inf", "00000000f0000000"},
      {"+inf", ""},
      {"INF", ""},
      {"1.2.3", ""},
      {"", ""},
      {".", ""},
      {"12a", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto bytes = numeric_binary(text);
    EXPECT_EQ(bytes ? hex(*bytes) : "", expected);
  }
}

// Fields that the text format reaches: array columns write the same typed
// values as text.
TEST(ValueBinary, TextFormatArrays) {
  using testing::FieldFormat;
  const BsonValue ints(BsonArray{int32_t{1}, BsonNull{}, int64_t{3}});
  EXPECT_EQ(binary_field(wire_type("int4[]"), &ints, FieldFormat::Text), "{1,NULL,3}");
  const BsonValue texts(BsonArray{"a b", "x", ""});
  EXPECT_EQ(binary_field(wire_type("text[]"), &texts, FieldFormat::Text), "{\"a b\",x,\"\"}");
  const BsonValue nums(BsonArray{*Decimal128::from_string("1.50"), 2.5, BsonNull{}});
  EXPECT_EQ(binary_field(wire_type("numeric[]"), &nums, FieldFormat::Text), "{1.50,2.5,NULL}");
  const BsonValue floats(BsonArray{0.1, -2.5});
  EXPECT_EQ(binary_field(wire_type("float8[]"), &floats, FieldFormat::Text), "{0.1,-2.5}");
  const BsonValue nested(BsonArray{BsonArray{int32_t{1}}, BsonArray{int32_t{2}}});
  EXPECT_EQ(binary_field(wire_type("int4[]"), &nested, FieldFormat::Text), "{{1},{2}}");
}

// Extension types of the session: hstore pairs, geometry EWKB. The types
// take their detail while the session's registries are installed; the
// values are written where they are not, as rows are on an I/O thread.
TEST(ValueBinary, ExtensionTypes) {
  morvalen_pgplan::set_user_base_types({{"hstore", 71001, true}, {"geometry", 71002, true}});
  morvalen_pgplan::set_extension_types({"hstore", "geometry"});
  const WireType hstore = with_session_detail(
      WireType::custom("hstore", 71001, "public", halvern::types::TypeKind::Simple));
  const WireType geometry = with_session_detail(
      WireType::custom("geometry", 71002, "public", halvern::types::TypeKind::Simple));
  const WireType geometries = with_session_detail(
      WireType::custom("_geometry", 171002, "public", halvern::types::TypeKind::Array, 71002));
  morvalen_pgplan::clear_registries();

  const BsonValue pairs("\"a\"=>\"1\", \"b\"=>NULL");
  EXPECT_EQ(hex(binary_field(hstore, &pairs)), "00000002000000016100000001310000000162ffffffff");
  const BsonValue number(int32_t{1});
  EXPECT_EQ(binary_field(hstore, &number), err("hstore"));
  const BsonValue point("0101000000000000000000F03F0000000000000040");
  EXPECT_EQ(hex(binary_field(geometry, &point)), "0101000000000000000000f03f0000000000000040");
  const BsonValue odd("010");
  EXPECT_EQ(binary_field(geometry, &odd), err("geometry"));
  const BsonValue list(BsonArray{"0101000000000000000000F03F0000000000000040"});
  EXPECT_EQ(hex(binary_field(geometries, &list)),
            "00000001000000000001155a0000000100000001000000150101000000000000000000f03f00000000"
            "00000040");
  EXPECT_TRUE(binary_encodable(hstore));
  EXPECT_TRUE(binary_encodable(geometries));
  // A base type of the same name that no extension made has no binary form.
  morvalen_pgplan::set_user_base_types({{"hstore", 71001, true}});
  const WireType plain = with_session_detail(
      WireType::custom("hstore", 71001, "public", halvern::types::TypeKind::Simple));
  morvalen_pgplan::clear_registries();
  EXPECT_FALSE(binary_encodable(plain));
}

// A session enum and a composite: enum text as it is, composite fields in
// the composite's own types.
TEST(ValueBinary, UserTypes) {
  using halvern::types::TypeKind;
  morvalen_pgplan::set_user_types({{"mood", 65001, {"sad", "ok"}}});
  morvalen_pgplan::set_user_composites(
      {{"pair", 67001, {{"a", "int4"}, {"m", "mood"}}}, {"nest", 67002, {{"p", "pair[]"}}}});
  morvalen_pgplan::set_user_ranges({{"floatrange", "float8", 69001}, {"moodrange", "mood", 69002}});
  morvalen_pgplan::set_user_multiranges({{"floatmultirange", 269001, "floatrange"}});
  const WireType mood =
      with_session_detail(WireType::custom("mood", 65001, "public", TypeKind::Enum));
  const WireType moods =
      with_session_detail(WireType::custom("_mood", 165001, "public", TypeKind::Array, 65001));
  const WireType pair =
      with_session_detail(WireType::custom("pair", 67001, "public", TypeKind::Composite));
  const WireType nest =
      with_session_detail(WireType::custom("nest", 67002, "public", TypeKind::Composite));
  const WireType floatrange =
      with_session_detail(WireType::custom("floatrange", 69001, "public", TypeKind::Range));
  const WireType moodrange =
      with_session_detail(WireType::custom("moodrange", 69002, "public", TypeKind::Range));
  const WireType floatmulti = with_session_detail(
      WireType::custom("floatmultirange", 269001, "public", TypeKind::Multirange));
  morvalen_pgplan::clear_registries();

  const BsonValue ok("ok");
  EXPECT_EQ(hex(binary_field(mood, &ok)), "6f6b");
  const BsonValue list(BsonArray{"sad", BsonNull{}});
  EXPECT_EQ(hex(binary_field(moods, &list)),
            "0000000100000001"
            "0000fde9"
            "0000000200000001"
            "00000003736164"
            "ffffffff");
  const BsonValue rec = doc({{"__record", BsonArray{int32_t{7}, "sad"}}});
  EXPECT_EQ(hex(binary_field(pair, &rec)),
            "00000002"
            "00000017"
            "00000004"
            "00000007"
            "0000fde9"
            "00000003"
            "736164");
  // A composite whose field is an array of another composite.
  const BsonValue nested = doc({{"__record", BsonArray{BsonArray{rec}}}});
  EXPECT_EQ(hex(binary_field(nest, &nested)),
            "00000001"
            "00028c59"  // pair[]
            "00000033"
            "00000001000000000001"
            "05b9"
            "0000000100000001"
            "0000001b"
            "000000020000001700000004000000070000fde900000003736164");
  // Ranges over float8 and over the enum: bounds in the subtype's form.
  const BsonValue fr("[1.5,2.5)");
  EXPECT_EQ(hex(binary_field(floatrange, &fr)),
            "02"
            "00000008"
            "3ff8000000000000"
            "00000008"
            "4004000000000000");
  const BsonValue mr("[sad,ok]");
  EXPECT_EQ(hex(binary_field(moodrange, &mr)),
            "06"
            "00000003736164"
            "000000026f6b");
  const BsonValue fm("{[1.5,2.5), empty}");
  EXPECT_EQ(hex(binary_field(floatmulti, &fm)),
            "00000002"
            "00000019"
            "02000000083ff8000000000000000000084004000000000000"
            "0000000101");
  // More fields than the composite has: refused rather than a count that
  // does not match what follows.
  const BsonValue extra = doc({{"__record", BsonArray{int32_t{7}, "sad", int32_t{1}}}});
  EXPECT_EQ(binary_field(pair, &extra), err("pair"));
  // Binary results are offered from the detail alone.
  for (const WireType* t : {&moods, &pair, &nest, &floatrange, &floatmulti})
    EXPECT_TRUE(binary_encodable(*t)) << t->name();
  // A composite described without the session's types has no field types.
  EXPECT_EQ(binary_field(WireType::custom("pair", 67001, "public", TypeKind::Composite), &rec),
            err("pair"));
}

}  // namespace
}  // namespace morvalen_pgserver
