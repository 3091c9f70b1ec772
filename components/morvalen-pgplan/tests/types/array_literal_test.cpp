// Array literals read into stored arrays and rendered back.
#include "morvalen_pgplan/array_literal.h"

#include <gtest/gtest.h>

#include <string>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/geo.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonValue;

// The rendered array, or "ERROR <kind>: <message>".
std::string round_trip(std::string_view text, std::string_view element) {
  // Failures are returned as text too, so one expected column in the tables below serves both
  // outcomes.
  auto v = parse_array(text, element);
  if (!v)
    return "ERROR " + std::string(error_kind_name(v.error().kind())) + ": " + v.error().message();
  return render_array(v->as_array());
}

// The message quotes the whole input, not the part where reading stopped.
std::string malformed(std::string_view text) {
  return "ERROR InvalidText: malformed array literal: \"" + std::string(text) + "\"";
}

// Rendering normalizes: bounds and outer spaces are dropped, and quotes stay just where the text
// needs them. A bare null in any case is a null element, while "NULL" in quotes is a string and
// must keep its quotes to read back the same. Boxes are separated by ";" since "," occurs inside
// them, and their corners are reordered, so (1,2),(3,4) prints as (3,4),(1,2).
TEST(ArrayLiteral, ReadsAndRenders) {
  struct Case {
    std::string_view element, input, expected;
  };
  const Case cases[] = {
      {"int4", "  {1, 2 ,3}  ", "{1,2,3}"},
      {"int4", "{}", "{}"},
      {"int4", "{ }", "{}"},
      {"int4", "{\"1\",2}", "{1,2}"},
      {"int4", "[1:3]={1,2,3}", "{1,2,3}"},
      {"int4", "[0:2] = {1,2,3}", "{1,2,3}"},
      {"int4", "[2]={7}", "{7}"},
      {"int4", "[1:2][-1:+0]={{1,2},{3,4}}", "{{1,2},{3,4}}"},
      {"int4", "{{1,2},{3,4}}", "{{1,2},{3,4}}"},
      {"int4", "{{{1}},{{2}}}", "{{{1}},{{2}}}"},
      {"int4", "{1,NULL}", "{1,NULL}"},
      {"text", "{NULL,null,\"NULL\"}", "{NULL,NULL,\"NULL\"}"},
      {"text", "{  a b  ,c}", "{\"a b\",c}"},
      {"text", "{\"a\\\"b\"}", "{\"a\\\"b\"}"},
      {"text", "{a\\,b,c\\\\d}", "{\"a,b\",\"c\\\\d\"}"},
      {"text", "{\"\"}", "{\"\"}"},
      {"text", "{\"nUlL\"}", "{\"nUlL\"}"},
      {"text", "{\"{x}\",\" y\"}", "{\"{x}\",\" y\"}"},
      {"text", "{\"a\xC2\xA0\"}", "{\"a\xC2\xA0\"}"},
      {"text", "{\xC3\xA9t\xC3\xA9}", "{\xC3\xA9t\xC3\xA9}"},
      {"bool", "{t,false}", "{t,f}"},
      {"numeric", "{1.50,-0.0}", "{1.50,0.0}"},
      {"box", "{(1,2),(3,4);(5,6),(7,8)}", "{(3,4),(1,2);(7,8),(5,6)}"},
      {"box", "{}", "{}"},
      // A nested array's type names the same scalar leaves.
      {"int4[]", "{{1,2},{3,4}}", "{{1,2},{3,4}}"},
      {"int4[][]", "{5,6}", "{5,6}"},
      {"text[]", "{{a},{NULL}}", "{{a},{NULL}}"},
      {"box[]", "{(1,2),(3,4)}", "{(3,4),(1,2)}"},
      // Element errors pass through unchanged.
      {"int4", "{1,x}", "ERROR InvalidText: invalid input syntax for type integer: \"x\""},
      {"int4", "{\"\"}", "ERROR InvalidText: invalid input syntax for type integer: \"\""},
  };
  for (const Case& c : cases) {
    // The element type is part of the trace because the same input, such as "{}", appears under
    // more than one type.
    SCOPED_TRACE(std::string(c.element) + " " + std::string(c.input));
    EXPECT_EQ(round_trip(c.input, c.element), c.expected);
  }
}

// The literal's structure is judged before its elements: {a"b"} is reported as a malformed array
// though "a" is no integer either. Declared bounds must match the contents, so [1:2] with three
// elements fails. A bound of one number goes with one element: [2]={7} reads in the test above,
// [3]={1,2,3} is refused here. A bound too large for 64 bits is malformed as well, not out of
// range.
TEST(ArrayLiteral, MalformedLiterals) {
  const std::string_view cases[] = {
      "",
      "1,2",
      "{",
      "{1,2",
      "{1,}",
      "{,1}",
      "{{}}",
      "{{},{}}",
      "{1}x",
      "{1}}",
      "{{1,2},{3}}",
      "{{1,2},3}",
      "{1,{2}}",
      "{{{1}},{2}}",
      "{{1},{{2}}}",
      "{\"a\"b}",
      "{a\"b\"}",
      "{\"abc}",
      "{a{b}",
      "{a\\",
      "[1:2]={1,2,3}",
      "[3]={1,2,3}",
      "[2:1]={}",
      "[1]={}",
      "[1:2]{1,2}",
      "[1:x]={1}",
      "[99999999999999999999]={1}",
      "[1:2]={{1},{2}}",
      "[]={1}",
      "[-]={1}",
  };
  for (std::string_view input : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(round_trip(input, "int4"), malformed(input));
  }
}

TEST(ArrayLiteral, DimensionLimit) {
  // The number stays 7 even for 100000 braces, since reading stops at the first level over the
  // limit.
  const std::string limit =
      "ERROR ProgramLimitExceeded: number of array dimensions (7) exceeds the "
      "maximum allowed (6)";
  EXPECT_EQ(round_trip("{{{{{{1}}}}}}", "int4"), "{{{{{{1}}}}}}");
  EXPECT_EQ(round_trip("{{{{{{{1}}}}}}}", "int4"), limit);
  EXPECT_EQ(round_trip("[1][1][1][1][1][1][1]={{{{{{{1}}}}}}}", "int4"), limit);
  // Hostile nesting fails at the seventh brace, without recursing further.
  EXPECT_EQ(round_trip(std::string(100000, '{'), "int4"), limit);
  EXPECT_EQ(round_trip(std::string(100000, '{') + std::string(100000, '}'), "text"), limit);
}

// A sign is consumed even when no digit follows, so "-" gives no value but moves one place. On
// overflow the digits are still consumed: 9223372036854775808 is one above INT64_MAX, and the
// position ends on the "]" after its 19 digits.
TEST(ArrayLiteral, TakeInt) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> value;
    size_t consumed;
  };
  const Case cases[] = {
      {"+12]", 12, 3},
      {"-0:", 0, 2},
      {"-", std::nullopt, 1},
      {":", std::nullopt, 0},
      {"-9223372036854775808", INT64_MIN, 20},
      {"9223372036854775808]", std::nullopt, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ArrayParser p(c.text, "int4");
    EXPECT_EQ(p.take_int(), c.value);
    // The position has moved past what was read.
    EXPECT_EQ(p.at_end(), c.consumed == c.text.size());
    // peek() is compared only while text is left; the check above has already covered the end.
    if (!p.at_end()) {
      EXPECT_EQ(p.peek(), c.text[c.consumed]);
    }
  }
}

TEST(ArrayLiteral, Shape) {
  const BsonValue one(int32_t{1});
  const BsonArray flat{one, one};
  const BsonArray square{BsonValue(flat), BsonValue(flat)};
  // An empty array has no dimensions at all, rather than one of length 0.
  EXPECT_EQ(array_dims(BsonArray{}), std::vector<size_t>{});
  EXPECT_EQ(array_dims(square), (std::vector<size_t>{2, 2}));
  EXPECT_TRUE(array_rectangular(square));
  // A null counts as a leaf, so it may stand beside a scalar; an array beside a scalar, or arrays
  // of unequal length, may not.
  EXPECT_TRUE(array_rectangular(BsonArray{one, BsonValue()}));
  EXPECT_FALSE(array_rectangular(BsonArray{BsonValue(flat), one}));
  EXPECT_FALSE(array_rectangular(BsonArray{BsonValue(flat), BsonValue(BsonArray{one})}));
  // Cousins of different depth: each sibling is rectangular on its own.
  const BsonArray deep{BsonValue(BsonArray{BsonValue(BsonArray{one})}), BsonValue(BsonArray{one})};
  EXPECT_FALSE(array_rectangular(deep));
}

// render_array gets no element type here, so each value is written by its own stored kind and one
// array may mix them. A box makes ";" the separator, also before a NULL. The binary byte 1 becomes
// the text \x01, whose backslash is then doubled and quoted.
TEST(ArrayLiteral, RenderStoredKinds) {
  const BsonValue box = geo::box_value({3, 4, 1, 2});
  EXPECT_EQ(render_array(BsonArray{box, BsonValue()}), "{(3,4),(1,2);NULL}");
  EXPECT_EQ(render_array(BsonArray{BsonValue(BsonArray{box})}), "{{(3,4),(1,2)}}");
  EXPECT_EQ(render_array(BsonArray{BsonValue(1.5), BsonValue(int64_t{-7}), BsonValue(true)}),
            "{1.5,-7,t}");
  EXPECT_EQ(render_array(BsonArray{BsonValue(morvalen_core::BsonBinary{0, "\x01"})}),
            "{\"\\\\x01\"}");
  // Arrays in text form go through the same writer.
  EXPECT_EQ(cast_source_text(BsonValue(BsonArray{BsonValue("a b"), BsonValue(false)})),
            "{\"a b\",f}");
}

}  // namespace
}  // namespace morvalen_pgplan

namespace morvalen_pgplan {
namespace {

// Every prefix of a literal either reads or fails with the literal's
// message; none crashes or reads past the text.
TEST(ArrayLiteral, EveryPrefixAnswers) {
  const std::string text = " [1:2][0:1] = { {\"a\\\"b\" , c d}, {NULL,\"\"} } ";
  // n stops short of the full length, so the complete literal is checked by itself after the loop.
  // The longest prefix lacks just the trailing space and reads, which is why success is accepted
  // here.
  for (size_t n = 0; n < text.size(); ++n) {
    const std::string_view prefix = std::string_view(text).substr(0, n);
    auto r = parse_array(prefix, "text");
    if (r) continue;
    EXPECT_EQ(r.error().message(), "malformed array literal: \"" + std::string(prefix) + "\"");
  }
  EXPECT_EQ(round_trip(text, "text"), "{{\"a\\\"b\",\"c d\"},{NULL,\"\"}}");
}

}  // namespace
}  // namespace morvalen_pgplan
