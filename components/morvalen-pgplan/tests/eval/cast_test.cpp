// Casts through cast_value: one table of value, target and expected value
// or error, plus the cases that need a session's registries or time zone.
#include "morvalen_pgplan/cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// The stored numeric of any numeric input text.
BsonValue num(std::string_view text) {
  // Going through the canonical text lets the cases use spellings such as 1E+3, which casts to
  // text as 1000.
  return numeric::numeric_bson(numeric::canonical_numeric_text(text).value());
}
// Milliseconds count from 1970-01-01 00:00:00 UTC and may be negative.
BsonValue dt(int64_t millis) { return BsonValue(BsonDateTime{millis}); }
// The part is microseconds added to the millisecond value, also before 1970: subms(-1, 999) is
// .999 of the last second of 1969 plus 999 microseconds, so 23:59:59.999999.
BsonValue subms(int64_t millis, int32_t part) {
  return BsonValue(BsonDocument{{"__subms_d", dt(millis)}, {"__subms_u", BsonValue(part)}});
}
// Typed values without a BSON type of their own are stored as documents with a marker field; this
// builds those that need one field.
BsonValue doc1(std::string name, BsonValue v) {
  return BsonValue(BsonDocument{{std::move(name), std::move(v)}});
}
BsonValue regclass(int64_t oid) { return doc1("__regclass_oid", BsonValue(oid)); }
BsonValue regtype(int64_t oid) { return doc1("__regtype_oid", BsonValue(oid)); }
// Spells out the integer width, because int8 results are expected as 64-bit values while int4 and
// int2 results are both expected as 32-bit ones.
BsonValue i64(int64_t v) { return BsonValue(v); }
BsonValue i32(int32_t v) { return BsonValue(v); }
// Months, days and microseconds stay separate and are not converted into each other: ivl(1, 2, 3)
// prints as "1 mon 2 days 00:00:00.000003".
BsonValue ivl(int32_t mon, int32_t day, int64_t us) {
  return BsonValue(
      BsonDocument{{"__ivl_mon", i32(mon)}, {"__ivl_day", i32(day)}, {"__ivl_us", i64(us)}});
}
BsonValue arr(std::initializer_list<BsonValue> v) { return BsonValue(BsonArray(v)); }
Result<BsonValue> err(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

std::string describe(const Result<BsonValue>& r) {
  if (!r) return r.error().debug();
  // The kind goes before the text because different values can print alike, such as the integer 7
  // and the string "7".
  return std::string(value_kind_name(*r)) + " " + cast_source_text(*r);
}

// A want that is an error must match in kind and in message.
struct Case {
  BsonValue value;
  std::string type;
  Result<BsonValue> want;
};

// A mismatch is recorded and the loop goes on, so one run reports all failing rows of a table.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the value and target in any failure raised while this row is evaluated.
    SCOPED_TRACE(describe(c.value) + " to " + c.type);
    const Result<BsonValue> got = cast_value(c.value, c.type);
    EXPECT_TRUE(got == c.want) << "got " << describe(got) << ", want " << describe(c.want);
  }
}

constexpr ErrorKind kText = ErrorKind::InvalidText;
constexpr ErrorKind kRange = ErrorKind::NumericOutOfRange;
constexpr ErrorKind kCoerce = ErrorKind::CannotCoerce;
constexpr ErrorKind kUnsupported = ErrorKind::Unsupported;
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Rounding depends on the source: the double 2.5 gives 2, the numeric 2.5 gives 3. The range check
// follows rounding, so numeric 32767.4 fits int2 and 32767.5 does not. The double written
// 9223372036854775807.0 is really 2^63, one past the int8 maximum, whereas -2^63 is exact and
// fits. Booleans cast to int4 but not to smallint or bigint.
TEST(Cast, Integers) {
  run({
      {BsonValue(), "money", BsonValue()},
      {BsonValue(), "int4", BsonValue()},
      {" 42 ", "int8", i64(42)},
      {"+7", "bigint", i64(7)},
      {"-9223372036854775808", "int8", i64(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", "int8",
       err(kRange, "value \"9223372036854775808\" is out of range for type bigint")},
      {"-", "int8", err(kText, "invalid input syntax for type bigint: \"-\"")},
      {"", "int8", err(kText, "invalid input syntax for type bigint: \"\"")},
      {"1_000", "int8", err(kText, "invalid input syntax for type bigint: \"1_000\"")},
      {" 12 ", "smallint", i32(12)},
      {"x", "int2", err(kText, "invalid input syntax for type smallint: \"x\"")},
      {"2147483648", "int4", err(kRange, "value \"2147483648\" is out of range for type integer")},
      {"32768", "int2", err(kRange, "value \"32768\" is out of range for type smallint")},
      // Blanks are ASCII white space on either side only; the messages
      // quote the text as it was given, and digits past the range are out
      // of range whatever follows them.
      {"\t-0\n", "int4", i32(0)},
      {"\v+5\f\r", "int2", i32(5)},
      {"5 5", "int4", err(kText, "invalid input syntax for type integer: \"5 5\"")},
      {"- 5", "int4", err(kText, "invalid input syntax for type integer: \"- 5\"")},
      {" ", "int8", err(kText, "invalid input syntax for type bigint: \" \"")},
      {"0x10", "int4", err(kText, "invalid input syntax for type integer: \"0x10\"")},
      {"\xc2\xa0"
       "5",
       "int4",
       err(kText,
           "invalid input syntax for type integer: \"\xc2\xa0"
           "5\"")},
      {" 40000 ", "int2", err(kRange, "value \" 40000 \" is out of range for type smallint")},
      {"99999999999x", "int4",
       err(kRange, "value \"99999999999x\" is out of range for type integer")},
      {"-2147483649", "int4",
       err(kRange, "value \"-2147483649\" is out of range for type integer")},
      {"-32768", "int2", i32(-32768)},
      {"000000000000000000000042", "int8", i64(42)},
      // Doubles round ties to even and fail outside the range (NaN too).
      {2.5, "int4", i32(2)},
      {3.5, "int4", i32(4)},
      {-0.5, "int8", i64(0)},
      {1e30, "int8", err(kRange, "bigint out of range")},
      {1e30, "int4", err(kRange, "integer out of range")},
      {kNan, "int8", err(kRange, "bigint out of range")},
      {kNan, "int4", err(kRange, "integer out of range")},
      {40000.0, "int2", err(kRange, "smallint out of range")},
      {9223372036854775807.0, "int8", err(kRange, "bigint out of range")},
      {-9223372036854775808.0, "int8", i64(std::numeric_limits<int64_t>::min())},
      // Numerics round half away from zero.
      {num("2.5"), "int4", i32(3)},
      {num("-2.5"), "int4", i32(-3)},
      {num("1e30"), "int8",
       err(kRange, "bigint out of range: \"1000000000000000000000000000000\"")},
      {num("3000000000"), "int4", err(kRange, "integer out of range: \"3000000000\"")},
      {num("NaN"), "int8", err(kRange, "bigint out of range: \"NaN\"")},
      {num("32767.4"), "int2", i32(32767)},
      {num("32767.5"), "int2", err(kRange, "smallint out of range: \"32767.5\"")},
      {i64(3000000000), "int4", err(kRange, "integer out of range")},
      {i64(-2147483649), "int4", err(kRange, "integer out of range")},
      {i64(100000), "smallint", err(kRange, "smallint out of range")},
      {i32(100000), "int2", err(kRange, "smallint out of range")},
      {i64(-32768), "int2", i32(-32768)},
      {i32(5), "int8", i64(5)},
      {true, "int4", i32(1)},
      {false, "integer", i32(0)},
      {true, "smallint", err(kCoerce, "cannot cast type boolean to smallint")},
      {true, "bigint", err(kCoerce, "cannot cast type boolean to bigint")},
      {arr({i32(1)}), "int8", err(kText, "invalid input syntax for type bigint: \"{1}\"")},
  });
}

TEST(Cast, FloatsNumericsBooleansText) {
  run({
      {"1.1", "real", 1.1},
      {" -1e3 ", "float8", -1000.0},
      {"1e400", "float8", err(kRange, "\"1e400\" is out of range for type double precision")},
      {"x", "float8", err(kText, "invalid input syntax for type double precision: \"x\"")},
      {i64(9007199254740993), "double", 9007199254740992.0},
      {num("1.5"), "float4", 1.5},
      {"1.50", "numeric", num("1.50")},
      {2.5, "numeric", num("2.5")},
      {1e15, "decimal", num("1000000000000000")},
      {i32(-4), "numeric", num("-4")},
      {num("1.50"), "numeric", num("1.50")},
      {"abc", "numeric", err(kText, "invalid input syntax for type numeric: \"abc\"")},
      {"YES", "boolean", true},
      {" on ", "bool", true},
      {"T", "bool", true},
      {"0", "bool", false},
      {"Off", "bool", false},
      {"tr", "bool", err(kText, "invalid input syntax for type boolean: \"tr\"")},
      {"yess", "bool", err(kText, "invalid input syntax for type boolean: \"yess\"")},
      {i32(5), "bool", true},
      {i64(5), "bool", err(kCoerce, "cannot cast type bigint to boolean")},
      {i32(7), "text", "7"},
      {true, "varchar", "true"},
      {num("1E+3"), "text", "1000"},
      {1e15, "text", "1e+15"},
      {dt(1), "text", "1970-01-01 00:00:00.001"},
      {subms(-1, 999), "text", "1969-12-31 23:59:59.999999"},
      {ivl(1, 2, 3), "text", "1 mon 2 days 00:00:00.000003"},
      {arr({i32(1), BsonValue(), "a b"}), "text", "{1,NULL,\"a b\"}"},
      {BsonValue(BsonBinary{0, "\x01\x02"}), "text", "\\x0102"},
      {BsonValue(BsonBinary{0, "\x01"}), "bytea", BsonValue(BsonBinary{0, "\x01"})},
      {"\\x0aff", "bytea", BsonValue(BsonBinary{0, "\x0a\xff"})},
      {"\"\\udc00\"", "json", "\"\\udc00\""},
      {"\"\\udc00\"", "jsonb", err(kText, "invalid input syntax for type json")},
      {"\"\\u0000\"", "jsonb",
       err(ErrorKind::UntranslatableCharacter, "unsupported Unicode escape sequence")},
      {"{\"b\":1, \"a\":2}", "jsonb", "{\"a\": 2, \"b\": 1}"},
      {"xyz", "uuid", err(kText, "invalid input syntax for type uuid: \"xyz\"")},
      {"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", "uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"1", "money", err(kUnsupported, "a cast to money")},
  });
  // The table compares the stored message; display() adds the words "is not supported yet" for an
  // unsupported feature.
  EXPECT_EQ(cast_value("1", "money").error().display(), "a cast to money is not supported yet");
}

// Dates come back as normalised text, so "2024-2-9" gains its zeros. Text that has the shape of a
// date but names no real day, such as 20230229, is a field overflow; text with no such shape is a
// format error. The case dt(-62135596800000 - 86400000) lies one day before year 1 and therefore
// gives 0001-12-31 BC.
TEST(Cast, Dates) {
  run({
      {" epoch ", "date", "1970-01-01"},
      {"20240229", "date", "2024-02-29"},
      {"20230229", "date",
       err(ErrorKind::DatetimeFieldOverflow, "date/time field value out of range: \"20230229\"")},
      {"2024-2-9", "date", "2024-02-09"},
      {"2023-02-30", "date",
       err(ErrorKind::DatetimeFieldOverflow, "date/time field value out of range: \"2023-02-30\"")},
      {"abc", "date",
       err(ErrorKind::InvalidDatetimeFormat, "invalid input syntax for type date: \"abc\"")},
      {"+Infinity", "date", "infinity"},
      {"-INFINITY", "date", "-infinity"},
      {"10000-01-01", "date", "10000-01-01"},
      {"0044-03-15 bc", "date", "0044-03-15 BC"},
      // A signed year counts astronomically (0 is 1 BC), as texts stored
      // before held it; the value takes PostgreSQL's text.
      {"-0044-03-15", "date", "0045-03-15 BC"},
      {"+0000-12-31", "date", "0001-12-31 BC"},
      {"+10000-01-01", "date", "10000-01-01"},
      {"0000-01-01", "date",
       err(ErrorKind::DatetimeFieldOverflow, "date/time field value out of range: \"0000-01-01\"")},
      {"0000-01-01 BC", "date",
       err(ErrorKind::DatetimeFieldOverflow,
           "date/time field value out of range: \"0000-01-01 BC\"")},
      {dt(-62135596800000 - 86400000), "date", "0001-12-31 BC"},
      // A date-time value gives the date of its reading.
      {dt(1704103200000), "date", "2024-01-01"},
      {subms(-1, 999), "date", "1969-12-31"},
      {"2024-01-01 10:00", "date", "2024-01-01"},
      {"10:00", "time", "10:00:00"},
      {"25:00", "time",
       err(ErrorKind::DatetimeFieldOverflow, "date/time field value out of range: \"25:00\"")},
      {"10:00+03", "timetz", "10:00:00+03"},
  });
}

// A timestamp is stored as a plain datetime when whole milliseconds suffice and as the two-field
// form otherwise: .001 gives dt(jan1 + 1), .000001 gives subms(jan1, 1). Infinity has no datetime
// and stays text.
TEST(Cast, Timestamps) {
  const int64_t jan1 = 1704067200000;  // 2024-01-01 00:00:00 UTC
  run({
      {"epoch", "timestamp", dt(0)},
      {"EPOCH", "timestamptz", dt(0)},
      {"2024-01-01 00:00:00.000001", "timestamp", subms(jan1, 1)},
      {"2024-01-01 00:00:00.001", "timestamp", dt(jan1 + 1)},
      {"1969-12-31 23:59:59.999999", "timestamp", subms(-1, 999)},
      {"infinity", "timestamp", "infinity"},
      {dt(jan1), "timestamp", dt(jan1)},
      {subms(jan1, 5), "timestamp", subms(jan1, 5)},
      {"2024-01-01 12:00+05", "timestamptz", dt(jan1 + 7 * 3600000)},
      {"abc 10:00", "timestamptz",
       err(ErrorKind::InvalidDatetimeFormat,
           "invalid input syntax for type timestamp with time zone: \"abc 10:00\"")},
      {ivl(1, 2, 3), "interval", ivl(1, 2, 3)},
      {BsonValue(BsonDocument{{"__ivl_mon", i32(1)}, {"__ivl_day", i32(2)}, {"__ivl_us", i32(3)}}),
       "interval", ivl(1, 2, 3)},
      {"1 day", "interval", ivl(0, 1, 0)},
  });
  // The offset is in seconds east of UTC, so this zone is two hours ahead.
  const auto east2 = TimeZoneSetting::fixed(7200);
  // Text without an offset is local time: 12:00 at +02 is 10:00 UTC.
  EXPECT_EQ(cast_text_to("2024-01-01 12:00", "timestamptz", east2), dt(jan1 + 10 * 3600000));
  // An offset in the text overrides the session zone: 12:00+05 is 07:00 UTC here too.
  EXPECT_EQ(cast_text_to("2024-01-01 12:00+05", "timestamptz", east2), dt(jan1 + 7 * 3600000));
  // The word epoch names an instant, so the zone does not shift it.
  EXPECT_EQ(cast_text_to("epoch", "timestamptz", east2), dt(0));
  // A DateTime reads as a local time of the session zone.
  EXPECT_EQ(cast_value_with_tz(dt(jan1), "timestamptz", east2), dt(jan1 - 2 * 3600000));
  // A timetz keeps its wall time and takes the zone's offset instead of being converted to UTC.
  EXPECT_EQ(cast_text_to("10:00", "timetz", east2), BsonValue("10:00:00+02"));
  // The swap is undone after the call.
  EXPECT_EQ(plan_timezone().kind(), TimeZoneSetting::Kind::Utc);
  // Noon now counts as UTC. Had the +02 zone stayed in place, the result would be two hours
  // earlier.
  EXPECT_EQ(cast_value("2024-01-01 12:00", "timestamptz"), dt(jan1 + 12 * 3600000));
}

// A stored instant cast to timestamp is the instant its text reads back
// as, on both sides of the years 1 and 9999 and with sub-millisecond parts
// out of their usual range.
TEST(Cast, StoredInstantsToTimestampReadAsTheirText) {
  const int64_t jan1 = 1704067200000;         // 2024-01-01 00:00:00 UTC
  const int64_t year1 = -62135596800000;      // 0001-01-01 00:00:00 UTC
  const int64_t year10000 = 253402300800000;  // 10000-01-01 00:00:00 UTC
  // Besides ordinary instants, the list has parts of 1000 and more, negative parts and a document
  // without its __subms_u field. Those at the year limits can carry into the next year or borrow
  // from the one before.
  const std::vector<BsonValue> instants = {
      dt(0),
      dt(jan1),
      dt(-1),
      subms(jan1, 5),
      subms(-1, 999),
      subms(jan1, 1500),
      subms(jan1, -1),
      BsonValue(BsonDocument{{"__subms_d", dt(jan1)}}),
      dt(year1),
      dt(year1 - 1),
      subms(year1, -1),
      dt(year10000 - 1),
      subms(year10000 - 1, 999),
      subms(year10000 - 1, 1000),
      dt(year10000),
      dt(-210866803200000),  // 4714-11-24 BC
  };
  // The expected value comes from casting the instant's own text, so this loop proves that the two
  // routes agree, not that either is right; the table after it pins exact values.
  for (const BsonValue& v : instants) {
    SCOPED_TRACE(describe(BsonValue(cast_source_text(v))));
    const Result<BsonValue> got = cast_value(v, "timestamp");
    // If the text cannot be read back, the direct cast must fail with the same error, since whole
    // results are compared.
    const Result<BsonValue> want = cast_value(BsonValue(cast_source_text(v)), "timestamp");
    EXPECT_TRUE(got == want) << "got " << describe(got) << ", want " << describe(want);
  }
  // Fixed results for normalising: 1500 microseconds carry one millisecond and leave 500, and a
  // part of zero collapses to a plain datetime.
  run({
      {subms(jan1, 1500), "timestamp", subms(jan1 + 1, 500)},
      {subms(jan1, 0), "timestamp", dt(jan1)},
  });
}

// A session type that takes a built-in name is cast to as that type, before
// the shortcuts the built-in integer and timestamp targets take.
TEST(Cast, SessionTypesTakingBuiltInNamesComeFirst) {
  // The labels are chosen to tell the routes apart. As an enum label, "5" stays text, whereas the
  // built-in int8 would return the integer 5, and "6" would be a valid integer but is no label.
  set_user_types({{"timestamp", 16600, {"a"}}, {"int8", 16601, {"5"}}});
  set_user_base_types({{"int4", 16602, true}});
  run({
      {dt(0), "timestamp", err(kUnsupported, "a cast of datetime to timestamp")},
      {subms(0, 5), "timestamp", err(kUnsupported, "a cast of document to timestamp")},
      {"a", "timestamp", "a"},
      {"5", "int8", "5"},
      {"6", "int8", err(kText, "invalid input value for enum int8: \"6\"")},
      {i64(5), "int8", err(kUnsupported, "a cast of int64 to int8")},
      {"7", "int4", "7"},
      {1.5, "int4", err(kCoerce, "cannot cast type double precision to int4")},
  });
  // With the session types gone, the same names must reach the built-in casts again, which shows
  // that nothing from the earlier lookups lingers.
  clear_registries();
  run({
      {dt(0), "timestamp", dt(0)},
      {"5", "int8", i64(5)},
      {"7", "int4", i32(7)},
      {1.5, "int4", i32(2)},
  });
}

// Holds the registrations that the name lookup tests share. The state is global to the process, so
// each test sets it up afresh and drops it at the end.
class SessionCast : public ::testing::Test {
 protected:
  void SetUp() override {
    // The aclitem cases depend on this role: a grant to alice is accepted, one to bob fails
    // because no such role exists.
    set_session_user("alice");
    // The two enums differ only in case, so quoted and unquoted names must lead to different
    // types.
    set_user_types({{"mood", 16400, {"sad", "happy"}}, {"Mood", 16401, {"X"}}});
    // The flag is false for a shell type, which refuses values; plainbase keeps its text.
    set_user_base_types({{"shelly", 16431, false}, {"plainbase", 16433, true}});
    // The flag marks a temporary relation. Having t twice shows the search order: plain t finds
    // 16503, public.t finds 16502 and pg_temp_3.t finds 16503 again. The dotted name places items
    // in the schema app.
    set_user_relations({{"foo", 16500, false},
                        {"Foo", 16501, false},
                        {"t", 16502, false},
                        {"t", 16503, true},
                        {"app.items", 16504, false},
                        {"q\"q", 16505, false}});
  }
  void TearDown() override {
    // Registered types would otherwise shadow built-in names in later tests; taking the warnings
    // and discarding them keeps those from carrying over as well.
    clear_registries();
    (void)take_plan_warnings();
  }
};

// Negative integers down to the int4 minimum wrap into the unsigned OID range, so -1 gives
// 4294967295, but -2147483649 and the text "-1" are out of range. An array type of a session enum
// has the enum's OID plus an offset: 16400 becomes 116400. Relation names fold to lower case
// unless quoted, and each dotted part may have blanks around it.
TEST_F(SessionCast, OidRegtypeRegclass) {
  run({
      {"42", "oid", i64(42)},
      {"-1", "oid", err(kRange, "OID out of range")},
      {"4294967296", "oid", err(kRange, "OID out of range")},
      {"12abc", "oid", err(kText, "invalid input syntax for type oid: \"12abc\"")},
      {i32(-1), "oid", i64(4294967295)},
      {i64(-2147483648), "oid", i64(2147483648)},
      {i64(-2147483649), "oid", err(kRange, "OID out of range")},
      {7.0, "oid", i64(7)},
      {7.5, "oid", err(kUnsupported, "a cast of double to oid")},
      {num("12"), "oid", i64(12)},
      {num("1.5"), "oid", err(kRange, "OID out of range")},
      {true, "oid", err(kUnsupported, "a cast of boolean to oid")},
      {regtype(23), "text", "integer"},
      {regtype(23), "int4", i64(23)},
      {regtype(23), "regtype", regtype(23)},
      {regtype(23), "bool", err(kUnsupported, "a regtype cast to bool")},
      {regclass(1259), "text", "pg_class"},
      {regclass(1259), "oid", i64(1259)},
      {regclass(1259), "bool", err(kCoerce, "cannot cast type regclass to boolean")},
      {"int4[]", "regtype", regtype(1007)},
      {"mood[]", "regtype", regtype(116400)},
      {"_mood", "regtype", regtype(116400)},
      {"shelly[]", "regtype", err(ErrorKind::UndefinedObject, "type \"shelly\" is only a shell")},
      {" nosuch ", "regtype", err(ErrorKind::UndefinedObject, "type \"nosuch\" does not exist")},
      {i32(-5), "regtype", regtype(-5)},
      {true, "regtype", err(kUnsupported, "a cast of boolean to regtype")},
      {"pg_class", "regclass", regclass(1259)},
      {"PG_CLASS", "regclass", regclass(1259)},
      {"pg_catalog.pg_class", "regclass", regclass(1259)},
      {" pg_catalog . pg_class ", "regclass", regclass(1259)},
      {"public.pg_class", "regclass", err(ErrorKind::UndefinedTable, "public.pg_class")},
      {"a.b.c.d", "regclass",
       err(ErrorKind::Parse, "improper relation name (too many dotted names): a.b.c.d")},
      {".", "regclass", err(ErrorKind::InvalidName, "invalid name syntax")},
      {"foo.", "regclass", err(ErrorKind::InvalidName, "invalid name syntax")},
      {"\"foo", "regclass", err(ErrorKind::InvalidName, "invalid name syntax")},
      {"FOO", "regclass", regclass(16500)},
      {"\"Foo\"", "regclass", regclass(16501)},
      {"\"q\"\"q\"", "regclass", regclass(16505)},
      {"t", "regclass", regclass(16503)},  // the temporary relation wins
      {"public.t", "regclass", regclass(16502)},
      {"pg_temp_3.t", "regclass", regclass(16503)},
      {"db.public.t", "regclass", regclass(16502)},
      {"app.items", "regclass", regclass(16504)},
      {"16384", "regclass", regclass(16384)},
      {"-5", "regclass", err(ErrorKind::UndefinedTable, "-5")},
      {i64(9), "regclass", regclass(9)},
      {true, "regclass", err(kCoerce, "cannot cast type boolean to regclass")},
  });
  // The reverse of the "mood[]" case: the offset OID is recognised and printed as the element name
  // with brackets.
  EXPECT_EQ(regtype_text(16400 + kUserArrayOidOffset), "mood[]");
}

// An unquoted enum name finds the enum named exactly as the name in lower
// case, even where one differing only in case is registered first.
TEST_F(SessionCast, EnumNameFoldsToTheLowerCaseEnumFirst) {
  // Replaces the fixture's enums, with "Mood" first this time, so a lookup that took the first
  // match regardless of case would find the wrong type. "sad" is a label of mood alone, which
  // makes such a mistake show as a failed cast.
  set_user_types({{"Mood", 16401, {"X"}}, {"mood", 16400, {"sad"}}});
  // Upper case and surrounding blanks in the type name must not change which enum is found.
  for (std::string_view type : {"mood", "MOOD", " mood "}) {
    SCOPED_TRACE(type);
    auto v = cast_value(BsonValue("sad"), type);
    // Stops the test here on an error, because the next line dereferences the result.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, BsonValue("sad"));
  }
  // Quotes keep the name's case, so this reaches the other enum, whose label is X.
  EXPECT_EQ(cast_value(BsonValue("X"), "\"Mood\""), BsonValue("X"));
  // "_mood", the catalog's name of mood[], casts to the array.
  auto list = cast_value(BsonValue("{sad,NULL}"), "_mood");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, BsonValue(BsonArray{BsonValue("sad"), BsonValue()}));
  // "happy" belonged to the fixture's mood but not to the one registered above. The message names
  // the element type, mood, and not the array.
  auto bad = cast_value(BsonValue("{happy}"), "_mood");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid input value for enum mood: \"happy\"");
  // A leading underscore is no array by itself; an element type of that name must exist.
  EXPECT_FALSE(cast_value(BsonValue("{1}"), "_nosuch").has_value());
  // Only "Mood" exists: the unquoted name still finds it in any case.
  set_user_types({{"Mood", 16401, {"X"}}});
  EXPECT_EQ(cast_value(BsonValue("X"), "mood"), BsonValue("X"));
}

// A box is stored with its upper right corner first, so (1,2),(3,4) becomes 3, 4, 1, 2. Arrays are
// cast element by element at any depth shown here, NULL elements stay NULL, and one bad element
// fails the whole cast. Grant letters are put in a fixed order, so wr comes back as rw.
TEST_F(SessionCast, UserTypesBoxesArrays) {
  run({
      {"happy", "mood", "happy"},
      {"HAPPY", "mood", err(kText, "invalid input value for enum mood: \"HAPPY\"")},
      {"happy", "MOOD", "happy"},
      {"X", "\"Mood\"", "X"},
      {i32(1), "mood", err(kUnsupported, "a cast of int32 to mood")},
      {"x", "shelly", err(ErrorKind::UndefinedObject, "type \"shelly\" is only a shell")},
      {"anything", "plainbase", "anything"},
      {i32(1), "plainbase", err(kCoerce, "cannot cast type integer to plainbase")},
      {"(1,2),(3,4)", "box", doc1("__box", arr({3.0, 4.0, 1.0, 2.0}))},
      {doc1("__box", arr({3.0, 4.0, 1.0, 2.0})), "text", "(3,4),(1,2)"},
      {doc1("__box", arr({3.0, 4.0, 1.0, 2.0})), "circle",
       err(kCoerce, "cannot cast type box to circle")},
      {i32(1), "box", err(kCoerce, "cannot cast type integer to box")},
      {arr({i32(1), "2"}), "int4[]", arr({i32(1), i32(2)})},
      {arr({i32(1), BsonValue()}), "int8[]", arr({i64(1), BsonValue()})},
      {arr({arr({"1"}), arr({"2"})}), "int4[]", arr({arr({i32(1)}), arr({i32(2)})})},
      {arr({i32(1), "x", i32(3)}), "int4[]",
       err(kText, "invalid input syntax for type integer: \"x\"")},
      {i32(1), "int4[]", err(kText, "cannot cast int4 to int4[]")},
      {"alice=wr/alice", "aclitem", "alice=rw/alice"},
      {"bob=r/alice", "aclitem", err(ErrorKind::UndefinedObject, "role \"bob\" does not exist")},
      {BsonValue(BsonDocument{{"__record", arr({i32(1)})}}), "record",
       BsonValue(BsonDocument{{"__record", arr({i32(1)})}})},
      {BsonValue(BsonDocument{{"__record", arr({i32(1)})}}), "int4",
       err(kUnsupported, "a record cast to int4")},
  });
}

// Documents are told apart by their marker fields: one with the interval fields is an interval, an
// empty one just a document. A numeric with too many digits for a decimal128 is reported as
// numeric.
TEST(CastHelpers, KindNamesAndDecimalToInteger) {
  EXPECT_EQ(value_kind_name(ivl(0, 0, 0)), "interval");
  EXPECT_EQ(value_kind_name(num("1.0000000000000000000000000000000001")), "numeric");
  EXPECT_EQ(value_kind_name(num("1")), "decimal128");
  EXPECT_EQ(value_kind_name(BsonValue(BsonDocument{})), "document");
  EXPECT_EQ(value_kind_name(dt(0)), "datetime");
  EXPECT_EQ(value_kind_name(BsonValue(morvalen_core::BsonMinKey{})), "other");
  // Rounds half away from zero, as the cast of a numeric to an integer type does.
  EXPECT_EQ(decimal_to_integer(num("-2.5")), -3);
  // NaN has no integer value, so the caller gets an empty optional and must report the range error
  // itself.
  EXPECT_EQ(decimal_to_integer(num("NaN")), std::nullopt);
  // A value that is already an integer also gives an empty optional, so this result does not by
  // itself mean out of range.
  EXPECT_EQ(decimal_to_integer(i32(1)), std::nullopt);
}

}  // namespace
}  // namespace morvalen_pgplan
