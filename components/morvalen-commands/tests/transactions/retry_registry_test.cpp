// Retry records reached through a claim, and their expiry when the clock
// does not move forward evenly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "morvalen_commands/transactions.h"

namespace morvalen_commands::transactions {
namespace {

using morvalen_core::BsonDocument;

Fingerprint fingerprint(uint8_t fill) {
  Fingerprint f;
  f.fill(fill);
  return f;
}

class RetryRegistryTest : public ::testing::Test {
 protected:
  double now_ = 1000.0;
  TransactionRegistry reg_{[](Transaction&) -> std::expected<void, CommandError> { return {}; },
                           [](Transaction&) {}, [this] { return now_; }, 60.0};
};

// What one attempt stores under its claim is what the next attempt, and
// the lookup by session and number, find; a different statement under the
// same number finds nothing.
TEST_F(RetryRegistryTest, ClaimedAttemptsShareOneRecord) {
  const BsonDocument reply{{"n", 1}, {"ok", 1.0}};
  {
    RetryClaim claim = reg_.claim_retryable("s", 7);
    EXPECT_FALSE(reg_.retryable_reply(claim, fingerprint(1)));
    reg_.record_retryable(claim, fingerprint(1),
                          BsonDocument{{"n", 1}, {"ok", 1.0}, {"errorLabels", 5}});
  }
  RetryClaim again = reg_.claim_retryable("s", 7);
  EXPECT_EQ(reg_.retryable_reply(again, fingerprint(1)), reply);
  EXPECT_FALSE(reg_.retryable_reply(again, fingerprint(2)));
  EXPECT_EQ(reg_.retryable_reply("s", 7, fingerprint(1)), reply);
  EXPECT_FALSE(reg_.retryable_reply("s", 8, fingerprint(1)));
  EXPECT_FALSE(reg_.retryable_reply("t", 7, fingerprint(1)));
  // A reply whose ok is not 1 is not stored, and claims that end without
  // a record leave none behind.
  {
    RetryClaim failed = reg_.claim_retryable("s", 9);
    reg_.record_retryable(failed, fingerprint(1), BsonDocument{{"ok", 0.0}});
  }
  EXPECT_FALSE(reg_.retryable_reply("s", 9, fingerprint(1)));
  EXPECT_EQ(reg_.retry_record_count(), 1u);
}

// The stored reply leaves out what belongs to the attempt that sent it,
// the write concern's failure and the error labels, wherever they stand,
// and keeps every other field in its order.
TEST_F(RetryRegistryTest, StoredReplyLeavesOutTheAttemptsOwnFields) {
  using morvalen_core::BsonArray;
  const BsonDocument concern_error{{"code", 100}};
  struct Case {
    const char* what;
    BsonDocument sent;
    BsonDocument stored;
  };
  const std::vector<Case> cases = {
      {"neither", BsonDocument{{"n", 1}, {"ok", 1.0}}, BsonDocument{{"n", 1}, {"ok", 1.0}}},
      {"both, last",
       BsonDocument{{"n", 1}, {"ok", 1.0}, {"writeConcernError", concern_error},
                    {"errorLabels", BsonArray{}}},
       BsonDocument{{"n", 1}, {"ok", 1.0}}},
      {"the write concern's failure first",
       BsonDocument{{"writeConcernError", concern_error}, {"n", 2}, {"ok", 1.0}},
       BsonDocument{{"n", 2}, {"ok", 1.0}}},
      {"labels between",
       BsonDocument{{"n", 3}, {"errorLabels", BsonArray{}}, {"nModified", 1}, {"ok", 1.0}},
       BsonDocument{{"n", 3}, {"nModified", 1}, {"ok", 1.0}}},
      {"names one letter off are kept",
       BsonDocument{{"errorLabel", 1}, {"writeConcernErrors", 2}, {"ok", 1.0}},
       BsonDocument{{"errorLabel", 1}, {"writeConcernErrors", 2}, {"ok", 1.0}}},
  };
  int64_t number = 1;
  for (const Case& c : cases) {
    {
      RetryClaim claim = reg_.claim_retryable("s", number);
      reg_.record_retryable(claim, fingerprint(1), c.sent);
    }
    EXPECT_EQ(reg_.retryable_reply("s", number, fingerprint(1)), c.stored) << c.what;
    ++number;
  }
}

// A record expiring while an attempt holds its claim is gone for that
// attempt too, and the attempt can store it again.
TEST_F(RetryRegistryTest, RecordExpiringUnderAClaim) {
  reg_.record_retryable("s", 1, fingerprint(1), BsonDocument{{"ok", 1.0}});
  RetryClaim claim = reg_.claim_retryable("s", 1);
  now_ += TransactionRegistry::kRetentionSecs + 1.0;
  EXPECT_FALSE(reg_.retryable_reply(claim, fingerprint(1)));
  EXPECT_EQ(reg_.retry_record_count(), 0u);
  reg_.record_retryable(claim, fingerprint(1), BsonDocument{{"n", 2}, {"ok", 1.0}});
  EXPECT_EQ(reg_.retryable_reply(claim, fingerprint(1)), (BsonDocument{{"n", 2}, {"ok", 1.0}}));
}

// A clock that steps back never makes a record expire before its own
// retention has passed; once every record's has, none is left.
TEST_F(RetryRegistryTest, ClockSteppingBackExpiresNothingEarly) {
  reg_.record_retryable("s", 1, fingerprint(1), BsonDocument{{"ok", 1.0}});
  now_ = 900.0;
  reg_.record_retryable("s", 2, fingerprint(1), BsonDocument{{"ok", 1.0}});
  now_ = 950.0;
  reg_.record_retryable("s", 3, fingerprint(1), BsonDocument{{"ok", 1.0}});
  now_ = 900.0 + TransactionRegistry::kRetentionSecs;  // exactly the oldest one's retention
  EXPECT_TRUE(reg_.retryable_reply("s", 2, fingerprint(1)));
  EXPECT_TRUE(reg_.retryable_reply("s", 3, fingerprint(1)));
  EXPECT_TRUE(reg_.retryable_reply("s", 1, fingerprint(1)));
  now_ = 1000.0 + TransactionRegistry::kRetentionSecs + 1.0;
  EXPECT_FALSE(reg_.retryable_reply("s", 1, fingerprint(1)));
  EXPECT_FALSE(reg_.retryable_reply("s", 2, fingerprint(1)));
  EXPECT_FALSE(reg_.retryable_reply("s", 3, fingerprint(1)));
  EXPECT_EQ(reg_.retry_record_count(), 0u);
}

// A clock that reads NaN compares with nothing: no record is kept, and the
// registry works again once the clock does.
TEST_F(RetryRegistryTest, NanClockKeepsNoRecord) {
  reg_.record_retryable("s", 1, fingerprint(1), BsonDocument{{"ok", 1.0}});
  {
    RetryClaim claim = reg_.claim_retryable("s", 2);
    now_ = std::numeric_limits<double>::quiet_NaN();
    reg_.record_retryable(claim, fingerprint(1), BsonDocument{{"ok", 1.0}});
    EXPECT_EQ(reg_.retry_record_count(), 0u);
    EXPECT_FALSE(reg_.retryable_reply(claim, fingerprint(1)));
  }
  now_ = 2000.0;
  reg_.record_retryable("s", 3, fingerprint(1), BsonDocument{{"ok", 1.0}});
  EXPECT_TRUE(reg_.retryable_reply("s", 3, fingerprint(1)));
  EXPECT_FALSE(reg_.retryable_reply("s", 1, fingerprint(1)));
  EXPECT_EQ(reg_.retry_record_count(), 1u);
}

// A claim that also looks the record up finds what the separate lookup
// would: the stored reply for the same statement, nothing for another one
// or once the record has expired, and the claim still holds the write.
TEST_F(RetryRegistryTest, ClaimWithTheLookupFindsWhatTheLookupFinds) {
  const BsonDocument reply{{"n", 1}, {"ok", 1.0}};
  reg_.record_retryable("s", 3, fingerprint(1), reply);
  {
    std::optional<BsonDocument> stored;
    RetryClaim claim = reg_.claim_retryable("s", 3, fingerprint(1), stored);
    EXPECT_EQ(stored, reply);
  }
  {
    std::optional<BsonDocument> stored;
    RetryClaim claim = reg_.claim_retryable("s", 3, fingerprint(2), stored);
    EXPECT_FALSE(stored);
    // Recorded through the claim, the new statement replaces the old one.
    reg_.record_retryable(claim, fingerprint(2), BsonDocument{{"n", 2}, {"ok", 1.0}});
  }
  EXPECT_FALSE(reg_.retryable_reply("s", 3, fingerprint(1)));
  EXPECT_EQ(reg_.retryable_reply("s", 3, fingerprint(2)), (BsonDocument{{"n", 2}, {"ok", 1.0}}));
  now_ += TransactionRegistry::kRetentionSecs + 1.0;
  {
    std::optional<BsonDocument> stored;
    RetryClaim claim = reg_.claim_retryable("s", 3, fingerprint(2), stored);
    EXPECT_FALSE(stored);
    EXPECT_EQ(reg_.retry_record_count(), 0u);
  }
  // A claim on a write never recorded leaves nothing behind.
  {
    std::optional<BsonDocument> stored;
    RetryClaim claim = reg_.claim_retryable("s", 4, fingerprint(1), stored);
    EXPECT_FALSE(stored);
  }
  EXPECT_EQ(reg_.retry_record_count(), 0u);
}

}  // namespace
}  // namespace morvalen_commands::transactions
