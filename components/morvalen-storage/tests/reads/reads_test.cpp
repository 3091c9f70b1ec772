/*
 * Checks that reads through the store give the same documents, order and counts whichever access
 * path serves them. Tests insert documents through the fixture, read them back with find and
 * count, and compare ids or raw document bytes with literal expectations or with the same read on
 * an unindexed collection named "plain". The random value and filter builders feed one property
 * test, which runs the same filters and sorts over several index layouts. Indexes are added before
 * the documents, so their entries come from the ordinary insert path. The last test binds stop
 * controls to the running thread and expects each read to end with the matching error code.
 */
#include "morvalen_storage/reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>

#include "morvalen_core/collation.h"
#include "morvalen_core/interrupt.h"
#include "morvalen_storage/planner.h"
#include "morvalen_storage/scan.h"
#include "reads_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::doc;
using Strings = std::vector<std::string>;

class ReadsTest : public testing::ReadsTest {};

// A collection that was never created is not an error: finds give an empty list and counts give 0,
// with or without a filter or a sort.
TEST_F(ReadsTest, MissingCollectionReadsEmpty) {
  EXPECT_TRUE(find("nothing", "{}").empty());
  EXPECT_TRUE(find("nothing", "{a: 1}", "{a: 1}").empty());
  EXPECT_EQ(store().count_matching(db_, "nothing", doc("{}")).value(), 0u);
  EXPECT_EQ(store().count_matching(db_, "nothing", doc("{a: 1}")).value(), 0u);
}

TEST_F(ReadsTest, NaturalOrderHintsAndSortSpecs) {
  // The ids are inserted out of numeric order, so insertion order (3, 1, 2), _id order (1, 2, 3)
  // and reverse insertion order (2, 1, 3) can be told apart.
  for (const char* d : {"{_id: 3, a: 1}", "{_id: 1, a: 2}", "{_id: 2, a: 1}"}) insert("c", d);
  EXPECT_EQ(ids_of(find("c", "{}")), (Strings{"3", "1", "2"}));
  EXPECT_EQ(ids_of(find("c", "{}", "{_id: 1}", Hint::by_name("_id_"))), (Strings{"1", "2", "3"}));
  EXPECT_EQ(ids_of(find("c", "{}", {}, Hint::by_pattern(doc("{$natural: -1}")))),
            (Strings{"2", "1", "3"}));
  // Sorts that convert to no specification leave access-path order.
  for (const char* sort : {"{a: 2}", "{a: 'x'}", "{$natural: -1}", "{a: 1, $b: 1}", "{a: -0.5}"}) {
    EXPECT_EQ(ids_of(find("c", "{}", sort)), (Strings{"3", "1", "2"})) << sort;
  }
  // 1.5 reads as ascending; equal keys keep insertion order.
  EXPECT_EQ(ids_of(find("c", "{}", "{a: 1.5}")), (Strings{"3", "2", "1"}));
  // A descending sort is not the ascending one reversed. Documents 3 and 2 share a = 1 and stay in
  // insertion order, so the result is 1, 3, 2, where a plain reversal would give 1, 2, 3.
  EXPECT_EQ(ids_of(find("c", "{}", "{a: -1}")), (Strings{"1", "3", "2"}));

  // _id point lookups, and a missing _id gives nothing.
  EXPECT_EQ(ids_of(find("c", "{_id: {$in: [3, 1, 3]}}")), (Strings{"1", "3"}));
  EXPECT_TRUE(find("c", "{_id: 5}").empty());
  EXPECT_EQ(store().count_matching(db_, "c", doc("{a: 1}")).value(), 2u);
}

TEST_F(ReadsTest, CollationForcesScanAndIgnoresHint) {
  insert("c", "{_id: 1, s: 'B'}");
  insert("c", "{_id: 2, s: 'a'}");
  auto coll = morvalen_core::collation::parse(doc("{locale: 'en', strength: 2}"));
  ASSERT_TRUE(coll);
  // With a collation the unknown index name raises no error, because the hint is not used.
  // Strength 2 ignores case, so 'b' finds 'B', which a byte comparison would not.
  auto r = store().find_matching_with(db_, "c", doc("{s: 'b'}"), doc("{s: 1}"),
                                      Hint::by_name("nope"), &*coll, {});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(ids_of(*r), (Strings{"1"}));
  // The same hint without a collation must fail. This ties the success above to the collation and
  // not to a lenient treatment of unknown names.
  auto bad =
      store().find_matching_with(db_, "c", doc("{}"), {}, Hint::by_name("nope"), nullptr, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "hint \"nope\" does not correspond to an existing index");
  EXPECT_EQ(store().count_matching(db_, "c", doc("{s: 'b'}"), &*coll).value(), 1u);
}

TEST_F(ReadsTest, ErrorsOfMatchingAndSorting) {
  // The path 'a.0' can be read in two ways here: as the first array element, or as the field "0"
  // of the document inside the array. Sorting on it therefore fails with a query error. The
  // failure depends on the data, so the document has to be there.
  insert("c", "{_id: 1, a: [{'0': 1}, 2]}");
  auto unsupported = store().find_matching(db_, "c", doc("{a: {$frobnicate: 1}}"));
  ASSERT_FALSE(unsupported);
  auto ambiguous =
      store().find_matching_with(db_, "c", doc("{}"), doc("{'a.0': 1}"), {}, nullptr, {});
  ASSERT_FALSE(ambiguous);
  const auto* qe = ambiguous.error().get_if<StorageError::QueryError>();
  ASSERT_NE(qe, nullptr) << ambiguous.error().debug();
  EXPECT_EQ(qe->code, 16746);
}

TEST_F(ReadsTest, IndexLookupsAndWalks) {
  add_index("c", "a_1", "{a: 1}");
  for (const char* d :
       {"{_id: 1, a: 3}", "{_id: 2, a: 1}", "{_id: 3, a: 2}", "{_id: 4, a: [5, 0]}"}) {
    insert("c", d);
  }
  // The order of the $in operands has no effect on the result. The values 1, 2 and 3 belong to
  // documents 2, 3 and 1, which is the order returned.
  EXPECT_EQ(ids_of(find("c", "{a: {$in: [3, 1, 2]}}", "{a: 1}")), (Strings{"2", "3", "1"}));
  // An empty filter with a sort walks the index (backwards for -1).
  EXPECT_EQ(ids_of(find("c", "{}", "{a: 1}")), (Strings{"4", "2", "3", "1"}));
  // Document 4 comes first in both directions: an array sorts by its smallest element going up (0)
  // and by its largest going down (5). It has two index entries but may be returned only once.
  EXPECT_EQ(ids_of(find("c", "{}", "{a: -1}")), (Strings{"4", "1", "3", "2"}));
  // An index hint walks the index; the filter applies afterwards.
  EXPECT_EQ(ids_of(find("c", "{a: {$gte: 2}}", {}, Hint::by_name("a_1"))),
            (Strings{"4", "3", "1"}));
  // Document 4 counts although neither 5 nor 0 lies between 1 and 4: 5 meets $gt and 0 meets $lt,
  // and different elements may satisfy the two bounds. Joining both bounds into one index range
  // would lose it and give 2.
  EXPECT_EQ(store().count_matching(db_, "c", doc("{a: {$gt: 1, $lt: 4}}")).value(), 3u);
}

TEST_F(ReadsTest, HintOnDescendingIndexWalksItsOwnDirection) {
  add_index("c", "a_-1", "{a: -1}");
  for (const char* d :
       {"{_id: 1, a: 2}", "{_id: 2, a: [1, 10]}", "{_id: 3, a: 5}", "{_id: 4, a: []}"}) {
    insert("c", d);
  }
  const Hint hint = Hint::by_name("a_-1");
  // Without a sort the hinted index is walked forwards, which for this index means descending
  // values: 10, 5, 2, then the empty array. Document 2 takes its place from the 10, and its entry
  // for 1 must not return it again.
  EXPECT_EQ(ids_of(find("c", "{}", {}, hint)), (Strings{"2", "3", "1", "4"}));
  EXPECT_EQ(ids_of(find("c", "{}", "{a: -1}", hint)), (Strings{"2", "3", "1", "4"}));
  // Ascending: the array by its smallest element, the empty array first.
  EXPECT_EQ(ids_of(find("c", "{}", "{a: 1}", hint)), (Strings{"4", "2", "1", "3"}));
  EXPECT_EQ(ids_of(find("c", "{}", "{a: 1}")), (Strings{"4", "2", "1", "3"}));
}

TEST_F(ReadsTest, MultikeyRangesAndEmptyArraysMatchTheScan) {
  // Same documents with and without an index.
  add_index("i", "a_1", "{a: 1}");
  add_index("k", "k_1_a_1", "{k: 1, a: 1}");
  add_index("k", "k_1_a_1_z_1", "{k: 1, a: 1, z: 1}");
  for (const char* coll : {"i", "k", "plain"}) {
    for (const char* d : {"{_id: 1, k: 1, a: [1, 20]}", "{_id: 2, k: 1, a: 7}",
                          "{_id: 3, k: 1, a: []}", "{_id: 4, k: 1, a: 30}", "{_id: 5, k: 1}"}) {
      insert(coll, d);
    }
  }
  // Document 1 matches through two elements, 20 for $gt and 1 for $lt. The order 2, 1 fits a walk
  // of the entries above 5, which meets 7, then 20, then 30, with the filter dropping 30.
  EXPECT_EQ(ids_of(find("i", "{a: {$gt: 5, $lt: 10}}")), (Strings{"2", "1"}));
  // The sort on _id fixes the order, so this check does not depend on which of the two compound
  // indexes is used.
  EXPECT_EQ(ids_of(find("k", "{k: 1, a: {$gt: 5, $lt: 10}}", "{_id: 1}")), (Strings{"1", "2"}));
  EXPECT_EQ(ids_of(find("plain", "{a: {$gt: 5, $lt: 10}}")), (Strings{"1", "2"}));
  for (const char* sort : {"{a: 1}", "{a: -1}"}) {
    EXPECT_EQ(ids_of(find("i", "{}", sort)), ids_of(find("plain", "{}", sort))) << sort;
  }
  // The empty array orders before the missing field, and both come before numbers. Document 1
  // follows with its smallest element, 1, ahead of 7 and 30.
  EXPECT_EQ(ids_of(find("i", "{}", "{a: 1}")), (Strings{"3", "5", "1", "2", "4"}));
}

TEST_F(ReadsTest, RecordFetchesSkipRepeatsAndMissingIds) {
  for (int i = 1; i <= 8; ++i) insert("c", "{_id: " + std::to_string(i) + "}");
  auto s = fresh();
  // The repeated 7 is returned once and the unknown 1000 is skipped without an error, which leaves
  // two documents.
  auto docs = docs_by_recordids(s, db_, "c", {7, 3, 7, 1000});
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->size(), 2u);
  auto all = scan_docs(s, db_, "c");
  ASSERT_TRUE(all);
  // The record ids are taken from the scan, so this check does not assume how they are assigned.
  // Positions 6 and 2 hold _id 7 and 3, and the result keeps the order asked for, not record
  // order.
  auto again = docs_by_recordids(s, db_, "c", {(*all)[6].record_id, (*all)[2].record_id});
  EXPECT_EQ(ids_of(*again), (Strings{"7", "3"}));
}

TEST_F(ReadsTest, UserTransactionsAndRunningDrops) {
  insert("c", "{_id: 1}");
  auto txn = fresh();
  ASSERT_TRUE(txn.begin_transaction());
  {
    // The write goes straight into the document table on the transaction's own session. Record id
    // 999 places it after the document already stored, so the expected order is 1, 2.
    auto c = txn.open_cursor(doc_table_for(db_, "c"));
    ASSERT_TRUE(c);
    c->set_key_ssq(db_, "c", 999);
    c->set_value_u(frame_doc_value("k", morvalen_core::encode_document(doc("{_id: 2}"))));
    ASSERT_TRUE(c->insert());
  }
  {
    // Inside the transaction a read sees its uncommitted write.
    ActiveTxnSessionScope scope(&txn);
    EXPECT_EQ(ids_of(find("c", "{}")), (Strings{"1", "2"}));
    EXPECT_EQ(store().count_matching(db_, "c", doc("{}")).value(), 2u);
  }
  // Once the scope has ended, reads no longer run in the still open transaction and see only
  // committed data.
  EXPECT_EQ(ids_of(find("c", "{}")), (Strings{"1"}));
  ASSERT_TRUE(txn.rollback_transaction());

  // While a drop is running (odd epoch) a read retries a bounded number of
  // times and still answers.
  store().ddl_epoch().store(1);
  EXPECT_EQ(ids_of(find("c", "{}")), (Strings{"1"}));
  store().ddl_epoch().store(0);
}

TEST(SortSpec, Conversion) {
  EXPECT_EQ(multi_sort_spec(nullptr), std::nullopt);
  const BsonDocument empty;
  EXPECT_EQ(multi_sort_spec(&empty), std::nullopt);
  // Directions are cut to whole numbers and then to 32 bits. 4294967297 is 2^32 + 1, so its low 32
  // bits are 1, and -1.9 becomes -1. An empty field name is accepted.
  const BsonDocument wrapped = doc("{a: NumberLong(4294967297), b: -1.9, '': 1}");
  EXPECT_EQ(multi_sort_spec(&wrapped), (SortSpec{{"a", 1}, {"b", -1}, {"", 1}}));
  for (const char* bad : {"{a: 2}", "{a: true}", "{$natural: 1}", "{a: NaN}"}) {
    const BsonDocument d = doc(bad);
    EXPECT_EQ(multi_sort_spec(&d), std::nullopt) << bad;
  }
}

// ---- Index paths against a collection scan ---------------------------

BsonValue random_value(std::mt19937& rng) {
  // The values come from small domains, so equal keys and filter hits are frequent. Cases 5 to 9
  // fall to the default, which makes half of the values plain 32-bit integers from 0 to 9.
  switch (rng() % 10) {
    case 0:
      return BsonValue(morvalen_core::BsonNull{});
    case 1:
      // Gives 0.5 to 7.5, which falls between the integers and never equals one, so range bounds
      // meet values on either side of them.
      return BsonValue(static_cast<double>(rng() % 8) + 0.5);
    case 2:
      return BsonValue(std::string(1, static_cast<char>('a' + rng() % 3)));
    case 3: {
      // Mostly numbers; now and then a nested array (empty too), a string
      // or a boolean, which order after numbers and decide descending sorts.
      BsonArray arr;
      // Zero to three elements. Zero gives an empty array, which has an order of its own among
      // sorted values.
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        switch (rng() % 8) {
          case 0: {
            BsonArray nested;
            const int m = static_cast<int>(rng() % 3);
            for (int j = 0; j < m; ++j)
              nested.push_back(BsonValue(static_cast<int32_t>(rng() % 10)));
            arr.push_back(BsonValue(std::move(nested)));
            break;
          }
          case 1:
            arr.push_back(BsonValue(std::string(1, static_cast<char>('a' + rng() % 3))));
            break;
          case 2:
            arr.push_back(BsonValue(rng() % 2 == 0));
            break;
          default:
            arr.push_back(BsonValue(static_cast<int32_t>(rng() % 10)));
        }
      }
      return BsonValue(std::move(arr));
    }
    case 4:
      // Same range as the 32-bit integers below, so equal numbers turn up in both types and must
      // match and sort alike.
      return BsonValue(static_cast<int64_t>(rng() % 10));
    default:
      return BsonValue(static_cast<int32_t>(rng() % 10));
  }
}

BsonValue random_operand(std::mt19937& rng) {
  // One operand in six can be any kind of value, null and whole arrays included. The rest are
  // integers from -1 to 9, and -1 lies below all stored numbers, so a range can also begin before
  // the first of them.
  if (rng() % 6 == 0) return random_value(rng);
  return BsonValue(static_cast<int32_t>(rng() % 11) - 1);
}

BsonDocument random_condition(std::mt19937& rng) {
  static const char* ops[] = {"$gt", "$gte", "$lt", "$lte", "$eq"};
  BsonDocument cond;
  switch (rng() % 4) {
    case 0: {
      BsonArray in;
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) in.push_back(random_operand(rng));
      // A null operand also matches documents that lack the field. The list may equally stay
      // empty, in which case it matches nothing.
      if (rng() % 5 == 0) in.push_back(BsonValue(morvalen_core::BsonNull{}));
      cond.append("$in", BsonValue(std::move(in)));
      break;
    }
    case 1: {
      // The bounds are drawn independently and may cross. With $gt 7 and $lt 2 no single number
      // matches, yet the array [1, 9] does, since 9 meets one bound and 1 the other. An index path
      // must not treat such a range as empty for arrays.
      cond.append(rng() % 2 ? "$gt" : "$gte", BsonValue(static_cast<int32_t>(rng() % 10)));
      cond.append(rng() % 2 ? "$lt" : "$lte", BsonValue(static_cast<int32_t>(rng() % 10)));
      break;
    }
    default:
      cond.append(ops[rng() % 5], random_operand(rng));
  }
  return cond;
}

BsonValue random_filter_value(std::mt19937& rng) {
  if (rng() % 2 == 0) return random_operand(rng);
  return BsonValue(random_condition(rng));
}

class IndexPropertyTest : public testing::ReadsTest {
 protected:
  // Sorted document bytes: the set a read returned.
  static Strings as_set(Strings docs) {
    // Repeats are kept, so a document returned twice makes the comparison fail. The argument is a
    // copy, which leaves the caller's result in its own order.
    std::sort(docs.begin(), docs.end());
    return docs;
  }
  // The sort keys of a result, in result order.
  static std::vector<std::vector<std::string>> keys_of(const Strings& docs, const SortSpec& spec) {
    std::vector<std::vector<std::string>> out;
    // Comparing keys instead of documents leaves the order among equal keys open, since an index
    // walk and a scan may break ties differently.
    for (const auto& d : docs) out.push_back(*sort_key(*decode_doc(d), spec));
    return out;
  }
};

TEST_F(IndexPropertyTest, IndexPathsReturnWhatAScanReturns) {
  const std::vector<std::pair<std::string, std::vector<std::pair<const char*, const char*>>>>
      layouts = {
          {"single", {{"a_1", "{a: 1}"}, {"b_-1", "{b: -1}"}}},
          {"compound", {{"a_1_b_1", "{a: 1, b: 1}"}, {"b_-1_a_1", "{b: -1, a: 1}"}}},
          {"triple", {{"a_-1_b_1_c_1", "{a: -1, b: 1, c: 1}"}, {"c_1", "{c: 1}"}}},
          {"flat", {{"a_1_b_1", "{a: 1, b: 1}"}}},
      };
  // The fixed seed makes each run draw the same documents and filters. Adding, removing or
  // reordering a draw changes the cases that follow it.
  std::mt19937 rng(20261216);
  std::vector<BsonDocument> docs;
  for (int i = 0; i < 200; ++i) {
    BsonDocument d;
    d.append("_id", BsonValue(static_cast<int32_t>(i)));
    for (const char* f : {"a", "b", "c"}) {
      // About one field in seven is left out, so missing fields occur in single and compound index
      // keys.
      if (rng() % 7 != 0) d.append(f, random_value(rng));
    }
    docs.push_back(std::move(d));
  }
  for (const auto& [coll, indexes] : layouts) {
    for (const auto& [name, key] : indexes) add_index(coll, name, key);
  }
  for (const BsonDocument& d : docs) {
    insert_doc("plain", d);
    for (const auto& [coll, _] : layouts) {
      // The flat layout holds no arrays, so its compound index serves sorts.
      bool has_array = false;
      for (const auto& [f, v] : d) has_array = has_array || v.is_array();
      // An array in any of the fields keeps the document out, whether or not that field is
      // indexed. The expected results for this layout must be thinned by the same rule.
      if (coll == "flat" && has_array) continue;
      insert_doc(coll, d);
    }
  }

  int served = 0;
  auto compare = [&](const std::string& coll, const BsonDocument& filter) {
    {
      auto s = fresh();
      // The outer result reports a failure, while an empty inner one means that no index serves
      // the filter. Only the latter is acceptable here, and it simply leaves the served count
      // unchanged.
      auto planned = try_index_id_keys(s, db_, coll, filter);
      ASSERT_TRUE(planned) << planned.error().debug();
      if (*planned) ++served;
    }
    auto scan = store().find_matching(db_, "plain", filter);
    auto idx = store().find_matching(db_, coll, filter);
    ASSERT_TRUE(scan && idx) << morvalen_core::debug_string(filter);
    Strings want = *scan;
    if (coll == "flat") {
      // Repeats the insertion rule of the flat layout on the reference result, because "plain"
      // also holds the documents with arrays.
      std::erase_if(want, [](const std::string& b) {
        auto d = morvalen_core::decode_document(b);
        for (const auto& [f, v] : *d)
          if (v.is_array()) return true;
        return false;
      });
    }
    EXPECT_EQ(as_set(*idx), as_set(want)) << coll << " " << morvalen_core::debug_string(filter);
    auto count = store().count_matching(db_, coll, filter);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, want.size()) << coll << " " << morvalen_core::debug_string(filter);
  };

  // Each round makes four filters and runs them on four layouts, so 40 rounds give 640
  // comparisons. The threshold for served filters further down is set against that number.
  for (int round = 0; round < 40; ++round) {
    std::vector<BsonDocument> filters;
    BsonDocument one;
    one.append(rng() % 2 ? "a" : "b", random_filter_value(rng));
    filters.push_back(one);
    BsonDocument two;  // equality plus a condition, either order
    BsonValue eq = random_operand(rng);
    // Both field orders are produced, because the order in which a filter names its fields must
    // not change what a compound index returns.
    if (rng() % 2) {
      two.append("a", eq);
      two.append("b", random_filter_value(rng));
    } else {
      two.append("b", random_filter_value(rng));
      two.append("a", eq);
    }
    filters.push_back(two);
    BsonDocument three;
    // Equality on a and b with a condition on c follows the field order of the three-field index.
    three.append("a", random_operand(rng));
    three.append("b", random_operand(rng));
    three.append("c", random_filter_value(rng));
    filters.push_back(three);
    BsonDocument ids;
    // Ids run from 0 to 199 but are drawn below 300, so about a third of these point lookups find
    // nothing.
    ids.append("_id", rng() % 2 ? BsonValue(static_cast<int32_t>(rng() % 300))
                                : BsonValue(random_condition(rng)));
    filters.push_back(ids);
    for (const auto& f : filters) {
      for (const auto& [coll, _] : layouts) compare(coll, f);
    }
  }

  // Most filters are answered from an index rather than a scan.
  EXPECT_GT(served, 300);

  // Sorted reads without a filter walk the indexes.
  for (const char* sort : {"{a: 1}", "{a: -1}", "{b: 1}", "{b: -1}", "{c: 1}", "{a: 1, b: 1}",
                           "{a: -1, b: -1}", "{b: -1, a: 1}"}) {
    const BsonDocument sd = doc(sort);
    const SortSpec spec = *multi_sort_spec(&sd);
    for (const auto& [coll, indexes] : layouts) {
      auto idx = find(coll, "{}", sort);
      auto scan = find("plain", "{}", sort);
      if (coll == "flat") {
        std::erase_if(scan, [](const std::string& b) {
          auto d = morvalen_core::decode_document(b);
          for (const auto& [f, v] : *d)
            if (v.is_array()) return true;
          return false;
        });
      }
      EXPECT_EQ(as_set(idx), as_set(scan)) << coll << " " << sort;
      // The set comparison shows that no document is lost or repeated, and this one shows that the
      // order is right. Neither is enough alone.
      EXPECT_EQ(keys_of(idx, spec), keys_of(scan, spec)) << coll << " " << sort;
      // Each index named by a hint, whatever its fields, gives the same order.
      for (const auto& [name, key] : indexes) {
        auto hinted = find(coll, "{}", sort, Hint::by_name(name));
        EXPECT_EQ(as_set(hinted), as_set(scan)) << coll << " " << sort << " hint " << name;
        EXPECT_EQ(keys_of(hinted, spec), keys_of(scan, spec))
            << coll << " " << sort << " hint " << name;
      }
    }
  }
}

TEST_F(ReadsTest, IndexOrderOfNestedArraysMatchesTheScan) {
  // A nested array orders after every number, so it decides a descending
  // sort of the document that holds it.
  add_index("c", "a_1", "{a: 1}");
  for (const char* d : {"{_id: 1, a: 5}", "{_id: 2, a: [1, [2]]}", "{_id: 3, a: [0, true]}",
                        "{_id: 4, a: [[]]}", "{_id: 5, a: []}", "{_id: 6, a: 'x'}"}) {
    insert_doc("c", doc(d));
    insert_doc("plain", doc(d));
  }
  for (const char* sort : {"{a: 1}", "{a: -1}"}) {
    const Strings scan = find("plain", "{}", sort);
    EXPECT_EQ(values_of(find("c", "{}", sort), "_id"), values_of(scan, "_id")) << sort;
    EXPECT_EQ(values_of(find("c", "{}", sort, Hint::by_name("a_1")), "_id"), values_of(scan, "_id"))
        << sort;
  }
  // The literal order checks the scan itself, since the comparisons above would also hold if both
  // paths were wrong in the same way. The deciding elements are true, [2], [], 'x' and 5; the
  // array without elements comes last.
  EXPECT_EQ(values_of(find("plain", "{}", "{a: -1}"), "_id"),
            (Strings{"3", "2", "4", "6", "1", "5"}));
}

TEST_F(ReadsTest, DescendingIndexesReadPrefixStringsAsTheScan) {
  // A complemented string key still sorts before its extensions' keys: a
  // descending index holds "a" before "ab", which value order does not.
  add_index("d", "a_-1", "{a: -1}");
  add_index("cd", "k_1_a_-1", "{k: 1, a: -1}");
  for (const char* coll : {"d", "cd", "plain"}) {
    for (const char* d :
         {"{_id: 1, k: 1, a: 'a'}", "{_id: 2, k: 1, a: 'ab'}", "{_id: 3, k: 1, a: 'b'}",
          "{_id: 4, k: 1, a: ''}", "{_id: 5, k: 2, a: 'abc'}", "{_id: 6, k: 1, a: 5}",
          "{_id: 7, k: 2, a: 'aa'}"}) {
      insert(coll, d);
    }
  }
  for (const char* sort : {"{a: 1}", "{a: -1}", "{k: 1, a: -1}", "{k: -1, a: 1}"}) {
    // All values of a differ, so there are no ties and ids can be compared directly. For {a: -1}
    // the order is 3, 5, 2, 7, 1, 4, 6: 'b', 'abc', 'ab', 'aa', 'a', the empty string, then the
    // number.
    const Strings want = ids_of(find("plain", "{}", sort));
    for (const char* coll : {"d", "cd"}) {
      EXPECT_EQ(ids_of(find(coll, "{}", sort)), want) << coll << " " << sort;
    }
    EXPECT_EQ(ids_of(find("d", "{}", sort, Hint::by_name("a_-1"))), want) << sort;
  }
  for (const char* filter : {"{a: {$gt: 'a'}}", "{a: {$gte: 'a', $lt: 'b'}}", "{a: {$lte: 'ab'}}",
                             "{a: 'ab'}", "{k: 1, a: {$gt: 'a'}}", "{k: 2, a: {$lt: 'abc'}}"}) {
    // These filters put bounds on strings that are prefixes of stored ones. For {a: {$lte: 'ab'}}
    // the result is 1, 2, 4, 7; the number 5 stays out because a string bound matches strings
    // only. Sorting by _id keeps index order out of this check.
    const Strings want = ids_of(find("plain", filter, "{_id: 1}"));
    for (const char* coll : {"d", "cd"}) {
      EXPECT_EQ(ids_of(find(coll, filter, "{_id: 1}")), want) << coll << " " << filter;
      auto n = store().count_matching(db_, coll, doc(filter));
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, want.size()) << coll << " " << filter;
    }
  }
}

// A read run for an operation that must stop ends with the stop's code,
// whichever way it walks the collection: a scan with a filter, a sorted
// read and a filtered count, split across threads or not.
TEST_F(ReadsTest, AStoppedOperationEndsItsReads) {
  namespace interrupt = morvalen_core::interrupt;
  // Field a cycles through 0 to 4, so the filtered scan matches all 3000 documents and the count
  // matches 600.
  for (int i = 0; i < 3000; ++i) {
    morvalen_core::BsonDocument d;
    d.append("_id", int32_t{i});
    d.append("a", int32_t{i % 5});
    insert_doc("c", d);
  }
  using Read = std::function<std::optional<StorageError>()>;
  // Each entry reduces its read to "no error" or the error itself, so the three result types can
  // go through the same checks.
  const std::pair<const char*, Read> kReads[] = {
      {"filtered scan",
       [&]() -> std::optional<StorageError> {
         auto r = store().find_matching(db_, "c", doc("{a: {$gte: 0}}"));
         if (r) return std::nullopt;
         return r.error();
       }},
      {"sorted read",
       [&]() -> std::optional<StorageError> {
         auto r = store().find_matching_with(db_, "c", doc("{}"), doc("{a: -1}"), {}, nullptr, {});
         if (r) return std::nullopt;
         return r.error();
       }},
      {"filtered count",
       [&]() -> std::optional<StorageError> {
         auto r = store().count_matching(db_, "c", doc("{a: 3}"), nullptr);
         if (r) return std::nullopt;
         return r.error();
       }},
  };
  enum class Stop { kLimit, kKill, kOwnFlag };
  const struct {
    const char* name;
    Stop how;
    int32_t code;
  } kStops[] = {{"expired limit", Stop::kLimit, interrupt::kTimeLimitCode},
                {"killed", Stop::kKill, interrupt::kKilledCode},
                {"caller's own flag set", Stop::kOwnFlag, interrupt::kKilledCode}};
  for (const auto& [read_name, read] : kReads) {
    SCOPED_TRACE(read_name);
    // Run with no control bound, this shows that the read succeeds by itself. From the second
    // entry on it also shows that the earlier bindings have ended with their scopes.
    EXPECT_EQ(read(), std::nullopt);
    {
      // A caller's flag that stays clear stops nothing.
      const std::atomic<bool> clear{false};
      interrupt::OpControl control(&clear);
      // The binding points at the control, so it is declared after it and is destroyed first.
      interrupt::Bind bound(&control);
      EXPECT_EQ(read(), std::nullopt);
    }
    for (const auto& stop : kStops) {
      SCOPED_TRACE(stop.name);
      const std::atomic<bool> flag{true};
      // The three ways to stop need different constructors, so the control is built in place: a
      // deadline one second in the past, no limit at all followed by a kill, or a pointer to a
      // flag that is already set. Each is in force before the read starts, which keeps the outcome
      // independent of timing.
      std::optional<interrupt::OpControl> control;
      if (stop.how == Stop::kLimit)
        control.emplace(interrupt::OpControl::Clock::now() - std::chrono::seconds(1));
      else if (stop.how == Stop::kKill)
        control.emplace(std::nullopt);
      else
        control.emplace(&flag);
      if (stop.how == Stop::kKill) control->kill();
      interrupt::Bind bound(&*control);
      const std::optional<StorageError> error = read();
      ASSERT_TRUE(error.has_value());
      const auto* qe = error->get_if<StorageError::QueryError>();
      ASSERT_NE(qe, nullptr) << error->debug();
      // The code tells an expired limit from a kill. A caller's own flag reports the same code as
      // a kill.
      EXPECT_EQ(qe->code, stop.code);
    }
  }
}

}  // namespace
}  // namespace morvalen_storage
