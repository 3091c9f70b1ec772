#include "connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "morvalen_commands/auth.h"
#include "morvalen_commands/logbuf.h"
#include "morvalen_server/bridge.h"
#include "morvalen_server/reply.h"
#include "morvalen_server/tls.h"
#include "morvalen_wire/codec.h"

namespace morvalen_server {

using morvalen_core::BsonDocument;
using Clock = std::chrono::steady_clock;

namespace {

// The longest the accept thread sleeps before it looks at the stop flag
// unasked.
constexpr auto kAcceptWait = std::chrono::milliseconds(1000);
// The pause after an accept that failed for want of resources.
constexpr auto kAcceptSleep = std::chrono::milliseconds(5);
constexpr auto kReceiveTimeout = std::chrono::milliseconds(250);
// Header, responseFlags, cursorID, startingFrom and numberReturned in front
// of an OP_REPLY's document.
constexpr size_t kOpReplyPrefix = morvalen_wire::kHeaderSize + 20;
// The first allocation of a request body; later ones double it.
constexpr size_t kFirstBodyChunk = 64 * 1024;

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Blocking mode, the receive time-out that lets the thread look at the stop
// flag, and a send time-out so that a client that stops reading cannot pin
// the thread.
bool set_up_socket(int fd, std::chrono::milliseconds send_timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  const timeval rcv = to_timeval(kReceiveTimeout);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) return false;
  const timeval snd = to_timeval(send_timeout);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) == 0;
}

std::string peer_text(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (!inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf)) return "unknown";
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    if (!inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) return "unknown";
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
  }
  return "unknown";
}

// Every connection holds two descriptors: its socket and the duplicate that
// lets another command close it. Connections may use at most this share of
// the process's descriptor limit; the rest stays for the storage engine,
// which panics and ends the process when it cannot open a file.
constexpr size_t kConnectionShareOfDescriptors = 80;  // percent

size_t connection_cap(size_t configured) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return configured;
  }
  const size_t by_descriptors =
      static_cast<size_t>(limit.rlim_cur) * kConnectionShareOfDescriptors / 100 / 2;
  return std::max<size_t>(1, std::min(configured, by_descriptors));
}

enum class Next { kServe, kEnd };

Next serve_op_query(ByteStream& stream, const morvalen_wire::MessageHeader& header,
                    const morvalen_wire::OpQuery& query, ConnectionData& conn,
                    Shared& shared) {
  auto decoded = morvalen_core::decode_document(query.query);
  if (!decoded) {
    const auto error = morvalen_wire::WireError::malformed(decoded.error().message);
    return send_bad_value(stream, header.request_id, shared.reply, error) ? Next::kServe
                                                                          : Next::kEnd;
  }
  morvalen_commands::CommandContext& ctx = command_context(conn, shared);
  ctx.db = db_from_namespace(query.full_collection_name);
  const BsonDocument reply = guarded_dispatch(shared, *decoded, ctx);
  if (ctx.close_connection) return Next::kEnd;
  auto body = cursor_or_plain_body(reply, ctx.pending);
  if (!body) return Next::kEnd;
  if (auto refusal = oversized_reply(*body, kOpReplyPrefix)) {
    body = morvalen_core::encode_document(*refusal);
  }
  const std::string_view docs[] = {*body};
  const std::string message = morvalen_wire::build_op_reply(
      header.request_id, take_request_id(shared.reply), docs, 0, 0, 0);
  return stream.write_all(message) ? Next::kServe : Next::kEnd;
}

Next serve_op_msg(ByteStream& stream, const morvalen_wire::MessageHeader& header,
                  const morvalen_wire::OpMsg& msg, ConnectionData& conn, Shared& shared) {
  auto merged = merge_op_msg_body(msg, &conn.decoders);
  if (!merged) {
    const auto error = morvalen_wire::WireError::malformed(std::move(merged.error()));
    return send_bad_value(stream, header.request_id, shared.reply, error) ? Next::kServe
                                                                          : Next::kEnd;
  }
  merged->raw.body = &merged->body;
  DispatchOutcome out = run_dispatch(merged->body, std::move(merged->raw_documents), conn, shared,
                                     std::move(merged->raw), true);
  if (out.close_connection) return Next::kEnd;
  const ReplyRoute route = reply_route(msg.flags, merged->body, out.reply);
  // Only a single reply is encoded with its cluster-time fields written
  // straight after it; a stream resends or reads its first reply.
  if (out.cluster_time && route != ReplyRoute::kSingle) {
    morvalen_commands::append_cluster_time(out.reply, *out.cluster_time);
    out.cluster_time.reset();
  }
  const Redispatch redispatch = [&](const BsonDocument& body) {
    return run_dispatch(body, std::nullopt, conn, shared);
  };
  std::expected<StreamOutcome, IoError> streamed;
  switch (route) {
    case ReplyRoute::kNone:
      keep_merged(conn.decoders, std::move(*merged));
      return Next::kServe;
    case ReplyRoute::kSingle:
      if (!write_op_msg(stream, header.request_id, shared.reply, out.reply, out.pending,
                        out.cluster_time ? &*out.cluster_time : nullptr)) {
        return Next::kEnd;
      }
      keep_merged(conn.decoders, std::move(*merged));
      return Next::kServe;
    case ReplyRoute::kExhaustGetMore:
      streamed = stream_exhaust_getmore(stream, header.request_id, shared.reply, merged->body,
                                        redispatch, std::move(out.reply), std::move(out.pending));
      break;
    case ReplyRoute::kAwaitableHello:
      streamed = stream_awaitable_hello(stream, header.request_id, shared.reply, merged->body,
                                        redispatch, std::move(out.reply));
      break;
  }
  return streamed && *streamed == StreamOutcome::kContinue ? Next::kServe : Next::kEnd;
}

// The largest room a connection keeps for its next request body: a point
// command's body fits many times, and a larger one is not held while the
// connection idles.
constexpr size_t kKeptBodyRoom = 16 * 1024;

// A request body's room. It grows without zeroing first: the socket
// writes every byte of it before anything reads it. The memory outlives
// the message when small, so that the next body of the connection needs
// no allocation; the room, which the budget was charged for, does not.
class BodyBuffer {
 public:
  size_t size() const { return size_; }
  char* data() { return data_.get(); }
  std::string_view view() const { return {data_.get(), size_}; }
  // Makes the room `n` bytes, keeping the first `keep`.
  void grow(size_t n, size_t keep) {
    if (n > capacity_) {
      // Allocated exactly, so the memory is what the budget was charged.
      auto next = std::make_unique_for_overwrite<char[]>(n);
      if (keep > 0) std::memcpy(next.get(), data_.get(), keep);
      data_ = std::move(next);
      capacity_ = n;
    }
    size_ = n;
  }
  // Done with the message: no room is left, and a large body's memory goes.
  void done() {
    size_ = 0;
    if (capacity_ > kKeptBodyRoom) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Hands a connection's body buffer to one message and takes it back.
class BodyInUse {
 public:
  explicit BodyInUse(BodyBuffer& body) : body_(body) {}
  BodyInUse(const BodyInUse&) = delete;
  BodyInUse& operator=(const BodyInUse&) = delete;
  ~BodyInUse() { body_.done(); }

 private:
  BodyBuffer& body_;
};

// Reads a body of `len` bytes into `body`. The buffer, and the body's share
// of the request budget, grow only as bytes arrive (from kFirstBodyChunk,
// doubling), so a header that declares a large body costs nothing until its
// bytes come. False ends the connection: end of stream, a read error, the
// stop flag, the message deadline, bytes that stall, or no room in the
// budget in time.
bool read_body(ByteStream& stream, size_t len, Shared& shared, AllocReservation& reservation,
               const std::optional<Clock::time_point>& deadline, BodyBuffer& body) {
  const ServerOptions& options = shared.options;
  size_t got = 0;
  // A body that came with its header, as a small command's does, is in the
  // stream's buffer already and is taken at once: nothing can stall, so
  // the clock is read only for the message's deadline.
  if (len > 0 && len <= kFirstBodyChunk && len <= stream.buffered() &&
      options.body_stall_timeout.count() > 0 && shared.alloc_budget.try_grow(reservation, len)) {
    body.grow(len, 0);
    if (shared.reply.stop.load(std::memory_order_relaxed)) return false;
    if (deadline && Clock::now() >= *deadline) return false;
    auto n = stream.read_some(std::span<char>(body.data(), len));
    if (!n || *n == 0) return false;
    got = *n;
    if (got == len) return true;
  }
  auto last_bytes = Clock::now();
  while (got < len) {
    if (got == body.size()) {
      const size_t next = std::min(len, std::max(kFirstBodyChunk, body.size() * 2));
      if (!shared.alloc_budget.grow(reservation, next - body.size(),
                                    Clock::now() + options.budget_wait, shared.reply.stop)) {
        return false;
      }
      body.grow(next, got);
    }
    if (shared.reply.stop.load(std::memory_order_relaxed)) return false;
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return false;
    if (now - last_bytes >= options.body_stall_timeout) return false;
    auto n = stream.read_some(std::span<char>(body.data() + got, body.size() - got));
    if (!n) {
      if (n.error().kind == IoError::Kind::kWouldBlock) continue;
      return false;
    }
    if (*n == 0) return false;
    got += *n;
    last_bytes = Clock::now();
  }
  return true;
}

// One message: header, body, parse, dispatch, reply.
Next serve_message(ByteStream& stream, ConnectionData& conn, Shared& shared, BodyBuffer& body) {
  std::optional<Clock::time_point> deadline;
  char header_bytes[morvalen_wire::kHeaderSize];
  auto got = read_full(stream, header_bytes, shared.reply, deadline);
  if (!got || *got != ReadOutcome::kComplete) return Next::kEnd;
  const morvalen_wire::MessageHeader header =
      morvalen_wire::read_header(std::string_view(header_bytes, sizeof header_bytes));
  // Lengths outside the limits end the connection without a reply.
  if (header.message_length < morvalen_wire::kMinMessageLength ||
      header.message_length > morvalen_wire::kMaxMessageLength) {
    return Next::kEnd;
  }
  const size_t body_len = static_cast<size_t>(header.message_length) - morvalen_wire::kHeaderSize;
  AllocReservation reservation(shared.alloc_budget);
  const BodyInUse in_use(body);
  if (!read_body(stream, body_len, shared, reservation, deadline, body)) return Next::kEnd;

  auto parsed = morvalen_wire::parse_body(header.op_code, body.view());
  if (!parsed) {
    return send_bad_value(stream, header.request_id, shared.reply, parsed.error()) ? Next::kServe
                                                                                   : Next::kEnd;
  }
  if (const auto* query = std::get_if<morvalen_wire::OpQuery>(&*parsed)) {
    return serve_op_query(stream, header, *query, conn, shared);
  }
  return serve_op_msg(stream, header, std::get<morvalen_wire::OpMsg>(*parsed), conn, shared);
}

void serve_socket(Shared& shared, int fd) {
  if (!set_up_socket(fd, shared.options.send_timeout)) return;
  ConnectionData conn;
  conn.conn_id = shared.next_conn_id.fetch_add(1);
  std::optional<ConnEntryGuard> entry;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // Without a duplicate the connection is served but cannot be killed.
  if (dup >= 0) entry.emplace(shared.connections, conn.conn_id, dup);
  shared.log_buffer->append(
      "NETWORK", "connection accepted from " + peer_text(fd) + " #" + std::to_string(conn.conn_id));
  conn.auth = std::make_shared<morvalen_commands::auth::ConnectionAuth>();
  if (shared.operations) {
    conn.operation_slot = std::make_unique<morvalen_commands::operations::OperationSlot>(
        shared.operations, conn.conn_id, conn.auth);
  }

  SocketStream plain(fd);
  std::unique_ptr<TlsStream> tls;
  ByteStream* stream = &plain;
  if (shared.tls_config) {
    auto accepted = TlsStream::accept(*shared.tls_config, fd, shared.reply.stop,
                                      Clock::now() + shared.options.tls_handshake_timeout);
    if (!accepted) return;
    tls = std::move(*accepted);
    conn.client_subject = tls->peer_subject();
    stream = tls.get();
  }
  BodyBuffer body;
  while (serve_message(*stream, conn, shared, body) == Next::kServe) {
  }
}

// An accepted client on its way to a connection thread.
struct Handoff {
  int fd = -1;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<std::atomic<uint64_t>> live;
};

// Connection threads that have served their client and wait for the next
// one. A thread that ends leaves its share of the allocator's memory
// behind; with a new thread for every short-lived client the process kept
// growing (a little for good with each connect and close), while a thread
// that goes on to the next client keeps what it has. The thread that
// waited least takes the next client, so a quiet server's extra threads
// reach the end of their wait and go. Waiting threads hold nothing of the
// server they served, so a stopping server is not kept open by them. One
// table serves every server of the process and lives as long as it does:
// a thread may still be waiting when its server is gone.
class IdleThreads {
 public:
  static IdleThreads& get() {
    static IdleThreads* const threads = new IdleThreads;
    return *threads;
  }

  // Gives `next` to a waiting thread; false when none waits, and `next` is
  // left as it was.
  bool hand_off(Handoff& next) {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return false;
    Waiter* waiter = waiting_.back();
    waiting_.pop_back();
    waiter->next = std::move(next);
    waiter->wake.notify_one();
    return true;
  }

  // Done with a client: lowers `live` and waits for the next client; none
  // when the wait ends empty or enough threads wait already. The thread
  // counts as waiting before `live` falls, so that a client who connects
  // once the last one is seen gone is handed to it.
  std::optional<Handoff> next_after(std::shared_ptr<std::atomic<uint64_t>> live) {
    Waiter self;
    std::unique_lock lock(mu_);
    const bool wait = waiting_.size() < kMaxWaiting;
    if (wait) waiting_.push_back(&self);
    live->fetch_sub(1);
    live.reset();
    if (!wait) return std::nullopt;
    self.wake.wait_for(lock, kWait, [&] { return self.next.has_value(); });
    // Not handed a client: no longer one of the waiting.
    if (!self.next) std::erase(waiting_, &self);
    return std::move(self.next);
  }

 private:
  struct Waiter {
    std::condition_variable wake;
    std::optional<Handoff> next;
  };

  // Enough for the clients that come and go at once; beyond it a thread
  // ends after its client, as each one did before.
  static constexpr size_t kMaxWaiting = 64;
  static constexpr auto kWait = std::chrono::minutes(5);

  IdleThreads() = default;

  std::mutex mu_;
  std::vector<Waiter*> waiting_;  // the thread that waited least last
};

}  // namespace

void serve_connection(std::shared_ptr<std::atomic<uint64_t>> live, std::shared_ptr<Shared> shared,
                      int fd) {
  for (;;) {
    serve_socket(*shared, fd);
    ::close(fd);
    shared.reset();
    auto next = IdleThreads::get().next_after(std::move(live));
    if (!next) return;
    fd = next->fd;
    shared = std::move(next->shared);
    live = std::move(next->live);
  }
}

void accept_loop(std::shared_ptr<Shared> shared, int listener) {
  const std::shared_ptr<std::atomic<uint64_t>> live = shared->live_connections;
  const int wake = shared->accept_wake.fd();
  const size_t max_connections = connection_cap(shared->options.max_connections);
  while (!shared->reply.stop.load(std::memory_order_relaxed)) {
    // Asleep until a client connects or stop signals; the time-out only
    // bounds how late a stop that could not signal is seen.
    pollfd waits[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(waits, wake >= 0 ? 2 : 1, static_cast<int>(kAcceptWait.count()));
    if (ready <= 0 || (waits[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Another waiter took the client, or a signal came: wait again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // Resource exhaustion (descriptors, memory) passes; wait and go on
      // rather than leave the server deaf.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ||
          errno == ECONNABORTED) {
        std::this_thread::sleep_for(kAcceptSleep);
        continue;
      }
      break;
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted here rather than in the new thread, so that a burst of
    // connections cannot overshoot the cap before their threads start.
    const uint64_t open = live->fetch_add(1);
    if (open >= max_connections) {
      live->fetch_sub(1);
      // Logged before the close, so the line is there once the client
      // sees the refusal.
      shared->log_buffer->append(
          "NETWORK",
          "connection refused because too many open connections: " + std::to_string(open));
      ::close(fd);
      continue;
    }
    Handoff next{fd, shared, live};
    if (IdleThreads::get().hand_off(next)) continue;
    try {
      // The loop's own `live` and `shared` stay for the refusal below.
      std::thread(serve_connection, std::move(next.live), std::move(next.shared), fd).detach();
    } catch (const std::system_error&) {
      // Out of threads: refuse this client instead of ending the process.
      live->fetch_sub(1);
      shared->log_buffer->append("NETWORK",
                                 "connection refused because no thread could be started");
      ::close(fd);
    }
  }
  shared.reset();
  ::close(listener);
}

}  // namespace morvalen_server
