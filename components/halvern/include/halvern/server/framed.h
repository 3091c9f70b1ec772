// The framed socket of a connection: the TCP stream, the read and write
// buffers and the server codec over the client record. Handler operations
// receive it, use it exclusively while they run, and queue, send and flush
// through it.
//
// Writes are batched: queue() encodes into the write buffer (flushing first
// when 8192 bytes or more wait there), send() queues and flushes. A flush
// that makes no progress within the write time-out fails, and the
// connection ends: a peer that stops reading cannot hold the server's
// memory or task.
//
// g++ 12 miscompiles an aggregate temporary made inside a co_await
// expression (its strings are freed from the wrong address): build a message
// as a named value first, then `co_await socket.send(message)`.
//
// Thread safety: one connection task owns it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/api/client.h"
#include "halvern/bytes.h"
#include "halvern/error.h"
#include "halvern/messages/backend.h"
#include "halvern/messages/frontend.h"

namespace halvern::server {

// The connection stream: always plain TCP, as no encryption layer exists.
using MaybeTls = asio::ip::tcp::socket;

// What a read of the socket came to.
enum class ReadOutcome : uint8_t { Data, EndOfStream };

class FramedSocket : public api::ClientInfo {
 public:
  static constexpr size_t kFlushThreshold = 8192;
  static constexpr size_t kReadChunk = 8192;

  FramedSocket(MaybeTls stream, asio::ip::tcp::endpoint peer,
               std::chrono::steady_clock::duration write_timeout);

  // Encodes into the write buffer, first flushing when it already holds
  // kFlushThreshold bytes or more. An unencodable message is not written
  // and fails as an IoError carrying the protocol error.
  asio::awaitable<Result<void>> queue(const messages::HalvernBackendMessage& message);
  // A data row queued without a suspension: encoded into the write buffer
  // (true) unless the buffer already holds kFlushThreshold bytes or more
  // (false: nothing is written, and queue() is the way). A row streams out
  // in its hundreds, where a coroutine per row costs more than its bytes.
  Result<bool> queue_row_buffered(const messages::data::DataRow& row);
  // queue() without a suspension while the write buffer holds less than
  // kFlushThreshold bytes: its outcome, or nullopt when nothing was written
  // and queue() is the way. A group's replies are a handful of small
  // messages, where a coroutine each costs more than their bytes.
  std::optional<Result<void>> queue_now(const messages::HalvernBackendMessage& message);
  asio::awaitable<Result<void>> send(const messages::HalvernBackendMessage& message);
  asio::awaitable<Result<void>> flush();

  // One message decoded from the bytes already read, in the mode of the
  // current phase; nullopt when more bytes are needed.
  Result<std::optional<messages::HalvernFrontendMessage>> decode_buffered();
  // Reads what the socket has into the read buffer. Bytes are kept even
  // when the wait is abandoned (cancelled) afterwards.
  asio::awaitable<Result<ReadOutcome>> read_more();

  // Shuts down the sending side; "not connected" counts as success.
  Result<void> shutdown_send();

  MaybeTls& stream() { return stream_; }
  ReadBuffer& read_buffer() { return read_; }
  WriteBuffer& write_buffer() { return write_; }

 private:
  Result<void> encode(const messages::HalvernBackendMessage& message);

  MaybeTls stream_;
  ReadBuffer read_;
  WriteBuffer write_;
  std::chrono::steady_clock::duration write_timeout_;
  bool at_end_ = false;
};

// ErrorResponse ('E') or NoticeResponse ('N') with each field's text passed
// through the transcoder; a field it leaves alone goes out as UTF-8.
// Fails with MessageTooLarge, writing nothing, past the Int32 length.
Result<void> encode_transcoded_fields(uint8_t type,
                                      const std::vector<std::pair<char, std::string>>& fields,
                                      const api::BackendMessageTranscoder& transcoder,
                                      WriteBuffer& buf);

}  // namespace halvern::server
