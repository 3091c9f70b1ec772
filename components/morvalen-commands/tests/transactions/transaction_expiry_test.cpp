// Expiry of abandoned transactions without any transaction traffic: the
// server's interval thread calls expire_idle, so an open transaction whose
// client went away stops holding its writes once its lifetime passes.
#include <gtest/gtest.h>

#include "morvalen_commands/transactions.h"

namespace morvalen_commands::transactions {
namespace {

TEST(TransactionExpiryTest, ExpireIdleAbortsOnlyTransactionsPastTheirLifetime) {
  double now = 1000.0;
  int rollbacks = 0;
  TransactionRegistry reg([](Transaction&) -> std::expected<void, CommandError> { return {}; },
                          [&](Transaction&) { ++rollbacks; }, [&] { return now; }, 60.0);
  auto abandoned = reg.for_statement("abandoned", 1, true);
  ASSERT_TRUE(abandoned);
  now += 50.0;
  auto busy = reg.for_statement("busy", 1, true);
  ASSERT_TRUE(busy);

  // Within the lifetime nothing is touched.
  reg.expire_idle();
  EXPECT_EQ(rollbacks, 0);

  // Past the first one's lifetime, with no other request in between.
  now += 11.0;
  reg.expire_idle();
  EXPECT_EQ(rollbacks, 1);
  {
    std::lock_guard lock((*abandoned)->mu);
    EXPECT_EQ((*abandoned)->state, TransactionState::Aborted);
  }
  {
    std::lock_guard lock((*busy)->mu);
    EXPECT_EQ((*busy)->state, TransactionState::Open);
  }
  // An expired transaction is not rolled back twice.
  reg.expire_idle();
  EXPECT_EQ(rollbacks, 1);
}

}  // namespace
}  // namespace morvalen_commands::transactions
