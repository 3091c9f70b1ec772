// Streaming a pipeline's read into its $sort or $group under the memory
// budget, and the cursor over a spilled sort's merge.
#include "aggregate_spill.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "morvalen_commands/find.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/group.h"

namespace morvalen_commands::aggregate {

namespace {

using morvalen_core::BsonArray;
using morvalen_core::aggregate::StageSorter;
using morvalen_core::group::Grouper;

// Stages that map each document on its own, in order: running them over
// the input in pieces gives what running them over all of it gives.
constexpr std::string_view kPerDocument[] = {"$match",       "$project",     "$addFields",
                                             "$set",         "$unset",       "$unwind",
                                             "$replaceRoot", "$replaceWith", "$redact"};
// Documents run through those stages at a time.
constexpr size_t kPieceDocs = 512;

bool per_document(const BsonValue& stage) {
  if (!stage.is_document() || stage.as_document().size() != 1) return false;
  return std::ranges::find(kPerDocument, stage.as_document().at(0).first) != std::end(kPerDocument);
}

// A leading {$limit: n} of the stages after a sort or group: how many of
// its documents they can look at.
std::optional<size_t> leading_limit(const Stages& after) {
  if (after.empty() || !after.front().is_document()) return std::nullopt;
  const BsonDocument& stage = after.front().as_document();
  if (stage.size() != 1 || stage.at(0).first != "$limit") return std::nullopt;
  const BsonValue& n = stage.at(0).second;
  const int64_t count = n.is_int32() ? n.as_int32() : n.is_int64() ? n.as_int64() : 0;
  if (count <= 0) return std::nullopt;
  return static_cast<size_t>(count);
}

}  // namespace

std::optional<std::expected<SourceRead, CommandError>> read_into_blocking_stage(
    storage::Storage& storage, std::string_view db, std::string_view coll,
    const LiftedMatch& lifted, const BsonValue* hint, const BsonDocument& vars,
    const morvalen_core::collation::Collation* collation) {
  const Stages& rest = lifted.rest;
  size_t at = 0;
  while (at < rest.size() && per_document(rest[at])) ++at;
  if (at == rest.size() || !rest[at].is_document() || rest[at].as_document().size() != 1) {
    return std::nullopt;
  }
  const auto& [name, spec] = rest[at].as_document().at(0);
  const bool sorting = name == "$sort";
  if (!sorting && name != "$group") return std::nullopt;
  // A constant a stage cannot fold fails the pipeline even over no input.
  if (morvalen_core::aggregate::constant_folding_error(std::span(rest.data(), at + 1), vars)) {
    return std::nullopt;
  }
  const std::span<const BsonValue> mapping(rest.data(), at);
  // A group straight after the read decodes only the fields it reads.
  std::optional<std::set<std::string, std::less<>>> names;
  if (!sorting && at == 0) {
    if (auto fields = morvalen_core::group::referenced_top_level_fields(spec)) {
      names.emplace(fields->begin(), fields->end());
    }
  }
  const morvalen_core::spill::Budget* budget = storage.spill_budget();

  std::optional<Grouper> grouper;
  std::optional<StageSorter> sorter;
  Documents piece;
  bool failed = false;
  auto restart = [&] {
    grouper.reset();
    sorter.reset();
    piece.clear();
    failed = false;
    if (sorting) {
      if (auto s = StageSorter::for_stage(spec, budget)) {
        sorter.emplace(std::move(*s));
      } else {
        failed = true;
      }
    } else if (auto g = Grouper::for_stage(spec, vars)) {
      grouper.emplace(std::move(*g));
      grouper->set_spill(budget);
    } else {
      failed = true;
    }
  };
  auto feed = [&](BsonDocument doc) {
    return sorting ? sorter->add(std::move(doc)).has_value() : grouper->add(doc).has_value();
  };
  auto flush = [&] {
    auto mapped =
        morvalen_core::aggregate::apply_pipeline(std::move(piece), mapping, vars, collation);
    piece.clear();
    if (!mapped) return false;
    for (BsonDocument& doc : *mapped) {
      if (!feed(std::move(doc))) return false;
    }
    return true;
  };
  auto visit = [&](std::string_view raw) {
    if (failed) return false;
    std::optional<BsonDocument> doc;
    if (names) {
      if (auto d = util::decode_doc_minimal(raw, *names)) doc = std::move(*d);
    } else if (auto d = morvalen_core::decode_document(raw)) {
      doc = std::move(*d);
    }
    if (doc) {
      if (mapping.empty()) {
        if (feed(std::move(*doc))) return true;
      } else {
        piece.push_back(std::move(*doc));
        if (piece.size() < kPieceDocs || flush()) return true;
      }
    }
    // The ordinary path runs the stages again and reports the failure.
    failed = true;
    grouper.reset();
    sorter.reset();
    return false;
  };
  auto read =
      storage.visit_collated(db, coll, lifted.filter, hint, collation, vars, restart, visit);
  if (!read) return std::unexpected(util::command_error_during(read.error(), ""));
  if (failed || (!sorter && !grouper) || (!piece.empty() && !flush())) return std::nullopt;

  Stages after(rest.begin() + static_cast<ptrdiff_t>(at) + 1, rest.end());
  std::unique_ptr<morvalen_core::spill::DocStream> stream;
  if (sorting) {
    auto sorted = sorter->finish();
    if (!sorted) return std::nullopt;
    if (!sorted->stream) return SourceRead{std::move(sorted->docs), std::move(after)};
    stream = std::move(sorted->stream);
  } else {
    auto groups = grouper->finish_output();
    if (!groups) return std::nullopt;
    if (!groups->stream) return SourceRead{std::move(groups->docs), std::move(after)};
    stream = std::move(groups->stream);
  }
  if (after.empty()) {
    SourceRead out;
    out.sorted = std::move(stream);
    return out;
  }
  // Later stages take a list: the stream is read back whole, or only as far
  // as a $limit right after the stage looks.
  const size_t want = leading_limit(after).value_or(std::numeric_limits<size_t>::max());
  Documents docs;
  std::string raw;
  while (docs.size() < want) {
    auto got = stream->next(raw);
    if (!got) return std::unexpected(CommandError::internal(got.error()));
    if (!*got) break;
    auto doc = morvalen_core::decode_document(raw);
    if (!doc) return std::unexpected(util::minimal_decode_err(doc.error()));
    docs.push_back(std::move(*doc));
  }
  return SourceRead{std::move(docs), std::move(after)};
}

HandlerResult reply_from_stream(std::unique_ptr<morvalen_core::spill::DocStream> sorted,
                                int64_t batch_size, const std::string& ns,
                                cursors::CursorRegistry& registry, cursors::CursorOwners owners) {
  const int64_t first = batch_size >= 0 ? batch_size : find::kDefaultBatchSize;
  // One more than the first batch, so that a cursor opens exactly when the
  // whole answer would open one.
  auto front = cursors::take_front(sorted, static_cast<uint64_t>(first) + 1);
  if (!front) return std::unexpected(CommandError::internal(front.error()));
  auto docs = util::decode_docs(std::move(*front));
  if (!docs) return std::unexpected(std::move(docs.error()));
  auto split = find::split_docs_into_cursor(std::move(*docs), batch_size, ns, registry, false,
                                            std::move(owners));
  if (!split) return std::unexpected(split.error());
  if (sorted) registry.attach_more(split->cursor_id, std::move(sorted));
  return first_batch_reply(std::move(*split), ns);
}

HandlerResult first_batch_reply(find::DocSplit split, const std::string& ns) {
  return BsonDocument{
      {"cursor", BsonDocument{{"firstBatch", BsonArray(std::move(split.first_batch))},
                              {"id", split.cursor_id},
                              {"ns", ns}}},
      {"ok", 1.0}};
}

}  // namespace morvalen_commands::aggregate
