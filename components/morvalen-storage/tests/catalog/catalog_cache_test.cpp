#include "morvalen_storage/catalog_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/tables.h"
#include "../writes/writes_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using testing::doc;

class CatalogCacheTest : public testing::WritesTest {
 protected:
  // The index names a request outside any transaction sees (and caches).
  std::vector<std::string> index_names(std::string_view coll) {
    auto op = store().own_session();
    EXPECT_TRUE(op);
    auto descs = index_descs(op->get(), db_, coll);
    EXPECT_TRUE(descs) << descs.error().debug();
    std::vector<std::string> names;
    for (const IndexDesc& d : *descs) names.push_back(d.name);
    return names;
  }

  BsonDocument options(std::string_view coll) {
    auto o = store().get_collection_options(db_, coll);
    EXPECT_TRUE(o) << o.error().debug();
    return o ? *o : BsonDocument{};
  }

  // The same read, done by another thread (another connection's request).
  std::vector<std::string> index_names_elsewhere(std::string_view coll) {
    std::vector<std::string> names;
    std::thread([&] { names = index_names(coll); }).join();
    return names;
  }

  using Names = std::vector<std::string>;
};

// Every kind of catalog change is seen by the very next request, although
// the entry it replaces was read (and cached) just before.
TEST_F(CatalogCacheTest, DdlIsSeenByTheNextRequest) {
  ins_ok("c", {"{_id: 1, a: 1}"});
  EXPECT_EQ(index_names("c"), Names{});

  // An index made by another connection is kept up by the next write.
  std::thread([&] {
    ASSERT_TRUE(store().create_index(db_, "c", "a_1", doc("{a: 1}"), doc("{unique: true}")));
  }).join();
  EXPECT_EQ(index_names("c"), Names{"a_1"});
  auto dup = ins("c", {"{_id: 2, a: 1}"});
  ASSERT_TRUE(dup) << dup.error().debug();
  EXPECT_EQ(dup->first, 0u);

  // collMod: the new validator is in the options at once.
  EXPECT_FALSE(options("c").contains("validator"));
  ASSERT_TRUE(store().coll_mod(db_, "c", doc("{validator: {a: {$gt: 0}}}")));
  EXPECT_TRUE(options("c").contains("validator"));

  // Dropped and made again under the same name: a new UUID, no index.
  const auto old_uuid = stored_uuid(options("c"));
  ASSERT_TRUE(store().drop_collection(db_, "c"));
  ASSERT_TRUE(store().create_collection_with_options(db_, "c", doc("{capped: true, size: 4096}")));
  const BsonDocument fresh = options("c");
  EXPECT_TRUE(fresh.contains("capped"));
  EXPECT_FALSE(fresh.contains("validator"));
  EXPECT_NE(stored_uuid(fresh), old_uuid);
  EXPECT_EQ(index_names("c"), Names{});
  ins_ok("c", {"{_id: 2, a: 1}"});

  // Dropping the index and renaming the collection.
  ASSERT_TRUE(store().create_index(db_, "c", "a_1", doc("{a: 1}"), {}));
  EXPECT_EQ(index_names("c"), Names{"a_1"});
  ASSERT_TRUE(store().drop_index(db_, "c", "a_1"));
  EXPECT_EQ(index_names("c"), Names{});
  ASSERT_TRUE(store().create_index(db_, "c", "b_1", doc("{b: 1}"), {}));
  EXPECT_EQ(index_names("d"), Names{});
  auto renamed = store().rename_collection(db_, "c", db_, "d", false);
  ASSERT_TRUE(renamed) << renamed.error().debug();
  EXPECT_EQ(index_names("d"), Names{"b_1"});
  EXPECT_TRUE(options("d").contains("capped"));
  EXPECT_TRUE(options("c").empty());
}

// Catalog changes of a user transaction stay its own until it commits, and
// are forgotten when it rolls back, whatever other requests cached meanwhile.
TEST_F(CatalogCacheTest, UserTransactionDdlIsSeenOnlyAfterCommit) {
  ins_ok("t", {"{_id: 1, a: 1}"});
  for (const bool commit : {false, true}) {
    EXPECT_EQ(index_names("t"), Names{});
    auto txn = store().begin_user_transaction();
    ASSERT_TRUE(txn);
    auto inside = store().with_user_transaction(*txn, [&]() -> std::expected<Names, StorageError> {
      auto made = store().create_index(db_, "t", "a_1", doc("{a: 1}"), {});
      if (!made) return std::unexpected(made.error());
      auto op = store().op_session();
      if (!op) return std::unexpected(op.error());
      auto descs = index_descs(op->get(), db_, "t");
      if (!descs) return std::unexpected(descs.error());
      Names names;
      for (const IndexDesc& d : *descs) names.push_back(d.name);
      return names;
    });
    ASSERT_TRUE(inside) << inside.error().debug();
    EXPECT_EQ(*inside, Names{"a_1"});
    // Other requests meanwhile read (and cache) the committed catalog.
    EXPECT_EQ(index_names_elsewhere("t"), Names{});
    EXPECT_EQ(index_names_elsewhere("t"), Names{});
    if (commit) {
      ASSERT_TRUE(store().commit_user_transaction(*txn));
      EXPECT_EQ(index_names_elsewhere("t"), Names{"a_1"});
    } else {
      ASSERT_TRUE(store().rollback_user_transaction(*txn));
      EXPECT_EQ(index_names_elsewhere("t"), Names{});
    }
  }
}

// Profile settings are cached per database and change at once.
// A user transaction reads the catalog as of its snapshot: the cache
// serves it only while no catalog change was counted since it began.
TEST_F(CatalogCacheTest, UserTransactionReadsTheCatalogOfItsSnapshot) {
  ins_ok("s", {"{_id: 1, a: 1}"});
  EXPECT_EQ(index_names("s"), Names{});
  auto names_in = [&](UserTransactionHandle& txn) {
    auto read = store().with_user_transaction(txn, [&]() -> std::expected<Names, StorageError> {
      auto op = store().op_session();
      if (!op) return std::unexpected(op.error());
      // A read of the engine, so that the snapshot is taken now even when
      // the cache answers.
      auto c = op->get().open_cursor(kCollectionsTable);
      if (!c || !c->next()) return std::unexpected(StorageError::internal("no catalog row"));
      auto descs = index_descs(op->get(), db_, "s");
      if (!descs) return std::unexpected(descs.error());
      Names names;
      for (const IndexDesc& d : *descs) names.push_back(d.name);
      return names;
    });
    EXPECT_TRUE(read) << read.error().debug();
    return read ? *read : Names{"?"};
  };
  auto before = store().begin_user_transaction();
  ASSERT_TRUE(before);
  EXPECT_EQ(names_in(*before), Names{});
  std::thread([&] { ASSERT_TRUE(store().create_index(db_, "s", "a_1", doc("{a: 1}"), {})); })
      .join();
  // Outside, the index is seen (and cached) at once; the transaction that
  // began before it keeps its snapshot's catalog, twice over.
  EXPECT_EQ(index_names("s"), Names{"a_1"});
  EXPECT_EQ(names_in(*before), Names{});
  EXPECT_EQ(names_in(*before), Names{});
  ASSERT_TRUE(store().commit_user_transaction(*before));
  // One that begins after it sees it, from the cache or not.
  auto after = store().begin_user_transaction();
  ASSERT_TRUE(after);
  EXPECT_EQ(names_in(*after), Names{"a_1"});
  EXPECT_EQ(names_in(*after), Names{"a_1"});
  ASSERT_TRUE(store().commit_user_transaction(*after));
}

TEST_F(CatalogCacheTest, ProfileSettingsChangeAtOnce) {
  for (int32_t level : {1, 2, 0}) {
    ASSERT_TRUE(store().set_profile(db_, level, 50, 1.0));
    auto read = store().get_profile(db_);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get("level")->as_int32(), level);
  }
}

// A reopened store never sees entries of the store it replaced.
// A thread that moves among more collections than it keeps at hand gets
// each one's own entry, in any order, and sees a change to any of them at
// its next read, also one made by another thread.
TEST_F(CatalogCacheTest, EntriesOfSeveralCollectionsStayApart) {
  const std::vector<std::string> colls = {"m0", "m1", "m2", "m3", "m4", "m5"};
  auto expected = [&](size_t i) { return Names{"k" + std::to_string(i)}; };
  for (size_t i = 0; i < colls.size(); ++i) {
    ASSERT_TRUE(store().create_index(db_, colls[i], "k" + std::to_string(i),
                                     doc("{k: 1}"), {}));
  }
  // Round and round, then back and forth, then each twice in a row.
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < colls.size(); ++i) EXPECT_EQ(index_names(colls[i]), expected(i));
  for (size_t i : {0u, 1u, 0u, 2u, 1u, 0u, 3u, 0u, 5u, 4u, 0u})
    EXPECT_EQ(index_names(colls[i]), expected(i)) << colls[i];
  for (size_t i = 0; i < colls.size(); ++i) {
    EXPECT_EQ(index_names(colls[i]), expected(i));
    EXPECT_EQ(index_names(colls[i]), expected(i));
  }

  // Changed here and elsewhere while this thread holds every entry.
  for (size_t i : {0u, 1u, 2u, 3u}) EXPECT_EQ(index_names(colls[i]), expected(i));
  ASSERT_TRUE(store().drop_index(db_, "m1", "k1"));
  EXPECT_EQ(index_names("m1"), Names{});
  std::thread([&] { ASSERT_TRUE(store().create_index(db_, "m2", "j", doc("{j: 1}"), {})); })
      .join();
  EXPECT_EQ(index_names("m2"), (Names{"j", "k2"}));
  EXPECT_EQ(index_names("m0"), expected(0));
  EXPECT_EQ(index_names("m3"), expected(3));
  EXPECT_EQ(index_names("m1"), Names{});
  EXPECT_EQ(index_names_elsewhere("m2"), (Names{"j", "k2"}));
}

TEST_F(CatalogCacheTest, ReopenedStoreStartsAfresh) {
  ASSERT_TRUE(store().create_index(db_, "r", "a_1", doc("{a: 1}"), {}));
  EXPECT_EQ(index_names("r"), Names{"a_1"});
  reopen(false);
  ASSERT_TRUE(store().drop_index(db_, "r", "a_1"));
  EXPECT_EQ(index_names("r"), Names{});
}

}  // namespace
}  // namespace morvalen_storage
