// The write-conflict retry: the store's one answer to an engine
// transaction that collided with a concurrent writer. Included by
// storage.h.
//
// A retried step runs again from a rolled-back transaction on a new
// session, so a failed attempt leaves nothing behind: its asynchronous
// oplog entries are dropped and its synchronous sequence numbers become a
// gap that readers skip. Only WriteConflict is retried; every other
// result, and any result inside a user transaction (whose client must roll
// the whole transaction back), ends the call at once.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "morvalen_storage/storage.h"

namespace morvalen_storage {

// The back-off and warning state of one retry call; nothing is shared
// between calls, so concurrent calls warn independently.
class ConflictBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kFirstDelay = std::chrono::milliseconds(5);
  static constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::milliseconds(20);
  static constexpr std::chrono::seconds kWarnEvery = std::chrono::seconds(5);

  explicit ConflictBackoff(std::string_view label, Clock::time_point start = Clock::now())
      : label_(label), last_warning_(start) {}

  // What to do after a conflict seen at `now`: the warning line to print
  // (without the "morvalen-storage: " prefix; none unless 5 s passed since
  // the first conflict or the last warning), and how long to sleep. Each
  // call doubles the next sleep, up to 20 ms.
  struct Pause {
    std::optional<std::string> warning;
    std::chrono::nanoseconds sleep;
  };
  Pause on_conflict(Clock::time_point now);

  // on_conflict at the current time, then prints the warning and sleeps.
  // The collection locks the thread holds count as stalled from the first
  // pause until the retry ends.
  void pause();

 private:
  StalledLocksMark stalled_;
  std::string label_;
  std::chrono::nanoseconds delay_ = kFirstDelay;
  std::optional<Clock::time_point> first_conflict_;
  Clock::time_point last_warning_;
};

// Runs `attempt()` until its result is anything but a write conflict, or
// a conflict inside the thread's user transaction.
template <typename Attempt>
auto retry_conflicts(std::string_view label, Attempt&& attempt) -> std::invoke_result_t<Attempt&> {
  ConflictBackoff backoff(label);
  while (true) {
    auto result = attempt();
    if (result || !result.error().template is<StorageError::WriteConflict>()) return result;
    if (ACTIVE_TXN_SESSION != nullptr) return result;
    backoff.pause();
  }
}

// Runs `pass` on the thread's operation session; outside a user
// transaction, again (up to kDdlReadRetries times) while a drop or rename
// overlapped it: one keeps the store's DDL epoch odd while it runs and
// moves it on after, so a read that saw it move may have seen half of it.
inline constexpr int kDdlReadRetries = 5;
template <typename Pass>
auto with_ddl_retry(Storage& store, Pass&& pass)
    -> decltype(pass(std::declval<morvalen_wt::Session&>())) {
  auto one = [&]() -> decltype(pass(std::declval<morvalen_wt::Session&>())) {
    auto op = store.op_session();
    if (!op) return std::unexpected(std::move(op.error()));
    return pass(op->get());
  };
  if (ACTIVE_TXN_SESSION != nullptr) return one();
  std::atomic<uint64_t>& epoch = store.ddl_epoch();
  uint64_t e0 = epoch.load();
  auto result = one();
  for (int retries = 0;; ++retries) {
    if (!result) return result;
    const uint64_t e1 = epoch.load();
    if ((e1 == e0 && e0 % 2 == 0) || retries >= kDdlReadRetries) return result;
    if (e1 % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    e0 = epoch.load();
    result = one();
  }
}

template <typename Step>
auto Storage::retry_write_conflicts(std::string_view label, Step&& step)
    -> std::invoke_result_t<Step&, morvalen_wt::Session&> {
  using Result = std::invoke_result_t<Step&, morvalen_wt::Session&>;
  return retry_conflicts(label, [&]() -> Result {
    auto op = op_session();
    if (!op) return std::unexpected(std::move(op.error()));
    return with_statement_txn(*op, step);
  });
}

template <typename Step>
auto Storage::retry_locked_write_conflicts(std::string_view label, std::string_view db,
                                           std::string_view coll, Step&& step)
    -> std::invoke_result_t<Step&, morvalen_wt::Session&> {
  using Result = std::invoke_result_t<Step&, morvalen_wt::Session&>;
  return retry_conflicts(label, [&]() -> Result {
    auto held = lock_coll(db, coll);
    if (!held) return std::unexpected(std::move(held.error()));
    auto op = op_session();
    if (!op) return std::unexpected(std::move(op.error()));
    return with_statement_txn(*op, step);
  });
}

template <typename Step>
auto Storage::retry_write_conflicts_in_own_session(std::string_view label, std::mutex& lock,
                                                   Step&& step)
    -> std::invoke_result_t<Step&, morvalen_wt::Session&> {
  using Result = std::invoke_result_t<Step&, morvalen_wt::Session&>;
  return retry_conflicts(label, [&]() -> Result {
    // Held for the attempt only, so others get in while it sleeps.
    std::lock_guard held(lock);
    auto session = conn_->open_session();
    if (!session) return std::unexpected(StorageError::from_wt(std::move(session.error())));
    OpSession op = OpSession::owned(std::move(*session));
    return with_statement_txn(op, step);
  });
}

}  // namespace morvalen_storage
