// The merged read of the oplog tables: every shard table and the legacy
// table walked together in sequence order, one cursor per table, each
// table read once in key order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "morvalen_storage/error.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// Index of the legacy table in oplog_all_tables().
inline constexpr size_t kLegacyTableIndex = kMaxOplogShards;

struct TaggedOplogEntry {
  int64_t seq = 0;
  size_t table = 0;  // index into oplog_all_tables()
  std::string bytes;
};

// A cursor of the caller's session on each oplog table that `mask`
// selects as OplogMerge does, by index into oplog_all_tables(); a table
// not selected or not created yet keeps a closed cursor. `config` is the
// cursors' configuration (kRawCursorConfig for packed keys).
std::expected<std::vector<morvalen_wt::Cursor>, StorageError> open_oplog_cursors(
    morvalen_wt::Session& session, uint32_t mask, std::optional<std::string_view> config = {});

// A sequence-order walk over the oplog tables: shard table j takes part
// when bit j of `mask` is set, the legacy table always; a table that does
// not exist counts as empty. Cursors belong to the caller's session.
class OplogMerge {
 public:
  // Positions every table on its first key at or above `from` (its first
  // key at all when `from` is none).
  static std::expected<OplogMerge, StorageError> open(morvalen_wt::Session& session, uint32_t mask,
                                                      std::optional<int64_t> from);

  // The table holding the smallest head (on equal heads the earlier table),
  // none when every table is exhausted.
  std::optional<size_t> smallest() const;
  int64_t head(size_t table) const { return *heads_[table]; }
  std::expected<std::string, StorageError> value(size_t table);
  // Moves the table's cursor to its next record.
  std::expected<void, StorageError> advance(size_t table);

 private:
  std::vector<morvalen_wt::Cursor> cursors_;  // one per table, closed when not taking part
  std::vector<std::optional<int64_t>> heads_;
};

// (seq, table index, bytes) of the entries from `from` on in ascending
// seq order, at most `limit`; empty values are skipped.
std::expected<std::vector<TaggedOplogEntry>, StorageError> read_oplog_shards_tagged(
    morvalen_wt::Session& session, uint32_t mask, int64_t from, uint64_t limit);

// The same, without the table index.
std::expected<std::vector<std::pair<int64_t, std::string>>, StorageError> read_oplog_shards(
    morvalen_wt::Session& session, uint32_t mask, int64_t from, uint64_t limit);

}  // namespace morvalen_storage
