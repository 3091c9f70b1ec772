#include "morvalen_server/bridge.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>

#include "morvalen_commands/diagnostics_status.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/topstats.h"

namespace morvalen_server {

using morvalen_commands::CommandContext;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

BsonDocument internal_error_reply() {
  return BsonDocument{{"ok", 0.0},
                      {"errmsg", "internal server error"},
                      {"code", int32_t{1}},
                      {"codeName", "InternalError"}};
}

int64_t elapsed_micros(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return us < 0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(us);
}

std::pair<uint64_t, uint64_t> connection_counts_of(const Shared& shared) {
  return {shared.connections->open.load(std::memory_order_relaxed),
          shared.next_conn_id.load(std::memory_order_relaxed) - 1};
}

bool ok_is_double_one(const BsonDocument& reply) {
  const BsonValue* ok = reply.get("ok");
  return ok && ok->is_double() && ok->as_double() == 1.0;
}

}  // namespace

CommandContext make_context(const ConnectionData& conn, Shared& shared) {
  CommandContext ctx;
  ctx.db = "admin";
  ctx.storage = shared.storage;
  ctx.conn_id = conn.conn_id;
  ctx.cursors = shared.cursors;
  ctx.transactions = shared.transactions;
  ctx.fail_points = shared.fail_points;
  ctx.auth = conn.auth;
  ctx.killer = shared.killer;
  ctx.log_buffer = shared.log_buffer;
  ctx.top_stats = shared.top_stats;
  ctx.operations = shared.operations;
  ctx.operation_slot = conn.operation_slot.get();
  ctx.server_facts = shared.server_facts;
  ctx.connection_counts = connection_counts_of(shared);
  ctx.server_address = shared.local_addr.ip;
  ctx.port = shared.local_addr.port;
  ctx.repl_set_name = shared.config.replica_set_name;
  ctx.require_auth = shared.config.require_auth;
  ctx.client_subject = conn.client_subject;
  return ctx;
}

CommandContext& command_context(ConnectionData& conn, Shared& shared) {
  if (!conn.context) return conn.context.emplace(make_context(conn, shared));
  // What a command may set (its database, its pending batch, the close
  // request) or brings with it (its raw documents and bytes) starts anew.
  CommandContext& ctx = *conn.context;
  ctx.db.assign("admin");
  ctx.connection_counts = connection_counts_of(shared);
  ctx.pending.reset();
  ctx.raw_sequences.reset();
  ctx.raw_body = {};
  ctx.close_connection = false;
  return ctx;
}

BsonDocument guarded_dispatch(Shared& shared, const BsonDocument& body, CommandContext& ctx,
                              std::optional<morvalen_commands::ClusterTimeFields>* cluster_time) {
  try {
    if (shared.options.dispatch) return shared.options.dispatch(body, ctx);
    if (cluster_time) {
      return morvalen_commands::dispatch_deferring_cluster_time(body, ctx, *cluster_time);
    }
    return morvalen_commands::dispatch(body, ctx);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvalen-server: command failed with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "morvalen-server: command failed with an unknown exception\n");
  }
  // The error reply is whole: nothing a failed dispatch left stands.
  if (cluster_time) cluster_time->reset();
  return internal_error_reply();
}

DispatchOutcome run_dispatch(const BsonDocument& body,
                             std::optional<std::vector<std::string>> raw_documents,
                             ConnectionData& conn, Shared& shared,
                             morvalen_commands::RawBody raw, bool defer_cluster_time) {
  CommandContext& ctx = command_context(conn, shared);
  ctx.raw_sequences = std::move(raw_documents);
  ctx.raw_body = std::move(raw);
  if (const BsonValue* db = body.get("$db"); db && db->is_string()) ctx.db = db->as_string();

  // Counted on arrival, refused commands included, so that a command sees
  // itself in serverStatus's opcounters.
  if (!body.empty() && shared.server_facts) shared.server_facts->count(body.at(0).first);
  const auto start = std::chrono::steady_clock::now();
  std::optional<morvalen_commands::ClusterTimeFields> cluster_time;
  BsonDocument reply =
      guarded_dispatch(shared, body, ctx, defer_cluster_time ? &cluster_time : nullptr);
  if (!body.empty() && shared.top_stats) {
    // Refused and unknown commands count too: the table shows what
    // clients asked for, not only what succeeded.
    const std::string& name = body.at(0).first;
    if (auto target = morvalen_commands::topstats::namespace_target(name, body)) {
      const std::string ns = ctx.db + "." + *target;
      shared.top_stats->record(ns, name, elapsed_micros(start));
      if (name == "drop" && ok_is_double_one(reply)) shared.top_stats->forget(ns);
    }
  }
  return DispatchOutcome{std::move(reply), ctx.close_connection, std::move(ctx.pending),
                         cluster_time};
}

std::string db_from_namespace(std::string_view ns) {
  const std::string_view db = ns.substr(0, ns.find('.'));
  return db.empty() ? std::string("admin") : std::string(db);
}

std::expected<MergedBody, std::string> merge_op_msg_body(const morvalen_wire::OpMsg& msg) {
  // Each sequence becomes one more field of the body.
  auto decoded = morvalen_core::decode_document(msg.body, msg.sequences.size());
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  MergedBody out{std::move(*decoded), std::nullopt, {}};
  out.raw.bytes = msg.body;
  const bool is_insert = !out.body.empty() && out.body.at(0).first == "insert";
  for (const morvalen_wire::DocumentSequence& seq : msg.sequences) {
    if (is_insert && seq.identifier == "documents") {
      // Kept as received: the insert path stores them without a decode and
      // re-encode, and a later such sequence replaces an earlier one.
      std::vector<std::string> raw;
      raw.reserve(seq.documents.size());
      for (std::string_view doc : seq.documents) raw.emplace_back(doc);
      out.raw_documents = std::move(raw);
      continue;
    }
    BsonArray docs;
    docs.reserve(seq.documents.size());
    for (std::string_view doc : seq.documents) {
      auto d = morvalen_core::decode_document(doc);
      if (!d) return std::unexpected(std::move(d.error().message));
      docs.emplace_back(std::move(*d));
    }
    out.body.set(seq.identifier, BsonValue(std::move(docs)));
    out.raw.merged.emplace_back(seq.identifier, std::span<const std::string_view>(seq.documents));
  }
  return out;
}

}  // namespace morvalen_server
