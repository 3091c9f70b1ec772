#include "morvalen_storage/deletes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "morvalen_core/collation.h"
#include "morvalen_core/query.h"
#include "morvalen_storage/inserts.h"
#include "morvalen_storage/scan.h"
#include "writes_fixture.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

class StoreDeleteTest : public WritesTest {
 protected:
  uint64_t del(std::string_view coll, std::string_view filter, uint64_t limit,
               std::string_view variables = "{}",
               const morvalen_core::collation::Collation* collation = nullptr) {
    auto r = store().delete_matching(db_, coll, doc(filter), limit, doc(variables), collation);
    EXPECT_TRUE(r) << filter << ": " << r.error().debug();
    return r ? *r : 0;
  }

  // Inserts {_id: i, n: i} for i in [from, to).
  void fill(std::string_view coll, int from, int to) {
    std::vector<std::string> batch;
    for (int i = from; i < to; ++i) {
      batch.push_back(
          morvalen_core::encode_document(BsonDocument{{"_id", int32_t{i}}, {"n", int32_t{i}}}));
    }
    auto r = store().insert(db_, coll, std::move(batch), true);
    ASSERT_TRUE(r) << r.error().debug();
  }

  // Inserts {_id: i, k: i % modulus} for i in [0, count).
  void fill_k(std::string_view coll, int count, int modulus) {
    std::vector<std::string> batch;
    for (int i = 0; i < count; ++i) {
      batch.push_back(morvalen_core::encode_document(
          BsonDocument{{"_id", int32_t{i}}, {"k", int32_t{i % modulus}}}));
    }
    auto r = store().insert(db_, coll, std::move(batch), true);
    ASSERT_TRUE(r) << r.error().debug();
  }

  // Per record id, its natural-order row and index entries.
  struct Rows {
    std::vector<std::pair<std::string, int64_t>> natural;
    std::vector<StoredEntry> entries;
  };
  Rows rows_of(std::string_view coll) {
    Rows out;
    auto s = fresh();
    auto c = s.open_cursor(kNaturalSeqTable);
    EXPECT_TRUE(c);
    for (auto more = c->next(); more && *more; more = c->next()) {
      auto [k_db, k_coll, key] = *c->get_key_ssu();
      if (k_db == db_ && k_coll == coll) out.natural.emplace_back(key, *c->get_value_q());
    }
    out.entries = stored_entries(s, db_, coll);
    return out;
  }

  // The rows of `before` whose record ids `after` still holds.
  static Rows kept_rows(const Rows& before, const Rows& after) {
    std::set<int64_t> kept;
    for (const auto& [key, id] : after.natural) kept.insert(id);
    Rows out;
    for (const auto& row : before.natural) {
      if (kept.contains(row.second)) out.natural.push_back(row);
    }
    for (const StoredEntry& e : before.entries) {
      if (e.record_id && kept.contains(*e.record_id)) out.entries.push_back(e);
    }
    return out;
  }

  std::vector<Entry> deletes() {
    std::vector<Entry> out;
    for (auto& e : crud_entries()) {
      if (e.op == "d") out.push_back(std::move(e));
    }
    return out;
  }
};

TEST_F(StoreDeleteTest, LimitOneRemovesTheFirstMatch) {
  ins_ok("c", {"{_id: 1, a: 1}", "{_id: 2, a: 1}", "{_id: 3, a: 1}", "{_id: 4, a: 2}"});
  EXPECT_EQ(del("c", "{a: 1}", 1), 1u);
  EXPECT_EQ(texts("c"),
            (Strings{text("{_id: 2, a: 1}"), text("{_id: 3, a: 1}"), text("{_id: 4, a: 2}")}));
  EXPECT_EQ(del("c", "{a: 1}", 0), 2u);
  EXPECT_EQ(texts("c"), (Strings{text("{_id: 4, a: 2}")}));
  EXPECT_EQ(nat_rows("c"), 1u);
  auto d = deletes();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(debug_string(d[0].o), text("{_id: 1}"));
  EXPECT_EQ(debug_string(d[0].o2), text("{_id: 1}"));
  EXPECT_TRUE(d[0].has_ui);
}

TEST_F(StoreDeleteTest, UnlimitedDeleteOfManyDocumentsInChunks) {
  fill("many", 0, 2500);
  fill("many", 2500, 2600);
  EXPECT_EQ(del("many", "{n: {$lt: 2500}}", 0), 2500u);
  EXPECT_EQ(docs("many").size(), 100u);
  EXPECT_EQ(nat_rows("many"), 100u);
  EXPECT_EQ(deletes().size(), 2500u);
  // A removed `_id` can be stored again.
  ins_ok("many", {"{_id: 7}"});
}

// Matches spread through an index over several chunks and across the
// record ids where the packed integer form changes length: every record,
// natural-order row and index entry of a match goes, and nothing else.
TEST_F(StoreDeleteTest, IndexedDeleteOverChunksRemovesEveryRow) {
  add_index("spread", "k_1", "{k: 1}");
  ASSERT_NO_FATAL_FAILURE(fill_k("spread", 10000, 10));
  EXPECT_EQ(del("spread", "{k: {$lt: 3}}", 0), 3000u);
  auto left = docs("spread");
  ASSERT_EQ(left.size(), 7000u);
  for (const BsonDocument& d : left) EXPECT_GE(d.get("k")->as_int32(), 3);
  EXPECT_EQ(nat_rows("spread"), 7000u);
  auto s = fresh();
  EXPECT_EQ(stored_entries(s, db_, "spread").size(), 7000u);
  EXPECT_EQ(deletes().size(), 3000u);
  EXPECT_EQ(del("spread", "{k: {$lt: 3}}", 0), 0u);
  ins_ok("spread", {"{_id: 0, k: 0}"});
  EXPECT_EQ(del("spread", "{k: 0}", 0), 1u);
}

// A delete of many chunks removes them in parts side by side: every
// match goes once, with one "d" entry each under its own oplog number, and
// the documents that did not match keep their rows and entries.
TEST_F(StoreDeleteTest, DeleteInPartsLogsEachRemovedDocumentOnce) {
  add_index("parts", "k_1", "{k: 1}");
  constexpr int kDocs = 12 * static_cast<int>(kDeleteChunkDocs);
  ASSERT_NO_FATAL_FAILURE(fill_k("parts", kDocs, 4));
  const size_t logged = deletes().size();
  EXPECT_EQ(del("parts", "{k: {$lt: 3}}", 0), static_cast<uint64_t>(kDocs / 4 * 3));

  auto all = deletes();
  std::vector<Entry> d(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end());
  std::vector<int32_t> ids;
  std::vector<int64_t> seqs;
  for (const Entry& e : d) {
    ids.push_back(e.o.get("_id")->as_int32());
    seqs.push_back(e.seq);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<int32_t> want;
  for (int i = 0; i < kDocs; ++i) {
    if (i % 4 < 3) want.push_back(i);
  }
  EXPECT_EQ(ids, want);
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());

  auto left = docs("parts");
  ASSERT_EQ(left.size(), static_cast<size_t>(kDocs / 4));
  for (const BsonDocument& doc_left : left) EXPECT_EQ(doc_left.get("k")->as_int32(), 3);
  EXPECT_EQ(nat_rows("parts"), static_cast<size_t>(kDocs / 4));
  auto s = fresh();
  EXPECT_EQ(stored_entries(s, db_, "parts").size(), static_cast<size_t>(kDocs / 4));
}

// Neighbouring rows go together: whatever order the documents' "_id"s and
// index keys give their rows, a delete removes each row of every match,
// and of no other document, whether the matches lie in runs or alone.
TEST_F(StoreDeleteTest, RemovesTheRowsOfMatchesWhereverTheirNeighboursLie) {
  constexpr int kDocs = 2500;
  // The "_id"s: against the record ids, descending, or ints and strings
  // by turns, whose natural-order rows then interleave.
  const std::vector<std::pair<const char*, std::function<BsonValue(int)>>> layouts = {
      {"descending", [](int i) { return BsonValue(int32_t{kDocs - i}); }},
      {"mixed",
       [](int i) {
         return i % 2 == 0 ? BsonValue(int32_t{i}) : BsonValue("s" + std::to_string(i));
       }},
  };
  struct Case {
    const char* filter;
    std::function<bool(int)> matches;
  };
  const std::vector<Case> cases = {
      {"{k: {$gte: 1, $lt: 4}}", [](int i) { return i % 7 >= 1 && i % 7 < 4; }},
      {"{n: {$gte: 300, $lt: 2400}}", [](int i) { return i >= 300 && i < 2400; }},
      {"{n: {$mod: [3, 0]}}", [](int i) { return i % 3 == 0; }},
      {"{tags: 4}", [](int i) { return i % 3 == 4 || i % 5 == 4; }},
  };
  int round = 0;
  for (const auto& [layout, id_of] : layouts) {
    for (const Case& c : cases) {
      const std::string coll = "neighbours" + std::to_string(round++);
      SCOPED_TRACE(std::string(layout) + " " + c.filter);
      add_index(coll, "k_1", "{k: 1}");
      add_index(coll, "tags_1", "{tags: 1}");
      std::vector<std::string> batch;
      for (int i = 0; i < kDocs; ++i) {
        batch.push_back(morvalen_core::encode_document(BsonDocument{
            {"_id", id_of(i)},
            {"n", int32_t{i}},
            {"k", int32_t{i % 7}},
            {"tags",
             morvalen_core::BsonArray{BsonValue(int32_t{i % 3}), BsonValue(int32_t{i % 5})}}}));
      }
      auto inserted = store().insert(db_, coll, std::move(batch), true);
      ASSERT_TRUE(inserted) << inserted.error().debug();
      const Rows before = rows_of(coll);
      ASSERT_EQ(before.natural.size(), static_cast<size_t>(kDocs));

      int matched = 0;
      for (int i = 0; i < kDocs; ++i) matched += c.matches(i) ? 1 : 0;
      EXPECT_EQ(del(coll, c.filter, 0), static_cast<uint64_t>(matched));

      std::vector<int32_t> left;
      for (const BsonDocument& d : docs(coll)) left.push_back(d.get("n")->as_int32());
      std::sort(left.begin(), left.end());
      std::vector<int32_t> want;
      for (int i = 0; i < kDocs; ++i) {
        if (!c.matches(i)) want.push_back(i);
      }
      EXPECT_EQ(left, want);

      // What stays is exactly the rows of the documents that stay.
      const Rows after = rows_of(coll);
      std::set<int64_t> kept;
      for (const auto& [key, id] : after.natural) kept.insert(id);
      EXPECT_EQ(kept.size(), want.size());
      Rows expected;
      for (const auto& row : before.natural) {
        if (kept.contains(row.second)) expected.natural.push_back(row);
      }
      for (const StoredEntry& e : before.entries) {
        if (e.record_id && kept.contains(*e.record_id)) expected.entries.push_back(e);
      }
      EXPECT_EQ(after.natural, expected.natural);
      EXPECT_EQ(after.entries, expected.entries);
      // The next round's walks then pass over no rows of this one.
      ASSERT_TRUE(store().drop_collection(db_, coll));
    }
  }
}

// Matches in runs of every length around the point where a run of
// neighbouring rows stops going row by row and goes as a range: each table
// (records, natural-order rows, the entries of plain, compound, descending,
// multikey and unique indexes, the unique claims) loses exactly the rows of
// the matches, and the unique values of the removed documents are free
// again.
TEST_F(StoreDeleteTest, RemovesRunsOfEveryLengthWhole) {
  // Runs of matches in record-id order, and the gaps after them, in turn.
  const std::vector<int> runs = {1, 2, 15, 16, 17, 18, 33, 60, 3, 200};
  const std::vector<int> gaps = {1, 3, 20, 1, 2};
  std::vector<bool> matching;
  for (size_t r = 0; matching.size() < 3000; ++r) {
    matching.insert(matching.end(), static_cast<size_t>(runs[r % runs.size()]), true);
    matching.insert(matching.end(), static_cast<size_t>(gaps[r % gaps.size()]), false);
  }
  const int docs_n = static_cast<int>(matching.size());
  struct Layout {
    const char* name;
    bool unique;     // a unique index on u
    bool m_indexed;  // the filter's field is indexed: the matches come from it
    // Documents hold an array, indexed: every entry then comes from the
    // decoded document, and the claims go with each document; without it
    // they are read from the stored bytes and go at the chunk's end.
    bool multikey = true;
  };
  for (const Layout& layout :
       {Layout{"plain", false, false}, Layout{"unique", true, false},
        Layout{"planned", false, true}, Layout{"unique_stored", true, false, false}}) {
    SCOPED_TRACE(layout.name);
    const std::string coll = std::string("runs_") + layout.name;
    add_index(coll, "k_1", "{k: 1}");
    add_index(coll, "k_1_n_-1", "{k: 1, n: -1}");
    if (layout.multikey) add_index(coll, "tags_1", "{tags: 1}");
    if (layout.unique) add_index(coll, "u_1", "{u: 1}", "{entryFormat: 3, unique: true}");
    if (layout.m_indexed) add_index(coll, "m_1", "{m: 1}");
    std::vector<std::string> batch;
    for (int i = 0; i < docs_n; ++i) {
      BsonDocument d{{"_id", int32_t{i}},
                     {"n", int32_t{i}},
                     {"m", static_cast<bool>(matching[static_cast<size_t>(i)])},
                     {"k", int32_t{i % 3}},
                     {"u", "u" + std::to_string(i)}};
      if (layout.multikey) {
        d.append("tags", morvalen_core::BsonArray{BsonValue(int32_t{i % 2}),
                                                  BsonValue(int32_t{2 + i % 4})});
      }
      batch.push_back(morvalen_core::encode_document(d));
    }
    auto inserted = store().insert(db_, coll, std::move(batch), true);
    ASSERT_TRUE(inserted) << inserted.error().debug();
    const Rows before = rows_of(coll);
    const size_t logged = deletes().size();

    const auto matched = static_cast<uint64_t>(std::count(matching.begin(), matching.end(), true));
    EXPECT_EQ(del(coll, "{m: true}", 0), matched);

    std::vector<int32_t> left;
    for (const BsonDocument& d : docs(coll)) left.push_back(d.get("n")->as_int32());
    std::sort(left.begin(), left.end());
    std::vector<int32_t> want;
    std::vector<int32_t> gone;
    for (int i = 0; i < docs_n; ++i) (matching[static_cast<size_t>(i)] ? gone : want).push_back(i);
    EXPECT_EQ(left, want);
    const Rows after = rows_of(coll);
    EXPECT_EQ(after.natural.size(), want.size());
    const Rows expected = kept_rows(before, after);
    EXPECT_EQ(after.natural, expected.natural);
    EXPECT_EQ(after.entries, expected.entries);

    auto all = deletes();
    std::vector<int32_t> logged_ids;
    for (size_t i = logged; i < all.size(); ++i)
      logged_ids.push_back(all[i].o.get("_id")->as_int32());
    std::sort(logged_ids.begin(), logged_ids.end());
    EXPECT_EQ(logged_ids, gone);

    if (layout.unique) {
      // A removed document's unique value is free; a kept one's is not.
      auto s = fresh();
      EXPECT_EQ(stored_claims(s).size(), want.size());
      ins_ok(coll, {"{_id: 'again', u: 'u0'}"});
      const std::string taken = "{_id: 'dup', u: 'u" + std::to_string(want[0]) + "'}";
      auto dup = ins(coll, {taken});
      ASSERT_TRUE(dup) << dup.error().debug();
      EXPECT_EQ(dup->first, 0u);
      ASSERT_EQ(dup->second.size(), 1u);
      EXPECT_EQ(dup->second[0].get("code")->as_int32(), kDuplicateKeyCode);
    }
    ASSERT_TRUE(store().drop_collection(db_, coll));
  }
}

// A slice of a parted delete that fails ends the statement with its error:
// the delete does not report success, the slice's documents stay, and each
// document the other slices removed went once, with one "d" entry.
TEST_F(StoreDeleteTest, FailedSliceEndsTheDeleteWithItsError) {
  add_index("broken", "k_1", "{k: 1}");
  constexpr int kDocs = 8 * static_cast<int>(kDeleteChunkDocs);
  ASSERT_NO_FATAL_FAILURE(fill_k("broken", kDocs, 2));

  // The stored bytes of _id 6000, a match of the last slice, stop being a
  // document: their length field no longer fits them.
  constexpr int32_t kBroken = 6000;
  {
    auto op = store().op_session();
    ASSERT_TRUE(op);
    auto broken = store().with_statement_txn(
        *op, [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
          auto stored = scan_docs(s, db_, "broken");
          if (!stored) return std::unexpected(stored.error());
          for (const ScannedDoc& d : *stored) {
            if (decode_doc(d.doc)->get("_id")->as_int32() != kBroken) continue;
            std::string bytes = d.doc;
            bytes[0] = static_cast<char>(bytes[0] + 1);
            auto c = s.open_cursor(doc_table_for(db_, "broken"));
            if (!c) return std::unexpected(StorageError::from_wt(c.error()));
            c->set_key_ssq(db_, "broken", d.record_id);
            c->set_value_u(frame_doc_value(d.id_key, bytes));
            if (auto w = c->update(); !w) return std::unexpected(StorageError::from_wt(w.error()));
            return {};
          }
          return std::unexpected(StorageError::internal("no document to break"));
        });
    ASSERT_TRUE(broken) << broken.error().debug();
  }

  const size_t logged = deletes().size();
  auto deleted = store().delete_matching(db_, "broken", doc("{k: 0}"), 0, doc("{}"), nullptr);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is<StorageError::QueryUnsupported>()) << deleted.error().debug();

  const size_t removed = static_cast<size_t>(kDocs) - nat_rows("broken");
  EXPECT_LT(removed, static_cast<size_t>(kDocs / 2));
  auto all = deletes();
  std::vector<int32_t> ids;
  for (size_t i = logged; i < all.size(); ++i) ids.push_back(all[i].o.get("_id")->as_int32());
  EXPECT_EQ(ids.size(), removed);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (int32_t id : ids) {
    EXPECT_EQ(id % 2, 0);
    EXPECT_NE(id, kBroken);
  }
}

// Range filters are answered from the stored bytes where they can be: a
// delete removes exactly what the general matcher matches, through an
// index or a scan, in chunks or in one statement, and logs each document's
// "_id" whatever its kind.
TEST_F(StoreDeleteTest, RangeFiltersRemoveWhatTheMatcherMatches) {
  const std::vector<const char*> stored = {
      "{_id: 1, k: 0}",
      "{_id: 2L, k: 99}",
      "{_id: 3.5, k: 100}",
      "{_id: 'four', k: -1}",
      "{_id: ObjectId('0123456789abcdef01234567'), k: 50L}",
      "{_id: {x: 6}, k: 99.5}",
      "{_id: 7, k: NaN}",
      "{_id: 8, k: null}",
      "{_id: 9}",
      "{_id: 10, k: '5'}",
      "{_id: 11, k: [5]}",
      "{_id: 12, k: [-1, 200]}",
      "{_id: 13, k: NumberDecimal('7')}",
      "{_id: 14, k: true}",
      "{_id: 15, k: -0.0}",
      "{_id: 16, k: Infinity}",
      "{_id: 17, k: 3, j: 1}",
  };
  int n = 0;
  for (const char* filter : {"{k: {$gte: 0, $lt: 100}}", "{k: {$lt: 100}}", "{k: {$gt: -1}}"}) {
    for (bool indexed : {false, true}) {
      for (uint64_t limit : {0, 1000}) {
        const std::string coll = "range" + std::to_string(n++);
        if (indexed) add_index(coll, "k_1", "{k: 1}");
        std::vector<std::string> batch;
        for (const char* text : stored) batch.push_back(morvalen_core::encode_document(doc(text)));
        auto r = store().insert(db_, coll, std::move(batch), true);
        ASSERT_TRUE(r) << r.error().debug();
        const size_t logged = deletes().size();

        std::vector<std::string> kept, removed_ids;
        for (const char* text : stored) {
          const BsonDocument d = doc(text);
          auto hit = morvalen_core::query::matches(d, doc(filter), {}, nullptr);
          ASSERT_TRUE(hit) << text;
          if (*hit) {
            removed_ids.push_back(debug_string(BsonDocument{{"_id", *d.get("_id")}}));
          } else {
            kept.push_back(debug_string(d));
          }
        }
        const std::string where = std::string(filter) + (indexed ? " indexed" : " scanned") +
                                  (limit == 0 ? " in chunks" : " in one statement");
        EXPECT_EQ(del(coll, filter, limit), removed_ids.size()) << where;
        Strings left = texts(coll);
        std::sort(left.begin(), left.end());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(left, kept) << where;
        EXPECT_EQ(nat_rows(coll), kept.size()) << where;
        if (indexed) {
          auto s = fresh();
          // The arrays have two entries each; every other document one.
          size_t want_entries = 0;
          for (const std::string& t : kept) want_entries += t.find("[-1, 200]") != t.npos ? 2 : 1;
          EXPECT_EQ(stored_entries(s, db_, coll).size(), want_entries) << where;
        }
        auto d = deletes();
        std::vector<std::string> logged_ids;
        for (size_t i = logged; i < d.size(); ++i) {
          EXPECT_EQ(debug_string(d[i].o), debug_string(d[i].o2)) << where;
          logged_ids.push_back(debug_string(d[i].o));
        }
        std::sort(logged_ids.begin(), logged_ids.end());
        std::sort(removed_ids.begin(), removed_ids.end());
        EXPECT_EQ(logged_ids, removed_ids) << where;
      }
    }
  }
}

TEST_F(StoreDeleteTest, NothingMatchedOrMissingCollection) {
  ins_ok("c", {"{_id: 1, a: 1}"});
  EXPECT_EQ(del("c", "{a: 9}", 0), 0u);
  EXPECT_EQ(del("c", "{a: 9}", 1), 0u);
  EXPECT_EQ(del("nope", "{}", 0), 0u);
  EXPECT_EQ(del("nope", "{}", 1), 0u);
  EXPECT_TRUE(deletes().empty());
  EXPECT_FALSE(store().collection_exists(db_, "nope").value());
}

TEST_F(StoreDeleteTest, CollationAndVariables) {
  ins_ok("c", {"{_id: 1, s: 'ABC', a: 1}", "{_id: 2, s: 'abd', a: 2}", "{_id: 3, s: 'x', a: 3}"});
  auto ci = morvalen_core::collation::parse(doc("{locale: 'en', strength: 2}"));
  ASSERT_TRUE(ci);
  EXPECT_EQ(del("c", "{s: 'abc'}", 0), 0u);
  EXPECT_EQ(del("c", "{s: 'abc'}", 0, "{}", &*ci), 1u);
  EXPECT_EQ(del("c", "{$expr: {$eq: ['$a', '$$want']}}", 1, "{want: 3}"), 1u);
  EXPECT_EQ(del("c", "{$expr: {$eq: ['$a', '$$want']}}", 0, "{want: 2}"), 1u);
  EXPECT_TRUE(docs("c").empty());
}

TEST_F(StoreDeleteTest, FilterErrors) {
  ins_ok("c", {"{_id: 1, a: 1}"});
  for (uint64_t limit : {0, 1}) {
    auto r = store().delete_matching(db_, "c", doc("{a: {$frobnicate: 1}}"), limit, {}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StorageError::QueryUnsupported>() ||
                r.error().is<StorageError::QueryError>())
        << r.error().debug();
  }
  EXPECT_EQ(docs("c").size(), 1u);
}

TEST_F(StoreDeleteTest, ReleasesIndexEntriesAndUniqueClaims) {
  add_index("u", "a_1", "{a: 1}", "{entryFormat: 3, unique: true}");
  add_index("u", "b_1", "{b: 1}");
  ins_ok("u", {"{_id: 1, a: 1, b: [1, 2]}", "{_id: 2, a: 2, b: 3}"});
  EXPECT_EQ(del("u", "{a: 1}", 1), 1u);
  EXPECT_EQ(del("u", "{b: 3}", 0), 1u);
  auto s = fresh();
  EXPECT_TRUE(stored_claims(s).empty());
  EXPECT_TRUE(stored_entries(s, db_, "u").empty());
  ins_ok("u", {"{_id: 3, a: 1}", "{_id: 4, a: 2}"});
}

// A delete releases only the claims its documents hold. Claims held by
// another record (as an index built with prepareUnique over duplicates
// leaves them) stay, wherever they lie among the released ones: alone,
// in pairs, next to runs long enough to go as a range. Documents whose
// entries come from the stored bytes, from the decoded document (an array
// value) and, beside an index that needs decoding, from both go alike.
TEST_F(StoreDeleteTest, ReleasesOnlyTheClaimsItsDocumentsHold) {
  struct Layout {
    const char* name;
    bool dotted;  // another index reads a dotted path
  };
  for (const Layout& layout : {Layout{"stored", false}, Layout{"mixed", true}}) {
    SCOPED_TRACE(layout.name);
    const std::string coll = std::string("held_") + layout.name;
    add_index(coll, "k_1", "{k: 1}");
    add_index(coll, "u_1", "{u: 1}", "{entryFormat: 3, unique: true}");
    if (layout.dotted) add_index(coll, "d.x_1", "{'d.x': 1}");
    constexpr int kDocs = 2500;
    std::vector<std::string> batch;
    for (int i = 0; i < kDocs; ++i) {
      const std::string u = fmt::format("u{:05}", i);
      BsonDocument d{{"_id", int32_t{i}}, {"k", int32_t{i % 3}}};
      if (i % 50 == 7) {
        d.append("u", morvalen_core::BsonArray{BsonValue(u), BsonValue("v" + u)});
      } else {
        d.append("u", u);
      }
      d.append("d", BsonDocument{{"x", int32_t{i}}});
      batch.push_back(morvalen_core::encode_document(d));
    }
    auto inserted = store().insert(db_, coll, std::move(batch), true);
    ASSERT_TRUE(inserted) << inserted.error().debug();

    // Hand some claims, in key order, to records that are not deleted.
    std::vector<StoredClaim> foreign;
    {
      auto s = fresh();
      std::vector<StoredClaim> claims = stored_claims(s);
      // An array claims each element and itself.
      ASSERT_EQ(claims.size(), static_cast<size_t>(kDocs + 2 * (kDocs / 50)));
      auto c = s.open_cursor(kUniqueKeysTable);
      ASSERT_TRUE(c);
      for (size_t p = 0; p < claims.size(); ++p) {
        if (p % 37 != 17 && p % 37 != 18 && p % 101 != 0) continue;
        StoredClaim& claim = claims[p];
        claim.record_id = 1'000'000 + static_cast<int64_t>(p);
        c->set_key_sssu(db_, coll, claim.index, claim.escaped_key);
        c->set_value_q(claim.record_id);
        ASSERT_TRUE(c->insert());
        foreign.push_back(claim);
      }
    }

    EXPECT_EQ(del(coll, "{}", 0), static_cast<uint64_t>(kDocs));
    auto s = fresh();
    EXPECT_EQ(stored_claims(s), foreign);
    EXPECT_TRUE(stored_entries(s, db_, coll).empty());
    ASSERT_TRUE(store().drop_collection(db_, coll));
  }
}

TEST_F(StoreDeleteTest, PreImagesWhenRecorded) {
  ASSERT_TRUE(store().create_collection_with_options(
      db_, "img", doc("{changeStreamPreAndPostImages: {enabled: true}}")));
  ins_ok("img", {"{_id: 1, a: 'one'}", "{_id: 2, a: 'two'}", "{_id: 3, a: 'three'}"});
  EXPECT_EQ(del("img", "{_id: 1}", 1), 1u);
  EXPECT_EQ(del("img", "{}", 0), 2u);
  auto d = deletes();
  ASSERT_EQ(d.size(), 3u);
  const Strings want = {text("{_id: 1, a: 'one'}"), text("{_id: 2, a: 'two'}"),
                        text("{_id: 3, a: 'three'}")};
  for (size_t i = 0; i < d.size(); ++i) {
    auto image = store().read_preimage(d[i].seq);
    ASSERT_TRUE(image) << image.error().debug();
    ASSERT_TRUE(*image);
    EXPECT_EQ(debug_string(*morvalen_core::decode_document(**image)), want[i]);
  }

  // Without the option no pre-image is kept.
  ins_ok("plain", {"{_id: 1}"});
  EXPECT_EQ(del("plain", "{}", 0), 1u);
  auto last = deletes().back();
  auto none = store().read_preimage(last.seq);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(StoreDeleteTest, DocumentWithoutIdLogsNullId) {
  ASSERT_TRUE(store().create_collection(db_, "raw"));
  auto op = store().op_session();
  ASSERT_TRUE(op);
  auto written = store().with_statement_txn(
      *op, [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
        const std::string key = "k";
        auto rid = write_nat_entry(store().oplog_state(), s, db_, "raw", key);
        if (!rid) return std::unexpected(rid.error());
        auto c = s.open_cursor(doc_table_for(db_, "raw"));
        if (!c) return std::unexpected(StorageError::from_wt(c.error()));
        c->set_key_ssq(db_, "raw", *rid);
        c->set_value_u(frame_doc_value(key, morvalen_core::encode_document(doc("{a: 1}"))));
        if (auto w = c->insert(); !w) return std::unexpected(StorageError::from_wt(w.error()));
        return {};
      });
  ASSERT_TRUE(written) << written.error().debug();
  EXPECT_EQ(del("raw", "{a: 1}", 0), 1u);
  auto d = deletes();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(debug_string(d[0].o), text("{_id: null}"));
  EXPECT_EQ(debug_string(d[0].o2), text("{_id: null}"));
  EXPECT_EQ(nat_rows("raw"), 0u);
}

TEST_F(StoreDeleteTest, OplogOffWritesNoEntries) {
  store().set_oplog_enabled(false);
  ins_ok("c", {"{_id: 1}", "{_id: 2}"});
  EXPECT_EQ(del("c", "{}", 0), 2u);
  store().set_oplog_enabled(true);
  EXPECT_TRUE(crud_entries().empty());
}

TEST_F(StoreDeleteTest, AsyncOplogEntries) {
  reopen(true);
  ins_ok("c", {"{_id: 1}", "{_id: 2}", "{_id: 3}"});
  EXPECT_EQ(del("c", "{_id: 2}", 1), 1u);
  EXPECT_EQ(del("c", "{}", 0), 2u);
  EXPECT_EQ(deletes().size(), 3u);
}

TEST_F(StoreDeleteTest, InsideUserTransaction) {
  ins_ok("tx", {"{_id: 1}", "{_id: 2}", "{_id: 3}"});
  auto txn = store().begin_user_transaction();
  ASSERT_TRUE(txn);
  auto r = store().with_user_transaction(
      *txn, [&] { return store().delete_matching(db_, "tx", {}, 0, {}, nullptr); });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, 3u);
  // Not visible outside before the commit; gone after a rollback.
  EXPECT_EQ(docs("tx").size(), 3u);
  ASSERT_TRUE(store().rollback_user_transaction(*txn));
  EXPECT_EQ(docs("tx").size(), 3u);

  auto txn2 = store().begin_user_transaction();
  ASSERT_TRUE(txn2);
  auto r2 = store().with_user_transaction(
      *txn2, [&] { return store().delete_matching(db_, "tx", doc("{_id: 2}"), 0, {}, nullptr); });
  ASSERT_TRUE(r2);
  ASSERT_TRUE(store().commit_user_transaction(*txn2));
  EXPECT_EQ(texts("tx"), (Strings{text("{_id: 1}"), text("{_id: 3}")}));
}

}  // namespace
}  // namespace morvalen_storage::testing
