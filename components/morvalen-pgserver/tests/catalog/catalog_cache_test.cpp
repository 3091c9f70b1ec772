#include "morvalen_pgserver/catalog_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include "catalog_test_support.h"
#include "morvalen_pgserver/type_records.h"

namespace morvalen_pgserver {
namespace {

namespace msg = halvern::messages;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::kCatalogDb;
using testing::row_type_doc;
using testing::table_named;

class CatalogCacheTest : public testing::CatalogFixture {
 protected:
  void put_table(const morvalen_pgcatalog::TableDef& t) {
    put(kCatalogCollection, t.to_document());
  }
  bool found(PgHandler& s, std::string_view name) { return s.lookup(name).has_value(); }
  // Moves the generation as the statement runner does after a
  // definition-changing statement.
  void next_generation() { catalog_cache::cache().increment_generation(); }
};

TEST_F(CatalogCacheTest, EmulatedRelationsComeFirstAndOthersAreStored) {
  put_table(table_named("pg_roles", 1));
  auto roles = a_->lookup("pg_roles");
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->columns.size(), 13u);
  EXPECT_FALSE(roles->columns.front().origin);
  for (const char* none : {"pg_class", "PG_TYPE", "nowhere"}) EXPECT_FALSE(found(*a_, none));
}

// A table's columns carry its row type's OID and their 1-based numbers;
// without a row-type document marked as a relation they carry nothing.
TEST_F(CatalogCacheTest, ColumnSourcesFromTheRowType) {
  put_table(table_named("t", 3));
  put(kCompositesCollection, row_type_doc("t", 67004));
  put_table(table_named("plain", 1));
  put_table(table_named("notrel", 1));
  auto notrel = row_type_doc("notrel", 67005);
  notrel.set("relation", false);
  put(kCompositesCollection, notrel);

  auto t = a_->lookup("t");
  ASSERT_TRUE(t);
  for (int16_t i = 0; i < 3; ++i)
    EXPECT_EQ(t->columns[i].origin, (morvalen_pgcatalog::ColumnOrigin{67004, int16_t(i + 1)}));
  for (const char* name : {"plain", "notrel"}) {
    auto d = a_->lookup(name);
    ASSERT_TRUE(d) << name;
    EXPECT_FALSE(d->columns.front().origin) << name;
  }
}

TEST_F(CatalogCacheTest, WideTableSourcesStopAtTheLargestColumnNumber) {
  put_table(table_named("wide", 32770));
  put(kCompositesCollection, row_type_doc("wide", int32_t{67000}));  // Int32 widened
  auto t = a_->lookup("wide");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->columns.size(), 32770u);
  EXPECT_EQ(t->columns[32766].origin, (morvalen_pgcatalog::ColumnOrigin{67000, 32767}));
  EXPECT_FALSE(t->columns[32767].origin);
  EXPECT_FALSE(t->columns.back().origin);
}

// Without a generation change the second lookup answers from the cache:
// writes made meanwhile behind the catalog's back stay unseen.
TEST_F(CatalogCacheTest, SecondLookupMakesNoStoreCall) {
  EXPECT_FALSE(found(*a_, "t"));
  put_table(table_named("t"));
  EXPECT_FALSE(found(*a_, "t"));
  EXPECT_FALSE(found(*b_, "t"));  // the cache is shared
  next_generation();
  EXPECT_TRUE(found(*a_, "t"));
  remove(kCatalogCollection, "t");
  EXPECT_TRUE(found(*b_, "t"));
  a_->definitions_changed();  // outside a transaction: one increment
  EXPECT_FALSE(found(*b_, "t"));
}

// Each thread keeps the definitions it found lately: a thread that looked
// a table up before another thread's change of its definition sees the
// new one once the generation moved, and a name dropped meanwhile is gone.
TEST_F(CatalogCacheTest, AnotherThreadSeesChangesOnceTheGenerationMoves) {
  put_table(table_named("t", 2));
  put_table(table_named("gone", 1));
  // Runs `step` on the one other thread, waiting for it.
  std::packaged_task<void()> pending;
  std::mutex mu;
  std::condition_variable cv;
  bool has_step = false, done = false;
  std::thread other([&] {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return has_step || done; });
      if (has_step) {
        pending();
        has_step = false;
        cv.notify_all();
      } else {
        return;
      }
    }
  });
  auto on_other = [&](std::function<void()> step) {
    std::unique_lock lock(mu);
    pending = std::packaged_task<void()>(std::move(step));
    auto finished = pending.get_future();
    has_step = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !has_step; });
    finished.get();
  };
  std::optional<size_t> columns;
  bool gone_found = false;
  auto look = [&] {
    auto t = b_->lookup("t");
    columns = t ? std::optional(t->columns.size()) : std::nullopt;
    gone_found = found(*b_, "gone");
  };
  on_other(look);
  EXPECT_EQ(columns, 2u);
  EXPECT_TRUE(gone_found);
  remove(kCatalogCollection, "t");
  put_table(table_named("t", 5));
  remove(kCatalogCollection, "gone");
  on_other(look);
  EXPECT_EQ(columns, 2u);  // the generation has not moved: still the entry
  next_generation();
  on_other(look);
  EXPECT_EQ(columns, 5u);
  EXPECT_FALSE(gone_found);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
}

TEST_F(CatalogCacheTest, OtherStoresNeverShareEntries) {
  put_table(table_named("t"));
  EXPECT_TRUE(found(*a_, "t"));
  testing::TempDir other_dir;
  auto other = morvalen_storage::Storage::open(other_dir.path());
  ASSERT_TRUE(other);
  auto s = PgHandler::create(*other, databases_);
  s->set_current_database(std::string(kCatalogDb));
  EXPECT_FALSE(found(*s, "t"));
}

// A transaction that changed definitions reads the catalog through itself
// and caches nothing; one that changed none reads the committed catalog
// and caches it, so its own uncaught writes stay unseen, as everyone
// else's would.
TEST_F(CatalogCacheTest, ReadsInsideATransactionAreCachedOnlyWithoutItsOwnChanges) {
  auto open = begin(a_);
  in(open, [&] {
    a_->note_uncommitted("other", std::nullopt);
    EXPECT_FALSE(found(*a_, "t"));
    auto docs = a_->type_catalog_docs(kEnumsCollection);
    ASSERT_TRUE(docs);
    EXPECT_TRUE((*docs)->empty());
  });
  end(open, false);
  put_table(table_named("t"));
  put(kEnumsCollection, {{"_id", "mood"}, {"enum", "mood"}});
  EXPECT_TRUE(found(*a_, "t"));
  auto docs = a_->type_catalog_docs(kEnumsCollection);
  ASSERT_TRUE(docs);
  EXPECT_EQ((*docs)->size(), 1u);

  next_generation();
  auto plain = begin(a_);
  in(plain, [&] {
    ASSERT_TRUE(store_->insert_one(kCatalogDb, kCatalogCollection,
                                   morvalen_core::encode_document(table_named("u").to_document())));
    EXPECT_FALSE(found(*a_, "u"));
  });
  end(plain, false);
  put_table(table_named("u"));
  EXPECT_FALSE(found(*b_, "u"));  // cached by the transaction's read
  next_generation();
  EXPECT_TRUE(found(*b_, "u"));
}

// A table created by an open transaction exists for its session only; one
// it dropped is gone for its session only; other sessions see either
// change once it commits. The other session reads the store between the
// statement's own increment and the commit, so only the increment at the
// end of the transaction makes it see the committed state.
TEST_F(CatalogCacheTest, OpenTransactionChangesArePrivateUntilCommit) {
  put_table(table_named("old"));
  EXPECT_TRUE(found(*b_, "old"));
  auto open = begin(a_);
  in(open, [&] {
    auto t = table_named("t");
    ASSERT_TRUE(store_->insert_one(kCatalogDb, kCatalogCollection,
                                   morvalen_core::encode_document(t.to_document())));
    a_->note_uncommitted("t", t);
    ASSERT_TRUE(store_->delete_by_id(kCatalogDb, kCatalogCollection, BsonValue("old")));
    a_->note_uncommitted("old", std::nullopt);
  });
  a_->definitions_changed();

  EXPECT_TRUE(found(*a_, "t"));
  EXPECT_FALSE(found(*a_, "old"));
  EXPECT_FALSE(found(*b_, "t"));
  EXPECT_TRUE(found(*b_, "old"));
  auto names = [](PgHandler& s) {
    std::vector<std::string> out;
    auto defs = s.all_table_defs();
    EXPECT_TRUE(defs);
    if (defs)
      for (const auto& d : *defs) out.push_back(d.table);
    return out;
  };
  EXPECT_EQ(names(*a_), std::vector<std::string>{"t"});
  EXPECT_EQ(names(*b_), std::vector<std::string>{"old"});

  end(open, true);
  EXPECT_TRUE(found(*b_, "t"));
  EXPECT_FALSE(found(*b_, "old"));
  EXPECT_TRUE(found(*a_, "t"));
  EXPECT_EQ(names(*a_), std::vector<std::string>{"t"});
}

// A catalog document that does not convert is no table: skipped by the
// listing, absent (and cached as absent) for lookups.
TEST_F(CatalogCacheTest, UnreadableDefinitionsAreSkipped) {
  put(kCatalogCollection, {{"_id", "bad"}, {"table", "bad"}});
  put_table(table_named("t"));
  auto defs = a_->all_table_defs();
  ASSERT_TRUE(defs);
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ(defs->front().table, "t");
  EXPECT_FALSE(defs->front().columns.front().origin);  // listings carry no sources
  EXPECT_FALSE(found(*a_, "bad"));
}

TEST_F(CatalogCacheTest, RolledBackCreationStaysInvisible) {
  auto open = begin(a_);
  in(open, [&] {
    auto t = table_named("t");
    ASSERT_TRUE(store_->insert_one(kCatalogDb, kCatalogCollection,
                                   morvalen_core::encode_document(t.to_document())));
    a_->note_uncommitted("t", t);
  });
  a_->definitions_changed();
  EXPECT_TRUE(found(*a_, "t"));
  end(open, false);
  EXPECT_FALSE(found(*a_, "t"));
  EXPECT_FALSE(found(*b_, "t"));
}

TEST_F(CatalogCacheTest, NotesOutsideATransactionAreDropped) {
  a_->note_uncommitted("t", table_named("t"));
  EXPECT_FALSE(found(*a_, "t"));
  a_->extended_group = true;  // an open extended-query group counts
  a_->note_uncommitted("t", table_named("t"));
  EXPECT_TRUE(found(*a_, "t"));
}

TEST_F(CatalogCacheTest, TemporaryTableMarksTheOpenTransaction) {
  put_table(table_named(a_->temporary_store_name("tmp"), 1, true));
  EXPECT_FALSE(found(*a_, "tmp"));  // not made by the session: nobody's
  a_->claim_temporary_table("tmp");
  EXPECT_TRUE(found(*a_, "tmp"));
  EXPECT_EQ(a_->lookup("tmp")->table, "tmp");  // known by its SQL name
  EXPECT_FALSE(found(*b_, "tmp"));  // another session's, cached or not
  EXPECT_FALSE(found(*b_, "tmp"));
  EXPECT_FALSE(a_->touched_temp.load());
  a_->in_transaction = true;
  EXPECT_TRUE(found(*a_, "tmp"));  // from the cache this time
  EXPECT_TRUE(a_->touched_temp.load());
}

// A temporary table under its SQL name is what a process from before
// stored names left: no session reaches it, whoever claims the name.
TEST_F(CatalogCacheTest, TemporaryTableUnderItsSqlNameIsNobodys) {
  put_table(table_named("old_tmp", 1, true));
  a_->claim_temporary_table("old_tmp");
  EXPECT_FALSE(found(*a_, "old_tmp"));
  EXPECT_FALSE(found(*b_, "old_tmp"));
  EXPECT_EQ(a_->collection_of("old_tmp"), "old_tmp");
}

// The session's temporary table comes before a permanent one of its name,
// for the definition and for the collection; every other session keeps
// the permanent one. Once the temporary one is gone the permanent one is
// back.
TEST_F(CatalogCacheTest, OwnTemporaryTableComesBeforeThePermanentOne) {
  put_table(table_named("t", 1));
  put_table(table_named(a_->temporary_store_name("t"), 3, true));
  a_->claim_temporary_table("t");
  struct Case {
    PgHandler* session;
    size_t columns;
    bool temp;
    std::string collection;
  };
  for (const Case& c :
       {Case{a_.get(), 3, true, a_->temporary_store_name("t")}, Case{b_.get(), 1, false, "t"}}) {
    auto def = c.session->lookup("t");
    ASSERT_TRUE(def);
    EXPECT_EQ(def->table, "t");
    EXPECT_EQ(def->columns.size(), c.columns);
    EXPECT_EQ(def->temp, c.temp);
    EXPECT_EQ(c.session->collection_of("t"), c.collection);
  }
  ASSERT_TRUE(store_->delete_matching(kCatalogDb, kCatalogCollection,
                                      {{"_id", a_->temporary_store_name("t")}}, 0, {}, nullptr));
  next_generation();
  ASSERT_TRUE(found(*a_, "t"));
  EXPECT_FALSE(a_->lookup("t")->temp);
  EXPECT_EQ(a_->collection_of("t"), "t");
}

// The shared definition a read-only caller gets is the one lookup copies,
// wherever it comes from; a caller's changes to its copy, and the SQL name
// a temporary table is given, never reach the cached entry.
TEST_F(CatalogCacheTest, SharedAndCopiedLookupsAgree) {
  put_table(table_named("t", 2));
  put_table(table_named(a_->temporary_store_name("tmp"), 3, true));
  a_->claim_temporary_table("tmp");
  a_->in_transaction = true;
  a_->note_uncommitted("fresh", table_named("fresh", 4));
  a_->note_uncommitted("gone", std::nullopt);
  struct Case {
    const char* name;
    std::optional<size_t> columns;  // none: absent
  } cases[] = {{"t", 2}, {"tmp", 3}, {"fresh", 4}, {"gone", std::nullopt},
               {"nowhere", std::nullopt}, {"pg_roles", 13}};
  for (int round = 0; round < 2; ++round) {  // from the store, then from the cache
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (round == 0 ? " (read)" : " (cached)"));
      auto shared = a_->lookup_shared(c.name);
      auto copied = a_->lookup(c.name);
      ASSERT_EQ(shared != nullptr, c.columns.has_value());
      ASSERT_EQ(copied.has_value(), c.columns.has_value());
      if (!c.columns) continue;
      EXPECT_EQ(shared->table, c.name);
      EXPECT_EQ(shared->columns.size(), *c.columns);
      EXPECT_EQ(shared->to_document(), copied->to_document());
      copied->columns.clear();
      copied->table = "changed";
      EXPECT_EQ(a_->lookup(c.name)->columns.size(), *c.columns);
      EXPECT_EQ(shared->columns.size(), *c.columns);
    }
  }
  auto stored = a_->lookup_stored_shared(a_->temporary_store_name("tmp"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->table, a_->temporary_store_name("tmp"));
}

// Probing many absent names never keeps more negative entries than the
// bound.
TEST_F(CatalogCacheTest, AbsentNamesAreBounded) {
  const size_t before = catalog_cache::cache().table_entries();
  for (size_t i = 0; i < CatalogCache::kMaxAbsentTables + 200; ++i)
    EXPECT_FALSE(found(*a_, "absent" + std::to_string(i)));
  EXPECT_LE(catalog_cache::cache().table_entries(), before + CatalogCache::kMaxAbsentTables);
  put_table(table_named("t"));
  next_generation();
  EXPECT_TRUE(found(*a_, "t"));
}

// What a thread kept of one cache is never served for a cache made later
// in the same place, though it numbers its stores and generations alike.
TEST_F(CatalogCacheTest, ALaterCacheInTheSamePlaceStartsEmpty) {
  std::optional<CatalogCache> c;
  c.emplace();
  const uint64_t store = 1;
  c->store_table(store, "db", "t", 0,
                 std::make_shared<const morvalen_pgcatalog::TableDef>(table_named("t")));
  ASSERT_TRUE(c->probe_table(store, "db", "t", 0));
  c.reset();
  c.emplace();
  EXPECT_FALSE(c->probe_table(store, "db", "t", 0));
}

// Listed by key: non-string ids collapse under the empty key, first.
TEST_F(CatalogCacheTest, TypeDocsInKeyOrder) {
  put(kEnumsCollection, {{"_id", "b"}, {"enum", "b"}});
  put(kEnumsCollection, {{"_id", int32_t{5}}, {"enum", "five"}});
  put(kEnumsCollection, {{"_id", "a"}, {"enum", "a"}});
  put(kEnumsCollection, {{"_id", int32_t{7}}, {"enum", "seven"}});
  auto docs = a_->type_catalog_docs(kEnumsCollection);
  ASSERT_TRUE(docs);
  std::vector<std::string> names;
  for (const auto& bytes : **docs) {
    auto d = morvalen_core::decode_document(bytes);
    ASSERT_TRUE(d);
    names.push_back(d->get("enum")->as_string());
  }
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[0] == "five" || names[0] == "seven") << names[0];
  EXPECT_EQ(names[1], "a");
  EXPECT_EQ(names[2], "b");
  // Shared, not copied, while nothing changed.
  auto again = a_->type_catalog_docs(kEnumsCollection);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), docs->get());
}

TEST_F(CatalogCacheTest, MissingTypeCollectionIsAnEmptyCachedList) {
  constexpr std::string_view kFunctions = "__sql_functions__";
  auto docs = a_->type_catalog_docs(kFunctions);
  ASSERT_TRUE(docs);
  EXPECT_TRUE((*docs)->empty());
  put(kFunctions, {{"_id", "f"}});
  EXPECT_TRUE((*a_->type_catalog_docs(kFunctions))->empty());
  next_generation();
  EXPECT_EQ((*a_->type_catalog_docs(kFunctions))->size(), 1u);
}

TEST_F(CatalogCacheTest, UncommittedTypesOverlayTheSessionsListing) {
  put(kEnumsCollection, {{"_id", "old"}, {"enum", "old"}});
  auto open = begin(a_);
  a_->note_uncommitted_type(kEnumsCollection, "mood",
                            morvalen_core::encode_document({{"_id", "mood"}, {"enum", "mood"}}));
  a_->note_uncommitted_type(kEnumsCollection, "old", std::nullopt);
  a_->note_uncommitted_type(kRangesCollection, "old", std::nullopt);  // another collection
  auto names = [](PgHandler& s) {
    std::vector<std::string> out;
    auto docs = s.type_catalog_docs(kEnumsCollection);
    EXPECT_TRUE(docs);
    if (docs)
      for (const auto& [name, oid, labels] : enums(**docs)) out.push_back(name);
    return out;
  };
  EXPECT_EQ(names(*a_), std::vector<std::string>{"mood"});
  EXPECT_EQ(names(*b_), std::vector<std::string>{"old"});
  end(open, false);
  EXPECT_EQ(names(*a_), std::vector<std::string>{"old"});
}

TEST_F(CatalogCacheTest, EnsureCollectionChecksEachNameOnce) {
  ASSERT_TRUE(a_->ensure_collection("x"));
  EXPECT_EQ(store_->collection_exists(kCatalogDb, "x"), true);
  ASSERT_TRUE(store_->drop_collection(kCatalogDb, "x"));
  ASSERT_TRUE(a_->ensure_collection("x"));  // known: no store call
  EXPECT_EQ(store_->collection_exists(kCatalogDb, "x"), false);
  ASSERT_TRUE(b_->ensure_collection("x"));  // another session checks again
  EXPECT_EQ(store_->collection_exists(kCatalogDb, "x"), true);
}

TEST_F(CatalogCacheTest, OpeningATransactionMakesTheReservedCollections) {
  for (auto coll : kReservedCatalogCollections)
    EXPECT_EQ(store_->collection_exists(kCatalogDb, coll), false) << coll;
  auto txn = a_->open_transaction_handle();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(store_->rollback_user_transaction(*txn));
  // Made outside the transaction: its rollback keeps them.
  for (auto coll : kReservedCatalogCollections)
    EXPECT_EQ(store_->collection_exists(kCatalogDb, coll), true) << coll;
}

TEST_F(CatalogCacheTest, CascadeNotice) {
  auto notices = [&] {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& m : a_->take_notices()) {
      const auto& n = std::get<msg::response::NoticeResponse>(m.kind);
      std::string message;
      std::optional<std::string> detail;
      for (const auto& [type, text] : n.fields) {
        if (type == 'M') message = text;
        if (type == 'D') detail = text;
        if (type == 'C') {
          EXPECT_EQ(text, "00000");
        }
      }
      out.emplace_back(message, detail);
    }
    return out;
  };
  a_->cascade_notice({"function f(integer)"});
  EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::optional<std::string>>>{
                           {"drop cascades to function f(integer)", std::nullopt}}));
  a_->cascade_notice({"type a", "type b", "function g()"});
  EXPECT_EQ(
      notices(),
      (std::vector<std::pair<std::string, std::optional<std::string>>>{
          {"drop cascades to 3 other objects",
           "drop cascades to type a\ndrop cascades to type b\ndrop cascades to function g()"}}));
}

}  // namespace
}  // namespace morvalen_pgserver
