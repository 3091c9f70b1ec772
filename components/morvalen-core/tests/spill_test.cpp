// Spill files, and a `$group` that spills to them: the same groups in the
// same order as one that holds everything, and no file left behind.
#include "morvalen_core/spill.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "expressions_test_json.h"
#include "morvalen_core/group.h"

namespace morvalen_core {
namespace {

namespace fs = std::filesystem;
using testjson::J;

// Names the directory after the process id and the running test, so tests run side by side do not
// share files. The fixture only picks and clears the path; the code under test has to create the
// directory.
class SpillDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("spill-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an earlier run would otherwise be counted by
    // files_left.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t files_left() const {
    // Iterating a missing directory throws, and a test that spills nothing may never have one.
    if (!fs::exists(dir_)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(SpillDir, RecordsComeBackInOrderAndTheFileGoesWithItsOwner) {
  std::string path;
  {
    auto file = spill::SpillFile::create(dir_.string());
    ASSERT_TRUE(file) << file.error();
    path = file->path();
    // The empty record must not read as the end of the file, 70000 bytes is more than a 16-bit
    // length can hold, and the explicit length 2 keeps the zero byte, where a plain literal would
    // stop.
    const std::vector<std::string> records{"", "a", std::string(70000, 'x'), std::string("\0b", 2)};
    for (const std::string& r : records) ASSERT_TRUE(file->write(r));
    ASSERT_TRUE(file->rewind());
    std::string got;
    for (const std::string& r : records) {
      auto more = file->read(got);
      ASSERT_TRUE(more && *more);
      EXPECT_EQ(got, r);
    }
    // The end is a successful read that yields false, which keeps it apart from a read error.
    auto end = file->read(got);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::others_all, fs::perms::none);
  }
  // The inner scope has destroyed the SpillFile, and that alone must delete the file.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(files_left(), 0u);
}

// Documents with `k` over many keys of mixed numeric types (so that 1 and
// 1.0 are one group) and accumulators whose result depends on arrival
// order.
std::vector<BsonDocument> grouping_input(int n, int keys) {
  // The fixed seed gives the same documents on each run and for each budget.
  std::mt19937 rng(11);
  std::vector<BsonDocument> docs;
  for (int i = 0; i < n; ++i) {
    const int k = static_cast<int>(rng() % static_cast<uint32_t>(keys));
    BsonDocument d;
    if (k % 3 == 0) {
      d.append("k", static_cast<double>(k));
    } else {
      d.append("k", static_cast<int32_t>(k));
    }
    d.append("n", i);
    // Every fifth document has no `s`, so `$first` and `$addToSet` also meet a missing field. For
    // i = 6 the value is "ggggggg".
    if (i % 5 != 0) d.append("s", std::string(1 + i % 7, static_cast<char>('a' + i % 26)));
    docs.push_back(std::move(d));
  }
  return docs;
}

std::expected<std::vector<BsonDocument>, fallback::Fallback> run(
    const BsonValue& stage, const std::vector<BsonDocument>& docs, const spill::Budget* budget,
    uint64_t* spilled) {
  const BsonDocument vars;
  auto grouper = group::Grouper::for_stage(stage, vars);
  if (!grouper) return std::unexpected(grouper.error());
  grouper->set_spill(budget);
  for (const BsonDocument& d : docs) {
    if (auto r = grouper->add(d); !r) return std::unexpected(r.error());
  }
  auto out = grouper->finish();
  // Read after finish(), so that spilling done while finishing is counted too.
  if (spilled != nullptr) *spilled = grouper->docs_spilled();
  return out;
}

TEST_F(SpillDir, SpilledGroupEqualsHeldGroup) {
  const BsonValue stage = J(
      R"({"_id": "$k", "sum": {"$sum": "$n"}, "avg": {"$avg": "$n"}, "first": {"$first": "$s"},
          "last": {"$last": "$n"}, "all": {"$push": "$n"}, "set": {"$addToSet": "$s"},
          "count": {"$count": {}}})");
  // About five documents fall to each key, so groups have to be merged across spills.
  const auto docs = grouping_input(1500, 300);
  auto want = run(stage, docs, nullptr, nullptr);
  ASSERT_TRUE(want);
  // From one group per pass to a budget that holds everything.
  for (size_t bytes : {size_t{0}, size_t{4000}, size_t{100000}, size_t{1} << 30}) {
    const spill::Budget budget{dir_.string(), bytes};
    uint64_t spilled = 0;
    auto got = run(stage, docs, &budget, &spilled);
    ASSERT_TRUE(got) << bytes;
    ASSERT_EQ(got->size(), want->size()) << bytes;
    for (size_t i = 0; i < want->size(); ++i) {
      ASSERT_EQ(debug_string((*got)[i]), debug_string((*want)[i])) << bytes << " group " << i;
    }
    // The three smaller budgets must really spill and the largest must not; otherwise the
    // comparison would prove nothing about spilling.
    EXPECT_EQ(spilled > 0, bytes < (size_t{1} << 30)) << bytes;
    EXPECT_EQ(files_left(), 0u) << bytes;
  }
}

TEST_F(SpillDir, AbandonedGroupRemovesItsFiles) {
  const BsonValue stage = J(R"({"_id": "$k", "sum": {"$sum": "$n"}})");
  const spill::Budget budget{dir_.string(), 0};
  {
    const BsonDocument vars;
    auto grouper = group::Grouper::for_stage(stage, vars);
    ASSERT_TRUE(grouper);
    grouper->set_spill(&budget);
    // finish() is not called, so the destructor alone has to clean up.
    for (const BsonDocument& d : grouping_input(200, 50)) ASSERT_TRUE(grouper->add(d));
    EXPECT_GT(grouper->docs_spilled(), 0u);
    EXPECT_EQ(files_left(), 1u);
  }
  EXPECT_EQ(files_left(), 0u);
}

}  // namespace
}  // namespace morvalen_core
