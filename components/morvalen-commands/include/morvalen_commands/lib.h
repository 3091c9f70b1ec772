// The single entry through which every command of the document protocol
// runs, and the envelope checks it applies before the handler.
//
// Thread safety: dispatch keeps no state of its own; it runs on the
// connection's thread and holds no lock while the handler runs.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_commands/transactions.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands {

// One row of the command-name table.
struct CommandEntry {
  std::string_view name;
  Handler handler;
};

// The server's command-name table.
std::span<const CommandEntry> command_table();

// Runs one command and returns its reply, never an error: the envelope
// checks, the handler and the reply decoration (write-concern error,
// cluster time).
morvalen_core::BsonDocument dispatch(const morvalen_core::BsonDocument& body, CommandContext& ctx);

// The cluster-time fields the reply decoration ends a reply with, once it
// has added everything else: `$clusterTime` (the time and an empty
// signature) and `operationTime`, each unless the reply has it already.
struct ClusterTimeFields {
  morvalen_core::BsonTimestamp ts;
  bool cluster_time = false;
  bool operation_time = false;
};
// dispatch, except that the cluster-time fields, when they end the reply,
// are left out of it and described in `deferred`, for an encoder that
// writes them straight after the reply's own fields. Otherwise, and after a
// reply that carries none, as dispatch, with `deferred` left empty. The
// fields would be built, encoded and freed again for every reply.
morvalen_core::BsonDocument dispatch_deferring_cluster_time(
    const morvalen_core::BsonDocument& body, CommandContext& ctx,
    std::optional<ClusterTimeFields>& deferred);
// The same over another command table.
morvalen_core::BsonDocument dispatch_using(std::span<const CommandEntry> table,
                                           const morvalen_core::BsonDocument& body,
                                           CommandContext& ctx,
                                           std::optional<ClusterTimeFields>& deferred);
// Adds the fields to the reply, as the decoration does.
void append_cluster_time(morvalen_core::BsonDocument& reply, const ClusterTimeFields& fields);
// Writes the fields as the elements the reply's encoding would end with;
// `out` holds the encoding so far, without the document's final NUL.
void append_cluster_time_elements(std::string& out, const ClusterTimeFields& fields);
// dispatch without the reply decoration.
morvalen_core::BsonDocument dispatch_inner(const morvalen_core::BsonDocument& body,
                                           CommandContext& ctx);
// dispatch over another command table (embedders and tests).
morvalen_core::BsonDocument dispatch_using(std::span<const CommandEntry> table,
                                           const morvalen_core::BsonDocument& body,
                                           CommandContext& ctx);

// A NUL byte in a database or collection name.
std::expected<void, CommandError> nul_in_namespace(std::string_view label, std::string_view name);
// The same for a database and a name within it (a collection, user or
// role, called `label`), the database first. A name with a NUL would reach
// the store, which refuses it in its own words; the client is told of the
// name instead.
std::expected<void, CommandError> nul_in_names(std::string_view db, std::string_view label,
                                               std::string_view name);
// A database name with a control character (below 0x20, or 0x7F), or an
// empty one unless `allow_empty`.
std::expected<void, CommandError> invalid_database_name(std::string_view db, bool allow_empty);
// An empty collection name, one with an empty segment (a leading or
// trailing dot, or two dots in a row), or one with a control character.
// Every name the server itself creates (system.profile, system.views,
// oplog.rs, ...) passes.
std::expected<void, CommandError> invalid_collection_name(std::string_view db,
                                                          std::string_view coll);
// The namespace a writing command would create or change (its database and
// first field, or renameCollection's target) checked as above, an empty
// database name included; other commands pass.
std::expected<void, CommandError> invalid_written_namespace(std::string_view name,
                                                            const morvalen_core::BsonDocument& body,
                                                            std::string_view db);
// A string between single quotes; any other value in its shell-like form.
std::string py_repr(const morvalen_core::BsonValue& value);

// The commands whose writeConcern is validated.
bool is_write_concern_command(std::string_view name);
std::expected<void, CommandError> validate_write_concern(const morvalen_core::BsonDocument& body,
                                                         std::string_view name);
// Whether the body's write concern asks that the write survive a crash
// before it is acknowledged: `j` true (a boolean or a non-zero integer), or
// `w` "majority" without `j`, since a majority write is a journaled one.
bool write_concern_wants_journal(const morvalen_core::BsonDocument& body);
// Refuses every write to the read-only synthetic views local.oplog.rs and
// admin.system.users, whichever command would make it.
std::expected<void, CommandError> reject_synthetic_view_write(
    std::string_view name, const morvalen_core::BsonDocument& body, std::string_view db);

// The (action, database) pairs an aggregate pipeline needs beyond the
// command's own privilege, sorted, without duplicates.
using PrivilegePair = std::pair<std::string, std::string>;
std::vector<PrivilegePair> pipeline_secondary_requirements(const morvalen_core::BsonDocument& body,
                                                           std::string_view db);

// --- the transaction envelope ---------------------------------------------

// The session fields of a command body: the bytes of lsid.id (any binary
// subtype) and an int32 or int64 txnNumber. Either is absent when missing
// or of another type.
struct TxnFields {
  std::optional<std::string> session;
  std::optional<int64_t> txn_number;
};
TxnFields txn_envelope(const morvalen_core::BsonDocument& body);

// The registry key of a client's session id. A session belongs to the
// users authenticated on the connection that uses it: the same id sent by
// another user names another session, so no user can continue, commit or
// abort a transaction, or replay a retryable write, of someone else.
std::string owned_session_key(std::string_view session_id, const CommandContext& ctx);
// The key prefix of every session the context's users own.
std::string session_owner_prefix(const CommandContext& ctx);

// Runs the handler as the client's session fields ask: plainly, as one
// statement of a multi-document transaction, or as a retryable write whose
// reply is stored and replayed. Never fails: refusals are error replies.
morvalen_core::BsonDocument run_with_txn_envelope(std::string_view name, Handler handler,
                                                  const morvalen_core::BsonDocument& body,
                                                  CommandContext& ctx);

// Nothing when the command may run inside a multi-document transaction,
// else the refusal message.
std::optional<std::string> txn_unsupported_reason(std::string_view name,
                                                  const morvalen_core::BsonDocument& body);

// Ends a statement's effect on its transaction: a failed statement, or one
// with write errors, aborts it; a failure with a transient code gets the
// TransientTransactionError label.
void finish_txn_statement(transactions::TransactionRegistry& registry,
                          const transactions::SharedTransaction& txn,
                          morvalen_core::BsonDocument& reply);

// The 20-byte digest that tells a retry of a write from another write
// under the same session and number: the body without its envelope fields,
// followed by the raw documents of an insert's document sequence. With
// `raw`, the bytes `body` was decoded from, the body is read from them
// instead of encoded again; the digest is the same.
transactions::Fingerprint retry_fingerprint(const morvalen_core::BsonDocument& body,
                                            std::span<const std::string> raw_documents = {},
                                            const RawBody* raw = nullptr);

}  // namespace morvalen_commands
