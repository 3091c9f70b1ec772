/*
 * Keeps open cursors in one table, `entries_`, and hands out their documents batch by batch.
 * Registering fills an entry and mints a random id, by which later calls find it; reading a batch
 * postpones its idle expiry. Plain cursors hold their documents from the start and are served by
 * next_batch, while tailable ones refill from a producer in tailable_next_batch. Expired entries
 * are swept out as a side effect of other calls. Public methods take `mu_` themselves; helpers
 * ending in _locked expect it to be held.
 */
#include "morvalen_commands/cursors.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace morvalen_commands::cursors {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr int kMintAttempts = 8;
constexpr uint64_t kTailableBit = uint64_t{1} << 32;

Clock monotonic_since_now() {
  const auto start = std::chrono::steady_clock::now();
  return [start] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) return 0.0;
    return std::chrono::duration<double>(elapsed).count();
  };
}

}  // namespace

std::string CursorError::to_string() const {
  switch (kind) {
    case Kind::NotFound:
      return fmt::format("NotFound({})", id);
    case Kind::LimitExceeded:
      return fmt::format("LimitExceeded({})", limit);
    case Kind::MintFailed:
      break;
  }
  return "MintFailed";
}

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until all 8 are filled. Any other failure gives nullopt rather than a partly random value.
std::optional<uint64_t> secure_random_u64() {
  uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  size_t filled = 0;
  while (filled < sizeof value) {
    ssize_t n = getrandom(out + filled, sizeof value - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<size_t>(n);
  }
  return value;
}

// Needs the registry lock, as it tests for ids in use. A failed draw and a collision each cost one
// of the 8 attempts.
std::expected<int64_t, CursorError> mint_id(const Entries& entries, bool tailable,
                                            const RandomDraw& draw) {
  for (int attempt = 0; attempt < kMintAttempts; ++attempt) {
    std::optional<uint64_t> r = draw();
    if (!r) continue;
    // The shift clears the sign bit, so ids are positive, and the bit set here keeps them from
    // being 0. A draw of 0 gives 1 for a plain cursor and 4294967296 for a tailable one. Bit 32
    // can also be set by chance in a plain id, so it does not prove a cursor tailable.
    const uint64_t shaped = (*r >> 1) | (tailable ? kTailableBit : uint64_t{1});
    const auto id = static_cast<int64_t>(shaped);
    if (!entries.contains(id)) return id;
  }
  return std::unexpected(CursorError::mint_failed());
}

CursorRegistry::CursorRegistry()
    : CursorRegistry(monotonic_since_now(), kDefaultIdleTimeout, kDefaultTailableTimeout,
                     kDefaultMaxCursors) {}

CursorRegistry::CursorRegistry(Clock clock, double idle_timeout, double tailable_timeout,
                               size_t max_cursors)
    : clock_(std::move(clock)),
      idle_timeout_(idle_timeout),
      tailable_timeout_(tailable_timeout),
      max_cursors_(max_cursors),
      last_prune_(-std::numeric_limits<double>::infinity()) {}

void CursorRegistry::prune_locked(double now) {
  // An idle timeout of 100 seconds allows a sweep every 10 seconds; one of 600 or more, every 60.
  // Between sweeps an entry past its timeout can still be found and used.
  const double interval = idle_timeout_ > 0 ? std::min(idle_timeout_ / 10.0, 60.0)
                                            : std::numeric_limits<double>::infinity();
  if (interval > now - last_prune_) return;
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& entry = item.second;
    if (entry.no_timeout) return false;
    const double timeout = entry.tailable ? tailable_timeout_ : idle_timeout_;
    return timeout > 0 && entry.last_used < now - timeout;
  });
  last_prune_ = now;
}

std::expected<int64_t, CursorError> CursorRegistry::insert_locked(Entry entry, double now) {
  // Sweeping first lets expired cursors make room before the limit is tested.
  prune_locked(now);
  if (entries_.size() >= max_cursors_) {
    return std::unexpected(CursorError::limit_exceeded(max_cursors_));
  }
  auto id = mint_id(entries_, entry.tailable);
  if (!id) return id;
  entry.last_used = now;
  entries_.emplace(*id, std::move(entry));
  return id;
}

std::expected<int64_t, CursorError> CursorRegistry::register_bounded(std::string ns,
                                                                     std::vector<RawDoc> docs,
                                                                     bool close_when_drained,
                                                                     CursorOwners owners) {
  Entry entry;
  entry.ns = std::move(ns);
  entry.docs.assign(std::make_move_iterator(docs.begin()), std::make_move_iterator(docs.end()));
  entry.close_when_drained = close_when_drained;
  entry.owners = std::move(owners);
  // The entry is built before the lock is taken, so moving a long document list does not hold up
  // other threads.
  std::lock_guard lock(mu_);
  return insert_locked(std::move(entry), clock_());
}

std::expected<int64_t, CursorError> CursorRegistry::register_tailable(
    std::string ns, std::unique_ptr<CursorProducer> producer, TailableOptions options) {
  Entry entry;
  entry.ns = std::move(ns);
  // These documents go out first; the producer is not asked for more until they are used up.
  entry.docs.assign(std::make_move_iterator(options.docs.begin()),
                    std::make_move_iterator(options.docs.end()));
  entry.producer = std::move(producer);
  entry.position = options.position;
  entry.tailable = true;
  entry.await_data = options.await_data;
  entry.no_timeout = options.no_timeout;
  entry.survives_drop = options.survives_drop;
  entry.owners = std::move(options.owners);
  std::lock_guard lock(mu_);
  return insert_locked(std::move(entry), clock_());
}

Entries::iterator CursorRegistry::live_entry_locked(int64_t id, double now) {
  // The sweep has to come before the lookup, or it could erase the entry the iterator points to.
  prune_locked(now);
  return entries_.find(id);
}

std::expected<CursorInfo, CursorError> CursorRegistry::info(int64_t id) {
  std::lock_guard lock(mu_);
  const double now = clock_();
  auto it = live_entry_locked(id, now);
  if (it == entries_.end()) return std::unexpected(CursorError::not_found(id));
  Entry& entry = it->second;
  entry.last_used = now;
  return CursorInfo{entry.ns, entry.tailable, entry.await_data};
}

std::expected<Batch, CursorError> CursorRegistry::next_batch(int64_t id, int64_t batch_size,
                                                             size_t byte_limit) {
  std::lock_guard lock(mu_);
  const double now = clock_();
  auto it = live_entry_locked(id, now);
  if (it == entries_.end()) return std::unexpected(CursorError::not_found(id));
  Entry& entry = it->second;

  size_t count = entry.docs.size();
  if (batch_size > 0) count = std::min(count, static_cast<size_t>(batch_size));
  Batch batch;
  batch.docs.reserve(count);
  size_t bytes = 0;
  while (batch.docs.size() < count) {
    // With a limit of 100 and 70 bytes taken, a document of 40 stops the batch, as 70 is above 100
    // - 40. Subtracting, after size has been compared with the limit, avoids the overflow a sum
    // could have.
    const size_t size = entry.docs.front().size();
    // The first document goes out even when it alone exceeds the limit.
    if (!batch.docs.empty() && (size > byte_limit || bytes > byte_limit - size)) break;
    bytes += size;
    batch.docs.push_back(std::move(entry.docs.front()));
    entry.docs.pop_front();
  }

  if (!entry.docs.empty()) {
    entry.last_used = now;
    return batch;
  }
  // Three documents read with a batch size of 3 drain the cursor without closing it, unless
  // close_when_drained is set; the next read returns an empty, short batch and closes it.
  const bool short_batch = batch_size > 0 && batch.docs.size() < static_cast<size_t>(batch_size);
  if (!entry.tailable && (batch_size <= 0 || entry.close_when_drained || short_batch)) {
    entries_.erase(it);
    batch.exhausted = true;
    return batch;
  }
  entry.last_used = now;
  return batch;
}

std::expected<TailableBatch, CursorError> CursorRegistry::tailable_next_batch(int64_t id,
                                                                              int64_t batch_size) {
  std::lock_guard lock(mu_);
  const double now = clock_();
  auto it = live_entry_locked(id, now);
  if (it == entries_.end()) return std::unexpected(CursorError::not_found(id));
  Entry& entry = it->second;
  entry.last_used = now;

  // The producer runs with the lock held, so registry calls from other threads wait for it. It is
  // skipped once the entry is invalidated or has an error.
  if (entry.docs.empty() && !entry.invalidated && !entry.error && entry.producer) {
    std::vector<RawDoc> produced = entry.producer->produce();
    entry.position = entry.producer->position();
    if (entry.producer->invalidated()) entry.invalidated = true;
    if (auto fatal = entry.producer->fatal_error()) entry.error = std::move(fatal);
    for (auto& doc : produced) entry.docs.push_back(std::move(doc));
  }

  size_t count = entry.docs.size();
  if (batch_size > 0) count = std::min(count, static_cast<size_t>(batch_size));
  TailableBatch batch;
  batch.docs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    batch.docs.push_back(std::move(entry.docs.front()));
    entry.docs.pop_front();
  }
  batch.position = entry.position;
  // An end waits for the queue to drain: five documents read two at a time go out as 2, 2 and 1,
  // and the third batch reports the close. The error is copied into the batch before the erase
  // destroys the entry.
  if (entry.docs.empty()) {
    if (entry.error) batch.error = entry.error;
    if (entry.invalidated || batch.error) {
      entries_.erase(it);
      batch.closed = true;
    }
  }
  return batch;
}

KillResult CursorRegistry::kill(const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  prune_locked(clock_());
  KillResult result;
  // An id given twice is reported once as killed and once as not found.
  for (int64_t id : ids) {
    if (entries_.erase(id) > 0) {
      result.killed.push_back(id);
    } else {
      result.not_found.push_back(id);
    }
  }
  return result;
}

size_t CursorRegistry::kill_namespace(std::string_view ns) {
  std::lock_guard lock(mu_);
  size_t affected = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    if (entry.ns != ns || entry.survives_drop) {
      ++it;
      continue;
    }
    ++affected;
    // A tailable cursor stays in the table with a mark that was_dropped reports; it still counts
    // as affected.
    if (entry.tailable) {
      entry.dropped = true;
      ++it;
    } else {
      it = entries_.erase(it);
    }
  }
  return affected;
}

void CursorRegistry::invalidate(int64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.invalidated = true;
}

void CursorRegistry::mark_time_limited(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end() && !it->second.tailable) it->second.time_limited = true;
}

void CursorRegistry::remember_last_token(int64_t id, const BsonValue& token) {
  // A token that is not a document is ignored and the earlier one stays.
  if (!token.is_document()) return;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.resume_token = token.as_document();
  }
}

// Like the other const lookups, this neither sweeps nor refreshes last_used, so asking does not
// keep a cursor alive. An unknown id gives false.
bool CursorRegistry::is_time_limited(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.time_limited;
}

bool CursorRegistry::was_dropped(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.dropped;
}

std::optional<BsonDocument> CursorRegistry::last_token(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.resume_token;
}

std::optional<CursorOwners> CursorRegistry::owners(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.owners;
}

size_t CursorRegistry::len() {
  std::lock_guard lock(mu_);
  prune_locked(clock_());
  return entries_.size();
}

}  // namespace morvalen_commands::cursors
