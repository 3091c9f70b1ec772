#include "morvalen_storage/admission.h"

namespace morvalen_storage::admission {

thread_local bool HOLDING = false;

std::optional<Ticket> Tickets::acquire() {
  if (limit_ == 0 || HOLDING) return std::nullopt;
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return in_use_ < limit_; });
  ++in_use_;
  HOLDING = true;
  return Ticket(this);
}

uint64_t Tickets::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

void Tickets::release() {
  {
    std::lock_guard lock(mu_);
    if (in_use_ > 0) --in_use_;
  }
  HOLDING = false;
  freed_.notify_one();
}

Ticket::~Ticket() {
  if (owner_ != nullptr) owner_->release();
}

}  // namespace morvalen_storage::admission
