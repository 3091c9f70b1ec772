// The write and count commands: insert, update, delete and count, the
// explanation of a document validation failure, and the helpers that
// findAndModify and bulkWrite share with them.
//
// Thread safety: stateless handlers; each runs on its connection's thread
// and reaches the store only through the storage interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_commands/storage.h"
#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"

namespace morvalen_commands::crud {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// ---------------------------------------------------------------------------
// insert

HandlerResult insert(const BsonDocument& body, CommandContext& ctx);
// The road for documents that arrived as an OP_MSG document sequence: they
// reach the store as the bytes that arrived and are decoded only to be
// validated.
HandlerResult insert_raw_path(std::string_view db, std::string_view coll,
                              std::vector<std::string> raw, bool ordered,
                              const BsonDocument* validator, storage::Storage& storage);
// The success reply: the store's count, then the pre-check write errors
// and the store's write errors, whose positions `positions` maps back to
// the command's batch.
BsonDocument insert_reply(uint64_t n, std::vector<BsonDocument> store_errors,
                          std::vector<BsonDocument> pre_errors,
                          const std::vector<size_t>& positions);
std::expected<std::string, CommandError> encode_doc(const BsonDocument& doc);

// ---------------------------------------------------------------------------
// Document validation

// Why `doc` fails `validator`: the errInfo document of a validation error.
// The caller has already found that it fails; this only explains.
BsonDocument validation_error_info(const BsonDocument& validator, const BsonDocument& doc);
// Whether {path: condition} matches `doc`; an evaluation error counts as no.
bool clause_matches(const BsonDocument& doc, std::string_view path, const BsonValue& condition);

// The collection's validator as a write applies it, and whether it applies
// only to documents that already satisfied it ("moderate").
struct ValidatorChoice {
  std::optional<BsonDocument> validator;
  bool moderate = false;
};
ValidatorChoice choose_validator(const BsonDocument& options, bool bypass);

// A view holds no documents of its own: a write to its namespace would land
// where no read of the view looks, yet be reported as done. Code 166
// CommandNotSupportedOnView for a namespace whose options make it a view.
std::expected<void, CommandError> refuse_view_write(const BsonDocument& options,
                                                    std::string_view db, std::string_view coll);

// ---------------------------------------------------------------------------
// update, delete, count

HandlerResult update(const BsonDocument& body, CommandContext& ctx);
HandlerResult delete_(const BsonDocument& body, CommandContext& ctx);
HandlerResult count(const BsonDocument& body, CommandContext& ctx);

// Whether an update on a time-series collection touches the meta field only.
bool ts_update_is_meta_only(const BsonValue* u, std::string_view meta_field);
// The elements of an array field, viewed in `doc`; empty when absent or not
// an array.
std::span<const BsonValue> array_field(const BsonDocument& doc, std::string_view name);
// InvalidLength when the batch field is absent, not an array or empty.
std::expected<void, CommandError> empty_batch(const BsonDocument& body, std::string_view name);
// The same of the batch field already looked up (`v` null when absent).
std::expected<void, CommandError> empty_batch(const BsonValue* v);

// The filter of the write that follows picking one document: its `_id`,
// the original query again (so a document changed since the pick no longer
// matches), and, when the write runs under a collation, an `_id` test that
// the collation cannot widen to another document whose `_id` only collates
// equal.
BsonDocument picked_target(const BsonValue& id, const BsonDocument& query, bool collated);

}  // namespace morvalen_commands::crud
