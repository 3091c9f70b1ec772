/*
 * Checks that drops and renames made through the adapter take effect in the store under it.
 * Documents are seeded straight into the base fixture's store, while the operation and the check
 * that follows go through the adapter built over that same store. A missing collection or a
 * refused rename is expected as an ordinary answer, not as an error.
 */
#include <gtest/gtest.h>

#include <memory>

#include "../../morvalen-storage/tests/lifecycle/drops_fixture.h"
#include "morvalen_storage_adapter/adapter.h"

namespace morvalen_storage_adapter {
namespace {

using morvalen_core::BsonDocument;
using morvalen_storage::testing::register_collection;
using morvalen_storage::testing::seed_docs;

class DropsAdapterTest : public morvalen_storage::testing::DropsTest {
 protected:
  void SetUp() override {
    DropsTest::SetUp();
    adapter_ = std::make_shared<StorageAdapter>(store_);
  }
  void seed(std::string_view db, std::string_view coll) {
    // A failed ASSERT returns from seed alone; the calling test carries on.
    ASSERT_TRUE(register_collection(store(), db, coll));
    ASSERT_TRUE(seed_docs(store(), db, coll, 0, 2));
  }
  bool exists(std::string_view db, std::string_view coll) {
    auto r = adapter_->collection_exists(db, coll);
    // An error is recorded as a failure before false is returned, so EXPECT_FALSE(exists(...))
    // cannot hide a failed lookup.
    EXPECT_TRUE(r);
    return r && *r;
  }
  std::shared_ptr<StorageAdapter> adapter_;
};

TEST_F(DropsAdapterTest, DropCollectionSaysWhetherItExisted) {
  seed("db", "c");
  auto dropped = adapter_->drop_collection("db", "c");
  ASSERT_TRUE(dropped) << dropped.error().debug_string();
  EXPECT_TRUE(*dropped);
  EXPECT_FALSE(exists("db", "c"));
  auto again = adapter_->drop_collection("db", "c");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(DropsAdapterTest, DropDatabaseDropsItsCollections) {
  seed("db", "c");
  seed("db", "d");
  // Shares the name c with the dropped database, to show that the drop stays within db.
  seed("other", "c");
  ASSERT_TRUE(adapter_->drop_database("db"));
  EXPECT_FALSE(exists("db", "c"));
  EXPECT_FALSE(exists("db", "d"));
  EXPECT_TRUE(exists("other", "c"));
  EXPECT_TRUE(adapter_->drop_database("never"));
}

TEST_F(DropsAdapterTest, RenameAnswersTheSummaryTheCommandReads) {
  seed("db", "a");
  seed("db", "b");
  struct Case {
    const char* from;
    const char* to;
    bool drop_target;
    BsonDocument want;
  };
  // The order matters: the two refusals leave a and b in place, and the last row then moves a onto
  // b.
  for (const Case& c : {
           Case{"nope", "x", false,
                BsonDocument{{"renamed", false},
                             {"message", "source namespace does not exist: db.nope"}}},
           Case{"a", "b", false,
                BsonDocument{{"renamed", false}, {"message", "target namespace exists: db.b"}}},
           Case{"a", "b", true, BsonDocument{{"renamed", true}}},
       }) {
    auto r = adapter_->rename_collection("db", c.from, "db", c.to, c.drop_target);
    ASSERT_TRUE(r) << r.error().debug_string();
    EXPECT_EQ(*r, c.want) << c.from << " -> " << c.to;
  }
  EXPECT_FALSE(exists("db", "a"));
  EXPECT_TRUE(exists("db", "b"));
}

}  // namespace
}  // namespace morvalen_storage_adapter
