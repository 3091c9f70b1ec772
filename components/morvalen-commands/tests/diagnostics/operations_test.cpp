// Running operations through the dispatch entry: a time limit or a killOp
// stops the command where it polls, currentOp lists every connection's
// running command, and a stopped read never answers from part of its data.
#include "morvalen_commands/operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "morvalen_commands/cursors.h"
#include "morvalen_commands/diagnostics_ops.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
namespace interrupt = morvalen_core::interrupt;

// How long a handler below waits for its stop before it gives up and
// answers "never stopped": a bound for a broken build, not a timing.
constexpr auto kGiveUp = std::chrono::seconds(30);

// Polls until told to stop, as a long stage does, and answers the stop.
HandlerResult spin(const BsonDocument&, CommandContext&) {
  const auto until = std::chrono::steady_clock::now() + kGiveUp;
  while (std::chrono::steady_clock::now() < until) {
    if (auto stop = operations::check_stop(); !stop) return std::unexpected(stop.error());
  }
  return BsonDocument{{"never stopped", true}, {"ok", 1.0}};
}

// Polls until told to stop, then swallows the stop and answers as though
// it had read everything (with a cursor over the rest).
HandlerResult swallow(const BsonDocument&, CommandContext& ctx) {
  const auto until = std::chrono::steady_clock::now() + kGiveUp;
  while (std::chrono::steady_clock::now() < until &&
         interrupt::poll() == interrupt::Reason::kNone) {
  }
  int64_t id = 0;
  if (ctx.cursors) {
    std::vector<std::string> rest(3, morvalen_core::encode_document(BsonDocument{{"x", 1}}));
    auto registered = ctx.cursors->register_bounded("test.c", std::move(rest), false);
    if (registered) id = *registered;
  }
  ctx.pending =
      PendingBatch{{morvalen_core::encode_document(BsonDocument{{"x", 1}})}, "firstBatch"};
  return BsonDocument{{"cursor", BsonDocument{{"id", id}, {"ns", "test.c"}}}, {"ok", 1.0}};
}

constexpr CommandEntry kTable[] = {
    {"aggregate", spin},
    {"count", spin},
    {"getMore", spin},
    {"find", swallow},
    {"insert", swallow},
    {"currentOp", admin::current_op},
    {"killOp", diagnostics::kill_op},
};

BsonDocument run(const BsonDocument& body, CommandContext& ctx) {
  return dispatch_using(kTable, body, ctx);
}

CommandContext connection(uint64_t id, std::shared_ptr<operations::OperationRegistry> ops) {
  CommandContext ctx;
  ctx.conn_id = id;
  ctx.db = "test";
  ctx.operations = std::move(ops);
  return ctx;
}

std::pair<int32_t, std::string> error_of(const BsonDocument& reply) {
  const BsonValue* code = reply.get("code");
  const BsonValue* name = reply.get("codeName");
  return {code ? code->as_int32() : 0, name ? name->as_string() : ""};
}

TEST(OperationsTest, TimeLimitStopsTheCommandWithMaxTimeMSExpired) {
  for (const char* name : {"aggregate", "count"}) {
    SCOPED_TRACE(name);
    CommandContext ctx = connection(1, std::make_shared<operations::OperationRegistry>());
    const BsonDocument reply = run({{name, "c"}, {"maxTimeMS", 5}, {"$db", "test"}}, ctx);
    EXPECT_EQ(error_of(reply), std::pair(int32_t{50}, std::string("MaxTimeMSExpired")));
    EXPECT_EQ(reply.get("errmsg")->as_string(), "operation exceeded time limit");
    EXPECT_TRUE(ctx.operations->list().empty());
  }
}

TEST(OperationsTest, CommandDeadlineOnlyForAPositiveLimitOutsideGetMore) {
  const auto arrival = operations::Clock::now();
  const struct {
    const char* name;
    BsonValue limit;
    std::optional<int64_t> ms;
  } kCases[] = {
      {"find", BsonValue(100), 100},       {"aggregate", BsonValue(int64_t{7}), 7},
      {"count", BsonValue(5.0), 5},        {"find", BsonValue(0), std::nullopt},
      {"find", BsonValue(), std::nullopt}, {"getMore", BsonValue(100), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + morvalen_core::debug_string(c.limit));
    const BsonDocument body{{c.name, "c"}, {"maxTimeMS", c.limit}};
    const auto deadline = operations::command_deadline(c.name, body, arrival);
    ASSERT_EQ(deadline.has_value(), c.ms.has_value());
    if (c.ms) {
      EXPECT_EQ(*deadline - arrival, std::chrono::milliseconds(*c.ms));
    }
  }
}

// Runs `body` on connection 2 in a thread, waits until it is listed, and
// hands the listing to `act`, which runs on connection 3. With `slots` the
// two connections hold slots of their own, as the server's do; without,
// each command enters the table by itself.
template <typename Act>
BsonDocument while_running(const BsonDocument& body, Act act, bool slots = false) {
  auto ops = std::make_shared<operations::OperationRegistry>();
  CommandContext victim = connection(2, ops);
  CommandContext caller = connection(3, ops);
  std::optional<operations::OperationSlot> victim_slot;
  std::optional<operations::OperationSlot> caller_slot;
  if (slots) {
    victim.operation_slot = &victim_slot.emplace(ops, 2, nullptr);
    caller.operation_slot = &caller_slot.emplace(ops, 3, nullptr);
  }
  BsonDocument reply;
  std::thread worker([&] { reply = run(body, victim); });
  const auto until = std::chrono::steady_clock::now() + kGiveUp;
  while (ops->list().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  act(caller);
  worker.join();
  EXPECT_TRUE(ops->list().empty());
  return reply;
}

TEST(OperationsTest, KillOpStopsTheRunningCommandAndCurrentOpListsIt) {
  for (bool slots : {false, true}) {
    SCOPED_TRACE(slots ? "connection slots" : "an entry per command");
    const BsonDocument body{{"aggregate", "c"}, {"pipeline", BsonArray{}}, {"$db", "test"}};
    const BsonDocument reply = while_running(
        body,
        [&](CommandContext& caller) {
          const BsonDocument listed = run({{"currentOp", 1}, {"$db", "admin"}}, caller);
          const BsonArray& inprog = listed.get("inprog")->as_array();
          ASSERT_EQ(inprog.size(), 2u);
          // By id: the running aggregate first, then this currentOp.
          const BsonDocument& theirs = inprog[0].as_document();
          EXPECT_EQ(theirs.get("opid")->as_int64(), 2);
          EXPECT_EQ(theirs.get("connectionId")->as_int64(), 2);
          EXPECT_EQ(theirs.get("ns")->as_string(), "test.$cmd");
          EXPECT_EQ(morvalen_core::debug_string(theirs.get("command")->as_document()),
                    morvalen_core::debug_string(body));
          EXPECT_EQ(inprog[1].as_document().get("opid")->as_int64(), 3);
          const BsonDocument killed = run({{"killOp", 1}, {"op", 2}, {"$db", "admin"}}, caller);
          EXPECT_EQ(killed.get("info")->as_string(), "operation killed");
        },
        slots);
    EXPECT_EQ(error_of(reply), std::pair(int32_t{11601}, std::string("Interrupted")));
    EXPECT_EQ(reply.get("errmsg")->as_string(), "operation was interrupted");
  }
}

// A connection's slot stays in the table between its commands, listing
// nothing and killing nothing then, and names each command's own database.
TEST(OperationsTest, AnIdleSlotIsNeitherListedNorKilled) {
  auto ops = std::make_shared<operations::OperationRegistry>();
  CommandContext ctx = connection(4, ops);
  {
    operations::OperationSlot slot(ops, 4, nullptr);
    ctx.operation_slot = &slot;
    EXPECT_TRUE(ops->list().empty());
    EXPECT_FALSE(ops->kill(4));
    for (const char* db : {"first", "a_database_name_longer_than_the_first"}) {
      ctx.db = db;
      const BsonDocument body{{"count", "c"}};
      operations::RunningOperation running(body, ctx, std::nullopt);
      const std::vector<operations::OperationInfo> listed = ops->list();
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].opid, 4u);
      EXPECT_EQ(listed[0].db, db);
    }
    EXPECT_TRUE(ops->list().empty());
    EXPECT_FALSE(ops->kill(4));
  }
  // The slot leaves the table with its connection.
  EXPECT_FALSE(ops->kill(4));
}

TEST(OperationsTest, AStoppedReadAnswersTheStopAndDropsItsCursor) {
  auto cursors = std::make_shared<cursors::CursorRegistry>();
  const BsonDocument reply =
      while_running({{"find", "c"}, {"$db", "test"}}, [&](CommandContext& caller) {
        EXPECT_EQ(
            run({{"killOp", 1}, {"op", 2}, {"$db", "admin"}}, caller).get("info")->as_string(),
            "operation killed");
      });
  EXPECT_EQ(error_of(reply).first, 11601);
  // The same with a time limit and a cursor registry: the cursor the
  // handler opened is gone.
  CommandContext ctx = connection(1, std::make_shared<operations::OperationRegistry>());
  ctx.cursors = cursors;
  const BsonDocument limited = run({{"find", "c"}, {"maxTimeMS", 5}, {"$db", "test"}}, ctx);
  EXPECT_EQ(error_of(limited).first, 50);
  EXPECT_EQ(cursors->len(), 0u);
  EXPECT_FALSE(ctx.pending.has_value());
}

TEST(OperationsTest, AFinishedWriteKeepsItsAnswer) {
  CommandContext ctx = connection(1, std::make_shared<operations::OperationRegistry>());
  const BsonDocument reply = run({{"insert", "c"}, {"maxTimeMS", 5}, {"$db", "test"}}, ctx);
  EXPECT_EQ(reply.get("ok")->as_double(), 1.0);
}

TEST(OperationsTest, KillOpOfAnIdleConnectionIsLeftToTheConnectionRegistry) {
  auto ops = std::make_shared<operations::OperationRegistry>();
  CommandContext caller = connection(3, ops);
  EXPECT_FALSE(ops->kill(9));
  EXPECT_EQ(run({{"killOp", 1}, {"op", 9}, {"$db", "admin"}}, caller).get("info")->as_string(),
            "no connection registry");
}

TEST(OperationsTest, WithoutATableTheLimitStillHolds) {
  CommandContext ctx;
  const BsonDocument reply = run({{"aggregate", "c"}, {"maxTimeMS", 1}, {"$db", "test"}}, ctx);
  EXPECT_EQ(error_of(reply).first, 50);
}

}  // namespace
}  // namespace morvalen_commands
