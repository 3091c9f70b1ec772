// Pipelines whose blocking stage runs within the store's memory budget.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "morvalen_commands/aggregate.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/find.h"

namespace morvalen_commands::aggregate {

// A pipeline whose stages after the lifted $match are stages that each turn
// one document into documents of its own ($match, $project, $addFields,
// $set, $unset, $unwind, $replaceRoot, $replaceWith, $redact), then a $sort
// or a $group: the read streams through the former into the latter, which
// spills past the store's budget, so neither the input nor the stage's
// state is held whole. When it spilled, the stages after it run over its
// stream as well: those per-document stages, $limit and $skip as the
// stream is read, a further $sort or $group spilling in turn. A pipeline
// streamed to its end comes back as a stream in `sorted`, whose failures
// name `run_ns` as the held run would; otherwise the stream is read back
// whole for the first stage that takes a list. None when the pipeline has
// another shape or a sort or group refuses a document: the ordinary path
// then runs it in memory and reports the failure as it always does (any
// spill files are gone by then).
std::optional<std::expected<SourceRead, CommandError>> read_into_blocking_stage(
    storage::Storage& storage, std::string_view db, std::string_view coll,
    const LiftedMatch& lifted, const BsonValue* hint, const BsonDocument& vars,
    const morvalen_core::collation::Collation* collation, std::string_view run_ns);

// The cursor reply of an aggregate whose answer is the stream `sorted`: its first batch
// taken from the stream, the cursor pulling the rest as getMore asks.
HandlerResult reply_from_stream(std::unique_ptr<morvalen_core::spill::DocStream> sorted,
                                int64_t batch_size, const std::string& ns,
                                cursors::CursorRegistry& registry, cursors::CursorOwners owners,
                                uint64_t client);

// The reply that opens an aggregate's cursor over `split`.
HandlerResult first_batch_reply(find::DocSplit split, const std::string& ns);

}  // namespace morvalen_commands::aggregate
