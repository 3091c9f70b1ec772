// Restores from a point-in-time archive directory built the way a server
// builds one: base snapshots of a live store, and segments holding the
// entries written after them. Every restore is compared with the source,
// document by document.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "../../../morvalen-wt/tests/test_support.h"
#include "morvalen_storage/backup_archive.h"
#include "morvalen_storage/pitr_archive.h"
#include "morvalen_storage/storage.h"
#include "../storage_support.h"

namespace morvalen_storage::pitr_archive {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;
using morvalen_storage::testing::open_store;
using morvalen_storage::testing::test_options;
using morvalen_wt::testing::TempDir;
using replay::TsBound;

using Docs = std::vector<std::string>;

// The documents in byte order: a replay may give them other record ids.
Docs sorted(std::expected<Docs, StorageError> got) {
  EXPECT_TRUE(got) << got.error().debug();
  if (!got) return {};
  std::sort(got->begin(), got->end());
  return *got;
}

class PitrRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = open_store(data_.path(), test_options());
    ASSERT_TRUE(src_);
  }

  void insert(int id) {
    auto r =
        src_->insert("db", "c", {morvalen_core::encode_document(BsonDocument{{"_id", id}})}, true);
    ASSERT_TRUE(r) << r.error().debug();
  }
  // Inserts ids [from, to), then changes and removes a few of them.
  void write_round(int from, int to) {
    for (int id = from; id < to; ++id) insert(id);
    auto u = src_->update_matching("db", "c", BsonDocument{{"_id", from}},
                                   BsonDocument{{"$set", BsonDocument{{"v", to}}}}, false, false);
    ASSERT_TRUE(u) << u.error().debug();
    auto d = src_->delete_matching("db", "c", BsonDocument{{"_id", from + 1}}, 1, {}, nullptr);
    ASSERT_TRUE(d) << d.error().debug();
  }
  Docs docs(Storage& store) { return sorted(store.find_matching("db", "c", BsonDocument{})); }
  int64_t head() {
    std::lock_guard lock(src_->oplog_state().mu);
    return src_->oplog_state().next_seq - 1;
  }
  TsBound ts_of(int64_t seq) {
    auto read = src_->read_oplog(seq, 1);
    EXPECT_TRUE(read && !read->empty());
    auto doc = morvalen_core::decode_document(read->front().second);
    const auto t = doc->get("ts")->as_timestamp();
    return TsBound{t.seconds, t.increment};
  }
  // The source's entries [from, to] as a segment's records.
  std::vector<ArchivedEntry> entries(int64_t from, int64_t to) {
    std::vector<ArchivedEntry> out;
    auto read = src_->read_oplog(from, static_cast<uint64_t>(to - from + 1));
    EXPECT_TRUE(read) << read.error().debug();
    for (const auto& [seq, bytes] : *read) {
      ArchivedEntry e{seq, *morvalen_core::decode_document(bytes), std::nullopt};
      auto image = src_->read_preimage(seq);
      if (image && *image) e.image = *morvalen_core::decode_document(**image);
      out.push_back(std::move(e));
    }
    return out;
  }
  void segment(int64_t from, int64_t to) {
    auto r = write_segment(archive_.path(), entries(from, to));
    ASSERT_TRUE(r) << r.error().debug();
  }
  int64_t snapshot() {
    auto s = src_->archive_base_snapshot(archive_.path());
    EXPECT_TRUE(s) << s.error().debug();
    const auto name = std::filesystem::path(s->path).filename().string();
    return *backup_archive::parse_base_snapshot_name(name);
  }
  std::expected<replay::RestoreSummary, StorageError> restore(
      const std::string& name, std::optional<TsBound> ts = std::nullopt, bool preserve = false) {
    return restore_from_archive_dir(archive_.path(), out_.path() + "/" + name, ts, false, 0,
                                    preserve);
  }
  Docs restored_docs(const std::string& name) {
    auto store = open_store(out_.path() + "/" + name, test_options());
    return store ? docs(*store) : Docs{};
  }

  TempDir data_, archive_, out_;
  std::shared_ptr<Storage> src_;
};

TEST_F(PitrRestoreTest, BasePlusSegments) {
  write_round(0, 30);
  const int64_t base = snapshot();
  EXPECT_EQ(base, head());
  write_round(100, 130);
  segment(base + 1, head());
  EXPECT_TRUE(is_archive_dir(archive_.path()));

  auto r = restore("t");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->last_seq, head());
  EXPECT_EQ(static_cast<int64_t>(r->processed), head() - base);
  EXPECT_EQ(restored_docs("t"), docs(*src_));
}

// A target between the two bases starts from the older one and takes the
// entries no segment holds from the newer one; a target at the newer
// one's head starts there and replays nothing.
TEST_F(PitrRestoreTest, TwoBases) {
  write_round(0, 20);
  segment(1, head());
  const int64_t first = snapshot();
  write_round(100, 120);
  segment(first + 1, head());
  write_round(200, 220);
  const TsBound middle = ts_of(head());
  const Docs at_middle = docs(*src_);
  write_round(300, 320);
  const int64_t second = snapshot();
  const TsBound second_head = ts_of(second);
  const Docs at_second = docs(*src_);
  write_round(400, 420);  // in no archive

  auto r = restore("mid", middle);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(restored_docs("mid"), at_middle);
  EXPECT_GT(r->processed, 0u);

  auto late = restore("late", second_head);
  ASSERT_TRUE(late) << late.error().debug();
  EXPECT_EQ(late->processed, 0u);
  EXPECT_EQ(restored_docs("late"), at_second);

  // Without a target: the newest base and the run after it it still holds.
  auto whole = restore("whole");
  ASSERT_TRUE(whole) << whole.error().debug();
  EXPECT_EQ(restored_docs("whole"), at_second);
}

TEST_F(PitrRestoreTest, HoleAfterTheRun) {
  write_round(0, 10);
  const int64_t base = snapshot();
  for (int id = 100; id < 130; ++id) insert(id);
  const int64_t cut = base + 20;
  segment(base + 1, cut);
  segment(cut + 2, head());

  ::testing::internal::CaptureStderr();
  auto open_end = restore("open");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(open_end) << open_end.error().debug();
  EXPECT_EQ(open_end->last_seq, cut);
  const TsBound at_cut = ts_of(cut);
  EXPECT_NE(said.find(fmt::format("gap after seq {}: restored up to seq {} (ts Timestamp({}, {}))",
                                  cut, cut, at_cut.secs, at_cut.ord)),
            std::string::npos)
      << said;

  auto early = restore("early", ts_of(cut - 1));
  ASSERT_TRUE(early) << early.error().debug();
  EXPECT_EQ(early->last_seq, cut - 1);

  const TsBound lates[] = {at_cut, ts_of(head())};
  for (size_t i = 0; i < std::size(lates); ++i) {
    auto refused = restore(fmt::format("late{}", i), lates[i]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("archived oplog has a gap after seq {}: cannot reach the requested "
                          "recovery time \xE2\x80\x94 take more frequent base snapshots",
                          cut));
  }
}

TEST_F(PitrRestoreTest, FirstSegmentByNameWinsADuplicate) {
  const int64_t base = snapshot();
  // A base alone makes an archive directory.
  EXPECT_TRUE(is_archive_dir(archive_.path()));
  for (int id = 0; id < 10; ++id) insert(id);
  segment(base + 1, head());
  // A later segment with another version of an entry the first one holds.
  auto forged = entries(base + 5, head());
  forged.front().entry.set("o", BsonDocument{{"_id", 999}});
  ASSERT_TRUE(write_segment(archive_.path(), forged));

  auto r = restore("t");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(restored_docs("t"), docs(*src_));
}

// The preserved oplog holds the archive's entries under their own numbers
// and timestamps, with their pre-images, and nothing the target logged
// over them.
TEST_F(PitrRestoreTest, PreservedOplogKeepsArchiveNumbers) {
  write_round(0, 10);
  const int64_t base = snapshot();
  write_round(100, 110);
  segment(base + 1, head());
  auto r = restore("t", std::nullopt, true);
  ASSERT_TRUE(r) << r.error().debug();

  auto store = open_store(out_.path() + "/t", test_options());
  ASSERT_TRUE(store);
  EXPECT_EQ(docs(*store), docs(*src_));
  auto want = src_->read_oplog(1, 10000);
  auto got = store->read_oplog(1, 10000);
  ASSERT_TRUE(want && got);
  EXPECT_EQ(*got, *want);
  for (const auto& [seq, bytes] : *want) {
    auto a = src_->read_preimage(seq), b = store->read_preimage(seq);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*b, *a) << seq;
  }
}

// Numbers of rolled-back transactions are never written. The pruner's
// segments and the newest base vouch for them, so a restore steps over
// them, at a segment's edge as well as inside one.
TEST_F(PitrRestoreTest, RolledBackNumbersAreNoGap) {
  src_->set_oplog_archive_dir(archive_.path());
  src_->set_oplog_max_entries(0);
  auto rolled_back = [&](int id) {
    auto txn = src_->begin_user_transaction();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(src_->with_user_transaction(*txn, [&] {
      return src_->insert("db", "c", {morvalen_core::encode_document(BsonDocument{{"_id", id}})},
                          true);
    }));
    ASSERT_TRUE(src_->rollback_user_transaction(*txn));
  };
  rolled_back(-1);  // the store's very first number
  write_round(0, 5);
  const int64_t base = snapshot();
  rolled_back(-2);  // right after the base
  write_round(10, 15);
  rolled_back(-3);
  ASSERT_GT(src_->prune_oplog().value(), 0u);  // the sweep ends at the hole
  rolled_back(-4);                             // the next segment starts with a hole
  write_round(20, 25);
  const TsBound mid = ts_of(head());
  const Docs at_mid = docs(*src_);
  ASSERT_GT(src_->prune_oplog().value(), 0u);
  write_round(30, 35);
  rolled_back(-5);
  snapshot();  // holds the rest, a hole at its head included
  const Docs at_newest = docs(*src_);
  write_round(40, 45);  // in no archive

  auto r = restore("mid", mid);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(restored_docs("mid"), at_mid);
  auto whole = restore("whole");
  ASSERT_TRUE(whole) << whole.error().debug();
  EXPECT_EQ(restored_docs("whole"), at_newest);

  // Without the first base the run starts at the store's first number,
  // which was rolled back.
  for (const auto& [seq, path] : backup_archive::list_base_snapshots(archive_.path())) {
    if (seq == base) std::filesystem::remove(path);
  }
  auto from_start = restore("start", mid);
  ASSERT_TRUE(from_start) << from_start.error().debug();
  EXPECT_EQ(restored_docs("start"), at_mid);
}

// Segments that a sweep without an archive directory left out: the numbers
// they held are not vouched for, so the gap is still reported.
TEST_F(PitrRestoreTest, UnarchivedSweepIsAGap) {
  const int64_t base = snapshot();
  src_->set_oplog_max_entries(0);
  write_round(0, 5);
  ASSERT_GT(src_->prune_oplog().value(), 0u);  // no archive directory yet
  src_->set_oplog_archive_dir(archive_.path());
  write_round(10, 15);
  const TsBound end = ts_of(head());
  ASSERT_GT(src_->prune_oplog().value(), 0u);
  const auto ranges = pitr_archive::segment_ranges(archive_.path());
  ASSERT_FALSE(ranges.empty());
  for (const auto& range : ranges) EXPECT_GT(range.first, base + 1);
  auto r = restore("t", end);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find(fmt::format("archived oplog has a gap after seq {}", base)), 0u)
      << r.error().text();
}

// Writers running while a base is taken: the base's number is exactly the
// last entry in its copy, so base plus segments equals the source.
TEST(PitrRestoreUnderWrites, BaseTakenDuringInsertsRestoresEqual) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    TempDir data, archive, out;
    auto src = open_store(data.path(), test_options(async));
    ASSERT_TRUE(src);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; !stop.load(); ++i) {
          auto r = src->insert(
              "db", "c", {morvalen_core::encode_document(BsonDocument{{"_id", w * 1000000 + i}})},
              true);
          if (!r) break;
          ++written;
        }
      });
    }
    while (written.load() < 200) std::this_thread::yield();
    auto snap = src->archive_base_snapshot(archive.path());
    while (written.load() < 400) std::this_thread::yield();
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_TRUE(snap) << snap.error().debug();
    ASSERT_TRUE(src->flush_oplog());
    const auto base = *backup_archive::parse_base_snapshot_name(
        std::filesystem::path(snap->path).filename().string());
    auto after = src->read_oplog(base + 1, 1000000);
    ASSERT_TRUE(after);
    std::vector<ArchivedEntry> seg;
    for (const auto& [seq, bytes] : *after)
      seg.push_back({seq, *morvalen_core::decode_document(bytes), std::nullopt});
    ASSERT_TRUE(write_segment(archive.path(), seg));

    auto r =
        restore_from_archive_dir(archive.path(), out.path() + "/t", std::nullopt, false, 0, false);
    ASSERT_TRUE(r) << r.error().debug();
    auto restored = open_store(out.path() + "/t", test_options());
    ASSERT_TRUE(restored);
    EXPECT_EQ(sorted(restored->find_matching("db", "c", BsonDocument{})),
              sorted(src->find_matching("db", "c", BsonDocument{})));
  }
}

}  // namespace
}  // namespace morvalen_storage::pitr_archive
