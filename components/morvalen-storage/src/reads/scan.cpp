#include "morvalen_storage/scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "morvalen_core/cpus.h"
#include "morvalen_core/interrupt.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/sessions.h"
#include "morvalen_storage/storage.h"
#include "morvalen_wt/packed_keys.h"

namespace morvalen_storage {

namespace {

constexpr std::string_view kBadRecordKeyText = "malformed record key";
constexpr std::string_view kPagesOutsideTheirTxn =
    "a page of a read begun inside a transaction was asked for outside it";

// A walk over the records of one collection through a raw cursor, which
// hands over each key and value as packed instead of unpacking its columns
// by format (most of a plain walk's cost in the engine).
class RecordWalk {
 public:
  struct Record {
    int64_t record_id;
    std::string_view value;
  };

  // With `keys`, the caller's packer of the same collection is taken over.
  static std::expected<RecordWalk, StorageError> open(
      morvalen_wt::Session& session, std::string_view db, std::string_view coll,
      std::optional<CollKeyPacker> keys = std::nullopt) {
    RecordWalk walk;
    auto cursor = session.open_cursor(doc_table_for(db, coll), kRawCursorConfig);
    if (!cursor) {
      if (cursor.error().code != morvalen_wt::kNoEntry)
        return wt_failure(std::move(cursor.error()));
      return walk;
    }
    if (!keys) {
      auto made = coll_key_packer(db, coll);
      if (!made) return std::unexpected(std::move(made.error()));
      keys.emplace(std::move(*made));
    }
    walk.cursor_ = std::move(*cursor);
    walk.keys_ = std::move(*keys);
    return walk;
  }

  // Rests on the first record at or after `record_id`; false when the
  // collection has none from there on (or no table).
  std::expected<bool, StorageError> seek(int64_t record_id) {
    if (!cursor_.is_open()) return false;
    cursor_.set_key_raw(key_at(record_id));
    auto found = cursor_.seek_at_or_after();
    if (!found) return wt_failure(std::move(found.error()));
    return *found;
  }

  // Rests on the last record at or before the collection's end (which may
  // be another collection's); false when the table has none.
  std::expected<bool, StorageError> seek_last() {
    if (!cursor_.is_open()) return false;
    cursor_.set_key_raw(key_at(std::numeric_limits<int64_t>::max()));
    auto near = cursor_.search_near();
    if (!near) {
      if (near.error().code == morvalen_wt::kNotFound) return false;
      return wt_failure(std::move(near.error()));
    }
    if (*near > 0) {
      auto prev = cursor_.prev();
      if (!prev) return wt_failure(std::move(prev.error()));
      if (!*prev) return false;
    }
    return true;
  }

  // The record under the cursor; none once past the collection.
  std::expected<std::optional<Record>, StorageError> current() const {
    auto key = cursor_.view_key_raw();
    if (!key) return wt_failure(std::move(key.error()));
    const std::string_view prefix = keys_.prefix();
    if (!key->starts_with(prefix)) return std::nullopt;
    auto id = morvalen_wt::unpack_int(key->substr(prefix.size()));
    if (!id || id->size != key->size() - prefix.size()) {
      return std::unexpected(StorageError::internal(std::string(kBadRecordKeyText)));
    }
    auto value = cursor_.view_value_raw();
    if (!value) return wt_failure(std::move(value.error()));
    return Record{id->value, *value};
  }

  // The value of the record under the cursor while it lies before
  // `end` (a packed key from key_at; the end of the collection without
  // one); none past it. Packed keys sort as their record ids do, so no id
  // is unpacked.
  std::expected<std::optional<std::string_view>, StorageError> value_before(
      const std::optional<std::string>& end) const {
    auto key = cursor_.view_key_raw();
    if (!key) return wt_failure(std::move(key.error()));
    // A key below `end` past a start inside the collection lies inside it
    // too: only an unbounded walk checks the prefix.
    if (end ? *key >= *end : !key->starts_with(keys_.prefix())) return std::nullopt;
    auto value = cursor_.view_value_raw();
    if (!value) return wt_failure(std::move(value.error()));
    return *value;
  }

  // The packed key of `record_id` in this collection.
  std::string key_at(int64_t record_id) { return std::string(keys_.ssq(record_id)); }

  std::expected<bool, StorageError> next() {
    auto more = cursor_.next();
    if (!more) return wt_failure(std::move(more.error()));
    return *more;
  }

  // The value of the record `record_id`, none when the session sees no
  // such record. A cursor resting on a record a few ids before it steps
  // forward rather than searching: the ids of an index range over
  // documents inserted in its order come one after another, and a step
  // costs far less than a descent of the tree.
  std::expected<std::optional<std::string_view>, StorageError> fetch(int64_t record_id) {
    if (!cursor_.is_open()) return std::nullopt;
    if (resting_ && record_id > resting_id_ && record_id - resting_id_ <= kMaxSteps) {
      const std::string_view target = keys_.ssq(record_id);
      // Packed keys sort as their ids do, so the walk meets the record
      // within that many steps, or a later key where it would be.
      for (int64_t step = record_id - resting_id_; step > 0; --step) {
        auto more = cursor_.next();
        if (!more) return wt_failure(std::move(more.error()));
        resting_ = false;
        if (!*more) return std::nullopt;
        auto key = cursor_.view_key_raw();
        if (!key) return wt_failure(std::move(key.error()));
        if (*key == target) {
          resting_ = true;
          resting_id_ = record_id;
          return value_here();
        }
        if (!key->starts_with(keys_.prefix()) || *key > target) return std::nullopt;
      }
    }
    resting_ = false;
    cursor_.set_key_raw(keys_.ssq(record_id));
    if (auto found = cursor_.search(); !found) {
      if (found.error().code == morvalen_wt::kNotFound) return std::nullopt;
      return wt_failure(std::move(found.error()));
    }
    resting_ = true;
    resting_id_ = record_id;
    return value_here();
  }

 private:
  RecordWalk() = default;

  static constexpr int64_t kMaxSteps = 8;

  std::expected<std::optional<std::string_view>, StorageError> value_here() const {
    auto value = cursor_.view_value_raw();
    if (!value) return wt_failure(std::move(value.error()));
    return *value;
  }

  morvalen_wt::Cursor cursor_;
  CollKeyPacker keys_;
  // Whether the cursor rests on the record `resting_id_` after a fetch.
  bool resting_ = false;
  int64_t resting_id_ = 0;
};

// Kept out of line: the walks meet it once, at their end.
[[gnu::noinline]] std::expected<void, StorageError> walk_stopped(
    morvalen_core::interrupt::Reason reason) {
  return std::unexpected(query_fault(morvalen_core::interrupt::error_of(reason)));
}

// The store's answer when the operation running the walk must stop: polled
// once per record, so the usual answer is a few loads and no call.
inline std::expected<void, StorageError> walk_interrupted(
    morvalen_core::interrupt::LoopPoll& stop) {
  const morvalen_core::interrupt::Reason reason = stop.poll();
  if (reason == morvalen_core::interrupt::Reason::kNone) [[likely]] return {};
  return walk_stopped(reason);
}

// The extra threads of split counts, shared by every count in the process.
class SplitThreadBudget {
 public:
  bool try_take() {
    size_t busy = busy_.load(std::memory_order_relaxed);
    while (busy < kSplitCountThreads) {
      if (busy_.compare_exchange_weak(busy, busy + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void give_back() { busy_.fetch_sub(1, std::memory_order_release); }
  size_t busy() const { return busy_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> busy_{0};
};

SplitThreadBudget& split_threads() {
  static SplitThreadBudget budget;
  return budget;
}

// The threads that run split parts. A thread that ends its part waits a
// while for the next one instead of exiting: a write that splits every
// batch would otherwise start and end threads (and their allocator heaps)
// for each. Never destroyed: its threads may still wait when the process
// exits.
class PartThreads {
 public:
  static PartThreads& get() {
    static PartThreads* threads = new PartThreads();
    return *threads;
  }

  // Runs `job` on a waiting thread or a new one; false when no thread can
  // be started.
  bool run(SplitJob job) {
    std::unique_lock lock(mu_);
    if (waiting_ > jobs_.size()) {
      jobs_.push_back(std::move(job));
      lock.unlock();
      ready_.notify_one();
      return true;
    }
    try {
      std::thread([this, first = std::move(job)]() mutable { serve(std::move(first)); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  static constexpr auto kIdleWait = std::chrono::seconds(10);

  void serve(SplitJob job) {
    while (true) {
      job();
      job = nullptr;
      std::unique_lock lock(mu_);
      ++waiting_;
      const bool got = ready_.wait_for(lock, kIdleWait, [&] { return !jobs_.empty(); });
      --waiting_;
      if (!got) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<SplitJob> jobs_;
  size_t waiting_ = 0;
};

// Counts down the parts handed to other threads; the caller waits for 0.
class PartsLeft {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++left_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) all_done_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    all_done_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_done_;
  size_t left_ = 0;
};

// Hands the document of each record in [from, until) (to the end without
// `until`) to `take`, whose error ends the walk. With `ids`, `take` also
// gets the record id and the id key: take(record id, id key, document).
template <bool ids = false, typename Take>
std::expected<void, StorageError> walk_part(morvalen_wt::Session& session, std::string_view db,
                                            std::string_view coll, int64_t from,
                                            std::optional<int64_t> until, Take&& take) {
  auto walk = RecordWalk::open(session, db, coll);
  if (!walk) return std::unexpected(std::move(walk.error()));
  auto found = walk->seek(from);
  if (!found) return std::unexpected(std::move(found.error()));
  std::optional<std::string> end;
  if (!ids && until) end = walk->key_at(*until);
  morvalen_core::interrupt::LoopPoll poll;
  for (bool more = *found; more;) {
    if (auto stop = walk_interrupted(poll); !stop) return stop;
    if constexpr (ids) {
      // The record id is unpacked anyway, so it bounds the range too.
      auto record = walk->current();
      if (!record) return std::unexpected(std::move(record.error()));
      if (!*record || (until && (*record)->record_id >= *until)) break;
      auto parts = unframe_doc_value((*record)->value);
      if (!parts) return std::unexpected(std::move(parts.error()));
      if (auto took = take((*record)->record_id, parts->id_key, parts->bson); !took) return took;
    } else {
      auto value = walk->value_before(end);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!*value) break;
      auto parts = unframe_doc_value(**value);
      if (!parts) return std::unexpected(std::move(parts.error()));
      if (auto took = take(parts->bson); !took) return took;
    }
    auto next = walk->next();
    if (!next) return std::unexpected(std::move(next.error()));
    more = *next;
  }
  return {};
}

// scan_docs on a fresh session of `conn`, with no transaction.
std::expected<std::vector<ScannedDoc>, StorageError> scan_fresh(morvalen_wt::Connection& conn,
                                                                std::string_view db,
                                                                std::string_view coll) {
  auto session = conn.open_session();
  if (!session) return wt_failure(std::move(session.error()));
  return scan_docs(*session, db, coll);
}

}  // namespace

std::expected<std::optional<std::pair<int64_t, int64_t>>, StorageError> record_id_bounds(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll) {
  auto walk = RecordWalk::open(session, db, coll);
  if (!walk) return std::unexpected(std::move(walk.error()));
  auto found = walk->seek(std::numeric_limits<int64_t>::min());
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  auto first = walk->current();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::nullopt;
  const int64_t low = (*first)->record_id;
  auto last = walk->seek_last();
  if (!last) return std::unexpected(std::move(last.error()));
  if (!*last) return std::nullopt;
  auto top = walk->current();
  if (!top) return std::unexpected(std::move(top.error()));
  if (!*top) return std::nullopt;
  return std::pair{low, std::max(low, (*top)->record_id)};
}

std::vector<int64_t> split_points(int64_t first, int64_t last, int64_t part_ids) {
  const int64_t span_limit = std::max<int64_t>(part_ids, 1);
  // Spans beyond the int64 range cannot happen with ids counting up from 1;
  // such a collection is walked in one part.
  if (first < 0 || last < first) return {first};
  const uint64_t span = static_cast<uint64_t>(last - first) + 1;
  const unsigned threads = morvalen_core::usable_threads();
  const size_t parts = std::min<uint64_t>(
      {kMaxSplitParts, std::max<uint64_t>(1, span / static_cast<uint64_t>(span_limit)), threads});
  std::vector<int64_t> cuts;
  cuts.reserve(parts);
  for (size_t i = 0; i < parts; ++i) {
    cuts.push_back(first + static_cast<int64_t>(span / parts * i));
  }
  return cuts;
}

std::expected<std::vector<ScannedDoc>, StorageError> scan_docs(morvalen_wt::Session& session,
                                                               std::string_view db,
                                                               std::string_view coll) {
  std::vector<ScannedDoc> out;
  auto visited = visit_records(session, db, coll,
                               [&](int64_t record_id, std::string_view id_key,
                                   std::string_view doc) -> std::expected<bool, StorageError> {
                                 out.push_back({record_id, std::string(id_key), std::string(doc)});
                                 return true;
                               });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

std::expected<void, StorageError> visit_records(morvalen_wt::Session& session, std::string_view db,
                                                std::string_view coll, const RecordVisitor& visit) {
  auto walk = RecordWalk::open(session, db, coll);
  if (!walk) return std::unexpected(std::move(walk.error()));
  auto found = walk->seek(std::numeric_limits<int64_t>::min());
  if (!found) return std::unexpected(std::move(found.error()));
  // The engine's bytes are read in place: each stays valid until next().
  morvalen_core::interrupt::LoopPoll poll;
  for (bool more = *found; more;) {
    if (auto stop = walk_interrupted(poll); !stop) return stop;
    auto record = walk->current();
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return {};
    auto parts = unframe_doc_value((*record)->value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto go_on = visit((*record)->record_id, parts->id_key, parts->bson);
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (!*go_on) return {};
    auto next = walk->next();
    if (!next) return std::unexpected(std::move(next.error()));
    more = *next;
  }
  return {};
}

std::expected<uint64_t, StorageError> count_records(morvalen_wt::Session& session,
                                                    std::string_view db, std::string_view coll) {
  auto walk = RecordWalk::open(session, db, coll);
  if (!walk) return std::unexpected(std::move(walk.error()));
  auto found = walk->seek(std::numeric_limits<int64_t>::min());
  if (!found) return std::unexpected(std::move(found.error()));
  uint64_t n = 0;
  for (bool more = *found; more; ++n) {
    auto in = walk->value_before(std::nullopt);
    if (!in) return std::unexpected(std::move(in.error()));
    if (!*in) break;
    auto next = walk->next();
    if (!next) return std::unexpected(std::move(next.error()));
    more = *next;
  }
  return n;
}

namespace {

// How a split walk may be cut: `may_split` at all, and `in_txn` also when
// the caller's session is in a transaction; `parts(n)` is told the number
// of parts before any runs.
struct SplitRule {
  bool may_split = false;
  bool in_txn = false;
  const std::function<void(size_t)>* parts = nullptr;
};

// Runs `part(session, part number, from, until)` over the record-id ranges
// of a split walk (see count_records_where) and gives their results in
// record order: one range without `may_split`, in a transaction (unless
// the rule allows it) or for a small collection; none for an empty one.
template <typename R, typename Part>
std::expected<std::vector<R>, StorageError> split_walk(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       SplitRule rule, int64_t part_ids,
                                                       const Part& part) {
  auto whole = [&]() -> std::expected<std::vector<R>, StorageError> {
    if (rule.parts != nullptr) (*rule.parts)(1);
    auto r = part(session, size_t{0}, std::numeric_limits<int64_t>::min(), std::nullopt);
    if (!r) return std::unexpected(std::move(r.error()));
    std::vector<R> out;
    out.push_back(std::move(*r));
    return out;
  };
  if (!rule.may_split || (session.in_transaction() && !rule.in_txn)) return whole();
  auto bounds = record_id_bounds(session, db, coll);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  if (!*bounds) {
    if (rule.parts != nullptr) (*rule.parts)(0);
    return std::vector<R>{};
  }
  const auto [first, last] = **bounds;
  const std::vector<int64_t> cuts = split_points(first, last, part_ids);
  if (cuts.size() <= 1) return whole();
  // Part i covers [cuts[i], cuts[i + 1]); the first part starts at the
  // beginning and the last runs to the end, so records added outside
  // [first, last] while the parts run are seen as a single walk sees them.
  const size_t parts = cuts.size();
  if (rule.parts != nullptr) (*rule.parts)(parts);
  std::vector<std::optional<std::expected<R, StorageError>>> results(parts);
  auto part_range = [&](size_t i) {
    const int64_t from = i == 0 ? std::numeric_limits<int64_t>::min() : cuts[i];
    const std::optional<int64_t> until =
        i + 1 < parts ? std::optional<int64_t>(cuts[i + 1]) : std::nullopt;
    return std::pair{from, until};
  };
  // A part without a session of its own is walked here after the others.
  run_split_parts(
      parts,
      [&](size_t i) -> std::optional<SplitJob> {
        auto sibling = session.open_sibling();
        if (!sibling) return std::nullopt;
        return SplitJob([&, i, s = std::make_shared<morvalen_wt::Session>(std::move(*sibling))] {
          const auto [from, until] = part_range(i);
          results[i] = part(*s, i, from, until);
        });
      },
      [&](size_t i) {
        const auto [from, until] = part_range(i);
        results[i] = part(session, i, from, until);
      });
  // The error a single walk would meet first: the first part's that has one.
  std::vector<R> out;
  out.reserve(parts);
  for (auto& r : results) {
    if (!*r) return std::unexpected(std::move(r->error()));
    out.push_back(std::move(**r));
  }
  return out;
}

}  // namespace

std::expected<uint64_t, StorageError> count_records_where(morvalen_wt::Session& session,
                                                          std::string_view db,
                                                          std::string_view coll,
                                                          const DocPredicate& accept,
                                                          bool may_split, int64_t part_ids) {
  auto counts = split_walk<uint64_t>(
      session, db, coll, SplitRule{.may_split = may_split}, part_ids,
      [&](morvalen_wt::Session& s, size_t, int64_t from,
          std::optional<int64_t> until) -> std::expected<uint64_t, StorageError> {
        uint64_t n = 0;
        auto walked = walk_part(s, db, coll, from, until,
                                [&](std::string_view d) -> std::expected<void, StorageError> {
                                  auto hit = accept(d);
                                  if (!hit) return std::unexpected(std::move(hit.error()));
                                  if (*hit) ++n;
                                  return {};
                                });
        if (!walked) return std::unexpected(std::move(walked.error()));
        return n;
      });
  if (!counts) return std::unexpected(std::move(counts.error()));
  uint64_t n = 0;
  for (uint64_t c : *counts) n += c;
  return n;
}

std::expected<std::vector<std::string>, StorageError> collect_records_where(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const DocPredicate& accept, bool may_split, int64_t part_ids) {
  using Docs = std::vector<std::string>;
  auto kept = split_walk<Docs>(
      session, db, coll, SplitRule{.may_split = may_split}, part_ids,
      [&](morvalen_wt::Session& s, size_t, int64_t from,
          std::optional<int64_t> until) -> std::expected<Docs, StorageError> {
        Docs docs;
        auto walked = walk_part(s, db, coll, from, until,
                                [&](std::string_view d) -> std::expected<void, StorageError> {
                                  auto hit = accept(d);
                                  if (!hit) return std::unexpected(std::move(hit.error()));
                                  if (*hit) docs.emplace_back(d);
                                  return {};
                                });
        if (!walked) return std::unexpected(std::move(walked.error()));
        return docs;
      });
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (kept->size() == 1) return std::move(kept->front());
  Docs out;
  size_t total = 0;
  for (const Docs& part : *kept) total += part.size();
  out.reserve(total);
  for (Docs& part : *kept) std::move(part.begin(), part.end(), std::back_inserter(out));
  return out;
}

std::expected<void, StorageError> visit_records_split(morvalen_wt::Session& session,
                                                      std::string_view db, std::string_view coll,
                                                      const std::function<void(size_t)>& parts,
                                                      const PartRecordVisitor& visit,
                                                      int64_t part_ids) {
  auto walked = split_walk<bool>(
      session, db, coll, SplitRule{.may_split = true, .in_txn = true, .parts = &parts}, part_ids,
      [&](morvalen_wt::Session& s, size_t part, int64_t from,
          std::optional<int64_t> until) -> std::expected<bool, StorageError> {
        auto r =
            walk_part<true>(s, db, coll, from, until,
                            [&](int64_t record_id, std::string_view id_key, std::string_view doc) {
                              return visit(part, record_id, id_key, doc);
                            });
        if (!r) return std::unexpected(std::move(r.error()));
        return true;
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return {};
}

std::expected<void, StorageError> visit_docs_chunked(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll,
                                                     const std::function<void(size_t)>& workers,
                                                     const ChunkDocVisitor& visit,
                                                     int64_t part_ids) {
  auto whole = [&]() -> std::expected<void, StorageError> {
    workers(1);
    return walk_part(session, db, coll, std::numeric_limits<int64_t>::min(), std::nullopt,
                     [&](std::string_view doc) { return visit(0, 0, doc); });
  };
  if (session.in_transaction()) return whole();
  auto bounds = record_id_bounds(session, db, coll);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  if (!*bounds) {
    workers(0);
    return {};
  }
  const auto [first, last] = **bounds;
  const size_t threads = split_points(first, last, part_ids).size();
  if (threads <= 1) return whole();
  // Chunk c covers [first + span / chunks * c, the next chunk's start); the
  // first starts at the beginning and the last runs to the end, as the
  // parts of a split walk do.
  const size_t chunks = threads * kChunksPerWorker;
  const uint64_t span = static_cast<uint64_t>(last - first) + 1;
  auto chunk_range = [&](size_t c) {
    const int64_t from = c == 0 ? std::numeric_limits<int64_t>::min()
                                : first + static_cast<int64_t>(span / chunks * c);
    const std::optional<int64_t> until =
        c + 1 < chunks ? std::optional<int64_t>(first + static_cast<int64_t>(span / chunks * (c + 1)))
                       : std::nullopt;
    return std::pair{from, until};
  };
  workers(threads);
  std::atomic<size_t> next{0};
  // The first chunk that failed; none later is begun.
  std::atomic<size_t> failed_at{chunks};
  std::vector<std::optional<StorageError>> errors(chunks);
  auto work = [&](morvalen_wt::Session& s, size_t worker) {
    while (true) {
      const size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks || c > failed_at.load(std::memory_order_acquire)) return;
      const auto [from, until] = chunk_range(c);
      auto walked = walk_part(s, db, coll, from, until,
                              [&](std::string_view doc) { return visit(worker, c, doc); });
      if (walked) continue;
      errors[c] = std::move(walked.error());
      size_t seen = failed_at.load(std::memory_order_relaxed);
      while (c < seen && !failed_at.compare_exchange_weak(seen, c, std::memory_order_release)) {
      }
      return;
    }
  };
  // A worker without a session of its own is run here after the others,
  // and finds what chunks they left.
  run_split_parts(
      threads,
      [&](size_t i) -> std::optional<SplitJob> {
        auto sibling = session.open_sibling();
        if (!sibling) return std::nullopt;
        return SplitJob([&, i, s = std::make_shared<morvalen_wt::Session>(std::move(*sibling))] {
          work(*s, i);
        });
      },
      [&](size_t i) { work(session, i); });
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  return {};
}

size_t split_count_threads_busy() { return split_threads().busy(); }

bool take_split_count_thread() { return split_threads().try_take(); }

void give_split_count_thread() { split_threads().give_back(); }

void run_split_parts(size_t parts, const std::function<std::optional<SplitJob>(size_t)>& offload,
                     const std::function<void(size_t)>& here) {
  std::vector<bool> handed_off(parts, false);
  PartsLeft left;
  // A part's conflict retries stall whatever its caller holds.
  const std::vector<CollMutex*> held = held_coll_locks();
  for (size_t i = 1; i < parts; ++i) {
    if (!take_split_count_thread()) break;
    std::optional<SplitJob> job = offload(i);
    if (!job) {
      give_split_count_thread();
      continue;
    }
    left.add();
    // The part belongs to the caller's operation: a stop of that operation
    // ends it too.
    morvalen_core::interrupt::OpControl* control = morvalen_core::interrupt::current();
    const bool started = PartThreads::get().run([&held, &left, control,
                                                 job = std::move(*job)]() mutable {
      {
        LocksHeldForThread held_for(held);
        morvalen_core::interrupt::Bind bound(control);
        // The part, and the session it holds, end here: once the caller
        // hears that every part is done it may close the connection.
        SplitJob part = std::move(job);
        part();
      }
      give_split_count_thread();
      left.done();
    });
    if (started) {
      handed_off[i] = true;
    } else {
      // No thread to spare: this part too runs here.
      left.done();
      give_split_count_thread();
    }
  }
  for (size_t i = 0; i < parts; ++i) {
    if (!handed_off[i]) here(i);
  }
  left.wait();
}

void run_split_parts(size_t parts, const std::function<void(size_t)>& run) {
  run_split_parts(
      parts, [&](size_t i) -> std::optional<SplitJob> { return SplitJob([&run, i] { run(i); }); },
      run);
}

std::expected<void, StorageError> visit_docs(morvalen_wt::Session& session, std::string_view db,
                                             std::string_view coll, const DocPredicate& visit) {
  auto walk = RecordWalk::open(session, db, coll);
  if (!walk) return std::unexpected(std::move(walk.error()));
  auto found = walk->seek(std::numeric_limits<int64_t>::min());
  if (!found) return std::unexpected(std::move(found.error()));
  morvalen_core::interrupt::LoopPoll poll;
  for (bool more = *found; more;) {
    if (auto stop = walk_interrupted(poll); !stop) return stop;
    auto value = walk->value_before(std::nullopt);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return {};
    auto parts = unframe_doc_value(**value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto go_on = visit(parts->bson);
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (!*go_on) return {};
    auto next = walk->next();
    if (!next) return std::unexpected(std::move(next.error()));
    more = *next;
  }
  return {};
}

std::expected<void, StorageError> visit_docs_by_recordids(morvalen_wt::Session& session,
                                                          std::string_view db,
                                                          std::string_view coll,
                                                          std::span<const int64_t> ids,
                                                          const DocPredicate& visit,
                                                          std::optional<CollKeyPacker> keys) {
  auto walk = RecordWalk::open(session, db, coll, std::move(keys));
  if (!walk) return std::unexpected(std::move(walk.error()));
  // Ids in strictly ascending order, as an index range over documents
  // inserted in its order gives them, cannot repeat: no set is needed.
  const bool ascending =
      std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<int64_t>()) == ids.end();
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids) {
    if (!ascending && !seen.insert(id).second) continue;
    auto value = walk->fetch(id);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) continue;
    auto parts = unframe_doc_value(**value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto go_on = visit(parts->bson);
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (!*go_on) return {};
  }
  return {};
}

namespace {

// The collection's lowest and highest record ids, read on a fresh session
// by two seeks rather than a walk over every record.
std::expected<std::optional<std::pair<int64_t, int64_t>>, StorageError> fresh_record_id_bounds(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll) {
  auto session = conn.open_session();
  if (!session) return wt_failure(std::move(session.error()));
  return record_id_bounds(*session, db, coll);
}

}  // namespace

std::expected<std::optional<int64_t>, StorageError> collection_min_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll) {
  auto bounds = fresh_record_id_bounds(conn, db, coll);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  if (!*bounds) return std::nullopt;
  return (*bounds)->first;
}

std::expected<std::optional<int64_t>, StorageError> collection_max_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll) {
  auto bounds = fresh_record_id_bounds(conn, db, coll);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  if (!*bounds) return std::nullopt;
  return (*bounds)->second;
}

std::expected<std::vector<std::pair<int64_t, std::string>>, StorageError> scan_docs_after_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll,
    std::optional<int64_t> after) {
  auto docs = scan_fresh(conn, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  std::vector<std::pair<int64_t, std::string>> out;
  for (auto& d : *docs) {
    if (!after || d.record_id > *after) out.emplace_back(d.record_id, std::move(d.doc));
  }
  return out;
}

std::expected<std::optional<std::string>, StorageError> collection_min_id_key(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll) {
  auto docs = scan_fresh(conn, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  const ScannedDoc* min = nullptr;
  // std::string compares as unsigned bytes, a proper prefix first.
  for (const auto& d : *docs) {
    if (min == nullptr || d.id_key < min->id_key) min = &d;
  }
  if (min == nullptr) return std::nullopt;
  return min->id_key;
}

std::expected<std::vector<std::pair<std::string, std::string>>, StorageError>
scan_docs_after_id_key(morvalen_wt::Connection& conn, std::string_view db, std::string_view coll,
                       std::optional<std::string_view> after) {
  auto docs = scan_fresh(conn, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& d : *docs) {
    if (!after || std::string_view(d.id_key) > *after) {
      out.emplace_back(std::move(d.id_key), std::move(d.doc));
    }
  }
  return out;
}

std::expected<std::unique_ptr<CollectionPages>, StorageError> Storage::read_in_pages(
    std::string_view db, std::string_view coll) {
  if (ACTIVE_TXN_SESSION != nullptr)
    return std::make_unique<CollectionPages>(shared_from_this(), std::nullopt, std::string(db),
                                             std::string(coll));
  auto session = conn_->open_session();
  if (!session) return wt_failure(std::move(session.error()));
  return std::make_unique<CollectionPages>(shared_from_this(), std::move(*session),
                                           std::string(db), std::string(coll));
}

CollectionPages::~CollectionPages() {
  if (begun_) (void)session_->rollback_transaction();
}

std::expected<std::vector<std::string>, StorageError> CollectionPages::next_page(size_t max_docs,
                                                                                 size_t max_bytes) {
  std::vector<std::string> out;
  auto visited = visit_page(max_docs, max_bytes, [&](std::string_view bson) {
    out.emplace_back(bson);
    return true;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

std::expected<size_t, StorageError> CollectionPages::visit_page(
    size_t max_docs, size_t max_bytes, const std::function<bool(std::string_view)>& visit) {
  if (done_) return 0;
  morvalen_wt::Session* session = session_ ? &*session_ : ACTIVE_TXN_SESSION;
  if (session == nullptr)
    return std::unexpected(StorageError::internal(std::string(kPagesOutsideTheirTxn)));
  if (session_ && !begun_) {
    // Snapshot isolation: later pages see the store as the first one did.
    if (auto begun = session_->begin_transaction("isolation=snapshot"); !begun)
      return wt_failure(std::move(begun.error()));
    begun_ = true;
  }
  auto walk = RecordWalk::open(*session, db_, coll_);
  if (!walk) return std::unexpected(std::move(walk.error()));
  if (after_ && *after_ == std::numeric_limits<int64_t>::max()) {
    done_ = true;
    return 0;
  }
  auto found = walk->seek(after_ ? *after_ + 1 : std::numeric_limits<int64_t>::min());
  if (!found) return std::unexpected(std::move(found.error()));
  const size_t most = std::max<size_t>(max_docs, 1);
  size_t count = 0;
  size_t bytes = 0;
  // Where the page stops, the record under the cursor is the last one
  // visited: its id, unpacked there only, is where the next page starts.
  auto rest_here = [&]() -> std::expected<void, StorageError> {
    auto record = walk->current();
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record) after_ = (*record)->record_id;
    return {};
  };
  bool more = *found;
  while (more) {
    auto value = walk->value_before(std::nullopt);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) {
      more = false;
      break;
    }
    auto parts = unframe_doc_value(**value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    ++count;
    bytes += parts->bson.size();
    // The bytes lie in the cursor's buffer until it moves.
    const bool go_on = visit(parts->bson);
    const bool last = !go_on || count >= most || bytes >= max_bytes;
    if (last)
      if (auto rested = rest_here(); !rested) return std::unexpected(std::move(rested.error()));
    if (!go_on) return count;
    auto next = walk->next();
    if (!next) return std::unexpected(std::move(next.error()));
    more = *next;
    if (last) break;
  }
  if (!more) done_ = true;
  return count;
}

}  // namespace morvalen_storage
