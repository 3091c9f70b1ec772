/*
 * Tests oplog segment files by writing batches with write_segment and reading the whole directory
 * back with iter_archived_oplog. A segment is named after its first and last sequence numbers, and
 * that name decides both what a rewrite replaces and the order of reading. Other tests damage
 * files by hand or plant a link to show which problems are tolerated and which are reported as
 * errors.
 */
#include "morvalen_storage/pitr_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../../../morvalen-wt/tests/test_support.h"

namespace morvalen_storage::pitr_archive {
namespace {

using morvalen_core::BsonDocument;

ArchivedEntry entry(int64_t seq, std::optional<BsonDocument> image = std::nullopt) {
  return ArchivedEntry{seq, BsonDocument{{"op", "n"}, {"n", seq}}, std::move(image)};
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// dir() names a subdirectory that does not exist yet, so tests can see whether a write creates it.
class SegmentTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.path() + "/archive"; }
  morvalen_wt::testing::TempDir tmp_;
};

TEST_F(SegmentTest, EmptyBatchTouchesNothing) {
  auto r = write_segment(dir(), {});
  ASSERT_TRUE(r);
  // The outer result reports success and the inner optional is empty, since there is no path to
  // return.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(SegmentTest, LayoutNameAndModes) {
  auto r = write_segment(dir(), {entry(5), entry(6, BsonDocument{{"_id", 1}}), entry(7)});
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, dir() + "/oplog-00000000000000000005-00000000000000000007.seg");
  std::string bytes = slurp(**r);
  std::string first =
      morvalen_core::encode_document(BsonDocument{{"s", int64_t{5}}, {"e", entry(5).entry}});
  ASSERT_GE(bytes.size(), 4 + first.size());
  // Each record starts with a four-byte length, high byte first, that does not count itself. The
  // cast fills only the low byte, so the document must stay under 256 bytes. The explicit 3 is
  // needed because a plain C string would end at its first zero byte.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0", 3) + static_cast<char>(first.size()));
  EXPECT_EQ(bytes.substr(4, first.size()), first);
  struct stat st {};
  ASSERT_EQ(stat(r->value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto back = iter_archived_oplog(dir());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1], entry(6, BsonDocument{{"_id", 1}}));
  EXPECT_FALSE((*back)[0].image);
}

TEST_F(SegmentTest, RewriteReplacesAndFilesReadInNameOrder) {
  ASSERT_TRUE(write_segment(dir(), {entry(10), entry(11)}));
  ASSERT_TRUE(write_segment(dir(), {entry(1)}));
  ASSERT_TRUE(write_segment(dir(), {entry(10), entry(12)}));  // another range name
  ASSERT_TRUE(write_segment(dir(), {entry(10), entry(11, BsonDocument{{"v", 2}})}));
  auto back = iter_archived_oplog(dir()).value();
  std::vector<int64_t> seqs;
  for (const auto& e : back) seqs.push_back(e.seq);
  // Only the second write of range 10-11 replaces a file. Range 10-12 has its own name and stays,
  // so entry 10 appears twice: duplicates across files are not merged.
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 10, 11, 10, 12}));
  EXPECT_TRUE(back[2].image);
}

TEST_F(SegmentTest, TornAndLenientRecords) {
  auto path = write_segment(dir(), {entry(1), entry(2)}).value().value();
  std::string bytes = slurp(path);
  // Removing three bytes leaves the second record shorter than its length says, so reading keeps
  // entry 1 and drops the torn tail.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 3);
  // A record without "s" or "e".
  std::string odd = morvalen_core::encode_document(BsonDocument{{"x", 1}});
  std::string framed = std::string("\0\0\0", 3) + static_cast<char>(odd.size()) + odd;
  // The trailing "ab" is too short to be a length and is dropped like a torn record. The record
  // before it still counts, with a missing "s" read as 0 and a missing "e" as an empty document.
  std::ofstream(dir() + "/" + segment_name(3, 3), std::ios::binary) << framed << "ab";
  auto back = iter_archived_oplog(dir()).value();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].seq, 1);
  EXPECT_EQ(back[1].seq, 0);
  EXPECT_TRUE(back[1].entry.empty());

  // This record has its full length but its body is not BSON, so the whole read fails instead of
  // skipping it.
  std::ofstream(dir() + "/" + segment_name(9, 9), std::ios::binary)
      << framed.substr(0, 4) << std::string(odd.size(), 'z');
  auto bad = iter_archived_oplog(dir());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StorageError::Bson>());
}

TEST_F(SegmentTest, ArchiveDirRecognition) {
  EXPECT_FALSE(is_archive_dir(dir()));
  std::filesystem::create_directories(dir());
  EXPECT_FALSE(is_archive_dir(dir()));
  // A temporary name, with its leading dot and ".part" ending, does not count as a segment.
  std::ofstream(dir() + "/." + segment_name(1, 2) + ".part") << "x";
  EXPECT_FALSE(is_archive_dir(dir()));
  ASSERT_TRUE(write_segment(dir(), {entry(1)}));
  EXPECT_TRUE(is_archive_dir(dir()));
  EXPECT_FALSE(is_archive_dir(dir() + "/" + segment_name(1, 1)));
}

TEST_F(SegmentTest, TemporaryNameIsNotFollowed) {
  std::filesystem::create_directories(dir());
  std::string target = tmp_.path() + "/victim";
  std::ofstream(target) << "keep";
  // The link sits on the temporary name used for range 1-1, so the write has to fail rather than
  // go through it to the target.
  std::filesystem::create_symlink(target, dir() + "/." + segment_name(1, 1) + ".part");
  auto r = write_segment(dir(), {entry(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("write_segment: ", 0), 0u);
  EXPECT_EQ(slurp(target), "keep");
}

}  // namespace
}  // namespace morvalen_storage::pitr_archive
