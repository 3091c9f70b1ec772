/*
 * Checks which databases a DatabaseRegistry reports when it merges three sources: the built-in
 * databases, the names given to its constructor and the records in a collection of the system
 * database. Each test opens a store of its own in a temporary directory, writes records where it
 * needs them, then builds a registry and compares a whole listing or single lookups. The store is
 * handed to all() and lookup() at the call, not to the constructor.
 */
#include "morvalen_pgserver/database_registry.h"

#include <gtest/gtest.h>

#include "morvalen_core/bson.h"
#include "morvalen_storage/storage.h"
#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

class DatabaseRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = morvalen_storage::Storage::open(dir_.path());
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }

  // Both fields are taken as BsonValue so that a test can store records of the wrong types as well
  // as good ones; the insert goes straight to the collection, past the registry.
  void record(BsonValue id, BsonValue oid) {
    BsonDocument d;
    d.append("_id", std::move(id));
    d.append("oid", std::move(oid));
    auto r = store_->insert_one(kSystemDatabase, kDatabasesCollection,
                                morvalen_core::encode_document(d));
    ASSERT_TRUE(r) << r.error().text();
  }

  // Drops the two flags of each entry. A failed read fails the test and gives an empty list.
  std::vector<std::pair<std::string, int64_t>> listing(const DatabaseRegistry& reg) {
    auto all = reg.all(*store_);
    EXPECT_TRUE(all);
    std::vector<std::pair<std::string, int64_t>> out;
    if (all)
      for (const auto& d : *all) out.emplace_back(d.name, d.oid);
    return out;
  }

  testing::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the store is let go before its directory.
  std::shared_ptr<morvalen_storage::Storage> store_;
};

using Listing = std::vector<std::pair<std::string, int64_t>>;

TEST_F(DatabaseRegistryTest, BuiltInOnly) {
  DatabaseRegistry reg;
  EXPECT_EQ(reg.default_database(), "postgres");
  auto all = reg.all(*store_);
  ASSERT_TRUE(all);
  std::vector<DatabaseInfo> want = {
      {"template1", 1, true, true}, {"template0", 4, true, false}, {"postgres", 5, false, true}};
  EXPECT_EQ(*all, want);
}

TEST_F(DatabaseRegistryTest, ConfiguredNames) {
  struct Case {
    std::vector<std::string> names;
    Listing tail;  // after the three built-in databases
  };
  // OIDs are counted from 16385 over the names that are kept. A repeat, a built-in name or the
  // system database uses up no number, so "b" gets 16386 and "x" gets 16385. Names differ by case:
  // "Postgres" is a database of its own.
  const Case cases[] = {
      {{"a", "b", "a"}, {{"a", 16385}, {"b", 16386}}},
      {{"postgres", "x"}, {{"x", 16385}}},
      {{"__morvalen_pg__", "x"}, {{"x", 16385}}},
      {{"Postgres"}, {{"Postgres", 16385}}},
  };
  for (const auto& c : cases) {
    DatabaseRegistry reg(c.names);
    Listing want = {{"template1", 1}, {"template0", 4}, {"postgres", 5}};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(listing(reg), want);
  }
}

TEST_F(DatabaseRegistryTest, RecordedDatabases) {
  record("z", int64_t{16390});
  record("x", int64_t{16388});
  record("y", int32_t{16389});
  record("a", int64_t{16400});         // same name as a configured database
  record("bad", 16391.0);              // oid of another type
  record(int32_t{7}, int64_t{16392});  // _id not a string
  record("__morvalen_pg__", int64_t{16393});
  record("postgres", int64_t{2});
  DatabaseRegistry reg({"a"});
  // "a" keeps its configured 16385, not the recorded 16400, and postgres keeps 5, not 2. An int32
  // OID counts like an int64 one.
  Listing want = {{"template1", 1}, {"template0", 4}, {"postgres", 5}, {"a", 16385},
                  {"x", 16388},     {"y", 16389},     {"z", 16390}};
  EXPECT_EQ(listing(reg), want);
}

TEST_F(DatabaseRegistryTest, Lookup) {
  record("made", int64_t{16500});
  DatabaseRegistry reg({"conf"});
  auto t0 = reg.lookup(*store_, "template0");
  ASSERT_TRUE(t0 && *t0);
  EXPECT_FALSE((*t0)->allow_conn);
  auto made = reg.lookup(*store_, "made");
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->oid, 16500);
  // A name that is not found is a successful result holding nothing, not an error. "mad" shows
  // that a prefix of "made" does not match.
  for (std::string_view missing : {"Postgres", "__morvalen_pg__", "mad", ""}) {
    auto r = reg.lookup(*store_, missing);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << missing;
  }
}

// DROP DATABASE of a configured name takes every entry of it out; the
// names after it keep their OIDs' order.
TEST_F(DatabaseRegistryTest, Forget) {
  DatabaseRegistry reg({"a", "b", "a", "c"});
  reg.forget("a");
  reg.forget("nothing");
  // The OIDs are counted anew: "b" moves from 16386 to 16385 and "c" from 16387 to 16386.
  EXPECT_EQ(
      listing(reg),
      (Listing{{"template1", 1}, {"template0", 4}, {"postgres", 5}, {"b", 16385}, {"c", 16386}}));
}

}  // namespace
}  // namespace morvalen_pgserver
