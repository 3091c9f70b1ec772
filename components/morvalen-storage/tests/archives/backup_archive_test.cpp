/*
 * Tests tar.gz snapshot archives from their names and timestamps up to real archives taken from a
 * running store. read_tar and write_tar call libarchive directly, so archives are inspected and
 * made up without help from the code under test. The fixture tests take an archive through Storage
 * and read its manifest back; two of them also unpack the data files into a new directory and open
 * it as a store. The manifest's oplogHeadSeq ties these steps together: it gives a base its file
 * name and must equal the last oplog entry in the copy.
 */
#include "morvalen_storage/backup_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "../../../morvalen-wt/tests/test_support.h"
#include "morvalen_storage/oplog_state.h"
#include "morvalen_storage/storage.h"
#include "../storage_support.h"

namespace morvalen_storage::backup_archive {
namespace {

using morvalen_core::BsonDocument;
using morvalen_storage::testing::open_store;
using morvalen_storage::testing::test_options;
namespace fs = std::filesystem;

// One tar.gz entry as a test reads it back.
struct TarEntry {
  std::string name;
  mode_t type = 0;
  std::string data;
};

// Entries keep their archive order, so a caller can check which one was written last.
std::vector<TarEntry> read_tar(const std::string& path) {
  std::vector<TarEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // libarchive owns e and reuses it for the next header, so the name and type are copied out
    // before the loop moves on.
    TarEntry t{archive_entry_pathname(e), archive_entry_filetype(e), {}};
    char buf[65536];
    // The read call returns a byte count, 0 at the end of the entry and a negative value on error,
    // so n must be signed. An entry larger than the buffer is put together from several reads.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) t.data.append(buf, n);
    out.push_back(std::move(t));
  }
  archive_read_free(a);
  return out;
}

// A tar.gz of the given (name, content) files.
void write_tar(const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& files) {
  struct archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  archive_write_add_filter_gzip(a);
  // A fatal assertion returns from this function only and needs it to return void; the calling
  // test carries on.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // A tar header holds the size ahead of the data, so the size must be set before the header is
    // written.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The writer pads to 20 digits, while the parser accepts a sign and any number of digits. The
// number must fill the whole gap between "base-" and ".tar.gz", so "42x" and " 42" fail, and
// "base--7" gives -7 because its first hyphen belongs to the prefix. It must also fit in int64_t:
// 9223372036854775807 parses, one more does not.
TEST(BaseSnapshotNames, FormatAndParse) {
  EXPECT_EQ(base_snapshot_name(42), "base-00000000000000000042.tar.gz");
  struct Case {
    std::string_view name;
    std::optional<int64_t> seq;
  };
  const Case cases[] = {
      {"base-00000000000000000042.tar.gz", 42},
      {"base-+42.tar.gz", 42},
      {"base--7.tar.gz", -7},
      {"base-9223372036854775807.tar.gz", INT64_MAX},
      {"base--9223372036854775808.tar.gz", INT64_MIN},
      {"base-9223372036854775808.tar.gz", std::nullopt},
      {"base-42x.tar.gz", std::nullopt},
      {"base-.tar.gz", std::nullopt},
      {"base-+.tar.gz", std::nullopt},
      {"base- 42.tar.gz", std::nullopt},
      {"base-42.tar", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_base_snapshot_name(c.name), c.seq);
  }
}

// Files whose names do not parse are left out. Two names for the same number are both kept and
// ordered by path: "base-+42" comes before "base-000..." because '+' sorts below '0'. A missing
// directory gives an empty list instead of an error.
TEST(BaseSnapshotNames, ListingSortsByNumberThenPath) {
  morvalen_wt::testing::TempDir dir;
  for (const char* name : {"base-00000000000000000042.tar.gz", "base-+42.tar.gz", "base-7.tar.gz",
                           "base-42x.tar.gz", "base-.tar.gz", "oplog-1-2.seg"}) {
    std::ofstream(dir.path() + "/" + name) << "x";
  }
  const auto got = list_base_snapshots(dir.path());
  const std::vector<std::pair<int64_t, std::string>> want = {
      {7, dir.path() + "/base-7.tar.gz"},
      {42, dir.path() + "/base-+42.tar.gz"},
      {42, dir.path() + "/base-00000000000000000042.tar.gz"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(list_base_snapshots(dir.path() + "/missing").empty());
}

// The fraction loses its trailing zeros, so 1500 ends in ".5Z" and 0 has no fraction at all. Times
// before 1970 round down to the earlier second: -1 is 23:59:59 plus 999 ms, not 00:00:00 minus
// one.
TEST(Rfc3339, WriteAndParse) {
  struct Case {
    int64_t millis;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},       {1500, "1970-01-01T00:00:01.5Z"},
      {1230, "1970-01-01T00:00:01.23Z"}, {1234, "1970-01-01T00:00:01.234Z"},
      {-1, "1969-12-31T23:59:59.999Z"},  {1700000000123, "2023-11-14T22:13:20.123Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339_millis(c.millis), std::string(c.text));
    EXPECT_EQ(parse_rfc3339_millis(c.text), c.millis);
  }
  // The product, about 9.46e15, fits in int64_t, so the refusal comes from the year, which is far
  // past the four digits the format allows. The int64_t at the front keeps the multiplication from
  // overflowing int.
  EXPECT_EQ(rfc3339_millis(int64_t{300000} * 365 * 86400 * 1000), std::nullopt);
  // 01:00 at +01:00 is midnight UTC, and the 0.9 ms left over is cut to 0, not rounded up to 1.
  EXPECT_EQ(parse_rfc3339_millis("1970-01-01T01:00:00.0009+01:00"), 0);
  // A zone is required, and no text may follow it.
  EXPECT_EQ(parse_rfc3339_millis("1970-01-01T00:00:00"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_millis("1970-01-01T00:00:00Zjunk"), std::nullopt);
}

// Three bases have heads at 100, 200 and 300 seconds, each with 1 as the second part. The
// comparison includes equality, so {200, 1} picks base 20. Seconds are compared first, so {199, 9}
// falls back to base 10 despite its larger second part, and {50, 0} precedes every head and finds
// nothing.
TEST(SelectBase, LastBaseNotAfterTheTarget) {
  morvalen_wt::testing::TempDir dir;
  const std::pair<int64_t, uint32_t> heads[] = {{10, 100}, {20, 200}, {30, 300}};
  for (const auto& [seq, secs] : heads) {
    nlohmann::ordered_json m;
    m["oplogHeadTs"] = {secs, 1};
    m["oplogHeadWall"] = *rfc3339_millis(int64_t{secs} * 1000);
    // The manifest follows another entry, as it does in a real archive, so the reader has to get
    // past data files to find it.
    write_tar(dir.path() + "/" + base_snapshot_name(seq),
              {{"WiredTiger", "x"}, {std::string(kManifestName), m.dump()}});
  }
  struct Case {
    TargetTs ts;
    std::optional<int64_t> seq;
  };
  const Case cases[] = {{{200, 1}, 20}, {{199, 9}, 10}, {{50, 0}, std::nullopt}, {{400, 0}, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts.secs);
    auto got = select_base(dir.path(), c.ts, std::nullopt);
    EXPECT_EQ(got ? std::optional(got->first) : std::nullopt, c.seq);
  }
  // A wall-clock target is in milliseconds and also includes equality: 200000 is exactly the head
  // of base 20, and one millisecond less drops to base 10.
  EXPECT_EQ(select_base(dir.path(), std::nullopt, 200000)->first, 20);
  EXPECT_EQ(select_base(dir.path(), std::nullopt, 199999)->first, 10);
  // With no target the highest number wins, readable or not.
  std::ofstream(dir.path() + "/" + base_snapshot_name(99)) << "not gzip";
  EXPECT_EQ(select_base(dir.path(), std::nullopt, std::nullopt)->first, 99);
  // With a target the manifest has to be read, so base 99 is passed over and the highest readable
  // one, 30, is chosen.
  EXPECT_EQ(select_base(dir.path(), TargetTs{400, 0}, std::nullopt)->first, 30);
  EXPECT_FALSE(read_base_manifest(dir.path() + "/" + base_snapshot_name(99)));
}

// Gives each test a store in data_ and a separate out_ for archives, so a test can check exactly
// what a backup leaves in its directory.
class BackupArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(data_.path(), test_options());
    ASSERT_TRUE(store_);
  }
  void insert(std::string_view coll, int id) {
    auto r = store_->insert("db", coll, {morvalen_core::encode_document(BsonDocument{{"_id", id}})},
                            true);
    ASSERT_TRUE(r) << r.error().debug();
  }
  std::string out(std::string_view name) const { return out_.path() + "/" + std::string(name); }

  morvalen_wt::testing::TempDir data_;
  morvalen_wt::testing::TempDir out_;
  // Declared last so that it is destroyed first: the fixture lets go of the store before the
  // directory holding its files goes away.
  std::shared_ptr<Storage> store_;
};

// The archive must be flat, with regular files only, no slash in a name and the manifest at the
// end. That lets the restore tests below write each entry straight into one directory.
TEST_F(BackupArchiveTest, LayoutManifestAndMode) {
  insert("c", 1);
  insert("c", 2);
  auto summary = store_->create_archive(out("a.tar.gz"));
  ASSERT_TRUE(summary) << summary.error().debug();
  EXPECT_EQ(summary->path, out("a.tar.gz"));
  struct stat st {};
  ASSERT_EQ(::stat(out("a.tar.gz").c_str(), &st), 0);
  EXPECT_EQ(summary->bytes, static_cast<uint64_t>(st.st_size));
  // The archive holds the store's data, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the archive is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 1);

  const auto entries = read_tar(out("a.tar.gz"));
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries.back().name, kManifestName);
  bool has_metadata = false;
  for (const auto& e : entries) {
    EXPECT_EQ(e.type, AE_IFREG) << e.name;
    EXPECT_EQ(e.name.find('/'), std::string::npos) << e.name;
    has_metadata = has_metadata || e.name == "WiredTiger";
  }
  EXPECT_TRUE(has_metadata);

  // ordered_json keeps the keys in file order; plain nlohmann::json would sort them, and the check
  // of their order below would mean nothing.
  auto m = nlohmann::ordered_json::parse(entries.back().data);
  std::vector<std::string> keys;
  for (const auto& [k, _] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"morvalenPitrManifest", "oplogEnabled", "oplogFloorSeq",
                                            "oplogHeadSeq", "genesisIntact", "oplogFloorTs",
                                            "oplogHeadTs", "oplogFloorWall", "oplogHeadWall"}));
  EXPECT_EQ(m["morvalenPitrManifest"], 1);
  EXPECT_EQ(m["oplogFloorSeq"], 1);
  EXPECT_EQ(m["genesisIntact"], true);
  int64_t next = 0;
  {
    // next_seq is read under mu and is the number the next entry will get, so the head is one
    // less. The block releases the lock before the store is called again.
    std::lock_guard lock(store_->oplog_state().mu);
    next = store_->oplog_state().next_seq;
  }
  EXPECT_EQ(m["oplogHeadSeq"], next - 1);
  ASSERT_TRUE(m["oplogHeadTs"].is_array());
  EXPECT_EQ(m["oplogHeadTs"].size(), 2u);
  EXPECT_TRUE(m["oplogHeadWall"].is_string());
  EXPECT_EQ(read_base_manifest(out("a.tar.gz")), m);

  // A second backup replaces the first whole.
  insert("c", 3);
  ASSERT_TRUE(store_->create_archive(out("a.tar.gz")));
  // The third insert adds an oplog entry, so the head must move past next - 1; an archive left
  // over from the first backup would still show the old value.
  EXPECT_GT((*read_base_manifest(out("a.tar.gz")))["oplogHeadSeq"], next - 1);
}

TEST_F(BackupArchiveTest, EmptyOplogManifest) {
  auto summary = store_->create_archive(out("e.tar.gz"));
  ASSERT_TRUE(summary) << summary.error().debug();
  auto m = read_base_manifest(out("e.tar.gz"));
  ASSERT_TRUE(m);
  // A store that writes oplog entries while opening has a head above 0, so the exact text below
  // could not match.
  if ((*m)["oplogHeadSeq"] != 0) GTEST_SKIP() << "this store logs at open";
  // Comparing the text fixes the key order as well as the values. With no entries both sequence
  // numbers are 0, the timestamps are null rather than absent, and genesisIntact is false.
  EXPECT_EQ(m->dump(),
            "{\"morvalenPitrManifest\":1,\"oplogEnabled\":true,\"oplogFloorSeq\":0,"
            "\"oplogHeadSeq\":0,\"genesisIntact\":false,\"oplogFloorTs\":null,\"oplogHeadTs\":null,"
            "\"oplogFloorWall\":null,\"oplogHeadWall\":null}");
}

TEST_F(BackupArchiveTest, FailuresLeaveNothingAtTheTarget) {
  // A directory that cannot be made (a file stands in its way): refused
  // before anything is copied.
  std::ofstream(out("file")) << "x";
  auto blocked = store_->create_archive(out("file/sub/a.tar.gz"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("create_archive: ")) << blocked.error().text();
  EXPECT_TRUE(fs::is_regular_file(out("file")));
  // Missing directories are made, however many levels.
  ASSERT_TRUE(store_->create_archive(out("nodir/deeper/a.tar.gz")));
  EXPECT_TRUE(fs::is_regular_file(out("nodir/deeper/a.tar.gz")));
  // A symlink at the target is replaced, never followed.
  morvalen_wt::testing::TempDir elsewhere;
  // The link's target lies outside out_ and has known content, so a write through the link would
  // show up as a change to this file.
  const std::string victim = elsewhere.path() + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, out("link.tar.gz"));
  ASSERT_TRUE(store_->create_archive(out("link.tar.gz")));
  // is_symlink looks at the path itself, not at what it points to, so this shows that the link was
  // replaced.
  EXPECT_FALSE(fs::is_symlink(out("link.tar.gz")));
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
}

TEST_F(BackupArchiveTest, BaseSnapshotNameIsItsHead) {
  insert("c", 1);
  const std::string dir = out("pitr/nested");
  auto summary = store_->archive_base_snapshot(dir);
  ASSERT_TRUE(summary) << summary.error().debug();
  auto m = read_base_manifest(summary->path);
  ASSERT_TRUE(m);
  // The expected name is built from the manifest inside the archive, so name and content have to
  // agree on the head.
  EXPECT_EQ(summary->path, dir + "/" + base_snapshot_name((*m)["oplogHeadSeq"].get<int64_t>()));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directories did not exist before the call, so this is the mode the snapshot code gives to
  // one it makes.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(list_base_snapshots(dir).size(), 1u);
}

// Writes running during a snapshot either are in the copy with their
// entries at or below the head, or are wholly after it.
TEST_F(BackupArchiveTest, SnapshotUnderWritesMatchesItsHead) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    morvalen_wt::testing::TempDir data, copy;
    auto store = open_store(data.path(), test_options(async));
    ASSERT_TRUE(store);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        // Each writer has its own range of ids, a million apart (writer 2 starts at 2000000), so
        // the threads do not collide on _id.
        for (int i = 0; !stop.load(); ++i) {
          auto r = store->insert(
              "db", "c", {morvalen_core::encode_document(BsonDocument{{"_id", w * 1000000 + i}})},
              true);
          if (!r) break;
          ++written;
        }
      });
    }
    while (written.load() < 200) std::this_thread::yield();
    // At least 200 inserts are finished before the snapshot starts, and the writers are stopped
    // only once it has returned and the total has reached 400, so it runs with writers active.
    auto summary = store->archive_base_snapshot(out_.path() + (async ? "/a" : "/s"));
    while (written.load() < 400) std::this_thread::yield();
    stop = true;
    // The threads are joined before summary is checked: ASSERT_TRUE returns early on failure, and
    // destroying a joinable std::thread ends the whole process.
    for (auto& t : writers) t.join();
    ASSERT_TRUE(summary) << summary.error().debug();
    const auto m = read_base_manifest(summary->path);
    ASSERT_TRUE(m);
    const int64_t head = (*m)["oplogHeadSeq"].get<int64_t>();

    // Unpack the copy and open it as a store of its own.
    for (const auto& e : read_tar(summary->path)) {
      // The manifest describes the copy and is not one of the database files, so it stays out of
      // the new data directory.
      if (e.name == kManifestName) continue;
      std::ofstream(copy.path() + "/" + e.name, std::ios::binary) << e.data;
    }
    auto restored = open_store(copy.path(), test_options());
    ASSERT_TRUE(restored);
    ASSERT_TRUE(restored->flush_oplog());
    auto entries = restored->read_oplog(0, UINT64_MAX);
    ASSERT_TRUE(entries);
    ASSERT_FALSE(entries->empty());
    // The copy's last oplog entry must be the head exactly: a later one would mean that writes
    // past the head got in, an earlier one that entries were lost.
    EXPECT_EQ(entries->back().first, head);
    int64_t inserts = 0;
    for (const auto& [seq, bytes] : *entries) {
      auto d = morvalen_core::decode_document(bytes);
      ASSERT_TRUE(d);
      // The writers only insert, so every document in the copy should have one "i" entry. More
      // documents than entries would mean data without its log, and fewer would mean a log without
      // its data.
      if (d->get("op")->as_string() == "i") ++inserts;
    }
    auto docs = restored->count_matching("db", "c", BsonDocument{});
    ASSERT_TRUE(docs);
    EXPECT_EQ(static_cast<int64_t>(*docs), inserts);
  }
}

// Data tables without a log come back from the copy's checkpoint, which
// holds every write up to the head: the copy's stable point is its head,
// so opening it replays nothing over them.
TEST_F(BackupArchiveTest, NonloggedSnapshotIsStableAtItsHead) {
  morvalen_wt::testing::TempDir data, copy;
  auto options = test_options();
  options.data_nonlogged = true;
  auto store = open_store(data.path(), options);
  ASSERT_TRUE(store);
  for (int id = 0; id < 20; ++id) {
    ASSERT_TRUE(store->insert("db", "c",
                              {morvalen_core::encode_document(BsonDocument{{"_id", id}})}, true));
  }
  // $inc makes a repeat visible: if opening the copy applied this update again, n would be 2
  // instead of 1 and the final comparison would fail.
  ASSERT_TRUE(store->update_matching("db", "c", BsonDocument{},
                                     BsonDocument{{"$inc", BsonDocument{{"n", 1}}}}, true, false));
  auto summary = store->archive_base_snapshot(out_.path() + "/pitr");
  ASSERT_TRUE(summary) << summary.error().debug();
  const int64_t head = (*read_base_manifest(summary->path))["oplogHeadSeq"].get<int64_t>();
  EXPECT_EQ(store->stable_seq(), head);
  // No write follows the snapshot, so the live store still shows the state the copy must have.
  auto want = store->find_matching("db", "c", BsonDocument{});
  ASSERT_TRUE(want);

  for (const auto& e : read_tar(summary->path)) {
    if (e.name == kManifestName) continue;
    std::ofstream(copy.path() + "/" + e.name, std::ios::binary) << e.data;
  }
  auto restored = open_store(copy.path(), options);
  ASSERT_TRUE(restored);
  // The stable point has to survive the copy. If it came back lower than the head, opening would
  // have entries to replay over tables that already contain them.
  EXPECT_EQ(restored->stable_seq(), head);
  auto got = restored->find_matching("db", "c", BsonDocument{});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *want);
}

// A base taken while a user transaction is open waits for it: the
// transaction's later statements still run, and the base then holds the
// whole transaction and names its last entry.
TEST_F(BackupArchiveTest, SnapshotWaitsForAnOpenTransaction) {
  insert("c", 1);
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  // Runs one insert inside the open transaction, so statements can be added before and during the
  // snapshot's wait.
  auto txn_insert = [&](int id) {
    auto r = store_->with_user_transaction(*txn, [&] {
      return store_->insert("db", "c", {morvalen_core::encode_document(BsonDocument{{"_id", id}})},
                            true);
    });
    ASSERT_TRUE(r) << r.error().debug();
  };
  txn_insert(2);
  std::atomic<bool> done{false};
  // Starts as an error, so the check after the join passes only if the thread has stored a result.
  // The main thread does not read it before join.
  std::expected<ArchiveSummary, StorageError> summary = std::unexpected(StorageError::internal(""));
  std::thread snapshot([&] {
    summary = store_->archive_base_snapshot(out("pitr"));
    done = true;
  });
  // Gives the snapshot time to reach its wait. A slow start cannot make the next check fail, since
  // done stays false until the snapshot returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  // This insert arrives while the snapshot is waiting. If the snapshot held back the transaction's
  // own statements, each would wait for the other.
  txn_insert(3);
  ASSERT_TRUE(store_->commit_user_transaction(*txn));
  snapshot.join();
  ASSERT_TRUE(summary) << summary.error().debug();
  auto m = read_base_manifest(summary->path);
  ASSERT_TRUE(m);
  int64_t next = 0;
  {
    std::lock_guard lock(store_->oplog_state().mu);
    next = store_->oplog_state().next_seq;
  }
  // Nothing is written after the commit, so next - 1 is the transaction's last entry and the base
  // must reach it.
  EXPECT_EQ((*m)["oplogHeadSeq"], next - 1);
}

// A transaction left open does not stall writers for ever: the base is
// refused and writes go on.
TEST_F(BackupArchiveTest, SnapshotGivesUpOnATransactionLeftOpen) {
  // Creates "d" before the transaction starts, so the later insert goes to an existing collection
  // that the transaction has not touched.
  insert("d", 1);
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  // The transaction stays open until after the snapshot call, so that call can return only by
  // giving up its wait.
  ASSERT_TRUE(store_->with_user_transaction(*txn, [&] {
    return store_->insert("db", "c", {morvalen_core::encode_document(BsonDocument{{"_id", 1}})},
                          true);
  }));
  auto summary = store_->archive_base_snapshot(out("pitr"));
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().text().starts_with("create_archive: user transactions stayed open"))
      << summary.error().text();
  EXPECT_TRUE(list_base_snapshots(out("pitr")).empty());
  // Shows that the refused snapshot no longer holds writers back, even though the transaction is
  // still open.
  insert("d", 2);
  ASSERT_TRUE(store_->rollback_user_transaction(*txn));
}

}  // namespace
}  // namespace morvalen_storage::backup_archive
