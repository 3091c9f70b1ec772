// A raw wire-protocol client for the server tests: builds OP_MSG and
// OP_QUERY messages byte by byte and reads replies, over a plain socket or
// an OpenSSL client connection on 127.0.0.1. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_wire/codec.h"

namespace morvalen_server::testing {

// Appends the low byte first, as the wire protocol wants: 16 becomes 10 00 00 00 in hex. Going
// through the unsigned type makes -1 come out as four ff bytes.
inline void put_i32(std::string& out, int32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff));
  }
}

// `declared_length` lets a test announce a length that does not match the bytes sent. Left out, it
// is the 16 header bytes plus the body, so a 5-byte body declares 21.
inline std::string with_header(int32_t request_id, int32_t op_code, std::string_view body,
                               std::optional<int32_t> declared_length = std::nullopt) {
  std::string out;
  put_i32(out, declared_length.value_or(static_cast<int32_t>(16 + body.size())));
  put_i32(out, request_id);
  // The responseTo field, zero because this message is a request.
  put_i32(out, 0);
  put_i32(out, op_code);
  out.append(body);
  return out;
}

// An OP_MSG with one body section and, optionally, one document sequence.
inline std::string op_msg(int32_t request_id, const morvalen_core::BsonDocument& body,
                          uint32_t flags = 0, std::string_view seq_id = {},
                          const std::vector<morvalen_core::BsonDocument>& seq = {}) {
  std::string b;
  put_i32(b, static_cast<int32_t>(flags));
  // Section kind 0, a single body document.
  b.push_back('\0');
  b += morvalen_core::encode_document(body);
  // Without a `seq_id` no second section is written, and `seq` is ignored.
  if (!seq_id.empty()) {
    std::string docs;
    for (const auto& d : seq) docs += morvalen_core::encode_document(d);
    b.push_back('\1');
    // The section size counts its own four bytes, the identifier, the closing NUL and the
    // documents, but not the kind byte. With a nine-letter identifier that is 14 plus the
    // documents.
    put_i32(b, static_cast<int32_t>(4 + seq_id.size() + 1 + docs.size()));
    b.append(seq_id);
    b.push_back('\0');
    b += docs;
  }
  return with_header(request_id, morvalen_wire::kOpMsg, b);
}

inline std::string op_query(int32_t request_id, std::string_view ns,
                            const morvalen_core::BsonDocument& query) {
  std::string b;
  put_i32(b, 0);
  b.append(ns);
  b.push_back('\0');
  put_i32(b, 0);
  // The number to return; the 0 written before it is the number to skip. A negative count asks for
  // that many documents and no open cursor.
  put_i32(b, -1);
  b += morvalen_core::encode_document(query);
  return with_header(request_id, morvalen_wire::kOpQuery, b);
}

struct Reply {
  morvalen_wire::MessageHeader header;
  uint32_t flags = 0;           // OP_MSG flagBits; OP_REPLY responseFlags
  int32_t number_returned = 0;  // OP_REPLY only
  morvalen_core::BsonDocument doc;
};

// The result of waiting for a reply.
enum class Wait { kReply, kClosed, kTimedOut };

// Owns the socket and, after start_tls, the TLS session on it. One connection lasts for the life
// of the object.
class WireClient {
 public:
  explicit WireClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection does not throw; it is only recorded, and connected() tells the test
    // about it.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // A copy would close the same socket and free the same session twice.
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;
  ~WireClient() {
    // SSL_set_fd leaves the socket in the caller's hands, so freeing the session does not close it
    // and the descriptor needs its own close.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Runs a TLS handshake as a client over this socket.
  bool start_tls(SSL_CTX* ctx) {
    // From here on send and read_exact go through TLS because ssl_ is set, even if the handshake
    // then fails. Call this once per client, before any plain bytes are sent.
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  bool send(std::string_view bytes) {
    // One call may take only part of the bytes, so the loop drops what was sent and goes on with
    // the rest.
    while (!bytes.empty()) {
      const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                             : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one whole reply message, waiting at most `timeout` in all.
  Wait read(Reply& out, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    // A single deadline covers header and body together, so a slow header leaves less time for the
    // body.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string header;
    if (Wait w = read_exact(header, 16, deadline); w != Wait::kReply) return w;
    out.header = morvalen_wire::read_header(header);
    std::string body;
    // A length shorter than the header itself would make the subtraction below meaningless.
    if (out.header.message_length < 16) return Wait::kClosed;
    if (Wait w = read_exact(body, out.header.message_length - 16, deadline); w != Wait::kReply) {
      return w;
    }
    if (out.header.op_code == morvalen_wire::kOpReply) {
      // In an OP_REPLY body the flags take bytes 0 to 3, the cursor id 4 to 11, the starting
      // position 12 to 15 and the count 16 to 19, so the first document begins at byte 20.
      out.flags = static_cast<uint32_t>(morvalen_wire::rd_i32(body, 0));
      out.number_returned = morvalen_wire::rd_i32(body, 16);
      out.doc = morvalen_core::decode_document(std::string_view(body).substr(20)).value();
      return Wait::kReply;
    }
    auto parsed = morvalen_wire::parse_op_msg(body);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return Wait::kClosed;
    out.flags = parsed->flags;
    out.doc = morvalen_core::decode_document(parsed->body).value();
    return Wait::kReply;
  }

  // A reply is expected; fails the test otherwise.
  Reply expect_reply() {
    Reply r;
    EXPECT_EQ(read(r), Wait::kReply);
    return r;
  }

  // True when the server closes the connection without sending anything.
  bool closed_without_reply(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    Reply r;
    return read(r, timeout) == Wait::kClosed;
  }

 private:
  Wait read_exact(std::string& out, size_t n, std::chrono::steady_clock::time_point deadline) {
    out.clear();
    char buf[65536];
    while (out.size() < n) {
      // OpenSSL may already hold decrypted bytes that have left the socket. Polling then would
      // wait for data that has already come, so the poll is skipped.
      if (!ssl_ || SSL_pending(ssl_) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Wait::kTimedOut;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready == 0) return Wait::kTimedOut;
        if (ready < 0) return Wait::kClosed;
      }
      // Never asks for more than is still missing, so the start of the next message stays unread
      // for the next call.
      const size_t want = std::min(sizeof buf, n - out.size());
      ssize_t got = 0;
      if (ssl_) {
        got = SSL_read(ssl_, buf, static_cast<int>(want));
        // The bytes that came in held no application data yet, so the loop goes back to waiting
        // under the same deadline.
        if (got <= 0 && SSL_get_error(ssl_, static_cast<int>(got)) == SSL_ERROR_WANT_READ) {
          continue;
        }
      } else {
        got = ::recv(fd_, buf, want, 0);
      }
      // Zero is an orderly close and a negative value an error; callers see both as a closed
      // connection.
      if (got <= 0) return Wait::kClosed;
      out.append(buf, static_cast<size_t>(got));
    }
    return Wait::kReply;
  }

  int fd_ = -1;
  bool connected_ = false;
  SSL* ssl_ = nullptr;
};

}  // namespace morvalen_server::testing
