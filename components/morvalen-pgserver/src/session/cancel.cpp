// Cancel requests, termination, idle events and idle time-outs: what stops
// or wakes a session other than its client's next message.
#include <malloc.h>
#include <openssl/crypto.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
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

// What the idle wait sleeps on: a timer that never expires by itself and
// that the backend's wake signal cancels. Touched only on the connection's
// executor; one serves every wait of its connection.
struct IdleAlarm {
  // Made by the first wait, on the executor it runs on.
  std::optional<asio::any_io_executor> executor;
  std::optional<asio::steady_timer> timer;
  bool woken = false;
  // What a signal's posted handler holds: it may run after the alarm is gone.
  std::weak_ptr<IdleAlarm> self;
};

namespace {

asio::awaitable<halvern::api::IdleOutcome> idle_wait(std::shared_ptr<PgHandler> session,
                                                     std::shared_ptr<IdleAlarm> alarm) {
  auto ex = co_await asio::this_coro::executor;
  if (!alarm->timer || *alarm->executor != ex) {
    alarm->timer.emplace(ex, asio::steady_timer::time_point::max());
    alarm->executor = ex;
  }
  alarm->woken = false;
  auto& wakeup = session->backend()->wakeup;
  // A signal from another thread reaches the alarm on this connection's
  // executor; one given before the wait begins cancels it as soon as it
  // starts, since the connection's handlers never run at once. The waker
  // holds only a pointer (no allocation per wait): it is removed, under the
  // signal's lock, before this wait lets go of the alarm.
  wakeup.set_waker([a = alarm.get()] {
    asio::post(*a->executor, [weak = a->self] {
      if (auto alive = weak.lock()) {
        alive->woken = true;
        alive->timer->cancel();
      }
    });
  });
  // However the wait ends, no signal reaches the alarm afterwards.
  struct Unhook {
    WakeSignal& signal;
    ~Unhook() { signal.set_waker({}); }
  } unhook{wakeup};

  auto& entry = *session->backend();
  while (true) {
    if (entry.terminate_requested.load())
      co_return halvern::api::IdleOutcome{PgHandler::admin_shutdown().into_error_info()};
    if (!session->in_transaction.load()) {
      auto messages = session->take_notifications();
      if (!messages.empty()) co_return halvern::api::IdleOutcome{std::move(messages)};
    }
    if (wakeup.try_take()) continue;
    co_await alarm->timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const bool abandoned =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    // Cancelled by the loop: a message came first.
    if (abandoned || !std::exchange(alarm->woken, false)) co_return halvern::api::IdleOutcome{};
  }
}

}  // namespace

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
      a.query = std::string(*query);
      a.query_start = now;
    }
  });
}

std::optional<asio::awaitable<halvern::api::IdleOutcome>> HandlerFactory::idle_event() {
  trim_if_due();
  if (!idle_alarm_) {
    idle_alarm_ = std::make_shared<IdleAlarm>();
    idle_alarm_->self = idle_alarm_;
  }
  return idle_wait(handler, idle_alarm_);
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
