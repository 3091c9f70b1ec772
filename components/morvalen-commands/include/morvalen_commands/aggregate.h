// The aggregate command: its argument checks, the validation of a pipeline
// before anything is read, the resolution of views, the read of the source
// collection (absorbing what it can of the pipeline's head), and the run of
// the pipeline in segments: runs of consecutive stages go to the query
// core's engine in one call, and the stages the engine does not run
// (generated documents, source stages, sub-pipelines, sampling and the
// stages that need the store) are carried out here between those runs.
//
// Thread safety: stateless functions; a run executes on the calling thread
// and reaches the store only through the storage interface.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_commands/storage.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"
#include "morvalen_core/fallback.h"
#include "morvalen_core/spill.h"

namespace morvalen_commands::aggregate {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using Documents = std::vector<BsonDocument>;
using Stages = std::vector<BsonValue>;
using Check = std::expected<void, CommandError>;

// ---------------------------------------------------------------------------
// Validation: each validator walks every stage before the next one starts.

// Stage shapes and names, and the argument checks of a few stages.
Check validate_stage_names(std::span<const BsonValue> stages);
// Operator arguments inside $addFields, $project and $set.
Check validate_stage_expr_args(std::span<const BsonValue> stages);
// Unknown operators at the top of $project fields.
Check validate_project_exprs(std::span<const BsonValue> stages);
// Unknown operators anywhere in the stages' expressions.
Check validate_unknown_exprs(std::span<const BsonValue> stages);

// The whole check a pipeline passes before it runs: the four validators in
// order, then the expression problems (variables from `let_names` are
// defined) and the stage specifications. The catalog commands run it over a
// view's pipeline when the view is created or modified.
Check validate_pipeline(std::span<const BsonValue> stages,
                        const std::vector<std::string>& let_names);

// Every $out or $merge stage must be the last one.
Check check_final_stages(std::span<const BsonValue> stages);

// The check of a view's pipeline when the view is created or modified: what
// `validate_pipeline` refuses, and any $out or $merge, since every read of
// the view runs the view's stages in front of its own.
Check validate_view_pipeline(std::span<const BsonValue> stages);

// ---------------------------------------------------------------------------
// Views.

struct ResolvedView {
  std::string collection;
  Stages pipeline;
};
// The collection really read for `coll` and the pipeline with the stages of
// every view on the way in front. Never fails: a store error, a malformed
// view or a cycle ends the walk at the name reached.
ResolvedView resolve_view(storage::Storage& storage, std::string_view db, std::string_view coll,
                          std::span<const BsonValue> pipeline);

// ---------------------------------------------------------------------------
// Source read.

// The first stage holds $collStats, $indexStats or $documents: the
// collection is not read.
bool first_stage_has_any(std::span<const BsonValue> stages);

struct LiftedMatch {
  BsonDocument filter;
  Stages rest;
};
// A leading $match document becomes the read's filter.
LiftedMatch lift_leading_match(std::span<const BsonValue> stages);

struct RawPrefix {
  std::vector<storage::RawDoc> docs;
  Stages rest;
};
// Runs leading $limit, $skip and $match stages on the raw documents, while
// each of them can be run there; the rest stays for the executor.
RawPrefix reduce_raw_prefix(std::vector<storage::RawDoc> docs, std::span<const BsonValue> stages,
                            const BsonDocument& vars,
                            const morvalen_core::collation::Collation* collation);

// The read filter a leading $geoNear with maxDistance gives over the
// collection's geo index, or none.
std::optional<BsonDocument> geo_near_prefilter(const BsonValue& geo_near, std::string_view db,
                                               std::string_view coll, storage::Storage& storage);

struct SourceRead {
  Documents docs;
  Stages rest;
  // When set, the whole answer (a spilled sort or group that ends the
  // pipeline), read as the cursor needs it; docs and rest are then empty.
  std::unique_ptr<morvalen_core::spill::DocStream> sorted;
};
// Reads the source collection for `stages` and returns the starting
// documents with the stages still to run. `run_ns` is the namespace the
// errors of stages run over a stream name (the view's, for a view).
std::expected<SourceRead, CommandError> read_source(
    storage::Storage& storage, std::string_view db, std::string_view coll,
    std::span<const BsonValue> stages, const BsonValue* hint, const BsonDocument& vars,
    const morvalen_core::collation::Collation* collation, std::string_view run_ns);

// ---------------------------------------------------------------------------
// Execution.

// One run of a pipeline over documents held in memory.
struct RunInput {
  std::string_view db;
  std::optional<std::string> coll;
  const BsonDocument& vars;
  storage::Storage& storage;
  const morvalen_core::collation::Collation* collation = nullptr;
  const BsonDocument& command;
  const std::optional<BsonDocument>& client_metadata;
  // The server's running operations, which `$currentOp` lists; nested runs
  // and runs outside a server have none and describe only the aggregate.
  const operations::OperationRegistry* operations = nullptr;
};
std::expected<Documents, CommandError> run_segmented(Documents docs,
                                                     std::span<const BsonValue> stages,
                                                     const RunInput& in);

// One call of the engine over consecutive stages, its errors worded for the
// client. `ns` (the namespace text) words executor errors.
std::expected<Documents, CommandError> core_run(
    Documents docs, std::span<const BsonValue> stages, const BsonDocument& vars,
    const morvalen_core::collation::Collation* collation, std::optional<std::string_view> ns);

// "Failed to optimize pipeline :: caused by :: <m>" when the error arose
// while optimising, "Executor error during aggregate command on namespace:
// <ns> :: caused by :: <m>" with a namespace, else the message itself.
std::string wrap_pipeline_error(std::string message, bool optimizing,
                                std::optional<std::string_view> ns);

// The error of an expression a store-backed stage evaluates itself (a
// `$documents` argument, a `$lookup` let, a `$graphLookup` startWith): a
// server error keeps its code and message, wrapped as `core_run` wraps the
// same expression's error in `$addFields`. The bare signal is the error
// that `expr` gives in `$addFields` over `doc` with `vars`, when the engine
// names one there, else BadValue with `unsupported`.
CommandError stage_expression_error(const morvalen_core::fallback::Fallback& error,
                                    std::string_view unsupported,
                                    std::optional<std::string_view> ns, const BsonDocument& doc,
                                    const BsonValue& expr, const BsonDocument& vars);

// The single document that $currentOp, $listSessions and
// $listLocalSessions produce: a description of this aggregate operation.
Documents apply_source_stage(std::string_view db, const std::optional<std::string>& coll,
                             const BsonDocument& command,
                             const std::optional<BsonDocument>& client_metadata);

// ---------------------------------------------------------------------------
// Stages that read other collections.

// Writes `value` at the dotted `path` of `doc`: an existing field keeps its
// position, a new one goes last, and every step on the way that does not
// hold a document is replaced by an empty one.
void set_field_path(BsonDocument& doc, std::string_view path, BsonValue value);

// Whether a local and a foreign value (null when absent: the path was
// missing) join: single values compare by the BSON order (numbers by
// value, strings by bytes whatever the collation), arrays element by
// element, never as wholes; an empty array joins nothing.
bool lookup_match(const BsonValue* local, const BsonValue* foreign);

// The $lookup stage over `docs`, reading `from` in database `db`. With
// `unwind`, an $unwind of the stage's `as` path that follows it: each
// document's matches then go straight to their own output documents, as
// the two stages in turn would give them, and the array is never built.
// With `foreign_fields`, the later stages read only those top-level fields
// of the joined documents, and the others may be left out of them.
std::expected<Documents, CommandError> apply_lookup(
    const BsonValue* spec, Documents docs, std::string_view db, const BsonDocument& vars,
    storage::Storage& storage, const morvalen_core::collation::Collation* collation,
    std::optional<std::string_view> ns = std::nullopt,
    const morvalen_core::aggregate::Unwinder* unwind = nullptr,
    const std::set<std::string, std::less<>>* foreign_fields = nullptr);

// As apply_lookup with `unwind`, followed by the $group stage document
// `group`: each joined document goes straight to the group, and the
// groups are returned. None, with `docs` as they were given, when the
// stages are to run in turn instead: `group` is not a $group, or the group
// refuses its arguments or any document (so that its error comes as the
// stage alone gives it).
std::expected<std::optional<Documents>, CommandError> apply_lookup_grouped(
    const BsonValue* spec, Documents& docs, std::string_view db, const BsonDocument& vars,
    storage::Storage& storage, const morvalen_core::collation::Collation* collation,
    std::optional<std::string_view> ns, const morvalen_core::aggregate::Unwinder& unwind,
    const BsonValue& group, const std::set<std::string, std::less<>>* foreign_fields);

// For an equality $lookup (its stage document `lookup`) whose result only the $group
// stage `group` (the whole stage document) reads, with at most the $unwind
// of its `as` path between them: the top-level fields of the foreign
// documents that the $group can see; none when that cannot be known or
// it may read them whole.
std::optional<std::set<std::string, std::less<>>> lookup_foreign_fields(const BsonValue& lookup,
                                                                        const BsonValue& group);

// The $unwind that `lookup` (a $lookup stage's spec) may take into itself:
// `next`, when it unwinds exactly the `as` path.
std::optional<morvalen_core::aggregate::Unwinder> unwind_of_lookup(const BsonValue& lookup,
                                                                   const BsonValue& next);

// The $graphLookup stage: a breadth-first walk over the foreign collection
// for every input document.
std::expected<Documents, CommandError> apply_graph_lookup(
    const BsonValue* spec, Documents docs, std::string_view db, const BsonDocument& vars,
    storage::Storage& storage, std::optional<std::string_view> ns = std::nullopt);

// ---------------------------------------------------------------------------
// Stages that write.

// `overlay` merged into `base`: nested documents merge field by field, any
// other value (arrays included) replaces the base's.
BsonDocument deep_merge_docs(const BsonDocument& base, const BsonDocument& overlay);

// Refuses, before anything is written, documents that the target's
// validator rejects (unless `bypass`).
Check enforce_target_validator(storage::Storage& storage, std::string_view db,
                               std::string_view coll, std::span<const BsonDocument> docs,
                               bool bypass);

// The $merge stage; its output is always empty.
std::expected<Documents, CommandError> apply_merge(const BsonValue* spec, Documents docs,
                                                   std::string_view db, storage::Storage& storage,
                                                   bool bypass);

// The $out stage: the old target is replaced by the new content in one
// store transaction, so a failure or a crash leaves the old target whole.
// Its output is always empty.
std::expected<Documents, CommandError> apply_out(const BsonValue& spec, Documents docs,
                                                 std::string_view db, storage::Storage& storage,
                                                 bool bypass);

// Whether a collection name is one that $out of earlier releases filled
// aside before renaming it over its target: "tmp.agg_out." and 32 lowercase
// hexadecimal digits. Such a collection outlives its $out only when the
// server stopped part-way; $out no longer makes them.
bool is_out_leftover(std::string_view name);

// Drops every such leftover in every database; the number dropped. Run
// once when a server starts, before it takes connections, and for the
// target's database by every $out. A failure to list or drop leaves that
// collection for the next try.
uint64_t drop_out_leftovers(storage::Storage& storage);
uint64_t drop_out_leftovers_in(storage::Storage& storage, std::string_view db);

// ---------------------------------------------------------------------------
// The command handler.
HandlerResult aggregate(const BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::aggregate
