// Between a parsed request and the commands' single dispatch entry: the
// command context of one command, dispatch under a fault guard with the
// top statistics recorded, and the request-side helpers of the connection
// thread (database of an OP_QUERY namespace, folding OP_MSG sequences into
// the body).
//
// Thread safety: everything here runs on a connection's own thread; the
// shared registries guard themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_commands/auth.h"
#include "morvalen_commands/context.h"
#include "morvalen_commands/operations.h"
#include "morvalen_core/bson.h"
#include "morvalen_server/reply.h"
#include "morvalen_server/server.h"
#include "morvalen_wire/codec.h"

namespace morvalen_server {

// Decodes a connection's command bodies, keeping the last one for the
// next. A driver sends the same envelope with every command (session id,
// cluster time with its signature, read preference, database, often the
// collection and options): an element whose bytes are those of the same
// element of the body before keeps the value decoded then, and only the
// elements that changed are decoded. Only small bodies are kept, so that an
// idle connection holds little.
class BodyDecoder {
 public:
  // What decode_document(bytes, room) answers: the same document, or the
  // same error.
  std::expected<morvalen_core::BsonDocument, morvalen_core::BsonError> decode(
      std::string_view bytes, size_t room);
  // Keeps `body`, which the last decode() returned, for the next: the
  // fields after its first `fields` (those appended since) are dropped.
  void keep(morvalen_core::BsonDocument body, size_t fields);

 private:
  struct Span {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  // Fills next_ with the elements of `bytes`; false when they do not read
  // (the full decode words the error) or the body is too large to keep.
  bool split(std::string_view bytes);
  // Makes kept_ the decode of `bytes`, whose elements are in next_, from the
  // elements of the body before; false when it cannot (any difference in
  // names, or a changed element that does not decode alone).
  bool reuse(std::string_view bytes);
  // Brings `value`, decoded from the element `before`, to the decode of
  // `now`, an element of the same name `level` documents deep; false when
  // `now` does not decode.
  bool refresh(morvalen_core::BsonValue& value, const morvalen_core::RawElement& before,
               const morvalen_core::RawElement& now, int level);
  // The same for a document and the fields of both, in order; false also
  // when they differ in names.
  bool refresh_document(morvalen_core::BsonDocument& doc, const morvalen_core::RawDocument& before,
                        const morvalen_core::RawDocument& now, int level);

  morvalen_core::BsonDocument kept_;
  bool have_kept_ = false;
  // The kept body's bytes and its elements' places in them.
  std::string bytes_;
  std::vector<Span> spans_;
  // The elements of the body being decoded; empty when it is not to be kept.
  std::vector<Span> next_;
  // A changed element framed as a document of its own.
  std::string scratch_;
};

// A connection's decoders: the body section's, and that of a sequence of
// one document (an update's or a delete's one statement), which a driver
// sends alike from one command to the next but for its values.
struct BodyDecoders {
  BodyDecoder section;
  BodyDecoder statement;
};

// What a command needs of its connection besides the command itself.
struct ConnectionData {
  uint64_t conn_id = 0;
  std::shared_ptr<morvalen_commands::auth::ConnectionAuth> auth;
  std::optional<std::string> client_subject;  // TLS with a client certificate only
  // The connection's entry in the table of running operations.
  std::unique_ptr<morvalen_commands::operations::OperationSlot> operation_slot;
  // The context the connection's commands run in, made at its first command
  // and made ready for each later one by command_context.
  std::optional<morvalen_commands::CommandContext> context;
  BodyDecoders decoders;
};

// The context of one command, database "admin".
morvalen_commands::CommandContext make_context(const ConnectionData& conn, Shared& shared);

// The connection's context made ready for its next command, as make_context
// would make it: the server's registries and the connection's own data stay
// from the command before (they cannot change while the connection lives),
// and only what a command sets or reads afresh is set again, where making it
// anew copied about ten shared pointers and strings per command.
morvalen_commands::CommandContext& command_context(ConnectionData& conn, Shared& shared);

// Dispatch, with any exception that escapes it turned into the
// InternalError reply: a fault in one command must not end the process.
// With `cluster_time`, the cluster-time fields may be left out of the reply
// and described there (morvalen_commands::dispatch_deferring_cluster_time);
// a dispatch the options replace always answers whole replies.
morvalen_core::BsonDocument guarded_dispatch(
    Shared& shared, const morvalen_core::BsonDocument& body,
    morvalen_commands::CommandContext& ctx,
    std::optional<morvalen_commands::ClusterTimeFields>* cluster_time = nullptr);

// One OP_MSG command (or a stream's re-dispatch): database from a string
// `$db`, guarded dispatch, then the top statistics. `raw` is what `body`
// was decoded from, when it was. With `defer_cluster_time`, the outcome's
// reply may leave its cluster-time fields to the encoder.
DispatchOutcome run_dispatch(const morvalen_core::BsonDocument& body,
                             std::optional<std::vector<std::string>> raw_documents,
                             ConnectionData& conn, Shared& shared,
                             morvalen_commands::RawBody raw = {},
                             bool defer_cluster_time = false);

// The text before the first "."; "admin" when that is empty.
std::string db_from_namespace(std::string_view ns);

struct MergedBody {
  morvalen_core::BsonDocument body;
  // An insert's "documents" sequence, byte for byte.
  std::optional<std::vector<std::string>> raw_documents;
  // The bytes `body` came from, views into the message; `raw.body` is left
  // for the caller to point at `body` once it has its final address.
  morvalen_commands::RawBody raw;
  // The fields of the body section, ahead of those the sequences added;
  // zero when a sequence replaced one of them, and the body may not be kept
  // as the section's decode.
  size_t section_fields = 0;
  // The field that holds the one document the statement decoder decoded.
  std::optional<size_t> statement_field;
};
// Decodes the body (through `decoders` when there are some) and sets each
// document sequence as an array field named by its identifier, except an
// insert's "documents", which stays raw. Fails with the decoder's text.
std::expected<MergedBody, std::string> merge_op_msg_body(const morvalen_wire::OpMsg& msg,
                                                         BodyDecoders* decoders = nullptr);
// Hands a merged body, done with, back to the decoders it came from.
void keep_merged(BodyDecoders& decoders, MergedBody merged);

}  // namespace morvalen_server
