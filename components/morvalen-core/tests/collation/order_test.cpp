// The total order of BSON values.
#include "morvalen_core/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvalen_core::order {
namespace {

BsonValue dec(std::string_view text) { return BsonValue(Decimal128::from_string(text).value()); }
// The bytes arrive as a std::string, so a plain literal ends at its first NUL. A row that needs
// one inside must pass the length too, as in std::string("\x01\x00", 2).
BsonValue bin(std::string bytes, uint8_t subtype = 0) {
  return BsonBinary{subtype, std::move(bytes)};
}
// Two pointers with the same namespace differ only in the twelfth id byte, which shows that the id
// breaks ties: dbp("a", 1) sorts before dbp("a", 2).
BsonValue dbp(std::string ns, uint8_t last = 0) {
  ObjectId id;
  id.bytes[11] = last;
  return BsonDbPointer{std::move(ns), id};
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const auto kLess = std::weak_ordering::less;
const auto kEqual = std::weak_ordering::equivalent;
const auto kGreater = std::weak_ordering::greater;

// Containers compare element by element, and length counts only once the shared prefix ties: [3]
// is greater than [1, 9], but [1, 2] is less than [1, 2, 0].
TEST(OrderCmp, Table) {
  struct Case {
    BsonValue a, b;
    std::weak_ordering expected;
  };
  // Doubles count by their shortest decimal form, not their exact binary value. So 0.1 equals
  // decimal 0.1, and the double 2^60 counts as 1152921504606847000, which puts the int64 2^60 + 1
  // = 1152921504606846977 below it. Some parts carry no weight at all: the subtype of a binary,
  // the order of regex options and the scope of code. A DBPointer ranks between documents and
  // arrays.
  const Case cases[] = {
      {BsonMinKey{}, BsonUndefined{}, kLess},
      {BsonUndefined{}, BsonNull{}, kLess},
      {BsonNull{}, int32_t{-5}, kLess},
      {int32_t{5}, dec("5.0"), kEqual},
      {kNaN, std::numeric_limits<int64_t>::min(), kLess},
      {kNaN, dec("NaN"), kEqual},
      {dec("-Infinity"), std::numeric_limits<int64_t>::min(), kLess},
      {int64_t{(int64_t{1} << 60) + 1}, std::ldexp(1.0, 60), kLess},
      {0.1, dec("0.1"), kEqual},
      {1e300, "a", kLess},
      {BsonSymbol{"a"}, BsonSymbol{"b"}, kLess},
      {"a", BsonSymbol{"a"}, kEqual},
      {BsonSymbol{"a"}, BsonDocument{}, kLess},
      {BsonDocument{}, BsonArray{}, kLess},
      {"ab", "abc", kLess},
      {"B", "a", kLess},
      {"\xC3\xA9", "z", kGreater},  // unsigned bytes
      {bin("\x01\x02", 0), bin("\x01\x02", 4), kEqual},
      {bin("\x02"), bin("\x01\x05"), kGreater},
      {bin("\xFF"), bin("\x01"), kGreater},
      {BsonDocument{{"a", 1}, {"b", 1}}, BsonDocument{{"a", 1}, {"c", 0}}, kLess},
      {BsonDocument{{"a", 1}}, BsonDocument{{"a", 1}, {"b", 0}}, kLess},
      {BsonDocument{{"a", 2}}, BsonDocument{{"a", 1.5}}, kGreater},
      {BsonArray{1, 2}, BsonArray{1, 2, 0}, kLess},
      {BsonArray{3}, BsonArray{1, 9}, kGreater},
      {BsonArray{}, bin(""), kLess},
      {false, true, kLess},
      {BsonDateTime{-1}, BsonDateTime{1}, kLess},
      {BsonTimestamp{1, 9}, BsonTimestamp{2, 0}, kLess},
      {BsonTimestamp{0x80000000u, 0}, BsonTimestamp{1, 0}, kGreater},  // unsigned
      {BsonRegex{"a", "mi"}, BsonRegex{"a", "im"}, kEqual},
      {BsonRegex{"a", "x"}, BsonRegex{"b", ""}, kLess},  // pattern first
      {BsonRegex{"a", "i"}, BsonRegex{"a", "m"}, kLess},
      {BsonJavaScript{"x"}, BsonCodeWithScope{"x", BsonDocument{{"a", 1}}}, kEqual},
      {BsonJavaScript{"a"}, BsonCodeWithScope{"b", {}}, kLess},
      {BsonCodeWithScope{"x", {{"a", 1}}}, BsonCodeWithScope{"x", {{"a", 2}}}, kEqual},
      {BsonRegex{"z", ""}, BsonJavaScript{"a"}, kLess},
      {BsonJavaScript{"z"}, BsonMaxKey{}, kLess},
      {BsonMaxKey{}, BsonMaxKey{}, kEqual},
      {BsonDocument{{"z", BsonMaxKey{}}}, dbp("a"), kLess},
      {dbp("a", 9), dbp("b", 0), kLess},
      {dbp("a", 1), dbp("a", 2), kLess},
      {dbp("a"), BsonArray{}, kLess},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.expected) << debug_string(c.a) << " vs " << debug_string(c.b);
    // `0 <=> x` flips an ordering, so less becomes greater and equivalent stays. Each row thus
    // tests both argument orders, and the table needs no mirrored entries.
    EXPECT_EQ(cmp(c.b, c.a), 0 <=> c.expected) << debug_string(c.b) << " vs " << debug_string(c.a);
  }
}

// Sorting relies on cmp being a strict weak ordering: irreflexive,
// transitive, with transitive equivalence. Check every triple of a mixed set.
TEST(OrderCmp, IsAStrictWeakOrdering) {
  // The set holds clusters that careless conversion would get wrong: equal numbers in several
  // types (1, 1.0, 1.00), integers next to 2^53 and 2^60 with their doubles, and decimals such as
  // -1E+400 that exceed the range of double. The order of entries does not matter, but the work
  // grows with the cube of their number.
  const std::vector<BsonValue> values = {BsonMinKey{},
                                         BsonUndefined{},
                                         BsonNull{},
                                         kNaN,
                                         dec("NaN"),
                                         -std::numeric_limits<double>::infinity(),
                                         dec("-1E+400"),
                                         int64_t{-3},
                                         -2.5,
                                         int32_t{-2},
                                         -0.0,
                                         int32_t{0},
                                         dec("0E+10"),
                                         0.1,
                                         dec("0.1"),
                                         int32_t{1},
                                         1.0,
                                         dec("1.00"),
                                         int64_t{(int64_t{1} << 53) + 1},
                                         std::ldexp(1.0, 53),
                                         int64_t{(int64_t{1} << 60) + 1},
                                         std::ldexp(1.0, 60),
                                         std::numeric_limits<int64_t>::max(),
                                         dec("9.9E+6144"),
                                         std::numeric_limits<double>::infinity(),
                                         "",
                                         "a",
                                         BsonSymbol{"a"},
                                         "b",
                                         BsonDocument{},
                                         BsonDocument{{"a", 1}},
                                         BsonDocument{{"a", 1.0}},
                                         BsonDocument{{"b", 0}},
                                         dbp("x", 1),
                                         dbp("x", 2),
                                         dbp("y"),
                                         BsonArray{},
                                         BsonArray{1},
                                         BsonArray{BsonArray{}},
                                         bin(""),
                                         bin("a", 3),
                                         ObjectId{},
                                         false,
                                         true,
                                         BsonDateTime{0},
                                         BsonTimestamp{0, 0},
                                         BsonRegex{"a", ""},
                                         BsonRegex{"a", "i"},
                                         BsonJavaScript{"a"},
                                         BsonCodeWithScope{"a", {}},
                                         BsonMaxKey{}};
  const size_t n = values.size();
  for (size_t i = 0; i < n; ++i) {
    // NaN is in the set, so it has to be equivalent to itself here, unlike under the built-in
    // comparison of doubles.
    EXPECT_EQ(cmp(values[i], values[i]), kEqual) << debug_string(values[i]);
    for (size_t j = 0; j < n; ++j) {
      const auto ij = cmp(values[i], values[j]);
      ASSERT_EQ(cmp(values[j], values[i]), 0 <=> ij);
      for (size_t k = 0; k < n; ++k) {
        const auto jk = cmp(values[j], values[k]);
        if (ij <= 0 && jk <= 0) {
          const auto ik = cmp(values[i], values[k]);
          // One strict step makes the whole chain strict; the ends may tie only if both steps did.
          // If both steps tie but ik is less, this triple passes, yet the mirrored triple k, j, i
          // then sees greater and fails, so transitive equivalence is covered as well.
          ASSERT_TRUE(ik <= 0 && (ik < 0 || (ij == 0 && jk == 0)))
              << debug_string(values[i]) << " / " << debug_string(values[j]) << " / "
              << debug_string(values[k]);
        }
      }
    }
  }
}

TEST(OrderBsonLt, Table) {
  struct Case {
    BsonValue a, b;
    std::optional<bool> expected;
  };
  const BsonValue p = dbp("ns");
  // A DBPointer matters only when the comparison gets to it. [0, p] against [1, p] is settled by
  // the first element, while [1, p] against itself ties there, reaches p and gives nullopt. {a: 1}
  // against {a: 1, b: p} is true because the left side runs out first. Undefined and null are
  // false in both directions, so they tie here, although cmp puts undefined first.
  const Case cases[] = {
      {BsonUndefined{}, BsonNull{}, false},
      {BsonNull{}, BsonUndefined{}, false},
      {BsonNull{}, BsonNull{}, false},
      {BsonMinKey{}, BsonUndefined{}, true},
      {BsonSymbol{"a"}, BsonSymbol{"b"}, true},
      {"b", BsonSymbol{"a"}, false},
      {BsonSymbol{"a"}, "b", true},
      {BsonJavaScript{"a"}, BsonCodeWithScope{"b", {}}, true},
      {p, int32_t{1}, std::nullopt},
      {int32_t{1}, p, std::nullopt},
      {BsonArray{1, p}, BsonArray{1, p}, std::nullopt},
      {BsonArray{0, p}, BsonArray{1, p}, true},
      {BsonArray{1, 2}, BsonArray{1, 2, 0}, true},
      {BsonArray{3}, BsonArray{1, 9}, false},
      {BsonDocument{{"a", 1}}, BsonDocument{{"b", 0}}, true},
      {BsonDocument{{"a", p}}, BsonDocument{{"a", p}}, std::nullopt},
      {BsonDocument{{"a", 1}}, BsonDocument{{"a", 1}, {"b", p}}, true},
      {kNaN, int32_t{-5}, true},
      {int32_t{-5}, kNaN, false},
      {kNaN, dec("NaN"), false},
      {int32_t{5}, dec("5.5"), true},
      {dec("5.0"), int64_t{5}, false},
      {int64_t{(int64_t{1} << 53) + 1}, std::ldexp(1.0, 53), false},
      {false, true, true},
      {true, true, false},
      {BsonDateTime{1}, BsonDateTime{2}, true},
      {bin("\x01"), bin(std::string("\x01\x00", 2)), true},
      {BsonMaxKey{}, BsonMaxKey{}, false},
      {int32_t{1}, "a", true},
  };
  for (const auto& c : cases) {
    // The optionals are compared whole, so nullopt (no answer) does not pass for false (not less).
    EXPECT_EQ(bson_lt(c.a, c.b), c.expected) << debug_string(c.a) << " < " << debug_string(c.b);
  }
}

// is_comparable has to look inside nested arrays and documents, since one DBPointer deep down
// makes the whole value incomparable. lt_text gives the text of code without its scope, and
// nullopt for a regex although that holds a pattern.
TEST(OrderHelpers, IsComparableAndLtText) {
  EXPECT_TRUE(is_comparable(BsonArray{1, BsonDocument{{"a", BsonArray{}}}}));
  EXPECT_FALSE(is_comparable(dbp("x")));
  EXPECT_FALSE(is_comparable(BsonArray{1, BsonDocument{{"a", BsonArray{dbp("x")}}}}));
  EXPECT_EQ(lt_text(BsonCodeWithScope{"c", {}}), "c");
  EXPECT_EQ(lt_text(BsonSymbol{"s"}), "s");
  EXPECT_EQ(lt_text(BsonRegex{"r", ""}), std::nullopt);
}

TEST(OrderArraySortValue, PicksTheExtremeElement) {
  struct Case {
    BsonValue value;
    bool descending;
    std::optional<BsonValue> expected;
  };
  // [[1], 0] relies on the ranking across kinds: numbers sort below arrays, so ascending takes 0
  // and descending takes [1]. An empty array has nothing to pick and yields undefined, a DBPointer
  // among the elements gives nullopt, and a value that is no array comes back as it is.
  const Case cases[] = {
      {BsonArray{3, 1, 2}, false, BsonValue(1)},
      {BsonArray{3, 1, 2}, true, BsonValue(3)},
      {BsonArray{}, false, BsonValue(BsonUndefined{})},
      {BsonArray{BsonArray{1}, 0}, false, BsonValue(0)},
      {BsonArray{BsonArray{1}, 0}, true, BsonValue(BsonArray{1})},
      {BsonArray{1, dbp("x")}, false, std::nullopt},
      {"plain", false, BsonValue("plain")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(array_sort_value(c.value, c.descending), c.expected) << debug_string(c.value);
  }
  // Among equal elements the earliest stays.
  auto first = array_sort_value(BsonArray{2, int64_t{1}, 1.0}, false);
  ASSERT_TRUE(first.has_value());
  // int64 1 and double 1.0 tie for the minimum, so only the type can tell which one was kept.
  EXPECT_TRUE(first->is_int64());
  // int32 2 is met before int64 2, so the running pick may change only for a strictly greater
  // element.
  auto last = array_sort_value(BsonArray{1.0, int32_t{2}, int64_t{2}}, true);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->is_int32());
}

}  // namespace
}  // namespace morvalen_core::order
