/*
 * Builds the replies by which a client learns what it is connected to: the hello handshake, build
 * information and replica set status, along with a bare ok for session commands. hello and the
 * status command share one test of whether the server shows itself as a one-member replica set, so
 * they can't disagree for the same context. Each reads the clock and the cluster time at most once
 * per reply and reuses the values. Ids that must stay fixed live in function-local statics, and
 * hello also stores the client's metadata in the shared auth state under its mutex.
 */
#include "morvalen_commands/handshake.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>

#include "morvalen_commands/auth.h"

#ifndef MORVALEN_VERSION
// Used only when the build doesn't define a version.
#define MORVALEN_VERSION "0.0.0"
#endif

namespace morvalen_commands::handshake {

using morvalen_core::BsonArray;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;
using morvalen_core::ObjectId;

namespace {

constexpr int32_t kMaxMessageSizeBytes = 48'000'000;
constexpr int32_t kMaxWriteBatchSize = 100'000;
constexpr int32_t kLogicalSessionTimeoutMinutes = 30;
constexpr int32_t kMaxWireVersion = 27;
// Must remain 24 hex digits, the 12 bytes of an ObjectId, because election_id dereferences the
// parsed result without testing it.
constexpr std::string_view kElectionIdHex = "7fffffff0000000000000001";
constexpr std::string_view kScramSha256 = "SCRAM-SHA-256";

// A new ObjectId: 4 bytes of seconds, 5 random bytes fixed for the
// process, and a 3-byte counter that starts at a random value.
ObjectId new_object_id() {
  // Drawn once, on the first call, and then shared by all ids of this process. Each byte keeps the
  // low 8 bits of its own draw.
  static const auto process_part = [] {
    std::random_device rd;
    std::array<uint8_t, 5> bytes{};
    for (auto& b : bytes) b = static_cast<uint8_t>(rd());
    return bytes;
  }();
  // Relaxed order suffices because the counter only has to hand out distinct numbers and guards no
  // other data.
  static std::atomic<uint32_t> counter{std::random_device{}()};
  const auto secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  const uint32_t count = counter.fetch_add(1, std::memory_order_relaxed);
  ObjectId id;
  // The most significant byte goes first, so ids compare by their second: 0x01020304 is stored as
  // 01 02 03 04.
  for (int i = 0; i < 4; ++i) id.bytes[i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
  for (int i = 0; i < 5; ++i) id.bytes[4 + i] = process_part[i];
  // Only the low 24 bits are kept, so 0x12ABCDEF gives AB CD EF, and the stored counter wraps
  // after 16777216 ids.
  for (int i = 0; i < 3; ++i) id.bytes[9 + i] = static_cast<uint8_t>(count >> (16 - 8 * i));
  return id;
}

// Wall-clock milliseconds since the epoch, read once per command so that
// every date of one reply is the same instant.
BsonDateTime now() {
  return BsonDateTime{std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count()};
}

// The one member's "host:port", when the server presents itself as a
// replica set.
std::optional<std::string> replica_member(const CommandContext& ctx) {
  // Both the set name and the address are needed. A result therefore also tells callers that
  // repl_set_name is set, and they dereference it on that basis.
  if (!ctx.repl_set_name || !ctx.server_address) return std::nullopt;
  return fmt::format("{}:{}", *ctx.server_address, ctx.port);
}

BsonTimestamp cluster_ts(const CommandContext& ctx) {
  // Without a storage backend the time is the zero timestamp, so a reply can still be built.
  return ctx.storage ? ctx.storage->current_cluster_time() : BsonTimestamp{0, 0};
}

ObjectId election_id() {
  static const ObjectId id = *ObjectId::from_hex(kElectionIdHex);
  return id;
}

void remember_client_metadata(const BsonDocument& body, CommandContext& ctx) {
  const BsonValue* client = body.get("client");
  if (!client || !client->is_document() || !ctx.auth) return;
  // Copied before the lock is taken, so that the mutex is held only for the move. A missing or
  // non-document client field leaves earlier metadata in place.
  BsonDocument copy = client->as_document();
  std::lock_guard lock(ctx.auth->mu);
  ctx.auth->client_metadata = std::move(copy);
}

}  // namespace

std::string_view product_version() { return MORVALEN_VERSION; }

// Stays the same until the process ends and differs after a restart. Drivers compare it within
// topologyVersion to notice that they are talking to a new server process.
ObjectId hello_process_id() {
  // Function-local statics initialise once even under concurrent first use.
  static const ObjectId id = new_object_id();
  return id;
}

// Starts with the fields sent in every case and appends the replica set, access control and
// mechanism fields only when they apply. Standalone servers therefore send no setName, which is
// how drivers tell the two apart.
HandlerResult hello(const BsonDocument& body, CommandContext& ctx) {
  remember_client_metadata(body, ctx);
  const BsonDateTime at = now();
  BsonDocument reply{
      {"isWritablePrimary", true},
      {"ismaster", true},
      {"topologyVersion", BsonDocument{{"processId", hello_process_id()}, {"counter", int64_t{0}}}},
      {"maxBsonObjectSize", morvalen_core::kMaxBsonObjectSize},
      {"maxMessageSizeBytes", kMaxMessageSizeBytes},
      {"maxWriteBatchSize", kMaxWriteBatchSize},
      {"localTime", at},
      {"logicalSessionTimeoutMinutes", kLogicalSessionTimeoutMinutes},
      {"connectionId", static_cast<int64_t>(ctx.conn_id)},
      {"minWireVersion", int32_t{0}},
      {"maxWireVersion", kMaxWireVersion},
      {"readOnly", false},
      {"ok", 1.0},
  };
  if (auto me = replica_member(ctx)) {
    // One timestamp serves both opTime and majorityOpTime: with a single member, its own position
    // is the majority's.
    const BsonTimestamp ts = cluster_ts(ctx);
    const BsonDocument op_time{{"ts", ts}, {"t", int32_t{1}}};
    reply.append("setName", *ctx.repl_set_name);
    reply.append("setVersion", int32_t{1});
    reply.append("hosts", BsonArray{*me});
    reply.append("passives", BsonArray{});
    reply.append("arbiters", BsonArray{});
    reply.append("primary", *me);
    reply.append("me", *me);
    reply.append("electionId", election_id());
    reply.append("lastWrite", BsonDocument{{"opTime", op_time},
                                           {"lastWriteDate", at},
                                           {"majorityOpTime", op_time},
                                           {"majorityWriteDate", at}});
  }
  if (ctx.require_auth) reply.append("accessControlEnabled", true);
  // The user named by the string isn't looked up. Any string gets the same one-entry list, and a
  // value of another type is ignored.
  if (const BsonValue* mechs = body.get("saslSupportedMechs"); mechs && mechs->is_string()) {
    reply.append("saslSupportedMechs", BsonArray{kScramSha256});
  }
  return reply;
}

HandlerResult build_info(const BsonDocument&, CommandContext&) {
  // versionArray is written out by hand beside kServerVersion, so the two have to be changed
  // together.
  return BsonDocument{
      {"version", kServerVersion},
      {"morvalenVersion", product_version()},
      {"gitVersion", std::string(40, '0')},
      {"versionArray", BsonArray{int32_t{8}, int32_t{2}, int32_t{11}, int32_t{0}}},
      {"bits", int32_t{64}},
      {"debug", false},
      {"maxBsonObjectSize", morvalen_core::kMaxBsonObjectSize},
      {"ok", 1.0},
  };
}

HandlerResult repl_set_get_status(const BsonDocument&, CommandContext& ctx) {
  auto me = replica_member(ctx);
  // The error is sent as a ready reply document, not through the error side of the result, so
  // run_handler treats it like any other reply.
  if (!me) {
    return CommandError(76, "NoReplicationEnabled", "not running with --replSet").into_reply();
  }
  // All optimes and dates below come from these two reads, so the committed, applied and durable
  // positions in one reply are equal.
  const BsonTimestamp ts = cluster_ts(ctx);
  const BsonDateTime at = now();
  const BsonDocument op_time{{"ts", ts}, {"t", int64_t{1}}};
  BsonDocument member{
      {"_id", int32_t{0}},
      {"name", *me},
      {"health", 1.0},
      {"state", int32_t{1}},
      {"stateStr", "PRIMARY"},
      {"uptime", int32_t{0}},
      {"optime", op_time},
      {"optimeDate", at},
      {"lastAppliedWallTime", at},
      {"lastDurableWallTime", at},
      {"syncSourceHost", ""},
      {"syncSourceId", int32_t{-1}},
      {"infoMessage", ""},
      {"electionTime", BsonTimestamp{0, 0}},
      {"electionDate", at},
      {"configVersion", int32_t{1}},
      {"configTerm", int64_t{1}},
      {"self", true},
  };
  return BsonDocument{
      {"set", *ctx.repl_set_name},
      {"date", at},
      {"myState", int32_t{1}},
      {"term", int64_t{1}},
      {"syncSourceHost", ""},
      {"syncSourceId", int32_t{-1}},
      {"heartbeatIntervalMillis", int64_t{2000}},
      {"majorityVoteCount", int32_t{1}},
      {"writeMajorityCount", int32_t{1}},
      {"votingMembersCount", int32_t{1}},
      {"writableVotingMembersCount", int32_t{1}},
      {"optimes", BsonDocument{{"lastCommittedOpTime", op_time},
                               {"lastCommittedWallTime", at},
                               {"readConcernMajorityOpTime", op_time},
                               {"appliedOpTime", op_time},
                               {"durableOpTime", op_time},
                               {"lastAppliedWallTime", at},
                               {"lastDurableWallTime", at}}},
      {"lastStableRecoveryTimestamp", ts},
      {"members", BsonArray{std::move(member)}},
      {"ok", 1.0},
  };
}

}  // namespace morvalen_commands::handshake

namespace morvalen_commands::diagnostics {

// Ignores the body and the context, so it succeeds whatever sessions the command names and changes
// no state.
HandlerResult ok_session_noop(const morvalen_core::BsonDocument&, CommandContext&) {
  return morvalen_core::BsonDocument{{"ok", 1.0}};
}

}  // namespace morvalen_commands::diagnostics
