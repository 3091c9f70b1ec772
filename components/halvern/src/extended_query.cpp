// The extended query protocol's messages of Describe and Execute.
#include "halvern/api/extended_query.h"

#include <algorithm>
#include <utility>

#include "halvern/api/copy.h"
#include "halvern/api/simple_query.h"
#include "halvern/messages/query.h"
#include "halvern/server/framed.h"

namespace halvern::api::query {
namespace {

namespace rsp = messages::response;
namespace eq = messages::extendedquery;
using Phase = portal::PortalExecutionState::Phase;

// Every message is a named value before it is awaited on: g++ 12 destroys
// a temporary made inside a co_await expression twice.

constexpr std::string_view kSelectTag = "SELECT";
// Rows taken from a portal per hold of its lock.
constexpr size_t kRowBatch = 1024;

}  // namespace

// No field list means the statement returns no rows and is answered with NoData. A list that is
// present but empty still gives a RowDescription.
asio::awaitable<Result<void>> send_describe_response(
    server::FramedSocket& socket, const std::optional<std::vector<results::FieldInfo>>& fields) {
  if (!fields) {
    const messages::HalvernBackendMessage none{eq::NoData{}};
    co_return co_await socket.queue(none);
  }
  const messages::HalvernBackendMessage description{results::into_row_description(*fields)};
  // queue_now returns a value when it has dealt with the message, be it success or error. An empty
  // return means the same message must go through the awaited queue.
  if (auto queued = socket.queue_now(description)) co_return std::move(*queued);
  co_return co_await socket.queue(description);
}

asio::awaitable<Result<void>> send_statement_description(
    server::FramedSocket& socket, std::span<const uint32_t> parameter_oids,
    const std::optional<std::vector<results::FieldInfo>>& fields) {
  // The span only borrows the OIDs, so they are copied into the message that lives across the
  // await.
  const messages::HalvernBackendMessage parameters{eq::ParameterDescription{
      std::vector<uint32_t>(parameter_oids.begin(), parameter_oids.end())}};
  if (auto ok = co_await socket.queue(parameters); !ok) co_return ok;
  co_return co_await send_describe_response(socket, fields);
}

asio::awaitable<Result<void>> write_portal_rows(server::FramedSocket& socket,
                                                portal::PortalExecutionState& state,
                                                uint64_t row_limit) {
  // This tag stands when the portal has already finished: executing it again finds no result to
  // take a tag from and answers SELECT 0.
  std::string tag(kSelectTag);
  bool append_count = true;
  bool suspended = false;
  bool ended = false;
  // Counts the rows of this call only, not those sent before an earlier suspension.
  uint64_t sent = 0;
  std::vector<Result<messages::data::DataRow>> taken;
  // Rows are taken in batches under the lock and written after it is
  // released, so a result without a limit never sits whole in memory.
  while (!suspended && !ended) {
    taken.clear();
    {
      // The lock ends with this block, before the first co_await, so it is never held while the
      // coroutine is suspended.
      std::lock_guard lock(state.mutex);
      if (state.phase == Phase::NotStarted)
        co_return std::unexpected(HalvernError::portal_not_started());
      // Reached by a portal that is finished and by a started one without a row source. Only the
      // latter still has a tag to offer.
      if (state.phase != Phase::Started || !state.result || !state.result->rows) {
        if (state.phase == Phase::Started && state.result) {
          tag = state.result->tag;
          append_count = state.result->append_row_count;
        }
        state.phase = Phase::Finished;
        state.result.reset();
        ended = true;
      } else {
        // Copied on each pass because the result may be released a few lines below, before the tag
        // is used.
        tag = state.result->tag;
        append_count = state.result->append_row_count;
        // The limit is reached without pulling the row after it.
        size_t want = kRowBatch;
        // A limit of 1500 asks for 1024 rows and then 476. The subtraction cannot wrap, since the
        // loop stops once sent reaches the limit. A limit of 0 means no limit.
        if (row_limit != 0) want = static_cast<size_t>(std::min<uint64_t>(want, row_limit - sent));
        // True means the source is exhausted, though taken may still hold its last rows, which are
        // written below. This is tested before the limit, so a source that ends exactly on the
        // limit completes instead of suspending.
        if (state.result->rows->next_batch(taken, want)) {
          state.phase = Phase::Finished;
          state.result.reset();
          ended = true;
        } else if (row_limit != 0 && sent + taken.size() >= row_limit) {
          suspended = true;
        }
      }
    }
    for (auto& item : taken) {
      // A failed row ends the call without CommandComplete, and the rows taken after it are
      // dropped.
      if (!item) co_return std::unexpected(std::move(item.error()));
      auto queued = socket.queue_row_buffered(*item);
      if (!queued) co_return std::unexpected(std::move(queued.error()));
      // False means the buffer did not take the row, so it is moved into a full message and
      // awaited.
      if (!*queued) {
        const messages::HalvernBackendMessage row{std::move(*item)};
        if (auto ok = co_await socket.queue(row); !ok) co_return ok;
      }
      ++sent;
    }
  }
  // The phase stays Started and the result stays in the state, so the next call carries on from
  // the following row.
  if (suspended) {
    const messages::HalvernBackendMessage suspend{eq::PortalSuspended{}};
    co_return co_await socket.queue(suspend);
  }
  results::Tag done(std::move(tag));
  // With 5 rows, a call limited to 3 suspends and the next one without a limit ends in SELECT 2.
  if (append_count) done.with_rows(sent);
  const messages::HalvernBackendMessage complete{done.into_command_complete()};
  if (auto queued = socket.queue_now(complete)) co_return std::move(*queued);
  co_return co_await socket.queue(complete);
}

asio::awaitable<Result<void>> send_execute_response(server::FramedSocket& socket,
                                                    results::Response response,
                                                    portal::PortalExecutionState& state,
                                                    uint64_t row_limit, ExecuteOutcome& outcome) {
  if (auto* rows = response.get<results::QueryResponse>()) {
    {
      // The block releases the lock before write_portal_rows, which locks the same mutex.
      std::lock_guard lock(state.mutex);
      state.phase = Phase::Started;
      state.result = std::make_shared<results::QueryResponse>(std::move(*rows));
    }
    co_return co_await write_portal_rows(socket, state, row_limit);
  }
  // Set before sending, so the caller sees it even if the send fails.
  if (response.get<results::TransactionEnd>()) outcome.ended_transaction = true;
  co_return co_await send_rowless_response(socket, response, outcome.status, true);
}

}  // namespace halvern::api::query
