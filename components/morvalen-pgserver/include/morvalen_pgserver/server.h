// The SQL server's outer shell: an asio runtime (several I/O threads) for
// a TCP listener with its accept loop, one thread per connection running
// the protocol loop over a fresh session, and an orderly stop that drains the
// connections, shuts the runtime down and releases the store last.
//
// Thread safety: bind and stop are called from the owner's thread; the
// handle is not shared between threads.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "morvalen_pgserver/database_registry.h"

namespace morvalen_storage {
class Storage;
}

namespace morvalen_pgserver::server {

struct ServerOptions {
  // Connections served at once; the next gets FATAL 53300. bind lowers it
  // to a share of the process's descriptor limit, so that clients can never
  // take the descriptors the store needs.
  size_t max_connections = 10000;
  // Threads of the runtime that accepts connections; each connection has
  // a thread of its own besides.
  size_t io_threads = 4;
};

struct Runtime;

// Why bind failed: the system's code and its text ("could not resolve to
// any address" for a host without addresses).
struct BindError {
  std::error_code code;
  std::string message;
};

class RunningPgServer {
 public:
  RunningPgServer(const RunningPgServer&) = delete;
  RunningPgServer& operator=(const RunningPgServer&) = delete;
  // Stops the server if stop was not called.
  ~RunningPgServer();

  const asio::ip::tcp::endpoint& local_addr() const { return local_addr_; }
  size_t live_connections() const;

  // Refuses new connections, tells every session to terminate (its client
  // gets FATAL 57P01 at its next wait, or when its running statement next
  // looks at its flags), waits up to 10 s for the connections to end, shuts
  // the runtime down (5 s at most) and releases the store. Only the first
  // call does anything.
  void stop();

 private:
  friend std::expected<std::unique_ptr<RunningPgServer>, BindError> bind(
      std::shared_ptr<morvalen_storage::Storage>, std::shared_ptr<DatabaseRegistry>,
      const std::string&, uint16_t, ServerOptions);
  RunningPgServer() = default;

  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<std::atomic<size_t>> live_;
  asio::ip::tcp::endpoint local_addr_;
  std::shared_ptr<morvalen_storage::Storage> store_;
  bool stopped_ = false;
};

// Binds `host`:`port` (0 picks a free port) and starts serving. The store
// is taken over: on failure it is released before the error returns.
std::expected<std::unique_ptr<RunningPgServer>, BindError> bind(
    std::shared_ptr<morvalen_storage::Storage> store, std::shared_ptr<DatabaseRegistry> databases,
    const std::string& host, uint16_t port, ServerOptions options = {});

// Runs `work` on the calling thread when that is a connection's own, or
// an I/O thread while another I/O thread of the server stays free, else on
// a thread of the blocking pool, resuming the
// caller on its own executor; either way the server's sockets are always
// served. The pool grows by a thread whenever no thread is free, and a
// thread idle for a while exits.
asio::awaitable<void> blocking_section(std::function<void()> work);

// What owns the executors the calling thread runs (the server's runtime),
// for the lifetime of its blocking sections: a pool thread still holds a
// copy of the caller's executor after the caller has resumed, so the
// runtime must outlive that copy. Set by each I/O thread for its run.
void set_blocking_owner(std::shared_ptr<void> owner);

// Marks the calling thread as one connection's own: its blocking sections
// run where they are, as no other socket waits for that thread.
void set_own_connection_thread(bool own);

// blocking_section for work with a result. The work captures one pointer,
// which the function object holds without allocating. Callers make the
// call before they co_await it: g++ 12 destroys a temporary made inside a
// co_await expression twice.
template <typename T, typename F>
asio::awaitable<T> on_pool(F call) {
  struct Work {
    F* call;
    std::optional<T> result;
  } work{&call, std::nullopt};
  auto section = blocking_section([w = &work] { w->result.emplace((*w->call)()); });
  co_await std::move(section);
  co_return std::move(*work.result);
}

}  // namespace morvalen_pgserver::server
