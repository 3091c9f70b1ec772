// Transactions, retryable writes, fail points and the diagnostic commands
// through dispatch over the real store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_commands/transactions.h"
#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

using morvalen_core::BsonBinary;

const BsonArray kTransient{BsonValue("TransientTransactionError")};

// The helpers only assemble command documents. Nothing is executed until a test hands the result
// to run, so each test sets the order of its statements and picks the session and number itself.
class RealStoreTxnTest : public RealStoreTest {
 protected:
  // Subtype 4 is the BSON UUID subtype, though the tests pass short strings such as "s". Two
  // statements belong to the same session when they pass the same string.
  static BsonDocument lsid(std::string_view id) {
    return BsonDocument{{"id", BsonBinary{4, std::string(id)}}};
  }
  // One statement of transaction `n` on session `id`.
  static BsonDocument stmt(std::string_view body, std::string_view id, int64_t n,
                           bool start = false) {
    BsonDocument out = doc(body);
    out.append("lsid", lsid(id));
    out.append("txnNumber", n);
    // The flag is left out rather than sent as false, so only the opening statement of a
    // transaction carries it.
    if (start) out.append("startTransaction", true);
    // autocommit: false is what marks a statement as part of a transaction. retryable sends the
    // same lsid and txnNumber without it.
    out.append("autocommit", false);
    return out;
  }
  // The command name goes in first, because the first key of a command document names the command.
  static BsonDocument finish(std::string_view command, std::string_view id, int64_t n) {
    BsonDocument out{
        {std::string(command), 1}, {"lsid", lsid(id)}, {"txnNumber", n}, {"autocommit", false}};
    return out;
  }
  // Without autocommit the number identifies one write that may be sent again, not an open
  // transaction. Sending the same body twice is therefore a retry.
  static BsonDocument retryable(std::string_view body, std::string_view id, int64_t n) {
    BsonDocument out = doc(body);
    out.append("lsid", lsid(id));
    out.append("txnNumber", n);
    return out;
  }
  // Keys come back in document order, so comparing the vector checks the order of the fields and
  // that no extra one is present.
  static std::vector<std::string> keys(const BsonDocument& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d) out.push_back(k);
    return out;
  }
};

TEST_F(RealStoreTxnTest, ReadsInATransactionCommitAndAbort) {
  seed_range("c", 5);
  BsonDocument first = run(stmt("{find: 'c', filter: {v: 1}}", "s", 1, true));
  expect_ok(first);
  EXPECT_EQ(ids(batch(first)), int_ids({1}));
  // Five documents were seeded and {$gt: 2} must leave 3 and 4, so the seeded _ids run from 0 to
  // 4. The statement has no start flag and continues transaction 1.
  EXPECT_EQ(ids(batch(run(stmt("{find: 'c', filter: {_id: {$gt: 2}}}", "s", 1)))), int_ids({3, 4}));
  EXPECT_EQ(shape(run(finish("commitTransaction", "s", 1))), shape(BsonDocument{{"ok", 1.0}}));
  // A repeated commit answers ok; an abort after it is refused.
  EXPECT_EQ(shape(run(finish("commitTransaction", "s", 1))), shape(BsonDocument{{"ok", 1.0}}));
  // The error names the committed number, which sets it apart from the reply for a transaction
  // that was aborted, checked below.
  EXPECT_EQ(shape(run(finish("abortTransaction", "s", 1))),
            shape(morvalen_commands::transactions::transaction_committed(1)));

  // The same session moves on to number 2, which needs its own start flag. The finished
  // transaction 1 does not stand in its way.
  expect_ok(run(stmt("{find: 'c'}", "s", 2, true)));
  EXPECT_EQ(shape(run(finish("abortTransaction", "s", 2))), shape(BsonDocument{{"ok", 1.0}}));
  // Number 2 was aborted and this statement has no start flag, so it cannot open the transaction
  // again. The commit that follows gets the same reply.
  EXPECT_EQ(shape(run(stmt("{find: 'c'}", "s", 2))),
            shape(morvalen_commands::transactions::no_such_transaction_reply(2, true)));
  EXPECT_EQ(shape(run(finish("commitTransaction", "s", 2))),
            shape(morvalen_commands::transactions::no_such_transaction_reply(2, true)));
}

TEST_F(RealStoreTxnTest, CountInATransactionIs263AndEndsIt) {
  seed_range("c", 3);
  // The find opens the transaction with a permitted command, so the refused count has something to
  // end. The commit afterwards shows that the refusal discarded the transaction and not just the
  // statement.
  expect_ok(run(stmt("{find: 'c'}", "s", 1, true)));
  EXPECT_EQ(shape(run(stmt("{count: 'c'}", "s", 1))),
            shape(error_reply(263, "OperationNotSupportedInTransaction",
                              "Cannot run 'count' in a multi-document transaction.")));
  EXPECT_EQ(shape(run(finish("commitTransaction", "s", 1))),
            shape(morvalen_commands::transactions::no_such_transaction_reply(1, true)));
}

// ---------------------------------------------------------------------------
// Fail points.

TEST_F(RealStoreTxnTest, FailCommandTimesTwoFailsExactlyTwoCommands) {
  seed_range("c", 3);
  expect_ok(
      run("{configureFailPoint: 'failCommand', mode: {times: 2}, data: {failCommands: ['find'],"
          " errorCode: 91}}"));
  const BsonDocument failed =
      error_reply(91, "ShutdownInProgress", "Failing command due to 'failCommand' failpoint");
  // Other commands neither fail nor use up an activation.
  expect_ok(run("{count: 'c'}"));
  EXPECT_EQ(shape(run("{find: 'c'}")), shape(failed));
  expect_ok(run("{ping: 1}"));
  EXPECT_EQ(shape(run("{find: 'c'}")), shape(failed));
  // Both activations are spent by the two failed finds. If the count or the ping had used one up,
  // the second find would have succeeded instead of failing.
  BsonDocument third = run("{find: 'c'}");
  expect_ok(third);
  EXPECT_EQ(batch(third).size(), 3u);
  // Switched off, alwaysOn fails every time until switched off again.
  expect_ok(
      run("{configureFailPoint: 'failCommand', mode: 'alwaysOn', data: {failCommands: "
          "['count'], errorCode: 2}}"));
  EXPECT_EQ(run("{count: 'c'}").get("code")->as_int32(), 2);
  EXPECT_EQ(run("{count: 'c'}").get("code")->as_int32(), 2);
  expect_ok(run("{configureFailPoint: 'failCommand', mode: 'off'}"));
  // The real count shows that the command reaches the store again once the fail point is off.
  EXPECT_EQ(*run("{count: 'c'}").get("n"), BsonValue(3));
}

// ---------------------------------------------------------------------------
// Diagnostics.

TEST_F(RealStoreTxnTest, GetParameterStar) {
  // The whole reply is compared, so a parameter added to the '*' listing has to be added here as
  // well.
  EXPECT_EQ(shape(run_in("admin", doc("{getParameter: '*'}"))),
            shape(BsonDocument{
                {"featureCompatibilityVersion", BsonDocument{{"version", "7.0"}}},
                {"enableTestCommands", true},
                {"logLevel", int32_t{0}},
                {"quiet", false},
                {"authenticationMechanisms", BsonArray{"SCRAM-SHA-256", "MONGODB-X509"}},
                {"version", "8.2.11"},
                {"ok", 1.0},
            }));
  // Named parameters are answered in the order of the request: quiet comes before logLevel here,
  // while the '*' reply lists logLevel first.
  EXPECT_EQ(keys(run_in("admin", doc("{getParameter: 1, quiet: 1, logLevel: 1}"))),
            (std::vector<std::string>{"quiet", "logLevel", "ok"}));
}

TEST_F(RealStoreTxnTest, GetLog) {
  BsonDocument reply = run_in("admin", doc("{getLog: 'global'}"));
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"totalLinesWritten", "log", "ok"}));
  EXPECT_EQ(*reply.get("totalLinesWritten"), BsonValue(int32_t{1}));
  const BsonArray& lines = reply.get("log")->as_array();
  // This has to be an ASSERT, because lines[0] is read next and an empty log must stop the test
  // first.
  ASSERT_EQ(lines.size(), 1u);
  // Only the end of the line is compared, which leaves whatever precedes it free to vary between
  // runs.
  EXPECT_TRUE(lines[0].as_string().ends_with(" I CONTROL MorvalenDB (core) started"))
      << lines[0].as_string();
  EXPECT_EQ(shape(run_in("admin", doc("{getLog: 'startupWarnings'}"))), shape(reply));
}

// fsync checkpoints the real engine before it answers.
TEST_F(RealStoreTxnTest, FsyncCheckpoints) {
  // Documents are written first so that there is data behind the checkpoint.
  seed_range("c", 3);
  expect_ok(run_in("admin", doc("{fsync: 1}")));
}

// ---------------------------------------------------------------------------
// Writes in transactions and retryable writes.

TEST_F(RealStoreTxnTest, InsertsCommitOrVanish) {
  expect_ok(run("{create: 'c'}"));
  EXPECT_EQ(shape(run(stmt("{insert: 'c', documents: [{_id: 1}]}", "s", 1, true))),
            shape(doc("{n: 1, ok: 1.0}")));
  expect_ok(run(stmt("{insert: 'c', documents: [{_id: 2}]}", "s", 1)));
  // The transaction sees its own writes; nobody else does before the commit.
  EXPECT_EQ(ids(batch(run(stmt("{find: 'c'}", "s", 1)))), int_ids({1, 2}));
  EXPECT_TRUE(all("c").empty());
  EXPECT_EQ(shape(run(finish("commitTransaction", "s", 1))), shape(BsonDocument{{"ok", 1.0}}));
  EXPECT_EQ(ids(all("c")), int_ids({1, 2}));

  // The second transaction mixes an insert and a delete, so the abort has to undo both: _id 3 must
  // not appear and _id 1 must come back.
  expect_ok(run(stmt("{insert: 'c', documents: [{_id: 3}]}", "s", 2, true)));
  expect_ok(run(stmt("{delete: 'c', deletes: [{q: {_id: 1}, limit: 1}]}", "s", 2)));
  EXPECT_EQ(shape(run(finish("abortTransaction", "s", 2))), shape(BsonDocument{{"ok", 1.0}}));
  EXPECT_EQ(ids(all("c")), int_ids({1, 2}));
}

TEST_F(RealStoreTxnTest, DuplicateInATransactionEndsIt) {
  expect_ok(run(stmt("{insert: 'c', documents: [{_id: 1}]}", "s", 1, true)));
  BsonDocument dup = run(stmt("{insert: 'c', documents: [{_id: 1}]}", "s", 1));
  // The duplicate is reported as a write error inside an ok: 1.0 reply, so a caller learns of it
  // from writeErrors and not from ok.
  EXPECT_EQ(*dup.get("ok"), BsonValue(1.0)) << shape(dup);
  ASSERT_TRUE(dup.contains("writeErrors")) << shape(dup);
  EXPECT_EQ(shape(run(stmt("{insert: 'c', documents: [{_id: 2}]}", "s", 1))),
            shape(morvalen_commands::transactions::no_such_transaction_reply(1, true)));
  // The first insert had succeeded, but it goes with the transaction that the duplicate ended.
  EXPECT_TRUE(all("c").empty());
}

TEST_F(RealStoreTxnTest, RetriedInsertAppliesOnce) {
  // The document has no _id, so applying it twice would raise no duplicate key error and would
  // quietly leave two documents. The count of one below is what proves the replay.
  const BsonDocument body = retryable("{insert: 'c', documents: [{x: 1}]}", "s", 1);
  const BsonDocument first = run(body);
  EXPECT_EQ(shape(first), shape(doc("{n: 1, ok: 1.0}")));
  EXPECT_EQ(shape(run(body)), shape(first));
  EXPECT_EQ(all("c").size(), 1u);
  // Another session, or the next number, writes again.
  expect_ok(run(retryable("{insert: 'c', documents: [{x: 1}]}", "t", 1)));
  expect_ok(run(retryable("{insert: 'c', documents: [{x: 1}]}", "s", 2)));
  // One document each comes from session s number 1, session t number 1 and session s number 2.
  EXPECT_EQ(all("c").size(), 3u);
}

TEST_F(RealStoreTxnTest, PartlyFailedBatchIsReplayedNotReapplied) {
  expect_ok(run("{insert: 'c', documents: [{_id: 2}]}"));
  const BsonDocument body =
      retryable("{insert: 'c', documents: [{_id: 1}, {_id: 2}, {_id: 3}]}", "s", 7);
  const BsonDocument first = run(body);
  // _id 1 goes in, _id 2 collides with the document inserted above, and the ordered batch stops
  // before _id 3.
  EXPECT_EQ(*first.get("n"), BsonValue(1)) << shape(first);
  // Removing the obstacle makes a replay distinguishable. Running the body afresh would now fail
  // at _id 1 with n: 0, and resuming after _id 1 would insert 2 and 3. Neither would match the
  // first reply and the final listing.
  expect_ok(run("{delete: 'c', deletes: [{q: {_id: 2}, limit: 1}]}"));
  EXPECT_EQ(shape(run(body)), shape(first));
  EXPECT_EQ(ids(all("c")), int_ids({1}));
}

TEST_F(RealStoreTxnTest, FailCommandTimesTwoOnInsert) {
  expect_ok(
      run("{configureFailPoint: 'failCommand', mode: {times: 2}, data: {failCommands: ['insert'],"
          " errorCode: 91}}"));
  const BsonDocument failed =
      error_reply(91, "ShutdownInProgress", "Failing command due to 'failCommand' failpoint");
  for (int i = 0; i < 2; ++i) {
    expect_ok(run("{find: 'c'}"));
    EXPECT_EQ(shape(run("{insert: 'c', documents: [{_id: 1}]}")), shape(failed)) << i;
  }
  // The failing inserts must leave nothing behind. The next insert uses the same _id 1 and would
  // hit a duplicate key if one of them had been written.
  EXPECT_TRUE(all("c").empty());
  EXPECT_EQ(shape(run("{insert: 'c', documents: [{_id: 1}]}")), shape(doc("{n: 1, ok: 1.0}")));
  EXPECT_EQ(ids(all("c")), int_ids({1}));
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
