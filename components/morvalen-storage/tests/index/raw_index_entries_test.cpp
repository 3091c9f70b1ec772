// Index entries read from stored bytes (raw_entry_key) against the decoded
// form (packed_entry_keys): per document, for an index build, and for the
// entries a chunked delete removes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "morvalen_storage/index_keys.h"
#include "../reads/reads_fixture.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Documents that exercise every way a key field can look: scalars of
// several kinds, missing, null, nested documents, arrays (which make the
// index multikey), an empty array, a NUL byte inside a string, a repeated
// field name and a value without a key.
std::vector<BsonDocument> sample_docs() {
  std::vector<BsonDocument> out;
  for (const char* text : {
           "{_id: 1, a: 1, b: 2, c: 'x'}",
           "{_id: 2}",
           "{_id: 3, a: null, b: null}",
           "{_id: 4, a: [3, 1, 3], b: 1}",
           "{_id: 5, a: {x: 1, y: [3]}, b: -1}",
           "{_id: 6, a: {x: [1, {z: 2}]}, c: 1}",
           "{_id: 7, a: 1.5, b: NumberLong(9)}",
           "{_id: 8, a: 'str', b: [1, 2]}",
           "{_id: 9, a: {x: null}}",
           "{_id: 10, b: 3}",
           "{_id: 11, a: [], b: 1}",
           "{_id: 12, a: NumberDecimal('2.50'), b: true}",
           "{_id: 13, a: ObjectId('0123456789abcdef01234567'), c: [[1], 2]}",
           "{_id: 14, a: 1, b: 2}",
           "{_id: 15, c: null}",
           "{_id: 16, a: MinKey, b: {}}",
           "{_id: 17, t: true, a: 4, b: 0.5}",
       }) {
    out.push_back(doc(text));
  }
  BsonDocument nul;
  nul.append("_id", int32_t{18});
  nul.append("a", std::string("x\0y", 3));
  nul.append("b", std::string("\0", 1));
  out.push_back(std::move(nul));
  BsonDocument twice;
  twice.append("_id", int32_t{19});
  twice.append("a", int32_t{2});
  twice.append("b", int32_t{1});
  twice.append("a", int32_t{1});
  out.push_back(std::move(twice));
  // Integers at the edges of their kinds and of the key's digits.
  for (const char* text : {
           "{_id: 20, a: 0, b: -0.0}",
           "{_id: 21, a: -7, b: NumberLong(0)}",
           "{_id: 22, a: 100, b: NumberLong(-100)}",
           "{_id: 23, a: -2147483648, b: 2147483647}",
           "{_id: 24, a: NumberLong(-9223372036854775808)}",
           "{_id: 25, a: NumberLong(9223372036854775807), c: NumberLong(5000000000)}",
       }) {
    out.push_back(doc(text));
  }
  return out;
}

TEST(RawIndexEntries, PlanOnlyForTopLevelRegularIndexes) {
  struct Case {
    const char* key;
    const char* options;
    bool planned;
  };
  const Case cases[] = {
      {"{a: 1}", "{}", true},
      {"{a: -1, b: 1}", "{sparse: true}", true},
      {"{a: 1}", "{unique: true}", true},
      {"{a: 1}", "{collation: {locale: 'fr'}}", true},
      {"{'a.x': 1}", "{}", false},
      {"{'$**': 1}", "{}", false},
      {"{a: 1}", "{partialFilterExpression: {b: {$gt: 0}}}", false},
      {"{a: '2d'}", "{}", false},
      {"{a: '2dsphere'}", "{}", false},
      {"{}", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_key_plan(desc("i", c.key, c.options)).has_value(), c.planned)
        << c.key << " " << c.options;
  }
}

TEST(RawIndexEntries, SameEntryAsTheDecodedDocument) {
  struct Case {
    const char* key;
    const char* options;
  };
  const Case cases[] = {
      {"{a: 1}", "{}"},
      {"{a: -1}", "{}"},
      {"{a: 1, b: -1}", "{}"},
      {"{b: 1, a: 1}", "{}"},
      {"{a: 1}", "{sparse: true}"},
      {"{a: 1, c: 1}", "{sparse: true}"},
      {"{c: -1}", "{}"},
      {"{a: 1.0}", "{}"},
  };
  const auto docs = sample_docs();
  for (const auto& c : cases) {
    const IndexDesc d = desc("i", c.key, c.options);
    auto plan = raw_key_plan(d);
    ASSERT_TRUE(plan) << c.key;
    size_t read_raw = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      const int64_t record_id = 1000 + static_cast<int64_t>(i);
      auto bytes = encode_doc(docs[i]);
      ASSERT_TRUE(bytes);
      auto want = packed_entry_keys(docs[i], d, record_id);
      std::string got;
      const RawKeyOutcome outcome = raw_entry_key(*bytes, *plan, record_id, got);
      const std::string where =
          std::string(c.key) + " " + c.options + " on " + morvalen_core::debug_string(docs[i]);
      switch (outcome) {
        case RawKeyOutcome::kEntry:
          ASSERT_TRUE(want) << where;
          EXPECT_EQ(*want, std::vector<std::string>{got}) << where;
          ++read_raw;
          break;
        case RawKeyOutcome::kNone:
          ASSERT_TRUE(want) << where;
          EXPECT_TRUE(want->empty()) << where;
          ++read_raw;
          break;
        case RawKeyOutcome::kDecode:
          break;
      }
    }
    // Most documents are served from their bytes.
    EXPECT_GT(read_raw, docs.size() / 2) << c.key;
  }
}

TEST(RawIndexEntries, ArraysRepeatsAndUnkeyableValuesAreDecoded) {
  auto plan = raw_key_plan(desc("i", "{a: 1}"));
  ASSERT_TRUE(plan);
  std::string out;
  auto docs = sample_docs();
  // {a: [3, 1, 3]}, {a: []} and the repeated "a".
  for (size_t i : {3u, 10u, 18u}) {
    EXPECT_EQ(raw_entry_key(*encode_doc(docs[i]), *plan, 1, out), RawKeyOutcome::kDecode)
        << morvalen_core::debug_string(docs[i]);
  }
  BsonDocument symbol{{"_id", int32_t{1}}, {"a", morvalen_core::BsonSymbol{"s"}}};
  EXPECT_EQ(raw_entry_key(*encode_doc(symbol), *plan, 1, out), RawKeyOutcome::kDecode);
  EXPECT_EQ(raw_entry_key(std::string_view("\x05\x00\x00", 3), *plan, 1, out),
            RawKeyOutcome::kDecode);
  // Bytes cut short after the key field: the element walk refuses them.
  std::string cut = *encode_doc(doc("{_id: 1, a: 2, s: 'text'}"));
  cut[cut.size() - 7] = '\x7f';  // the string's length now runs past the end
  EXPECT_EQ(raw_entry_key(cut, *plan, 1, out), RawKeyOutcome::kDecode);
  // A key string whose bytes are not UTF-8, or whose length disagrees with
  // its terminator: the decoded form refuses both.
  std::string bad = *encode_doc(doc("{_id: 1, a: 'ab'}"));
  bad[bad.size() - 3] = '\xff';
  EXPECT_EQ(raw_entry_key(bad, *plan, 1, out), RawKeyOutcome::kDecode);
  std::string unended = *encode_doc(doc("{_id: 1, a: 'ab'}"));
  unended[unended.size() - 2] = 'c';
  EXPECT_EQ(raw_entry_key(unended, *plan, 1, out), RawKeyOutcome::kDecode);
}

class RawIndexEntriesStore : public ReadsTest {
 protected:
  // Each index's entries of (db, coll) as (escaped key, rank of the record
  // id among the collection's record ids), so that two collections holding
  // the same documents in the same order compare equal.
  std::map<std::string, std::vector<std::pair<std::string, size_t>>> entries_by_rank(
      std::string_view coll) {
    auto s = fresh();
    auto stored = stored_entries(s, db_, coll);
    std::vector<int64_t> ids;
    for (const auto& e : stored) ids.push_back(e.record_id.value_or(-1));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::map<std::string, std::vector<std::pair<std::string, size_t>>> out;
    for (const auto& e : stored) {
      const auto rank = static_cast<size_t>(
          std::lower_bound(ids.begin(), ids.end(), e.record_id.value_or(-1)) - ids.begin());
      out[e.index].emplace_back(e.escaped_key, rank);
    }
    for (auto& [name, list] : out) std::sort(list.begin(), list.end());
    return out;
  }
};

// An index built over existing documents holds exactly the entries that
// inserting the same documents under the index writes, and the same
// multikey flag.
TEST_F(RawIndexEntriesStore, BuiltIndexEqualsEntriesWrittenOnInsert) {
  struct Case {
    const char* key;
    const char* options;
  };
  const Case cases[] = {
      {"{a: 1}", "{}"},
      {"{a: -1}", "{}"},
      {"{a: 1, b: -1}", "{}"},
      {"{a: 1}", "{sparse: true}"},
      {"{c: 1}", "{sparse: true}"},
      {"{a: 1}", "{partialFilterExpression: {b: {$gt: 0}}}"},
      {"{'a.x': 1}", "{}"},
      {"{a: 1}", "{collation: {locale: 'fr', strength: 2}}"},
      {"{b: 1}", "{}"},
  };
  const auto docs = sample_docs();
  int n = 0;
  for (const auto& c : cases) {
    const std::string written = "w" + std::to_string(n);
    const std::string built = "b" + std::to_string(n);
    ++n;
    const std::string_view options = c.options;
    add_index(written, "i", c.key,
              options == "{}" ? std::string("{entryFormat: 3}")
                              : "{entryFormat: 3, " + std::string(options.substr(1)));
    for (const auto& d : docs) {
      insert_doc(written, d);
      insert_doc(built, d);
    }
    auto r = store().create_index(db_, built, "i", doc(c.key), doc(c.options));
    ASSERT_TRUE(r) << c.key << ": " << r.error().debug();
    EXPECT_TRUE(*r);
    const auto want = entries_by_rank(written);
    EXPECT_EQ(entries_by_rank(built), want) << c.key << " " << c.options;
    EXPECT_FALSE(want.empty()) << c.key;
    EXPECT_EQ(store().index_is_multikey(db_, built, "i"),
              store().index_is_multikey(db_, written, "i"))
        << c.key << " " << c.options;
  }
}

// Beside an index whose entries are read from bytes, a unique build over a
// repeated key still fails with the conflict of the later document.
TEST_F(RawIndexEntriesStore, UniqueBuildStillFindsTheDuplicate) {
  insert("c", "{_id: 1, a: 5}");
  insert("c", "{_id: 2, a: 6}");
  insert("c", "{_id: 3, a: 5}");
  ASSERT_TRUE(store().create_index(db_, "c", "plain", doc("{a: 1}"), doc("{}")));
  auto r = store().create_index(db_, "c", "a_1", doc("{a: 1}"), doc("{unique: true}"));
  ASSERT_FALSE(r);
  const auto* dup = r.error().get_if<StorageError::DuplicateKey>();
  ASSERT_NE(dup, nullptr) << r.error().debug();
  EXPECT_EQ(dup->conflict->index, "a_1");
  EXPECT_EQ(dup->conflict->key_value, doc("{a: 5}"));
  const auto entries = entries_by_rank("c");
  EXPECT_EQ(entries.count("a_1"), 0u);
  EXPECT_EQ(entries.at("plain").size(), 3u);
}

// A chunked delete removes exactly the entries of the documents it removes:
// what remains equals the entries of the survivors inserted alone. Arrays
// and repeated names (decoded) sit among documents read from their bytes.
TEST_F(RawIndexEntriesStore, ChunkedDeleteLeavesTheSurvivorsEntries) {
  const char* const indexes[][3] = {
      {"a_1", "{a: 1}", "{entryFormat: 3}"},
      {"b_-1_a_1", "{b: -1, a: 1}", "{entryFormat: 3}"},
      {"c_1", "{c: 1}", "{entryFormat: 3, sparse: true}"},
  };
  for (const auto& [name, key, options] : indexes) {
    add_index("d", name, key, options);
    add_index("survivors", name, key, options);
  }
  const auto docs = sample_docs();
  const std::vector<int32_t> gone = {1, 2, 4, 5, 8, 11, 13, 17, 18, 21, 24};
  const BsonDocument filter = doc("{_id: {$in: [1, 2, 4, 5, 8, 11, 13, 17, 18, 21, 24]}}");
  for (const auto& d : docs) {
    insert_doc("d", d);
    const int32_t id = d.get("_id")->as_int32();
    if (std::find(gone.begin(), gone.end(), id) == gone.end()) insert_doc("survivors", d);
  }
  auto removed = store().delete_matching(db_, "d", filter, 0, {}, nullptr);
  ASSERT_TRUE(removed) << removed.error().debug();
  EXPECT_EQ(*removed, 11u);
  EXPECT_EQ(entries_by_rank("d"), entries_by_rank("survivors"));
  EXPECT_EQ(ids_of(find("d", "{a: {$gte: 0}}", std::string_view("{_id: 1}"))),
            ids_of(find("survivors", "{a: {$gte: 0}}", std::string_view("{_id: 1}"))));
}

}  // namespace
}  // namespace morvalen_storage::testing
