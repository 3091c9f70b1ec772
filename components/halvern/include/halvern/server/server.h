// The per-connection protocol loop: from the accepted TCP socket to its
// close. It refuses every form of TLS, gives the client a limited time to
// finish start-up, routes each frontend message by the connection's phase
// to the session's handlers, and answers a failed handler with an
// ErrorResponse followed by ReadyForQuery or by the wait for Sync.
//
// A FATAL error, and any error before the connection is ready, ends the
// connection once it has been sent: no later message reaches a handler.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "halvern/api/handlers.h"
#include "halvern/error.h"
#include "halvern/server/framed.h"

namespace halvern::server {

struct ServerOptions {
  // Negotiation, start-up and authentication together.
  std::chrono::steady_clock::duration startup_timeout = std::chrono::seconds(60);
  // The longest a flush may go without the peer taking a byte.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
};

// Runs one connection. Returns when it has ended: success, or the I/O
// error of a failed set-up or error reply. The socket is closed on return.
asio::awaitable<Result<void>> process_socket(MaybeTls socket,
                                             std::shared_ptr<api::HalvernServerHandlers> factory,
                                             ServerOptions options = {});

// Answers SSLRequest and GSSENCRequest with 'N' until both have been
// refused or something else arrives. True when the client opened with a TLS
// handshake record instead: the connection is to be dropped.
asio::awaitable<Result<bool>> peek_for_sslrequest(FramedSocket& socket);

// The five handlers the loop takes from the factory.
struct Handlers {
  std::shared_ptr<api::auth::StartupHandler> startup;
  std::shared_ptr<api::query::SimpleQueryHandler> simple;
  std::shared_ptr<api::query::ExtendedQueryHandler> extended;
  std::shared_ptr<api::copy::CopyHandler> copy;
  std::shared_ptr<api::cancel::CancelHandler> cancel;
};

// Routes one message by the phase; the failure of its handler, if any.
asio::awaitable<Result<void>> process_message(FramedSocket& socket,
                                              const messages::HalvernFrontendMessage& message,
                                              const Handlers& handlers);

}  // namespace halvern::server
