/*
 * Checks how the oplog counters are worked out at open, from the saved state record, from the
 * tables, or from both. The tests insert entries, records and the state record straight into
 * engine tables and compare a whole OplogMeta: next oplog number, seconds and ordinal of the last
 * timestamp, next record number, and count of entries. init_oplog_state turns that into live
 * state, and write_oplog_state saves it again.
 */
#include "morvalen_storage/oplog_state.h"

#include <gtest/gtest.h>

#include "morvalen_storage/oplog.h"
#include "../store_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;

class OplogStateTest : public testing::StoreTest {
 protected:
  // Writes an entry under `seq` into `table`, creating the table.
  void put_entry(const std::string& table, int64_t seq, std::optional<BsonTimestamp> ts) {
    ASSERT_TRUE(s().create(table, oplog_table_cfg(false)));
    auto c = s().open_cursor(table);
    ASSERT_TRUE(c);
    c->set_key_q(seq);
    OplogEntry entry = oplog_entry_noop();
    // Without a timestamp the entry is stored as built, with no ts field for a rebuild to find.
    c->set_value_u(ts ? entry.minted(*ts, 1000) : entry.encoded());
    ASSERT_TRUE(c->insert());
  }

  // Tests call this several times under one key, so the insert has to replace the previous record.
  void put_state(std::string_view bytes) {
    auto c = s().open_cursor(kOplogMetaTable);
    ASSERT_TRUE(c);
    c->set_key_s(kOplogStateKey);
    c->set_value_u(bytes);
    ASSERT_TRUE(c->insert());
  }

  // A failed load is reported and then replaced by a default value, so the caller's comparison can
  // still run.
  OplogMeta load() {
    auto meta = load_oplog_meta(s());
    EXPECT_TRUE(meta) << meta.error().debug();
    return meta.value_or(OplogMeta{});
  }
};

TEST_F(OplogStateTest, EmptyStore) { EXPECT_EQ(load(), (OplogMeta{1, 0, 0, 1, 0})); }

// Entries 9 and 4 and record 30 set the floors: next number 10, next record number 31, count 2. A
// saved 5 is raised to 10, while a saved 50 is kept. The timestamp comes from the record even when
// the tables hold a later one, and fields of the wrong type count as absent, which gives 0.
TEST_F(OplogStateTest, StateRecordRaisedPastTheTables) {
  put_entry(oplog_shard_name(1), 9, BsonTimestamp{100, 1});
  put_entry(oplog_shard_name(0), 4, BsonTimestamp{90, 1});
  put_record("db", "c", 30, "k", "");
  struct Case {
    BsonDocument record;
    OplogMeta want;
  };
  const Case cases[] = {
      {{{"next_seq", int64_t{5}},
        {"last_ts_secs", int64_t{77}},
        {"last_ts_ord", int64_t{4}},
        {"next_nat_seq", int64_t{3}}},
       {10, 77, 4, 31, 2}},
      {{{"next_seq", int64_t{50}}, {"last_ts_secs", 7}, {"last_ts_ord", 1}, {"next_nat_seq", 90}},
       {50, 7, 1, 90, 2}},
      {{{"next_seq", "50"}, {"last_ts_secs", 2.5}}, {10, 0, 0, 31, 2}},
      {{}, {10, 0, 0, 31, 2}},
  };
  for (const auto& c : cases) {
    put_state(morvalen_core::encode_document(c.record));
    EXPECT_EQ(load(), c.want) << debug_string(c.record);
  }
}

// Empty or undecodable bytes, unlike an empty document, make the timestamp come from the tables
// too. Entry 42 is the highest, so its {600, 2} is used and the next number is 43, even though it
// sits in the legacy table.
TEST_F(OplogStateTest, RebuiltWithoutAUsableStateRecord) {
  put_entry(oplog_shard_name(0), 40, BsonTimestamp{500, 6});
  put_entry(std::string(kLegacyOplogTable), 42, BsonTimestamp{600, 2});
  put_record("db", "c", 8, "k", "");
  for (std::string_view record : {std::string_view(), std::string_view("garbage")}) {
    put_state(record);
    EXPECT_EQ(load(), (OplogMeta{43, 600, 2, 9, 2}));
  }
}

// The number still counts when the entry has no timestamp: 42 gives 43, with the timestamp left at
// zero.
TEST_F(OplogStateTest, RebuiltFromAnEntryWithoutTs) {
  put_entry(oplog_shard_name(2), 42, std::nullopt);
  EXPECT_EQ(load(), (OplogMeta{43, 0, 0, 1, 1}));
}

// A store written over four shards, reopened while routing over two,
// still finds the entries of shard tables 2 and 3.
TEST_F(OplogStateTest, EveryShardTableIsScanned) {
  put_entry(oplog_shard_name(2), 6, BsonTimestamp{10, 1});
  put_entry(oplog_shard_name(3), 7, BsonTimestamp{10, 2});
  put_entry(oplog_shard_name(0), 4, BsonTimestamp{9, 1});
  EXPECT_EQ(scan_max_oplog_seq(s()), 7);
  EXPECT_EQ(count_oplog_entries(s()), 3);
  EXPECT_EQ(load(), (OplogMeta{8, 10, 2, 1, 3}));
}

// The clock, at 900, is behind the last second used, 1000, so the state moves to 1001 with ordinal
// 0 and new timestamps still sort later. The drained tail starts just below the next number, 12 -
// 1 = 11.
TEST_F(OplogStateTest, SavedAtCloseAndLoadedAtOpen) {
  OplogState state;
  init_oplog_state(state, OplogMeta{12, 1000, 5, 70, 3}, 900);
  {
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.last_ts_secs, 1001);
    EXPECT_EQ(state.last_ts_ord, 0);
    EXPECT_EQ(state.drained_tail, 11);
    state.next_nat_seq = 75;
  }
  ASSERT_TRUE(write_oplog_state(s(), state));
  open();
  // The entry count is not saved. It is taken from the tables, which are empty here, so the 3
  // passed in above comes back as 0.
  EXPECT_EQ(load(), (OplogMeta{12, 1001, 0, 75, 0}));

  // The record holds exactly the four Int64 counters, in order.
  auto c = s().open_cursor(kOplogMetaTable);
  c->set_key_s(kOplogStateKey);
  ASSERT_TRUE(c->search());
  EXPECT_EQ(*c->get_value_u(),
            morvalen_core::encode_document(BsonDocument{{"next_seq", int64_t{12}},
                                                        {"last_ts_secs", int64_t{1001}},
                                                        {"last_ts_ord", int64_t{0}},
                                                        {"next_nat_seq", int64_t{75}}}));
}

// The later of clock and last second is taken, plus one: max(100, 2000) + 1 = 2001. The second
// call reuses the same state, so it also shows that old values are overwritten.
TEST(OplogStateInitTest, TimestampsKeepIncreasingAcrossARestart) {
  OplogState state;
  // The clock is ahead of the last second used: it wins.
  init_oplog_state(state, OplogMeta{5, 100, 9, 1, 0}, 2000);
  EXPECT_EQ(state.last_ts_secs, 2001);
  EXPECT_EQ(state.last_ts_ord, 0);
  // No timestamp minted yet: nothing is raised.
  init_oplog_state(state, OplogMeta{1, 0, 0, 1, 0}, 2000);
  EXPECT_EQ(state.last_ts_secs, 0);
  EXPECT_EQ(state.drained_tail, 0);
}

}  // namespace
}  // namespace morvalen_storage
