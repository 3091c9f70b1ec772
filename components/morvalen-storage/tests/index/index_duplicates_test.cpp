/*
 * Checks that find_index_duplicates groups the documents that collide on a key of one index. The
 * groups helper turns the returned ids into debug text, so results compare as plain strings. Each
 * table case works in a collection named after it: the index is added first, then the documents go
 * in, and the groups are counted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_storage/storage.h"
#include "../writes/writes_fixture.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonValue;

class IndexDuplicatesTest : public WritesTest {
 protected:
  // Each group's `_id`s as debug text.
  std::vector<std::vector<std::string>> groups(std::string_view coll, std::string_view index) {
    std::vector<std::vector<std::string>> out;
    auto r = store().find_index_duplicates(db_, coll, index);
    EXPECT_TRUE(r) << r.error().debug();
    // The EXPECT above has already failed the test, so the empty list only avoids reading a failed
    // result.
    if (!r) return out;
    for (const auto& g : *r) {
      std::vector<std::string> ids;
      for (const BsonValue& id : g) ids.push_back(morvalen_core::debug_string(id));
      out.push_back(std::move(ids));
    }
    return out;
  }
};

TEST_F(IndexDuplicatesTest, GroupsTheIdsThatShareAKey) {
  struct Case {
    std::string name;
    std::string options;
    std::vector<std::string_view> docs;
    size_t groups;
    size_t first_group_size;
  };
  // In multikey the documents share only the key 2, hence one group of two. In partial_ignored,
  // `_id` 1 lacks b: 1 yet still counts as a duplicate.
  const std::vector<Case> cases = {
      {"three_alike", "{entryFormat: 3}", {"{_id: 3, a: 1}", "{_id: 1, a: 1}", "{_id: 2, a: 1}"}, 1, 3},
      {"missing_field", "{entryFormat: 3}", {"{_id: 1}", "{_id: 2}"}, 1, 2},
      {"missing_sparse", "{entryFormat: 3, sparse: true}", {"{_id: 1}", "{_id: 2}"}, 0, 0},
      {"multikey", "{entryFormat: 3}", {"{_id: 1, a: [1, 2]}", "{_id: 2, a: [2, 3]}"}, 1, 2},
      {"repeats_in_one", "{entryFormat: 3}", {"{_id: 1, a: [1, 1]}"}, 0, 0},
      {"partial_ignored", "{entryFormat: 3, partialFilterExpression: {b: 1}}",
       {"{_id: 1, a: 5}", "{_id: 2, a: 5, b: 1}"}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_index(c.name, "a_1", "{a: 1}", c.options);
    ins_ok(c.name, c.docs);
    auto got = groups(c.name, "a_1");
    ASSERT_EQ(got.size(), c.groups);
    if (c.groups > 0) {
      EXPECT_EQ(got[0].size(), c.first_group_size);
    }
  }
  // Members come in `_id` order.
  EXPECT_EQ(groups("three_alike", "a_1"),
            (std::vector<std::vector<std::string>>{{"1", "2", "3"}}));
}

TEST_F(IndexDuplicatesTest, MissingIndexOrCollectionIsEmpty) {
  EXPECT_TRUE(groups("nothing", "a_1").empty());
  add_index("c", "a_1", "{a: 1}");
  // This index exists but has no documents.
  EXPECT_TRUE(groups("c", "a_1").empty());
  EXPECT_TRUE(groups("c", "b_1").empty());
}

}  // namespace
}  // namespace morvalen_storage::testing
