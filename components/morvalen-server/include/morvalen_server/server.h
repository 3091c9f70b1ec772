// The document server: binding a listener, the state every connection
// shares, the request budget, the connection registry, and stopping.
//
// bind() opens the listener, builds the TLS configuration, creates the
// process-wide registries each command sees and starts the accept thread;
// the returned RunningServer stops the server when told or when released.
//
// Thread safety: Shared is held by reference count by the handle, the
// accept thread and every connection thread. Its counters and stop flag
// are atomic; the connection map and the budget have their own mutexes,
// never held while taking another lock; the registries guard themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"
#include "morvalen_server/reply.h"
#include "morvalen_server/server_config.h"

namespace morvalen_commands::cursors {
class CursorRegistry;
}

namespace morvalen_server {

class TlsContext;

// Wall-clock seconds since the Unix epoch; 0.0 before it. The clock of the
// transaction registry.
double now_secs_f64();

class AllocBudget;

// The budget share of one request body, grown as its bytes arrive; returns
// its bytes to the budget when destroyed. Move-only.
class AllocReservation {
 public:
  // Holds nothing yet.
  explicit AllocReservation(AllocBudget& budget) : budget_(&budget), bytes_(0) {}
  AllocReservation(AllocReservation&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  AllocReservation& operator=(AllocReservation&&) = delete;
  AllocReservation(const AllocReservation&) = delete;
  AllocReservation& operator=(const AllocReservation&) = delete;
  ~AllocReservation();

  uint64_t bytes() const { return bytes_; }

 private:
  friend class AllocBudget;
  AllocBudget* budget_;
  uint64_t bytes_;
};

// The bytes of request bodies held in memory at once. A body's share grows
// when it fits under the cap or when that body is all that is in flight,
// so one body of any allowed size always gets through.
class AllocBudget {
 public:
  static constexpr uint64_t kDefaultCap = 512ull * 1024 * 1024;

  explicit AllocBudget(uint64_t cap = kDefaultCap) : cap_(cap) {}
  AllocBudget(const AllocBudget&) = delete;
  AllocBudget& operator=(const AllocBudget&) = delete;

  // Adds `more` bytes to `r`, which must be of this budget, waiting until
  // they fit, at most until `until` and only while `stop` is clear. False,
  // with `r` unchanged, when they did not fit in time.
  bool grow(AllocReservation& r, uint64_t more, std::chrono::steady_clock::time_point until,
            const std::atomic<bool>& stop);
  // Adds `more` bytes to `r` when they fit now; false, with `r` unchanged,
  // otherwise. Takes no lock.
  bool try_grow(AllocReservation& r, uint64_t more);
  uint64_t in_flight() const;
  // Replaces the cap; only before the budget is used.
  void set_cap(uint64_t cap) { cap_ = cap; }

 private:
  friend class AllocReservation;
  void release(uint64_t bytes);

  uint64_t cap_;
  // Every request body passes the budget twice, so bytes that fit are
  // added and released without the lock; the lock and the condition serve
  // only bodies that wait.
  std::atomic<uint64_t> in_flight_{0};
  // Bodies waiting for room, counted under mu_: a release wakes them only
  // when there are any.
  std::atomic<uint32_t> waiters_{0};
  mutable std::mutex mu_;
  std::condition_variable released_;
};

// Connection id to a duplicate of that connection's socket, so that a
// command can close another client's connection without its thread's help.
struct ConnectionMap {
  std::mutex mu;
  std::unordered_map<uint64_t, int> fds;  // guarded by mu; owns the descriptors
  // fds.size(), written under mu, so that every command can read it
  // without taking the lock.
  std::atomic<uint64_t> open{0};
};

// The connection killer of the commands, over the connection map.
class ConnRegistry final : public morvalen_commands::ConnectionKiller {
 public:
  explicit ConnRegistry(std::shared_ptr<ConnectionMap> map) : map_(std::move(map)) {}
  // Shuts down both directions of the connection's socket; its own thread
  // then sees the closed socket and removes the entry.
  bool kill(uint64_t conn_id) override;
  // Shuts down every registered connection; the number shut down.
  size_t kill_all();

 private:
  std::shared_ptr<ConnectionMap> map_;
};

// Held by a connection thread for its whole life: registers the duplicate
// descriptor (closing one an earlier entry of that id held) and removes and
// closes it when destroyed.
class ConnEntryGuard {
 public:
  ConnEntryGuard(std::shared_ptr<ConnectionMap> map, uint64_t conn_id, int dup_fd);
  ConnEntryGuard(const ConnEntryGuard&) = delete;
  ConnEntryGuard& operator=(const ConnEntryGuard&) = delete;
  ~ConnEntryGuard();

 private:
  std::shared_ptr<ConnectionMap> map_;
  uint64_t conn_id_;
};

// An IPv4 or IPv6 address and port.
struct SocketAddress {
  std::string ip;  // dotted IPv4 or IPv6 text, without brackets
  uint16_t port = 0;
  bool v6 = false;
  // "127.0.0.1:27017" or "[::1]:27017".
  std::string to_string() const;
};

// Runs one command: the commands' dispatch entry unless a test or embedder
// swaps in another.
using DispatchFn = std::function<morvalen_core::BsonDocument(const morvalen_core::BsonDocument&,
                                                             morvalen_commands::CommandContext&)>;

// Limits on what clients can hold, and the dispatch entry.
struct ServerOptions {
  static constexpr size_t kDefaultMaxConnections = 10'000;

  // Empty: morvalen_commands::dispatch.
  DispatchFn dispatch;
  // Connections beyond this many are closed at once, with a log line.
  size_t max_connections = kDefaultMaxConnections;
  // A TLS client must finish its handshake within this time.
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // A reply that cannot be sent within this time ends the connection.
  std::chrono::milliseconds send_timeout{30'000};
  // Request bodies held in memory at once, over all connections.
  uint64_t request_budget = AllocBudget::kDefaultCap;
  // A body that waits this long for room in the request budget ends its
  // connection, so that bodies that never finish cannot starve the rest.
  std::chrono::milliseconds budget_wait{30'000};
  // A started message whose next bytes do not arrive within this time ends
  // its connection.
  std::chrono::milliseconds body_stall_timeout{30'000};
};

// The descriptor the accept thread waits on beside its listener, so that
// a stop wakes it at once instead of being noticed on a timer. Without one
// (the system refused it) the thread still wakes now and then to look at
// the stop flag. Closed with the state that holds it.
class AcceptWake {
 public:
  AcceptWake();
  ~AcceptWake();
  AcceptWake(const AcceptWake&) = delete;
  AcceptWake& operator=(const AcceptWake&) = delete;

  // -1 when there is none.
  int fd() const { return fd_; }
  // Makes fd() readable for good.
  void signal();

 private:
  int fd_ = -1;
};

struct Shared {
  ServerConfig config;
  SocketAddress local_addr;
  std::shared_ptr<morvalen_commands::storage::Storage> storage;  // may be null
  std::shared_ptr<morvalen_commands::cursors::CursorRegistry> cursors;
  std::shared_ptr<morvalen_commands::transactions::TransactionRegistry> transactions;
  std::shared_ptr<morvalen_commands::failpoints::FailPointRegistry> fail_points;
  std::shared_ptr<morvalen_commands::topstats::TopStats> top_stats;
  std::shared_ptr<morvalen_commands::operations::OperationRegistry> operations;
  // Built when the listener is bound: uptime counts from there.
  std::shared_ptr<morvalen_commands::ServerFacts> server_facts;
  // Shared apart from this state: a connection thread lowers it only after
  // it has let go of Shared, so a stop that saw 0 knows no connection
  // still holds the store.
  std::shared_ptr<std::atomic<uint64_t>> live_connections;
  std::shared_ptr<TlsContext> tls_config;  // null without TLS
  std::shared_ptr<ConnectionMap> connections;
  std::shared_ptr<ConnRegistry> killer;
  std::shared_ptr<morvalen_commands::logbuf::LogBuffer> log_buffer;
  std::atomic<uint64_t> next_conn_id{1};
  // next_request_id, the stop flag and the message time-out.
  ReplyShared reply;
  // Signalled by stop, after the stop flag is set.
  AcceptWake accept_wake;
  AllocBudget alloc_budget;
  ServerOptions options;
};

// A bound, serving document server. Releasing it stops it. Move-only.
class RunningServer {
 public:
  RunningServer(std::shared_ptr<Shared> shared, std::thread accept_thread)
      : shared_(std::move(shared)), accept_thread_(std::move(accept_thread)) {}
  RunningServer(RunningServer&&) noexcept = default;
  RunningServer& operator=(RunningServer&&) = delete;
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer();

  // Sets the stop flag, joins the accept thread (first call only) and waits
  // up to 10 seconds, looking every 250 ms, until no connection is live.
  void stop();

  const SocketAddress& local_addr() const { return shared_->local_addr; }
  Shared& shared() { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> accept_thread_;
};

// Binds `address` ("host:port"; port 0 picks a free port) and starts
// serving. `storage` may be null: commands that need the store then answer
// their error. Every failure is returned; nothing is left running.
std::expected<RunningServer, IoError> bind(
    std::string_view address, ServerConfig config,
    std::shared_ptr<morvalen_commands::storage::Storage> storage,
    std::shared_ptr<morvalen_commands::cursors::CursorRegistry> cursors,
    ServerOptions options = {});

}  // namespace morvalen_server
