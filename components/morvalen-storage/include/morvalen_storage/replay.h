// Oplog replay: turns oplog entries back into changes of a store. The
// store's recovery at open re-applies its own entries with
// apply_entry_with (declared in storage.h); the restores replay another
// store's oplog, or a list of archived entries, up to a cluster time.
//
// Replay runs on the caller's thread, one entry at a time in sequence
// order; each store operation takes its own locks and transaction, so a
// replay is not atomic and nothing is undone after a failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"

namespace morvalen_storage {

class Storage;

namespace replay {

// An inclusive cluster-time bound: (seconds, ordinal).
struct TsBound {
  uint32_t secs = 0;
  uint32_t ord = 0;
};

struct ReplayStats {
  uint64_t applied = 0;    // entries that changed the target
  uint64_t processed = 0;  // entries within the bound that were handled
  int64_t last_seq = 0;    // the last processed entry; 0 for none
  // The "ts" and "wall" of the last processed entry, when it has them.
  std::optional<morvalen_core::BsonTimestamp> last_ts;
  std::optional<int64_t> last_wall;
  // Whether an entry past the bound was met, which ended the replay.
  bool reached_bound = false;
  // The processed entries, only when the caller asked for them.
  std::vector<std::pair<int64_t, morvalen_core::BsonDocument>> collected;
};

// What a restore reports: operations applied, entries processed and the
// sequence number through which they were applied.
struct RestoreSummary {
  uint64_t applied = 0;
  uint64_t processed = 0;
  int64_t last_seq = 0;
};

// Whether the entry's "ts" is at or before `ts` and, with `use_wall`, its
// "wall" at or before `wall_millis`. An entry without a timestamp "ts" (or
// date-time "wall") passes that test.
bool within_bound(const morvalen_core::BsonDocument& entry, const std::optional<TsBound>& ts,
                  bool use_wall, int64_t wall_millis);

// Standard error line of a restore whose target time lies past the last
// entry the source holds: the last sequence number and timestamp restored.
inline constexpr std::string_view kPastEndNoticeFormat =
    "morvalen-storage: the recovery time lies past the last oplog entry the source holds: "
    "restored up to seq {0} (ts {1})";

// "Timestamp(secs, inc)", or "none".
std::string ts_text(const std::optional<morvalen_core::BsonTimestamp>& ts);

// The line above, for a replay with a bound that ran out of entries before
// it met the bound (one exactly at the bound meets it); none otherwise.
// `restored_seq` is the last sequence number the restored state holds.
std::optional<std::string> past_end_notice(const ReplayStats& stats, int64_t restored_seq,
                                           const std::optional<TsBound>& ts, bool use_wall,
                                           int64_t wall_millis);

// Applies `entries` (ascending sequence numbers) to `target` until the
// first entry past the bound. The first failing entry ends the call.
std::expected<ReplayStats, StorageError> replay_entries(
    Storage& target, const std::vector<std::pair<int64_t, morvalen_core::BsonDocument>>& entries,
    const std::optional<TsBound>& ts, bool use_wall, int64_t wall_millis, bool collect);

// Replays `source`'s oplog, from its floor on, into `target`.
std::expected<ReplayStats, StorageError> replay(Storage& source, Storage& target,
                                                const std::optional<TsBound>& ts, bool use_wall,
                                                int64_t wall_millis, bool collect);

// Rebuilds `target_dir` from the oplog of the stopped store at
// `source_dir`, which must still hold its first entry. With
// `preserve_oplog` the replayed entries and their pre-images are copied
// into the target's oplog under their own sequence numbers.
std::expected<RestoreSummary, StorageError> restore_to_timestamp(
    const std::string& source_dir, const std::string& target_dir, const std::optional<TsBound>& ts,
    bool use_wall, int64_t wall_millis, bool preserve_oplog);

}  // namespace replay
}  // namespace morvalen_storage
