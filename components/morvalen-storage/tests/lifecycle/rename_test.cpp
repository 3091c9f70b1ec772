/*
 * Checks that a rename moves a whole collection, and that the old one stays whole when the rename
 * is refused, rolled back or killed before its switch. A rename copies the rows to the new name in
 * batches and then commits a switch, after which the source is purged like a dropped collection.
 * The fixture's helpers turn a failed call into a test failure plus a harmless value, so tests can
 * compare outcomes directly. A typical test seeds, reads the oplog tail, renames, and compares row
 * counts, ids and log entries; the last suite checks the rows after a crash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "drops_fixture.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonDocument;
using Outcome = Storage::RenameOutcome;

const NsRows kGone{};
NsRows live_rows(size_t n) { return NsRows{1, 0, n, n, n, n, 1}; }

class RenameTest : public DropsTest {
 protected:
  // test.<coll> with a unique index on a and documents 0 .. n-1.
  void seed(std::string_view db, std::string_view coll, int32_t first, int32_t n,
            const BsonDocument& options = {}) {
    // Ids run from first to first + n - 1, so a call with 100 and 4 stores 100 to 103.
    ASSERT_TRUE(
        register_collection(store(), db, coll, options, {{"a_1", "{a: 1}|{unique: true}"}}));
    auto r = seed_docs(store(), db, coll, first, n);
    ASSERT_TRUE(r) << r.error().debug();
  }

  Outcome rename(std::string_view sdb, std::string_view scoll, std::string_view tdb,
                 std::string_view tcoll, bool drop_target = false) {
    auto r = store().rename_collection(sdb, scoll, tdb, tcoll, drop_target);
    EXPECT_TRUE(r) << r.error().debug();
    // EXPECT does not stop the test, so a failed call still needs a value to return. This one
    // equals no outcome the tests expect, so their comparison fails too.
    return r ? *r : Outcome{false, "error"};
  }

  BsonDocument options_of(std::string_view db, std::string_view coll) {
    auto o = store().get_collection_options(db, coll);
    EXPECT_TRUE(o);
    return o ? *o : BsonDocument{};
  }

  // The record ids the unique index holds for a == value.
  size_t lookups(std::string_view db, std::string_view coll, int32_t a) {
    // Gives the number of matches, not the ids, and 0 when the query fails. The unique index on a
    // allows at most one document per value.
    auto found = store().find_matching(db, coll, BsonDocument{{"a", a}});
    EXPECT_TRUE(found);
    return found ? found->size() : 0;
  }
};

TEST_F(RenameTest, RefusalsAreResultsAndWriteNothing) {
  seed("test", "a", 0, 2);
  seed("test", "b", 10, 2);
  const int64_t before = tail();
  struct Case {
    const char* from;
    const char* to;
    Outcome want;
  };
  // The target is not to be dropped in these cases. Renaming nope to itself reports a missing
  // source, so existence is checked before equal names count as success; a to a succeeds with no
  // message and still writes nothing.
  for (const Case& c : {
           Case{"nope", "x", {false, "source namespace does not exist: test.nope"}},
           Case{"nope", "nope", {false, "source namespace does not exist: test.nope"}},
           Case{"a", "b", {false, "target namespace exists: test.b"}},
           Case{"a", "a", {true, std::nullopt}},
       }) {
    EXPECT_EQ(rename("test", c.from, "test", c.to), c.want) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(tail(), before);
  EXPECT_EQ(ns_rows(store(), "test", "a"), live_rows(2));
  EXPECT_EQ(ns_rows(store(), "test", "b"), live_rows(2));
  EXPECT_EQ(tombstone_count(store()), 0u);
}

TEST_F(RenameTest, WithinADatabaseEverythingMovesWithTheOptions) {
  const Uuid uuid = new_collection_uuid();
  // Several kinds of option value are stored, so the comparison after the rename would show one
  // that was lost or changed on the way. The uuid is among them: within one database the
  // collection keeps its identity.
  const BsonDocument options{{"uuid", uuid_binary(uuid)},
                             {"validator", BsonDocument{{"a", BsonDocument{{"$gte", 0}}}}},
                             {"capped", true},
                             {"size", int64_t{1 << 20}},
                             {"collation", BsonDocument{{"locale", "fr"}}},
                             {"changeStreamPreAndPostImages", BsonDocument{{"enabled", true}}}};
  seed("test", "a", 0, 5, options);
  const int64_t before = tail();
  EXPECT_EQ(rename("test", "a", "test", "b"), (Outcome{true, std::nullopt}));

  EXPECT_EQ(ns_rows(store(), "test", "a"), kGone);
  EXPECT_EQ(ns_rows(store(), "test", "b"), live_rows(5));
  EXPECT_EQ(ids_in(store(), "test", "b"), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(lookups("test", "b", 3), 1u);
  EXPECT_EQ(options_of("test", "b"), options);
  EXPECT_EQ(tombstone_count(store()), 0u);

  const auto logged = entries_after(store(), before);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            (BsonDocument{{"op", "c"},
                          {"ns", "test.$cmd"},
                          {"ui", uuid_binary(uuid)},
                          {"o", BsonDocument{{"renameCollection", "test.a"}, {"to", "test.b"}}}}));
}

TEST_F(RenameTest, DropTargetLogsTheTargetsDropFirst) {
  const Uuid source_uuid = new_collection_uuid();
  const Uuid target_uuid = new_collection_uuid();
  seed("test", "a", 0, 3, BsonDocument{{"uuid", uuid_binary(source_uuid)}});
  seed("test", "b", 100, 4, BsonDocument{{"uuid", uuid_binary(target_uuid)}});
  const int64_t before = tail();
  EXPECT_EQ(rename("test", "a", "test", "b", true), (Outcome{true, std::nullopt}));
  EXPECT_EQ(ids_in(store(), "test", "b"), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(ns_rows(store(), "test", "b"), live_rows(3));
  EXPECT_EQ(ns_rows(store(), "test", "a"), kGone);

  // Applied in this order, the drop frees test.b before the rename needs it. The drop carries the
  // target's uuid and the rename the source's, with the target's repeated under dropTarget.
  const auto logged = entries_after(store(), before);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], (BsonDocument{{"op", "c"},
                                     {"ns", "test.$cmd"},
                                     {"ui", uuid_binary(target_uuid)},
                                     {"o", BsonDocument{{"drop", "b"}}}}));
  EXPECT_EQ(logged[1],
            (BsonDocument{{"op", "c"},
                          {"ns", "test.$cmd"},
                          {"ui", uuid_binary(source_uuid)},
                          {"o", BsonDocument{{"renameCollection", "test.a"},
                                             {"to", "test.b"},
                                             {"dropTarget", uuid_binary(target_uuid)}}}}));
}

TEST_F(RenameTest, AcrossDatabasesTheCollectionGetsANewUuid) {
  const Uuid uuid = new_collection_uuid();
  seed("src", "a", 0, 3, BsonDocument{{"uuid", uuid_binary(uuid)}, {"capped", false}});
  const int64_t before = tail();
  EXPECT_EQ(rename("src", "a", "dst", "z"), (Outcome{true, std::nullopt}));
  EXPECT_EQ(ns_rows(store(), "dst", "z"), live_rows(3));
  EXPECT_EQ(ns_rows(store(), "src", "a"), kGone);
  // The stored uuid is not carried over, while the other option is. The log entry goes to the
  // source database's command namespace and names the target in full.
  EXPECT_EQ(options_of("dst", "z"), (BsonDocument{{"capped", false}}));
  const auto logged = entries_after(store(), before);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].get("ns"), morvalen_core::BsonValue("src.$cmd"));
  EXPECT_EQ(*logged[0].get("o"),
            morvalen_core::BsonValue(BsonDocument{{"renameCollection", "src.a"}, {"to", "dst.z"}}));
}

TEST_F(RenameTest, OplogOffLogsNothing) {
  seed("test", "a", 0, 2);
  store().set_oplog_enabled(false);
  const int64_t before = tail();
  EXPECT_EQ(rename("test", "a", "test", "b"), (Outcome{true, std::nullopt}));
  EXPECT_EQ(ns_rows(store(), "test", "b"), live_rows(2));
  EXPECT_EQ(tail(), before);
}

TEST_F(RenameTest, LargeCollectionIsCopiedInBoundedBatches) {
  ASSERT_TRUE(register_collection(store(), "test", "a"));
  ASSERT_TRUE(seed_docs(store(), "test", "a", 0, 8000));
  std::map<std::string, int> steps;
  store().set_drop_probe([&](std::string_view step) { ++steps[std::string(step)]; });
  EXPECT_EQ(rename("test", "a", "test", "b"), (Outcome{true, std::nullopt}));
  // 8000 documents fill two batches of 4000, and a third, empty one ends the copy. A step that
  // never ran would read as 0 here, since operator[] adds a missing key.
  EXPECT_EQ(steps["rename_collection copy"], 3);
  const auto ids = ids_in(store(), "test", "b");
  ASSERT_EQ(ids.size(), 8000u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ns_rows(store(), "test", "a"), kGone);
}

TEST_F(RenameTest, LeftoversOfAnEarlierTargetDoNotJoinTheMovedCollection) {
  seed("test", "b", 100, 3);
  {
    // test.b dropped, its purge failed.
    auto s = store().conn().open_session();
    // Without its catalog row test.b counts as absent, so the rename below succeeds with
    // drop_target left false. The old ids 100 to 102 must be purged first, or they would sit among
    // the moved documents.
    ASSERT_TRUE(remove_catalog_row(*s, "test", "b"));
    ASSERT_TRUE(write_drop_tombstone(*s, "test", "b"));
  }
  seed("test", "a", 0, 2);
  EXPECT_EQ(rename("test", "a", "test", "b"), (Outcome{true, std::nullopt}));
  EXPECT_EQ(ids_in(store(), "test", "b"), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(ns_rows(store(), "test", "b"), live_rows(2));
  EXPECT_EQ(tombstone_count(store()), 0u);
}

TEST_F(RenameTest, InsideAUserTransactionTheOutcomeDecides) {
  const Uuid source_uuid = new_collection_uuid();
  const Uuid target_uuid = new_collection_uuid();
  seed("test", "a", 0, 3, BsonDocument{{"uuid", uuid_binary(source_uuid)}});
  seed("test", "b", 100, 2, BsonDocument{{"uuid", uuid_binary(target_uuid)}});
  // Rollback runs first and must restore both names, since the commit pass renames the same two
  // collections again.
  for (bool commit : {false, true}) {
    auto txn = store().begin_user_transaction();
    ASSERT_TRUE(txn);
    const int64_t before = tail();
    auto renamed = store().with_user_transaction(
        *txn, [&] { return store().rename_collection("test", "a", "test", "b", true); });
    ASSERT_TRUE(renamed) << renamed.error().debug();
    EXPECT_EQ(*renamed, (Outcome{true, std::nullopt}));
    if (!commit) {
      ASSERT_TRUE(store().rollback_user_transaction(*txn));
      EXPECT_EQ(ids_in(store(), "test", "a"), (std::vector<int32_t>{0, 1, 2}));
      EXPECT_EQ(ids_in(store(), "test", "b"), (std::vector<int32_t>{100, 101}));
      continue;
    }
    ASSERT_TRUE(store().commit_user_transaction(*txn));
    EXPECT_EQ(ns_rows(store(), "test", "a"), kGone);
    EXPECT_EQ(ns_rows(store(), "test", "b"), live_rows(3));
    EXPECT_EQ(ids_in(store(), "test", "b"), (std::vector<int32_t>{0, 1, 2}));
    const auto logged = entries_after(store(), before);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(*logged[0].get("o"), morvalen_core::BsonValue(BsonDocument{{"drop", "b"}}));
    EXPECT_EQ(*logged[1].get("ui"), morvalen_core::BsonValue(uuid_binary(source_uuid)));
  }
  EXPECT_EQ(tombstone_count(store()), 0u);
}

// ---- Killed renames leave one whole collection --------------------------

struct KillPoint {
  const char* step;
  int nth;
  bool target_wins;  // the switch committed
  int32_t docs;      // above one batch to stop the copy half way
};

class RenameCrashTest : public RenameTest, public ::testing::WithParamInterface<KillPoint> {
 protected:
  // gtest runs the constructor before SetUp and the test body, so the options are in place before
  // either of them starts.
  RenameCrashTest() { options_ = crash_safe_options(); }
};

TEST_P(RenameCrashTest, OldOrNewNameIsWhole) {
  const KillPoint kill = GetParam();
  seed("test", "a", 0, kill.docs);
  // Starts above the largest source id, 4099 with 4100 documents, so the two collections share no
  // id.
  seed("test", "b", 9000, 3);
  crash_at(kill.step, kill.nth,
           [](Storage& s) { (void)s.rename_collection("test", "a", "test", "b", true); });
  EXPECT_EQ(tombstone_count(store()), 0u);
  // The target's drop commits ahead of the copy, so when the source survives, test.b is gone too.
  // One name ends up whole and the other empty, whichever wins.
  const std::string_view live = kill.target_wins ? "b" : "a";
  const std::string_view gone = kill.target_wins ? "a" : "b";
  EXPECT_EQ(ns_rows(store(), "test", live), live_rows(kill.docs));
  EXPECT_EQ(ns_rows(store(), "test", gone), kGone);
  // Looks up the highest value of a, 9 for 10 documents and 4099 for 4100, to show that the
  // surviving collection reaches its last document.
  EXPECT_EQ(lookups("test", live, kill.docs - 1), 1u);
}

// The first three points come before the switch, so the old name wins; 4100 documents stop the
// copy half way, and the next open has to clear what it left under test.b. From the switch on the
// new name wins, and what remains is to purge the source.
INSTANTIATE_TEST_SUITE_P(Steps, RenameCrashTest,
                         ::testing::Values(KillPoint{"rename_collection drop-target", 1, false, 10},
                                           KillPoint{"rename_collection tombstone", 1, false, 10},
                                           KillPoint{"rename_collection copy", 1, false, 4100},
                                           KillPoint{"rename_collection switch", 1, true, 10},
                                           // the source's purge, after the target's
                                           KillPoint{"drop_collection purge(docs)", 2, true, 10}));

}  // namespace
}  // namespace morvalen_storage::testing
