// The process-wide table of the document server's open cursors: the
// remaining documents of a result that did not fit its first batch, or the
// producer behind a tailable cursor, keyed by a random positive 64-bit id,
// with idle expiry and a cap on the number of open cursors.
//
// Thread safety: one mutex guards the whole table and every member holds it
// for its full duration, idle sweep included, with one exception: a getMore
// that reads a bounded cursor's stream (files on disk) checks the cursor out
// and reads without the mutex, so other cursors are not held up behind it.
// A checked-out cursor refuses a second getMore, is never expired, and may
// still be killed; the read in flight then finds it gone and drops what it
// read. A tailable cursor's producer runs under the mutex; producers must
// not call back into the registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"
#include "morvalen_core/spill.h"

namespace morvalen_commands::cursors {

// One document as raw BSON bytes.
using RawDoc = std::string;
// Seconds as a double; only differences between readings matter.
using Clock = std::function<double()>;
// The (user, database) pairs authenticated on the connection that opened a
// cursor. getMore and killCursors compare them with the caller's when access
// control is on; an empty list means nobody was authenticated.
using CursorOwners = std::vector<std::pair<std::string, std::string>>;

// The source behind a tailable cursor. The registry owns each producer and
// calls it only under its mutex, so an implementation needs no locking of
// its own against the registry.
class CursorProducer {
 public:
  virtual ~CursorProducer() = default;
  // Further documents, possibly none; advances the producer.
  virtual std::vector<RawDoc> produce() = 0;
  // Where the producer stands after its last produce.
  virtual int64_t position() = 0;
  // The producer has reached its end.
  virtual bool invalidated() = 0;
  // A failure that ends the cursor once its queued documents are read.
  virtual std::optional<CommandError> fatal_error() = 0;
};

// What register_tailable is given besides the namespace and the producer.
struct TailableOptions {
  std::vector<RawDoc> docs;  // produced beyond the first batch
  int64_t position = 0;      // the producer's position after the first batch
  bool await_data = false;
  bool no_timeout = false;
  bool survives_drop = false;
  CursorOwners owners;
  // The opening connection; 0 for none (see CursorRegistry's fair share).
  uint64_t client = 0;
};

// The failures of the registry. Rendered into messages as the variant name
// with its value in parentheses: NotFound(42), LimitExceeded(10000),
// MintFailed, InUse(42).
struct CursorError {
  enum class Kind { NotFound, LimitExceeded, MintFailed, InUse };
  Kind kind = Kind::MintFailed;
  int64_t id = 0;      // NotFound
  uint64_t limit = 0;  // LimitExceeded

  static CursorError not_found(int64_t id) { return {Kind::NotFound, id, 0}; }
  static CursorError limit_exceeded(uint64_t limit) { return {Kind::LimitExceeded, 0, limit}; }
  static CursorError mint_failed() { return {Kind::MintFailed, 0, 0}; }
  // Another getMore is reading the cursor.
  static CursorError in_use(int64_t id) { return {Kind::InUse, id, 0}; }

  std::string to_string() const;
  friend bool operator==(const CursorError&, const CursorError&) = default;
};

// One open cursor.
struct Entry {
  // Database, a dot and collection; a database-wide change stream has
  // ".$cmd.aggregate" after the database name. Empty accepts any collection.
  std::string ns;
  std::deque<RawDoc> docs;  // not yet returned, oldest first
  std::optional<morvalen_core::BsonDocument> resume_token;
  std::optional<CommandError> error;  // reported once docs is empty
  double last_used = 0.0;
  std::unique_ptr<CursorProducer> producer;  // tailable cursors only
  int64_t position = 0;
  bool tailable = false;
  bool await_data = false;
  bool no_timeout = false;
  bool survives_drop = false;
  bool close_when_drained = false;
  bool dropped = false;
  bool invalidated = false;
  bool time_limited = false;
  CursorOwners owners;
  uint64_t client = 0;  // the opening connection; 0 for none
  // Bounded cursors: the documents after `docs`, pulled as batches need
  // them (a sort merged from its spill files, whose files go with it).
  std::unique_ptr<morvalen_core::spill::DocStream> more;
  // A getMore is reading `more` outside the table's mutex; `checkout` tells
  // that read's entry from a later one that took the same id.
  bool reading = false;
  uint64_t checkout = 0;
};

using Entries = std::unordered_map<int64_t, Entry>;

// A uniformly drawn unsigned 64-bit value, or none when no secure random
// source answers.
using RandomDraw = std::function<std::optional<uint64_t>()>;
std::optional<uint64_t> secure_random_u64();

// A fresh id not present in `entries`: (r >> 1) | 1 for a bounded cursor,
// (r >> 1) | bit 32 for a tailable one, both positive and never 0. Gives up
// with MintFailed after 8 colliding (or failed) draws.
std::expected<int64_t, CursorError> mint_id(const Entries& entries, bool tailable,
                                            const RandomDraw& draw = secure_random_u64);

// What info reports of a cursor.
struct CursorInfo {
  std::string ns;
  bool tailable = false;
  bool await_data = false;
};

// A batch of a bounded cursor; exhausted means the cursor is now gone.
struct Batch {
  std::vector<RawDoc> docs;
  bool exhausted = false;
  // The cursor's stream failed; the cursor is gone.
  std::optional<CommandError> error;
};

// A batch of a tailable cursor.
struct TailableBatch {
  std::vector<RawDoc> docs;
  int64_t position = 0;
  bool closed = false;
  std::optional<CommandError> error;
};

// The outcome of kill: both lists in input order.
struct KillResult {
  std::vector<int64_t> killed;
  std::vector<int64_t> not_found;
};

// Whether a batch holding `taken` documents of `bytes` bytes in all takes
// one more of `size` bytes within `limit`. The first document always goes,
// whatever its size: a reply too large to send would lose every document
// taken out for it, while one document alone can always be answered.
inline bool batch_has_room(size_t taken, size_t bytes, size_t size, size_t limit) {
  return taken == 0 || (size <= limit && bytes <= limit - size);
}

class CursorRegistry {
 public:
  static constexpr double kDefaultIdleTimeout = 600.0;
  static constexpr double kDefaultTailableTimeout = 1800.0;
  static constexpr size_t kDefaultMaxCursors = 10000;
  // getMore's byte limit for one batch of a bounded cursor.
  static constexpr size_t kBatchByteLimit = 16 * 1024 * 1024;

  // The default clock (monotonic seconds since construction) and limits.
  CursorRegistry();
  // A caller-supplied clock and limits. A timeout of 0 or less turns idle
  // expiry off for that kind of cursor.
  CursorRegistry(Clock clock, double idle_timeout, double tailable_timeout, size_t max_cursors);
  CursorRegistry(const CursorRegistry&) = delete;
  CursorRegistry& operator=(const CursorRegistry&) = delete;

  // Take ownership of the documents (or producer); what they were given is
  // discarded when registration fails. `client` names the opening
  // connection: one connection may hold at most a fair share of the limit
  // (a tenth), so that it cannot take every cursor from the others; beyond
  // it its own registrations fail with LimitExceeded of the share. 0 names
  // no connection and is held only to the whole limit.
  std::expected<int64_t, CursorError> register_bounded(std::string ns, std::vector<RawDoc> docs,
                                                       bool close_when_drained,
                                                       CursorOwners owners = {},
                                                       uint64_t client = 0);
  std::expected<int64_t, CursorError> register_tailable(std::string ns,
                                                        std::unique_ptr<CursorProducer> producer,
                                                        TailableOptions options);

  // Refreshes the cursor's idle time.
  std::expected<CursorInfo, CursorError> info(int64_t id);
  // Takes up to batch_size documents (all when 0 or less) within byte_limit;
  // the first document is always taken. Removes the cursor when drained,
  // unless the batch was filled exactly and close_when_drained is clear.
  // A cursor with a stream is read outside the mutex: InUse while another
  // call reads it, NotFound when it was killed during this read.
  std::expected<Batch, CursorError> next_batch(int64_t id, int64_t batch_size, size_t byte_limit);
  // Runs the producer when nothing is queued, then takes up to batch_size
  // documents (all when 0 or less). A fatal error arrives after the
  // documents produced before it, as the first batch that finds the queue
  // empty, and the cursor closes.
  std::expected<TailableBatch, CursorError> tailable_next_batch(int64_t id, int64_t batch_size);
  KillResult kill(const std::vector<int64_t>& ids);
  // Ends every cursor: a getMore waiting on one for new entries finds it
  // gone at its next look, so a stopping server is not held by it.
  void kill_all();
  // Removes the namespace's bounded cursors and marks its tailable ones
  // dropped, leaving those that survive drops; returns how many it touched.
  size_t kill_namespace(std::string_view ns);

  // Unknown ids are ignored by these three.
  void invalidate(int64_t id);
  // Remembers that the cursor was created by a command with a positive
  // maxTimeMS, so that forced time-limit expiry reaches its getMores.
  // Tailable cursors are never marked.
  void mark_time_limited(int64_t id);
  // Stored only when the value is a document.
  void remember_last_token(int64_t id, const morvalen_core::BsonValue& token);

  bool is_time_limited(int64_t id) const;
  bool was_dropped(int64_t id) const;
  std::optional<morvalen_core::BsonDocument> last_token(int64_t id) const;
  // Who opened the cursor; none for an unknown id. Neither sweeps nor
  // refreshes.
  std::optional<CursorOwners> owners(int64_t id) const;
  // The number of open cursors, after an idle sweep.
  size_t len();
  // Gives a bounded cursor the stream its remaining documents continue
  // from; false (the stream dropped) for an unknown id.
  bool attach_more(int64_t id, std::unique_ptr<morvalen_core::spill::DocStream> more);

 private:
  std::expected<int64_t, CursorError> insert_locked(Entry entry, double now);
  // Removes idle cursors, at most once per min(idle_timeout / 10, 60) s.
  void prune_locked(double now);
  // Expires idle cursors, then finds this one (end() when it is gone).
  Entries::iterator live_entry_locked(int64_t id, double now);

  Clock clock_;
  double idle_timeout_;
  double tailable_timeout_;
  size_t max_cursors_;
  size_t client_share_;  // max_cursors_ / 10, at least 1

  mutable std::mutex mu_;
  Entries entries_;         // guarded by mu_
  double last_prune_;       // guarded by mu_
  uint64_t checkouts_ = 0;  // guarded by mu_
};

// ---------------------------------------------------------------------------
// getMore and killCursors.

// The (user, database) pairs authenticated on the command's connection.
CursorOwners owners_of(const CommandContext& ctx);
// Whether the command's connection may read or kill a cursor opened by
// `owners`: always with access control off; otherwise when the two share a
// user, or neither has one.
bool may_use_cursor(const CommandContext& ctx, const CursorOwners& owners);

// The CursorNotFound (43) error reply for an id.
morvalen_core::BsonDocument cursor_not_found(int64_t id);
// The `_id` of the last document; none when the list is empty or the last
// document does not read or has no `_id`.
std::optional<morvalen_core::BsonValue> post_batch_resume_token(const std::vector<RawDoc>& docs);
// The oplog sequence a resume token carries (its hex `_data` spells a
// document whose Int64 `s` is the sequence); -1 when it cannot be read.
int64_t token_seq(const morvalen_core::BsonValue& token);

// The getMore and killCursors command handlers.
HandlerResult get_more(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult kill_cursors(const morvalen_core::BsonDocument& body, CommandContext& ctx);

// ---------------------------------------------------------------------------
// Sorted finds read from a stream.

// A stream whose failures can be command errors (a pipeline stage failing
// on a document it reads): they reach the client as the same pipeline held
// in memory reports them, not as internal errors.
class CommandStream : public morvalen_core::spill::DocStream {
 public:
  // The failure behind the error the last `next` returned, when it was one.
  virtual std::optional<CommandError> command_error() const = 0;
};
// What the client is told of the failure `message` of `stream`'s `next`.
CommandError stream_error(const morvalen_core::spill::DocStream* stream, std::string message);

// Whether a find command reads its sorted answer as a stream, its cursor
// pulling the rest as getMore asks: a sort without a limit, no tailable,
// min, max, returnKey, showRecordId or singleBatch, and a projection that
// shapes each document from it alone (not positional, no $meta).
bool streams_find(const morvalen_core::BsonDocument& body);
// The first documents of the stream's answer after the `skip` it reads
// past without holding them (how many it passed over goes to `skipped`):
// enough for the first batch, and one more, so that a cursor is opened
// exactly when the whole answer would open one. `more` keeps the stream
// when documents are left, and is empty otherwise.
storage::Result<std::vector<RawDoc>> read_front(
    storage::Storage& store, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& filter, const morvalen_core::BsonDocument* sort,
    storage::HintRef hint, storage::CollationRef collation,
    const morvalen_core::BsonDocument& let_vars, int64_t skip, int64_t batch_size,
    std::unique_ptr<morvalen_core::spill::DocStream>& more, uint64_t& skipped);
// Up to `want` documents from the front of `stream`; `stream` is emptied
// (its files removed) when it has no more.
std::expected<std::vector<RawDoc>, std::string> take_front(
    std::unique_ptr<morvalen_core::spill::DocStream>& stream, uint64_t want);
// Hands `more` to the cursor `id`, each document projected as the
// command's `projection` (empty: as stored); a document the projection
// fails on ends the cursor with the error the find itself would give.
void keep_reading(CursorRegistry& registry, int64_t id,
                  std::unique_ptr<morvalen_core::spill::DocStream> more,
                  const morvalen_core::BsonDocument& projection);

}  // namespace morvalen_commands::cursors
