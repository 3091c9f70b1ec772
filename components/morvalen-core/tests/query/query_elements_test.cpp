// Element and array operators: $type, $elemMatch, $all, $size, $mod,
// $regex, and the strict integer reading of arguments.
#include <gtest/gtest.h>

#include "query_test_support.h"

namespace morvalen_core::query {
namespace {

using namespace testing;  // NOLINT

// The type argument is read by value, not by its own kind: 2.0, NumberLong(2) and
// NumberDecimal('2') are all code 2, which 'x' matches. An argument that cannot be used raises:
// code 9 for an empty list, 2 for a number or alias that names no type, 14 for something neither
// number nor string. The empty list raises even on {}, where there is no value to test.
TEST(TypeOperator, Cases) {
  // An array answers both for itself and for its elements, so [1, 2] matches 'array', 4 and 'int'.
  // The expansion goes one level only: an element that is itself an array, as $elemMatch sees in
  // [[1, 2]], is an 'array' but not an 'int'. A missing field has no type, hence false for 'null'
  // on {}.
  const Case cases[] = {
      {"{a: {$type: []}}", "{}", err(9, "a must match at least one type")},
      {"{'x.y': {$type: []}}", "{x: 1}", err(9, "x.y must match at least one type")},
      {"{a: {$type: 0}}", "{a: 1}",
       err(2, "Invalid numerical type code: 0. Instead use {$exists:false}.")},
      {"{a: {$type: 0.0}}", "{a: 1}",
       err(2, "Invalid numerical type code: 0. Instead use {$exists:false}.")},
      {"{a: {$type: 2.5}}", "{a: 1}", err(2, "Invalid numerical type code: 2.5")},
      {"{a: {$type: NaN}}", "{a: 1}", err(2, "Invalid numerical type code: nan")},
      {"{a: {$type: 20}}", "{a: 1}", err(2, "Invalid numerical type code: 20")},
      {"{a: {$type: 1e300}}", "{a: 1}", err(2, "Invalid numerical type code: 1e+300")},
      {"{a: {$type: NumberDecimal('2.5')}}", "{a: 1}", err(2, "Invalid numerical type code: 2.5")},
      {"{a: {$type: NumberDecimal('0')}}", "{a: 1}",
       err(2, "Invalid numerical type code: 0. Instead use {$exists:false}.")},
      {"{a: {$type: 'Number'}}", "{a: 1}", err(2, "Unknown type name alias: Number")},
      {"{a: {$type: true}}", "{a: 1}", err(14, "type must be represented as a number or a string")},
      {"{a: {$type: ['string', true]}}", "{a: 'x'}",
       err(14, "type must be represented as a number or a string")},
      {"{a: {$type: 2.0}}", "{a: 'x'}", T},
      {"{a: {$type: NumberDecimal('2')}}", "{a: 'x'}", T},
      {"{a: {$type: NumberLong(2)}}", "{a: 'x'}", T},
      {"{a: {$type: ['string', 16]}}", "{a: 5}", T},
      {"{a: {$type: ['string', 16]}}", "{a: 5L}", F},
      {"{a: {$type: 'array'}}", "{a: [1, 2]}", T},
      {"{a: {$type: 4}}", "{a: [1, 2]}", T},
      {"{a: {$type: 'int'}}", "{a: [1, 2]}", T},
      {"{'a.0': {$type: 'int'}}", "{a: [[1, 2]]}", F},  // reached by index: not expanded
      {"{a: {$elemMatch: {$type: 'int'}}}", "{a: [[1, 2]]}", F},
      {"{a: {$elemMatch: {$type: 'array'}}}", "{a: [[1, 2]]}", T},
      {"{a: {$type: 'number'}}", "{a: NumberDecimal('1')}", T},
      {"{a: {$type: 'number'}}", "{a: '1'}", F},
      {"{a: {$type: -1}}", "{a: MinKey}", T},
      {"{a: {$type: 127}}", "{a: MaxKey}", T},
      {"{a: {$type: 'null'}}", "{}", F},
      {"{a: {$type: 'objectId'}}", "{a: ObjectId('0123456789abcdef01234567')}", T},
  };
  check_all(cases);
  // These calls go round the filter parser. An empty list gives a false result here, while the
  // same list inside a filter has to raise code 9.
  EXPECT_TRUE(matches_type(BsonValue(1.5), BsonValue("double")));
  EXPECT_TRUE(matches_type(BsonValue(1.5), BsonValue(1)));
  EXPECT_FALSE(matches_type(BsonValue(1.5), BsonValue(BsonArray{})));
  // The expected names are the alias spellings that $type takes as strings, not the spelling of
  // the literal: Code('x') is "javascript".
  EXPECT_EQ(bson_type_name(testlit::val("Code('x')")), "javascript");
  EXPECT_EQ(bson_type_name(testlit::val("5L")), "long");
}

// A single element has to meet the whole argument. For $gt 1 with $lt 3, [0, 4] fails because 4
// meets only the first bound and 0 only the second, while [0, 2] passes on 2. In the same way {b:
// 1, c: 2} is not met by two documents holding one field each.
TEST(ElemMatch, Cases) {
  // The empty argument accepts elements that are documents or arrays but not the scalar 1. A field
  // that is not an array does not match even when its value would, as {a: {a: 1}} shows. A regex
  // is refused as the argument, although a field clause accepts one directly, and an error raised
  // inside the argument comes out unchanged.
  const Case cases[] = {
      {"{a: {$elemMatch: {}}}", "{a: [[1]]}", T},
      {"{a: {$elemMatch: {}}}", "{a: [{}]}", T},
      {"{a: {$elemMatch: {}}}", "{a: [1]}", F},
      {"{a: {$elemMatch: {$gt: 5}}}", "{a: [1, 7]}", T},
      {"{a: {$elemMatch: {$gt: 1, $lt: 3}}}", "{a: [0, 4]}", F},
      {"{a: {$elemMatch: {$gt: 1, $lt: 3}}}", "{a: [0, 2]}", T},
      {"{a: {$elemMatch: {a: 1}}}", "{a: [{a: 1}]}", T},
      {"{a: {$elemMatch: {a: 1}}}", "{a: {a: 1}}", F},
      {"{a: {$elemMatch: {b: 1, c: 2}}}", "{a: [{b: 1}, {c: 2}]}", F},
      {"{a: {$elemMatch: {b: 1, c: 2}}}", "{a: [{b: 1, c: 2}]}", T},
      {"{a: {$elemMatch: {b: 1, $or: [{c: 2}, {c: 3}]}}}", "{a: [{b: 1, c: 3}]}", T},
      {"{a: {$elemMatch: {'': 1}}}", "{a: [{'': 1}]}", T},
      {"{a: {$elemMatch: 5}}", "{a: [1]}", err(2, "$elemMatch needs an Object")},
      {"{a: {$elemMatch: /x/}}", "{a: [1]}", err(2, "$elemMatch needs an Object")},
      {"{a: {$elemMatch: {$in: 3}}}", "{a: [1]}", err(2, "$in needs an array")},
      {"{'a.b': {$elemMatch: {$eq: 2}}}", "{a: [{b: [1, 2]}]}", T},
  };
  check_all(cases);
}

// A list of $elemMatch entries must hold nothing else: mixing in {$gt: 2} or 3 gives the bare
// fall-back, and so does a list holding only {$gt: 2}. An empty list is valid but matches nothing.
TEST(AllOperator, ArgumentChecks) {
  // Each entry looks for its own element. {b: 1} and {c: 2} may be met by two different documents,
  // where one $elemMatch asking for both would fail on the same array. Regex entries work alike:
  // 'xa' meets /^x/ and 'by' meets /y$/, while the plain string 'xy' meets both.
  const Case cases[] = {
      {"{a: {$all: 5}}", "{a: 5}", err(2, "$all needs an array")},
      {"{a: {$all: []}}", "{a: [1]}", F},
      {"{a: {$all: [{$elemMatch: {a: 1}}, {$gt: 2}]}}", "{a: [1]}", BARE},
      {"{a: {$all: [{$elemMatch: {a: 1}}, 3]}}", "{a: [1]}", BARE},
      {"{a: {$all: [{$gt: 2}]}}", "{a: [3]}", BARE},
      {"{a: {$all: [{$elemMatch: {b: 1}}, {$elemMatch: {c: 2}}]}}", "{a: [{b: 1}, {c: 2}]}", T},
      {"{a: {$all: [{$elemMatch: {b: 1}}, {$elemMatch: {c: 3}}]}}", "{a: [{b: 1}, {c: 2}]}", F},
      {"{a: {$all: [{$elemMatch: {$gt: 1}}]}}", "{a: 5}", F},
      {"{a: {$all: [/^x/, /y$/]}}", "{a: ['xa', 'by']}", T},
      {"{a: {$all: [/^x/, /y$/]}}", "{a: 'xy'}", T},
      {"{a: {$all: [/^x/]}}", "{a: ['b']}", F},
  };
  check_all(cases);
}

TEST(AllOperator, ValueEquality) {
  // Numbers compare by value across kinds, so NumberDecimal('2') finds 2.0, but true is not 1. A
  // list entry that is an array has to be an element of the field: [1, 2] is found in [[1, 2]] and
  // not in [1, 2] itself.
  const Case cases[] = {
      {"{a: {$all: [1, 2]}}", "{a: [2, 1, 3]}", T},
      {"{a: {$all: [1, 4]}}", "{a: [2, 1, 3]}", F},
      {"{a: {$all: [1]}}", "{a: 1.0}", T},
      {"{a: {$all: [NumberLong(1), NumberDecimal('2')]}}", "{a: [1, 2.0]}", T},
      {"{a: {$all: [[1, 2]]}}", "{a: [1, 2]}", F},
      {"{a: {$all: [[1, 2]]}}", "{a: [[1, 2]]}", T},
      {"{a: {$all: [null]}}", "{a: null}", T},
      {"{a: {$all: [true]}}", "{a: 1}", F},
      {"{'a.b': {$all: [1, 2]}}", "{a: [{b: 1}, {b: 2}]}", F},  // one candidate must hold all
      {"{'a.b': {$all: [1, 2]}}", "{a: [{b: [1, 2]}]}", T},
  };
  check_all(cases);
}

// Only the length of the array the path reaches counts: [[1, 2]] has size 1, and its inner array
// is not tried for size 2. A missing field is not an empty array, so size 0 fails on {}. With
// several candidates one is enough, and the non-array b: 2 is passed over.
TEST(SizeOperator, Cases) {
  // Most of the error texts are those of the CoerceInt64Argument table behind a "Failed to parse
  // $size. " prefix, but the code is 2 here and 9 there. A fraction is reported differently by
  // kind: the double 2.5 is "Expected an integer", the decimal 1.5 "Cannot represent".
  const Case cases[] = {
      {"{a: {$size: 2}}", "{a: [1, 2]}", T},
      {"{a: {$size: 2.0}}", "{a: [1, 2]}", T},
      {"{a: {$size: NumberDecimal('2')}}", "{a: [1, 2]}", T},
      {"{a: {$size: 1}}", "{a: [[1, 2]]}", T},
      {"{a: {$size: 2}}", "{a: [[1, 2]]}", F},
      {"{a: {$size: 0}}", "{a: []}", T},
      {"{a: {$size: 0}}", "{}", F},
      {"{'a.b': {$size: 1}}", "{a: [{b: [1]}, {b: 2}]}", T},
      {"{a: {$size: 2.5}}", "{a: [1]}",
       err(2, "Failed to parse $size. Expected an integer: $size: 2.5")},
      {"{a: {$size: -1}}", "{a: [1]}",
       err(2, "Failed to parse $size. Expected a non-negative number in: $size: -1")},
      {"{a: {$size: '2'}}", "{a: [1]}",
       err(2, "Failed to parse $size. Expected a number in: $size: \"2\"")},
      {"{a: {$size: NaN}}", "{a: [1]}",
       err(2, "Failed to parse $size. Expected an integer, but found NaN in: $size: nan")},
      {"{a: {$size: 1e19}}", "{a: [1]}",
       err(2, "Failed to parse $size. Cannot represent as a 64-bit integer: $size: 1e+19")},
      {"{a: {$size: NumberDecimal('1.5')}}", "{a: [1]}",
       err(2, "Failed to parse $size. Cannot represent as a 64-bit integer: $size: 1.5")},
  };
  check_all(cases);
}

// Divisor and value are cut towards zero before dividing: 2.9 becomes 2, so 3 leaves 1, and a
// divisor of 0.5 becomes 0 and raises. The remainder takes the sign of the value, so -5 by 3
// leaves -2 and 5 by -3 leaves 2.
TEST(ModOperator, Cases) {
  // The lowest int64 divided by -1 overflows in C++, so that divisor needs its own path; the
  // answer must be remainder 0. A list of one element raises, but a third element is ignored. The
  // check that the argument is an array comes first and raises even on {}.
  const Case cases[] = {
      {"{a: {$mod: [4, 0]}}", "{a: 8}", T},
      {"{a: {$mod: [4, 0]}}", "{a: [3, 8]}", T},
      {"{a: {$mod: [4, 0]}}", "{a: 7}", F},
      // Only an int32 or int64 remainder can match; any other kind is
      // accepted without error and matches nothing.
      {"{a: {$mod: [4, 0.0]}}", "{a: 8}", F},
      {"{a: {$mod: [4, 1.9]}}", "{a: 9}", F},
      {"{a: {$mod: [4, 1.0]}}", "{a: 9}", F},
      {"{a: {$mod: [4, NumberDecimal('1')]}}", "{a: 9}", F},
      {"{a: {$mod: [4, 1L]}}", "{a: 9}", T},
      {"{a: {$mod: [4.0, 1]}}", "{a: 9}", T},
      {"{a: {$mod: [4, NaN]}}", "{a: 8}", F},
      {"{a: {$mod: [4, '0']}}", "{a: 8}", F},
      {"{a: {$mod: [2.9, 1]}}", "{a: 3}", T},
      {"{a: {$mod: [3, -2]}}", "{a: -5}", T},
      {"{a: {$mod: [-3, 2]}}", "{a: 5}", T},
      {"{a: {$mod: [-1, 0]}}", "{a: -9223372036854775808L}", T},
      {"{a: {$mod: [-1, 0]}}", "{a: 2.5}", T},
      {"{a: {$mod: [-1, 0]}}", "{a: 'x'}", F},
      {"{a: {$mod: [3, 1, 5]}}", "{a: 4}", T},
      {"{a: {$mod: [2, 0]}}", "{a: NumberDecimal('4.7')}", T},
      {"{a: {$mod: [2, 0]}}", "{a: [[4]]}", F},
      {"{'a.0': {$mod: [2, 0]}}", "{a: [[4]]}", T},  // arrays are searched whatever the mark
      {"{a: {$mod: [0.5, 0]}}", "{a: 1}", err(2, "divisor cannot be 0")},
      {"{a: {$mod: [NaN, 0]}}", "{a: 1}", err(2, "malformed mod, divisor not a number")},
      {"{a: {$mod: ['4', 0]}}", "{a: 1}", err(2, "malformed mod, divisor not a number")},
      {"{a: {$mod: [4]}}", "{a: 1}", err(2, "malformed mod, not enough elements")},
      {"{a: {$mod: 4}}", "{}", err(2, "malformed mod, needs to be an array")},
  };
  check_all(cases);
}

// $options may stand before or after $regex and is added to the flags of a regex literal: /a/i
// with 'm' equals the stored /a/mi but not /a/i. A stored regex is compared by pattern and flags,
// not searched as text, and a Symbol is not searched at all.
TEST(RegexOperator, Cases) {
  const Case cases[] = {
      {"{a: {$regex: 'b.d'}}", "{a: 'abcd'}", T},
      {"{a: {$regex: 'B', $options: 'i'}}", "{a: 'abc'}", T},
      {"{a: {$options: 'i', $regex: 'B'}}", "{a: 'abc'}", T},
      {"{a: {$regex: /B/i}}", "{a: 'abc'}", T},
      {"{a: {$regex: 'x'}}", "{a: ['y', 'zx']}", T},
      {"{'a.0': {$regex: 'x'}}", "{a: [['x']]}", F},
      {"{a: {$regex: 'x'}}", "{a: Symbol('x')}", F},
      {"{a: {$regex: 'x'}}", "{a: /x/}", T},
      {"{a: {$regex: 'x'}}", "{a: /x/i}", F},
      {"{a: {$regex: /a/i, $options: 'm'}}", "{a: /a/mi}", T},
      {"{a: {$regex: /a/i, $options: 'm'}}", "{a: /a/i}", F},
      {"{a: {$regex: 'x', $options: 'i'}}", "{a: /x/i}", T},
      {"{a: {$regex: 5}}", "{a: 'x'}", err(2, "$regex has to be a string")},
      {"{a: {$regex: '('}}", "{a: 'x'}", BARE},
      {"{a: {$regex: 'a', $options: 1}}", "{a: 'a'}", BARE},
  };
  check_all(cases);
}

TEST(CoerceInt64Argument, Readings) {
  struct Case {
    const char* value;
    const char* want;  // the integer, "nan" for not a number, or the error text
  };
  // The double 9223372036854775808.0 is 2^63, one past the int64 range, and is still accepted as
  // the maximum; 1e19 is refused. A decimal counts as whole by its value, not its spelling, so
  // 1.20E+1 reads as 12. Decimals that fail share one message, while doubles tell NaN, fractions
  // and range apart.
  const Case cases[] = {
      {"7", "7"},
      {"-7L", "-7"},
      {"3.0", "3"},
      {"9223372036854775808.0", "9223372036854775807"},
      {"-9223372036854775808.0", "-9223372036854775808"},
      {"1e19", "Cannot represent as a 64-bit integer: $op: 1e+19"},
      {"Infinity", "Cannot represent as a 64-bit integer: $op: inf"},
      {"NaN", "Expected an integer, but found NaN in: $op: nan"},
      {"0.5", "Expected an integer: $op: 0.5"},
      {"NumberDecimal('12')", "12"},
      {"NumberDecimal('1.20E+1')", "12"},
      {"NumberDecimal('-0')", "0"},
      {"NumberDecimal('1.5')", "Cannot represent as a 64-bit integer: $op: 1.5"},
      {"NumberDecimal('NaN')", "Cannot represent as a 64-bit integer: $op: NaN"},
      {"NumberDecimal('1E+20')", "Cannot represent as a 64-bit integer: $op: 1E+20"},
      {"'7'", "nan"},
      {"true", "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto r = coerce_int64_argument(testlit::val(c.value), "$op");
    std::string got;
    // There are three outcomes: an error, an integer, or an empty optional inside a successful
    // result.
    if (!r) {
      EXPECT_EQ(r.error().code(), 9);
      got = r.error().message();
    } else {
      // The empty optional means the argument was no number at all, such as '7' or true. A double
      // NaN does not come this way; it is an error.
      got = *r ? std::to_string(**r) : "nan";
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace morvalen_core::query
