/*
 * Sends commands through dispatch with a small table of stub handlers, to check how fail points
 * are configured and how they alter replies. A test arms a fail point with configure(), sends
 * commands with run(), then compares whole replies, the registry's stored entries or flags in the
 * context. Both helpers use the same CommandContext, so what one command changes is seen by the
 * next one in that test, while gtest builds a fresh fixture for each test. Order matters within a
 * test: configuring a fail point again replaces or clears what an earlier call set for it.
 */
#include "morvalen_commands/failpoints.h"

#include <gtest/gtest.h>

#include "morvalen_commands/auth.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands {
namespace {

using failpoints::FailPointRegistry;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Succeeds whatever it is sent, so an error or an extra field in the reply must have been put
// there by dispatch, not by the handler.
HandlerResult ok_handler(const BsonDocument&, CommandContext&) { return BsonDocument{{"ok", 1.0}}; }

// Opens a bounded cursor with one document and answers its id.
HandlerResult open_cursor(const BsonDocument&, CommandContext& ctx) {
  // The cursor has to be a registered one: MaxTimeAlwaysTimeOut passes its id to getMore and
  // expects dispatch to tell cursors apart by it.
  int64_t id = *ctx.cursors->register_bounded("db.c", {std::string("x")}, false);
  return BsonDocument{{"cursor", BsonDocument{{"id", id}, {"ns", "db.c"}}}, {"ok", 1.0}};
}

// getMore is a plain stub that never looks at the cursor, so an expiry seen there comes from
// dispatch. findandmodify is listed in lower case only, which makes CommandNameAliases depend on
// alias matching. The name "nope" must stay out of the table, since a test expects it to be
// unknown.
const CommandEntry kTable[] = {
    {"configureFailPoint", configure_fail_point},
    {"insert", ok_handler},
    {"find", open_cursor},
    {"getMore", ok_handler},
    {"ping", ok_handler},
    {"hello", ok_handler},
    {"isMaster", ok_handler},
    {"ismaster", ok_handler},
    {"findandmodify", ok_handler},
};

class FailPointTest : public ::testing::Test {
 protected:
  // The context shares these objects with the fixture, so a test can inspect the registry or edit
  // the auth state that dispatch is using.
  FailPointTest() {
    ctx_.db = "db";
    ctx_.fail_points = fail_points_;
    ctx_.cursors = cursors_;
    ctx_.auth = auth_;
  }

  // ctx_ is reused from call to call, so a flag such as close_connection stays set until the test
  // clears it.
  BsonDocument run(const BsonDocument& body) { return dispatch_using(kTable, body, ctx_); }

  // Passing std::nullopt leaves the mode field out of the command, which is a different request
  // from mode "off". The data field is sent even when it is empty.
  BsonDocument configure(std::string name, std::optional<BsonValue> mode, BsonDocument data = {}) {
    BsonDocument body{{"configureFailPoint", std::move(name)}};
    if (mode) body.append("mode", std::move(*mode));
    body.append("data", std::move(data));
    return run(body);
  }

  // The code of an error reply, or 0 for a success.
  static int32_t code_of(const BsonDocument& reply) {
    const BsonValue* code = reply.get("code");
    return code ? code->as_int32() : 0;
  }

  // Held apart from ctx_ so that a test can point ctx_.fail_points at nothing, or at another
  // registry, while this one stays alive.
  std::shared_ptr<FailPointRegistry> fail_points_ = std::make_shared<FailPointRegistry>();
  std::shared_ptr<cursors::CursorRegistry> cursors_ = std::make_shared<cursors::CursorRegistry>();
  std::shared_ptr<auth::ConnectionAuth> auth_ = std::make_shared<auth::ConnectionAuth>();
  CommandContext ctx_;
};

TEST_F(FailPointTest, ConfigureArguments) {
  // 5 is not a string, so the refusal is about the type of the name and not about an unknown fail
  // point.
  BsonDocument reply = run(BsonDocument{{"configureFailPoint", 5}});
  EXPECT_EQ(reply,
            CommandError::bad_value("configureFailPoint requires a string name").into_reply());
  // A name that is no fail point is refused, naming it; nothing is armed.
  EXPECT_EQ(configure("noSuchFailPoint", BsonValue("alwaysOn"), BsonDocument{{"errorCode", 2}}),
            CommandError::bad_value("Cannot find a fail point named noSuchFailPoint").into_reply());
  // Names are compared with case: this one differs from failCommand only in its small c.
  EXPECT_EQ(configure("failcommand", BsonValue("alwaysOn"), BsonDocument{{"errorCode", 2}}),
            CommandError::bad_value("Cannot find a fail point named failcommand").into_reply());
  EXPECT_TRUE(fail_points_->entries().empty());
  EXPECT_FALSE(fail_points_->max_time_always_on());

  // The entry is confirmed first, so that the empty list further down proves a removal and not an
  // entry that was never stored.
  configure("failCommand", BsonValue("alwaysOn"), BsonDocument{{"errorCode", 2}});
  ASSERT_EQ(fail_points_->entries().size(), 1u);
  // Without a mode the fail point is switched off.
  EXPECT_EQ(run(BsonDocument{{"configureFailPoint", "failCommand"}}), (BsonDocument{{"ok", 1.0}}));
  EXPECT_TRUE(fail_points_->entries().empty());

  // Without a registry the command still answers ok.
  ctx_.fail_points = nullptr;
  // These are the arguments that armed an entry above, so the null registry is the only
  // difference.
  EXPECT_EQ(configure("failCommand", BsonValue("alwaysOn"), BsonDocument{{"errorCode", 2}}),
            (BsonDocument{{"ok", 1.0}}));
}

TEST_F(FailPointTest, TimesAndSkip) {
  struct Case {
    const char* name;
    BsonDocument mode;
    // The length also sets how many inserts the case sends.
    std::vector<bool> fires;  // for consecutive inserts
  };
  // Skips are used up before activations: with skip 1 and times 1 the first insert passes, the
  // second fails and the third passes again. A skip without times keeps firing once the skips are
  // gone, while times 0 and -1 do not fire at all. Counts are taken as int32, int64 or double.
  const Case cases[] = {
      {"times 2", BsonDocument{{"times", 2}}, {true, true, false, false}},
      {"skip 1 times 1", BsonDocument{{"skip", 1}, {"times", 1}}, {false, true, false}},
      {"skip 2 unlimited", BsonDocument{{"skip", int64_t{2}}}, {false, false, true, true}},
      {"times 0", BsonDocument{{"times", 0}}, {false, false}},
      {"times as double", BsonDocument{{"times", 1.0}}, {true, false}},
      {"negative times", BsonDocument{{"times", -1}}, {false, false}},
  };
  // The cases share one registry, so each configure call must also replace the counters the case
  // before it left behind. If spent counts survived, the next case would fire at the wrong
  // inserts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure("failCommand", BsonValue(c.mode),
              BsonDocument{{"failCommands", BsonArray{BsonValue("insert")}}, {"errorCode", 91}});
    for (size_t i = 0; i < c.fires.size(); ++i) {
      // A find in between neither fails nor uses up an activation.
      EXPECT_EQ(code_of(run(BsonDocument{{"find", "c"}})), 0);
      BsonDocument reply = run(BsonDocument{{"insert", "c"}});
      if (c.fires[i]) {
        // The whole reply is compared, so the code name looked up for 91 and the fixed message are
        // checked along with the code.
        EXPECT_EQ(reply, CommandError(91, "ShutdownInProgress",
                                      "Failing command due to 'failCommand' failpoint")
                             .into_reply())
            << i;
      } else {
        EXPECT_EQ(reply, (BsonDocument{{"ok", 1.0}})) << i;
      }
    }
  }
}

TEST_F(FailPointTest, EntriesWithoutEffectAreNotStored) {
  // A command list only selects commands. With no error, block, close or write concern error to
  // apply, there is nothing to store.
  configure("failCommand", BsonValue("alwaysOn"),
            BsonDocument{{"failCommands", BsonArray{BsonValue("ping")}}});
  EXPECT_TRUE(fail_points_->entries().empty());
  // blockTimeMS counts only when blockConnection is true, so the 50 ms are ignored.
  configure("failCommand", BsonValue("alwaysOn"),
            BsonDocument{{"blockConnection", false}, {"blockTimeMS", 50}});
  EXPECT_TRUE(fail_points_->entries().empty());
  configure("failCommand", BsonValue(BsonDocument{{"times", 1}}),
            BsonDocument{{"closeConnection", 1}});  // not a boolean
  EXPECT_TRUE(fail_points_->entries().empty());
  // "on" is not a known mode, so the valid errorCode does not help and nothing is armed.
  configure("failCommand", BsonValue("on"), BsonDocument{{"errorCode", 2}});
  EXPECT_TRUE(fail_points_->entries().empty());
}

// Dispatch skips the failCommand match while nothing is armed: the flag it
// reads says armed exactly while an entry is stored, spent ones included,
// and a switch turned on again never reads as off on the way.
TEST_F(FailPointTest, ArmedFlagsFollowWhatIsConfigured) {
  EXPECT_FALSE(fail_points_->command_entry_armed());
  struct Case {
    const char* what;
    std::optional<BsonValue> mode;
    BsonDocument data;
    bool armed;
  };
  // The rows run in order against one registry, so a row that expects false also checks that it
  // clears what the row before it armed. For example, "no effect" has to drop the entry stored by
  // "error code".
  const Case cases[] = {
      {"error code", BsonValue("alwaysOn"), BsonDocument{{"errorCode", 2}}, true},
      {"no effect", BsonValue("alwaysOn"), BsonDocument{{"blockTimeMS", 5}}, false},
      {"once", BsonValue(BsonDocument{{"times", 1}}), BsonDocument{{"errorCode", 2}}, true},
      {"off", BsonValue("off"), BsonDocument{}, false},
      {"again", BsonValue("alwaysOn"), BsonDocument{{"closeConnection", true}}, true},
      {"no mode", std::nullopt, BsonDocument{}, false},
  };
  for (const Case& c : cases) {
    configure("failCommand", c.mode, c.data);
    // The first check ties the flag to the list; the second catches the case where both agree but
    // are wrong.
    EXPECT_EQ(fail_points_->command_entry_armed(), !fail_points_->entries().empty()) << c.what;
    EXPECT_EQ(fail_points_->command_entry_armed(), c.armed) << c.what;
  }
  // Spent, the entry stays and so does the flag; commands pass.
  configure("failCommand", BsonValue(BsonDocument{{"times", 1}}), BsonDocument{{"errorCode", 2}});
  // The single activation goes to the first ping, so the second one passes although the entry is
  // still stored.
  EXPECT_EQ(code_of(run(BsonDocument{{"ping", 1}})), 2);
  EXPECT_EQ(code_of(run(BsonDocument{{"ping", 1}})), 0);
  EXPECT_TRUE(fail_points_->command_entry_armed());
  configure("failCommand", BsonValue("off"));
  EXPECT_EQ(code_of(run(BsonDocument{{"ping", 1}})), 0);
  // maxTimeAlwaysTimeOut reconfigured while on stays on.
  configure("maxTimeAlwaysTimeOut", BsonValue("alwaysOn"));
  // A mode with a count reads as on as long as activations are left, here two.
  configure("maxTimeAlwaysTimeOut", BsonValue(BsonDocument{{"times", 2}}));
  EXPECT_TRUE(fail_points_->max_time_always_on());
}

TEST_F(FailPointTest, EveryCommandButConfigureFailPoint) {
  // With no failCommands list the entry applies to whichever known command is sent, so ping and
  // insert both fail.
  configure("failCommand", BsonValue("alwaysOn"), BsonDocument{{"errorCode", 11000}});
  BsonDocument reply = run(BsonDocument{{"ping", 1}});
  EXPECT_EQ(code_of(reply), 11000);
  EXPECT_EQ(reply.get("codeName")->as_string(), "DuplicateKey");
  EXPECT_EQ(code_of(run(BsonDocument{{"insert", "c"}})), 11000);
  // An unknown command is refused before the fail point is consulted.
  EXPECT_EQ(code_of(run(BsonDocument{{"nope", 1}})), 59);
  // configureFailPoint has to be exempt, or an alwaysOn entry without a list could never be
  // switched off again.
  EXPECT_EQ(configure("failCommand", BsonValue("off")), (BsonDocument{{"ok", 1.0}}));
  EXPECT_EQ(code_of(run(BsonDocument{{"ping", 1}})), 0);
}

TEST_F(FailPointTest, CommandNameAliases) {
  // An "ismaster" entry does not match even a command sent as ismaster: the list is compared with
  // the canonical spelling, isMaster.
  configure("failCommand", BsonValue("alwaysOn"),
            BsonDocument{{"failCommands", BsonArray{BsonValue("ismaster")}}, {"errorCode", 2}});
  EXPECT_EQ(code_of(run(BsonDocument{{"ismaster", 1}})), 0);
  // The canonical names match the lower-case commands sent below. The 5 is passed over without
  // spoiling the rest of the list.
  configure("failCommand", BsonValue("alwaysOn"),
            BsonDocument{
                {"failCommands", BsonArray{BsonValue("isMaster"), 5, BsonValue("findAndModify")}},
                {"errorCode", 2}});
  EXPECT_EQ(code_of(run(BsonDocument{{"ismaster", 1}})), 2);
  EXPECT_EQ(code_of(run(BsonDocument{{"findandmodify", "c"}})), 2);
  EXPECT_EQ(code_of(run(BsonDocument{{"ping", 1}})), 0);
}

TEST_F(FailPointTest, ApplicationName) {
  configure("failCommand", BsonValue("alwaysOn"),
            BsonDocument{{"appName", "app1"}, {"errorCode", 2}});
  // No client metadata on this connection yet.
  EXPECT_EQ(code_of(run(BsonDocument{{"ping", 1}})), 0);
  // The name compared with appName sits at application.name inside the client metadata.
  BsonDocument app1{{"application", BsonDocument{{"name", "app1"}}}};
  BsonDocument app2{{"application", BsonDocument{{"name", "app2"}}}};
  // hello reads the metadata it carries itself.
  EXPECT_EQ(code_of(run(BsonDocument{{"hello", 1}, {"client", app1}})), 2);
  EXPECT_EQ(code_of(run(BsonDocument{{"hello", 1}, {"client", app2}})), 0);
  // Later commands read what the connection's hello stored.
  {
    // The hello stub stores nothing, so the test puts the metadata in place itself, holding the
    // mutex that belongs to the auth state.
    std::lock_guard lock(auth_->mu);
    auth_->client_metadata = app1;
  }
  EXPECT_EQ(code_of(run(BsonDocument{{"ping", 1}})), 2);
  // Only a hello may bring its own metadata: ping ignores the client field and still matches the
  // stored app1, while the hello after it is judged by app2 and passes.
  EXPECT_EQ(code_of(run(BsonDocument{{"ping", 1}, {"client", app2}})), 2);
  EXPECT_EQ(code_of(run(BsonDocument{{"hello", 1}, {"client", app2}})), 0);

  // An application that is not a document yields no name. In the call after it, an unusable client
  // field makes isMaster fall back to the stored metadata.
  EXPECT_EQ(failpoints::failpoint_app_name("ping", {}, BsonDocument{{"application", 5}}),
            std::nullopt);
  EXPECT_EQ(failpoints::failpoint_app_name(
                "isMaster", BsonDocument{{"client", 1}},
                BsonDocument{{"application", BsonDocument{{"name", "stored"}}}}),
            "stored");
}

TEST_F(FailPointTest, GetMoreAfterCursorCheckoutLabels) {
  configure("failGetMoreAfterCursorCheckout", BsonValue("alwaysOn"),
            BsonDocument{{"errorCode", 6},
                         {"errorLabels", BsonArray{BsonValue("Custom")}},
                         {"failCommands", BsonArray{BsonValue("insert")}}});
  EXPECT_EQ(code_of(run(BsonDocument{{"insert", "c"}})), 0);  // failCommands is not read
  // No cursor with id 1 was opened and the stub would answer ok, so the error can only come from
  // the fail point.
  BsonDocument reply = run(BsonDocument{{"getMore", int64_t{1}}, {"collection", "c"}});
  // Code 6 is resumable, so its label is added after the configured one instead of replacing it.
  // The message names failCommand for this fail point too.
  EXPECT_EQ(reply,
            (BsonDocument{{"ok", 0.0},
                          {"errmsg", "Failing command due to 'failCommand' failpoint"},
                          {"code", 6},
                          {"codeName", "HostUnreachable"},
                          {"errorLabels", BsonArray{BsonValue("Custom"),
                                                    BsonValue("ResumableChangeStreamError")}}}));
  // Code 2 is not resumable and no labels are configured, so errorLabels is left out entirely and
  // not sent as an empty array.
  configure("failGetMoreAfterCursorCheckout", BsonValue("alwaysOn"),
            BsonDocument{{"errorCode", 2}});
  reply = run(BsonDocument{{"getMore", int64_t{1}}, {"collection", "c"}});
  EXPECT_EQ(code_of(reply), 2);
  EXPECT_FALSE(reply.contains("errorLabels"));
  // The same code under failCommand gets no resumable label.
  configure("failCommand", BsonValue("alwaysOn"), BsonDocument{{"errorCode", 6}});
  EXPECT_FALSE(run(BsonDocument{{"getMore", int64_t{1}}}).contains("errorLabels"));
}

TEST_F(FailPointTest, CloseConnectionAndWriteConcernError) {
  // closeConnection takes precedence over errorCode: the reply stays ok and the request to close
  // is passed on through the context.
  configure("failCommand", BsonValue(BsonDocument{{"times", 1}}),
            BsonDocument{{"closeConnection", true}, {"errorCode", 2}});
  EXPECT_EQ(run(BsonDocument{{"ping", 1}}), (BsonDocument{{"ok", 1.0}}));
  EXPECT_TRUE(ctx_.close_connection);
  // Cleared by hand because the context is reused; otherwise the last check of this test would see
  // the old value.
  ctx_.close_connection = false;

  BsonDocument wce{{"code", 91}, {"errmsg", "Replication is being shut down"}};
  // A write concern error does not fail the command. The handler's reply is kept, ok included, and
  // the configured document and labels are appended to it as given.
  configure("failCommand", BsonValue("alwaysOn"),
            BsonDocument{{"writeConcernError", wce},
                         {"errorLabels", BsonArray{BsonValue("RetryableWriteError")}}});
  BsonDocument reply = run(BsonDocument{{"insert", "c"}});
  EXPECT_EQ(reply, (BsonDocument{{"ok", 1.0},
                                 {"writeConcernError", wce},
                                 {"errorLabels", BsonArray{BsonValue("RetryableWriteError")}}}));
  EXPECT_FALSE(ctx_.close_connection);
}

TEST_F(FailPointTest, BlockTime) {
  // Blocking alone counts as an effect, so the entry is stored, and the delayed command still gets
  // its normal reply.
  configure("failCommand", BsonValue(BsonDocument{{"times", 1}}),
            BsonDocument{{"blockConnection", true}, {"blockTimeMS", 5}});
  ASSERT_EQ(fail_points_->entries().at(0).block_time_ms, 5);
  EXPECT_EQ(run(BsonDocument{{"ping", 1}}), (BsonDocument{{"ok", 1.0}}));
  // 1 << 40 ms is about 34.8 years and is cut to the cap when configured. The shift needs int64_t,
  // as it would overflow an int. No command is sent while this entry is armed, since it would wait
  // out the capped time.
  configure("failCommand", BsonValue("alwaysOn"),
            BsonDocument{{"blockConnection", true}, {"blockTimeMS", int64_t{1} << 40}});
  EXPECT_EQ(fail_points_->entries().at(0).block_time_ms, FailPointRegistry::kMaxBlockTimeMs);
  // A negative time is not raised to zero: the call stores nothing and also removes the capped
  // entry from before.
  configure("failCommand", BsonValue("alwaysOn"),
            BsonDocument{{"blockConnection", true}, {"blockTimeMS", -5}});
  EXPECT_TRUE(fail_points_->entries().empty());
}

TEST_F(FailPointTest, MaxTimeAlwaysTimeOut) {
  const BsonDocument expired =
      CommandError(50, "MaxTimeMSExpired", "operation exceeded time limit").into_reply();
  // A command without maxTimeMS does not use up the activation, so the second ping is the one that
  // expires. Once spent, this switch reads as off, unlike a spent failCommand entry, whose flag
  // stays set.
  configure("maxTimeAlwaysTimeOut", BsonValue(BsonDocument{{"times", 1}}));
  EXPECT_EQ(run(BsonDocument{{"ping", 1}}), (BsonDocument{{"ok", 1.0}}));
  EXPECT_EQ(run(BsonDocument{{"ping", 1}, {"maxTimeMS", 1000}}), expired);
  EXPECT_EQ(run(BsonDocument{{"ping", 1}, {"maxTimeMS", 1000}}), (BsonDocument{{"ok", 1.0}}));
  EXPECT_FALSE(fail_points_->max_time_always_on());

  // A cursor opened under a time limit expires at its getMore, even when
  // the getMore carries no maxTimeMS; other cursors do not.
  BsonDocument timed = run(BsonDocument{{"find", "c"}, {"maxTimeMS", 100}});
  BsonDocument untimed = run(BsonDocument{{"find", "c"}});
  const BsonValue timed_id = *timed.get("cursor")->as_document().get("id");
  const BsonValue untimed_id = *untimed.get("cursor")->as_document().get("id");
  configure("maxTimeAlwaysTimeOut", BsonValue("alwaysOn"));
  EXPECT_EQ(run(BsonDocument{{"getMore", untimed_id}, {"collection", "c"}}),
            (BsonDocument{{"ok", 1.0}}));
  EXPECT_EQ(run(BsonDocument{{"getMore", timed_id}, {"collection", "c"}}), expired);
  // Repeated to show that the first expiry does not make the cursor lose its time limit.
  EXPECT_EQ(run(BsonDocument{{"getMore", timed_id}, {"collection", "c"}}), expired);
  EXPECT_EQ(run(BsonDocument{{"find", "c"}, {"maxTimeMS", 10}}), expired);

  // A count of zero and a missing mode each switch it off.
  configure("maxTimeAlwaysTimeOut", BsonValue(BsonDocument{{"times", 0}}));
  EXPECT_FALSE(fail_points_->max_time_always_on());
  configure("maxTimeAlwaysTimeOut", BsonValue("alwaysOn"));
  configure("maxTimeAlwaysTimeOut", std::nullopt);
  EXPECT_FALSE(fail_points_->max_time_always_on());
  // failCommand configuration leaves the switch alone, and back.
  configure("maxTimeAlwaysTimeOut", BsonValue("alwaysOn"));
  configure("failCommand", BsonValue("off"));
  EXPECT_TRUE(fail_points_->max_time_always_on());
}

TEST_F(FailPointTest, TestCommandsDisabled) {
  // A registry built with false makes the command look absent: the reply is the one for an unknown
  // command, although the table lists it.
  ctx_.fail_points = std::make_shared<FailPointRegistry>(false);
  EXPECT_EQ(
      configure("failCommand", BsonValue("alwaysOn"), BsonDocument{{"errorCode", 2}}),
      CommandError(59, "CommandNotFound", "no such command: 'configureFailPoint'").into_reply());
  EXPECT_TRUE(ctx_.fail_points->entries().empty());
}

TEST_F(FailPointTest, AccessControlGuardsConfiguration) {
  // Nobody is logged in yet, so the first attempt is refused with code 13.
  ctx_.require_auth = true;
  BsonDocument reply =
      configure("failCommand", BsonValue("alwaysOn"), BsonDocument{{"errorCode", 2}});
  EXPECT_EQ(code_of(reply), 13);
  // Being authenticated is not enough: it takes a cluster privilege.
  auth_->principals.emplace_back("db", "reader");
  auth_->roles_generation = auth::user_records_generation();
  auth_->roles.emplace_back("read", "db");
  // The connection now has a user whose only role is read on db, and it gets the same refusal. The
  // empty registry afterwards covers both attempts.
  reply = configure("failCommand", BsonValue("alwaysOn"), BsonDocument{{"errorCode", 2}});
  EXPECT_EQ(code_of(reply), 13);
  EXPECT_TRUE(fail_points_->entries().empty());
}

TEST(FailCodeNameTest, Table) {
  // A code without a known name becomes "Location" followed by the number, sign included, so -3
  // gives "Location-3".
  const std::pair<int32_t, const char*> cases[] = {
      {6, "HostUnreachable"},
      {91, "ShutdownInProgress"},
      {134, "ReadConcernMajorityNotAvailableYet"},
      {13436, "NotPrimaryOrSecondary"},
      {11000, "DuplicateKey"},
      {50, "MaxTimeMSExpired"},
      {11601, "Interrupted"},
      {43, "CursorNotFound"},
      {24, "LockTimeout"},
      {251, "NoSuchTransaction"},
      {112, "WriteConflict"},
      {246, "SnapshotUnavailable"},
      {267, "PreparedTransactionInProgress"},
      {40218, "Location40218"},
      {-3, "Location-3"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(failpoints::fail_code_name(code), name) << code;
  EXPECT_TRUE(failpoints::is_resumable_change_stream_code(63));
  EXPECT_TRUE(failpoints::is_resumable_change_stream_code(234));
  EXPECT_FALSE(failpoints::is_resumable_change_stream_code(2));
  EXPECT_FALSE(failpoints::is_resumable_change_stream_code(100));
}

}  // namespace
}  // namespace morvalen_commands
