// Test helpers: building frontend bytes by hand, and reading backend bytes
// with a decoder of the framing that shares no code with the library.
#pragma once

#include <asio/buffer.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace halvern::testing {

inline std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string cstr(std::string_view s) { return std::string(s) + '\0'; }

// A tagged frontend message with its length word computed.
inline std::string tagged(char type, std::string_view body) {
  return std::string(1, type) + be32(static_cast<uint32_t>(4 + body.size())) + std::string(body);
}

// A tagged message with a length word given as is.
inline std::string tagged_with_length(char type, uint32_t length, std::string_view body) {
  return std::string(1, type) + be32(length) + std::string(body);
}

// Everything the socket receives until the read fails, normally at the
// peer's close; `ec` is what ended it.
template <typename Socket>
std::string read_to_end(Socket& socket, std::error_code& ec) {
  std::string out;
  char buf[4096];
  for (;;) {
    const size_t n = socket.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) return out;
  }
}

// An untyped start-up or cancel packet with its length word computed.
inline std::string packet(std::string_view body) {
  return be32(static_cast<uint32_t>(4 + body.size())) + std::string(body);
}

// Reads what a backend message holds. Every read checks the bytes left and
// throws on a short read, so a framing fault fails the test loudly.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : s_(bytes) {}

  size_t remaining() const { return s_.size() - pos_; }
  bool done() const { return pos_ == s_.size(); }

  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  int16_t i16() {
    const std::string_view b = take(2);
    return static_cast<int16_t>((uint8_t(b[0]) << 8) | uint8_t(b[1]));
  }
  int32_t i32() {
    const std::string_view b = take(4);
    return static_cast<int32_t>((uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) |
                                (uint32_t(uint8_t(b[2])) << 8) | uint32_t(uint8_t(b[3])));
  }
  std::string bytes(size_t n) { return std::string(take(n)); }
  std::string cstring() {
    const size_t nul = s_.find('\0', pos_);
    if (nul == std::string_view::npos) throw std::runtime_error("unterminated C string");
    std::string out(s_.substr(pos_, nul - pos_));
    pos_ = nul + 1;
    return out;
  }

 private:
  std::string_view take(size_t n) {
    if (remaining() < n) throw std::runtime_error("read past the message");
    std::string_view out = s_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// One framed backend message: its type byte and its body. The length word
// must match the bytes exactly.
struct Framed {
  char type;
  std::string body;
};

inline Framed unframe(std::string_view bytes) {
  WireReader r(bytes);
  Framed f;
  f.type = static_cast<char>(r.u8());
  const int32_t length = r.i32();
  if (length < 4 || static_cast<size_t>(length) != bytes.size() - 1) {
    throw std::runtime_error("length word " + std::to_string(length) + " for " +
                             std::to_string(bytes.size()) + " bytes");
  }
  f.body = r.bytes(static_cast<size_t>(length) - 4);
  return f;
}

}  // namespace halvern::testing
