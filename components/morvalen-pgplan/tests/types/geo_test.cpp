/*
 * Checks the text forms of double precision numbers and of boxes. Numbers are tested in both
 * directions, as written text and as parsed tokens with an outcome of value, out of range or
 * invalid. Boxes go from text to a corner struct, then to the stored document and back to text,
 * and the error cases show that a bad coordinate's range error surfaces through the box reader.
 */
#include "morvalen_pgplan/geo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvalen_pgplan::geo {
namespace {

// Plain digits are used from 0.0001 up to below 1e15, and an exponent outside that range, padded
// to at least two digits as in 1e-05. Comparing text rather than numbers keeps the sign of -0 and
// the NaN case testable.
TEST(Float8Text, ShortestDigitsAndExponentRange) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {1e14, "100000000000000"},
      {1e15, "1e+15"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1.5e-8, "1.5e-08"},
      {-2.5e100, "-2.5e+100"},
      {123000, "123000"},
      {123.45, "123.45"},
      {-0.00123, "-0.00123"},
      {1.5, "1.5"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(float8_text(c.value), c.text) << c.text;
}

TEST(Float8Parse, Outcomes) {
  using O = Float8Parse::Outcome;
  struct Case {
    std::string_view token;
    O outcome;
  };
  // A nonzero number that underflows to nothing, 1e-400, is out of range, but 0e-400 is a true
  // zero and 1e-310 still fits as a subnormal.
  const Case cases[] = {
      {"Infinity", O::Value},    {"-inf", O::Value},        {"NaN", O::Value},
      {"nan", O::Value},         {"+INF", O::Value},        {"1e400", O::OutOfRange},
      {"-1e400", O::OutOfRange}, {"1e-400", O::OutOfRange}, {"0e-400", O::Value},
      {"1e-310", O::Value},      {"", O::Invalid},          {"--1", O::Invalid},
      {"+-1", O::Invalid},       {"1e", O::Invalid},        {".", O::Invalid},
      {"0x10", O::Invalid},      {"nan(1)", O::Invalid},    {"infin", O::Invalid},
      {"1 ", O::Invalid},        {"--inf", O::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float8(c.token).outcome, c.outcome) << c.token;
  EXPECT_EQ(parse_float8("-inf").value, -HUGE_VAL);
  // The sign bit is tested because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(parse_float8("-0").value));
  EXPECT_EQ(parse_float8("0e-400").value, 0.0);
  EXPECT_EQ(parse_float8(".5e1").value, 5.0);
}

TEST(Box, StoredFormAndText) {
  auto box = parse_box("(1,2),(3,4)");
  ASSERT_TRUE(box);
  // The corners are swapped on reading: the upper one, (3,4), is kept first, and the stored array
  // and the text follow that order.
  EXPECT_EQ(*box, (GeoBox{3, 4, 1, 2}));
  const morvalen_core::BsonValue stored = box_value(*box);
  ASSERT_TRUE(stored.is_document());
  ASSERT_EQ(stored.as_document().size(), 1u);
  const auto* corners = stored.as_document().get("__box");
  ASSERT_NE(corners, nullptr);
  ASSERT_TRUE(corners->is_array());
  ASSERT_EQ(corners->as_array().size(), 4u);
  const double want[] = {3, 4, 1, 2};
  for (size_t i = 0; i < 4; ++i) {
    // Whole-number coordinates must still be stored as doubles, not integers.
    ASSERT_TRUE(corners->as_array()[i].is_double());
    EXPECT_EQ(corners->as_array()[i].as_double(), want[i]);
  }
  EXPECT_EQ(box_text(*box), "(3,4),(1,2)");
}

TEST(Box, Errors) {
  struct Case {
    std::string_view input;
    ErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {"(1,2),(3,4", ErrorKind::InvalidText, "invalid input syntax for type box: \"(1,2),(3,4\""},
      {"(1;2),(3,4)", ErrorKind::InvalidText, "invalid input syntax for type box: \"(1;2),(3,4)\""},
      {"(1,2),(3,1e999)", ErrorKind::NumericOutOfRange,
       "\"1e999\" is out of range for type double precision"},
      // A vertical tab is not a blank for the box reader.
      {"\v(1,2),(3,4)", ErrorKind::InvalidText,
       "invalid input syntax for type box: \"\v(1,2),(3,4)\""},
      {"", ErrorKind::InvalidText, "invalid input syntax for type box: \"\""},
  };
  for (const auto& c : cases) {
    auto r = parse_box(c.input);
    // The assertion stops the test before error() is called on a result that holds a box.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().kind(), c.kind) << c.input;
    // A syntax error quotes the entire input, while a range error quotes just the offending
    // number.
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Tab, carriage return and line feed are accepted around a box, unlike the vertical tab above.
  EXPECT_TRUE(parse_box("\t(1,2),(3,4)\r\n"));
}

}  // namespace
}  // namespace morvalen_pgplan::geo
