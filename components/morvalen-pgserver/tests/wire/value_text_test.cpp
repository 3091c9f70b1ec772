// Text output of stored values and the client-encoding edge of each field.
#include "morvalen_pgserver/value_text.h"

#include <gtest/gtest.h>

#include "morvalen_pgplan/cast.h"
#include "../test_support.h"
#include "wire_format_support.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;
using morvalen_core::Decimal128;
using morvalen_core::ObjectId;
using morvalen_pgplan::DateStyle;
using morvalen_pgplan::TimeZoneSetting;
using testing::field;
using testing::FieldFormat;
using testing::hex;
using testing::value_field;

// Builds the marker documents, such as __numeric or __subms_d, in which some types are stored,
// with the fields in the order given.
BsonValue doc(std::initializer_list<BsonDocument::Field> fields) {
  return BsonValue(BsonDocument(fields));
}

// The result is one string for each outcome: the field's text, "NULL" for a null, or "ERROR" with
// code and message. A stored text "NULL" would look the same as a null, so the cases avoid it.
std::string text_of(std::string_view type, const BsonValue& v, const ValueFormat& fmt = {}) {
  return value_field(field(wire_type(type), FieldFormat::Text), &v, fmt);
}

// The included file supplies the string literal that completes this initializer. The directive
// needs a line of its own, hence the lone semicolon.
constexpr std::string_view kTable =
#include "../data/wire_text.inc"
    ;

// The five columns are DateStyle, time zone, type name, input text and expected output, in that
// order.
std::vector<std::vector<std::string>> oracle_rows() { return testing::tab_separated_rows(kTable, 5); }

// Each input cast by our casts and written by our text writer under the
// row's DateStyle and time zone gives the text PostgreSQL sends.
TEST(ValueText, MatchesPostgresOutput) {
  const auto rows = oracle_rows();
  // Guards against a table that is empty or badly split, with which the loop would check little or
  // nothing and still pass.
  ASSERT_GT(rows.size(), 100u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0] + " | " + r[1] + " | " + r[2] + " " + r[3]);
    ValueFormat fmt;
    fmt.style = DateStyle::parse(r[0]);
    // The zone is checked before it is dereferenced. It serves both the cast and the output: a
    // timestamptz input without an offset is read in this zone and must be written back in the
    // same one.
    auto zone = TimeZoneSetting::parse(r[1]);
    ASSERT_TRUE(zone.has_value());
    fmt.zone = *zone;
    auto stored = morvalen_pgplan::cast_text_to(r[3], r[2], fmt.zone);
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    EXPECT_EQ(text_of(r[2], *stored, fmt), r[4]);
  }
}

// 2000-01-01 00:00:00 UTC.
constexpr int64_t kY2kMillis = 946684800000;

TEST(ValueText, RulesByColumnTypeAndStoredKind) {
  ValueFormat plus2;
  // The offset is in seconds east of UTC, so 7200 is written as +02 and midnight UTC becomes
  // 02:00.
  plus2.zone = TimeZoneSetting::fixed(7200);
  ValueFormat sql_dmy;
  sql_dmy.style = DateStyle::parse("SQL, DMY");
  struct Case {
    const char* type;
    BsonValue value;
    std::string expected;
    // The default lets a case leave out its format, so the entries without one run under the
    // default DateStyle, zone and encoding.
    ValueFormat fmt = {};
  };
  // Some neighbouring cases differ on purpose. A timestamptz text of year 2000 stays as stored
  // even with an offset, but year 10000 or BC with an offset moves to the session zone, and so do
  // range bounds. A date column holding a BSON date ignores the DateStyle, where a timestamp
  // column follows it. A document without a known marker, like an ObjectId, gives NULL, while a
  // __numeric that is not text gives an empty string.
  const Case cases[] = {
      // No cast to the column type: the stored kind decides.
      {"int4", BsonValue("12a"), "12a"},
      {"text", BsonValue(int64_t{-42}), "-42"},
      {"int4", BsonValue(1.5), "1.5"},
      {"text", BsonValue(true), "t"},
      {"numeric", BsonValue(*Decimal128::from_string("1.5E+3")), "1500"},
      {"text", doc({{"a", int32_t{1}}}), "NULL"},
      {"text", doc({{"__numeric", "NaN"}, {"__numkey", "z"}}), "NaN"},
      {"text", doc({{"__numeric", int32_t{1}}}), ""},
      {"bytea", BsonValue(BsonBinary{0, std::string("\x01\xff", 2)}), "\\x01ff"},
      {"text", BsonValue(ObjectId{}), "NULL"},
      {"text", BsonValue(BsonNull{}), "NULL"},
      {"interval",
       doc({{"__ivl_mon", int32_t{1}}, {"__ivl_day", int32_t{2}}, {"__ivl_us", int64_t{3000000}}}),
       "1 mon 2 days 00:00:03"},
      {"box", doc({{"__box", BsonArray{3.0, 4.0, 1.0, 2.0}}}), "(3,4),(1,2)"},
      {"regtype", doc({{"__regtype_oid", int64_t{23}}}), "integer"},
      {"record", doc({{"__record", BsonArray{int32_t{1}, "a b", BsonNull{}, "", "q\"", true}}}),
       "(1,\"a b\",,\"\",\"q\"\"\",t)"},
      {"inet", BsonValue("10.0.0.1/32"), "10.0.0.1"},
      {"cidr", BsonValue("10.0.0.0/8"), "10.0.0.0/8"},
      // Dates and timestamps follow the DateStyle and the zone.
      {"timestamptz", BsonValue(BsonDateTime{kY2kMillis}), "2000-01-01 02:00:00+02", plus2},
      {"timestamptz", BsonValue("2000-01-01 00:00:00+00"), "2000-01-01 00:00:00+00", plus2},
      // A wide text that older stores kept, with its offset, is an instant.
      {"timestamptz", BsonValue("10000-01-01 08:00:00+00"), "10000-01-01 10:00:00+02", plus2},
      {"timestamptz", BsonValue("0044-03-15 08:00+00:00 BC"), "0044-03-15 10:00:00+02 BC", plus2},
      {"timestamptz", BsonValue("10000-01-01 10:00:00"), "10000-01-01 10:00:00", plus2},
      {"timestamptz", doc({{"__subms_d", BsonDateTime{kY2kMillis}}, {"__subms_u", int32_t{5}}}),
       "2000-01-01 02:00:00.000005+02", plus2},
      {"tstzrange", BsonValue("[\"2000-01-01 00:00:00+00\",)"), "[\"2000-01-01 02:00:00+02\",)",
       plus2},
      {"tstzmultirange", BsonValue("{[\"2000-01-01 00:00:00+00\",\"2000-01-02 00:00:00+00\")}"),
       "{[\"2000-01-01 02:00:00+02\",\"2000-01-02 02:00:00+02\")}", plus2},
      {"date", BsonValue("2024-03-05"), "05/03/2024", sql_dmy},
      {"date", BsonValue(BsonDateTime{kY2kMillis}), "2000-01-01 00:00:00", sql_dmy},
      {"timestamp", BsonValue(BsonDateTime{kY2kMillis + 1}), "01/01/2000 00:00:00.001", sql_dmy},
      // Arrays in a text column: the first element's kind decides.
      {"text", BsonValue(BsonArray{int32_t{1}, "x", int32_t{2}}), "{1,NULL,2}"},
      {"text", BsonValue(BsonArray{"x", int32_t{1}}), "{x,1}"},
      {"text", BsonValue(BsonArray{}), "{}"},
      {"text", BsonValue(BsonArray{2.5, int32_t{1}}), "{2.5,NULL}"},
      {"text", BsonValue(BsonArray{false, BsonNull{}}), "{f,NULL}"},
      {"text", BsonValue(BsonArray{BsonArray{int32_t{1}, int32_t{2}}, BsonArray{int32_t{3}}}),
       "{{1,2},{3}}"},
      // Array columns.
      {"varchar[]", BsonValue(BsonArray{"a b", "x", ""}), "{\"a b\",x,\"\"}"},
      {"int4[]", BsonValue(BsonArray{int32_t{1}, BsonNull{}}), "{1,NULL}"},
      {"float8[]", BsonValue(BsonArray{0.1, BsonNull{}}), "{0.1,NULL}"},
      {"inet[]", BsonValue(BsonArray{"10.0.0.1/32", BsonNull{}}), "{10.0.0.1,NULL}"},
      {"date[]", BsonValue(BsonArray{"2000-01-01", "infinity"}), "{2000-01-01,infinity}"},
      {"timestamptz[]", BsonValue(BsonArray{BsonDateTime{0}, BsonNull{}}),
       "{\"1970-01-01 02:00:00+02\",NULL}", plus2},
  };
  for (const auto& c : cases) {
    // The index comes from pointer subtraction, so c must stay a reference into cases; a copy
    // would give a meaningless number.
    SCOPED_TRACE(std::string(c.type) + " case " + std::to_string(&c - cases));
    EXPECT_EQ(text_of(c.type, c.value, c.fmt), c.expected);
  }
}

TEST(ValueText, BlankPaddedCharacter) {
  // The type modifier of character(n) is n plus 4, so 9 means a width of 5.
  const auto f = field(wire_type("bpchar"), FieldFormat::Text, 9);  // character(5)
  const BsonValue ab("ab"), long_text("abcdef"), accent("\xc3\xa9");
  EXPECT_EQ(value_field(f, &ab), "ab   ");
  // Text longer than the width is sent whole: padding adds blanks but does not cut.
  EXPECT_EQ(value_field(f, &long_text), "abcdef");
  // The width counts characters, not bytes: the accented letter is two bytes but one character, so
  // four blanks follow.
  EXPECT_EQ(value_field(f, &accent), "\xc3\xa9    ");
  // The padding happens before the format is looked at.
  const auto b = field(wire_type("bpchar"), FieldFormat::Binary, 9);
  EXPECT_EQ(value_field(b, &ab), "ab   ");
}

TEST(ValueText, NullGoesToTheBinaryWriterInBinaryColumns) {
  const auto f = field(wire_type("int4"), FieldFormat::Binary);
  EXPECT_EQ(value_field(f, nullptr), "NULL");
  const BsonValue s("7");
  // The text "7" would read as an int4, but the binary writer does not cast it and gives an error.
  EXPECT_EQ(value_field(f, &s), "ERROR 22P03: cannot send this value as a binary int4");
}

TEST(ValueText, ClientEncodings) {
  ValueFormat latin1;
  latin1.encoding = encoding::Kind::Latin1;
  ValueFormat latin9;
  latin9.encoding = encoding::Kind::Latin9;
  const auto text = field(wire_type("text"), FieldFormat::Text);
  const BsonValue e_acute("caf\xc3\xa9"), euro("\xe2\x82\xac"), currency("\xc2\xa4");
  EXPECT_EQ(value_field(text, &e_acute, latin1), "caf\xe9");
  // A character the client encoding lacks fails the field; no substitute is sent in its place.
  EXPECT_EQ(value_field(text, &euro, latin1),
            "ERROR 22P05: character with byte sequence 0xe2 0x82 0xac in encoding \"UTF8\" has "
            "no equivalent in encoding \"LATIN1\"");
  // Latin9 has the euro at 0xA4, where Latin1 has the currency sign. So the euro passes here, and
  // the currency sign is the one that fails below.
  EXPECT_EQ(value_field(text, &euro, latin9), "\xa4");
  EXPECT_EQ(value_field(text, &currency, latin9),
            "ERROR 22P05: character with byte sequence 0xc2 0xa4 in encoding \"UTF8\" has "
            "no equivalent in encoding \"LATIN9\"");
  EXPECT_EQ(value_field(text, nullptr, latin1), "NULL");
  // Binary int4 bytes are no text: 0xE9 goes out as it is.
  const BsonValue n(int32_t{0xE9});
  // A lone 0xE9 is not valid UTF-8, so running these bytes through the text conversion could not
  // leave them intact.
  EXPECT_EQ(hex(value_field(field(wire_type("int4"), FieldFormat::Binary), &n, latin1)),
            "000000e9");
  // A binary text column is text: converted.
  EXPECT_EQ(value_field(field(wire_type("text"), FieldFormat::Binary), &e_acute, latin1),
            "caf\xe9");
  // UTF8 and other encodings: unchanged.
  EXPECT_EQ(value_field(text, &euro), "\xe2\x82\xac");
}

TEST(ValueText, StoredTimestampColumns) {
  BsonDocument row;
  // A companion field holds 0 to 999 microseconds. The 999 here is the largest that fits; the 1000
  // given to "u" is out of range and is ignored, leaving the plain milliseconds.
  row.append("__us_t", int32_t{999});
  row.append("t", BsonDateTime{kY2kMillis});
  row.append("__us_u", int32_t{1000});
  row.append("u", BsonDateTime{kY2kMillis});
  row.append("s", "x");
  EXPECT_EQ(timestamp_text(row, "t"), "2000-01-01 00:00:00.000999");
  EXPECT_EQ(timestamp_text(row, "u"), "2000-01-01 00:00:00");
  // A field that is not a date gives no text, the same as a missing one.
  EXPECT_EQ(timestamp_text(row, "s"), std::nullopt);
  EXPECT_EQ(timestamp_text(row, "missing"), std::nullopt);
  // One hour west moves the instant back into 1999, and the microseconds stay as they were.
  EXPECT_EQ(timestamptz_text(row, "t", TimeZoneSetting::fixed(-3600)),
            "1999-12-31 23:00:00.000999-01");

  const WireType ts = wire_type("timestamp");
  // For a timestamp column the date and its companion are joined into one value, so the
  // microseconds travel with it.
  auto joined = copy_reassemble(row, "t", ts);
  ASSERT_TRUE(joined && joined->is_document());
  EXPECT_EQ(*joined, doc({{"__subms_d", BsonDateTime{kY2kMillis}}, {"__subms_u", int32_t{999}}}));
  // With the companion out of range, or a column of another type as in the next check, the date
  // comes back alone and unjoined.
  EXPECT_EQ(copy_reassemble(row, "u", ts), BsonValue(BsonDateTime{kY2kMillis}));
  EXPECT_EQ(copy_reassemble(row, "t", wire_type("text")), BsonValue(BsonDateTime{kY2kMillis}));
  EXPECT_EQ(copy_reassemble(row, "missing", ts), std::nullopt);
}

}  // namespace
}  // namespace morvalen_pgserver
