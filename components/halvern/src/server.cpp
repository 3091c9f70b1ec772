// The per-connection protocol loop: TLS refusal, the start-up limit, the
// message loop with its idle waits, dispatch by phase and the error reply.
#include "halvern/server/server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace halvern::server {
namespace {

using api::ConnectionPhase;
using Kind = ConnectionPhase::Kind;
using messages::HalvernFrontendMessage;
namespace eq = messages::extendedquery;
namespace rsp = messages::response;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The first byte of a TLS handshake record.
constexpr uint8_t kTlsHandshake = 0x16;

// What the wait before a message came to. Refused: the buffered bytes are
// no acceptable message, and the client is to be told why before the close.
enum class Wake : uint8_t { Message, Delivered, EndOfStream, Failed, Refused, Close };

bool is_extended(const HalvernFrontendMessage& m) {
  return m.is<eq::Parse>() || m.is<eq::Bind>() || m.is<eq::Execute>() || m.is<eq::Describe>() ||
         m.is<eq::Close>() || m.is<eq::Flush>() || m.is<eq::Sync>();
}

// ErrorResponse, then ReadyForQuery or the wait for Sync, flushed. True
// when the connection is to end: the error was FATAL, or the connection
// was not yet ready, so it must not be served past this point.
asio::awaitable<Result<bool>> error_reply(FramedSocket& socket, HalvernError error, bool extended) {
  error::ErrorInfo info = std::move(error).into_error_info();
  const bool before_ready = socket.state().before_ready();
  const bool end = info.is_fatal() || before_ready;
  const messages::HalvernBackendMessage response{rsp::ErrorResponse(std::move(info))};
  if (auto ok = co_await socket.queue(response); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (!before_ready) {
    if (socket.transaction_status() != rsp::kTransactionIdle) {
      socket.set_transaction_status(rsp::kTransactionFailed);
    }
    if (extended) {
      socket.set_state(Kind::AwaitingSync);
    } else {
      socket.set_state(Kind::Ready);
      const messages::HalvernBackendMessage ready{rsp::ReadyForQuery{socket.transaction_status()}};
      auto ok = co_await socket.queue(ready);
      if (!ok) co_return std::unexpected(std::move(ok.error()));
    }
  }
  if (auto ok = co_await socket.flush(); !ok) co_return std::unexpected(std::move(ok.error()));
  if (end) (void)socket.shutdown_send();
  co_return end;
}

// The FATAL error a message that could not be decoded ends the connection
// with: the stream cannot be read on past it, and a client that sees only
// the close cannot tell a protocol fault from a crash.
asio::awaitable<void> refuse(FramedSocket& socket, HalvernError error) {
  error::ErrorInfo info = std::move(error).into_error_info();
  info.severity = std::string(error::kSeverityFatal);
  const messages::HalvernBackendMessage response{rsp::ErrorResponse(std::move(info))};
  if (co_await socket.send(response)) (void)socket.shutdown_send();
}

// Sends what the idle watch found due. True when the connection
// is to end.
asio::awaitable<bool> deliver_idle(FramedSocket& socket, api::IdleOutcome outcome) {
  if (auto* list = std::get_if<std::vector<messages::HalvernBackendMessage>>(&outcome.value)) {
    for (auto& m : *list) {
      if (!co_await socket.queue(std::move(m))) co_return true;
    }
    co_return !co_await socket.flush();
  }
  const auto& info = *std::get<std::shared_ptr<const error::ErrorInfo>>(outcome.value);
  const messages::HalvernBackendMessage response{rsp::ErrorResponse(info)};
  (void)co_await socket.send(response);
  co_return true;
}

// The idle time-out's error, sent before the connection ends. Apart from
// the wait, whose frame then has no room for the error's fields: a frame
// small enough is recycled instead of allocated at every read.
asio::awaitable<void> send_idle_timeout(FramedSocket& socket, HalvernError error) {
  const messages::HalvernBackendMessage response{
      rsp::ErrorResponse(std::move(error).into_error_info())};
  (void)co_await socket.send(response);
}

// What ends a wait for the client's next message besides its bytes: the
// idle watch's wake and the idle time-out. Either one, when it comes while
// the wait is suspended in its read, cancels that read: one operation is
// outstanding per wait, and nothing is spawned or raced. One serves every
// wait of its connection. Touched only on the connection's executor; the
// handlers posted for it hold it weakly, as they may run after the loop
// has ended.
struct IdleWaitState {
  explicit IdleWaitState(MaybeTls& s)
      : stream(s),
        executor(s.get_executor()),
        timer(executor, std::chrono::steady_clock::time_point::max()) {}

  // Ends the read the wait is suspended in, if it is.
  void interrupt() {
    if (!reading) return;
    std::error_code ignored;
    stream.cancel(ignored);
  }

  MaybeTls& stream;
  const asio::any_io_executor executor;
  asio::steady_timer timer;
  std::weak_ptr<IdleWaitState> self;
  // Which arming of the timer is current: a firing queued before the timer
  // was armed again is stale.
  uint64_t arming = 0;
  bool timer_armed = false;
  bool reading = false;
  bool woken = false;
  bool timed_out = false;
};

// The wake an idle watch is hooked with: from any thread, it posts to the
// connection's executor. It holds the state by pointer (no allocation per
// hook): the watch is unhooked before the state can go.
std::function<void()> idle_waker(IdleWaitState& state) {
  return [s = &state] {
    asio::post(s->executor, [weak = s->self] {
      if (auto alive = weak.lock()) {
        alive->woken = true;
        alive->interrupt();
      }
    });
  };
}

void arm_idle_timer(IdleWaitState& state, std::chrono::steady_clock::duration duration) {
  state.timer.expires_after(duration);
  state.timer_armed = true;
  state.timed_out = false;
  state.timer.async_wait([weak = state.self, id = ++state.arming](std::error_code ec) {
    auto alive = weak.lock();
    if (!alive || ec || alive->arming != id) return;
    alive->timed_out = true;
    alive->interrupt();
  });
}

// Takes the next message when the read buffer holds all of it (`wake`
// Message), or why the buffered bytes are refused (Refused); false when
// more must be read.
bool take_buffered(FramedSocket& socket, std::optional<HalvernFrontendMessage>& out,
                   std::optional<HalvernError>& refusal, Wake& wake) {
  auto decoded = socket.decode_buffered();
  if (!decoded) {
    refusal = std::move(decoded.error());
    wake = Wake::Refused;
    return true;
  }
  if (!*decoded) return false;
  out = std::move(**decoded);
  wake = Wake::Message;
  return true;
}

// Reads until a whole message is buffered, within the phase's limits.
// Bytes read are never lost to a wake or a time-out: a cancelled read has
// taken nothing, and decoding happens outside the read. `idle` is made at
// the first wait after start-up.
asio::awaitable<Wake> wait_for_message(FramedSocket& socket, api::HalvernServerHandlers& factory,
                                       asio::steady_timer& startup_timer,
                                       std::shared_ptr<IdleWaitState>& idle,
                                       std::optional<HalvernFrontendMessage>& out,
                                       std::optional<HalvernError>& refusal) {
  using namespace asio::experimental::awaitable_operators;
  const bool starting = socket.state().before_ready();
  // The idle time-out is looked up, its timer armed and the watch hooked
  // only once the wait has to read: the messages a client sends together
  // (Bind, Execute and Sync) are decoded from the buffer without any.
  std::optional<api::IdleTimeout> timeout;
  api::IdleWatch* watch = nullptr;
  // However the wait ends, the watch wakes it no more and its timer is
  // called off.
  struct Settle {
    IdleWaitState* state = nullptr;
    api::IdleWatch* watch = nullptr;
    ~Settle() {
      if (watch != nullptr) watch->unhook();
      if (state != nullptr && state->timer_armed) {
        state->timer_armed = false;
        ++state->arming;
        state->timer.cancel();
      }
    }
  } settle;
  auto begin_idle = [&] {
    if (settle.state != nullptr) return;
    if (!idle) {
      idle = std::make_shared<IdleWaitState>(socket.stream());
      idle->self = idle;
    }
    settle.state = idle.get();
    idle->timed_out = false;
    timeout = factory.idle_timeout();
    // A duration beyond any clock is no time-out at all.
    if (timeout && timeout->duration < std::chrono::hours(24 * 365 * 100))
      arm_idle_timer(*idle, timeout->duration);
    watch = factory.idle_event();
    if (watch != nullptr) {
      watch->hook(idle_waker(*idle));
      settle.watch = watch;
    }
  };
  for (;;) {
    if (Wake taken = Wake::Message; take_buffered(socket, out, refusal, taken)) co_return taken;
    // Before the connection is ready no message may be large: an
    // unauthenticated peer cannot make the read buffer grow past it.
    if (starting && socket.read_buffer().size() >= 5) {
      const uint8_t* p = socket.read_buffer().data();
      const size_t length =
          (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | size_t{p[4]};
      if (!socket.decode_context().awaiting_startup && length > messages::kSmallMessageLimit) {
        refusal = HalvernError::message_too_large(messages::kSmallMessageLimit, length);
        co_return Wake::Refused;
      }
    }
    Result<ReadOutcome> read;
    if (starting) {
      auto r = co_await (socket.read_more() || startup_timer.async_wait(kTuple));
      if (r.index() == 1) co_return Wake::Close;
      read = std::move(std::get<0>(r));
    } else {
      begin_idle();
      // Hooked first, asked second: what becomes due after the question
      // wakes the read below.
      if (watch != nullptr) {
        if (auto due = watch->take_due()) {
          if (co_await deliver_idle(socket, std::move(*due))) co_return Wake::Close;
          // The next wait looks up a fresh time-out: a delivery restarts it.
          co_return Wake::Delivered;
        }
      }
      if (idle->timed_out) {
        co_await send_idle_timeout(socket, std::move(timeout->error));
        co_return Wake::Close;
      }
      idle->woken = false;
      idle->reading = true;
      read = co_await socket.read_more();
      idle->reading = false;
      // A read that a wake or the time-out ended took no bytes: the next
      // pass asks the watch again, or ends for the time-out.
      if (!read && (idle->woken || idle->timed_out)) {
        const bool abandoned = (co_await asio::this_coro::cancellation_state).cancelled() !=
                               asio::cancellation_type::none;
        if (!abandoned) continue;
      }
    }
    if (!read) co_return Wake::Failed;
    if (*read == ReadOutcome::EndOfStream) co_return Wake::EndOfStream;
  }
}

}  // namespace

asio::awaitable<Result<bool>> peek_for_sslrequest(FramedSocket& socket) {
  if (socket.read_buffer().empty()) {
    auto read = co_await socket.read_more();
    if (!read) co_return std::unexpected(std::move(read.error()));
  }
  if (!socket.read_buffer().empty() && socket.read_buffer().data()[0] == kTlsHandshake) {
    co_return true;
  }
  bool ssl_refused = false;
  bool gss_refused = false;
  for (;;) {
    auto decoded = socket.decode_buffered();
    if (!decoded) co_return false;
    if (!*decoded) {
      auto read = co_await socket.read_more();
      if (!read || *read == ReadOutcome::EndOfStream) co_return false;
      continue;
    }
    const auto* request = (*decoded)->get<messages::startup::NegotiationRequest>();
    using Which = messages::startup::NegotiationRequest::Which;
    if (request == nullptr || request->which == Which::None) co_return false;
    messages::HalvernBackendMessage refusal =
        request->which == Which::Ssl
            ? messages::HalvernBackendMessage{messages::startup::SslResponse{false}}
            : messages::HalvernBackendMessage{messages::startup::GssEncResponse{false}};
    if (auto ok = co_await socket.send(std::move(refusal)); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    (request->which == Which::Ssl ? ssl_refused : gss_refused) = true;
    if (ssl_refused && gss_refused) co_return false;
  }
}

namespace {

asio::awaitable<Result<void>> nothing_to_do() { co_return Result<void>{}; }

// The cancel request and the phases before ready, in COPY and awaiting
// Sync, where the phase decides what a message does.
asio::awaitable<Result<void>> process_in_phase(FramedSocket& socket,
                                               const HalvernFrontendMessage& message,
                                               const Handlers& handlers) {
  namespace cp = messages::copy;
  if (const auto* cancel = message.get<messages::cancel::CancelRequest>()) {
    co_await handlers.cancel->on_cancel_request(*cancel);
    if (auto ok = co_await socket.flush(); !ok) co_return ok;
    co_return socket.shutdown_send();
  }
  const ConnectionPhase phase = socket.state();
  switch (phase.kind()) {
    case Kind::Negotiating:
    case Kind::AwaitingStartup:
    case Kind::Authenticating:
      co_return co_await handlers.startup->on_startup(socket, message);
    case Kind::AwaitingSync:
      if (const auto* sync = message.get<eq::Sync>()) {
        auto ok = co_await handlers.extended->on_sync(socket, *sync);
        if (ok) socket.set_state(Kind::Ready);
        co_return ok;
      }
      co_return Result<void>{};
    case Kind::Copy: {
      const bool extended = phase.copy_extended();
      if (const auto* data = message.get<cp::CopyData>()) {
        co_return co_await handlers.copy->on_copy_data(socket, *data);
      }
      if (const auto* done = message.get<cp::CopyDone>()) {
        auto ok = co_await handlers.copy->on_copy_done(socket, *done);
        // In the extended protocol the client's Sync follows and gets the
        // ReadyForQuery; a failure goes on to wait for it.
        if (extended && ok) socket.set_state(Kind::Ready);
        if (!extended) {
          socket.set_state(Kind::Ready);
          const messages::HalvernBackendMessage ready{
              rsp::ReadyForQuery{socket.transaction_status()}};
          if (ok) ok = co_await socket.send(ready);
        }
        co_return ok;
      }
      if (const auto* fail = message.get<cp::CopyFail>()) {
        HalvernError error = co_await handlers.copy->on_copy_fail(socket, *fail);
        if (!extended) socket.set_state(Kind::Ready);
        co_return std::unexpected(std::move(error));
      }
      co_return Result<void>{};
    }
    case Kind::Ready:
    case Kind::QueryRunning:
      break;
  }
  co_return co_await process_message(socket, message, handlers);
}

}  // namespace

// In the ready phases a message goes straight to its handler, whose own
// coroutine is the one awaited: no frame of the loop's is made for the
// messages that make up nearly all traffic.
asio::awaitable<Result<void>> process_message(FramedSocket& socket,
                                              const HalvernFrontendMessage& message,
                                              const Handlers& handlers) {
  const Kind kind = socket.state().kind();
  if ((kind != Kind::Ready && kind != Kind::QueryRunning) ||
      message.is<messages::cancel::CancelRequest>())
    return process_in_phase(socket, message, handlers);
  auto& ext = *handlers.extended;
  if (const auto* m = message.get<messages::simplequery::Query>())
    return handlers.simple->on_query(socket, *m);
  if (const auto* m = message.get<eq::Parse>()) return ext.on_parse(socket, *m);
  if (const auto* m = message.get<eq::Bind>()) return ext.on_bind(socket, *m);
  if (const auto* m = message.get<eq::Execute>()) return ext.on_execute(socket, *m);
  if (const auto* m = message.get<eq::Describe>()) return ext.on_describe(socket, *m);
  if (const auto* m = message.get<eq::Close>()) return ext.on_close(socket, *m);
  if (const auto* m = message.get<eq::Flush>()) return ext.on_flush(socket, *m);
  if (const auto* m = message.get<eq::Sync>()) return ext.on_sync(socket, *m);
  // Start-up packets, password messages and COPY messages outside a COPY.
  return nothing_to_do();
}

asio::awaitable<Result<void>> process_socket(MaybeTls stream,
                                             std::shared_ptr<api::HalvernServerHandlers> factory,
                                             ServerOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // One limit for negotiation, start-up and authentication; never restarted.
  asio::steady_timer startup_timer(stream.get_executor(), options.startup_timeout);

  std::error_code ec;
  asio::ip::tcp::endpoint peer = stream.remote_endpoint(ec);
  if (!ec) stream.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(HalvernError::io_error(ec));

  FramedSocket socket(std::move(stream), std::move(peer), options.write_timeout);
  socket.set_state(Kind::Negotiating);

  auto negotiated = co_await (peek_for_sslrequest(socket) || startup_timer.async_wait(kTuple));
  if (negotiated.index() == 1) co_return Result<void>{};
  auto& wants_tls = std::get<0>(negotiated);
  if (!wants_tls) co_return std::unexpected(std::move(wants_tls.error()));
  if (*wants_tls) co_return Result<void>{};
  socket.set_state(Kind::AwaitingStartup);

  const Handlers handlers{factory->startup_handler(), factory->simple_query_handler(),
                          factory->extended_query_handler(), factory->copy_handler(),
                          factory->cancel_handler()};
  std::shared_ptr<IdleWaitState> idle;
  for (;;) {
    std::optional<HalvernFrontendMessage> message;
    std::optional<HalvernError> refusal;
    // A message already buffered (the Execute and Sync behind a Bind) is
    // taken without the wait's coroutine, whose frame holds its timers and
    // the race's outcomes.
    Wake wake = Wake::Message;
    if (!take_buffered(socket, message, refusal, wake))
      wake = co_await wait_for_message(socket, *factory, startup_timer, idle, message, refusal);
    if (wake == Wake::Delivered) continue;
    if (wake == Wake::Refused) {
      co_await refuse(socket, std::move(*refusal));
      break;
    }
    if (wake != Wake::Message) break;
    if (message->is<messages::terminate::Terminate>()) break;
    const bool extended = socket.state().kind() == Kind::Copy ? socket.state().copy_extended()
                                                              : is_extended(*message);
    auto ok = co_await process_message(socket, *message, handlers);
    if (ok) continue;
    auto end = co_await error_reply(socket, std::move(ok.error()), extended);
    if (!end) co_return std::unexpected(std::move(end.error()));
    if (*end) break;
  }
  co_return Result<void>{};
}

}  // namespace halvern::server
