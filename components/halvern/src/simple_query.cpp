// The simple query flow's protocol side: phase, decoding, the empty query,
// each response as messages, and ReadyForQuery with the tracked status.
#include "halvern/api/simple_query.h"

#include <span>
#include <utility>
#include <vector>

#include "halvern/api/copy.h"
#include "halvern/api/query.h"
#include "halvern/server/framed.h"

namespace halvern::api::query {
namespace {

namespace rsp = messages::response;
using Kind = ConnectionPhase::Kind;
using results::Response;

// Rows pulled from a stream at once before they are queued.
constexpr size_t kRowsPerPull = 256;

// Every message below is a named value before it is awaited on, and every
// call with temporary arguments is made before its co_await: g++ 12
// destroys a temporary made inside a co_await expression twice.

// RowDescription, every row the stream yields, then CommandComplete. An
// error item ends the response: the rows already queued stay queued.
asio::awaitable<Result<void>> send_rows(server::FramedSocket& socket,
                                        results::QueryResponse& response) {
  std::span<const results::FieldInfo> fields;
  if (response.schema) fields = *response.schema;
  const messages::HalvernBackendMessage description{results::into_row_description(fields)};
  if (auto queued = socket.queue_now(description)) {
    if (!*queued) co_return std::move(*queued);
  } else if (auto ok = co_await socket.queue(description); !ok) {
    co_return ok;
  }
  size_t sent = 0;
  // Rows are pulled a batch at a time and queued after, so that a stream
  // with a fixed cost per pull pays it once per batch.
  std::vector<Result<messages::data::DataRow>> taken;
  bool spent = !response.rows;
  while (!spent) {
    taken.clear();
    spent = response.rows->next_batch(taken, kRowsPerPull);
    for (auto& item : taken) {
      if (!item) co_return std::unexpected(std::move(item.error()));
      auto queued = socket.queue_row_buffered(*item);
      if (!queued) co_return std::unexpected(std::move(queued.error()));
      if (!*queued) {
        const messages::HalvernBackendMessage row{std::move(*item)};
        if (auto ok = co_await socket.queue(row); !ok) co_return ok;
      }
      ++sent;
    }
  }
  results::Tag tag(std::move(response.tag));
  if (response.append_row_count) tag.with_rows(sent);
  const messages::HalvernBackendMessage complete{tag.into_command_complete()};
  if (auto queued = socket.queue_now(complete)) co_return std::move(*queued);
  co_return co_await socket.queue(complete);
}

// One response as its messages; `status` is the tracked transaction status.
asio::awaitable<Result<void>> send_response(server::FramedSocket& socket, Response& response,
                                            uint8_t& status) {
  if (auto* rows = response.get<results::QueryResponse>())
    co_return co_await send_rows(socket, *rows);
  co_return co_await send_rowless_response(socket, response, status, false);
}

}  // namespace

asio::awaitable<Result<void>> send_rowless_response(server::FramedSocket& socket,
                                                    Response& response, uint8_t& status,
                                                    bool extended) {
  if (response.get<results::EmptyQuery>()) {
    const messages::HalvernBackendMessage empty{rsp::EmptyQueryResponse{}};
    co_return co_await socket.queue(empty);
  }
  if (auto* done = response.get<results::Execution>()) {
    co_return co_await send_execution_response(socket, done->tag);
  }
  if (auto* start = response.get<results::TransactionStart>()) {
    // A block that starts (an AND CHAIN ending a failed one included), or
    // a failure that ROLLBACK TO cleared, leaves the block usable.
    status = rsp::kTransactionInBlock;
    co_return co_await send_execution_response(socket, start->tag);
  }
  if (auto* end = response.get<results::TransactionEnd>()) {
    status = rsp::kTransactionIdle;
    co_return co_await send_execution_response(socket, end->tag);
  }
  if (auto* report = response.get<results::ErrorReport>()) {
    if (status != rsp::kTransactionIdle) status = rsp::kTransactionFailed;
    const messages::HalvernBackendMessage error{rsp::ErrorResponse(std::move(report->info))};
    co_return co_await socket.queue(error);
  }
  if (auto* in = response.get<results::CopyIn>()) {
    auto call = copy::send_copy_in_response(socket, std::move(in->response));
    auto ok = co_await std::move(call);
    if (ok) socket.set_state(ConnectionPhase::copy(extended));
    co_return ok;
  }
  if (auto* out = response.get<results::CopyOut>()) {
    auto call = copy::send_copy_out_response(socket, std::move(out->response));
    co_return co_await std::move(call);
  }
  auto& both = std::get<results::CopyBoth>(response.value);
  auto call = copy::send_copy_both_response(socket, std::move(both.response));
  auto ok = co_await std::move(call);
  if (ok) socket.set_state(ConnectionPhase::copy(extended));
  co_return ok;
}

asio::awaitable<Result<void>> send_execution_response(server::FramedSocket& socket,
                                                      const results::Tag& tag) {
  const messages::HalvernBackendMessage complete{tag.into_command_complete()};
  co_return co_await socket.queue(complete);
}

asio::awaitable<Result<void>> SimpleQueryFlow::on_query(
    server::FramedSocket& socket, const messages::simplequery::Query& message) {
  co_return co_await _on_query(socket, message);
}

asio::awaitable<Result<void>> SimpleQueryFlow::_on_query(
    server::FramedSocket& socket, const messages::simplequery::Query& message) {
  if (socket.state().kind() != Kind::Ready) {
    co_return std::unexpected(HalvernError::not_ready_for_query());
  }
  uint8_t status = socket.transaction_status();
  socket.set_state(Kind::QueryRunning);
  auto decoded = decode_query_text(message.raw_query.view());
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  std::string text = std::move(*decoded);
  if (is_empty_query(text)) {
    const messages::HalvernBackendMessage empty{rsp::EmptyQueryResponse{}};
    if (auto ok = co_await socket.queue(empty); !ok) co_return ok;
  } else {
    auto call = do_query(socket, std::move(text));
    auto responses = co_await std::move(call);
    if (!responses) co_return std::unexpected(std::move(responses.error()));
    for (Response& response : *responses) {
      if (auto ok = co_await send_response(socket, response, status); !ok) co_return ok;
    }
  }
  // The status the query's statements left stands for the ReadyForQuery
  // that a COPY FROM STDIN sends after its CopyDone or CopyFail too.
  socket.set_transaction_status(status);
  // A COPY FROM STDIN now owns the connection until CopyDone or CopyFail.
  if (socket.state().kind() == Kind::Copy) co_return Result<void>{};
  socket.set_state(Kind::Ready);
  if (auto ok = co_await before_ready_for_query(socket); !ok) co_return ok;
  const messages::HalvernBackendMessage ready{rsp::ReadyForQuery{status}};
  co_return co_await socket.send(ready);
}

}  // namespace halvern::api::query
