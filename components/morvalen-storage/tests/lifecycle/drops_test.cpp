/*
 * Checks that a drop leaves no row of its collection behind, and that a drop cut short is
 * completed later. The drop commits the removal of the catalog row together with its oplog entry,
 * then purges the data in batches; a tombstone marks the namespace until the purge ends. The tests
 * compare row counts per namespace, the oplog tail and the tombstone count. Some stop the store at
 * a named probe step or write the tombstone by hand, then check that the next open, or the next
 * use of the name, finishes the purge before new data can mix with old.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "drops_fixture.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonDocument;

const NsRows kGone{};

// A collection with a unique index, so every data table holds rows.
void seed_indexed(Storage& store, std::string_view db, std::string_view coll, int32_t n,
                  const BsonDocument& options = {}) {
  // An ASSERT in a void helper returns from the helper only, so a failed seed is reported but the
  // calling test goes on.
  ASSERT_TRUE(register_collection(store, db, coll, options, {{"a_1", "{a: 1}|{unique: true}"}}));
  auto r = seed_docs(store, db, coll, 0, n);
  ASSERT_TRUE(r) << r.error().debug();
}

// Expected counts for n documents under one unique index. The first field is 1 for a registered
// collection even when it is empty, the third to sixth grow with the documents, and the last is 1
// for the index. Without an index the last three stay 0, as in {1, 0, 2, 2, 0, 0, 0} for two
// documents.
NsRows live_rows(size_t n) { return NsRows{1, 0, n, n, n, n, 1}; }

class CollectionDropTest : public DropsTest {};

TEST_F(CollectionDropTest, MissingCollectionIsFalseAndWritesNothing) {
  const int64_t before = tail();
  auto dropped = store().drop_collection("test", "nope");
  ASSERT_TRUE(dropped) << dropped.error().debug();
  EXPECT_FALSE(*dropped);
  EXPECT_EQ(tail(), before);
  EXPECT_EQ(tombstone_count(store()), 0u);
}

TEST_F(CollectionDropTest, DropRemovesEveryRowAndLogsOneEntry) {
  const Uuid uuid = new_collection_uuid();
  seed_indexed(store(), "test", "a", 5, BsonDocument{{"uuid", uuid_binary(uuid)}});
  // Neighbours whose keys sort right after the dropped namespace's.
  seed_indexed(store(), "test", "ab", 3);
  seed_indexed(store(), "testx", "a", 2);
  ASSERT_EQ(ns_rows(store(), "test", "a"), live_rows(5));
  // Read after the seeding and just before the call, because one drop must move this counter by
  // exactly two.
  const uint64_t epoch = store().ddl_epoch().load();
  const int64_t before = tail();

  auto dropped = store().drop_collection("test", "a");
  ASSERT_TRUE(dropped) << dropped.error().debug();
  EXPECT_TRUE(*dropped);
  EXPECT_EQ(ns_rows(store(), "test", "a"), kGone);
  // These two share a prefix with test.a, one in the collection name and one in the database name.
  // A purge that compared prefixes instead of whole names would take their rows as well.
  EXPECT_EQ(ns_rows(store(), "test", "ab"), live_rows(3));
  EXPECT_EQ(ns_rows(store(), "testx", "a"), live_rows(2));
  EXPECT_EQ(store().ddl_epoch().load(), epoch + 2);

  const auto logged = entries_after(store(), before);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], (BsonDocument{{"op", "c"},
                                     {"ns", "test.$cmd"},
                                     {"ui", uuid_binary(uuid)},
                                     {"o", BsonDocument{{"drop", "a"}}}}));

  auto again = store().drop_collection("test", "a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(CollectionDropTest, DropWithoutStoredUuidLogsAMintedOne) {
  seed_indexed(store(), "test", "a", 1);
  const int64_t before = tail();
  ASSERT_TRUE(store().drop_collection("test", "a"));
  const auto logged = entries_after(store(), before);
  ASSERT_EQ(logged.size(), 1u);
  const auto* ui = logged[0].get("ui");
  ASSERT_NE(ui, nullptr);
  const auto* bin = ui->get_if<morvalen_core::BsonBinary>();
  ASSERT_NE(bin, nullptr);
  // Subtype 4 is the BSON subtype for a UUID, which is 16 bytes long. The value is minted during
  // the drop, so only its form can be checked.
  EXPECT_EQ(bin->subtype, 4);
  EXPECT_EQ(bin->bytes.size(), 16u);
}

TEST_F(CollectionDropTest, OplogOffDropsTheSameAndLogsNothing) {
  seed_indexed(store(), "test", "a", 3);
  store().set_oplog_enabled(false);
  const int64_t before = tail();
  auto dropped = store().drop_collection("test", "a");
  ASSERT_TRUE(dropped && *dropped);
  EXPECT_EQ(ns_rows(store(), "test", "a"), kGone);
  EXPECT_EQ(tail(), before);
}

TEST_F(CollectionDropTest, PurgeRunsInBoundedBatches) {
  // 4000 documents: a full batch, then an empty one proves the phase done.
  seed_indexed(store(), "test", "a", 4000);
  // Counts the probe calls per step name. The whole map is compared, so a step that is new,
  // missing or run once more fails the test.
  std::map<std::string, int> batches;
  store().set_drop_probe([&](std::string_view step) { ++batches[std::string(step)]; });
  auto dropped = store().drop_collection("test", "a");
  ASSERT_TRUE(dropped && *dropped);
  EXPECT_EQ(batches, (std::map<std::string, int>{{"drop", 1},
                                                 {"drop_collection purge(uniq)", 2},
                                                 {"drop_collection purge(docs)", 2},
                                                 {"drop_collection purge(idx)", 2},
                                                 {"drop_collection purge(nat)", 2},
                                                 {"drop_collection purge(final)", 1}}));
  EXPECT_EQ(ns_rows(store(), "test", "a"), kGone);
}

TEST_F(CollectionDropTest, PurgeClearsTheNaturalTableOfOlderStores) {
  seed_indexed(store(), "test", "a", 2);
  {
    auto s = store().conn().open_session();
    ASSERT_TRUE(s);
    // The test creates this table itself, keyed by two strings and a 64-bit record id. Two rows
    // belong to test.a and one to test.ab, which must outlive the drop.
    ASSERT_TRUE(s->create(kNaturalTable, "key_format=SSq,value_format=u"));
    auto c = s->open_cursor(kNaturalTable);
    ASSERT_TRUE(c);
    for (auto [coll, rid] : {std::pair{"a", 1}, {"a", 2}, {"ab", 1}}) {
      c->set_key_ssq("test", coll, rid);
      c->set_value_u("");
      ASSERT_TRUE(c->insert());
    }
  }
  ASSERT_TRUE(store().drop_collection("test", "a"));
  auto s = store().conn().open_session();
  auto ssq = [](morvalen_wt::Cursor& c) { return *c.get_key_ssq(); };
  EXPECT_EQ(count_rows(*s, kNaturalTable, "test", "a", ssq), 0u);
  EXPECT_EQ(count_rows(*s, kNaturalTable, "test", "ab", ssq), 1u);
}

TEST_F(CollectionDropTest, TombstoneWithoutDataIsRemovedByItsPurge) {
  {
    auto s = store().conn().open_session();
    // Only the marker is written, with no catalog row and no data. The purge has nothing to
    // delete, yet it must still clear the marker, or the next open would take up the drop again.
    ASSERT_TRUE(write_drop_tombstone(*s, "test", "ghost"));
  }
  ASSERT_TRUE(store().purge_dropped_collection("test", "ghost"));
  EXPECT_EQ(tombstone_count(store()), 0u);
}

TEST_F(CollectionDropTest, InsideAUserTransactionTheOutcomeDecides) {
  seed_indexed(store(), "test", "a", 3);
  // Rollback comes first because it leaves test.a in place for the second pass; after a commit
  // there would be nothing to drop.
  for (bool commit : {false, true}) {
    auto txn = store().begin_user_transaction();
    ASSERT_TRUE(txn);
    const int64_t before = tail();
    auto dropped =
        store().with_user_transaction(*txn, [&] { return store().drop_collection("test", "a"); });
    ASSERT_TRUE(dropped) << dropped.error().debug();
    EXPECT_TRUE(*dropped);
    // Nothing of the drop shows outside the transaction before it ends.
    EXPECT_EQ(ns_rows(store(), "test", "a"), live_rows(3));
    if (commit) {
      ASSERT_TRUE(store().commit_user_transaction(*txn));
      EXPECT_EQ(ns_rows(store(), "test", "a"), kGone);
      const auto logged = entries_after(store(), before);
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(*logged[0].get("o"), morvalen_core::BsonValue(BsonDocument{{"drop", "a"}}));
    } else {
      ASSERT_TRUE(store().rollback_user_transaction(*txn));
      EXPECT_EQ(ns_rows(store(), "test", "a"), live_rows(3));
    }
    EXPECT_EQ(tombstone_count(store()), 0u);
  }
}

TEST_F(CollectionDropTest, ConcurrentDropsOfOneCollectionDropItOnce) {
  seed_indexed(store(), "test", "a", 50);
  // The threads only count, and the checks run after both have joined. The loser must get a plain
  // false: a write conflict that reached the caller would raise failures.
  std::atomic<int> trues{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto r = store().drop_collection("test", "a");
      if (!r) {
        ++failures;
      } else if (*r) {
        ++trues;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(trues.load(), 1);
  EXPECT_EQ(ns_rows(store(), "test", "a"), kGone);
}

// ---- Crashes during the purge ----------------------------------------

struct KillPoint {
  const char* step;
  // Counts from 1, so 1 means the first time the step is reached.
  int nth;
  int32_t docs;  // above one batch to stop a phase half way
};

class DropCrashTest : public DurableTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(DropCrashTest, NextOpenFinishesThePurge) {
  const KillPoint kill = GetParam();
  seed_indexed(store(), "test", "a", kill.docs);
  seed_indexed(store(), "test", "ab", 2);
  const int64_t before = tail();
  // The result is discarded because the process is stopped inside the call. The checks below use
  // store() without calling reopen(), as crash_at leaves it open again.
  crash_at(kill.step, kill.nth, [](Storage& s) { (void)s.drop_collection("test", "a"); });
  EXPECT_EQ(ns_rows(store(), "test", "a"), kGone);
  EXPECT_EQ(ns_rows(store(), "test", "ab"), live_rows(2));
  EXPECT_EQ(tombstone_count(store()), 0u);
  auto exists = store().collection_exists("test", "a");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  // The drop committed with its entry; the open added none.
  EXPECT_EQ(entries_after(store(), before).size(), 1u);
}

// The first point stops with the purge still to do, the second with documents left over, since
// 4100 exceed one batch of 4000, and the third in another phase of a small purge.
INSTANTIATE_TEST_SUITE_P(Steps, DropCrashTest,
                         ::testing::Values(KillPoint{"drop", 1, 10},
                                           KillPoint{"drop_collection purge(docs)", 1, 4100},
                                           KillPoint{"drop_collection purge(nat)", 1, 10}));

TEST_F(DurableTest, RecoveryReportsEachTombstoneInKeyOrder) {
  ASSERT_TRUE(register_collection(store(), "b", "x"));
  ASSERT_TRUE(seed_docs(store(), "b", "x", 0, 3));
  ASSERT_TRUE(register_collection(store(), "a", "y"));
  ASSERT_TRUE(seed_docs(store(), "a", "y", 0, 3));
  {
    // What a drop leaves when its purge never ran.
    auto s = store().conn().open_session();
    // Written in the order b, a, while the messages are expected as a, b: the report follows key
    // order, not the order of the drops.
    for (auto [db, coll] : {std::pair{"b", "x"}, {"a", "y"}}) {
      ASSERT_TRUE(remove_catalog_row(*s, db, coll));
      ASSERT_TRUE(write_drop_tombstone(*s, db, coll));
    }
  }
  // Closed before the capture starts, so the captured text comes from the open alone.
  store_.reset();
  ::testing::internal::CaptureStderr();
  reopen();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "morvalen-storage: finishing interrupted drop of a.y (crash-left tombstone)\n"
            "morvalen-storage: finishing interrupted drop of b.x (crash-left tombstone)\n");
  EXPECT_EQ(ns_rows(store(), "a", "y"), kGone);
  EXPECT_EQ(ns_rows(store(), "b", "x"), kGone);

  // Nothing left: the next open is silent.
  store_.reset();
  ::testing::internal::CaptureStderr();
  reopen();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- A name re-created while its old purge is still due ----------------

// Leaves test.a dropped with its purge failed: no catalog row, a
// tombstone and all of its old data.
void leave_failed_purge(Storage& store) {
  // The documents get _id 0 to 4 and the index a_1. Both stay behind, because the next two writes
  // touch just the catalog and the tombstone.
  seed_indexed(store, "test", "a", 5);
  auto s = store.conn().open_session();
  ASSERT_TRUE(remove_catalog_row(*s, "test", "a"));
  ASSERT_TRUE(write_drop_tombstone(*s, "test", "a"));
}

TEST_F(DurableTest, CreateFinishesTheOldPurgeAndSurvivesACrash) {
  leave_failed_purge(store());
  crash_at("created", 1, [](Storage& s) {
    auto created = s.create_collection("test", "a");
    // _exit ends the process at once, with a separate status for each failed stage, so a setup
    // failure can be told from the intended kill.
    if (!created || !*created) _exit(4);
    if (!register_collection(s, "test", "a") || !seed_docs(s, "test", "a", 100, 2, "new")) _exit(5);
    // The kill comes after the new documents are stored. Had create_collection left the tombstone
    // in place, the next open would finish the old drop and delete them too.
    s.run_drop_probe("created");
  });
  // The open found no tombstone: the new documents stay, the old are gone,
  // and the old index did not pass to the new collection.
  EXPECT_EQ(ids_in(store(), "test", "a"), (std::vector<int32_t>{100, 101}));
  EXPECT_EQ(ns_rows(store(), "test", "a"), (NsRows{1, 0, 2, 2, 0, 0, 0}));
}

TEST_F(DropsTest, ImplicitRegistrationFencesTheOldData) {
  // Registering without the create command: setting options, or a first
  // insert, whose unique index must not be the old collection's.
  leave_failed_purge(store());
  ASSERT_TRUE(store().set_collection_options("test", "a", BsonDocument{{"capped", false}}));
  EXPECT_EQ(ns_rows(store(), "test", "a"), (NsRows{1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tombstone_count(store()), 0u);

  // The options call registered test.a, so it is dropped before the same leftovers are set up
  // again.
  ASSERT_TRUE(store().drop_collection("test", "a"));
  leave_failed_purge(store());
  // One of the old documents also had _id 3, so the insert would collide with it if the old data
  // were still there.
  auto inserted = store().insert(
      "test", "a", {morvalen_core::encode_document(BsonDocument{{"_id", 3}, {"a", 7}})}, true);
  ASSERT_TRUE(inserted) << inserted.error().debug();
  EXPECT_EQ(ids_in(store(), "test", "a"), (std::vector<int32_t>{3}));
  EXPECT_EQ(ns_rows(store(), "test", "a"), (NsRows{1, 0, 1, 1, 0, 0, 0}));
}

TEST_F(DropsTest, AsynchronousOplogLogsTheDropAfterItsCommit) {
  store_.reset();
  options_.oplog_async = true;
  reopen();
  seed_indexed(store(), "test", "a", 3);
  const int64_t before = tail();
  auto dropped = store().drop_collection("test", "a");
  ASSERT_TRUE(dropped && *dropped);
  // The entry is written apart from the drop's commit, so it must be flushed before the oplog is
  // read.
  ASSERT_TRUE(store().flush_oplog());
  const auto logged = entries_after(store(), before);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].get("o"), morvalen_core::BsonValue(BsonDocument{{"drop", "a"}}));
  EXPECT_EQ(ns_rows(store(), "test", "a"), kGone);
}

}  // namespace
}  // namespace morvalen_storage::testing
