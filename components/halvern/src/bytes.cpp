// Connection byte buffers and shared slices.
#include "halvern/bytes.h"

#include <algorithm>
#include <cstring>

namespace halvern {
namespace {

// Connection bytes live in reference-counted blocks, so a slice handed out keeps its block alive
// without copying. The read side keeps its unread bytes between begin_ and end_: append, or
// prepare followed by commit, extends the end, while consume and split_to advance the start. The
// write side appends integers most significant byte first and NUL-terminated strings.
std::shared_ptr<uint8_t> allocate(size_t capacity) {
  return std::shared_ptr<uint8_t>(new uint8_t[std::max<size_t>(capacity, 1)],
                                  std::default_delete<uint8_t[]>());
}

}  // namespace

Bytes Bytes::copy_from(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  std::shared_ptr<uint8_t> block = allocate(data.size());
  std::memcpy(block.get(), data.data(), data.size());
  return Bytes(std::move(block), data.size());
}

Bytes Bytes::copy_from(std::string_view data) {
  return copy_from(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Shares the block through an aliasing pointer; the caller must keep offset and length within this
// slice. An empty result holds no block.
Bytes Bytes::slice(size_t offset, size_t length) const {
  if (length == 0) return {};
  return Bytes(std::shared_ptr<const uint8_t>(data_, data_.get() + offset), length);
}

ReadBuffer::ReadBuffer(size_t capacity) : block_(allocate(capacity)), capacity_(capacity) {}

void ReadBuffer::reserve_tail(size_t n) {
  const size_t unread = size();
  // A block that a Bytes still shares is frozen: its unread bytes move to a
  // fresh block, so no shared byte is ever overwritten.
  const bool shared = block_.use_count() > 1;
  if (!shared && capacity_ - end_ >= n) return;
  // Sliding the unread bytes to the front is enough here: with capacity 16, begin_ 10, end_ 14 and
  // n 8, the tail has 2 bytes, but 4 + 8 fits once moved.
  if (!shared && capacity_ >= unread + n) {
    std::memmove(block_.get(), block_.get() + begin_, unread);
  } else {
    // Doubling needs a non-zero start, which a buffer built with capacity 0 lacks.
    size_t capacity = std::max(capacity_, kInitialCapacity);
    while (capacity < unread + n) capacity *= 2;
    std::shared_ptr<uint8_t> fresh = allocate(capacity);
    if (unread > 0) std::memcpy(fresh.get(), block_.get() + begin_, unread);
    block_ = std::move(fresh);
    capacity_ = capacity;
  }
  begin_ = 0;
  end_ = unread;
}

void ReadBuffer::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve_tail(bytes.size());
  std::memcpy(block_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void ReadBuffer::append(std::string_view bytes) {
  append(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The span covers the whole free tail, so it may exceed n; commit then records how many bytes were
// written.
std::span<uint8_t> ReadBuffer::prepare(size_t n) {
  reserve_tail(n);
  return {block_.get() + end_, capacity_ - end_};
}

void ReadBuffer::commit(size_t n) { end_ = std::min(end_ + n, capacity_); }

void ReadBuffer::consume(size_t n) {
  begin_ += std::min(n, size());
  if (begin_ == end_ && block_.use_count() == 1) begin_ = end_ = 0;
}

// The returned slice shares the block, which makes the next reserve_tail move to a fresh one while
// the slice lives.
Bytes ReadBuffer::split_to(size_t n) {
  n = std::min(n, size());
  if (n == 0) return {};
  Bytes out(std::shared_ptr<const uint8_t>(block_, block_.get() + begin_), n);
  begin_ += n;
  return out;
}

void WriteBuffer::put_u16(uint16_t v) {
  put_u8(static_cast<uint8_t>(v >> 8));
  put_u8(static_cast<uint8_t>(v));
}

void WriteBuffer::put_u32(uint32_t v) {
  const char be[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                      static_cast<char>(v >> 8), static_cast<char>(v)};
  bytes_.append(be, 4);
}

void WriteBuffer::put_cstring(std::string_view text) {
  bytes_.append(text.substr(0, text.find('\0')));
  bytes_.push_back('\0');
}

// Must agree with put_cstring, which also stops at the first NUL: "ab", NUL, "cd" counts 3.
size_t cstring_length(std::string_view text) {
  const size_t nul = text.find('\0');
  return (nul == std::string_view::npos ? text.size() : nul) + 1;
}

}  // namespace halvern
