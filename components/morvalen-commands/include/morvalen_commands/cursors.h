// The process-wide cursor registry.
//
// Thread safety: every member takes the registry's mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace morvalen_commands::cursors {

class CursorRegistry {
 public:
  CursorRegistry() = default;
  CursorRegistry(const CursorRegistry&) = delete;
  CursorRegistry& operator=(const CursorRegistry&) = delete;

  // Remembers that the cursor was created by a command with a positive
  // maxTimeMS, so that forced time-limit expiry reaches its getMores.
  void mark_time_limited(int64_t id);
  bool is_time_limited(int64_t id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<int64_t> time_limited_;
};

}  // namespace morvalen_commands::cursors
