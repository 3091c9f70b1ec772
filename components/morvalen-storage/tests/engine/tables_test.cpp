/*
 * Checks how the storage engine sets up its fixed tables, refuses data kept in older layouts, and
 * moves rows from the legacy document table into the shard tables. Results are read back from the
 * engine itself, through its metadata cursor or through the rows. The migration tests share one
 * path: fill_legacy writes rows and returns them in key order, migrate_legacy_docs moves them, and
 * expect_migrated works out the expected record ids from each row's place in that list. The crash
 * test runs the same path, but a forked child ends partway and the parent finishes the work.
 */
#include "morvalen_storage/tables.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "morvalen_storage/oplog.h"
#include "morvalen_storage/scan.h"
#include "../store_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Every metadata entry whose key starts with `prefix`, with its value.
std::map<std::string, std::string> metadata(morvalen_wt::Session& s, std::string_view prefix) {
  std::map<std::string, std::string> out;
  auto c = s.open_cursor("metadata:");
  EXPECT_TRUE(c);
  // An error from next() reads as the end of the table, so the map then holds what was gathered up
  // to that point.
  while (c && c->next().value_or(false)) {
    auto key = c->get_key_s();
    if (!key || !key->starts_with(prefix)) continue;
    out[*key] = c->get_value_s().value_or("");
  }
  return out;
}

class FixedTablesTest : public testing::StoreTest {
 protected:
  // Replaces the base SetUp without calling it. Each test of this fixture then calls
  // create_fixed_tables itself, with the flags it needs.
  void SetUp() override { open(false); }
};

TEST_F(FixedTablesTest, FreshDirectoryGetsFourteenTables) {
  ASSERT_TRUE(create_fixed_tables(s(), false, false));
  // Both sides are sets, so the order of creation does not matter and a name added twice counts
  // once.
  std::set<std::string> want;
  for (const auto& t : kFixedTables) want.insert(std::string(t.uri));
  want.insert("table:morvalen_oplog");
  want.insert("table:morvalen_preimages");
  std::set<std::string> got;
  for (const auto& [name, config] : metadata(s(), "table:")) got.insert(name);
  EXPECT_EQ(got, want);
  // The comparison above would still pass if a table vanished from kFixedTables and from the
  // directory together; the fixed count would not.
  EXPECT_EQ(got.size(), 14u);

  // With no rows stored, both format checks and the migration must succeed and the highest
  // sequence is 0. The second count shows that none of these calls left an extra table behind.
  EXPECT_TRUE(reject_pre_recordid_doc_format(s()));
  EXPECT_TRUE(reject_legacy_index_entry_format(s()));
  EXPECT_TRUE(migrate_legacy_docs(s(), false));
  EXPECT_EQ(scan_max_nat_seq(s()), 0);
  EXPECT_EQ(metadata(s(), "table:").size(), 14u);
}

TEST_F(FixedTablesTest, ReopeningChangesNothing) {
  ASSERT_TRUE(create_fixed_tables(s(), true, true));
  auto tables = metadata(s(), "table:");
  auto colgroups = metadata(s(), "colgroup:");
  open(false);
  ASSERT_TRUE(create_fixed_tables(s(), true, true));
  // The maps hold config strings as well as names, so a table made again with other settings would
  // show up here, not just a missing one.
  EXPECT_EQ(metadata(s(), "table:"), tables);
  EXPECT_EQ(metadata(s(), "colgroup:"), colgroups);
}

TEST_F(FixedTablesTest, UnloggedDataTablesKeepTheMetaTableLogged) {
  ASSERT_TRUE(create_fixed_tables(s(), true, false));
  auto files = metadata(s(), "file:");
  // operator[] gives an empty string for an absent file, so the EXPECT_NE lines also prove that
  // their file exists.
  EXPECT_NE(files["file:morvalen_collections.wt"].find("log=(enabled=false)"), std::string::npos);
  EXPECT_NE(files["file:morvalen_natural_seq.wt"].find("log=(enabled=false)"), std::string::npos);
  EXPECT_EQ(files["file:morvalen_oplog_meta.wt"].find("log=(enabled=false)"), std::string::npos);
  EXPECT_EQ(files["file:morvalen_oplog.wt"].find("log=(enabled=false)"), std::string::npos);
  EXPECT_NE(files["file:morvalen_oplog.wt"].find("block_compressor=lz4"), std::string::npos);
}

TEST_F(FixedTablesTest, DocShardTableKeyedByIdKeyIsRefused) {
  ASSERT_TRUE(create_fixed_tables(s(), false, false));
  // A shard in the current format comes first, so the check has to look past a good table to reach
  // the bad one. The tables differ in the last key column: q is a signed 64-bit integer, u is raw
  // bytes.
  ASSERT_TRUE(s().create("table:morvalen_documents_sh0", data_table_cfg(kDocTableFormat, false)));
  ASSERT_TRUE(s().create("table:morvalen_documents_sh3", "key_format=SSu,value_format=u"));
  auto r = reject_pre_recordid_doc_format(s());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::Internal>());
  EXPECT_EQ(r.error().text(),
            "MorvalenDB storage at this path was written by a build before the RecordId "
            "doc-table change: 'table:morvalen_documents_sh3' is keyed 'SSu' but this build "
            "requires 'SSq'. There is no in-place upgrade (pre-1.0 beta, no migration) \u2014 "
            "start from a fresh data directory or downgrade to the build that wrote it.");
}

TEST_F(FixedTablesTest, IndexRowsBeforeRecordIdEntriesAreRefused) {
  ASSERT_TRUE(create_fixed_tables(s(), false, false));
  struct Case {
    BsonDocument row;
    std::optional<int> reported;  // none: accepted
  };
  // Format 3 is a minimum, as 4 passes too. A row with no readable entryFormat is reported as 1:
  // that covers missing options, options that are not a document, and a 64-bit 3, although a plain
  // 3 is accepted.
  const Case cases[] = {
      {{{"options", BsonDocument{{"entryFormat", 3}}}}, {}},
      {{{"options", BsonDocument{{"entryFormat", 4}}}}, {}},
      {{{"options", BsonDocument{{"entryFormat", 2}}}}, 2},
      {{{"key", BsonDocument{{"a", 1}}}}, 1},
      {{{"options", BsonDocument{{"entryFormat", int64_t{3}}}}}, 1},
      {{{"options", "x"}}, 1},
  };
  for (const auto& c : cases) {
    auto cursor = s().open_cursor(kIndexesTable);
    ASSERT_TRUE(cursor);
    // The cases reuse the same keys, so each one replaces the row of the case before and the check
    // meets just the row under test.
    cursor->set_key_sss("db", "c.x", "a_1");
    cursor->set_value_u(morvalen_core::encode_document(c.row));
    ASSERT_TRUE(cursor->insert());
    // An empty row is passed over.
    cursor->set_key_sss("db", "c.x", "empty");
    cursor->set_value_u("");
    ASSERT_TRUE(cursor->insert());
    auto r = reject_legacy_index_entry_format(s());
    if (!c.reported) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << debug_string(c.row);
    EXPECT_EQ(r.error().text(),
              "MorvalenDB storage at this path has index entries written by a build before the "
              "RecordId index-entry change: index 'a_1' on 'db.c.x' is entryFormat " +
                  std::to_string(*c.reported) +
                  ", but this build requires 3. There is no in-place upgrade (pre-1.0 beta, no "
                  "migration) \u2014 start from a fresh data directory, drop and recreate the "
                  "indexes, or downgrade to the build that wrote it.");
  }
}

// The legacy single document table, filled with `n` documents spread over
// three collections; returns the rows in the table's key order.
struct LegacyDoc {
  std::string coll;
  std::string key;
  std::string bson;
};

// Documents go to the collections in turn, then the sort groups them. With n = 12, orders holds
// ids 0, 3, 6 and 9, parts 2, 5, 8 and 11, users 1, 4, 7 and 10; after the sort these are places
// 0-3, 4-7 and 8-11.
std::vector<LegacyDoc> fill_legacy(morvalen_wt::Session& s, int n) {
  // EXPECT, not ASSERT: the fatal macros return without a value and do not compile in a function
  // that returns one.
  EXPECT_TRUE(s.create(kLegacyDocTable, "key_format=SSu,value_format=u"));
  auto c = s.open_cursor(kLegacyDocTable);
  EXPECT_TRUE(c);
  // One commit covers all the rows. Under the crash test's config each commit waits for an fsync,
  // which 600 separate inserts would each pay for.
  EXPECT_TRUE(s.begin_transaction());
  std::vector<LegacyDoc> docs;
  const char* colls[] = {"orders", "users", "parts"};
  for (int i = 0; i < n; ++i) {
    BsonValue id(int32_t{i});
    std::string bson = *encode_doc(BsonDocument{{"_id", id}, {"n", i}});
    docs.push_back({colls[i % 3], *id_key(id), bson});
    c->set_key_ssu("app", docs.back().coll, docs.back().key);
    c->set_value_u(bson);
    EXPECT_TRUE(c->insert());
  }
  EXPECT_TRUE(s.commit_transaction());
  // std::string compares bytes as unsigned, as the engine orders these key columns, so the list
  // matches a cursor walk. The database name is the same throughout and can be left out.
  std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.coll, a.key) < std::tie(b.coll, b.key);
  });
  return docs;
}

// A legacy table that cannot be opened counts as 0 rows, the same as an empty one.
size_t legacy_rows(morvalen_wt::Session& s) {
  auto c = s.open_cursor(kLegacyDocTable);
  size_t n = 0;
  while (c && c->next().value_or(false)) ++n;
  return n;
}

// After a complete migration: the i-th legacy row (key order) is record i,
// found through its natural-order row; the legacy table is empty.
void expect_migrated(morvalen_wt::Session& s, const std::vector<LegacyDoc>& docs) {
  EXPECT_EQ(legacy_rows(s), 0u);
  std::map<std::string, std::vector<ScannedDoc>> by_coll;
  for (const char* coll : {"orders", "users", "parts"}) {
    auto scanned = scan_docs(s, "app", coll);
    ASSERT_TRUE(scanned);
    by_coll[coll] = *scanned;
  }
  size_t total = 0;
  for (auto& [coll, scanned] : by_coll) total += scanned.size();
  // The loop below visits just one scanned row per legacy row, so this total is what catches
  // surplus or doubled documents.
  EXPECT_EQ(total, docs.size());

  auto natural = s.open_cursor(kNaturalSeqTable);
  ASSERT_TRUE(natural);
  // Record ids run across collections, while each scan starts again at 0. With 12 documents,
  // docs[4] is the first row of parts: at is 0 there, and the record id must be 5.
  std::map<std::string, size_t> next_in_coll;
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto& d = docs[i];
    auto& scanned = by_coll[d.coll];
    size_t at = next_in_coll[d.coll]++;
    ASSERT_LT(at, scanned.size());
    EXPECT_EQ(scanned[at].record_id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(scanned[at].id_key, d.key);
    EXPECT_EQ(scanned[at].doc, d.bson);
    // The natural-order row must lead from the id key to the same record id that the document row
    // is stored under.
    natural->set_key_ssu("app", d.coll, d.key);
    ASSERT_TRUE(natural->search());
    EXPECT_EQ(natural->get_value_q(), static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(scan_max_nat_seq(s), static_cast<int64_t>(docs.size()));
}

class MigrationTest : public testing::StoreTest {};

TEST_F(MigrationTest, MovesLegacyDocumentsIntoShardTables) {
  auto docs = fill_legacy(s(), 12);
  // If both collections fell into one shard, the test would not show rows being spread over
  // several tables.
  ASSERT_NE(doc_shard_for("app", "orders"), doc_shard_for("app", "users"));
  ASSERT_TRUE(migrate_legacy_docs(s(), false));
  expect_migrated(s(), docs);
  auto tables = metadata(s(), "table:morvalen_documents_sh");
  EXPECT_TRUE(tables.contains(doc_table_for("app", "orders")));
  EXPECT_TRUE(tables.contains(doc_table_for("app", "users")));
  // A second run finds an empty legacy table.
  ASSERT_TRUE(migrate_legacy_docs(s(), false));
  // The record ids must also be unchanged, so a repeated run may not number the documents afresh.
  expect_migrated(s(), docs);
}

// Documents already in the shard tables keep their record ids; legacy rows
// are numbered above them instead of overwriting them.
TEST_F(MigrationTest, LegacyRowsNumberedAboveRecordsInUse) {
  std::string bson = *encode_doc(BsonDocument{{"_id", "new"}});
  put_record("app", "orders", 1, *id_key(BsonValue("new")), bson);
  put_record("app", "orders", 2, *id_key(BsonValue("newer")), bson);
  // Three legacy rows give one per collection, in key order orders, parts, users. Records 1 and 2
  // are taken, so these become 3, 4 and 5: orders ends with 1, 2, 3, and the highest sequence is
  // 5.
  auto docs = fill_legacy(s(), 3);
  ASSERT_TRUE(migrate_legacy_docs(s(), false));
  auto scanned = scan_docs(s(), "app", "orders");
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 3u);
  EXPECT_EQ((*scanned)[0].record_id, 1);
  EXPECT_EQ((*scanned)[1].record_id, 2);
  EXPECT_EQ((*scanned)[2].record_id, 3);
  EXPECT_EQ((*scanned)[2].doc, docs[0].bson);
  EXPECT_EQ(scan_max_nat_seq(s()), 5);
}

// Where a crash stops the migration, and what it leaves in the legacy table.
struct CrashPoint {
  MigrationStep step;
  size_t rows;
  // Counted after the engine has been reopened and before the second run starts.
  size_t legacy_left;
  bool data_nonlogged;
};

void PrintTo(const CrashPoint& p, std::ostream* os) {
  // Indexed by the enum's numeric value, so the names must stay in the order of MigrationStep.
  const char* steps[] = {"copied", "durable", "removed"};
  *os << steps[static_cast<int>(p.step)] << " " << p.rows
      << (p.data_nonlogged ? " (unlogged data)" : "");
}

constexpr int kCrashDocs = 600;  // three batches

// Not built on StoreTest: the test opens and closes the engine itself, so that no connection is
// open when it forks.
class MigrationCrashTest : public ::testing::TestWithParam<CrashPoint> {};

// The migration is stopped by a real crash (the process ends without
// closing the engine) after one of its steps; the next open's run must end
// with every document moved exactly once, as an uninterrupted run would.
TEST_P(MigrationCrashTest, ReRunAfterACrashLosesNothing) {
  constexpr std::string_view kDurableConfig =
      "create,cache_size=64M,log=(enabled=true),transaction_sync=(enabled=true,method=fsync)";
  const CrashPoint stop = GetParam();
  morvalen_wt::testing::TempDir dir;
  std::vector<LegacyDoc> docs;
  {
    // This scope closes the session and the connection before the fork. The child opens the same
    // directory, and fork copies just the calling thread, so engine threads would not exist there.
    auto conn = morvalen_wt::Connection::open(dir.path(), kDurableConfig);
    ASSERT_TRUE(conn);
    auto s = (*conn)->open_session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(create_fixed_tables(*s, stop.data_nonlogged, false));
    docs = fill_legacy(*s, kCrashDocs);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto conn = morvalen_wt::Connection::open(dir.path(), kDurableConfig);
    if (!conn) _exit(2);
    auto s = (*conn)->open_session();
    if (!s) _exit(2);
    // _exit runs no destructors, so the connection is never closed. The exit code tells the parent
    // what happened: 0 for the wanted stop, 2 for a failed open, 3 for a run that went past it.
    auto probe = [&](MigrationStep step, size_t rows) {
      if (step == stop.step && rows == stop.rows) _exit(0);
    };
    (void)migrate_legacy_docs(*s, stop.data_nonlogged, probe);
    _exit(3);  // the stop was never reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto conn = morvalen_wt::Connection::open(dir.path(), kDurableConfig);
  ASSERT_TRUE(conn) << conn.error().text();
  auto s = (*conn)->open_session();
  ASSERT_TRUE(s);
  ASSERT_TRUE(create_fixed_tables(*s, stop.data_nonlogged, false));
  // Rows leave the legacy table only after all 600 are copied and durable. A stop at kCopied or
  // kDurable therefore leaves 600, and one after the first removal leaves 600 less one batch.
  EXPECT_EQ(legacy_rows(*s), stop.legacy_left);
  auto r = migrate_legacy_docs(*s, stop.data_nonlogged);
  ASSERT_TRUE(r) << r.error().debug();
  // The ids must come out as 1 to 600 here too. A second run that numbered rows above their own
  // earlier copies would fail on the ids and on the highest sequence.
  expect_migrated(*s, docs);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, MigrationCrashTest,
    ::testing::Values(
        CrashPoint{MigrationStep::kCopied, kMigrationBatch, kCrashDocs, false},
        CrashPoint{MigrationStep::kDurable, kCrashDocs, kCrashDocs, false},
        CrashPoint{MigrationStep::kRemoved, kMigrationBatch, kCrashDocs - kMigrationBatch, false},
        // Unlogged copies, logged legacy removals.
        CrashPoint{MigrationStep::kRemoved, kMigrationBatch, kCrashDocs - kMigrationBatch, true},
        CrashPoint{MigrationStep::kCopied, kMigrationBatch, kCrashDocs, true}));

TEST_F(MigrationTest, ScanMaxNatSeqAcrossNamespacesAndShards) {
  std::string bson = *encode_doc(BsonDocument{{"_id", 1}});
  put_record("a", "x", 40, "k1", bson);
  put_record("a", "x", 3, "k2", bson);
  put_record("a", "xy", 7, "k1", bson);
  put_record("b", "", 41, "k1", bson);
  put_record("test", "users", -5, "k1", bson);
  put_record("db", "coll", 12, "k1", bson);
  // The maximum, 41, lies in a collection with an empty name, neither in the first namespace nor
  // in the last. The negative id must not disturb the result.
  EXPECT_EQ(scan_max_nat_seq(s()), 41);
}

}  // namespace
}  // namespace morvalen_storage
