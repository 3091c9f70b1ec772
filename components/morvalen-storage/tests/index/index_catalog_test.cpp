/*
 * Checks how index rows are read back as key specs, options and descriptions, and how a store
 * lists, edits, marks and measures the indexes they define. The first group plants rows and calls
 * the reading functions on the same session, down to rows whose contents are odd or undecodable.
 * The second group opens a whole store, plants rows through a separate session on its connection,
 * and asks the store for the result, so both sides must agree on one catalog. Several expected
 * lists also fix the order of the rows, which is that of their names.
 */
#include "morvalen_storage/index_catalog.h"

#include <gtest/gtest.h>

#include "index_fixture.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/multikey.h"
#include "../storage_support.h"
#include "../store_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::doc;
using testing::put_collection;
using testing::put_index_row;

class IndexCatalogTest : public testing::StoreTest {};

std::vector<std::string> names(const std::vector<IndexRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

TEST_F(IndexCatalogTest, RowsOfOneCollectionOnly) {
  // The rows go in as b before a to show that the result is sorted by name. The neighbours "c2"
  // and "dd" begin with the wanted names, so a lookup that compared prefixes would pull in x_1 or
  // z_1.
  put_index_row(s(), "d", "c", "b_1", "{b: 1}");
  put_index_row(s(), "d", "c", "a_1", "{a: 1}");
  put_index_row(s(), "d", "c2", "x_1", "{x: 1}");
  put_index_row(s(), "d", "", "y_1", "{y: 1}");
  put_index_row(s(), "dd", "c", "z_1", "{z: 1}");
  auto rows = iter_indexes(s(), "d", "c");
  ASSERT_TRUE(rows);
  EXPECT_EQ(names(*rows), (std::vector<std::string>{"a_1", "b_1"}));
  EXPECT_EQ(rows->front().key, doc("{a: 1}"));
  EXPECT_EQ(rows->front().options, doc("{entryFormat: 3}"));
  // An empty collection name is a key like any other: it finds y_1 alone and does not act as a
  // wildcard for the whole database.
  EXPECT_EQ(names(*iter_indexes(s(), "d", "")), std::vector<std::string>{"y_1"});
  EXPECT_TRUE(iter_indexes(s(), "d", "nope")->empty());
  EXPECT_TRUE(iter_indexes(s(), "zz", "c")->empty());

  // The raw form pairs an index name with its still encoded row, so the caller has to decode the
  // second part before it can reach "key".
  auto raw = collect_idx_rows(s(), "d", "c");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 2u);
  EXPECT_EQ((*raw)[1].first, "b_1");
  EXPECT_EQ(decode_doc((*raw)[1].second)->get("key")->as_document(), doc("{b: 1}"));

  EXPECT_EQ(*key_spec_for(s(), "d", "c", "b_1"), doc("{b: 1}"));
  // The lookup succeeds but holds no spec: "b" is only the start of "b_1", and names must match in
  // full.
  EXPECT_EQ(*key_spec_for(s(), "d", "c", "b"), std::nullopt);
}

TEST_F(IndexCatalogTest, EmptyTableAndMalformedRows) {
  EXPECT_TRUE(index_descs(s(), "d", "c")->empty());
  // A row without "key" (and with a non-document "options") still lists.
  auto c = s().open_cursor(kIndexesTable);
  // The row is inserted through a bare cursor, so note_catalog_write has to follow by hand;
  // index_descs has already answered for this collection and would otherwise have no word of the
  // change.
  c->set_key_sss("d", "c", "odd");
  c->set_value_u(*encode_doc(doc("{options: 5}")));
  ASSERT_TRUE(c->insert());
  note_catalog_write(s());
  auto rows = iter_indexes(s(), "d", "c");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->front().key.empty());
  EXPECT_TRUE(rows->front().options.empty());
  // A value that is not BSON fails the read.
  c->set_key_sss("d", "c", "bad");
  c->set_value_u("xyz");
  ASSERT_TRUE(c->insert());
  // One undecodable row fails the whole call, although the row "odd" beside it can still be read.
  // The raw collection below does not decode values and so returns both.
  auto bad = index_descs(s(), "d", "c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StorageError::Bson>());
  EXPECT_EQ(collect_idx_rows(s(), "d", "c")->size(), 2u);
}

TEST_F(IndexCatalogTest, Descriptions) {
  // Only real booleans count here: unique: 1 and sparse: 'true' both read as false. Uniqueness is
  // still enforced, because prepareUnique alone is enough for enforces_unique.
  put_index_row(s(), "d", "c", "i1", "{a: 1}", "{unique: 1, sparse: 'true', prepareUnique: true}");
  // An empty filter expression restricts nothing and is described as no partial filter at all.
  put_index_row(s(), "d", "c", "i2", "{a: 1}", "{unique: true, partialFilterExpression: {}}");
  put_index_row(s(), "d", "c", "i3", "{a: 1}", "{partialFilterExpression: {b: {$gt: 1}}}");
  put_index_row(s(), "d", "c", "i4", "{loc: '2dsphere', a: 1}");
  // With two 2dsphere fields the first in key order wins, so loc is reported and x is not. The
  // field need not lead the key.
  put_index_row(s(), "d", "c", "i5", "{a: 1, loc: '2dsphere', x: '2dsphere'}");
  // Each option is judged by itself: bits 40 is cut to 32, min 0 is kept, and the non-numeric max
  // falls back to 180.
  put_index_row(s(), "d", "c", "i6", "{p: '2d'}", "{bits: 40, min: 0, max: 'x'}");
  auto descs = index_descs(s(), "d", "c");
  ASSERT_TRUE(descs);
  ASSERT_EQ(descs->size(), 6u);
  // Rows come back in name order, so d[0] describes i1 and d[5] describes i6.
  const auto& d = *descs;
  EXPECT_FALSE(d[0].unique);
  EXPECT_FALSE(d[0].sparse);
  EXPECT_TRUE(d[0].prepare_unique);
  EXPECT_TRUE(d[0].enforces_unique());
  EXPECT_TRUE(d[1].unique);
  EXPECT_FALSE(d[1].partial_filter);
  ASSERT_TRUE(d[2].partial_filter);
  EXPECT_EQ(*d[2].partial_filter, doc("{b: {$gt: 1}}"));
  EXPECT_EQ(d[3].sphere_field, "loc");
  EXPECT_EQ(d[4].sphere_field, "loc");
  EXPECT_FALSE(d[4].geo_2d);
  ASSERT_TRUE(d[5].geo_2d);
  EXPECT_EQ(*d[5].geo_2d, (Geo2d{"p", 0, 180, 32}));
}

TEST(Geo2dOptions, Parse) {
  EXPECT_FALSE(parse_geo_2d(doc("{a: 1}"), doc("{}")));
  // Without options the range is -180 to 180 with 26 bits, and the 2d field is found behind an
  // ordinary one.
  EXPECT_EQ(*parse_geo_2d(doc("{a: 1, p: '2d'}"), doc("{}")), (Geo2d{"p", -180, 180, 26}));
  // Whole numbers below the range are raised to 1, so both 0 and -3 give 1.
  EXPECT_EQ(parse_geo_2d(doc("{p: '2d'}"), doc("{bits: 0}"))->bits, 1u);
  EXPECT_EQ(parse_geo_2d(doc("{p: '2d'}"), doc("{bits: -3L}"))->bits, 1u);
  // A double is not accepted for bits even when it is whole, so 12.0 leaves the default 26. The
  // bounds are more lenient and take a long as well as a double.
  EXPECT_EQ(parse_geo_2d(doc("{p: '2d'}"), doc("{bits: 12.0}"))->bits, 26u);
  EXPECT_EQ(*parse_geo_2d(doc("{p: '2d'}"), doc("{min: 5L, max: 2.5}")), (Geo2d{"p", 5, 2.5, 26}));
}

// Operations that run on the store's own sessions and locks.
class IndexStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(dir_.path(), testing::test_options());
    ASSERT_TRUE(store_);
    auto session = store_->conn().open_session();
    ASSERT_TRUE(session);
    session_.emplace(std::move(*session));
  }
  // The session was opened on the store's connection, so it has to be released before the store
  // is.
  void TearDown() override {
    session_.reset();
    store_.reset();
  }
  morvalen_wt::Session& s() { return *session_; }

  std::vector<std::string> listed_names(std::string_view coll) {
    auto list = store_->list_indexes("db", coll);
    EXPECT_TRUE(list) << list.error().debug();
    std::vector<std::string> out;
    for (const auto& d : *list) out.push_back(d.get("name")->as_string());
    return out;
  }

  // The function returns a value, so it cannot use the fatal ASSERT macros; a missing index is
  // recorded as a failure and yields an empty document.
  BsonDocument options_of(std::string_view index) {
    auto rows = iter_indexes(s(), "db", "coll");
    EXPECT_TRUE(rows);
    for (auto& row : *rows) {
      if (row.name == index) return row.options;
    }
    ADD_FAILURE() << "no index " << index;
    return {};
  }

  // Declared first and therefore destroyed last, so the directory outlives the store that keeps
  // its files there.
  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
  std::optional<morvalen_wt::Session> session_;
};

TEST_F(IndexStoreTest, ListIndexes) {
  // A collection that is not registered has no indexes, not even _id_.
  EXPECT_TRUE(store_->list_indexes("db", "coll")->empty());
  put_collection(s(), "db", "coll");
  EXPECT_EQ(listed_names("coll"), std::vector<std::string>{"_id_"});

  put_index_row(s(), "db", "coll", "a_1", "{a: 1}", "{entryFormat: 3, unique: true}");
  put_index_row(s(), "db", "coll", "B_1", "{B: 1}");
  // The order is by bytes, with "B" before "_" before "a", and _id_ is sorted in among the others
  // instead of being put first.
  EXPECT_EQ(listed_names("coll"), (std::vector<std::string>{"B_1", "_id_", "a_1"}));

  auto list = store_->list_indexes("db", "coll");
  EXPECT_EQ((*list)[1], doc("{v: 2, key: {_id: 1}, name: '_id_'}"));
  EXPECT_EQ((*list)[2], doc("{v: 2, key: {a: 1}, name: 'a_1', entryFormat: 3, unique: true}"));

  // An option named "name" replaces the name in place and sorts the list.
  put_index_row(s(), "db", "coll", "c_1", "{c: 1}", "{name: 'A', v: 1}");
  list = store_->list_indexes("db", "coll");
  EXPECT_EQ(listed_names("coll"), (std::vector<std::string>{"A", "B_1", "_id_", "a_1"}));
  EXPECT_EQ(list->front(), doc("{v: 1, key: {c: 1}, name: 'A'}"));
}

TEST_F(IndexStoreTest, SetIndexOptionsAndExpiry) {
  put_index_row(s(), "db", "coll", "a_1", "{a: 1}", "{entryFormat: 3}");
  // The outer result reports errors; the inner bool says whether the index row was found.
  ASSERT_TRUE(*store_->set_index_options("db", "coll", "a_1", doc("{hidden: true}")));
  EXPECT_EQ(options_of("a_1"), doc("{entryFormat: 3, hidden: true}"));
  // Setting an option again overwrites it where it stands, so hidden stays second, after
  // entryFormat.
  ASSERT_TRUE(*store_->set_index_options("db", "coll", "a_1", doc("{hidden: false}")));
  EXPECT_EQ(options_of("a_1").at(1).first, "hidden");
  EXPECT_EQ(options_of("a_1"), doc("{entryFormat: 3, hidden: false}"));
  // Nothing is refused: the store's own fields are stored as given.
  ASSERT_TRUE(*store_->set_index_options("db", "coll", "a_1", doc("{multikey: 1}")));
  EXPECT_EQ(*options_of("a_1").get("multikey"), BsonValue(int32_t{1}));
  // An empty change still answers true, because the answer is about the index existing and not
  // about anything having changed.
  ASSERT_TRUE(*store_->set_index_options("db", "coll", "a_1", BsonDocument{}));

  put_index_row(s(), "db", "coll", "t_1", "{t: 1}", "{expireAfterSeconds: 60, x: 1}");
  // The int32 60 becomes an int64 3600 in the same position, ahead of x. The expected document is
  // built in code to pin down that type.
  ASSERT_TRUE(*store_->set_index_expiry("db", "coll", "t_1", 3600));
  EXPECT_EQ(options_of("t_1"),
            BsonDocument({{"expireAfterSeconds", int64_t{3600}}, {"x", int32_t{1}}}));
  EXPECT_EQ(*key_spec_for(s(), "db", "coll", "t_1"), doc("{t: 1}"));

  for (const char* name : {"_id_", "nope"}) {
    EXPECT_FALSE(*store_->set_index_options("db", "coll", name, doc("{hidden: true}"))) << name;
    EXPECT_FALSE(*store_->set_index_expiry("db", "coll", name, 1)) << name;
  }
  EXPECT_FALSE(*store_->set_index_options("db", "other", "a_1", doc("{hidden: true}")));
}

TEST_F(IndexStoreTest, MultikeyMarking) {
  put_index_row(s(), "db", "coll", "a_1", "{a: 1}");
  put_index_row(s(), "db", "coll", "b_1", "{b: 1}");
  auto descs = *index_descs(s(), "db", "coll");
  // Opens a transaction and leaves it open, so each call must be followed by a commit or rollback
  // before the next one.
  auto mark = [&](const char* d) {
    EXPECT_TRUE(s().begin_transaction());
    auto r = maybe_mark_multikey(s(), "db", "coll", doc(d), descs);
    EXPECT_TRUE(r) << r.error().debug();
    return r;
  };
  mark("{a: 1, b: [1, 2]}");
  ASSERT_TRUE(s().rollback_transaction());
  // Rolled back with its write.
  EXPECT_FALSE(store_->index_is_multikey("db", "coll", "b_1"));

  mark("{a: [1, 2]}");
  ASSERT_TRUE(s().commit_transaction());
  EXPECT_TRUE(store_->index_is_multikey("db", "coll", "a_1"));
  EXPECT_FALSE(store_->index_is_multikey("db", "coll", "b_1"));
  EXPECT_EQ(options_of("a_1"), doc("{entryFormat: 3, multikey: true}"));

  // An index dropped since the descriptions were read is skipped.
  descs.push_back(testing::desc("gone_1", "{a: 1}"));
  // Both a_1, already marked, and gone_1, which has no row, match this array; neither may turn the
  // call into an error. A single element is enough to count as an array.
  mark("{a: [3]}");
  ASSERT_TRUE(s().commit_transaction());

  EXPECT_FALSE(store_->index_is_multikey("db", "coll", "_id_"));
  EXPECT_FALSE(store_->index_is_multikey("db", "coll", "nope"));
  EXPECT_FALSE(store_->index_is_multikey("db", "other", "a_1"));
}

TEST_F(IndexStoreTest, IndexSizes) {
  put_index_row(s(), "db", "coll", "a_1", "{a: 1}");
  put_index_row(s(), "db", "coll", "s_1", "{s: 1}", "{sparse: true}");
  // No document table has been created yet, and that gives an empty answer rather than an error.
  EXPECT_EQ(*store_->index_sizes("db", "coll"), BsonDocument{});

  const auto descs = *index_descs(s(), "db", "coll");
  auto table = doc_table_for("db", "coll");
  ASSERT_TRUE(s().create(table, data_table_cfg(kDocTableFormat, false)));
  auto docs = s().open_cursor(table);
  int64_t want_entries = 0;
  for (int64_t rid = 1; rid <= 3; ++rid) {
    // The third document holds a string where the others hold integers, so the expected size must
    // be summed key by key. None has a field s, which leaves the sparse index without entries.
    const BsonDocument d{{"_id", int32_t(rid)},
                         {"a", rid == 3 ? BsonValue("long text") : BsonValue(rid)}};
    const std::string key = *id_key(*d.get("_id"));
    docs->set_key_ssq("db", "coll", rid);
    docs->set_value_u(frame_doc_value(key, *encode_doc(d)));
    ASSERT_TRUE(docs->insert());
    ASSERT_TRUE(write_index_entries(s(), "db", "coll", d, descs, rid));
    // descs[0] is a_1, as rows sort by name, and a scalar value gives one key, so the front one is
    // the whole contribution of this document.
    want_entries += static_cast<int64_t>(packed_entry_keys(d, descs[0], rid)->front().size());
  }
  int64_t want_ids = 0;
  for (int32_t i = 1; i <= 3; ++i) want_ids += static_cast<int64_t>(id_key(BsonValue(i))->size());
  // _id_ first; the sparse index without entries is absent.
  EXPECT_EQ(*store_->index_sizes("db", "coll"),
            BsonDocument({{"_id_", want_ids}, {"a_1", want_entries}}));
}

}  // namespace
}  // namespace morvalen_storage
