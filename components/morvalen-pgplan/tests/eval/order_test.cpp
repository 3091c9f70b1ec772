// SQL ordering of stored values and field-by-field record comparison.
#include "morvalen_pgplan/order.h"

#include <gtest/gtest.h>

#include <limits>

#include "morvalen_pgplan/numeric.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Pins how stored values are ordered, first one pair at a time through compare_constants, then as
// lists of fields through record_compare. The small builders produce the stored forms being
// compared: numerics, integers of a fixed width, arrays, and the marked documents that carry
// intervals and records. compare_constants answers with an Ordering, where NotComparable covers
// pairs without a defined order. record_compare answers with true, false or NULL, or with an error
// when it reaches such a pair.
BsonValue num(std::string_view text) {
  return numeric::numeric_bson(numeric::canonical_numeric_text(text).value());
}
BsonValue i32(int32_t v) { return BsonValue(v); }
// The width is part of the stored value, so i32 and i64 let a row mix both kinds on purpose.
BsonValue i64(int64_t v) { return BsonValue(v); }
BsonValue arr(std::initializer_list<BsonValue> v) { return BsonValue(BsonArray(v)); }
// Months, days and microseconds are kept as separate fields; they are brought to a common scale
// only for comparing.
BsonValue ivl(int32_t mon, int32_t day, int64_t us) {
  return BsonValue(
      BsonDocument{{"__ivl_mon", i32(mon)}, {"__ivl_day", i32(day)}, {"__ivl_us", i64(us)}});
}
// The marker key sets a record apart from a plain array with the same elements.
BsonValue record(std::initializer_list<BsonValue> fields) {
  return BsonValue(BsonDocument{{"__record", arr(fields)}});
}
const BsonValue kNull;
const double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(CompareConstants, Table) {
  using O = Ordering;
  // Intervals count a month as 30 days and a day as 24 hours, so one month equals 30 days and one
  // day is less than 86,400,000,001 microseconds. The row with the largest fields comes to about
  // 5.6e21 microseconds, far beyond int64, so a 64-bit sum would overflow. NULL inside an array
  // equals another NULL and sorts after values, yet two bare NULLs are NotComparable.
  struct Case {
    BsonValue a, b;
    // Where a stands relative to b.
    Ordering want;
  } cases[] = {
      {"a", "ab", O::Less},
      {"B", "a", O::Less},  // bytes, no collation
      {"é", "z", O::Greater},
      {BsonValue(BsonBinary{0, "\x01"}), BsonValue(BsonBinary{0, "\xff"}), O::Less},
      {false, true, O::Less},
      {arr({i32(1), kNull}), arr({i32(1), i32(2)}), O::Greater},  // NULLs last
      {arr({i32(1)}), arr({i32(1), i32(0)}), O::Less},
      {arr({i32(1), "x"}), arr({i32(1), i32(2)}), O::NotComparable},
      {arr({kNull}), arr({kNull}), O::Equal},
      {i32(1), num("1.0"), O::Equal},
      {num("1.0000000000000000000000000000000001"), num("1"), O::Greater},
      {num("-5"), i64(-4), O::Less},
      {kNan, kNan, O::Equal},
      {kNan, i32(5), O::Greater},
      {2.5, num("2.5"), O::Equal},
      {num("2.5"), 3.0, O::Less},
      {i32(2), 2.0, O::Equal},
      // Integers compare exactly, beyond a double's 53 bits too.
      {i64(9007199254740993), i64(9007199254740992), O::Greater},
      {i32(-1), i64(std::numeric_limits<int64_t>::max()), O::Less},
      {i64(std::numeric_limits<int64_t>::max()), i64(std::numeric_limits<int64_t>::max() - 1),
       O::Greater},
      {BsonValue(BsonDateTime{1704067200000}), "2024-01-01 00:00:00", O::Equal},
      {BsonValue(BsonDocument{{"__subms_d", BsonValue(BsonDateTime{0})}, {"__subms_u", i32(1)}}),
       BsonValue(BsonDateTime{0}), O::Greater},
      {ivl(1, 0, 0), ivl(0, 30, 0), O::Equal},
      {ivl(0, 1, 0), ivl(0, 0, 86'400'000'001), O::Less},
      {ivl(2147483647, 2147483647, std::numeric_limits<int64_t>::max()), ivl(0, 0, 0), O::Greater},
      {BsonValue(BsonDocument{{"__regclass_oid", i64(1259)}}), i32(1259), O::Equal},
      {BsonValue(BsonDocument{{"__regtype_oid", i64(23)}}), i64(25), O::Less},
      {BsonValue(BsonDocument{{"__regclass_oid", i64(1259)}}), "pg_class", O::NotComparable},
      {kNull, kNull, O::NotComparable},
      {"1", i32(1), O::NotComparable},
      {BsonValue(BsonDateTime{0}), i32(0), O::NotComparable},
      {BsonValue(BsonDocument{{"a", i32(1)}}), BsonValue(BsonDocument{{"a", i32(1)}}),
       O::NotComparable},
  };
  // The loop variable must stay a reference: the row index in the failure message is its distance
  // from the start of the array.
  for (const Case& c : cases) {
    EXPECT_EQ(compare_constants(c.a, c.b), c.want) << static_cast<int>(&c - cases) << ": got "
                                                   << static_cast<int>(compare_constants(c.a, c.b));
  }
}

// With the flag set, NULL fields equal each other and sort after any value. With it clear, a NULL
// field that is reached before the order is decided makes the answer NULL.
TEST(RecordCompare, NullModes) {
  struct Case {
    const char* op;
    std::vector<BsonValue> left, right;
    // For (NULL, 1) against (2, 1), the set flag puts NULL above 2, so < is false and > is true;
    // with the flag clear both give NULL. For (1, NULL) < (2, NULL) the first pair settles it, so
    // both modes give true. When the shared fields are equal the shorter list is the smaller: (1,
    // 2) < (1, 2, 3).
    BsonValue with_flag, without_flag;  // nulls as values set / clear
  } cases[] = {
      {"=", {i32(1), kNull}, {i32(1), kNull}, true, kNull},
      {"<>", {i32(1), kNull}, {i32(1), kNull}, false, kNull},
      {"<", {i32(1), kNull}, {i32(2), kNull}, true, true},
      {"<", {kNull, i32(1)}, {i32(2), i32(1)}, false, kNull},
      {">", {kNull, i32(1)}, {i32(2), i32(1)}, true, kNull},
      {"=", {i32(1), kNull}, {i32(2), kNull}, false, false},  // a decided pair wins over NULL
      {"=", {i32(1), i32(2)}, {i32(1), i32(2), i32(3)}, false, false},
      {"<", {i32(1), i32(2)}, {i32(1), i32(2), i32(3)}, true, true},
      {"<=", {i32(1), i32(2)}, {i32(1), i32(2)}, true, true},
      {">=", {i32(1)}, {i32(1), i32(0)}, false, false},
      {"!=", {"a"}, {"b"}, true, true},
      {"~~", {i32(1)}, {i32(1)}, false, false},
      // Nested records compare field by field.
      {"<", {record({i32(1), i32(2)})}, {record({i32(1), i32(3)})}, true, true},
      {"=", {record({i32(1), kNull})}, {record({i32(1), kNull})}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Comparing the Result with a plain value also fails the row when an error comes back.
    EXPECT_EQ(record_compare(c.op, c.left, c.right, true), c.with_flag);
    EXPECT_EQ(record_compare(c.op, c.left, c.right, false), c.without_flag);
  }
}

TEST(RecordCompare, IncomparableFieldFails) {
  // The first fields are equal, so the comparison has to go on to the string and the int32.
  const std::vector<BsonValue> l{i32(1), "x"}, r{i32(1), i32(2)};
  auto got = record_compare("<", l, r, false);
  // Must stop the test here, since error() may not be read from a Result that holds a value.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::unsupported("comparing string with int32 using <"));
  EXPECT_EQ(got.error().display(), "comparing string with int32 using < is not supported yet");
}

}  // namespace
}  // namespace morvalen_pgplan
