/*
 * Sends commands through dispatch_using to stub handlers and reads back what the profiler stored
 * in system.profile of a fake store. The same store holds the profiling settings and the recorded
 * entries, so a test steers the profiler by assigning store_->profile and checks it through
 * profile(). Most checks take the dispatch path; the slow-command test calls maybe_record_profile
 * itself, because it has to choose the start time.
 */
#include "morvalen_commands/profiler.h"

#include <gtest/gtest.h>

#include "../fake_txn_storage.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using Clock = std::chrono::steady_clock;

HandlerResult test_ok(const BsonDocument&, CommandContext&) { return BsonDocument{{"ok", 1.0}}; }
// The message returned here has to reappear as errMsg in the entry for delete.
HandlerResult test_fail(const BsonDocument&, CommandContext&) {
  return std::unexpected(CommandError(2, "BadValue", "bad thing"));
}
// Succeeds with an int32 ok, to show that the profiler compares ok by type as well as by value.
HandlerResult test_int_ok(const BsonDocument&, CommandContext&) { return BsonDocument{{"ok", 1}}; }

const CommandEntry kTable[] = {
    {"find", test_ok},      {"dropDatabase", test_ok}, {"createUser", test_ok},
    {"ping", test_ok},      {"delete", test_fail},     {"distinct", test_int_ok},
    {"saslStart", test_ok}, {"authenticate", test_ok},
};

// Starts each test at level 2, so that every eligible command leaves an entry unless the test sets
// other settings.
class ProfilerTest : public ::testing::Test {
 protected:
  ProfilerTest() {
    ctx_.db = "d";
    // The context and the fixture must share one store: the profiler writes through ctx_.storage
    // and profile() reads through store_.
    ctx_.storage = store_;
    store_->profile = BsonDocument{{"level", int32_t{2}}, {"slowms", int32_t{100}}};
  }

  BsonDocument run(BsonDocument body) { return dispatch_using(kTable, body, ctx_); }
  // Tests index the result by position, so they rely on entries coming back in the order the
  // commands ran.
  std::vector<BsonDocument> profile() { return store_->docs("d", "system.profile"); }

  std::shared_ptr<testing::FakeTxnStorage> store_ = std::make_shared<testing::FakeTxnStorage>();
  CommandContext ctx_;
};

TEST(ProfileEligibleTest, Names) {
  for (const char* name : {"ping", "hello", "isMaster", "saslStart", "saslContinue", "getMore",
                           "killCursors", "profile", "endSessions", "connectionStatus"}) {
    EXPECT_FALSE(profile_eligible(name, BsonDocument{{name, 1}})) << name;
  }
  EXPECT_TRUE(profile_eligible("find", BsonDocument{{"find", "c"}}));
  // Unlike saslStart this one is recorded, which is why its payload needs masking (see
  // SecretsAreNeverStored).
  EXPECT_TRUE(profile_eligible("authenticate", BsonDocument{{"authenticate", 1}}));
  // The target counts as well as the name: reading the profile must not add entries to the
  // profile.
  EXPECT_FALSE(profile_eligible("find", BsonDocument{{"find", "system.profile"}}));
}

TEST_F(ProfilerTest, RecordsEveryEligibleCommandAtLevelTwo) {
  // The session and $-prefixed fields are sent only to be dropped: the stored command below keeps
  // just find and filter.
  run(BsonDocument{{"find", "c"},
                   {"filter", BsonDocument{}},
                   {"lsid", BsonDocument{{"id", 1}}},
                   {"$db", "d"},
                   {"$readPreference", BsonDocument{}},
                   {"$clusterTime", BsonDocument{}}});
  run(BsonDocument{{"dropDatabase", 1}});
  run(BsonDocument{{"delete", "c"}});
  run(BsonDocument{{"distinct", "c"}});
  // This command and the next leave no entry, so six runs give four documents.
  run(BsonDocument{{"ping", 1}});
  run(BsonDocument{{"find", "system.profile"}});

  const auto docs = profile();
  ASSERT_EQ(docs.size(), 4u);
  const BsonDocument& find = docs[0];
  std::vector<std::string> fields;
  for (const auto& [name, value] : find) fields.push_back(name);
  // Compares names and order together; a successful command has no errMsg field.
  EXPECT_EQ(fields,
            (std::vector<std::string>{"ts", "op", "ns", "command", "millis", "ok", "client"}));
  EXPECT_EQ(*find.get("op"), BsonValue("query"));
  EXPECT_EQ(*find.get("ns"), BsonValue("d.c"));
  EXPECT_EQ(*find.get("command"),
            BsonValue(BsonDocument{{"find", "c"}, {"filter", BsonDocument{}}}));
  EXPECT_TRUE(find.get("millis")->is_int32());
  EXPECT_EQ(*find.get("ok"), BsonValue(1.0));
  EXPECT_EQ(*find.get("client"), BsonValue(""));

  EXPECT_EQ(*docs[1].get("op"), BsonValue("command"));
  // The value of dropDatabase is the number 1, not a collection name, so the namespace is the
  // database alone.
  EXPECT_EQ(*docs[1].get("ns"), BsonValue("d"));
  EXPECT_EQ(*docs[2].get("op"), BsonValue("remove"));
  EXPECT_EQ(*docs[2].get("ok"), BsonValue(0.0));
  EXPECT_EQ(*docs[2].get("errMsg"), BsonValue("bad thing"));
  // An integer ok is not the double 1.0.
  EXPECT_EQ(*docs[3].get("ok"), BsonValue(0.0));
  // The stub's reply carried no error message, so the entry reads as failed but has no text to
  // store.
  EXPECT_FALSE(docs[3].contains("errMsg"));
}

TEST_F(ProfilerTest, LevelOneRecordsOnlySlowCommands) {
  const BsonDocument body{{"find", "c"}};
  const BsonDocument reply{{"ok", 1.0}};
  store_->profile = BsonDocument{{"level", int32_t{1}}};  // slowms defaults to 100
  maybe_record_profile("find", body, reply, Clock::now(), ctx_);
  EXPECT_EQ(profile().size(), 0u);
  // Moving the start 100 ms back makes the command count as slow without the test having to sleep.
  maybe_record_profile("find", body, reply, Clock::now() - std::chrono::milliseconds(100), ctx_);
  EXPECT_EQ(profile().size(), 1u);
  store_->profile = BsonDocument{{"level", int32_t{1}}, {"slowms", int32_t{0}}};
  // With a threshold of 0 even a command that took next to no time is recorded, so the count goes
  // from 1 to 2.
  maybe_record_profile("find", body, reply, Clock::now(), ctx_);
  EXPECT_EQ(profile().size(), 2u);
  // Level 0, a level of another type, or no storage: nothing.
  for (const BsonValue& level : {BsonValue(int32_t{0}), BsonValue(2.0), BsonValue(int64_t{2})}) {
    // A level counts only as an int32: the double 2.0 and the int64 2 are not read as level 2.
    store_->profile = BsonDocument{{"level", level}};
    maybe_record_profile("find", body, reply, Clock::now(), ctx_);
  }
  EXPECT_EQ(profile().size(), 2u);
  ctx_.storage = nullptr;
  // There is no store left to inspect, so the check is that the call returns without using the
  // null pointer.
  maybe_record_profile("find", body, reply, Clock::now(), ctx_);
}

TEST_F(ProfilerTest, SecretsAreNeverStored) {
  run(BsonDocument{{"createUser", "u"},
                   {"pwd", "hunter2"},
                   {"roles", BsonArray{}},
                   {"customData", BsonDocument{{"note", "kept"}}}});
  run(BsonDocument{{"authenticate", 1}, {"mechanism", "PLAIN"}, {"payload", "hunter2"}});
  const auto docs = profile();
  ASSERT_EQ(docs.size(), 2u);
  // Only the value of pwd is replaced; the field keeps its place, and the nested customData passes
  // through unchanged.
  EXPECT_EQ(*docs[0].get("command"),
            BsonValue(BsonDocument{{"createUser", "u"},
                                   {"pwd", "xxx"},
                                   {"roles", BsonArray{}},
                                   {"customData", BsonDocument{{"note", "kept"}}}}));
  EXPECT_EQ(*docs[1].get("command")->as_document().get("payload"), BsonValue("xxx"));
  for (const auto& doc : docs) {
    // Searches the encoded bytes of the whole entry, so a secret that slipped into any other field
    // would be found too.
    EXPECT_EQ(morvalen_core::encode_document(doc).find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace morvalen_commands
