// Transaction blocks, implicit transactions, extended-protocol groups and
// notification delivery, driven through the session's entry points over a
// store in a temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "../catalog/catalog_test_support.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {
namespace {

using halvern::api::results::TransactionEnd;
using halvern::api::results::TransactionStart;
using morvalen_core::BsonDocument;
using testing::info_of;
using TC = morvalen_pgplan::TransactionControl;

// The one collection that write() fills and rows() counts. Tests compare the count before and
// after each transaction end to see which writes were kept.
constexpr std::string_view kData = "t";

// "start BEGIN", "end ROLLBACK", or the error's SQLSTATE.
std::string outcome(const halvern::Result<PgHandler::Responses>& r) {
  if (!r) return info_of(r).code;
  // Control statements answer with exactly one response; another count turns into text such as
  // "responses: 2", which shows up in the failed comparison.
  if (r->size() != 1) return "responses: " + std::to_string(r->size());
  // "start" means a block is open after the answer, whatever the tag says: COMMIT AND CHAIN gives
  // "start COMMIT", a plain COMMIT "end COMMIT".
  if (auto* s = r->front().get<TransactionStart>()) return "start " + s->tag.command;
  if (auto* e = r->front().get<TransactionEnd>()) return "end " + e->tag.command;
  return "other";
}

class TransactionTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    // Made before any transaction opens, so the collection itself is never part of what a test
    // rolls back.
    ASSERT_TRUE(a_->ensure_collection(kData));
  }

  std::string run(const std::shared_ptr<PgHandler>& s, TC control) {
    return outcome(s->transaction_control(std::move(control)));
  }

  // One statement of the session's open transaction (or an autocommit
  // write when none is open): inserts {_id: id}.
  void write(const std::shared_ptr<PgHandler>& s, int id) {
    auto doc = morvalen_core::encode_document(BsonDocument{{"_id", id}});
    // The choice rests on user_txn and not on in_transaction, because an extended-protocol group
    // has an open transaction while in_transaction is false.
    if (!s->user_txn) {
      ASSERT_TRUE(store_->insert_one(testing::kCatalogDb, kData, doc));
      return;
    }
    auto r = store_->with_user_transaction(
        *s->user_txn, [&] { return store_->insert_one(testing::kCatalogDb, kData, doc); });
    // A fatal assertion only returns from this helper, and works only because the helper returns
    // void; the calling test goes on.
    ASSERT_TRUE(r) << r.error().text();
  }

  uint64_t rows() {
    // Counts outside with_user_transaction, so writes of a transaction still open are not
    // included.
    auto n = store_->count_matching(testing::kCatalogDb, kData, BsonDocument{});
    EXPECT_TRUE(n);
    return n ? *n : 0;
  }

  // Checks all the state a finished transaction must clear together: the store transaction, the
  // block flag, the failed flag and the group flag.
  static void expect_idle(const std::shared_ptr<PgHandler>& s) {
    EXPECT_FALSE(s->user_txn.has_value());
    EXPECT_FALSE(s->in_transaction.load());
    EXPECT_FALSE(s->txn_failed.load());
    EXPECT_FALSE(s->extended_group.load());
  }
};

TEST_F(TransactionTest, BlocksCommitOrRollBackTheirWrites) {
  EXPECT_EQ(run(a_, TC::Begin{}), "start BEGIN");
  EXPECT_TRUE(a_->in_transaction.load());
  write(a_, 1);
  EXPECT_EQ(rows(), 0u);  // not visible outside the block
  EXPECT_EQ(run(a_, TC::Rollback{}), "end ROLLBACK");
  expect_idle(a_);
  EXPECT_EQ(rows(), 0u);

  EXPECT_EQ(run(a_, TC::Start{}), "start START TRANSACTION");
  write(a_, 2);
  // BEGIN inside a block keeps the transaction and its writes.
  EXPECT_EQ(run(a_, TC::Begin{}), "start BEGIN");
  write(a_, 3);
  EXPECT_EQ(run(a_, TC::Commit{}), "end COMMIT");
  expect_idle(a_);
  // Both 2 and 3 are there, so the second BEGIN neither dropped nor split off the first write.
  EXPECT_EQ(rows(), 2u);
  // Neither BEGIN in a block nor the ends below warn.
  EXPECT_EQ(run(a_, TC::Commit{}), "end COMMIT");
  EXPECT_EQ(run(a_, TC::Rollback{}), "end ROLLBACK");
  EXPECT_TRUE(a_->take_notices().empty());
}

TEST_F(TransactionTest, FailedBlockEndsInRollback) {
  struct Case {
    TC control;
    std::string answer;
    // Whether a block is open again after the answer, which is so only for the AND CHAIN forms.
    bool open_after;
  };
  const Case cases[] = {
      {TC::Commit{}, "end ROLLBACK", false},
      {TC::Rollback{}, "end ROLLBACK", false},
      {TC::Commit{true}, "start ROLLBACK", true},
      {TC::Rollback{true}, "start ROLLBACK", true},
      {TC::PrepareTransaction{"g"}, "end ROLLBACK", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + " " + std::string(c.control.kind_name()));
    ASSERT_EQ(run(a_, TC::Begin{}), "start BEGIN");
    write(a_, 1);
    // Setting the flag by hand puts the block in the state a failed statement leaves. Since no
    // case commits, each round can insert _id 1 again.
    a_->txn_failed = true;
    EXPECT_EQ(run(a_, c.control), c.answer);
    EXPECT_FALSE(a_->txn_failed.load());
    EXPECT_EQ(a_->in_transaction.load(), c.open_after);
    // The flag and the store transaction must agree: a chained block needs a new transaction, not
    // just a flag left on.
    EXPECT_EQ(a_->user_txn.has_value(), c.open_after);
    EXPECT_EQ(rows(), 0u);
    // Ends the block a chained case left open. With no block open ROLLBACK gives the same answer,
    // so one line serves all the cases.
    EXPECT_EQ(run(a_, TC::Rollback{}), "end ROLLBACK");
    expect_idle(a_);
  }
}

TEST_F(TransactionTest, ChainKeepsTheModesAndOpensANewBlock) {
  // The modes are isolation level, READ ONLY and DEFERRABLE, in that order; nullopt means the
  // statement did not name it.
  ASSERT_EQ(run(a_, TC::Begin{{"serializable", true, std::nullopt}}), "start BEGIN");
  write(a_, 1);
  EXPECT_EQ(run(a_, TC::Commit{true}), "start COMMIT");
  EXPECT_EQ(rows(), 1u);
  EXPECT_TRUE(a_->in_transaction.load());
  // The new block has the modes of the one before it.
  EXPECT_EQ(a_->setting("transaction_isolation"), "serializable");
  EXPECT_EQ(a_->setting("transaction_read_only"), "on");
  // Goes into the chained block, so the ROLLBACK AND CHAIN below drops row 2 while row 1, already
  // committed, stays: the count remains 1.
  write(a_, 2);
  EXPECT_EQ(run(a_, TC::Rollback{true}), "start ROLLBACK");
  EXPECT_EQ(rows(), 1u);
  // ROLLBACK AND CHAIN opened yet another block, which still has to be ended before the session is
  // idle.
  EXPECT_EQ(run(a_, TC::Commit{}), "end COMMIT");
  expect_idle(a_);
}

TEST_F(TransactionTest, ModesShowUntilTheBlockEnds) {
  ASSERT_EQ(run(a_, TC::Begin{{"serializable", true, std::nullopt}}), "start BEGIN");
  EXPECT_EQ(a_->setting("transaction_isolation"), "serializable");
  EXPECT_EQ(a_->setting("transaction_read_only"), "on");
  EXPECT_EQ(a_->setting("transaction_deferrable"), "off");
  write(a_, 1);  // a store write: READ ONLY is refused by the executor, not here
  ASSERT_EQ(run(a_, TC::Commit{}), "end COMMIT");
  // With the block gone its modes no longer cover the session's defaults, which show again.
  EXPECT_EQ(a_->setting("transaction_isolation"), "read committed");
  EXPECT_EQ(a_->setting("transaction_read_only"), "off");

  a_->store_setting("default_transaction_read_only", "on");
  a_->store_setting("default_transaction_isolation", "repeatable read");
  // Only DEFERRABLE is named here, so the other two modes must come from the defaults stored just
  // above.
  ASSERT_EQ(run(a_, TC::Start{{std::nullopt, std::nullopt, true}}), "start START TRANSACTION");
  EXPECT_EQ(a_->setting("transaction_read_only"), "on");
  EXPECT_EQ(a_->setting("transaction_isolation"), "repeatable read");
  EXPECT_EQ(a_->setting("transaction_deferrable"), "on");
  ASSERT_EQ(run(a_, TC::Rollback{}), "end ROLLBACK");
  EXPECT_EQ(a_->setting("transaction_deferrable"), "off");
}

TEST_F(TransactionTest, PreparedForms) {
  // Outside a block: a warning, and ROLLBACK with nothing else done.
  EXPECT_EQ(run(a_, TC::PrepareTransaction{"g"}), "end ROLLBACK");
  auto notices = a_->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  // The size was asserted first, so element 0 exists; get_if gives null for another kind of
  // message.
  auto* n = std::get_if<halvern::messages::response::NoticeResponse>(&notices[0].kind);
  ASSERT_NE(n, nullptr);
  std::string fields;
  // Joins the fields as "type=text;" in their order, so one search can check that the message
  // comes right after the code.
  for (const auto& [type, text] : n->fields) fields += std::string(1, type) + "=" + text + ";";
  EXPECT_NE(fields.find("S=WARNING;"), std::string::npos) << fields;
  EXPECT_NE(fields.find("C=25P01;M=there is no transaction in progress;"), std::string::npos);

  // Inside a block: the block ends, its writes wait for COMMIT PREPARED,
  // which a block of its own refuses and fails.
  ASSERT_EQ(run(a_, TC::Begin{}), "start BEGIN");
  write(a_, 1);
  EXPECT_EQ(run(a_, TC::PrepareTransaction{"g"}), "end PREPARE TRANSACTION");
  EXPECT_FALSE(a_->in_transaction.load());
  // Prepared writes are still invisible to others, though the session has already left the block.
  EXPECT_EQ(rows(), 0u);
  ASSERT_EQ(run(a_, TC::Begin{}), "start BEGIN");
  EXPECT_EQ(run(a_, TC::CommitPrepared{"g"}), "25001");
  EXPECT_TRUE(a_->txn_failed.load());
  // The refused COMMIT PREPARED failed the surrounding block, not the prepared transaction. Once
  // that block is rolled back, "g" can still be committed.
  EXPECT_EQ(run(a_, TC::Rollback{}), "end ROLLBACK");
  EXPECT_EQ(run(a_, TC::CommitPrepared{"g"}), "end COMMIT PREPARED");
  EXPECT_EQ(rows(), 1u);
  // COMMIT PREPARED used the name up, so "g" no longer exists to be rolled back.
  EXPECT_EQ(run(a_, TC::RollbackPrepared{"g"}), "42704");
}

TEST_F(TransactionTest, OnlyThePreparingRoleFinishesInItsDatabase) {
  a_->set_session_user("alice");
  ASSERT_EQ(run(a_, TC::Begin{}), "start BEGIN");
  write(a_, 1);
  ASSERT_EQ(run(a_, TC::PrepareTransaction{"p"}), "end PREPARE TRANSACTION");
  b_->set_session_user("bob");
  // Same database, other role. The refusal leaves "p" in place for the tries that follow.
  auto refused = b_->transaction_control(TC::CommitPrepared{"p"});
  EXPECT_EQ(info_of(refused).code, "42501");
  EXPECT_EQ(info_of(refused).hint, "Must be superuser or the user that prepared the transaction.");
  // A third session on the same store, with the right role but another database, which shows that
  // the role alone is not enough.
  auto elsewhere = PgHandler::create(store_, databases_);
  elsewhere->set_current_database("elsewhere");
  elsewhere->set_session_user("alice");
  EXPECT_EQ(run(elsewhere, TC::RollbackPrepared{"p"}), "0A000");
  EXPECT_EQ(rows(), 0u);
  // Neither refusal harmed the prepared transaction: its owner can still finish it, and only now
  // does the row appear.
  EXPECT_EQ(run(a_, TC::CommitPrepared{"p"}), "end COMMIT PREPARED");
  EXPECT_EQ(rows(), 1u);
}

TEST_F(TransactionTest, RefusalsAndFlags) {
  // Outside a block the check passes; inside one it fails and puts the given command name in the
  // message.
  EXPECT_TRUE(a_->refuse_in_transaction_block("CREATE DATABASE"));
  ASSERT_EQ(run(a_, TC::Begin{}), "start BEGIN");
  auto refused = a_->refuse_in_transaction_block("DROP DATABASE");
  EXPECT_EQ(info_of(refused).code, "25001");
  EXPECT_EQ(info_of(refused).message, "DROP DATABASE cannot run inside a transaction block");
  // These marks are set by hand, so the test does not depend on the statements that would set
  // them.
  a_->touched_temp = true;
  a_->created_hold_cursor = true;
  a_->deferred_fks.value.emplace_back("t", "fk");
  ASSERT_EQ(run(a_, TC::Commit{}), "end COMMIT");
  // Every end forgets what the transaction did.
  EXPECT_FALSE(a_->touched_temp.load());
  EXPECT_FALSE(a_->created_hold_cursor.load());
  EXPECT_TRUE(a_->deferred_fks.value.empty());
  auto failed = PgHandler::in_failed_transaction();
  EXPECT_EQ(info_of(failed).code, "25P02");
  EXPECT_EQ(info_of(failed).message,
            "current transaction is aborted, commands ignored until end of transaction block");
}

TEST_F(TransactionTest, EndsCloseCursors) {
  // Puts a bare cursor straight into the session's table; only its name and its holdable flag
  // matter here.
  auto declare = [&](std::string name, bool hold) {
    CursorState c;
    c.holdable = hold;
    a_->cursors.value.emplace(std::move(name), std::move(c));
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& [name, _] : a_->cursors.value) out.push_back(name);
    return out;
  };
  ASSERT_EQ(run(a_, TC::Begin{}), "start BEGIN");
  declare("held", true);
  declare("plain", false);
  ASSERT_EQ(run(a_, TC::Commit{}), "end COMMIT");
  // COMMIT keeps the holdable cursor and closes the other.
  EXPECT_EQ(names(), std::vector<std::string>{"held"});
  // A ROLLBACK closes every cursor, even with no transaction open.
  ASSERT_EQ(run(a_, TC::Rollback{}), "end ROLLBACK");
  EXPECT_TRUE(names().empty());
}

TEST_F(TransactionTest, ClockIsTheTransactionStart) {
  // Without a transaction there is no start time, so the clock is empty.
  EXPECT_FALSE(a_->transaction_clock());
  ASSERT_EQ(run(a_, TC::Begin{}), "start BEGIN");
  auto first = a_->transaction_clock();
  ASSERT_TRUE(first);
  ASSERT_EQ(run(a_, TC::Begin{}), "start BEGIN");
  // A BEGIN inside the block must not move the clock, as the transaction is still the one that
  // started first.
  EXPECT_EQ(a_->transaction_clock(), first);
  ASSERT_EQ(run(a_, TC::Commit{}), "end COMMIT");
  EXPECT_FALSE(a_->transaction_clock());
  ASSERT_TRUE(a_->open_extended_group());
  // A group counts as a transaction for the clock too, even though in_transaction stays false.
  EXPECT_TRUE(a_->transaction_clock());
  ASSERT_TRUE(a_->close_extended_group(false));
  EXPECT_FALSE(a_->transaction_clock());
}

TEST_F(TransactionTest, ImplicitTransactions) {
  ASSERT_TRUE(a_->begin_implicit());
  EXPECT_TRUE(a_->in_transaction.load());
  write(a_, 1);
  // rollback_implicit has to clear this flag too, or the session would stay failed with no block
  // to end; expect_idle checks it.
  a_->txn_failed = true;
  ASSERT_TRUE(a_->rollback_implicit());
  expect_idle(a_);
  EXPECT_EQ(rows(), 0u);

  ASSERT_TRUE(a_->begin_implicit());
  write(a_, 2);
  ASSERT_TRUE(a_->commit_implicit());
  expect_idle(a_);
  EXPECT_EQ(rows(), 1u);

  // COMMIT inside the string ends it; committing the empty slot is fine.
  ASSERT_TRUE(a_->begin_implicit());
  write(a_, 3);
  ASSERT_EQ(run(a_, TC::Commit{}), "end COMMIT");
  ASSERT_TRUE(a_->commit_implicit());
  // Rows 2 and 3: the explicit COMMIT saved row 3, and the commit_implicit after it neither failed
  // nor changed anything.
  EXPECT_EQ(rows(), 2u);
}

TEST_F(TransactionTest, ExtendedGroups) {
  // Sync commits the group; a failure in it rolls every Execute back.
  ASSERT_TRUE(a_->open_extended_group());
  EXPECT_TRUE(a_->extended_group.load());
  // A group holds a store transaction but is not a block, so the two flags must be kept apart.
  EXPECT_FALSE(a_->in_transaction.load());
  write(a_, 1);
  ASSERT_TRUE(a_->open_extended_group());  // a later Execute joins
  write(a_, 2);
  ASSERT_TRUE(a_->close_extended_group(false));
  expect_idle(a_);
  EXPECT_EQ(rows(), 2u);

  // Two ways to fail a group: mark_failed before a close that reports no failure, or a close that
  // reports the failure itself. Either must roll back, so _id 10 can be inserted in both rounds
  // and the count stays 2.
  for (bool marked : {true, false}) {
    ASSERT_TRUE(a_->open_extended_group());
    write(a_, 10);
    if (marked) a_->mark_failed();
    ASSERT_TRUE(a_->close_extended_group(!marked));
    expect_idle(a_);
    EXPECT_EQ(rows(), 2u);
  }
  // Closing without a group does nothing.
  EXPECT_TRUE(a_->close_extended_group(true));

  // BEGIN takes the group's transaction over: Sync leaves the block open.
  ASSERT_TRUE(a_->open_extended_group());
  // Written in the group, before BEGIN. The ROLLBACK below removes it, which shows that BEGIN kept
  // the same transaction and did not commit the group first.
  write(a_, 3);
  ASSERT_EQ(run(a_, TC::Begin{}), "start BEGIN");
  EXPECT_FALSE(a_->extended_group.load());
  ASSERT_TRUE(a_->close_extended_group(false));
  EXPECT_TRUE(a_->in_transaction.load());
  // With a block open this succeeds but leaves extended_group false, so a later close cannot end
  // the user's block.
  ASSERT_TRUE(a_->open_extended_group());  // joins the block, opens nothing
  EXPECT_FALSE(a_->extended_group.load());
  ASSERT_EQ(run(a_, TC::Rollback{}), "end ROLLBACK");
  EXPECT_EQ(rows(), 2u);
}

TEST_F(TransactionTest, StatementTransactionKinds) {
  using St = morvalen_pgplan::Statement;
  // Insert and Notify both take effect at commit and so need a transaction. Plain reads, CREATE
  // and DROP DATABASE and transaction control get none; for BEGIN it would put a transaction
  // around the statement that opens one.
  EXPECT_TRUE(PgHandler::needs_statement_transaction(St(St::Insert{})));
  EXPECT_TRUE(PgHandler::needs_statement_transaction(St(St::Notify{})));
  EXPECT_FALSE(PgHandler::needs_statement_transaction(St(St::Select{})));
  EXPECT_FALSE(PgHandler::needs_statement_transaction(St(St::ConstSelect{})));
  EXPECT_FALSE(PgHandler::needs_statement_transaction(St(St::CreateDatabase{})));
  EXPECT_FALSE(PgHandler::needs_statement_transaction(St(St::DropDatabase{})));
  EXPECT_FALSE(PgHandler::needs_statement_transaction(St(TC::Begin{})));
}

}  // namespace
}  // namespace morvalen_pgserver
