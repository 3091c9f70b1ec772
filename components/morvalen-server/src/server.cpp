/*
 * Opens the listening socket, builds the state the server's threads share, and starts and stops
 * the accept thread. bind() resolves an address, fills a Shared and hands it with the listener to
 * accept_loop; stopping the returned RunningServer ends that loop and gives connections a bounded
 * time to finish. Request memory is counted in AllocBudget, whose total changes by
 * compare-and-swap and whose mutex serves waiting alone. Connection descriptors sit in one map
 * under its own mutex: guards add and remove them, and ConnRegistry shuts them down from other
 * threads.
 */
#include "morvalen_server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "connection.h"
#include "morvalen_commands/aggregate.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/diagnostics_status.h"
#include "morvalen_commands/failpoints.h"
#include "morvalen_commands/logbuf.h"
#include "morvalen_commands/operations.h"
#include "morvalen_commands/topstats.h"
#include "morvalen_commands/transactions.h"
#include "morvalen_server/tls.h"

#ifndef MORVALEN_VERSION
#define MORVALEN_VERSION "0.0.0"
#endif

namespace morvalen_server {

namespace {

constexpr int kBacklog = 128;
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(250);
// With no notice, a wait that may last 600 ms sleeps for 250, 250 and then 100 ms, looking at the
// budget and the stop flag after each.
constexpr auto kBudgetPoll = std::chrono::milliseconds(250);

IoError os_error(int err) { return IoError::other(std::strerror(err)); }

// "host:port", "[v6]:port". The port is the text after the last colon.
std::expected<std::pair<std::string, std::string>, IoError> split_address(
    std::string_view address) {
  // The last colon is the split because a v6 host has colons of its own: "[::1]:8080" gives
  // "[::1]" and "8080".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) {
    return std::unexpected(IoError::invalid_input("invalid socket address"));
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string_view port = address.substr(colon + 1);
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected(IoError::invalid_input("invalid port value"));
  }
  // The length test runs first so that std::stoul cannot throw on a huge number; the checks above
  // already ensure at least one character and digits alone. 65535 passes, 65536 is refused.
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
    return std::unexpected(IoError::invalid_input("invalid port value"));
  }
  return std::pair{std::string(host), std::string(port)};
}

// A family other than AF_INET6 is read as IPv4. Ports are stored in network byte order, hence
// ntohs.
SocketAddress to_socket_address(const sockaddr_storage& ss) {
  SocketAddress out;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    out.port = ntohs(a.sin6_port);
    out.v6 = true;
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    out.port = ntohs(a.sin_port);
  }
  out.ip = buf;
  return out;
}

// The first resolved address that binds and listens.
std::expected<int, IoError> open_listener(std::string_view address) {
  auto parts = split_address(address);
  if (!parts) return std::unexpected(parts.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected(
        IoError::other(std::string("failed to lookup address information: ") + gai_strerror(rc)));
  }
  std::optional<IoError> last;
  int listener = -1;
  // Candidates are tried in resolver order until one listens. A failed one closes its socket and
  // leaves its error in `last`, so the caller sees the error of the final attempt.
  for (addrinfo* ai = found; ai && listener < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = os_error(errno);
      continue;
    }
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
      // errno is saved before close(), which may overwrite it.
      last = os_error(errno);
      ::close(fd);
      continue;
    }
    listener = fd;
  }
  freeaddrinfo(found);
  if (listener >= 0) return listener;
  if (last) return std::unexpected(*last);
  return std::unexpected(IoError::invalid_input("could not resolve to any addresses"));
}

}  // namespace

double now_secs_f64() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

AllocReservation::~AllocReservation() {
  if (budget_ && bytes_ > 0) budget_->release(bytes_);
}

// Adds to the shared total and the reservation together, or changes neither. With a cap of 100 and
// 80 in flight, 20 more fits and 25 does not, unless those 80 all belong to `r`, which then grows
// to 105.
bool AllocBudget::try_grow(AllocReservation& r, uint64_t more) {
  uint64_t now = in_flight_.load();
  // A body that is all that is in flight always grows.
  while (now == r.bytes_ || now + more <= cap_) {
    // A failed exchange reloads `now`, so the loop condition judges the fresh total before the
    // next attempt.
    if (in_flight_.compare_exchange_weak(now, now + more)) {
      r.bytes_ += more;
      return true;
    }
  }
  return false;
}

// Tries without the lock first, then waits for releases. The budget is tested before the stop flag
// and the deadline, so room that is there is taken even when `until` has passed. False means `r`
// is unchanged.
bool AllocBudget::grow(AllocReservation& r, uint64_t more,
                       std::chrono::steady_clock::time_point until, const std::atomic<bool>& stop) {
  if (try_grow(r, more)) return true;
  std::unique_lock lock(mu_);
  // Counted before the next look at the budget, so that a release after
  // that look sees a waiter to wake.
  waiters_.fetch_add(1);
  bool grown = false;
  for (;;) {
    if (try_grow(r, more)) {
      grown = true;
      break;
    }
    if (stop.load(std::memory_order_relaxed)) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // Short slices, so that a stopping server is not kept waiting.
    released_.wait_until(lock, std::min(until, now + kBudgetPoll));
  }
  waiters_.fetch_sub(1);
  return grown;
}

uint64_t AllocBudget::in_flight() const { return in_flight_.load(); }

// The total stops at zero instead of wrapping: releasing 30 with 10 in flight leaves 0.
void AllocBudget::release(uint64_t bytes) {
  uint64_t now = in_flight_.load();
  while (!in_flight_.compare_exchange_weak(now, bytes > now ? 0 : now - bytes)) {
  }
  // The total is lowered before this look, while a waiter counts itself before looking at the
  // total. At least one of the two therefore sees the other, and the lock can be skipped when the
  // count is zero.
  if (waiters_.load() == 0) return;
  // A waiter counted itself under the lock and looks at the budget before
  // it sleeps: taking the lock here means it either saw this release or
  // is asleep and hears the notice.
  { std::lock_guard lock(mu_); }
  // Waiters may want different amounts, so all are woken and each tests whether its own fits.
  released_.notify_all();
}

// Shuts the socket down without closing it; the entry stays until its guard removes it. shutdown()
// acts on the socket itself, so it also reaches the descriptor this one was duplicated from.
// Holding the lock keeps the guard from closing the descriptor between the lookup and the call.
bool ConnRegistry::kill(uint64_t conn_id) {
  std::lock_guard lock(map_->mu);
  auto it = map_->fds.find(conn_id);
  if (it == map_->fds.end()) return false;
  (void)::shutdown(it->second, SHUT_RDWR);
  return true;
}

// The result counts the entries in the map, whether or not each shutdown succeeded.
size_t ConnRegistry::kill_all() {
  std::lock_guard lock(map_->mu);
  for (const auto& [id, fd] : map_->fds) (void)::shutdown(fd, SHUT_RDWR);
  return map_->fds.size();
}

// Takes ownership of `dup_fd`: the map holds it from here and the guard's destructor closes it. If
// the id is already present, the old descriptor is closed before being replaced, so it does not
// leak.
ConnEntryGuard::ConnEntryGuard(std::shared_ptr<ConnectionMap> map, uint64_t conn_id, int dup_fd)
    : map_(std::move(map)), conn_id_(conn_id) {
  std::lock_guard lock(map_->mu);
  auto [it, inserted] = map_->fds.try_emplace(conn_id, dup_fd);
  if (!inserted) {
    ::close(it->second);
    it->second = dup_fd;
  }
  // Mirrors the map's size in an atomic, set while the lock is held, so the count can be read
  // without locking.
  map_->open.store(map_->fds.size(), std::memory_order_relaxed);
}

ConnEntryGuard::~ConnEntryGuard() {
  std::lock_guard lock(map_->mu);
  auto it = map_->fds.find(conn_id_);
  if (it == map_->fds.end()) return;
  ::close(it->second);
  map_->fds.erase(it);
  map_->open.store(map_->fds.size(), std::memory_order_relaxed);
}

std::string SocketAddress::to_string() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

RunningServer::~RunningServer() {
  if (shared_) stop();
}

AcceptWake::AcceptWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AcceptWake::~AcceptWake() {
  if (fd_ >= 0) ::close(fd_);
}

// The write makes the descriptor readable, which ends a poll() on it. If the eventfd could not be
// created, this does nothing.
void AcceptWake::signal() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // A counter already at its limit is readable anyway.
  (void)!::write(fd_, &one, sizeof one);
}

// The flag is set before the signal, so an accept thread woken by it finds the flag already set. A
// repeated call, such as the destructor's after an explicit stop, skips the join but waits for
// live connections again.
void RunningServer::stop() {
  if (!shared_) return;  // moved from
  shared_->reply.stop.exchange(true);
  shared_->accept_wake.signal();
  if (accept_thread_) {
    std::thread accept = std::move(*accept_thread_);
    accept_thread_.reset();
    if (accept.joinable()) accept.join();
  }
  // A getMore waiting for new entries on a tailable cursor or a change
  // stream would hold its connection, and so the stop, for as long as its
  // client allowed: the cursors end and the waits are woken.
  if (shared_->cursors) shared_->cursors->kill_all();
  if (shared_->storage) shared_->storage->notify_oplog_waiters();
  // After ten seconds this returns even if connections are still live. Their threads hold their
  // own reference to Shared, so it outlives this object.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (shared_->live_connections->load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kStopPoll);
  }
}

std::expected<RunningServer, IoError> bind(
    std::string_view address, ServerConfig config,
    std::shared_ptr<morvalen_commands::storage::Storage> storage,
    std::shared_ptr<morvalen_commands::cursors::CursorRegistry> cursors, ServerOptions options) {
  auto listener = open_listener(address);
  if (!listener) return std::unexpected(listener.error());
  const int fd = *listener;
  // Until the accept thread starts, the listener belongs to this function, so each later error
  // return goes through here to close it.
  auto fail = [fd](IoError error) -> std::expected<RunningServer, IoError> {
    ::close(fd);
    return std::unexpected(std::move(error));
  };

  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Asks the socket for its address instead of reusing the text: with port 0 the system picks the
  // port, and this is how the real one gets into local_addr.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return fail(os_error(errno));
  // A client can vanish between poll() and accept(); on a blocking listener accept() would then
  // hang and miss the stop signal.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error(errno));

  std::shared_ptr<TlsContext> tls;
  if (config.tls) {
    auto built = build_tls_config(*config.tls);
    if (!built) return fail(built.error());
    tls = std::move(*built);
  }

  // What an $out of an earlier release left when the server stopped
  // part-way is no client's collection.
  if (storage) (void)morvalen_commands::aggregate::drop_out_leftovers(*storage);

  auto shared = std::make_shared<Shared>();
  shared->local_addr = to_socket_address(local);
  // Must come before the next statement, which moves `storage` away.
  shared->transactions =
      morvalen_commands::transactions::TransactionRegistry::over_storage(storage);
  shared->storage = std::move(storage);
  shared->cursors = std::move(cursors);
  shared->connections = std::make_shared<ConnectionMap>();
  // Shares the map set just above, so a kill finds the entries that connection guards add to it.
  shared->killer = std::make_shared<ConnRegistry>(shared->connections);
  shared->log_buffer = std::make_shared<morvalen_commands::logbuf::LogBuffer>();
  shared->log_buffer->append("CONTROL",
                             std::string("MorvalenDB (core) ") + MORVALEN_VERSION + " started");
  shared->fail_points = std::make_shared<morvalen_commands::failpoints::FailPointRegistry>();
  shared->top_stats = std::make_shared<morvalen_commands::topstats::TopStats>();
  shared->operations = std::make_shared<morvalen_commands::operations::OperationRegistry>();
  shared->server_facts = std::make_shared<morvalen_commands::ServerFacts>();
  shared->live_connections = std::make_shared<std::atomic<uint64_t>>(0);
  shared->tls_config = std::move(tls);
  // The time-out and the request budget are read before `config` and `options` are moved into
  // Shared.
  shared->reply.message_timeout = config.message_timeout;
  shared->config = std::move(config);
  shared->alloc_budget.set_cap(options.request_budget);
  shared->options = std::move(options);

  std::thread accept;
  try {
    // Once started, the thread owns the listener and closes it when its loop ends. It gets its own
    // copy of `shared`, leaving this one to move into the RunningServer.
    accept = std::thread(accept_loop, shared, fd);
  } catch (const std::system_error& e) {
    // No thread, no server: report it instead of ending the process.
    return fail(IoError::other(std::string("failed to spawn thread: ") + e.what()));
  }
  return RunningServer(std::move(shared), std::move(accept));
}

}  // namespace morvalen_server
