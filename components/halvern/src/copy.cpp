// COPY responses: the start of the sub-protocol and the COPY TO stream.
#include "halvern/api/copy.h"

#include <string_view>

#include "halvern/api/results.h"
#include "halvern/server/framed.h"

namespace halvern::api::copy {
namespace {

namespace cp = messages::copy;

// The COPY response message of `columns` columns, every one in the overall
// format; MessageTooLarge before any list is made when it cannot fit.
template <typename M>
Result<M> build(const CopyResponse& response) {
  // Counts the length field itself (4), the overall format (1), the column count (2) and two bytes
  // per column, so 3 columns give 13.
  const size_t length = 4 + 1 + 2 + 2 * response.columns;
  // The count has a bound of its own, so one so large that doubling it wraps to a small length is
  // refused too.
  if (response.columns > messages::kBackendSmallLimit || length > M::kMaxLength) {
    return std::unexpected(HalvernError::message_too_large(M::kMaxLength, length));
  }
  M m;
  m.format = response.format;
  m.column_formats.assign(response.columns, response.format);
  return m;
}

// A build error returns before anything reaches the socket.
template <typename M>
asio::awaitable<Result<void>> send_response(server::FramedSocket& socket,
                                            const CopyResponse& response) {
  auto m = build<M>(response);
  if (!m) co_return std::unexpected(std::move(m.error()));
  const messages::HalvernBackendMessage message{std::move(*m)};
  co_return co_await socket.send(message);
}

// The binary COPY trailer, alone or behind the file header of a COPY
// without rows: sent like any payload, but no row.
bool is_binary_trailer(const Bytes& b) {
  // The explicit 11 keeps the closing NUL, which a view made from the bare literal would drop.
  constexpr std::string_view kSignature("PGCOPY\n\xff\r\n\0", 11);
  // The 11 signature bytes, 4 of flags and 4 for the length of the header extension.
  constexpr size_t kHeaderSize = 19;
  const std::string_view v = b.view();
  // A 21-byte payload without the signature is an ordinary row, even if it happens to end in FF
  // FF.
  if (v.size() == kHeaderSize + 2 && !v.starts_with(kSignature)) return false;
  if (v.size() != 2 && v.size() != kHeaderSize + 2) return false;
  return static_cast<uint8_t>(v[v.size() - 2]) == 0xFF && static_cast<uint8_t>(v.back()) == 0xFF;
}

// The response is taken by value because its data source is read across suspensions. A failed item
// ends the stream at once, with neither CopyDone nor CommandComplete after it.
template <typename M>
asio::awaitable<Result<void>> stream_out(server::FramedSocket& socket, CopyResponse response) {
  if (auto ok = co_await send_response<M>(socket, response); !ok) co_return ok;
  size_t rows = 0;
  for (;;) {
    std::optional<Result<Bytes>> item;
    // Without a data source the item stays empty, so the loop ends on its first pass and the tag
    // reports 0 rows.
    if (response.data) item = co_await response.data->next();
    if (!item) break;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    Bytes payload = std::move(**item);
    if (payload.empty()) continue;
    // One payload counts as one row. The test has to come before the payload is moved into the
    // message.
    if (!is_binary_trailer(payload)) ++rows;
    const messages::HalvernBackendMessage data{cp::CopyData{std::move(payload)}};
    if (auto ok = co_await socket.queue(data); !ok) co_return ok;
  }
  const messages::HalvernBackendMessage done{cp::CopyDone{}};
  if (auto ok = co_await socket.queue(done); !ok) co_return ok;
  const messages::HalvernBackendMessage complete{
      results::Tag("COPY").with_rows(rows).into_command_complete()};
  co_return co_await socket.send(complete);
}

}  // namespace

// Sends the opening message only; response.data is not read here.
asio::awaitable<Result<void>> send_copy_in_response(server::FramedSocket& socket,
                                                    CopyResponse response) {
  co_return co_await send_response<cp::CopyInResponse>(socket, response);
}

asio::awaitable<Result<void>> send_copy_out_response(server::FramedSocket& socket,
                                                     CopyResponse response) {
  co_return co_await stream_out<cp::CopyOutResponse>(socket, std::move(response));
}

// Differs from COPY OUT only in the type of the opening message.
asio::awaitable<Result<void>> send_copy_both_response(server::FramedSocket& socket,
                                                      CopyResponse response) {
  co_return co_await stream_out<cp::CopyBothResponse>(socket, std::move(response));
}

}  // namespace halvern::api::copy
