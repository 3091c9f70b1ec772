// Change-stream cursors: opening a stream from an aggregate's $changeStream
// stage, and the producer behind its tailable cursor.
#include "morvalen_commands/change_stream_cursors.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/query.h"

namespace morvalen_commands::changestream {

namespace {

using cursors::RawDoc;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;

// Used when the command's cursor document has no batchSize that reads as a number.
constexpr int64_t kDefaultBatchSize = 101;

// Ends in "Expected: " because modified_id_error appends the expected and the found `_id` to it.
constexpr std::string_view kModifiedIdText =
    "Executor error during getMore :: caused by :: Encountered an event whose _id field, which "
    "contains the resume token, was modified by the pipeline. Modifying the _id field of an "
    "event makes it impossible to resume the stream from that point. Only transformations that "
    "retain the unmodified _id field are allowed. Expected: ";

// Stages that open_change_stream hands to the producer; it refuses other names, apart from the
// split stage. They run on one poll's events at a time, so a stage that has to see the whole
// stream, such as a sort or a group, would give results per poll.
constexpr auto kKeptStages =
    std::to_array<std::string_view>({"$set", "$match", "$unset", "$redact", "$project",
                                     "$addFields", "$replaceRoot", "$replaceWith"});

// $and, $or and $nor are absent here because invalid_match_operator descends into them before it
// looks at this list.
constexpr auto kAcceptedMatchOperators =
    std::to_array<std::string_view>({"$expr", "$text", "$where", "$comment", "$jsonSchema",
                                     "$sampleRate", "$alwaysTrue", "$alwaysFalse", ""});

template <size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

CommandError history_lost() {
  return CommandError(286, "ChangeStreamHistoryLost",
                      "Resume of change stream was not possible, as the resume point may no "
                      "longer be in the oplog.");
}

// Oplog positions are unsigned at the storage interface and signed in the
// cursor; each conversion saturates instead of wrapping.
storage::Sequence to_sequence(int64_t seq) {
  // open_change_stream can arrive at -1 by taking one off sequence 0; that becomes 0 here.
  return seq < 0 ? 0 : static_cast<storage::Sequence>(seq);
}
int64_t from_sequence(storage::Sequence seq) {
  return static_cast<int64_t>(std::min<storage::Sequence>(
      seq, static_cast<storage::Sequence>(std::numeric_limits<int64_t>::max())));
}

// Whether the stream's next read would start past entries the oplog no
// longer holds.
bool history_lost_after(storage::Storage& storage, int64_t last_seq) {
  // With a floor of 10, a last sequence of 9 is fine because 10 is read next, while 8 is lost
  // because entry 9 is gone. A floor below 1 does not count as lost history.
  const int64_t floor = from_sequence(storage.oplog_floor_seq());
  return floor >= 1 && last_seq < floor - 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view first_field(const BsonValue& v) {
  if (!v.is_document() || v.as_document().empty()) return {};
  return v.as_document().at(0).first;
}

// The fragment number of a split event's piece; 0 for a whole event.
int32_t split_fragment(const BsonDocument& event) {
  // Anything not shaped as expected, such as a fragment that is not an int32, counts as a whole
  // event.
  const BsonValue* split = event.get("splitEvent");
  if (split == nullptr || !split->is_document()) return 0;
  const BsonValue* fragment = split->as_document().get("fragment");
  return fragment != nullptr && fragment->is_int32() ? fragment->as_int32() : 0;
}

// The message of an event whose `_id` a later stage changed.
CommandError modified_id_error(const std::vector<std::optional<BsonValue>>& input_ids, size_t i,
                               const BsonValue* found) {
  // An `_id` that the input lacked is shown as null on the expected side, while one missing from
  // the output gives an empty document on the found side.
  BsonDocument expected;
  if (i < input_ids.size() && input_ids[i]) {
    expected.append("_id", *input_ids[i]);
  } else {
    expected.append("_id", BsonNull{});
  }
  std::string found_text = "{}";
  if (found != nullptr) {
    found_text = argtypes::render_stage_value(BsonValue(BsonDocument{{"_id", *found}}));
  }
  std::string message = std::string(kModifiedIdText);
  message += argtypes::render_stage_value(BsonValue(std::move(expected)));
  message += " but found: ";
  message += found_text;
  return CommandError(280, "ChangeStreamFatalError", std::move(message))
      .with_extra(BsonDocument{{"errorLabels", BsonArray{"NonResumableChangeStreamError"}}});
}

// How many of the first poll's events the first batch takes: at most
// `batch_size`, and no more than fit the byte limit of a batch, so that the
// reply can be sent; the others wait in the cursor. The first event goes
// out whatever its size.
size_t first_batch_count(const std::vector<RawDoc>& events, size_t batch_size) {
  // A batch size of 0 stops the loop at once, so the whole first poll stays in the cursor.
  size_t count = 0;
  size_t bytes = 0;
  for (const RawDoc& event : events) {
    if (count == batch_size || !cursors::batch_has_room(count, bytes, event.size(),
                                                        cursors::CursorRegistry::kBatchByteLimit))
      break;
    bytes += event.size();
    ++count;
  }
  return count;
}

}  // namespace

// Reads the fragment number out of a resume token: the hex text in _data is turned into bytes,
// these are decoded as a document, and its int32 field f is returned. A missing, malformed or
// non-positive value gives 0, which callers take to mean that the token names no fragment.
int32_t token_fragment(const BsonDocument& token) {
  const BsonValue* data = token.get("_data");
  if (data == nullptr || !data->is_string()) return 0;
  const std::string& hex = data->as_string();
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return 0;
    // The digits 1 and f give 1 * 16 + 15 = 31.
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  auto inner = morvalen_core::decode_document(bytes);
  if (!inner) return 0;
  const BsonValue* f = inner->get("f");
  return f != nullptr && f->is_int32() && f->as_int32() > 0 ? f->as_int32() : 0;
}

std::optional<std::string> invalid_match_operator(const BsonDocument& filter) {
  // The scan of the names change streams refuse; the query core's own
  // check follows it.
  auto scan = [](auto& self, const BsonDocument& doc) -> std::optional<std::string> {
    // {$or: [{$foo: 1}]} returns $foo through the recursion. An operator below a field name, as in
    // {a: {$foo: 1}}, is not seen by this loop and is left to first_unknown_operator.
    for (const auto& [name, value] : doc) {
      if (name == "$or" || name == "$and" || name == "$nor") {
        if (!value.is_array()) continue;
        for (const auto& element : value.as_array()) {
          if (!element.is_document()) continue;
          if (auto found = self(self, element.as_document())) return found;
        }
        continue;
      }
      if (one_of(name, kAcceptedMatchOperators)) continue;
      if (name.starts_with("$")) return name;
    }
    return std::nullopt;
  };
  // A lambda cannot name itself, so it is passed in as its own first argument.
  if (auto found = scan(scan, filter)) return found;
  return morvalen_core::query::first_unknown_operator(filter);
}

// `last_seq` is the last sequence already passed; polling continues after it. The shared pointer
// keeps the storage alive as long as the cursor that owns this producer.
ChangeStreamProducer::ChangeStreamProducer(storage::ChangeStreamOptions options,
                                           std::vector<BsonValue> stages,
                                           storage::ChangeStreamScope scope,
                                           std::shared_ptr<storage::Storage> storage,
                                           int64_t last_seq, std::optional<FragmentSkip> skip)
    : options_(std::move(options)),
      stages_(std::move(stages)),
      scope_(std::move(scope)),
      storage_(std::move(storage)),
      last_seq_(last_seq),
      skip_(skip) {}

std::vector<RawDoc> ChangeStreamProducer::produce() {
  // A stream that has ended reads no further: nothing written after its
  // invalidate event or its fatal error may reach the client.
  if (saw_invalidate_ || error_) return {};
  // Tested before each poll, since the oplog can lose old entries while the cursor sits idle.
  if (history_lost_after(*storage_, last_seq_)) {
    error_ = history_lost();
    return {};
  }
  auto poll = storage_->change_stream_poll(scope_, options_, to_sequence(last_seq_), poll_limit_);
  // A failed poll leaves last_seq_ as it was, so the next call asks from the same position again.
  if (!poll) return {};
  last_seq_ = from_sequence(poll->position);
  if (poll->invalidated) saw_invalidate_ = true;
  // The events of this same poll are still returned; the stored error stops the calls after it.
  if (poll->fatal_message) {
    error_ = CommandError(poll->fatal_code, "NoMatchingDocument", *poll->fatal_message);
  }
  std::vector<RawDoc> events = std::move(poll->events);

  if (skip_) {
    // Resumed after one fragment of a split event: its earlier fragments
    // were delivered before.
    const FragmentSkip skip = *skip_;
    // With a skip of sequence 42 and fragment 2, fragments 1 and 2 of that event are dropped and 3
    // onwards are kept. An event that cannot be decoded is left in.
    std::erase_if(events, [&](const RawDoc& raw) {
      auto event = morvalen_core::decode_document(raw);
      if (!event) return false;
      const BsonValue* id = event->get("_id");
      if (id == nullptr || cursors::token_seq(*id) != skip.seq) return false;
      // Read again, the event may no longer need splitting (a looked-up
      // document can have shrunk since): whole, it is delivered whole, as
      // the client has seen only part of it.
      if (!id->is_document() || token_fragment(id->as_document()) == 0) return false;
      const int32_t fragment = split_fragment(*event);
      return fragment > 0 && fragment <= skip.fragment;
    });
    // A poll may end before it reaches the split event, so the skip is kept until the position has
    // got there.
    if (last_seq_ >= skip.seq) skip_.reset();
  }
  if (stages_.empty()) return events;
  return apply_stages(std::move(events));
}

// Runs the client's stages over one poll and checks that each resulting event still has an `_id`
// that was in the input, since clients resume from it.
std::vector<RawDoc> ChangeStreamProducer::apply_stages(std::vector<RawDoc> events) {
  std::vector<BsonDocument> docs;
  std::vector<std::optional<BsonValue>> input_ids;
  docs.reserve(events.size());
  for (const RawDoc& raw : events) {
    auto doc = morvalen_core::decode_document(raw);
    if (!doc) return events;
    const BsonValue* id = doc->get("_id");
    // The ids are copied out because the documents themselves are moved into the pipeline.
    input_ids.push_back(id != nullptr ? std::optional<BsonValue>(*id) : std::nullopt);
    docs.push_back(std::move(*doc));
  }
  auto out = morvalen_core::aggregate::apply_pipeline(std::move(docs), stages_, BsonDocument{});
  if (!out) return events;
  for (size_t i = 0; i < out->size(); ++i) {
    const BsonValue* id = (*out)[i].get("_id");
    // Compared with all the input ids and not with the one at the same index, because a $match can
    // drop events and shift the positions.
    const bool kept =
        id != nullptr && std::any_of(input_ids.begin(), input_ids.end(),
                                     [&](const auto& in) { return in && *in == *id; });
    if (!kept) {
      // The events before it still reach the client; it and those after
      // it do not.
      error_ = modified_id_error(input_ids, i, id);
      out->resize(i);
      break;
    }
  }
  return util::encode_docs(std::move(*out));
}

namespace {

// The $changeStream stage's own document, first in the pipeline; empty
// when there is none.
BsonDocument stream_options(const BsonDocument& body) {
  const BsonValue* pipeline = body.get("pipeline");
  if (pipeline == nullptr || !pipeline->is_array() || pipeline->as_array().empty()) return {};
  const BsonValue& first = pipeline->as_array().front();
  if (!first.is_document()) return {};
  const BsonValue* spec = first.as_document().get("$changeStream");
  return spec != nullptr && spec->is_document() ? spec->as_document() : BsonDocument{};
}

}  // namespace

// A collection name in `aggregate` wins: the allChangesForCluster option is then ignored.
bool watches_whole_cluster(const BsonDocument& body) {
  const BsonValue* aggregate = body.get("aggregate");
  if (aggregate != nullptr && aggregate->is_string()) return false;
  return util::bool_field(stream_options(body), "allChangesForCluster", false);
}

// Works in this order: settle scope, options and start, check the remaining stages, poll once for
// the first batch, register the cursor, build the reply. Validation precedes the poll and the
// registration, so a malformed request leaves no cursor behind.
HandlerResult open_change_stream(const BsonDocument& body, CommandContext& ctx) {
  if (const BsonValue* rc = body.get("readConcern"); rc != nullptr && rc->is_document()) {
    const BsonValue* level = rc->as_document().get("level");
    if (level != nullptr && level->is_string() && level->as_string() != "majority") {
      return std::unexpected(CommandError(
          72, "InvalidOptions",
          fmt::format("readConcern level '{}' is not supported for change streams; only "
                      "'majority' (or the default) is allowed",
                      level->as_string())));
    }
  }
  auto storage_or = ctx.storage_or_error();
  if (!storage_or) return std::unexpected(storage_or.error());
  std::shared_ptr<storage::Storage> store = *storage_or;

  const BsonValue* pipeline_value = body.get("pipeline");
  const BsonArray pipeline = pipeline_value != nullptr && pipeline_value->is_array()
                                 ? pipeline_value->as_array()
                                 : BsonArray{};
  const BsonDocument options = stream_options(body);

  const BsonValue* aggregate_value = body.get("aggregate");
  const bool one_collection = aggregate_value != nullptr && aggregate_value->is_string();
  // Starts as the whole database; a string in `aggregate` narrows it to one collection, and
  // allChangesForCluster widens it.
  storage::ChangeStreamScope scope = storage::DatabaseScope{ctx.db};
  if (one_collection) {
    scope = storage::CollectionScope{ctx.db, aggregate_value->as_string()};
  } else if (watches_whole_cluster(body)) {
    scope = storage::ClusterScope{};
  }

  storage::ChangeStreamOptions stream;
  const BsonValue* full_document = options.get("fullDocument");
  stream.full_document = full_document != nullptr && full_document->is_string()
                             ? full_document->as_string()
                             : std::string("default");
  const BsonValue* before = options.get("fullDocumentBeforeChange");
  stream.full_document_before_change =
      before != nullptr && before->is_string() ? before->as_string() : std::string("off");
  stream.show_expanded_events = util::bool_field(options, "showExpandedEvents", false);
  // Looked for anywhere in the pipeline and handed to the storage as an option, so the stage loop
  // further down can drop the stage itself.
  stream.split_large_events = std::any_of(pipeline.begin(), pipeline.end(), [](const BsonValue& s) {
    return first_field(s) == "$changeStreamSplitLargeEvent";
  });

  // startAfter with the same token is let through, as the error text tells the client.
  const BsonValue* resume_after = options.get("resumeAfter");
  if (resume_after != nullptr && resume_after->is_document() &&
      store->resume_token_from_invalidate(resume_after->as_document())) {
    return std::unexpected(CommandError(260, "InvalidResumeToken",
                                        "Attempting to resume a change stream using "
                                        "'resumeAfter' is not allowed from an invalidate "
                                        "notification; use 'startAfter' instead"));
  }

  // The starting sequence: events come from the entries after it.
  int64_t start = 0;
  std::optional<FragmentSkip> skip;
  // resumeAfter takes precedence over startAfter when both are given, and a usable token takes
  // precedence over startAtOperationTime.
  const BsonValue* token = resume_after != nullptr ? resume_after : options.get("startAfter");
  const BsonValue* at_time = options.get("startAtOperationTime");
  if (token != nullptr) {
    if (!token->is_document()) token = nullptr;
  }
  if (token != nullptr) {
    std::optional<storage::Sequence> seq = store->resume_token_seq(token->as_document());
    if (!seq) {
      return std::unexpected(CommandError(40647, "Location40647",
                                          "resumeAfter / startAfter resume token is not valid"));
    }
    start = from_sequence(*seq);
    // A fragment of a split event: the event is read again and the
    // fragments up to this one are passed over.
    if (const int32_t fragment = token_fragment(token->as_document()); fragment > 0) {
      // The token for fragment 2 of sequence 42 gives a skip of {42, 2} and a start of 41, so 42
      // is read again. The skip must be made before start is lowered, as the producer compares it
      // with the event's own sequence.
      skip = FragmentSkip{start, fragment};
      start -= 1;
    }
    // Comes after the step back, since a split event itself must still be in the oplog.
    if (history_lost_after(*store, start)) return std::unexpected(history_lost());
  } else if (at_time != nullptr && at_time->type() == morvalen_core::BsonType::kTimestamp) {
    // Saturating: the entry at that time is included.
    start = from_sequence(store->seq_for_timestamp(at_time->as_timestamp())) - 1;
  } else {
    // With no starting point given, the stream shows just what is written from now on.
    start = from_sequence(store->oplog_tail_seq());
  }

  // Streams on a database and on the cluster share one form: "shop.$cmd.aggregate" for a database
  // named shop.
  const std::string ns =
      one_collection ? ctx.db + "." + aggregate_value->as_string() : ctx.db + ".$cmd.aggregate";

  std::vector<BsonValue> stages;
  // Index 0 is the $changeStream stage, already read by stream_options.
  for (size_t i = 1; i < pipeline.size(); ++i) {
    const BsonValue& stage = pipeline[i];
    if (!stage.is_document()) {
      return std::unexpected(
          CommandError::type_mismatch("Each element of the 'pipeline' array must be an object"));
    }
    const BsonDocument& spec = stage.as_document();
    if (spec.size() != 1) {
      return std::unexpected(
          CommandError(40323, "Location40323",
                       "A pipeline stage specification object must contain exactly one field."));
    }
    const auto& [name, value] = spec.at(0);
    if (one_of(name, kKeptStages)) {
      if (name == "$match" && value.is_document()) {
        // Refused at opening, so the client learns of an unknown operator before any event is
        // read.
        if (auto op = invalid_match_operator(value.as_document())) {
          return std::unexpected(CommandError::bad_value("unknown operator: " + *op));
        }
      }
      stages.push_back(stage);
    } else if (name == "$changeStreamSplitLargeEvent") {
      continue;
    } else if (name == "$changeStream") {
      return std::unexpected(
          CommandError(40602, "Location40602",
                       "$changeStream is only allowed as the first stage in a pipeline"));
    } else {
      return std::unexpected(CommandError(
          40324, "Location40324", fmt::format("Unrecognized pipeline stage name: '{}'", name)));
    }
  }

  int64_t batch_size = kDefaultBatchSize;
  if (const BsonValue* cursor = body.get("cursor"); cursor != nullptr && cursor->is_document()) {
    if (const BsonValue* b = cursor->as_document().get("batchSize")) {
      // Both -5 and 0 become 0, which asks for an empty first batch and keeps the later cast to
      // size_t from wrapping. A batchSize that is not a number leaves the default of 101.
      if (auto n = util::as_i64(*b)) batch_size = *n < 1 ? 0 : *n;
    }
  }

  auto producer = std::make_unique<ChangeStreamProducer>(std::move(stream), std::move(stages),
                                                         std::move(scope), store, start, skip);
  // If this poll ends the stream, the reply does not say so. The cursor is registered all the
  // same, and tailable_next_batch learns of the end from the producer once the queued events are
  // gone.
  std::vector<RawDoc> events = producer->produce();
  const size_t produced = events.size();
  const size_t first_count = first_batch_count(events, static_cast<size_t>(batch_size));
  // Read now because the producer is moved into the registry below.
  const int64_t position = producer->position();
  std::vector<RawDoc> first(std::make_move_iterator(events.begin()),
                            std::make_move_iterator(events.begin() + first_count));
  std::vector<RawDoc> rest(std::make_move_iterator(events.begin() + first_count),
                           std::make_move_iterator(events.end()));

  cursors::TailableOptions tailable;
  tailable.docs = std::move(rest);
  tailable.position = position;
  tailable.await_data = true;
  tailable.no_timeout = false;
  // kill_namespace would otherwise mark the cursor as dropped along with its collection; the
  // stream has to live on to report the drop.
  tailable.survives_drop = true;
  tailable.owners = cursors::owners_of(ctx);
  tailable.client = ctx.conn_id;

  auto registry_or = ctx.cursors_or_error();
  if (!registry_or) return std::unexpected(registry_or.error());
  auto id = (*registry_or)->register_tailable(ns, std::move(producer), std::move(tailable));
  if (!id) {
    return std::unexpected(
        CommandError::internal("cursor registration failed: " + id.error().to_string()));
  }

  BsonArray first_batch;
  first_batch.reserve(first.size());
  std::optional<BsonValue> last_id;
  for (const RawDoc& raw : first) {
    auto doc = morvalen_core::decode_document(raw);
    if (!doc) return std::unexpected(CommandError::internal(doc.error().message));
    const BsonValue* event_id = doc->get("_id");
    last_id = event_id != nullptr ? std::optional<BsonValue>(*event_id) : std::nullopt;
    first_batch.push_back(std::move(*doc));
  }

  // A nullopt from here leaves postBatchResumeToken out of the reply.
  auto high_water = [&](int64_t seq) -> std::optional<BsonValue> {
    const std::string bytes = store->high_water_mark_token(to_sequence(seq));
    if (bytes.empty()) return std::nullopt;
    auto doc = morvalen_core::decode_document(bytes);
    if (!doc) return std::nullopt;
    return BsonValue(std::move(*doc));
  };
  std::optional<BsonValue> resume_token;
  // The token must not pass events the client has not received. If all five polled events were
  // sent, it is the poll's position; if two of five were sent, the second one's `_id`; if the
  // batch size was 0 and events are waiting, the starting point.
  if (first_count == produced) {
    resume_token = high_water(position);
  } else if (last_id) {
    resume_token = std::move(last_id);
  } else {
    resume_token = high_water(start);
  }

  BsonDocument cursor;
  cursor.append("firstBatch", std::move(first_batch));
  cursor.append("id", *id);
  cursor.append("ns", ns);
  if (resume_token) cursor.append("postBatchResumeToken", std::move(*resume_token));
  BsonDocument reply;
  reply.append("cursor", std::move(cursor));
  reply.append("ok", 1.0);
  return reply;
}

}  // namespace morvalen_commands::changestream
