#include "morvalen_storage/sessions.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "morvalen_core/cpus.h"
#include "morvalen_storage/found_ids.h"

namespace morvalen_storage {

thread_local morvalen_wt::Session* ACTIVE_TXN_SESSION = nullptr;
thread_local uint64_t ACTIVE_TXN_CATALOG_GENERATION = 0;

std::expected<OpSession, StorageError> op_session(morvalen_wt::Connection& conn) {
  if (ACTIVE_TXN_SESSION != nullptr) return OpSession::borrowed(*ACTIVE_TXN_SESSION);
  auto session = conn.open_session();
  if (!session) return std::unexpected(StorageError::from_wt(std::move(session.error())));
  return OpSession::owned(std::move(*session));
}

std::expected<OpSession, StorageError> op_session(morvalen_wt::Connection& conn,
                                                  SessionPool& pool) {
  if (ACTIVE_TXN_SESSION != nullptr) return OpSession::borrowed(*ACTIVE_TXN_SESSION);
  auto session = pool.take(conn);
  if (!session) return std::unexpected(std::move(session.error()));
  return OpSession::pooled(std::move(*session), pool);
}

std::expected<OpSession, StorageError> own_session(morvalen_wt::Connection& conn,
                                                   SessionPool& pool) {
  auto session = pool.take(conn);
  if (!session) return std::unexpected(std::move(session.error()));
  return OpSession::pooled(std::move(*session), pool);
}

std::expected<std::unique_ptr<morvalen_wt::Session>, StorageError> SessionPool::take(
    morvalen_wt::Connection& conn) {
  {
    std::lock_guard lock(mu_);
    if (!sessions_.empty()) {
      std::unique_ptr<morvalen_wt::Session> session = std::move(sessions_.back());
      sessions_.pop_back();
      return session;
    }
  }
  auto session = conn.open_session();
  if (!session) return std::unexpected(StorageError::from_wt(std::move(session.error())));
  return std::make_unique<morvalen_wt::Session>(std::move(*session));
}

void SessionPool::give(std::unique_ptr<morvalen_wt::Session> session) {
  // An operation that failed halfway may leave its transaction open; the
  // next user of the session must start from a clean state, as a new
  // session would.
  if (session->in_transaction() && !session->rollback_transaction()) return;
  std::lock_guard lock(mu_);
  if (sessions_.size() < max_) sessions_.push_back(std::move(session));
  // Otherwise the session closes when `session` goes away.
}

size_t SessionPool::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

namespace {

// How long a writer watches a held collection lock before it sleeps: about
// one single-document write.
constexpr auto kCollLockWatch = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The CollMutexes the thread holds, in the order it took them. A thread
// holds a few at most, except a database drop, which holds one per
// collection.
thread_local std::vector<CollMutex*> HELD_LOCKS;
// The locks another thread holds for the work this thread does for it.
thread_local std::vector<CollMutex*> LOCKS_HELD_FOR_THREAD;

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void CollMutex::note_held() { HELD_LOCKS.push_back(this); }

void CollMutex::lock() {
  if (try_lock()) return;
  // Watching only pays where the holder runs on another thread meanwhile.
  if (morvalen_core::spin_waits_pay()) {
    const auto until = std::chrono::steady_clock::now() + kCollLockWatch;
    do {
      for (int i = 0; i < 64; ++i) cpu_relax();
      if (try_lock()) return;
    } while (std::chrono::steady_clock::now() < until);
  }
  mu_.lock();
  note_held();
}

bool CollMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  note_held();
  return true;
}

bool CollMutex::try_lock_for(std::chrono::nanoseconds timeout) {
  if (!mu_.try_lock_for(timeout)) return false;
  note_held();
  return true;
}

void CollMutex::unlock() {
  stalled_since_.store(0, std::memory_order_relaxed);
  for (auto it = HELD_LOCKS.rbegin(); it != HELD_LOCKS.rend(); ++it) {
    if (*it == this) {
      HELD_LOCKS.erase(std::next(it).base());
      break;
    }
  }
  mu_.unlock();
}

void StalledLocksMark::mark() {
  marked_ = true;
  const int64_t now = steady_now_ns();
  for (const auto* locks : {&HELD_LOCKS, &LOCKS_HELD_FOR_THREAD}) {
    for (CollMutex* mu : *locks) {
      int64_t none = 0;
      mu->stalled_since_.compare_exchange_strong(none, now, std::memory_order_relaxed);
    }
  }
}

StalledLocksMark::~StalledLocksMark() {
  if (!marked_) return;
  for (const auto* locks : {&HELD_LOCKS, &LOCKS_HELD_FOR_THREAD}) {
    for (CollMutex* mu : *locks) mu->stalled_since_.store(0, std::memory_order_relaxed);
  }
}

std::vector<CollMutex*> held_coll_locks() { return HELD_LOCKS; }

LocksHeldForThread::LocksHeldForThread(std::vector<CollMutex*> locks)
    : saved_(std::exchange(LOCKS_HELD_FOR_THREAD, std::move(locks))) {}

LocksHeldForThread::~LocksHeldForThread() { LOCKS_HELD_FOR_THREAD = std::move(saved_); }

std::expected<std::unique_lock<CollMutex>, StorageError> lock_for_statement(CollMutex& mu) {
  if (ACTIVE_TXN_SESSION == nullptr) return std::unique_lock<CollMutex>(mu);
  // How often a waiting statement looks at the holder.
  constexpr auto kPoll = std::chrono::milliseconds(10);
  constexpr int64_t kStalledNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kStalledHolderWait).count();
  constexpr int64_t kLimitNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kStatementLockWait).count();
  if (mu.try_lock()) return std::unique_lock<CollMutex>(mu, std::adopt_lock);
  const int64_t start = steady_now_ns();
  while (!mu.try_lock_for(kPoll)) {
    const int64_t now = steady_now_ns();
    const int64_t since = mu.stalled_since();
    if ((since != 0 && now - since >= kStalledNs) || now - start >= kLimitNs) {
      return std::unexpected(StorageError(StorageError::WriteConflict{}));
    }
  }
  return std::unique_lock<CollMutex>(mu, std::adopt_lock);
}

namespace {

std::atomic<uint64_t> next_coll_locks_id{1};

// The locks this thread took last, which its next writes most often want
// again: found without the shared mutex and the map. A statement mix
// cycles over a few collections, so a few are kept, the oldest replaced
// first. Entries are never removed while their set lives, and a set's id
// is never reused, so the memo never names a lock its set no longer hands
// out.
struct KeptCollLock {
  uint64_t owner = 0;
  std::shared_ptr<CollMutex> mu;
};
using RecentCollLocks = RecentByCollection<KeptCollLock>;
thread_local RecentCollLocks recent_coll_locks;


}  // namespace

CollLocks::CollLocks() : id_(next_coll_locks_id.fetch_add(1)) {}

std::shared_ptr<CollMutex> CollLocks::coll_lock(std::string_view db, std::string_view coll) {
  RecentCollLocks& recent = recent_coll_locks;
  if (const auto* kept = recent.find(db, coll, [&](const KeptCollLock& k) { return k.owner == id_; }))
    return kept->value.mu;
  std::shared_ptr<CollMutex> found;
  {
    std::lock_guard lock(mu_);
    auto key = std::pair<std::string_view, std::string_view>(db, coll);
    auto it = locks_.find(key);
    if (it == locks_.end()) {
      it =
          locks_
              .emplace(std::pair<std::string, std::string>(db, coll), std::make_shared<CollMutex>())
              .first;
    }
    found = it->second;
  }
  recent.take_oldest(db, coll).value = KeptCollLock{id_, found};
  return found;
}

}  // namespace morvalen_storage
