// Cancel requests, termination, idle events and idle time-outs: what stops
// or wakes a session other than its client's next message.
#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {
namespace {

constexpr std::string_view kQueryCanceledState = "57014";
constexpr std::string_view kQueryCanceled = "canceling statement due to user request";
constexpr std::string_view kAdminShutdownState = "57P01";
constexpr std::string_view kAdminShutdown = "terminating connection due to administrator command";

struct IdleRule {
  std::string_view setting;
  std::string_view state;
  std::string_view message;
};
constexpr IdleRule kInTransaction = {"idle_in_transaction_session_timeout", "25P03",
                                     "terminating connection due to idle-in-transaction timeout"};
constexpr IdleRule kOutsideTransaction = {"idle_session_timeout", "57P05",
                                          "terminating connection due to idle-session timeout"};

halvern::HalvernError make(std::string_view severity, std::string_view code,
                           std::string_view message) {
  return halvern::HalvernError::user_error(
      halvern::error::ErrorInfo(std::string(severity), std::string(code), std::string(message)));
}

}  // namespace

// What ends the connection loop's idle wait besides the client: the
// session's termination and the notifications queued for it outside a
// transaction block. The backend's wake signal calls the loop's waker.
class SessionIdleWatch final : public halvern::api::IdleWatch {
 public:
  explicit SessionIdleWatch(PgHandler& session) : session_(session) {}

  void hook(std::function<void()> wake) override {
    session_.backend()->wakeup.set_waker(std::move(wake));
  }
  // Removed under the signal's lock: no wake reaches the loop afterwards.
  void unhook() override { session_.backend()->wakeup.set_waker({}); }

  std::optional<halvern::api::IdleOutcome> take_due() override {
    auto& entry = *session_.backend();
    // The signal's permit is taken before the state it stands for is read:
    // a signal given after the reading wakes the loop to ask again.
    (void)entry.wakeup.try_take();
    if (entry.terminate_requested.load())
      return halvern::api::IdleOutcome{PgHandler::admin_shutdown().into_error_info()};
    if (!session_.in_transaction.load()) {
      auto messages = session_.take_notifications();
      if (!messages.empty()) return halvern::api::IdleOutcome{std::move(messages)};
    }
    return std::nullopt;
  }

 private:
  PgHandler& session_;
};

halvern::HalvernError PgHandler::query_canceled() {
  return make(halvern::error::kSeverityError, kQueryCanceledState, kQueryCanceled);
}

halvern::HalvernError PgHandler::admin_shutdown() {
  return make(halvern::error::kSeverityFatal, kAdminShutdownState, kAdminShutdown);
}

std::optional<halvern::api::IdleTimeout> PgHandler::idle_timeout() const {
  const bool in_block = in_transaction.load();
  const IdleRule& rule = in_block ? kInTransaction : kOutsideTransaction;
  std::optional<int64_t> ms;
  {
    std::lock_guard lock(settings_->mu);
    auto& seen = idle_timeouts_seen_;
    if (seen.generation != settings_->generation()) {
      auto read = [&](const IdleRule& r) -> std::optional<int64_t> {
        auto it = settings_->map().find(std::string(r.setting));
        if (it == settings_->map().end()) return std::nullopt;
        return parse_ms_guc(it->second);
      };
      seen.in_transaction_ms = read(kInTransaction);
      seen.outside_ms = read(kOutsideTransaction);
      seen.generation = settings_->generation();
    }
    ms = in_block ? seen.in_transaction_ms : seen.outside_ms;
  }
  if (!ms || *ms <= 0) return std::nullopt;
  return halvern::api::IdleTimeout{std::chrono::milliseconds(*ms),
                                   make(halvern::error::kSeverityFatal, rule.state, rule.message)};
}

namespace {

// A statement that ran this long may have held a large heap: when its
// session goes idle the allocator hands the free pages back to the
// system, so an idle server does not keep the peak of its largest query.
// Shorter statements never ask for the trim.
constexpr int64_t kTrimAfterStatementMs = 50;
std::atomic<bool> g_trim_due{false};

// The trim walks every arena's free pages, which takes milliseconds after
// a large statement, and holds each arena's lock while it walks it, so a
// statement allocating meanwhile waits for it: it runs on a thread of its
// own, once no statement runs on any session and none has started or
// ended for a quiet spell. The spell counts from a statement's end as well
// as its start: a run of statements each longer than the spell (a load in
// chunks) leaves no running statement only in the moment between two of
// them, and a trim begun there would stall the next one and hand back the
// pages it is about to fill again. Back-to-back statements are never
// slowed by it; the heap of the last one is handed back once the server
// has gone quiet. Requests that come while a trim waits or runs are served
// by that one trim or the next.
constexpr std::chrono::milliseconds kTrimQuiet{500};
std::atomic<int64_t> g_last_statement_change{0};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kBusyState = "active";

bool any_statement_running() {
  for (const auto& [pid, entry] : backend_registry::snapshot())
    if (entry && entry->activity().state == kBusyState) return true;
  return false;
}

class HeapTrimmer {
 public:
  void request() {
    {
      std::lock_guard lock(mu_);
      requested_ = true;
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return requested_; });
        requested_ = false;
      }
      // Waits until no statement runs and none has started or ended for
      // the quiet spell.
      for (;;) {
        const int64_t since =
            steady_ms() - g_last_statement_change.load(std::memory_order_relaxed);
        if (since < kTrimQuiet.count()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kTrimQuiet.count() - since));
          continue;
        }
        if (!any_statement_running()) break;
        std::this_thread::sleep_for(kTrimQuiet);
      }
      malloc_trim(0);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool started_ = false;
};

// Never destroyed: its thread may still wait on it while the process exits.
HeapTrimmer& heap_trimmer() {
  static HeapTrimmer* const trimmer = new HeapTrimmer();
  return *trimmer;
}

// Every session asks at each wait for its next message: the flag is read
// first, so that asking writes the shared line only when a trim is due,
// instead of every session's exchange taking the line from the others.
void trim_if_due() {
  if (g_trim_due.load(std::memory_order_relaxed) &&
      g_trim_due.exchange(false, std::memory_order_relaxed))
    heap_trimmer().request();
}

}  // namespace

void PgHandler::note_activity(std::string_view state, std::optional<std::string_view> query) {
  backend_->update_activity([&](Activity& a) {
    int64_t now = wall_clock_ms();
    if (!query && a.state == "active" && a.query_start &&
        now - *a.query_start >= kTrimAfterStatementMs)
      g_trim_due.store(true, std::memory_order_relaxed);
    a.state = state;
    a.state_change = now;
    // Stored only when the millisecond moved: the sessions' statements
    // would otherwise each write this one shared line.
    const int64_t change = steady_ms();
    if (g_last_statement_change.load(std::memory_order_relaxed) != change)
      g_last_statement_change.store(change, std::memory_order_relaxed);
    if (query) {
      // The text is written over the last one's in place (a session most
      // often sends the same text again), unless that one's room is far
      // more than this one needs.
      if (a.query.capacity() > 2 * query->size() + 64)
        a.query = std::string(*query);
      else
        a.query.assign(*query);
      a.query_start = now;
    }
  });
}

HandlerFactory::HandlerFactory(std::shared_ptr<PgHandler> handler) : handler(std::move(handler)) {}

HandlerFactory::~HandlerFactory() = default;

halvern::api::IdleWatch* HandlerFactory::idle_event() {
  trim_if_due();
  if (!idle_watch_) idle_watch_ = std::make_unique<SessionIdleWatch>(*handler);
  return idle_watch_.get();
}

asio::awaitable<void> CancelBackend::on_cancel_request(
    const halvern::messages::cancel::CancelRequest& message) {
  auto entry = backend_registry::find(message.pid);
  if (!entry) co_return;
  auto expected = entry->secret_key();
  if (!expected) co_return;  // start-up has not finished
  auto given = message.secret_key.to_bytes();
  if (given.size() != expected->size()) co_return;
  if (CRYPTO_memcmp(given.data(), expected->data(), given.size()) != 0) co_return;
  entry->cancel_requested.store(true);
}

}  // namespace morvalen_pgserver
