/*
 * Tests how index entries reach and leave the entries table. write_index_entries and
 * delete_index_entries derive them from a document and its record id, while insert_index_entries
 * and remove_index_entries take them already packed. The table is read back through stored_entries
 * to compare the outcome. index_entry_diff takes no session: it returns the additions and removals
 * that lead from one document's entries to another's.
 */
#include "morvalen_storage/index_entries.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "index_fixture.h"
#include "../store_fixture.h"

namespace morvalen_storage {
namespace {

using testing::desc;
using testing::doc;
using testing::ekey;
using testing::stored_entries;
using testing::StoredEntry;

class IndexEntriesTest : public testing::StoreTest {
 protected:
  // One ascending and one descending index, so both encodings show up in the stored bytes.
  const std::vector<IndexDesc> indexes_{desc("a_1", "{a: 1}"), desc("b_-1", "{b: -1}")};
};

TEST_F(IndexEntriesTest, WriteAndDeleteADocument) {
  ASSERT_TRUE(write_index_entries(s(), "db", "coll", doc("{a: [1, 2], b: 'x'}"), indexes_, 7));
  ASSERT_TRUE(write_index_entries(s(), "db", "coll", doc("{a: 1}"), indexes_, 3));
  // Record 3 has no b, so b_-1 holds it under null. Stored keys are escaped, so the expected ones
  // are escaped too.
  const std::string b_null_desc =
      escape_kb(*morvalen_core::sortkey::encode_value_directed(morvalen_core::BsonValue(), -1));
  const std::string b_x_desc =
      escape_kb(*morvalen_core::sortkey::encode_value_directed(testing::val("'x'"), -1));
  // Record 7 has three entries in a_1: 1, 2 and the whole array. Its entry for 1 differs from that
  // of record 3 only in the record id.
  const std::vector<StoredEntry> want{
      {"a_1", ekey("1"), 3},      {"a_1", ekey("1"), 7}, {"a_1", ekey("2"), 7},
      {"a_1", ekey("[1, 2]"), 7}, {"b_-1", b_x_desc, 7}, {"b_-1", b_null_desc, 3},
  };
  auto got = stored_entries(s(), "db", "coll");
  // Entry order is the engine's: (index, key, record id).
  std::vector<StoredEntry> sorted = want;
  std::sort(sorted.begin(), sorted.end(), [](const StoredEntry& x, const StoredEntry& y) {
    return std::tie(x.index, x.escaped_key, x.record_id) <
           std::tie(y.index, y.escaped_key, y.record_id);
  });
  EXPECT_EQ(got, sorted);

  // The call gets the document, not its entries, so it needs the same content and record id as the
  // write. Record 3 keeps its entry under the shared key 1.
  ASSERT_TRUE(delete_index_entries(s(), "db", "coll", doc("{a: [1, 2], b: 'x'}"), indexes_, 7));
  EXPECT_EQ(stored_entries(s(), "db", "coll"),
            (std::vector<StoredEntry>{{"a_1", ekey("1"), 3}, {"b_-1", b_null_desc, 3}}));
}

TEST_F(IndexEntriesTest, EmptyIndexListTouchesNothing) {
  // Symbol has no key encoding, so success here shows that no key is computed without an index;
  // the same document fails below with indexes_.
  EXPECT_TRUE(write_index_entries(s(), "db", "coll", doc("{a: Symbol('s')}"), {}, 1));
  EXPECT_TRUE(delete_index_entries(s(), "db", "coll", doc("{a: 1}"), {}, 1));
  EXPECT_TRUE(insert_index_entries(s(), "db", "coll", {}));
  EXPECT_TRUE(remove_index_entries(s(), "db", "coll", {}));
  // An unencodable value fails the write.
  auto bad = write_index_entries(s(), "db", "coll", doc("{a: Symbol('s')}"), indexes_, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StorageError::UnsupportedValue>());
}

TEST_F(IndexEntriesTest, PrecomputedEntriesAndPrefixDelete) {
  // These calls take packed bytes, so k1 and k2 need not be encoded values.
  const std::vector<IndexEntry> entries{
      {"a", pack_entry("k1", 1)}, {"a", pack_entry("k2", 2)}, {"a_1", pack_entry("k1", 1)}};
  ASSERT_TRUE(insert_index_entries(s(), "db", "coll", entries));
  // Writing an existing entry again leaves one.
  ASSERT_TRUE(insert_index_entries(s(), "db", "coll", {entries[0]}));
  EXPECT_EQ(stored_entries(s(), "db", "coll").size(), 3u);
  // Removing an absent entry is no error.
  ASSERT_TRUE(remove_index_entries(s(), "db", "coll", {{"a", pack_entry("zz", 1)}}));

  // The prefix ends at the full index name: "a" drops k1 and k2 but leaves a_1, whose name merely
  // starts with the same letter.
  ASSERT_TRUE(delete_entries_prefix(s(), "db", "coll", "a"));
  EXPECT_EQ(stored_entries(s(), "db", "coll"), (std::vector<StoredEntry>{{"a_1", "k1", 1}}));
  // An unknown index and a collection without entries are both accepted.
  ASSERT_TRUE(delete_entries_prefix(s(), "db", "coll", "nothing"));
  ASSERT_TRUE(delete_entries_prefix(s(), "db", "other", "a_1"));
  ASSERT_TRUE(remove_index_entries(s(), "db", "coll", {entries[2]}));
  EXPECT_TRUE(stored_entries(s(), "db", "coll").empty());
  // The entries of a_1 are already gone, and deleting them again is no error.
  ASSERT_TRUE(delete_entries_prefix(s(), "db", "coll", "a_1"));
}

TEST(IndexEntryDiff, Cases) {
  struct Case {
    const char* before;
    const char* after;
    std::vector<std::string> added;  // keys of index a_1
    std::vector<std::string> removed;
  };
  // Gives the key unescaped, since pack_entry does the escaping; escaping it here as well would
  // double it.
  auto k = [](const char* v) { return *morvalen_core::sortkey::encode_value(testing::val(v)); };
  // From [1, 2] to [2, 3] the keys go from 1, 2, [1, 2] to 2, 3, [2, 3]. The shared key 2 cancels
  // out and appears in neither list.
  const Case cases[] = {
      {"{a: 1, c: 1}", "{a: 1, c: 2}", {}, {}},
      {"{a: 1}", "{a: 2}", {k("2")}, {k("1")}},
      {"{a: [1, 2]}", "{a: [2, 3]}", {k("3"), k("[2, 3]")}, {k("1"), k("[1, 2]")}},
      // Moving into and out of the partial filter.
      {"{a: 1}", "{a: 1, p: true}", {k("1")}, {}},
      {"{a: 1, p: true}", "{a: 1}", {}, {k("1")}},
  };
  const std::vector<IndexDesc> indexes{
      desc("a_1", "{a: 1}", "{partialFilterExpression: {p: true}}"), desc("z_1", "{z: 1}")};
  for (const auto& c : cases) {
    // The second index is unaffected by every case.
    const std::vector<IndexDesc> used =
        std::string_view(c.before).find('p') == std::string_view::npos &&
                std::string_view(c.after).find('p') == std::string_view::npos
            ? std::vector<IndexDesc>{desc("a_1", "{a: 1}"), indexes[1]}
            : indexes;
    auto diff = index_entry_diff(doc(c.before), doc(c.after), used, 4);
    ASSERT_TRUE(diff) << c.before;
    auto keys_of = [](const std::vector<IndexEntry>& list) {
      std::vector<std::string> out;
      for (const auto& [index, entry] : list) {
        // No case sets z, so z_1 has the same null key before and after and must not appear.
        EXPECT_EQ(index, "a_1");
        EXPECT_EQ(split_entry(entry).record_id, 4);
        out.push_back(entry);
      }
      // Both sides are sorted, so the order inside the diff lists doesn't matter.
      std::sort(out.begin(), out.end());
      return out;
    };
    auto packed = [](std::vector<std::string> keys) {
      for (auto& key : keys) key = pack_entry(key, 4);
      std::sort(keys.begin(), keys.end());
      return keys;
    };
    EXPECT_EQ(keys_of(diff->additions), packed(c.added)) << c.before << " -> " << c.after;
    EXPECT_EQ(keys_of(diff->removals), packed(c.removed)) << c.before << " -> " << c.after;
  }
  auto none = index_entry_diff(doc("{a: 1}"), doc("{a: 2}"), {}, 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->additions.empty() && none->removals.empty());
  // Only the new document is unencodable, and that is enough to fail the diff.
  auto bad = index_entry_diff(doc("{a: 1}"), doc("{a: Symbol('x')}"), {desc("a_1", "{a: 1}")}, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StorageError::UnsupportedValue>());
}

}  // namespace
}  // namespace morvalen_storage
