#include "morvalen_server/reply.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "morvalen_core/cpus.h"

namespace morvalen_server {

using morvalen_commands::PendingBatch;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using Clock = std::chrono::steady_clock;

namespace {

// Header, flagBits and the kind-0 section byte in front of the body.
constexpr size_t kOpMsgPrefix = morvalen_wire::kHeaderSize + 4 + 1;
// The largest reply buffer a thread keeps between replies.
constexpr size_t kKeptReplyBuffer = 64 * 1024;
// The code of a reply too large to send (BSONObjectTooLarge).
constexpr int32_t kBsonObjectTooLargeCode = 10334;
// The wait between awaitable hello replies when the request names none.
constexpr int64_t kDefaultAwaitMillis = 10'000;
constexpr int64_t kLongestAwaitMillis = int64_t{100} * 365 * 24 * 3600 * 1000;

IoError os_error(std::string_view what, int err) {
  return IoError{IoError::Kind::kOther, std::string(what) + ": " + std::strerror(err)};
}

void append_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void store_u32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string encode_plain(const BsonDocument& doc) {
  std::string out;
  out.reserve(256);
  morvalen_wire::append_reply_document(out, doc);
  return out;
}

// A whole OP_MSG message around an encoded body, built in one buffer of
// exactly its length.
std::string frame_op_msg(std::string_view body, int32_t request_id, int32_t response_to,
                         uint32_t flags) {
  std::string out;
  out.reserve(kOpMsgPrefix + body.size());
  morvalen_wire::append_header(out, {static_cast<int32_t>(kOpMsgPrefix + body.size()), request_id,
                                     response_to, morvalen_wire::kOpMsg});
  append_u32(out, flags);
  out.push_back('\0');
  out.append(body);
  return out;
}

// Writes an encoded body as one message; the request id is taken here so
// that a reply that failed to encode uses none. A body that may not be sent
// goes as its refusal instead.
std::expected<void, IoError> send_body(ByteStream& stream, int32_t response_to, ReplyShared& shared,
                                       std::string_view body, uint32_t flags) {
  if (auto refusal = oversized_reply(body, kOpMsgPrefix)) {
    return stream.write_all(
        frame_op_msg(encode_plain(*refusal), take_request_id(shared), response_to, flags));
  }
  return stream.write_all(frame_op_msg(body, take_request_id(shared), response_to, flags));
}

// Appends a reply's body document to `out`: plainly, or with the pending
// batch's raw documents spliced into its cursor.
std::expected<void, IoError> append_body(std::string& out, const BsonDocument& reply,
                                         const std::optional<PendingBatch>& pending) {
  if (!pending) {
    morvalen_wire::append_reply_document(out, reply);
    return {};
  }
  auto ok = morvalen_wire::append_cursor_reply(out, reply, pending->field, pending->docs);
  if (!ok) return std::unexpected(IoError::invalid_data(ok.error().to_string()));
  return {};
}

// Sends one reply message whose body is encoded straight into the message
// buffer, behind room for the header, flag bits and section kind, so that
// the body is neither built in a string of its own nor copied. Otherwise as
// send_body: the request id is taken only once the body is encoded, and a
// body that may not be sent goes as its refusal.
std::expected<void, IoError> send_reply(
    ByteStream& stream, int32_t response_to, ReplyShared& shared, const BsonDocument& reply,
    const std::optional<PendingBatch>& pending, uint32_t flags,
    const morvalen_commands::ClusterTimeFields* cluster_time = nullptr) {
  // A buffer the thread keeps from one reply to the next, so that a small
  // reply is encoded without an allocation; a large one's memory goes once
  // it is sent.
  thread_local std::string message;
  struct Trim {
    ~Trim() {
      if (message.capacity() > kKeptReplyBuffer) std::string().swap(message);
    }
  } trim;
  message.reserve(kOpMsgPrefix + 256);
  message.resize(kOpMsgPrefix);
  if (auto ok = append_body(message, reply, pending); !ok) return ok;
  if (cluster_time) {
    // The fields go in front of the body's final NUL, and the body's
    // length grows by them.
    message.pop_back();
    morvalen_commands::append_cluster_time_elements(message, *cluster_time);
    message.push_back('\0');
    store_u32(message.data() + kOpMsgPrefix, static_cast<uint32_t>(message.size() - kOpMsgPrefix));
  }
  const std::string_view body = std::string_view(message).substr(kOpMsgPrefix);
  if (oversized_reply(body, kOpMsgPrefix)) {
    return send_body(stream, response_to, shared, body, flags);
  }
  char* at = message.data();
  store_u32(at, static_cast<uint32_t>(message.size()));
  store_u32(at + 4, static_cast<uint32_t>(take_request_id(shared)));
  store_u32(at + 8, static_cast<uint32_t>(response_to));
  store_u32(at + 12, static_cast<uint32_t>(morvalen_wire::kOpMsg));
  store_u32(at + 16, flags);
  at[20] = '\0';  // section kind 0: the body
  return stream.write_all(message);
}

// A write that ends a stream: sent, or the connection is done; only a
// reply that cannot be encoded is an error.
std::expected<StreamOutcome, IoError> final_write(ByteStream& stream, int32_t response_to,
                                                  ReplyShared& shared, const BsonDocument& reply,
                                                  const std::optional<PendingBatch>& pending,
                                                  uint32_t flags) {
  auto body = cursor_or_plain_body(reply, pending);
  if (!body) return std::unexpected(body.error());
  if (!send_body(stream, response_to, shared, *body, flags)) return StreamOutcome::kEndQuietly;
  return StreamOutcome::kContinue;
}

int64_t await_millis(const BsonDocument& body) {
  const BsonValue* v = body.get("maxAwaitTimeMS");
  int64_t wait = kDefaultAwaitMillis;
  if (v && v->is_int64()) {
    wait = v->as_int64();
  } else if (v && v->is_int32()) {
    wait = v->as_int32();
  }
  // A wait is counted in nanoseconds from now, so one of more than about 292
  // years overflows and its deadline has passed at once: the stream would
  // then answer back to back without pause. A century waits as long as any
  // client can tell.
  return std::clamp<int64_t>(wait, 0, kLongestAwaitMillis);
}

const BsonDocument* cursor_of(const BsonDocument& reply) {
  const BsonValue* c = reply.get("cursor");
  return c && c->is_document() ? &c->as_document() : nullptr;
}

// The batch array a cursor document carries: nextBatch, else firstBatch.
const BsonArray* batch_array(const BsonDocument& cursor) {
  for (std::string_view field : {"nextBatch", "firstBatch"}) {
    const BsonValue* v = cursor.get(field);
    if (v && v->is_array()) return &v->as_array();
  }
  return nullptr;
}

bool batch_empty(const BsonDocument& cursor, const std::optional<PendingBatch>& pending) {
  if (pending) return pending->docs.empty();
  const BsonArray* batch = batch_array(cursor);
  return !batch || batch->empty();
}

bool cursor_finished(const BsonDocument& cursor) {
  const BsonValue* id = cursor.get("id");
  return !id || !id->is_int64() || id->as_int64() == 0;
}

std::string string_field_or(const BsonDocument& doc, std::string_view name,
                            std::string_view fallback) {
  const BsonValue* v = doc.get(name);
  return v && v->is_string() ? v->as_string() : std::string(fallback);
}

// Stands for a body that needs no look inside.
std::expected<morvalen_core::RawDocument, morvalen_core::BsonError> no_raw_document() {
  return std::unexpected(morvalen_core::BsonError{});
}

}  // namespace

std::expected<void, IoError> SocketStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("send", errno));
    }
    if (n == 0) return std::unexpected(IoError{IoError::Kind::kWriteZero, "send wrote no bytes"});
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  replied_ = true;
  return {};
}

std::expected<size_t, IoError> SocketStream::read_some(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (ahead_pos_ == ahead_end_) {
    if (buf.size() >= kReadAhead) return receive(buf.data(), buf.size());
    if (!ahead_) ahead_ = std::make_unique<char[]>(kReadAhead);
    auto n = receive(ahead_.get(), kReadAhead);
    if (!n || *n == 0) return n;
    ahead_pos_ = 0;
    ahead_end_ = *n;
  }
  const size_t n = std::min(buf.size(), ahead_end_ - ahead_pos_);
  std::memcpy(buf.data(), ahead_.get() + ahead_pos_, n);
  ahead_pos_ += n;
  return n;
}

namespace {

// How long a receive after a reply polls before it sleeps. A client that
// sends its requests back to back answers a reply within 10-30 us when it
// is compiled and within 150-300 us through an interpreted driver, both on
// a loopback connection. On a virtual machine a thread that sleeps instead
// waits for its idle CPU to be woken, and its next request took about 75 us
// longer there. Past twice the interpreted driver's gap, spinning would cost
// far more CPU than it saves time, so a slower client's polls fail and back
// off.
constexpr auto kPollWindow = std::chrono::microseconds(500);
// The most replies a connection sleeps after without polling, once its
// polls keep finding nothing.
constexpr uint32_t kMostPollsSkipped = 64;
// Connections polling at this moment, of the whole server.
std::atomic<int> g_pollers{0};

// At most a quarter of the threads this process can run poll, and none
// where client and server would then compete for too few threads.
int most_pollers() {
  return morvalen_core::spin_waits_pay() ? static_cast<int>(morvalen_core::usable_threads() / 4)
                                         : 0;
}

}  // namespace

std::optional<ssize_t> SocketStream::receive_polling(char* data, size_t size) {
  if (polls_skipped_ > 0) {
    --polls_skipped_;
    return std::nullopt;
  }
  if (g_pollers.fetch_add(1, std::memory_order_relaxed) >= most_pollers()) {
    g_pollers.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  std::optional<ssize_t> got;
  int got_errno = 0;
  const auto until = Clock::now() + kPollWindow;
  do {
    const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      got = n;
      got_errno = errno;
      break;
    }
    sched_yield();
  } while (Clock::now() < until);
  g_pollers.fetch_sub(1, std::memory_order_relaxed);
  // The caller reads a failed receive's errno.
  errno = got_errno;
  if (got) {
    poll_backoff_ = 0;
  } else {
    poll_backoff_ = std::min(std::max(poll_backoff_ * 2, uint32_t{1}), kMostPollsSkipped);
    polls_skipped_ = poll_backoff_;
  }
  return got;
}

std::expected<size_t, IoError> SocketStream::receive(char* data, size_t size) {
  std::optional<ssize_t> polled;
  if (std::exchange(replied_, false)) polled = receive_polling(data, size);
  const ssize_t n = polled ? *polled : ::recv(fd_, data, size, 0);
  if (n >= 0) return static_cast<size_t>(n);
  // An interrupted wait is treated like a timed-out one: the caller checks
  // the stop flag and its deadline, then waits again.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return std::unexpected(IoError{IoError::Kind::kWouldBlock, "receive timed out"});
  }
  return std::unexpected(os_error("recv", errno));
}

std::optional<BsonDocument> oversized_reply(std::string_view body, size_t framing) {
  auto refusal = [](std::string message) {
    return BsonDocument{{"ok", 0.0},
                        {"errmsg", std::move(message)},
                        {"code", kBsonObjectTooLargeCode},
                        {"codeName", "BSONObjectTooLarge"}};
  };
  // Only a cursor's batch carries result documents; any other reply is
  // bounded by the message size alone. No document within a body of at most
  // the largest document's size can be too large.
  const bool may_hold_oversized =
      body.size() > static_cast<size_t>(morvalen_core::kMaxBsonObjectSize);
  if (auto raw = may_hold_oversized ? morvalen_core::RawDocument::from(body) : no_raw_document();
      raw) {
    auto cursor = raw->find("cursor");
    if (cursor && *cursor && (*cursor)->type == morvalen_core::BsonType::kDocument) {
      const morvalen_core::RawDocument cursor_doc = (*cursor)->as_document();
      for (std::string_view field : {"firstBatch", "nextBatch"}) {
        auto batch = cursor_doc.find(field);
        if (!batch || !*batch || (*batch)->type != morvalen_core::BsonType::kArray) continue;
        auto it = (*batch)->as_document().iter();
        morvalen_core::RawElement doc;
        while (it.next(doc)) {
          if (doc.value.size() > static_cast<size_t>(morvalen_core::kMaxBsonObjectSize)) {
            return refusal(fmt::format("result document too large. size in bytes: {}, max size: {}",
                                       doc.value.size(), morvalen_core::kMaxBsonObjectSize));
          }
        }
      }
    }
  }
  const size_t message_size = framing + body.size();
  if (message_size > static_cast<size_t>(morvalen_wire::kMaxMessageLength)) {
    return refusal(fmt::format("reply too large. size in bytes: {}, max size: {}", message_size,
                               morvalen_wire::kMaxMessageLength));
  }
  return std::nullopt;
}

int32_t take_request_id(ReplyShared& shared) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(shared.next_request_id.fetch_add(1, std::memory_order_relaxed)));
}

std::expected<std::string, IoError> cursor_or_plain_body(
    const BsonDocument& reply, const std::optional<PendingBatch>& pending) {
  if (!pending) return encode_plain(reply);
  std::string out;
  if (auto ok = append_body(out, reply, pending); !ok) return std::unexpected(ok.error());
  return out;
}

bool reply_ok(const BsonDocument& reply) {
  const BsonValue* ok = reply.get("ok");
  if (!ok) return false;
  if (ok->is_double()) return ok->as_double() != 0.0 || std::isnan(ok->as_double());
  if (ok->is_int32()) return ok->as_int32() != 0;
  if (ok->is_int64()) return ok->as_int64() != 0;
  return false;
}

std::expected<void, IoError> write_op_msg(ByteStream& stream, int32_t response_to,
                                          ReplyShared& shared, const BsonDocument& reply,
                                          const std::optional<PendingBatch>& pending,
                                          const morvalen_commands::ClusterTimeFields* cluster_time) {
  return send_reply(stream, response_to, shared, reply, pending, 0, cluster_time);
}

std::expected<void, IoError> write_op_msg_flags(ByteStream& stream, int32_t response_to,
                                                ReplyShared& shared, const BsonDocument& doc,
                                                uint32_t flags) {
  return send_reply(stream, response_to, shared, doc, std::nullopt, flags);
}

std::expected<void, IoError> send_bad_value(ByteStream& stream, int32_t response_to,
                                            ReplyShared& shared,
                                            const morvalen_wire::WireError& error) {
  const BsonDocument reply{{"ok", 0.0},
                           {"errmsg", "invalid BSON in body: " + error.to_string()},
                           {"code", int32_t{2}},
                           {"codeName", "BadValue"}};
  return write_op_msg(stream, response_to, shared, reply, std::nullopt);
}

std::expected<ReadOutcome, IoError> read_full(ByteStream& stream, std::span<char> buf,
                                              const ReplyShared& shared,
                                              std::optional<Clock::time_point>& deadline) {
  size_t got = 0;
  while (got < buf.size()) {
    if (shared.stop.load(std::memory_order_relaxed)) return ReadOutcome::kClosed;
    if (deadline && Clock::now() >= *deadline) return ReadOutcome::kClosed;
    auto n = stream.read_some(buf.subspan(got));
    if (!n) {
      if (n.error().kind == IoError::Kind::kWouldBlock) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return ReadOutcome::kClosed;
    // The clock starts at a message's first bytes, so an idle connection
    // may wait for its next message without limit.
    if (!deadline && shared.message_timeout) deadline = Clock::now() + *shared.message_timeout;
    got += *n;
  }
  return ReadOutcome::kComplete;
}

ReplyRoute reply_route(uint32_t request_flags, const BsonDocument& body,
                       const BsonDocument& reply) {
  if (request_flags & morvalen_wire::kMoreToCome) return ReplyRoute::kNone;
  if (request_flags & morvalen_wire::kExhaustAllowed) {
    if (body.contains("getMore") && cursor_of(reply)) return ReplyRoute::kExhaustGetMore;
    if (!body.empty()) {
      const std::string& name = body.at(0).first;
      const bool is_hello = name == "hello" || name == "isMaster" || name == "ismaster";
      if (is_hello && body.contains("maxAwaitTimeMS") && reply_ok(reply)) {
        return ReplyRoute::kAwaitableHello;
      }
    }
  }
  return ReplyRoute::kSingle;
}

std::expected<StreamOutcome, IoError> stream_awaitable_hello(
    ByteStream& stream, int32_t response_to, ReplyShared& shared, const BsonDocument& body,
    const Redispatch& redispatch, BsonDocument first_reply) {
  const auto wait = std::chrono::milliseconds(await_millis(body));
  if (!write_op_msg_flags(stream, response_to, shared, first_reply, morvalen_wire::kMoreToCome)) {
    return StreamOutcome::kEndQuietly;
  }
  for (;;) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (shared.stop.load(std::memory_order_relaxed)) {
        // The client learns the server is going away from a last reply
        // that does not promise more.
        (void)write_op_msg_flags(stream, response_to, shared, first_reply, 0);
        return StreamOutcome::kContinue;
      }
      if (Clock::now() >= deadline) break;
      // Any byte from the client, end of stream or error ends the stream;
      // the receive time-out bounds each wait.
      char byte = 0;
      auto n = stream.read_some(std::span<char>(&byte, 1));
      if (!n && n.error().kind == IoError::Kind::kWouldBlock) continue;
      return StreamOutcome::kEndQuietly;
    }
    DispatchOutcome next = redispatch(body);
    if (next.close_connection) return StreamOutcome::kEndQuietly;
    // A pending batch left by the handler is dropped unsent.
    if (!write_op_msg_flags(stream, response_to, shared, next.reply, morvalen_wire::kMoreToCome)) {
      return StreamOutcome::kEndQuietly;
    }
  }
}

std::expected<StreamOutcome, IoError> stream_exhaust_getmore(
    ByteStream& stream, int32_t response_to, ReplyShared& shared, const BsonDocument& body,
    const Redispatch& redispatch, BsonDocument first_reply,
    std::optional<PendingBatch> first_pending) {
  const BsonValue* get_more = body.get("getMore");
  if (!get_more) return StreamOutcome::kContinue;
  const BsonValue cursor_id = *get_more;
  const std::string collection = string_field_or(body, "collection", "");
  const std::string db = string_field_or(body, "$db", "admin");
  std::string ns = db + "." + collection;
  if (const BsonDocument* c = cursor_of(first_reply)) {
    ns = string_field_or(*c, "ns", ns);
  }

  BsonDocument reply = std::move(first_reply);
  std::optional<PendingBatch> pending = std::move(first_pending);
  for (;;) {
    const BsonDocument* cursor = cursor_of(reply);
    if (!cursor) {
      // An error reply (or anything without a cursor) ends the stream.
      return final_write(stream, response_to, shared, reply, std::nullopt, 0);
    }
    const bool empty = batch_empty(*cursor, pending);
    if (cursor_finished(*cursor)) {
      // The last documents travel with the still-open id and moreToCome;
      // a separate empty batch with id 0 ends the stream.
      if (!empty) {
        std::expected<std::string, IoError> last;
        if (pending) {
          const BsonDocument shell{{"cursor", BsonDocument{{"id", cursor_id}, {"ns", ns}}},
                                   {"ok", 1.0}};
          last = cursor_or_plain_body(shell, PendingBatch{pending->docs, "nextBatch"});
        } else {
          const BsonDocument with_batch{
              {"cursor",
               BsonDocument{{"nextBatch", *batch_array(*cursor)}, {"id", cursor_id}, {"ns", ns}}},
              {"ok", 1.0}};
          last = encode_plain(with_batch);
        }
        if (!last) return std::unexpected(last.error());
        if (!send_body(stream, response_to, shared, *last, morvalen_wire::kMoreToCome)) {
          return StreamOutcome::kEndQuietly;
        }
      }
      const BsonDocument terminal{
          {"cursor", BsonDocument{{"nextBatch", BsonArray{}}, {"id", int64_t{0}}, {"ns", ns}}},
          {"ok", 1.0}};
      return final_write(stream, response_to, shared, terminal, std::nullopt, 0);
    }
    if (empty) {
      // The cursor stays open; the client sends a new getMore for it.
      return final_write(stream, response_to, shared, reply, pending, 0);
    }
    auto bytes = cursor_or_plain_body(reply, pending);
    if (!bytes) return std::unexpected(bytes.error());
    if (!send_body(stream, response_to, shared, *bytes, morvalen_wire::kMoreToCome)) {
      return StreamOutcome::kEndQuietly;
    }

    BsonDocument next{{"getMore", cursor_id}, {"collection", collection}, {"$db", db}};
    for (std::string_view field : {"batchSize", "maxTimeMS"}) {
      if (const BsonValue* v = body.get(field)) next.append(std::string(field), *v);
    }
    DispatchOutcome out = redispatch(next);
    if (out.close_connection) return StreamOutcome::kEndQuietly;
    reply = std::move(out.reply);
    pending = std::move(out.pending);
  }
}

}  // namespace morvalen_server
