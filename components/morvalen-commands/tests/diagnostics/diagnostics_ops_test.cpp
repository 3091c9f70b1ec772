// currentOp and killOp through the dispatch entry, with a connection
// registry that records which ids it was asked to close.
#include "morvalen_commands/diagnostics_ops.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "morvalen_commands/auth.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Compares as text rather than as values, so a mismatch in a failed check prints both documents in
// readable form.
std::string exact(const BsonDocument& doc) { return morvalen_core::debug_string(doc); }

// Live connection ids; a kill removes one, as the connection's own thread
// does once its socket is shut down.
class FakeKiller : public ConnectionKiller {
 public:
  explicit FakeKiller(std::set<uint64_t> live) : live_(std::move(live)) {}
  // True only for the first kill of a live id, since erase returns 1 when it removes an element
  // and 0 when the id is already gone.
  bool kill(uint64_t id) override {
    // Recorded before the lookup, so asked also lists ids that were not live; tests use it to tell
    // a failed kill from one never tried.
    asked.push_back(id);
    return live_.erase(id) == 1;
  }
  std::vector<uint64_t> asked;

 private:
  std::set<uint64_t> live_;
};

// Gives each context its own ConnectionAuth, while the killer is shared by the contexts that get
// the same pointer. A null killer is allowed and stands for a server without a connection
// registry.
CommandContext connection(uint64_t id, std::shared_ptr<FakeKiller> killer) {
  CommandContext ctx;
  ctx.conn_id = id;
  ctx.auth = std::make_shared<auth::ConnectionAuth>();
  ctx.killer = std::move(killer);
  return ctx;
}

// The result refers into reply, so the caller must keep the reply in a named variable for as long
// as it uses the entry.
const BsonDocument& only_entry(const BsonDocument& reply) {
  const BsonArray& inprog = reply.get("inprog")->as_array();
  EXPECT_EQ(inprog.size(), 1u);
  return inprog.front().as_document();
}

TEST(CurrentOpTest, EachConnectionSeesOnlyItself) {
  auto killer = std::make_shared<FakeKiller>(std::set<uint64_t>{7, 8});
  CommandContext first = connection(7, killer);
  CommandContext second = connection(8, killer);
  // Only the second connection says hello with client metadata. The first entry must therefore
  // come out without a clientMetadata field, and the second with it.
  dispatch({{"hello", 1},
            {"client", BsonDocument{{"application", BsonDocument{{"name", "app"}}}}},
            {"$db", "admin"}},
           second);

  // Asking for $all does not widen the answer: connection 8 exists too, yet the reply holds one
  // entry. The whole body, $all and $db included, comes back under command.
  const BsonDocument body{{"currentOp", 1}, {"$all", true}, {"$db", "test"}};
  first.db = "test";  // the server takes it from $db
  BsonDocument reply = dispatch(body, first);
  EXPECT_EQ(reply.get("ok")->as_double(), 1.0);
  // Both connectionId and opid are the context's conn_id, which is the number killOp takes as op.
  // The namespace is the context's db followed by .$cmd.
  EXPECT_EQ(exact(only_entry(reply)), exact(BsonDocument{{"type", "op"},
                                                         {"host", "morvalen"},
                                                         {"desc", "conn"},
                                                         {"connectionId", int64_t{7}},
                                                         {"active", true},
                                                         {"op", "command"},
                                                         {"ns", "test.$cmd"},
                                                         {"command", body},
                                                         {"opid", int64_t{7}},
                                                         {"secs_running", int64_t{0}},
                                                         {"microsecs_running", int64_t{0}}}));

  const BsonDocument other{{"currentOp", true}, {"$db", "admin"}};
  const BsonDocument other_reply = dispatch(other, second);
  const BsonDocument& entry = only_entry(other_reply);
  EXPECT_EQ(entry.get("opid")->as_int64(), 8);
  EXPECT_EQ(exact(entry.get("command")->as_document()), exact(other));
  ASSERT_TRUE(entry.contains("clientMetadata"));
  EXPECT_EQ(exact(entry.get("clientMetadata")->as_document()),
            exact(BsonDocument{{"application", BsonDocument{{"name", "app"}}}}));
}

// Calls the parser directly. Doubles beyond the int64 range clamp to its nearest end, so 1e300
// becomes the largest int64 and -1e300 the smallest, while strings may carry one leading sign.
TEST(KillOpTest, AcceptsIntegersWholeDoublesAndDecimalStrings) {
  struct Case {
    BsonValue op;
    int64_t id;
  } const cases[] = {
      {BsonValue(5), 5},
      {BsonValue(int64_t{5}), 5},
      {BsonValue(5.0), 5},
      {BsonValue(-0.0), 0},
      {BsonValue("42"), 42},
      {BsonValue("+42"), 42},
      {BsonValue("-3"), -3},
      {BsonValue("9223372036854775807"), std::numeric_limits<int64_t>::max()},
      {BsonValue(1e300), std::numeric_limits<int64_t>::max()},
      {BsonValue(-1e300), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(morvalen_core::debug_string(c.op));
    EXPECT_EQ(diagnostics::operation_id(&c.op), c.id);
  }
}

// Each refusal quotes the value it got, so the rendering is part of the contract. Unlike large
// doubles, a decimal string out of range is refused: 9223372036854775808 is one more than the
// largest int64.
TEST(KillOpTest, RefusesEveryOtherOpWithItsRendering) {
  CommandContext ctx = connection(1, std::make_shared<FakeKiller>(std::set<uint64_t>{}));
  const std::string prefix = "killOp requires an integer `op` field, got ";
  struct Case {
    // An empty optional leaves op out of the body altogether, which the error renders as None.
    std::optional<BsonValue> op;
    std::string rendering;
  } const cases[] = {
      {BsonValue(5.5), "Some(Double(5.5))"},
      {BsonValue(true), "Some(Boolean(true))"},
      {BsonValue(BsonDocument{}), "Some(Document({}))"},
      {std::nullopt, "None"},
      {BsonValue("4a2"), "Some(String(\"4a2\"))"},
      {BsonValue(""), "Some(String(\"\"))"},
      {BsonValue("-"), "Some(String(\"-\"))"},
      {BsonValue("+-4"), "Some(String(\"+-4\"))"},
      {BsonValue("9223372036854775808"), "Some(String(\"9223372036854775808\"))"},
      {BsonValue(std::numeric_limits<double>::quiet_NaN()), "Some(Double(nan))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendering);
    BsonDocument body{{"killOp", 1}};
    if (c.op) body.append("op", *c.op);
    body.append("$db", "admin");
    BsonDocument reply = dispatch(body, ctx);
    // Stops here if the reply is not an error, because the checks below dereference code, codeName
    // and errmsg.
    ASSERT_TRUE(reply.contains("code")) << exact(reply);
    EXPECT_EQ(reply.get("code")->as_int32(), 14);
    EXPECT_EQ(reply.get("codeName")->as_string(), "TypeMismatch");
    EXPECT_EQ(reply.get("errmsg")->as_string(), prefix + c.rendering);
  }
}

// The caller is connection 4 and the target is 5. The first kill takes 5 out of the live set, so
// the second, for the same id, finds nothing.
TEST(KillOpTest, ClosesTheNamedConnectionOnce) {
  auto killer = std::make_shared<FakeKiller>(std::set<uint64_t>{4, 5});
  CommandContext ctx = connection(4, killer);
  // Expects ok 1.0 each time: an id that matches no connection is reported in info, not as a
  // command error.
  auto info = [&](BsonValue op) {
    BsonDocument reply = dispatch({{"killOp", 1}, {"op", op}, {"$db", "admin"}}, ctx);
    EXPECT_EQ(reply.get("ok")->as_double(), 1.0) << exact(reply);
    return reply.get("info")->as_string();
  };
  EXPECT_EQ(info(BsonValue(5.0)), "operation killed");
  EXPECT_EQ(info(BsonValue(5)), "no operation with that opid");
  EXPECT_EQ(info(BsonValue(-1)), "no operation with that opid");
  EXPECT_EQ(killer->asked, (std::vector<uint64_t>{5, 5}));  // -1 never reaches the registry

  // Without a registry the command still succeeds and says so in info.
  CommandContext lone = connection(1, nullptr);
  BsonDocument reply = dispatch({{"killOp", 1}, {"op", 3}, {"$db", "admin"}}, lone);
  EXPECT_EQ(exact(reply), exact(BsonDocument{{"info", "no connection registry"}, {"ok", 1.0}}));
}

// Connection 2 is live, so a kill that got past the privilege check would succeed; code 13 shows
// that the check stopped it. Read and write access to every database is not enough for either
// command.
TEST(KillOpTest, NeedsTheClusterPrivileges) {
  CommandContext ctx = connection(1, std::make_shared<FakeKiller>(std::set<uint64_t>{2}));
  ctx.require_auth = true;
  {
    // The principals, roles and generation are set together under the mutex of the auth state. The
    // inner block releases it before dispatch runs.
    std::lock_guard lock(ctx.auth->mu);
    ctx.auth->principals = {{"admin", "someone"}};
    ctx.auth->roles = {{"readWriteAnyDatabase", "admin"}};
    // Marks the roles as belonging to the current generation of user records.
    ctx.auth->roles_generation = auth::user_records_generation();
  }
  for (const BsonDocument& body : {BsonDocument{{"killOp", 1}, {"op", 2}, {"$db", "admin"}},
                                   BsonDocument{{"currentOp", 1}, {"$db", "admin"}}}) {
    SCOPED_TRACE(exact(body));
    EXPECT_EQ(dispatch(body, ctx).get("code")->as_int32(), 13);
  }
}

}  // namespace
}  // namespace morvalen_commands
