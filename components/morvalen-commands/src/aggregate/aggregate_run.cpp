// The segmented run of a pipeline: runs of engine stages go to the query
// core in one call; the stages the engine does not run are carried out here.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <random>

#include "aggregate_foreign.h"
#include "morvalen_commands/aggregate.h"
#include "morvalen_commands/aggregate_geonear.h"
#include "morvalen_commands/aggregate_stats.h"
#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/operations.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/query.h"

namespace morvalen_commands::aggregate {

namespace {

using morvalen_core::BsonArray;
using morvalen_core::fallback::ConstantExpression;
using morvalen_core::fallback::Fallback;
using Collation = morvalen_core::collation::Collation;
using Run = std::expected<Documents, CommandError>;

// This text doubles as a marker: core_run answers with it when the engine gives no named error,
// and stage_expression_error compares against it to tell that general refusal from a specific
// error. Both must keep using this one constant.
constexpr std::string_view kNotSupported =
    "aggregation pipeline uses a stage or operator not supported by the Core server";

// The name for code 73 is given here by hand; other codes get theirs from util::error_code_name.
std::unexpected<CommandError> fail(int32_t code, std::string message) {
  std::string name = code == 73 ? "InvalidNamespace" : util::error_code_name(code);
  return std::unexpected(CommandError(code, std::move(name), std::move(message)));
}
// For codes whose name is derived from the number itself: 40169 becomes "Location40169".
std::unexpected<CommandError> fail_at(int32_t code, std::string message) {
  return std::unexpected(CommandError(code, fmt::format("Location{}", code), std::move(message)));
}

// Decides how run_segmented treats a stage. kEngine stages are gathered into a batch, while any
// other class first forces that batch to run and is then carried out on its own.
enum class StageClass { kEngine, kDocuments, kSource, kStoreBacked };

// A name that is not listed counts as an engine stage, so an unknown stage is left for the query
// core to judge rather than refused here.
StageClass classify(std::string_view name) {
  if (name == "$documents") return StageClass::kDocuments;
  if (name == "$currentOp" || name == "$listSessions" || name == "$listLocalSessions") {
    return StageClass::kSource;
  }
  // Keep this list in step with the branches of store_backed_stage, since a name without a branch
  // there ends in error 115. The array size must match too: a spare slot would hold an empty
  // string and catch a stage whose name is empty.
  static constexpr std::array<std::string_view, 10> kStoreBacked = {
      "$out",       "$merge",      "$lookup", "$graphLookup", "$geoNear",
      "$collStats", "$indexStats", "$facet",  "$unionWith",   "$sample"};
  if (std::find(kStoreBacked.begin(), kStoreBacked.end(), name) != kStoreBacked.end()) {
    return StageClass::kStoreBacked;
  }
  return StageClass::kEngine;
}

// ---------------------------------------------------------------------------
// Stages carried out here.

Run documents_stage(const BsonValue& spec, const RunInput& in) {
  // Tested ahead of the evaluation so that an empty object gets its own code instead of the later
  // complaint that the value is not an array.
  if (spec.is_document() && spec.as_document().empty()) {
    return fail_at(51270, "Invalid empty sub-projection: _tempDocumentsField");
  }
  if (in.coll && !in.coll->empty()) {
    return fail(73, "'$documents' can only be run with {aggregate: 1}");
  }
  // There is no input document at this point, so the expression is evaluated against an empty root
  // and can draw only on constants and the variables.
  const BsonDocument empty;
  auto value = morvalen_core::expressions::eval(spec, {empty, in.vars});
  if (!value) {
    const std::string ns = fmt::format("{}.{}", in.db, in.coll.value_or(""));
    return std::unexpected(stage_expression_error(
        value.error(), "$documents expression not supported", ns, empty, spec, in.vars));
  }
  if (!value->is_array()) return fail(2, "$documents argument must evaluate to an array");
  Documents out;
  // The evaluated array is local, so its documents are moved out instead of copied. One element
  // that is not an object fails the whole stage.
  for (auto& element : value->as_array()) {
    if (!element.is_document()) return fail(2, "each $documents element must be an object");
    out.push_back(std::move(element.as_document()));
  }
  return out;
}

// Runs each named sub-pipeline over the same input and returns exactly one document, with one
// array per name: {a: [...], b: [...]} gives {a: [results of a], b: [results of b]}. The input is
// a const reference because every run_segmented call needs its own copy of it.
Run facet_stage(const BsonValue& spec, const Documents& docs, const RunInput& in) {
  if (!spec.is_document() || spec.as_document().empty()) {
    return fail_at(40169,
                   "the $facet specification must be a non-empty object, but found: $facet: " +
                       argtypes::render_stage_value(spec));
  }
  BsonDocument output;
  const BsonDocument no_command;
  const std::optional<BsonDocument> no_metadata;
  for (const auto& [name, value] : spec.as_document()) {
    if (!value.is_array()) {
      return fail_at(40170, fmt::format("arguments to $facet must be arrays, {} is type {}", name,
                                        argtypes::type_name(value)));
    }
    // Checking and running alternate facet by facet, so the first failure in specification order
    // is reported, whether it comes from a malformed element or from running an earlier facet.
    for (const auto& element : value.as_array()) {
      if (!element.is_document() || element.as_document().empty()) {
        return fail_at(40171, fmt::format("elements of arrays in $facet spec must be non-empty "
                                          "objects, {} argument contained an invalid element",
                                          name));
      }
      // Looks at every key of the element, not just the first one that names the stage.
      if (element.as_document().contains("$facet")) {
        return fail_at(40600, "$facet is not allowed to be used within a $facet stage");
      }
    }
    // The nested run keeps the collection, variables and collation, but gets an empty command.
    // With that, apply_source_stage describes the operation as {aggregate: 1} and not as the
    // client's command.
    RunInput nested{in.db, in.coll, in.vars, in.storage, in.collation, no_command, no_metadata};
    auto result = run_segmented(docs, value.as_array(), nested);
    if (!result) return std::unexpected(std::move(result.error()));
    BsonArray out;
    out.reserve(result->size());
    for (auto& d : *result) out.emplace_back(std::move(d));
    BsonValue facet(std::move(out));
    // Each $facet puts its input two levels down: a long pipeline of them
    // would nest without bound, and every later copy recurses that deep.
    if (!morvalen_core::aggregate::check_write_depth("$facet", name, facet)) {
      return nesting_too_deep("$facet");
    }
    output.append(name, std::move(facet));
  }
  Documents single;
  single.push_back(std::move(output));
  return single;
}

// Appends the other collection's documents after the incoming ones, keeping duplicates. The
// incoming documents stay untouched until the foreign read and its sub-pipeline have both
// succeeded.
Run union_with_stage(const BsonValue& spec, Documents docs, const RunInput& in) {
  std::string target;
  const BsonArray* pipeline = nullptr;
  if (spec.is_string()) {
    target = spec.as_string();
    if (target.empty()) {
      return fail(73, fmt::format("Namespace {}is not a valid collection name", in.db));
    }
  } else if (spec.is_document()) {
    const BsonValue* coll = spec.as_document().get("coll");
    if (!coll || !coll->is_string()) return fail(2, "$unionWith requires 'coll' (string)");
    target = coll->as_string();
    if (const BsonValue* p = spec.as_document().get("pipeline")) {
      if (!p->is_array()) return fail(2, "$unionWith 'pipeline' must be an array");
      // An empty pipeline is treated like a missing one, which spares a nested run that would
      // change nothing.
      if (!p->as_array().empty()) pipeline = &p->as_array();
    }
  } else {
    return fail(2, "$unionWith requires a collection name or {coll, pipeline} doc");
  }
  auto decoded = read_foreign(in.storage, in.db, target, "$unionWith", in.vars, in.collation);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  Documents extra = std::move(*decoded);
  if (pipeline) {
    // The sub-pipeline sees the command's variables ($$NOW, let) as the
    // outer stages do.
    const BsonDocument no_command;
    const std::optional<BsonDocument> no_metadata;
    // The target takes the place of the collection, so execution errors inside the sub-pipeline
    // name the foreign namespace and not the outer one.
    RunInput nested{in.db, target, in.vars, in.storage, in.collation, no_command, no_metadata};
    auto result = run_segmented(std::move(extra), *pipeline, nested);
    if (!result) return std::unexpected(std::move(result.error()));
    extra = std::move(*result);
  }
  docs.reserve(docs.size() + extra.size());
  for (auto& d : extra) docs.push_back(std::move(d));
  return docs;
}

// The seed in MORVALEN_SAMPLE_SEED: an unsigned decimal, optionally with a
// leading "+"; anything else means no seed.
std::optional<uint64_t> sample_seed() {
  const char* text = std::getenv("MORVALEN_SAMPLE_SEED");
  if (!text) return std::nullopt;
  std::string_view s(text);
  // std::from_chars does not accept a plus sign, so one is stripped first. A second one, as in
  // "++5", still fails the parse.
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t seed = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seed);
  // The error code catches overflow and text that does not start with a digit; the end check
  // catches trailing characters, so "12x" yields no seed instead of 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return seed;
}

// Draws without replacement: the whole input is shuffled and then cut to size. With 5 documents
// and size 2, the loop swaps at positions 4 down to 1 and the first two documents remain.
Run sample_stage(const BsonValue& spec, Documents docs) {
  const BsonValue* size_value = spec.is_document() ? spec.as_document().get("size") : nullptr;
  std::optional<int64_t> size = size_value ? util::as_i64(*size_value) : std::nullopt;
  if (!size) return fail(2, "$sample requires {size: N}");
  if (*size < 0) return fail(2, "$sample size must be non-negative");
  // Asking for at least as many documents as there are returns them in their existing order. This
  // also disposes of empty input, so docs.size() - 1 in the shuffle cannot wrap around. The cast
  // is sound because negative sizes were rejected just before.
  if (static_cast<uint64_t>(*size) >= docs.size()) return docs;
  auto shuffle = [&](auto& gen) {
    for (size_t i = docs.size() - 1; i > 0; --i) {
      std::uniform_int_distribution<size_t> pick(0, i);
      std::swap(docs[i], docs[pick(gen)]);
    }
  };
  if (docs.size() >= 2) {
    if (auto seed = sample_seed()) {
      // Built afresh on each call, so the same seed over the same input order repeats the same
      // sample with a given standard library.
      std::mt19937_64 gen(*seed);
      shuffle(gen);
    } else {
      // Seeded once per thread and then carried on from call to call, so threads share no
      // generator state and need no lock.
      thread_local std::mt19937_64 gen{std::random_device{}()};
      shuffle(gen);
    }
  }
  docs.resize(static_cast<size_t>(*size));
  return docs;
}

// Hands the stage to its implementation. $collStats and $indexStats are not given the incoming
// documents, so their output replaces whatever the earlier stages produced.
Run store_backed_stage(std::string_view name, const BsonValue& spec, Documents docs,
                       const RunInput& in) {
  if (name == "$facet") return facet_stage(spec, docs, in);
  if (name == "$unionWith") return union_with_stage(spec, std::move(docs), in);
  if (name == "$sample") return sample_stage(spec, std::move(docs));
  if (name == "$lookup") {
    return apply_lookup(&spec, std::move(docs), in.db, in.vars, in.storage, in.collation,
                        fmt::format("{}.{}", in.db, in.coll.value_or("")));
  }
  if (name == "$graphLookup") {
    return apply_graph_lookup(&spec, std::move(docs), in.db, in.vars, in.storage,
                              fmt::format("{}.{}", in.db, in.coll.value_or("")));
  }
  // Only the boolean true bypasses the target's validator; nested runs
  // carry an empty command and never do.
  const bool bypass = util::bool_field(in.command, "bypassDocumentValidation", false);
  if (name == "$merge") return apply_merge(&spec, std::move(docs), in.db, in.storage, bypass);
  if (name == "$out") return apply_out(spec, std::move(docs), in.db, in.storage, bypass);
  if (name == "$collStats") return apply_coll_stats(&spec, in.db, in.coll, in.storage);
  if (name == "$indexStats") return apply_index_stats(in.db, in.coll, in.storage);
  if (name == "$geoNear") {
    return apply_geo_near(&spec, std::move(docs), in.db, in.coll, in.vars, in.storage);
  }
  // Reached when classify lists a stage as store-backed but no branch above handles it.
  return std::unexpected(
      CommandError(115, "CommandNotSupported",
                   fmt::format("the {} aggregation stage is not supported by this server", name)));
}

}  // namespace

// Adds the context that fits the moment of failure. An error from optimizing takes precedence and
// leaves the namespace out; an execution error names the namespace if one is given; with neither,
// the message passes through unchanged.
std::string wrap_pipeline_error(std::string message, bool optimizing,
                                std::optional<std::string_view> ns) {
  if (optimizing) return "Failed to optimize pipeline :: caused by :: " + message;
  if (ns) {
    return fmt::format(
        "Executor error during aggregate command on namespace: {} :: caused by :: {}", *ns,
        message);
  }
  return message;
}

// Turns a failed expression evaluation into the error the client sees. A named error keeps its
// code and is wrapped by phase; a bare one is retried through core_run in the hope of a better
// name, with the caller's own wording as the last resort.
CommandError stage_expression_error(const Fallback& error, std::string_view unsupported,
                                    std::optional<std::string_view> ns, const BsonDocument& doc,
                                    const BsonValue& expr, const BsonDocument& vars) {
  if (error.is_bare()) {
    // The bare signal may stand for an error the engine names when the
    // same expression runs in $addFields over the same document: the
    // client hears that one, worded the same way.
    Documents one;
    one.push_back(doc);
    const BsonValue stage = BsonDocument{{"$addFields", BsonDocument{{"v", expr}}}};
    auto ran = core_run(std::move(one), std::span(&stage, 1), vars, nullptr, ns);
    // If the retry succeeds, or ends in the general refusal, it has told nothing about the cause,
    // so the unsupported text is used.
    if (!ran && ran.error().errmsg != kNotSupported) return std::move(ran.error());
    return CommandError::bad_value(std::string(unsupported));
  }
  const auto* server = error.server_error();
  std::string message = server->message;
  // An error raised before execution keeps its plain message, since neither the optimizing nor the
  // executing prefix would be true of it.
  if (!server->before_execution) {
    message = wrap_pipeline_error(std::move(message),
                                  server->constant_expression == ConstantExpression::kYes, ns);
  }
  return CommandError(server->code, util::error_code_name(server->code), std::move(message));
}

// Runs one batch of engine stages and maps failures to client errors. Constant folding is checked
// first, then the batch runs, and a bare refusal is looked into for a nameable runtime error
// before the general message is given. Without ns, execution errors carry no namespace prefix.
std::expected<Documents, CommandError> core_run(Documents docs, std::span<const BsonValue> stages,
                                                const BsonDocument& vars,
                                                const Collation* collation,
                                                std::optional<std::string_view> ns) {
  // Constant folding happens before any document is read, so a constant
  // that cannot be computed fails the pipeline even over no documents.
  if (auto folded = morvalen_core::aggregate::constant_folding_error(stages, vars)) {
    return fail(folded->code,
                wrap_pipeline_error(std::move(folded->message), folded->constant, ns));
  }
  // The input is kept only when the engine's refusal may turn out to be a
  // runtime error that can be named; a leading stage that only reads its
  // input then runs over it without a copy.
  const bool keep = morvalen_core::aggregate::may_name_runtime_error(stages);
  // The keeping variant leaves docs usable, while the other consumes them. That is why the
  // runtime_error lookup below must stay behind the keep test: without it, docs has been moved
  // from.
  auto result =
      keep ? morvalen_core::aggregate::apply_pipeline_keeping(docs, stages, vars, collation)
           : morvalen_core::aggregate::apply_pipeline(std::move(docs), stages, vars, collation);
  if (result) return std::move(*result);
  const Fallback& error = result.error();
  if (error.is_bare()) {
    if (keep) {
      if (auto named = morvalen_core::aggregate::runtime_error(docs, stages, vars, collation)) {
        return fail(named->code,
                    wrap_pipeline_error(std::move(named->message), named->constant, ns));
      }
    }
    return fail(2, std::string(kNotSupported));
  }
  const auto* server = error.server_error();
  std::string message = server->message;
  if (!server->before_execution) {
    message = wrap_pipeline_error(std::move(message),
                                  server->constant_expression == ConstantExpression::kYes, ns);
  }
  return fail(server->code, std::move(message));
}

// Produces a single document describing the running operation itself. It serves the
// session-listing stages, and $currentOp when run_segmented has no operations table to read.
Documents apply_source_stage(std::string_view db, const std::optional<std::string>& coll,
                             const BsonDocument& command,
                             const std::optional<BsonDocument>& client_metadata) {
  BsonDocument described;
  // A real aggregate command is echoed, with $db and cursor added only where absent so that the
  // client's own values stand.
  if (command.contains("aggregate")) {
    described = command;
    if (!described.contains("$db")) described.append("$db", std::string(db));
    if (!described.contains("cursor")) described.append("cursor", BsonDocument{});
  } else {
    described.append("aggregate", int32_t{1});
  }
  BsonDocument op;
  op.append("type", "op");
  op.append("host", "morvalen");
  op.append("desc", "$currentOp");
  op.append("active", false);
  op.append("currentOpTime", "");
  op.append("command", std::move(described));
  // With database "shop" and collection "items" this gives "shop.items"; without a collection it
  // gives "shop.$cmd.aggregate".
  op.append("ns", coll ? fmt::format("{}.{}", db, *coll) : fmt::format("{}.$cmd.aggregate", db));
  op.append("op", "command");
  if (client_metadata) {
    const BsonValue* app = client_metadata->get("application");
    const BsonValue* name = app && app->is_document() ? app->as_document().get("name") : nullptr;
    // appName appears only when the metadata holds a string at application.name, whereas
    // clientMetadata is attached whole in either case.
    if (name && name->is_string()) op.append("appName", name->as_string());
    op.append("clientMetadata", *client_metadata);
  }
  Documents out;
  out.push_back(std::move(op));
  return out;
}

// Walks the stages in order, passing current from one to the next. For $match, $sort, $lookup,
// $project, the first two go to core_run together, $lookup runs here, and $project goes to
// core_run at the end. An empty pipeline returns its input without calling the engine.
std::expected<Documents, CommandError> run_segmented(Documents docs,
                                                     std::span<const BsonValue> stages,
                                                     const RunInput& in) {
  const std::string ns = fmt::format("{}.{}", in.db, in.coll.value_or(""));
  Documents current = std::move(docs);
  Stages pending;
  // Runs the gathered stages over current and puts the result back. After a failure current has
  // been moved from, so callers must return the error at once. With nothing pending it does
  // nothing, which lets two non-engine stages follow each other directly.
  auto flush = [&]() -> std::expected<void, CommandError> {
    if (pending.empty()) return {};
    auto result = core_run(std::move(current), pending, in.vars, in.collation, ns);
    pending.clear();
    if (!result) return std::unexpected(std::move(result.error()));
    current = std::move(*result);
    return {};
  };
  for (size_t at = 0; at < stages.size(); ++at) {
    const BsonValue& stage = stages[at];
    // A malformed stage has no name to classify, so it joins the batch and the engine's answer to
    // it is what gets reported.
    if (!stage.is_document() || stage.as_document().empty()) {
      pending.push_back(stage);
      continue;
    }
    const auto& [name, spec] = stage.as_document().at(0);
    const StageClass cls = classify(name);
    if (cls == StageClass::kEngine) {
      pending.push_back(stage);
      continue;
    }
    // Earlier engine stages must finish first, because this stage works on their output. The stop
    // check follows, so a stop request is noticed here before each non-engine stage, but not
    // between the stages of one batch.
    if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
    if (auto stop = operations::check_stop(); !stop)
      return std::unexpected(std::move(stop.error()));
    Run next;
    switch (cls) {
      case StageClass::kDocuments:
        // $documents and the source stages do not read current; their result replaces it.
        next = documents_stage(spec, in);
        break;
      case StageClass::kSource:
        if (name == "$currentOp" && in.operations != nullptr) {
          next = operations::inprog_entries(*in.operations);
        } else {
          next = apply_source_stage(in.db, in.coll, in.command, in.client_metadata);
        }
        break;
      default:
        // A $lookup whose array the next stage unwinds hands each match
        // on as its own document.
        if (name == "$lookup" && at + 1 < stages.size()) {
          if (auto unwind = unwind_of_lookup(spec, stages[at + 1])) {
            // A $group next reads only some fields of the joined documents.
            std::optional<std::set<std::string, std::less<>>> read;
            if (at + 2 < stages.size()) read = lookup_foreign_fields(spec, stages[at + 2]);
            if (at + 2 < stages.size()) {
              // current is passed without a move because this call may decline. It has three
              // outcomes: an error, an empty optional that falls through to apply_lookup with the
              // same documents, or a finished result.
              auto grouped = apply_lookup_grouped(&spec, current, in.db, in.vars, in.storage,
                                                  in.collation, ns, *unwind, stages[at + 2],
                                                  read ? &*read : nullptr);
              if (!grouped) return std::unexpected(std::move(grouped.error()));
              if (*grouped) {
                next = std::move(**grouped);
                // Together with the loop's own increment this skips the $unwind and the $group
                // already covered: a $lookup at 3 continues at 6.
                at += 2;
                break;
              }
            }
            next = apply_lookup(&spec, std::move(current), in.db, in.vars, in.storage,
                                in.collation, ns, &*unwind, read ? &*read : nullptr);
            // Only the $unwind has been absorbed here. A following $group is still to run and is
            // picked up by the next turn of the loop.
            ++at;
            break;
          }
        }
        next = store_backed_stage(name, spec, std::move(current), in);
        break;
    }
    if (!next) return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
  // Engine stages after the last non-engine one are still pending here; without this call they
  // would be dropped silently.
  if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
  return current;
}

}  // namespace morvalen_commands::aggregate
