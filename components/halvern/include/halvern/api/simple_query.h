// The simple query flow: a Query message from its text to ReadyForQuery.
//
// The protocol layer checks the phase, decodes the text, answers an empty
// query, sends every response the session's do_query returns, and ends with
// the session's before-ready hook and ReadyForQuery. Statements, their
// transaction and their notices are the session's.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/api/handlers.h"
#include "halvern/api/response.h"
#include "halvern/api/results.h"
#include "halvern/error.h"
#include "halvern/messages/query.h"

namespace halvern::server {
class FramedSocket;
}

namespace halvern::api::query {

// A session that answers Query messages through the shared flow.
class SimpleQueryFlow : public SimpleQueryHandler {
 public:
  // Awaits _on_query.
  asio::awaitable<Result<void>> on_query(server::FramedSocket& socket,
                                         const messages::simplequery::Query& message) override;

  // The whole flow. Fails, with nothing sent, when the connection is not
  // ready; when do_query fails, or a response cannot be sent, the error is
  // returned for the loop's error reply and no ReadyForQuery is sent here.
  asio::awaitable<Result<void>> _on_query(server::FramedSocket& socket,
                                          const messages::simplequery::Query& message);

  // The query bytes as text, read in the session's client encoding; an
  // error when they are not valid in it, and then nothing runs.
  virtual Result<std::string> decode_query_text(std::string_view raw) = 0;
  // Runs every statement of a non-empty query; the responses in order. It
  // may write notices, parameter reports and a FATAL error itself.
  virtual asio::awaitable<Result<std::vector<results::Response>>> do_query(
      server::FramedSocket& socket, std::string text) = 0;
  // Just before ReadyForQuery (the session's notifications).
  virtual asio::awaitable<Result<void>> before_ready_for_query(server::FramedSocket& socket) = 0;
};

// Queues CommandComplete for `tag`.
asio::awaitable<Result<void>> send_execution_response(server::FramedSocket& socket,
                                                      const results::Tag& tag);

// A response without rows, as its messages: an empty query, a command
// tag, a transaction start or end (which set `status`), an error (which
// marks an open block failed) or the start of a COPY, after which the
// connection is in the COPY phase of the simple or the `extended` flow.
asio::awaitable<Result<void>> send_rowless_response(server::FramedSocket& socket,
                                                    results::Response& response, uint8_t& status,
                                                    bool extended);

}  // namespace halvern::api::query
