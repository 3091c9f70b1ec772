// The output side of a document-server connection: writing OP_MSG replies
// (with a handler's cursor batch spliced in), the BadValue answer to a body
// that cannot be parsed, the exact-length read used for every header and
// body, and the two streams that answer one request with several replies
// flagged moreToCome (exhaust getMore and awaitable hello).
//
// Every routine works on a ByteStream, so plain sockets, TLS and in-memory
// test streams share one implementation.
//
// Thread safety: each routine runs on its connection's thread. The only
// state shared between connections is ReplyShared's atomics.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvalen_commands/context.h"
#include "morvalen_commands/lib.h"
#include "morvalen_core/bson.h"
#include "morvalen_wire/codec.h"

namespace morvalen_server {

// A failed read or write, or a reply that could not be encoded.
struct IoError {
  enum class Kind {
    kInvalidData,   // a reply that cannot be encoded
    kInvalidInput,  // a setting or file the server cannot use
    kWouldBlock,    // the receive time-out passed with nothing to read
    kWriteZero,     // a send accepted no bytes
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string message;

  static IoError invalid_data(std::string message) {
    return IoError{Kind::kInvalidData, std::move(message)};
  }
  static IoError invalid_input(std::string message) {
    return IoError{Kind::kInvalidInput, std::move(message)};
  }
  static IoError other(std::string message) { return IoError{Kind::kOther, std::move(message)}; }
};

// The byte stream of one connection: the socket itself or a TLS layer over
// it. Not thread-safe; owned by the connection's thread.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Sends every byte or fails.
  virtual std::expected<void, IoError> write_all(std::string_view bytes) = 0;
  // Receives at most buf.size() bytes, waiting no longer than the
  // connection's receive time-out; 0 means end of stream. A wait that
  // found nothing fails with kWouldBlock.
  virtual std::expected<size_t, IoError> read_some(std::span<char> buf) = 0;
  // Bytes received and not yet handed out: a read of at most this many
  // returns them all at once, without waiting.
  virtual size_t buffered() const { return 0; }
};

// A plain TCP connection. Does not own the descriptor; the connection
// thread sets its receive time-out (250 ms) and closes it.
//
// Small reads go through a fixed read-ahead buffer, so that a request's
// header and body, which the client sends together, cost one receive call
// instead of two. Reads at least as large as the buffer go straight to the
// socket once what is buffered has been handed out.
//
// After a reply has gone out, the first receive polls the socket for a
// short while before it sleeps: a client that sends its next request at
// once then finds this thread awake, and neither side pays for waking the
// other (on a virtual machine the larger part of a small request's round
// trip). A connection whose client was slower than the window stops
// polling for a growing number of replies, so slow and idle clients cost
// one window now and then; only a few connections of the whole server poll
// at once, and none where the process can run fewer than four threads at
// once (its CPUs and its control group's quota decide).
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Retries interrupted sends; never raises SIGPIPE on a closed peer.
  std::expected<void, IoError> write_all(std::string_view bytes) override;
  std::expected<size_t, IoError> read_some(std::span<char> buf) override;
  size_t buffered() const override { return ahead_end_ - ahead_pos_; }

 private:
  static constexpr size_t kReadAhead = 16 * 1024;

  std::expected<size_t, IoError> receive(char* data, size_t size);
  // Polls for the next request for up to the window: what recv returned
  // (with errno left as it set it), or nullopt when nothing came or no
  // poller slot was free.
  std::optional<ssize_t> receive_polling(char* data, size_t size);

  int fd_;
  // Bytes received but not yet handed out: ahead_[ahead_pos_, ahead_end_).
  std::unique_ptr<char[]> ahead_;
  size_t ahead_pos_ = 0;
  size_t ahead_end_ = 0;
  // A reply went out since the last receive.
  bool replied_ = false;
  // Replies after which the next receive sleeps at once, and the number to
  // skip after the next poll that finds nothing.
  uint32_t polls_skipped_ = 0;
  uint32_t poll_backoff_ = 0;
};

// What reply writing reads of the server's shared state. The server's
// shared state holds one for all its connections.
struct ReplyShared {
  // Request id of the next reply message, of any connection; starts at 1.
  // Headers carry its low 32 bits.
  std::atomic<uint64_t> next_request_id{1};
  // Set when the server stops.
  std::atomic<bool> stop{false};
  // A whole message must arrive within this time of its first bytes.
  std::optional<std::chrono::milliseconds> message_timeout;
};

// The refusal to send instead of a reply body that may not go out: BSON
// ObjectTooLarge (10334) when the message, with `framing` bytes around the
// body, would pass the wire's message limit, or when a document of the
// cursor batch the body carries is over the document limit. None when the
// body may be sent.
std::optional<morvalen_core::BsonDocument> oversized_reply(std::string_view body, size_t framing);

// Takes the request id of one reply message.
int32_t take_request_id(ReplyShared& shared);

// One command run through dispatch: the reply, whether dispatch asked to
// close the connection, and the cursor batch the handler left.
struct DispatchOutcome {
  morvalen_core::BsonDocument reply;
  bool close_connection = false;
  std::optional<morvalen_commands::PendingBatch> pending;
  // The cluster-time fields that end the reply, when dispatch left them
  // for the encoder (only where run_dispatch is asked to).
  std::optional<morvalen_commands::ClusterTimeFields> cluster_time;
};
// Runs a command body for the streaming routines, with the connection's own
// dispatch data bound in.
using Redispatch = std::function<DispatchOutcome(const morvalen_core::BsonDocument& body)>;

// The bytes of a reply's body document; with a pending batch, its raw
// documents are spliced into the reply's `cursor` document.
std::expected<std::string, IoError> cursor_or_plain_body(
    const morvalen_core::BsonDocument& reply,
    const std::optional<morvalen_commands::PendingBatch>& pending);
// `ok` is a non-zero double (NaN included), int32 or int64.
bool reply_ok(const morvalen_core::BsonDocument& reply);

// One OP_MSG reply with flagBits 0 and the pending batch spliced in; with
// `cluster_time`, its fields are written after the reply's own, as if the
// reply ended with them.
std::expected<void, IoError> write_op_msg(
    ByteStream& stream, int32_t response_to, ReplyShared& shared,
    const morvalen_core::BsonDocument& reply,
    const std::optional<morvalen_commands::PendingBatch>& pending,
    const morvalen_commands::ClusterTimeFields* cluster_time = nullptr);
// One OP_MSG reply document with the given flag bits.
std::expected<void, IoError> write_op_msg_flags(ByteStream& stream, int32_t response_to,
                                                ReplyShared& shared,
                                                const morvalen_core::BsonDocument& doc,
                                                uint32_t flags);
// The BadValue answer to a body that cannot be parsed; always an OP_MSG,
// also for an OP_QUERY request.
std::expected<void, IoError> send_bad_value(ByteStream& stream, int32_t response_to,
                                            ReplyShared& shared,
                                            const morvalen_wire::WireError& error);

enum class ReadOutcome {
  kComplete,
  // End of stream, the server is stopping, or the message deadline passed.
  kClosed,
};
// Fills `buf` exactly. `deadline` belongs to the caller, who clears it
// before each message's header and passes the same one to the header and
// body reads: it is set when the message's first bytes arrive.
std::expected<ReadOutcome, IoError> read_full(
    ByteStream& stream, std::span<char> buf, const ReplyShared& shared,
    std::optional<std::chrono::steady_clock::time_point>& deadline);

// How the connection answers one dispatched OP_MSG.
enum class ReplyRoute {
  kNone,            // moreToCome: no reply at all
  kExhaustGetMore,  // stream_exhaust_getmore
  kAwaitableHello,  // stream_awaitable_hello
  kSingle,          // write_op_msg once
};
ReplyRoute reply_route(uint32_t request_flags, const morvalen_core::BsonDocument& body,
                       const morvalen_core::BsonDocument& reply);

enum class StreamOutcome {
  kContinue,    // serve the next request on this connection
  kEndQuietly,  // close the connection
};

// Replies to an awaitable hello until the client sends a byte or goes away,
// a write fails, dispatch asks to close, or the server stops (which gets
// the first reply once more with flagBits 0).
std::expected<StreamOutcome, IoError> stream_awaitable_hello(
    ByteStream& stream, int32_t response_to, ReplyShared& shared,
    const morvalen_core::BsonDocument& body, const Redispatch& redispatch,
    morvalen_core::BsonDocument first_reply);

// Streams a getMore's batches until the cursor finishes, a batch comes
// back empty, a reply has no cursor document, a write fails or dispatch
// asks to close. Does not look at the stop flag.
std::expected<StreamOutcome, IoError> stream_exhaust_getmore(
    ByteStream& stream, int32_t response_to, ReplyShared& shared,
    const morvalen_core::BsonDocument& body, const Redispatch& redispatch,
    morvalen_core::BsonDocument first_reply,
    std::optional<morvalen_commands::PendingBatch> first_pending);

}  // namespace morvalen_server
