#include "morvalen_commands/cursors.h"

namespace morvalen_commands::cursors {

void CursorRegistry::mark_time_limited(int64_t id) {
  std::lock_guard lock(mu_);
  time_limited_.insert(id);
}

bool CursorRegistry::is_time_limited(int64_t id) const {
  std::lock_guard lock(mu_);
  return time_limited_.contains(id);
}

}  // namespace morvalen_commands::cursors
