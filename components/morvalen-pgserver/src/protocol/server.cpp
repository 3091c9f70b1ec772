#include "morvalen_pgserver/server.h"

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <deque>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "catalog/temp_tables.h"
#include "integrity/sequences.h"
#include "halvern/error.h"
#include "halvern/server/server.h"
#include "morvalen_pgplan/statement_thread.h"
#include "morvalen_pgserver/backend_registry.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver::server {

using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::io_context::executor_type>;
using namespace std::chrono_literals;

namespace {

constexpr auto kDrainLimit = 10s;
constexpr auto kDrainPoll = 10ms;
constexpr auto kRuntimeShutdownLimit = 5s;
// How long a connection told to terminate by stop may take to say so.
constexpr auto kTerminateGrace = 1s;
// How long a connection's thread waits for the next connection before it
// ends.
constexpr auto kConnectionThreadIdle = 10s;
// Pause after the system ran out of descriptors or memory, so the loop does
// not spin while the condition lasts.
constexpr auto kAcceptBackoff = 50ms;
constexpr std::string_view kTooManyClients = "sorry, too many clients already";
constexpr std::string_view kTooManyClientsState = "53300";
constexpr std::string_view kNoAddress = "could not resolve to any address";

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The shutdown signal of one task: fired once, seen by the task's next
// wait even when it fires before the wait begins. Touched only on its
// strand.
struct ShutdownSignal {
  explicit ShutdownSignal(asio::any_io_executor s)
      : strand(std::move(s)), timer(strand, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor strand;
  asio::steady_timer timer;
  bool fired = false;

  void fire(std::shared_ptr<ShutdownSignal> self) {
    asio::post(strand, [self = std::move(self)] {
      self->fired = true;
      self->timer.cancel();
    });
  }
  asio::awaitable<void> wait() {
    while (!fired) co_await timer.async_wait(kTuple);
  }
};

// Counts an admitted connection from its accept until its task's frame is
// gone, however it ends (a task the runtime drops before it first runs
// included): the cap must see every socket the server holds.
class LiveGuard {
 public:
  explicit LiveGuard(std::shared_ptr<std::atomic<size_t>> c) : count_(std::move(c)) {
    count_->fetch_add(1);
  }
  LiveGuard(LiveGuard&& other) noexcept : count_(std::move(other.count_)) {}
  LiveGuard& operator=(LiveGuard&&) = delete;
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;
  ~LiveGuard() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<size_t>> count_;
};

// Each connection holds one descriptor, its socket. Connections may use at
// most this share of the process's descriptor limit; the rest stays for
// the storage engine, which panics when it cannot open a file, and for
// whatever else the hosting process keeps open.
constexpr size_t kConnectionShareOfDescriptors = 75;  // percent

size_t connection_cap(size_t configured) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return configured;
  const size_t by_descriptors =
      static_cast<size_t>(limit.rlim_cur) * kConnectionShareOfDescriptors / 100;
  return std::max<size_t>(1, std::min(configured, by_descriptors));
}

bool out_of_resources(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category() &&
      ec.category() != std::system_category())
    return false;
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOMEM ||
         ec.value() == ENOBUFS;
}

// An ErrorResponse written by hand: the cap is answered before any
// protocol loop exists for the socket.
std::string too_many_clients_response() {
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityFatal),
                                 std::string(kTooManyClientsState), std::string(kTooManyClients));
  std::string body;
  for (auto& [type, text] : std::move(info).into_fields()) {
    body.push_back(type);
    body.append(text);
    body.push_back('\0');
  }
  body.push_back('\0');
  uint32_t len = static_cast<uint32_t>(body.size() + 4);
  std::string out = "E";
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
  return out + body;
}

// Each connection runs on a thread of its own, with an I/O context only it
// runs: the message that wakes the thread is read, its statement run and
// the answer written there, so a round trip costs the client one wake-up
// and no hand-off between threads. The thread has the big statement stack,
// and nothing else waits behind its statements. A thread whose connection
// ended waits a while for the next one, so that clients which connect for
// each transaction do not pay for a new thread each time.
class ConnectionThreads {
 public:
  // Hands `context` to a waiting thread, or starts one, to run it until
  // its work is done. False when the system gives no thread.
  static bool start(const std::shared_ptr<ConnectionThreads>& self,
                    std::shared_ptr<asio::io_context> context) {
    {
      std::lock_guard lock(self->mu_);
      for (auto it = self->contexts_.begin(); it != self->contexts_.end();)
        it = it->expired() ? self->contexts_.erase(it) : std::next(it);
      self->contexts_.push_back(context);
      ++self->running_;
      // Only a waiting thread not yet given a context is free.
      if (self->waiting_ > self->handed_.size()) {
        self->handed_.push_back(std::move(context));
        self->handed_cv_.notify_one();
        return true;
      }
    }
    try {
      morvalen_pgplan::StatementThread([self, context]() mutable {
        set_own_connection_thread(true);
        self->serve(std::move(context));
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(self->mu_);
      --self->running_;
      return false;
    }
    return true;
  }

  // Ends the contexts still running: their tasks outlived the drain. The
  // waiting threads end too.
  void stop_all() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& weak : contexts_)
      if (auto context = weak.lock()) context->stop();
    handed_cv_.notify_all();
  }

  // True when every connection's context ended by `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return ended_cv_.wait_until(lock, deadline, [&] { return running_ == 0; });
  }

 private:
  void serve(std::shared_ptr<asio::io_context> context) {
    std::unique_lock lock(mu_);
    while (true) {
      lock.unlock();
      context->run();
      // What a stop left in the context (a task it ended midway) goes
      // before the connection counts as ended, so the store it held is
      // free.
      context.reset();
      lock.lock();
      --running_;
      ended_cv_.notify_all();
      if (stopping_) return;
      ++waiting_;
      handed_cv_.wait_for(lock, kConnectionThreadIdle,
                          [&] { return !handed_.empty() || stopping_; });
      --waiting_;
      // A context handed over is run even in a stop: its run ends at once
      // and drops what it holds.
      if (handed_.empty()) return;
      context = std::move(handed_.front());
      handed_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable ended_cv_;
  std::condition_variable handed_cv_;
  size_t running_ = 0;
  size_t waiting_ = 0;
  bool stopping_ = false;
  std::deque<std::shared_ptr<asio::io_context>> handed_;
  std::list<std::weak_ptr<asio::io_context>> contexts_;
};

}  // namespace

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<morvalen_pgplan::StatementThread> threads;
  std::mutex exit_mu;
  std::condition_variable exit_cv;
  size_t running = 0;

  std::atomic<bool> stopping{false};
  std::shared_ptr<std::atomic<size_t>> live = std::make_shared<std::atomic<size_t>>(0);
  std::mutex signals_mu;
  std::list<std::weak_ptr<ShutdownSignal>> signals;
  ServerOptions options;
  std::shared_ptr<ConnectionThreads> connections = std::make_shared<ConnectionThreads>();

  std::shared_ptr<ShutdownSignal> new_signal(asio::any_io_executor strand) {
    auto s = std::make_shared<ShutdownSignal>(std::move(strand));
    std::lock_guard lock(signals_mu);
    for (auto it = signals.begin(); it != signals.end();)
      it = it->expired() ? signals.erase(it) : std::next(it);
    signals.push_back(s);
    // A signal made after stop began fires at once.
    if (stopping.load()) s->fire(s);
    return s;
  }
  void fire_all() {
    std::lock_guard lock(signals_mu);
    for (auto& w : signals)
      if (auto s = w.lock()) s->fire(s);
  }

  // The sessions of this server, for stop to reach them directly: a
  // statement running on a connection's own thread holds its task, which
  // cannot act on the shutdown signal until the statement returns.
  std::mutex backends_mu;
  std::list<std::weak_ptr<BackendEntry>> backends;

  void track(std::shared_ptr<BackendEntry> entry) {
    std::lock_guard lock(backends_mu);
    for (auto it = backends.begin(); it != backends.end();)
      it = it->expired() ? backends.erase(it) : std::next(it);
    backends.push_back(std::move(entry));
  }
  // Each session is asked to terminate: an idle client is told 57P01 at
  // once, a running statement ends with it at its next look at the flags.
  void terminate_all() {
    std::lock_guard lock(backends_mu);
    for (auto& w : backends) {
      if (auto entry = w.lock()) entry->request_terminate();
    }
  }
};

namespace {

// Answered and closed at once, in the accept loop: a refused client never
// holds a descriptor past its own accept, however many arrive. The socket
// is new, so its send buffer takes the few bytes without waiting.
void refuse_connection(asio::ip::tcp::socket socket) {
  static const std::string response = too_many_clients_response();
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  (void)socket.write_some(asio::buffer(response), ignored);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// After the server's stop asked every session to terminate, the grace a
// connection has to tell its client so; a loop still running after it (a
// client starting up, or midway through a message) is dropped where it
// waits.
asio::awaitable<void> grace_after_shutdown(std::shared_ptr<ShutdownSignal> shutdown) {
  co_await shutdown->wait();
  asio::steady_timer grace(co_await asio::this_coro::executor, kTerminateGrace);
  co_await grace.async_wait(kTuple);
}

asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, LiveGuard counted,
                                      std::shared_ptr<PgHandler> session,
                                      std::shared_ptr<ShutdownSignal> shutdown,
                                      const std::atomic<bool>* server_stopping) {
  std::shared_ptr<PgHandler> held = session;
  auto factory = std::make_shared<HandlerFactory>(std::move(session));
  std::shared_ptr<ShutdownSignal> stopping = shutdown;
  co_await (halvern::server::process_socket(std::move(socket), std::move(factory)) ||
            grace_after_shutdown(std::move(shutdown)));
  // The session's temporary tables go with it. When the server stops they
  // are left to the next bind, which drops them before any session starts.
  // The server's flag is set before its sessions are terminated, so a
  // session that ends by that terminate, before the signal fires, sees it.
  if (stopping->fired || server_stopping->load()) co_return;
  auto drop = [s = held.get()] {
    s->drop_temporary_tables();
    return true;
  };
  auto dropped = on_pool<bool>(drop);
  co_await std::move(dropped);
}

// `rt` outlives this task: the task's frame lives inside rt->io.
asio::awaitable<void> accept_loop(Runtime* rt, asio::ip::tcp::acceptor acceptor,
                                  std::shared_ptr<morvalen_storage::Storage> store,
                                  std::shared_ptr<DatabaseRegistry> databases,
                                  std::shared_ptr<ShutdownSignal> shutdown) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  while (!rt->stopping.load() && !shutdown->fired) {
    auto context = std::make_shared<asio::io_context>(1);
    auto r = co_await (acceptor.async_accept(context->get_executor(), kTuple) || shutdown->wait());
    if (r.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(r));
    if (ec) {
      if (out_of_resources(ec)) {
        backoff.expires_after(kAcceptBackoff);
        co_await (backoff.async_wait(kTuple) || shutdown->wait());
      }
      continue;
    }
    if (rt->live->load() >= rt->options.max_connections) {
      refuse_connection(std::move(socket));
      continue;
    }
    // The thread's run must not end before the task is there to run.
    auto held = asio::make_work_guard(*context);
    if (!ConnectionThreads::start(rt->connections, context)) {
      refuse_connection(std::move(socket));
      continue;
    }
    LiveGuard counted(rt->live);
    auto session = PgHandler::create(store, databases);
    rt->track(session->backend());
    auto signal = rt->new_signal(context->get_executor());
    asio::co_spawn(*context,
                   connection_task(std::move(socket), std::move(counted), std::move(session),
                                   std::move(signal), &rt->stopping),
                   asio::detached);
    held.reset();
  }
  std::error_code ignored;
  acceptor.close(ignored);
}

void start_threads(const std::shared_ptr<Runtime>& rt, size_t n) {
  rt->running = n;
  for (size_t i = 0; i < n; ++i) {
    rt->threads.emplace_back([rt] {
      set_blocking_owner(rt);
      rt->io.run();
      set_blocking_owner(nullptr);
      std::lock_guard lock(rt->exit_mu);
      --rt->running;
      rt->exit_cv.notify_all();
    });
  }
}

}  // namespace

std::expected<std::unique_ptr<RunningPgServer>, BindError> bind(
    std::shared_ptr<morvalen_storage::Storage> store, std::shared_ptr<DatabaseRegistry> databases,
    const std::string& host, uint16_t port, ServerOptions options) {
  auto rt = std::make_shared<Runtime>();
  rt->options = options;
  rt->options.max_connections = connection_cap(options.max_connections);

  std::error_code ec;
  asio::ip::tcp::resolver resolver(rt->io);
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::unexpected(BindError{ec, ec.message()});
  if (results.empty())
    return std::unexpected(
        BindError{std::make_error_code(std::errc::address_not_available), std::string(kNoAddress)});

  asio::ip::tcp::acceptor acceptor(rt->io);
  std::error_code last;
  bool bound = false;
  for (const auto& entry : results) {
    std::error_code e;
    acceptor.open(entry.endpoint().protocol(), e);
    if (!e) acceptor.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) acceptor.bind(entry.endpoint(), e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      bound = true;
      break;
    }
    last = e;
    std::error_code ignored;
    acceptor.close(ignored);
  }
  if (!bound) return std::unexpected(BindError{last, last.message()});
  auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(BindError{ec, ec.message()});

  // Temporary tables that a process which ended without dropping them
  // left behind (a crash, a stop with sessions open) go before any session
  // could meet them.
  temp_tables::drop_abandoned(store, databases);

  std::unique_ptr<RunningPgServer> server(new RunningPgServer());
  server->local_addr_ = local;
  server->live_ = rt->live;
  server->store_ = store;

  Strand accept_strand = asio::make_strand(rt->io);
  auto signal = rt->new_signal(accept_strand);
  asio::co_spawn(accept_strand,
                 accept_loop(rt.get(), std::move(acceptor), std::move(store), std::move(databases),
                             std::move(signal)),
                 asio::detached);
  start_threads(rt, std::max<size_t>(1, options.io_threads));
  server->runtime_ = std::move(rt);
  return server;
}

size_t RunningPgServer::live_connections() const { return live_ ? live_->load() : 0; }

RunningPgServer::~RunningPgServer() { stop(); }

void RunningPgServer::stop() {
  // Once: the release of a stopped handle must not drain again.
  if (std::exchange(stopped_, true)) return;
  if (runtime_) {
    runtime_->stopping.store(true);
    runtime_->terminate_all();
    runtime_->fire_all();
  }
  // Drain: the count is tested before the clock.
  auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (live_ && live_->load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kDrainPoll);

  if (auto rt = std::exchange(runtime_, nullptr)) {
    const auto shutdown_deadline = std::chrono::steady_clock::now() + kRuntimeShutdownLimit;
    rt->connections->stop_all();
    rt->work.reset();
    rt->io.stop();
    {
      std::unique_lock lock(rt->exit_mu);
      rt->exit_cv.wait_until(lock, shutdown_deadline, [&] { return rt->running == 0; });
    }
    const bool connections_ended = rt->connections->wait_until(shutdown_deadline);
    bool all_exited;
    {
      std::lock_guard lock(rt->exit_mu);
      all_exited = rt->running == 0;
    }
    // A thread still busy (a statement in a blocking section) finishes on
    // its own; it holds the runtime until then.
    for (auto& t : rt->threads) {
      if (all_exited)
        t.join();
      else
        t.detach();
    }
    rt->threads.clear();
    if (all_exited && connections_ended && store_) return_sequence_blocks_at_stop(store_);
  }
  if (auto store = std::exchange(store_, nullptr); store && store.use_count() > 1) {
    const auto& a = local_addr_.address();
    std::string addr = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    std::cerr << "morvalen-pgserver: WARNING: the store behind " << addr << ":"
              << local_addr_.port() << " is still referenced after the shutdown drain ("
              << live_connections()
              << " live connection(s)); its close-checkpoint has NOT run and writes since the "
                 "last checkpoint may be lost\n";
  }
}

}  // namespace morvalen_pgserver::server
