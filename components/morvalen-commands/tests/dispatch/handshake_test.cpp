/*
 * Pins the replies to hello, buildInfo, serverStatus, ping, refreshSessions and replSetGetStatus,
 * mostly down to the order of their fields. The tests share a fixture whose context starts as a
 * standalone connection; a test turns it into a replica set member by filling in name, address and
 * port, and attaches a FakeStorage when the cluster time matters. Some tests call the handshake
 * functions directly and get a result that may hold an error, while others go through dispatch,
 * which also covers the lookup by command name. GoogleTest builds a new fixture for each test, so
 * changes to the context do not carry over.
 */
#include "morvalen_commands/handshake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../fake_storage.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonType;
using morvalen_core::BsonValue;

// Keeps document order and repeated names, so comparing the result checks field order as well as
// presence.
std::vector<std::string> keys(const BsonDocument& doc) {
  std::vector<std::string> out;
  for (const auto& [name, value] : doc) out.push_back(name);
  return out;
}

// Thirteen names in reply order, with "ok" at index 12. TheThreeNamesDispatchToTheSameReply relies
// on that position, so a field added here must be reflected there too.
const std::vector<std::string> kStandaloneHelloKeys = {"isWritablePrimary",
                                                       "ismaster",
                                                       "topologyVersion",
                                                       "maxBsonObjectSize",
                                                       "maxMessageSizeBytes",
                                                       "maxWriteBatchSize",
                                                       "localTime",
                                                       "logicalSessionTimeoutMinutes",
                                                       "connectionId",
                                                       "minWireVersion",
                                                       "maxWireVersion",
                                                       "readOnly",
                                                       "ok"};

// These follow "ok" rather than precede it, which puts "setName" at index 13 of a replica set
// reply.
const std::vector<std::string> kReplicaSetKeys = {"setName",  "setVersion", "hosts",
                                                  "passives", "arbiters",   "primary",
                                                  "me",       "electionId", "lastWrite"};

// Holds the context that the commands read and change. Storage is not set here, so a test that
// needs a cluster time has to attach its own store.
class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() {
    // Comes back as connectionId, where the standalone test expects it as an int64.
    ctx_.conn_id = 42;
    // The metadata test reads what hello stored for the client back through this pointer.
    ctx_.auth = std::make_shared<auth::ConnectionAuth>();
  }

  void as_replica_set() {
    ctx_.repl_set_name = "morvalen";
    ctx_.server_address = "127.0.0.1";
    ctx_.port = 27017;
  }

  // Records an error as a test failure and goes on with an empty document. The fatal ASSERT macros
  // are not an option here, because they return from the function without a value.
  BsonDocument hello(const BsonDocument& body = {{"hello", 1}}) {
    auto reply = handshake::hello(body, ctx_);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(BsonDocument{});
  }

  CommandContext ctx_;
};

TEST_F(HandshakeTest, StandaloneHelloEndsAtOk) {
  BsonDocument reply = hello();
  EXPECT_EQ(keys(reply), kStandaloneHelloKeys);
  EXPECT_EQ(*reply.get("isWritablePrimary"), BsonValue(true));
  EXPECT_EQ(*reply.get("ismaster"), BsonValue(true));
  // Points into reply, which therefore has to stay a named local while the nested fields are read.
  const BsonDocument& topology = reply.get("topologyVersion")->as_document();
  EXPECT_EQ(keys(topology), (std::vector<std::string>{"processId", "counter"}));
  EXPECT_EQ(topology.get("processId")->as_object_id(), handshake::hello_process_id());
  // The expected values spell out their integer width: the counter and the connection id are
  // int64, while the limits and wire versions are int32.
  EXPECT_EQ(*topology.get("counter"), BsonValue(int64_t{0}));
  EXPECT_EQ(*reply.get("maxBsonObjectSize"), BsonValue(int32_t{16777216}));
  EXPECT_EQ(*reply.get("maxMessageSizeBytes"), BsonValue(int32_t{48000000}));
  EXPECT_EQ(*reply.get("maxWriteBatchSize"), BsonValue(int32_t{100000}));
  // Only the type is checked, because the value comes from the clock and differs from run to run.
  EXPECT_EQ(reply.get("localTime")->type(), BsonType::kDateTime);
  EXPECT_EQ(*reply.get("logicalSessionTimeoutMinutes"), BsonValue(int32_t{30}));
  EXPECT_EQ(*reply.get("connectionId"), BsonValue(int64_t{42}));
  EXPECT_EQ(*reply.get("minWireVersion"), BsonValue(int32_t{0}));
  EXPECT_EQ(*reply.get("maxWireVersion"), BsonValue(int32_t{27}));
  EXPECT_EQ(*reply.get("readOnly"), BsonValue(false));
  EXPECT_EQ(*reply.get("ok"), BsonValue(1.0));
}

TEST_F(HandshakeTest, ReplicaSetHelloAppendsMemberFieldsAfterOk) {
  as_replica_set();
  auto store = std::make_shared<testing::FakeStorage>();
  // The test keeps its own pointer to the fake store, so it can set the time there while the
  // context sees it through the base interface.
  store->cluster_time = BsonTimestamp{1700000000, 3};
  ctx_.storage = store;
  BsonDocument reply = hello();
  // The standalone list is reused as a prefix, so the check fails if a member field moves in front
  // of "ok" or if the common part changes for replica sets.
  std::vector<std::string> expected = kStandaloneHelloKeys;
  expected.insert(expected.end(), kReplicaSetKeys.begin(), kReplicaSetKeys.end());
  EXPECT_EQ(keys(reply), expected);
  EXPECT_EQ(*reply.get("setName"), BsonValue("morvalen"));
  EXPECT_EQ(*reply.get("setVersion"), BsonValue(int32_t{1}));
  EXPECT_EQ(*reply.get("hosts"), BsonValue(BsonArray{"127.0.0.1:27017"}));
  EXPECT_EQ(*reply.get("passives"), BsonValue(BsonArray{}));
  EXPECT_EQ(*reply.get("arbiters"), BsonValue(BsonArray{}));
  EXPECT_EQ(*reply.get("primary"), BsonValue("127.0.0.1:27017"));
  EXPECT_EQ(*reply.get("me"), BsonValue("127.0.0.1:27017"));
  EXPECT_EQ(reply.get("electionId")->as_object_id().to_hex(), "7fffffff0000000000000001");

  const BsonDocument& last_write = reply.get("lastWrite")->as_document();
  EXPECT_EQ(keys(last_write), (std::vector<std::string>{"opTime", "lastWriteDate", "majorityOpTime",
                                                        "majorityWriteDate"}));
  // The store's cluster time comes back unchanged as "ts" of both positions. The term is an int32
  // here, whereas replSetGetStatus is expected to give an int64.
  const BsonDocument op_time{{"ts", BsonTimestamp{1700000000, 3}}, {"t", int32_t{1}}};
  EXPECT_EQ(last_write.get("opTime")->as_document(), op_time);
  EXPECT_EQ(last_write.get("majorityOpTime")->as_document(), op_time);
  // One instant for every date of the reply.
  EXPECT_EQ(*last_write.get("lastWriteDate"), *reply.get("localTime"));
  EXPECT_EQ(*last_write.get("majorityWriteDate"), *reply.get("localTime"));
}

TEST_F(HandshakeTest, ReplicaSetNeedsBothNameAndAddress) {
  // Only the name is set. With the address left at its default the context still counts as
  // standalone, so hello shows no member fields.
  ctx_.repl_set_name = "morvalen";
  EXPECT_EQ(keys(hello()), kStandaloneHelloKeys);
  // The refusal arrives as a reply document with code 76, not as an error of the result, hence the
  // check for a value first.
  auto status = handshake::repl_set_get_status({{"replSetGetStatus", 1}}, ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status->get("code"), BsonValue(int32_t{76}));
}

// The context has member settings but no store to ask for a time. The reply must still carry
// lastWrite, with a zero timestamp in place of a failure.
TEST_F(HandshakeTest, WithoutStorageTheOpTimeIsZero) {
  as_replica_set();
  BsonDocument reply = hello();
  const BsonDocument& op_time = reply.get("lastWrite")->as_document().get("opTime")->as_document();
  EXPECT_EQ(*op_time.get("ts"), BsonValue(BsonTimestamp{0, 0}));
}

// Covers the fields that appear only on request or by configuration. They come after "ok", and
// accessControlEnabled precedes saslSupportedMechs when both are present.
TEST_F(HandshakeTest, OptionalTrailingFields) {
  struct Case {
    const char* label;
    bool require_auth;
    BsonDocument body;
    // Names expected after the standalone keys, in order; empty when the reply should end at "ok".
    std::vector<std::string> trailing;
  };
  const std::vector<Case> cases = {
      {"none", false, {{"hello", 1}}, {}},
      {"auth", true, {{"hello", 1}}, {"accessControlEnabled"}},
      {"mechs string",
       false,
       {{"hello", 1}, {"saslSupportedMechs", "admin.nobody"}},
       {"saslSupportedMechs"}},
      {"mechs int", false, {{"hello", 1}, {"saslSupportedMechs", 1}}, {}},
      {"both",
       true,
       {{"hello", 1}, {"saslSupportedMechs", "db.u"}},
       {"accessControlEnabled", "saslSupportedMechs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set on each round because the cases share one context; otherwise the true from "auth" would
    // still hold in "mechs string".
    ctx_.require_auth = c.require_auth;
    BsonDocument reply = hello(c.body);
    std::vector<std::string> expected = kStandaloneHelloKeys;
    expected.insert(expected.end(), c.trailing.begin(), c.trailing.end());
    EXPECT_EQ(keys(reply), expected);
    // Presence was settled by the key comparison above, so this only has to check the value where
    // the field exists.
    if (const BsonValue* ace = reply.get("accessControlEnabled")) {
      EXPECT_EQ(*ace, BsonValue(true));
    }
    if (const BsonValue* mechs = reply.get("saslSupportedMechs")) {
      // Both user names in the table get this same list although the test attaches no store and
      // creates no user, so the answer does not depend on the user being found.
      EXPECT_EQ(*mechs, BsonValue(BsonArray{"SCRAM-SHA-256"}));
    }
  }
}

TEST_F(HandshakeTest, ClientMetadataIsStoredAndKeptAcrossLaterHellos) {
  // The nested document is compared as a whole later, so the stored copy has to keep its
  // structure.
  const BsonDocument client{{"driver", BsonDocument{{"name", "pymongo"}}}};
  hello({{"hello", 1}, {"client", client}});
  // A non-document client stores nothing and keeps the earlier copy.
  hello({{"hello", 1}, {"client", "not a document"}});
  // A hello without a client field must leave the stored metadata alone as well.
  hello({{"hello", 1}});
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(ctx_.auth->client_metadata.has_value());
  EXPECT_EQ(*ctx_.auth->client_metadata, client);

  // Has "application" but no "driver". Equality with it below shows that a new document replaces
  // the old one entirely instead of being merged into it.
  const BsonDocument newer{{"application", BsonDocument{{"name", "app"}}}};
  hello({{"isMaster", 1}, {"client", newer}});
  EXPECT_EQ(*ctx_.auth->client_metadata, newer);
}

// Goes through dispatch, which returns the document itself, so there is no result to unwrap as
// with handshake::hello.
TEST_F(HandshakeTest, TheThreeNamesDispatchToTheSameReply) {
  as_replica_set();
  for (const char* name : {"hello", "isMaster", "ismaster"}) {
    SCOPED_TRACE(name);
    BsonDocument reply = dispatch({{name, 1}}, ctx_);
    EXPECT_EQ(*reply.get("isWritablePrimary"), BsonValue(true));
    EXPECT_EQ(*reply.get("ismaster"), BsonValue(true));
    // Positions count from zero: the thirteen standalone keys fill 0 to 12, and the first member
    // field follows at 13.
    EXPECT_EQ(reply.at(12).first, "ok");
    EXPECT_EQ(reply.at(13).first, "setName");
  }
}

TEST_F(HandshakeTest, ProcessIdIsMadeOnceUnderConcurrentFirstUse) {
  // Sized before any thread starts. Each thread writes only its own element, so no lock is needed
  // as long as the vector is not resized meanwhile.
  std::vector<morvalen_core::ObjectId> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value, since the loop variable changes and goes away while threads
    // may still be running.
    threads.emplace_back([&seen, i] { seen[i] = handshake::hello_process_id(); });
  }
  // Joining makes the writes visible to this thread, so the ids may be read only after it.
  for (auto& t : threads) t.join();
  for (const auto& id : seen) EXPECT_EQ(id, seen[0]);
  // Without this, eight default ids would satisfy the equality above.
  EXPECT_NE(seen[0], morvalen_core::ObjectId{});
}

TEST_F(HandshakeTest, BuildInfoForBothSpellings) {
  for (const char* name : {"buildInfo", "buildinfo"}) {
    SCOPED_TRACE(name);
    BsonDocument reply = dispatch({{name, 1}}, ctx_);
    EXPECT_EQ(keys(reply),
              (std::vector<std::string>{"version", "morvalenVersion", "gitVersion", "versionArray",
                                        "bits", "debug", "maxBsonObjectSize", "ok"}));
    EXPECT_EQ(*reply.get("version"), BsonValue("8.2.11"));
    // Only the type is checked because the build sets the value; the next test ties it to
    // product_version.
    EXPECT_TRUE(reply.get("morvalenVersion")->is_string());
    EXPECT_EQ(*reply.get("gitVersion"), BsonValue(std::string(40, '0')));
    // The three numbers of the version string followed by a zero: "8.2.11" gives [8, 2, 11, 0].
    EXPECT_EQ(*reply.get("versionArray"),
              BsonValue(BsonArray{int32_t{8}, int32_t{2}, int32_t{11}, int32_t{0}}));
    EXPECT_EQ(*reply.get("bits"), BsonValue(int32_t{64}));
    EXPECT_EQ(*reply.get("debug"), BsonValue(false));
    EXPECT_EQ(*reply.get("maxBsonObjectSize"), BsonValue(int32_t{16777216}));
    EXPECT_EQ(*reply.get("ok"), BsonValue(1.0));
  }
}

// serverStatus is built in another source file than buildInfo; both must
// carry the version the build set, not a fallback of their own.
TEST_F(HandshakeTest, BuildInfoAndServerStatusNameTheSameProductVersion) {
  const BsonDocument info = dispatch({{"buildInfo", 1}}, ctx_);
  const BsonDocument status = dispatch({{"serverStatus", 1}}, ctx_);
  ASSERT_NE(info.get("morvalenVersion"), nullptr);
  const BsonValue* morvalen = status.get("morvalen");
  // Tests the pointer before the type, as a missing field is null. Both have to hold before the
  // nested version can be read.
  ASSERT_TRUE(morvalen && morvalen->is_document());
  const BsonValue* version = morvalen->as_document().get("version");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(*version, *info.get("morvalenVersion"));
  // Equality with buildInfo alone would also pass if both were wrong in the same way, so the value
  // is compared with its source too.
  EXPECT_EQ(*version, BsonValue(std::string(handshake::product_version())));
}

TEST_F(HandshakeTest, PingAndRefreshSessionsIgnoreArguments) {
  for (const char* name : {"ping", "refreshSessions"}) {
    SCOPED_TRACE(name);
    // Passes a nested document as an unknown argument. The comparison covers the whole reply, so
    // an error or an additional field would fail it.
    BsonDocument reply = dispatch({{name, 1}, {"anything", BsonDocument{{"x", 1}}}}, ctx_);
    EXPECT_EQ(reply, (BsonDocument{{"ok", 1.0}}));
  }
}

TEST_F(HandshakeTest, ReplSetGetStatusOnStandaloneIsAnOrdinaryReply) {
  // The result holds a value even though the command is refused: the failure is expressed by ok
  // 0.0 and the code inside the document.
  auto reply = handshake::repl_set_get_status({{"replSetGetStatus", 1}}, ctx_);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (BsonDocument{{"ok", 0.0},
                                  {"errmsg", "not running with --replSet"},
                                  {"code", int32_t{76}},
                                  {"codeName", "NoReplicationEnabled"}}));
}

TEST_F(HandshakeTest, ReplSetGetStatusDescribesOnePrimary) {
  as_replica_set();
  auto store = std::make_shared<testing::FakeStorage>();
  // Seconds and increment differ, so swapping the two would show.
  store->cluster_time = BsonTimestamp{5, 6};
  ctx_.storage = store;
  auto result = handshake::repl_set_get_status({{"replSetGetStatus", 1}}, ctx_);
  ASSERT_TRUE(result.has_value());
  const BsonDocument& reply = *result;
  EXPECT_EQ(keys(reply), (std::vector<std::string>{
                             "set", "date", "myState", "term", "syncSourceHost", "syncSourceId",
                             "heartbeatIntervalMillis", "majorityVoteCount", "writeMajorityCount",
                             "votingMembersCount", "writableVotingMembersCount", "optimes",
                             "lastStableRecoveryTimestamp", "members", "ok"}));
  // Taken from the reply because the clock cannot be predicted. The dates inside optimes and
  // members are compared with it, which requires one reading of the clock for the whole reply.
  const BsonValue now = *reply.get("date");
  // Shared by the four positions in optimes and the member's optime, so they must agree in time
  // and in term.
  const BsonDocument op_time{{"ts", BsonTimestamp{5, 6}}, {"t", int64_t{1}}};
  EXPECT_EQ(*reply.get("term"), BsonValue(int64_t{1}));
  EXPECT_EQ(*reply.get("heartbeatIntervalMillis"), BsonValue(int64_t{2000}));
  EXPECT_EQ(*reply.get("syncSourceId"), BsonValue(int32_t{-1}));
  EXPECT_EQ(reply.get("optimes")->as_document(),
            (BsonDocument{{"lastCommittedOpTime", op_time},
                          {"lastCommittedWallTime", now},
                          {"readConcernMajorityOpTime", op_time},
                          {"appliedOpTime", op_time},
                          {"durableOpTime", op_time},
                          {"lastAppliedWallTime", now},
                          {"lastDurableWallTime", now}}));
  EXPECT_EQ(*reply.get("lastStableRecoveryTimestamp"), BsonValue(BsonTimestamp{5, 6}));
  // Compares the whole array, which fixes the number of members at one as well as the order and
  // value of each of its fields.
  EXPECT_EQ(*reply.get("members"),
            BsonValue(BsonArray{BsonDocument{{"_id", int32_t{0}},
                                             {"name", "127.0.0.1:27017"},
                                             {"health", 1.0},
                                             {"state", int32_t{1}},
                                             {"stateStr", "PRIMARY"},
                                             {"uptime", int32_t{0}},
                                             {"optime", op_time},
                                             {"optimeDate", now},
                                             {"lastAppliedWallTime", now},
                                             {"lastDurableWallTime", now},
                                             {"syncSourceHost", ""},
                                             {"syncSourceId", int32_t{-1}},
                                             {"infoMessage", ""},
                                             {"electionTime", BsonTimestamp{0, 0}},
                                             {"electionDate", now},
                                             {"configVersion", int32_t{1}},
                                             {"configTerm", int64_t{1}},
                                             {"self", true}}}));
  EXPECT_EQ(*reply.get("ok"), BsonValue(1.0));
}

}  // namespace
}  // namespace morvalen_commands
