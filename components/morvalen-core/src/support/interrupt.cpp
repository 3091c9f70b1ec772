#include "morvalen_core/interrupt.h"

namespace morvalen_core::interrupt {
namespace {

thread_local OpControl* bound_control = nullptr;
// Polls left before the next reading of the clock.
thread_local uint32_t clock_countdown = 0;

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

Bind::Bind(OpControl* control) : previous_(bound_control), previous_countdown_(clock_countdown) {
  bound_control = control;
  clock_countdown = 0;
}

Bind::~Bind() {
  bound_control = previous_;
  clock_countdown = previous_countdown_;
}

OpControl* current() { return bound_control; }

Reason poll() {
  OpControl* control = bound_control;
  if (control == nullptr) return Reason::kNone;
  if (const Reason seen = control->reason(); seen != Reason::kNone) return seen;
  if (clock_countdown > 0) {
    --clock_countdown;
    // A kill needs no clock.
    return control->check(OpControl::Clock::time_point::min());
  }
  clock_countdown = kClockStride - 1;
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
