// The per-connection protocol loop: TLS refusal, the start-up limit, the
// message loop with its idle waits, dispatch by phase and the error reply.
#include "halvern/server/server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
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

// A wait that only ends by cancellation: the branch of an absent idle event.
asio::awaitable<api::IdleOutcome> never_idle() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(kTuple);
  co_return api::IdleOutcome{};
}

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

// Sends what an idle event or time-out delivers. True when the connection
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

// What a race of the next read, the idle event and the idle time-out left:
// which came first, and the outcome of each awaitable that ended with one.
struct Raced {
  enum Which : uint8_t { kRead, kIdle, kTimer };
  Which first = kRead;
  std::optional<Result<ReadOutcome>> read;
  std::optional<api::IdleOutcome> idle;
};

template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

bool has_content(const api::IdleOutcome& outcome) {
  const auto* list = std::get_if<std::vector<messages::HalvernBackendMessage>>(&outcome.value);
  return list == nullptr || !list->empty();
}

// The race's result from the parallel group's: which came first, and
// each outcome. Only the first one's failure counts: the others were
// called off.
Raced settle_race(size_t first, const std::exception_ptr& read_fault,
                  std::optional<Result<ReadOutcome>> read, const std::exception_ptr& idle_fault,
                  std::optional<api::IdleOutcome> outcome) {
  Raced raced;
  raced.first = static_cast<Raced::Which>(first);
  if (raced.first == Raced::kRead && read_fault) std::rethrow_exception(read_fault);
  if (raced.first == Raced::kIdle && idle_fault) std::rethrow_exception(idle_fault);
  raced.read = std::move(read);
  if (!idle_fault) raced.idle = std::move(outcome);
  return raced;
}

// Runs the three side by side until the first ends, then calls off the
// others and waits for them, keeping every outcome: one that ends while it
// is being called off is not lost.
asio::awaitable<Raced> race_idle(FramedSocket& socket, asio::awaitable<api::IdleOutcome> idle,
                                 asio::steady_timer& idle_timer) {
  using asio::experimental::deferred;
  auto ex = co_await asio::this_coro::executor;
  auto [order, read_fault, read, idle_fault, outcome, timer_code] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, as_optional(socket.read_more()), deferred),
          asio::co_spawn(ex, as_optional(std::move(idle)), deferred),
          idle_timer.async_wait(deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_code;
  co_return settle_race(order[0], read_fault, std::move(read), idle_fault, std::move(outcome));
}

// race_idle without a time-out: a timer that can never fire would only be
// armed and called off again at every message, and calling it off wakes
// another thread of the server.
asio::awaitable<Raced> race_idle_untimed(FramedSocket& socket,
                                         asio::awaitable<api::IdleOutcome> idle) {
  using asio::experimental::deferred;
  auto ex = co_await asio::this_coro::executor;
  auto [order, read_fault, read, idle_fault, outcome] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, as_optional(socket.read_more()), deferred),
          asio::co_spawn(ex, as_optional(std::move(idle)), deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return settle_race(order[0], read_fault, std::move(read), idle_fault, std::move(outcome));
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

// Reads until a whole message is buffered, racing the phase's timers.
// Bytes read are never lost to a timer: read_more keeps them, and
// decoding happens outside the race.
asio::awaitable<Wake> wait_for_message(FramedSocket& socket, api::HalvernServerHandlers& factory,
                                       asio::steady_timer& startup_timer,
                                       std::optional<HalvernFrontendMessage>& out,
                                       std::optional<HalvernError>& refusal) {
  using namespace asio::experimental::awaitable_operators;
  const bool starting = socket.state().before_ready();
  // The idle time-out is looked up and its timer armed only once the wait
  // has to read: the messages a client sends together (Bind, Execute and
  // Sync) are decoded from the buffer without either.
  std::optional<api::IdleTimeout> timeout;
  std::optional<asio::steady_timer> idle_timer;
  bool timed = false;
  auto arm_idle_timer = [&] {
    if (idle_timer) return;
    idle_timer.emplace(socket.stream().get_executor(), std::chrono::steady_clock::time_point::max());
    timeout = factory.idle_timeout();
    // A duration beyond any clock is no time-out at all.
    if (timeout && timeout->duration < std::chrono::hours(24 * 365 * 100)) {
      idle_timer->expires_after(timeout->duration);
      timed = true;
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
      arm_idle_timer();
      std::optional<asio::awaitable<api::IdleOutcome>> event = factory.idle_event();
      asio::awaitable<api::IdleOutcome> idle = event ? std::move(*event) : never_idle();
      Raced raced;
      if (timed) {
        auto race = race_idle(socket, std::move(idle), *idle_timer);
        raced = co_await std::move(race);
      } else {
        auto race = race_idle_untimed(socket, std::move(idle));
        raced = co_await std::move(race);
      }
      // What the idle wait took is sent even when the message came first:
      // the event may have taken its notifications before it was called
      // off, and they exist nowhere else.
      if (raced.idle && (raced.first == Raced::kIdle || has_content(*raced.idle))) {
        if (co_await deliver_idle(socket, std::move(*raced.idle))) co_return Wake::Close;
        // The next wait asks for a fresh event and time-out: a delivery
        // restarts the idle time-out.
        if (raced.first != Raced::kRead) co_return Wake::Delivered;
      }
      if (raced.first == Raced::kTimer) {
        co_await send_idle_timeout(socket, std::move(timeout->error));
        co_return Wake::Close;
      }
      read = std::move(*raced.read);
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
  for (;;) {
    std::optional<HalvernFrontendMessage> message;
    std::optional<HalvernError> refusal;
    // A message already buffered (the Execute and Sync behind a Bind) is
    // taken without the wait's coroutine, whose frame holds its timers and
    // the race's outcomes.
    Wake wake = Wake::Message;
    if (!take_buffered(socket, message, refusal, wake))
      wake = co_await wait_for_message(socket, *factory, startup_timer, message, refusal);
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
