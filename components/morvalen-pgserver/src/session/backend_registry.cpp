/*
 * Keeps the state of each session that other threads may reach, and a process-wide map from pid to
 * it. The map hands out shared pointers, so an entry someone has found stays alive after it is
 * removed. Inside an entry the key, the activity, the channels and the notifications each have a
 * mutex of their own, while the stop requests are atomic flags followed by a wake.
 */
#include "morvalen_pgserver/backend_registry.h"

#include <iterator>
#include <unordered_map>
#include <utility>

namespace morvalen_pgserver {

void WakeSignal::notify_one() {
  {
    std::lock_guard lock(mu_);
    permit_ = true;
    // Called with mu_ held, so once set_waker returns, the previous waker is not running and will
    // not be called again. A waker must not call back into this signal, which would lock mu_ a
    // second time.
    if (waker_) waker_();
  }
  cv_.notify_one();
}

bool WakeSignal::try_take() {
  std::lock_guard lock(mu_);
  // There is one permit, not a count: several notifies before a take are answered by a single
  // true.
  return std::exchange(permit_, false);
}

void WakeSignal::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

bool WakeSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // A permit given before the wait ends it at once, and a wake-up without a permit goes back to
  // waiting.
  if (!cv_.wait_for(lock, limit, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

BackendEntry::BackendEntry(int64_t backend_start_ms) { activity_.backend_start = backend_start_ms; }

void BackendEntry::set_secret_key(std::string key) {
  std::lock_guard lock(key_mu_);
  // The first key stays; later calls change nothing.
  if (!secret_key_) secret_key_ = std::move(key);
}

std::optional<std::string> BackendEntry::secret_key() const {
  std::lock_guard lock(key_mu_);
  return secret_key_;
}

Activity BackendEntry::activity() const {
  std::lock_guard lock(activity_mu_);
  return activity_;
}

std::vector<std::string> BackendEntry::channels() const {
  std::lock_guard lock(channels_mu_);
  return channels_;
}

void BackendEntry::request_terminate() {
  // Terminate first: whoever sees the cancel flag finds the reason set.
  terminate_requested.store(true);
  cancel_requested.store(true);
  // Last, so that a session woken by it finds both flags already set.
  wakeup.notify_one();
}

void BackendEntry::set_channels(std::vector<std::string> channels) {
  std::lock_guard lock(channels_mu_);
  channels_ = std::move(channels);
}

void BackendEntry::push_notification(Notification n) {
  std::lock_guard lock(notifications_mu_);
  // The cost is taken before the move below empties the notification.
  notification_bytes_ += notification_cost(n.channel, n.payload);
  notifications_.push_back(std::move(n));
}

std::vector<Notification> BackendEntry::take_notifications() {
  std::vector<Notification> out;
  std::lock_guard lock(notifications_mu_);
  // Reset under the same lock that empties the queue, so the byte count and the queue agree for
  // any reader.
  notification_bytes_ = 0;
  if (notifications_.empty()) return out;
  out.assign(std::make_move_iterator(notifications_.begin()),
             std::make_move_iterator(notifications_.end()));
  // A queue that grew large gives its blocks back.
  std::deque<Notification>().swap(notifications_);
  return out;
}

size_t BackendEntry::queued_notification_bytes() const {
  std::lock_guard lock(notifications_mu_);
  return notification_bytes_;
}

int64_t wall_clock_ms() {
  using namespace std::chrono;
  // Floor keeps times before the epoch negative and whole; the clock's
  // 64-bit nanoseconds never reach the millisecond limits.
  return floor<milliseconds>(system_clock::now().time_since_epoch()).count();
}

PidGenerator& PID_GENERATOR() {
  static PidGenerator generator;
  return generator;
}

namespace backend_registry {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<int32_t, std::shared_ptr<BackendEntry>> entries;
};

Registry& registry() {
  static Registry r;  // created on first use
  return r;
}

}  // namespace

void insert(int32_t pid, std::shared_ptr<BackendEntry> entry) {
  auto& r = registry();
  // Declared before the lock so that it is destroyed after the unlock: if this was the last
  // reference to the old entry, its destructor runs without holding up the registry.
  std::shared_ptr<BackendEntry> replaced;
  std::lock_guard lock(r.mu);
  auto& slot = r.entries[pid];
  replaced = std::exchange(slot, std::move(entry));
}

std::shared_ptr<BackendEntry> find(int32_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(pid);
  return it == r.entries.end() ? nullptr : it->second;
}

void remove(int32_t pid) {
  auto& r = registry();
  // Outlives the lock for the same reason as in insert.
  std::shared_ptr<BackendEntry> removed;
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(pid);
  if (it == r.entries.end()) return;
  removed = std::move(it->second);
  r.entries.erase(it);
}

// A copy: sessions may come and go while the caller walks it, and the listed entries stay alive
// until it is dropped.
std::vector<std::pair<int32_t, std::shared_ptr<BackendEntry>>> snapshot() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return {r.entries.begin(), r.entries.end()};
}

// No entry is inserted or removed while the work runs. The work must not call the other functions
// of this namespace, since each takes the same non-recursive mutex.
void with_registry_locked(
    const std::function<void(std::span<const std::pair<int32_t, std::shared_ptr<BackendEntry>>>)>&
        work) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::pair<int32_t, std::shared_ptr<BackendEntry>>> entries(r.entries.begin(),
                                                                         r.entries.end());
  work(entries);
}

}  // namespace backend_registry
}  // namespace morvalen_pgserver
