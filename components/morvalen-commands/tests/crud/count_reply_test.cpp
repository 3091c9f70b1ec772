// The count command's `n` beyond what a 32-bit integer holds: a store of
// that size cannot be built in a test, so the store reports the count.
#include <gtest/gtest.h>

#include <cstdint>

#include "write_fixture.h"

namespace morvalen_commands::testing {
namespace {

// Reports whatever number a test sets and ignores its arguments. Skip and limit are not among
// them, so their effect on `n` has to come from the command above the store.
class CountedStorage : public FakeWriteStorage {
 public:
  uint64_t count = 0;
  Result<uint64_t> count_collated(std::string_view, std::string_view, const BsonDocument&,
                                  storage::CollationRef) override {
    return count;
  }
};

class CountReplyTest : public ::testing::Test {
 protected:
  std::shared_ptr<CountedStorage> store = std::make_shared<CountedStorage>();
  CommandContext ctx;

  CountReplyTest() {
    ctx.db = "db";
    ctx.storage = store;
    ctx.cursors = std::make_shared<cursors::CursorRegistry>();
    // This one document is never what gets counted, since the override answers with `count`
    // whatever the collection holds.
    store->seed("db", "c", {BsonDocument{{"_id", 1}}});
  }
};

TEST_F(CountReplyTest, NIsInt32WhileItFitsAndInt64Beyond) {
  constexpr int64_t kInt32Max = 2147483647;
  struct Case {
    uint64_t stored;
    BsonDocument args;
    BsonValue n;
  };
  // The width follows the final `n`, after skip and limit: 2147483647 is still int32 and
  // 2147483648 is int64. 5000000000 less a skip of 1000000000 stays int64, while a limit of
  // 2147483647 brings it back to int32.
  const Case cases[] = {
      {5, {}, BsonValue(int32_t{5})},
      {kInt32Max, {}, BsonValue(int32_t{kInt32Max})},
      {kInt32Max + 1, {}, BsonValue(int64_t{kInt32Max + 1})},
      {5'000'000'000, {}, BsonValue(int64_t{5'000'000'000})},
      {5'000'000'000, {{"skip", int64_t{1'000'000'000}}}, BsonValue(int64_t{4'000'000'000})},
      {5'000'000'000, {{"limit", int64_t{kInt32Max}}}, BsonValue(int32_t{kInt32Max})},
  };
  for (const auto& c : cases) {
    store->count = c.stored;
    BsonDocument body{{"count", "c"}};
    for (const auto& [k, v] : c.args) body.append(k, v);
    const BsonDocument reply = dispatch(body, ctx);
    ASSERT_TRUE(reply.contains("n")) << shape(reply);
    const BsonValue& n = *reply.get("n");
    // Checked apart from the value, so the width is pinned whether or not equality tells int32
    // from int64.
    EXPECT_EQ(n.type(), c.n.type()) << c.stored << " " << shape(c.args);
    EXPECT_EQ(n, c.n) << c.stored << " " << shape(c.args);
  }
}

}  // namespace
}  // namespace morvalen_commands::testing
