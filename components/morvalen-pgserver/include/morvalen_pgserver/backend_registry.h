// The part of a session other connections may see (BackendEntry) and the
// process-wide registry that finds it by process id.
//
// Cancel requests, the SQL cancel and terminate functions, NOTIFY delivery
// and pg_stat_activity reach other sessions only through here.
//
// Thread safety: every mutable field has its own lock or is atomic; the
// registry lock is held only to find, insert or remove an entry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvalen_pgserver {

// One notification waiting to be sent to a backend's client.
struct Notification {
  int32_t pid = 0;  // the sending backend
  std::string channel;
  std::string payload;
};

// What pg_stat_activity shows of a backend. Times are wall-clock
// milliseconds since the Unix epoch.
struct Activity {
  std::optional<int64_t> query_start;
  std::optional<int64_t> state_change;
  std::string datname;
  std::string usename;
  std::string application_name;
  std::string query;
  std::string_view state = "idle";  // one of the four static state texts
  int64_t backend_start = 0;
};

// A wake-up with one stored permit: a signal given while nobody waits is
// kept for the next wait, and several signals collapse into one.
//
// An asynchronous waiter installs a waker instead of blocking a thread:
// every signal calls it, under the signal's lock, so once the waker is
// removed no call of it is still running.
class WakeSignal {
 public:
  void notify_one();
  // Waits for a signal; false when the time ran out first.
  bool wait_for(std::chrono::milliseconds limit);
  // Takes a stored signal without waiting; false when there is none.
  bool try_take();
  // Installs `waker` (an empty function removes it). It must be quick and
  // must not touch this signal.
  void set_waker(std::function<void()> waker);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  std::function<void()> waker_;
};

class BackendEntry {
 public:
  explicit BackendEntry(int64_t backend_start_ms);
  BackendEntry(const BackendEntry&) = delete;
  BackendEntry& operator=(const BackendEntry&) = delete;

  // The secret key exactly as BackendKeyData sent it; set once (later
  // calls are ignored), empty until start-up.
  void set_secret_key(std::string key);
  std::optional<std::string> secret_key() const;

  Activity activity() const;
  template <typename F>
  void update_activity(F&& change) {
    std::lock_guard lock(activity_mu_);
    change(activity_);
  }

  std::vector<std::string> channels() const;
  void set_channels(std::vector<std::string> channels);

  void push_notification(Notification n);
  // Takes every queued notification, oldest first. Every statement and
  // every Sync asks, and almost always none is queued: that answer
  // allocates nothing.
  std::vector<Notification> take_notifications();
  // What the queued notifications count against kNotifyQueueLimitBytes.
  size_t queued_notification_bytes() const;

  // Asks the backend to end: its running statement is stopped as a
  // cancel stops it (the cancel flag is raised as well, so that the loops
  // that watch only that flag, a sort or the store's reads, stop too) and
  // fails with 57P01; an idle backend is woken to close.
  void request_terminate();

  WakeSignal wakeup;
  std::atomic<bool> terminate_requested{false};
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> cancel_hit_stream{false};

 private:
  mutable std::mutex key_mu_;
  std::optional<std::string> secret_key_;
  mutable std::mutex activity_mu_;
  Activity activity_;
  mutable std::mutex channels_mu_;
  std::vector<std::string> channels_;
  mutable std::mutex notifications_mu_;
  std::deque<Notification> notifications_;
  size_t notification_bytes_ = 0;
};

// The most a backend may hold of notifications not yet sent to its client,
// counted by notification_cost; a commit that would pass it fails instead.
inline constexpr size_t kNotifyQueueLimitBytes = size_t{8} << 20;
inline size_t notification_cost(std::string_view channel, std::string_view payload) {
  return channel.size() + payload.size() + 32;
}

// Whole milliseconds since the Unix epoch, negative before it.
int64_t wall_clock_ms();

// Hands out process ids: 100000, 100001, ... process-wide.
class PidGenerator {
 public:
  int32_t next_pid() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> next_{100000};
};
PidGenerator& PID_GENERATOR();

namespace backend_registry {

// Inserts (or replaces) the entry under `pid`.
void insert(int32_t pid, std::shared_ptr<BackendEntry> entry);
// The entry under `pid`, null when none is registered.
std::shared_ptr<BackendEntry> find(int32_t pid);
// Removes whatever entry is under `pid`.
void remove(int32_t pid);
// Every registered (pid, entry), in no particular order.
std::vector<std::pair<int32_t, std::shared_ptr<BackendEntry>>> snapshot();
// Runs `work` over every registered entry with the registry locked, so no
// entry comes or goes and no other locked run interleaves with it. `work`
// must not call back into the registry.
void with_registry_locked(
    const std::function<void(std::span<const std::pair<int32_t, std::shared_ptr<BackendEntry>>>)>&
        work);

}  // namespace backend_registry
}  // namespace morvalen_pgserver
