#include "morvalen_storage/pruner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include "engine/threads.h"
#include "morvalen_storage/oplog_read.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/pitr_archive.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_wt/packed_keys.h"

namespace morvalen_storage {

namespace {

constexpr auto kPrunePeriod = std::chrono::seconds(10);
constexpr std::string_view kBadOplogKey = "oplog key is not a sequence number";

StorageError wt_err(morvalen_wt::WtError e) { return StorageError::from_wt(std::move(e)); }

struct Victim {
  int64_t seq;
  size_t table;
};

// Whether an entry's "ts" makes it older than `cutoff`; an entry without a
// readable "ts" is never old.
bool older_than(std::string_view bytes, int64_t cutoff) {
  auto ts = peek_entry_ts(bytes);
  return ts && static_cast<int64_t>(ts->seconds) < cutoff;
}

// The archive records of the victims: entries with an empty value or found
// in no table are left out.
std::expected<std::vector<ArchivedEntry>, StorageError> archive_records(
    morvalen_wt::Session& session, uint32_t mask, const std::vector<Victim>& victims) {
  const auto& tables = oplog_all_tables();
  std::vector<std::optional<morvalen_wt::Cursor>> cursors(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i < kMaxOplogShards && (mask & (1U << i)) == 0) continue;
    auto c = session.open_cursor(tables[i]);
    if (!c) {
      if (c.error().code == morvalen_wt::kNoEntry) continue;
      return std::unexpected(wt_err(std::move(c.error())));
    }
    cursors[i].emplace(std::move(*c));
  }
  auto pre = session.open_cursor(kPreimagesTable);
  if (!pre) return std::unexpected(wt_err(std::move(pre.error())));

  std::vector<ArchivedEntry> out;
  for (const Victim& v : victims) {
    for (auto& c : cursors) {
      if (!c) continue;
      if (auto r = c->reset(); !r) return std::unexpected(wt_err(std::move(r.error())));
      c->set_key_q(v.seq);
      if (!c->search()) continue;
      auto value = c->get_value_u();
      if (!value) return std::unexpected(wt_err(std::move(value.error())));
      if (value->empty()) break;
      auto entry = decode_doc(*value);
      if (!entry) return std::unexpected(std::move(entry.error()));
      ArchivedEntry rec{v.seq, std::move(*entry), std::nullopt};
      (void)pre->reset();
      pre->set_key_q(v.seq);
      if (pre->search()) {
        auto image = pre->get_value_u();
        if (image && !image->empty()) {
          auto doc = decode_doc(*image);
          if (!doc) return std::unexpected(std::move(doc.error()));
          rec.image = std::move(*doc);
        }
      }
      out.push_back(std::move(rec));
      break;
    }
  }
  return out;
}

// The sweep's walk over the oplog tables in sequence order, from `from`.
// Sequence numbers are dense: every number a sweep may take is an entry of
// exactly one table or the hole a rolled-back transaction left. The walk
// finds each table's first entry by looking up the numbers in turn
// (exactly, which costs a descent), rather than by a nearest search: on a
// table that an earlier sweep emptied and that holds nothing at or past
// `from`, a nearest search turns back and steps over every row those
// sweeps removed, at every sweep, until the engine drops them. A run of
// holes longer than a few numbers gives up the lookups and positions the
// tables not yet found by nearest search after all.
class SweepWalk {
 public:
  // An entry's table, or the number the walk stopped at without finding
  // one at or below its bound (entries from there on it has not seen).
  struct Step {
    std::optional<size_t> table;
    std::optional<int64_t> stopped_at;
  };

  static std::expected<SweepWalk, StorageError> open(morvalen_wt::Session& session, uint32_t mask,
                                                     int64_t from) {
    SweepWalk w;
    w.point_ = std::max<int64_t>(from, 0);
    // Raw cursors: the walk reads a key per entry, and unpacking it by the
    // table's format costs more than the step to it.
    auto cursors = open_oplog_cursors(session, mask, kRawCursorConfig);
    if (!cursors) return std::unexpected(std::move(cursors.error()));
    w.tables_.resize(cursors->size());
    for (size_t i = 0; i < cursors->size(); ++i) {
      if (!(*cursors)[i].is_open()) continue;
      w.tables_[i].cursor = std::move((*cursors)[i]);
      w.tables_[i].state = State::kUnknown;
      ++w.unknown_;
    }
    return w;
  }

  // The next entry in sequence order, looked for up to `through`; past it
  // only tables already positioned answer.
  std::expected<Step, StorageError> next(int64_t through) {
    // Every known table's entry lies at or past the point, each at another
    // number: the table taken last, when its next entry is the point's, is
    // the smallest, as a batch's entries all lie in one table.
    if (last_ && tables_[*last_].state == State::kKnown && tables_[*last_].head == point_) {
      return Step{last_, {}};
    }
    int misses = 0;
    while (true) {
      const auto t = smallest_known();
      if (t && tables_[*t].head <= point_) return Step{t, {}};
      if (unknown_ == 0) return Step{t, {}};
      // A positioned table's entry past the bound is not the next one:
      // a table not looked at may hold a smaller one.
      if (point_ > through) return Step{std::nullopt, point_};
      if (misses >= kLookupsBeforeNearest) {
        if (auto r = position_unknown(); !r) return std::unexpected(std::move(r.error()));
        continue;
      }
      for (size_t i = 0; i < tables_.size(); ++i) {
        Table& tb = tables_[i];
        if (tb.state != State::kUnknown) continue;
        set_seq(tb, point_);
        if (auto r = tb.cursor.search(); !r) {
          if (r.error().code == morvalen_wt::kNotFound) continue;
          return std::unexpected(wt_err(std::move(r.error())));
        }
        tb.state = State::kKnown;
        --unknown_;
        tb.head = point_;
        return Step{i, {}};
      }
      // A hole, or an entry a positioned table reaches later.
      ++point_;
      ++misses;
    }
  }

  int64_t head(size_t table) const { return tables_[table].head; }

  std::expected<std::string, StorageError> value(size_t table) {
    auto v = tables_[table].cursor.get_value_u();
    if (!v) return std::unexpected(wt_err(std::move(v.error())));
    return std::move(*v);
  }

  // Takes the table's current entry and moves its cursor to its next one.
  std::expected<void, StorageError> advance(size_t table) {
    Table& tb = tables_[table];
    last_ = table;
    point_ = std::max(point_, tb.head + 1);
    auto more = tb.cursor.next();
    if (!more) return std::unexpected(wt_err(std::move(more.error())));
    if (!*more) {
      tb.state = State::kDone;
      return {};
    }
    auto key = seq_at(tb);
    if (!key) return std::unexpected(std::move(key.error()));
    tb.head = *key;
    return {};
  }

 private:
  static constexpr int kLookupsBeforeNearest = 32;
  enum class State { kAbsent, kUnknown, kKnown, kDone };
  struct Table {
    morvalen_wt::Cursor cursor;
    State state = State::kAbsent;
    int64_t head = 0;
  };

  std::optional<size_t> smallest_known() const {
    std::optional<size_t> best;
    for (size_t i = 0; i < tables_.size(); ++i) {
      if (tables_[i].state != State::kKnown) continue;
      if (!best || tables_[i].head < tables_[*best].head) best = i;
    }
    return best;
  }

  void set_seq(Table& tb, int64_t seq) {
    key_.clear();
    morvalen_wt::append_packed_int(key_, seq);
    tb.cursor.set_key_raw(key_);
  }

  // The sequence number the table's cursor rests on.
  static std::expected<int64_t, StorageError> seq_at(const Table& tb) {
    auto packed = tb.cursor.view_key_raw();
    if (!packed) return std::unexpected(wt_err(std::move(packed.error())));
    auto seq = morvalen_wt::unpack_int(*packed);
    if (!seq || seq->size != packed->size()) {
      return std::unexpected(StorageError::internal(std::string(kBadOplogKey)));
    }
    return seq->value;
  }

  // The tables not yet found, each on its first key at or past the point.
  std::expected<void, StorageError> position_unknown() {
    for (Table& tb : tables_) {
      if (tb.state != State::kUnknown) continue;
      set_seq(tb, point_);
      auto found = tb.cursor.seek_at_or_after();
      if (!found) return std::unexpected(wt_err(std::move(found.error())));
      --unknown_;
      if (!*found) {
        tb.state = State::kDone;
        continue;
      }
      auto key = seq_at(tb);
      if (!key) return std::unexpected(std::move(key.error()));
      tb.state = State::kKnown;
      tb.head = *key;
    }
    return {};
  }

  std::vector<Table> tables_;
  // Tables in State::kUnknown.
  size_t unknown_ = 0;
  int64_t point_ = 0;
  // The table whose entry the walk took last.
  std::optional<size_t> last_;
  // The packed key of the last number looked up.
  std::string key_;
};

void pruner_loop(const std::shared_ptr<PruneCtx>& ctx) {
  while (true) {
    {
      std::unique_lock lock(ctx->wake_mu);
      ctx->wake_cv.wait_for(lock, kPrunePeriod, [&] { return ctx->wake || ctx->stop.load(); });
      ctx->wake = false;
    }
    if (ctx->stop.load()) return;
    if (auto r = prune_oplog_sweep(*ctx); !r) {
      std::fprintf(stderr, "morvalen-storage: background oplog prune failed: %s\n",
                   r.error().debug().c_str());
    }
  }
}

}  // namespace

std::expected<std::thread, StorageError> spawn_oplog_pruner(std::shared_ptr<PruneCtx> ctx) {
  return spawn_thread(kPrunerThreadName, [ctx = std::move(ctx)] { pruner_loop(ctx); });
}

void signal_oplog_prune(PruneCtx& ctx) {
  std::lock_guard lock(ctx.wake_mu);
  ctx.wake = true;
  ctx.wake_cv.notify_one();
}

void stop_oplog_pruner(PruneCtx& ctx, std::thread& thread) {
  ctx.stop.store(true);
  {
    std::lock_guard lock(ctx.wake_mu);
    ctx.wake_cv.notify_one();
  }
  if (thread.joinable()) thread.join();
}

std::expected<uint64_t, StorageError> prune_oplog_sweep(PruneCtx& ctx,
                                                        std::optional<int64_t> now_secs_opt) {
  std::lock_guard sweep(ctx.sweep_lock);
  auto opened = ctx.conn->open_session();
  if (!opened) return std::unexpected(wt_err(std::move(opened.error())));
  morvalen_wt::Session& session = *opened;
  const int64_t now = now_secs_opt.value_or(now_secs());
  // Saturated: any int64 is a retention or a clock reading callers may pass.
  int64_t cutoff = 0;
  if (__builtin_sub_overflow(now, ctx.retention_secs.load(), &cutoff)) {
    cutoff = now < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  int64_t count = 0;
  // Every entry at or below it is written (as change-stream readers are
  // told): the walk below sees that part whole.
  int64_t written_through = 0;
  {
    std::lock_guard lock(ctx.state->mu);
    const OplogState& st = *ctx.state;
    // Entries of transactions still open are not in the oplog yet and
    // cannot go: counted, a long load's own entries would push the count
    // past the limit, and every sweep would walk the whole load's entries,
    // invisible to it, looking for ones to take.
    count = st.entry_count;
    for (const auto& [first, end] : st.in_flight) count -= end - first;
    written_through = (st.in_flight.empty() ? st.next_seq : st.in_flight.begin()->first) - 1;
    if (ctx.async_oplog) written_through = std::min(written_through, st.drained_tail);
  }
  // Read after the tail: a table that an ended write created is in the mask,
  // so the walk below misses no entry at or below written_through.
  const uint32_t mask = ctx.created_shards->load();
  // An import since the last sweep may have put entries below its resume
  // point; numbering never moves back while a store is open, but should it,
  // walking from the start beats passing over entries.
  const uint64_t imports = ctx.imports.load();
  if (ctx.resume_imports != imports || ctx.resume_from > written_through + 1) {
    ctx.resume_from = 0;
  }
  // Imported entries did not come through this store's numbering: what the
  // earlier sweeps vouched for says nothing about them.
  if (ctx.resume_imports != imports) ctx.archived_through.reset();
  const int64_t from = ctx.resume_from;
  const int64_t excess = count - ctx.max_entries.load();
  // The last sweep took every ended entry: all past it belong to
  // transactions still open. A read from there would find none, after
  // stepping over each entry an open load has written so far.
  if (from > written_through) {
    if (excess > 0 && ctx.pin_to_stable) ctx.checkpoint_wanted->store(true);
    return 0;
  }

  if (excess <= 0) {
    auto oldest = read_oplog_shards_tagged(session, mask, from, 1);
    if (!oldest) return std::unexpected(std::move(oldest.error()));
    if (oldest->empty()) return 0;
    auto ts = peek_entry_ts(oldest->front().bytes);
    if (ts && static_cast<int64_t>(ts->seconds) >= cutoff) return 0;
  }

  const int64_t ceiling = ctx.pin_to_stable ? std::max<int64_t>(ctx.stable_seq->load(), 0) + 1
                                            : std::numeric_limits<int64_t>::max();
  const int64_t limit = std::max(excess, kPruneSweepLimit);

  std::vector<Victim> victims;
  // The first entry the walk left in place; none when it took every
  // written one.
  std::optional<int64_t> kept;
  {
    // Past the last ended entry nothing can go, nor at the ceiling.
    const int64_t through = std::min(written_through, ceiling - 1);
    auto walk = SweepWalk::open(session, mask, from);
    if (!walk) return std::unexpected(std::move(walk.error()));
    while (true) {
      auto step = walk->next(through);
      if (!step) return std::unexpected(std::move(step.error()));
      if (!step->table) {
        // Nothing found up to the bound: the tables not looked at past it
        // may hold entries from there on.
        kept = step->stopped_at;
        break;
      }
      const size_t t = *step->table;
      const int64_t seq = walk->head(t);
      // Only numbers whose transactions have ended go: a segment then says
      // of each number in its range that it is archived or never will be.
      if (seq >= ceiling || seq > written_through ||
          static_cast<int64_t>(victims.size()) >= limit) {
        kept = seq;
        break;
      }
      if (static_cast<int64_t>(victims.size()) >= excess) {
        auto value = walk->value(t);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!older_than(*value, cutoff)) {
          kept = seq;
          break;
        }
      }
      victims.push_back({seq, t});
      // Nothing past the last ended entry can go: the walk stops here
      // rather than step over what open transactions wrote after it.
      if (seq == written_through) break;
      if (auto r = walk->advance(t); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (excess > 0 && ctx.pin_to_stable && static_cast<int64_t>(victims.size()) < excess) {
    ctx.checkpoint_wanted->store(true);
  }
  if (victims.empty()) return 0;

  std::optional<std::string> archive_dir;
  {
    std::lock_guard lock(ctx.archive_mu);
    archive_dir = ctx.archive_dir;
  }
  // Every number up to here has ended and is taken now or was a hole: a
  // rolled-back transaction's number is never written.
  const int64_t swept_through =
      std::max(victims.back().seq, std::min(written_through, kept ? *kept - 1 : written_through));
  if (archive_dir) {
    auto records = archive_records(session, mask, victims);
    if (!records) return std::unexpected(std::move(records.error()));
    // The segment's name claims the whole stretch since the last archived
    // sweep, holes included, so a restore tells a rolled-back number from
    // an entry that was never archived.
    int64_t claimed_from = victims.front().seq;
    if (ctx.archived_through) claimed_from = std::min(claimed_from, *ctx.archived_through + 1);
    if (auto r = pitr_archive::write_segment(
            *archive_dir, *records, pitr_archive::SegmentRange{claimed_from, swept_through});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    ctx.archived_through = swept_through;
  } else {
    // Entries removed unarchived: later segments cannot vouch for them.
    ctx.archived_through.reset();
  }

  const auto& tables = oplog_all_tables();
  // Each table's start and stop cursors, opened at first need.
  std::vector<std::optional<std::pair<morvalen_wt::Cursor, morvalen_wt::Cursor>>> bounds(
      tables.size() + 1);
  auto truncate = [&](size_t slot, std::string_view uri, int64_t lo,
                      int64_t hi) -> std::expected<void, StorageError> {
    auto& pair = bounds[slot];
    if (!pair) {
      auto start = session.open_cursor(uri);
      if (!start) return std::unexpected(wt_err(std::move(start.error())));
      auto stop = session.open_cursor(uri);
      if (!stop) return std::unexpected(wt_err(std::move(stop.error())));
      pair.emplace(std::move(*start), std::move(*stop));
    }
    pair->first.set_key_q(lo);
    pair->second.set_key_q(hi);
    if (auto r = session.truncate_range(pair->first, pair->second); !r) {
      return std::unexpected(wt_err(std::move(r.error())));
    }
    return {};
  };
  // The removals commit in bounded transactions: a commit of its own for
  // each entry costs more than removing it, and a bound keeps a large
  // backlog within the cache. The count follows each commit.
  //
  // Each transaction removes its victims as ranges: in one table, from its
  // first victim through its last, and in the pre-image table from the
  // first victim through the last of any table. The walk took every entry
  // of every table in sequence order, and those it took come first, so no
  // entry that stays lies inside such a range; no entry can join one
  // either, being neither in flight nor numbered by an import while the
  // sweep holds its lock. A range costs the engine one log record and a
  // walk, where removing each entry costs a search and a record each.
  for (size_t start = 0; start < victims.size(); start += kPruneTxnVictims) {
    const size_t end = std::min(victims.size(), start + kPruneTxnVictims);
    if (auto r = session.begin_transaction(); !r) {
      return std::unexpected(wt_err(std::move(r.error())));
    }
    auto removed = [&]() -> std::expected<void, StorageError> {
      std::vector<std::optional<std::pair<int64_t, int64_t>>> ranges(tables.size());
      for (size_t i = start; i < end; ++i) {
        const Victim& v = victims[i];
        auto& range = ranges[v.table];
        if (!range) range.emplace(v.seq, v.seq);
        range->second = v.seq;
      }
      for (size_t t = 0; t < tables.size(); ++t) {
        if (!ranges[t]) continue;
        if (auto r = truncate(t, tables[t], ranges[t]->first, ranges[t]->second); !r) return r;
      }
      return truncate(tables.size(), kPreimagesTable, victims[start].seq, victims[end - 1].seq);
    }();
    if (!removed) {
      (void)session.rollback_transaction();
      return std::unexpected(std::move(removed.error()));
    }
    if (auto r = session.commit_transaction(); !r) {
      return std::unexpected(wt_err(std::move(r.error())));
    }
    {
      std::lock_guard lock(ctx.state->mu);
      ctx.state->entry_count -= static_cast<int64_t>(end - start);
    }
    // Victims are in ascending order.
    const int64_t last = victims[end - 1].seq;
    if (ctx.removed_through.load() < last) ctx.removed_through.store(last);
  }
  // The walk took every entry up to the last victim that it could see, and
  // it saw every written one: the next walk starts past both.
  ctx.resume_from = swept_through + 1;
  ctx.resume_imports = imports;
  return victims.size();
}

std::expected<uint64_t, StorageError> Storage::prune_oplog(std::optional<int64_t> now) {
  if (async_oplog_) {
    if (auto r = flush_oplog(); !r) return std::unexpected(std::move(r.error()));
  }
  return prune_oplog_sweep(*prune_ctx_, now);
}

void Storage::set_oplog_archive_dir(std::optional<std::string> dir) {
  std::lock_guard lock(prune_ctx_->archive_mu);
  prune_ctx_->archive_dir = std::move(dir);
}

std::expected<int64_t, StorageError> Storage::import_oplog_segment(
    const std::vector<std::pair<int64_t, morvalen_core::BsonDocument>>& entries,
    const std::map<int64_t, std::string>& images) {
  if (entries.empty()) return 0;
  // Counted once the entries are in (or the import failed part way): a
  // sweep that began before then walks from the start next time.
  struct CountImport {
    std::atomic<uint64_t>& imports;
    ~CountImport() { imports.fetch_add(1); }
  } count_import{prune_ctx_->imports};
  // No sweep runs meanwhile: a sweep removes its victims as ranges, which
  // an entry imported into one after the sweep's walk would go with.
  std::lock_guard sweep(prune_ctx_->sweep_lock);
  std::lock_guard ddl(ddl_mutex_);
  auto opened = conn_->open_session();
  if (!opened) return std::unexpected(wt_err(std::move(opened.error())));
  morvalen_wt::Session& session = *opened;
  auto table =
      ensure_oplog_shard(*oplog_shard_count_, session, entries.front().first, oplog_nonlogged_);
  if (!table) return std::unexpected(std::move(table.error()));
  auto cursor = session.open_cursor(*table);
  if (!cursor) return std::unexpected(wt_err(std::move(cursor.error())));
  std::optional<morvalen_wt::Cursor> pre;
  int64_t highest = std::numeric_limits<int64_t>::min();
  morvalen_core::BsonTimestamp greatest{0, 0};
  for (const auto& [seq, doc] : entries) {
    auto bytes = encode_doc(doc);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    cursor->set_key_q(seq);
    cursor->set_value_u(*bytes);
    if (auto r = cursor->insert(); !r) return std::unexpected(wt_err(std::move(r.error())));
    if (auto it = images.find(seq); it != images.end()) {
      if (!pre) {
        auto p = session.open_cursor(kPreimagesTable);
        if (!p) return std::unexpected(wt_err(std::move(p.error())));
        pre.emplace(std::move(*p));
      }
      pre->set_key_q(seq);
      pre->set_value_u(it->second);
      if (auto r = pre->insert(); !r) return std::unexpected(wt_err(std::move(r.error())));
    }
    highest = std::max(highest, seq);
    if (const auto* ts = doc.get("ts"); ts != nullptr) {
      if (const auto* t = ts->get_if<morvalen_core::BsonTimestamp>()) {
        if (t->seconds > greatest.seconds ||
            (t->seconds == greatest.seconds && t->increment > greatest.increment)) {
          greatest = *t;
        }
      }
    }
  }
  {
    std::lock_guard lock(oplog_state_->mu);
    OplogState& st = *oplog_state_;
    if (highest + 1 > st.next_seq) {
      // Imported entries are written already: when every minted entry is
      // drained, the drained tail covers them too.
      if (st.drained_tail == st.next_seq - 1 && st.drained_ranges.empty()) {
        st.drained_tail = highest;
      }
      st.next_seq = highest + 1;
    }
    auto greater = [&](int64_t s, int64_t o) {
      return s > st.last_ts_secs || (s == st.last_ts_secs && o > st.last_ts_ord);
    };
    if (greater(greatest.seconds, greatest.increment)) {
      st.last_ts_secs = greatest.seconds;
      st.last_ts_ord = greatest.increment;
    }
    st.entry_count += static_cast<int64_t>(entries.size());
    oplog_waiters_->notify_all();
  }
  return highest;
}

}  // namespace morvalen_storage
