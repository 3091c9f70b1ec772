// Index drop: what a drop removes (row, entries, claims), what it logs,
// and what it leaves alone.
#include "morvalen_storage/index_drop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_storage/catalog_cache.h"
#include "../reads/reads_fixture.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// The helpers that read tables take a fresh session on each call, so they report what is committed
// and not what an open transaction has changed.
class IndexDropTest : public ReadsTest {
 protected:
  void create(std::string_view coll, std::string_view name, std::string_view key,
              std::string_view options = "{}") {
    // Creation has to succeed and also report true. A failed ASSERT leaves only this helper, so
    // the calling test would carry on.
    auto r = store().create_index(db_, coll, name, doc(key), doc(options));
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_TRUE(*r);
  }

  std::vector<std::string> index_names(std::string_view coll) {
    auto s = fresh();
    auto rows = iter_indexes(s, db_, coll);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(row.name);
    return out;
  }

  // The "o" of every dropIndexes entry.
  std::vector<BsonDocument> drop_entries() {
    // Whole log entries are collected, not just their "o", because callers also check op, ns and
    // ui. Reading starts from 1 each time, so the numbers add up over a test.
    std::vector<BsonDocument> out;
    auto entries = store().read_oplog(1, 100000);
    EXPECT_TRUE(entries);
    for (const auto& [seq, bytes] : *entries) {
      auto e = *morvalen_core::decode_document(bytes);
      const BsonDocument& o = e.get("o")->as_document();
      if (o.get("dropIndexes") != nullptr) out.push_back(e);
    }
    return out;
  }

  // Names are compared in full, so counting "a" does not include entries of "a_1".
  size_t entries_of(std::string_view coll, std::string_view index) {
    auto s = fresh();
    size_t n = 0;
    for (const auto& e : stored_entries(s, db_, coll)) n += e.index == index ? 1 : 0;
    return n;
  }
  // Claims are counted across all collections, so a test that uses the same index name in two of
  // them sees the sum.
  size_t claims_of(std::string_view index) {
    auto s = fresh();
    size_t n = 0;
    for (const auto& c : stored_claims(s)) n += c.index == index ? 1 : 0;
    return n;
  }
};

TEST_F(IndexDropTest, IdIndexAndMissingNamesAreFalse) {
  create("c", "a_1", "{a: 1}");
  // The epoch tells a drop refused at the outset from one that started: _id_ leaves it alone,
  // while the unknown name moves it by 2 although nothing is removed.
  const uint64_t epoch = store().ddl_epoch().load();
  EXPECT_EQ(store().drop_index(db_, "c", "_id_"), false);
  EXPECT_EQ(store().ddl_epoch().load(), epoch);  // nothing began
  EXPECT_EQ(store().drop_index(db_, "c", "nope"), false);
  EXPECT_EQ(store().ddl_epoch().load(), epoch + 2);
  // A collection that does not exist gives false as well, not an error.
  EXPECT_EQ(store().drop_index(db_, "missing", "a_1"), false);
  EXPECT_TRUE(drop_entries().empty());
  EXPECT_EQ(index_names("c"), (std::vector<std::string>{"a_1"}));
}

TEST_F(IndexDropTest, DropRemovesRowEntriesClaimsAndLogs) {
  insert("c", "{_id: 1, a: 1}");
  insert("c", "{_id: 2, a: 2}");
  create("c", "a_1", "{a: -1}", "{unique: true}");
  // "a" is the beginning of "a_1", so removing too wide a range of keys would show up as missing
  // entries in this neighbour.
  create("c", "a", "{a: 1}");
  // The documents were there before the index, so the two entries and two claims come from
  // building it over existing data.
  ASSERT_EQ(entries_of("c", "a_1"), 2u);
  ASSERT_EQ(claims_of("a_1"), 2u);

  EXPECT_EQ(store().drop_index(db_, "c", "a_1"), true);
  EXPECT_EQ(index_names("c"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(entries_of("c", "a_1"), 0u);
  EXPECT_EQ(claims_of("a_1"), 0u);
  EXPECT_EQ(entries_of("c", "a"), 2u);  // a neighbour is untouched

  auto logged = drop_entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].get("op")->as_string(), "c");
  EXPECT_EQ(logged[0].get("ns")->as_string(), "test.$cmd");
  // The logged command carries the key with its direction, -1, which can no longer be read from
  // the catalog once the row is gone.
  EXPECT_EQ(*logged[0].get("o"), BsonValue(doc("{dropIndexes: 'c', index: 'a_1', key: {a: -1}}")));
  auto uuid = store().collection_uuid(db_, "c");
  EXPECT_EQ(logged[0].get("ui")->as_binary().bytes, std::string(uuid->begin(), uuid->end()));

  // Repeating the drop finds nothing, and an unsuccessful drop must not add a second log entry.
  EXPECT_EQ(store().drop_index(db_, "c", "a_1"), false);
  EXPECT_EQ(drop_entries().size(), 1u);
  // The name is free again, with nothing left over.
  create("c", "a_1", "{a: 1}", "{unique: true}");
  // One claim for each of the two documents; claims left by the dropped index would change the
  // number or stand in the way of the new build.
  EXPECT_EQ(claims_of("a_1"), 2u);
}

TEST_F(IndexDropTest, DropAllIndexes) {
  {
    auto s = fresh();
    ensure_collection(s, "c");
  }
  // The collection exists but has no droppable index, so the count is 0 and nothing is logged.
  EXPECT_EQ(store().drop_all_indexes(db_, "c"), 0u);
  EXPECT_TRUE(drop_entries().empty());

  insert("c", "{_id: 1, a: 1, b: 1}");
  create("c", "u", "{a: 1}", "{unique: true}");
  create("c", "b_1", "{b: 1}");
  create("c", "a_b", "{a: 1, b: 1}");
  EXPECT_EQ(store().drop_all_indexes(db_, "c"), 3u);
  EXPECT_TRUE(index_names("c").empty());
  auto s = fresh();
  EXPECT_TRUE(stored_entries(s, db_, "c").empty());
  EXPECT_TRUE(stored_claims(s).empty());
  auto logged = drop_entries();
  // Dropping all writes one entry per index instead of a single combined one. They follow name
  // order, a_b, b_1, u, although the indexes were created in the reverse order.
  ASSERT_EQ(logged.size(), 3u);
  std::vector<std::string> names;
  for (const auto& e : logged) {
    names.push_back(e.get("o")->as_document().get("index")->as_string());
    EXPECT_EQ(e.get("ui")->as_binary(), logged[0].get("ui")->as_binary());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a_b", "b_1", "u"}));
  // A unique index of the same name starts with no claims of the old one.
  create("c", "u", "{a: 1}", "{unique: true}");
  EXPECT_EQ(claims_of("u"), 1u);
}

TEST_F(IndexDropTest, OtherCollectionsKeepTheirIndex) {
  insert("c", "{_id: 1, a: 1}");
  insert("c2", "{_id: 1, a: 1}");
  create("c", "a_1", "{a: 1}", "{unique: true}");
  create("c2", "a_1", "{a: 1}", "{unique: true}");
  EXPECT_EQ(store().drop_index(db_, "c", "a_1"), true);
  EXPECT_EQ(index_names("c2"), (std::vector<std::string>{"a_1"}));
  EXPECT_EQ(entries_of("c2", "a_1"), 1u);
  // There were two claims under this name, one per collection; the one left belongs to c2.
  EXPECT_EQ(claims_of("a_1"), 1u);
}

TEST_F(IndexDropTest, DisabledOplogStillDrops) {
  insert("c", "{_id: 1, a: 1}");
  create("c", "a_1", "{a: 1}", "{unique: true}");
  create("c", "b_1", "{b: 1}");
  store().set_oplog_enabled(false);
  EXPECT_EQ(store().drop_index(db_, "c", "a_1"), true);
  EXPECT_EQ(store().drop_all_indexes(db_, "c"), 1u);
  // Logging is switched on again before the log is read, which shows that the skipped drops are
  // not written afterwards either.
  store().set_oplog_enabled(true);
  EXPECT_TRUE(drop_entries().empty());
  auto s = fresh();
  EXPECT_TRUE(stored_entries(s, db_, "c").empty());
  EXPECT_TRUE(stored_claims(s).empty());
}

TEST_F(IndexDropTest, UndecodableRowIsDroppedWithEmptyKey) {
  {
    auto s = fresh();
    ensure_collection(s, "c");
  }
  {
    auto s = fresh();
    auto c = s.open_cursor(kIndexesTable);
    ASSERT_TRUE(c);
    // Plants a row whose value cannot be decoded. It still has to be removable by name, as
    // otherwise nothing could clear it from the catalog; only its key is unknown, so an empty one
    // is logged.
    c->set_key_sss(db_, "c", "bad");
    c->set_value_u("not bson");
    ASSERT_TRUE(c->insert());
    note_catalog_write(s);
  }
  EXPECT_EQ(store().drop_index(db_, "c", "bad"), true);
  auto logged = drop_entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].get("o"), BsonValue(doc("{dropIndexes: 'c', index: 'bad', key: {}}")));
}

TEST_F(IndexDropTest, RollbackOfUserTransactionRestoresTheIndex) {
  insert("c", "{_id: 1, a: 1}");
  create("c", "a_1", "{a: 1}", "{unique: true}");
  auto txn = store().begin_user_transaction();
  ASSERT_TRUE(txn);
  // The drop runs inside the user's transaction, and its own result is passed through the wrapper.
  auto dropped =
      store().with_user_transaction(*txn, [&] { return store().drop_index(db_, "c", "a_1"); });
  ASSERT_EQ(dropped, true);
  EXPECT_EQ(index_names("c"), (std::vector<std::string>{"a_1"}));  // not yet committed
  ASSERT_TRUE(store().rollback_user_transaction(*txn));
  EXPECT_EQ(index_names("c"), (std::vector<std::string>{"a_1"}));
  EXPECT_EQ(entries_of("c", "a_1"), 1u);
  // Row, entry and claim have to return together: an index back without its claim would no longer
  // guard uniqueness for that document.
  EXPECT_EQ(claims_of("a_1"), 1u);
}

TEST_F(IndexDropTest, PurgeUniqueClaimsOfOneIndexOrAll) {
  insert("c", "{_id: 1, a: 1, b: 1}");
  insert("c2", "{_id: 1, a: 1}");
  create("c", "a", "{a: 1}", "{unique: true}");
  create("c", "a_1", "{a: 1}", "{unique: true}");
  create("c", "b", "{b: 1}", "{unique: true}");
  create("c2", "a", "{a: 1}", "{unique: true}");
  auto op = store().op_session();
  ASSERT_TRUE(op);
  auto r = store().with_statement_txn(*op, [&](morvalen_wt::Session& s) {
    // The purge works on the session of the statement transaction it is given. Naming "a" takes
    // the claims from 2 to 1, leaving c2 and the longer name a_1 untouched.
    return Storage::purge_unique_claims(s, db_, "c", std::string_view("a"));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(claims_of("a"), 1u);  // c2's
  EXPECT_EQ(claims_of("a_1"), 1u);
  EXPECT_EQ(claims_of("b"), 1u);
  auto op2 = store().op_session();
  r = store().with_statement_txn(*op2, [&](morvalen_wt::Session& s) {
    // Without a name the purge covers all indexes of the collection, but still only that
    // collection, so the claim in c2 survives.
    return Storage::purge_unique_claims(s, db_, "c", std::nullopt);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(claims_of("a_1") + claims_of("b"), 0u);
  EXPECT_EQ(claims_of("a"), 1u);
}

}  // namespace
}  // namespace morvalen_storage::testing
