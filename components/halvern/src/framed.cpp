// The framed socket: buffered reads and writes of one connection and the
// server codec, which passes error and notice texts through the
// connection's transcoder.
#include "halvern/server/framed.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace halvern::server {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

HalvernError io_failure(std::error_code ec) { return HalvernError::io_error(ec); }

// The fields of an ErrorResponse or NoticeResponse, or null.
const std::vector<std::pair<char, std::string>>* error_fields(
    const messages::HalvernBackendMessage& message, uint8_t& type) {
  if (const auto* e = std::get_if<messages::response::ErrorResponse>(&message.kind)) {
    type = messages::response::ErrorResponse::kType;
    return &e->fields;
  }
  if (const auto* n = std::get_if<messages::response::NoticeResponse>(&message.kind)) {
    type = messages::response::NoticeResponse::kType;
    return &n->fields;
  }
  return nullptr;
}

// An unencodable message as the IoError that queue() fails with.
HalvernError unencodable(const HalvernError& error) {
  const std::string text = error.text();
  return HalvernError::io_error(
      std::make_error_code(std::errc::invalid_argument), text,
      std::make_shared<const error::ForeignError>(error::ForeignError{text, nullptr}));
}

}  // namespace

FramedSocket::FramedSocket(MaybeTls stream, asio::ip::tcp::endpoint peer,
                           std::chrono::steady_clock::duration write_timeout)
    : api::ClientInfo(std::move(peer)), stream_(std::move(stream)), write_timeout_(write_timeout) {
  // Synchronous calls on the socket return at once instead of waiting:
  // flush first writes what the socket takes without a wait.
  std::error_code ignored;
  stream_.non_blocking(true, ignored);
}

Result<void> FramedSocket::encode(const messages::HalvernBackendMessage& message) {
  Result<void> ok;
  uint8_t type = 0;
  const auto* fields = error_fields(message, type);
  std::shared_ptr<api::BackendMessageTranscoder> transcoder;
  if (fields != nullptr) transcoder = session_extensions().get<api::BackendMessageTranscoder>();
  if (transcoder) {
    ok = encode_transcoded_fields(type, *fields, *transcoder, write_);
  } else {
    ok = message.encode(write_);
  }
  if (!ok) return std::unexpected(unencodable(ok.error()));
  return {};
}

Result<bool> FramedSocket::queue_row_buffered(const messages::data::DataRow& row) {
  if (write_.size() >= kFlushThreshold) return false;
  if (auto ok = messages::encode_message(row, write_); !ok)
    return std::unexpected(unencodable(ok.error()));
  return true;
}

std::optional<Result<void>> FramedSocket::queue_now(
    const messages::HalvernBackendMessage& message) {
  if (write_.size() >= kFlushThreshold) return std::nullopt;
  return encode(message);
}

asio::awaitable<Result<void>> FramedSocket::queue(const messages::HalvernBackendMessage& message) {
  if (write_.size() >= kFlushThreshold) {
    if (auto ok = co_await flush(); !ok) co_return ok;
  }
  co_return encode(message);
}

asio::awaitable<Result<void>> FramedSocket::send(const messages::HalvernBackendMessage& message) {
  if (auto queued = queue_now(message)) {
    if (!*queued) co_return std::move(*queued);
  } else if (auto ok = co_await queue(message); !ok) {
    co_return ok;
  }
  co_return co_await flush();
}

asio::awaitable<Result<void>> FramedSocket::flush() {
  using namespace asio::experimental::awaitable_operators;
  // A reply usually fits the socket's buffer: written at once it needs no
  // timer and no wait. What the socket does not take goes the timed way.
  if (!write_.empty() && stream_.non_blocking()) {
    std::error_code ec;
    const size_t n = stream_.write_some(asio::buffer(write_.data(), write_.size()), ec);
    if (!ec) {
      write_.consume(n);
    } else if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return std::unexpected(io_failure(ec));
    }
  }
  while (!write_.empty()) {
    asio::steady_timer timer(stream_.get_executor(), write_timeout_);
    auto outcome =
        co_await (stream_.async_write_some(asio::buffer(write_.data(), write_.size()), kTuple) ||
                  timer.async_wait(kTuple));
    if (outcome.index() == 1) {
      // The peer took nothing for the whole time-out: give up on it.
      std::error_code ignored;
      stream_.close(ignored);
      co_return std::unexpected(io_failure(std::make_error_code(std::errc::timed_out)));
    }
    auto [ec, n] = std::get<0>(outcome);
    write_.consume(n);
    if (ec) co_return std::unexpected(io_failure(ec));
  }
  co_return Result<void>{};
}

Result<std::optional<messages::HalvernFrontendMessage>> FramedSocket::decode_buffered() {
  return messages::HalvernFrontendMessage::decode(read_, decode_context());
}

asio::awaitable<Result<ReadOutcome>> FramedSocket::read_more() {
  // A stream at its end is not read again: the reactor reports the end once,
  // and a second wait for it would never complete.
  if (at_end_) co_return ReadOutcome::EndOfStream;
  std::span<uint8_t> room = read_.prepare(kReadChunk);
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
  read_.commit(n);
  if (n > 0) co_return ReadOutcome::Data;
  if (ec == asio::error::eof) {
    at_end_ = true;
    co_return ReadOutcome::EndOfStream;
  }
  if (ec) co_return std::unexpected(io_failure(ec));
  co_return ReadOutcome::Data;
}

Result<void> FramedSocket::shutdown_send() {
  std::error_code ec;
  stream_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) return std::unexpected(io_failure(ec));
  return {};
}

Result<void> encode_transcoded_fields(uint8_t type,
                                      const std::vector<std::pair<char, std::string>>& fields,
                                      const api::BackendMessageTranscoder& transcoder,
                                      WriteBuffer& buf) {
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  size_t length = 4 + 1;
  for (const auto& [field_type, text] : fields) {
    // A text is written up to its first NUL, as every C string is.
    const std::string_view cut(text.data(), cstring_length(text) - 1);
    texts.push_back(transcoder.transcode(cut).value_or(std::string(cut)));
    length += 2 + cstring_length(texts.back()) - 1;
  }
  if (length > messages::kInt32Limit) {
    return std::unexpected(HalvernError::message_too_large(messages::kInt32Limit, length));
  }
  buf.reserve_more(1 + length);
  buf.put_u8(type);
  buf.put_i32(static_cast<int32_t>(length));
  for (size_t i = 0; i < fields.size(); ++i) {
    buf.put_u8(static_cast<uint8_t>(fields[i].first));
    buf.put_cstring(texts[i]);
  }
  buf.put_u8(0);
  return {};
}

}  // namespace halvern::server
