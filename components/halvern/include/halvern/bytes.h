// Byte buffers of a connection: the growable read buffer that frontend
// messages are decoded from, the write buffer that backend messages are
// encoded into, and Bytes, an immutable shared slice.
//
// Payloads (CopyData, Bind values, raw query bytes) are split off the read
// buffer as Bytes that share its storage instead of being copied. A block
// that has been shared is never written again: the read buffer moves its
// unread bytes to a fresh block before it next takes data, so a Bytes stays
// valid and unchanged for as long as it lives, on any thread.
//
// Thread safety: ReadBuffer and WriteBuffer belong to one connection task;
// Bytes is immutable and may be shared freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace halvern {

class Bytes {
 public:
  Bytes() = default;
  // An owned copy of `data`.
  static Bytes copy_from(std::span<const uint8_t> data);
  static Bytes copy_from(std::string_view data);

  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  // The bytes [offset, offset + length), sharing this slice's storage.
  // The caller keeps offset + length <= size().
  Bytes slice(size_t offset, size_t length) const;

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  friend class ReadBuffer;
  Bytes(std::shared_ptr<const uint8_t> data, size_t size) : data_(std::move(data)), size_(size) {}

  std::shared_ptr<const uint8_t> data_;
  size_t size_ = 0;
};

class ReadBuffer {
 public:
  static constexpr size_t kInitialCapacity = 8192;

  explicit ReadBuffer(size_t capacity = kInitialCapacity);
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // Unread bytes.
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  const uint8_t* data() const { return block_.get() + begin_; }
  std::span<const uint8_t> span() const { return {data(), size()}; }

  void append(std::span<const uint8_t> bytes);
  void append(std::string_view bytes);
  // Room for at least `n` more bytes at the end, to read a socket into;
  // `commit` then adds the bytes that were written there.
  std::span<uint8_t> prepare(size_t n);
  void commit(size_t n);

  // Drops the first `n` unread bytes (n <= size()).
  void consume(size_t n);
  // Takes the first `n` unread bytes (n <= size()) as a shared slice.
  Bytes split_to(size_t n);

 private:
  void reserve_tail(size_t n);

  std::shared_ptr<uint8_t> block_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The bytes waiting to be written to a connection. Grows as messages need.
class WriteBuffer {
 public:
  static constexpr size_t kInitialCapacity = 8192;

  WriteBuffer() { bytes_.reserve(kInitialCapacity); }

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }
  std::string_view view() const { return bytes_; }
  void clear() { bytes_.clear(); }
  // Drops the first `n` bytes (after a partial write).
  void consume(size_t n) { bytes_.erase(0, n); }
  // Back to `n` bytes (drops what a failed encoding wrote).
  void truncate(size_t n) { bytes_.resize(n); }
  void reserve_more(size_t n) { bytes_.reserve(bytes_.size() + n); }

  void put_u8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void put_i16(int16_t v) { put_u16(static_cast<uint16_t>(v)); }
  void put_u16(uint16_t v);
  void put_i32(int32_t v) { put_u32(static_cast<uint32_t>(v)); }
  void put_u32(uint32_t v);
  void put_bytes(std::span<const uint8_t> v) {
    bytes_.append(reinterpret_cast<const char*>(v.data()), v.size());
  }
  void put_bytes(std::string_view v) { bytes_.append(v); }
  // The text up to, not including, its first NUL, then one NUL.
  void put_cstring(std::string_view text);

 private:
  std::string bytes_;
};

// Bytes a text takes as a C string: up to its first NUL, plus the NUL.
size_t cstring_length(std::string_view text);

}  // namespace halvern
