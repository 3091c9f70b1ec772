/*
 * Writes oplog batches on background threads and tracks how far the log can be read without a gap.
 * Each drainer thread owns one channel, and a batch is routed to it by its first sequence number.
 * After a batch commits, its range is recorded in the shared OplogState, and the drained tail
 * moves over ranges that join up, waking the waiters. Failed batches are kept and tried again; one
 * that still fails at shutdown is recorded as lost. A byte budget shared by the drainers is given
 * back as batches are written.
 */
#include "morvalen_storage/async_oplog.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "engine/threads.h"

namespace morvalen_storage {

namespace {

void report(std::string_view line) {
  std::fprintf(stderr, "morvalen-storage: %.*s\n", static_cast<int>(line.size()), line.data());
}

StorageError drain_err(morvalen_wt::WtError e) {
  // A drainer has no user transaction: a rollback is a write conflict.
  if (e.code == morvalen_wt::kRollback) return classify_rollback(std::nullopt);
  return StorageError::from_wt(std::move(e));
}

// Writes the batches' entries and images in the session's open
// transaction, one cursor per shard table and one on the pre-image table.
std::expected<void, StorageError> write_batches(morvalen_wt::Session& session,
                                                const DrainerShared& shared,
                                                const std::vector<const DrainBatch*>& batches) {
  // Local to this call, so the cursors are destroyed before write_in_txn commits or rolls back.
  std::map<std::string, morvalen_wt::Cursor> cursors;
  std::optional<morvalen_wt::Cursor> pre;
  for (const DrainBatch* b : batches) {
    auto it = cursors.find(b->table);
    if (it == cursors.end()) {
      auto table =
          ensure_oplog_shard(*shared.created_shards, session, b->first_seq, shared.oplog_nonlogged);
      if (!table) return std::unexpected(std::move(table.error()));
      // Routing and shard creation agree on the table; open the one the
      // batch names.
      auto c = session.open_cursor(b->table);
      if (!c) return std::unexpected(drain_err(std::move(c.error())));
      it = cursors.emplace(b->table, std::move(*c)).first;
    }
    morvalen_wt::Cursor& c = it->second;
    for (size_t i = 0; i < b->entries.size(); ++i) {
      // Entry and pre-image share this key: a batch starting at 100 with three entries uses 100,
      // 101 and 102. The images list must be as long as the entries list.
      const int64_t seq = b->first_seq + static_cast<int64_t>(i);
      (void)c.reset();
      c.set_key_q(seq);
      c.set_value_u(b->entries[i]);
      if (auto r = c.insert(); !r) return std::unexpected(drain_err(std::move(r.error())));
      if (!b->images[i]) continue;
      if (!pre) {
        auto p = session.open_cursor(kPreimagesTable);
        if (!p) return std::unexpected(drain_err(std::move(p.error())));
        pre.emplace(std::move(*p));
      }
      (void)pre->reset();
      pre->set_key_q(seq);
      pre->set_value_u(*b->images[i]);
      if (auto r = pre->insert(); !r) return std::unexpected(drain_err(std::move(r.error())));
    }
  }
  return {};
}

// All the batches commit together or not at all. They are only read here, so after a failure the
// caller can submit the same ones again.
std::expected<void, StorageError> write_in_txn(morvalen_wt::Session& session,
                                               const DrainerShared& shared,
                                               const std::vector<const DrainBatch*>& batches) {
  if (auto r = session.begin_transaction(); !r)
    return std::unexpected(drain_err(std::move(r.error())));
  auto written = write_batches(session, shared, batches);
  if (!written) {
    (void)session.rollback_transaction();
    return written;
  }
  if (auto r = session.commit_transaction(); !r) {
    (void)session.rollback_transaction();
    return std::unexpected(drain_err(std::move(r.error())));
  }
  return {};
}

// Moves the drained tail across the written batch that starts right after
// it, or across a whole group of batches once all of them are written;
// false when it cannot move. Called with the state's mutex held.
bool advance_drained_tail(OplogState& st) {
  // Ranges map a first sequence number to one past the last. With the tail at 9 and a range 10 to
  // 13, the tail becomes 12.
  auto it = st.drained_ranges.find(st.drained_tail + 1);
  if (it == st.drained_ranges.end()) return false;
  auto group = st.drained_groups.find(it->first);
  if (group == st.drained_groups.end()) {
    st.drained_tail = it->second - 1;
    st.drained_ranges.erase(it);
    return true;
  }
  const int64_t group_end = group->second;
  int64_t at = it->first;
  // Looks without erasing, so a group that is still incomplete leaves the state as it was.
  while (at < group_end) {
    auto next = st.drained_ranges.find(at);
    if (next == st.drained_ranges.end()) {
      // A part that will never be written: the group is broken anyway, and
      // the tail goes up to the lost part so that readers stop there with
      // an error instead of waiting.
      if (!st.lost_ranges.contains(at)) return false;
      // Dropping the group alone counts as progress: the next calls then treat its parts as single
      // ranges. If the group is 10 to 16 and the part at 13 is lost, the tail ends at 12.
      st.drained_groups.erase(group);
      return true;
    }
    at = next->second;
  }
  // The walk above found every part, so these lookups cannot miss.
  for (at = it->first; at < group_end;) {
    auto next = st.drained_ranges.find(at);
    at = next->second;
    st.drained_ranges.erase(next);
  }
  st.drained_groups.erase(group);
  st.drained_tail = group_end - 1;
  return true;
}

// Runs until the channel has nothing more to give after a shutdown message, or until the senders
// are closed and the queue is empty.
void drainer_loop(DrainerShared shared, std::shared_ptr<DrainChannel> channel) {
  auto opened = shared.conn->open_session();
  if (!opened) {
    report(fmt::format("async oplog drainer failed to open session: {}", opened.error().debug()));
    channel->close_receiver();
    return;
  }
  morvalen_wt::Session& session = *opened;
  const bool coalesce = async_coalesce(std::getenv("MORVALEN_OPLOG_ASYNC_COALESCE"));
  std::vector<DrainBatch> retry;
  bool stopping = false;

  auto persist = [&](DrainBatch b, std::vector<DrainBatch>& into) {
    if (auto back = persist_and_record(session, shared, std::move(b)))
      into.push_back(std::move(*back));
  };

  while (true) {
    if (!retry.empty()) {
      // A separate list, because adding to retry while looping over it would invalidate the loop.
      std::vector<DrainBatch> again;
      for (auto& b : retry) persist(std::move(b), again);
      retry = std::move(again);
    }
    auto msg = channel->receive(!stopping);
    if (!msg) break;
    if (std::holds_alternative<DrainShutdown>(*msg)) {
      // Batches still queued are written first; from here on receive no longer waits, and an empty
      // queue ends the loop.
      stopping = true;
      continue;
    }
    std::vector<DrainBatch> group;
    group.push_back(std::move(std::get<DrainBatch>(*msg)));
    uint64_t total = group.front().bytes;
    if (coalesce && total < kCoalesceMaxBytes) {
      // Takes what is already queued and never waits for more. The size is checked after a batch
      // is added, so the last one may carry the group past the byte limit.
      while (auto more = channel->receive(false)) {
        if (std::holds_alternative<DrainShutdown>(*more)) {
          stopping = true;
          break;
        }
        group.push_back(std::move(std::get<DrainBatch>(*more)));
        if (group.size() >= kCoalesceMaxBatches) break;
        total += group.back().bytes;
        if (total >= kCoalesceMaxBytes) break;
      }
    }
    if (group.size() == 1) {
      persist(std::move(group.front()), retry);
      continue;
    }
    std::vector<const DrainBatch*> ptrs;
    for (const auto& b : group) ptrs.push_back(&b);
    if (auto r = write_in_txn(session, shared, ptrs); r) {
      record_drained(shared, ptrs);
      continue;
    } else {
      report(fmt::format("async oplog coalesced drain failed: {} (retrying per-batch)",
                         r.error().debug()));
    }
    // Writing them singly keeps one failing batch from holding back the rest of the group.
    for (auto& b : group) persist(std::move(b), retry);
  }
  channel->close_receiver();
  for (auto& b : retry) {
    // The last attempt for each kept batch. A failure is recorded as lost, so that readers get an
    // error there and do not wait for it.
    if (auto back = persist_and_record(session, shared, std::move(b))) {
      record_lost_batch(*shared.state, *shared.waiters, back->first_seq, back->entries.size(),
                        "its last write failed at shutdown");
    }
  }
}

}  // namespace

// Accepts decimal digits with at most one leading plus. Null, empty, malformed, overflowing and
// zero texts all give none, which makes the callers use their defaults.
std::optional<uint64_t> parse_u64_setting(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. At n =
    // 1844674407370955161 a digit of 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n == 0) return std::nullopt;
  return n;
}

// A text of "0" gives the default, not zero drainers, which would leave route no channel to
// choose.
uint64_t async_drainer_count(const char* text) {
  return std::min(parse_u64_setting(text).value_or(kDefaultDrainers), kMaxDrainers);
}

uint64_t async_cap_bytes(const char* text) {
  return parse_u64_setting(text).value_or(kDefaultAsyncCapBytes);
}

// Only the exact text "0" turns coalescing off; an empty text or "false" leaves it on.
bool async_coalesce(const char* text) { return text == nullptr || std::string_view(text) != "0"; }

void Backpressure::reserve(uint64_t bytes) {
  std::unique_lock lock(mu_);
  // An empty queue admits any size, or a batch larger than the cap would wait forever. With a cap
  // of 100 and 60 queued, 40 more fit and 50 must wait.
  room_.wait(lock, [&] { return queued_ == 0 || queued_ + bytes <= cap_; });
  queued_ += bytes;
}

void Backpressure::release(uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    queued_ -= std::min(queued_, bytes);
  }
  // Wakes all waiters because they ask for different sizes, and the one picked by a single wake-up
  // might not fit.
  room_.notify_all();
}

uint64_t Backpressure::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

// On false the message has not been moved from and still belongs to the caller.
bool DrainChannel::send(DrainMsg& msg) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(msg));
  }
  ready_.notify_one();
  return true;
}

// With wait set, none means the senders are closed and the queue is empty; messages queued before
// the close are still handed out.
std::optional<DrainMsg> DrainChannel::receive(bool wait) {
  std::unique_lock lock(mu_);
  if (wait) ready_.wait(lock, [&] { return !queue_.empty() || senders_gone_; });
  if (queue_.empty()) return std::nullopt;
  DrainMsg msg = std::move(queue_.front());
  queue_.pop_front();
  return msg;
}

void DrainChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
}

void DrainChannel::close_senders() {
  {
    std::lock_guard lock(mu_);
    senders_gone_ = true;
  }
  ready_.notify_all();
}

AsyncOplog::~AsyncOplog() {
  shutdown();
  for (auto& c : channels_) c->close_senders();
}

// Uses the low four bits: sequence 37 gives 5, which is channel 5 of 16, or channel 1 of 4.
size_t AsyncOplog::route(int64_t first_seq) const {
  size_t low = static_cast<size_t>(first_seq & 15);
  return low < channels_.size() ? low : low % channels_.size();
}

bool AsyncOplog::send(DrainBatch batch) {
  DrainMsg msg(std::move(batch));
  // The batch has been moved into msg, so its sequence number is read from there.
  return channels_[route(std::get<DrainBatch>(msg).first_seq)]->send(msg);
}

// Every drainer is told to stop before any is joined, so they finish side by side. The handles are
// taken out under the mutex and joined without it; a second call finds none left to join.
void AsyncOplog::shutdown() {
  for (auto& c : channels_) {
    DrainMsg msg(DrainShutdown{});
    (void)c->send(msg);
  }
  std::vector<std::optional<std::thread>> handles;
  {
    std::lock_guard lock(handles_mu_);
    handles = std::move(handles_);
    handles_.clear();
  }
  for (auto& h : handles) {
    if (h && h->joinable()) h->join();
  }
}

// The index must name an existing channel. The handle's slot is emptied, not erased, so the other
// handles keep their positions.
void AsyncOplog::shutdown_drainer(size_t i) {
  DrainMsg msg(DrainShutdown{});
  (void)channels_[i]->send(msg);
  std::optional<std::thread> handle;
  {
    std::lock_guard lock(handles_mu_);
    if (i < handles_.size()) handle = std::exchange(handles_[i], std::nullopt);
  }
  if (handle && handle->joinable()) handle->join();
}

std::expected<std::shared_ptr<AsyncOplog>, StorageError> spawn_oplog_drainer(DrainerShared shared) {
  const uint64_t cap = async_cap_bytes(std::getenv("MORVALEN_OPLOG_ASYNC_CAP_BYTES"));
  const uint64_t count = async_drainer_count(std::getenv("MORVALEN_OPLOG_ASYNC_DRAINERS"));
  std::shared_ptr<AsyncOplog> async(new AsyncOplog());
  // Set before any thread copies shared, so all drainers release into the same budget.
  shared.budget = std::make_shared<Backpressure>(cap);
  async->shared_ = shared;
  for (uint64_t i = 0; i < count; ++i) {
    auto channel = std::make_shared<DrainChannel>();
    async->channels_.push_back(channel);
    auto thread = spawn_thread("", [shared, channel] { drainer_loop(shared, channel); });
    if (!thread) {
      channel->close_receiver();
      return std::unexpected(std::move(thread.error()));  // the others stop with `async`
    }
    std::lock_guard lock(async->handles_mu_);
    async->handles_.emplace_back(std::move(*thread));
  }
  return async;
}

// Hands the batch back when the write fails, so that the caller can keep it for another try; none
// means it is written and recorded.
std::optional<DrainBatch> persist_and_record(morvalen_wt::Session& session,
                                             const DrainerShared& shared, DrainBatch batch) {
  if (auto r = write_in_txn(session, shared, {&batch}); !r) {
    report(fmt::format("async oplog drainer write failed at seq {}: {} (will retry)",
                       batch.first_seq, r.error().debug()));
    return batch;
  }
  record_drained(shared, {&batch});
  return std::nullopt;
}

// Call only after the batches' transaction has committed, because the tail may move over them at
// once. Waiters and the prune signal are served after the state's mutex is released.
void record_drained(const DrainerShared& shared, const std::vector<const DrainBatch*>& batches) {
  uint64_t bytes = 0;
  int64_t count = 0;
  for (const DrainBatch* b : batches) {
    bytes += b->bytes;
    count += static_cast<int64_t>(b->entries.size());
  }
  shared.budget->release(bytes);
  bool moved = false;
  bool signal = false;
  {
    std::lock_guard lock(shared.state->mu);
    OplogState& st = *shared.state;
    for (const DrainBatch* b : batches) {
      // A batch that finishes ahead of an earlier one stays here until the gap before it is
      // filled.
      st.drained_ranges.emplace(b->first_seq,
                                b->first_seq + static_cast<int64_t>(b->entries.size()));
    }
    while (advance_drained_tail(st)) moved = true;
    st.async_prune_count += count;
    if (st.async_prune_count >= kPruneSignalEvery) {
      st.async_prune_count = 0;
      signal = true;
    }
  }
  if (moved) shared.waiters->notify_all();
  if (signal && shared.prune) signal_oplog_prune(*shared.prune);
}

void record_lost_batch(OplogState& state, std::condition_variable& waiters, int64_t first_seq,
                       size_t count, std::string_view why) {
  report(fmt::format(
      "LOST oplog entries {}..{}: {}; they are committed but missing from the oplog, and "
      "readers and flushes cannot pass them",
      first_seq, first_seq + static_cast<int64_t>(count) - 1, why));
  {
    std::lock_guard lock(state.mu);
    state.lost_ranges.emplace(first_seq, first_seq + static_cast<int64_t>(count));
    // Written parts of a group the loss breaks become visible up to it.
    while (advance_drained_tail(state)) {
    }
  }
  // Notified even if the tail did not move, since the loss itself is news to a waiter.
  waiters.notify_all();
}

}  // namespace morvalen_storage
