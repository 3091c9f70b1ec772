#include "morvalen_storage/admission.h"

#include <thread>

#include "morvalen_storage/sessions.h"

namespace morvalen_storage::admission {

thread_local bool HOLDING = false;

namespace {
// How often a pause looks again at the open transactions, which end
// without telling it.
constexpr std::chrono::milliseconds kTxnPoll{5};
}  // namespace

bool Tickets::in_open_txn() { return ACTIVE_TXN_SESSION != nullptr; }

// The writer announces itself before it looks at the pause flag and the
// pause sets the flag before it looks at the count (both sequentially
// consistent), so either the writer sees the pause or the pause sees the
// writer.
std::optional<Ticket> Tickets::acquire() {
  if (HOLDING) return std::nullopt;
  const bool passes_pause = in_open_txn();
  if (limit_ == 0) {
    for (;;) {
      in_use_.fetch_add(1);
      if (passes_pause || !paused_.load()) break;
      release();
      std::unique_lock lock(mu_);
      freed_.wait(lock, [&] { return !paused_.load(); });
    }
  } else {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return (passes_pause || !paused_.load()) && in_use_.load() < limit_; });
    in_use_.fetch_add(1);
  }
  HOLDING = true;
  return Ticket(this);
}

TxnMark Tickets::open_txn() {
  for (;;) {
    TxnMark mark(txns_, txns_->open());
    // A thread inside a write cannot wait for a pause that waits for it.
    if (HOLDING || !paused_.load()) return mark;
    mark.end();
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !paused_.load(); });
  }
}

// A transaction enters the book before it looks at the pause flag, and the
// pause sets the flag before it counts the book (the book's mutex orders
// the two), so either the transaction waits or the pause sees it.
std::optional<Tickets::Pause> Tickets::pause(std::chrono::milliseconds txn_wait) {
  pause_mu_.lock();
  const auto deadline = std::chrono::steady_clock::now() + txn_wait;
  for (;;) {
    // Writers run on while the transactions open now end: they may take as
    // long as their clients do, and holding every writer meanwhile would
    // stall the whole store for them.
    const uint64_t boundary = txns_->next();
    while (txns_->any_below(boundary)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        pause_mu_.unlock();
        return std::nullopt;
      }
      std::this_thread::sleep_for(kTxnPoll);
    }
    std::unique_lock lock(mu_);
    paused_.store(true);
    drained_.wait(lock, [&] { return in_use_.load() == 0; });
    if (txns_->count() == 0) return Pause(*this);
    // Transactions opened in the meantime: the gate opens again while they
    // end.
    paused_.store(false);
    lock.unlock();
    freed_.notify_all();
    if (std::chrono::steady_clock::now() >= deadline) {
      pause_mu_.unlock();
      return std::nullopt;
    }
  }
}

void Tickets::resume() {
  {
    std::lock_guard lock(mu_);
    paused_.store(false);
  }
  freed_.notify_all();
  pause_mu_.unlock();
}

void Tickets::release() {
  in_use_.fetch_sub(1);
  // Only a pending pause or a writer waiting for a ticket needs telling.
  if (paused_.load()) {
    std::lock_guard lock(mu_);
    drained_.notify_all();
  }
  if (limit_ != 0) {
    std::lock_guard lock(mu_);
    freed_.notify_one();
  }
}

Ticket::~Ticket() {
  if (owner_ != nullptr) {
    owner_->release();
    HOLDING = false;
  }
}

}  // namespace morvalen_storage::admission
