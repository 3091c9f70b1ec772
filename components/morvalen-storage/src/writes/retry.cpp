/*
 * Paces retries after write conflicts: each one sleeps for a delay that doubles up to a cap, with
 * an occasional warning on stderr.
 */
#include "morvalen_storage/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace morvalen_storage {

ConflictBackoff::Pause ConflictBackoff::on_conflict(Clock::time_point now) {
  Pause pause{std::nullopt, delay_};
  if (!first_conflict_) {
    first_conflict_ = now;
    // Counts as a warning, so the first real one waits a full kWarnEvery.
    last_warning_ = now;
  } else if (now - last_warning_ >= kWarnEvery) {
    const double secs = std::chrono::duration<double>(now - *first_conflict_).count();
    pause.warning = fmt::format("{} retrying on write conflicts for {:.1f}s", label_, secs);
    last_warning_ = now;
  }
  // `pause` already holds the old delay: a start of d sleeps d, 2d, 4d, up to kMaxDelay.
  delay_ = std::min(delay_ * 2, kMaxDelay);
  return pause;
}

void ConflictBackoff::pause() {
  stalled_.mark();
  Pause p = on_conflict(Clock::now());
  if (p.warning) std::fprintf(stderr, "morvalen-storage: %s\n", p.warning->c_str());
  // Resumed for the remaining time when a signal cuts the sleep short.
  std::this_thread::sleep_for(p.sleep);
}

}  // namespace morvalen_storage
