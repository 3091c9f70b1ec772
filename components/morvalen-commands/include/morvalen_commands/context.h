// What one command sees of its connection and of the server, the handler
// signature, and the wrapper through which every handler is called.
//
// Thread safety: a context belongs to one connection thread for one
// command; the registries it shares guard themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/storage.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands {

namespace cursors {
class CursorRegistry;
}

// The bytes a request's body was decoded from: its body section, and the
// document sequences merged into it as array fields (identifier and
// documents, in arrival order). They speak for `body` alone, so that a
// command that dispatches a body of its own making is not described by
// them; they view into the request, which outlives its dispatch.
struct RawBody {
  const morvalen_core::BsonDocument* body = nullptr;
  std::string_view bytes;
  std::vector<std::pair<std::string_view, std::span<const std::string_view>>> merged;
};
namespace transactions {
class TransactionRegistry;
}
namespace auth {
struct ConnectionAuth;
}
namespace failpoints {
class FailPointRegistry;
}
namespace logbuf {
class LogBuffer;
}
namespace topstats {
class TopStats;
}
namespace operations {
class OperationRegistry;
class OperationSlot;
}  // namespace operations
class ServerFacts;

// Closes another connection by id; the server's connection registry
// implements it.
class ConnectionKiller {
 public:
  virtual ~ConnectionKiller() = default;
  // Whether a live connection with that id was found and told to close.
  virtual bool kill(uint64_t conn_id) = 0;
};

// The raw documents of one cursor batch and the reply field that carries
// them ("firstBatch" or "nextBatch"); the server writes them into the
// reply's cursor document without re-encoding them.
struct PendingBatch {
  std::vector<std::string> docs;
  std::string field;
};

struct CommandContext {
  std::string db = "admin";
  // (open connections, connections created so far).
  std::optional<std::pair<uint64_t, uint64_t>> connection_counts;
  std::optional<std::string> server_address;
  uint16_t port = 0;
  // Present when the server presents itself as a replica-set member.
  std::optional<std::string> repl_set_name;
  std::optional<std::string> client_subject;
  std::optional<PendingBatch> pending;
  // An OP_MSG insert's "documents" sequence, kept raw.
  std::optional<std::vector<std::string>> raw_sequences;
  // The bytes the request's body was decoded from, when it came as bytes.
  RawBody raw_body;
  uint64_t conn_id = 0;
  // Read in place of the store's cluster time when no storage is set.
  morvalen_core::BsonTimestamp fallback_cluster_time;
  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<cursors::CursorRegistry> cursors;
  std::shared_ptr<transactions::TransactionRegistry> transactions;
  std::shared_ptr<auth::ConnectionAuth> auth;
  std::shared_ptr<failpoints::FailPointRegistry> fail_points;
  std::shared_ptr<ConnectionKiller> killer;
  std::shared_ptr<logbuf::LogBuffer> log_buffer;
  std::shared_ptr<topstats::TopStats> top_stats;
  // The commands running on every connection; absent outside a server.
  std::shared_ptr<operations::OperationRegistry> operations;
  // The connection's place in `operations`, when the server made one; the
  // connection owns it and outlives the context.
  operations::OperationSlot* operation_slot = nullptr;
  // Uptime and operation counters; absent outside a running server.
  std::shared_ptr<ServerFacts> server_facts;
  // Access control is on.
  bool require_auth = false;
  // Set by dispatch when a fail point asks to close the connection; the
  // server then closes it without sending the reply.
  bool close_connection = false;

  // The storage interface, or the error every handler answers without one.
  std::expected<std::shared_ptr<storage::Storage>, CommandError> storage_or_error() const;
  std::expected<std::shared_ptr<cursors::CursorRegistry>, CommandError> cursors_or_error() const;
};

using HandlerResult = std::expected<morvalen_core::BsonDocument, CommandError>;
// Every command handler: (command body, context) to reply or error. A
// successful reply carries `ok` as the double 1.0.
using Handler = HandlerResult (*)(const morvalen_core::BsonDocument& body, CommandContext& ctx);

// Calls the handler and always returns a document: an error becomes its
// error reply. A successful reply that opened a cursor under a positive
// maxTimeMS marks that cursor time-limited.
morvalen_core::BsonDocument run_handler(Handler handler, const morvalen_core::BsonDocument& body,
                                        CommandContext& ctx);

}  // namespace morvalen_commands
