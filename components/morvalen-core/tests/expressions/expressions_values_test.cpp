// Truthiness, semantic equality and the range order of values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "expressions_test_json.h"
#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {
namespace {

using testjson::J;

// NaN compares unequal to itself in C++, so the rows that use it show where the functions under
// test depart from the built-in operators.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Going through text lets a row choose exponent, sign and trailing zeros, as in "0E-6176", "-0" or
// "1.00", which a double literal could not keep apart.
BsonValue dec(std::string_view text) { return Decimal128::from_string(text).value(); }

// Null, undefined, false and numeric zeros of either sign are false. Everything else in the table
// is true, including NaN, the empty string, the empty array and the empty document.
TEST(Truthy, Table) {
  struct Case {
    BsonValue v;
    bool expected;
  };
  const Case cases[] = {
      {BsonNull{}, false},
      {BsonUndefined{}, false},
      {false, false},
      {true, true},
      {int32_t{0}, false},
      {int32_t{-3}, true},
      {int64_t{0}, false},
      {int64_t{1} << 40, true},
      {0.0, false},
      {-0.0, false},
      {kNaN, true},
      {0.5, true},
      {std::numeric_limits<double>::infinity(), true},
      {dec("0"), false},
      {dec("-0"), false},
      {dec("0E-6176"), false},
      {dec("1E-6176"), false},  // underflows to a zero double
      {dec("0.001"), true},
      {dec("NaN"), true},
      {dec("-Infinity"), true},
      {"", true},
      {BsonArray{}, true},
      {BsonDocument{}, true},
      {BsonDateTime{0}, true},
      {BsonTimestamp{}, true},
      {BsonMinKey{}, true},
      {BsonMaxKey{}, true},
      {ObjectId{}, true},
      {BsonRegex{"", ""}, true},
  };
  for (const auto& c : cases) {
    // The printed value identifies the failing row, since the loop gives no index.
    EXPECT_EQ(truthy(c.v), c.expected) << debug_string(c.v);
  }
}

// A result of py_eq as a comparable value: 1 equal, 0 not equal, -1 bare.
int eq_code(const BsonValue& a, const BsonValue& b) {
  auto r = py_eq(a, b);
  if (!r) {
    // A server error would be wrong here even in a row that expects -1, so the kind of error is
    // checked before the code is returned.
    EXPECT_TRUE(r.error().is_bare());
    return -1;
  }
  return *r ? 1 : 0;
}

// Numbers are equal by value across int32, int64, double and decimal, but a boolean never equals a
// number here. NaN equals NaN, even between double and decimal, while MinKey and MaxKey do not
// equal themselves.
TEST(PyEq, Table) {
  // The two ids differ only in their last byte, so a comparison that stopped early would call them
  // equal.
  ObjectId oid1 = ObjectId::from_hex("000000000000000000000001").value();
  ObjectId oid2 = ObjectId::from_hex("000000000000000000000002").value();
  struct Case {
    BsonValue a, b;
    int expected;  // 1 equal, 0 not equal, -1 bare fall-back signal
  };
  // 2^60 + 1 must differ from the double 2^60, although converting the integer to double would
  // round it to that value. By contrast 0.1 equals the decimal 0.1 even though the double is not
  // exactly a tenth. Documents ignore field order and arrays do not. A bare signal from a nested
  // value reaches the top, and code against undefined gives 0 where null against undefined gives
  // -1.
  const Case cases[] = {
      {int32_t{1}, 1.0, 1},
      {int32_t{1}, int64_t{1}, 1},
      {int32_t{1}, dec("1.0"), 1},
      {dec("1.00"), 1.0, 1},
      {0.1, dec("0.1"), 1},
      {kNaN, kNaN, 1},
      {kNaN, dec("NaN"), 1},
      {dec("NaN"), int32_t{1}, 0},
      {kNaN, int32_t{1}, 0},
      {kNaN, "x", 0},
      {true, int32_t{1}, 0},
      {int32_t{1}, true, 0},
      {true, true, 1},
      {false, true, 0},
      {dec("1"), true, 0},
      {dec("1"), "1", 0},
      {dec("1"), BsonSymbol{"1"}, -1},
      {dec("1"), BsonUndefined{}, -1},
      {int64_t{(int64_t{1} << 60) + 1}, std::ldexp(1.0, 60), 0},
      {int64_t{int64_t{1} << 60}, std::ldexp(1.0, 60), 1},
      {int32_t{1}, "1", 0},
      {"a", "A", 0},
      {"a", "a", 1},
      {BsonNull{}, BsonNull{}, 1},
      {BsonNull{}, BsonUndefined{}, -1},
      {BsonUndefined{}, BsonUndefined{}, -1},
      {BsonSymbol{"a"}, BsonSymbol{"a"}, 1},
      {BsonSymbol{"a"}, BsonSymbol{"b"}, 0},
      {BsonSymbol{"a"}, "a", -1},
      {"a", BsonSymbol{"a"}, -1},
      {BsonDbPointer{"n", ObjectId{}}, BsonDbPointer{"n", ObjectId{}}, -1},
      {BsonJavaScript{"f"}, BsonJavaScript{"f"}, 1},
      {BsonJavaScript{"f"}, BsonJavaScript{"g"}, 0},
      {BsonJavaScript{"f"}, BsonSymbol{"f"}, 0},
      {BsonSymbol{"f"}, BsonJavaScript{"f"}, 0},
      {BsonUndefined{}, BsonJavaScript{"f"}, 0},
      {BsonMinKey{}, BsonMinKey{}, 0},
      {BsonMaxKey{}, BsonMaxKey{}, 0},
      {J(R"({"a": 1, "b": 2})"), J(R"({"b": 2.0, "a": 1})"), 1},
      {J(R"({"a": 1})"), J(R"({"a": 1, "b": 2})"), 0},
      {J(R"({"a": 1})"), J(R"({"b": 1})"), 0},
      {J("[1, 2]"), J("[2, 1]"), 0},
      {J("[1, 2]"), J("[1.0, 2]"), 1},
      {J("[1, 2]"), J("[1]"), 0},
      {J(R"([{"$undefined": true}])"), J(R"([{"$undefined": true}])"), -1},
      {J(R"({"a": {"$symbol": "x"}})"), J(R"({"a": "x"})"), -1},
      {J("[]"), J("{}"), 0},
      {BsonRegex{"a", "i"}, BsonRegex{"a", "i"}, 1},
      {BsonRegex{"a", "i"}, BsonRegex{"a", ""}, 0},
      {BsonTimestamp{1, 2}, BsonTimestamp{1, 2}, 1},
      {BsonTimestamp{1, 2}, BsonTimestamp{1, 3}, 0},
      {BsonBinary{0, "ab"}, BsonBinary{0, "ab"}, 1},
      {BsonBinary{0, "ab"}, BsonBinary{5, "ab"}, 0},
      {BsonBinary{0x80, "ab"}, BsonBinary{0x81, "ab"}, 0},
      {oid1, oid1, 1},
      {oid1, oid2, 0},
      {BsonDateTime{5}, BsonDateTime{5}, 1},
      {BsonDateTime{5}, int64_t{5}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eq_code(c.a, c.b), c.expected) << debug_string(c.a) << " vs " << debug_string(c.b);
  }
}

// Scopes are compared more strictly than ordinary documents: {"b": 2} and {"b": 2.0} are equal
// under py_eq, but inside a scope 1 and 1.0 differ. Field order is ignored in both.
TEST(PyEq, CodeWithScopeComparesScopesExactly) {
  const BsonValue a = BsonCodeWithScope{"f", testjson::D(R"({"x": 1, "y": 2})")};
  const BsonValue same_other_order = BsonCodeWithScope{"f", testjson::D(R"({"y": 2, "x": 1})")};
  const BsonValue other_kind = BsonCodeWithScope{"f", testjson::D(R"({"x": 1.0, "y": 2})")};
  const BsonValue other_code = BsonCodeWithScope{"g", testjson::D(R"({"x": 1, "y": 2})")};
  EXPECT_EQ(eq_code(a, same_other_order), 1);
  EXPECT_EQ(eq_code(a, other_kind), 0);  // scopes compare kinds too
  EXPECT_EQ(eq_code(a, other_code), 0);
  // Code with a scope and code without one are different kinds even when the text matches, and
  // this is checked with the operands in either order.
  EXPECT_EQ(eq_code(a, BsonJavaScript{"f"}), 0);
  EXPECT_EQ(eq_code(BsonJavaScript{"f"}, a), 0);
}

// py_order as a code: -1 less, 0 equal, 1 greater, 2 unordered, 9 bare.
int order_code(const BsonValue& a, const BsonValue& b) {
  auto r = py_order(a, b);
  if (!r) {
    // As in eq_code, the only failure accepted is the bare signal, so 9 never hides a server
    // error.
    EXPECT_TRUE(r.error().is_bare());
    return 9;
  }
  if (*r == std::partial_ordering::less) return -1;
  if (*r == std::partial_ordering::equivalent) return 0;
  if (*r == std::partial_ordering::greater) return 1;
  // The three ordered outcomes have returned, which leaves unordered as the only remaining value.
  return 2;
}

// Unordered (2) and bare (9) are different answers. Different kinds such as a string and a number
// are unordered, as are null, regex and MinKey even against themselves. Documents, arrays,
// decimals, code, symbols, undefined and DBPointers give the bare signal. Unlike in py_eq, true
// ranks equal to 1.
TEST(PyOrder, Table) {
  struct Case {
    BsonValue a, b;
    int expected;
  };
  // Timestamps compare seconds first, so {1, 9} is below {2, 0}, and as unsigned numbers, so
  // 0x80000000 is above 1. Object ids compare from the first byte: a 01 in the middle outweighs an
  // ff at the end. For binaries the data "a" sorts before "b" although its subtype 9 is the
  // larger.
  const Case cases[] = {
      {true, int32_t{1}, 0},
      {false, 0.5, -1},
      {int32_t{2}, 1.5, 1},
      {int64_t{(int64_t{1} << 60) + 1}, std::ldexp(1.0, 60), 1},
      {kNaN, int32_t{1}, 2},
      {int32_t{1}, kNaN, 2},
      {"a", int32_t{1}, 2},
      {int32_t{1}, "a", 2},
      {"ab", "abc", -1},
      {"b", "abc", 1},
      {"\xc3\xa9", "z", 1},  // bytes compare unsigned
      {"x", "x", 0},
      {BsonTimestamp{1, 9}, BsonTimestamp{2, 0}, -1},
      {BsonTimestamp{0x80000000u, 0}, BsonTimestamp{1, 0}, 1},
      {BsonTimestamp{1, 2}, BsonTimestamp{1, 1}, 1},
      {BsonBinary{9, "a"}, BsonBinary{0, "b"}, -1},
      {BsonDateTime{-1}, BsonDateTime{1}, -1},
      {ObjectId::from_hex("ff0000000000000000000000").value(),
       ObjectId::from_hex("00000000000000000000ffff").value(), 1},
      {ObjectId::from_hex("0000000000000000000000ff").value(),
       ObjectId::from_hex("000000000000000100000000").value(), -1},
      {BsonNull{}, BsonNull{}, 2},
      {BsonRegex{"a", ""}, BsonRegex{"a", ""}, 2},
      {BsonMinKey{}, BsonMinKey{}, 2},
      {BsonDateTime{1}, BsonTimestamp{1, 0}, 2},
      {J("{}"), J("{}"), 9},
      {J("[]"), int32_t{1}, 9},
      {int32_t{1}, J("[]"), 9},
      {dec("1"), int32_t{1}, 9},
      {BsonJavaScript{"f"}, BsonJavaScript{"f"}, 9},
      {BsonSymbol{"a"}, BsonSymbol{"a"}, 9},
      {"a", BsonUndefined{}, 9},
      {BsonDbPointer{"n", ObjectId{}}, int32_t{1}, 9},
  };
  for (const auto& c : cases) {
    // Printing both operands in order matters, because swapping them would turn -1 into 1.
    EXPECT_EQ(order_code(c.a, c.b), c.expected) << debug_string(c.a) << " vs " << debug_string(c.b);
  }
}

}  // namespace
}  // namespace morvalen_core::expressions
