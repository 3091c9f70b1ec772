/*
 * Covers how oplog entries are placed in tables, built and stamped. The shard tests map a sequence
 * number to its table by remainder and follow which tables exist in a mask with one bit for each
 * shard. The entry tests compare encoded bytes, because field order matters and several ways of
 * building an entry must agree; minting then adds ts and wall. The last test reads a collection's
 * catalog options to decide whether pre- and post-images are on. Tests that need tables run on the
 * StoreTest fixture, and the others mostly work on bytes alone.
 */
#include "morvalen_storage/oplog.h"

#include <gtest/gtest.h>

#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/oplog_ids.h"
#include "morvalen_storage/records.h"
#include "../storage_support.h"
#include "../store_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;

// Accepts digits with an optional plus sign and a value from 1 to 16. Other text gives the default
// of 2, including 17, which is not cut down to 16, and numbers with a space on either side.
// Leading zeros are harmless: "007" is 7.
TEST(OplogShardsTest, EnvironmentText) {
  struct Case {
    std::optional<std::string_view> text;
    int64_t shards;
  };
  const Case cases[] = {
      {"16", 16},        {"+3", 3},
      {"1", 1},          {"007", 7},
      {"17", 2},         {"0", 2},
      {"-1", 2},         {" 4", 2},
      {"4 ", 2},         {"", 2},
      {"+", 2},          {"-", 2},
      {"4x", 2},         {"99999999999999999999999", 2},
      {std::nullopt, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_oplog_shards(c.text), c.shards) << c.text.value_or("<unset>");
  }
  // The count in use can differ between environments, so only its range is checked here, and the
  // tests below compute their expectations from it.
  int64_t n = oplog_route_shards();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 16);
}

// The shard is the remainder of the number, 7 % 2 = 1 and 21 % 16 = 5, and it is never negative:
// C++ gives -3 % 2 as -1, but the shard must be 1.
TEST(OplogShardsTest, BatchGoesToTheShardOfItsFirstNumber) {
  EXPECT_EQ(oplog_shard_for(7, 2), 1u);
  EXPECT_EQ(oplog_shard_for(8, 2), 0u);
  EXPECT_EQ(oplog_shard_for(-3, 2), 1u);
  EXPECT_EQ(oplog_shard_for(21, 16), 5u);
  EXPECT_EQ(oplog_shard_name(5), "table:morvalen_oplog_sh5");
  // The list holds all 16 possible shard tables whatever the current route count is, with the
  // unsharded table last.
  const auto& all = oplog_all_tables();
  ASSERT_EQ(all.size(), 17u);
  EXPECT_EQ(all[0], "table:morvalen_oplog_sh0");
  EXPECT_EQ(all[15], "table:morvalen_oplog_sh15");
  EXPECT_EQ(all[16], "table:morvalen_oplog");
}

class OplogTablesTest : public testing::StoreTest {};

// Follows one mask through creation on demand. ensure_oplog_shard creates the table for a number
// and sets its bit, while probe_existing_oplog_shards ignores the mask and looks at which tables
// exist.
TEST_F(OplogTablesTest, ShardTablesCreatedOnFirstUseAndProbed) {
  EXPECT_EQ(probe_existing_oplog_shards(s()), 0u);
  CreatedShards mask{0};
  int64_t n = oplog_route_shards();
  auto name = ensure_oplog_shard(mask, s(), 7, false);
  ASSERT_TRUE(name) << name.error().debug();
  uint32_t shard = oplog_shard_for(7, n);
  EXPECT_EQ(*name, oplog_shard_name(shard));
  EXPECT_EQ(mask.load(), 1u << shard);
  // 7 + n has the same remainder as 7, so it gets the same table and no new bit.
  EXPECT_EQ(ensure_oplog_shard(mask, s(), 7 + n, false).value_or(""), *name);
  EXPECT_EQ(probe_existing_oplog_shards(s()), 1u << shard);

  // Writers create shard tables inside their engine transaction.
  ASSERT_TRUE(s().begin_transaction());
  auto in_txn = ensure_oplog_shard(mask, s(), 8, false);
  ASSERT_TRUE(in_txn) << in_txn.error().debug();
  auto c = s().open_cursor(*in_txn);
  ASSERT_TRUE(c);
  c->set_key_q(8);
  c->set_value_u("entry");
  ASSERT_TRUE(c->insert());
  c = {};
  ASSERT_TRUE(s().commit_transaction());
  // With two routed shards, 7 and 8 set bits 1 and 0, giving 3. With one shard both fall on bit 0,
  // and the OR still gives the right mask.
  uint32_t both = (1u << shard) | (1u << oplog_shard_for(8, n));
  EXPECT_EQ(mask.load(), both);

  // Tables an earlier run created beyond today's shard count are found.
  ASSERT_TRUE(s().create(oplog_shard_name(15), oplog_table_cfg(false)));
  EXPECT_EQ(probe_existing_oplog_shards(s()), both | (1u << 15));
}

// Every routed shard is made at once, and only those: a shard made by the
// first write routed to it would make that write wait for the engine's log.
TEST_F(OplogTablesTest, RoutedShardsAreCreatedTogether) {
  // The lowest n bits, one for each routed shard: two shards give (1 << 2) - 1 = 3.
  const uint32_t routed = (1u << oplog_route_shards()) - 1;
  CreatedShards mask{0};
  ASSERT_TRUE(create_routed_oplog_shards(mask, s(), false));
  EXPECT_EQ(mask.load(), routed);
  EXPECT_EQ(probe_existing_oplog_shards(s()), routed);
  // Again, with nothing left to make; a shard beyond the route count stays.
  ASSERT_TRUE(s().create(oplog_shard_name(15), oplog_table_cfg(false)));
  // The table above was created directly, which does not touch the mask, so its bit is set by
  // hand. The second call must keep that bit.
  mask.fetch_or(1u << 15);
  ASSERT_TRUE(create_routed_oplog_shards(mask, s(), false));
  EXPECT_EQ(mask.load(), routed | (1u << 15));

  // A store has them all before its first write.
  morvalen_wt::testing::TempDir dir;
  auto store = testing::open_store(dir.path(), testing::test_options());
  ASSERT_TRUE(store);
  auto op = store->op_session();
  ASSERT_TRUE(op);
  EXPECT_EQ(probe_existing_oplog_shards(op->get()), routed);
}

// The `_id` document copied from stored bytes is the one encoded from the
// decoded value; kinds that might not come back byte for byte are left to
// the encoder.
TEST(OplogEntryTest, RawIdDocumentMatchesTheEncodedOne) {
  // The kinds that are copied directly: int32, int64 and ObjectId. The int64 is -2^40, which does
  // not fit in 32 bits.
  const std::vector<BsonValue> copied = {
      BsonValue(int32_t{7}), BsonValue(int64_t{-1} << 40),
      BsonValue(morvalen_core::ObjectId{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}})};
  for (const BsonValue& id : copied) {
    // _id stands between two other fields, so the copy has to search for it and stop at its end.
    std::string stored =
        morvalen_core::encode_document(BsonDocument{{"a", 1}, {"_id", id}, {"b", "x"}});
    EXPECT_EQ(raw_id_doc(stored), encode_id_doc(id).value());
  }
  // Strings, doubles and nested documents give no result, which sends the caller to the encoder. A
  // missing _id and bytes that are not BSON end the same way below, without an error.
  for (const BsonValue& id : {BsonValue("s"), BsonValue(1.5), BsonValue(BsonDocument{{"x", 1}})}) {
    EXPECT_FALSE(raw_id_doc(morvalen_core::encode_document(BsonDocument{{"_id", id}})));
  }
  EXPECT_FALSE(raw_id_doc(morvalen_core::encode_document(BsonDocument{{"a", 1}})));
  EXPECT_FALSE(raw_id_doc("junk"));
}

// Builds each kind of CRUD entry with and without a collection UUID and compares it with a
// document written out field by field. The comparison is on bytes, so a changed field order fails
// even if the values are right.
TEST(OplogEntryTest, CrudEntriesInStoredFieldOrder) {
  std::string o = morvalen_core::encode_document(BsonDocument{{"_id", 1}, {"a", "x"}});
  std::string o2 = morvalen_core::encode_document(BsonDocument{{"_id", 1}});
  std::array<uint8_t, 16> uuid{};
  // Sixteen different bytes, so a shifted or shortened UUID would show.
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(i + 1);

  for (std::string_view op : {"i", "u", "d"}) {
    auto with_ui = oplog_entry_crud(op, "db.c", uuid, o, o2);
    ASSERT_TRUE(with_ui);
    BsonDocument want{{"op", op},
                      {"ns", "db.c"},
                      {"ui", morvalen_core::BsonBinary{4, std::string(uuid.begin(), uuid.end())}},
                      {"o", *morvalen_core::decode_document(o)},
                      {"o2", *morvalen_core::decode_document(o2)}};
    EXPECT_EQ(with_ui->encoded(), morvalen_core::encode_document(want));

    auto without = oplog_entry_crud(op, "db.c", std::nullopt, o, o2);
    ASSERT_TRUE(without);
    // Without a UUID the field is left out altogether, not stored as null, and the other fields
    // keep their order.
    want.remove("ui");
    EXPECT_EQ(without->encoded(), morvalen_core::encode_document(want));
  }

  auto bad = oplog_entry_crud("i", "db.c", std::nullopt, "\x05\0\0\0", o2);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StorageError::Bson>());
  // A bad o2 is refused as well, so both documents are checked, not just the first.
  EXPECT_FALSE(oplog_entry_crud("i", "db.c", std::nullopt, o, "junk"));
}

// A statement's writer lays out op, ns and ui once; its entries, whole or
// framed and filled in, must be the bytes the one-off builder gives, since
// readers and change streams see no difference between the two.
TEST(OplogEntryTest, WriterEntriesEqualTheOneOffBuilder) {
  std::array<uint8_t, 16> uuid{};
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0xF0 + i);
  const std::string long_ns = "db." + std::string(300, 'n');
  const std::string big_o = morvalen_core::encode_document(
      BsonDocument{{"_id", int64_t{7}}, {"pad", std::string(70000, 'p')}});
  const std::string id_doc = morvalen_core::encode_document(BsonDocument{{"_id", 7}});
  const std::string empty = morvalen_core::encode_document(BsonDocument{});
  struct Case {
    std::string_view op;
    std::string_view ns;
    bool with_ui;
    std::string_view o;
    std::string_view o2;
  };
  // The sizes cover both ends of the length fields: a namespace over 300 bytes and an o over 70000
  // do not fit in one and two bytes, while the last case has an empty namespace and two empty
  // documents.
  const Case cases[] = {
      {"i", "db.c", true, big_o, id_doc},  {"d", "db.c", false, id_doc, id_doc},
      {"u", long_ns, true, empty, id_doc}, {"d", "", false, empty, empty},
  };
  for (const Case& c : cases) {
    // The namespace is cut to 8 characters so that the long one does not flood the failure output.
    SCOPED_TRACE(std::string(c.op) + " " + std::string(c.ns.substr(0, 8)));
    const std::optional<std::array<uint8_t, 16>> ui =
        c.with_ui ? std::optional(uuid) : std::nullopt;
    const std::string want = oplog_entry_crud_valid(c.op, c.ns, ui, c.o, c.o2).encoded();
    const CrudEntryWriter writer(c.op, c.ns, ui);
    EXPECT_EQ(writer.entry(c.o, c.o2).encoded(), want);

    // The frame is made from the two sizes alone and already has its final length, with room left
    // for o and o2. Each replace puts in exactly as many bytes as it takes out, so nothing moves.
    std::string framed = writer.frame(c.o.size(), c.o2.size());
    ASSERT_EQ(framed.size(), want.size());
    framed.replace(writer.o_at(), c.o.size(), c.o);
    // o2 comes after o, so its position depends on the size of o and has to be asked for with it.
    framed.replace(writer.o2_at(c.o.size()), c.o2.size(), c.o2);
    EXPECT_EQ(framed, want);
    // Minting appends ts and wall to the entry where it stands.
    EXPECT_GE(framed.capacity(), want.size() + kMintedBytes - 1);
  }
}

// Command entries go to the database's $cmd namespace and have no o2. The UUID is there for a
// create but not for dropDatabase, which concerns no single collection.
TEST(OplogEntryTest, CommandAndNoopEntries) {
  std::array<uint8_t, 16> uuid{};
  uuid[0] = 0xAB;
  auto create = oplog_entry_command("db", uuid, BsonDocument{{"create", "c"}});
  EXPECT_EQ(create.encoded(),
            morvalen_core::encode_document(BsonDocument{
                {"op", "c"},
                {"ns", "db.$cmd"},
                {"ui", morvalen_core::BsonBinary{4, std::string(uuid.begin(), uuid.end())}},
                {"o", BsonDocument{{"create", "c"}}}}));
  auto drop_db = oplog_entry_command("db", std::nullopt, BsonDocument{{"dropDatabase", 1}});
  EXPECT_EQ(drop_db.encoded(),
            morvalen_core::encode_document(BsonDocument{
                {"op", "c"}, {"ns", "db.$cmd"}, {"o", BsonDocument{{"dropDatabase", 1}}}}));
  EXPECT_EQ(oplog_entry_noop().encoded(),
            morvalen_core::encode_document(BsonDocument{
                {"op", "n"}, {"ns", ""}, {"o", BsonDocument{{"msg", "periodic noop"}}}}));
}

TEST(OplogEntryTest, MintingAddsTsAndWall) {
  BsonTimestamp ts{1700000000, 3};
  auto crud = *oplog_entry_crud("d", "db.c", std::nullopt,
                                morvalen_core::encode_document(BsonDocument{{"_id", 1}}),
                                morvalen_core::encode_document(BsonDocument{{"_id", 1}}));
  auto stored = morvalen_core::decode_document(crud.minted(ts, 1234));
  ASSERT_TRUE(stored);
  // The entry has no ui, so op, ns, o and o2 fill positions 0 to 3, ts comes at 4 and wall at 5.
  ASSERT_EQ(stored->size(), 6u);
  EXPECT_EQ(stored->at(4).first, "ts");
  EXPECT_EQ(stored->at(4).second, BsonValue(ts));
  EXPECT_EQ(stored->at(5).first, "wall");
  EXPECT_EQ(stored->at(5).second, BsonValue(morvalen_core::BsonDateTime{1234}));

  // A document that already has "ts" keeps it in place.
  OplogEntry held{BsonDocument{{"op", "n"}, {"ts", 1}, {"ns", ""}}};
  auto minted = morvalen_core::decode_document(held.minted(ts, 5));
  ASSERT_TRUE(minted);
  EXPECT_EQ(*minted,
            (BsonDocument{
                {"op", "n"}, {"ts", ts}, {"ns", ""}, {"wall", morvalen_core::BsonDateTime{5}}}));
  EXPECT_EQ(peek_entry_ts(held.minted(ts, 5)), std::optional<BsonTimestamp>(ts));
}

// Finds the timestamp in encoded bytes without reporting errors: a missing ts, a ts of another
// type, broken bytes and empty input all give no value.
TEST(OplogEntryTest, PeekTs) {
  BsonTimestamp ts{9, 2};
  EXPECT_EQ(peek_entry_ts(morvalen_core::encode_document(BsonDocument{{"op", "n"}, {"ts", ts}})),
            std::optional<BsonTimestamp>(ts));
  EXPECT_EQ(peek_entry_ts(morvalen_core::encode_document(BsonDocument{{"ts", int64_t{5}}})),
            std::nullopt);
  EXPECT_EQ(peek_entry_ts(morvalen_core::encode_document(BsonDocument{{"op", "n"}})), std::nullopt);
  // The first "ts" decides.
  BsonDocument twice;
  twice.append("ts", 1);
  twice.append("ts", ts);
  EXPECT_EQ(peek_entry_ts(morvalen_core::encode_document(twice)), std::nullopt);
  EXPECT_EQ(peek_entry_ts("not bson"), std::nullopt);
  EXPECT_EQ(peek_entry_ts(""), std::nullopt);
}

// Images are on only when enabled is the boolean true; the number 1 does not count. A collection
// with no catalog row, the last case, means off and is not an error.
TEST_F(OplogTablesTest, PreAndPostImagesOnlyForBooleanTrue) {
  struct Case {
    std::optional<BsonDocument> options;
    bool enabled;
  };
  const Case cases[] = {
      {BsonDocument{{"changeStreamPreAndPostImages", BsonDocument{{"enabled", true}}}}, true},
      {BsonDocument{{"changeStreamPreAndPostImages", BsonDocument{{"enabled", false}}}}, false},
      {BsonDocument{{"changeStreamPreAndPostImages", BsonDocument{{"enabled", 1}}}}, false},
      {BsonDocument{{"changeStreamPreAndPostImages", true}}, false},
      {BsonDocument{{"changeStreamPreAndPostImages", BsonDocument{}}}, false},
      {BsonDocument{}, false},
      {std::nullopt, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own collection name, so no row or earlier answer carries over to the
    // next.
    std::string coll = "c" + std::to_string(i++);
    if (c.options) {
      auto cursor = s().open_cursor(kCollectionsTable);
      ASSERT_TRUE(cursor);
      cursor->set_key_ss("db", coll);
      cursor->set_value_u(morvalen_core::encode_document(*c.options));
      ASSERT_TRUE(cursor->insert());
      // The row was written straight through a cursor, so the catalog change has to be announced
      // by hand.
      note_catalog_write(s());
    }
    auto r = pre_post_images_enabled(s(), "db", coll);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, c.enabled) << coll;
  }

  // A catalog row that does not decode is an error.
  auto cursor = s().open_cursor(kCollectionsTable);
  cursor->set_key_ss("db", "broken");
  cursor->set_value_u("xx");
  ASSERT_TRUE(cursor->insert());
  note_catalog_write(s());
  // Damaged options must not pass for images being off, so the call fails with a Bson error
  // instead of returning false.
  auto broken = pre_post_images_enabled(s(), "db", "broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<StorageError::Bson>());
}

}  // namespace
}  // namespace morvalen_storage
