/*
 * Checks the scan and boundary lookups of a document collection against rows that put_record
 * writes straight into its shard table, so the expected results come from known rows. scan_docs
 * runs on the fixture's own session, while the other operations are given the connection. Each
 * test starts from a new fixture and so builds its own rows, and put_record must come before any
 * step that opens the shard table directly.
 */
#include "morvalen_storage/scan.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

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
  // Even i varies the database ("a0", "b") and odd i the collection ("a", "b1"). A number is
  // always appended, so ("a", "b") itself never comes up.
  for (int i = 0; i < 400 && placed < 4; ++i) {
    std::string db = i % 2 == 0 ? "a" + std::to_string(i) : "a";
    std::string coll = i % 2 == 0 ? "b" : "b" + std::to_string(i);
    if (doc_shard_for(db, coll) != shard) continue;
    put_record(db, coll, 100 + i, "k", "other");
    ++placed;
  }
  // With no neighbours in the shared table, the empty results below would prove nothing.
  ASSERT_EQ(placed, 4);
  put_record("", "", 1, "k", "empty names");
  EXPECT_EQ(scan_docs(s(), "a", "b").value(), std::vector<ScannedDoc>{});
  EXPECT_EQ(collection_max_recordid(*conn_, "a", "b").value(), std::nullopt);

  put_record("a", "b", 50, "k50", "doc50");
  // Inserted after 50 but expected before it: record ids order as signed numbers.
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
  // The smallest key sits at record id 5, so taking the key of the first row would give "z"
  // instead.
  EXPECT_EQ(collection_min_id_key(*conn_, "db", "c").value(), "a");

  EXPECT_EQ(scan_docs_after_recordid(*conn_, "db", "c", {}).value(),
            (Pairs{{1, "d1"}, {3, "d3"}, {5, "d5"}, {7, "d7"}}));
  EXPECT_EQ(scan_docs_after_recordid(*conn_, "db", "c", 3).value(), (Pairs{{5, "d5"}, {7, "d7"}}));
  // The bound need not be a stored id: 4 gives the same rows as 3.
  EXPECT_EQ(scan_docs_after_recordid(*conn_, "db", "c", 4).value(), (Pairs{{5, "d5"}, {7, "d7"}}));
  EXPECT_EQ(scan_docs_after_recordid(*conn_, "db", "c", 7).value(), Pairs{});

  EXPECT_EQ(scan_docs_after_id_key(*conn_, "db", "c", {}).value(),
            (KeyPairs{{"z", "d1"}, {"m", "d3"}, {"a", "d5"}, {"ab", "d7"}}));
  // Strictly greater, in record-id order.
  EXPECT_EQ(scan_docs_after_id_key(*conn_, "db", "c", "ab").value(),
            (KeyPairs{{"z", "d1"}, {"m", "d3"}}));
  // A prefix sorts before the longer key, so "ab" passes the filter while "a" itself does not.
  EXPECT_EQ(scan_docs_after_id_key(*conn_, "db", "c", "a").value(),
            (KeyPairs{{"z", "d1"}, {"m", "d3"}, {"ab", "d7"}}));
  EXPECT_EQ(scan_docs_after_id_key(*conn_, "db", "c", "zz").value(), KeyPairs{});
}

TEST_F(ScanTest, IdKeysCompareAsUnsignedBytes) {
  // As a signed char this byte would be -1 and sort below 1; unsigned it is 255, above both 1 and
  // 0x7f.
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
  // The value claims a nine-byte id key but holds only two bytes after the length. The explicit
  // size 6 keeps the zero bytes, where a plain C string would end at the first.
  c->set_value_u(std::string("\x09\0\0\0ab", 6));
  ASSERT_TRUE(c->insert());
  auto r = scan_docs(s(), "db", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "doc-table value id_key length exceeds frame");
  // The malformed record has id 2, below the bound of 5, and still fails the call instead of being
  // skipped.
  auto after = scan_docs_after_recordid(*conn_, "db", "c", 5);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<StorageError::Internal>());
}

// scan_docs reads in the caller's transaction, its own writes included;
// the fresh-session operations see only what is committed.
TEST_F(ScanTest, TransactionVisibility) {
  // Committed before the transaction starts, so the lookup inside it has 1 to find.
  put_record("db", "c", 1, "k1", "one");
  ASSERT_TRUE(s().begin_transaction());
  put_record("db", "c", 2, "k2", "two");
  EXPECT_EQ(scan_docs(s(), "db", "c").value().size(), 2u);
  EXPECT_EQ(collection_max_recordid(*conn_, "db", "c").value(), 1);
  ASSERT_TRUE(s().commit_transaction());
  EXPECT_EQ(collection_max_recordid(*conn_, "db", "c").value(), 2);
}

}  // namespace
}  // namespace morvalen_storage
