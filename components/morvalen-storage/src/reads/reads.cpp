/*
 * Reads documents of one collection as a list, a stream, visitor calls or a count. The Storage
 * methods divert oplog reads to find_oplog_rs, try the single `_id` read where it applies, and
 * otherwise run a pass on the session that with_ddl_retry supplies. The list, stream and visitor
 * passes share read_pass, which chooses a hint, index lookup, index walk or natural scan, filters
 * the candidates and gives the matches to ReadOutput to sort, trim or forward. The counting pass
 * has its own shorter chain of plans. Passes build their results in locals, so an attempt can
 * start afresh, while visitors are told to do so through `restart`.
 */
#include "morvalen_storage/reads.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <unordered_set>

#include "morvalen_core/query.h"
#include "morvalen_storage/find_oplog_rs.h"
#include "morvalen_storage/index_counts.h"
#include "morvalen_storage/planner.h"
#include "morvalen_storage/point_reads.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/sessions.h"
#include "morvalen_storage/sort_docs.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::collation::Collation;

namespace {

// The one field and direction of a sort that a single-field index may serve. In read_pass it comes
// from multi_sort_spec, so `direction` is 1 or -1 and can be compared directly with an index's
// direction.
struct SingleSort {
  std::string field;
  int32_t direction = 1;
};
// Null for an absent sort and for one on several fields: {a: 1} gives ("a", 1), while {a: 1, b: 1}
// gives null and is left to the compound index plan or the sorter.
std::optional<SingleSort> single_sort(const std::optional<SortSpec>& spec) {
  if (!spec || spec->size() != 1) return std::nullopt;
  return SingleSort{spec->front().first, spec->front().second};
}

}  // namespace

namespace {

// An index walk in the order of `spec`. An ascending index with one entry
// per document places each document exactly. A multikey index does not (the
// entries of nested and empty arrays do not order as the document's sort
// value does), nor does a descending component (a complemented string key
// still sorts before the keys of its extensions, so "a" comes before "ab"
// both ways): their documents are sorted on their sort keys, keeping the
// walk's order among equals.
std::expected<std::vector<std::string>, StorageError> walk_in_sort_order(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view index, bool reverse, int32_t direction, bool exact, const SortSpec& spec) {
  auto docs = walk_index_in_order(session, db, coll, index, reverse, direction);
  if (!docs || exact) return docs;
  // No collation is passed because read_pass walks an index for a sort only when the read has
  // none.
  return sort_docs(std::move(*docs), spec, nullptr);
}

}  // namespace

// Turns a sort document into (field, direction) pairs, keeping the field order because that is the
// order of precedence. One unusable field voids the whole spec: a name starting with '$', or a
// direction other than 1 or -1. {a: 1, b: -1} gives [("a", 1), ("b", -1)], but {a: 1, b: 2} gives
// null, not a sort on "a" alone. read_pass sets up no sorter for a null spec.
std::optional<SortSpec> multi_sort_spec(const BsonDocument* sort) {
  if (sort == nullptr || sort->empty()) return std::nullopt;
  SortSpec spec;
  for (const auto& [name, value] : *sort) {
    if (!name.empty() && name[0] == '$') return std::nullopt;
    auto dir = direction_of(value);
    if (!dir || (*dir != 1 && *dir != -1)) return std::nullopt;
    spec.emplace_back(name, *dir);
  }
  return spec;
}

// Copies every document of the collection in ascending record id order and applies no filter. A
// collection without a table gives an empty list, not an error. The whole collection is held in
// memory, which the reverse natural hint needs because it turns the finished list round.
std::expected<std::vector<std::string>, StorageError> scan_blobs_natural(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll) {
  std::vector<std::string> out;
  auto cursor = session.open_cursor(doc_table_for(db, coll));
  if (!cursor) {
    if (cursor.error().code == morvalen_wt::kNoEntry) return out;
    return wt_failure(std::move(cursor.error()));
  }
  // The smallest possible record id puts the seek at or before the collection's first record,
  // negative ids included.
  cursor->set_key_ssq(db, coll, std::numeric_limits<int64_t>::min());
  auto found = cursor->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  if (!*found) return out;
  while (true) {
    auto key = cursor->get_key_ssq();
    if (!key) return wt_failure(std::move(key.error()));
    // The seek and next() can land on a key of another collection, since the key holds db and coll
    // before the record id. The first such key ends the walk.
    if (std::get<0>(*key) != db || std::get<1>(*key) != coll) return out;
    auto value = cursor->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    auto parts = unframe_doc_value(*value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // The body is copied out before next() moves the cursor on.
    out.emplace_back(parts->bson);
    auto more = cursor->next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) return out;
  }
}

// Gathers the documents that could match, each with its record id and id key, but does not apply
// `filter` to them: the caller still has to match each one. Index lookups are used only for a
// non-empty filter without a collation; otherwise the whole collection is returned.
std::expected<std::vector<CandidateDoc>, StorageError> candidate_docs(morvalen_wt::Session& session,
                                                                      std::string_view db,
                                                                      std::string_view coll,
                                                                      const BsonDocument& filter,
                                                                      bool collation_given) {
  std::vector<CandidateDoc> out;
  // Falls back to a full scan. It moves `out` away, so it may run only once and its result must be
  // returned at once, as both uses do.
  auto all = [&]() -> std::expected<std::vector<CandidateDoc>, StorageError> {
    auto docs = scan_docs(session, db, coll);
    if (!docs) return std::unexpected(std::move(docs.error()));
    for (ScannedDoc& d : *docs) {
      out.push_back({d.record_id, std::move(d.id_key), std::move(d.doc)});
    }
    return std::move(out);
  };
  if (collation_given || filter.empty()) return all();
  auto ids = try_index_id_keys(session, db, coll, filter);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // A null result means that no index plan fits and everything must be scanned. An empty list is
  // different: a plan ran and found nothing, so the loop below is skipped and no document is
  // returned.
  if (!*ids) return all();
  auto cursor = session.open_cursor(doc_table_for(db, coll));
  if (!cursor) {
    if (cursor.error().code == morvalen_wt::kNoEntry) return out;
    return wt_failure(std::move(cursor.error()));
  }
  // A lookup of one id, the common case, needs no set to skip repeats.
  std::unordered_set<int64_t> seen;
  for (int64_t id : **ids) {
    // Several index entries can lead to the same record. Only the first is kept, in the order of
    // the lookup: ids 7, 3, 7 give records 7 and 3.
    if ((*ids)->size() > 1 && !seen.insert(id).second) continue;
    if (auto r = cursor->reset(); !r) return wt_failure(std::move(r.error()));
    cursor->set_key_ssq(db, coll, id);
    if (auto r = cursor->search(); !r) {
      // An id whose record is no longer there is skipped and does not fail the read.
      if (r.error().code == morvalen_wt::kNotFound) continue;
      return wt_failure(std::move(r.error()));
    }
    auto value = cursor->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    auto parts = unframe_doc_value(*value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    out.push_back({id, std::string(parts->id_key), std::string(parts->bson)});
  }
  return out;
}

// Keeps the matching documents in their given order, moving them rather than copying. An empty
// filter returns the list untouched. A matching error on any document fails the whole call, and
// the documents kept so far are dropped.
std::expected<std::vector<std::string>, StorageError> filter_docs(std::vector<std::string> docs,
                                                                  const BsonDocument& filter,
                                                                  const BsonDocument& variables,
                                                                  const Collation* collation) {
  if (filter.empty()) return docs;
  // The filter is prepared once for the whole list, not once for each document.
  const morvalen_core::query::RawFilter prepared(filter, variables, collation);
  std::vector<std::string> kept;
  for (std::string& d : docs) {
    auto hit = stored_doc_matches(d, prepared);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (*hit) kept.push_back(std::move(d));
  }
  return kept;
}

std::expected<std::vector<std::string>, StorageError> sort_docs(std::vector<std::string> docs,
                                                                const SortSpec& spec,
                                                                const Collation* collation) {
  // The largest size_t as the limit means that no document is dropped: the result is the whole
  // input in sort order.
  SortCollector sorter(spec, collation, std::numeric_limits<size_t>::max());
  for (std::string& d : docs) {
    if (auto r = sorter.add(std::move(d)); !r) return std::unexpected(std::move(r.error()));
  }
  return sorter.finish();
}

namespace {

// The last stage of a read: the documents that passed the filter, in
// arrival order, become the answer: the first `keep` of them as they come
// when there is no sort to do, else the first `keep` in sort order.
class ReadOutput {
 public:
  // With `visit`, documents go to it as they come and nothing is kept (a
  // visited read has no sort).
  ReadOutput(const std::optional<SortSpec>& spec, bool in_sort_order, const Collation* collation,
             size_t keep, const DocVisitor* visit = nullptr,
             const morvalen_core::spill::Budget* spill = nullptr)
      : keep_(keep), visit_(visit) {
    // A sorter exists only when there is a sort and the documents do not already arrive in its
    // order. The other members then decide the behaviour: a visitor first, then the sorter, then
    // the plain list.
    if (spec && !in_sort_order) sorter_.emplace(*spec, collation, keep, spill);
  }
  // False once nothing more can change the answer.
  std::expected<bool, StorageError> add(std::string_view doc) {
    if (visit_ != nullptr) return (*visit_)(doc);
    if (sorter_) {
      if (auto r = sorter_->add(doc); !r) return std::unexpected(std::move(r.error()));
      // A sort must see every document, since the last to arrive may sort first; the limit was
      // given to the sorter, so it never ends the read early.
      return true;
    }
    // With a `keep` of 2, the first document is stored and 1 < 2 asks for more; the second is
    // stored and 2 < 2 is false, so the caller stops. With a `keep` of 0 nothing is stored and the
    // first call already answers false.
    if (docs_.size() < keep_) docs_.emplace_back(doc);
    return docs_.size() < keep_;
  }
  // Follows the same rules as the overload above but takes over the caller's string, which saves a
  // copy when the document is already owned.
  std::expected<bool, StorageError> add(std::string&& doc) {
    if (visit_ != nullptr) return (*visit_)(doc);
    if (sorter_) {
      if (auto r = sorter_->add(std::move(doc)); !r) return std::unexpected(std::move(r.error()));
      return true;
    }
    if (docs_.size() < keep_) docs_.push_back(std::move(doc));
    return docs_.size() < keep_;
  }
  // With `stream`, a sort that spilled hands its merge there and the list
  // comes back empty.
  std::expected<std::vector<std::string>, StorageError> finish(
      std::unique_ptr<morvalen_core::spill::DocStream>* stream) {
    // The merge is handed over as a stream only when the caller asked for one and the sort really
    // spilled. In every other case `*stream` stays as it was and the returned list is the answer,
    // so a caller must look at the stream first.
    if (sorter_ && stream != nullptr && sorter_->runs_spilled() > 0) {
      auto merged = sorter_->finish_stream();
      if (!merged) return std::unexpected(std::move(merged.error()));
      *stream = std::move(*merged);
      return std::vector<std::string>{};
    }
    if (sorter_) return sorter_->finish();
    return std::move(docs_);
  }

 private:
  size_t keep_;
  // Borrowed, not owned: the visitor must outlive this object. Null when the documents are to be
  // collected.
  const DocVisitor* visit_;
  std::optional<SortCollector> sorter_;
  std::vector<std::string> docs_;
};

// The size check is needed because resize() also grows: without it a short list would be padded
// with empty strings up to `keep`, which is often the largest size_t.
std::vector<std::string> first(std::vector<std::string> docs, size_t keep) {
  if (docs.size() > keep) docs.resize(keep);
  return docs;
}

}  // namespace

namespace {

// find_matching_pass, or with `visit` visit_matching_pass (no sort then).
std::expected<std::vector<std::string>, StorageError> read_pass(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const BsonDocument& filter, const BsonDocument* sort, const Hint* hint,
    const Collation* collation, const BsonDocument& variables, size_t keep, const DocVisitor* visit,
    const morvalen_core::spill::Budget* spill,
    std::unique_ptr<morvalen_core::spill::DocStream>* stream = nullptr) {
  const std::optional<SortSpec> spec = multi_sort_spec(sort);
  const std::optional<SingleSort> single = single_sort(spec);
  // Used by every filtering path below, including the range walk on several threads.
  const morvalen_core::query::RawFilter prepared(filter, variables, collation);

  std::vector<std::string> docs;
  // Set when `docs` holds only documents that passed the filter already.
  bool prefiltered = false;
  // Set only by an index hint whose walk already yields the requested order; it keeps ReadOutput
  // from sorting again.
  bool in_sort_order = false;
  auto take = [&](std::expected<std::vector<std::string>, StorageError> got)
      -> std::expected<void, StorageError> {
    if (!got) return std::unexpected(std::move(got.error()));
    docs = std::move(*got);
    return {};
  };
  // The natural scan is streamed through the filter into the output at the
  // end, so only the documents that match are held.
  bool stream_natural = false;
  // Only records the choice and reads nothing. The scan itself runs after the plan is settled, so
  // it can feed ReadOutput directly and stop once `keep` documents are there.
  auto natural = [&]() -> std::expected<void, StorageError> {
    stream_natural = true;
    return {};
  };

  std::expected<void, StorageError> got;
  // A collation rules out every index plan and is tested before the hint, so the hint is not even
  // resolved. The natural scan then applies the collation through `prepared` and the sorter.
  if (collation != nullptr) {
    got = natural();
  } else if (hint != nullptr) {
    auto resolved = resolve_hint(session, db, coll, *hint);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    using Kind = ResolvedHint::Kind;
    switch (resolved->kind) {
      case Kind::NaturalForward:
        got = natural();
        break;
      case Kind::NaturalReverse:
        // If the scan fails, `docs` is still empty, so reversing it does nothing and the error is
        // returned by the check after the plans.
        got = take(scan_blobs_natural(session, db, coll));
        std::reverse(docs.begin(), docs.end());
        break;
      case Kind::IdIndex: {
        auto all = scan_docs(session, db, coll);
        if (!all) return std::unexpected(std::move(all.error()));
        for (ScannedDoc& d : *all) docs.push_back(std::move(d.doc));
        break;
      }
      case Kind::Index: {
        auto infos = index_infos(session, db, coll);
        if (!infos) return std::unexpected(std::move(infos.error()));
        std::optional<std::string> leading;
        int32_t leading_dir = 1;
        bool multikey = false;
        for (const IndexInfo& info : *infos) {
          if (info.desc.name != resolved->index) continue;
          multikey = info.multikey;
          if (!info.desc.key.empty()) {
            leading = info.desc.key.at(0).first;
            leading_dir = direction_of(info.desc.key.at(0).second).value_or(1);
            // Any direction other than -1 counts as ascending, so the comparisons below deal with
            // 1 and -1 only.
            if (leading_dir != -1) leading_dir = 1;
          }
          break;
        }
        // The index is walked in its own direction; a sort on its leading
        // field in the other direction walks it backwards, so documents
        // with several entries sit at their extreme entry for that order.
        // A multikey or descending walk is sorted after the filter (see
        // walk_in_sort_order).
        bool reverse = false;
        // For an index on {a: 1} and a sort {a: -1}, the walk runs in reverse and, unless the
        // index is multikey, its order is final. For an index on {a: -1} and a sort {a: 1}, the
        // walk is reversed too, but in_sort_order stays false and ReadOutput sorts. A sort on
        // another field, or on several, leaves the walk forward and is sorted as well.
        if (single && leading && single->field == *leading) {
          in_sort_order = !multikey && leading_dir == 1;
          reverse = single->direction != leading_dir;
        }
        got = take(walk_index_in_order(session, db, coll, resolved->index, reverse, leading_dir));
        break;
      }
    }
  } else {
    // One packer of the collection's keys serves an `_id` lookup and then
    // the fetch of its records. Names no key can hold get none here, and
    // meet whatever the plan that reads them answers.
    std::optional<CollKeyPacker> keys;
    if (filter.contains("_id")) keys = CollKeyPacker::make(db, coll);
    // The packer is only lent here, so it must stay alive for this call; it is moved into the
    // record fetch afterwards.
    auto ids = try_index_id_keys(session, db, coll, filter, std::nullopt,
                                 keys ? &*keys : nullptr);
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (*ids) {
      // The candidates are filtered as they are read, in place, so that
      // only the matching ones are copied.
      prefiltered = true;
      // The callback asks for more after every match, whatever `keep` is: the list may still be
      // reversed and sorted, so the first `keep` documents are known only at the end.
      got = visit_docs_by_recordids(
          session, db, coll, **ids,
          [&](std::string_view d) -> std::expected<bool, StorageError> {
            if (!filter.empty()) {
              auto hit = stored_doc_matches(d, prepared);
              if (!hit) return std::unexpected(std::move(hit.error()));
              if (!*hit) return true;
            }
            docs.emplace_back(d);
            return true;
          },
          std::move(keys));
      // When the sort is on the only filtered field, the list is reversed if the index runs the
      // other way, or if no index is found and the sort is descending. in_sort_order remains
      // false, so ReadOutput still sorts; the reversal changes only the order in which the
      // documents reach it.
      if (got && single && filter.size() == 1 && filter.begin()->first == single->field) {
        auto choice = find_leading_field_index(session, db, coll, single->field, filter);
        if (!choice) return std::unexpected(std::move(choice.error()));
        const int32_t di = *choice ? (*choice)->direction : 1;
        if (single->direction != di) std::reverse(docs.begin(), docs.end());
      }
    } else if (!filter.empty()) {
      // No index plan fits this filter, so each record is matched during the natural scan.
      got = natural();
    } else if (single) {
      // With no filter, one sort field and an index leading with it, the walk supplies the whole
      // answer. It returns directly, bypassing ReadOutput, so `first` has to apply the limit. An
      // index on {a: -1} with a sort {a: 1} is walked in reverse and, being descending, sorted
      // again.
      auto choice = find_leading_field_index(session, db, coll, single->field, filter);
      if (!choice) return std::unexpected(std::move(choice.error()));
      if (*choice) {
        auto walked = walk_in_sort_order(
            session, db, coll, (*choice)->index, single->direction != (*choice)->direction,
            (*choice)->direction, !(*choice)->multikey && (*choice)->direction == 1, *spec);
        if (!walked) return walked;
        return first(std::move(*walked), keep);
      }
      got = natural();
    } else {
      if (spec && spec->size() >= 2) {
        // The pick holds the index name and whether to walk it in reverse. The loop below then
        // looks up what the walk also needs: the direction of the leading component, and whether
        // the walk order is exact. One descending component or a multikey index is enough to
        // require a sort, so {a: 1, b: -1} is never taken as exact.
        auto pick = compound_index_for_sort(session, db, coll, *spec);
        if (!pick) return std::unexpected(std::move(pick.error()));
        if (*pick) {
          auto infos = index_infos(session, db, coll);
          if (!infos) return std::unexpected(std::move(infos.error()));
          int32_t dir = 1;
          bool exact = true;
          for (const IndexInfo& info : *infos) {
            if (info.desc.name == (*pick)->first && !info.desc.key.empty()) {
              dir = direction_of(info.desc.key.at(0).second).value_or(1) == -1 ? -1 : 1;
              exact = !info.multikey;
              for (const auto& [_, v] : info.desc.key) {
                if (direction_of(v).value_or(1) == -1) exact = false;
              }
            }
          }
          auto walked = walk_in_sort_order(session, db, coll, (*pick)->first, (*pick)->second, dir,
                                           exact, *spec);
          if (!walked) return walked;
          return first(std::move(*walked), keep);
        }
      }
      got = natural();
    }
  }
  if (!got) return std::unexpected(std::move(got.error()));

  ReadOutput output(spec, in_sort_order, collation, keep, visit, spill);
  // A read that keeps every match in record order, with nothing to sort,
  // no limit and no visitor, filters its walk in ranges on several threads
  // as a count does; the matches come back in the same order.
  if (stream_natural && !filter.empty() && !spec && visit == nullptr &&
      keep == std::numeric_limits<size_t>::max() && collation == nullptr &&
      morvalen_core::query::is_thread_safe_filter(filter)) {
    // ReadOutput has neither a sorter nor a visitor here and `keep` is unlimited, so it simply
    // gathers the matches. `prepared` is shared by the threads, which is why the filter must be
    // one that is_thread_safe_filter accepts.
    auto kept = collect_records_where(
        session, db, coll, [&](std::string_view d) { return stored_doc_matches(d, prepared); }, true);
    if (!kept) return std::unexpected(std::move(kept.error()));
    for (std::string& d : *kept) {
      auto more = output.add(std::move(d));
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
    }
    return output.finish(stream);
  }
  if (stream_natural) {
    auto scanned = visit_docs(
        session, db, coll, [&](std::string_view d) -> std::expected<bool, StorageError> {
          // A document that does not match answers true to go on; a match passes on ReadOutput's
          // answer, which ends the scan when the limit is reached or the visitor has had enough.
          if (!filter.empty()) {
            auto hit = stored_doc_matches(d, prepared);
            if (!hit) return std::unexpected(std::move(hit.error()));
            if (!*hit) return true;
          }
          return output.add(d);
        });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return output.finish(stream);
  }
  for (std::string& d : docs) {
    // Documents from an index lookup were matched as they were read. Those from a hinted walk or
    // scan were not, and are matched here.
    if (!filter.empty() && !prefiltered) {
      auto hit = stored_doc_matches(d, prepared);
      if (!hit) return std::unexpected(std::move(hit.error()));
      if (!*hit) continue;
    }
    auto more = output.add(std::move(d));
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  return output.finish(stream);
}

}  // namespace

// Passes no stream, so even a sort that spilled comes back as a complete list.
std::expected<std::vector<std::string>, StorageError> find_matching_pass(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const BsonDocument& filter, const BsonDocument* sort, const Hint* hint,
    const Collation* collation, const BsonDocument& variables, size_t keep,
    const morvalen_core::spill::Budget* spill) {
  return read_pass(session, db, coll, filter, sort, hint, collation, variables, keep, nullptr,
                   spill);
}

std::expected<std::unique_ptr<morvalen_core::spill::DocStream>, StorageError> find_stream_pass(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const BsonDocument& filter, const BsonDocument* sort, const Hint* hint,
    const Collation* collation, const BsonDocument& variables,
    const morvalen_core::spill::Budget* spill) {
  std::unique_ptr<morvalen_core::spill::DocStream> stream;
  auto docs = read_pass(session, db, coll, filter, sort, hint, collation, variables,
                        std::numeric_limits<size_t>::max(), nullptr, spill, &stream);
  if (!docs) return std::unexpected(std::move(docs.error()));
  // The stream is set only when the sort spilled. Otherwise the answer is the list, wrapped so
  // that the caller gets a stream either way.
  if (stream) return stream;
  return morvalen_core::spill::stream_of(std::move(*docs));
}

std::expected<void, StorageError> visit_matching_pass(morvalen_wt::Session& session,
                                                      std::string_view db, std::string_view coll,
                                                      const BsonDocument& filter, const Hint* hint,
                                                      const Collation* collation,
                                                      const BsonDocument& variables,
                                                      const DocVisitor& visit) {
  // The list that comes back is empty, because every match went to `visit`; only its error
  // matters. The missing sort is required: ReadOutput gives documents to a visitor in arrival
  // order.
  auto r = read_pass(session, db, coll, filter, nullptr, hint, collation, variables,
                     std::numeric_limits<size_t>::max(), &visit, nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Tries the cheapest way first: all records for an empty filter, then index keys alone, then the
// records an index lookup names, and last a scan that matches every record. With a collation both
// index steps are skipped.
std::expected<uint64_t, StorageError> count_matching_pass(morvalen_wt::Session& session,
                                                          std::string_view db,
                                                          std::string_view coll,
                                                          const BsonDocument& filter,
                                                          const Collation* collation) {
  if (filter.empty()) return count_records(session, db, coll);
  const BsonDocument no_vars;
  const morvalen_core::query::RawFilter prepared(filter, no_vars, collation);
  uint64_t n = 0;
  auto count = [&](std::string_view d) -> std::expected<bool, StorageError> {
    auto hit = stored_doc_matches(d, prepared);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (*hit) ++n;
    return true;
  };
  // Without an index plan every record is a candidate: they are matched as
  // the scan passes them rather than gathered first.
  std::optional<RecordIds> planned;
  if (collation == nullptr) {
    auto keyed = count_from_index_keys(session, db, coll, filter);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    if (*keyed) return **keyed;
    auto ids = try_index_id_keys(session, db, coll, filter);
    if (!ids) return std::unexpected(std::move(ids.error()));
    // A null plan leads to the scan below, while an empty id list is a finished plan that counts
    // 0.
    planned = std::move(*ids);
  }
  if (!planned) {
    return count_records_where(
        session, db, coll, [&](std::string_view d) { return stored_doc_matches(d, prepared); },
        collation == nullptr && morvalen_core::query::is_thread_safe_filter(filter));
  }
  auto counted = visit_docs_by_recordids(session, db, coll, *planned, count);
  if (!counted) return std::unexpected(std::move(counted.error()));
  return n;
}

std::expected<std::vector<std::string>, StorageError> Storage::find_matching_with(
    std::string_view db, std::string_view coll, const BsonDocument& filter,
    const std::optional<BsonDocument>& sort, const std::optional<Hint>& hint,
    const Collation* collation, const BsonDocument& variables) {
  return find_matching_first(db, coll, filter, sort, hint, collation, variables,
                             std::numeric_limits<size_t>::max());
}

std::expected<std::vector<std::string>, StorageError> Storage::find_matching_first(
    std::string_view db, std::string_view coll, const BsonDocument& filter,
    const std::optional<BsonDocument>& sort, const std::optional<Hint>& hint,
    const Collation* collation, const BsonDocument& variables, size_t keep) {
  if (oplog_enabled() && is_oplog_rs(db, coll)) {
    auto all = find_oplog_rs(filter, sort, collation, variables);
    // find_oplog_rs takes no limit, so the list is cut here. The size test keeps resize() from
    // growing it.
    if (all && all->size() > keep) all->resize(keep);
    return all;
  }
  // A read by one `_id` is two point searches; the general plan would
  // reach the same document through its candidate lists.
  if (!sort && !hint && collation == nullptr && keep > 0) {
    auto by_id = find_by_id_point(*this, db, coll, filter, variables);
    if (!by_id) return std::unexpected(std::move(by_id.error()));
    if (*by_id) return std::move(**by_id);
  }
  return with_ddl_retry(*this, [&](morvalen_wt::Session& s) {
    // Everything the pass gathers is local to it, so a repeated attempt cannot return documents
    // twice.
    return find_matching_pass(s, db, coll, filter, sort ? &*sort : nullptr, hint ? &*hint : nullptr,
                              collation, variables, keep, &spill_budget());
  });
}

std::expected<std::unique_ptr<morvalen_core::spill::DocStream>, StorageError>
Storage::find_matching_stream(std::string_view db, std::string_view coll,
                              const BsonDocument& filter, const std::optional<BsonDocument>& sort,
                              const std::optional<Hint>& hint, const Collation* collation,
                              const BsonDocument& variables) {
  if (oplog_enabled() && is_oplog_rs(db, coll)) {
    auto all = find_oplog_rs(filter, sort, collation, variables);
    if (!all) return std::unexpected(std::move(all.error()));
    // Oplog results are already complete in memory and are only wrapped as a stream.
    return morvalen_core::spill::stream_of(std::move(*all));
  }
  return with_ddl_retry(*this, [&](morvalen_wt::Session& s) {
    return find_stream_pass(s, db, coll, filter, sort ? &*sort : nullptr, hint ? &*hint : nullptr,
                            collation, variables, &spill_budget());
  });
}

// Calls `restart` before the documents of each attempt, so a visitor that gathers state must clear
// it there or it would see documents twice after a retry. A visitor stops the read by returning
// false.
std::expected<void, StorageError> Storage::visit_matching(
    std::string_view db, std::string_view coll, const BsonDocument& filter,
    const std::optional<Hint>& hint, const Collation* collation, const BsonDocument& variables,
    const std::function<void()>& restart, const DocVisitor& visit) {
  if (oplog_enabled() && is_oplog_rs(db, coll)) {
    auto all = find_oplog_rs(filter, std::nullopt, collation, variables);
    if (!all) return std::unexpected(std::move(all.error()));
    restart();
    for (const std::string& d : *all) {
      if (!visit(d)) break;
    }
    return {};
  }
  if (!hint && collation == nullptr) {
    // This read calls `restart` itself. It may still answer false afterwards, as for a time-series
    // collection, in which case nothing was visited and the general read below calls `restart`
    // again.
    auto by_id = visit_by_id_point(*this, db, coll, filter, variables, restart, visit);
    if (!by_id) return std::unexpected(std::move(by_id.error()));
    if (*by_id) return {};
  }
  return with_ddl_retry(*this, [&](morvalen_wt::Session& s) {
    restart();
    return visit_matching_pass(s, db, coll, filter, hint ? &*hint : nullptr, collation, variables,
                               visit);
  });
}

std::expected<std::vector<std::string>, StorageError> Storage::find_matching(
    std::string_view db, std::string_view coll, const BsonDocument& filter) {
  return find_matching_with(db, coll, filter, std::nullopt, std::nullopt, nullptr, BsonDocument{});
}

std::expected<uint64_t, StorageError> Storage::count_matching(std::string_view db,
                                                              std::string_view coll,
                                                              const BsonDocument& filter,
                                                              const Collation* collation) {
  if (oplog_enabled() && is_oplog_rs(db, coll)) {
    auto found = find_oplog_rs(filter, std::nullopt, collation, BsonDocument{});
    if (!found) return std::unexpected(std::move(found.error()));
    return found->size();
  }
  // Only outside a transaction does an empty filter take this short cut to the kept counts. Inside
  // one it goes through count_matching_pass, which counts the records on the session.
  if (filter.empty() && ACTIVE_TXN_SESSION == nullptr) return count_all_documents(db, coll);
  return with_ddl_retry(*this, [&](morvalen_wt::Session& s) {
    return count_matching_pass(s, db, coll, filter, collation);
  });
}

// Inside a transaction the records are counted on the session; outside one, `counts_` answers.
// Both run under with_ddl_retry.
std::expected<uint64_t, StorageError> Storage::count_all_documents(std::string_view db,
                                                                   std::string_view coll) {
  if (ACTIVE_TXN_SESSION != nullptr) {
    return with_ddl_retry(*this,
                          [&](morvalen_wt::Session& s) { return count_records(s, db, coll); });
  }
  return with_ddl_retry(
      *this, [&](morvalen_wt::Session& s) { return counts_.count_all(s, db, coll); });
}

}  // namespace morvalen_storage
