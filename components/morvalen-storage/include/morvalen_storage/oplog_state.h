// The oplog state of a store: its minting counters, the last minted
// timestamp, the store-wide record-id counter and the bookkeeping that tells
// readers which sequence numbers are safely written. It lives from the
// store's opening to its close; only the "state" record of the oplog meta
// table persists its counters, written at close and read (or rebuilt from
// the oplog and document tables when missing or unreadable) at open.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_storage/error.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

inline constexpr std::string_view kOplogMetaTable = "table:morvalen_oplog_meta";
inline constexpr std::string_view kOplogStateKey = "state";

// Shared by reference count among the store, the drainers and the pruner.
// Every field is read and changed with `mu` held; `mu` is never held across
// an engine call (waiting on the store's oplog_waiters releases it).
struct OplogState {
  std::mutex mu;

  int64_t next_seq = 1;      // next sequence number to mint; they start at 1
  int64_t last_ts_secs = 0;  // seconds of the last minted timestamp; 0: none yet
  int64_t last_ts_ord = 0;   // its ordinal
  int64_t next_nat_seq = 1;  // next record id; taken and advanced by one per document
  int64_t sync_prune_count = 0;
  int64_t async_prune_count = 0;
  int64_t entry_count = 0;
  // Asynchronous mode: every sequence number up to it is written.
  int64_t drained_tail = 0;
  // First sequence number -> end (exclusive) of batches written above the
  // drained tail.
  std::map<int64_t, int64_t> drained_ranges;
  // First sequence number -> end (exclusive) of synchronously minted ranges
  // whose engine transaction has not ended yet.
  std::map<int64_t, int64_t> in_flight;
  // First sequence number -> end (exclusive) of asynchronously minted
  // batches that will never be written (their drainer was gone, or their
  // last write failed); the drained tail cannot pass them, so waits for it
  // fail instead of hanging.
  std::map<int64_t, int64_t> lost_ranges;
  // Asynchronous mode: first sequence number -> end (exclusive) of one
  // transaction's entries sent as several batches; the drained tail
  // passes them only together, so readers never see part of them.
  std::map<int64_t, int64_t> drained_groups;
};

// What the opening of a store learns from the meta table and the tables.
struct OplogMeta {
  int64_t next_seq = 1;
  int64_t last_ts_secs = 0;
  int64_t last_ts_ord = 0;
  int64_t next_nat_seq = 1;
  int64_t entry_count = 0;

  friend bool operator==(const OplogMeta&, const OplogMeta&) = default;
};

// Reads the "state" record; missing, empty or undecodable, the counters
// are rebuilt from the oplog and document tables. Sequence numbers and
// record ids are always raised past what the tables hold, since the record
// is only written at close and a crash leaves it stale. Fails only when the
// meta table does not open, or when the entry at the highest sequence
// number cannot be read during a rebuild.
std::expected<OplogMeta, StorageError> load_oplog_meta(morvalen_wt::Session& session);

// Puts the loaded counters into a fresh state. A known last timestamp moves
// to the later of its second and `now_secs`, plus one second with ordinal
// 0, so timestamps keep increasing across a restart even when the clock is
// behind. Both maps start empty and the drained tail at next_seq - 1.
void init_oplog_state(OplogState& state, const OplogMeta& meta, int64_t now_secs);

// Counts committed ranges (first, end exclusive) towards the next sweep of
// the oplog; whether one is due now. The caller holds `st.mu`.
bool count_ended_for_prune(OplogState& st,
                           const std::vector<std::pair<int64_t, int64_t>>& ranges);

// Writes the "state" record from the four persisted counters, read under
// the state's mutex.
std::expected<void, StorageError> write_oplog_state(morvalen_wt::Session& session,
                                                    OplogState& state);

// Highest key of the 16 oplog shard tables and the legacy oplog table, 0
// when all are empty or missing; engine errors count as empty tables.
int64_t scan_max_oplog_seq(morvalen_wt::Session& session);

// Records in the 17 oplog tables; a table that does not open adds nothing,
// an error while stepping ends that table's count.
int64_t count_oplog_entries(morvalen_wt::Session& session);

}  // namespace morvalen_storage
