// serverStatus.
#include "morvalen_commands/diagnostics_status.h"

#include <limits>

#include "morvalen_commands/cursors.h"
#include "morvalen_commands/handshake.h"

namespace morvalen_commands {

// Adds one to the counter for a command. Names are matched exactly, and whatever is not one of the
// five listed, aggregate for example, is counted under kCommand.
void ServerFacts::count(std::string_view command_name) {
  Op op = kCommand;
  if (command_name == "insert") {
    op = kInsert;
  } else if (command_name == "find") {
    op = kQuery;
  } else if (command_name == "update") {
    op = kUpdate;
  } else if (command_name == "delete") {
    op = kDelete;
  } else if (command_name == "getMore") {
    op = kGetMore;
  }
  // Relaxed order is enough because each counter stands alone and no other data is published
  // through it. A reader may therefore see counters from slightly different moments.
  counters_[op].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace morvalen_commands

namespace morvalen_commands::admin {

using morvalen_core::BsonDocument;

namespace {

// Wall-clock time, which can jump when the system clock is set, so it suits localTime and not the
// measuring of durations.
int64_t epoch_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Keeps the low 32 bits, so a large count wraps instead of saturating: 2^31 shows as -2147483648
// and 2^32 as 0.
int32_t low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

BsonDocument storage_engine(CommandContext& ctx) {
  // A context without storage is reported as persistent; just an engine that says it is in memory
  // gives false.
  const bool persistent = ctx.storage ? !ctx.storage->in_memory() : true;
  return BsonDocument{{"name", "wiredTiger"},
                      {"supportsCommittedReads", true},
                      {"supportsPendingDrops", true},
                      {"supportsSnapshotReadConcern", true},
                      {"readOnly", false},
                      {"persistent", persistent},
                      {"backupCursorOpen", false}};
}

}  // namespace

// Builds the status from optional parts of the context. A missing part yields zeros instead of an
// error, so the reply keeps the same fields whichever parts are present.
HandlerResult server_status(const BsonDocument&, CommandContext& ctx) {
  int64_t uptime_ms = 0;
  BsonDocument opcounters;
  // The index serves both as the Op value and as the position in kOpNames, so the enum and the
  // name table must stay in the same order.
  for (size_t op = 0; op < ServerFacts::kOpCount; ++op) {
    const uint64_t n = ctx.server_facts ? ctx.server_facts->counter(ServerFacts::Op(op)) : 0;
    opcounters.append(std::string(ServerFacts::kOpNames[op]), low32(n));
  }
  if (ctx.server_facts) {
    uptime_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.server_facts->uptime()).count();
  }
  const auto open_cursors = ctx.cursors ? static_cast<int64_t>(ctx.cursors->len()) : int64_t{0};
  // The pair is read as current first, then total created; swapping them would compile without
  // complaint.
  const auto [current, created] = ctx.connection_counts.value_or(std::pair<uint64_t, uint64_t>{});

  BsonDocument reply;
  reply.append("host", "morvalen");
  reply.append("version", "8.2.11");
  reply.append("process", "mongod");
  reply.append("pid", int64_t{0});
  // Both uptime fields come from one reading and so agree: 1500 ms appears as 1.5 here and 1500 in
  // uptimeMillis.
  reply.append("uptime", static_cast<double>(uptime_ms) / 1000.0);
  reply.append("uptimeMillis", uptime_ms);
  reply.append("localTime", morvalen_core::BsonDateTime{epoch_millis_now()});
  reply.append(
      "metrics",
      BsonDocument{{"cursor", BsonDocument{{"open", BsonDocument{{"total", open_cursors},
                                                                 {"pinned", int64_t{0}},
                                                                 {"noTimeout", int64_t{0}}}}}}});
  reply.append("connections", BsonDocument{{"current", low32(current)},
                                           {"available", int32_t{0}},
                                           {"totalCreated", low32(created)}});
  reply.append("opcounters", std::move(opcounters));
  reply.append("storageEngine", storage_engine(ctx));
  reply.append(
      "network",
      BsonDocument{{"numRequests", int32_t{0}}, {"bytesIn", int32_t{0}}, {"bytesOut", int32_t{0}}});
  reply.append("morvalen",
               BsonDocument{{"server", "core"}, {"version", handshake::product_version()}});
  reply.append("ok", 1.0);
  return reply;
}

}  // namespace morvalen_commands::admin
