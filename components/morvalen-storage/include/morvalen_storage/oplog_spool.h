// The oplog entries a user transaction collected on the asynchronous path,
// waiting to be minted when it commits.
//
// A spool holds its entries in memory up to a byte budget; past it, what
// it holds is written to a spill file in the store's spill directory and
// memory starts over, so a transaction of millions of writes keeps a
// bounded amount in memory. Entries are read back in the order they were
// added, from the files first and then from memory. The files go with the
// spool (and a crash leaves them to the store's next opening, which clears
// the spill directory), so nothing spilled outlives its transaction.
//
// When a file cannot be created or written, the entries stay in memory:
// spilling saves memory but never fails a transaction.
//
// Thread safety: a spool is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "morvalen_core/spill.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/oplog.h"

namespace morvalen_storage {

// One entry waiting to be minted and its optional pre-image.
struct PendingOplog {
  OplogEntry entry;
  std::optional<std::string> image;
};

// What a transaction's collected entries may hold in memory before they
// spill: the store's spill budget, but never more than this.
inline constexpr uint64_t kPendingOplogMemoryBytes = uint64_t{16} << 20;

class PendingOplogSpool {
 public:
  using Visit = std::function<std::expected<void, StorageError>(const PendingOplog&)>;

  PendingOplogSpool() = default;
  // The moved-from spool is left empty.
  PendingOplogSpool(PendingOplogSpool&& other) noexcept;
  PendingOplogSpool& operator=(PendingOplogSpool&& other) noexcept;
  PendingOplogSpool(const PendingOplogSpool&) = delete;
  PendingOplogSpool& operator=(const PendingOplogSpool&) = delete;

  // Entries past `memory_bytes` go to files in `dir`; until this is
  // called, every entry stays in memory.
  void set_spill(std::string dir, uint64_t memory_bytes);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Entries held in memory (the rest are in files).
  size_t in_memory() const { return tail_.size(); }
  // Spill files written so far.
  size_t files() const { return files_.size(); }

  // Adds `entries` after those already held.
  void append(std::vector<PendingOplog> entries);

  // Gives every entry to `visit` in order; the first error (a file that
  // no longer reads, or one `visit` returns) ends the walk. The entries
  // stay in the spool.
  std::expected<void, StorageError> for_each(const Visit& visit) const;

  // Drops every entry and removes the files.
  void clear();

 private:
  struct File {
    morvalen_core::spill::SpillFile file;
    size_t records = 0;
    // Read once already: the file takes no further records.
    bool sealed = false;
  };

  void spill_tail();

  std::string dir_;
  uint64_t memory_bytes_ = std::numeric_limits<uint64_t>::max();
  std::vector<PendingOplog> tail_;
  uint64_t tail_bytes_ = 0;
  // Reading a file moves its position, which is not part of its contents.
  mutable std::vector<File> files_;
  size_t count_ = 0;
};

}  // namespace morvalen_storage
