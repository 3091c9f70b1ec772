// The value order of types held as text: each pair is stored as the type
// stores it, and its text order would give the other answer (or none).
#include "morvalen_pgplan/value_order.h"

#include <gtest/gtest.h>

#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonValue;

BsonValue arr(std::initializer_list<BsonValue> v) { return BsonValue(BsonArray(v)); }
// A default-constructed BsonValue is null; the array rows use it as a NULL element.
const BsonValue kNull;

// Checks each pair up to three ways: a against b, b against a, and by the bytes of the sort keys
// where both values have one. A new row therefore has to hold for the comparison and the key
// encoding alike.
TEST(TypedOrder, ValuesOfEachType) {
  using O = Ordering;
  // As text "10000-01-01" sorts before "2024-01-01", and "[10,20)" before "[9,10)", which is why
  // such pairs are listed. For timetz, 10:00:00+02 is 08:00 UTC and so comes before 09:00:00+00.
  struct Case {
    const char* type;
    // Both values are in stored form, so one type can mix kinds: a timestamp row may set a
    // date-time against text such as "infinity", and the order has to hold across the two.
    BsonValue a, b;
    // The order of a relative to b. Ranges compare by lower bound and then upper: (1,2] starts
    // after [1,2], and [1,2) ends before [1,2]. Multiranges go range by range, so {[1,2),[5,6)} is
    // above its own prefix {[1,2)} but below {[1,3)}. For jsonb arrays the element count comes
    // first, which puts [1, 2] above [3]. Object members do not compare in written order: {"b": 1,
    // "aa": 2} is below {"aa": 2, "c": 1}.
    Ordering want;
  } cases[] = {
      {"date", "2024-01-01", "0010-01-01 BC", O::Greater},
      {"date", "10000-01-01", "2024-01-01", O::Greater},
      {"date", "0001-01-01", "0001-12-31 BC", O::Greater},
      {"date", "0044-03-15 BC", "0010-01-01 BC", O::Less},
      {"date", "infinity", "10000-01-01", O::Greater},
      {"date", "-infinity", "0044-03-15 BC", O::Less},
      {"date", "2024-01-02", "2024-01-01", O::Greater},
      {"date[]", arr({"2024-01-01"}), arr({"0010-01-01 BC"}), O::Greater},
      {"date[]", arr({kNull}), arr({"infinity"}), O::Greater},  // NULL last
      // Timestamps of years 1 to 9999 are date-times, the rest text.
      {"timestamp", BsonDateTime{0}, "infinity", O::Less},
      {"timestamp", "-infinity", BsonDateTime{-62135596800000}, O::Less},
      {"timestamp", "+10000-01-01 00:00:00", BsonDateTime{253402300799000}, O::Greater},
      {"timestamp", "10000-01-01 00:00:00", "9999-12-31 23:59:59", O::Greater},
      {"timestamp", "0044-03-15 10:00:00 BC", "0045-03-15 10:00:00 BC", O::Greater},
      {"timestamp", "0001-12-31 23:59:59 BC", BsonDateTime{-62135596800000}, O::Less},
      {"timestamptz", "0044-03-15 08:00:00+00 BC", "0044-03-15 10:00:00+02 BC", O::Equal},
      {"timestamptz", timestamptz_value_from_micros(1), BsonDateTime{0}, O::Greater},
      {"timetz", "10:00:00+02", "09:00:00+00", O::Less},
      {"timetz", "10:00:00+02", "08:00:00+00", O::Less},  // one instant: the zone decides
      {"timetz", "08:00:00+00", "08:00:00+00", O::Equal},
      {"inet", "10.0.0.1/32", "9.255.255.255/32", O::Greater},
      {"inet", "::1/128", "255.255.255.255/32", O::Greater},  // IPv4 first
      {"cidr", "10.0.0.0/8", "10.0.0.0/16", O::Less},
      {"inet", "10.1.0.0/16", "10.0.0.0/8", O::Greater},
      {"inet", "192.168.1.5/24", "192.168.1.0/24", O::Greater},
      {"int4range", "[10,20)", "[9,10)", O::Greater},
      {"int4range", "empty", "(,)", O::Less},
      {"int4range", "(,5)", "[1,5)", O::Less},
      {"int4range", "[1,)", "[1,5)", O::Greater},
      {"numrange", "(1,2]", "[1,2]", O::Greater},
      {"numrange", "[1,2)", "[1,2]", O::Less},
      {"numrange", "[1.0,2)", "[1,2)", O::Equal},
      {"daterange", "[0010-01-01 BC,2024-01-01)", "[0001-01-01,2024-01-01)", O::Less},
      {"int4multirange", "{}", "{[1,2)}", O::Less},
      {"int4multirange", "{[1,2),[5,6)}", "{[1,2)}", O::Greater},
      {"int4multirange", "{[1,2),[5,6)}", "{[1,3)}", O::Less},
      {"jsonb", "2", "10", O::Less},
      {"jsonb", "1.0", "1", O::Equal},
      {"jsonb", "[1.50, {\"a\": 2.0}]", "[1.5, {\"a\": 2}]", O::Equal},
      {"jsonb", "\"a\"", "1", O::Less},
      {"jsonb", "true", "1", O::Greater},
      {"jsonb", "null", "\"a\"", O::Less},
      {"jsonb", "[]", "1", O::Less},  // a scalar against an array: lengths first
      {"jsonb", "[1]", "1", O::Greater},
      {"jsonb", "[1, 2]", "1", O::Greater},
      {"jsonb", "{}", "1", O::Greater},
      {"jsonb", "[1, 2]", "[3]", O::Greater},
      {"jsonb", "{\"b\": 1}", "{\"aa\": 1}", O::Greater},
      {"jsonb", "{\"b\": 1, \"aa\": 2}", "{\"aa\": 2, \"c\": 1}", O::Less},
  };
  for (const Case& c : cases) {
    auto order = TypedOrder::of(c.type);
    // TypedOrder::of gives nothing for a type without a special order, so this has to hold before
    // order is dereferenced.
    ASSERT_TRUE(order) << c.type;
    EXPECT_EQ(order->compare(c.a, c.b), c.want) << c.type << " " << morvalen_core::debug_string(c.a) << " "
                                                << morvalen_core::debug_string(c.b);
    // Swapping the operands must swap Less and Greater and leave Equal alone; this catches a
    // comparison that treats its two sides differently.
    const Ordering back = c.want == O::Less      ? O::Greater
                          : c.want == O::Greater ? O::Less
                                                 : c.want;
    EXPECT_EQ(order->compare(c.b, c.a), back) << c.type << " reversed";
    // Where both have sort keys, the keys' bytes give the same order.
    const auto ka = order->sort_key(c.a), kb = order->sort_key(c.b);
    // Types without keys, such as inet, the ranges and arrays, skip this part and rest on compare
    // alone.
    if (ka && kb) {
      // Equal means that neither key is less than the other, so values that compare equal, such as
      // jsonb 1.0 and 1, must have identical keys.
      const Ordering by_key = *ka < *kb ? O::Less : *kb < *ka ? O::Greater : O::Equal;
      EXPECT_EQ(by_key, c.want) << c.type << " keys of " << morvalen_core::debug_string(c.a)
                                << " and " << morvalen_core::debug_string(c.b);
    }
  }
}

TEST(TypedOrder, SortKeysForKeyedKinds) {
  // Every kind but inet and the ranges has keys; arrays compare directly.
  for (auto [type, value] : std::initializer_list<std::pair<const char*, BsonValue>>{
           {"date", "0044-03-15 BC"},
           {"timestamp", BsonDateTime{0}},
           {"timetz", "10:00:00+02"},
           {"jsonb", "[1, {\"a\": \"x\"}]"}})
    EXPECT_TRUE(TypedOrder::of(type)->sort_key(value)) << type;
  // date[] has no key although date has one: having keys for the element type does not carry over
  // to its arrays.
  for (auto [type, value] : std::initializer_list<std::pair<const char*, BsonValue>>{
           {"inet", "10.0.0.1/32"}, {"int4range", "[1,2)"}, {"date[]", arr({"2024-01-01"})}})
    EXPECT_FALSE(TypedOrder::of(type)->sort_key(value)) << type;
  // Keys laid end to end compare part by part: a shorter string first
  // decides, whatever follows it.
  auto jsonb = TypedOrder::of("jsonb");
  // The strings "a" and "ab" must settle the order before the numbers 9 and 0 count. If the end of
  // "a" left no mark in the key, the bytes of 9 would be compared with the "b".
  EXPECT_LT(*jsonb->sort_key("[\"a\", 9]"), *jsonb->sort_key("[\"ab\", 0]"));
  EXPECT_LT(*jsonb->sort_key("{\"a\": 9}"), *jsonb->sort_key("{\"b\": 0}"));
  // The scale must not reach the key, or two values that compare as Equal would have different
  // keys.
  EXPECT_EQ(*jsonb->sort_key("[1.50]"), *jsonb->sort_key("[1.5]"));
}

// For these types TypedOrder::of gives nothing, and callers have to handle that. Note that json is
// among them while jsonb has an order.
TEST(TypedOrder, OnlyTypesWhoseStoredFormMisorders) {
  for (const char* type : {"text", "int4", "numeric", "interval", "bool", "json", "uuid"})
    EXPECT_FALSE(TypedOrder::of(type)) << type;
}

TEST(TypedOrder, UnreadableValues) {
  // Sorting keeps going by the stored form; a comparison hears of it.
  auto ranges = TypedOrder::of("int4range");
  // "x" is no range, so compare falls back to the stored text, where 'x' comes after '['. A sort
  // thus still gets a definite answer, while compare_read reports the same pair as NotComparable.
  EXPECT_EQ(ranges->compare("x", "[1,2)"), Ordering::Greater);
  EXPECT_EQ(ranges->compare_read("x", "[1,2)"), Ordering::NotComparable);
  auto jsonb = TypedOrder::of("jsonb");
  // One unreadable side is enough: "1" is valid jsonb, but the cut-off "{" is not.
  EXPECT_EQ(jsonb->compare_read("{", "1"), Ordering::NotComparable);
}

// Only zeros at the end of a fraction go, together with a point left bare: 100.000 becomes 100,
// while 10 keeps its zero. Numbers nested in arrays and objects are treated alike, and negative
// zero loses its sign.
TEST(TypedOrder, JsonbIdentityDropsScaleOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.0", "1"},
      {"[1.50, {\"a\": 2.0}]", "[1.5, {\"a\": 2}]"},
      {"10", "10"},
      {"100.000", "100"},
      {"-0.0", "0"},
      {"\"1.0\"", "\"1.0\""},  // a string is no number
  };
  // The "?" stands in for a missing result, so an input that fails to read shows up as a mismatch
  // instead of an empty optional being dereferenced.
  for (const Case& c : cases) EXPECT_EQ(jsonb_identity_text(c.in).value_or("?"), c.want) << c.in;
  EXPECT_FALSE(jsonb_identity_text("{"));
}

}  // namespace
}  // namespace morvalen_pgplan
