/*
 * Runs the storage adapter over a real store opened in a temporary directory and checks the
 * results in the commands' own types. Several tests write or inspect through the store directly
 * while calling the adapter, which shows that both act on the same data. The transaction tests
 * follow one handle: begin creates it, run borrows it for a statement, and commit or rollback
 * takes it over by move. Expected failures are compared by code or by whole message, so the error
 * conversion is covered along with the calls.
 */
#include "morvalen_storage_adapter/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../morvalen-storage/tests/storage_support.h"
#include "morvalen_storage/backup_archive.h"

namespace morvalen_storage_adapter {
namespace {

namespace cs = morvalen_commands::storage;
using morvalen_core::BsonDocument;
using morvalen_storage::testing::log_statement;
using morvalen_storage::testing::open_store;
using morvalen_storage::testing::test_options;
using morvalen_storage::testing::visible_msgs;

// Each test gets a new directory, store and adapter, so sequence numbers and catalogs start
// afresh.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(dir_.path(), test_options());
    ASSERT_NE(store_, nullptr);
    // The adapter shares the store rather than owning it alone, which lets tests reach behind it
    // through store_.
    adapter_ = std::make_shared<StorageAdapter>(store_);
  }

  // Declared first so that it is destroyed last: the adapter and the store release their files
  // before the directory goes away.
  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<morvalen_storage::Storage> store_;
  std::shared_ptr<StorageAdapter> adapter_;
};

// Not an adapter handle: the interface's opaque type with nothing inside.
class ForeignTransaction final : public cs::UserTransaction {};

// Shortens the expected value in comparisons that need the whole error to match, message included.
cs::StorageError internal(std::string message) {
  return cs::StorageError::internal(std::move(message));
}

TEST_F(AdapterTest, ArchivePathsAreCheckedBeforeTheStoreRuns) {
  // Paths are checked first: without an archive directory nothing runs.
  auto archived = adapter_->create_archive("/nonexistent");
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error(),
            internal(std::string(morvalen_storage::backup_archive::kNoArchiveDirText)));
  morvalen_wt::testing::TempDir archive;
  // Setting the directory gets past the first check, so the restore below fails on the missing
  // archive instead.
  store_->set_oplog_archive_dir(archive.path());
  auto restored =
      adapter_->restore_archive(archive.path() + "/a.tar.gz", archive.path() + "/t", false);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(),
            internal("restoreArchive: archive not found: " + archive.path() + "/a.tar.gz"));
}

TEST_F(AdapterTest, OplogPositionsAndClusterTime) {
  ASSERT_TRUE(log_statement(*store_, {"a", "b"}));
  // Two messages were logged, so the newest position must be at least 2.
  const cs::Sequence tail = adapter_->oplog_tail_seq();
  EXPECT_GE(tail, 2u);
  // Already past: returns at once rather than waiting out the timeout.
  adapter_->wait_for_oplog(0, 60000);
  const auto now = adapter_->current_cluster_time();
  EXPECT_NE(now, (cs::BsonTimestamp{0, 0}));
  // Peeking returns the time just handed out and doesn't advance it.
  EXPECT_EQ(adapter_->peek_cluster_time(), now);
  // Nothing has been pruned, so the oldest position held is still the first.
  EXPECT_EQ(adapter_->oplog_floor_seq(), 1u);
  EXPECT_FALSE(adapter_->in_memory());
}

// A statement's log entries stay hidden until the commit, then appear.
TEST_F(AdapterTest, CommittedTransactionPublishesItsEntries) {
  auto txn = adapter_->begin_user_transaction();
  ASSERT_TRUE(txn) << txn.error().debug_string();
  // The handle is lent, not moved, so it is still usable for the commit. The work logs through
  // store_ directly and still lands in the transaction, as the empty listing before the commit
  // shows.
  auto ran = adapter_->run_in_user_transaction(*txn, [&] {
    EXPECT_TRUE(log_statement(*store_, {"in-txn"}));
    return BsonDocument{{"ok", 1.0}};
  });
  ASSERT_TRUE(ran) << ran.error().debug_string();
  EXPECT_EQ(*ran, (BsonDocument{{"ok", 1.0}}));
  EXPECT_TRUE(visible_msgs(*store_).empty());
  // The move gives the handle up; txn must not be used for another call afterwards.
  auto committed = adapter_->commit_user_transaction(std::move(*txn));
  ASSERT_TRUE(committed) << committed.error().debug_string();
  const auto msgs = visible_msgs(*store_);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].second, "in-txn");
}

TEST_F(AdapterTest, RolledBackTransactionLeavesNothing) {
  auto txn = adapter_->begin_user_transaction();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(adapter_->run_in_user_transaction(*txn, [&] {
    EXPECT_TRUE(log_statement(*store_, {"gone"}));
    return BsonDocument{};
  }));
  ASSERT_TRUE(adapter_->rollback_user_transaction(std::move(*txn)));
  // An entry logged after the rollback proves that the log still works and that "gone" isn't
  // merely delayed: "after" is the only message visible.
  ASSERT_TRUE(log_statement(*store_, {"after"}));
  const auto msgs = visible_msgs(*store_);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].second, "after");
}

// A statement that takes the transaction over half its byte budget fails
// with 313 although its own work succeeded, and its document is dropped.
TEST_F(AdapterTest, StatementOverByteBudgetIsTooLarge) {
  auto txn = adapter_->begin_user_transaction();
  ASSERT_TRUE(txn);
  auto ran = adapter_->run_in_user_transaction(*txn, [&] {
    // Sets the dirty-byte counter by hand instead of writing that much data. The full budget is
    // well past the half at which the statement is refused.
    morvalen_storage::PENDING_DIRTY_BYTES = static_cast<int64_t>(store_->txn_byte_budget());
    return BsonDocument{{"ok", 1.0}};
  });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(),
            cs::StorageError::write_error(
                313, "Transaction is too large and will not fit in the storage engine cache"));
  // The refused statement leaves the handle with the caller, and the transaction can still be
  // rolled back.
  EXPECT_TRUE(adapter_->rollback_user_transaction(std::move(*txn)));
}

// Run, commit and rollback must each refuse a null handle and one of another class with the same
// error, before any work starts.
TEST_F(AdapterTest, ForeignOrMissingHandlesAreRefused) {
  const cs::StorageError bad = internal("bad transaction handle");
  bool ran = false;
  const auto work = [&] {
    ran = true;
    return BsonDocument{};
  };
  for (int foreign = 0; foreign < 2; ++foreign) {
    SCOPED_TRACE(foreign ? "foreign" : "null");
    // Builds a new handle for each call, because commit and rollback take ownership of the one
    // they are given.
    auto make = [&]() -> cs::UserTransactionHandle {
      if (foreign) return std::make_unique<ForeignTransaction>();
      return nullptr;
    };
    cs::UserTransactionHandle h = make();
    auto r = adapter_->run_in_user_transaction(h, work);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), bad);
    auto c = adapter_->commit_user_transaction(make());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), bad);
    auto rb = adapter_->rollback_user_transaction(make());
    ASSERT_FALSE(rb);
    EXPECT_EQ(rb.error(), bad);
  }
  // Checked after both rounds: the work must not have run for either kind of bad handle.
  EXPECT_FALSE(ran);
}

TEST_F(AdapterTest, CheckpointAndPrune) {
  ASSERT_TRUE(log_statement(*store_, {"x"}));
  auto ck = adapter_->checkpoint();
  EXPECT_TRUE(ck) << ck.error().debug_string();
  auto pruned = adapter_->prune_oplog();
  ASSERT_TRUE(pruned) << pruned.error().debug_string();
}

// An unknown collection isn't an error for these calls. They succeed with an empty list, false or
// no value, so callers have to look at the value and not just at success.
TEST_F(AdapterTest, IndexCatalogAndScansOfAnUnknownCollection) {
  auto indexes = adapter_->list_indexes("db", "none");
  ASSERT_TRUE(indexes) << indexes.error().debug_string();
  EXPECT_TRUE(indexes->empty());
  auto set = adapter_->set_index_options("db", "none", "a_1", BsonDocument{{"hidden", true}});
  ASSERT_TRUE(set) << set.error().debug_string();
  EXPECT_FALSE(*set);
  // Only success is checked here, not the contents.
  auto sizes = adapter_->index_sizes("db", "none");
  ASSERT_TRUE(sizes) << sizes.error().debug_string();
  auto min_id = adapter_->collection_min_recordid("db", "none");
  ASSERT_TRUE(min_id) << min_id.error().debug_string();
  EXPECT_EQ(*min_id, std::nullopt);
  auto scanned = adapter_->scan_docs_after_recordid("db", "none", std::nullopt);
  ASSERT_TRUE(scanned) << scanned.error().debug_string();
  EXPECT_TRUE(scanned->empty());
}

TEST_F(AdapterTest, CollectionCatalogAndOptions) {
  auto created = adapter_->create_collection("db", "a");
  ASSERT_TRUE(created) << created.error().debug_string();
  EXPECT_TRUE(*created);
  // Creating an existing collection succeeds with false, which separates "already there" from a
  // failure.
  EXPECT_EQ(adapter_->create_collection("db", "a"), cs::Result<bool>(false));
  const BsonDocument capped{{"capped", true}, {"size", int64_t{4096}}};
  EXPECT_EQ(adapter_->create_collection_with_options("db", "b", capped), cs::Result<bool>(true));
  EXPECT_EQ(adapter_->collection_exists("db", "a"), cs::Result<bool>(true));
  EXPECT_EQ(adapter_->collection_exists("db", "zz"), cs::Result<bool>(false));
  // The names are expected in the order a, b, which is both the order of creation and the
  // alphabetical one.
  EXPECT_EQ(adapter_->list_collections("db"),
            (cs::Result<std::vector<std::string>>(std::vector<std::string>{"a", "b"})));
  auto dbs = adapter_->list_databases();
  ASSERT_TRUE(dbs) << dbs.error().debug_string();
  // Searches for db instead of comparing the whole list, so other databases in the listing don't
  // matter.
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), "db"), dbs->end());
  EXPECT_EQ(adapter_->collection_is_capped("db", "b"), cs::Result<bool>(true));
  EXPECT_EQ(adapter_->collection_is_capped("db", "a"), cs::Result<bool>(false));

  ASSERT_TRUE(adapter_->coll_mod("db", "a", BsonDocument{{"validationLevel", "off"}}));
  // Setting note must leave the earlier validationLevel in place: the options are merged, not
  // replaced, and both are read back below.
  ASSERT_TRUE(adapter_->set_collection_options("db", "a", BsonDocument{{"note", "x"}}));
  auto options = adapter_->get_collection_options("db", "a");
  ASSERT_TRUE(options) << options.error().debug_string();
  // The pointer is asserted before it is dereferenced, so a lost option fails the test instead of
  // crashing it.
  ASSERT_NE(options->get("validationLevel"), nullptr);
  EXPECT_EQ(*options->get("validationLevel"), cs::BsonValue("off"));
  EXPECT_EQ(*options->get("note"), cs::BsonValue("x"));

  auto uuid = adapter_->collection_uuid("db", "a");
  ASSERT_TRUE(uuid) << uuid.error().debug_string();
  // The uuid comes back as 16 raw bytes, not as hex text, and a second call must give the same
  // one.
  EXPECT_EQ(uuid->size(), 16u);
  EXPECT_EQ(adapter_->collection_uuid("db", "a"), cs::Result<std::string>(*uuid));
  EXPECT_EQ(adapter_->collection_data_size("db", "a"), cs::Result<uint64_t>(0));
}

TEST_F(AdapterTest, ProfileSettings) {
  // Reading a profile that was never set must succeed as well.
  auto initial = adapter_->get_profile("db");
  ASSERT_TRUE(initial) << initial.error().debug_string();
  ASSERT_TRUE(adapter_->set_profile("db", 1, 50, 0.5));
  auto now = adapter_->get_profile("db");
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, (BsonDocument{{"level", 1}, {"slowms", 50}, {"sampleRate", 0.5}}));
  // The store's refusal keeps its code through the conversion.
  auto refused = adapter_->set_profile("db", 3, 0, 1.0);
  // Level 3 is refused with a write error of code 2, not an internal one.
  ASSERT_FALSE(refused);
  const auto* we = refused.error().get_if<cs::WriteError>();
  ASSERT_NE(we, nullptr) << refused.error().debug_string();
  EXPECT_EQ(we->code, 2);
}

// Users and roles are the same records in two tables; a listing with limit
// 0 gives every record, past the store's page of 1000.
TEST_F(AdapterTest, UserAndRoleRecords) {
  const std::string rec = morvalen_core::encode_document(BsonDocument{{"user", "u"}});
  EXPECT_EQ(adapter_->add_user("db", "u", rec, false), cs::Result<bool>(true));
  // A second add under the same name gives false and leaves the stored record as it was.
  EXPECT_EQ(adapter_->add_user("db", "u", rec, false), cs::Result<bool>(false));
  EXPECT_EQ(adapter_->get_user("db", "u"), cs::Result<std::optional<cs::RawDoc>>(rec));
  // The user u exists at this point, yet no role of that name is found, so the two tables don't
  // mix.
  EXPECT_EQ(adapter_->get_role("db", "u"), cs::Result<std::optional<cs::RawDoc>>(std::nullopt));
  EXPECT_EQ(adapter_->drop_user("db", "u"), cs::Result<bool>(true));
  EXPECT_EQ(adapter_->drop_user("db", "u"), cs::Result<bool>(false));

  // Three more than a page of 1000, so a listing that stopped after one page would come up short.
  constexpr int kRoles = 1003;
  for (int i = 0; i < kRoles; ++i) {
    // Zero padding gives names of equal length, r0000 to r1002.
    ASSERT_EQ(adapter_->add_role("db", fmt::format("r{:04}", i), rec, true),
              cs::Result<bool>(true));
  }
  auto all = adapter_->list_roles(std::nullopt, 0, 0);
  ASSERT_TRUE(all) << all.error().debug_string();
  EXPECT_EQ(all->size(), static_cast<size_t>(kRoles));
  // Skipping 1000 of the 1003 roles leaves three, and the limit cuts them to two.
  auto some = adapter_->list_roles("db", 1000, 2);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 2u);
  // Skipping 1001 leaves two. The limit of 1500 is larger than a page, so this also covers a limit
  // that one page can't satisfy.
  auto tail = adapter_->list_roles("db", 1001, 1500);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 2u);
  // The only user was dropped above, and the roles must not show up among the users.
  EXPECT_EQ(adapter_->list_users("db", 0, 0),
            cs::Result<std::vector<cs::RawDoc>>(std::vector<cs::RawDoc>{}));
  EXPECT_EQ(adapter_->drop_role("db", "r0000"), cs::Result<bool>(true));
}

}  // namespace
}  // namespace morvalen_storage_adapter
