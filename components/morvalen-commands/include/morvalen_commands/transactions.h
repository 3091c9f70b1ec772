// The process-wide table of logical-session state: per client session the
// one multi-document transaction it may have, the highest transaction
// number it has used, and the stored replies of its retryable writes, so
// that a retried write is answered from its first reply instead of running
// twice. The registry never talks to the store itself: it is given a commit
// hook, a rollback hook and a clock.
//
// Thread safety: one registry mutex guards the maps; each Transaction has
// its own mutex. The order is always the registry mutex first, then a
// transaction's; hooks may run under both and must not call back into the
// registry.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/storage.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::transactions {

enum class TransactionState { Open = 0, Committed = 1, Aborted = 2 };

// One multi-document transaction. Every field is guarded by `mu`.
struct Transaction {
  std::mutex mu;
  std::string session;
  int64_t txn_number = 0;
  // The store's transaction; empty until the first statement reaches it.
  storage::UserTransactionHandle handle;
  double last_used = 0.0;
  TransactionState state = TransactionState::Open;
};
using SharedTransaction = std::shared_ptr<Transaction>;

// Finishes the transaction's storage work with a commit; its error reaches
// commitTransaction so that a commit the store refused never answers ok.
using CommitHook = std::function<std::expected<void, CommandError>(Transaction&)>;
// Discards the transaction's storage work.
using RollbackHook = std::function<void(Transaction&)>;
// Seconds; only differences matter.
using Clock = std::function<double()>;

using Fingerprint = std::array<uint8_t, 20>;

// A retryable write's stored reply.
struct RetryRecord {
  morvalen_core::BsonDocument reply;
  double recorded_at = 0.0;
  Fingerprint fingerprint{};
};

// The registry's state for one retryable write (one session and number):
// its record once stored, and whether an attempt holds its claim.
struct RetrySlot;

// Error replies: {ok: 0.0, errmsg, code, codeName[, errorLabels]}.
morvalen_core::BsonDocument no_such_transaction_reply(int64_t txn_number, bool transient_label);
morvalen_core::BsonDocument transaction_committed(int64_t txn_number);
// TooManyLogicalSessions (261): the cap of sessions with transactions is
// reached.
morvalen_core::BsonDocument too_many_sessions();
morvalen_core::BsonDocument cannot_restart(int64_t txn_number);
// The reply of a transaction error: a write conflict (112) or a transaction
// too large for the cache (313) carries the TransientTransactionError label
// so that drivers retry the whole transaction.
morvalen_core::BsonDocument transaction_error_reply(const CommandError& error);

class TransactionRegistry;

// Holds the right to run the first attempt of one retryable write; a
// second attempt of the same (session, number) waits in claim_retryable
// until this is released (destroyed). Move-only; must not outlive the
// registry.
class RetryClaim {
 public:
  RetryClaim(RetryClaim&& other) noexcept;
  RetryClaim& operator=(RetryClaim&&) = delete;
  RetryClaim(const RetryClaim&) = delete;
  RetryClaim& operator=(const RetryClaim&) = delete;
  ~RetryClaim();

 private:
  friend class TransactionRegistry;
  RetryClaim(TransactionRegistry* registry, RetrySlot* slot) : registry_(registry), slot_(slot) {}

  TransactionRegistry* registry_;
  // Stays in the registry while claimed.
  RetrySlot* slot_;
};

// A retryable write's identity: the owned session key and the number.
// Both forms carry their hash, computed once (retry_key_view), so that a
// lookup followed by an insert hashes the key once.
struct RetryKeyView {
  std::string_view session;
  int64_t txn_number = 0;
  size_t hash = 0;
};
RetryKeyView retry_key_view(std::string_view session, int64_t txn_number);
struct RetryKey {
  std::string session;
  int64_t txn_number = 0;
  size_t hash = 0;
};
struct RetrySlot {
  // The table's own key of this slot.
  const RetryKey* key = nullptr;
  std::optional<RetryRecord> record;
  bool claimed = false;
  // Whether the record sits in the superseded queue (its session has
  // recorded a higher number since) rather than the latest one.
  bool superseded = false;
  // The expiry queue of the record, in the order records were stored.
  RetrySlot* older = nullptr;
  RetrySlot* newer = nullptr;
};

// The retry slots by key. Its entries are (hash, slot) pairs in one flat
// array, probed linearly from a power-of-two home; the slots are allocated
// one by one and never move, since claims and the expiry queues point at
// them. A lookup reads a slot only when its stored hash matches, and an
// erase by slot reads none: a write's lookups touch a cache line or two of
// the array, where a node map walked scattered nodes at each step.
class RetrySlotTable {
 public:
  RetrySlotTable() = default;
  RetrySlotTable(const RetrySlotTable&) = delete;
  RetrySlotTable& operator=(const RetrySlotTable&) = delete;
  ~RetrySlotTable();

  // The slot of `key`, or null.
  RetrySlot* find(const RetryKeyView& key) const;
  // A new, empty slot for `key`, which the table must not hold yet.
  RetrySlot& insert(const RetryKeyView& key);
  // Erases and frees `slot`, which must be one of the table's.
  void erase(RetrySlot& slot);
  size_t size() const { return size_; }

 private:
  struct Node;
  struct Entry {
    size_t hash = 0;
    Node* node = nullptr;  // null: an empty entry
  };
  size_t home(size_t hash) const;
  // The first empty entry from the home of `hash` on.
  size_t free_entry(size_t hash) const;
  void grow();

  std::vector<Entry> entries_;  // a power of two long, at most half full
  size_t size_ = 0;
};

// An expiry queue of retry records: the slots with a record, oldest first.
struct RetryQueue {
  RetrySlot* oldest = nullptr;
  RetrySlot* newest = nullptr;
  void push_back(RetrySlot& slot);
  void unlink(RetrySlot& slot);
};

class TransactionRegistry {
 public:
  static constexpr double kServerLifetimeSecs = 60.0;
  // Retryable replies and idle sessions are kept this long.
  static constexpr double kRetentionSecs = 1800.0;
  // Beyond this many records, the oldest of those whose session has
  // recorded a higher number since are dropped first; a session's latest
  // record goes only beyond kMaxLatestRecords, since its client may still
  // retry it.
  static constexpr size_t kMaxRetryRecords = 10000;
  static constexpr size_t kMaxLatestRecords = 100000;
  // Sessions without a transaction remembered at once; beyond it the
  // least recently used are forgotten. As many sessions again may hold a
  // transaction (open or finished): those are forgotten only when idle past
  // the retention, and a new session's first transaction beyond them is
  // refused.
  static constexpr size_t kDefaultMaxSessions = 100000;

  TransactionRegistry(CommitHook commit_hook, RollbackHook rollback_hook, Clock clock,
                      double lifetime_secs);
  TransactionRegistry(const TransactionRegistry&) = delete;
  TransactionRegistry& operator=(const TransactionRegistry&) = delete;

  // The server's registry: hooks that commit or roll back the transaction's
  // handle through `store`, the wall clock, and a 60-second lifetime.
  static std::shared_ptr<TransactionRegistry> over_storage(std::shared_ptr<storage::Storage> store);

  // The transaction to run a statement in: with `start`, a new one (or a
  // refusal); without, the session's open one with that number.
  std::expected<SharedTransaction, morvalen_core::BsonDocument> for_statement(
      std::string_view session, int64_t txn_number, bool start);
  // Commits through the hook; a repeated commit succeeds again. A failed
  // hook leaves the transaction aborted and answers its error.
  std::expected<void, morvalen_core::BsonDocument> commit(std::string_view session,
                                                          int64_t txn_number);
  std::expected<void, morvalen_core::BsonDocument> abort(std::string_view session,
                                                         int64_t txn_number);
  // These abort but keep the session's entry.
  void abort_for_session(std::string_view session);
  void abort_all();
  // Aborts the transactions of every session whose key begins with
  // `prefix` (one owner's sessions).
  void abort_with_prefix(std::string_view prefix);
  // Aborts the open transactions idle beyond their lifetime, as every
  // transaction request does first; for a periodic caller, so that an
  // abandoned transaction does not hold its writes until the next request.
  void expire_idle();
  // Rolls an open transaction back; the caller must not hold its mutex.
  void abort_locked(const SharedTransaction& txn);
  // The same for a caller that already holds `txn.mu`.
  void rollback_held(Transaction& txn);

  // A retryable write with this number supersedes an older transaction of
  // the session and raises its highest number.
  void on_retryable_write(std::string_view session, int64_t txn_number);
  // Waits while another attempt of the same write holds its claim. Call it
  // before retryable_reply, holding no transaction's mutex.
  RetryClaim claim_retryable(std::string_view session, int64_t txn_number);
  // claim_retryable and then retryable_reply for the write it claims, in
  // one hold of the registry lock: `stored` becomes the stored reply when
  // the fingerprint matches, and stays empty otherwise.
  RetryClaim claim_retryable(std::string_view session, int64_t txn_number,
                             const Fingerprint& fingerprint,
                             std::optional<morvalen_core::BsonDocument>& stored);
  // A copy of the stored reply when the fingerprint matches.
  std::optional<morvalen_core::BsonDocument> retryable_reply(std::string_view session,
                                                             int64_t txn_number,
                                                             const Fingerprint& fingerprint);
  // The same for the write that `claim` holds, found without a lookup.
  std::optional<morvalen_core::BsonDocument> retryable_reply(const RetryClaim& claim,
                                                             const Fingerprint& fingerprint);
  // Stores a reply whose ok is 1, without its writeConcernError and
  // errorLabels. A reply with write errors is stored too: its earlier
  // statements did apply, and a retry must not apply them again.
  void record_retryable(std::string_view session, int64_t txn_number,
                        const Fingerprint& fingerprint, const morvalen_core::BsonDocument& reply);
  // The same for the write that `claim` holds.
  void record_retryable(const RetryClaim& claim, const Fingerprint& fingerprint,
                        const morvalen_core::BsonDocument& reply);

  // Changes the session cap (tests).
  void set_session_limit(size_t limit);

  // Introspection for tests and status reports.
  size_t session_count() const;
  size_t retry_record_count() const;

 private:
  friend class RetryClaim;

  // What the registry knows of one client session. A session without a
  // transaction has a null `txn`; one that never used a number has 0.
  struct SessionState {
    double last_seen = 0.0;
    int64_t highest_txn = 0;
    SharedTransaction txn;
  };
  struct SessionKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  using SessionMap = std::unordered_map<std::string, SessionState, SessionKeyHash, std::equal_to<>>;

  // Under mu_: aborts open transactions idle beyond the lifetime, and
  // forgets sessions idle beyond the retention that hold no open one.
  void prune_locked(double now);
  // Under mu_: drops the records older than the retention, then the oldest
  // superseded ones beyond kMaxRetryRecords, then the oldest latest ones
  // beyond kMaxLatestRecords. Each step takes the front of an expiry queue,
  // so the cost is proportional to what expires, never to what is stored.
  void prune_retryable(double now);
  // Under mu_: the session's state, created when new, with its last use
  // set to `now`.
  SessionState& touch_locked(std::string_view session, double now);
  // Under mu_: forgets least recently used sessions without a transaction
  // beyond the cap, never `keep` (the session being used).
  void evict_sessions_locked(std::string_view keep);
  // Under `registry` (mu_): locks `txn.mu` into `txn_lock` when it is free.
  // Otherwise releases the registry lock, waits until the transaction's
  // mutex comes free and answers false: the caller starts over.
  static bool lock_or_wait(std::unique_lock<std::mutex>& registry, Transaction& txn,
                           std::unique_lock<std::mutex>& txn_lock);
  // The session's transaction (null when none), after pruning and touching
  // the session under the registry lock.
  SharedTransaction session_transaction(std::string_view session, double now);
  // Under mu_: the slot of a write, created when new.
  RetrySlot& slot_locked(std::string_view session, int64_t txn_number);
  // Under mu_: the stored reply of a slot when the fingerprint matches.
  std::optional<morvalen_core::BsonDocument> reply_locked(const RetrySlot& slot,
                                                          const Fingerprint& fingerprint) const;
  // Under mu_: stores `reply` as the slot's record, at the back of the
  // expiry queue, then prunes.
  void store_locked(RetrySlot& slot, const Fingerprint& fingerprint,
                    morvalen_core::BsonDocument reply, double now);
  // Under mu_: takes a slot's record out of the queue and drops it.
  void unlink_record_locked(RetrySlot& slot);
  // The same, then erases the slot when no attempt holds its claim.
  void drop_record_locked(RetrySlot& slot);
  // Under mu_: erases a slot left with neither record nor claim.
  void erase_if_unused_locked(RetrySlot& slot);
  void release_claim(RetrySlot& slot);

  CommitHook commit_hook_;
  RollbackHook rollback_hook_;
  Clock clock_;
  double lifetime_secs_;

  mutable std::mutex mu_;
  std::condition_variable claims_cv_;
  // All guarded by mu_.
  SessionMap sessions_;
  RetrySlotTable retry_slots_;
  // The expiry queues: each session's latest record, and the records that
  // a higher number of their session superseded. A record goes to the back
  // when stored or superseded, so a queue is ordered by time as long as
  // the clock does not step back and sessions record in step; a record
  // queued behind newer ones waits for them and so lives longer, never
  // shorter.
  RetryQueue latest_records_;
  RetryQueue superseded_records_;
  // Each session's latest record, by session key.
  std::unordered_map<std::string, RetrySlot*, SessionKeyHash, std::equal_to<>> latest_by_session_;
  size_t record_count_ = 0;
  size_t max_sessions_ = kDefaultMaxSessions;
  // The sessions of sessions_ whose txn is not null.
  size_t txn_sessions_ = 0;
};

}  // namespace morvalen_commands::transactions
