// Index creation: the key-pattern check, conflicts with an index of the
// same name, the build's entries, claims and multikey flag, and its
// createIndexes oplog entry.
#include "morvalen_storage/index_build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "morvalen_storage/scan.h"
#include "morvalen_storage/user_txn.h"
#include "../reads/reads_fixture.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

class IndexBuildTest : public ReadsTest {
 protected:
  std::expected<bool, StorageError> create(std::string_view coll, std::string_view name,
                                           std::string_view key, std::string_view options = "{}") {
    return store().create_index(db_, coll, name, doc(key), doc(options));
  }

  // The catalog row's options of one index; none when it has no row.
  std::optional<BsonDocument> row_options(std::string_view coll, std::string_view name) {
    auto s = fresh();
    auto rows = iter_indexes(s, db_, coll);
    EXPECT_TRUE(rows);
    for (const auto& row : *rows) {
      if (row.name == name) return row.options;
    }
    return std::nullopt;
  }

  std::vector<BsonDocument> oplog() {
    std::vector<BsonDocument> out;
    auto entries = store().read_oplog(1, 100000);
    EXPECT_TRUE(entries);
    for (const auto& [seq, bytes] : *entries) out.push_back(*morvalen_core::decode_document(bytes));
    return out;
  }

  // The stored entries of one index, in key order.
  std::vector<StoredEntry> index_entries(std::string_view coll, std::string_view index) {
    auto s = fresh();
    std::vector<StoredEntry> out;
    for (StoredEntry& e : stored_entries(s, db_, coll)) {
      if (e.index == index) out.push_back(std::move(e));
    }
    return out;
  }

  size_t entry_count(std::string_view coll) {
    auto s = fresh();
    return stored_entries(s, db_, coll).size();
  }
};

TEST(IndexBuildText, DiagnosticRendering) {
  const std::vector<std::pair<BsonValue, std::string>> cases = {
      {BsonValue(int32_t{1}), "Int32(1)"},
      {BsonValue(int64_t{-7}), "Int64(-7)"},
      {BsonValue(-1.0), "Double(-1.0)"},
      {BsonValue(0.5), "Double(0.5)"},
      {BsonValue(1e20), "Double(1e20)"},
      {BsonValue(std::nan("")), "Double(NaN)"},
      {BsonValue("2d"), "String(\"2d\")"},
      {BsonValue(true), "Boolean(true)"},
      {BsonValue(), "Null"},
      {BsonValue(BsonDocument{{"a", int32_t{1}}, {"b", "x"}}),
       "Document({\"a\": Int32(1), \"b\": String(\"x\")})"},
      {BsonValue(morvalen_core::BsonArray{int32_t{1}, 2.5}), "Array([Int32(1), Double(2.5)])"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(diagnostic_rendering(value), want);
}

TEST(IndexBuildText, QuotedText) {
  EXPECT_EQ(quoted_text("a_1"), "\"a_1\"");
  EXPECT_EQ(quoted_text(std::string("q\"\\\t\r\n\0", 7)), R"("q\"\\\t\r\n\0")");
  EXPECT_EQ(quoted_text("\x01\x7f"), R"("\u{1}\u{7f}")");
  EXPECT_EQ(quoted_text("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(IndexBuildText, KeyPatternCheck) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{t: 'text'}",
       "text indexes (field \"t\") are not supported by the Core storage engine yet"},
      {"{a: 1, h: 'hashed'}",
       "hashed indexes (field \"h\") are not supported by the Core storage engine yet"},
      {"{b: true}",
       "Boolean(true) indexes (field \"b\") are not supported by the Core storage "
       "engine yet"},
  };
  for (const auto& [key, message] : refused) {
    auto r = check_key_pattern(doc(key));
    ASSERT_FALSE(r) << key;
    ASSERT_TRUE(r.error().is<StorageError::CreateIndexUnsupported>());
    EXPECT_EQ(r.error().text(), message);
  }
  for (std::string_view key :
       {"{a: 1}", "{a: -1.5, b: NumberLong(0)}", "{loc: '2dsphere', t: 'text'}", "{p: '2d'}"}) {
    EXPECT_TRUE(check_key_pattern(doc(key))) << key;
  }
  BsonDocument nan_key{{"a", std::nan("")}};
  EXPECT_TRUE(check_key_pattern(nan_key));
}

TEST(IndexBuildText, KeyPatternEquality) {
  EXPECT_TRUE(key_patterns_equal(doc("{a: 1}"), doc("{a: 1.0}")));
  EXPECT_TRUE(key_patterns_equal(doc("{a: 1}"), doc("{a: NumberLong(1)}")));
  EXPECT_TRUE(key_patterns_equal(doc("{a: 1, b: -1}"), doc("{a: 1.9, b: -1.5}")));
  EXPECT_FALSE(key_patterns_equal(doc("{a: 1}"), doc("{a: 2}")));
  EXPECT_FALSE(key_patterns_equal(doc("{a: 1}"), doc("{a: -1}")));
  EXPECT_FALSE(key_patterns_equal(doc("{a: 1, b: 1}"), doc("{b: 1, a: 1}")));
  EXPECT_FALSE(key_patterns_equal(doc("{a: 1}"), doc("{a: 1, b: 1}")));
  EXPECT_FALSE(key_patterns_equal(doc("{a: '2d'}"), doc("{a: 1}")));
}

TEST_F(IndexBuildTest, SecondIdenticalCreateDoesNothing) {
  insert("c", "{_id: 1, a: 3}");
  insert("c", "{_id: 2}");
  ASSERT_EQ(create("c", "a_1", "{a: 1}"), true);
  EXPECT_EQ(entry_count("c"), 2u);  // the document without a also has a (null) key
  const size_t logged = oplog().size();
  EXPECT_EQ(create("c", "a_1", "{a: 1.0}"), false);
  EXPECT_EQ(create("c", "a_1", "{a: NumberLong(1)}"), false);
  EXPECT_EQ(entry_count("c"), 2u);
  EXPECT_EQ(oplog().size(), logged);
  auto options = row_options("c", "a_1");
  ASSERT_TRUE(options);
  EXPECT_EQ(*options, doc("{entryFormat: 3}"));
}

TEST_F(IndexBuildTest, CreateIndexesOplogEntry) {
  ASSERT_EQ(create("c", "a_1", "{a: -1}", "{unique: true, sparse: true}"), true);
  auto entries = oplog();
  ASSERT_FALSE(entries.empty());
  const BsonDocument& e = entries.back();
  EXPECT_EQ(e.get("op")->as_string(), "c");
  EXPECT_EQ(e.get("ns")->as_string(), "test.$cmd");
  ASSERT_NE(e.get("ui"), nullptr);
  EXPECT_EQ(e.get("ui")->as_binary().subtype, 4);
  auto uuid = store().collection_uuid(db_, "c");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(e.get("ui")->as_binary().bytes, std::string(uuid->begin(), uuid->end()));
  EXPECT_EQ(*e.get("o"),
            BsonValue(doc("{createIndexes: 'c', indexes: [{v: 2, key: {a: -1}, name: 'a_1', "
                          "unique: true, sparse: true}]}")));
}

TEST_F(IndexBuildTest, SameNameConflicts) {
  ASSERT_EQ(create("c", "a_1", "{a: 1}"), true);
  auto keys = create("c", "a_1", "{a: -1}");
  ASSERT_FALSE(keys);
  ASSERT_TRUE(keys.error().is<StorageError::IndexKeySpecsConflict>());
  EXPECT_EQ(keys.error().text(),
            "An existing index has the same name as the requested index. Requested index: { key: "
            "Document({\"a\": Int32(-1)}), name: \"a_1\" }, existing index: { key: "
            "Document({\"a\": Int32(1)}), name: \"a_1\" }");

  for (std::string_view options :
       {"{unique: true}", "{unique: false}", "{sparse: true}", "{hidden: false}",
        "{expireAfterSeconds: 5}", "{partialFilterExpression: {a: 1}}"}) {
    auto r = create("c", "a_1", "{a: 1}", options);
    ASSERT_FALSE(r) << options;
    ASSERT_TRUE(r.error().is<StorageError::IndexOptionsConflict>()) << options;
    EXPECT_EQ(r.error().text(), "Index with name 'a_1' already exists with different options");
  }
  // Options the comparison leaves out.
  EXPECT_EQ(create("c", "a_1", "{a: 1}", "{collation: {locale: 'fr'}, prepareUnique: true}"),
            false);

  ASSERT_EQ(create("c", "u", "{a: 1}", "{unique: true}"), true);
  auto one = create("c", "u", "{a: 1}", "{unique: 1}");  // true and 1 differ
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().is<StorageError::IndexOptionsConflict>());
}

TEST_F(IndexBuildTest, IdIndexNameIsNeverCreated) {
  EXPECT_EQ(create("c", "_id_", "{a: 1}"), false);
  EXPECT_EQ(create("c", "_id_", "{t: 'text'}"), false);
  EXPECT_FALSE(row_options("c", "_id_"));
}

TEST_F(IndexBuildTest, UnsupportedKindsAndGeo) {
  auto text = create("c", "t_text", "{t: 'text'}");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(),
            "text indexes (field \"t\") are not supported by the Core storage engine yet");
  EXPECT_FALSE(row_options("c", "t_text"));

  insert("c", "{_id: 1, loc: {type: 'Point', coordinates: [1, 2]}}");
  ASSERT_EQ(create("c", "geo", "{loc: '2dsphere', t: 'text'}"), true);
  EXPECT_EQ(*row_options("c", "geo"),
            doc("{entryFormat: 3, multikey: true, '2dsphereIndexVersion': 3}"));
  EXPECT_GE(entry_count("c"), 1u);
  ASSERT_EQ(create("c", "geo1", "{loc: '2dsphere'}", "{'2dsphereIndexVersion': 2}"), true);
  EXPECT_EQ(*row_options("c", "geo1"),
            doc("{'2dsphereIndexVersion': 2, entryFormat: 3, multikey: true}"));
}

TEST_F(IndexBuildTest, UniqueBuildOverDuplicatesLeavesNothing) {
  insert("c", "{_id: 1, a: 5}");
  insert("c", "{_id: 2, a: 5}");
  const size_t logged = oplog().size();
  auto r = create("c", "a_1", "{a: 1}", "{unique: true}");
  ASSERT_FALSE(r);
  const auto* dup = r.error().get_if<StorageError::DuplicateKey>();
  ASSERT_NE(dup, nullptr) << r.error().debug();
  EXPECT_EQ(dup->conflict->index, "a_1");
  EXPECT_EQ(dup->conflict->key_pattern, doc("{a: 1}"));
  EXPECT_EQ(dup->conflict->key_value, doc("{a: 5}"));
  EXPECT_FALSE(row_options("c", "a_1"));
  EXPECT_EQ(entry_count("c"), 0u);
  auto s = fresh();
  EXPECT_TRUE(stored_claims(s).empty());
  EXPECT_EQ(oplog().size(), logged);
}

TEST_F(IndexBuildTest, UniqueBuildClaimsKeysForLaterWrites) {
  insert("c", "{_id: 1, a: 5}");
  insert("c", "{_id: 2, a: 6}");
  ASSERT_EQ(create("c", "a_1", "{a: 1}", "{unique: true}"), true);
  auto s = fresh();
  EXPECT_EQ(stored_claims(s).size(), 2u);
  // A later write of a built key meets the claim.
  auto op = store().op_session();
  ASSERT_TRUE(op);
  auto descs = index_descs(op->get(), db_, "c");
  ASSERT_TRUE(descs);
  auto w = store().with_statement_txn(*op, [&](morvalen_wt::Session& ws) {
    return write_index_entries(ws, db_, "c", doc("{_id: 3, a: 5}"), *descs, 999);
  });
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is<StorageError::DuplicateKey>());
}

TEST_F(IndexBuildTest, PrepareUniqueBuildToleratesDuplicates) {
  insert("c", "{_id: 1, a: 5}");
  insert("c", "{_id: 2, a: 5}");
  ASSERT_EQ(create("c", "a_1", "{a: 1}", "{prepareUnique: true}"), true);
  EXPECT_EQ(entry_count("c"), 2u);
  auto s = fresh();
  EXPECT_EQ(stored_claims(s).size(), 1u);
}

TEST_F(IndexBuildTest, UniqueSparseSkipsDocumentsWithoutTheField) {
  insert("c", "{_id: 1}");
  insert("c", "{_id: 2}");
  insert("c", "{_id: 3, a: 1}");
  ASSERT_EQ(create("c", "a_1", "{a: 1}", "{unique: true, sparse: true}"), true);
  EXPECT_EQ(entry_count("c"), 1u);
}

TEST_F(IndexBuildTest, PartialFilterSelectsDocuments) {
  insert("c", "{_id: 1, a: [1, 2], b: 0}");
  insert("c", "{_id: 2, a: 3, b: 1}");
  ASSERT_EQ(create("c", "a_1", "{a: 1}", "{partialFilterExpression: {b: {$gt: 0}}}"), true);
  EXPECT_EQ(entry_count("c"), 1u);
  // The array lies outside the filter, so the index is not multikey.
  EXPECT_EQ(row_options("c", "a_1")->get("multikey"), nullptr);
}

TEST_F(IndexBuildTest, MissingCollectionIsCreated) {
  ASSERT_EQ(create("fresh", "a_1", "{a: 1}"), true);
  auto exists = store().collection_exists(db_, "fresh");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  EXPECT_EQ(entry_count("fresh"), 0u);
}

TEST_F(IndexBuildTest, ArrayMakesTheIndexMultikey) {
  insert("c", "{_id: 1, a: 1}");
  insert("c", "{_id: 2, a: [1, 2]}");
  ASSERT_EQ(create("c", "a_1", "{a: 1}"), true);
  EXPECT_EQ(*row_options("c", "a_1"), doc("{entryFormat: 3, multikey: true}"));
  EXPECT_TRUE(store().index_is_multikey(db_, "c", "a_1"));
  // Built entries serve reads.
  EXPECT_EQ(ids_of(find("c", "{a: 2}")), (std::vector<std::string>{"2"}));
}

TEST_F(IndexBuildTest, UnencodableValueFailsTheBuild) {
  auto s = fresh();
  ensure_collection(s, "c");
  BsonDocument d{{"_id", int32_t{1}}, {"a", morvalen_core::BsonSymbol{"s"}}};
  insert_doc("c", d);
  auto r = create("c", "a_1", "{a: 1}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::UnsupportedValue>()) << r.error().debug();
  EXPECT_FALSE(row_options("c", "a_1"));
}

TEST_F(IndexBuildTest, InsideUserTransactionCommitsWithIt) {
  insert("c", "{_id: 1, a: 1}");
  auto txn = store().begin_user_transaction();
  ASSERT_TRUE(txn);
  auto made = store().with_user_transaction(*txn, [&] { return create("c", "a_1", "{a: 1}"); });
  ASSERT_EQ(made, true);
  EXPECT_FALSE(row_options("c", "a_1"));  // not visible before the commit
  ASSERT_TRUE(store().commit_user_transaction(*txn));
  EXPECT_TRUE(row_options("c", "a_1"));
}

// A build whose entries pass the spill budget sorts them in runs on disk
// and merges them: it writes the same entries as a build that holds them
// all, and leaves no run file behind. Long keys in no particular order,
// arrays (decoded, multikey) and missing fields all go through the runs.
TEST_F(IndexBuildTest, SpilledBuildWritesTheEntriesOfAHeldBuild) {
  std::vector<std::string> docs;
  for (int i = 0; i < 3000; ++i) {
    BsonDocument d;
    d.append("_id", int32_t{i});
    const std::string s = std::to_string((i * 7919) % 3001) + std::string(1000, 'x');
    if (i % 97 == 0) {
      d.append("s", morvalen_core::BsonArray{BsonValue(s), BsonValue(int32_t{i})});
    } else if (i % 89 != 0) {
      d.append("s", s);
    }
    docs.push_back(morvalen_core::encode_document(d));
  }
  ASSERT_TRUE(store().insert(db_, "c", docs, true));
  ASSERT_EQ(create("c", "s_1", "{s: 1}"), true);
  const std::vector<StoredEntry> held = index_entries("c", "s_1");
  // One entry per document; an array adds its whole value and one more
  // element.
  ASSERT_EQ(held.size(), 3000u + 2 * (3000 / 97 + 1));
  ASSERT_TRUE(store().drop_index(db_, "c", "s_1"));
  ASSERT_TRUE(index_entries("c", "s_1").empty());

  ASSERT_NO_FATAL_FAILURE(reopen_with_spill_budget(2000));
  const std::string spill_dir = store().spill_budget().dir;
  ASSERT_EQ(create("c", "s_1", "{s: 1}"), true);
  EXPECT_TRUE(index_entries("c", "s_1") == held);
  const std::optional<BsonDocument> options_row = row_options("c", "s_1");
  ASSERT_TRUE(options_row);
  EXPECT_NE(options_row->get("multikey"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(spill_dir));  // runs were written
  EXPECT_TRUE(std::filesystem::is_empty(spill_dir));
}

// A build over a collection whose record ids span several parts gathers
// the parts side by side, each sorting (and here spilling) its own
// entries: it writes the entries that one walk in a user transaction
// writes, and takes the multikey flag from an array that a later part
// meets. Filler in another collection spreads the record ids.
TEST_F(IndexBuildTest, SplitBuildWritesTheEntriesOfASingleWalk) {
  // Each part's share is below the 1 MiB floor of a run: about 1.2 MB of
  // entries per part spill once each.
  ASSERT_NO_FATAL_FAILURE(reopen_with_spill_budget(2000));
  constexpr int kParts = 4;
  constexpr int kDocsPerPart = 1200;
  for (int part = 0; part < kParts; ++part) {
    std::vector<std::string> docs;
    for (int i = 0; i < kDocsPerPart; ++i) {
      const int id = part * kDocsPerPart + i;
      BsonDocument d;
      d.append("_id", int32_t{id});
      const std::string s = std::to_string((id * 7919) % 4801) + std::string(1000, 'x');
      if (part == 2 && i == 7) {
        d.append("s", morvalen_core::BsonArray{BsonValue(s), BsonValue(int32_t{id})});
      } else if (i % 50 != 0) {
        d.append("s", s);
      }
      docs.push_back(morvalen_core::encode_document(d));
    }
    ASSERT_TRUE(store().insert(db_, "c", docs, true));
    for (int64_t start = 0; start < kCountPartIds; start += 1000) {
      std::vector<std::string> filler;
      for (int64_t i = start; i < std::min<int64_t>(kCountPartIds, start + 1000); ++i) {
        filler.push_back(
            morvalen_core::encode_document(BsonDocument{{"_id", part * kCountPartIds + i}}));
      }
      ASSERT_TRUE(store().insert(db_, "filler", std::move(filler), true));
    }
  }
  ASSERT_EQ(create("c", "s_1", "{s: 1}"), true);
  const std::vector<StoredEntry> split = index_entries("c", "s_1");
  // Documents without the field get a null entry; the array adds its
  // whole value and one element.
  EXPECT_EQ(split.size(), static_cast<size_t>(kParts * kDocsPerPart + 2));
  EXPECT_TRUE(store().index_is_multikey(db_, "c", "s_1"));
  EXPECT_EQ(ids_of(find("c", "{s: 2407}")), (std::vector<std::string>{"2407"}));

  ASSERT_TRUE(store().drop_index(db_, "c", "s_1"));
  auto txn = store().begin_user_transaction();
  ASSERT_TRUE(txn);
  ASSERT_EQ(store().with_user_transaction(*txn, [&] { return create("c", "s_1", "{s: 1}"); }),
            true);
  ASSERT_TRUE(store().commit_user_transaction(*txn));
  EXPECT_TRUE(index_entries("c", "s_1") == split);
  EXPECT_TRUE(std::filesystem::is_empty(store().spill_budget().dir));
}

// A build that cannot write its runs fails whole: no catalog row, no
// entries; once the runs can be written the same build succeeds.
TEST_F(IndexBuildTest, BuildThatCannotSpillLeavesNothing) {
  std::vector<std::string> docs;
  for (int i = 0; i < 2000; ++i) {
    BsonDocument d;
    d.append("_id", int32_t{i});
    d.append("s", std::to_string(i) + std::string(1000, 'y'));
    docs.push_back(morvalen_core::encode_document(d));
  }
  ASSERT_TRUE(store().insert(db_, "c", docs, true));
  ASSERT_NO_FATAL_FAILURE(reopen_with_spill_budget(2000));
  const std::string spill_dir = store().spill_budget().dir;
  // A file where the runs' folder belongs.
  { std::ofstream(spill_dir) << "x"; }
  const size_t before = entry_count("c");
  auto r = create("c", "s_1", "{s: 1}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().debug().find("spill"), std::string::npos) << r.error().debug();
  EXPECT_FALSE(row_options("c", "s_1"));
  EXPECT_EQ(entry_count("c"), before);
  std::filesystem::remove(spill_dir);
  ASSERT_EQ(create("c", "s_1", "{s: 1}"), true);
  EXPECT_EQ(entry_count("c"), before + 2000);
}

}  // namespace
}  // namespace morvalen_storage::testing

namespace morvalen_storage::testing {
namespace {

// A build whose one transaction cannot fit in the engine cache ends with
// the cache error instead of being retried as a write conflict.
TEST(IndexBuildCache, OversizedBuildIsTooLargeForCache) {
  morvalen_wt::testing::TempDir dir;
  StorageOptions options = test_options();
  options.config = "create,cache_size=1M,eviction_dirty_trigger=95,eviction_dirty_target=90";
  auto store = open_store(dir.path(), options);
  ASSERT_TRUE(store);
  const std::string filler(3000, 'x');
  // Small statements fit; the whole collection does not.
  for (int batch = 0; batch < 160; ++batch) {
    auto op = store->op_session();
    ASSERT_TRUE(op);
    auto r = store->with_statement_txn(
        *op, [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
          if (auto e = ensure_collection(s, "test", "c", false); !e) return e;
          for (int i = 0; i < 25; ++i) {
            const int id = batch * 25 + i;
            BsonDocument d{{"_id", int32_t{id}}, {"a", fmt::format("{:06}{}", id, filler)}};
            auto bytes = encode_doc(d);
            auto key = id_key(*d.get("_id"));
            auto rid = write_nat_entry(store->oplog_state(), s, "test", "c", *key);
            if (!rid) return std::unexpected(rid.error());
            auto c = s.open_cursor(doc_table_for("test", "c"));
            c->set_key_ssq("test", "c", *rid);
            c->set_value_u(frame_doc_value(*key, *bytes));
            if (auto w = c->insert(); !w) return std::unexpected(StorageError::from_wt(w.error()));
          }
          return {};
        });
    ASSERT_TRUE(r) << r.error().debug();
  }
  // Whether the engine runs out of cache for this build depends on how fast
  // eviction keeps up, so either outcome may come; what each leaves does
  // not. A refusal is TransactionTooLargeForCache (never a write conflict
  // or an engine error) and leaves no index and no entries; a build indexes
  // every document. When the refusal comes is the budget rule's, tested
  // in RollbackOutgrowsBudget.
  auto built = store->create_index("test", "c", "a_1", doc("{a: 1}"), {});
  auto indexes = store->list_indexes("test", "c");
  ASSERT_TRUE(indexes);
  std::vector<std::string> names;
  for (const BsonDocument& spec : *indexes) names.push_back(spec.get("name")->as_string());
  auto session = store->conn().open_session();
  ASSERT_TRUE(session);
  size_t entries = 0;
  {
    auto c = session->open_cursor(kIndexEntriesTable);
    ASSERT_TRUE(c);
    c->set_key_sssu("test", "c", "a_1", "");
    auto found = c->seek_at_or_after();
    ASSERT_TRUE(found);
    for (bool more = *found; more;) {
      auto key = c->get_key_sssu();
      ASSERT_TRUE(key);
      if (std::get<2>(*key) != "a_1" || std::get<1>(*key) != "c") break;
      ++entries;
      auto n = c->next();
      ASSERT_TRUE(n);
      more = *n;
    }
  }
  if (built) {
    EXPECT_EQ(names, (std::vector<std::string>{"_id_", "a_1"}));
    EXPECT_EQ(entries, 4000u);
  } else {
    EXPECT_TRUE(built.error().is<StorageError::TransactionTooLargeForCache>())
        << built.error().debug();
    EXPECT_EQ(names, (std::vector<std::string>{"_id_"}));
    EXPECT_EQ(entries, 0u);
  }
}

TEST(IndexBuildCache, RollbackOutgrowsBudget) {
  // A rollback of a build that wrote more than half the budget is the
  // build outgrowing the cache; a smaller one is a plain write conflict.
  struct Case {
    StorageError error;
    uint64_t written;
    uint64_t budget;
    bool outgrew;
  } cases[] = {
      {StorageError::WriteConflict{}, 51, 100, true},
      {StorageError::WriteConflict{}, 50, 100, false},
      {StorageError::WriteConflict{}, 1, 0, true},
      {StorageError::WriteConflict{}, 0, 0, false},
      {StorageError::TransactionTooLargeForCache{}, 1000, 100, false},
      {StorageError::internal("engine"), 1000, 100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rollback_outgrew_budget(c.error, c.written, c.budget), c.outgrew)
        << c.error.debug() << " " << c.written << "/" << c.budget;
  }
}

}  // namespace
}  // namespace morvalen_storage::testing
