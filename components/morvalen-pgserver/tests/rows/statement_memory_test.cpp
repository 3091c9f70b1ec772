// The statement memory budget: every holder of one statement counts into
// one total, gives back what it held when dropped, and a holder left from
// an earlier statement takes nothing from the next statement's total.
#include "rows/statement_memory.h"

#include <gtest/gtest.h>

#include <optional>

#include "../catalog/catalog_test_support.h"

namespace morvalen_pgserver {
namespace {

using testing::info_of;

class StatementMemoryTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    a_->store_setting(std::string(kStatementMemorySetting), "64kB");
    a_->start_statement_memory();
  }
  static constexpr size_t kKb = 1024;
};

TEST_F(StatementMemoryTest, HoldersShareOneTotal) {
  StatementMemory sort(*a_, "rows to sort");
  ASSERT_TRUE(sort.add(40 * kKb));
  {
    StatementMemory groups(*a_, "groups");
    ASSERT_TRUE(groups.add(20 * kKb));
    // Each holder is under the limit; together they pass it, and the one
    // that grew past it is named.
    auto info = info_of(groups.add(10 * kKb));
    EXPECT_EQ(info.code, "53200");
    EXPECT_EQ(info.message, "out of memory");
    EXPECT_EQ(info.detail, "The groups grew past morvalen.statement_memory_limit (64kB).");
  }
  // The groups were dropped: their bytes are free again.
  EXPECT_EQ(a_->statement_memory_held.load(), 40 * kKb);
  StatementMemory set_op(*a_, "rows of a set operation");
  EXPECT_TRUE(set_op.add(20 * kKb));
  // A holder that starts over gives back what it had.
  sort.reset();
  EXPECT_EQ(a_->statement_memory_held.load(), 20 * kKb);
  EXPECT_TRUE(set_op.add(40 * kKb));
  EXPECT_FALSE(set_op.add(5 * kKb));
}

TEST_F(StatementMemoryTest, EachStatementStartsFromNothing) {
  std::optional<StatementMemory> left_over(std::in_place, *a_, "rows to sort");
  ASSERT_TRUE(left_over->add(60 * kKb));
  a_->start_statement_memory();
  StatementMemory next(*a_, "groups");
  EXPECT_TRUE(next.add(60 * kKb));
  // Dropping the earlier statement's holder leaves this one's count whole
  // (and cannot wrap it below zero).
  left_over.reset();
  EXPECT_EQ(a_->statement_memory_held.load(), 60 * kKb);
  auto info = info_of(next.add(5 * kKb));
  EXPECT_EQ(info.code, "53200");
}

}  // namespace
}  // namespace morvalen_pgserver
