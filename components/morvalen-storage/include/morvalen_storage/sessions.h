// Which engine session a store operation works in, and the per-namespace
// locks that serialise writes and catalog changes on one collection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_storage/error.h"
#include "morvalen_wt/connection.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// The engine session of the user transaction this thread is running a
// command in; null outside user transactions. Set only through
// ActiveTxnSessionScope.
extern thread_local morvalen_wt::Session* ACTIVE_TXN_SESSION;
// The catalog generation (catalog_cache.h) read just before the engine
// transaction of ACTIVE_TXN_SESSION began; 0 (no generation) when unknown.
// While the generation has not moved since, the catalog cache holds
// nothing the transaction's snapshot does not see, and serves it.
extern thread_local uint64_t ACTIVE_TXN_CATALOG_GENERATION;

// Sets ACTIVE_TXN_SESSION for the life of the scope and puts back the value
// it had before: a user transaction's work sets its session, work that must
// not join the transaction sets null.
class ActiveTxnSessionScope {
 public:
  explicit ActiveTxnSessionScope(morvalen_wt::Session* session)
      : saved_(std::exchange(ACTIVE_TXN_SESSION, session)),
        saved_generation_(std::exchange(ACTIVE_TXN_CATALOG_GENERATION, 0)) {}
  ~ActiveTxnSessionScope() {
    ACTIVE_TXN_SESSION = saved_;
    ACTIVE_TXN_CATALOG_GENERATION = saved_generation_;
  }
  ActiveTxnSessionScope(const ActiveTxnSessionScope&) = delete;
  ActiveTxnSessionScope& operator=(const ActiveTxnSessionScope&) = delete;

 private:
  morvalen_wt::Session* saved_;
  uint64_t saved_generation_;
};

// Engine sessions kept open between operations, so that an operation does
// not pay for opening a session and its cursors (closing a cursor leaves it
// in its session's cache for the next open of the same table). A session
// comes back only with no transaction open and no cursor in use; beyond
// `max` it is closed. Thread-safe.
class SessionPool {
 public:
  explicit SessionPool(size_t max) : max_(max) {}
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // A pooled session, or a new one opened on `conn`. Sessions are handed
  // about by pointer: a session travels from the pool to its operation
  // and back on every store call, and moving one by value costs a
  // shared-pointer and an owner hand-over at each step.
  std::expected<std::unique_ptr<morvalen_wt::Session>, StorageError> take(
      morvalen_wt::Connection& conn);
  // Takes `session` back. A transaction left open by a failed operation is
  // rolled back first; a session whose rollback fails is closed instead.
  void give(std::unique_ptr<morvalen_wt::Session> session);
  size_t size() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<morvalen_wt::Session>> sessions_;
};

// The session an operation works in: the thread's user-transaction session
// (borrowed; the operation then starts and ends no engine transaction of
// its own), a pooled session that goes back to its pool when this goes
// away, or a fresh session that closes when this goes away. Cursors opened
// on it must be released first.
class OpSession {
 public:
  static OpSession borrowed(morvalen_wt::Session& session) {
    return OpSession(&session, {}, nullptr, nullptr);
  }
  static OpSession owned(morvalen_wt::Session session) {
    return OpSession(nullptr, std::move(session), nullptr, nullptr);
  }
  static OpSession pooled(std::unique_ptr<morvalen_wt::Session> session, SessionPool& pool) {
    morvalen_wt::Session* raw = session.get();
    return OpSession(raw, {}, std::move(session), &pool);
  }
  OpSession(OpSession&& other) noexcept
      : borrowed_(other.borrowed_),
        owned_(std::move(other.owned_)),
        pooled_(std::move(other.pooled_)),
        pool_(std::exchange(other.pool_, nullptr)) {
    other.owned_.reset();
  }
  OpSession& operator=(OpSession&&) = delete;
  OpSession(const OpSession&) = delete;
  OpSession& operator=(const OpSession&) = delete;
  ~OpSession() {
    if (pool_ != nullptr && pooled_) pool_->give(std::move(pooled_));
  }

  // True for the thread's user-transaction session, which this does not own.
  bool is_borrowed() const { return borrowed_ != nullptr && !pooled_; }
  morvalen_wt::Session& get() { return borrowed_ != nullptr ? *borrowed_ : *owned_; }
  morvalen_wt::Session* operator->() { return &get(); }
  morvalen_wt::Session& operator*() { return get(); }

 private:
  OpSession(morvalen_wt::Session* borrowed, std::optional<morvalen_wt::Session> owned,
            std::unique_ptr<morvalen_wt::Session> pooled, SessionPool* pool)
      : borrowed_(borrowed), owned_(std::move(owned)), pooled_(std::move(pooled)), pool_(pool) {}

  // The session get() answers, when it is not `owned_`: the user
  // transaction's, or the pooled one below.
  morvalen_wt::Session* borrowed_;
  std::optional<morvalen_wt::Session> owned_;
  std::unique_ptr<morvalen_wt::Session> pooled_;
  SessionPool* pool_;
};

// The operation session on `conn` for the calling thread: a fresh one
// outside a user transaction.
std::expected<OpSession, StorageError> op_session(morvalen_wt::Connection& conn);
// The same, reusing a session of `pool` outside a user transaction.
std::expected<OpSession, StorageError> op_session(morvalen_wt::Connection& conn, SessionPool& pool);
// A session of `pool` that never joins the thread's user transaction:
// each cursor operation on it commits by itself.
std::expected<OpSession, StorageError> own_session(morvalen_wt::Connection& conn,
                                                   SessionPool& pool);

// A collection's write lock, and the store's DDL lock. Writers of one
// collection hand it on every few tens of microseconds, and waking a
// sleeping thread costs about as much again on a virtual machine, so a
// writer that finds it held first watches it for a short while and only
// then sleeps (not where the process can run fewer than four threads at
// once: it would take the holder's turn).
//
// A holder that retries write conflicts while it holds the lock marks it
// stalled (StalledLocksMark), so that a user transaction's statement
// waiting for it can tell a holder that is merely busy from one that may be
// waiting on that very transaction's uncommitted writes (lock_for_statement).
class CollMutex {
 public:
  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::nanoseconds timeout);
  void unlock();

  // Steady-clock nanoseconds since the holder began retrying conflicts;
  // 0 when it is not.
  int64_t stalled_since() const { return stalled_since_.load(std::memory_order_relaxed); }

 private:
  friend class StalledLocksMark;
  void note_held();

  std::timed_mutex mu_;
  std::atomic<int64_t> stalled_since_{0};
};

// Marks every CollMutex the calling thread holds, or holds for it (see
// LocksHeldForThread), as stalled from mark() on, keeping an earlier mark's
// time; the marks go when the scope ends or the lock is released.
class StalledLocksMark {
 public:
  StalledLocksMark() = default;
  StalledLocksMark(const StalledLocksMark&) = delete;
  StalledLocksMark& operator=(const StalledLocksMark&) = delete;
  ~StalledLocksMark();
  void mark();

 private:
  bool marked_ = false;
};

// The CollMutexes the calling thread holds.
std::vector<CollMutex*> held_coll_locks();

// For a helper thread doing part of the work of a thread that holds
// `locks` (which must stay held meanwhile): while the scope lasts, the
// helper's conflict retries mark them stalled as the holder's would.
class LocksHeldForThread {
 public:
  explicit LocksHeldForThread(std::vector<CollMutex*> locks);
  LocksHeldForThread(const LocksHeldForThread&) = delete;
  LocksHeldForThread& operator=(const LocksHeldForThread&) = delete;
  ~LocksHeldForThread();

 private:
  std::vector<CollMutex*> saved_;
};

// A user transaction's statement gives up on a lock whose holder has been
// retrying write conflicts this long: the conflict may be with the waiting
// transaction itself, which can neither commit nor be aborted while its
// statement waits.
inline constexpr std::chrono::milliseconds kStalledHolderWait{200};
// And on any lock after this long, whatever the holder does: a holder may
// also wait on the transaction where no mark shows it (the engine retries
// a conflicting write that commits by itself without returning).
inline constexpr std::chrono::seconds kStatementLockWait{5};

// Locks `mu` for a statement. Outside a user transaction it waits as long
// as it takes. Inside one it fails with WriteConflict once the holder has
// been stalled on conflicts for kStalledHolderWait, or after
// kStatementLockWait in any case, so that the transaction is rolled back
// and its client retries it, instead of the two waiting on each other for
// good.
std::expected<std::unique_lock<CollMutex>, StorageError> lock_for_statement(CollMutex& mu);

// A collection's lock held for one write: the mutex is kept alive with it.
struct CollHold {
  std::shared_ptr<CollMutex> mu;
  std::unique_lock<CollMutex> held;
};

// The shared lock of each (database, collection). Entries are made on first
// use and kept while the store is open, also after the collection is
// dropped, so a name always maps to one lock. Thread-safe.
class CollLocks {
 public:
  CollLocks();
  CollLocks(const CollLocks&) = delete;
  CollLocks& operator=(const CollLocks&) = delete;

  // The caller locks the returned mutex for its whole write or catalog
  // change, after the store-wide catalog mutex when it takes both.
  std::shared_ptr<CollMutex> coll_lock(std::string_view db, std::string_view coll);

 private:
  // Names this set of locks apart from every other the process makes,
  // one at the same address after this one is gone included: a thread's
  // memo of its last few locks is keyed by it.
  const uint64_t id_;
  struct Less {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.first, a.second) <
             std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
  };

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<CollMutex>, Less> locks_;
};

}  // namespace morvalen_storage
