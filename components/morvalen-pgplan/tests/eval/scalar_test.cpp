// The evaluator's frame (NULL rule, arity and unknown names, the session's
// extension functions, result types), its value conversions, and the edge
// cases the PostgreSQL table cannot show: error kinds and texts, limits and
// the integer extremes that must never trap.
#include "morvalen_pgplan/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using scalar::eval;

// The smallest int64 has no positive counterpart, so negating it overflows. It is used below
// wherever a function might negate, add to or divide an argument.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// Goes through canonical text and not a double, so the written scale survives: "1.50" keeps its
// trailing zero. The function can share its name with the namespace because a name before :: is
// looked up only among namespaces and types.
BsonValue numeric(std::string_view text) {
  return numeric::numeric_bson(*numeric::canonical_numeric_text(text));
}

// The same text serves a wrong number of arguments and an argument of a type the function does not
// take.
std::string arity_text(std::string_view name) {
  return "function " + std::string(name) + " does not exist with that argument list";
}

// An empty message means that only the kind is compared for that case.
struct ErrorCase {
  std::string name;
  std::vector<BsonValue> args;
  ErrorKind kind;
  std::string message;
};

// Kind and text are checked separately because a session picks the SQLSTATE from the kind. A known
// function with unsuitable arguments is a Parse error, while an unknown name is Unsupported. Names
// match case-sensitively, so "UPPER" is as unknown as "nosuch".
TEST(ScalarEval, ErrorsCarryTheirKindAndText) {
  // Long enough that multiplying its 600 bytes by kMax64 cannot fit in 64 bits. The length limit
  // of repeat must hold even then, and not be passed by a product that wrapped around.
  const std::string big(600, 'x');
  // Several cases sit at the edge of a range. Two bytes repeated 2^29 + 1 times come to 2^30 + 2
  // bytes, which is refused before anything that long is built. The format position with twenty
  // nines does not fit an integer and is reported as argument 0. abs fails for the minimum of each
  // integer width, as +2147483648 does not fit in int32. A divisor of -0.0 counts as zero just
  // like 0.0. For empty bytes get_byte reports the range as 0..0, not 0..-1.
  const std::vector<ErrorCase> cases = {
      {"upper", {}, ErrorKind::Parse, arity_text("upper")},
      {"upper", {"a", "b"}, ErrorKind::Parse, arity_text("upper")},
      {"UPPER", {"a"}, ErrorKind::Unsupported, "function UPPER()"},
      {"nosuch", {}, ErrorKind::Unsupported, "function nosuch()"},
      {"substring",
       {"hello", int32_t{2}, int32_t{-1}},
       ErrorKind::InvalidText,
       "negative substring length not allowed"},
      {"substring", {"hello", "x"}, ErrorKind::Parse, arity_text("substring")},
      {"split_part",
       {"a,b", ",", int32_t{0}},
       ErrorKind::InvalidText,
       "field position must be greater than zero"},
      {"chr",
       {int32_t{0}},
       ErrorKind::InvalidText,
       "requested character too large for encoding: 0"},
      {"chr",
       {kMin64},
       ErrorKind::InvalidText,
       "requested character too large for encoding: -9223372036854775808"},
      {"chr", {"65"}, ErrorKind::Parse, arity_text("chr")},
      {"concat_ws", {}, ErrorKind::Parse, arity_text("concat_ws")},
      {"repeat",
       {"ab", (int64_t{1} << 29) + 1},
       ErrorKind::ProgramLimitExceeded,
       "requested length too large"},
      {"repeat", {big, kMax64}, ErrorKind::ProgramLimitExceeded, "requested length too large"},
      {"format", {}, ErrorKind::Parse, arity_text("format")},
      {"format", {"%5s", "a"}, ErrorKind::Unsupported, "a format() field width"},
      {"format", {"%12", "a"}, ErrorKind::Unsupported, "a format() field width"},
      {"format", {"%1$", "a"}, ErrorKind::InvalidParameter, "unterminated format() type specifier"},
      {"format",
       {"%99999999999999999999$s", "a"},
       ErrorKind::InvalidParameter,
       "format specifies argument 0, but arguments are numbered from 1"},
      {"format", {"%3$s", "a"}, ErrorKind::InvalidParameter, "too few arguments for format()"},
      {"format",
       {"%-5s", "a"},
       ErrorKind::InvalidParameter,
       "unrecognized format() type specifier \"-\""},
      {"format",
       {"%I", BsonValue()},
       ErrorKind::NullValueNotAllowed,
       "null values cannot be formatted as an SQL identifier"},
      {"quote_ident", {}, ErrorKind::Parse, arity_text("quote_ident")},
      {"abs",
       {int32_t{std::numeric_limits<int32_t>::min()}},
       ErrorKind::NumericOutOfRange,
       "integer out of range"},
      {"abs", {kMin64}, ErrorKind::NumericOutOfRange, "bigint out of range"},
      {"abs", {"x"}, ErrorKind::Unsupported, "abs of x"},
      {"floor", {"x"}, ErrorKind::Unsupported, "floor of x"},
      {"floor", {1.5, int32_t{1}}, ErrorKind::Parse, arity_text("floor")},
      {"round", {1.5, int32_t{1}, int32_t{2}}, ErrorKind::Parse, arity_text("round")},
      {"round", {std::nan(""), int32_t{2}}, ErrorKind::Parse, arity_text("round")},
      {"round", {numeric("1.5"), kMax64}, ErrorKind::Parse, arity_text("round")},
      {"sqrt", {"4"}, ErrorKind::Parse, arity_text("sqrt")},
      {"sqrt", {-1.0}, ErrorKind::InvalidText, "cannot take square root of a negative number"},
      {"log", {0.0}, ErrorKind::InvalidText, "cannot take logarithm of a non-positive number"},
      {"log10", {-1.0}, ErrorKind::InvalidText, "cannot take logarithm of a non-positive number"},
      {"power", {2.0}, ErrorKind::Parse, arity_text("power")},
      {"mod",
       {int32_t{7}, "x"},
       ErrorKind::InvalidText,
       "invalid input syntax for type integer: \"x\""},
      {"mod", {int64_t{7}, 0.0}, ErrorKind::DivisionByZero, ""},
      {"mod", {int32_t{7}}, ErrorKind::Parse, arity_text("mod")},
      {"div", {int32_t{7}, -0.0}, ErrorKind::DivisionByZero, ""},
      {"div", {"a", int32_t{2}}, ErrorKind::Parse, arity_text("div")},
      {"greatest", {}, ErrorKind::Parse, arity_text("greatest")},
      {"get_byte",
       {morvalen_core::BsonBinary{0, "\x01\x02\x03"}, int32_t{3}},
       ErrorKind::ArraySubscript,
       "index 3 out of valid range, 0..2"},
      {"get_byte",
       {morvalen_core::BsonBinary{0, ""}, int32_t{0}},
       ErrorKind::ArraySubscript,
       "index 0 out of valid range, 0..0"},
      {"now", {int32_t{1}}, ErrorKind::Parse, arity_text("now")},
      {"hstore", {morvalen_core::BsonArray{"a"}, "x"}, ErrorKind::Parse, arity_text("hstore")},
      {"hstore",
       {morvalen_core::BsonArray{BsonValue()}, morvalen_core::BsonArray{"1"}},
       ErrorKind::NullValueNotAllowed,
       "null value not allowed for hstore key"},
      {"akeys", {"a=>1", "b"}, ErrorKind::Parse, arity_text("akeys")},
      {"akeys", {"a=>"}, ErrorKind::Parse, ""},
      {"st_geomfromtext", {}, ErrorKind::Parse, arity_text("st_geomfromtext")},
      {"st_srid", {"a", "b"}, ErrorKind::Parse, arity_text("st_srid")},
  };
  for (const ErrorCase& c : cases) {
    auto r = eval(c.name, c.args);
    // Stops the whole test at the first call that succeeds, because the lines after it read
    // error(), which needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.name << " " << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << " " << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

// expected is a typed value and not text, so a case can state which kind a result should have,
// such as int32_t{5} or numeric("1.50").
struct ValueCase {
  std::string name;
  std::vector<BsonValue> args;
  BsonValue expected;
};

// A NULL argument normally makes the result NULL, even for an unknown name or a wrong count.
// format and greatest are exceptions: format prints NULL as nothing, and greatest skips NULLs and
// returns NULL only when there is nothing else. Numeric results depend on the input: abs keeps
// int32 for int32 and numeric for numeric, while round turns a double into a numeric once a digit
// count is given. That also changes ties: 2.5 rounds to the even 2.0 alone, but to 3 with a count
// of 0.
TEST(ScalarEval, ResultsKeepTheirKinds) {
  // The substring cases test the end position, start plus length. From kMin64 + 3 with length
  // kMax64 the end is 2, exclusive, so only position 1, "h", is left; from kMin64 it is -1 and
  // nothing is. From kMax64 the sum would overflow. kMin64 divided by -1 is 2^63, too large for
  // int64, so div answers in numeric, and mod must give 0 without running the division, which
  // traps on some processors. kMin64 / 3 ends in 602.67 and has to give 602, not 603. set_byte
  // keeps the low eight bits: 258 becomes 2.
  const std::vector<ValueCase> cases = {
      // The NULL rule comes before the name and the count are looked at.
      {"upper", {BsonValue(), "x"}, BsonValue()},
      {"nosuch", {BsonValue()}, BsonValue()},
      {"concat", {}, ""},
      {"concat_ws", {BsonValue(), "a"}, BsonValue()},
      {"format", {"Hello %s", BsonValue()}, "Hello "},
      {"format", {"%2$s %1$s %s", "a", "b"}, "b a a"},
      {"format", {"%s", "a", "unused"}, "a"},
      {"left", {"hello", "x"}, ""},
      {"left", {"hello", kMin64}, ""},
      {"right", {"hello", kMin64}, ""},
      {"substring", {"hello", kMax64, kMax64}, ""},
      {"substring", {"hello", kMin64, kMax64}, ""},
      {"substring", {"hello", kMin64 + 3, kMax64}, "h"},
      {"repeat", {"ab", "x"}, ""},
      {"split_part", {"abc", "", int32_t{2}}, "a"},
      {"split_part", {"abc", "", int32_t{4}}, "c"},
      {"split_part", {"abc", "", int32_t{5}}, ""},
      {"split_part", {"a,b", ",", kMax64}, ""},
      {"length", {morvalen_core::BsonBinary{0, "abc"}}, int32_t{3}},
      {"initcap", {"ñu élan"}, "Ñu Élan"},
      {"abs", {int32_t{-5}}, int32_t{5}},
      {"abs", {-0.0}, 0.0},
      {"abs", {numeric("-1.50")}, numeric("1.50")},
      {"sign", {int64_t{-9}}, -1.0},
      {"sign", {numeric("0.00")}, numeric("0")},
      {"sign", {std::nan("")}, 0.0},
      {"trunc", {int32_t{7}}, int32_t{7}},
      {"round", {2.5}, 2.0},
      {"round", {2.5, int32_t{0}}, numeric("3")},
      {"round", {numeric("1234.5"), int32_t{-2}}, numeric("1200")},
      {"trunc", {numeric("1299"), int32_t{-2}}, numeric("1200")},
      {"ceil", {numeric("-1.5")}, numeric("-1")},
      {"mod", {int32_t{-7}, int32_t{3}}, int32_t{-1}},
      {"mod", {int32_t{7}, 2.9}, int32_t{1}},
      {"mod", {int32_t{std::numeric_limits<int32_t>::min()}, int32_t{-1}}, int32_t{0}},
      {"mod", {kMin64, int64_t{-1}}, int64_t{0}},
      {"mod", {int32_t{7}, int64_t{1} << 40}, int32_t{0}},
      {"div", {int32_t{-7}, int32_t{2}}, numeric("-3")},
      {"div", {7.9, int32_t{2}}, numeric("3")},
      {"div", {int32_t{7}, numeric("0.5")}, numeric("14")},
      {"div", {kMin64, int64_t{-1}}, numeric("9223372036854775808")},
      // Quotients that a rounded division would carry up to the next whole
      // number still truncate.
      {"div", {kMin64, int32_t{3}}, numeric("-3074457345618258602")},
      {"div", {numeric("99999999999999999995"), int32_t{7}}, numeric("14285714285714285713")},
      {"greatest", {int32_t{1}, BsonValue(), int32_t{3}}, int32_t{3}},
      {"greatest", {BsonValue(), BsonValue()}, BsonValue()},
      {"least", {"b", "a"}, "a"},
      {"greatest", {int32_t{1}, "x", int32_t{2}}, int32_t{2}},
      {"greatest", {int64_t{2}, int32_t{2}}, int64_t{2}},
      {"set_byte",
       {morvalen_core::BsonBinary{0, "\x01\x02"}, int32_t{0}, int32_t{258}},
       morvalen_core::BsonBinary{0, "\x02\x02"}},
  };
  for (const ValueCase& c : cases) {
    auto r = eval(c.name, c.args);
    // Prints the error of a call that failed unexpectedly and stops, since the comparison below
    // dereferences the result.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().debug();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(ScalarEval, GeometryFunctions) {
  // The stored form of POINT(1 2) with SRID 4326. It is the expected output of the constructors
  // below and the input of the functions that read a geometry back.
  const std::string point = "0101000020E6100000000000000000F03F0000000000000040";
  // The SRID argument may be a double, which is truncated: 4326.9 gives 4326. One that does not
  // fit in int32, such as 2147483648, or that is text, such as "4326", is ignored without an
  // error, and the result is the shorter form with no SRID. GeoJSON gets 4326 without naming it.
  // st_asewkt writes the SRID prefix only if the geometry has one.
  const std::vector<ValueCase> cases = {
      {"st_geomfromtext", {"POINT(1 2)", int32_t{4326}}, point},
      {"st_geomfromewkt", {"SRID=4326;POINT(1 2)"}, point},
      {"st_geomfromtext", {"POINT(1 2)", 4326.9}, point},
      {"st_geomfromtext",
       {"POINT(1 2)", int64_t{2147483648}},
       "0101000000000000000000F03F0000000000000040"},
      {"st_geomfromtext", {"POINT(1 2)", "4326"}, "0101000000000000000000F03F0000000000000040"},
      {"st_geomfromgeojson", {R"({"type":"Point","coordinates":[1,2]})"}, point},
      {"st_srid", {point}, int32_t{4326}},
      {"st_astext", {point}, "POINT(1 2)"},
      {"st_asewkt", {point}, "SRID=4326;POINT(1 2)"},
      {"st_asewkt", {"POINT(1 2)"}, "POINT(1 2)"},
  };
  for (const ValueCase& c : cases) {
    // No extension is registered in this test: eval is called directly, and it is is_scalar that
    // the next test shows following the session's extensions.
    auto r = eval(c.name, c.args);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().debug();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// is_scalar answers yes for built-in functions at any time, but for hstore and geometry functions
// only while the session has that extension.
TEST(ScalarEval, ExtensionFunctionsFollowTheSession) {
  // The registries are state outside the test, so it starts from empty ones and does not depend on
  // which tests ran before.
  clear_registries();
  EXPECT_TRUE(scalar::is_scalar("upper"));
  EXPECT_TRUE(scalar::is_scalar("clock_timestamp"));
  EXPECT_FALSE(scalar::is_scalar("UPPER"));
  EXPECT_FALSE(scalar::is_scalar("regexp_replace"));
  EXPECT_FALSE(scalar::is_scalar("akeys"));
  EXPECT_FALSE(scalar::is_scalar("st_srid"));
  // Both types are made known here at once, so what differs between the checks below is only the
  // list given to set_extension_types.
  set_user_base_types({{"hstore", 16430, true}, {"geometry", 16440, true}});
  set_extension_types({"hstore"});
  EXPECT_TRUE(scalar::is_scalar("akeys"));
  EXPECT_FALSE(scalar::is_scalar("st_srid"));
  // The new list replaces the old one and does not add to it, so akeys is unknown again as soon as
  // st_srid becomes known.
  set_extension_types({"geometry"});
  EXPECT_FALSE(scalar::is_scalar("akeys"));
  EXPECT_TRUE(scalar::is_scalar("st_srid"));
  // Leaves nothing registered for the tests that run later.
  clear_registries();
}

// The type is derived from the name alone, before any arguments are known, so it can differ from
// what eval returns: abs is declared numeric, yet abs of an int32 stays an int32. An unknown name
// falls back to text. akeys returns one array, hence text[], while skeys is typed by its element,
// text.
TEST(ScalarEval, StaticResultTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"concat", "text"},
                                                                  {"sign", "float8"},
                                                                  {"abs", "numeric"},
                                                                  {"now", "timestamptz"},
                                                                  {"strpos", "int4"},
                                                                  {"starts_with", "bool"},
                                                                  {"akeys", "text[]"},
                                                                  {"decode", "bytea"},
                                                                  {"hstore", "hstore"},
                                                                  {"hstore_to_jsonb", "jsonb"},
                                                                  {"st_geomfromtext", "geometry"},
                                                                  {"skeys", "text"},
                                                                  {"nosuch", "text"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(scalar::static_result_type(name), type) << name;
}

// now, statement_timestamp and transaction_timestamp all answer from the shared cell
// PLAN_STATEMENT_CLOCK, which counts microseconds since the epoch. The first call to find it empty
// fills it, and later calls reuse that value.
TEST(ScalarEval, StatementClockIsReadOncePerStatement) {
  // An empty cell is needed here, or the calls below would agree merely because of a value left by
  // something else.
  PLAN_STATEMENT_CLOCK.reset();
  auto a = eval("now", {});
  auto b = eval("statement_timestamp", {});
  auto c = eval("transaction_timestamp", {});
  // All three must have succeeded before they are dereferenced.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  // A preset cell (a transaction's start) is what they answer.
  PLAN_STATEMENT_CLOCK = 1'500'123;  // 1.500123 s after the epoch
  // 1500123 us is 1500 ms and 123 us, so now returns the two-part document used for timestamps
  // that do not fall on a whole millisecond.
  BsonDocument sub;
  sub.append("__subms_d", BsonValue(morvalen_core::BsonDateTime{1500}));
  sub.append("__subms_u", BsonValue(int32_t{123}));
  EXPECT_EQ(*eval("now", {}), BsonValue(sub));
  // 2000000 us is exactly 2000 ms, so the same function now returns a plain date and no document.
  PLAN_STATEMENT_CLOCK = 2'000'000;
  EXPECT_EQ(*eval("now", {}), BsonValue(morvalen_core::BsonDateTime{2000}));
  // clock_timestamp reads the real time and ignores the cell, which is still set to two seconds
  // after the epoch, so the two must differ.
  auto wall = eval("clock_timestamp", {});
  ASSERT_TRUE(wall);
  EXPECT_NE(*wall, *eval("now", {}));
  // The cell outlives the test; left set, it would freeze now for whatever runs next in the same
  // place.
  PLAN_STATEMENT_CLOCK.reset();
}

// Covers the three conversions the evaluator offers: text, as_i64 and as_f64. The last two return
// nothing for a value they cannot read, so callers must check before using the number.
TEST(ScalarConversions, TextAndNumberReadings) {
  // Doubles are written out in full without an exponent, so 1e21 has all its 22 digits and 1e-7
  // becomes 0.0000001. Negative zero keeps its sign, and a numeric keeps its scale: -0.50 does not
  // shrink to -0.5.
  const std::vector<std::pair<BsonValue, std::string>> texts = {{100.0, "100"},
                                                                {0.0025, "0.0025"},
                                                                {1e21, "1000000000000000000000"},
                                                                {1e-7, "0.0000001"},
                                                                {-0.0, "-0"},
                                                                {std::nan(""), "NaN"},
                                                                {-INFINITY, "-inf"},
                                                                {true, "t"},
                                                                {int32_t{-7}, "-7"},
                                                                {kMin64, "-9223372036854775808"},
                                                                {numeric("1500"), "1500"},
                                                                {numeric("-0.50"), "-0.50"}};
  for (const auto& [v, t] : texts) EXPECT_EQ(scalar::text(v), t) << t;

  // Doubles are cut toward zero, so -3.9 gives -3; NaN gives 0, and values beyond the range stop
  // at the nearest limit. 9223372036854775808.0 is 2^63, one more than kMax64, and converting it
  // directly is undefined in C++, so the bounds must be tested first. Text is not parsed, even
  // when it looks like a number.
  const std::vector<std::pair<BsonValue, std::optional<int64_t>>> ints = {
      {-3.9, -3},
      {std::nan(""), 0},
      {1e300, kMax64},
      {-1e300, kMin64},
      {9223372036854775808.0, kMax64},
      {"5", std::nullopt},
      {int32_t{4}, 4},
      {BsonValue(), std::nullopt}};
  for (const auto& [v, i] : ints) EXPECT_EQ(scalar::as_i64(v), i) << scalar::text(v);

  // These 38 digits are far beyond int64. Unlike a double that is too large, a numeric is not
  // clamped to the limit but gives no value at all.
  const BsonValue wide = numeric("12345678901234567890123456789012345678");
  EXPECT_FALSE(scalar::as_i64(wide).has_value());
  ASSERT_TRUE(scalar::as_f64(wide).has_value());
  // A double holds only about 17 significant digits, so the remaining ones are lost; the
  // comparison allows a few units in the last place.
  EXPECT_DOUBLE_EQ(*scalar::as_f64(wide), 1.2345678901234568e37);
  // Like as_i64, this does not parse text.
  EXPECT_FALSE(scalar::as_f64("4").has_value());
}

}  // namespace
}  // namespace morvalen_pgplan
