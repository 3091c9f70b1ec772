// Reading stored rows of one fixed-width shape by offset, without walking
// their elements: a GROUP BY's read fields, a join's filtered columns.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_pgserver {

// Where the read fields lie in rows of one shape. Rows whose elements are
// all of fixed width (integers, doubles, timestamps, NULLs) and that
// match a row read in full byte for byte outside their values have the
// same elements at the same offsets: those rows are not walked element by
// element again. Any other row is walked in full, and teaches the shape
// again while that pays.
class FixedRowShape {
 public:
  // Whether `bytes` has the learnt shape; then `found` and `present` are
  // what a full walk would give.
  bool read(std::string_view bytes, std::vector<morvalen_core::RawElement>& found,
            uint64_t& present) {
    if (!matches(bytes)) return false;
    fill(bytes, found, present);
    return true;
  }

  // Whether `bytes` has the learnt shape, its fields left unread.
  bool matches(std::string_view bytes) {
    if (!known_) return false;
    if (bytes.size() != mask_.size()) {
      ++misses_;
      return false;
    }
    const char* a = bytes.data();
    const char* b = model_.data();
    const char* m = mask_.data();
    const size_t n = bytes.size();
    uint64_t diff = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) diff |= (word(a + i) ^ word(b + i)) & word(m + i);
    if (i < n && n >= 8) {
      // The last word, overlapping bytes already compared.
      const size_t last = n - 8;
      diff |= (word(a + last) ^ word(b + last)) & word(m + last);
    } else {
      for (; i < n; ++i)
        diff |= static_cast<uint64_t>(static_cast<unsigned char>(a[i] ^ b[i]) &
                                      static_cast<unsigned char>(m[i]));
    }
    if (diff != 0) {
      ++misses_;
      return false;
    }
    ++hits_;
    return true;
  }

  // What read gives for `bytes`, which matches the shape.
  void fill(std::string_view bytes, std::vector<morvalen_core::RawElement>& found,
            uint64_t& present) const {
    const char* a = bytes.data();
    for (const At& at : at_)
      found[at.slot] =
          morvalen_core::RawElement{at.type, std::string_view(a + at.name, at.name_size),
                                    std::string_view(a + at.value, at.value_size)};
    present = present_;
  }

  // Where a row of the shape holds the value of read field `slot`: its type
  // and the offset of its value; none when such rows lack the field.
  std::optional<std::pair<morvalen_core::BsonType, size_t>> value_of(size_t slot) const {
    for (const At& at : at_)
      if (at.slot == slot) return std::pair{at.type, at.value};
    return std::nullopt;
  }

  // Counts the shapes learnt, so that what a reader derives from one is
  // known to be stale.
  uint64_t generation() const { return generation_; }

  // Whether rows may still be read through a shape: false once learning
  // has stopped with none learnt.
  bool in_use() const { return known_ || learning_; }

  // Learns the shape of a row just walked in full into `found` and
  // `present`, unless rows of no fixed shape have been met often enough.
  void learn(std::string_view bytes, const std::vector<morvalen_core::RawElement>& found,
             uint64_t present) {
    if (!learning_) return;
    if (misses_ > 32 && misses_ > hits_) {
      learning_ = false;
      known_ = false;
      return;
    }
    known_ = false;
    std::string mask(bytes.size(), '\xff');
    auto raw = morvalen_core::RawDocument::from(bytes);
    if (!raw) return;
    morvalen_core::RawElement e;
    auto it = raw->iter();
    while (it.next(e)) {
      if (!fixed_width(e.type)) {
        // A row of this table with a value of varying width: its rows
        // have no one shape.
        learning_ = false;
        return;
      }
      const size_t value_at = static_cast<size_t>(e.value.data() - bytes.data());
      std::memset(mask.data() + value_at, 0, e.value.size());
    }
    if (it.error()) return;
    at_.clear();
    for (size_t k = 0; k < found.size() && k < 64; ++k) {
      if ((present >> k & 1) == 0) continue;
      const morvalen_core::RawElement& f = found[k];
      at_.push_back(At{k, f.type, static_cast<size_t>(f.name.data() - bytes.data()), f.name.size(),
                       static_cast<size_t>(f.value.data() - bytes.data()), f.value.size()});
    }
    model_.assign(bytes);
    mask_ = std::move(mask);
    present_ = present;
    known_ = true;
    ++generation_;
  }

 private:
  struct At {
    size_t slot;
    morvalen_core::BsonType type;
    size_t name;
    size_t name_size;
    size_t value;
    size_t value_size;
  };

  static uint64_t word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }

  // Kinds whose every value of their width is a valid value.
  static bool fixed_width(morvalen_core::BsonType t) {
    using morvalen_core::BsonType;
    return t == BsonType::kInt32 || t == BsonType::kInt64 || t == BsonType::kDouble ||
           t == BsonType::kDateTime || t == BsonType::kNull;
  }

  bool known_ = false;
  bool learning_ = true;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  std::string model_;
  std::string mask_;  // 0xff where a row's bytes must equal the model's
  uint64_t present_ = 0;
  std::vector<At> at_;
  uint64_t generation_ = 0;
};

}  // namespace morvalen_pgserver
