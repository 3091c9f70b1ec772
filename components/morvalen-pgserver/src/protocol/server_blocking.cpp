// Blocking sections: work that may block (store calls, a long statement)
// runs on the calling thread when that is a connection's own, or on an I/O
// thread while another I/O thread stays free, and otherwise on the
// blocking pool, so sockets are always served.
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "morvalen_pgserver/server.h"
#include "morvalen_pgplan/statement_thread.h"

namespace morvalen_pgserver::server {
namespace {

// A thread with nothing to do for this long exits.
constexpr auto kIdleExit = std::chrono::seconds(10);

class BlockingPool {
 public:
  void submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // An idle thread already woken for an earlier job is not free: only
    // while the queue is no longer than the idle threads does every job
    // have one of its own.
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    // Grow: every queued job gets a thread at once, so a long statement
    // never delays another connection's work.
    morvalen_pgplan::StatementThread([this] { run(); }).detach();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdleExit, [&] { return !jobs_.empty(); });
        --idle_;
        if (!woke) return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
};

// Process-wide and never destroyed: detached threads may still use it at
// exit.
BlockingPool& pool() {
  static auto* p = new BlockingPool();
  return *p;
}

thread_local std::shared_ptr<void> tl_owner;

// The I/O threads of one runtime that are not running work inline. Work
// runs inline on an I/O thread only while another one stays free, so the
// runtime always has a thread for its sockets, its accept loop and cancel
// requests, and a statement that waits for another connection's work can
// never leave that connection without a thread to run it.
struct IoThreads {
  std::atomic<int> free{0};

  bool try_take() {
    int n = free.load(std::memory_order_relaxed);
    while (n > 1)
      if (free.compare_exchange_weak(n, n - 1, std::memory_order_acquire)) return true;
    return false;
  }
  void give_back() { free.fetch_add(1, std::memory_order_release); }
};

// One IoThreads per runtime, found by the owner's address while any of
// its threads lives.
class IoThreadsRegistry {
 public:
  std::shared_ptr<IoThreads> join(const void* owner) {
    std::lock_guard lock(mu_);
    std::erase_if(map_, [](const auto& entry) { return entry.second.expired(); });
    auto& weak = map_[owner];
    auto threads = weak.lock();
    if (!threads) {
      threads = std::make_shared<IoThreads>();
      weak = threads;
    }
    threads->free.fetch_add(1);
    return threads;
  }

 private:
  std::mutex mu_;
  std::unordered_map<const void*, std::weak_ptr<IoThreads>> map_;
};

IoThreadsRegistry& io_threads_registry() {
  static auto* r = new IoThreadsRegistry();
  return *r;
}

thread_local std::shared_ptr<IoThreads> tl_io_threads;
thread_local bool tl_own_connection = false;

// Gives the inline slot back however the work ends.
struct InlineSlot {
  IoThreads& threads;
  ~InlineSlot() { threads.give_back(); }
};

}  // namespace

void set_blocking_owner(std::shared_ptr<void> owner) {
  if (auto left = std::exchange(tl_io_threads, nullptr)) left->free.fetch_sub(1);
  if (owner) tl_io_threads = io_threads_registry().join(owner.get());
  tl_owner = std::move(owner);
}

void set_own_connection_thread(bool own) { tl_own_connection = own; }

asio::awaitable<void> blocking_section(std::function<void()> work) {
  if (tl_own_connection) {
    work();
    co_return;
  }
  // An I/O thread with a spare beside it runs the work itself: a hand-off
  // to the pool and back costs two thread wake-ups, more than most
  // statements take.
  if (tl_io_threads && tl_io_threads->try_take()) {
    InlineSlot slot{*tl_io_threads};
    work();
    co_return;
  }
  // g++ 12 destroys a temporary made inside a co_await expression twice,
  // so the initiation and the operation are named values.
  auto initiation = [work = std::move(work)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    pool().submit([work = std::move(work), shared, owner = tl_owner]() mutable {
      work();
      {
        auto ex = asio::get_associated_executor(*shared);
        asio::post(ex, std::move(*shared));
      }
      // The caller may already have resumed and the server stopped: every
      // copy of its executor goes before the owner of the executors does.
      shared.reset();
      owner.reset();
    });
  };
  auto operation = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      std::move(initiation), asio::use_awaitable);
  co_await std::move(operation);
}

}  // namespace morvalen_pgserver::server
