/*
 * Counts running writes under one mutex and lets a pause hold new ones back until the count is
 * zero; a thread that already holds a ticket gets none from a nested acquire, so it cannot wait
 * for itself.
 */
#include "morvalen_storage/admission.h"

namespace morvalen_storage::admission {

thread_local bool HOLDING = false;

// Without a limit the tickets are still counted, so a pause knows when the
// running writes have ended.
std::optional<Ticket> Tickets::acquire() {
  if (HOLDING) return std::nullopt;
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return !paused_ && (limit_ == 0 || in_use_ < limit_); });
  ++in_use_;
  HOLDING = true;
  return Ticket(this);
}

Tickets::Pause Tickets::pause() {
  pause_mu_.lock();
  std::unique_lock lock(mu_);
  paused_ = true;
  drained_.wait(lock, [&] { return in_use_ == 0; });
  return Pause(*this);
}

void Tickets::resume() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
  }
  freed_.notify_all();
  pause_mu_.unlock();
}

uint64_t Tickets::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

void Tickets::release() {
  {
    std::lock_guard lock(mu_);
    if (in_use_ > 0) --in_use_;
    if (paused_ && in_use_ == 0) drained_.notify_all();
  }
  // The flag is per thread, so a ticket has to be released on the thread that acquired it.
  HOLDING = false;
  freed_.notify_one();
}

Ticket::~Ticket() {
  if (owner_ != nullptr) owner_->release();
}

}  // namespace morvalen_storage::admission
