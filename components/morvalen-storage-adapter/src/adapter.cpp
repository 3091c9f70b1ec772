/*
 * Answers the storage interface's calls from the store behind store_: arguments are put into the
 * store's types, the store or one of its free functions is called, and the result goes back with
 * its error put through map_err. Where both sides share a result type, mapped() does the last
 * step; where they differ, the method rebuilds the value by hand. Change stream polling does more:
 * it reads oplog entries, projects them to events and hands back a position for the next poll. A
 * transaction is begun, used through its boxed handle, then committed or rolled back.
 */
#include "morvalen_storage_adapter/adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <limits>

#include "morvalen_storage/backup_archive.h"
#include "morvalen_storage/backup_archive_extract.h"
#include "morvalen_storage/changestreams.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/single_doc.h"
#include "morvalen_storage/user_records.h"
#include "morvalen_storage_adapter/hint.h"
#include "morvalen_storage_adapter/map_err.h"

namespace morvalen_storage_adapter {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;

// Shared by the transaction methods that take a handle, for one that is null or is not an
// AdapterTransaction. It is a string_view, so building an error from it needs the explicit
// std::string.
constexpr std::string_view kBadHandleText = "bad transaction handle";
// The code a stream ends with when a required image is missing.
constexpr int32_t kChangeStreamFatalCode = 47;

// A store result with its error converted; the value passes unchanged.
template <typename T>
cs::Result<T> mapped(std::expected<T, morvalen_storage::StorageError>&& r) {
  // The error leaves here, so `*r` below is read only when a value is there.
  if (!r) return std::unexpected(map_err(r.error()));
  // A void result has no value to move out, and `std::move(*r)` would not compile for it, so the
  // branch is chosen at compile time. The value type must be the same on both sides; where it is
  // not, as in to_update_outcome, the method converts by hand.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Sequence numbers cross as unsigned; the store counts them signed and
// never below 0.
int64_t to_store_seq(cs::Sequence seq) {
  // The clamp comes before the cast: 2^63 cast directly would turn into the most negative int64_t,
  // a position before the start of the oplog. With the clamp 41 stays 41, and 2^63 becomes
  // 9223372036854775807, the value change_stream_poll tests for.
  return static_cast<int64_t>(
      std::min<cs::Sequence>(seq, static_cast<cs::Sequence>(std::numeric_limits<int64_t>::max())));
}
// A plain cast would wrap a negative number: -1 would become the largest Sequence. Here it becomes
// 0, while 0 and above pass unchanged.
cs::Sequence from_store_seq(int64_t seq) { return seq < 0 ? 0 : static_cast<cs::Sequence>(seq); }

// The store answers at most kRecordPage records per call; the interface's
// listings give every record for a limit of 0 (and all up to a larger
// limit), so they read page after page until a short page or the limit.
constexpr uint64_t kRecordPage = 1000;

// The offset of each page is `skip` plus the records gathered so far. With skip 10, limit 2500 and
// enough records, the store is asked for 1000 from 10, 1000 from 1010 and 500 from 2010. With
// limit 0 and exactly 2000 records, the third page comes back empty and ends the loop. A failure
// on a later page returns the error alone; the pages already read are dropped.
cs::Result<std::vector<cs::RawDoc>> list_records(morvalen_storage::Storage& store,
                                                 std::string_view table,
                                                 std::optional<std::string_view> db, uint64_t skip,
                                                 uint64_t limit) {
  std::vector<cs::RawDoc> out;
  for (;;) {
    uint64_t want = kRecordPage;
    // The subtraction is unsigned and must not go below 0. It cannot, because the loop returns as
    // soon as out.size() reaches a limit other than 0.
    if (limit != 0) want = std::min<uint64_t>(limit - out.size(), kRecordPage);
    auto page = store.list_ss_records(table, db, skip + out.size(), want);
    if (!page) return std::unexpected(map_err(page.error()));
    const size_t got = page->size();
    for (auto& record : *page) out.push_back(std::move(record));
    // A page shorter than asked for is taken as the end of the table. That is why `want` must not
    // exceed kRecordPage: the store would cut the page to its own maximum, and the cut page would
    // look like the last one.
    if (got < want || (limit != 0 && out.size() >= limit)) return out;
  }
}

// The adapter's user-transaction handle: the store's handle, boxed behind
// the interface's opaque type.
class AdapterTransaction final : public cs::UserTransaction {
 public:
  explicit AdapterTransaction(morvalen_storage::UserTransactionHandle handle)
      : handle(std::move(handle)) {}
  // The box owns the store's handle. The transaction methods reach it through own_handle and pass
  // it to the store from here.
  morvalen_storage::UserTransactionHandle handle;
};

// dynamic_cast gives null both for an empty handle and for a UserTransaction of another class, so
// the callers need one test for both. The pointer is borrowed: `txn` keeps the ownership, and the
// result must not outlive it.
AdapterTransaction* own_handle(const cs::UserTransactionHandle& txn) {
  return dynamic_cast<AdapterTransaction*>(txn.get());
}

}  // namespace

// --- engine, cluster time and the oplog -------------------------------------

bool StorageAdapter::in_memory() { return store_->in_memory(); }

cs::BsonTimestamp StorageAdapter::peek_cluster_time() { return store_->peek_cluster_time(); }

cs::BsonTimestamp StorageAdapter::current_cluster_time() { return store_->current_cluster_time(); }

// Turns a batch of oplog entries into encoded events. `limit` goes to the oplog read and so counts
// entries, not events: an entry may give no event, one event, several pieces of a split event, or
// an event followed by an invalidate. The poll stops before the end of the batch on an invalidate
// or a fatal stream error, both of which keep the events collected so far, or on a plain error,
// which drops them. The returned position is what the caller passes as the next `after`.
cs::Result<cs::ChangeStreamPoll> StorageAdapter::change_stream_poll(
    const cs::ChangeStreamScope& scope, const cs::ChangeStreamOptions& options, cs::Sequence after,
    uint64_t limit) {
  namespace ch = morvalen_storage::changestreams;
  // The interface and the store have separate scope types for the same choice. The last branch
  // takes whatever is neither a database nor a collection scope, so a new alternative in the
  // interface's variant would compile and be read as the whole cluster.
  const ch::Scope store_scope = std::visit(
      [](const auto& s) -> ch::Scope {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, cs::DatabaseScope>) {
          return ch::DatabaseScope{s.db};
        } else if constexpr (std::is_same_v<S, cs::CollectionScope>) {
          return ch::CollectionScope{s.db, s.coll};
        } else {
          return ch::ClusterScope{};
        }
      },
      scope);
  cs::ChangeStreamPoll out;
  // When no entry is read, the caller gets its own position back and can poll again from there.
  out.position = after;
  // A position at the top of the store's range has nothing after it; the
  // next read must not wrap around to the start of the oplog.
  const int64_t last = to_store_seq(after);
  if (limit == 0 || last == std::numeric_limits<int64_t>::max()) return out;
  // `after` names an entry already handled, so after 41 the read starts at 42.
  auto entries = store_->read_oplog(last + 1, limit);
  if (!entries) return std::unexpected(map_err(entries.error()));
  for (const auto& [seq, bytes] : *entries) {
    // The position moves before the entry is examined, so entries that give no event are passed as
    // well and the next poll does not read them again. If entries 42 to 44 give no event, `events`
    // stays empty and the position is 44.
    out.position = from_store_seq(seq);
    auto entry = morvalen_core::decode_document(bytes);
    if (!entry) {
      // The decoder's error is not a store error, so map_err does not apply and the interface's
      // error is built directly. The poll fails rather than going on, since a skipped entry would
      // leave a silent gap in the stream.
      return std::unexpected(cs::StorageError::internal("oplog decode: " + entry.error().message));
    }
    auto projected =
        ch::project(seq, *entry, *store_, options.full_document,
                    options.full_document_before_change, store_scope, options.show_expanded_events);
    if (!projected) {
      // A fatal stream error is an answer, not a failed call: the events of earlier entries stay
      // in `out`, and the caller gets the text and code to end the stream with. Other projection
      // errors fail the whole poll.
      if (const auto* fatal =
              projected.error().get_if<morvalen_storage::StorageError::ChangeStreamFatal>()) {
        out.fatal_message = fatal->message;
        out.fatal_code = kChangeStreamFatalCode;
        return out;
      }
      return std::unexpected(map_err(projected.error()));
    }
    // `projected` is an optional inside an expected. Here the projection worked but has no event
    // for this entry.
    if (!*projected) continue;
    // Noted before the event is moved out and acted on after it is stored, because the invalidate
    // has to follow the event that caused it.
    const bool invalidates = (*projected)->invalidates;
    if (auto r = push_event(out.events, std::move((*projected)->event), options.split_large_events);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (invalidates) {
      // Built from the same sequence number and entry as the event before it, and encoded and
      // split by the same rules. The loop ends here even if the batch holds more entries, and the
      // position stays at the invalidating entry.
      auto invalidate = ch::invalidate_event(seq, *entry);
      if (!invalidate) return std::unexpected(map_err(invalidate.error()));
      if (auto r = push_event(out.events, std::move(*invalidate), options.split_large_events); !r) {
        return std::unexpected(std::move(r.error()));
      }
      out.invalidated = true;
      return out;
    }
  }
  return out;
}

// `after` is a position of the same kind as the one change_stream_poll returns, so a caller can
// wait on the position of its last poll. The conversion keeps a value above the signed range from
// reaching the store as a negative number.
void StorageAdapter::wait_for_oplog(cs::Sequence after, uint64_t timeout_ms) {
  store_->wait_for_oplog(to_store_seq(after), timeout_ms);
}

void StorageAdapter::notify_oplog_waiters() { store_->notify_oplog_waiters(); }

cs::Sequence StorageAdapter::oplog_tail_seq() { return from_store_seq(store_->oplog_open_seq()); }

cs::Sequence StorageAdapter::oplog_floor_seq() {
  return from_store_seq(store_->oplog_history_floor());
}

cs::Sequence StorageAdapter::seq_for_timestamp(cs::BsonTimestamp ts) {
  auto seq = store_->find_seq_for_ts(ts);
  // The store's answer is optional and the interface's is not, so no match becomes 0, a position
  // from which change_stream_poll starts reading at sequence 1.
  return seq ? from_store_seq(*seq) : 0;
}

// A token's signed sequence number is clamped at 0: a negative one must not
// wrap into a position past the end of the oplog.
std::optional<cs::Sequence> StorageAdapter::resume_token_seq(const cs::BsonDocument& token) {
  auto data = morvalen_storage::changestreams::parse_resume_token(token);
  // A token that does not parse gives none. This keeps it apart from a readable token whose
  // sequence number is 0 or was raised to 0.
  if (!data) return std::nullopt;
  return from_store_seq(data->seq);
}

// False covers two cases: the token does not come from an invalidate, or it does not parse.
// resume_token_seq tells them apart, since it gives none for the second.
bool StorageAdapter::resume_token_from_invalidate(const cs::BsonDocument& token) {
  auto data = morvalen_storage::changestreams::parse_resume_token(token);
  return data && data->from_invalidate;
}

// Makes a token for a position rather than for an event. The sequence number is the given one, the
// cluster time is the store's at the moment of the call, and the other fields keep their defaults.
// The result is the encoded document, or an empty string when no token can be made, because the
// return type has no place for an error.
std::string StorageAdapter::high_water_mark_token(cs::Sequence position) {
  morvalen_storage::changestreams::ResumeTokenData data;
  data.seq = to_store_seq(position);
  data.cluster_time = store_->peek_cluster_time();
  auto token = morvalen_storage::changestreams::make_resume_token(data);
  if (!token) return {};
  return morvalen_core::encode_document(*token);
}

// Encodes one event and appends it to `events`. Without `split` it becomes one entry, with no look
// at its size; with `split` it becomes as many entries as stamp_split_event gives pieces, in their
// order. `events` is touched only after the split has worked, so a failure adds nothing.
// change_stream_poll uses it both for projected events and for the invalidate.
cs::Result<void> push_event(std::vector<cs::RawDoc>& events, BsonDocument event, bool split) {
  if (!split) {
    events.push_back(morvalen_core::encode_document(event));
    return {};
  }
  auto pieces = morvalen_storage::changestreams::stamp_split_event(std::move(event));
  if (!pieces) return std::unexpected(map_err(pieces.error()));
  for (const BsonDocument& piece : *pieces) events.push_back(morvalen_core::encode_document(piece));
  return {};
}

// --- document writes and reads -----------------------------------------------

cs::Result<std::pair<uint64_t, std::vector<cs::BsonDocument>>> StorageAdapter::insert(
    std::string_view db, std::string_view coll, std::vector<cs::RawDoc> docs, bool ordered) {
  // The write-error documents are the store's own and pass unchanged.
  return mapped(store_->insert(db, coll, std::move(docs), ordered));
}

// The store's update outcome in the interface's terms: the document the
// store returns (asked for with return_new) becomes the post-image.
static cs::Result<cs::UpdateOutcome> to_update_outcome(
    std::expected<morvalen_storage::UpdateOutcome, morvalen_storage::StorageError>&& r) {
  if (!r) return std::unexpected(map_err(r.error()));
  // mapped() does not fit here, because the two outcomes are different types. A field added to
  // both must also be carried over here, or it reaches the caller with its default value.
  cs::UpdateOutcome out;
  out.matched = r->matched;
  out.modified = r->modified;
  out.upserted_id = std::move(r->upserted_id);
  out.post_image = std::move(r->new_document);
  return out;
}

cs::Result<cs::UpdateOutcome> StorageAdapter::update_matching(std::string_view db,
                                                              std::string_view coll,
                                                              const cs::BsonDocument& filter,
                                                              const cs::BsonDocument& update,
                                                              bool multi, bool upsert) {
  return to_update_outcome(store_->update_matching(db, coll, filter, update, multi, upsert));
}

// The arguments go to the store in the order they come in. Keep it that way in this method and in
// the pipeline form below: `multi` and `upsert`, like `moderate` and `return_new`, are
// neighbouring bools, and a swapped pair would still compile.
cs::Result<cs::UpdateOutcome> StorageAdapter::update_matching_array_filters(
    std::string_view db, std::string_view coll, const cs::BsonDocument& filter,
    const cs::BsonDocument& update, bool multi, bool upsert,
    const std::vector<cs::BsonDocument>& array_filters, const cs::BsonDocument& let_vars,
    cs::CollationRef collation, const cs::BsonDocument* validator, bool moderate, bool return_new) {
  return to_update_outcome(store_->update_matching_leveled(db, coll, filter, update, multi, upsert,
                                                           array_filters, let_vars, collation,
                                                           validator, moderate, return_new));
}

cs::Result<cs::UpdateOutcome> StorageAdapter::update_matching_pipeline(
    std::string_view db, std::string_view coll, const cs::BsonDocument& filter,
    const std::vector<cs::BsonValue>& pipeline, bool multi, bool upsert,
    const cs::BsonDocument& let_vars, cs::CollationRef collation, const cs::BsonDocument* validator,
    bool moderate, bool return_new) {
  return to_update_outcome(store_->update_matching_pipeline(db, coll, filter, pipeline, multi,
                                                            upsert, let_vars, collation, validator,
                                                            moderate, return_new));
}

cs::Result<uint64_t> StorageAdapter::delete_matching(std::string_view db, std::string_view coll,
                                                     const cs::BsonDocument& filter,
                                                     uint64_t limit) {
  // The same store call as in delete_matching_with_let, here with no variables and no collation. A
  // change to how deletes reach the store has to be made in both.
  return mapped(store_->delete_matching(db, coll, filter, limit, cs::BsonDocument{}, nullptr));
}

cs::Result<uint64_t> StorageAdapter::delete_matching_with_let(
    std::string_view db, std::string_view coll, const cs::BsonDocument& filter, uint64_t limit,
    const cs::BsonDocument& let_vars, cs::CollationRef collation) {
  return mapped(store_->delete_matching(db, coll, filter, limit, let_vars, collation));
}

cs::Result<uint64_t> StorageAdapter::count_matching(std::string_view db, std::string_view coll,
                                                    const cs::BsonDocument& filter) {
  // A null collation stands for none; count_collated makes the same store call with the caller's
  // collation.
  return mapped(store_->count_matching(db, coll, filter, nullptr));
}

cs::Result<uint64_t> StorageAdapter::count_collated(std::string_view db, std::string_view coll,
                                                    const cs::BsonDocument& filter,
                                                    cs::CollationRef collation) {
  return mapped(store_->count_matching(db, coll, filter, collation));
}

cs::Result<std::vector<cs::RawDoc>> StorageAdapter::find(std::string_view db, std::string_view coll,
                                                         const cs::BsonDocument& filter,
                                                         const cs::BsonDocument* sort,
                                                         cs::HintRef hint) {
  // Goes through find_collated, so a plain find by one `_id` gets the point read too.
  return find_collated(db, coll, filter, sort, hint, nullptr, cs::BsonDocument{});
}

namespace {

// The answer of a read by one `_id` (see find_by_id_point); none for any
// other read, or one with a sort, a hint or a collation.
std::optional<cs::Result<std::vector<cs::RawDoc>>> read_by_id(
    morvalen_storage::Storage& store, std::string_view db, std::string_view coll,
    const cs::BsonDocument& filter, const cs::BsonDocument* sort, cs::HintRef hint,
    cs::CollationRef collation, const cs::BsonDocument& variables) {
  // The point read is given none of these three, so a read that has one must take the general
  // path. A hint in particular has to reach the store even when the filter names an `_id`, since
  // the store is what reports a bad hint; answering here would hide it.
  if (sort != nullptr || hint != nullptr || collation != nullptr) return std::nullopt;
  auto found = morvalen_storage::find_by_id_point(store, db, coll, filter, variables);
  // This fills the outer optional with an error. The caller sees an answer and returns it, and
  // does not try the general path after a failed point read.
  if (!found) return std::unexpected(map_err(found.error()));
  // None from the store means the filter is not a read by one `_id`, and the caller goes on to the
  // general path. A result that is present is the final answer, even if the list in it is empty.
  if (!*found) return std::nullopt;
  return std::move(**found);
}

}  // namespace

cs::Result<std::vector<cs::RawDoc>> StorageAdapter::find_collated(
    std::string_view db, std::string_view coll, const cs::BsonDocument& filter,
    const cs::BsonDocument* sort, cs::HintRef hint, cs::CollationRef collation,
    const cs::BsonDocument& variables) {
  // The condition tests whether the point read gave an answer, not whether it succeeded: an error
  // inside `by_id` is returned here as well.
  if (auto by_id = read_by_id(*store_, db, coll, filter, sort, hint, collation, variables)) {
    return std::move(*by_id);
  }
  // The store takes an optional document where the interface passes a pointer, so the sort is
  // copied. A null pointer becomes none, while an empty sort document stays a present, empty one.
  // The other reads that take a sort do the same.
  std::optional<cs::BsonDocument> sort_doc;
  if (sort != nullptr) sort_doc = *sort;
  return mapped(store_->find_matching_with(db, coll, filter, sort_doc, translate_hint(hint),
                                           collation, variables));
}

cs::Result<std::vector<cs::RawDoc>> StorageAdapter::find_first(
    std::string_view db, std::string_view coll, const cs::BsonDocument& filter,
    const cs::BsonDocument* sort, cs::HintRef hint, cs::CollationRef collation,
    const cs::BsonDocument& variables, uint64_t keep) {
  // The point read is not told about `keep` and may return a document, which would be one too many
  // for a `keep` of 0. With 1 or more, a read by one `_id` cannot exceed it, so no cut is needed
  // afterwards.
  if (keep > 0) {
    if (auto by_id = read_by_id(*store_, db, coll, filter, sort, hint, collation, variables)) {
      return std::move(*by_id);
    }
  }
  std::optional<cs::BsonDocument> sort_doc;
  if (sort != nullptr) sort_doc = *sort;
  return mapped(store_->find_matching_first(db, coll, filter, sort_doc, translate_hint(hint),
                                            collation, variables, static_cast<size_t>(keep)));
}

// Unlike find_collated and find_first, this goes straight to the store without trying the point
// read. The caller gets ownership of the stream and pulls the documents from it, instead of
// receiving them all in a vector.
cs::Result<std::unique_ptr<morvalen_core::spill::DocStream>> StorageAdapter::find_stream(
    std::string_view db, std::string_view coll, const cs::BsonDocument& filter,
    const cs::BsonDocument* sort, cs::HintRef hint, cs::CollationRef collation,
    const cs::BsonDocument& variables) {
  std::optional<cs::BsonDocument> sort_doc;
  if (sort != nullptr) sort_doc = *sort;
  return mapped(store_->find_matching_stream(db, coll, filter, sort_doc, translate_hint(hint),
                                             collation, variables));
}

// There is no sort parameter, so a caller must not count on an order chosen by it. `restart` and
// `visit` are handed to the store, which does the calling; nothing is gathered here. On success
// only the fact of success is returned.
cs::Result<void> StorageAdapter::visit_collated(
    std::string_view db, std::string_view coll, const cs::BsonDocument& filter, cs::HintRef hint,
    cs::CollationRef collation, const cs::BsonDocument& variables,
    const std::function<void()>& restart, const std::function<bool(std::string_view)>& visit) {
  auto r = store_->visit_matching(db, coll, filter, translate_hint(hint), collation, variables,
                                  restart, visit);
  if (!r) return std::unexpected(map_err(r.error()));
  return {};
}

cs::Result<cs::BsonDocument> StorageAdapter::explain_plan(std::string_view db,
                                                          std::string_view coll,
                                                          const cs::BsonDocument& filter,
                                                          const cs::BsonDocument* sort,
                                                          cs::HintRef hint) {
  std::optional<cs::BsonDocument> sort_doc;
  if (sort != nullptr) sort_doc = *sort;
  auto plan = store_->explain_plan_with(db, coll, filter, sort_doc, translate_hint(hint));
  if (!plan) return std::unexpected(map_err(plan.error()));
  // No index plan is a normal answer and is reported as a collection scan, with `kind` as its only
  // field. A caller must check `kind` before it reads the index fields below.
  if (!plan->has_value()) return cs::BsonDocument{{"kind", "COLLSCAN"}};
  // `ix` refers into `plan`, so `plan` has to stay alive and unmoved until the document is built.
  const morvalen_storage::IxscanPlan& ix = **plan;
  return cs::BsonDocument{
      {"kind", "IXSCAN"},
      {"sortedByIndex", ix.sorted_by_index},
      {"multikey", store_->index_is_multikey(db, coll, ix.index)},
      {"indexName", ix.index},
      {"keyPattern", ix.key_pattern},
      {"direction", ix.direction},
  };
}

// --- catalog -------------------------------------------------------------------

cs::Result<std::vector<std::string>> StorageAdapter::list_collections(std::string_view db) {
  return mapped(store_->list_collections(db));
}

cs::Result<std::vector<std::string>> StorageAdapter::list_databases() {
  return mapped(store_->list_databases());
}

cs::Result<bool> StorageAdapter::create_collection(std::string_view db, std::string_view coll) {
  return mapped(store_->create_collection(db, coll));
}

cs::Result<bool> StorageAdapter::create_collection_with_options(std::string_view db,
                                                                std::string_view coll,
                                                                const cs::BsonDocument& options) {
  return mapped(store_->create_collection_with_options(db, coll, options));
}

cs::Result<cs::BsonDocument> StorageAdapter::get_collection_options(std::string_view db,
                                                                    std::string_view coll) {
  return mapped(store_->get_collection_options(db, coll));
}

// The document is shared and const: callers read it in place without a copy, and change options
// through set_collection_options or coll_mod. The pointer keeps its document alive for as long as
// the caller holds it.
cs::Result<std::shared_ptr<const cs::BsonDocument>> StorageAdapter::shared_collection_options(
    std::string_view db, std::string_view coll) {
  return mapped(store_->shared_collection_options(db, coll));
}

cs::Result<void> StorageAdapter::set_collection_options(std::string_view db, std::string_view coll,
                                                        const cs::BsonDocument& options) {
  return mapped(store_->set_collection_options(db, coll, options));
}

cs::Result<void> StorageAdapter::coll_mod(std::string_view db, std::string_view coll,
                                          const cs::BsonDocument& changes) {
  return mapped(store_->coll_mod(db, coll, changes));
}

cs::Result<bool> StorageAdapter::drop_collection(std::string_view db, std::string_view coll) {
  return mapped(store_->drop_collection(db, coll));
}

cs::Result<std::vector<cs::BsonDocument>> StorageAdapter::list_indexes(std::string_view db,
                                                                       std::string_view coll) {
  return mapped(store_->list_indexes(db, coll));
}

cs::Result<bool> StorageAdapter::collection_exists(std::string_view db, std::string_view coll) {
  return mapped(store_->collection_exists(db, coll));
}

cs::Result<cs::BsonDocument> StorageAdapter::get_profile(std::string_view db) {
  return mapped(store_->get_profile(db));
}

// Shared and read-only like shared_collection_options; changes go through set_profile.
cs::Result<std::shared_ptr<const cs::BsonDocument>> StorageAdapter::shared_profile(
    std::string_view db) {
  return mapped(store_->shared_profile(db));
}

cs::Result<void> StorageAdapter::set_profile(std::string_view db, int32_t level, int32_t slowms,
                                             double sample_rate) {
  return mapped(store_->set_profile(db, level, slowms, sample_rate));
}

cs::Result<bool> StorageAdapter::create_index(std::string_view db, std::string_view coll,
                                              std::string_view name, const cs::BsonDocument& key,
                                              const cs::BsonDocument& options) {
  return mapped(store_->create_index(db, coll, name, key, options));
}

cs::Result<bool> StorageAdapter::drop_index(std::string_view db, std::string_view coll,
                                            std::string_view name) {
  return mapped(store_->drop_index(db, coll, name));
}

cs::Result<uint64_t> StorageAdapter::drop_all_indexes(std::string_view db, std::string_view coll) {
  return mapped(store_->drop_all_indexes(db, coll));
}

cs::Result<bool> StorageAdapter::set_index_options(std::string_view db, std::string_view coll,
                                                   std::string_view name,
                                                   const cs::BsonDocument& options) {
  return mapped(store_->set_index_options(db, coll, name, options));
}

// Reshapes the store's groups of ids into documents. Groups [1, 2] and [5, 6, 7] become {ids: [1,
// 2]} and {ids: [5, 6, 7]}, in the store's order. With no groups the result is an empty list, not
// an error.
cs::Result<std::vector<cs::BsonDocument>> StorageAdapter::find_index_duplicates(
    std::string_view db, std::string_view coll, std::string_view name) {
  auto groups = store_->find_index_duplicates(db, coll, name);
  if (!groups) return std::unexpected(map_err(groups.error()));
  // One {ids: [...]} violation per group.
  std::vector<cs::BsonDocument> out;
  out.reserve(groups->size());
  for (auto& group : *groups) {
    // The ids are moved out of `group`, which is why the loop takes it by non-const reference;
    // `groups` must not be read after the loop.
    morvalen_core::BsonArray ids(std::make_move_iterator(group.begin()),
                                 std::make_move_iterator(group.end()));
    out.push_back(cs::BsonDocument{{"ids", std::move(ids)}});
  }
  return out;
}

cs::Result<void> StorageAdapter::drop_database(std::string_view db) {
  return mapped(store_->drop_database(db));
}

// --- archives and maintenance -----------------------------------------------

// Client-chosen paths: each must lie under the store's archive directory.
cs::Result<std::string> StorageAdapter::archive_path(std::string_view path) {
  return mapped(morvalen_storage::backup_archive::confine_path(store_->oplog_archive_dir(), path));
}

cs::Result<cs::ArchiveWritten> StorageAdapter::create_archive(std::string_view output_path) {
  auto path = archive_path(output_path);
  // archive_path has already converted this error, so it is passed on without another map_err. The
  // store gets the path that archive_path returned, not the client's text.
  if (!path) return std::unexpected(std::move(path.error()));
  auto written = store_->create_archive(*path);
  if (!written) return std::unexpected(map_err(written.error()));
  // The answer repeats the path as the client wrote it. archive_base_snapshot differs: it reports
  // the path the store gives back, since the client named only a directory.
  return cs::ArchiveWritten{std::string(output_path), written->bytes};
}

cs::Result<cs::ArchiveWritten> StorageAdapter::archive_base_snapshot(std::string_view archive_dir) {
  auto dir = archive_path(archive_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto written = store_->archive_base_snapshot(*dir);
  if (!written) return std::unexpected(map_err(written.error()));
  return cs::ArchiveWritten{std::move(written->path), written->bytes};
}

// The store waits for queued asynchronous oplog entries before it sweeps.
cs::Result<uint64_t> StorageAdapter::prune_oplog() { return mapped(store_->prune_oplog()); }

cs::Result<uint64_t> StorageAdapter::prune_ttl_all() {
  // Wall-clock time in milliseconds since the Unix epoch, read once so that the whole sweep is
  // given a single moment. A clock set before 1970 gives a negative count, which is passed on as
  // 0.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return mapped(store_->prune_ttl_all_collections(now < 0 ? 0 : now));
}

// The checks come first and the unpacking last: both paths are confined to the archive directory,
// then the target is compared with the running store's own path. A failure in any of these steps
// returns before the extraction is called.
cs::Result<cs::ArchiveRestored> StorageAdapter::restore_archive(std::string_view archive,
                                                                std::string_view target,
                                                                bool allow_existing) {
  auto from = archive_path(archive);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = archive_path(target);
  if (!to) return std::unexpected(std::move(to.error()));
  // The store's own path is resolved before the comparison, so that two paths written differently
  // for the same place can be recognised as such.
  auto live = morvalen_storage::backup_archive::resolve_path(store_->path());
  if (!live) return std::unexpected(map_err(live.error()));
  // The refusal does not depend on allow_existing, which is only looked at by the extraction: a
  // client cannot use that flag to unpack over live data. The message names the target as the
  // client wrote it.
  if (morvalen_storage::backup_archive::paths_overlap(*to, *live)) {
    return std::unexpected(cs::StorageError::internal(
        fmt::format("{}{}", morvalen_storage::backup_archive::kLiveDataText, target)));
  }
  // The resolved paths: what was checked is what is unpacked.
  auto done = morvalen_storage::extract_backup_archive_ex(*from, *to, allow_existing);
  if (!done) return std::unexpected(map_err(done.error()));
  return cs::ArchiveRestored{std::move(done->target_dir), done->entries,
                             std::move(done->archive_path)};
}

// The summary is {renamed: bool} with, for a refused rename, the store's
// "message" saying why; the command layer classifies it by its words.
cs::Result<cs::BsonDocument> StorageAdapter::rename_collection(std::string_view source_db,
                                                               std::string_view source_coll,
                                                               std::string_view target_db,
                                                               std::string_view target_coll,
                                                               bool drop_target) {
  auto outcome =
      store_->rename_collection(source_db, source_coll, target_db, target_coll, drop_target);
  // Only a failure of the store itself becomes an error. A refused rename passes this line and is
  // a successful result with `renamed` false, so callers have to look at the summary too.
  if (!outcome) return std::unexpected(map_err(outcome.error()));
  cs::BsonDocument summary{{"renamed", outcome->first}};
  if (outcome->second) summary.append("message", *outcome->second);
  return summary;
}

// --- collection facts and scans ----------------------------------------------

cs::Result<bool> StorageAdapter::collection_is_capped(std::string_view db, std::string_view coll) {
  return mapped(store_->collection_is_capped(db, coll));
}

cs::Result<std::string> StorageAdapter::collection_uuid(std::string_view db,
                                                        std::string_view coll) {
  auto uuid = store_->collection_uuid(db, coll);
  if (!uuid) return std::unexpected(map_err(uuid.error()));
  // One char for each element of the store's uuid, with no formatting added. The length is that of
  // the string object, so do not treat the result as zero-terminated text.
  return std::string(uuid->begin(), uuid->end());
}

// Each document comes back with its id key, so a caller that reads in batches can pass the last
// key as the next `after`. The keys and documents are moved out of `scanned`, which is not used
// again.
cs::Result<std::vector<cs::IdKeyDoc>> StorageAdapter::scan_docs_after_id_key(
    std::string_view db, std::string_view coll, std::string_view after) {
  auto scanned = morvalen_storage::scan_docs_after_id_key(store_->conn(), db, coll, after);
  if (!scanned) return std::unexpected(map_err(scanned.error()));
  std::vector<cs::IdKeyDoc> out;
  out.reserve(scanned->size());
  for (auto& [key, doc] : *scanned) out.push_back({std::move(key), std::move(doc)});
  return out;
}

cs::Result<std::optional<std::string>> StorageAdapter::collection_min_id_key(
    std::string_view db, std::string_view coll) {
  // The scan helpers are free functions that work on the store's connection, not methods of the
  // store. Their none is a successful result here and is not turned into an error.
  return mapped(morvalen_storage::collection_min_id_key(store_->conn(), db, coll));
}

// The counterpart of scan_docs_after_id_key that continues by record id. `after` is optional, so a
// first batch needs no made-up starting id.
cs::Result<std::vector<cs::RecordIdDoc>> StorageAdapter::scan_docs_after_recordid(
    std::string_view db, std::string_view coll, std::optional<cs::RecordId> after) {
  auto scanned = morvalen_storage::scan_docs_after_recordid(store_->conn(), db, coll, after);
  if (!scanned) return std::unexpected(map_err(scanned.error()));
  std::vector<cs::RecordIdDoc> out;
  out.reserve(scanned->size());
  for (auto& [record_id, doc] : *scanned) out.push_back({record_id, std::move(doc)});
  return out;
}

cs::Result<std::optional<cs::RecordId>> StorageAdapter::collection_min_recordid(
    std::string_view db, std::string_view coll) {
  return mapped(morvalen_storage::collection_min_recordid(store_->conn(), db, coll));
}

cs::Result<std::optional<cs::RecordId>> StorageAdapter::collection_max_recordid(
    std::string_view db, std::string_view coll) {
  return mapped(morvalen_storage::collection_max_recordid(store_->conn(), db, coll));
}

cs::Result<uint64_t> StorageAdapter::collection_data_size(std::string_view db,
                                                          std::string_view coll) {
  return mapped(store_->collection_data_size(db, coll));
}

cs::Result<cs::BsonDocument> StorageAdapter::index_sizes(std::string_view db,
                                                         std::string_view coll) {
  return mapped(store_->index_sizes(db, coll));
}

// --- users and roles -------------------------------------------------------------

cs::Result<bool> StorageAdapter::add_user(std::string_view db, std::string_view name,
                                          std::string_view record, bool replace) {
  // Users and roles go through the same record calls and differ only in the table constant. A role
  // method given the users table would still compile, so check the constant when copying one.
  // `record` is handed on as bytes and is not decoded here.
  return mapped(store_->put_ss_record(morvalen_storage::kUsersTable, db, name, record, replace));
}

cs::Result<std::optional<cs::RawDoc>> StorageAdapter::get_user(std::string_view db,
                                                               std::string_view name) {
  // The none inside the result is a success and is kept apart from a store error; get_role works
  // the same way.
  return mapped(store_->get_ss_record(morvalen_storage::kUsersTable, db, name));
}

cs::Result<bool> StorageAdapter::drop_user(std::string_view db, std::string_view name) {
  return mapped(store_->drop_ss_record(morvalen_storage::kUsersTable, db, name));
}

cs::Result<std::vector<cs::RawDoc>> StorageAdapter::list_users(std::optional<std::string_view> db,
                                                               uint64_t skip, uint64_t limit) {
  // Goes through list_records and not straight to the store, because a single store call would
  // stop at kRecordPage records.
  return list_records(*store_, morvalen_storage::kUsersTable, db, skip, limit);
}

cs::Result<bool> StorageAdapter::add_role(std::string_view db, std::string_view name,
                                          std::string_view record, bool replace) {
  return mapped(store_->put_ss_record(morvalen_storage::kRolesTable, db, name, record, replace));
}

cs::Result<std::optional<cs::RawDoc>> StorageAdapter::get_role(std::string_view db,
                                                               std::string_view name) {
  return mapped(store_->get_ss_record(morvalen_storage::kRolesTable, db, name));
}

cs::Result<bool> StorageAdapter::drop_role(std::string_view db, std::string_view name) {
  return mapped(store_->drop_ss_record(morvalen_storage::kRolesTable, db, name));
}

cs::Result<std::vector<cs::RawDoc>> StorageAdapter::list_roles(std::optional<std::string_view> db,
                                                               uint64_t skip, uint64_t limit) {
  return list_records(*store_, morvalen_storage::kRolesTable, db, skip, limit);
}

// --- user transactions -----------------------------------------------------------

cs::Result<cs::UserTransactionHandle> StorageAdapter::begin_user_transaction() {
  auto begun = store_->begin_user_transaction();
  if (!begun) return std::unexpected(map_err(begun.error()));
  // The store's handle is moved into a box and returned as the interface's type. own_handle
  // recovers it later, and that works only for handles made here.
  return std::make_unique<AdapterTransaction>(std::move(*begun));
}

// Takes the handle by reference, so the caller keeps it and can run further statements in the same
// transaction. `work` returns a plain document, which the lambda wraps as a success: a failure
// that `work` writes into its document looks like a normal result to the store, and the caller has
// to act on it.
cs::Result<cs::BsonDocument> StorageAdapter::run_in_user_transaction(
    cs::UserTransactionHandle& txn, const std::function<cs::BsonDocument()>& work) {
  AdapterTransaction* own = own_handle(txn);
  if (own == nullptr)
    return std::unexpected(cs::StorageError::internal(std::string(kBadHandleText)));
  // The store refuses a closed handle, begins the engine transaction at the
  // first statement, binds this thread to it while `work` runs and fails a
  // statement that takes the transaction over its byte budget.
  return mapped(store_->with_user_transaction(
      own->handle,
      [&]() -> std::expected<BsonDocument, morvalen_storage::StorageError> { return work(); }));
}

// The handle comes in by value, where run_in_user_transaction takes a reference: the box goes with
// the parameter, whether the commit succeeds or fails. A caller cannot try again or roll back with
// the same handle.
cs::Result<void> StorageAdapter::commit_user_transaction(cs::UserTransactionHandle txn) {
  AdapterTransaction* own = own_handle(txn);
  if (own == nullptr)
    return std::unexpected(cs::StorageError::internal(std::string(kBadHandleText)));
  return mapped(store_->commit_user_transaction(own->handle));
}

// Takes the handle over in the same way as the commit, so a transaction gets one or the other. A
// null or foreign handle is reported as an error here too, not ignored.
cs::Result<void> StorageAdapter::rollback_user_transaction(cs::UserTransactionHandle txn) {
  AdapterTransaction* own = own_handle(txn);
  if (own == nullptr)
    return std::unexpected(cs::StorageError::internal(std::string(kBadHandleText)));
  return mapped(store_->rollback_user_transaction(own->handle));
}

// --- durability --------------------------------------------------------------------

cs::Result<void> StorageAdapter::checkpoint() { return mapped(store_->checkpoint()); }

cs::Result<void> StorageAdapter::flush_journal() { return mapped(store_->flush_journal()); }

}  // namespace morvalen_storage_adapter
