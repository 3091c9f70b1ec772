#include "morvalen_storage/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "../store_fixture.h"

namespace morvalen_storage {
namespace {

using Pairs = std::vector<std::pair<int64_t, std::string>>;
using KeyPairs = std::vector<std::pair<std::string, std::string>>;

class ScanTest : public testing::StoreTest {};

TEST_F(ScanTest, MissingShardTableIsAnEmptyCollection) {
  ASSERT_EQ(doc_table_for("test", "users"), "table:morvalen_documents_sh13");
  EXPECT_EQ(scan_docs(s(), "test", "users").value(), std::vector<ScannedDoc>{});
  EXPECT_EQ(collection_min_recordid(*conn_, "test", "users").value(), std::nullopt);
  EXPECT_EQ(collection_max_recordid(*conn_, "test", "users").value(), std::nullopt);
  EXPECT_EQ(collection_min_id_key(*conn_, "test", "users").value(), std::nullopt);
  EXPECT_EQ(scan_docs_after_recordid(*conn_, "test", "users", {}).value(), Pairs{});
  EXPECT_EQ(scan_docs_after_id_key(*conn_, "test", "users", {}).value(), KeyPairs{});
}

TEST_F(ScanTest, NeighbouringNamespacesAreNotIncluded) {
  // Namespaces sharing the shard table of ("a", "b"), some of them with
  // names that begin with "a" or "b".
  uint32_t shard = doc_shard_for("a", "b");
  int placed = 0;
  for (int i = 0; i < 400 && placed < 4; ++i) {
    std::string db = i % 2 == 0 ? "a" + std::to_string(i) : "a";
    std::string coll = i % 2 == 0 ? "b" : "b" + std::to_string(i);
    if (doc_shard_for(db, coll) != shard) continue;
    put_record(db, coll, 100 + i, "k", "other");
    ++placed;
  }
  ASSERT_EQ(placed, 4);
  put_record("", "", 1, "k", "empty names");
  EXPECT_EQ(scan_docs(s(), "a", "b").value(), std::vector<ScannedDoc>{});
  EXPECT_EQ(collection_max_recordid(*conn_, "a", "b").value(), std::nullopt);

  put_record("a", "b", 50, "k50", "doc50");
  put_record("a", "b", -2, "km2", "docm2");
  std::vector<ScannedDoc> want{{-2, "km2", "docm2"}, {50, "k50", "doc50"}};
  EXPECT_EQ(scan_docs(s(), "a", "b").value(), want);
}

TEST_F(ScanTest, RecordIdOrderAndAfterFilters) {
  // Id keys out of record-id order, one a prefix of another.
  put_record("db", "c", 3, "m", "d3");
  put_record("db", "c", 1, "z", "d1");
  put_record("db", "c", 7, "ab", "d7");
  put_record("db", "c", 5, "a", "d5");

  EXPECT_EQ(collection_min_recordid(*conn_, "db", "c").value(), 1);
  EXPECT_EQ(collection_max_recordid(*conn_, "db", "c").value(), 7);
  EXPECT_EQ(collection_min_id_key(*conn_, "db", "c").value(), "a");

  EXPECT_EQ(scan_docs_after_recordid(*conn_, "db", "c", {}).value(),
            (Pairs{{1, "d1"}, {3, "d3"}, {5, "d5"}, {7, "d7"}}));
  EXPECT_EQ(scan_docs_after_recordid(*conn_, "db", "c", 3).value(), (Pairs{{5, "d5"}, {7, "d7"}}));
  EXPECT_EQ(scan_docs_after_recordid(*conn_, "db", "c", 4).value(), (Pairs{{5, "d5"}, {7, "d7"}}));
  EXPECT_EQ(scan_docs_after_recordid(*conn_, "db", "c", 7).value(), Pairs{});

  EXPECT_EQ(scan_docs_after_id_key(*conn_, "db", "c", {}).value(),
            (KeyPairs{{"z", "d1"}, {"m", "d3"}, {"a", "d5"}, {"ab", "d7"}}));
  // Strictly greater, in record-id order.
  EXPECT_EQ(scan_docs_after_id_key(*conn_, "db", "c", "ab").value(),
            (KeyPairs{{"z", "d1"}, {"m", "d3"}}));
  EXPECT_EQ(scan_docs_after_id_key(*conn_, "db", "c", "a").value(),
            (KeyPairs{{"z", "d1"}, {"m", "d3"}, {"ab", "d7"}}));
  EXPECT_EQ(scan_docs_after_id_key(*conn_, "db", "c", "zz").value(), KeyPairs{});
}

TEST_F(ScanTest, IdKeysCompareAsUnsignedBytes) {
  put_record("db", "c", 1, "\xff", "hi");
  put_record("db", "c", 2, "\x01", "lo");
  EXPECT_EQ(collection_min_id_key(*conn_, "db", "c").value(), "\x01");
  EXPECT_EQ(scan_docs_after_id_key(*conn_, "db", "c", "\x7f").value(), (KeyPairs{{"\xff", "hi"}}));
}

TEST_F(ScanTest, MalformedRecordFailsTheScan) {
  put_record("db", "c", 1, "k", "fine");
  auto c = s().open_cursor(doc_table_for("db", "c"));
  ASSERT_TRUE(c);
  c->set_key_ssq("db", "c", 2);
  c->set_value_u(std::string("\x09\0\0\0ab", 6));
  ASSERT_TRUE(c->insert());
  auto r = scan_docs(s(), "db", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "doc-table value id_key length exceeds frame");
  auto after = scan_docs_after_recordid(*conn_, "db", "c", 5);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<StorageError::Internal>());
}

// scan_docs reads in the caller's transaction, its own writes included;
// the fresh-session operations see only what is committed.
TEST_F(ScanTest, TransactionVisibility) {
  put_record("db", "c", 1, "k1", "one");
  ASSERT_TRUE(s().begin_transaction());
  put_record("db", "c", 2, "k2", "two");
  EXPECT_EQ(scan_docs(s(), "db", "c").value().size(), 2u);
  EXPECT_EQ(collection_max_recordid(*conn_, "db", "c").value(), 1);
  ASSERT_TRUE(s().commit_transaction());
  EXPECT_EQ(collection_max_recordid(*conn_, "db", "c").value(), 2);
}

// A split count walks record-id ranges on sessions of their own: whatever
// the parts, it counts what one walk counts, neighbours and gaps included,
// and fails with the error one walk meets first.
TEST_F(ScanTest, SplitCountEqualsOneWalk) {
  uint32_t shard = doc_shard_for("db", "c");
  for (int i = 0; i < 400; ++i) {
    const std::string coll = "c" + std::to_string(i);
    if (doc_shard_for("db", coll) == shard) put_record("db", coll, 5, "n", "neighbour");
  }
  for (int64_t id = 1; id <= 3000; ++id) {
    if (id % 7 == 3) continue;  // gaps, as deletes leave them
    const std::string v = id % 3 == 0 ? "yes" : "no";
    put_record("db", "c", id * 3, "k" + std::to_string(id), v);
  }
  auto yes = [](std::string_view d) -> std::expected<bool, StorageError> { return d == "yes"; };
  const uint64_t want = count_records_where(s(), "db", "c", yes, false).value();
  EXPECT_EQ(want, 857u);
  for (int64_t part_ids : {1, 2, 5, 100, 4000, 1 << 20}) {
    EXPECT_EQ(count_records_where(s(), "db", "c", yes, true, part_ids).value(), want) << part_ids;
  }
  EXPECT_EQ(count_records_where(s(), "db", "none", yes, true, 1).value(), 0u);

  // Two failing documents in different parts: the one earlier in record
  // order decides the error.
  auto failing = [](std::string_view d) -> std::expected<bool, StorageError> {
    if (d == "no") return false;
    return std::unexpected(StorageError::internal(std::string(d)));
  };
  put_record("db", "c", 8000, "late", "second");
  put_record("db", "c", 2, "early", "first");
  for (bool split : {false, true}) {
    auto r = count_records_where(
        s(), "db", "c",
        [&](std::string_view d) -> std::expected<bool, StorageError> {
          if (d == "first" || d == "second") return failing(d);
          return false;
        },
        split, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "first") << split;
  }
}

// A split collect keeps what one walk keeps, in record order, whatever the
// parts; the first error in record order is the one returned.
TEST_F(ScanTest, SplitCollectEqualsOneWalk) {
  for (int64_t id = 1; id <= 3000; ++id) {
    if (id % 7 == 3) continue;
    put_record("db", "c", id * 3, "k" + std::to_string(id),
               (id % 3 == 0 ? "yes" : "no") + std::to_string(id));
  }
  auto yes = [](std::string_view d) -> std::expected<bool, StorageError> {
    return d.starts_with("yes");
  };
  const std::vector<std::string> want = collect_records_where(s(), "db", "c", yes, false).value();
  ASSERT_EQ(want.size(), 857u);
  EXPECT_EQ(want.front(), "yes6");
  EXPECT_EQ(want.back(), "yes3000");
  for (int64_t part_ids : {1, 2, 5, 100, 4000, 1 << 20}) {
    EXPECT_EQ(collect_records_where(s(), "db", "c", yes, true, part_ids).value(), want) << part_ids;
  }
  EXPECT_EQ(collect_records_where(s(), "db", "none", yes, true, 1).value(),
            std::vector<std::string>{});
  auto failing = [](std::string_view d) -> std::expected<bool, StorageError> {
    if (d == "no1000" || d == "no2000") return std::unexpected(StorageError::internal(std::string(d)));
    return true;
  };
  for (bool split : {false, true}) {
    auto r = collect_records_where(s(), "db", "c", failing, split, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no1000") << split;
  }
}

// Writers churn records between the stable ones while split counts run:
// every count sees each stable record exactly once.
TEST_F(ScanTest, SplitCountWithConcurrentWriters) {
  constexpr int64_t kStable = 2000;
  for (int64_t id = 1; id <= kStable; ++id) {
    put_record("db", "c", id * 2, "s" + std::to_string(id), "stable");
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto ws = conn_->open_session();
    ASSERT_TRUE(ws);
    auto c = ws->open_cursor(doc_table_for("db", "c"));
    ASSERT_TRUE(c);
    for (int64_t round = 0; !stop.load(); ++round) {
      ASSERT_TRUE(ws->begin_transaction());
      for (int64_t id = 1 + round % 2; id < kStable * 2 + 50; id += 2 * 7) {
        c->set_key_ssq("db", "c", id | 1);
        if (round % 2 == 0) {
          c->set_value_u(frame_doc_value("x", "churn"));
          ASSERT_TRUE(c->insert());
        } else {
          (void)c->remove();
        }
      }
      ASSERT_TRUE(ws->commit_transaction());
    }
  });
  auto stable = [](std::string_view d) -> std::expected<bool, StorageError> {
    return d == "stable";
  };
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(count_records_where(s(), "db", "c", stable, true, 64).value(),
              static_cast<uint64_t>(kStable));
  }
  stop = true;
  writer.join();
}

// In a transaction the count is the transaction's own view, its
// uncommitted writes included; other sessions do not see them.
TEST_F(ScanTest, SplitCountInATransactionCountsItsOwnWrites) {
  for (int64_t id = 1; id <= 500; ++id) put_record("db", "c", id, "k" + std::to_string(id), "d");
  auto all = [](std::string_view) -> std::expected<bool, StorageError> { return true; };
  ASSERT_TRUE(s().begin_transaction());
  for (int64_t id = 501; id <= 600; ++id) put_record("db", "c", id, "k" + std::to_string(id), "d");
  EXPECT_EQ(count_records_where(s(), "db", "c", all, true, 1).value(), 600u);
  auto other = conn_->open_session();
  ASSERT_TRUE(other);
  EXPECT_EQ(count_records_where(*other, "db", "c", all, true, 1).value(), 500u);
  ASSERT_TRUE(s().rollback_transaction());
  EXPECT_EQ(count_records_where(s(), "db", "c", all, true, 1).value(), 500u);
}

// Documents fetched by record id come in the order asked for, a repeated
// id at its first place only, missing ids skipped: ids one after another
// (read by stepping), with gaps, out of order and beyond the collection,
// next to neighbouring collections in the same table.
TEST_F(ScanTest, DocsByRecordIdsInTheOrderAsked) {
  const uint32_t shard = doc_shard_for("db", "c");
  for (int i = 0; i < 400; ++i) {
    const std::string coll = "c" + std::to_string(i);
    if (doc_shard_for("db", coll) == shard) {
      for (int64_t id : {1, 12, 13, 40}) put_record("db", coll, id, "n", "neighbour");
    }
  }
  for (int64_t id = 1; id <= 30; ++id) {
    if (id % 5 == 0) continue;  // gaps, as deletes leave them
    put_record("db", "c", id, "k" + std::to_string(id), "d" + std::to_string(id));
  }
  auto fetched = [&](std::string_view coll, const std::vector<int64_t>& ids) {
    std::vector<std::string> out;
    auto r = visit_docs_by_recordids(s(), "db", coll, ids,
                                     [&](std::string_view d) -> std::expected<bool, StorageError> {
                                       out.emplace_back(d);
                                       return true;
                                     });
    EXPECT_TRUE(r);
    return out;
  };
  using Docs = std::vector<std::string>;
  EXPECT_EQ(fetched("c", {1, 2, 3, 4, 5, 6, 7}), (Docs{"d1", "d2", "d3", "d4", "d6", "d7"}));
  EXPECT_EQ(fetched("c", {4, 6, 14, 16, 17, 29, 30, 31, 40}),
            (Docs{"d4", "d6", "d14", "d16", "d17", "d29"}));
  EXPECT_EQ(fetched("c", {9, 3, 9, 3, 5, 8}), (Docs{"d9", "d3", "d8"}));
  EXPECT_EQ(fetched("c", {0, -7, 1}), (Docs{"d1"}));
  EXPECT_EQ(fetched("c", {}), Docs{});
  EXPECT_EQ(fetched("none", {1, 2}), Docs{});

  // The visitor stops the fetch, and its error ends it.
  size_t seen = 0;
  auto two = visit_docs_by_recordids(s(), "db", "c", std::vector<int64_t>{1, 2, 3},
                                     [&](std::string_view) -> std::expected<bool, StorageError> {
                                       return ++seen < 2;
                                     });
  EXPECT_TRUE(two);
  EXPECT_EQ(seen, 2u);
  auto failed = visit_docs_by_recordids(
      s(), "db", "c", std::vector<int64_t>{1, 2},
      [&](std::string_view d) -> std::expected<bool, StorageError> {
        return std::unexpected(StorageError::internal(std::string(d)));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "d1");
}

// Many counts at once share the budget of extra threads: each is exact
// whether its parts got threads or were walked by its caller, the budget
// is never overdrawn, and every thread is given back.
TEST_F(ScanTest, ConcurrentSplitCountsShareTheThreadBudget) {
  for (int64_t id = 1; id <= 4000; ++id) {
    put_record("db", "c", id, "k" + std::to_string(id), id % 4 == 0 ? "yes" : "no");
  }
  std::atomic<size_t> most_busy{0};
  auto yes = [&](std::string_view d) -> std::expected<bool, StorageError> {
    const size_t busy = split_count_threads_busy();
    size_t seen = most_busy.load();
    while (busy > seen && !most_busy.compare_exchange_weak(seen, busy)) {
    }
    return d == "yes";
  };
  constexpr int kCallers = 24;
  std::vector<std::thread> callers;
  std::atomic<int> exact{0};
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      auto session = conn_->open_session();
      ASSERT_TRUE(session);
      for (int round = 0; round < 5; ++round) {
        auto n = count_records_where(*session, "db", "c", yes, true, 64);
        ASSERT_TRUE(n);
        if (*n == 1000u) ++exact;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(exact.load(), kCallers * 5);
  EXPECT_GT(most_busy.load(), 0u);
  EXPECT_LE(most_busy.load(), kSplitCountThreads);
  EXPECT_EQ(split_count_threads_busy(), 0u);
}

}  // namespace
}  // namespace morvalen_storage
