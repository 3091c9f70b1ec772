// Streaming a pipeline's read into its $sort or $group under the memory
// budget, and the cursor over a spilled sort's merge.
#include "aggregate_spill.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string_view>

#include "morvalen_commands/find.h"
#include "morvalen_commands/operations.h"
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

using morvalen_core::spill::DocStream;
using Collation = morvalen_core::collation::Collation;

// What the stages run over a stream need after the command has returned:
// the getMores that pull the stream run them.
struct StreamRun {
  BsonDocument vars;
  std::optional<Collation> collation;
  std::string ns;  // named in the errors of the stages
};

// A stream made from the one below it; a failure below becomes its own.
class StagedStream : public cursors::CommandStream {
 public:
  std::optional<CommandError> command_error() const override { return error_; }

 protected:
  explicit StagedStream(std::unique_ptr<DocStream> inner) : inner_(std::move(inner)) {}
  // The next document from below. A stream read to its end is dropped at
  // once, so its files go before the cursor does.
  std::expected<bool, std::string> pull(std::string& out) {
    if (!inner_) return false;
    auto got = inner_->next(out);
    if (!got) {
      error_ = cursors::stream_error(inner_.get(), got.error());
    } else if (!*got) {
      inner_.reset();
    }
    return got;
  }
  std::unexpected<std::string> fail(CommandError error) {
    std::string message = error.errmsg;
    error_ = std::move(error);
    return std::unexpected(std::move(message));
  }

  std::unique_ptr<DocStream> inner_;
  std::optional<CommandError> error_;
};

// Stages that map each document on their own, run over the stream a piece
// at a time.
class MappedStream final : public StagedStream {
 public:
  MappedStream(std::unique_ptr<DocStream> inner, Stages stages,
               std::shared_ptr<const StreamRun> run)
      : StagedStream(std::move(inner)), stages_(std::move(stages)), run_(std::move(run)) {}

  std::expected<bool, std::string> next(std::string& out) override {
    while (at_ == ready_.size()) {
      ready_.clear();
      at_ = 0;
      Documents piece;
      std::string raw;
      while (piece.size() < kPieceDocs) {
        auto got = pull(raw);
        if (!got) return std::unexpected(std::move(got.error()));
        if (!*got) break;
        auto doc = morvalen_core::decode_document(raw);
        if (!doc) return fail(util::minimal_decode_err(doc.error()));
        piece.push_back(std::move(*doc));
      }
      if (piece.empty()) return false;
      const Collation* collation = run_->collation ? &*run_->collation : nullptr;
      auto mapped = core_run(std::move(piece), stages_, run_->vars, collation, run_->ns);
      if (!mapped) return fail(std::move(mapped.error()));
      ready_.reserve(mapped->size());
      for (const BsonDocument& doc : *mapped) ready_.push_back(morvalen_core::encode_document(doc));
    }
    out = std::move(ready_[at_++]);
    return true;
  }

 private:
  Stages stages_;
  std::shared_ptr<const StreamRun> run_;
  std::vector<std::string> ready_;
  size_t at_ = 0;
};

// {$limit: n}: the first n documents; the stream below is dropped after them.
class LimitStream final : public StagedStream {
 public:
  LimitStream(std::unique_ptr<DocStream> inner, uint64_t limit)
      : StagedStream(std::move(inner)), left_(limit) {}
  std::expected<bool, std::string> next(std::string& out) override {
    if (left_ == 0) {
      inner_.reset();
      return false;
    }
    auto got = pull(out);
    if (got && *got) --left_;
    return got;
  }

 private:
  uint64_t left_;
};

// {$skip: n}: all but the first n documents, which are read past, not held.
class SkipStream final : public StagedStream {
 public:
  SkipStream(std::unique_ptr<DocStream> inner, uint64_t skip)
      : StagedStream(std::move(inner)), skip_(skip) {}
  std::expected<bool, std::string> next(std::string& out) override {
    for (; skip_ > 0; --skip_) {
      auto got = pull(out);
      if (!got || !*got) return got;
    }
    return pull(out);
  }

 private:
  uint64_t skip_;
};

// How a stage after the first sort or group runs over its stream.
enum class StreamStep { kMap, kLimit, kSkip, kBlocking, kHeld };

StreamStep step_of(const BsonValue& stage, uint64_t& count) {
  if (per_document(stage)) return StreamStep::kMap;
  if (!stage.is_document() || stage.as_document().size() != 1) return StreamStep::kHeld;
  const auto& [name, spec] = stage.as_document().at(0);
  if (name == "$sort" || name == "$group") return StreamStep::kBlocking;
  if (name != "$limit" && name != "$skip") return StreamStep::kHeld;
  auto n = morvalen_core::aggregate::stage_nonneg_int(spec);
  if (!n) return StreamStep::kHeld;
  count = static_cast<uint64_t>(*n);
  if (name == "$skip") return StreamStep::kSkip;
  return count > 0 ? StreamStep::kLimit : StreamStep::kHeld;
}

// Where the stages from `from` on stop streaming: the first that takes its
// input as a list.
size_t streamed_end(const Stages& rest, size_t from) {
  uint64_t count = 0;
  while (from < rest.size() && step_of(rest[from], count) != StreamStep::kHeld) ++from;
  return from;
}

using Streamed = std::expected<std::unique_ptr<DocStream>, CommandError>;

// The stream's documents through a further $sort or $group, which spills
// past the budget as the first one does. A group failing on a document
// reports what it reports over that document alone, which is what the held
// run reports. None when the stage cannot run or finish otherwise: the held
// path runs the pipeline and reports it.
std::optional<Streamed> through_blocking(std::unique_ptr<DocStream> stream, const BsonValue& stage,
                                         const morvalen_core::spill::Budget* budget,
                                         const StreamRun& run) {
  const BsonDocument& vars = run.vars;
  const auto& [name, spec] = stage.as_document().at(0);
  const bool sorting = name == "$sort";
  std::optional<StageSorter> sorter;
  std::optional<Grouper> grouper;
  if (sorting) {
    auto s = StageSorter::for_stage(spec, budget);
    if (!s) return std::nullopt;
    sorter.emplace(std::move(*s));
  } else {
    auto g = Grouper::for_stage(spec, vars);
    if (!g) return std::nullopt;
    grouper.emplace(std::move(*g));
    grouper->set_spill(budget);
  }
  // A group decodes only the fields it reads.
  std::optional<std::set<std::string, std::less<>>> names;
  if (!sorting) {
    if (auto fields = morvalen_core::group::referenced_top_level_fields(spec)) {
      names.emplace(fields->begin(), fields->end());
    }
  }
  std::string raw;
  for (;;) {
    if (auto stop = operations::check_stop(); !stop)
      return std::unexpected(std::move(stop.error()));
    auto got = stream->next(raw);
    if (!got) return std::unexpected(cursors::stream_error(stream.get(), std::move(got.error())));
    if (!*got) break;
    std::expected<BsonDocument, CommandError> doc;
    if (names) {
      doc = util::decode_doc_minimal(raw, *names);
    } else if (auto full = morvalen_core::decode_document(raw)) {
      doc = std::move(*full);
    } else {
      doc = std::unexpected(util::minimal_decode_err(full.error()));
    }
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (sorting) {
      if (!sorter->add(std::move(*doc))) return std::nullopt;
    } else if (!grouper->add(*doc)) {
      Documents alone;
      alone.push_back(std::move(*doc));
      const Collation* collation = run.collation ? &*run.collation : nullptr;
      auto named = core_run(std::move(alone), std::span(&stage, 1), vars, collation, run.ns);
      if (!named) return std::unexpected(std::move(named.error()));
      return std::nullopt;
    }
  }
  stream.reset();
  Documents held;
  if (sorting) {
    auto sorted = sorter->finish();
    if (!sorted) return std::nullopt;
    if (sorted->stream) return std::move(sorted->stream);
    held = std::move(sorted->docs);
  } else {
    auto groups = grouper->finish_output();
    if (!groups) return std::nullopt;
    if (groups->stream) return std::move(groups->stream);
    held = std::move(groups->docs);
  }
  return morvalen_core::spill::stream_of(util::encode_docs(std::move(held)));
}

}  // namespace

std::optional<std::expected<SourceRead, CommandError>> read_into_blocking_stage(
    storage::Storage& storage, std::string_view db, std::string_view coll,
    const LiftedMatch& lifted, const BsonValue* hint, const BsonDocument& vars,
    const morvalen_core::collation::Collation* collation, std::string_view run_ns) {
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
  const size_t end = streamed_end(rest, at + 1);
  if (morvalen_core::aggregate::constant_folding_error(std::span(rest.data(), end), vars)) {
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
  std::unique_ptr<DocStream> stream;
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
  // The stages after a spilled sort or group run over its stream, a further
  // sort or group spilling in turn, up to the first stage that takes its
  // input as a list.
  std::shared_ptr<const StreamRun> run;
  if (end > at + 1) {
    run = std::make_shared<const StreamRun>(
        StreamRun{vars, collation ? std::optional<Collation>(*collation) : std::nullopt,
                  std::string(run_ns)});
  }
  size_t next = at + 1;
  while (next < end) {
    uint64_t count = 0;
    const StreamStep step = step_of(rest[next], count);
    if (step == StreamStep::kMap) {
      size_t last = next;
      while (last < end && per_document(rest[last])) ++last;
      stream = std::make_unique<MappedStream>(std::move(stream),
                                              Stages(rest.begin() + static_cast<ptrdiff_t>(next),
                                                     rest.begin() + static_cast<ptrdiff_t>(last)),
                                              run);
      next = last;
      continue;
    }
    if (step == StreamStep::kLimit) {
      stream = std::make_unique<LimitStream>(std::move(stream), count);
    } else if (step == StreamStep::kSkip) {
      stream = std::make_unique<SkipStream>(std::move(stream), count);
    } else {
      auto through = through_blocking(std::move(stream), rest[next], budget, *run);
      if (!through) return std::nullopt;
      if (!*through) return std::unexpected(std::move(through->error()));
      stream = std::move(**through);
    }
    ++next;
  }
  if (next == rest.size()) {
    SourceRead out;
    out.sorted = std::move(stream);
    return out;
  }
  // A stage that takes a list: the stream is read back whole for it.
  Documents docs;
  std::string raw;
  for (;;) {
    auto got = stream->next(raw);
    if (!got) return std::unexpected(cursors::stream_error(stream.get(), std::move(got.error())));
    if (!*got) break;
    auto doc = morvalen_core::decode_document(raw);
    if (!doc) return std::unexpected(util::minimal_decode_err(doc.error()));
    docs.push_back(std::move(*doc));
  }
  return SourceRead{std::move(docs),
                    Stages(rest.begin() + static_cast<ptrdiff_t>(next), rest.end())};
}

HandlerResult reply_from_stream(std::unique_ptr<morvalen_core::spill::DocStream> sorted,
                                int64_t batch_size, const std::string& ns,
                                cursors::CursorRegistry& registry, cursors::CursorOwners owners,
                                uint64_t client) {
  const int64_t first = batch_size >= 0 ? batch_size : find::kDefaultBatchSize;
  // One more than the first batch, so that a cursor opens exactly when the
  // whole answer would open one.
  auto front = cursors::take_front(sorted, static_cast<uint64_t>(first) + 1);
  if (!front) return std::unexpected(cursors::stream_error(sorted.get(), std::move(front.error())));
  auto docs = util::decode_docs(std::move(*front));
  if (!docs) return std::unexpected(std::move(docs.error()));
  auto split = find::split_docs_into_cursor(std::move(*docs), batch_size, ns, registry, false,
                                            std::move(owners), client);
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
