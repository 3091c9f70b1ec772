// The record ids a thread's point writes found for their id keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace morvalen_storage {

// The record ids that a collection's last few point updates found for
// their id keys, the oldest replaced first. A document's natural-order row
// and its record, which frames the same id key, are written and removed
// together, and record ids are not reused, so a record found under one of
// these ids that holds the same id key is the very one the natural-order
// search would find now, in any snapshot and in any store; any other
// outcome (no such record, another key) goes back to that search.
// Whether two short byte strings are the same: the names and keys a
// thread keeps are compared on every statement, and the general comparison
// is not inlined.
inline bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A few values a thread keeps by collection, for the statements that
// cycle over a few collections: found by name, the oldest replaced first.
template <typename Value, size_t kSlots = 4>
struct RecentByCollection {
  struct Slot {
    std::string db;
    std::string coll;
    Value value{};
  };
  std::array<Slot, kSlots> slots;
  size_t next = 0;

  // The first slot of (db, coll) whose value `wanted` accepts; null when
  // none is.
  template <typename Wanted>
  Slot* find(std::string_view db, std::string_view coll, const Wanted& wanted) {
    for (Slot& slot : slots)
      if (same_bytes(slot.coll, coll) && same_bytes(slot.db, db) && wanted(slot.value))
        return &slot;
    return nullptr;
  }
  Slot* find(std::string_view db, std::string_view coll) {
    return find(db, coll, [](const Value&) { return true; });
  }
  // The oldest slot, taken over for (db, coll) with its old value left for
  // the caller to replace.
  Slot& take_oldest(std::string_view db, std::string_view coll) {
    Slot& slot = slots[next];
    next = (next + 1) % kSlots;
    slot.db.assign(db);
    slot.coll.assign(coll);
    return slot;
  }
};

struct FoundIds {
  // A hash of an id key, compared before its bytes: keys of one kind share
  // their length and most of their bytes.
  static uint64_t key_hash(std::string_view key) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : key) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
    return h;
  }

  struct Found {
    std::string id_key;
    uint64_t hash = 0;
    int64_t record_id = 0;
  };
  static constexpr size_t kKept = 8;
  std::array<Found, kKept> slots;
  size_t next = 0;

  Found* slot_of(std::string_view id_key, uint64_t hash) {
    for (Found& f : slots)
      if (f.hash == hash && !f.id_key.empty() && same_bytes(f.id_key, id_key)) return &f;
    return nullptr;
  }
  std::optional<int64_t> find(std::string_view id_key) {
    const Found* f = slot_of(id_key, key_hash(id_key));
    if (f == nullptr) return std::nullopt;
    return f->record_id;
  }
  void remember(std::string_view id_key, int64_t record_id) {
    const uint64_t hash = key_hash(id_key);
    Found* f = slot_of(id_key, hash);
    if (f == nullptr) {
      f = &slots[next];
      next = (next + 1) % kKept;
      f->id_key.assign(id_key);
      f->hash = hash;
    }
    f->record_id = record_id;
  }
};

// The record id this thread's point updates of (db, coll) last found for
// `id_key`, if they kept one. Only a hint: the caller reads the record and
// checks that it frames `id_key` before trusting it.
std::optional<int64_t> recent_found_id(std::string_view db, std::string_view coll,
                                       std::string_view id_key);

}  // namespace morvalen_storage
