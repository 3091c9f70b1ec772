/*
 * Checks the index lookups beneath the read path: which index is chosen for a filter or sort, and
 * which record ids a lookup or range scan returns. Each test registers its indexes before
 * inserting, because the fixture writes entries for the indexes it finds at insert time. Record
 * ids mean nothing to a reader, so the helpers fetch their documents and compare the _id values as
 * one sorted string.
 */
#include "morvalen_storage/lookups.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "morvalen_core/sortkey.h"
#include "morvalen_storage/planner.h"
#include "reads_fixture.h"

namespace morvalen_storage {
namespace {

using testing::doc;
using testing::val;
using Strings = std::vector<std::string>;

class LookupsTest : public testing::ReadsTest {
 protected:
  // The _id values of the documents a planning result names, sorted;
  // "none" when no index applies.
  std::string planned(std::string_view coll, std::string_view filter) {
    auto s = fresh();
    auto ids = try_index_id_keys(s, db_, coll, doc(filter));
    EXPECT_TRUE(ids) << filter << ": " << ids.error().debug();
    // "none" and "[]" differ: the first says that no index applies and a scan is needed, the
    // second that an index was used and found nothing.
    if (!ids || !*ids) return "none";
    return ids_text(**ids);
  }
  // Fetches from collection c, so the ids passed in must belong to it. The values are sorted as
  // text, not as numbers, which is why 10 comes before 2 and 11 before 3 in the expected strings.
  std::string ids_text(const RecordIds& ids) {
    auto s = fresh();
    Strings got = ids_of(*docs_by_recordids(s, db_, "c", ids));
    std::sort(got.begin(), got.end());
    std::string out;
    for (const auto& g : got) out += (out.empty() ? "" : ",") + g;
    return "[" + out + "]";
  }
  std::string enc(std::string_view v) { return *morvalen_core::sortkey::encode_value(val(v)); }
};

TEST_F(LookupsTest, LeadingFieldChoicesAndLookups) {
  add_index("c", "i1", "{a: 1, b: 1}");
  add_index("c", "i2", "{a: -1}");
  for (int a = 0; a < 10; ++a) {
    insert("c", fmt::format("{{_id: {}, a: {}, b: {}}}", a, a, 9 - a));
  }
  auto s = fresh();
  auto choice = find_leading_field_index(s, db_, "c", "a", doc("{}"));
  ASSERT_TRUE(choice && *choice);
  // i2 wins although i1 was added first and also leads with a: the single-field index is preferred
  // to the compound one.
  EXPECT_EQ((*choice)->index, "i2");
  EXPECT_EQ((*choice)->direction, -1);
  EXPECT_FALSE((*choice)->compound);

  EXPECT_EQ(planned("c", "{a: {$gt: 3, $lte: 8}}"), "[4,5,6,7,8]");
  // The ids are candidates, not the final answer: the equality sets the lookup and 4 is returned
  // although it fails $gt: 9, so the whole filter must still be applied to the documents. With
  // $gte: 3 and $gt: 7 the next case starts above 7.
  EXPECT_EQ(planned("c", "{a: {$eq: 4, $gt: 9}}"), "[4]");
  EXPECT_EQ(planned("c", "{a: {$gte: 3, $gt: 7}}"), "[8,9]");
  EXPECT_EQ(planned("c", "{a: {$in: [1, 1, 2]}}"), "[1,2]");
  EXPECT_EQ(planned("c", "{a: {$in: []}}"), "[]");
  for (const char* none : {"{a: {}}", "{a: {b: 1}}", "{a: {$in: 3}}", "{a: {$exists: true}}",
                           "{a: /x/}", "{a: {$in: [/x/]}}", "{$or: [{a: 1}]}", "{a: 1, $or: []}"}) {
    EXPECT_EQ(planned("c", none), "none") << none;
  }

  // The compound index serves the leading field by a prefix scan.
  add_index("d", "i1", "{a: 1, b: 1}");
  auto only = find_leading_field_index(s, db_, "d", "a", doc("{}"));
  ASSERT_TRUE(only && *only);
  EXPECT_TRUE((*only)->compound);
}

TEST_F(LookupsTest, CompoundEqualityAndRangeLookups) {
  add_index("c", "abc", "{a: 1, b: 1, c: 1}");
  add_index("c", "ab", "{a: 1, b: -1}");
  add_index("c", "two", "{x: 2}");
  for (int i = 0; i < 12; ++i) {
    // With a = i % 2 and b = i % 6, a pair such as a: 0, b: 2 occurs twice, at 2 and 8, and an
    // even b goes only with a: 0.
    insert("c", fmt::format("{{_id: {}, a: {}, b: {}, c: {}, x: 1}}", i, i % 2, i % 6, i));
  }
  auto s = fresh();
  // Field order in the filter does not matter. Both abc and ab begin with the two fields, and ab,
  // which has no field left over, is chosen though it was added later.
  auto eq = pick_compound_eq_index(s, db_, "c", doc("{b: 2, a: 0}"));
  ASSERT_TRUE(eq && *eq);
  EXPECT_EQ((*eq)->first, "ab");
  EXPECT_EQ(*pick_compound_eq_index(s, db_, "c", doc("{x: 1}")), std::nullopt);
  EXPECT_EQ(planned("c", "{a: 0, b: 2}"), "[2,8]");
  EXPECT_EQ(planned("c", "{a: 1}"), "[1,11,3,5,7,9]");

  // Range after the equality prefix, on a descending field.
  EXPECT_EQ(planned("c", "{b: {$gt: 1, $lt: 5}, a: 1}"), "[3,9]");
  // The repeated 2 adds nothing: b = 2 gives 2 and 8, b = 4 gives 4 and 10.
  EXPECT_EQ(planned("c", "{a: 0, b: {$in: [2, 2, 4]}}"), "[10,2,4,8]");
  EXPECT_EQ(planned("c", "{a: 0, b: {$in: []}}"), "[]");
  for (const char* none : {"{a: 0, b: {$in: [2, {x: 1}]}}", "{a: 0, b: {$eq: 3, $gt: 1}}",
                           "{a: 0, b: {$exists: true}}", "{a: 0, b: {$gt: 1}, c: {$lt: 2}}"}) {
    EXPECT_EQ(planned("c", none), "none") << none;
  }
  EXPECT_EQ(partition_compound_range_filter(doc("{b: {$gt: 2}}")).has_value(), false);
  auto split = partition_compound_range_filter(doc("{a: 1, b: {$gt: 2, $lt: 9}}"));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->field, "b");
  EXPECT_EQ(split->equality, doc("{a: 1}"));

  // The first component by bounds, later components free.
  auto lead =
      range_scan_index_leading(s, db_, "c", "abc", Bound{enc("0"), false}, Bound{enc("1"), true});
  // The second member of a Bound says whether its value is included, so a > 0 and a <= 1 select
  // the six documents with a = 1, whatever their b and c.
  ASSERT_TRUE(lead);
  EXPECT_EQ(ids_text(*lead), "[1,11,3,5,7,9]");
}

TEST_F(LookupsTest, SortIndexesAndRangePrimitives) {
  add_index("c", "a_-1_b_1", "{a: -1, b: 1}");
  add_index("c", "long", "{a: 1, b: -1, c: 1}");
  add_index("c", "multi", "{m: 1, n: 1}", "{multikey: true}");
  add_index("c", "sp", "{p: 1, q: 1}", "{sparse: true}");
  add_index("c", "one", "{v: 1}");
  auto s = fresh();
  auto rev = compound_index_for_sort(s, db_, "c", SortSpec{{"a", 1}, {"b", -1}});
  ASSERT_TRUE(rev && *rev);
  // The true means that the index is walked in reverse: {a: 1, b: -1} is the exact opposite of {a:
  // -1, b: 1}. The index named long has the wanted fields as a forward prefix, yet the two-field
  // index is chosen.
  EXPECT_EQ(**rev, (std::pair<std::string, bool>{"a_-1_b_1", true}));
  // A multikey index can hold several entries for one document and a sparse one can leave
  // documents out, so neither can stand in for a sort.
  EXPECT_EQ(*compound_index_for_sort(s, db_, "c", SortSpec{{"m", 1}, {"n", 1}}), std::nullopt);
  EXPECT_EQ(*compound_index_for_sort(s, db_, "c", SortSpec{{"p", 1}, {"q", 1}}), std::nullopt);

  EXPECT_TRUE(walk_index_in_order(s, db_, "c", "multi", false, 1)->empty());
  for (int v = 1; v <= 5; ++v) insert("c", fmt::format("{{_id: {}, v: {}}}", v, v));
  auto excl = range_scan_index(s, db_, "c", "one", Bound{enc("2"), false}, Bound{enc("4"), true},
                               std::nullopt);
  EXPECT_EQ(ids_text(*excl), "[3,4]");
  auto upper =
      range_scan_index(s, db_, "c", "one", std::nullopt, Bound{enc("2"), false}, std::nullopt);
  EXPECT_EQ(ids_text(*upper), "[1]");
}

// An index walk takes its own index's entries only, though another
// index's name, or another collection's, begins with the same letters.
TEST_F(LookupsTest, IndexWalkStopsAtItsOwnEntries) {
  add_index("c", "one", "{v: 1}");
  add_index("c", "one_more", "{v: 1}");
  add_index("cc", "one", "{v: 1}");
  for (int v = 1; v <= 3; ++v) insert("c", fmt::format("{{_id: {}, v: {}}}", v, v));
  for (int v = 4; v <= 5; ++v) insert("cc", fmt::format("{{_id: {}, v: {}}}", v, v));
  auto s = fresh();
  auto all = range_scan_index(s, db_, "c", "one", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all) << all.error().debug();
  // The count is taken on the ids themselves, before documents are fetched. Entries of one_more
  // point to the same three documents, so a walk that ran on into them would show here as extra
  // ids.
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(ids_text(*all), "[1,2,3]");
  // With no upper bound, the walk has to stop by recognising the end of its own index's entries.
  auto from =
      range_scan_index(s, db_, "c", "one", Bound{enc("2"), true}, std::nullopt, std::nullopt);
  ASSERT_TRUE(from) << from.error().debug();
  EXPECT_EQ(ids_text(*from), "[2,3]");
  EXPECT_EQ(planned("c", "{v: {$gte: 3}}"), "[3]");
}

}  // namespace
}  // namespace morvalen_storage
