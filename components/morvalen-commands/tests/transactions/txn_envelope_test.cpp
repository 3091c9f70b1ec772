// Multi-document transactions, retryable writes and the session commands,
// driven through the dispatch entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../fake_txn_storage.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/bulkwrite.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/sessions.h"
#include "morvalen_commands/transactions.h"
#include "morvalen_commands/util.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using transactions::TransactionRegistry;

// Tests compare errorLabels with this whole one-element array, so a reply carrying the label
// twice, or a second label beside it, fails the comparison.
const BsonArray kTransient{BsonValue("TransientTransactionError")};

// Counts entries into test_insert, which lets a test tell a replayed reply from a write that
// really ran again. It is atomic because one test runs the handler on two threads.
std::atomic<int> g_insert_runs{0};
// How long test_insert sleeps before it touches the store. Zero means no wait; the concurrency
// test raises it so that two attempts overlap.
std::atomic<int> g_insert_delay_ms{0};

// A small ordered insert: stops at the first document whose _id is taken
// and reports it as a write error, like the real command.
HandlerResult test_insert(const BsonDocument& body, CommandContext& ctx) {
  // Counted before anything can fail, so an attempt that ends in an error or a write error still
  // counts as a run.
  ++g_insert_runs;
  if (int ms = g_insert_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // The store comes from the context rather than from the fixture, so inside a transaction the
  // writes stay out of stored() until the commit.
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  const std::string coll = body.at(0).second.as_string();
  int32_t n = 0;
  BsonArray write_errors;
  int32_t index = 0;
  for (const auto& d : body.get("documents")->as_array()) {
    const BsonDocument& doc = d.as_document();
    if (const BsonValue* id = doc.get("_id")) {
      // Looks through the same handle that the inserts use, so an _id inserted earlier in the same
      // open transaction is found too. WriteErrorsAbortTheTransaction depends on that.
      if (*(*store)->count_matching(ctx.db, coll, BsonDocument{{"_id", *id}}) > 0) {
        write_errors.emplace_back(BsonDocument{
            {"index", index}, {"code", int32_t{11000}}, {"errmsg", "E11000 duplicate key"}});
        // Documents already inserted by this call are not taken back. With _id 2 stored and a
        // batch of 1, 2, 3, the reply has n 1 and a write error at index 1, and _id 3 is not
        // tried.
        break;
      }
    }
    // One document per call, so each duplicate check also sees the documents that came earlier in
    // this batch.
    auto done = (*store)->insert(ctx.db, coll, {morvalen_core::encode_document(doc)}, true);
    if (!done) return std::unexpected(util::command_error_during(done.error(), "insert"));
    ++n;
    ++index;
  }
  BsonDocument reply{{"n", n}};
  // The field is left out when there are no errors, and ok below stays 1.0 either way. A caller
  // has to look for writeErrors to learn that a batch failed.
  if (!write_errors.empty()) reply.append("writeErrors", std::move(write_errors));
  reply.append("ok", 1.0);
  return reply;
}

// Cannot fail, so when a command mapped to it answers with an error, that error was raised by
// dispatch before or around the handler.
HandlerResult test_ok(const BsonDocument&, CommandContext&) { return BsonDocument{{"ok", 1.0}}; }

// A handler failure that already carries the transient label.
HandlerResult test_conflict(const BsonDocument&, CommandContext&) {
  return std::unexpected(CommandError(112, "WriteConflict", "conflict")
                             .with_extra(BsonDocument{{"errorLabels", kTransient}}));
}

// The commands that dispatch can reach in these tests. The small handlers above stand beside the
// real transaction, session and bulk write handlers, so the envelope logic is exercised without
// the real insert, find or update.
const CommandEntry kTable[] = {
    {"insert", test_insert},
    {"find", test_ok},
    {"count", test_ok},
    {"aggregate", test_ok},
    {"update", test_conflict},
    {"commitTransaction", commit_transaction},
    {"abortTransaction", abort_transaction},
    {"startSession", diagnostics::start_session},
    {"endSessions", end_sessions},
    {"killSessions", kill_sessions},
    {"killAllSessions", kill_all_sessions},
    {"bulkWrite", bulkwrite::bulk_write},
};

// Builds a session id document. The id may have any length here, so tests use short readable names
// in place of 16-byte values.
BsonDocument lsid(std::string_view id) {
  return BsonDocument{{"id", BsonBinary{4, std::string(id)}}};
}

// Holds one fake store and one transaction registry for each test. Every context made here points
// at both, so several contexts act like several connections to one server.
class TxnEnvelopeTest : public ::testing::Test {
 protected:
  // The counters are globals that outlive a fixture, so each test resets them. ctx_ is filled in
  // the body because context() reads store_ and registry_, which are initialised by then.
  TxnEnvelopeTest() {
    g_insert_runs = 0;
    g_insert_delay_ms = 0;
    ctx_ = context();
  }

  // With no argument the context has no authentication state at all, which is different from a
  // ConnectionAuth without principals. The session key tests below show that both give the same
  // session owner.
  CommandContext context(std::shared_ptr<auth::ConnectionAuth> auth = nullptr) {
    CommandContext ctx;
    ctx.db = "db";
    ctx.storage = store_;
    ctx.transactions = registry_;
    ctx.auth = std::move(auth);
    return ctx;
  }

  // A connection on which one user of the admin database has authenticated, marked with the user
  // records generation current at this moment.
  static std::shared_ptr<auth::ConnectionAuth> user(std::string name) {
    auto a = std::make_shared<auth::ConnectionAuth>();
    a->principals.emplace_back("admin", std::move(name));
    a->roles_generation = auth::user_records_generation();
    return a;
  }

  // The context is passed by reference, so a test can change its fields between calls and whatever
  // a handler stores in it is kept for the next command.
  BsonDocument run(BsonDocument body, CommandContext& ctx) {
    return dispatch_using(kTable, body, ctx);
  }
  BsonDocument run(BsonDocument body) { return run(std::move(body), ctx_); }

  // One statement of transaction `n` on session `id`.
  static BsonDocument stmt(BsonDocument body, std::string_view id, int64_t n, bool start = false) {
    body.append("lsid", lsid(id));
    body.append("txnNumber", n);
    // The field is left out, not set to false, for later statements, as only the statement that
    // opens a transaction carries it.
    if (start) body.append("startTransaction", true);
    // This field is what separates a transaction statement from a retryable write, which has the
    // same lsid and txnNumber.
    body.append("autocommit", false);
    return body;
  }
  static BsonDocument insert(BsonArray docs) {
    return BsonDocument{{"insert", "c"}, {"documents", std::move(docs)}};
  }
  static BsonDocument finish(std::string_view command, std::string_view id, int64_t n) {
    return stmt(BsonDocument{{std::string(command), 1}}, id, n);
  }
  // A retryable write: session fields without autocommit.
  static BsonDocument retryable(BsonDocument body, std::string_view id, int64_t n) {
    body.append("lsid", lsid(id));
    body.append("txnNumber", n);
    return body;
  }

  // Zero means the reply has no top level code. A reply with writeErrors also gives zero, so a
  // test that cares about those has to check the field itself.
  static int32_t code_of(const BsonDocument& reply) {
    const BsonValue* code = reply.get("code");
    return code ? code->as_int32() : 0;
  }
  // Counts what is visible outside any transaction in db.c, the collection that insert() below
  // addresses when the context's database is "db".
  size_t stored() { return store_->docs("db", "c").size(); }

  std::shared_ptr<testing::FakeTxnStorage> store_ = std::make_shared<testing::FakeTxnStorage>();
  // Has to stay declared after store_, because members are initialised in declaration order and
  // this initializer reads store_.
  std::shared_ptr<TransactionRegistry> registry_ = TransactionRegistry::over_storage(store_);
  CommandContext ctx_;
};

const BsonDocument kOk{{"ok", 1.0}};

TEST_F(TxnEnvelopeTest, CommitAndAbort) {
  EXPECT_EQ(run(stmt(insert({BsonDocument{{"_id", 1}}}), "s", 1, true)),
            (BsonDocument{{"n", 1}, {"ok", 1.0}}));
  // No startTransaction here: the statement joins the open transaction by session and number
  // alone.
  EXPECT_EQ(*run(stmt(insert({BsonDocument{{"_id", 2}}}), "s", 1)).get("ok"), BsonValue(1.0));
  EXPECT_EQ(stored(), 0u);  // invisible until the commit
  EXPECT_EQ(run(finish("commitTransaction", "s", 1)), kOk);
  EXPECT_EQ(stored(), 2u);
  // Both statements ran in a single storage transaction; a second begin would mean that the later
  // one was not joined to the first.
  EXPECT_EQ(store_->begins, 1);
  EXPECT_EQ(run(finish("commitTransaction", "s", 1)), kOk);  // a repeated commit
  // The outcome is remembered after the commit, so a late abort is told that the transaction
  // committed rather than that it does not exist.
  EXPECT_EQ(run(finish("abortTransaction", "s", 1)), transactions::transaction_committed(1));

  // A higher number opens a new transaction on the same session, although number 1 has already
  // finished there.
  ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"_id", 3}}}), "s", 2, true))), 0);
  EXPECT_EQ(run(finish("abortTransaction", "s", 2)), kOk);
  EXPECT_EQ(stored(), 2u);
  EXPECT_EQ(store_->rollbacks, 1);
  // Without startTransaction an aborted number cannot be picked up again, so _id 4 is not written.
  EXPECT_EQ(run(stmt(insert({BsonDocument{{"_id", 4}}}), "s", 2)),
            transactions::no_such_transaction_reply(2, true));
  EXPECT_EQ(run(finish("commitTransaction", "s", 2)),
            transactions::no_such_transaction_reply(2, true));

  // Without session fields both commands answer ok and do nothing.
  EXPECT_EQ(run(BsonDocument{{"commitTransaction", 1}}), kOk);
  // An lsid alone is not enough to name a transaction; without a txnNumber the abort has nothing
  // to act on.
  EXPECT_EQ(run(BsonDocument{{"abortTransaction", 1}, {"lsid", lsid("s")}}), kOk);
}

TEST_F(TxnEnvelopeTest, RefusedCommandsAbortTheTransaction) {
  struct Case {
    BsonDocument body;
    std::string errmsg;
  };
  // The messages are compared in full. $out is the second stage of its pipeline, so looking at the
  // first stage only would let it through.
  const Case cases[] = {
      {BsonDocument{{"count", "c"}}, "Cannot run 'count' in a multi-document transaction."},
      {BsonDocument{{"aggregate", "c"},
                    {"pipeline", BsonArray{BsonValue(BsonDocument{{"$match", BsonDocument{}}}),
                                           BsonValue(BsonDocument{{"$out", "d"}})}}},
       "Operation not permitted in transaction :: caused by :: Aggregation stage $out cannot run "
       "within a multi-document transaction."},
  };
  int64_t n = 1;
  for (const Case& c : cases) {
    // Each case opens its own transaction under a new number, because the refusal ends the one
    // used before it.
    ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"x", 1}}}), "s", n, true))), 0);
    // test_ok would answer ok for both commands, so this error shows that the refusal is decided
    // outside the handler.
    EXPECT_EQ(run(stmt(c.body, "s", n)),
              CommandError(263, "OperationNotSupportedInTransaction", c.errmsg).into_reply());
    // The commit finds no transaction, which shows that the refused command aborted it instead of
    // just failing on its own.
    EXPECT_EQ(run(finish("commitTransaction", "s", n)),
              transactions::no_such_transaction_reply(n, true));
    ++n;
  }
  EXPECT_EQ(stored(), 0u);
  // An allowed aggregate passes.
  ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"x", 1}}}), "s", n, true))), 0);
  // The same command name as the refused case, so the decision rests on the stages and not on
  // aggregate itself.
  EXPECT_EQ(run(stmt(BsonDocument{{"aggregate", "c"}, {"pipeline", BsonArray{}}}, "s", n)), kOk);
}

TEST_F(TxnEnvelopeTest, EnvelopeOptions) {
  // A readConcern may come with the first statement only; writeConcern never.
  BsonDocument first = stmt(insert({BsonDocument{{"x", 1}}}), "s", 1, true);
  first.append("readConcern", BsonDocument{{"level", "snapshot"}});
  ASSERT_EQ(code_of(run(first)), 0);
  BsonDocument later = stmt(insert({BsonDocument{{"x", 2}}}), "s", 1);
  later.append("readConcern", BsonDocument{{"level", "local"}});
  EXPECT_EQ(run(later), CommandError(72, "InvalidOptions",
                                     "Cannot set read concern after starting a transaction")
                            .into_reply());
  BsonDocument with_wc = stmt(insert({BsonDocument{{"x", 3}}}), "s", 1);
  with_wc.append("writeConcern", BsonDocument{{"w", 1}});
  EXPECT_EQ(code_of(run(with_wc)), 72);
  // Neither refusal touched the transaction.
  EXPECT_EQ(run(finish("commitTransaction", "s", 1)), kOk);
  EXPECT_EQ(stored(), 1u);

  // A double 1.0 does not start a transaction.
  BsonDocument as_double = stmt(insert({BsonDocument{{"x", 1}}}), "fresh", 1);
  as_double.append("startTransaction", 1.0);
  EXPECT_EQ(run(as_double), transactions::no_such_transaction_reply(1, true));
}

TEST_F(TxnEnvelopeTest, FailedStatementsKeepTheirCodes) {
  struct Case {
    storage::StorageError error;
    int32_t code;
    bool transient;
  };
  // A write conflict and the too-large error 313 are expected to carry the transient label, while
  // an internal engine error is not, as running the transaction again is not suggested for it.
  const Case cases[] = {
      {storage::StorageError::write_conflict(), 112, true},
      {storage::StorageError::write_error(313, "transaction is too large"), 313, true},
      {storage::StorageError::internal("engine broke"), 1, false},
  };
  int64_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Set before each attempt. The insert after the loop succeeds although nothing is cleared
    // here, so a failure set this way does not last beyond its case.
    store_->run_failure = c.error;
    BsonDocument reply = run(stmt(insert({BsonDocument{{"x", 1}}}), "s", n, true));
    EXPECT_EQ(code_of(reply), c.code);
    EXPECT_EQ(reply.contains("errorLabels"), c.transient);
    if (c.transient) {
      EXPECT_EQ(*reply.get("errorLabels"), BsonValue(kTransient));
    }
    // The transaction is gone in all three cases: the label only tells the client about retrying,
    // and its absence does not keep the transaction open.
    EXPECT_EQ(run(finish("commitTransaction", "s", n)),
              transactions::no_such_transaction_reply(n, true));
    ++n;
  }
  // A handler's own label is not repeated.
  ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"x", 1}}}), "s", n, true))), 0);
  // test_conflict attaches the label itself. Comparing with the one-element array shows that
  // dispatch did not add a second copy.
  BsonDocument conflict = run(stmt(BsonDocument{{"update", "c"}}, "s", n));
  EXPECT_EQ(*conflict.get("errorLabels"), BsonValue(kTransient));
  EXPECT_EQ(stored(), 0u);
}

TEST_F(TxnEnvelopeTest, FailedCommitIsNeverOk) {
  ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"x", 1}}}), "s", 1, true))), 0);
  // The insert has succeeded by now, so the failure can only show up in the commit.
  store_->commit_failure = storage::StorageError::write_conflict();
  BsonDocument reply = run(finish("commitTransaction", "s", 1));
  EXPECT_EQ(code_of(reply), 112);
  EXPECT_EQ(reply.get("codeName")->as_string(), "WriteConflict");
  EXPECT_EQ(*reply.get("errorLabels"), BsonValue(kTransient));
  // A repeated commit answers ok only after one that succeeded. After a failed commit it must
  // report a missing transaction, or the client would believe that its write was saved.
  EXPECT_EQ(run(finish("commitTransaction", "s", 1)),
            transactions::no_such_transaction_reply(1, true));
  EXPECT_EQ(stored(), 0u);
}

TEST_F(TxnEnvelopeTest, WriteErrorsAbortTheTransaction) {
  ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"_id", 1}}}), "s", 1, true))), 0);
  // Collides with the insert just above, which is still uncommitted, so this checks a duplicate
  // within one transaction.
  BsonDocument dup = run(stmt(insert({BsonDocument{{"_id", 1}}}), "s", 1));
  EXPECT_EQ(*dup.get("ok"), BsonValue(1.0));  // returned unchanged
  EXPECT_TRUE(dup.contains("writeErrors"));
  EXPECT_FALSE(dup.contains("errorLabels"));
  // The statement answered ok 1.0, yet the transaction was aborted. Dispatch therefore has to
  // inspect writeErrors and not just the ok field or a handler error.
  EXPECT_EQ(run(stmt(insert({BsonDocument{{"_id", 2}}}), "s", 1)),
            transactions::no_such_transaction_reply(1, true));
}

TEST_F(TxnEnvelopeTest, RetriedInsertAppliesOnce) {
  // The identical document is sent each time, since a replay needs the same session, number and
  // write.
  const BsonDocument body = retryable(insert({BsonDocument{{"x", 1}}}), "s", 1);
  const BsonDocument first = run(body);
  EXPECT_EQ(first, (BsonDocument{{"n", 1}, {"ok", 1.0}}));
  EXPECT_EQ(run(body), first);
  // Fields that do not change what is written still replay.
  for (const char* field : {"writeConcern", "comment", "$readPreference", "apiVersion"}) {
    BsonDocument variant = body;
    variant.append(field,
                   field == std::string("apiVersion") ? BsonValue("1") : BsonValue(BsonDocument{}));
    EXPECT_EQ(run(variant), first) << field;
  }
  EXPECT_EQ(stored(), 1u);
  // Six calls so far, namely the first, its repeat and four variants, but only the first entered
  // the handler.
  EXPECT_EQ(g_insert_runs, 1);

  // Another session, or another write under the same number, runs.
  run(retryable(insert({BsonDocument{{"x", 1}}}), "t", 1));
  EXPECT_EQ(stored(), 2u);
  // Number 1 on session "s" is already recorded, but the documents differ, so the old reply must
  // not be returned. Two new documents bring the total from 2 to 4.
  EXPECT_EQ(run(retryable(insert({BsonDocument{{"x", 1}}, BsonDocument{{"x", 2}}}), "s", 1)),
            (BsonDocument{{"n", 2}, {"ok", 1.0}}));
  EXPECT_EQ(stored(), 4u);
  // Without an lsid there is nothing to replay.
  BsonDocument plain = insert({BsonDocument{{"x", 9}}});
  plain.append("txnNumber", int64_t{1});
  run(plain);
  run(plain);
  // Both plain inserts ran, 4 + 2 = 6: a txnNumber without a session does not protect against a
  // repeat.
  EXPECT_EQ(stored(), 6u);
}

TEST_F(TxnEnvelopeTest, PartlyFailedBatchIsReplayedNotReapplied) {
  // Seeds the conflict without session fields, so this insert is not recorded as a retryable
  // write.
  run(insert({BsonDocument{{"_id", 2}}}));
  const BsonDocument body = retryable(
      insert({BsonDocument{{"_id", 1}}, BsonDocument{{"_id", 2}}, BsonDocument{{"_id", 3}}}), "s",
      7);
  // _id 1 goes in, _id 2 is taken and _id 3 is not reached, so n is 1 and the store holds 1 and 2.
  const BsonDocument first = run(body);
  EXPECT_EQ(*first.get("n"), BsonValue(1));
  ASSERT_TRUE(first.contains("writeErrors"));
  // The client fixes the conflict and retries: the retry must not insert
  // _id 1 a second time, and answers what the first attempt did.
  ASSERT_TRUE(store_->delete_matching("db", "c", BsonDocument{{"_id", 2}}, 0));
  // Equal replies are the real proof of a replay here. A second run would stop at _id 1 and answer
  // n 0 with the error at index 0, while the stored count would still be 1.
  EXPECT_EQ(run(body), first);
  EXPECT_EQ(stored(), 1u);
}

TEST_F(TxnEnvelopeTest, RetriedBulkWriteAnswersFromItsRecord) {
  // context() sets no cursor registry, and this bulk write needs one to hold the results that do
  // not fit the first batch.
  ctx_.cursors = std::make_shared<cursors::CursorRegistry>();
  // The command runs on admin while nsInfo names db.c, so stored() still counts what it writes.
  ctx_.db = "admin";
  auto bulk = [&](int64_t n, int32_t batch) {
    BsonArray ops;
    for (int32_t id : {1, 2, 3}) {
      ops.emplace_back(BsonDocument{{"insert", 0}, {"document", BsonDocument{{"_id", id}}}});
    }
    return run(retryable(BsonDocument{{"bulkWrite", 1},
                                      {"ops", std::move(ops)},
                                      {"nsInfo", BsonArray{BsonDocument{{"ns", "db.c"}}}},
                                      {"cursor", BsonDocument{{"batchSize", batch}}}},
                         "s", n));
  };
  // Drops the cursor before comparing, because its id is expected to differ between the first
  // reply and the retry.
  auto totals = [](BsonDocument reply) {
    reply.remove("cursor");
    return reply;
  };
  auto first_batch = [](const BsonDocument& reply) {
    return reply.get("cursor")->as_document().get("firstBatch")->as_array();
  };
  // Three results with a batch size of 2 leave one over, so the reply has to keep a cursor open.
  const BsonDocument first = bulk(1, 2);
  ASSERT_EQ(*first.get("nInserted"), BsonValue(3)) << morvalen_core::debug_string(first);
  // The retry inserts nothing and answers the same results, through a
  // cursor of its own for those beyond the first batch.
  const BsonDocument again = bulk(1, 2);
  EXPECT_EQ(totals(again), totals(first));
  EXPECT_EQ(first_batch(again), first_batch(first));
  // A cursor id of zero would mean that nothing is left to fetch, and the client would miss the
  // third result.
  EXPECT_NE(*again.get("cursor")->as_document().get("id"), BsonValue(int64_t{0}));
  EXPECT_NE(*again.get("cursor")->as_document().get("id"),
            *first.get("cursor")->as_document().get("id"));
  EXPECT_EQ(stored(), 3u);
  // The same number with another body is another write: it runs.
  bulk(1, 5);
  EXPECT_EQ(stored(), 6u);
}

TEST_F(TxnEnvelopeTest, ConcurrentFirstAttemptsApplyOnce) {
  // Keeps the first attempt inside the handler long enough for the second to arrive before any
  // reply is recorded. The second then has to wait for the first rather than find a finished
  // record.
  g_insert_delay_ms = 20;
  const BsonDocument body = retryable(insert({BsonDocument{{"x", 1}}}), "s", 3);
  BsonDocument replies[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      // Each thread has its own context, as separate connections would, while the registry that
      // must make them take turns is shared.
      CommandContext ctx = context();
      replies[i] = run(body, ctx);
    });
  }
  // Both threads must be done before the replies are read; until then each thread writes only its
  // own element of the array.
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_insert_runs, 1);
  EXPECT_EQ(stored(), 1u);
  EXPECT_EQ(replies[0], replies[1]);
}

TEST_F(TxnEnvelopeTest, SessionsBelongToTheirUser) {
  CommandContext alice = context(user("alice"));
  CommandContext bob = context(user("bob"));
  ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"x", 1}}}), "s", 1, true), alice)), 0);
  // Bob cannot continue, commit, abort, end or kill Alice's transaction.
  EXPECT_EQ(run(stmt(insert({BsonDocument{{"x", 2}}}), "s", 1), bob),
            transactions::no_such_transaction_reply(1, true));
  // Bob uses the same session id and number, but a session is looked up by owner as well, so he is
  // told that no such transaction exists.
  EXPECT_EQ(code_of(run(finish("commitTransaction", "s", 1), bob)), 251);
  EXPECT_EQ(code_of(run(finish("abortTransaction", "s", 1), bob)), 251);
  const BsonArray ids{BsonValue(lsid("s"))};
  // Ending or killing a session that is not the caller's answers ok without effect, and the commit
  // by Alice below shows that hers survived.
  EXPECT_EQ(run(BsonDocument{{"endSessions", ids}}, bob), kOk);
  EXPECT_EQ(run(BsonDocument{{"killSessions", ids}}, bob), kOk);
  // Nor replay Alice's retryable write.
  const BsonDocument write = retryable(insert({BsonDocument{{"y", 1}}}), "r", 1);
  run(write, alice);
  run(write, bob);
  // Three runs: Alice's transaction insert, her retryable write and Bob's copy of it. Bob's
  // attempt to continue her transaction was refused before the handler.
  EXPECT_EQ(g_insert_runs, 3);
  EXPECT_EQ(run(finish("commitTransaction", "s", 1), alice), kOk);
  // Alice's committed document plus one from each of the two retryable writes.
  EXPECT_EQ(stored(), 3u);
}

TEST_F(TxnEnvelopeTest, EndAndKillSessions) {
  ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"x", 1}}}), "a", 1, true))), 0);
  ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"x", 1}}}), "b", 1, true))), 0);
  // The number and the document without an id are skipped; they neither fail the command nor stop
  // "a" from being ended.
  EXPECT_EQ(run(BsonDocument{{"endSessions", BsonArray{BsonValue(lsid("a")), BsonValue(5),
                                                       BsonValue(BsonDocument{})}}}),
            kOk);
  EXPECT_EQ(run(stmt(insert({BsonDocument{{"x", 2}}}), "a", 1)),
            transactions::no_such_transaction_reply(1, true));
  // A later transaction on the ended session still starts.
  EXPECT_EQ(code_of(run(stmt(insert({BsonDocument{{"x", 3}}}), "a", 2, true))), 0);
  // An empty list stands for every session, so this reaches the open transactions of both "a" and
  // "b".
  EXPECT_EQ(run(BsonDocument{{"killAllSessions", BsonArray{}}}), kOk);
  for (const char* id : {"a", "b"}) {
    // Each session is asked about its latest transaction, number 2 on "a" and number 1 on "b".
    EXPECT_EQ(code_of(run(finish("commitTransaction", id, id == std::string("a") ? 2 : 1))), 251)
        << id;
  }
  // Transaction 1 on "a" was rolled back by endSessions, and transaction 2 on "a" and 1 on "b" by
  // killAllSessions.
  EXPECT_EQ(store_->rollbacks, 3);
}

TEST_F(TxnEnvelopeTest, SessionCommandsUnderAccessControl) {
  CommandContext alice = context(user("alice"));
  CommandContext bob = context(user("bob"));
  ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"x", 1}}}), "s", 1, true), alice)), 0);
  ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"x", 1}}}), "s", 1, true), bob)), 0);

  // A third transaction with the same session id and number, this time without a user. All three
  // are open at once because their owners differ.
  ASSERT_EQ(code_of(run(stmt(insert({BsonDocument{{"x", 1}}}), "s", 1, true))), 0);

  // endSessions runs before authentication, and then ends nothing, not
  // even the sessions used without authentication.
  CommandContext anonymous = context(std::make_shared<auth::ConnectionAuth>());
  anonymous.require_auth = true;
  const size_t sessions = registry_->session_count();
  // Carries the session fields of a retryable write on a new session, which would leave an entry
  // in the registry if dispatch recorded this command like any other.
  EXPECT_EQ(run(retryable(BsonDocument{{"endSessions", BsonArray{BsonValue(lsid("s"))}}}, "new", 5),
                anonymous),
            kOk);
  EXPECT_EQ(run(finish("commitTransaction", "s", 1)), kOk);
  // Nothing was kept for the unauthenticated connection's session either.
  EXPECT_EQ(registry_->session_count(), sessions);

  // Without the privilege to kill any session, killAllSessions kills only
  // the caller's own.
  alice.require_auth = true;
  // Calls the handler directly instead of going through dispatch, so limiting the kill to the
  // caller's own sessions is the handler's decision.
  EXPECT_EQ(*kill_all_sessions(BsonDocument{{"killAllSessions", BsonArray{}}}, alice), kOk);
  alice.require_auth = false;
  EXPECT_EQ(code_of(run(finish("commitTransaction", "s", 1), alice)), 251);
  EXPECT_EQ(run(finish("commitTransaction", "s", 1), bob), kOk);
  // The unauthenticated commit and Bob's are stored; Alice's insert was lost with her killed
  // session.
  EXPECT_EQ(stored(), 2u);
}

TEST_F(TxnEnvelopeTest, StartSession) {
  const BsonDocument a = run(BsonDocument{{"startSession", 1}});
  const BsonDocument b = run(BsonDocument{{"startSession", 1}});
  for (const BsonDocument* reply : {&a, &b}) {
    // Exactly three fields, with id first, so an added field or a changed order fails the test.
    ASSERT_EQ(reply->size(), 3u);
    EXPECT_EQ(reply->at(0).first, "id");
    const BsonBinary& id = reply->get("id")->as_document().get("id")->as_binary();
    // Subtype 4 is the BSON subtype for a UUID, which is 16 bytes long.
    EXPECT_EQ(id.subtype, 4);
    EXPECT_EQ(id.bytes.size(), 16u);
    EXPECT_EQ(*reply->get("timeoutMinutes"), BsonValue(int32_t{30}));
    EXPECT_EQ(*reply->get("ok"), BsonValue(1.0));
  }
  EXPECT_NE(a.get("id")->as_document(), b.get("id")->as_document());
}

TEST(TxnFieldsTest, Reading) {
  // A 32-bit txnNumber is widened, and a negative one is passed on as it is, so this reader does
  // no range check. The id is accepted with binary subtype 0 as well as 4.
  TxnFields f = txn_envelope(
      BsonDocument{{"lsid", BsonDocument{{"id", BsonBinary{0, ""}}}}, {"txnNumber", int32_t{-3}}});
  EXPECT_EQ(f.session, std::string());
  EXPECT_EQ(f.txn_number, -3);
  // Wrong types are treated as absent rather than as errors: a text id gives no session, and a
  // double gives no number even when it is whole.
  f = txn_envelope(BsonDocument{{"lsid", BsonDocument{{"id", "text"}}}, {"txnNumber", 1.0}});
  EXPECT_FALSE(f.session);
  EXPECT_FALSE(f.txn_number);
  // The fingerprint ignores the envelope fields and sees the documents.
  const BsonDocument base{{"insert", "c"}, {"documents", BsonArray{BsonValue(BsonDocument{})}}};
  BsonDocument enveloped = base;
  enveloped.append("$db", "db");
  enveloped.append("lsid", BsonDocument{{"id", BsonBinary{4, "x"}}});
  enveloped.append("txnNumber", int64_t{1});
  EXPECT_EQ(retry_fingerprint(base), retry_fingerprint(enveloped));
  // One empty document and no document at all must give different fingerprints, or a different
  // write could be answered with a recorded reply.
  EXPECT_NE(retry_fingerprint(base),
            retry_fingerprint(BsonDocument{{"insert", "c"}, {"documents", BsonArray{}}}));
  // Documents sent as a raw sequence count like folded ones.
  const BsonDocument bare{{"insert", "c"}};
  const std::vector<std::string> one{morvalen_core::encode_document(BsonDocument{{"x", 1}})};
  const std::vector<std::string> two{one[0],
                                     morvalen_core::encode_document(BsonDocument{{"x", 2}})};
  EXPECT_EQ(retry_fingerprint(bare, one), retry_fingerprint(bare, one));
  EXPECT_NE(retry_fingerprint(bare, one), retry_fingerprint(bare, two));
  // The body is the same in both calls, so the raw documents must enter the fingerprint
  // themselves.
  EXPECT_NE(retry_fingerprint(bare, one), retry_fingerprint(bare));
}

// A session's key is its owners' prefix, then its id: the same for a
// connection without authentication state and one where no one has
// authenticated, another for each set of users whatever their order.
TEST(TxnFieldsTest, OwnedSessionKeys) {
  // The length is given because the second byte is zero, and a plain C string would end there. The
  // key must keep such bytes, as ids are binary.
  const std::string id("\x01\x00session-id-16b", 16);
  CommandContext bare;
  const std::string unowned = owned_session_key(id, bare);
  EXPECT_EQ(unowned, std::string(4, '\0') + id);
  EXPECT_EQ(unowned, session_owner_prefix(bare) + id);
  EXPECT_EQ(owned_session_key("", bare), std::string(4, '\0'));
  CommandContext with_auth;
  with_auth.auth = std::make_shared<auth::ConnectionAuth>();
  // An authentication object without principals counts as no owner, just like a missing one.
  EXPECT_EQ(owned_session_key(id, with_auth), unowned);
  with_auth.auth->principals = {{"admin", "ann"}, {"db", "bob"}};
  const std::string owned = owned_session_key(id, with_auth);
  EXPECT_NE(owned, unowned);
  EXPECT_EQ(owned, session_owner_prefix(with_auth) + id);
  // The same two users in reverse order. The key must not depend on the order in which a
  // connection authenticated them, or it would lose its own sessions.
  with_auth.auth->principals = {{"db", "bob"}, {"admin", "ann"}};
  EXPECT_EQ(owned_session_key(id, with_auth), owned);
}

}  // namespace
}  // namespace morvalen_commands
