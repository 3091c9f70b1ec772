// Stopping a running operation from outside: a time limit and a kill flag
// that the long loops of the query core and the store poll.
//
// An `OpControl` belongs to one running operation. The thread that runs the
// operation binds it with `Bind`; code on that thread (and on the helper
// threads a loop hands parts to, which bind the same control) asks
// `poll()` every document or so. Polling is cheap: it reads the clock only
// when there is a deadline, and then once every `kClockStride` calls, so a
// loop may poll per document; a hot loop polls through its own `LoopPoll`,
// which finds the bound control once instead of at every poll. Once a
// poll reports an interruption every later poll reports it too, so a
// caller that swallows one error still meets it at its next poll.
//
// Thread safety: `kill` and `interrupted` may be called from any thread;
// polls come from the bound threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "morvalen_core/fallback.h"

namespace morvalen_core::interrupt {

enum class Reason : uint8_t { kNone, kTimeLimit, kKilled };

// The codes and texts an interrupted operation answers with.
inline constexpr int32_t kTimeLimitCode = 50;
inline constexpr std::string_view kTimeLimitName = "MaxTimeMSExpired";
inline constexpr std::string_view kTimeLimitMessage = "operation exceeded time limit";
inline constexpr int32_t kKilledCode = 11601;
inline constexpr std::string_view kKilledName = "Interrupted";
inline constexpr std::string_view kKilledMessage = "operation was interrupted";

// Polls between two readings of the clock.
inline constexpr uint32_t kClockStride = 16;

class OpControl {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline: only a kill stops the operation.
  OpControl() = default;
  explicit OpControl(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  // No deadline, and killed also once `kill_flag` (owned by the caller,
  // outliving the control) is set: a caller with a stop flag of its own
  // needs no second way to reach the operation.
  explicit OpControl(const std::atomic<bool>* kill_flag) : kill_flag_(kill_flag) {}
  OpControl(const OpControl&) = delete;
  OpControl& operator=(const OpControl&) = delete;

  // Asks the operation to stop at its next poll.
  void kill() { killed_.store(true, std::memory_order_relaxed); }

  // Whether a poll has stopped the operation, and why; kNone until then.
  Reason reason() const { return reason_.load(std::memory_order_relaxed); }

  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Checks the kill flags, and the deadline against `now`.
  Reason check(Clock::time_point now);

  // Whether a stop is already seen or a kill flag is up: what check() looks
  // at first, read inline so that a poll with nothing to report makes no
  // call.
  bool flagged() const {
    return reason_.load(std::memory_order_relaxed) != Reason::kNone ||
           killed_.load(std::memory_order_relaxed) ||
           (kill_flag_ != nullptr && kill_flag_->load(std::memory_order_relaxed));
  }

 private:
  std::optional<Clock::time_point> deadline_;
  const std::atomic<bool>* kill_flag_ = nullptr;
  std::atomic<bool> killed_{false};
  std::atomic<Reason> reason_{Reason::kNone};
};

// Binds a control to the calling thread for the scope's life, restoring
// whatever was bound before. A null control unbinds.
class Bind {
 public:
  explicit Bind(OpControl* control);
  ~Bind();
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;

 private:
  OpControl* previous_;
  uint32_t previous_countdown_;
};

// The control bound to the calling thread, or null.
OpControl* current();

// The reason the bound operation must stop, or kNone (always kNone when
// nothing is bound). Reads the clock only every kClockStride calls; the
// kill flag is read on every call.
Reason poll();

// poll() for one loop on the bound thread: the control bound when the loop
// starts is looked up once, so a poll with nothing to report is a few
// relaxed loads. A kill is seen at the first poll after it, as with
// poll(); with a deadline the clock is read at the first poll and then once
// every kClockStride polls, so a loop of few rows still meets its deadline.
// The loop must not outlive the Bind it starts under.
class LoopPoll {
 public:
  LoopPoll() : control_(current()) {}

  Reason poll() {
    if (control_ == nullptr) return Reason::kNone;
    if (control_->flagged()) [[unlikely]] {
      return control_->check(OpControl::Clock::time_point::min());
    }
    if (!control_->deadline()) return Reason::kNone;
    if (clock_countdown_ > 0) {
      --clock_countdown_;
      return Reason::kNone;
    }
    clock_countdown_ = kClockStride - 1;
    return control_->check(OpControl::Clock::now());
  }

 private:
  OpControl* control_;
  uint32_t clock_countdown_ = 0;
};

// poll() as the core's error: the server error of the reason, or nothing.
fallback::Result<void> poll_error();

// The server error for a reason other than kNone.
fallback::Fallback error_of(Reason reason);

}  // namespace morvalen_core::interrupt
