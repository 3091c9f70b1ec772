// The query's equality and comparison brackets of single values.
#include <gtest/gtest.h>

#include "query_test_support.h"

namespace morvalen_core::query {
namespace {

using testlit::val;

// Gives the outcome as text, so that a match, a miss and a bare fall-back fit in one table column.
std::string eq_text(const MatchResult& r) { return testing::describe(r); }

// A failed result is handled first because it holds no ordering to read. After the three ordered
// outcomes only unordered remains, reported as "none": the two values are not comparable, so no
// range operator can hold.
std::string cmp_text(const fallback::Result<std::partial_ordering>& r) {
  if (!r) return r.error().is_bare() ? "bare" : "error";
  if (*r == std::partial_ordering::less) return "less";
  if (*r == std::partial_ordering::greater) return "greater";
  if (*r == std::partial_ordering::equivalent) return "equal";
  return "none";
}

// Numbers are equal by exact value across types: 9007199254740993 is 2^53 + 1 and must not be
// rounded to the double 2^53. NaN equals NaN here, unlike in C++. Documents need the same field
// order, and Symbol equals a string of the same text, but Code does not. An undefined in the query
// falls back, even when nested, while a stored undefined is merely unequal to null.
TEST(EqScalar, Table) {
  struct Case {
    const char* stored;
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"5", "5.0", "true"},
      {"5", "NumberLong(5)", "true"},
      {"5", "NumberDecimal('5.00')", "true"},
      {"-0.0", "0", "true"},
      {"9007199254740993L", "9007199254740992.0", "false"},
      {"5", "'5'", "false"},
      {"NaN", "NumberDecimal('NaN')", "true"},
      {"NaN", "1", "false"},
      {"{a: 1, b: 2}", "{b: 2, a: 1}", "false"},
      {"{a: 1, b: 2}", "{a: 1.0, b: NumberLong(2)}", "true"},
      {"[1, 2]", "[1, 2]", "true"},
      {"[1, 2]", "[2, 1]", "false"},
      {"[]", "[]", "true"},
      {"[1]", "1", "false"},
      {"true", "1", "false"},
      {"1", "true", "false"},
      {"null", "null", "true"},
      {"undefined", "null", "false"},
      {"1", "undefined", "bare fall-back"},
      {"1", "Symbol('a')", "bare fall-back"},
      {"'a'", "Symbol('a')", "true"},
      {"Symbol('a')", "'a'", "true"},
      {"Symbol('a')", "Symbol('a')", "true"},
      {"Code('x')", "Code('x')", "true"},
      {"'x'", "Code('x')", "false"},
      {"/a/i", "/a/i", "true"},
      {"'a'", "/a/", "false"},
      {"Timestamp(1, 2)", "Timestamp(1, 2)", "true"},
      {"Timestamp(1, 2)", "Timestamp(1, 3)", "false"},
      {"BinData(0, '0102')", "BinData(0, '0102')", "true"},
      {"BinData(0, '0102')", "BinData(5, '0102')", "false"},
      {"ObjectId('0123456789abcdef01234567')", "ObjectId('0123456789abcdef01234567')", "true"},
      {"Date(5)", "Date(5)", "true"},
      {"Date(5)", "5", "false"},
      {"MinKey", "MinKey", "true"},
      {"MaxKey", "MinKey", "false"},
      {"undefined", "undefined", "bare fall-back"},
      {"{a: undefined}", "{a: undefined}", "bare fall-back"},
  };
  for (const Case& c : cases) {
    // Names the row in the failure message, since the rows share one expectation.
    SCOPED_TRACE(std::string(c.stored) + " == " + c.query);
    EXPECT_EQ(eq_text(eq_scalar(val(c.stored), val(c.query), nullptr)), c.want);
  }
}

// Values of different types are unordered, with MinKey and MaxKey as the exception, and only as
// the bound: null is greater than MinKey, yet a stored MinKey against 1 gives "none". Two nulls
// and two equal regexes give "none" as well, although eq_scalar calls both pairs equal.
TEST(CompareValues, Table) {
  struct Case {
    const char* stored;
    const char* bound;
    const char* want;
  };
  // Arrays compare element by element and a prefix is less, so [2] is below [10] and [1, 2] below
  // [1, 2, 0]. Binary data compares by length before subtype: two bytes of subtype 0 exceed one
  // byte of subtype 5.
  const Case cases[] = {
      {"3", "2.5", "greater"},
      {"3", "NaN", "none"},
      {"NumberDecimal('2.5')", "2.5", "equal"},
      {"NumberDecimal('-Infinity')", "-1e308", "less"},
      {"'b'", "'a'", "greater"},
      {"'b'", "1", "none"},
      {"'ab'", "'abc'", "less"},
      {"Symbol('b')", "'a'", "greater"},
      {"null", "null", "none"},
      {"null", "MinKey", "greater"},
      {"1", "MaxKey", "less"},
      {"MaxKey", "MaxKey", "equal"},
      {"MinKey", "1", "none"},
      {"[1, 2]", "[1, 2, 0]", "less"},
      {"[2]", "[10]", "less"},
      {"[1, 2]", "[1, 2]", "equal"},
      {"[1]", "5", "none"},
      {"5", "[1]", "none"},
      {"{a: 1}", "{a: 2}", "less"},
      {"{a: 1}", "1", "none"},
      {"true", "false", "greater"},
      {"true", "1", "none"},
      {"BinData(0, '0102')", "BinData(5, '01')", "greater"},
      {"Timestamp(1, 5)", "Timestamp(2, 0)", "less"},
      {"Date(-1)", "Date(1)", "less"},
      {"ObjectId('0123456789abcdef01234567')", "ObjectId('0123456789abcdef01234566')", "greater"},
      {"Code('b')", "Code('a')", "greater"},
      {"/a/", "/a/", "none"},
      {"undefined", "null", "none"},
      {"Date(1)", "Timestamp(1, 1)", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " vs " + c.bound);
    EXPECT_EQ(cmp_text(compare_values(val(c.stored), val(c.bound), nullptr)), c.want);
  }
}

TEST(CompareValues, Collation) {
  // Strength 2 ignores case, so 'B' sorts after 'a' as b does after a. Without a collation the
  // bytes decide, and 0x42 is less than 0x61. Symbols follow the collation too.
  const collation::Collation ci{.strength = 2};
  EXPECT_EQ(cmp_text(compare_values(val("'B'"), val("'a'"), &ci)), "greater");
  EXPECT_EQ(cmp_text(compare_values(val("'B'"), val("'a'"), nullptr)), "less");
  EXPECT_EQ(cmp_text(compare_values(val("Symbol('B')"), val("'a'"), &ci)), "greater");
  EXPECT_EQ(eq_text(eq_scalar(val("'A'"), val("'a'"), &ci)), "true");
  // Numeric ordering is not evaluated here: the comparison falls back instead of ordering '2' and
  // '10' as plain text.
  const collation::Collation numeric{.numeric_ordering = true};
  EXPECT_EQ(cmp_text(compare_values(val("'2'"), val("'10'"), &numeric)), "bare");
}

// A double NaN and a decimal NaN of either sign count. Infinity is an ordinary bound, and the
// string 'nan' is just text.
TEST(IsNanBound, Kinds) {
  EXPECT_TRUE(is_nan_bound(val("NaN")));
  EXPECT_TRUE(is_nan_bound(val("NumberDecimal('NaN')")));
  EXPECT_TRUE(is_nan_bound(val("NumberDecimal('-NaN')")));
  EXPECT_FALSE(is_nan_bound(val("NumberDecimal('Infinity')")));
  EXPECT_FALSE(is_nan_bound(val("'nan'")));
  EXPECT_FALSE(is_nan_bound(val("1")));
}

}  // namespace
}  // namespace morvalen_core::query
