// The archive and pruning commands through the dispatch entry over a real
// store: their argument checks, the archive-directory confinement of every
// client-chosen path, and the sweeps they run at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "morvalen_storage/backup_archive.h"
#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

namespace fs = std::filesystem;
namespace ba = morvalen_storage::backup_archive;

// Holds two temporary directories but configures neither as the store's archive directory. A test
// that needs paths to be accepted has to call set_oplog_archive_dir itself, and the tests of
// earlier refusals rely on it being unset.
class ArchiveCommandsTest : public RealStoreTest {
 protected:
  // Joins by plain concatenation, with no normalising, so "..", doubled slashes and embedded NUL
  // bytes reach the command exactly as the test wrote them.
  std::string in_archive(std::string_view name) const {
    return archive_.path() + "/" + std::string(name);
  }
  morvalen_wt::testing::TempDir archive_;
  // Lies beside archive_, not below it, so it serves as a real, existing place that confined paths
  // must not reach.
  morvalen_wt::testing::TempDir outside_;
};

TEST_F(ArchiveCommandsTest, FieldChecksComeFirst) {
  // No archive directory is set here, so a path check that ran before the field checks would
  // answer with its own text instead of these. A missing field, an empty string and a value of
  // another type share one message, and each restoreArchive row leaves exactly one field at fault.
  const ErrorCase cases[] = {
      {"{'morvalenAdmin.backupArchive': 1}", 14, "TypeMismatch",
       "morvalenAdmin.backupArchive requires outputPath: <string>"},
      {"{'morvalenAdmin.backupArchive': 1, outputPath: ''}", 14, "TypeMismatch",
       "morvalenAdmin.backupArchive requires outputPath: <string>"},
      {"{'morvalenAdmin.backupArchive': 1, outputPath: 5}", 14, "TypeMismatch",
       "morvalenAdmin.backupArchive requires outputPath: <string>"},
      {"{'morvalenAdmin.restoreArchive': 1, targetDir: 't'}", 14, "TypeMismatch",
       "morvalenAdmin.restoreArchive requires archivePath: <string>"},
      {"{'morvalenAdmin.restoreArchive': 1, archivePath: 'a'}", 14, "TypeMismatch",
       "morvalenAdmin.restoreArchive requires targetDir: <string>"},
      {"{'morvalenAdmin.restoreArchive': 1, archivePath: 'a', targetDir: ''}", 14, "TypeMismatch",
       "morvalenAdmin.restoreArchive requires targetDir: <string>"},
      {"{'morvalenAdmin.archiveBaseSnapshot': 1, archiveDir: null}", 14, "TypeMismatch",
       "morvalenAdmin.archiveBaseSnapshot requires archiveDir: <string>"},
  };
  expect_errors(cases);
  // The storage interface is consulted only after the fields.
  ctx_.storage = nullptr;
  expect_errors(cases);
  // pruneOplog has no required field to fail on, so it gets as far as the storage check and shows
  // the error that the rows above must come before.
  expect_error(run("{'morvalenAdmin.pruneOplog': 1}"), 1, "InternalError",
               "storage backend not configured");
}

// The path used here lies in a real, writable directory, so the refusal can only come from the
// unset archive directory and not from the path itself.
TEST_F(ArchiveCommandsTest, WithoutAnArchiveDirectoryPathsAreRefused) {
  const std::string text(ba::kNoArchiveDirText);
  const std::string out = in_archive("x.tar.gz");
  expect_error(run(BsonDocument{{"morvalenAdmin.backupArchive", 1}, {"outputPath", out}}), 1,
               "InternalError", text);
  expect_error(run(BsonDocument{{"morvalenAdmin.archiveBaseSnapshot", 1}, {"archiveDir", out}}), 1,
               "InternalError", text);
  // restoreArchive gives the same text as the two writing commands but under code 20 instead of 1,
  // so a client can't tell this refusal by one code across the commands.
  expect_error(run(BsonDocument{
                   {"morvalenAdmin.restoreArchive", 1}, {"archivePath", out}, {"targetDir", out}}),
               20, "IllegalOperation", text);
}

TEST_F(ArchiveCommandsTest, PathsMustResolveUnderTheArchiveDirectory) {
  store().set_oplog_archive_dir(archive_.path());
  // A symlink inside the archive directory that leads out of it.
  fs::create_directory_symlink(outside_.path(), in_archive("escape"));
  // Must exist before the cases run: "sub/../a.tar.gz" is accepted because "sub" can be resolved,
  // while the same shape below a missing directory is refused.
  fs::create_directory(in_archive("sub"));
  struct Case {
    std::string path;
    bool confined;
  };
  // The order of the rows matters, since the backup for "missing/a.tar.gz" creates "missing". The
  // ".." rows therefore use another name, "absent", which no accepted row creates. The two NUL
  // rows pass explicit lengths, 11 and 14, because a std::string built from the bare literal would
  // end at the NUL and turn into an ordinary confined path.
  const Case cases[] = {
      {in_archive("a.tar.gz"), true},
      {in_archive("sub/a.tar.gz"), true},
      {in_archive("sub/../a.tar.gz"), true},
      {in_archive("escape/a.tar.gz"), false},
      {in_archive("escape"), false},
      {in_archive("../x.tar.gz"), false},
      {archive_.path(), true},
      {outside_.path() + "/a.tar.gz", false},
      // Missing directories resolve as named, however many levels (the
      // backups below then create them); ".." below a missing one would
      // climb out unchecked.
      {in_archive("missing/a.tar.gz"), true},
      {in_archive("missing/deeper/a.tar.gz"), true},
      {in_archive("missing//deeper/./a.tar.gz"), true},
      {in_archive("absent/../../x.tar.gz"), false},
      {in_archive("absent/.."), false},
      {in_archive("escape/missing/a.tar.gz"), false},
      // The system calls would stop at the NUL, at another path than named.
      {in_archive(std::string("a.tar.gz\0.x", 11)), false},
      {in_archive(std::string("sub\0x/a.tar.gz", 14)), false},
  };
  // Puts each path through the check twice, once by calling confine_path directly and once through
  // the command, so the two can't drift apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Called before the command runs, so the path is judged while its missing directories are
    // still missing; the backup may create them a moment later.
    auto got = ba::confine_path(store().oplog_archive_dir(), c.path);
    EXPECT_EQ(got.has_value(), c.confined);
    const BsonDocument reply =
        run(BsonDocument{{"morvalenAdmin.backupArchive", 1}, {"outputPath", c.path}});
    // A confined path gets past the check to the store (the archive
    // directory itself then fails there); any other answers the
    // confinement's own refusal.
    if (c.confined) {
      // No errmsg means that the backup succeeded. A failure further on is accepted too, as for
      // the archive directory itself, as long as its text doesn't start with the confinement's
      // refusal.
      const BsonValue* errmsg = reply.get("errmsg");
      EXPECT_TRUE(errmsg == nullptr || !errmsg->as_string().starts_with(ba::kOutsideText))
          << shape(reply);
    } else {
      // Takes the expected text from the direct call's error, so the command has to pass that
      // message on unchanged, under code 1.
      expect_error(reply, 1, "InternalError",
                   got.error().get_if<morvalen_storage::StorageError::Internal>()->message);
    }
  }
}

TEST_F(ArchiveCommandsTest, RestoreTargetKeepsClearOfTheLiveDataDirectory) {
  // An archive directory that holds the data directory itself.
  store().set_oplog_archive_dir(fs::path(store().path()).parent_path().string());
  // Sits next to the data directory and so inside the archive directory, but is never created. The
  // expected refusal must thus come before the lookup of the archive, which would answer "archive
  // not found".
  const std::string archive = store().path() + "-archive.tar.gz";
  // Covers the data directory itself and a directory below it. Both are inside the archive
  // directory, so confinement lets them pass and only the live-data check can refuse them.
  for (const std::string& target : {store().path(), store().path() + "/restored"}) {
    SCOPED_TRACE(target);
    // allowExisting is true to show that it lifts only the rule on non-empty targets and never
    // this one.
    expect_error(run(BsonDocument{{"morvalenAdmin.restoreArchive", 1},
                                  {"archivePath", archive},
                                  {"targetDir", target},
                                  {"allowExisting", true}}),
                 20, "IllegalOperation", std::string(ba::kLiveDataText) + target);
  }
  // Overlap holds in both directions and for equal paths: a target above the data directory is as
  // bad as one inside it.
  EXPECT_TRUE(ba::paths_overlap("/a/b", "/a"));
  EXPECT_TRUE(ba::paths_overlap("/a", "/a/b"));
  EXPECT_TRUE(ba::paths_overlap("/a", "/a"));
  // Guards against a plain string-prefix comparison: "/a/bc" starts with "/a/b" but is a sibling,
  // not a child.
  EXPECT_FALSE(ba::paths_overlap("/a/bc", "/a/b"));
}

// A backup restored through the command: the reply, the non-empty target
// rule (allowExisting must be the boolean true) and the extracted store.
TEST_F(ArchiveCommandsTest, RestoreArchiveExtractsABackup) {
  store().set_oplog_archive_dir(archive_.path());
  const std::string archive = in_archive("b.tar.gz");
  const BsonDocument written =
      run(BsonDocument{{"morvalenAdmin.backupArchive", 1}, {"outputPath", archive}});
  ASSERT_EQ(written.get("ok")->as_double(), 1.0) << shape(written);
  const std::string target = in_archive("restored");
  // Leaves allowExisting out of the body when given nullopt, which is a different request from
  // sending false.
  auto restore = [&](std::optional<BsonValue> allow) {
    BsonDocument body{
        {"morvalenAdmin.restoreArchive", 1}, {"archivePath", archive}, {"targetDir", target}};
    if (allow) body.append("allowExisting", *allow);
    return run(body);
  };
  const BsonDocument reply = restore(std::nullopt);
  ASSERT_EQ(shape(reply).find("errmsg"), std::string::npos) << shape(reply);
  std::vector<std::string> keys;
  // Collects the keys in reply order, so the comparison pins the order of the fields as well as
  // their names.
  for (const auto& [k, _] : reply) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"targetDir", "fileCount", "archive", "ok"}));
  EXPECT_EQ(reply.get("targetDir")->as_string(), target);
  EXPECT_EQ(reply.get("archive")->as_string(), archive);
  // Counts only regular files at the top level of the target; each true adds one. The reply's
  // fileCount has to match this count.
  int64_t files = 0;
  for (const auto& e : fs::directory_iterator(target)) files += e.is_regular_file();
  EXPECT_EQ(reply.get("fileCount")->as_int64(), files);
  EXPECT_TRUE(fs::exists(target + "/WiredTiger"));

  const std::string not_empty =
      "restoreArchive: target directory is not empty (pass allowExisting=true to overlay): " +
      target;
  // The first restore filled the target, so this one meets a non-empty directory. The number 1 is
  // refused just like false, although many commands would take it as true.
  expect_error(restore(BsonValue(1)), 20, "IllegalOperation", not_empty);
  expect_error(restore(BsonValue(false)), 20, "IllegalOperation", not_empty);
  const BsonDocument overlay = restore(BsonValue(true));
  EXPECT_EQ(overlay.get("ok")->as_double(), 1.0) << shape(overlay);

  // The target "t2" doesn't exist yet, so the non-empty rule can't answer first and the missing
  // archive is what gets reported.
  const std::string missing = in_archive("none.tar.gz");
  expect_error(run(BsonDocument{{"morvalenAdmin.restoreArchive", 1},
                                {"archivePath", missing},
                                {"targetDir", in_archive("t2")}}),
               20, "IllegalOperation", "restoreArchive: archive not found: " + missing);
}

// Every archive command creates the missing directories of its path, to any
// depth, inside the archive directory.
TEST_F(ArchiveCommandsTest, ArchiveCommandsCreateMissingDirectories) {
  store().set_oplog_archive_dir(archive_.path());
  const std::string archive = in_archive("a/b/c/backup.tar.gz");
  const BsonDocument written =
      run(BsonDocument{{"morvalenAdmin.backupArchive", 1}, {"outputPath", archive}});
  // Stops the test on failure, because the restore further down reads this same archive.
  ASSERT_EQ(written.get("ok")->as_double(), 1.0) << shape(written);
  EXPECT_TRUE(fs::is_regular_file(archive));

  const BsonDocument base = run(
      BsonDocument{{"morvalenAdmin.archiveBaseSnapshot", 1}, {"archiveDir", in_archive("p/q/r")}});
  ASSERT_EQ(base.get("ok")->as_double(), 1.0) << shape(base);
  // Checks only that something was written, since the command is given a directory and picks the
  // file name itself.
  EXPECT_FALSE(fs::is_empty(in_archive("p/q/r")));

  const std::string target = in_archive("x/y/z/restored");
  const BsonDocument restored = run(BsonDocument{
      {"morvalenAdmin.restoreArchive", 1}, {"archivePath", archive}, {"targetDir", target}});
  ASSERT_EQ(restored.get("ok")->as_double(), 1.0) << shape(restored);
  EXPECT_TRUE(fs::exists(target + "/WiredTiger"));
  // Directories made here are private.
  EXPECT_EQ(fs::status(in_archive("a")).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ArchiveCommandsTest, PruneOplogWithNothingToPrune) {
  // The command's own value is not a switch: 0 and false run the sweep just as 1 does.
  for (std::string_view body :
       {"{'morvalenAdmin.pruneOplog': 1}", "{'morvalenAdmin.pruneOplog': 0}",
        "{'morvalenAdmin.pruneOplog': false}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(shape(run(body)), shape(doc("{pruned: NumberLong(0), ok: 1.0}")));
  }
}

TEST_F(ArchiveCommandsTest, PruneTtlRemovesExpiredDocuments) {
  expect_ok(
      run("{createIndexes: 'c', indexes: [{key: {t: 1}, name: 't_1', expireAfterSeconds: 60}]}"));
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The offsets of one hour are far from the 60-second limit, so a slow run can't change the
  // result: document 1 expired 59 minutes ago and document 2 has 61 minutes left. Document 3 holds
  // a string, which a TTL index never expires.
  const BsonArray docs{
      BsonDocument{{"_id", 1}, {"t", morvalen_core::BsonDateTime{now - 3600 * 1000}}},
      BsonDocument{{"_id", 2}, {"t", morvalen_core::BsonDateTime{now + 3600 * 1000}}},
      BsonDocument{{"_id", 3}, {"t", "not a date"}}};
  expect_ok(run(BsonDocument{{"insert", "c"}, {"documents", docs}}));
  EXPECT_EQ(shape(run("{'morvalenAdmin.pruneTtl': 1}")),
            shape(doc("{pruned: NumberLong(1), ok: 1.0}")));
  EXPECT_EQ(ids(all("c")), int_ids({2, 3}));
  // A second sweep finds nothing, which shows that the first one really deleted the document it
  // counted.
  EXPECT_EQ(shape(run("{'morvalenAdmin.pruneTtl': 1}")),
            shape(doc("{pruned: NumberLong(0), ok: 1.0}")));
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
