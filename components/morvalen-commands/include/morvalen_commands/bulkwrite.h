// The bulkWrite command: a list of insert, update and delete operations over
// namespaces named in a side list, run one by one through the insert,
// update and delete handlers, with one result per operation and totals
// returned through a cursor on "admin.$cmd.bulkWrite".
//
// Thread safety: a stateless handler on its connection's thread; it changes
// only its own request's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::bulkwrite {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

HandlerResult bulk_write(const BsonDocument& body, CommandContext& ctx);

// bulkWrite as a retryable write of the session `key` and `txn_number`:
// the first attempt runs and its outcome (each operation's result and the
// totals) is recorded; an attempt with the same body afterwards applies
// nothing and is answered from that record, through a cursor of its own.
BsonDocument run_retryable(const BsonDocument& body, CommandContext& ctx, const std::string& key,
                           int64_t txn_number);

// How many results open the first batch: at most `limit`, and fewer when
// their encoded sizes would reach 16 MiB + 1 (but at least one).
size_t first_batch_len(const std::vector<BsonDocument>& results, size_t count, size_t limit);
// IDLFailedToParse for a missing required field.
BsonDocument missing(std::string_view label);
// The result entry of a failed operation; keyPattern and keyValue come from
// `source` when it has them.
BsonDocument op_error(size_t index, int32_t code, std::string errmsg,
                      const BsonDocument* source = nullptr);
BsonDocument bad_value(std::string errmsg);
std::string render_op(const BsonDocument& op);

}  // namespace morvalen_commands::bulkwrite
