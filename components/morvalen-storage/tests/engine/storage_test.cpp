/*
 * Opens stores in temporary directories and checks the numbering, visibility, persistence and
 * replay of the oplog. Most tests write through log_statement or with_statement_txn, which give
 * each entry the next number, and then read back through visible_msgs, read_oplog or the state
 * behind oplog_state().mu. Several close a store and open the same directory again, so what they
 * check must have come from disk. The recovery tests follow the stable marker: replay starts after
 * it, and a successful replay moves it to the last entry. Thread names from /proc show which
 * background threads an open store runs, so the thread checks need Linux.
 */
#include "morvalen_storage/storage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "morvalen_storage/oplog_read.h"
#include "../storage_support.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using testing::log_statement;
using testing::msg_entry;
using testing::open_store;
using testing::test_options;
using testing::visible_msgs;

// Names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  // A multiset keeps duplicates, so count() tells one thread of a name from two. Linux holds at
  // most 15 bytes of a thread name, which is why the names looked up below are exactly 15
  // characters long and some end mid-word.
  DIR* d = opendir("/proc/self/task");
  // If opendir failed, the loop gets a null entry at once and the result is empty.
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    // Stays empty if the thread ended between the listing and the open, so an exiting thread adds
    // an empty name rather than an error.
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  if (d != nullptr) closedir(d);
  return names;
}

// Seconds decide first and the increment only breaks ties: (5, 9) comes before (6, 1), and (6, 1)
// before (6, 2). Equal timestamps are not less, so the checks built on this demand strict
// increase.
bool ts_less(BsonTimestamp a, BsonTimestamp b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.increment < b.increment);
}

class StorageTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts from its own directory. As
  // a fixture member it also outlives the stores local to a test body, which close while the
  // directory still exists.
  morvalen_wt::testing::TempDir dir_;
};

// An empty home names no directory: the engine would put the store in
// the filesystem root. Opening a directory tightens the store's own files
// only, never what else the directory holds.
TEST_F(StorageTest, HomeIsANamedDirectoryAndOnlyTheStoreIsTightened) {
  auto empty = Storage::open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "WiredTiger error 2: No such file or directory");

  const std::string notes = dir_.path() + "/notes.txt";
  const std::string sub = dir_.path() + "/keep";
  // The temporary stream closes at the end of this statement, so the file exists before the chmod
  // below.
  std::ofstream(notes) << "mine";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  // Modes are set explicitly because the umask may have removed bits when the file and the
  // directory were created.
  ASSERT_EQ(::chmod(notes.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
  auto store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  // Closes the store so that its table file can be loosened while nothing has it open; the second
  // open then has a file of its own to tighten.
  store.reset();
  const std::string table = dir_.path() + "/morvalen_collections.wt";
  ASSERT_EQ(::chmod(table.c_str(), 0644), 0);
  store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  auto mode = [](const std::string& path) {
    // EXPECT is used because ASSERT returns without a value and cannot appear in a lambda that
    // returns one. After a failed stat the zeroed struct gives mode 0.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits and keeps the permissions.
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(notes), 0644u);
  EXPECT_EQ(mode(sub), 0755u);
  // Only the group and other bits must be clear; the owner's bits are left open.
  EXPECT_EQ(mode(table) & 077, 0u);
}

// A retention or a clock reading at the ends of the int64 range prunes
// without overflowing.
TEST_F(StorageTest, PruneAtTheEndsOfTheClock) {
  auto store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  // Three pairs are tried: the lowest clock with the default retention, the real clock with the
  // lowest retention, and the lowest clock with the highest retention. In the last, a plain min -
  // max would be about -2^64, far outside int64.
  EXPECT_TRUE(store->prune_oplog(std::numeric_limits<int64_t>::min()));
  store->set_oplog_retention_seconds(std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(store->prune_oplog());
  store->set_oplog_retention_seconds(std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(store->prune_oplog(std::numeric_limits<int64_t>::min()));
}

TEST_F(StorageTest, CloseWritesStateAndReopenContinuesMinting) {
  BsonTimestamp last{};
  {
    auto store = open_store(dir_.path(), test_options());
    ASSERT_TRUE(store);
    EXPECT_EQ(thread_names().count("morvalen-oplog-"), 1u);  // the pruner
    auto r = log_statement(*store, {"a", "b", "c"});
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, 3);
    // Taken before the close, as the timestamp that everything minted after the reopen must
    // exceed.
    last = store->peek_cluster_time();
  }
  // The store's destructor has returned by now, so the pruner must have ended with it, not merely
  // been told to stop.
  EXPECT_EQ(thread_names().count("morvalen-oplog-"), 0u);
  auto store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  {
    // These fields are read under the state's own mutex, and the block releases it before the next
    // statement is logged.
    std::lock_guard lock(store->oplog_state().mu);
    EXPECT_EQ(store->oplog_state().next_seq, 4);
    // Strictly greater, not equal: if the last entry had seconds 100, the reopened store starts
    // from at least 101. A new entry then sorts after the old ones even when the reopen falls
    // within the same second.
    EXPECT_GT(store->oplog_state().last_ts_secs, static_cast<int64_t>(last.seconds));
    EXPECT_EQ(store->oplog_state().entry_count, 3);
  }
  auto r = log_statement(*store, {"d"});
  ASSERT_TRUE(r);
  // Numbers 1 to 3 were used before the close, so the first statement after it gets 4 and no
  // number is given twice.
  EXPECT_EQ(*r, 4);
  auto msgs = visible_msgs(*store);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3], (std::pair<int64_t, std::string>{4, "d"}));
}

TEST_F(StorageTest, InMemoryAndNonLoggedDataOpen) {
  auto options = test_options();
  options.config = "create,in_memory=true,cache_size=64M";
  // Asks for non-logged data and durability on a store that lives in memory; the open must accept
  // the combination.
  options.data_nonlogged = true;
  options.durable = true;
  auto store = open_store(dir_.path(), options);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->in_memory());
  EXPECT_EQ(thread_names().count("morvalen-stable"), 0u);  // no checkpoints in memory
  ASSERT_TRUE(log_statement(*store, {"x"}));
  // With no checkpoint thread, a direct call must still report success.
  EXPECT_TRUE(store->stable_checkpoint());
}

TEST_F(StorageTest, NonLoggedDataRunsTheStableCheckpointThread) {
  auto options = test_options();
  options.data_nonlogged = true;
  {
    auto store = open_store(dir_.path(), options);
    ASSERT_TRUE(store);
    EXPECT_EQ(thread_names().count("morvalen-stable"), 1u);
    ASSERT_TRUE(log_statement(*store, {"a", "b"}));
  }
  // The close took a last stable checkpoint covering both entries.
  auto store = open_store(dir_.path(), options);
  ASSERT_TRUE(store);
  // Nothing is logged after this open, so 2, the number of the last entry, was carried over in the
  // directory.
  EXPECT_EQ(store->stable_seq(), 2);
}

// With logged data the engine removes a log file only once a checkpoint
// covers it: the periodic checkpoint keeps the log from growing with every
// write the store ever took.
TEST_F(StorageTest, LoggedDataCheckpointsSoOldLogFilesGo) {
  auto options = test_options();
  // Small log files make the log roll over quickly, and without preallocation the files present
  // are those that writes needed.
  options.config = "create,cache_size=64M,log=(enabled=true,file_max=100KB,prealloc=false)";
  options.checkpoint_seconds = 1;
  auto store = open_store(dir_.path(), options);
  ASSERT_TRUE(store);
  EXPECT_EQ(thread_names().count("morvalen-checkp"), 1u);
  EXPECT_EQ(thread_names().count("morvalen-stable"), 0u);
  const std::string first_log = dir_.path() + "/WiredTigerLog.0000000001";
  // Four statements of 50 messages with 4000 bytes each make 800,000 bytes of text, enough to fill
  // 100KB several times and leave the first log file behind.
  const std::vector<std::string> msgs(50, std::string(4000, 'x'));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(log_statement(*store, msgs));
  ASSERT_TRUE(std::filesystem::exists(first_log));
  // A checkpoint comes within about a second; give a loaded machine long.
  for (int i = 0; i < 200 && std::filesystem::exists(first_log); ++i) {
    // 200 rounds of 100 ms allow up to 20 s, and the loop ends as soon as the file is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(std::filesystem::exists(first_log));
  store.reset();
  EXPECT_EQ(thread_names().count("morvalen-checkp"), 0u);
}

TEST_F(StorageTest, MintingIsConsecutiveWithIncreasingTimestamps) {
  auto store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  // The first call takes numbers 1 to 3 and the second 4 and 5; first is the lowest number of each
  // range.
  auto first = store->mint_seq_and_ts(3, false);
  auto second = store->mint_seq_and_ts(2, false);
  EXPECT_EQ(first.first, 1);
  EXPECT_EQ(second.first, 4);
  // Joining both ranges also tests the step from the third timestamp to the fourth, across the two
  // calls.
  std::vector<BsonTimestamp> all = first.ts;
  all.insert(all.end(), second.ts.begin(), second.ts.end());
  for (size_t i = 1; i < all.size(); ++i) EXPECT_TRUE(ts_less(all[i - 1], all[i]));

  BsonTimestamp peek = store->peek_cluster_time();
  // Peeking returns the last minted timestamp and does not advance the clock, so a second peek
  // gives the same value. current_cluster_time, by contrast, must return a later one.
  EXPECT_EQ(peek, all.back());
  EXPECT_EQ(store->peek_cluster_time(), peek);
  EXPECT_TRUE(ts_less(peek, store->current_cluster_time()));
}

TEST_F(StorageTest, DisabledOplogMintsNothing) {
  auto store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  store->set_oplog_enabled(false);
  auto r = log_statement(*store, {"a"});
  ASSERT_TRUE(r);
  // Zero stands for "nothing logged"; real numbers start at 1. The state below must still be that
  // of a new store, with neither a number nor a timestamp used up.
  EXPECT_EQ(*r, 0);
  std::lock_guard lock(store->oplog_state().mu);
  EXPECT_EQ(store->oplog_state().next_seq, 1);
  EXPECT_EQ(store->oplog_state().last_ts_secs, 0);
}

TEST_F(StorageTest, ReadersStopBelowAnOpenStatementAndSkipItsRollback) {
  auto store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  // Takes number 1, the only entry readers may see while the statement below is open.
  ASSERT_TRUE(log_statement(*store, {"a"}));
  auto op = store->op_session();
  ASSERT_TRUE(op);
  auto r = store->with_statement_txn(
      *op, [&](morvalen_wt::Session& s) -> std::expected<int, StorageError> {
        auto emitted = store->emit_oplog(s, {msg_entry("b"), msg_entry("c")}, {});
        // The open statement holds numbers 2 and 3, and emit_oplog returns the last of them.
        EXPECT_EQ(emitted.value_or(0), 3);
        // Another thread's committed write lands after the open range.
        std::thread other([&] { EXPECT_TRUE(log_statement(*store, {"d"})); });
        // Joined inside the body, so number 4 is committed while 2 and 3 are still undecided. If
        // the other writer had to wait for this statement, the test would hang here.
        other.join();
        // The tail stays at 1 although 4 is committed. A reader that went on to 4 would never come
        // back for 2 and 3 if they committed later.
        EXPECT_EQ(store->oplog_visible_tail_seq(), 1);
        EXPECT_EQ(visible_msgs(*store).size(), 1u);
        // Returning an error is what makes with_statement_txn roll back.
        return std::unexpected(StorageError::internal("give up"));
      });
  ASSERT_FALSE(r);
  // With the range settled the tail jumps from 1 to 4; numbers 2 and 3 stay unused and readers
  // step over them.
  EXPECT_EQ(store->oplog_visible_tail_seq(), 4);
  auto msgs = visible_msgs(*store);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1], (std::pair<int64_t, std::string>{4, "d"}));
  // The failure path must also reset this state, or the thread's next statement would start with
  // leftovers of this one.
  EXPECT_FALSE(IN_SYNC_STMT);
  EXPECT_TRUE(PENDING_MINTED.empty());
}

TEST_F(StorageTest, EntryThatCannotEncodeFailsTheWrite) {
  for (bool async : {false, true}) {
    morvalen_wt::testing::TempDir dir;
    auto store = open_store(dir.path(), test_options(async));
    ASSERT_TRUE(store);
    auto op = store->op_session();
    ASSERT_TRUE(op);
    auto r = store->with_statement_txn(*op, [&](morvalen_wt::Session& s) {
      // The explicit length of 3 keeps the zero byte in the key; the literal alone would end at
      // "a". BSON field names are zero-terminated, so such a key cannot be encoded.
      BsonDocument bad{{"op", "n"}, {"ns", ""}, {"o", BsonDocument{{std::string("a\0b", 3), 1}}}};
      return store->emit_oplog(s, {OplogEntry{bad}}, {});
    });
    // In both modes the error has to reach the statement's caller, even where entries are written
    // later by another path.
    ASSERT_FALSE(r) << async;
    EXPECT_TRUE(r.error().is<StorageError::Bson>()) << r.error().debug();
    // Without the flush, an asynchronous entry might merely not have been written yet, and the
    // empty result below would prove nothing.
    ASSERT_TRUE(store->flush_oplog());
    EXPECT_TRUE(visible_msgs(*store).empty());
    EXPECT_FALSE(IN_ASYNC_STMT);
    EXPECT_TRUE(PENDING_OPLOG.empty());
  }
}

TEST_F(StorageTest, StatementInsideUserTransactionBeginsNothing) {
  auto store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  auto txn = store->conn().open_session();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn->begin_transaction());
  {
    ActiveTxnSessionScope active(&*txn);
    auto op = store->op_session();
    ASSERT_TRUE(op);
    EXPECT_TRUE(op->is_borrowed());
    auto r = store->with_statement_txn(
        *op, [&](morvalen_wt::Session& s) { return store->emit_oplog(s, {msg_entry("t")}, {}); });
    ASSERT_TRUE(r);
    // The dirty bytes are not settled when the statement ends, because only the surrounding
    // transaction knows whether they will commit.
    EXPECT_GT(PENDING_DIRTY_BYTES, 0);
    // The user transaction still holds the range.
    EXPECT_EQ(store->oplog_visible_tail_seq(), 0);
  }
  ASSERT_TRUE(txn->commit_transaction());
  // The test does here what the end of a user transaction must do. The commit comes first:
  // releasing the range earlier would let readers pass number 1 before its entry could be seen.
  // std::exchange also empties the list, so no later statement on this thread releases the range
  // again.
  store->deregister_in_flight(std::exchange(PENDING_MINTED, {}));
  EXPECT_EQ(visible_msgs(*store).size(), 1u);
  // The counter outlives the store, so it is cleared for tests that run later in this process.
  PENDING_DIRTY_BYTES = 0;
}

TEST_F(StorageTest, PreimagesAndHeartbeat) {
  auto store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  auto op = store->op_session();
  ASSERT_TRUE(op);
  std::string image = morvalen_core::encode_document(BsonDocument{{"_id", 1}});
  ASSERT_TRUE(store->with_statement_txn(*op, [&](morvalen_wt::Session& s) {
    // The images pair up with the entries by position: none for entry 1, one for entry 2.
    return store->emit_oplog(s, {msg_entry("a"), msg_entry("b")}, {std::nullopt, image});
  }));
  EXPECT_EQ(store->read_preimage(1).value(), std::nullopt);
  EXPECT_EQ(store->read_preimage(2).value(), image);
  // An unknown number reads as "no image", just like an entry without one; neither is an error.
  EXPECT_EQ(store->read_preimage(99).value(), std::nullopt);
  auto beat = store->emit_noop_heartbeat();
  ASSERT_TRUE(beat) << beat.error().debug();
  // A heartbeat is an entry of its own: it takes the next number and moves the visible tail.
  EXPECT_EQ(*beat, 3);
  EXPECT_EQ(store->oplog_visible_tail_seq(), 3);
}

TEST_F(StorageTest, FloorAndSeqForTimestamp) {
  auto store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  // An empty oplog has floor 0, which no entry uses.
  EXPECT_EQ(store->oplog_floor_seq().value(), 0);
  ASSERT_TRUE(log_statement(*store, {"a", "b", "c"}));
  EXPECT_EQ(store->oplog_floor_seq().value(), 1);
  // Starts at number 2 and reads one entry, to get a timestamp that is really in the oplog.
  auto entries = store->read_oplog(2, 1).value();
  auto ts = peek_entry_ts(entries.at(0).second);
  ASSERT_TRUE(ts);
  EXPECT_EQ(store->find_seq_for_ts(*ts).value(), 2);
  // A timestamp later than every entry gives 4, one past the last number, so a reader starting
  // there sees only new entries.
  EXPECT_EQ(store->find_seq_for_ts(BsonTimestamp{0xFFFFFFFF, 0}).value(), 4);
  EXPECT_EQ(store->oplog_open_seq(), 3);
}

TEST_F(StorageTest, WaitForOplogWakesOnNewEntries) {
  for (bool async : {false, true}) {
    // Each mode gets its own directory, so numbering starts at 1 again.
    morvalen_wt::testing::TempDir dir;
    auto store = open_store(dir.path(), test_options(async));
    ASSERT_TRUE(store);
    ASSERT_TRUE(log_statement(*store, {"a"}));
    ASSERT_TRUE(store->flush_oplog());
    // Entry 1 is already past position 0. The long timeout would make a needless wait show up as a
    // stall of a minute.
    EXPECT_EQ(store->wait_for_oplog(0, 60000), 1);  // already past: no wait
    std::thread writer([&] { EXPECT_TRUE(log_statement(*store, {"b"})); });
    // The write may land before the first wait begins; the wait then finds tail 2 already past 1
    // and returns. A wait may also end with the tail still at 1, hence the loop.
    int64_t tail = 1;
    // Bounded: each wait ends on a notification or after 5 s.
    for (int i = 0; i < 20 && tail <= 1; ++i) tail = store->wait_for_oplog(1, 5000);
    writer.join();
    EXPECT_EQ(tail, 2) << async;
  }
}

// Synchronous and asynchronous oplogs give the same visible sequence under
// concurrent writers: consecutive numbers, increasing timestamps, and each
// writer's entries in its own order.
TEST_F(StorageTest, ConcurrentWritersSameSequenceInBothModes) {
  constexpr int kThreads = 4;
  constexpr int kStatements = 40;
  for (bool async : {false, true}) {
    morvalen_wt::testing::TempDir dir;
    auto store = open_store(dir.path(), test_options(async));
    ASSERT_TRUE(store);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kStatements; ++i) {
          auto r =
              log_statement(*store, {fmt::format("{}:{}:0", t, i), fmt::format("{}:{}:1", t, i)});
          EXPECT_TRUE(r) << r.error().debug();
        }
      });
    }
    for (auto& w : writers) w.join();
    // Joined writers have only handed their entries over in asynchronous mode; the flush makes
    // them all readable.
    ASSERT_TRUE(store->flush_oplog());
    auto entries = store->read_oplog(1, 100000).value();
    // 4 writers with 40 statements of 2 entries each make 320, well under the read limit.
    ASSERT_EQ(entries.size(), size_t{kThreads * kStatements * 2}) << async;
    // For each writer, the statement number expected next. The first entry of a statement only
    // compares it and the second also advances it: 2:5:0 needs next_stmt[2] to be 5, and 2:5:1
    // needs 5 and leaves 6.
    std::vector<int> next_stmt(kThreads, 0);
    std::optional<BsonTimestamp> prev;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].first, static_cast<int64_t>(i + 1));
      auto ts = peek_entry_ts(entries[i].second);
      ASSERT_TRUE(ts);
      if (prev) {
        EXPECT_TRUE(ts_less(*prev, *ts));
      }
      prev = ts;
    }
    for (const auto& [seq, msg] : visible_msgs(*store)) {
      int t = 0, i = 0, k = 0;
      ASSERT_EQ(sscanf(msg.c_str(), "%d:%d:%d", &t, &i, &k), 3);
      // A statement's two entries are adjacent and each writer's
      // statements appear in order.
      if (k == 0) {
        EXPECT_EQ(i, next_stmt[t]);
      } else {
        EXPECT_EQ(i, next_stmt[t]++);
      }
    }
  }
}

TEST_F(StorageTest, StableMarkerForms) {
  auto store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  auto s = store->conn().open_session();
  ASSERT_TRUE(s);
  // WiredTiger cursors overwrite by default, so each call replaces the marker under the same key.
  // A failed ASSERT leaves only this lambda, not the test.
  auto put = [&](const BsonDocument& doc) {
    auto c = s->open_cursor(kOplogMetaTable);
    ASSERT_TRUE(c);
    c->set_key_s(kStableKey);
    c->set_value_u(morvalen_core::encode_document(doc));
    ASSERT_TRUE(c->insert());
  };
  EXPECT_FALSE(load_stable_marker(*s));
  // The number may be stored as a 32-bit or, as in the next marker, a 64-bit integer.
  put({{"stable_seq", 5}, {"data_nonlogged", true}});
  auto m = load_stable_marker(*s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->seq, 5u);
  EXPECT_TRUE(m->data_nonlogged);
  // data_nonlogged counts only as a boolean: the integer 1 reads as false, and the marker itself
  // stays valid.
  put({{"stable_seq", int64_t{7}}, {"data_nonlogged", 1}});
  m = load_stable_marker(*s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->seq, 7u);
  EXPECT_FALSE(m->data_nonlogged);
  // A double is not accepted as a number, even when whole: 5.0 gives no marker at all.
  put({{"stable_seq", 5.0}});
  EXPECT_FALSE(load_stable_marker(*s));
}

TEST(CheckpointPeriod, Settings) {
  struct Case {
    std::optional<uint64_t> option;
    const char* env;
    uint64_t want;
  };
  // The option wins over the environment text, and 60 is the fallback. A zero counts as unset in
  // either place: option 0 with "7" gives 7, while option 2 with "7" gives 2. The text must be a
  // positive number from end to end, so "+30" passes but "30s" and "-5" fall back to 60.
  const Case cases[] = {{std::nullopt, nullptr, 60},
                        {std::nullopt, "+30", 30},
                        {std::nullopt, "30s", 60},
                        {std::nullopt, "-5", 60},
                        {std::nullopt, "0", 60},
                        {0, "7", 7},
                        {2, "7", 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(checkpoint_period_secs(c.option, c.env), c.want) << (c.env ? c.env : "unset");
  }
}

// The recovery driver re-applies the entries after the stable marker in
// batches, counts what the apply step reports, and ends with a stable
// checkpoint; a failing data entry fails it.
TEST_F(StorageTest, RecoveryDriver) {
  auto options = test_options();
  options.data_nonlogged = true;
  auto store = open_store(dir_.path(), options);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->stable_seq(), 0);
  auto op = store->op_session();
  ASSERT_TRUE(op);
  ASSERT_TRUE(store->with_statement_txn(*op, [&](morvalen_wt::Session& s) {
    std::vector<OplogEntry> entries = {msg_entry("applied"), msg_entry("present"), msg_entry("dup"),
                                       oplog_entry_command("db", std::nullopt, {{"create", "c"}})};
    return store->emit_oplog(s, std::move(entries), {});
  }));
  std::vector<std::string> seen;
  bool enabled_during = true;
  // Covers each answer an apply step can give: true for applied, false for already present,
  // DuplicateId, and other errors. The first replay must get past both the duplicate and the
  // failed command; only an error on a data entry, "fail", may stop it.
  auto apply = [&](Storage& st, const BsonDocument& e) -> std::expected<bool, StorageError> {
    // Recorded from inside the replay, because the oplog has to be off at that moment: re-applied
    // writes would otherwise be logged as new entries.
    enabled_during = st.oplog_enabled();
    const auto* o = e.get("o");
    if (e.get("op")->as_string() == "c") {
      seen.push_back("c");
      return std::unexpected(StorageError::internal("no such thing"));
    }
    std::string msg = o->as_document().get("msg")->as_string();
    seen.push_back(msg);
    if (msg == "present") return false;
    if (msg == "dup") return std::unexpected(StorageError::DuplicateId{});
    if (msg == "fail") return std::unexpected(StorageError::internal("broken"));
    return true;
  };
  ASSERT_TRUE(store->recover_from_oplog(apply));
  EXPECT_EQ(seen, (std::vector<std::string>{"applied", "present", "dup", "c"}));
  EXPECT_FALSE(enabled_during);
  EXPECT_TRUE(store->oplog_enabled());
  // All four entries count as covered, including the duplicate and the command that failed.
  EXPECT_EQ(store->stable_seq(), 4);

  // These become entries 5 and 6. The next replay starts at 5, since the marker stands at 4, and
  // must stop there without reaching "after".
  ASSERT_TRUE(log_statement(*store, {"fail", "after"}));
  seen.clear();
  auto r = store->recover_from_oplog(apply);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "broken");
  EXPECT_EQ(seen, (std::vector<std::string>{"fail"}));
  // The failure path has to switch the oplog back on too, or later writes would go unlogged.
  EXPECT_TRUE(store->oplog_enabled());
  EXPECT_EQ(store->stable_seq(), 4);  // the failed recovery left the marker
}

// With data tables outside the write-ahead log, a process killed after its
// writes committed loses them from the data tables; the next open replays
// the oplog past the stable marker and rebuilds them byte for byte.
TEST_F(StorageTest, CommittedWritesSurviveAKillWithNonLoggedData) {
  auto options = test_options();
  // Synchronous commits put the log records on file before a write returns, so they remain when
  // the child ends.
  options.config = "create,cache_size=64M,log=(enabled=true),transaction_sync=(enabled=true)";
  options.data_nonlogged = true;
  // An hour between checkpoints keeps a periodic one from saving the data tables during the test,
  // which would leave nothing to replay.
  options.checkpoint_seconds = 3600;
  const BsonDocument first{{"_id", 1}, {"b", 1}};
  // Forked before this test opens a store: the child gets only the calling thread, so a store
  // opened earlier would arrive there without its background threads.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = Storage::open_with_options(dir_.path(), options);
    // _exit runs no destructors or exit handlers, so the store is never closed and dir_ is not
    // destroyed in the child. Each step has its own code, which tells the parent where the child
    // failed.
    if (!store) _exit(2);
    auto put = (*store)->insert("db", "c",
                                {morvalen_core::encode_document(first),
                                 morvalen_core::encode_document(BsonDocument{{"_id", 2}})},
                                true);
    if (!put || !put->second.empty()) _exit(3);
    // A field added out of byte order, and a delete.
    auto set = (*store)->update_matching("db", "c", BsonDocument{{"_id", 1}},
                                         BsonDocument{{"$set", BsonDocument{{"a", 2}}}}, false,
                                         false);
    if (!set) _exit(4);
    if (!(*store)->delete_matching("db", "c", BsonDocument{{"_id", 2}}, 1, BsonDocument{},
                                   nullptr)) {
      _exit(5);
    }
    auto found = (*store)->find_matching("db", "c", BsonDocument{});
    // Shows that the child saw its own writes, with document 2 deleted, so a difference after the
    // reopen comes from the replay.
    if (!found || found->size() != 1) _exit(6);
    // Killed: no close, no checkpoint.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // This open performs the replay; the test makes no separate recovery call.
  auto store = Storage::open_with_options(dir_.path(), options);
  ASSERT_TRUE(store) << store.error().debug();
  auto found = (*store)->find_matching("db", "c", BsonDocument{});
  ASSERT_TRUE(found) << found.error().debug();
  // The added field belongs at the end: _id, b, a. Comparing encoded bytes catches a replay that
  // keeps the values but changes the order of the fields.
  const BsonDocument updated{{"_id", 1}, {"b", 1}, {"a", 2}};
  EXPECT_EQ(*found, std::vector<std::string>{morvalen_core::encode_document(updated)});
}

TEST_F(StorageTest, ImportOplogSegmentAdvancesState) {
  auto store = open_store(dir_.path(), test_options());
  ASSERT_TRUE(store);
  ASSERT_TRUE(log_statement(*store, {"a", "b", "c", "d"}));
  auto entry = [](std::string msg, std::optional<BsonTimestamp> ts) {
    BsonDocument d{{"op", "n"}, {"ns", ""}, {"o", BsonDocument{{"msg", msg}}}};
    if (ts) d.append("ts", *ts);
    return d;
  };
  // Leaves a gap after the existing entries 1 to 4 and gives a timestamp only for entry 10. Entry
  // 11 has none, so the clock state must come from entry 10.
  auto r = store->import_oplog_segment(
      {{10, entry("x", BsonTimestamp{0xFFFFFF00, 3})}, {11, entry("y", std::nullopt)}},
      {{11, morvalen_core::encode_document(BsonDocument{{"_id", 1}})}});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, 11);
  {
    std::lock_guard lock(store->oplog_state().mu);
    // The next number follows the highest imported one, 11 + 1, while the count grows only by
    // entries: 4 + 2 = 6, with nothing for the gap from 5 to 9.
    EXPECT_EQ(store->oplog_state().next_seq, 12);
    EXPECT_EQ(store->oplog_state().last_ts_secs, 0xFFFFFF00);
    EXPECT_EQ(store->oplog_state().entry_count, 6);
  }
  // A segment below the current end must not pull the state back: next_seq stays 12 instead of
  // falling to 4, while the count still adds the imported entry.
  r = store->import_oplog_segment({{3, entry("z", std::nullopt)}}, {});
  ASSERT_TRUE(r);
  std::lock_guard lock(store->oplog_state().mu);
  EXPECT_EQ(store->oplog_state().next_seq, 12);
  EXPECT_EQ(store->oplog_state().entry_count, 7);
}

}  // namespace
}  // namespace morvalen_storage

namespace morvalen_storage {
namespace {

// A statement whose write collides with another open statement ends with a
// write conflict classified from its own session, leaves no minted range
// behind and its thread out of the minting mode.
TEST(StatementTest, ConflictInsideTheBodyIsAWriteConflict) {
  morvalen_wt::testing::TempDir dir;
  auto store = testing::open_store(dir.path(), testing::test_options());
  ASSERT_TRUE(store);
  {
    auto s = store->conn().open_session();
    ASSERT_TRUE(s && s->create("table:t", "key_format=q,value_format=u"));
  }
  auto holder = store->conn().open_session();
  // The holder keeps key 1 written but uncommitted, so the statement's insert of the same key
  // below has to conflict.
  ASSERT_TRUE(holder && holder->begin_transaction());
  auto hc = holder->open_cursor("table:t");
  ASSERT_TRUE(hc);
  hc->set_key_q(1);
  hc->set_value_u("a");
  ASSERT_TRUE(hc->insert());

  auto op = store->op_session();
  ASSERT_TRUE(op);
  auto r = store->with_statement_txn(
      *op, [&](morvalen_wt::Session& s) -> std::expected<int64_t, StorageError> {
        // Logged before the conflicting write, so number 1 is already minted when the statement
        // fails and has to be released.
        auto emitted = store->emit_oplog(s, {testing::msg_entry("x")}, {});
        if (!emitted) return emitted;
        auto c = s.open_cursor("table:t");
        if (!c) return std::unexpected(StorageError::from_wt(c.error()));
        c->set_key_q(1);
        c->set_value_u("b");
        if (auto w = c->insert(); !w) return std::unexpected(StorageError::from_wt(w.error()));
        return emitted;
      });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::WriteConflict>()) << r.error().debug();
  EXPECT_FALSE(IN_SYNC_STMT);
  // A pointer left behind would outlast the statement and could later refer to a session that is
  // gone.
  EXPECT_EQ(STMT_SESSION, nullptr);
  EXPECT_EQ(store->oplog_visible_tail_seq(), 1);  // the rolled-back number is a gap
  hc.value() = morvalen_wt::Cursor();
  ASSERT_TRUE(holder->rollback_transaction());
}

}  // namespace
}  // namespace morvalen_storage

namespace morvalen_storage {
namespace {

// More entries than one recovery read takes are all re-applied, in order.
TEST(RecoveryTest, ReplaysAcrossSeveralBatches) {
  morvalen_wt::testing::TempDir dir;
  auto options = testing::test_options();
  options.data_nonlogged = true;
  auto store = testing::open_store(dir.path(), options);
  ASSERT_TRUE(store);
  // Two full batches and 500 more entries need at least three reads, so the replay crosses a batch
  // boundary at least twice.
  constexpr int kEntries = static_cast<int>(kRecoveryBatch) * 2 + 500;
  std::vector<std::string> msgs;
  for (int i = 0; i < kEntries; ++i) msgs.push_back("m");
  ASSERT_TRUE(testing::log_statement(*store, msgs));
  int calls = 0;
  ASSERT_TRUE(store->recover_from_oplog([&](Storage&, const morvalen_core::BsonDocument&) {
    ++calls;
    return std::expected<bool, StorageError>(true);
  }));
  // A different count would mean that an entry at a boundary was skipped or applied twice.
  EXPECT_EQ(calls, kEntries);
  // Numbering starts at 1 in a new store, so the last entry's number equals the number of entries.
  EXPECT_EQ(store->stable_seq(), kEntries);
}

}  // namespace
}  // namespace morvalen_storage
