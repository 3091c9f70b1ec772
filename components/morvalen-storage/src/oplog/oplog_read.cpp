/*
 * Reads the oplog out of its several tables as one stream ordered by sequence number, and tells
 * readers how far they may read, where the oplog begins and when more has arrived. The merge keeps
 * a cursor and a head key for each table and repeatedly takes the smallest head; the two shard
 * readers drive it. The Storage methods work out the readable tail from oplog_state_ under its
 * mutex and read tables through sessions of their own. Waiters sleep on oplog_waiters_ with that
 * same mutex, so a tail they have checked cannot change before they are asleep.
 */
#include "morvalen_storage/oplog_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "morvalen_storage/storage.h"

namespace morvalen_storage {

namespace {

StorageError wt_err(morvalen_wt::WtError e) { return StorageError::from_wt(std::move(e)); }

// The cursor's current key, or none when `more` says the table is done.
std::expected<std::optional<int64_t>, StorageError> key_if(
    morvalen_wt::Cursor& c, std::expected<bool, morvalen_wt::WtError> more) {
  if (!more) return std::unexpected(wt_err(std::move(more.error())));
  if (!*more) return std::optional<int64_t>();
  auto key = c.get_key_q();
  if (!key) return std::unexpected(wt_err(std::move(key.error())));
  return std::optional<int64_t>(*key);
}

}  // namespace

// The result is indexed like oplog_all_tables(). A table that is masked out or does not exist
// leaves a closed cursor in its slot, so callers test is_open() before using one.
std::expected<std::vector<morvalen_wt::Cursor>, StorageError> open_oplog_cursors(
    morvalen_wt::Session& session, uint32_t mask, std::optional<std::string_view> config) {
  const auto& tables = oplog_all_tables();
  std::vector<morvalen_wt::Cursor> cursors(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    // Bit i of the mask stands for table i, for the first kMaxOplogShards tables; a table past
    // those is opened whatever the mask says. With mask 0b101, tables 0 and 2 are opened and table
    // 1 is passed over.
    if (i < kMaxOplogShards && (mask & (1U << i)) == 0) continue;
    auto cursor = session.open_cursor(tables[i], config);
    if (!cursor) {
      if (cursor.error().code == morvalen_wt::kNoEntry) continue;
      return std::unexpected(wt_err(std::move(cursor.error())));
    }
    cursors[i] = std::move(*cursor);
  }
  return cursors;
}

// Puts each open cursor on its table's first entry at or past `from`, or on the very first entry
// when `from` is none, and keeps that key as the table's head. A table with no such entry has an
// empty head and takes no part in the merge.
std::expected<OplogMerge, StorageError> OplogMerge::open(morvalen_wt::Session& session,
                                                         uint32_t mask,
                                                         std::optional<int64_t> from) {
  OplogMerge m;
  auto cursors = open_oplog_cursors(session, mask);
  if (!cursors) return std::unexpected(std::move(cursors.error()));
  m.cursors_ = std::move(*cursors);
  m.heads_.resize(m.cursors_.size());
  for (size_t i = 0; i < m.cursors_.size(); ++i) {
    morvalen_wt::Cursor& c = m.cursors_[i];
    if (!c.is_open()) continue;
    std::expected<std::optional<int64_t>, StorageError> head;
    if (!from) {
      head = key_if(c, c.next());
    } else {
      c.set_key_q(*from);
      auto near = c.search_near();
      if (!near) {
        if (near.error().code == morvalen_wt::kNotFound) continue;
        return std::unexpected(wt_err(std::move(near.error())));
      }
      // A nearest search may land on either side of the key. With entries 3 and 8 and `from` 5,
      // landing on 3 gives a negative result and one step forward reaches 8; landing on 8, or on
      // an exact match, is already right.
      if (*near < 0) {
        head = key_if(c, c.next());
      } else {
        head = key_if(c, true);
      }
    }
    if (!head) return std::unexpected(std::move(head.error()));
    m.heads_[i] = *head;
  }
  return m;
}

// Compares the cached heads without touching a cursor. None means that every table is exhausted,
// which is what ends the readers' loop.
std::optional<size_t> OplogMerge::smallest() const {
  std::optional<size_t> best;
  for (size_t i = 0; i < heads_.size(); ++i) {
    if (heads_[i] && (!best || *heads_[i] < *heads_[*best])) best = i;
  }
  return best;
}

// Reads at the cursor's present position, so it must be called before advance() moves that table
// on.
std::expected<std::string, StorageError> OplogMerge::value(size_t table) {
  auto v = cursors_[table].get_value_u();
  if (!v) return std::unexpected(wt_err(std::move(v.error())));
  return std::move(*v);
}

std::expected<void, StorageError> OplogMerge::advance(size_t table) {
  auto head = key_if(cursors_[table], cursors_[table].next());
  if (!head) return std::unexpected(std::move(head.error()));
  // At the table's end the key is none, and the empty head drops the table from the merge.
  heads_[table] = *head;
  return {};
}

std::expected<std::vector<TaggedOplogEntry>, StorageError> read_oplog_shards_tagged(
    morvalen_wt::Session& session, uint32_t mask, int64_t from, uint64_t limit) {
  std::vector<TaggedOplogEntry> out;
  if (limit == 0) return out;
  auto merge = OplogMerge::open(session, mask, from);
  if (!merge) return std::unexpected(std::move(merge.error()));
  while (auto t = merge->smallest()) {
    auto value = merge->value(*t);
    if (!value) return std::unexpected(std::move(value.error()));
    // An entry with an empty value is stepped over and does not count towards the limit.
    if (!value->empty()) out.push_back({merge->head(*t), *t, std::move(*value)});
    if (auto r = merge->advance(*t); !r) return std::unexpected(std::move(r.error()));
    if (out.size() >= limit) break;
  }
  return out;
}

std::expected<std::vector<std::pair<int64_t, std::string>>, StorageError> read_oplog_shards(
    morvalen_wt::Session& session, uint32_t mask, int64_t from, uint64_t limit) {
  auto tagged = read_oplog_shards_tagged(session, mask, from, limit);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  std::vector<std::pair<int64_t, std::string>> out;
  out.reserve(tagged->size());
  for (auto& e : *tagged) out.emplace_back(e.seq, std::move(e.bytes));
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;
// Bounds each sleep, so that a loop looks at its deadline or stall time again even when nobody
// notifies it.
constexpr auto kPollWait = std::chrono::milliseconds(100);

// The lost batch the drained tail is stuck at, as an error for whoever
// waits on it; none when the tail is not stuck at one. Mutex held.
std::optional<StorageError> stuck_at_lost(const OplogState& st) {
  // Ranges are keyed by their first lost number and end one past the last. With the tail at 41, a
  // range from 42 to 45 matches and is reported as 42..44.
  auto it = st.lost_ranges.find(st.drained_tail + 1);
  if (it == st.lost_ranges.end()) return std::nullopt;
  return StorageError::internal(fmt::format(
      "oplog entries {}..{} were committed but never written to the oplog; the oplog cannot "
      "advance past them in this process",
      it->first, it->second - 1));
}

std::expected<morvalen_wt::Session, StorageError> reader_session(morvalen_wt::Connection& conn) {
  auto s = conn.open_session();
  if (!s) return std::unexpected(wt_err(std::move(s.error())));
  return std::move(*s);
}

}  // namespace

std::expected<std::vector<std::pair<int64_t, std::string>>, StorageError> Storage::read_oplog(
    int64_t from, uint64_t limit) {
  int64_t tail = 0;
  {
    std::lock_guard lock(oplog_state_->mu);
    const OplogState& st = *oplog_state_;
    if (async_oplog_) {
      tail = st.drained_tail;
      // A reader that has read everything before a gap that will never
      // fill is told so instead of waiting forever.
      if (from > tail) {
        if (auto err = stuck_at_lost(st)) return std::unexpected(std::move(*err));
      }
    } else {
      // Without the asynchronous oplog, the tail is the number just below the oldest range still
      // in flight. With next_seq 21 and a range in flight from 15, it is 14; with none in flight,
      // it is 20.
      tail = (st.in_flight.empty() ? st.next_seq : st.in_flight.begin()->first) - 1;
    }
  }
  if (tail < from) return std::vector<std::pair<int64_t, std::string>>();
  auto session = reader_session(*conn_);
  if (!session) return std::unexpected(std::move(session.error()));
  auto entries = read_oplog_shards(*session, oplog_shard_count_->load(), from, limit);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // The tables are read after the mutex is released, so entries newer than the tail may have
  // turned up. They are cut off, because a smaller number may still be unwritten and a reader that
  // went past it would miss it. The entries are in ascending order, so one cut is enough.
  auto past = std::find_if(entries->begin(), entries->end(),
                           [tail](const auto& e) { return e.first > tail; });
  entries->erase(past, entries->end());
  return entries;
}

// Sleeps at most once and returns whatever the tail is then, which may still not be past `after`:
// callers compare the result and call again.
int64_t Storage::wait_for_oplog(int64_t after, uint64_t timeout_ms) {
  std::unique_lock lock(oplog_state_->mu);
  auto tail = [&] {
    const OplogState& st = *oplog_state_;
    if (async_oplog_) return st.drained_tail;
    return (st.in_flight.empty() ? st.next_seq : st.in_flight.begin()->first) - 1;
  };
  int64_t t = tail();
  if (after < t) return t;
  // The wait counts in nanoseconds from now: a time-out of more than about
  // 292 years would overflow into the past and end the wait at once, so a
  // caller looping on it would spin. A century waits as long as any caller
  // can tell.
  constexpr uint64_t kLongestWaitMs = uint64_t{100} * 365 * 24 * 3600 * 1000;
  oplog_waiters_->wait_for(lock, std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs)));
  return tail();
}

void Storage::notify_oplog_waiters() {
  // A waiter holds this mutex from its look at the tail until it sleeps, so a notification sent
  // under it cannot slip in between.
  std::lock_guard lock(oplog_state_->mu);
  oplog_waiters_->notify_all();
}

int64_t Storage::oplog_open_seq() {
  if (!async_oplog_) return oplog_visible_tail_seq();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::unique_lock lock(oplog_state_->mu);
  OplogState& st = *oplog_state_;
  // Fixed once, so that entries minted during the wait do not prolong it.
  const int64_t target = st.next_seq - 1;
  while (st.drained_tail < target && Clock::now() < deadline) {
    oplog_waiters_->wait_for(lock, kPollWait);
  }
  // The tail may have passed the target or, at the deadline, not reached it. With target 30, a
  // tail of 33 gives 30 and a tail of 27 gives 27.
  return std::max<int64_t>(0, std::min(target, st.drained_tail));
}

// Takes the smallest of the tables' first keys, or 0 when no table holds an entry.
std::expected<int64_t, StorageError> Storage::oplog_floor_seq() {
  auto session = reader_session(*conn_);
  if (!session) return std::unexpected(std::move(session.error()));
  const uint32_t mask = oplog_shard_count_->load();
  std::optional<int64_t> floor;
  const auto& tables = oplog_all_tables();
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i < kMaxOplogShards && (mask & (1U << i)) == 0) continue;
    auto cursor = session->open_cursor(tables[i]);
    if (!cursor) {
      // A shard named in the mask may be absent, but a table past the shards must exist, so its
      // absence is an error here.
      if (i < kMaxOplogShards && cursor.error().code == morvalen_wt::kNoEntry) continue;
      return std::unexpected(wt_err(std::move(cursor.error())));
    }
    auto key = key_if(*cursor, cursor->next());
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key && (!floor || **key < *floor)) floor = **key;
  }
  return floor.value_or(0);
}

// Needs no table read: with entries removed through 40, history starts at 41.
int64_t Storage::oplog_history_floor() const { return prune_ctx_->removed_through.load() + 1; }

// Looks for the first entry stamped at or after `ts`, and settles for it once every smaller number
// is resolved. Otherwise it waits and reads the whole oplog again, for about half a second at
// most.
std::expected<int64_t, StorageError> Storage::find_seq_for_ts(morvalen_core::BsonTimestamp ts) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  while (true) {
    // Taken before the entries are read, so that the read sees all those at or below it. A later
    // tail could cover entries that the read had missed.
    int64_t tail = oplog_visible_tail_seq();
    auto session = reader_session(*conn_);
    if (!session) return std::unexpected(std::move(session.error()));
    auto entries = read_oplog_shards(*session, oplog_shard_count_->load(), 0,
                                     std::numeric_limits<uint64_t>::max());
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::optional<int64_t> candidate;
    for (const auto& [seq, bytes] : *entries) {
      auto t = peek_entry_ts(bytes);
      if (!t) continue;
      // Seconds decide first and the increment breaks ties: for a time of (100, 2), an entry at
      // (100, 3) qualifies and one at (100, 1) does not.
      if (t->seconds > ts.seconds || (t->seconds == ts.seconds && t->increment >= ts.increment)) {
        candidate = seq;
        break;
      }
    }
    if (!candidate) {
      std::lock_guard lock(oplog_state_->mu);
      // No entry is late enough, so the answer is the next number to be minted.
      candidate = oplog_state_->next_seq;
    }
    // With candidate 10, a tail of 9 settles it. A tail of 7 leaves 8 and 9 open, and at the
    // deadline the answer becomes 8.
    if (tail >= *candidate - 1) return *candidate;
    // Entries below the candidate are still unresolved: a transaction
    // left open minted them, perhaps at or after the time asked for, and
    // they are not readable yet. The stream starts at the first of them,
    // so that none is skipped once it commits.
    if (Clock::now() >= deadline) return std::min(*candidate, tail + 1);
    wait_for_oplog(tail, 50);
  }
}

// A missing row and an empty value both come back as none; other failures are errors.
std::expected<std::optional<std::string>, StorageError> Storage::read_preimage(int64_t seq) {
  auto session = reader_session(*conn_);
  if (!session) return std::unexpected(std::move(session.error()));
  auto cursor = session->open_cursor(kPreimagesTable);
  if (!cursor) return std::unexpected(wt_err(std::move(cursor.error())));
  cursor->set_key_q(seq);
  if (auto r = cursor->search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return std::optional<std::string>();
    return std::unexpected(wt_err(std::move(r.error())));
  }
  auto value = cursor->get_value_u();
  if (!value) return std::unexpected(wt_err(std::move(value.error())));
  if (value->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*value));
}

std::expected<void, StorageError> Storage::flush_oplog() {
  std::unique_lock lock(oplog_state_->mu);
  OplogState& st = *oplog_state_;
  // Entries minted after the call began are not waited for, so that a
  // steady stream of other writers cannot keep the flush waiting.
  const int64_t target = st.next_seq - 1;
  // Used just to see whether anything moved. Without the asynchronous oplog it is the negated
  // number of ranges in flight, so a range that ends raises it from -3 to -2.
  auto progress = [&] {
    return async_oplog_ ? st.drained_tail : -static_cast<int64_t>(st.in_flight.size());
  };
  auto pending = [&] {
    if (async_oplog_) return st.drained_tail < target;
    // Ranges are ordered by first number, so the oldest one decides: with target 20, a range
    // starting at 21 was minted after the call and is not waited for.
    return !st.in_flight.empty() && st.in_flight.begin()->first <= target;
  };
  int64_t seen = progress();
  auto stalled_since = Clock::now();
  while (pending()) {
    if (async_oplog_) {
      // The tail cannot pass a lost batch, so the flush fails at once instead of running out the
      // stall time. It is looked for on each pass, as a batch may be lost during the wait.
      if (auto err = stuck_at_lost(st)) {
        std::fprintf(stderr, "morvalen-storage: flush_oplog failed: %s\n", err->text().c_str());
        return std::unexpected(std::move(*err));
      }
    }
    oplog_waiters_->wait_for(lock, kPollWait);
    // The stall time runs from the last change, not from the start of the call, so a long flush
    // goes on as long as something moves.
    if (int64_t now = progress(); now != seen) {
      seen = now;
      stalled_since = Clock::now();
    } else if (Clock::now() - stalled_since >= std::chrono::milliseconds(kFlushStallMillis)) {
      auto err = StorageError::internal(fmt::format(
          "flush_oplog: no oplog entry was written for {} ms; entries up to {} are still unwritten",
          kFlushStallMillis, st.next_seq - 1));
      std::fprintf(stderr, "morvalen-storage: %s\n", err.text().c_str());
      return std::unexpected(std::move(err));
    }
  }
  return {};
}

}  // namespace morvalen_storage
