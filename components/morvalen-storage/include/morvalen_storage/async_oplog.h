// The asynchronous oplog: writers mint their entries after their data
// commits and queue them as batches to drainer threads, which write them
// into the oplog tables in their own engine transactions and advance the
// drained tail, the end of the gap-free written oplog that readers see.
//
// Each drainer has its own first-in first-out channel; a byte budget shared
// by all writers and drainers bounds what is queued. Batches may be
// written in any order; the drained tail only crosses sequence numbers
// whose batches are all written.
//
// Lock order: the byte budget's mutex and the oplog state's mutex are never
// held together; neither is held across an engine call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "morvalen_storage/error.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/oplog_state.h"
#include "morvalen_storage/pruner.h"
#include "morvalen_wt/connection.h"

namespace morvalen_storage {

inline constexpr uint64_t kDefaultDrainers = 4;
inline constexpr uint64_t kMaxDrainers = 16;
inline constexpr uint64_t kDefaultAsyncCapBytes = 134217728;
inline constexpr size_t kCoalesceMaxBatches = 32;
inline constexpr uint64_t kCoalesceMaxBytes = 16777216;
// A transaction's entries are handed to the drainers in batches of about
// this many bytes, so minting a large one never holds it all at once.
inline constexpr uint64_t kMintBatchBytes = 4194304;

// An unsigned decimal setting with an optional leading "+"; missing,
// empty, malformed, overflowing or 0 gives none.
std::optional<uint64_t> parse_u64_setting(const char* text);
// MORVALEN_OPLOG_ASYNC_DRAINERS: 4 by default, at most 16.
uint64_t async_drainer_count(const char* text);
// MORVALEN_OPLOG_ASYNC_CAP_BYTES: 128 MiB by default.
uint64_t async_cap_bytes(const char* text);
// MORVALEN_OPLOG_ASYNC_COALESCE: off only when exactly "0".
bool async_coalesce(const char* text);

struct DrainBatch {
  std::string table;
  std::vector<std::string> entries;  // entry i has sequence number first_seq + i
  std::vector<std::optional<std::string>> images;
  int64_t first_seq = 0;
  uint64_t bytes = 0;  // entries plus present images
};

struct DrainShutdown {};
using DrainMsg = std::variant<DrainBatch, DrainShutdown>;

// The byte budget of queued oplog data.
class Backpressure {
 public:
  explicit Backpressure(uint64_t cap) : cap_(cap) {}
  // Waits while something is queued and adding `bytes` would pass the cap,
  // then counts them; a batch larger than the cap passes once the queue is
  // empty.
  void reserve(uint64_t bytes);
  void release(uint64_t bytes);
  uint64_t queued() const;
  uint64_t cap() const { return cap_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable room_;
  uint64_t queued_ = 0;
  const uint64_t cap_;
};

// One drainer's unbounded channel: any thread sends, one drainer receives.
class DrainChannel {
 public:
  // False when the receiving drainer has ended; the message is given back.
  bool send(DrainMsg& msg);
  // Waits for a message when `wait`; none when empty (not waiting), or
  // when every sender is gone and nothing is left.
  std::optional<DrainMsg> receive(bool wait);
  void close_receiver();
  void close_senders();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<DrainMsg> queue_;
  bool receiver_gone_ = false;
  bool senders_gone_ = false;
};

// What every drainer thread shares.
struct DrainerShared {
  std::shared_ptr<morvalen_wt::Connection> conn;
  std::shared_ptr<OplogState> state;
  std::shared_ptr<std::condition_variable> waiters;
  std::shared_ptr<Backpressure> budget;
  std::shared_ptr<CreatedShards> created_shards;
  std::shared_ptr<PruneCtx> prune;
  bool oplog_nonlogged = false;
};

class AsyncOplog {
 public:
  AsyncOplog(const AsyncOplog&) = delete;
  AsyncOplog& operator=(const AsyncOplog&) = delete;
  ~AsyncOplog();

  size_t drainer_count() const { return channels_.size(); }
  Backpressure& budget() { return *shared_.budget; }
  // The drainer of a batch starting at `first_seq`: its low four bits,
  // taken modulo the drainer count when not below it.
  size_t route(int64_t first_seq) const;
  // Queues a batch to its drainer; false (the batch is dropped) when that
  // drainer has ended.
  bool send(DrainBatch batch);
  // Sends every drainer its final message, then joins them all; each writes
  // what is still queued first. Idempotent.
  void shutdown();
  // Ends one drainer as shutdown does, leaving the others running.
  void shutdown_drainer(size_t i);

 private:
  friend std::expected<std::shared_ptr<AsyncOplog>, StorageError> spawn_oplog_drainer(
      DrainerShared shared);
  AsyncOplog() = default;

  DrainerShared shared_;
  std::vector<std::shared_ptr<DrainChannel>> channels_;
  std::mutex handles_mu_;
  std::vector<std::optional<std::thread>> handles_;
};

// Starts the drainers (count and cap from the environment); Internal when
// a thread cannot be started, after the started ones were stopped.
std::expected<std::shared_ptr<AsyncOplog>, StorageError> spawn_oplog_drainer(DrainerShared shared);

// Writes one batch in its own transaction and records it; gives the batch
// back when the write failed.
std::optional<DrainBatch> persist_and_record(morvalen_wt::Session& session,
                                             const DrainerShared& shared, DrainBatch batch);

// Records batches that were written (or, with `lost`, that never will be):
// moves the drained tail across contiguous ranges, notifies the waiters
// and signals the pruner.
void record_drained(const DrainerShared& shared, const std::vector<const DrainBatch*>& batches);

// Marks a batch as lost for good: reported on standard error, and flushes
// and readers stuck below it fail instead of waiting.
void record_lost_batch(OplogState& state, std::condition_variable& waiters, int64_t first_seq,
                       size_t count, std::string_view why);

}  // namespace morvalen_storage
