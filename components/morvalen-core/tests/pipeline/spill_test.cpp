// Spill files, and a `$group` and a `$sort` that spill to them: the same
// groups and documents in the same order as ones that hold everything, and
// no file left behind.
#include "morvalen_core/spill.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/group.h"

namespace morvalen_core {
namespace {

namespace fs = std::filesystem;
using testjson::J;

// Gives each test a directory of its own to spill into, so that counting its entries tells which
// spill files still exist.
class SpillDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that happen at the same time from counting or
    // deleting each other's files.
    dir_ = fs::temp_directory_path() /
           ("spill-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. The directory is not
    // created here, so the code under test has to make it.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t files_left() const {
    // A run that holds everything may not create the directory, and iterating over a missing one
    // would throw.
    if (!fs::exists(dir_)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

// The order of calls is write, rewind, then read until a read reports the end. The inner scope
// ends the file's life so that its removal can be checked.
TEST_F(SpillDir, RecordsComeBackInOrderAndTheFileGoesWithItsOwner) {
  std::string path;
  {
    auto file = spill::SpillFile::create(dir_.string());
    ASSERT_TRUE(file) << file.error();
    path = file->path();
    // The lengths are chosen for framing: an empty record must not look like the end, 70000 bytes
    // do not fit a 16-bit length, and the last record holds a zero byte, so its length of 2 is
    // given explicitly.
    const std::vector<std::string> records{"", "a", std::string(70000, 'x'), std::string("\0b", 2)};
    for (const std::string& r : records) ASSERT_TRUE(file->write(r));
    ASSERT_TRUE(file->rewind());
    std::string got;
    for (const std::string& r : records) {
      auto more = file->read(got);
      ASSERT_TRUE(more && *more);
      EXPECT_EQ(got, r);
    }
    // The end is a successful read that yields false, distinct from a failed read, which has no
    // value.
    auto end = file->read(got);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::others_all, fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(files_left(), 0u);
}

// Documents with `k` over many keys of mixed numeric types (so that 1 and
// 1.0 are one group) and accumulators whose result depends on arrival
// order.
std::vector<BsonDocument> grouping_input(int n, int keys) {
  // The fixed seed gives the same documents on every run, so a failing group number can be
  // reproduced.
  std::mt19937 rng(11);
  std::vector<BsonDocument> docs;
  for (int i = 0; i < n; ++i) {
    const int k = static_cast<int>(rng() % static_cast<uint32_t>(keys));
    BsonDocument d;
    // The number type follows from the key: 9 is stored as the double 9.0 and 10 as an int32.
    if (k % 3 == 0) {
      d.append("k", static_cast<double>(k));
    } else {
      d.append("k", static_cast<int32_t>(k));
    }
    d.append("n", i);
    // Every fifth document lacks `s`, so `$first` and `$addToSet` also meet missing values.
    // Lengths run from 1 to 7: document 27 gets seven letters b.
    if (i % 5 != 0) d.append("s", std::string(1 + i % 7, static_cast<char>('a' + i % 26)));
    docs.push_back(std::move(d));
  }
  return docs;
}

// The groups from finish(), or with `streamed` from finish_output() (its
// stream read to the end).
std::expected<std::vector<BsonDocument>, fallback::Fallback> run(
    const BsonValue& stage, const std::vector<BsonDocument>& docs, const spill::Budget* budget,
    uint64_t* spilled, bool streamed = false) {
  // Declared before the grouper so that it outlives it, because the grouper keeps a reference to
  // its variables.
  const BsonDocument vars;
  auto grouper = group::Grouper::for_stage(stage, vars);
  if (!grouper) return std::unexpected(grouper.error());
  // Set before the first document is added. A null budget stands for holding everything in memory.
  grouper->set_spill(budget);
  for (const BsonDocument& d : docs) {
    if (auto r = grouper->add(d); !r) return std::unexpected(r.error());
  }
  if (!streamed) {
    auto out = grouper->finish();
    if (spilled != nullptr) *spilled = grouper->docs_spilled();
    return out;
  }
  auto out = grouper->finish_output();
  // Read before the error check, so the caller gets the count even when finishing failed.
  if (spilled != nullptr) *spilled = grouper->docs_spilled();
  if (!out) return std::unexpected(out.error());
  // The output is either a list of documents or a stream, and without a stream the list is the
  // whole result.
  if (!out->stream) return std::move(out->docs);
  std::vector<BsonDocument> groups;
  std::string raw;
  for (;;) {
    auto more = out->stream->next(raw);
    // The stream reports its errors in another form, so the error is wrapped to fit this
    // function's return type.
    if (!more) return std::unexpected(fallback::Fallback::mongo(1, more.error()));
    if (!*more) return groups;
    groups.push_back(*decode_document(raw));
  }
}

// The result of a run without a budget is the reference, and each budget is tried through both
// ways of finishing. Groups are compared by position, so spilling must also keep the order of
// first appearance.
TEST_F(SpillDir, SpilledGroupEqualsHeldGroup) {
  const BsonValue stage = J(
      R"({"_id": "$k", "sum": {"$sum": "$n"}, "avg": {"$avg": "$n"}, "first": {"$first": "$s"},
          "last": {"$last": "$n"}, "all": {"$push": "$n"}, "set": {"$addToSet": "$s"},
          "count": {"$count": {}}})");
  // 1500 documents over 300 possible keys give about five per group, spread over the input, so a
  // group's documents can end up partly held and partly spilled.
  const auto docs = grouping_input(1500, 300);
  auto want = run(stage, docs, nullptr, nullptr);
  ASSERT_TRUE(want);
  // From one group per pass to a budget that holds everything.
  for (size_t bytes : {size_t{0}, size_t{4000}, size_t{100000}, size_t{1} << 30})
    for (bool streamed : {false, true}) {
      const spill::Budget budget{dir_.string(), bytes};
      uint64_t spilled = 0;
      auto got = run(stage, docs, &budget, &spilled, streamed);
      ASSERT_TRUE(got) << bytes;
      ASSERT_EQ(got->size(), want->size()) << bytes;
      for (size_t i = 0; i < want->size(); ++i) {
        ASSERT_EQ(debug_string((*got)[i]), debug_string((*want)[i])) << bytes << " group " << i;
      }
      // The three smaller budgets must really spill and the one of 2^30 bytes must not. Otherwise
      // the comparison could pass without touching a file.
      EXPECT_EQ(spilled > 0, bytes < (size_t{1} << 30)) << bytes;
      EXPECT_EQ(files_left(), 0u) << bytes;
    }
}

// A grouper destroyed without being finished has to delete its files itself. With a budget of 0 it
// has one file open after 200 documents, and none once the scope ends.
TEST_F(SpillDir, AbandonedGroupRemovesItsFiles) {
  const BsonValue stage = J(R"({"_id": "$k", "sum": {"$sum": "$n"}})");
  const spill::Budget budget{dir_.string(), 0};
  {
    const BsonDocument vars;
    auto grouper = group::Grouper::for_stage(stage, vars);
    ASSERT_TRUE(grouper);
    grouper->set_spill(&budget);
    for (const BsonDocument& d : grouping_input(200, 50)) ASSERT_TRUE(grouper->add(d));
    EXPECT_GT(grouper->docs_spilled(), 0u);
    EXPECT_EQ(files_left(), 1u);
  }
  EXPECT_EQ(files_left(), 0u);
}

// Documents whose sort fields mix types and repeat (ties keep arrival
// order), with arrays (a sort takes their least or greatest element),
// missing fields and nested paths.
std::vector<BsonDocument> sorting_input(int n) {
  // 1 and 1.0 compare equal and so tie under a sort on this value, yet remain distinct documents
  // through their `_id`.
  const std::vector<BsonValue> values{J("1"),           J("1.0"),
                                      J("2.5"),         J("-3"),
                                      J(R"("a")"),      J(R"("B")"),
                                      J(R"("b")"),      J("null"),
                                      J("true"),        J("[3, 1]"),
                                      J(R"({"x": 1})"), J("[[1], 0]"),
                                      J("false"),       J(R"({"$numberLong": "7"})")};
  std::mt19937 rng(5);
  std::vector<BsonDocument> docs;
  for (int i = 0; i < n; ++i) {
    BsonDocument d;
    d.append("_id", i);
    // About one document in ten has no `a`, which the sort has to place among the others.
    if (rng() % 10 != 0) d.append("a", values[rng() % values.size()]);
    d.append("b", static_cast<int32_t>(rng() % 4));
    d.append("c", BsonDocument{{"d", values[rng() % values.size()]}});
    // Padding from 0 to 39 letters varies the encoded size, so records of unequal length pass
    // through the files.
    d.append("pad", std::string(i % 40, 'p'));
    docs.push_back(std::move(d));
  }
  return docs;
}

TEST_F(SpillDir, SpilledSortStageEqualsHeldSort) {
  const auto docs = sorting_input(800);
  // The last specification ends in the unique `_id`, descending, so equal `c.d` values come out in
  // reverse arrival order. The others leave ties, which have to keep arrival order across spilled
  // runs.
  for (const char* spec : {R"({"a": 1})", R"({"a": -1})", R"({"a": 1, "b": -1})",
                           R"({"b": 1, "c.d": -1})", R"({"c.d": 1, "_id": -1})"}) {
    auto want = aggregate::sort_stage(docs, J(spec));
    ASSERT_TRUE(want) << spec;
    for (size_t bytes : {size_t{0}, size_t{5000}, size_t{1} << 30}) {
      const spill::Budget budget{dir_.string(), bytes};
      auto sorter = aggregate::StageSorter::for_stage(J(spec), &budget);
      ASSERT_TRUE(sorter);
      for (const BsonDocument& d : docs) {
        auto added = sorter->add(d);
        // Picks the text by kind of failure, since a bare refusal has no server error whose
        // message could be read.
        ASSERT_TRUE(added) << spec << " " << debug_string(d) << " "
                           << (added                     ? ""
                               : added.error().is_bare() ? "bare"
                                                         : added.error().server_error()->message);
      }
      // Checked before `finish()`, so the runs counted here were written while documents were
      // still being added.
      EXPECT_EQ(sorter->runs_spilled() > 0, bytes < (size_t{1} << 30)) << spec << " " << bytes;
      auto sorted = sorter->finish();
      ASSERT_TRUE(sorted) << spec;
      std::vector<std::string> got;
      if (sorted->stream) {
        std::string raw;
        for (;;) {
          auto more = sorted->stream->next(raw);
          ASSERT_TRUE(more) << more.error();
          if (!*more) break;
          got.push_back(debug_string(*decode_document(raw)));
        }
      } else {
        for (const BsonDocument& d : sorted->docs) got.push_back(debug_string(d));
      }
      ASSERT_EQ(got.size(), want->size()) << spec << " " << bytes;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], debug_string((*want)[i])) << spec << " " << bytes << " at " << i;
      }
      // A stream read to its end has removed its files.
      EXPECT_EQ(files_left(), 0u) << spec << " " << bytes;
    }
  }
}

// Covers two ways to stop early: dropping the sorter before it is finished, and dropping a stream
// that has been read once.
TEST_F(SpillDir, AbandonedSortRemovesItsFiles) {
  const spill::Budget budget{dir_.string(), 0};
  {
    auto sorter = aggregate::StageSorter::for_stage(J(R"({"a": 1})"), &budget);
    ASSERT_TRUE(sorter);
    for (const BsonDocument& d : sorting_input(50)) ASSERT_TRUE(sorter->add(d));
    EXPECT_GT(files_left(), 1u);
  }
  EXPECT_EQ(files_left(), 0u);
  {
    auto sorter = aggregate::StageSorter::for_stage(J(R"({"a": 1})"), &budget);
    ASSERT_TRUE(sorter);
    for (const BsonDocument& d : sorting_input(50)) ASSERT_TRUE(sorter->add(d));
    auto sorted = sorter->finish();
    ASSERT_TRUE(sorted && sorted->stream);
    std::string raw;
    ASSERT_TRUE(sorted->stream->next(raw));
    EXPECT_GT(files_left(), 1u);
    // Only the stream is dropped while `sorter` and `sorted` are still in scope, so the files must
    // belong to the stream by now and go with it.
    sorted->stream.reset();
    EXPECT_EQ(files_left(), 0u);
  }
}

}  // namespace
}  // namespace morvalen_core
