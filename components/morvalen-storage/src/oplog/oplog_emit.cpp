// Minting sequence numbers and timestamps, and emitting oplog entries in
// synchronous mode (in the writer's transaction) or asynchronous mode
// (queued to the drainers after the writer's commit).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_wt/packed_keys.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;

namespace {

int64_t wall_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

// The timestamp rule: a new second starts at ordinal 1; a clock that
// stands still or goes back keeps the last second with growing ordinals.
BsonTimestamp next_ts(OplogState& state) {
  int64_t now = now_secs();
  if (state.last_ts_secs < now) {
    state.last_ts_secs = now;
    state.last_ts_ord = 1;
  } else {
    ++state.last_ts_ord;
  }
  return BsonTimestamp{static_cast<uint32_t>(state.last_ts_secs),
                       static_cast<uint32_t>(state.last_ts_ord)};
}

// The stored bytes of a minted entry. A document that cannot be written as
// BSON fails rather than being stored as something else.
std::expected<std::string, StorageError> stamp(const OplogEntry& entry, BsonTimestamp ts,
                                               int64_t wall) {
  if (const auto* doc = std::get_if<BsonDocument>(&entry.form)) {
    BsonDocument stamped = *doc;
    stamped.set("ts", ts);
    stamped.set("wall", morvalen_core::BsonDateTime{wall});
    return encode_doc(stamped);
  }
  return entry.minted(ts, wall);
}

// Makes sure an entry collected for minting after commit will encode then:
// a document without "ts" and "wall" is encoded now (minting appends them
// to the bytes); one that has them is checked and kept, so they keep their
// positions.
std::expected<void, StorageError> prepare_for_later_minting(OplogEntry& entry) {
  auto* doc = std::get_if<BsonDocument>(&entry.form);
  if (doc == nullptr) return {};
  auto bytes = encode_doc(*doc);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!doc->contains("ts") && !doc->contains("wall")) entry.form = std::move(*bytes);
  return {};
}

uint64_t entry_size(const OplogEntry& entry) {
  if (const auto* bytes = std::get_if<std::string>(&entry.form)) return bytes->size();
  auto encoded = encode_doc(std::get<BsonDocument>(entry.form));
  return encoded ? encoded->size() : 0;
}

constexpr std::string_view kDrainerGone = "its drainer is gone";

void report(std::string_view line) {
  std::fprintf(stderr, "morvalen-storage: %.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

Storage::Minted Storage::mint_seq_and_ts(size_t n, bool register_in_flight) {
  Minted out;
  out.ts.reserve(n);
  std::lock_guard lock(oplog_state_->mu);
  OplogState& st = *oplog_state_;
  out.first = st.next_seq;
  st.next_seq += static_cast<int64_t>(n);
  if (register_in_flight) st.in_flight.emplace(out.first, out.first + static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) out.ts.push_back(next_ts(st));
  return out;
}

void Storage::deregister_in_flight(const std::vector<SeqRange>& ranges, bool rolled_back) {
  if (ranges.empty()) return;
  bool signal = false;
  {
    std::lock_guard lock(oplog_state_->mu);
    for (const auto& r : ranges) {
      oplog_state_->in_flight.erase(r.first);
      // Counted when they were minted: a count that kept them would have the
      // pruner trim the oplog below its maximum for good.
      if (rolled_back) oplog_state_->entry_count -= r.second - r.first;
    }
    if (!rolled_back) signal = count_ended_for_prune(*oplog_state_, ranges);
    oplog_waiters_->notify_all();
  }
  if (signal) signal_oplog_prune(*prune_ctx_);
}

bool count_ended_for_prune(OplogState& st, const std::vector<SeqRange>& ranges) {
  for (const auto& r : ranges) st.sync_prune_count += r.second - r.first;
  if (st.sync_prune_count < kPruneSignalEvery) return false;
  st.sync_prune_count = 0;
  return true;
}

void Storage::release_sync_scope(bool committed) {
  IN_SYNC_STMT = false;
  deregister_in_flight(std::exchange(PENDING_MINTED, {}), !committed);
}

StorageError Storage::stmt_error(morvalen_wt::Session& session, morvalen_wt::WtError e,
                                 bool at_commit) {
  // A rollback is classified by the statement's own session, so cache
  // pressure ends the statement instead of being retried as a conflict.
  if (e.code == morvalen_wt::kRollback || (at_commit && e.code == morvalen_wt::kInvalidArgument)) {
    return classify_rollback(session.rollback_reason());
  }
  return StorageError::Wt{std::move(e)};
}

int64_t Storage::oplog_visible_tail_seq() {
  std::lock_guard lock(oplog_state_->mu);
  const OplogState& st = *oplog_state_;
  if (async_oplog_) return st.drained_tail;
  return (st.in_flight.empty() ? st.next_seq : st.in_flight.begin()->first) - 1;
}

std::expected<int64_t, StorageError> Storage::emit_oplog_entries(
    morvalen_wt::Session& session, std::vector<OplogEntry> entries,
    std::vector<std::optional<std::string>> images) {
  if (!oplog_enabled() || entries.empty()) return 0;
  images.resize(entries.size());
  if (ACTIVE_TXN_SESSION != nullptr) {
    for (size_t i = 0; i < entries.size(); ++i) {
      PENDING_DIRTY_BYTES +=
          static_cast<int64_t>(entry_size(entries[i]) + (images[i] ? images[i]->size() : 0));
    }
  }
  if (async_oplog_) {
    for (auto& e : entries) {
      if (auto r = prepare_for_later_minting(e); !r) return std::unexpected(std::move(r.error()));
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      PENDING_OPLOG.push_back({std::move(entries[i]), std::move(images[i])});
    }
    if (IN_ASYNC_STMT) return 0;
    return mint_and_enqueue(std::exchange(PENDING_OPLOG, {}));
  }
  return emit_sync(session, entries, images);
}

std::expected<int64_t, StorageError> Storage::emit_sync(
    morvalen_wt::Session& session, std::vector<OplogEntry>& entries,
    std::vector<std::optional<std::string>>& images) {
  const int64_t n = static_cast<int64_t>(entries.size());
  Minted minted = mint_seq_and_ts(entries.size(), true);
  const int64_t first = minted.first;
  const bool scoped = ACTIVE_TXN_SESSION != nullptr || IN_SYNC_STMT;
  if (scoped) PENDING_MINTED.emplace_back(first, first + n);
  // A failed write: outside a statement or user transaction nobody else
  // ends the range; inside one, the scope's rollback gives the range back
  // to the count, so it is counted here as a written range is.
  auto end_failed_write = [&] {
    std::lock_guard lock(oplog_state_->mu);
    if (scoped) {
      oplog_state_->entry_count += n;
      return;
    }
    oplog_state_->in_flight.erase(first);
    oplog_waiters_->notify_all();
  };

  auto write = [&]() -> std::expected<void, StorageError> {
    auto table = ensure_oplog_shard(*oplog_shard_count_, session, first, oplog_nonlogged_);
    if (!table) return std::unexpected(std::move(table.error()));
    // Raw cursors for a batch: its keys are packed here, not parsed per
    // entry. The engine parses a raw cursor's configuration at every open,
    // which costs more than one typed key, so a single entry goes typed.
    const bool raw = n > 1;
    std::string key;
    auto open = [&](std::string_view uri) {
      return raw ? session.open_cursor(uri, kRawCursorConfig) : session.open_cursor(uri);
    };
    auto set_key = [&](morvalen_wt::Cursor& c, int64_t seq) {
      if (!raw) return c.set_key_q(seq);
      key.clear();
      morvalen_wt::append_packed_int(key, seq);
      c.lend_key_raw(key);
    };
    auto cursor = open(*table);
    if (!cursor) return std::unexpected(StorageError::from_wt(std::move(cursor.error())));
    std::optional<morvalen_wt::Cursor> pre;
    const int64_t wall = wall_millis();
    std::string stamped;
    for (int64_t k = 0; k < n; ++k) {
      // Encoded entries are minted where they lie: the vector is this
      // emission's own, and the bytes are copied into the cursor anyway.
      std::string_view value;
      if (auto* encoded = std::get_if<std::string>(&entries[k].form)) {
        mint_encoded(*encoded, minted.ts[k], wall);
        value = *encoded;
      } else {
        auto bytes = stamp(entries[k], minted.ts[k], wall);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        stamped = std::move(*bytes);
        value = stamped;
      }
      set_key(*cursor, first + k);
      cursor->lend_value_u(value);
      if (auto r = cursor->insert(); !r)
        return std::unexpected(StorageError::from_wt(std::move(r.error())));
      if (images[k]) {
        if (!pre) {
          auto c = open(kPreimagesTable);
          if (!c) return std::unexpected(StorageError::from_wt(std::move(c.error())));
          pre.emplace(std::move(*c));
        }
        set_key(*pre, first + k);
        pre->set_value_u(*images[k]);
        if (auto r = pre->insert(); !r)
          return std::unexpected(StorageError::from_wt(std::move(r.error())));
      }
    }
    return {};
  };
  if (auto r = write(); !r) {
    end_failed_write();
    return std::unexpected(std::move(r.error()));
  }

  bool signal = false;
  {
    std::lock_guard lock(oplog_state_->mu);
    OplogState& st = *oplog_state_;
    if (!scoped) {
      st.in_flight.erase(first);
      oplog_waiters_->notify_all();
    }
    st.entry_count += n;
    // Entries of a scope still open count towards the next sweep when the
    // scope commits: a sweep while they are invisible to it walks every one
    // of them, and a long load would set off one such walk per thousand.
    if (!scoped) {
      st.sync_prune_count += n;
      if (st.sync_prune_count >= kPruneSignalEvery) {
        st.sync_prune_count = 0;
        signal = true;
      }
    }
  }
  if (signal) signal_oplog_prune(*prune_ctx_);
  return first + n - 1;
}

int64_t Storage::mint_and_enqueue(std::vector<PendingOplog> entries) {
  PendingOplogSpool spool;
  spool.append(std::move(entries));
  return mint_and_enqueue_spool(spool);
}

int64_t Storage::mint_and_enqueue_spool(const PendingOplogSpool& spool) {
  if (!async_oplog_ || spool.empty()) return 0;
  const size_t n = spool.size();
  Minted minted = mint_seq_and_ts(n, false);
  const int64_t first = minted.first;
  const int64_t end = first + static_cast<int64_t>(n);
  const int64_t wall = wall_millis();
  {
    std::lock_guard lock(oplog_state_->mu);
    oplog_state_->entry_count += static_cast<int64_t>(n);
  }

  DrainBatch batch;
  batch.first_seq = first;
  size_t i = 0;
  bool grouped = false;
  bool gone = false;
  // Hands the batch over; false when its drainer is gone, after which the
  // rest of the range is marked lost too.
  auto send = [&]() -> bool {
    if (batch.entries.empty()) return true;
    if (!grouped && i < n) {
      // More batches follow: registered before the first can be recorded
      // as written.
      grouped = true;
      std::lock_guard lock(oplog_state_->mu);
      oplog_state_->drained_groups.emplace(first, end);
    }
    const int64_t at = batch.first_seq;
    const size_t count = batch.entries.size();
    batch.table = oplog_shard_name(oplog_shard_for(at, oplog_route_shards()));
    const uint64_t bytes = batch.bytes;
    async_oplog_->budget().reserve(bytes);
    const bool sent = async_oplog_->send(std::move(batch));
    batch = DrainBatch{};
    batch.first_seq = at + static_cast<int64_t>(count);
    if (sent) return true;
    async_oplog_->budget().release(bytes);
    report(fmt::format("async oplog drainer gone; {} committed entries not persisted", end - at));
    record_lost_batch(*oplog_state_, *oplog_waiters_, at, static_cast<size_t>(end - at),
                      kDrainerGone);
    return false;
  };
  auto walked = spool.for_each([&](const PendingOplog& p) -> std::expected<void, StorageError> {
    auto bytes = stamp(p.entry, minted.ts[i], wall);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    ++i;
    batch.bytes += bytes->size() + (p.image ? p.image->size() : 0);
    batch.entries.push_back(std::move(*bytes));
    batch.images.push_back(p.image);
    if (batch.bytes >= kMintBatchBytes && !send()) {
      gone = true;
      return std::unexpected(StorageError::internal(std::string(kDrainerGone)));
    }
    return {};
  });
  if (gone) return end - 1;
  if (!walked) {
    // Emission checks every entry before the write commits and the spool
    // reads back what it wrote, so this is a fault; the numbers not sent
    // are marked lost rather than filled with something that is not the
    // write.
    report(fmt::format("async oplog encode failed: {}", walked.error().debug()));
    const int64_t at = batch.first_seq;
    record_lost_batch(*oplog_state_, *oplog_waiters_, at, static_cast<size_t>(end - at),
                      "an entry failed to encode");
    return end - 1;
  }
  (void)send();
  return end - 1;
}

BsonTimestamp Storage::current_cluster_time() {
  std::lock_guard lock(oplog_state_->mu);
  return next_ts(*oplog_state_);
}

BsonTimestamp Storage::peek_cluster_time() {
  {
    std::lock_guard lock(oplog_state_->mu);
    const OplogState& st = *oplog_state_;
    if (st.last_ts_secs != 0) {
      return BsonTimestamp{static_cast<uint32_t>(st.last_ts_secs),
                           static_cast<uint32_t>(st.last_ts_ord)};
    }
  }
  return current_cluster_time();
}

std::expected<int64_t, StorageError> Storage::emit_noop_heartbeat() {
  std::lock_guard lock(ddl_mutex_);
  auto session = conn_->open_session();
  if (!session) return std::unexpected(StorageError::from_wt(std::move(session.error())));
  std::vector<OplogEntry> entries;
  entries.push_back(oplog_entry_noop());
  return emit_oplog(*session, std::move(entries), {std::nullopt});
}

}  // namespace morvalen_storage
