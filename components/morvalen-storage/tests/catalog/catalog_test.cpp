/*
 * Creates collections through the store and checks the outcome from two sides: the options row
 * left in the catalog and the entry left in the oplog. A collection's UUID lives inside its
 * options under "uuid"; it is written at creation while the oplog is on, or assigned by the first
 * collection_uuid call otherwise. Several tests write catalog rows through a session of their own,
 * to set up states such as a malformed UUID or an uncommitted row, and then let the store meet
 * them. The later tests cover listings, data size and visibility inside a transaction.
 */
#include "morvalen_storage/catalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "../catalog_support.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/sessions.h"
#include "morvalen_storage/tables.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::CatalogTest;
using testing::test_options;

// Keeps the document's own order, so comparing the result with a list checks field order as well
// as presence.
std::vector<std::string> field_names(const BsonDocument& doc) {
  std::vector<std::string> names;
  for (const auto& [name, value] : doc) names.push_back(name);
  return names;
}

// Version 4 sits in the high half of byte 6 and the variant, binary 10, in the top two bits of
// byte 8. For example 0x4A & 0xF0 is 0x40 and 0xB3 & 0xC0 is 0x80; the other bits are free.
void expect_v4(const Uuid& u) {
  EXPECT_EQ(u[6] & 0xF0, 0x40);
  EXPECT_EQ(u[8] & 0xC0, 0x80);
}

TEST(CollectionUuid, NewUuidsHaveVersionAndVariantBitsAndDiffer) {
  std::set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid u = new_collection_uuid();
    expect_v4(u);
    seen.insert(u);
  }
  // The set drops duplicates, so one repeated UUID would leave 199.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CollectionUuid, OnlySixteenByteBinaryCounts) {
  struct Case {
    BsonValue value;
    bool valid;
  };
  // The string has sixteen characters but the wrong type, and the third binary has the right type
  // but the wrong length. Both must read as no UUID, just like a missing field.
  const Case cases[] = {
      {BsonBinary{4, std::string(16, 'x')}, true},
      {BsonBinary{0, std::string(16, 'y')}, true},  // subtype not checked
      {BsonBinary{4, std::string(12, 'x')}, false},
      {BsonValue("0123456789abcdef"), false},
      {BsonValue(int32_t{1}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_uuid(BsonDocument{{"uuid", c.value}}).has_value(), c.valid);
  }
  EXPECT_FALSE(stored_uuid(BsonDocument{}));
}

TEST_F(CatalogTest, CreateStoresOptionsThenUuidAndLogsCreateEntry) {
  BsonDocument options{{"capped", true}, {"size", int32_t{4096}}};
  auto created = store().create_collection_with_options("db", "c", options);
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_TRUE(*created);

  auto stored = stored_options("db", "c");
  ASSERT_TRUE(stored);
  // The generated UUID is appended after the caller's options, which keep their order.
  EXPECT_EQ(field_names(*stored), (std::vector<std::string>{"capped", "size", "uuid"}));
  const BsonBinary& uuid = stored->get("uuid")->as_binary();
  EXPECT_EQ(uuid.subtype, 4);
  ASSERT_EQ(uuid.bytes.size(), 16u);
  expect_v4(*stored_uuid(*stored));

  auto entries = oplog();
  ASSERT_EQ(entries.size(), 1u);
  const BsonDocument& e = entries[0];
  EXPECT_EQ(field_names(e), (std::vector<std::string>{"op", "ns", "ui", "o", "ts", "wall"}));
  EXPECT_EQ(e.get("op")->as_string(), "c");
  EXPECT_EQ(e.get("ns")->as_string(), "db.$cmd");
  EXPECT_EQ(e.get("ui")->as_binary(), uuid);
  BsonDocument id_index{
      {"v", int32_t{2}}, {"key", BsonDocument{{"_id", int32_t{1}}}}, {"name", "_id_"}};
  // The logged command names the collection first, then the caller's options, then the _id index.
  // The UUID is absent here because the entry carries it in "ui".
  BsonDocument want_o{
      {"create", "c"}, {"capped", true}, {"size", int32_t{4096}}, {"idIndex", id_index}};
  EXPECT_EQ(e.get("o")->as_document(), want_o);

  // Existing: nothing changes, nothing is logged.
  auto again = store().create_collection_with_options("db", "c", BsonDocument{{"max", 5}});
  // An existing collection is a success with the value false, not an error, and the new "max" is
  // ignored.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(stored_options("db", "c"), stored);
  EXPECT_EQ(oplog().size(), 1u);
}

TEST_F(CatalogTest, GivenCreateAndIdIndexOptionsKeepTheirPlaceWithFixedValues) {
  BsonDocument options{{"idIndex", "mine"}, {"create", "other"}, {"x", 1}};
  ASSERT_TRUE(store().create_collection_with_options("db", "c", options));
  auto entries = oplog();
  ASSERT_EQ(entries.size(), 1u);
  const BsonDocument& o = entries[0].get("o")->as_document();
  // "create" leads although it was given second. The given "idIndex" stays ahead of "x", where a
  // generated one would come after the options. The values "mine" and "other" are replaced.
  EXPECT_EQ(field_names(o), (std::vector<std::string>{"create", "idIndex", "x"}));
  EXPECT_EQ(o.get("create")->as_string(), "c");
  EXPECT_TRUE(o.get("idIndex")->is_document());
}

TEST_F(CatalogTest, FailedCreationLeavesNothingBehind) {
  // A field name with a NUL byte cannot be written as BSON.
  BsonDocument options;
  // The length is passed because a string built from the bare literal would end at the NUL, giving
  // the valid name "a".
  options.append(std::string("a\0b", 3), 1);
  auto created = store().create_collection_with_options("db", "c", options);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is<StorageError::Bson>());
  // Comparing the std::expected itself with a value also fails when it holds an error, so no
  // separate check is needed.
  EXPECT_EQ(store().collection_exists("db", "c"), false);
  EXPECT_TRUE(oplog().empty());
}

TEST_F(CatalogTest, CreationRetriesAfterAWriteConflict) {
  // Another transaction holds an uncommitted row for the namespace.
  auto other = session();
  ASSERT_TRUE(other.begin_transaction());
  ASSERT_TRUE(write_coll_options(other, "db", "c", BsonDocument{{"x", 1}}));
  std::expected<bool, StorageError> created = false;
  std::thread creator([&] { created = store().create_collection("db", "c"); });
  // Gives the creator time to run into the uncommitted row before the rollback frees the
  // namespace.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(other.rollback_transaction());
  // The join must come before created is read, since the other thread writes it.
  creator.join();
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_TRUE(*created);
  auto stored = stored_options("db", "c");
  ASSERT_TRUE(stored);
  // No "x" means the row is the creator's own, and the single oplog entry below means that
  // retrying did not log twice.
  EXPECT_FALSE(stored->contains("x"));
  EXPECT_EQ(oplog().size(), 1u);
}

TEST_F(CatalogTest, AsyncOplogLogsCreateAfterCommit) {
  reopen(test_options(/*async=*/true));
  ASSERT_TRUE(store().create_collection("db", "c"));
  // In async mode the entry is written after the commit, so the queue has to be flushed before the
  // oplog is read.
  ASSERT_TRUE(store().flush_oplog());
  auto entries = oplog();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].get("o")->as_document().get("create")->as_string(), "c");
}

TEST_F(CatalogTest, WithoutOplogCreationAssignsNoUuidUntilAsked) {
  store().set_oplog_enabled(false);
  auto dbs = store().list_databases();
  ASSERT_TRUE(dbs);
  EXPECT_TRUE(dbs->empty());

  ASSERT_TRUE(store().create_collection("db", "c"));
  // The row exists with an empty document, which differs from having no row.
  EXPECT_EQ(stored_options("db", "c"), BsonDocument{});
  EXPECT_TRUE(oplog().empty());

  auto uuid = store().collection_uuid("db", "c");
  ASSERT_TRUE(uuid) << uuid.error().debug();
  expect_v4(*uuid);
  auto stored = stored_options("db", "c");
  ASSERT_TRUE(stored);
  EXPECT_EQ(field_names(*stored), (std::vector<std::string>{"uuid"}));
  EXPECT_EQ(stored_uuid(*stored), *uuid);
  // Stable once assigned.
  EXPECT_EQ(store().collection_uuid("db", "c"), *uuid);
}

TEST_F(CatalogTest, InvalidStoredUuidIsReplacedInPlace) {
  struct Case {
    BsonValue uuid;
    bool kept;
  };
  const Case cases[] = {
      {BsonBinary{4, std::string(12, 'a')}, false},
      {BsonValue("not a uuid"), false},
      {BsonBinary{0, std::string(16, 'b')}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string coll = "c" + std::to_string(n++);
    auto s = session();
    // Writing the row directly stores the odd UUID as it is. The fields around it show whether a
    // replacement keeps the position.
    ASSERT_TRUE(write_coll_options(s, "db", coll, {{"a", 1}, {"uuid", c.uuid}, {"b", 2}}));
    auto uuid = store().collection_uuid("db", coll);
    ASSERT_TRUE(uuid);
    auto stored = stored_options("db", coll);
    ASSERT_TRUE(stored);
    EXPECT_EQ(field_names(*stored), (std::vector<std::string>{"a", "uuid", "b"})) << coll;
    EXPECT_EQ(stored_uuid(*stored), *uuid);
    if (c.kept) {
      EXPECT_EQ(stored->get("uuid")->as_binary(), c.uuid.as_binary());
    } else {
      expect_v4(*uuid);
    }
  }
}

TEST_F(CatalogTest, UuidOfMissingCollectionCreatesIt) {
  auto uuid = store().collection_uuid("db", "fresh");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(store().collection_exists("db", "fresh"), true);
  EXPECT_EQ(store().list_collections("db"), (std::vector<std::string>{"fresh"}));
  // Creation by way of a UUID request is not logged, even though the oplog is on here.
  EXPECT_TRUE(oplog().empty());
  // Its document table exists: a scan finds it empty rather than missing.
  auto s = session();
  EXPECT_TRUE(s.open_cursor(doc_table_for("db", "fresh")));
}

TEST_F(CatalogTest, ConcurrentFirstUuidRequestsAgree) {
  store().set_oplog_enabled(false);
  std::vector<Uuid> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread fills its own
    // element of a vector that is not resized, so no lock is needed.
    threads.emplace_back([&, i] {
      auto u = store().collection_uuid("db", "race");
      if (u) got[i] = *u;
    });
  }
  for (auto& t : threads) t.join();
  for (const Uuid& u : got) EXPECT_EQ(u, got[0]);
}

TEST_F(CatalogTest, ListingsComeInByteOrder) {
  for (auto [db, coll] : std::vector<std::pair<std::string, std::string>>{
           {"a", "a.b"}, {"a", "a"}, {"a", "B"}, {"ab", "x"}, {"A", "z"}}) {
    ASSERT_TRUE(store().create_collection(db, coll));
  }
  // Uppercase sorts first, as 'B' is 0x42 and 'a' is 0x61, and a name sorts before its own
  // extensions.
  EXPECT_EQ(store().list_collections("a"), (std::vector<std::string>{"B", "a", "a.b"}));
  EXPECT_EQ(store().list_collections("ab"), (std::vector<std::string>{"x"}));
  // "aa" sorts between "a" and "ab", and "zz" after them all; neither may pick up a neighbour's
  // collections.
  EXPECT_EQ(store().list_collections("aa"), std::vector<std::string>{});
  EXPECT_EQ(store().list_collections("zz"), std::vector<std::string>{});
  // "local" is listed while the oplog is on, though no collection was created in it.
  EXPECT_EQ(store().list_databases(), (std::vector<std::string>{"A", "a", "ab", "local"}));
  store().set_oplog_enabled(false);
  EXPECT_EQ(store().list_databases(), (std::vector<std::string>{"A", "a", "ab"}));
}

TEST_F(CatalogTest, DataSizeSumsDocumentBytes) {
  EXPECT_EQ(store().collection_data_size("db", "none"), 0u);
  {
    auto s = session();
    put_doc(s, "db", "c", {{"_id", 1}, {"s", ""}});          // 22 bytes
    put_doc(s, "db", "c", {{"_id", 2}, {"s", "12345678"}});  // 30 bytes
    put_doc(s, "db", "other", {{"_id", 1}});
  }
  // 22 + 30 = 52. An empty "s" gives 4 bytes of length, 9 for _id, 8 for "s" and 1 terminator;
  // eight characters add 8. The other collection does not count.
  EXPECT_EQ(store().collection_data_size("db", "c"), 52u);
}

TEST_F(CatalogTest, CreationInsideUserTransactionIsItsOwnUntilCommit) {
  store().set_oplog_enabled(false);
  auto txn = session();
  ASSERT_TRUE(txn.begin_transaction());
  {
    // While this scope lives, the store's calls on this thread work in txn, which is why the same
    // question gets another answer after the block.
    ActiveTxnSessionScope scope(&txn);
    ASSERT_EQ(store().create_collection("db", "t"), true);
    EXPECT_EQ(store().collection_exists("db", "t"), true);
    // Listings read committed data only.
    EXPECT_EQ(store().list_collections("db"), std::vector<std::string>{});
  }
  EXPECT_EQ(store().collection_exists("db", "t"), false);
  ASSERT_TRUE(txn.rollback_transaction());
  EXPECT_EQ(store().collection_exists("db", "t"), false);
}

TEST_F(CatalogTest, UndecodableOptionsFailReads) {
  auto s = session();
  auto c = s.open_cursor(kCollectionsTable);
  ASSERT_TRUE(c);
  c->set_key_ss("db", "bad");
  // A BSON document starts with its length as a little-endian int32. This one claims 7 bytes but
  // has 5, so decoding must fail.
  c->set_value_u(std::string("\x07\0\0\0\0", 5));
  ASSERT_TRUE(c->insert());
  // The bare cursor insert goes past write_coll_options, so the catalog change is noted by hand.
  note_catalog_write(s);
  auto options = coll_options(s, "db", "bad");
  ASSERT_FALSE(options);
  EXPECT_TRUE(options.error().is<StorageError::Bson>());
  EXPECT_FALSE(store().collection_uuid("db", "bad"));
  // An empty value is the empty document.
  c->set_key_ss("db", "empty");
  c->set_value_u("");
  ASSERT_TRUE(c->insert());
  auto empty = coll_options(s, "db", "empty");
  // The outer test is that the read succeeded, the inner one that a row was found; a missing row
  // would fail the second.
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, BsonDocument{});
}

}  // namespace
}  // namespace morvalen_storage
