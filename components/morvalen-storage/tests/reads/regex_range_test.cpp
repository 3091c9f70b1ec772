// Anchored regular expressions served by an index range return exactly
// what a collection scan returns.
#include <gtest/gtest.h>

#include <set>

#include "morvalen_storage/planner.h"
#include "reads_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonRegex;
using morvalen_core::BsonValue;

// Stores the same documents in one unindexed and three indexed collections: ascending, descending
// and compound. The unindexed one supplies the expected result.
class RegexRangeTest : public testing::ReadsTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, because adding indexes and inserting need its store.
    testing::ReadsTest::SetUp();
    add_index("up", "name_1", "{name: 1}");
    add_index("down", "name_-1", "{name: -1}");
    add_index("compound", "name_1_n_1", "{name: 1, n: 1}");
    // The position in this list becomes the _id, and the last check of the test relies on 15 being
    // the first stored regular expression. New values therefore belong at the end.
    const std::vector<BsonValue> names{BsonValue("abc"),
                                       BsonValue("abd"),
                                       BsonValue("ab"),
                                       BsonValue("ABC"),
                                       BsonValue("abc\ndef"),
                                       BsonValue("x\nabc"),
                                       BsonValue("a.c"),
                                       BsonValue("a+c"),
                                       BsonValue("user0001"),
                                       BsonValue("user00012"),
                                       BsonValue("user0002"),
                                       BsonValue("ab\xc3\xa9"),
                                       BsonValue(""),
                                       BsonValue("b"),
                                       BsonValue(int32_t{5}),
                                       BsonValue(BsonRegex{"^ab", ""}),
                                       BsonValue(BsonRegex{"^ab", "s"}),
                                       BsonValue(BsonArray{BsonValue("zz"), BsonValue("abq")}),
                                       BsonValue(morvalen_core::BsonNull{})};
    int id = 0;
    for (const BsonValue& v : names) {
      for (std::string_view coll : {"plain", "up", "down", "compound"}) {
        insert_doc(coll, BsonDocument{{"_id", id}, {"name", v}, {"n", id % 3}});
      }
      ++id;
    }
  }

  // Results are compared as sets because the collections may return matches in different orders. A
  // failed read is recorded and then treated as empty, so the test goes on.
  std::set<std::string> ids(std::string_view coll, const BsonDocument& filter) {
    auto r = store().find_matching(db_, coll, filter);
    EXPECT_TRUE(r) << r.error().debug();
    auto list = ids_of(r.value_or(std::vector<std::string>{}));
    return {list.begin(), list.end()};
  }
};

TEST_F(RegexRangeTest, IndexRangeEqualsScan) {
  struct Case {
    BsonValue value;
    bool ranged;  // an index range serves it
  };
  auto doc_regex = [](std::string pattern, std::optional<std::string> options = {}) {
    // Builds the operator form of a pattern. $options is added only when given, so the form
    // without it is covered too.
    BsonDocument d{{"$regex", std::move(pattern)}};
    if (options) d.append("$options", *options);
    return BsonValue(std::move(d));
  };
  // A range needs literal text that each match must start with. "^abc?" can use only "ab", since
  // "ab" and "abd" match as well. "^ab(?i)C" still has "ab", but "^(?i)abc" has nothing before the
  // flag. With "i", "ABC" matches outside the range of "abc"; with "m", "x\nabc" matches after its
  // line break. An alternation has no single prefix, and "^" and "^.*" have no literal at all.
  const std::vector<Case> cases{
      {BsonValue(BsonRegex{"^ab", ""}), true},
      {BsonValue(BsonRegex{"^abc", ""}), true},
      {BsonValue(BsonRegex{"\\Aab", ""}), true},
      {BsonValue(BsonRegex{"^ab", "s"}), true},
      {BsonValue(BsonRegex{"^user0001", ""}), true},
      {BsonValue(BsonRegex{"^abc?", ""}), true},
      {BsonValue(BsonRegex{"^abc*", ""}), true},
      {BsonValue(BsonRegex{"^abc{0,1}", ""}), true},
      {BsonValue(BsonRegex{"^a.c", ""}), true},
      {BsonValue(BsonRegex{"^a\\.c", ""}), true},
      {BsonValue(BsonRegex{"^a+c", ""}), true},
      {BsonValue(BsonRegex{"^ab\xc3\xa9", ""}), true},
      {BsonValue(BsonRegex{"^abc$", ""}), true},
      {BsonValue(BsonRegex{"^ab(?i)C", ""}), true},
      {doc_regex("^ab"), true},
      {doc_regex("^ab", "s"), true},
      {doc_regex("^abc", "i"), false},
      {doc_regex("^abc", "m"), false},
      {doc_regex("^a b", "x"), false},
      {BsonValue(BsonRegex{"^abc", "i"}), false},
      {BsonValue(BsonRegex{"^abc", "m"}), false},
      {BsonValue(BsonRegex{"^abc|^b", ""}), false},
      {BsonValue(BsonRegex{"^(?i)abc", ""}), false},
      {BsonValue(BsonRegex{"^[a]bc", ""}), false},
      {BsonValue(BsonRegex{"abc", ""}), false},
      {BsonValue(BsonRegex{"^", ""}), false},
      {BsonValue(BsonRegex{"^.*", ""}), false},
  };
  for (const Case& c : cases) {
    const BsonDocument filter{{"name", c.value}};
    const std::string text = morvalen_core::debug_string(filter);
    const auto want = ids("plain", filter);
    for (std::string_view coll : {"up", "down", "compound"}) {
      auto s = fresh();
      auto planned = try_index_id_keys(s, db_, coll, filter);
      ASSERT_TRUE(planned) << planned.error().debug();
      // Whether a range is used is checked apart from the result, because a fallback to a scan
      // would return the right documents and hide a lost range. The explained plan further down
      // must agree with this decision.
      EXPECT_EQ(planned->has_value(), c.ranged) << coll << " " << text;
      EXPECT_EQ(ids(coll, filter), want) << coll << " " << text;
      auto plan = store().explain_plan_with(db_, coll, filter, std::nullopt, std::nullopt);
      ASSERT_TRUE(plan);
      EXPECT_EQ(plan->has_value(), c.ranged) << coll << " " << text;
      auto count = store().count_matching(db_, coll, filter);
      ASSERT_TRUE(count);
      // The count is a separate read and must equal the number of distinct documents that the scan
      // found.
      EXPECT_EQ(*count, want.size()) << coll << " " << text;
    }
  }
  // The stored regular expression equal to the pattern is found too.
  EXPECT_EQ(ids("up", BsonDocument{{"name", BsonValue(BsonRegex{"^ab", ""})}}).count("15"), 1u);
}

}  // namespace
}  // namespace morvalen_storage
