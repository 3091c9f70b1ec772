// The oplog pruner: sweeps that trim the oplog from its old end by entry
// count and by age, archiving what they remove when an archive directory
// is set, and never removing what crash recovery of non-logged data tables
// still needs. A background thread sweeps every 10 seconds or when writers
// signal it after 1000 entries; callers may also sweep on request.
//
// Lock order: sweep_lock first; inside it the archive-directory mutex and
// the oplog state's mutex, each briefly and never together. An import of
// archived entries holds sweep_lock too, and the store's DDL mutex inside
// it. The wake mutex is never held during a sweep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "morvalen_storage/error.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/oplog_state.h"
#include "morvalen_wt/connection.h"

namespace morvalen_storage {

inline constexpr std::string_view kPrunerThreadName = "morvalen-oplog-pruner";
inline constexpr int64_t kDefaultRetentionSecs = 3600;
inline constexpr int64_t kDefaultMaxEntries = 100000;
// Most entries one sweep removes unless the count rule needs more.
inline constexpr int64_t kPruneSweepLimit = 10000;
// Entries written between two signals to the pruner.
inline constexpr int64_t kPruneSignalEvery = 1000;
// Most oplog entries one transaction of a sweep removes.
inline constexpr size_t kPruneTxnVictims = 1000;

// Shared by reference count between the store, the pruner thread and the
// drainers.
struct PruneCtx {
  std::mutex archive_mu;
  std::optional<std::string> archive_dir;  // under archive_mu

  std::mutex sweep_lock;
  std::atomic<int64_t> retention_secs{kDefaultRetentionSecs};
  std::atomic<int64_t> max_entries{kDefaultMaxEntries};

  std::mutex wake_mu;
  bool wake = false;  // under wake_mu
  std::condition_variable wake_cv;
  std::atomic<bool> stop{false};

  std::shared_ptr<morvalen_wt::Connection> conn;
  std::shared_ptr<OplogState> state;
  std::shared_ptr<std::atomic<int64_t>> stable_seq;
  std::shared_ptr<std::atomic<bool>> checkpoint_wanted;
  std::shared_ptr<CreatedShards> created_shards;
  // Data tables without write-ahead logging on a disk engine: nothing
  // above the stable sequence number may go.
  bool pin_to_stable = false;
  // Entries are written by drainer threads (the drained tail says how far
  // they are all written) rather than in their writers' transactions.
  bool async_oplog = false;
  // Under sweep_lock: where the next sweep's walk starts. Everything below
  // it was seen, written, by an earlier sweep and removed, so a walk from
  // the start would only step over the engine's not yet discarded removals
  // of those entries, which costs more than the sweep itself once a load
  // has pushed many entries out.
  int64_t resume_from = 0;
  // Moved by every import of archived entries, which may put entries below
  // resume_from; a walk resumes only where no import came since.
  std::atomic<uint64_t> imports{0};
  uint64_t resume_imports = 0;  // under sweep_lock: imports when resume_from was set
  // Under sweep_lock: every sequence number up to it is in a segment of the
  // archive directory or was never written, as far as this store's sweeps
  // know; none after a sweep removed entries without archiving them. 0 on a
  // store that has minted nothing yet.
  std::optional<int64_t> archived_through;
  // Every sequence number above it that was ever written is still in the
  // oplog: sweeps raise it to the last entry they removed. Numbers between
  // entries that a rolled-back transaction took are no loss, so the first
  // entry left does not tell where history ends.
  std::atomic<int64_t> removed_through{0};
};

// Starts the pruner thread; Internal when the thread cannot be started.
std::expected<std::thread, StorageError> spawn_oplog_pruner(std::shared_ptr<PruneCtx> ctx);

// Asks the pruner thread for a sweep.
void signal_oplog_prune(PruneCtx& ctx);

// Stops and joins the pruner thread.
void stop_oplog_pruner(PruneCtx& ctx, std::thread& thread);

// One sweep at `now_secs` (the wall clock when none); the number of entries
// removed. A failed archive write removes nothing.
std::expected<uint64_t, StorageError> prune_oplog_sweep(PruneCtx& ctx,
                                                        std::optional<int64_t> now_secs = {});

}  // namespace morvalen_storage
