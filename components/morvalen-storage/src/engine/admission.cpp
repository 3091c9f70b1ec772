#include "morvalen_storage/admission.h"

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
    open_txns_->fetch_add(1);
    TxnMark mark(open_txns_);
    // A thread inside a write cannot wait for a pause that waits for it.
    if (HOLDING || !paused_.load()) return mark;
    mark.end();
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !paused_.load(); });
  }
}

std::optional<Tickets::Pause> Tickets::pause(std::chrono::milliseconds txn_wait) {
  pause_mu_.lock();
  std::unique_lock lock(mu_);
  paused_.store(true);
  drained_.wait(lock, [&] { return in_use_.load() == 0; });
  const auto deadline = std::chrono::steady_clock::now() + txn_wait;
  while (open_txns_->load() != 0 || in_use_.load() != 0) {
    if (open_txns_->load() != 0 && std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      resume();
      return std::nullopt;
    }
    drained_.wait_for(lock, kTxnPoll);
  }
  return Pause(*this);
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
