/*
 * Exercises the asynchronous oplog from its text settings up to a store that has lost a drainer.
 * The first tests work on separate pieces: parsing, the bookkeeping that advances the drained
 * tail, and the byte budget that holds writers back. The later ones open a store in a temporary
 * directory, where a statement queues entries, its commit gives them sequence numbers, and the
 * drainer chosen by route takes the batch. Readers see entries up to the drained tail, so a range
 * that never arrives hides what follows it.
 */
#include "morvalen_storage/async_oplog.h"

#include <gtest/gtest.h>

#include "../storage_support.h"

namespace morvalen_storage {
namespace {

using testing::log_statement;
using testing::msg_entry;
using testing::open_store;
using testing::test_options;
using testing::visible_msgs;

// Both parsers get the same text. Null, empty, zero, negative, non-numeric and overflowing input
// falls back to 4 drainers and the default cap, while a leading plus is accepted. The drainer
// count stops at 16 but the cap does not, so "40" gives 16 and 40.
TEST(AsyncOplogSettings, Parsing) {
  struct Case {
    const char* text;
    uint64_t drainers;
    uint64_t cap;
  };
  const Case cases[] = {{nullptr, 4, kDefaultAsyncCapBytes},
                        {"", 4, kDefaultAsyncCapBytes},
                        {"0", 4, kDefaultAsyncCapBytes},
                        {"abc", 4, kDefaultAsyncCapBytes},
                        {"-3", 4, kDefaultAsyncCapBytes},
                        {"+7", 7, 7},
                        {"40", 16, 40},
                        {"99999999999999999999", 4, kDefaultAsyncCapBytes}};
  for (const auto& c : cases) {
    EXPECT_EQ(async_drainer_count(c.text), c.drainers) << (c.text ? c.text : "unset");
    EXPECT_EQ(async_cap_bytes(c.text), c.cap) << (c.text ? c.text : "unset");
  }
  // Coalescing stays on unless the text is exactly "0"; even "00" and "false" leave it on.
  EXPECT_TRUE(async_coalesce(nullptr));
  EXPECT_TRUE(async_coalesce("false"));
  EXPECT_TRUE(async_coalesce("00"));
  EXPECT_FALSE(async_coalesce("0"));
}

TEST(AsyncOplog, DrainedTailCrossesOnlyContiguousRanges) {
  auto state = std::make_shared<OplogState>();
  DrainerShared shared;
  shared.state = state;
  shared.waiters = std::make_shared<std::condition_variable>();
  shared.budget = std::make_shared<Backpressure>(1000);
  // Makes a batch of n entries numbered from first, with one empty image slot for each entry.
  auto batch = [](int64_t first, size_t n) {
    DrainBatch b;
    b.first_seq = first;
    b.entries.assign(n, "x");
    b.images.assign(n, std::nullopt);
    return b;
  };
  // The later batch covers 11 to 20 and is recorded first. The tail stays at 0 because 1 to 10 are
  // missing, and the range waits as {11, 21}, its end being one past the last number. Once 1 to 10
  // arrive the tail runs on through the waiting range to 20, and the range is removed.
  DrainBatch later = batch(11, 10), earlier = batch(1, 10);
  record_drained(shared, {&later});
  EXPECT_EQ(state->drained_tail, 0);
  EXPECT_EQ(state->drained_ranges, (std::map<int64_t, int64_t>{{11, 21}}));
  record_drained(shared, {&earlier});
  EXPECT_EQ(state->drained_tail, 20);
  EXPECT_TRUE(state->drained_ranges.empty());
}

TEST(AsyncOplog, BudgetAdmitsAnOversizedBatchWhenEmpty) {
  Backpressure budget(10);
  // 50 is over the limit of 10 but gets in because nothing is queued; otherwise a batch larger
  // than the limit would wait forever.
  budget.reserve(50);
  EXPECT_EQ(budget.queued(), 50u);
  std::atomic<bool> admitted{false};
  // This reservation waits if it runs before the release and finds room if it runs after. Both
  // orders end with 1 queued, so the test does not depend on thread timing, and join would hang if
  // a waiting writer were not woken.
  std::thread writer([&] {
    budget.reserve(1);
    admitted = true;
  });
  budget.release(50);
  writer.join();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(budget.queued(), 1u);
  // Releasing more than is queued stops at zero instead of wrapping round.
  budget.release(100);
  EXPECT_EQ(budget.queued(), 0u);
}

TEST(AsyncOplog, Routing) {
  morvalen_wt::testing::TempDir dir;
  auto store = open_store(dir.path(), test_options(true));
  ASSERT_TRUE(store);
  AsyncOplog* async = store->async_oplog();
  ASSERT_NE(async, nullptr);
  // The expected routes are remainders by the drainer count, so the count is pinned first: with 4
  // drainers, 6 goes to 2, 16 to 0 and 13 to 1.
  ASSERT_EQ(async->drainer_count(), 4u);
  EXPECT_EQ(async->route(6), 2u);
  EXPECT_EQ(async->route(16), 0u);
  EXPECT_EQ(async->route(13), 1u);
}

// Entries of a statement reach the oplog only after its commit, and the
// queue is written out before the store closes.
TEST(AsyncOplog, MintAfterCommitAndDrainAtClose) {
  // Declared outside the inner scope so that the directory outlives the first store and the second
  // one opens the same data.
  morvalen_wt::testing::TempDir dir;
  {
    auto store = open_store(dir.path(), test_options(true));
    ASSERT_TRUE(store);
    auto op = store->op_session();
    ASSERT_TRUE(op);
    auto r = store->with_statement_txn(
        *op, [&](morvalen_wt::Session& s) -> std::expected<int64_t, StorageError> {
          auto emitted = store->emit_oplog(s, {msg_entry("a")}, {});
          // Emitting returns 0 as its number, since none is assigned before the commit.
          EXPECT_EQ(emitted.value_or(-1), 0);
          std::lock_guard lock(store->oplog_state().mu);
          EXPECT_EQ(store->oplog_state().next_seq, 1);  // nothing minted yet
          return emitted;
        });
    ASSERT_TRUE(r);
    // A rolled-back statement never takes sequence numbers.
    auto failed = store->with_statement_txn(
        *op, [&](morvalen_wt::Session& s) -> std::expected<int64_t, StorageError> {
          EXPECT_TRUE(store->emit_oplog(s, {msg_entry("gone")}, {}));
          return std::unexpected(StorageError::internal("no"));
        });
    ASSERT_FALSE(failed);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(log_statement(*store, {fmt::format("m{}", i)}));
  }
  auto store = open_store(dir.path(), test_options(false));
  ASSERT_TRUE(store);
  auto msgs = visible_msgs(*store);
  // "a" took 1 and m0 to m199 took 2 to 201. "gone" was rolled back and left no gap.
  ASSERT_EQ(msgs.size(), 201u);
  EXPECT_EQ(msgs.front(), (std::pair<int64_t, std::string>{1, "a"}));
  EXPECT_EQ(msgs.back(), (std::pair<int64_t, std::string>{201, "m199"}));
}

// A batch whose drainer is gone is reported and recorded as lost: a flush
// and a reader that reach it fail instead of waiting forever.
TEST(AsyncOplog, LostBatchFailsFlushAndReaders) {
  morvalen_wt::testing::TempDir dir;
  auto store = open_store(dir.path(), test_options(true));
  ASSERT_TRUE(store);
  ASSERT_TRUE(log_statement(*store, {"a"}));
  // Entry 1 must be written before the drainer is stopped, so that the loss starts at entry 2.
  ASSERT_TRUE(store->flush_oplog());
  AsyncOplog* async = store->async_oplog();
  // The next statement takes number 2, so this stops the drainer that its batch will be routed to.
  // The statement itself still succeeds, because the loss is found after its commit.
  async->shutdown_drainer(async->route(2));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(log_statement(*store, {"lost"}));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("async oplog drainer gone; 1 committed entries not persisted"),
            std::string::npos);
  EXPECT_NE(err.find("LOST oplog entries 2..2"), std::string::npos);
  // Entries after the gap are written but stay invisible.
  ASSERT_TRUE(log_statement(*store, {"b"}));
  auto flushed = store->flush_oplog();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().text().find("oplog entries 2..2"), std::string::npos);
  auto read = store->read_oplog(2, 10);
  ASSERT_FALSE(read);
  // A read that starts before the gap returns what lies below it; only one that starts at the lost
  // entry fails.
  EXPECT_EQ(store->read_oplog(1, 10).value().size(), 1u);
  EXPECT_EQ(store->oplog_visible_tail_seq(), 1);
}

}  // namespace
}  // namespace morvalen_storage
