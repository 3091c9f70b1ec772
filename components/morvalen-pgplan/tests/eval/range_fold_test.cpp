// Range constructor and accessor calls folded from argument values: the
// value, its result type, and when a call is no accessor at all.
#include "morvalen_pgplan/range_fold.h"

#include <gtest/gtest.h>

#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonValue;

// Pins the folding of range calls on constant arguments. Both fold functions return an optional
// around a Result: an empty optional means the name or type is not theirs, while an error inside
// means the call is theirs and failed. An accessor also reports its result type; a constructor
// yields the range as text. Built-in range types work without setup, whereas session types have to
// be registered first and cleared afterwards.
Result<BsonValue> err(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

// A NULL argument still gives a typed result: the value is NULL, but the type is int4 for lower
// and bool for isempty.
TEST(RangeAccessorFold, ValuesAndResultTypes) {
  const BsonValue null;
  // Integer ranges are brought to the half-open form before a bound is read, so upper of [1,5] is
  // 6. A multirange reports its outermost bound: 9 for {[1,3),[5,9)}. An empty range has no
  // bounds, so lower gives NULL, and lower_inf of {} is false.
  const struct {
    std::string name;
    BsonValue arg;
    std::string range_type;
    BsonValue value;
    // For lower and upper this is the range's element type, for the yes-or-no accessors bool.
    std::string type;
  } cases[] = {
      {"lower", "[1,5)", "int4range", int32_t{1}, "int4"},
      {"upper", "[1,5]", "int4range", int32_t{6}, "int4"},
      {"lower", "[1,5)", "int8range", int64_t{1}, "int8"},
      {"isempty", "empty", "int4range", true, "bool"},
      {"lower", "empty", "int4range", null, "int4"},
      {"lower", null, "int4range", null, "int4"},
      {"isempty", null, "int4range", null, "bool"},
      {"upper", "{[1,3),[5,9)}", "int4multirange", int32_t{9}, "int4"},
      {"lower_inf", "{}", "int4multirange", false, "bool"},
      {"upper_inf", "[1,)", "int4range", true, "bool"},
      {"lower", "[2024-01-01,2024-02-01)", "daterange", "2024-01-01", "date"},
  };
  for (const auto& c : cases) {
    const auto got = range_accessor_fold(c.name, c.arg, c.range_type);
    // Two checks are needed, first that the call was recognised and then that it succeeded, before
    // the value may be read.
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_TRUE(got->has_value()) << c.name << ": " << (*got).error().debug();
    EXPECT_EQ((*got)->value, c.value) << c.name << " " << c.range_type;
    EXPECT_EQ((*got)->type, c.type) << c.name << " " << c.range_type;
  }
}

TEST(RangeAccessorFold, NoAccessorAndErrors) {
  // Not an accessor name, or an argument type that is no range: other rules
  // decide.
  EXPECT_FALSE(range_accessor_fold("length", "[1,5)", "int4range").has_value());
  // lower is also the string function, so a text argument has to be left to it.
  EXPECT_FALSE(range_accessor_fold("lower", "ABC", "text").has_value());
  // An array of ranges is not a multirange, although its text looks much like one.
  EXPECT_FALSE(range_accessor_fold("lower", "{[1,5)}", "int4range[]").has_value());
  // Names are matched by exact case.
  EXPECT_FALSE(range_accessor_fold("Lower", "[1,5)", "int4range").has_value());
  // A text that is no range of that type is the range reader's error; a
  // value without a text form reads as the empty text.
  const auto bad = range_accessor_fold("lower", "[1,x)", "int4range");
  // The name and type do match here, so the outer optional is filled and the failure sits inside
  // it.
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->has_value());
  EXPECT_EQ(bad->error().kind(), ErrorKind::InvalidText);
  const auto empty = range_accessor_fold("upper", "", "int4range");
  ASSERT_TRUE(empty.has_value() && !empty->has_value());
  EXPECT_EQ(empty->error().display(), "malformed range literal: \"\"");
}

TEST(RangeAccessorFold, SessionRangeTypes) {
  set_user_ranges({{"floatrange", "float8", 16460}});
  // The multirange names its range type, and the element type float8 is found through that range.
  set_user_multiranges({{"floatmultirange", 16461, "floatrange"}});
  const auto got = range_accessor_fold("upper", "[1.5,2.5)", "floatrange");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->value, BsonValue(2.5));
  EXPECT_EQ((*got)->type, "float8");
  const auto multi = range_accessor_fold("lower", "{[1.5,2.5)}", "floatmultirange");
  ASSERT_TRUE(multi.has_value() && multi->has_value());
  EXPECT_EQ((*multi)->type, "float8");
  // The registries outlive the test, so these types would otherwise be visible to later tests in
  // the same process.
  clear_registries();
}

// Two bounds default to [), and a NULL bound is infinite. Integer results are normalised, so 1, 5
// with "[]" becomes [1,6). A multirange merges members that overlap or touch, [1,3) and [2,6) into
// [1,6), and skips NULL ones. The numeric bound 2.50 keeps its trailing zero.
TEST(RangeConstructorFold, Table) {
  const BsonValue null;
  const struct {
    std::string type;
    std::vector<BsonValue> args;
    // Says how the call was written, which the values cannot show. A lone string literal is read
    // as a whole range, and a NULL flags argument is an error unless it came from a parameter,
    // when the result is "empty".
    RangeConstructorForm form;
    Result<BsonValue> want;
  } cases[] = {
      {"int4range", {int32_t{1}, int32_t{5}}, {}, BsonValue("[1,5)")},
      {"int4range", {int32_t{1}, int32_t{5}, "[]"}, {}, BsonValue("[1,6)")},
      {"int4range", {"[1,5]"}, {.single_string_literal = true}, BsonValue("[1,6)")},
      {"int4range", {null, null}, {}, BsonValue("(,)")},
      {"int4range",
       {int32_t{5}, int32_t{1}},
       {},
       err(ErrorKind::DataException,
           "range lower bound must be less than or equal to range upper bound")},
      {"int4range",
       {int32_t{1}, int32_t{5}, null},
       {},
       err(ErrorKind::DataException, "range constructor flags argument must not be null")},
      {"int4range",
       {int32_t{1}, int32_t{5}, null},
       {.flags_from_parameter = true},
       BsonValue("empty")},
      {"numrange", {1.5, "2.50"}, {}, BsonValue("[1.5,2.50)")},
      {"int4multirange", {"[1,3)", "[2,6)", null}, {}, BsonValue("{[1,6)}")},
      {"int4multirange", {}, {}, BsonValue("{}")},
      {"int4multirange", {"{[1,3),[3,4)}"}, {.single_string_literal = true}, BsonValue("{[1,4)}")},
  };
  for (const auto& c : cases) {
    const auto got = range_constructor_fold(c.type, c.args, c.form);
    ASSERT_TRUE(got.has_value()) << c.type;
    EXPECT_TRUE(*got == c.want) << c.type << ": "
                                << (*got ? (*got)->as_string() : (*got).error().debug());
  }
  // A type that is no range gives an empty optional, not an error, so the caller can try other
  // rules.
  EXPECT_FALSE(range_constructor_fold("int4", std::vector<BsonValue>{int32_t{1}}).has_value());
}

}  // namespace
}  // namespace morvalen_pgplan
