// A chunked visit of a collection's documents: every document once, each
// worker's chunks in rising order and each chunk in record order, so that
// the chunks put side by side give one walk's order; the first failing
// chunk's error; whole inside a transaction, its own writes seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../store_fixture.h"
#include "morvalen_storage/scan.h"

namespace morvalen_storage {
namespace {

class ChunkedScanTest : public testing::StoreTest {
 protected:
  struct Visit {
    std::string error;
    size_t workers = 0;
    // The documents of each chunk, and the chunks each worker met, in the
    // order it met them.
    std::map<size_t, std::vector<std::string>> chunks;
    std::vector<std::vector<size_t>> worker_chunks;

    std::vector<std::string> joined() const {
      std::vector<std::string> out;
      for (const auto& [c, docs] : chunks) out.insert(out.end(), docs.begin(), docs.end());
      return out;
    }
  };

  Visit visited(int64_t part_ids, const std::vector<std::string>& failing = {}) {
    Visit v;
    std::mutex mu;
    auto r = visit_docs_chunked(
        s(), "db", "c",
        [&](size_t n) {
          v.workers = n;
          v.worker_chunks.resize(n);
        },
        [&](size_t worker, size_t chunk, std::string_view d) -> std::expected<void, StorageError> {
          if (std::find(failing.begin(), failing.end(), d) != failing.end())
            return std::unexpected(StorageError::internal(std::string(d)));
          std::lock_guard lock(mu);
          std::vector<size_t>& met = v.worker_chunks.at(worker);
          if (met.empty() || met.back() != chunk) met.push_back(chunk);
          v.chunks[chunk].emplace_back(d);
          return {};
        },
        part_ids);
    if (!r) v.error = r.error().text();
    return v;
  }
};

TEST_F(ChunkedScanTest, ChunksSideBySideAreOneWalk) {
  std::vector<std::string> want;
  for (int64_t id = 1; id <= 3000; ++id) {
    want.push_back("d" + std::to_string(id));
    put_record("db", "c", id * 3, "k" + std::to_string(id), want.back());
  }
  for (int64_t part_ids : {1, 100, 1 << 20}) {
    const Visit v = visited(part_ids);
    EXPECT_EQ(v.error, "") << part_ids;
    EXPECT_EQ(v.joined(), want) << part_ids;
    size_t met = 0;
    for (const std::vector<size_t>& chunks : v.worker_chunks) {
      EXPECT_TRUE(std::is_sorted(chunks.begin(), chunks.end())) << part_ids;
      met += chunks.size();
    }
    // No chunk is read by two workers.
    EXPECT_EQ(met, v.chunks.size()) << part_ids;
    if (part_ids == 1 << 20) {
      EXPECT_EQ(v.workers, 1u);
      EXPECT_EQ(v.chunks.size(), 1u);
    }
  }
  // Failing documents in different chunks, the later one first in time:
  // the earlier chunk's error is the one returned.
  EXPECT_EQ(visited(1, {"d2500", "d1200"}).error, "d1200");
  EXPECT_EQ(visited(1, {"d3000"}).error, "d3000");
  EXPECT_EQ(visited(1, {"d1"}).error, "d1");

  ASSERT_TRUE(s().begin_transaction());
  put_record("db", "c", 9001, "late", "mine");
  want.push_back("mine");
  const Visit in_txn = visited(1);
  EXPECT_EQ(in_txn.workers, 1u);
  EXPECT_EQ(in_txn.joined(), want);
  ASSERT_TRUE(s().rollback_transaction());
}

TEST_F(ChunkedScanTest, AnEmptyCollectionHasNoWorkers) {
  const Visit v = visited(1);
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(v.workers, 0u);
  EXPECT_TRUE(v.chunks.empty());
}

}  // namespace
}  // namespace morvalen_storage
