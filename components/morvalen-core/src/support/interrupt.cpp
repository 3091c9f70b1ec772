#include "morvalen_core/interrupt.h"

namespace morvalen_core::interrupt {
namespace {

// One thread-local block, so that a poll looks up thread-local storage once.
struct Bound {
  OpControl* control = nullptr;
  // Polls left before the next reading of the clock.
  uint32_t clock_countdown = 0;
};
thread_local Bound bound;

}  // namespace

Reason OpControl::check(Clock::time_point now) {
  Reason seen = reason_.load(std::memory_order_relaxed);
  if (seen != Reason::kNone) return seen;
  if (killed_.load(std::memory_order_relaxed) ||
      (kill_flag_ != nullptr && kill_flag_->load(std::memory_order_relaxed))) {
    seen = Reason::kKilled;
  } else if (deadline_ && now >= *deadline_) {
    seen = Reason::kTimeLimit;
  } else {
    return Reason::kNone;
  }
  // The first reason seen stays, whichever thread saw it.
  Reason expected = Reason::kNone;
  reason_.compare_exchange_strong(expected, seen, std::memory_order_relaxed);
  return reason_.load(std::memory_order_relaxed);
}

Bind::Bind(OpControl* control)
    : previous_(bound.control), previous_countdown_(bound.clock_countdown) {
  bound.control = control;
  bound.clock_countdown = 0;
}

Bind::~Bind() {
  bound.control = previous_;
  bound.clock_countdown = previous_countdown_;
}

OpControl* current() { return bound.control; }

Reason poll() {
  Bound& here = bound;
  OpControl* control = here.control;
  if (control == nullptr) return Reason::kNone;
  // A kill needs no clock, and without a deadline nothing else does.
  if (control->flagged()) return control->check(OpControl::Clock::time_point::min());
  if (!control->deadline()) return Reason::kNone;
  if (here.clock_countdown > 0) {
    --here.clock_countdown;
    return Reason::kNone;
  }
  here.clock_countdown = kClockStride - 1;
  return control->check(OpControl::Clock::now());
}

fallback::Fallback error_of(Reason reason) {
  if (reason == Reason::kKilled) return fallback::Fallback::mongo(kKilledCode, kKilledMessage);
  return fallback::Fallback::mongo(kTimeLimitCode, kTimeLimitMessage);
}

fallback::Result<void> poll_error() {
  const Reason reason = poll();
  if (reason == Reason::kNone) return {};
  return std::unexpected(error_of(reason));
}

}  // namespace morvalen_core::interrupt
