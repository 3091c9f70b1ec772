#include <gtest/gtest.h>

#include <thread>

#include "morvalen_storage/index_catalog.h"
#include "../writes/writes_fixture.h"

namespace morvalen_storage {
namespace {

using testing::doc;

class ProfileCacheTest : public testing::WritesTest {
 protected:
  int32_t level() {
    auto read = store().get_profile(db_);
    EXPECT_TRUE(read) << read.error().debug();
    return read ? read->get("level")->as_int32() : -1;
  }

  size_t index_count(std::string_view coll) {
    auto op = store().own_session();
    EXPECT_TRUE(op);
    auto descs = index_descs(op->get(), db_, coll);
    EXPECT_TRUE(descs) << descs.error().debug();
    return descs ? descs->size() : 0;
  }
};

// The level every command checks is kept in memory and follows each change,
// made by this thread or another, and a drop of the database, at once.
TEST_F(ProfileCacheTest, LevelFollowsChangesAndDrops) {
  EXPECT_EQ(level(), 0);
  EXPECT_EQ(level(), 0);  // answered from memory
  ASSERT_TRUE(store().set_profile(db_, 2, 50, 1.0));
  EXPECT_EQ(level(), 2);
  std::thread([&] { ASSERT_TRUE(store().set_profile(db_, 1, 50, 1.0)); }).join();
  EXPECT_EQ(level(), 1);
  ins_ok("c", {"{_id: 1}"});
  // After a drop the cached level is what a reopened store (with nothing
  // cached) reads.
  ASSERT_TRUE(store().drop_database(db_));
  const int32_t after_drop = level();
  reopen(false);
  EXPECT_EQ(level(), after_drop);
  ASSERT_TRUE(store().set_profile(db_, 0, 100, 1.0));
  EXPECT_EQ(level(), 0);
}

// Repeated reads of one collection's entry in one thread see every change
// made in between, by this thread or another.
TEST_F(ProfileCacheTest, RepeatedCatalogReadsSeeChanges) {
  ins_ok("c", {"{_id: 1, a: 1}"});
  EXPECT_EQ(index_count("c"), 0u);
  EXPECT_EQ(index_count("c"), 0u);
  std::thread([&] {
    ASSERT_TRUE(store().create_index(db_, "c", "a_1", doc("{a: 1}"), {}));
  }).join();
  EXPECT_EQ(index_count("c"), 1u);
  ASSERT_TRUE(store().drop_index(db_, "c", "a_1"));
  EXPECT_EQ(index_count("c"), 0u);
  ASSERT_TRUE(store().create_index(db_, "c", "b_1", doc("{b: 1}"), {}));
  EXPECT_EQ(index_count("c"), 1u);
  ASSERT_TRUE(store().drop_collection(db_, "c"));
  ins_ok("c", {"{_id: 1}"});
  EXPECT_EQ(index_count("c"), 0u);
}

}  // namespace
}  // namespace morvalen_storage
