// The handler interfaces that a session implements, and the factory through
// which the per-connection loop takes them.
//
// Every operation receives the connection's framed socket, uses it
// exclusively while it runs, and returns success or the HalvernError that
// the loop answers with an ErrorResponse. The loop calls one operation at a
// time and waits for it to finish before it reads the next message.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "halvern/api/copy.h"
#include "halvern/error.h"
#include "halvern/messages/backend.h"
#include "halvern/messages/frontend.h"

namespace halvern::server {
class FramedSocket;
}

namespace halvern::api::auth {

class StartupHandler {
 public:
  virtual ~StartupHandler() = default;
  // Every message that arrives before the connection is ready: the start-up
  // packet, then the password or SASL messages.
  virtual asio::awaitable<Result<void>> on_startup(
      server::FramedSocket& socket, const messages::HalvernFrontendMessage& message) = 0;
};

}  // namespace halvern::api::auth

namespace halvern::api::query {

class SimpleQueryHandler {
 public:
  virtual ~SimpleQueryHandler() = default;
  virtual asio::awaitable<Result<void>> on_query(server::FramedSocket& socket,
                                                 const messages::simplequery::Query& message) = 0;
};

class ExtendedQueryHandler {
 public:
  virtual ~ExtendedQueryHandler() = default;
  virtual asio::awaitable<Result<void>> on_parse(server::FramedSocket& socket,
                                                 const messages::extendedquery::Parse& message) = 0;
  virtual asio::awaitable<Result<void>> on_bind(server::FramedSocket& socket,
                                                const messages::extendedquery::Bind& message) = 0;
  virtual asio::awaitable<Result<void>> on_execute(
      server::FramedSocket& socket, const messages::extendedquery::Execute& message) = 0;
  virtual asio::awaitable<Result<void>> on_describe(
      server::FramedSocket& socket, const messages::extendedquery::Describe& message) = 0;
  virtual asio::awaitable<Result<void>> on_close(server::FramedSocket& socket,
                                                 const messages::extendedquery::Close& message) = 0;
  virtual asio::awaitable<Result<void>> on_flush(server::FramedSocket& socket,
                                                 const messages::extendedquery::Flush& message) = 0;
  virtual asio::awaitable<Result<void>> on_sync(server::FramedSocket& socket,
                                                const messages::extendedquery::Sync& message) = 0;
};

}  // namespace halvern::api::query

namespace halvern::api::cancel {

class CancelHandler {
 public:
  virtual ~CancelHandler() = default;
  // A CancelRequest arrives on a connection of its own; it is never answered.
  virtual asio::awaitable<void> on_cancel_request(
      const messages::cancel::CancelRequest& message) = 0;
};

}  // namespace halvern::api::cancel

namespace halvern::api {

// What an idle event delivers: messages to send (no ReadyForQuery follows),
// or error information to send before the connection closes. The error is
// held apart: an outcome sits in every frame of the wait before each
// message, which stays small enough to be recycled instead of allocated.
struct IdleOutcome {
  IdleOutcome() = default;
  IdleOutcome(std::vector<messages::HalvernBackendMessage> messages) : value(std::move(messages)) {}
  IdleOutcome(error::ErrorInfo info)
      : value(std::make_shared<const error::ErrorInfo>(std::move(info))) {}

  std::variant<std::vector<messages::HalvernBackendMessage>,
               std::shared_ptr<const error::ErrorInfo>>
      value;
};

// The session's idle time-out: after `duration` without a message the loop
// sends `error` and ends.
struct IdleTimeout {
  std::chrono::steady_clock::duration duration;
  HalvernError error;
};

// What ends the loop's wait for the client's next message besides the
// client: the session's notifications and its termination. The loop hooks
// a waker for the whole of one wait, then asks what is due before each
// read of the socket; a wake only makes it ask again. It calls these on
// the connection's task, one at a time.
class IdleWatch {
 public:
  virtual ~IdleWatch() = default;
  // From now until unhook(), whatever becomes due calls `wake`, from any
  // thread. `wake` is quick and may be called when nothing is due.
  virtual void hook(std::function<void()> wake) = 0;
  virtual void unhook() = 0;
  // What is due now, taken: messages to send, or the error information
  // that ends the connection; nullopt when nothing is.
  virtual std::optional<IdleOutcome> take_due() = 0;
};

class HalvernServerHandlers {
 public:
  virtual ~HalvernServerHandlers() = default;
  virtual std::shared_ptr<auth::StartupHandler> startup_handler() = 0;
  virtual std::shared_ptr<query::SimpleQueryHandler> simple_query_handler() = 0;
  virtual std::shared_ptr<query::ExtendedQueryHandler> extended_query_handler() = 0;
  virtual std::shared_ptr<copy::CopyHandler> copy_handler() = 0;
  virtual std::shared_ptr<cancel::CancelHandler> cancel_handler() = 0;

  // The idle event: what the loop's waits between messages watch, one for
  // the connection's lifetime, hooked afresh at each wait; null when only
  // the client and the time-out end them.
  virtual IdleWatch* idle_event() { return nullptr; }
  virtual std::optional<IdleTimeout> idle_timeout() { return std::nullopt; }
};

}  // namespace halvern::api
