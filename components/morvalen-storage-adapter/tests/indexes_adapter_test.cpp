// Index creation, drop and TTL expiry through the adapter: results pass
// through and the store's index errors come back with the commands' codes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../../morvalen-storage/tests/reads/reads_fixture.h"
#include "morvalen_storage_adapter/adapter.h"

namespace morvalen_storage_adapter {
namespace {

using morvalen_core::BsonDocument;
using morvalen_storage::testing::doc;
namespace cs = morvalen_commands::storage;

// Runs index operations on the base fixture's store through an adapter, while documents are
// inserted and read back with the base fixture's own helpers.
class IndexesAdapterTest : public morvalen_storage::testing::ReadsTest {
 protected:
  void SetUp() override {
    ReadsTest::SetUp();
    adapter_ = std::make_unique<StorageAdapter>(store_);
  }

  // Gives null when the error is of another kind, so callers check the pointer before reading code
  // or errmsg.
  static const cs::WriteError* write_error(const cs::StorageError& e) {
    return e.get_if<cs::WriteError>();
  }

  std::unique_ptr<StorageAdapter> adapter_;
};

TEST_F(IndexesAdapterTest, CreateAndDrop) {
  insert("c", "{_id: 1, a: 1}");
  EXPECT_EQ(adapter_->create_index(db_, "c", "a_1", doc("{a: 1}"), {}), true);
  // An identical request is not an error: true means the index was made, false that it was already
  // there.
  EXPECT_EQ(adapter_->create_index(db_, "c", "a_1", doc("{a: 1}"), {}), false);
  EXPECT_EQ(adapter_->create_index(db_, "c", "b_1", doc("{b: 1}"), {}), true);
  EXPECT_EQ(adapter_->drop_index(db_, "c", "a_1"), true);
  EXPECT_EQ(adapter_->drop_index(db_, "c", "a_1"), false);
  // The _id_ index cannot be dropped by name and gets the same false as a missing index.
  EXPECT_EQ(adapter_->drop_index(db_, "c", "_id_"), false);
  // a_1 is already gone and _id_ is not counted, which leaves b_1 as the one index dropped.
  EXPECT_EQ(adapter_->drop_all_indexes(db_, "c"), 1u);
  EXPECT_EQ(adapter_->drop_all_indexes(db_, "c"), 0u);
}

TEST_F(IndexesAdapterTest, IndexErrorsCarryTheirCodes) {
  // The second and third cases collide with this index, so it has to exist before the loop.
  ASSERT_EQ(adapter_->create_index(db_, "c", "a_1", doc("{a: 1}"), {}), true);
  struct Case {
    std::string name, key, options;
    int32_t code;
    std::string message;
  };
  // The text key is refused by itself. The a_1 rows differ in what they change: the same key with
  // a new option gives 85, the same name with the direction turned from 1 to -1 gives 86.
  const std::vector<Case> cases = {
      {"t", "{t: 'text'}", "{}", 67,
       "text indexes (field \"t\") are not supported by the Core storage engine yet"},
      {"a_1", "{a: 1}", "{unique: true}", 85,
       "Index with name 'a_1' already exists with different options"},
      {"a_1", "{a: -1}", "{}", 86,
       "An existing index has the same name as the requested index. Requested index: { key: "
       "Document({\"a\": Int32(-1)}), name: \"a_1\" }, existing index: { key: "
       "Document({\"a\": Int32(1)}), name: \"a_1\" }"},
  };
  for (const auto& c : cases) {
    auto r = adapter_->create_index(db_, "c", c.name, doc(c.key), doc(c.options));
    ASSERT_FALSE(r) << c.key;
    const auto* we = write_error(r.error());
    ASSERT_NE(we, nullptr) << r.error().debug_string();
    EXPECT_EQ(we->code, c.code);
    EXPECT_EQ(we->errmsg, c.message);
  }
}

TEST_F(IndexesAdapterTest, UniqueBuildOverDuplicatesIsADuplicateKey) {
  insert("c", "{_id: 1, a: 5}");
  insert("c", "{_id: 2, a: 5}");
  // Both documents hold a = 5, so the build fails, and the error is a DuplicateKey carrying that
  // value rather than a WriteError.
  auto r = adapter_->create_index(db_, "c", "a_1", doc("{a: 1}"), doc("{unique: true}"));
  ASSERT_FALSE(r);
  const auto* dup = r.error().get_if<cs::DuplicateKey>();
  ASSERT_NE(dup, nullptr) << r.error().debug_string();
  EXPECT_EQ(dup->key_value, doc("{a: 5}"));
}

TEST_F(IndexesAdapterTest, PruneTtlUsesTheCurrentTime) {
  ASSERT_EQ(adapter_->create_index(db_, "c", "t_1", doc("{t: 1}"), doc("{expireAfterSeconds: 60}")),
            true);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The first date is 3600 seconds old against a limit of 60, the second an hour ahead. With
  // margins this wide, the time that passes before the prune cannot change the result.
  insert("c", fmt::format("{{_id: 1, t: Date({})}}", now - 3600000));
  insert("c", fmt::format("{{_id: 2, t: Date({})}}", now + 3600000));
  // No time is passed in, so the call has to take the present time itself; the count is of
  // documents removed.
  EXPECT_EQ(adapter_->prune_ttl_all(), 1u);
  EXPECT_EQ(ids_of(find("c", "{}")), (std::vector<std::string>{"2"}));
}

}  // namespace
}  // namespace morvalen_storage_adapter
