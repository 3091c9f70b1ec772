/*
 * Checks that unpacking a backup archive yields the right files and refuses bad input with the
 * exact error text. Most tests describe entries as Spec values, have libarchive write them to a
 * tar file, extract that and compare the result on disk; some patch the archive's bytes in
 * between. The fixture keeps archives and target in separate temporary directories, so a stray
 * file shows up beside the target. Both entry points are covered: the plain extraction and the
 * extended one, which adds the checks on the target and on the backup's content. The last test
 * goes through a real store from backup to reopened copy.
 */
#include "morvalen_storage/backup_archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "../../../morvalen-wt/tests/test_support.h"
#include "morvalen_storage/backup_archive.h"
#include "morvalen_storage/storage.h"
#include "../storage_support.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_storage::testing::open_store;
using morvalen_storage::testing::test_options;
using morvalen_wt::testing::TempDir;
namespace fs = std::filesystem;

// One entry of a hand-made archive.
struct Spec {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  std::string link;  // symbolic link target
  // When not empty, the entry becomes a hard link to this name, even though its type stays a
  // regular file.
  std::string hardlink;
};

// A tar (gzip-compressed unless `plain`) of the entries.
void write_archive(const std::string& path, const std::vector<Spec>& specs, bool plain = false) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the test runs on with
  // an incomplete archive.
  struct archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  if (!plain) archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Spec& s : specs) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, s.name.c_str());
    archive_entry_set_filetype(e, s.type);
    archive_entry_set_perm(e, 0644);
    if (!s.link.empty()) archive_entry_set_symlink(e, s.link.c_str());
    if (!s.hardlink.empty()) archive_entry_set_hardlink(e, s.hardlink.c_str());
    // The size goes into the tar header, so it must be set before the header is written. Entries
    // other than regular files carry no data and get 0.
    archive_entry_set_size(e, s.type == AE_IFREG ? static_cast<la_int64_t>(s.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (!s.data.empty()) archive_write_data(a, s.data.data(), s.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and of the gzip stream; the tests read the file back only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts the top level only, without descending into subdirectories.
size_t entries_in(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class ExtractTest : public ::testing::Test {
 protected:
  std::string archive(std::string_view name = "a.tar.gz") const {
    return files_.path() + "/" + std::string(name);
  }
  // Only builds the path. Unless a test creates the directory, the extraction has to.
  std::string target() const { return root_.path() + "/target"; }
  // The extraction's error text, or "" on success.
  std::string extract(const std::vector<Spec>& specs) {
    // Each call overwrites the same archive file but leaves the target as it is, so a second call
    // in one test extracts over the first one's files.
    write_archive(archive(), specs);
    auto r = extract_backup_archive(archive(), target());
    return r ? "" : r.error().text();
  }

  TempDir files_;
  TempDir root_;  // holds only the target: anything else here escaped it
};

TEST_F(ExtractTest, UnsafePathsAreRefusedAndNothingLeavesTheTarget) {
  // The names cover an absolute path, climbing out after a descent, a bare "..", and a climb
  // hidden behind "./".
  for (const std::string name : {"/etc/x", "a/../../x", "..", "../x", "./../x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(extract({{"ok", AE_IFREG, "1"}, {name, AE_IFREG, "bad"}}),
              "extract_backup_archive: unsafe path in backup archive: " + name);
    // The entry before the refused one stays.
    EXPECT_EQ(slurp(target() + "/ok"), "1");
    // The one entry is the target itself; a file written through ".." would make it two.
    EXPECT_EQ(entries_in(root_.path()), 1u);
  }
}

TEST_F(ExtractTest, FilesAndDirectoriesUnpackPrivate) {
  // "./a/b" has no entry for its parent, so the extraction must create "a" itself. "./" names the
  // target and must be accepted without an error.
  ASSERT_EQ(extract({{"./a/b", AE_IFREG, "hello"}, {"d/e/", AE_IFDIR}, {"./", AE_IFDIR}}), "");
  EXPECT_EQ(slurp(target() + "/a/b"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat((target() + "/a/b").c_str(), &st), 0);
  // The archive records mode 0644 for each entry, yet files come out as 0600 and directories as
  // 0700: the recorded mode is not taken over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* dir : {"/a", "/d", "/d/e"}) {
    ASSERT_EQ(::stat((target() + dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(ExtractTest, LinksAndSpecialEntriesAreRefused) {
  // The hard link points at "ok", a regular file extracted just before it, and is refused all the
  // same.
  const Spec cases[] = {
      {"l", AE_IFLNK, "", "/etc/passwd", ""},
      {"h", AE_IFREG, "", "", "ok"},
      {"f", AE_IFIFO, "", "", ""},
      {"c", AE_IFCHR, "", "", ""},
  };
  for (const Spec& bad : cases) {
    SCOPED_TRACE(bad.name);
    fs::remove_all(target());
    EXPECT_EQ(extract({{"ok", AE_IFREG, "1"}, bad}),
              "extract_backup_archive: unsupported entry in backup archive: " + bad.name);
    // symlink_status looks at the link itself, so a link left behind would be found even if its
    // target did not exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target() + "/" + bad.name)));
  }
}

TEST_F(ExtractTest, ZeroRunsBecomeHoles) {
  const std::string zeros(1 << 20, '\0');
  // Data followed by zeros up to the end: the file must still get its full 262148 bytes although
  // its last part holds nothing but zeros.
  std::string tail = "data" + std::string(256 * 1024, '\0');
  ASSERT_EQ(extract({{"z", AE_IFREG, zeros}, {"t", AE_IFREG, tail}}), "");
  struct stat st {};
  ASSERT_EQ(::stat((target() + "/z").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  // No allocated blocks means that the 1 MiB of zeros was never written, while the size above and
  // the content below stay right.
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_EQ(slurp(target() + "/z"), zeros);
  EXPECT_EQ(slurp(target() + "/t"), tail);
}

// A link already in an overlaid target redirects nothing: not as a parent
// directory, not as the file's own name, and a hard link is not written
// through.
TEST_F(ExtractTest, LinksInAnOverlaidTargetAreNotFollowed) {
  TempDir outside;
  const std::string victim = outside.path() + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_directories(target());
  fs::create_directory_symlink(outside.path(), target() + "/dir");
  fs::create_symlink(victim, target() + "/file");
  fs::create_hard_link(victim, target() + "/hard");

  // Here the link is a parent directory. The error names the entry, and only this prefix is
  // compared because the rest gives the cause.
  const std::string refused = extract({{"dir/x", AE_IFREG, "bad"}});
  EXPECT_TRUE(refused.starts_with("extract_backup_archive: dir/x: ")) << refused;
  // Both names must be replaced by new files. Writing in place would reach the victim through the
  // symbolic link, or through the data that a hard link shares.
  ASSERT_EQ(extract({{"file", AE_IFREG, "new"}, {"hard", AE_IFREG, "new"}}), "");
  EXPECT_EQ(slurp(target() + "/file"), "new");
  EXPECT_FALSE(fs::is_symlink(target() + "/file"));
  EXPECT_EQ(slurp(target() + "/hard"), "new");
  EXPECT_EQ(slurp(victim), "keep");
  // Only the victim is there, so the refused "dir/x" was not created through the linked directory.
  EXPECT_EQ(entries_in(outside.path()), 1u);
}

TEST_F(ExtractTest, TruncatedAndDamagedArchivesAreRefused) {
  // Random bytes hardly compress, so the archive stays large and a cut at half falls inside the
  // file's data. The fixed seed gives the same bytes on each run.
  std::string noise(200000, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  write_archive(archive(), {{"big", AE_IFREG, noise}});
  const std::string whole = slurp(archive());
  // Half the archive breaks off within the data, 30 bytes stop soon after the gzip header, and 0
  // leaves an empty file.
  for (size_t keep : {whole.size() / 2, size_t{30}, size_t{0}}) {
    SCOPED_TRACE(keep);
    std::ofstream(archive("cut.tar.gz"), std::ios::binary) << whole.substr(0, keep);
    auto r = extract_backup_archive(archive("cut.tar.gz"), target());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("extract_backup_archive: ")) << r.error().text();
  }
  auto missing = extract_backup_archive(archive("none.tar.gz"), target());
  ASSERT_FALSE(missing);
}

// The gzip trailer's CRC and length are checked: an archive whose bytes
// no longer match them is refused, not extracted as sound. Zero padding
// after the last member is not damage.
TEST_F(ExtractTest, GzipTrailerIsChecked) {
  // Mostly zeros, as engine files are: the damage then shows while the
  // tar reader still reads, not only after its end.
  write_archive(archive(), {{"WiredTiger", AE_IFREG, std::string(4 << 20, '\0') + "engine"},
                            {"data", AE_IFREG, "payload"}});
  const std::string whole = slurp(archive());
  // Keeps the size() - 8 below from wrapping around.
  ASSERT_GT(whole.size(), 8u);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // "" when the extraction succeeds
  };
  std::string crc = whole;
  // The gzip trailer is the last 8 bytes: 4 of CRC, then 4 of uncompressed length, lowest byte
  // first. This flips a bit in the first CRC byte; the change to length below hits the highest
  // length byte, which puts it off by 2^24 bytes.
  crc[crc.size() - 8] ^= 0x01;
  std::string length = whole;
  length[length.size() - 1] ^= 0x01;
  const std::vector<Case> cases = {
      {"crc", crc, "incorrect data check"},
      {"length", length, "incorrect length check"},
      {"garbage", whole + "junk", "trailing garbage after gzip data"},
      {"padding", whole + std::string(1024, '\0'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(archive(c.name + ".tar.gz"), std::ios::binary) << c.bytes;
    auto r = extract_backup_archive(archive(c.name + ".tar.gz"), target() + "/" + c.name);
    EXPECT_EQ(r ? "" : r.error().text(), c.error.empty() ? "" : "extract_backup_archive: " + c.error);
    // Both entry points must report the same cause under their own prefix. The padding case can
    // succeed here only because the archive holds a "WiredTiger" entry, which this call requires.
    // Each case has its own target, so no leftovers mix.
    auto ex = extract_backup_archive_ex(archive(c.name + ".tar.gz"), target() + "/ex-" + c.name,
                                        false);
    EXPECT_EQ(ex ? "" : ex.error().text(), c.error.empty() ? "" : "restoreArchive: " + c.error);
  }
}

// A header that claims far more data than any disk holds is refused
// before a byte is written.
TEST_F(ExtractTest, OversizedEntryIsRefused) {
  // Written without gzip so that the header bytes can be patched in place.
  write_archive(archive("plain.tar"), {{"huge", AE_IFREG, "0123456789"}}, true);
  std::string tar = slurp(archive("plain.tar"));
  // The size field in GNU base-256 form: 2^60 bytes.
  std::string size(12, '\0');
  // The top bit marks the base-256 form, whose highest byte comes first. Index 4 has seven bytes
  // after it, so 0x10 there stands for 16 * 256^7 = 2^60.
  size[0] = static_cast<char>(0x80);
  size[4] = 0x10;
  tar.replace(124, 12, size);
  // The tar checksum is defined with its own field, 8 bytes at offset 148, read as spaces, so the
  // field is blanked before summing. Without a matching checksum the header would be rejected
  // before its size counted.
  tar.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  // Six octal digits and a NUL; the eighth byte stays the space from the fill. Six digits are
  // enough, since 512 * 255 = 130560 is below 8^6 = 262144.
  tar.replace(148, 7, std::string(field, 6) + '\0');
  std::ofstream(archive("huge.tar"), std::ios::binary) << tar;
  auto r = extract_backup_archive(archive("huge.tar"), target());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "extract_backup_archive: " + std::string(kOversizedEntryText) + "huge");
  EXPECT_FALSE(fs::exists(target() + "/huge"));
}

TEST_F(ExtractTest, RestoreArchiveRefusals) {
  write_archive(archive("plain.tar.gz"), {{"x", AE_IFREG, "1"}});
  write_archive(archive("backup.tar.gz"), {{"WiredTiger", AE_IFREG, "meta"}, {"y", AE_IFREG, "2"}});
  // The error for an archive that is no backup quotes the resolved path, so the expected text
  // needs it too.
  const std::string canon = fs::canonical(archive("plain.tar.gz")).string();
  const std::string file = root_.path() + "/file";
  std::ofstream(file) << "mine";
  const std::string full = root_.path() + "/full";
  fs::create_directories(full);
  std::ofstream(full + "/old") << "old";

  struct Case {
    std::string archive, target;
    bool allow;
    std::string error;  // "" for success
  } cases[] = {
      {archive("none.tar.gz"), target(), false,
       "restoreArchive: archive not found: " + archive("none.tar.gz")},
      {archive("backup.tar.gz"), full, false,
       "restoreArchive: target directory is not empty (pass allowExisting=true to overlay): " +
           full},
      {archive("backup.tar.gz"), file, true,
       "restoreArchive: target exists and is not a directory: " + file},
      {archive("plain.tar.gz"), target(), false,
       "restoreArchive: archive \"" + canon +
           "\" is not a MorvalenDB backup (no WiredTiger metadata file inside)"},
      {archive("backup.tar.gz"), full, true, ""},
  };
  // The order of the cases matters: full is refused while overlaying is not allowed, and only the
  // last case writes into it. The plain archive's case creates the target, which the checks after
  // the loop use as an existing empty directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = extract_backup_archive_ex(c.archive, c.target, c.allow);
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
  }
  EXPECT_EQ(slurp(file), "mine");
  // Not a backup: the target was created and stays empty.
  EXPECT_TRUE(fs::is_directory(target()));
  // Entry "x" is absent, so the missing metadata file was noticed before anything was unpacked.
  EXPECT_EQ(entries_in(target()), 0u);
  // The overlay keeps what the archive does not name.
  EXPECT_EQ(slurp(full + "/old"), "old");
  EXPECT_EQ(slurp(full + "/y"), "2");
  // An existing empty directory needs no permission.
  auto empty = extract_backup_archive_ex(archive("backup.tar.gz"), target(), false);
  ASSERT_TRUE(empty) << empty.error().debug();
  // The two entries are "WiredTiger" and "y". The paths in the result are compared in resolved
  // form.
  EXPECT_EQ(empty->entries, 2u);
  EXPECT_EQ(empty->target_dir, fs::canonical(target()).string());
  EXPECT_EQ(empty->archive_path, fs::canonical(archive("backup.tar.gz")).string());
}

// A real backup counts its engine files plus the manifest, and what it
// unpacks opens as a store with the same documents.
TEST_F(ExtractTest, BackupRoundTrip) {
  TempDir data;
  auto store = open_store(data.path(), test_options());
  ASSERT_TRUE(store);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        store->insert("db", "c", {morvalen_core::encode_document(BsonDocument{{"_id", i}})}, true));
  }
  ASSERT_TRUE(store->create_archive(archive()));
  // The documents are read before the store is released below, to be compared with the restored
  // copy at the end.
  const auto want = store->find_matching("db", "c", BsonDocument{});
  ASSERT_TRUE(want);
  store.reset();

  auto done = extract_backup_archive_ex(archive(), target(), false);
  ASSERT_TRUE(done) << done.error().debug();
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(target())) files += e.is_regular_file();
  // Every entry is a file here; the manifest is unpacked with them.
  EXPECT_EQ(done->entries, files);
  EXPECT_TRUE(fs::exists(target() + "/pitr-manifest.json"));
  auto restored = open_store(target(), test_options());
  ASSERT_TRUE(restored);
  auto got = restored->find_matching("db", "c", BsonDocument{});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *want);
}

}  // namespace
}  // namespace morvalen_storage
