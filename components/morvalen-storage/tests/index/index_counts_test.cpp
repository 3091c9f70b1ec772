// Counts answered from index keys equal the counts a collection scan gives,
// and indexes whose entries are not one per matching document refuse to
// answer.
#include "morvalen_storage/index_counts.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../reads/reads_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;
using morvalen_core::Decimal128;
using morvalen_core::ObjectId;

// The text must be a valid decimal, because the parse result is dereferenced without a check.
BsonValue dec(std::string_view text) { return BsonValue(*Decimal128::from_string(text)); }
BsonValue ops(std::string_view op, BsonValue v) {
  return BsonValue(BsonDocument{{std::string(op), std::move(v)}});
}
// Builds a two-sided condition such as {$gt: 1, $lt: 3}, keeping the operators in the order given.
BsonValue ops(std::string_view a, BsonValue va, std::string_view b, BsonValue vb) {
  return BsonValue(BsonDocument{{std::string(a), std::move(va)}, {std::string(b), std::move(vb)}});
}

class IndexCountsTest : public testing::ReadsTest {
 protected:
  // Collections holding the same documents: without an index, with indexes
  // that may answer from their keys and with indexes that must not.
  static constexpr std::string_view kExact[] = {"up", "down", "sparse"};
  // Each name tells what sets its index apart. The partial one, for example, lacks documents whose
  // n is not above 0, so counting its keys could fall short of a scan.
  static constexpr std::string_view kRefused[] = {"partial", "compound", "collated", "hidden",
                                                  "multikey"};

  void SetUp() override {
    testing::ReadsTest::SetUp();
    // The indexes are registered while the collections are still empty, so their entries have to
    // come from the inserts further down.
    add_index("up", "g_1", "{g: 1}");
    add_index("down", "g_-1", "{g: -1}");
    add_index("sparse", "g_1", "{g: 1}", "{entryFormat: 3, sparse: true}");
    add_index("partial", "g_1", "{g: 1}",
              "{entryFormat: 3, partialFilterExpression: {n: {$gt: 0}}}");
    add_index("compound", "g_1_n_1", "{g: 1, n: 1}");
    add_index("collated", "g_1", "{g: 1}",
              "{entryFormat: 3, collation: {locale: 'en', strength: 2}}");
    add_index("hidden", "g_1", "{g: 1}", "{entryFormat: 3, hidden: true}");
    add_index("multikey", "g_1", "{g: 1}");
    // The list gathers values that are easy to confuse: 2 in four numeric types, zero with both
    // signs, NaN in two types, and 2^53 beside 2^53 + 1, which a double cannot tell apart. The
    // strings include an empty one, shared prefixes, upper case and a non-ASCII byte sequence.
    const std::vector<BsonValue> values{
        BsonValue(int32_t{2}),
        BsonValue(2.0),
        BsonValue(int64_t{2}),
        dec("2.00"),
        BsonValue(2.5),
        BsonValue(int32_t{-7}),
        BsonValue(int32_t{0}),
        BsonValue(-0.0),
        BsonValue(NAN),
        dec("NaN"),
        BsonValue(INFINITY),
        BsonValue(-INFINITY),
        BsonValue(int64_t{1} << 53),
        BsonValue((int64_t{1} << 53) + 1),
        BsonValue(""),
        BsonValue("a"),
        BsonValue("ab"),
        BsonValue("b"),
        BsonValue("B"),
        BsonValue("a\xc3\xa9"),
        BsonValue(true),
        BsonValue(false),
        BsonValue(BsonNull{}),
        BsonValue(BsonDateTime{1000}),
        BsonValue(BsonDateTime{-5}),
        BsonValue(ObjectId{}),
        BsonValue(BsonDocument{{"x", 2}}),
    };
    int id = 0;
    auto add = [&](std::string_view coll, BsonDocument d) { insert_doc(coll, d); };
    for (const BsonValue& v : values) {
      for (std::string_view coll : all()) {
        // Each value is stored twice, under ids 0 to 26 and again from 1000 up, so equal keys
        // occur even for values that are listed once. For {g: 2} the plain collection thus holds 4
        // values times 2, or 8 matches.
        add(coll, BsonDocument{{"_id", id}, {"g", v}, {"n", id % 3}});
        add(coll, BsonDocument{{"_id", id + 1000}, {"g", v}, {"n", 1}});
      }
      ++id;
    }
    // This document has no g. A scan for {g: null} finds it along with the two stored nulls, 3 in
    // all, while a sparse index has no entry for it; that is one reason why null is not answered
    // from keys.
    for (std::string_view coll : all()) add(coll, BsonDocument{{"_id", -1}, {"n", 1}});
    // One array makes the index multikey: its elements match by themselves.
    add("multikey", BsonDocument{{"_id", -2}, {"g", BsonArray{BsonValue(2), BsonValue("a")}}});
    // plain_mk is the unindexed twin of "multikey" and holds the same array document. It is not
    // part of all(), so the loop below has to fill it separately.
    add("plain_mk", BsonDocument{{"_id", -2}, {"g", BsonArray{BsonValue(2), BsonValue("a")}}});
    id = 0;
    for (const BsonValue& v : values) {
      add("plain_mk", BsonDocument{{"_id", id}, {"g", v}, {"n", id % 3}});
      add("plain_mk", BsonDocument{{"_id", id + 1000}, {"g", v}, {"n", 1}});
      ++id;
    }
    add("plain_mk", BsonDocument{{"_id", -1}, {"n", 1}});
  }

  static std::vector<std::string_view> all() {
    std::vector<std::string_view> out{"plain"};
    out.insert(out.end(), std::begin(kExact), std::end(kExact));
    out.insert(out.end(), std::begin(kRefused), std::end(kRefused));
    return out;
  }

  // Goes through the store's ordinary counting call, which must give the right number whether or
  // not an index can answer.
  uint64_t count(std::string_view coll, const BsonDocument& filter) {
    auto n = store().count_matching(db_, coll, filter);
    EXPECT_TRUE(n) << n.error().debug();
    return n.value_or(0);
  }
  // An empty result means the index declined to answer, which is a valid outcome. An error is
  // recorded as a test failure and then also returned as empty.
  std::optional<uint64_t> keyed(std::string_view coll, const BsonDocument& filter) {
    auto s = fresh();
    auto n = count_from_index_keys(s, db_, coll, filter);
    EXPECT_TRUE(n) << n.error().debug();
    return n ? *n : std::nullopt;
  }
};

TEST_F(IndexCountsTest, KeyCountsEqualScans) {
  struct Case {
    BsonValue value;
    bool from_keys;  // the exact indexes answer it from their keys
    // ... but not a descending one: complemented string keys do not keep
    // reverse string order.
    bool ascending_only = false;
  };
  // Ranges stay within one type: {$lt: 2} counts -7, both zeros and -INFINITY, so 8 documents and
  // no strings. The reversed range above 3 and below 1 must be answered with 0, not declined.
  // Bounds of different types, or two lower bounds together, are declined.
  const std::vector<Case> cases{
      {BsonValue(2), true},
      {BsonValue(2.0), true},
      {dec("2"), true},
      {ops("$eq", BsonValue(int64_t{2})), true},
      {BsonValue(0), true},
      {BsonValue(int64_t{1} << 53), true},
      {BsonValue(static_cast<double>(int64_t{1} << 53)), true},
      {BsonValue(INFINITY), true},
      {ops("$gt", BsonValue(2)), true},
      {ops("$gte", BsonValue(2)), true},
      {ops("$lt", BsonValue(2)), true},
      {ops("$lte", BsonValue(2)), true},
      {ops("$lt", BsonValue(INFINITY)), true},
      {ops("$gte", BsonValue(-INFINITY)), true},
      {ops("$gt", BsonValue(-7), "$lt", BsonValue(2.5)), true},
      {ops("$gte", BsonValue(-7), "$lte", dec("2.5")), true},
      {ops("$gt", BsonValue(3), "$lt", BsonValue(1)), true},
      {BsonValue("a"), true},
      {BsonValue(""), true},
      {ops("$gt", BsonValue("a")), true, true},
      {ops("$gte", BsonValue("a")), true, true},
      {ops("$lt", BsonValue("b")), true, true},
      {ops("$lte", BsonValue("b")), true, true},
      {ops("$gt", BsonValue(""), "$lt", BsonValue("b")), true, true},
      {BsonValue(true), true},
      {ops("$gt", BsonValue(false)), true},
      {ops("$lt", BsonValue(BsonDateTime{1000})), true},
      {ops("$gte", BsonValue(BsonDateTime{-5})), true},
      {BsonValue(ObjectId{}), true},
      // Matching by other rules than key order: left to the other paths.
      {BsonValue(NAN), false},
      {ops("$lte", BsonValue(NAN)), false},
      {BsonValue(BsonNull{}), false},
      {ops("$gte", BsonValue(BsonNull{})), false},
      {BsonValue(BsonDocument{{"x", 2}}), false},
      {ops("$in", BsonValue(BsonArray{BsonValue(2)})), false},
      {ops("$ne", BsonValue(2)), false},
      {ops("$gt", BsonValue(1), "$lt", BsonValue("z")), false},
      {ops("$gt", BsonValue(1), "$gte", BsonValue(2)), false},
      {BsonValue(morvalen_core::BsonRegex{"^a", ""}), false},
  };
  for (const Case& c : cases) {
    const BsonDocument filter{{"g", c.value}};
    const std::string text = morvalen_core::debug_string(filter);
    // The reference is computed from the unindexed collection instead of being written into the
    // table, so new values in the fixture need no new numbers here.
    const uint64_t want = count("plain", filter);
    for (std::string_view coll : kExact) {
      // String equality still works on the descending index; only string ranges are excluded
      // there.
      const bool from_keys = c.from_keys && !(c.ascending_only && coll == "down");
      EXPECT_EQ(keyed(coll, filter).has_value(), from_keys) << coll << " " << text;
      if (auto n = keyed(coll, filter)) {
        EXPECT_EQ(*n, want) << coll << " " << text;
      }
      // Checked even when the keys gave no answer, since declining must lead to another path with
      // the same count.
      EXPECT_EQ(count(coll, filter), want) << coll << " " << text;
    }
    for (std::string_view coll : kRefused) {
      EXPECT_FALSE(keyed(coll, filter).has_value()) << coll << " " << text;
      // The array [2, "a"] matches by its elements, so {g: 2} gives 9 in "multikey" but 8 in
      // "plain"; only plain_mk is a fair comparison.
      const uint64_t scan = count(coll == "multikey" ? "plain_mk" : "plain", filter);
      EXPECT_EQ(count(coll, filter), scan) << coll << " " << text;
    }
  }
}

TEST_F(IndexCountsTest, OtherShapesAreNotCounted) {
  // The last filter means the same as {g: 2}, but a condition wrapped in $and is not unwrapped, so
  // it is declined like the filters on two fields or on another field.
  for (const BsonDocument& filter :
       {BsonDocument{{"g", 2}, {"n", 1}}, BsonDocument{{"n", 1}}, BsonDocument{{"_id", 2}},
        BsonDocument{{"$and", BsonArray{BsonValue(BsonDocument{{"g", 2}})}}}}) {
    EXPECT_FALSE(keyed("up", filter).has_value()) << morvalen_core::debug_string(filter);
    EXPECT_EQ(count("up", filter), count("plain", filter)) << morvalen_core::debug_string(filter);
  }
}

TEST_F(IndexCountsTest, CountsFollowInserts) {
  // At first "a", "ab", "b" and the non-ASCII string match, twice each, so 8; "B" and the empty
  // string sort below "a".
  const BsonDocument filter{{"g", ops("$gte", BsonValue("a"))}};
  const uint64_t before = *keyed("up", filter);
  insert_doc("up", BsonDocument{{"_id", 5000}, {"g", "zz"}});
  insert_doc("up", BsonDocument{{"_id", 5001}, {"g", 3}});
  // "zz" adds one and the number 3 adds none, because it lies outside the string range. A declined
  // answer would fail here too, as an empty optional does not equal a number.
  EXPECT_EQ(keyed("up", filter), before + 1);
}

}  // namespace
}  // namespace morvalen_storage
