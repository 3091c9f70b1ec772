// LISTEN and NOTIFY between registered sessions: delivery at commit only,
// to listeners of the sender's database, in queued order, with bounded
// queues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../catalog/catalog_test_support.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {
namespace {

using testing::info_of;
using TC = morvalen_pgplan::TransactionControl;

class NotifyTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    enrol(a_, "app");
    enrol(b_, "app");
  }

  static void enrol(const std::shared_ptr<PgHandler>& s, std::string db) {
    s->register_backend(PID_GENERATOR().next_pid(), "key");
    s->backend()->update_activity([&](Activity& a) { a.datname = std::move(db); });
  }

  // What the session's client would be sent now: "pid channel payload".
  static std::vector<std::string> received(const std::shared_ptr<PgHandler>& s) {
    std::vector<std::string> out;
    for (const auto& n : s->drain_notifications())
      out.push_back(std::to_string(n.pid) + " " + n.channel + " " + n.payload);
    return out;
  }
  std::string from_b(std::string_view rest) {
    return std::to_string(b_->pid()) + " " + std::string(rest);
  }

  static void listen(const std::shared_ptr<PgHandler>& s, std::string channel) {
    s->queue_listen(std::move(channel));
    s->settle_notifies(true);
  }
};

TEST_F(NotifyTest, DeliveredAtCommitOnly) {
  listen(a_, "c");
  EXPECT_EQ(a_->backend()->channels(), std::vector<std::string>{"c"});

  // Outside a block: delivered as the statement ends, with the sender's pid.
  ASSERT_TRUE(b_->queue_notify("c", "x"));
  b_->settle_notifies(true);
  EXPECT_EQ(received(a_), std::vector<std::string>{from_b("c x")});
  EXPECT_TRUE(received(b_).empty());

  // Inside a block: nothing until COMMIT, then x once and y.
  ASSERT_TRUE(b_->transaction_control(TC::Begin{}));
  ASSERT_TRUE(b_->queue_notify("c", "x"));
  ASSERT_TRUE(b_->queue_notify("c", "x"));
  ASSERT_TRUE(b_->queue_notify("c", "y"));
  ASSERT_TRUE(b_->queue_notify("nobody", "z"));
  EXPECT_TRUE(received(a_).empty());
  ASSERT_TRUE(b_->transaction_control(TC::Commit{}));
  EXPECT_EQ(received(a_), (std::vector<std::string>{from_b("c x"), from_b("c y")}));

  // ROLLBACK, a failed statement and a failed block deliver nothing.
  ASSERT_TRUE(b_->transaction_control(TC::Begin{}));
  ASSERT_TRUE(b_->queue_notify("c", "r"));
  ASSERT_TRUE(b_->transaction_control(TC::Rollback{}));
  ASSERT_TRUE(b_->queue_notify("c", "f"));
  b_->settle_notifies(false);
  ASSERT_TRUE(b_->transaction_control(TC::Begin{}));
  ASSERT_TRUE(b_->queue_notify("c", "e"));
  b_->txn_failed = true;
  ASSERT_TRUE(b_->transaction_control(TC::Commit{}));
  ASSERT_TRUE(b_->begin_implicit());
  ASSERT_TRUE(b_->queue_notify("c", "i"));
  ASSERT_TRUE(b_->rollback_implicit());
  EXPECT_TRUE(received(a_).empty());

  // An implicit transaction and a group deliver at their commit.
  ASSERT_TRUE(b_->begin_implicit());
  ASSERT_TRUE(b_->queue_notify("c", "i"));
  ASSERT_TRUE(b_->commit_implicit());
  ASSERT_TRUE(b_->open_extended_group());
  ASSERT_TRUE(b_->queue_notify("c", "g"));
  ASSERT_TRUE(b_->close_extended_group(false));
  EXPECT_EQ(received(a_), (std::vector<std::string>{from_b("c i"), from_b("c g")}));
}

TEST_F(NotifyTest, ListenerInsideABlockWaitsForItsEnd) {
  listen(a_, "c");
  ASSERT_TRUE(a_->transaction_control(TC::Begin{}));
  ASSERT_TRUE(b_->queue_notify("c", "1"));
  b_->settle_notifies(true);
  EXPECT_TRUE(received(a_).empty());
  ASSERT_TRUE(a_->transaction_control(TC::Rollback{}));
  EXPECT_EQ(received(a_), std::vector<std::string>{from_b("c 1")});
}

TEST_F(NotifyTest, ChannelChangesApplyAtCommit) {
  ASSERT_TRUE(a_->transaction_control(TC::Begin{}));
  a_->queue_listen("c");
  ASSERT_TRUE(a_->transaction_control(TC::Rollback{}));
  EXPECT_TRUE(a_->backend()->channels().empty());

  // LISTEN and NOTIFY in one transaction: the session hears itself.
  ASSERT_TRUE(a_->transaction_control(TC::Begin{}));
  a_->queue_listen("c");
  a_->queue_listen("c");
  a_->queue_listen("d");
  ASSERT_TRUE(a_->queue_notify("c", "self"));
  ASSERT_TRUE(a_->transaction_control(TC::Commit{}));
  EXPECT_EQ(a_->backend()->channels(), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(received(a_), std::vector<std::string>{std::to_string(a_->pid()) + " c self"});

  a_->queue_unlisten(std::string("nothing"));
  a_->queue_unlisten(std::string("c"));
  a_->settle_notifies(true);
  EXPECT_EQ(a_->backend()->channels(), std::vector<std::string>{"d"});
  a_->queue_listen("e");
  a_->queue_unlisten(std::nullopt);
  a_->settle_notifies(true);
  EXPECT_TRUE(a_->backend()->channels().empty());
}

TEST_F(NotifyTest, OnlyTheSendersDatabaseHears) {
  auto other = session();
  enrol(other, "elsewhere");
  listen(a_, "c");
  listen(other, "c");
  ASSERT_TRUE(b_->queue_notify("c", "x"));
  b_->settle_notifies(true);
  EXPECT_EQ(received(a_).size(), 1u);
  EXPECT_TRUE(received(other).empty());
}

TEST_F(NotifyTest, RefusedNotifications) {
  struct Case {
    std::string channel;
    size_t payload;
    std::string message;
  };
  const Case cases[] = {
      {"", 0, "channel name cannot be empty"},
      {"", 9000, "channel name cannot be empty"},  // the channel is checked first
      {"c", 8000, "payload string too long"},
      {"c", 7999, ""},
  };
  for (const auto& c : cases) {
    auto r = b_->queue_notify(c.channel, std::string(c.payload, 'p'));
    if (c.message.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    EXPECT_EQ(info_of(r).code, "22023");
    EXPECT_EQ(info_of(r).message, c.message);
  }
}

TEST_F(NotifyTest, FullQueueFailsTheCommit) {
  listen(a_, "c");
  // The listener sits in a block, so nothing is taken from its queue.
  ASSERT_TRUE(a_->transaction_control(TC::Begin{}));
  const std::string payload(7999, 'p');
  const size_t fits = kNotifyQueueLimitBytes / notification_cost("c", payload);
  for (size_t i = 0; i < fits; ++i) {
    ASSERT_TRUE(b_->queue_notify("c", payload));
    b_->settle_notifies(true);
  }
  ASSERT_TRUE(b_->take_notices().empty());

  ASSERT_TRUE(b_->ensure_collection("t"));
  ASSERT_TRUE(b_->transaction_control(TC::Begin{}));
  auto doc = morvalen_core::encode_document(morvalen_core::BsonDocument{{"_id", 1}});
  ASSERT_TRUE(store_->with_user_transaction(
      *b_->user_txn, [&] { return store_->insert_one(testing::kCatalogDb, "t", doc); }));
  ASSERT_TRUE(b_->queue_notify("c", payload));
  auto commit = b_->transaction_control(TC::Commit{});
  EXPECT_EQ(info_of(commit).code, "54000");
  EXPECT_EQ(info_of(commit).message, "too many notifications in the NOTIFY queue");
  // Nothing committed, the block is over and the client will be told so.
  EXPECT_EQ(store_->count_matching(testing::kCatalogDb, "t", {}).value_or(9), 0u);
  EXPECT_FALSE(b_->in_transaction.load());
  EXPECT_TRUE(b_->reset_txn_status.load());
  EXPECT_FALSE(b_->user_txn.has_value());

  // Autocommit work cannot be undone: the sender is warned instead.
  ASSERT_TRUE(b_->queue_notify("c", payload));
  b_->settle_notifies(true);
  auto notices = b_->take_notices();
  ASSERT_EQ(notices.size(), 1u);

  ASSERT_TRUE(a_->transaction_control(TC::Commit{}));
  EXPECT_EQ(received(a_).size(), fits);
  // Drained, the queue takes notifications again.
  ASSERT_TRUE(b_->queue_notify("c", payload));
  b_->settle_notifies(true);
  EXPECT_EQ(received(a_).size(), 1u);
}

}  // namespace
}  // namespace morvalen_pgserver
