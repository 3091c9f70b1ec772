/*
 * Keeps a server's open cursors in one mutex-guarded table and answers getMore and killCursors
 * from it. A bounded cursor hands out a queue of documents, topped up from an attached stream if
 * it has one; a tailable cursor asks its producer for more when its queue runs dry. The command
 * handlers look a cursor up, check namespace, owner and drop state, take a batch and leave its
 * documents in the command context beside the reply. Methods ending in `_locked` need the registry
 * mutex held. For a sorted find, `read_front` takes the first documents and `keep_reading`
 * attaches the rest of the stream to the registered cursor.
 */
#include "morvalen_commands/cursors.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/find.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/projection.h"

namespace morvalen_commands::cursors {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Longest single sleep of a getMore waiting on a tailable cursor.
constexpr int64_t kTailableWaitSliceMs = 1000;

// Draws allowed before `mint_id` gives up; a draw that fails uses up an attempt just as a
// colliding id does.
constexpr int kMintAttempts = 8;
// Set in the id of a tailable cursor, which makes such an id nonzero and at least 4294967296.
constexpr uint64_t kTailableBit = uint64_t{1} << 32;

// Seconds since this function was called, not wall-clock time, so a change of the system date
// cannot expire cursors. A negative elapsed time is reported as zero.
Clock monotonic_since_now() {
  const auto start = std::chrono::steady_clock::now();
  return [start] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) return 0.0;
    return std::chrono::duration<double>(elapsed).count();
  };
}

}  // namespace

// MintFailed leaves the switch for the final return, which also gives the function a result for a
// `kind` outside the listed values.
std::string CursorError::to_string() const {
  switch (kind) {
    case Kind::NotFound:
      return fmt::format("NotFound({})", id);
    case Kind::LimitExceeded:
      return fmt::format("LimitExceeded({})", limit);
    case Kind::InUse:
      return fmt::format("InUse({})", id);
    case Kind::MintFailed:
      break;
  }
  return "MintFailed";
}

// Fills the eight bytes across as many getrandom calls as it takes, since one call may return
// fewer than asked. An interrupted call is repeated; another failure gives nullopt, so a partly
// filled value is not returned.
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

// Draws until an id is free in `entries`. The registry calls this with its mutex held, so the id
// stays free until the entry is stored under it.
std::expected<int64_t, CursorError> mint_id(const Entries& entries, bool tailable,
                                            const RandomDraw& draw) {
  for (int attempt = 0; attempt < kMintAttempts; ++attempt) {
    std::optional<uint64_t> r = draw();
    if (!r) continue;
    // The shift clears the sign bit, so the id is positive as an int64_t, and the OR makes it
    // nonzero, because id 0 in a reply means the cursor is closed. A draw of 0 becomes 1 for a
    // bounded cursor and 4294967296 for a tailable one.
    const uint64_t shaped = (*r >> 1) | (tailable ? kTailableBit : uint64_t{1});
    const auto id = static_cast<int64_t>(shaped);
    if (!entries.contains(id)) return id;
  }
  return std::unexpected(CursorError::mint_failed());
}

CursorRegistry::CursorRegistry()
    : CursorRegistry(monotonic_since_now(), kDefaultIdleTimeout, kDefaultTailableTimeout,
                     kDefaultMaxCursors) {}

// One connection may hold a tenth of the table but at least one cursor: a limit of 100 gives a
// share of 10, and a limit of 5 gives 1 rather than 0. `last_prune_` starts at minus infinity so
// that the first call to `prune_locked` sweeps.
CursorRegistry::CursorRegistry(Clock clock, double idle_timeout, double tailable_timeout,
                               size_t max_cursors)
    : clock_(std::move(clock)),
      idle_timeout_(idle_timeout),
      tailable_timeout_(tailable_timeout),
      max_cursors_(max_cursors),
      client_share_(std::max<size_t>(max_cursors / 10, 1)),
      last_prune_(-std::numeric_limits<double>::infinity()) {}

// Sweeps out idle cursors, at most once per interval, because a sweep walks the whole table while
// the mutex is held. The interval is a tenth of the idle timeout capped at 60 seconds: a timeout
// of 100 sweeps every 10 seconds at most, one of 3600 every 60.
void CursorRegistry::prune_locked(double now) {
  const double interval = idle_timeout_ > 0 ? std::min(idle_timeout_ / 10.0, 60.0)
                                            : std::numeric_limits<double>::infinity();
  if (interval > now - last_prune_) return;
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& entry = item.second;
    // A cursor checked out by `next_batch` is in use however old its `last_used` is; erasing it
    // here would make the read in flight return "not found" and lose its documents.
    if (entry.no_timeout || entry.reading) return false;
    const double timeout = entry.tailable ? tailable_timeout_ : idle_timeout_;
    // A timeout of zero or less means this kind of cursor does not expire.
    return timeout > 0 && entry.last_used < now - timeout;
  });
  last_prune_ = now;
}

// Stores the entry under a fresh id, or refuses it and leaves the table without it. Pruning comes
// first so that cursors swept out now do not count against either limit. Client 0 is held to the
// overall limit only.
std::expected<int64_t, CursorError> CursorRegistry::insert_locked(Entry entry, double now) {
  prune_locked(now);
  if (entries_.size() >= max_cursors_) {
    return std::unexpected(CursorError::limit_exceeded(max_cursors_));
  }
  // Below the share in all, no connection can be at its share: the count
  // is only needed once the registry holds that many.
  if (entry.client != 0 && entries_.size() >= client_share_) {
    const auto held = std::count_if(entries_.begin(), entries_.end(), [&](const auto& item) {
      return item.second.client == entry.client;
    });
    // With a share of 10, a connection already holding 10 cursors is refused its eleventh, and the
    // error carries the share rather than the overall limit.
    if (static_cast<size_t>(held) >= client_share_) {
      return std::unexpected(CursorError::limit_exceeded(client_share_));
    }
  }
  // The id has to be minted under the same lock as the emplace below, or two registrations could
  // settle on the same one.
  auto id = mint_id(entries_, entry.tailable);
  if (!id) return id;
  entry.last_used = now;
  entries_.emplace(*id, std::move(entry));
  return id;
}

// The entry is built before the mutex is taken, so moving a long list of documents does not hold
// up other cursors. A stream with further documents is added afterwards through `attach_more`,
// using the id returned here.
std::expected<int64_t, CursorError> CursorRegistry::register_bounded(std::string ns,
                                                                     std::vector<RawDoc> docs,
                                                                     bool close_when_drained,
                                                                     CursorOwners owners,
                                                                     uint64_t client) {
  Entry entry;
  entry.ns = std::move(ns);
  entry.docs.assign(std::make_move_iterator(docs.begin()), std::make_move_iterator(docs.end()));
  entry.close_when_drained = close_when_drained;
  entry.owners = std::move(owners);
  entry.client = client;
  std::lock_guard lock(mu_);
  return insert_locked(std::move(entry), clock_());
}

// Documents given in the options are queued and go out before the producer is first asked, since
// `tailable_next_batch` calls it only on an empty queue.
std::expected<int64_t, CursorError> CursorRegistry::register_tailable(
    std::string ns, std::unique_ptr<CursorProducer> producer, TailableOptions options) {
  Entry entry;
  entry.ns = std::move(ns);
  entry.docs.assign(std::make_move_iterator(options.docs.begin()),
                    std::make_move_iterator(options.docs.end()));
  entry.producer = std::move(producer);
  entry.position = options.position;
  entry.tailable = true;
  entry.await_data = options.await_data;
  entry.no_timeout = options.no_timeout;
  entry.survives_drop = options.survives_drop;
  entry.owners = std::move(options.owners);
  entry.client = options.client;
  std::lock_guard lock(mu_);
  return insert_locked(std::move(entry), clock_());
}

// The returned iterator is good only while the mutex stays held. Because sweeps are spaced out, a
// cursor slightly past its timeout can still be found here, and the callers that set `last_used`
// then renew it.
Entries::iterator CursorRegistry::live_entry_locked(int64_t id, double now) {
  prune_locked(now);
  return entries_.find(id);
}

// Looking a cursor up counts as use: it restarts the idle timeout, unlike `owners`, `was_dropped`
// and the other const lookups.
std::expected<CursorInfo, CursorError> CursorRegistry::info(int64_t id) {
  std::lock_guard lock(mu_);
  const double now = clock_();
  auto it = live_entry_locked(id, now);
  if (it == entries_.end()) return std::unexpected(CursorError::not_found(id));
  Entry& entry = it->second;
  entry.last_used = now;
  return CursorInfo{entry.ns, entry.tailable, entry.await_data};
}

namespace {

// Moves up to `want` documents within `byte_limit` from the front of `queue`
// into `batch`, refilling the queue from `more` as it empties and keeping
// one document queued ahead, so that the batch that ends the stream says
// so. `more` is dropped (its files removed) once it has no more; a failing
// stream is dropped too and its failure left in `failed`.
void take_batch(std::deque<RawDoc>& queue, std::unique_ptr<morvalen_core::spill::DocStream>& more,
                size_t want, size_t byte_limit, Batch& batch, std::optional<CommandError>& failed) {
  // Pulls one document into the queue. False means nothing was added: there is no stream, it has
  // ended, or it failed, and in the last two cases `more` is null afterwards.
  auto refill = [&] {
    if (!more) return false;
    RawDoc doc;
    auto got = more->next(doc);
    if (!got || !*got) {
      // The error has to be taken from the stream before the reset below destroys it.
      if (!got) failed = stream_error(more.get(), std::move(got.error()));
      more.reset();
      return false;
    }
    queue.push_back(std::move(doc));
    return true;
  };
  // Reserving is possible only without a stream, when the queue is all there is. The minimum
  // matters because `want` is the largest size_t when the request sets no count.
  if (!more) batch.docs.reserve(std::min(want, queue.size()));
  size_t bytes = 0;
  while (batch.docs.size() < want) {
    if (queue.empty() && !refill()) break;
    const size_t size = queue.front().size();
    // A document that does not fit stays at the front of the queue and opens the next batch.
    if (!batch_has_room(batch.docs.size(), bytes, size, byte_limit)) break;
    bytes += size;
    batch.docs.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  // Reading one ahead makes an empty queue mean the end of the stream. With two documents queued,
  // one left in the stream and `want` at 2, the third is pulled here and the cursor is seen to
  // have more; the next batch takes it, finds the stream finished and leaves the queue empty.
  if (queue.empty()) refill();
}

}  // namespace

// Takes the next documents of a bounded cursor and erases the cursor once it is finished. A cursor
// without a stream is served entirely under the lock; one with a stream is checked out, read
// unlocked and checked in again. A stream's failure comes back inside the batch, while a missing
// or busy cursor is a CursorError.
std::expected<Batch, CursorError> CursorRegistry::next_batch(int64_t id, int64_t batch_size,
                                                             size_t byte_limit) {
  // Declared before the lock: a stream dropped here is destroyed, and its
  // files removed, after the mutex is released.
  std::unique_ptr<morvalen_core::spill::DocStream> more;
  std::unique_lock lock(mu_);
  double now = clock_();
  auto it = live_entry_locked(id, now);
  if (it == entries_.end()) return std::unexpected(CursorError::not_found(id));
  if (it->second.reading) return std::unexpected(CursorError::in_use(id));

  // A batch size of zero or less sets no count, leaving `byte_limit` as the bound.
  const size_t want =
      batch_size > 0 ? static_cast<size_t>(batch_size) : std::numeric_limits<size_t>::max();
  Batch batch;
  std::optional<CommandError> failed;
  if (!it->second.more) {
    // `more` is null here, so the call works on the queue alone and does no file reading under the
    // lock.
    take_batch(it->second.docs, more, want, byte_limit, batch, failed);
  } else {
    // Reading the stream touches files: check the cursor out and read it
    // with the table unlocked.
    Entry& out = it->second;
    // While this is set, a second getMore on the id is turned away as in use and the sweep passes
    // the entry over.
    out.reading = true;
    // The ticket tells this checkout from a later one. If the cursor is killed during the read and
    // the same id is minted again, the flag and the id alone could match the wrong entry.
    const uint64_t ticket = ++checkouts_;
    out.checkout = ticket;
    // Queue and stream move into locals, so a kill during the read erases an entry that no longer
    // owns what is being read.
    std::deque<RawDoc> queue = std::move(out.docs);
    more = std::move(out.more);
    lock.unlock();
    take_batch(queue, more, want, byte_limit, batch, failed);
    lock.lock();
    // The clock is read again so that the time spent on the stream does not count as idle time.
    now = clock_();
    // Other calls may have changed the table while it was unlocked, so the earlier iterator and
    // the reference `out` must not be used from here on.
    it = entries_.find(id);
    // Killed while it was read: the cursor is gone, and so is what was read.
    if (it == entries_.end() || !it->second.reading || it->second.checkout != ticket) {
      return std::unexpected(CursorError::not_found(id));
    }
    Entry& back = it->second;
    back.reading = false;
    back.docs = std::move(queue);
    back.more = std::move(more);
  }
  Entry& entry = it->second;
  // A failed stream ends the cursor. Documents already taken for this batch are thrown away, so
  // the caller gets the error alone rather than a partial batch that looks complete.
  if (failed) {
    more = std::move(entry.more);
    entries_.erase(it);
    batch.docs.clear();
    batch.exhausted = true;
    batch.error = std::move(failed);
    return batch;
  }

  if (!entry.docs.empty()) {
    entry.last_used = now;
    return batch;
  }
  // The queue is empty, but a batch filled exactly to its size leaves the cursor open unless
  // `close_when_drained` is set. With four documents and a batch size of 2, the second batch is
  // full and the id stays valid; the third is empty, hence short, and closes the cursor. With
  // three documents the second batch is already short and closes it.
  const bool short_batch = batch_size > 0 && batch.docs.size() < static_cast<size_t>(batch_size);
  if (!entry.tailable && (batch_size <= 0 || entry.close_when_drained || short_batch)) {
    more = std::move(entry.more);
    entries_.erase(it);
    batch.exhausted = true;
    return batch;
  }
  entry.last_used = now;
  return batch;
}

// Gives a registered cursor the stream that continues its queue. If the cursor has gone in the
// meantime the result is false and the stream is destroyed, as this function owns it.
bool CursorRegistry::attach_more(int64_t id,
                                 std::unique_ptr<morvalen_core::spill::DocStream> more) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.more = std::move(more);
  return true;
}

// Takes what is ready from a tailable cursor and does not wait for new data; `get_more` does the
// waiting between calls. An empty batch that is not closed means nothing has arrived yet.
std::expected<TailableBatch, CursorError> CursorRegistry::tailable_next_batch(int64_t id,
                                                                              int64_t batch_size) {
  std::lock_guard lock(mu_);
  const double now = clock_();
  auto it = live_entry_locked(id, now);
  if (it == entries_.end()) return std::unexpected(CursorError::not_found(id));
  Entry& entry = it->second;
  entry.last_used = now;

  // The producer runs only once earlier documents are handed out, which keeps the order and bounds
  // the queue to one production. After an invalidation or a fatal error it is not called again.
  if (entry.docs.empty() && !entry.invalidated && !entry.error && entry.producer) {
    std::vector<RawDoc> produced = entry.producer->produce();
    // Read after producing, since `get_more` waits for the oplog to move past this position.
    entry.position = entry.producer->position();
    if (entry.producer->invalidated()) entry.invalidated = true;
    if (auto fatal = entry.producer->fatal_error()) entry.error = std::move(fatal);
    for (auto& doc : produced) entry.docs.push_back(std::move(doc));
  }

  size_t count = entry.docs.size();
  // A batch size of zero or less takes the whole queue, within the byte limit.
  if (batch_size > 0) count = std::min(count, static_cast<size_t>(batch_size));
  TailableBatch batch;
  batch.docs.reserve(count);
  size_t bytes = 0;
  while (batch.docs.size() < count) {
    const size_t size = entry.docs.front().size();
    // Documents past the byte limit wait for the next batch.
    if (!batch_has_room(batch.docs.size(), bytes, size, kBatchByteLimit)) break;
    bytes += size;
    batch.docs.push_back(std::move(entry.docs.front()));
    entry.docs.pop_front();
  }
  batch.position = entry.position;
  if (entry.docs.empty()) {
    // The documents produced before a fatal error reach the client first:
    // the error ends the next batch, which has none.
    if (entry.error && batch.docs.empty()) batch.error = entry.error;
    // Closing waits for the queue to empty. If the producer fails after three documents and the
    // batch size is 2, the batches hold two documents, then one, then none with the error, and
    // only the last closes the cursor. An invalidated cursor closes with the batch that empties
    // its queue.
    if (entry.invalidated || batch.error) {
      entries_.erase(it);
      batch.closed = true;
    }
  }
  return batch;
}

// An id listed twice is reported as killed the first time and as not found the second.
KillResult CursorRegistry::kill(const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  prune_locked(clock_());
  KillResult result;
  for (int64_t id : ids) {
    // A cursor being read is killed all the same; the read in flight finds
    // it gone and drops its stream.
    if (entries_.erase(id) > 0) {
      result.killed.push_back(id);
    } else {
      result.not_found.push_back(id);
    }
  }
  return result;
}

void CursorRegistry::kill_all() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// Ends the cursors of a dropped namespace. Bounded ones are erased at once; tailable ones are only
// marked, so that their next getMore can answer that the collection was dropped instead of "cursor
// not found". Both kinds count in the result, and cursors with `survives_drop` are left alone.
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
    if (entry.tailable) {
      entry.dropped = true;
      ++it;
    } else {
      it = entries_.erase(it);
    }
  }
  return affected;
}

// Only `tailable_next_batch` acts on the flag: it stops producing, hands out what is queued and
// then closes the cursor.
void CursorRegistry::invalidate(int64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.invalidated = true;
}

// Tailable cursors and unknown ids are left as they are.
void CursorRegistry::mark_time_limited(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end() && !it->second.tailable) it->second.time_limited = true;
}

// Keeps the latest token handed out, so that a later batch without documents can still report one.
// A token that is not a document is ignored, as is a cursor that has already closed.
void CursorRegistry::remember_last_token(int64_t id, const BsonValue& token) {
  if (!token.is_document()) return;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.resume_token = token.as_document();
  }
}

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

// Nullopt means there is no such cursor; an empty list means the cursor exists but was opened with
// no authenticated user.
std::optional<CursorOwners> CursorRegistry::owners(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.owners;
}

// Prunes first, but subject to the sweep interval, so cursors that expired since the last sweep
// may still be counted.
size_t CursorRegistry::len() {
  std::lock_guard lock(mu_);
  prune_locked(clock_());
  return entries_.size();
}

// ---------------------------------------------------------------------------
// getMore and killCursors.

namespace {

using morvalen_core::BsonArray;

// The wait of an await-data getMore without maxTimeMS.
constexpr int64_t kDefaultAwaitMs = 1000;
// A tailable getMore's batch size when the request gives none.
constexpr int64_t kDefaultTailableBatch = 101;

CommandError not_owner(int64_t id) {
  return CommandError(13, "Unauthorized",
                      fmt::format("cursor id {} was not created by the authenticated user", id));
}

// Returns -1 for a character that is not a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whole-millisecond budget of a getMore on an await-data cursor.
int64_t await_budget_ms(const BsonDocument& body) {
  const BsonValue* v = body.get("maxTimeMS");
  auto ms = v ? util::as_i64(*v) : std::nullopt;
  // A missing or unconvertible maxTimeMS gives the default of 1000, whereas zero or a negative
  // number gives 0, which means one look at the cursor and no wait.
  if (!ms) return kDefaultAwaitMs;
  return *ms > 0 ? *ms : 0;
}

BsonArray ids_array(const std::vector<int64_t>& ids) {
  BsonArray out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.emplace_back(id);
  return out;
}

CommandError in_use_error(int64_t id) {
  return CommandError(292, "CursorInUse", fmt::format("cursor id {} is already in use", id));
}

// The token a tailable batch reports: its last document's `_id`, else the
// later of the store's high-water mark and the last token handed out.
std::optional<BsonValue> batch_token(CursorRegistry& registry, storage::Storage& store, int64_t id,
                                     const std::vector<RawDoc>& docs, int64_t position) {
  // If the last document yields no token, the code falls through to the same choice as for an
  // empty batch.
  if (!docs.empty()) {
    if (auto token = post_batch_resume_token(docs)) {
      registry.remember_last_token(id, *token);
      return token;
    }
  }
  std::optional<BsonDocument> high_water;
  // The position is clamped at zero because a negative one would turn into a huge value if
  // Sequence is unsigned.
  const std::string encoded =
      store.high_water_mark_token(static_cast<storage::Sequence>(std::max<int64_t>(position, 0)));
  if (!encoded.empty()) {
    if (auto doc = morvalen_core::decode_document(encoded)) high_water = std::move(*doc);
  }
  std::optional<BsonDocument> last = registry.last_token(id);
  if (high_water && last) {
    // Taking the later of the two keeps the reported token from moving backwards. On a tie the
    // token already handed out is repeated.
    return token_seq(*high_water) > token_seq(*last) ? BsonValue(std::move(*high_water))
                                                     : BsonValue(std::move(*last));
  }
  if (high_water) return BsonValue(std::move(*high_water));
  if (last) return BsonValue(std::move(*last));
  return std::nullopt;
}

}  // namespace

// The principals are read under the auth state's own mutex. Without an auth state the list is
// empty, which `may_use_cursor` treats as an unauthenticated caller.
CursorOwners owners_of(const CommandContext& ctx) {
  CursorOwners out;
  if (!ctx.auth) return out;
  std::lock_guard lock(ctx.auth->mu);
  for (const auto& principal : ctx.auth->principals)
    out.emplace_back(principal.second, principal.first);  // (user, db)
  return out;
}

// One (user, db) pair in common is enough. When authentication is required, a caller without users
// can use only a cursor without owners, and an authenticated caller is refused such a cursor: with
// `owners` empty, nothing can match.
bool may_use_cursor(const CommandContext& ctx, const CursorOwners& owners) {
  if (!ctx.require_auth) return true;
  const CursorOwners callers = owners_of(ctx);
  if (callers.empty() && owners.empty()) return true;
  return std::any_of(callers.begin(), callers.end(), [&](const auto& user) {
    return std::find(owners.begin(), owners.end(), user) != owners.end();
  });
}

BsonDocument cursor_not_found(int64_t id) {
  return CommandError(43, "CursorNotFound", fmt::format("cursor id {} not found", id)).into_reply();
}

// The token is the `_id` of the last document, so a client resuming from it continues after the
// whole batch. Nullopt covers an empty batch, an undecodable document and a missing `_id`.
std::optional<BsonValue> post_batch_resume_token(const std::vector<RawDoc>& docs) {
  if (docs.empty()) return std::nullopt;
  auto doc = morvalen_core::decode_document(docs.back());
  if (!doc) return std::nullopt;
  const BsonValue* id = doc->get("_id");
  if (!id) return std::nullopt;
  return *id;
}

// Reads the sequence number out of a resume token: `_data` is hex text for an encoded document
// whose int64 field `s` is the number. A token that cannot be read this way gives -1, which ranks
// below any sequence from zero up.
int64_t token_seq(const BsonValue& token) {
  if (!token.is_document()) return -1;
  const BsonValue* data = token.as_document().get("_data");
  if (!data || !data->is_string()) return -1;
  const std::string& hex = data->as_string();
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // Two digits make one byte, so "1f" becomes 1 * 16 + 15 = 31. A pair with a non-hex character is
  // skipped, and a lone last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) continue;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  auto doc = morvalen_core::decode_document(bytes);
  if (!doc) return -1;
  const BsonValue* seq = doc->get("s");
  return seq && seq->is_int64() ? seq->as_int64() : -1;
}

// The checks run before a batch is taken because taking one uses up documents: a request refused
// for its namespace or owner leaves the queue as it was. Each registry call locks separately, so
// the cursor may vanish between two of them, which is why later steps check for "not found" again.
HandlerResult get_more(const BsonDocument& body, CommandContext& ctx) {
  if (auto c = argtypes::require_required_string(body, "collection", "getMore.collection"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_number(body, "batchSize", "getMore.batchSize"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = argtypes::require_number(body, "maxTimeMS", "getMore.maxTimeMS"); !c) {
    return std::unexpected(c.error());
  }
  const BsonValue* id_value = body.get("getMore");
  const auto id_or = id_value ? util::as_i64(*id_value) : std::nullopt;
  if (!id_or) return std::unexpected(CommandError::bad_value("getMore requires a cursor id"));
  const int64_t id = *id_or;
  const std::string ns = ctx.db + "." + body.get("collection")->as_string();
  std::optional<int64_t> batch_size;
  if (const BsonValue* b = body.get("batchSize")) {
    // A batch size of zero or less counts as not given: a bounded cursor then gets 0, meaning no
    // count limit, and a tailable one the default of 101.
    if (auto n = util::as_i64(*b); n && *n > 0) batch_size = n;
  }
  auto registry_or = ctx.cursors_or_error();
  if (!registry_or) return std::unexpected(registry_or.error());
  CursorRegistry& registry = **registry_or;

  auto info = registry.info(id);
  if (!info) return cursor_not_found(id);
  // A cursor belonging to another namespace is answered like one that does not exist. An entry
  // with an empty namespace skips this comparison.
  if (!info->ns.empty() && info->ns != ns) return cursor_not_found(id);
  if (auto owners = registry.owners(id); owners && !may_use_cursor(ctx, *owners)) {
    return std::unexpected(not_owner(id));
  }
  // The entry was kept only to deliver this error, so it is removed now; a further getMore gets
  // "cursor not found".
  if (registry.was_dropped(id)) {
    registry.kill({id});
    return std::unexpected(CommandError(175, "QueryPlanKilled", "collection dropped: " + info->ns));
  }

  if (!info->tailable) {
    auto batch = registry.next_batch(id, batch_size.value_or(0), CursorRegistry::kBatchByteLimit);
    if (!batch && batch.error().kind == CursorError::Kind::InUse) {
      return std::unexpected(in_use_error(id));
    }
    if (!batch) return cursor_not_found(id);
    if (batch->error) return std::unexpected(std::move(*batch->error));
    ctx.pending = PendingBatch{std::move(batch->docs), "nextBatch"};
    // Id 0 tells the client that the cursor is finished and needs no further getMore.
    const int64_t reply_id = batch->exhausted ? 0 : id;
    return BsonDocument{{"cursor", BsonDocument{{"id", reply_id}, {"ns", ns}}}, {"ok", 1.0}};
  }

  auto store_or = ctx.storage_or_error();
  if (!store_or) return std::unexpected(store_or.error());
  storage::Storage& store = **store_or;
  // Fixed once before the first look, so repeated waits and polls share a single budget instead of
  // each starting afresh.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(await_budget_ms(body));
  const int64_t size = batch_size.value_or(kDefaultTailableBatch);

  auto batch = registry.tailable_next_batch(id, size);
  if (!batch) return cursor_not_found(id);
  if (batch->error) return batch->error->into_reply();
  // Each wait sleeps in the store until the oplog moves past where the
  // producer last looked (or a killCursors wakes it); the registry's lock is
  // never held while waiting.
  while (batch->docs.empty() && !batch->closed && info->await_data) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The cast drops fractions of a millisecond, so with less than one left this ends the loop
    // instead of spinning on zero-length waits.
    if (remaining <= 0) break;
    // In slices: a cursor ended meanwhile (killCursors, a stopping server)
    // whose wake-up came just before this wait is seen within one.
    store.wait_for_oplog(static_cast<storage::Sequence>(std::max<int64_t>(batch->position, 0)),
                         static_cast<uint64_t>(std::min<int64_t>(remaining, kTailableWaitSliceMs)));
    // Polls again whether the wait ended by a wake-up or by running out. With 2500 ms left, three
    // quiet waits take about 1000, 1000 and 500 ms, each followed by a poll. A cursor killed
    // during a wait shows up here as an error.
    batch = registry.tailable_next_batch(id, size);
    if (!batch) return cursor_not_found(id);
    if (batch->error) return batch->error->into_reply();
  }

  // Has to come before the documents are moved into `ctx.pending`, since the token is taken from
  // the last of them.
  std::optional<BsonValue> token = batch_token(registry, store, id, batch->docs, batch->position);
  ctx.pending = PendingBatch{std::move(batch->docs), "nextBatch"};
  BsonDocument cursor{{"id", batch->closed ? int64_t{0} : id}, {"ns", ns}};
  if (token) cursor.append("postBatchResumeToken", std::move(*token));
  return BsonDocument{{"cursor", std::move(cursor)}, {"ok", 1.0}};
}

HandlerResult kill_cursors(const BsonDocument& body, CommandContext& ctx) {
  if (auto c = argtypes::require_required_array(body, "cursors", "killCursors.cursors"); !c) {
    return std::unexpected(c.error());
  }
  std::vector<int64_t> ids;
  for (const auto& element : body.get("cursors")->as_array()) {
    // Elements that do not convert to an integer are skipped and appear in neither result list.
    if (auto id = util::as_i64(element)) ids.push_back(*id);
  }
  auto registry_or = ctx.cursors_or_error();
  if (!registry_or) return std::unexpected(registry_or.error());
  CursorRegistry& registry = **registry_or;
  // Refuse before touching anything, so a refused request kills nothing.
  for (int64_t id : ids) {
    // An unknown id has no owners to check; it passes and ends up in `cursorsNotFound`.
    if (auto owners = registry.owners(id); owners && !may_use_cursor(ctx, *owners)) {
      return std::unexpected(not_owner(id));
    }
  }
  for (int64_t id : ids) registry.invalidate(id);
  KillResult result = registry.kill(ids);
  // Comes after the kill, so that a getMore woken from its oplog wait polls and finds its cursor
  // gone. Notified earlier, it could find the cursor still there and go back to sleep.
  if (ctx.storage) ctx.storage->notify_oplog_waiters();
  return BsonDocument{{"cursorsKilled", ids_array(result.killed)},
                      {"cursorsNotFound", ids_array(result.not_found)},
                      {"cursorsAlive", BsonArray{}},
                      {"cursorsUnknown", BsonArray{}},
                      {"ok", 1.0}};
}

// ---------------------------------------------------------------------------
// Sorted finds read from a stream.

namespace {

// Whether `value` holds a `$meta` anywhere.
bool mentions_meta(const BsonValue& value) {
  // Descends through nested documents and arrays, so a `$meta` deep inside an expression is found
  // too.
  if (const auto* doc = value.get_if<BsonDocument>()) {
    for (const auto& [name, inner] : *doc) {
      if (name == "$meta" || mentions_meta(inner)) return true;
    }
  } else if (const auto* array = value.get_if<morvalen_core::BsonArray>()) {
    for (const BsonValue& inner : *array) {
      if (mentions_meta(inner)) return true;
    }
  }
  return false;
}

// A projection that shapes each document from that document alone, so that
// it can be applied as getMore pulls: not a positional one (it reads the
// filter) and none that asks for metadata of the read.
bool per_document_projection(const BsonDocument& projection) {
  for (const auto& [name, value] : projection) {
    // Rules out positional names such as "a.$" as well as values such as {"score": {"$meta":
    // ...}}; names are tested at the top level only, but values are searched to their full depth.
    if (name == "$" || name.ends_with(".$") || name == "$meta" || mentions_meta(value)) {
      return false;
    }
  }
  return true;
}

// The stream's documents under a projection; a document the projection
// fails on ends the stream with the error the held read gives.
class ProjectedStream final : public CommandStream {
 public:
  ProjectedStream(std::unique_ptr<DocStream> inner, BsonDocument projection)
      : inner_(std::move(inner)), projection_(std::move(projection)) {}
  std::expected<bool, std::string> next(std::string& out) override {
    auto got = inner_->next(out);
    if (!got) {
      // The stream interface carries only text, so the full command error is kept here for
      // `stream_error` to fetch through `command_error`.
      error_ = stream_error(inner_.get(), got.error());
      return got;
    }
    if (!*got) return got;
    // The raw form is tried first; when it gives no result, the document goes through the general
    // projection below.
    if (auto fast = morvalen_core::projection::apply_projection_raw(out, projection_)) {
      out = morvalen_core::encode_document(*fast);
      return true;
    }
    std::vector<RawDoc> one;
    one.push_back(std::move(out));
    // The empty filter is enough because `streams_find` turns away positional projections, the
    // ones that read it. `out` was moved from above and is written afresh from the single
    // projected document.
    auto projected = find::project_to_docs(std::move(one), projection_, BsonDocument{});
    if (!projected) {
      error_ = std::move(projected.error());
      return std::unexpected(error_->errmsg);
    }
    out = morvalen_core::encode_document(projected->front());
    return true;
  }
  std::optional<CommandError> command_error() const override { return error_; }

 private:
  std::unique_ptr<DocStream> inner_;
  BsonDocument projection_;
  std::optional<CommandError> error_;
};

}  // namespace

// A CommandStream that kept its own error returns it with its code. A null stream, another kind of
// stream or one with no error kept fails the cast or the check, and the text becomes an internal
// error.
CommandError stream_error(const morvalen_core::spill::DocStream* stream, std::string message) {
  if (const auto* staged = dynamic_cast<const CommandStream*>(stream)) {
    if (auto error = staged->command_error()) return std::move(*error);
  }
  return CommandError::internal(std::move(message));
}

// Decides whether a find can be served by streaming. It needs a non-empty sort and no positive
// limit; `min` and `max` rule it out by being present, the four flags only when true. A limit of
// zero or below does not rule it out.
bool streams_find(const BsonDocument& body) {
  const BsonValue* sort = body.get("sort");
  if (sort == nullptr || !sort->is_document() || sort->as_document().empty()) return false;
  if (const BsonValue* limit = body.get("limit")) {
    if (auto n = util::as_i64(*limit); n && *n > 0) return false;
  }
  for (std::string_view name : {"min", "max"}) {
    if (body.contains(name)) return false;
  }
  for (std::string_view name : {"tailable", "returnKey", "showRecordId", "singleBatch"}) {
    if (util::bool_field(body, name, false)) return false;
  }
  const BsonValue* projection = body.get("projection");
  return projection == nullptr || !projection->is_document() ||
         per_document_projection(projection->as_document());
}

// Runs the find, reads past `skip` documents and returns the first batch plus one extra document
// if there is one. `more` holds the rest, or is null if the stream ended while being read.
// `skipped` is the number really passed over: a skip of 10 over 4 results returns no documents and
// sets it to 4.
storage::Result<std::vector<RawDoc>> read_front(
    storage::Storage& store, std::string_view db, std::string_view coll, const BsonDocument& filter,
    const BsonDocument* sort, storage::HintRef hint, storage::CollationRef collation,
    const BsonDocument& let_vars, int64_t skip, int64_t batch_size,
    std::unique_ptr<morvalen_core::spill::DocStream>& more, uint64_t& skipped) {
  more.reset();
  skipped = 0;
  auto stream = store.find_stream(db, coll, filter, sort, hint, collation, let_vars);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The skipped documents are read past, one at a time.
  RawDoc doc;
  const auto to_skip = static_cast<uint64_t>(std::max<int64_t>(skip, 0));
  while (skipped < to_skip) {
    auto got = (*stream)->next(doc);
    if (!got) return std::unexpected(storage::StorageError::internal(std::move(got.error())));
    if (!*got) return std::vector<RawDoc>{};
    ++skipped;
  }
  // Zero is a real batch size and asks for no documents; only a negative one means the default.
  const uint64_t first = batch_size >= 0 ? static_cast<uint64_t>(batch_size)
                                         : static_cast<uint64_t>(find::kDefaultBatchSize);
  // The extra document shows whether the results go beyond the first batch. With a batch size of 2
  // and three results, `front` holds all three and `more` is still set, because the end of the
  // stream has not been read yet.
  auto front = take_front(*stream, first + 1);
  if (!front) return std::unexpected(storage::StorageError::internal(std::move(front.error())));
  more = std::move(*stream);
  return std::move(*front);
}

// Reads up to `want` documents and resets `stream` once it reports its end, so a null stream
// afterwards means nothing is left. A stream that is still set may turn out to be empty when
// `want` was reached on its last document. On failure the documents read so far are dropped.
std::expected<std::vector<RawDoc>, std::string> take_front(
    std::unique_ptr<morvalen_core::spill::DocStream>& stream, uint64_t want) {
  std::vector<RawDoc> front;
  RawDoc doc;
  while (stream && front.size() < want) {
    auto got = stream->next(doc);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) {
      stream.reset();
      break;
    }
    front.push_back(std::move(doc));
  }
  return front;
}

// Hands the rest of a find to its cursor. The projection is applied to each document as getMore
// pulls it, so it covers only what is still in the stream; documents taken earlier by `read_front`
// are not projected here. With a non-empty projection `more` must not be null, since the wrapper
// reads from it unchecked. If the cursor is already gone the stream is simply dropped.
void keep_reading(CursorRegistry& registry, int64_t id,
                  std::unique_ptr<morvalen_core::spill::DocStream> more,
                  const BsonDocument& projection) {
  if (!projection.empty()) more = std::make_unique<ProjectedStream>(std::move(more), projection);
  registry.attach_more(id, std::move(more));
}

}  // namespace morvalen_commands::cursors
