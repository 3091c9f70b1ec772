// The document store handle: one open data directory with its engine
// connection, oplog state, background threads (the oplog pruner always,
// the oplog drainers with the asynchronous oplog, the stable-checkpoint
// thread when data tables run without write-ahead logging, a plain
// checkpoint thread when they run with it) and the shared
// pieces every store operation uses.
//
// A Storage is made only by open_with_options (or open_with_config_durable)
// and shared by reference count; releasing the last reference runs the
// closing procedure: user transactions forgotten and pooled sessions
// closed, pruner and stable checkpoint stopped, a last stable checkpoint
// for non-logged data, the drainers drained and joined, the oplog "state"
// record written and a final checkpoint taken (never on an in-memory
// engine).
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/spill.h"
#include "morvalen_storage/admission.h"
#include "morvalen_storage/async_oplog.h"
#include "morvalen_storage/catalog.h"
#include "morvalen_storage/coll_options.h"
#include "morvalen_storage/collection_counts.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/explain_plan.h"
#include "morvalen_storage/hints.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/oplog_state.h"
#include "morvalen_storage/prepared_xacts.h"
#include "morvalen_storage/pruner.h"
#include "morvalen_storage/sessions.h"
#include "morvalen_storage/updates.h"
#include "morvalen_storage/user_txn.h"
#include "morvalen_wt/connection.h"
#include "morvalen_wt/session.h"

namespace morvalen_core::collation {
struct Collation;
}

namespace morvalen_storage {

struct ArchiveSummary;

class Storage;
class CollectionPages;

// The folder of the data directory that holds spill files.
inline constexpr std::string_view kSpillDirName = "_spill";

struct StorageOptions {
  std::optional<uint64_t> checkpoint_seconds;  // none: MORVALEN_CHECKPOINT_SECONDS
  std::optional<uint64_t> write_tickets;       // none: no limit
  std::optional<std::string> config;           // none: kDefaultWtConfig
  std::optional<bool> durable;                 // none: true unless MORVALEN_TEST_FAST_STORAGE=1
  std::optional<bool> oplog_async;             // none: MORVALEN_OPLOG_ASYNC present
  std::optional<bool> oplog_nonlogged;         // none: MORVALEN_OPLOG_NONLOGGED present
  std::optional<bool> data_nonlogged;          // none: MORVALEN_DATA_NONLOGGED present
  // false: no background pruner thread, for stores that are only read
  // from (a stopped store or a copy a restore replays); none: on.
  std::optional<bool> pruner;
  // true: the store is only read and nothing in its directory changes, not
  // even the engine's own files: the engine opens it read-only, and the
  // store creates, migrates, recovers, prunes and checkpoints nothing, at
  // open or at close. Its writes fail. An engine that needs recovery
  // (the store was not shut down cleanly) refuses such an open.
  bool read_only = false;
  // Bytes a sort or grouping holds before it spills to files under the
  // data directory; none: spill_budget_bytes's default.
  std::optional<uint64_t> spill_budget;
};

// Per-thread values of the oplog's statement contract.
// Asynchronous mode: entries of the current statement, minted after commit.
extern thread_local std::vector<PendingOplog> PENDING_OPLOG;
// Synchronous mode: ranges this thread's statement or user transaction
// minted that are still in flight.
extern thread_local std::vector<SeqRange> PENDING_MINTED;
extern thread_local bool IN_SYNC_STMT;
extern thread_local bool IN_ASYNC_STMT;
// Bytes the current command of a user transaction added to the oplog.
extern thread_local int64_t PENDING_DIRTY_BYTES;

namespace replay {
// Applies one oplog entry to the data tables: true when it changed them,
// false when the change was already present; DuplicateId when an insert's
// document exists.
using ApplyEntryFn =
    std::function<std::expected<bool, StorageError>(Storage&, const morvalen_core::BsonDocument&)>;
std::expected<bool, StorageError> apply_entry_with(Storage& store,
                                                   const morvalen_core::BsonDocument& entry);
}  // namespace replay

// The stable marker: every oplog entry up to `seq` is in the checkpoint
// taken before it was written.
struct StableMarker {
  uint64_t seq = 0;
  bool data_nonlogged = false;
};
inline constexpr std::string_view kStableKey = "stable";
inline constexpr std::string_view kStableThreadName = "morvalen-stable-checkpoint";
// The thread that checkpoints logged data tables, so that the engine can
// remove the log files a checkpoint covers.
inline constexpr std::string_view kCheckpointThreadName = "morvalen-checkpoint";
// Entries per read of the recovery replay.
inline constexpr uint64_t kRecoveryBatch = 2000;

// Whole seconds since the Unix epoch; 0 before it.
int64_t now_secs();
// The marker; none when the record is missing or unreadable.
std::optional<StableMarker> load_stable_marker(morvalen_wt::Session& session);
// MORVALEN_CHECKPOINT_SECONDS read as the stable-checkpoint period: 60
// when unset, malformed or 0.
uint64_t checkpoint_period_secs(std::optional<uint64_t> option, const char* env);

class Storage : public std::enable_shared_from_this<Storage> {
 public:
  static std::expected<std::shared_ptr<Storage>, StorageError> open_with_options(
      std::string_view path, StorageOptions options);
  static std::expected<std::shared_ptr<Storage>, StorageError> open_with_config_durable(
      std::string_view path, std::optional<std::string> config, std::optional<bool> durable);

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  // The closing procedure; never fails, reports on standard error.
  ~Storage();

  // ---- Shared pieces -------------------------------------------------
  morvalen_wt::Connection& conn() { return *conn_; }
  const std::shared_ptr<morvalen_wt::Connection>& conn_shared() { return conn_; }
  const std::string& path() const { return path_; }
  // Where and above how many bytes a sort or grouping spills.
  const morvalen_core::spill::Budget& spill_budget() const { return spill_budget_; }
  OplogState& oplog_state() { return *oplog_state_; }
  std::condition_variable& oplog_waiters() { return *oplog_waiters_; }
  CreatedShards& created_shards() { return *oplog_shard_count_; }
  PruneCtx& prune_ctx() { return *prune_ctx_; }
  AsyncOplog* async_oplog() { return async_oplog_.get(); }
  CollMutex& ddl_mutex() { return ddl_mutex_; }
  admission::Tickets& write_tickets() { return *write_tickets_; }
  std::atomic<uint64_t>& ddl_epoch() { return ddl_epoch_; }
  std::atomic<uint64_t>& ts_suffix_counter() { return ts_suffix_counter_; }
  uint64_t txn_byte_budget() const { return txn_byte_budget_; }
  bool oplog_enabled() const { return oplog_enabled_.load(); }
  void set_oplog_enabled(bool on) { oplog_enabled_.store(on); }
  bool checkpoint_at_close() const { return checkpoint_at_close_; }
  bool in_memory() const { return in_memory_; }
  bool oplog_nonlogged() const { return oplog_nonlogged_; }
  bool data_nonlogged() const { return data_nonlogged_; }
  int64_t stable_seq() const { return stable_seq_->load(); }

  // The calling thread's operation session: its user transaction's
  // session, or one from the store's pool of operation sessions.
  std::expected<OpSession, StorageError> op_session() {
    return morvalen_storage::op_session(*conn_, op_sessions_);
  }
  // A pooled session outside any user transaction, for reads of the
  // catalog that must not join one.
  std::expected<OpSession, StorageError> own_session() {
    return morvalen_storage::own_session(*conn_, op_sessions_);
  }
  // Sessions kept for operations outside user transactions (tests).
  size_t pooled_op_sessions() const { return op_sessions_.size(); }
  std::shared_ptr<CollMutex> coll_lock(std::string_view db, std::string_view coll) {
    return coll_locks_.coll_lock(db, coll);
  }
  // The collection's lock for one write (lock_for_statement).
  std::expected<CollHold, StorageError> lock_coll(std::string_view db, std::string_view coll);
  // The DDL lock, then the collection's, for a catalog change of it
  // (lock_for_statement, each).
  struct DdlHold {
    std::unique_lock<CollMutex> ddl;
    CollHold coll;
  };
  std::expected<DdlHold, StorageError> lock_for_ddl(std::string_view db, std::string_view coll);

  // ---- Minting and emission ------------------------------------------
  struct Minted {
    int64_t first = 0;
    std::vector<morvalen_core::BsonTimestamp> ts;
  };
  // Reserves n >= 1 consecutive sequence numbers with strictly increasing
  // timestamps; with `register_in_flight` readers stop below them until
  // deregister_in_flight.
  Minted mint_seq_and_ts(size_t n, bool register_in_flight);
  // Ends the ranges' in-flight time. `rolled_back`: their entries were
  // never written, so the oplog's entry count gives them back.
  void deregister_in_flight(const std::vector<SeqRange>& ranges, bool rolled_back = false);
  // The highest sequence number readers may see: 0 when nothing is minted.
  int64_t oplog_visible_tail_seq();
  // Logs entries (images: one slot per entry). Synchronous mode: written in
  // `session`'s transaction; asynchronous mode: collected for the enclosing
  // statement, or minted and queued at once outside one. The last sequence
  // number written or queued; 0 when nothing was or the statement mints
  // later. Bson when an entry does not encode (the write must fail).
  std::expected<int64_t, StorageError> emit_oplog_entries(
      morvalen_wt::Session& session, std::vector<OplogEntry> entries,
      std::vector<std::optional<std::string>> images);
  std::expected<int64_t, StorageError> emit_oplog(morvalen_wt::Session& session,
                                                  std::vector<OplogEntry> entries,
                                                  std::vector<std::optional<std::string>> images) {
    return emit_oplog_entries(session, std::move(entries), std::move(images));
  }
  // Asynchronous mode: mints and queues the entries after their write
  // committed; the last sequence number, 0 for nothing or synchronous mode.
  // Never fails: a lost batch is reported on standard error and recorded.
  int64_t mint_and_enqueue(std::vector<PendingOplog> entries);
  morvalen_core::BsonTimestamp current_cluster_time();
  morvalen_core::BsonTimestamp peek_cluster_time();
  std::expected<int64_t, StorageError> emit_noop_heartbeat();

  // ---- Reading and waiting -------------------------------------------
  // Entries from `from` on, up to the visible tail, at most `limit`.
  // Internal when the reader has reached a gap that will never fill.
  std::expected<std::vector<std::pair<int64_t, std::string>>, StorageError> read_oplog(
      int64_t from, uint64_t limit);
  // Returns the visible tail at once when it is past `after`, else after
  // one wait of at most `timeout_ms`.
  int64_t wait_for_oplog(int64_t after, uint64_t timeout_ms);
  void notify_oplog_waiters();
  int64_t oplog_open_seq();
  std::expected<int64_t, StorageError> oplog_floor_seq();
  // The first sequence number that may still be read: every entry written
  // from it on is in the oplog. A stream that has read up to just below it
  // has lost nothing, even where the first entry left is further on.
  int64_t oplog_history_floor() const;
  std::expected<int64_t, StorageError> find_seq_for_ts(morvalen_core::BsonTimestamp ts);
  std::expected<std::optional<std::string>, StorageError> read_preimage(int64_t seq);
  // Waits until every entry minted so far is written. Internal when a
  // batch was lost for good or nothing moved for kFlushStallMillis.
  std::expected<void, StorageError> flush_oplog();
  static constexpr uint64_t kFlushStallMillis = 30000;

  // ---- Statements ----------------------------------------------------
  // Runs `body(session)` as one statement: in its own engine transaction
  // with its oplog entries (or in the thread's user transaction when
  // `session` is borrowed). Engine rollbacks are classified by `session`'s
  // own rollback reason.
  template <typename Body>
  auto with_statement_txn(OpSession& session, Body&& body)
      -> std::invoke_result_t<Body&, morvalen_wt::Session&>;

  // ---- User transactions ---------------------------------------------
  // A new open transaction on an idle pooled session, or on a new one. No
  // engine transaction begins until its first statement.
  std::expected<UserTransactionHandle, StorageError> begin_user_transaction();
  // Runs `work()` (returning std::expected<T, StorageError>) as one
  // statement of `txn`: store operations it calls work in the
  // transaction's session, and their oplog output stays with `txn`. Errors
  // pass through; the engine transaction stays open for the caller to
  // commit or roll back. TransactionTooLargeForCache, whatever `work`
  // returned, once twice the transaction's dirty bytes exceed
  // txn_byte_budget(); Internal "transaction already closed" on a closed
  // handle.
  template <typename Work>
  auto with_user_transaction(UserTransactionHandle& txn, Work&& work)
      -> std::invoke_result_t<Work&>;
  // Both close `txn` and succeed on a closed one. A refused commit is
  // WriteConflict, TransactionTooLargeForCache or Wt; its entries are
  // dropped unlogged and its session closed. A rollback never fails.
  std::expected<void, StorageError> commit_user_transaction(UserTransactionHandle& txn);
  std::expected<void, StorageError> rollback_user_transaction(UserTransactionHandle& txn);
  // Runs `work()` outside the thread's user transaction: what it writes
  // commits on its own whatever the transaction does.
  template <typename Work>
  auto outside_user_transaction(Work&& work) -> std::invoke_result_t<Work&>;
  UserTransactions& user_transactions() { return user_transactions_; }

  // ---- Prepared transactions (prepared_xacts.cpp, prepared_xacts.h) ---
  // Records `txn` under `gid` (durable before the call returns) and keeps
  // it open in the store until commit_prepared or rollback_prepared.
  // PreparedTransactionExists when the gid is live or recorded; Internal
  // for a gid over kMaxGidBytes or holding a zero byte, for
  // kTooManyPreparedText when kMaxPreparedXacts are stored, and
  // "transaction already closed" for a closed handle. On any error the
  // transaction is rolled back and nothing is recorded.
  std::expected<PreparedXact, StorageError> prepare_user_transaction(UserTransactionHandle txn,
                                                                     std::string_view gid,
                                                                     std::string_view owner,
                                                                     std::string_view database);
  // Commits the live transaction (removing its record), or after a restart
  // replays the recorded entries in a new transaction that removes the
  // record with them. PreparedTransactionNotFound; DuplicateId or
  // DuplicateKey when a row written since holds a key the replay inserts
  // (the record stays). A leftover record of a transaction that was
  // already committed is only removed.
  std::expected<void, StorageError> commit_prepared(std::string_view gid);
  // Rolls the live transaction back, or removes the record.
  // PreparedTransactionNotFound; Internal when the record's transaction was
  // already committed (the record stays for commit_prepared to clear).
  std::expected<void, StorageError> rollback_prepared(std::string_view gid);
  // Every record, ascending by xid (the order of preparation).
  std::expected<std::vector<PreparedXact>, StorageError> list_prepared_xacts();
  // The record of one gid; none when there is none.
  std::expected<std::optional<PreparedXact>, StorageError> find_prepared_xact(std::string_view gid);
  // Whether the transaction of `record` committed although the record is
  // still there (its finish mark exists).
  std::expected<bool, StorageError> prepared_already_committed(
      const morvalen_core::BsonDocument& record);
  // Tests only: told "committed" right after a live commit_prepared
  // committed and before its record is removed (a crash test ends the
  // process there). Set before the store is shared between threads.
  using PreparedProbe = std::function<void(std::string_view step)>;
  void set_prepared_probe(PreparedProbe probe) { prepared_probe_ = std::move(probe); }
  // Idle sessions kept for user transactions.
  size_t pooled_sessions();
  static constexpr size_t kSessionPoolMax = 64;
  static constexpr size_t kOpSessionPoolMax = 64;

  // ---- Write-conflict retry ------------------------------------------
  // Runs `step(session)` as one statement and repeats it after a write
  // conflict, without bound, backing off 5, 10, 20, 20 ... ms and warning
  // on standard error (naming `label`) every 5 s of unbroken conflicts.
  // Every other result ends the call; inside a user transaction the step
  // runs once in the transaction and nothing is retried.
  template <typename Step>
  auto retry_write_conflicts(std::string_view label, Step&& step)
      -> std::invoke_result_t<Step&, morvalen_wt::Session&>;
  // The same with the collection's lock (lock_coll) taken for each
  // attempt before its transaction begins, so that the attempt reads what
  // the previous writer of the collection committed.
  template <typename Step>
  auto retry_locked_write_conflicts(std::string_view label, std::string_view db,
                                    std::string_view coll, Step&& step)
      -> std::invoke_result_t<Step&, morvalen_wt::Session&>;
  // The same, except that each attempt takes `lock` and runs in a new
  // session of its own, never in the thread's user transaction; `lock` is
  // released before each back-off sleep. For background passes (TTL
  // expiry) that hold a collection lock per attempt.
  template <typename Step>
  auto retry_write_conflicts_in_own_session(std::string_view label, std::mutex& lock, Step&& step)
      -> std::invoke_result_t<Step&, morvalen_wt::Session&>;

  // ---- Checkpoints and recovery --------------------------------------
  std::expected<void, StorageError> checkpoint();
  std::expected<void, StorageError> stable_checkpoint();
  // Records `seq` as stable right after a checkpoint on `session` that
  // holds every write up to it: recovery replays the oplog from there.
  std::expected<void, StorageError> record_stable(morvalen_wt::Session& session, int64_t seq);
  // Makes every write committed before the call survive a crash: waits for
  // the asynchronous oplog to write its entries, then forces the engine's
  // log to stable storage. With neither data nor oplog logged there is no
  // log to force, and a stable checkpoint is taken instead. Nothing to do
  // in memory.
  std::expected<void, StorageError> flush_journal();
  // Whether flush_journal after the commit of `txn` may have any of its
  // work to make durable: true when its engine transaction changed a
  // record, or when anything at all was committed in the store since it
  // began (which covers what its statements wrote in transactions of their
  // own). False leaves nothing of it that a flush would make safer.
  bool needs_journal_flush(const UserTransactionHandle& txn) const;
  std::expected<void, StorageError> recover_from_oplog();
  std::expected<void, StorageError> recover_from_oplog(const replay::ApplyEntryFn& apply);
  std::expected<void, StorageError> spawn_stable_checkpoint_thread();
  // The periodic checkpoint thread; with `stable` it also writes the stable
  // marker after each checkpoint.
  std::expected<void, StorageError> spawn_checkpoint_thread(bool stable);

  // ---- Collection catalog --------------------------------------------
  // Creating holds the catalog mutex and the collection lock; the step runs
  // as one statement with the "create" oplog entry. False when the
  // collection existed (nothing written). The options are stored as given.
  std::expected<bool, StorageError> create_collection(std::string_view db, std::string_view coll);
  std::expected<bool, StorageError> create_collection_with_options(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& options);
  // The collection's UUID, assigned (and the collection created, without
  // an oplog entry) when missing.
  std::expected<Uuid, StorageError> collection_uuid(std::string_view db, std::string_view coll);
  // Sees the calling thread's user transaction's own creations.
  std::expected<bool, StorageError> collection_exists(std::string_view db, std::string_view coll);
  // Names in byte order; committed data only.
  std::expected<std::vector<std::string>, StorageError> list_collections(std::string_view db);
  // Database names in byte order, "local" included while the oplog is on.
  std::expected<std::vector<std::string>, StorageError> list_databases();
  // Sum of the documents' BSON lengths.
  std::expected<uint64_t, StorageError> collection_data_size(std::string_view db,
                                                             std::string_view coll);

  // ---- Collection options, capped and time-series collections ---------
  // The options (empty for a missing collection); made up for local.oplog.rs
  // while the oplog is on.
  std::expected<morvalen_core::BsonDocument, StorageError> get_collection_options(
      std::string_view db, std::string_view coll);
  // The same options, shared with the catalog cache when it holds them
  // instead of copied: most commands read them once.
  std::expected<std::shared_ptr<const morvalen_core::BsonDocument>, StorageError>
  shared_collection_options(std::string_view db, std::string_view coll);
  // Merges `options` into the stored ones (creating the collection when
  // missing); no oplog entry.
  std::expected<void, StorageError> set_collection_options(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& options);
  // Merges `changes` and logs a "collMod" entry with the prior options.
  // The write and the entry commit separately.
  std::expected<void, StorageError> coll_mod(std::string_view db, std::string_view coll,
                                             const morvalen_core::BsonDocument& changes);
  std::expected<bool, StorageError> collection_is_capped(std::string_view db,
                                                         std::string_view coll);
  // After an insert wrote its documents, in the insert's transaction and
  // under its locks: removes the oldest documents while the collection is
  // over its "size" or "max" bound, stopping at the first document whose
  // id key is in `protected_keys` (the insert passes its newest one), with
  // each evicted document's entries and unique claims in `indexes`. With
  // `want_oplog`, appends a "d" entry per eviction to `entries` and its
  // pre-image (or none) to `images`.
  std::expected<void, StorageError> enforce_capped_bounds(
      morvalen_wt::Session& session, std::string_view db, std::string_view coll,
      const std::unordered_set<std::string>& protected_keys, const std::vector<IndexDesc>& indexes,
      bool want_oplog, std::string_view ns, const std::optional<Uuid>& uuid,
      std::vector<OplogEntry>& entries, std::vector<std::optional<std::string>>& images);
  // The trimming state of (db, coll) read in `session`: none when the
  // collection is not capped or has neither bound. With `want_oplog`, also
  // whether evictions record pre-images.
  std::expected<std::optional<CappedTrim>, StorageError> begin_capped_trim(
      morvalen_wt::Session& session, std::string_view db, std::string_view coll, bool want_oplog);
  // Evicts the oldest records of `trim` while it is over a bound, stopping
  // at the first whose id key `keep` accepts; each eviction as
  // enforce_capped_bounds describes.
  std::expected<void, StorageError> evict_capped(
      morvalen_wt::Session& session, std::string_view db, std::string_view coll, CappedTrim& trim,
      const std::function<bool(const std::string&)>& keep, const std::vector<IndexDesc>& indexes,
      bool want_oplog, std::string_view ns, const std::optional<Uuid>& uuid,
      std::vector<OplogEntry>& entries, std::vector<std::optional<std::string>>& images);
  // Whether the options hold "timeseries", read in the caller's session.
  static std::expected<bool, StorageError> is_timeseries(morvalen_wt::Session& session,
                                                         std::string_view db,
                                                         std::string_view coll);
  // A fresh suffix for a time-series document's id key.
  TimeseriesSuffix timeseries_doc_suffix();

  // ---- User, role and profiler records --------------------------------
  // `table` is kUsersTable or kRolesTable. Records are opaque bytes; a row
  // with an empty value reads as absent.
  std::expected<std::optional<std::string>, StorageError> get_ss_record(std::string_view table,
                                                                        std::string_view db,
                                                                        std::string_view name);
  // False (nothing written) when the record exists and `replace` is false.
  std::expected<bool, StorageError> put_ss_record(std::string_view table, std::string_view db,
                                                  std::string_view name, std::string_view record,
                                                  bool replace);
  std::expected<bool, StorageError> drop_ss_record(std::string_view table, std::string_view db,
                                                   std::string_view name);
  // Non-empty records in key order, of one database or all; the first
  // `skip` matching rows passed over; at most `limit` (0 or above 1000:
  // 1000).
  std::expected<std::vector<std::string>, StorageError> list_ss_records(
      std::string_view table, std::optional<std::string_view> db, uint64_t skip, uint64_t limit);
  // {level, slowms, sampleRate} with the defaults for what is not stored.
  std::expected<morvalen_core::BsonDocument, StorageError> get_profile(std::string_view db);
  // The same settings, shared with the cache instead of copied out of it:
  // the profiler reads them before every command.
  std::expected<std::shared_ptr<const morvalen_core::BsonDocument>, StorageError> shared_profile(
      std::string_view db);
  // BadHint for a level other than 0-2, a negative slowms or a sampleRate
  // outside [0, 1] (NaN included); nothing is written then.
  std::expected<void, StorageError> set_profile(std::string_view db, int32_t level, int32_t slowms,
                                                double sample_rate);

  // ---- Pruning and archives ------------------------------------------
  std::expected<uint64_t, StorageError> prune_oplog(std::optional<int64_t> now_secs = {});
  void set_oplog_retention_seconds(int64_t secs) { prune_ctx_->retention_secs.store(secs); }
  void set_oplog_max_entries(int64_t n) { prune_ctx_->max_entries.store(n); }
  void set_oplog_archive_dir(std::optional<std::string> dir);
  std::optional<std::string> oplog_archive_dir();
  // Backup archives (backup_archive.h): a consistent copy of the engine's
  // files with the oplog manifest, written whole or not at all. Writes are
  // held at the admission gate from the flush until the copy is pinned, so
  // the manifest's head is exactly the last entry whose effect is in it.
  std::expected<ArchiveSummary, StorageError> create_archive(const std::string& path);
  // A base snapshot in `dir` (created when missing), named by its head.
  std::expected<ArchiveSummary, StorageError> archive_base_snapshot(const std::string& dir);
  // Puts archived entries back into the oplog tables; the highest sequence
  // number (0 for none).
  std::expected<int64_t, StorageError> import_oplog_segment(
      const std::vector<std::pair<int64_t, morvalen_core::BsonDocument>>& entries,
      const std::map<int64_t, std::string>& images);

  // ---- Index catalog (index_catalog.cpp, index_options.cpp, multikey.cpp)
  // The listIndexes documents of a collection, sorted by name bytewise, the
  // synthesised _id_ among them; empty for an unregistered collection.
  std::expected<std::vector<morvalen_core::BsonDocument>, StorageError> list_indexes(
      std::string_view db, std::string_view coll);
  // Merge option fields into one index's stored options (set_index_options)
  // or set its expireAfterSeconds as an int64 (set_index_expiry); false
  // when the collection has no index of that name (always for "_id_").
  // Neither validates nor logs anything.
  std::expected<bool, StorageError> set_index_options(std::string_view db, std::string_view coll,
                                                      std::string_view index,
                                                      const morvalen_core::BsonDocument& changes);
  std::expected<bool, StorageError> set_index_expiry(std::string_view db, std::string_view coll,
                                                     std::string_view index, int64_t seconds);
  // Whether the index's row holds "multikey": true; false on any failure.
  bool index_is_multikey(std::string_view db, std::string_view coll, std::string_view index);
  // Bytes of each index: "_id_" (the id keys, when any) first, then each
  // index with entries, by name, as int64.
  std::expected<morvalen_core::BsonDocument, StorageError> index_sizes(std::string_view db,
                                                                       std::string_view coll);

  // ---- Document reads (reads.cpp, explain_plan.cpp) ------------------
  // The matching documents as stored, in the sort's order (access-path
  // order without one); a collation forces a natural scan and ignores the
  // hint. BadHint for a hint that names no index.
  std::expected<std::vector<std::string>, StorageError> find_matching_with(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& filter,
      const std::optional<morvalen_core::BsonDocument>& sort, const std::optional<Hint>& hint,
      const morvalen_core::collation::Collation* collation,
      const morvalen_core::BsonDocument& variables);
  // local.oplog.rs: the visible oplog entries as stored, filtered and in
  // the sort's order ({$natural: -1} newest first); reads go through here
  // while the oplog is on.
  std::expected<std::vector<std::string>, StorageError> find_oplog_rs(
      const morvalen_core::BsonDocument& filter,
      const std::optional<morvalen_core::BsonDocument>& sort,
      const morvalen_core::collation::Collation* collation,
      const morvalen_core::BsonDocument& variables);
  std::expected<std::vector<std::string>, StorageError> find_matching(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& filter);
  // Hands the documents find_matching_with answers without a sort to
  // `visit` as they are read, holding none of them; `visit` answers false
  // to end the read. A read that overlapped a drop or rename is run again
  // from the start: `restart` is called before every pass, so the caller
  // drops what the earlier pass gave it.
  std::expected<void, StorageError> visit_matching(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& filter,
      const std::optional<Hint>& hint, const morvalen_core::collation::Collation* collation,
      const morvalen_core::BsonDocument& variables, const std::function<void()>& restart,
      const std::function<bool(std::string_view)>& visit);
  // The first `keep` documents of what find_matching_with answers, without
  // holding the rest.
  std::expected<std::vector<std::string>, StorageError> find_matching_first(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& filter,
      const std::optional<morvalen_core::BsonDocument>& sort, const std::optional<Hint>& hint,
      const morvalen_core::collation::Collation* collation,
      const morvalen_core::BsonDocument& variables, size_t keep);
  std::expected<uint64_t, StorageError> count_matching(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& filter,
      const morvalen_core::collation::Collation* collation = nullptr);
  // Every document of (db, coll), from the kept count when it is known
  // (outside user transactions), else counted in one snapshot and kept.
  std::expected<uint64_t, StorageError> count_all_documents(std::string_view db,
                                                            std::string_view coll);
  // Tests only: forgets every kept count; how many counts were built by
  // reading their collection.
  void forget_counts() { counts_.clear(); }
  uint64_t counts_built() const { return counts_.builds(); }
  // The index a read of `filter` (with an optional sort and hint) would
  // scan; none for a collection scan.
  std::expected<std::optional<IxscanPlan>, StorageError> explain_plan_with(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& filter,
      const std::optional<morvalen_core::BsonDocument>& sort, const std::optional<Hint>& hint);

  // ---- Document inserts and deletes (inserts.cpp, deletes.cpp)
  // What one insert chunk stored: its count, its write errors (indexes in
  // the whole batch), and whether an ordered batch must stop after it.
  struct InsertChunkResult {
    uint64_t stored = 0;
    std::vector<morvalen_core::BsonDocument> write_errors;
    bool stop = false;
  };
  // Stores raw BSON documents in (db, coll), registering the collection,
  // in chunks of one statement each (inserts.h). (stored count, write
  // errors in document order); a failed call may leave earlier chunks
  // committed. An empty batch only registers the collection.
  std::expected<std::pair<uint64_t, std::vector<morvalen_core::BsonDocument>>, StorageError> insert(
      std::string_view db, std::string_view coll, std::vector<std::string> docs, bool ordered);
  // The same over documents the caller keeps alive for the call, so that a
  // caller that encodes a batch into one buffer hands out views of it
  // instead of a string per document.
  std::expected<std::pair<uint64_t, std::vector<morvalen_core::BsonDocument>>, StorageError>
  insert_views(std::string_view db, std::string_view coll,
               std::span<const std::string_view> docs, bool ordered);
  // One chunk as one statement under the collection lock, repeated after
  // write conflicts. `base_index` is the batch position of its first
  // document. A capped collection ends the chunk as trimming after each of
  // its documents would have left it.
  std::expected<InsertChunkResult, StorageError> insert_chunk(
      std::string_view db, std::string_view coll, const std::vector<std::string_view>& docs,
      size_t base_index, bool ordered);
  // Removes the documents of (db, coll) that match `filter` (with `$expr`
  // seeing `variables`, strings compared under `collation`): every match
  // for a limit of 0, else at most `limit`, the first ones in candidate
  // order. Each removal takes the record, its natural-order row, index
  // entries and unique claims, and logs a "d" entry (with the pre-image
  // when the collection records them). An unlimited delete outside a user
  // transaction commits in chunks, so a failure may leave earlier chunks
  // removed. The number removed.
  std::expected<uint64_t, StorageError> delete_matching(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& filter,
      uint64_t limit, const morvalen_core::BsonDocument& variables,
      const morvalen_core::collation::Collation* collation);

  // ---- Updates (updates.cpp, update_exec.cpp)
  // An operator-form update or a replacement of the first (or, with
  // `multi`, every) document matching `filter`; with `upsert` a document
  // built from the filter's equalities is inserted when none matches. Holds
  // a write ticket for the call. A multi-document update outside a user
  // transaction commits in chunks, so a failure can leave earlier chunks
  // committed; every other update is all or nothing.
  std::expected<UpdateOutcome, StorageError> update_matching(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& filter,
      const morvalen_core::BsonDocument& update, bool multi, bool upsert,
      const std::vector<morvalen_core::BsonDocument>& array_filters = {},
      const morvalen_core::BsonDocument& variables = {},
      const morvalen_core::collation::Collation* collation = nullptr,
      const morvalen_core::BsonDocument* validator = nullptr, bool return_new = false);
  // update_matching with the validation level given: with `moderate` a
  // document that failed `validator` before the update is not validated.
  std::expected<UpdateOutcome, StorageError> update_matching_leveled(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& filter,
      const morvalen_core::BsonDocument& update, bool multi, bool upsert,
      const std::vector<morvalen_core::BsonDocument>& array_filters,
      const morvalen_core::BsonDocument& variables,
      const morvalen_core::collation::Collation* collation,
      const morvalen_core::BsonDocument* validator, bool moderate, bool return_new);
  // The update given as an aggregation pipeline run over each document.
  std::expected<UpdateOutcome, StorageError> update_matching_pipeline(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& filter,
      const std::vector<morvalen_core::BsonValue>& pipeline, bool multi, bool upsert,
      const morvalen_core::BsonDocument& variables,
      const morvalen_core::collation::Collation* collation,
      const morvalen_core::BsonDocument* validator, bool moderate, bool return_new);
  // The executor of the three: the chunked path for a multi-document
  // update outside a user transaction, the single-transaction path for the
  // rest. The caller holds a write ticket.
  std::expected<UpdateOutcome, StorageError> update_matching_core(const UpdateRequest& request,
                                                                  const ApplyStep& apply);
  std::expected<UpdateOutcome, StorageError> update_matching_single_txn(
      const UpdateRequest& request, const ApplyStep& apply);
  std::expected<UpdateOutcome, StorageError> update_matching_chunked(const UpdateRequest& request,
                                                                     const ApplyStep& apply);
  // Documents changed and bytes written after which a chunk takes no more.
  static constexpr uint64_t kUpdateChunkDocs = 1000;
  static constexpr uint64_t kUpdateChunkBytes = 4194304;

  // ---- Index build and drop, TTL expiry (index_build.cpp, index_drop.cpp, ttl.cpp)
  // Creates and builds one index under the catalog mutex and the
  // collection lock (creating the collection when missing). False when
  // nothing was done: the name "_id_", or an index of that name with an
  // equal key and equal options. CreateIndexUnsupported for a non-numeric
  // regular key value, IndexKeySpecsConflict / IndexOptionsConflict for an
  // index of that name that differs, DuplicateKey when a unique build meets
  // a key twice; nothing stays behind on any error.
  std::expected<bool, StorageError> create_index(std::string_view db, std::string_view coll,
                                                 std::string_view name,
                                                 const morvalen_core::BsonDocument& key,
                                                 const morvalen_core::BsonDocument& options);
  // The work of create_index inside `session`'s transaction.
  std::expected<bool, StorageError> create_index_in_txn(morvalen_wt::Session& session,
                                                        std::string_view db, std::string_view coll,
                                                        std::string_view name,
                                                        const morvalen_core::BsonDocument& key,
                                                        const morvalen_core::BsonDocument& options);
  // Drops one index by name: its row, entries and claims and a
  // "dropIndexes" oplog entry, in one statement. False for "_id_" and for a
  // name without a row.
  std::expected<bool, StorageError> drop_index(std::string_view db, std::string_view coll,
                                               std::string_view name);
  // Drops every catalogued index of the collection (one oplog entry each,
  // in catalog order); the number dropped.
  std::expected<uint64_t, StorageError> drop_all_indexes(std::string_view db,
                                                         std::string_view coll);
  // Removes the unique-key claims of one index, or with no name of every
  // index of the collection, in the caller's session and transaction.
  static std::expected<void, StorageError> purge_unique_claims(
      morvalen_wt::Session& session, std::string_view db, std::string_view coll,
      std::optional<std::string_view> index);
  // TTL expiry at `now_millis` (milliseconds since the Unix epoch): every
  // collection (a collection that fails counts 0), or one. Each
  // collection's expired documents go in one transaction with their
  // entries, claims, natural-order rows and "d" oplog entries.
  std::expected<uint64_t, StorageError> prune_ttl_all_collections(int64_t now_millis);
  std::expected<uint64_t, StorageError> prune_ttl(std::string_view db, std::string_view coll,
                                                  int64_t now_millis);

  // For each key of index `name` that two or more documents share, their
  // `_id` values (null for none) in `_id` order; groups in the order their
  // keys were first met. Reads committed documents only, writes nothing;
  // empty for a missing collection or index.
  std::expected<std::vector<std::vector<morvalen_core::BsonValue>>, StorageError>
  find_index_duplicates(std::string_view db, std::string_view coll, std::string_view name);

  // ---- Collection drop, purge, rename and database drop (drops.cpp, purge.cpp, rename.cpp)
  // Each takes the catalog mutex, then the namespace locks, and keeps
  // ddl_epoch() odd while it runs. Outside a user transaction the catalog
  // change commits first (the namespace leaves the catalog and gets a drop
  // tombstone), then the phased purge deletes the data; a purge cut short
  // is finished at the next open. Inside a user transaction everything
  // runs in the transaction and its commit or rollback decides.
  //
  // True when the collection existed and is dropped, false when the
  // catalog had no such collection (nothing written). A purge error is
  // returned although the drop itself is committed.
  std::expected<bool, StorageError> drop_collection(std::string_view db, std::string_view coll);
  // Logs {op: "c", ns: "<db>.$cmd", ui, o: {drop: coll}} in `session`'s
  // transaction.
  std::expected<void, StorageError> emit_drop_oplog(morvalen_wt::Session& session,
                                                    std::string_view db, std::string_view coll,
                                                    const Uuid& uuid);
  // The phased purge of a namespace that has a tombstone: bounded batches,
  // each its own transaction, the tombstone removed last. Takes no lock:
  // the caller holds the catalog mutex and the namespace's lock, or is
  // opening the store.
  std::expected<void, StorageError> purge_dropped_collection(std::string_view db,
                                                             std::string_view coll);
  // All the namespace's data in `session`'s transaction; no tombstone.
  std::expected<void, StorageError> purge_collection_tables(morvalen_wt::Session& session,
                                                            std::string_view db,
                                                            std::string_view coll);
  // For a caller that holds the catalog mutex and the namespace's lock and
  // is about to register the namespace: finishes the purge of an earlier
  // incarnation whose tombstone is still there. Inside a user transaction
  // nothing happens here (the catalog's own fence covers it).
  std::expected<void, StorageError> finish_pending_drop(std::string_view db, std::string_view coll);
  // The last step of opening: finishes every purge a crash or an error
  // left behind, in tombstone key order, with one line on standard error
  // each.
  std::expected<void, StorageError> recover_pending_drops();
  // (renamed, why not): (true, none) when renamed or when source and
  // target are the same existing namespace; (false, message) when the
  // source is missing or the target exists without `drop_target`. The
  // collection's options go with it (its UUID only within one database).
  // A killed rename leaves the source or the target whole.
  using RenameOutcome = std::pair<bool, std::optional<std::string>>;
  std::expected<RenameOutcome, StorageError> rename_collection(std::string_view source_db,
                                                               std::string_view source_coll,
                                                               std::string_view target_db,
                                                               std::string_view target_coll,
                                                               bool drop_target);
  // Drops every collection of `db` (committed ones), each as
  // drop_collection does, then logs {op: "c", ns: "<db>.$cmd", o:
  // {dropDatabase: 1}}. A database without collections is no error.
  std::expected<void, StorageError> drop_database(std::string_view db);
  // Tests only: told the name of each drop, purge and rename step right
  // after it committed (a crash test ends the process there). Set before
  // the store is shared between threads.
  using DropProbe = std::function<void(std::string_view step)>;
  void set_drop_probe(DropProbe probe) { drop_probe_ = std::move(probe); }
  void run_drop_probe(std::string_view step) {
    if (drop_probe_) drop_probe_(step);
  }

  // ---- Change streams (changestreams*.cpp)
  // pre_post_images_enabled on a fresh session of the store; the session
  // form stays callable unqualified inside the store's own members.
  std::expected<bool, StorageError> pre_post_images_enabled(std::string_view db,
                                                            std::string_view coll);
  static std::expected<bool, StorageError> pre_post_images_enabled(morvalen_wt::Session& session,
                                                                   std::string_view db,
                                                                   std::string_view coll) {
    return morvalen_storage::pre_post_images_enabled(session, db, coll);
  }

  // ---- Single-document operations (single_doc.cpp)
  // open_with_config_durable with the built-in configuration (open) or the
  // caller's, every other opening choice left to the environment.
  static std::expected<std::shared_ptr<Storage>, StorageError> open(std::string_view path);
  static std::expected<std::shared_ptr<Storage>, StorageError> open_with_config(
      std::string_view path, std::string_view config);
  // Inserts one document (an ObjectId `_id` is generated when it has none)
  // and returns its id key. DuplicateKey before DuplicateId; a new
  // collection is registered with the insert.
  std::expected<std::string, StorageError> insert_one(std::string_view db, std::string_view coll,
                                                      std::string_view doc);
  // The stored bytes of the document with that `_id`; none when absent.
  std::expected<std::optional<std::string>, StorageError> find_by_id(
      std::string_view db, std::string_view coll, const morvalen_core::BsonValue& id);
  // Replaces the document of that `_id` in place (same record id) with
  // `doc`, whose `_id` is set to `id`; false when there is none.
  std::expected<bool, StorageError> replace_by_id(std::string_view db, std::string_view coll,
                                                  const morvalen_core::BsonValue& id,
                                                  std::string_view doc);
  // False when no document has that `_id`.
  std::expected<bool, StorageError> delete_by_id(std::string_view db, std::string_view coll,
                                                 const morvalen_core::BsonValue& id);
  // The record id the natural-order table holds for the id key, in
  // `session`; none when absent.
  std::expected<std::optional<int64_t>, StorageError> doc_recordid(morvalen_wt::Session& session,
                                                                   std::string_view db,
                                                                   std::string_view coll,
                                                                   std::string_view id_key);
  // Every document in record-id order, in the thread's operation session.
  std::expected<std::vector<std::string>, StorageError> scan_collection(std::string_view db,
                                                                        std::string_view coll);
  // (id key, document) of the records whose id key sorts after `after`.
  std::expected<std::vector<std::pair<std::string, std::string>>, StorageError>
  scan_docs_after_id_key(std::string_view db, std::string_view coll,
                         std::optional<std::string_view> after);
  // Creates "system.profile" capped at `size_bytes` unless it exists.
  std::expected<void, StorageError> ensure_profile_collection(std::string_view db,
                                                              int64_t size_bytes);
  // The last sequence number minted (0 when none).
  int64_t oplog_tail_seq();
  // Asynchronous oplog: hands the thread's pending entries to the drainers.
  void drain_pending_oplog();
  std::expected<std::optional<IxscanPlan>, StorageError> explain_plan(
      std::string_view db, std::string_view coll, const morvalen_core::BsonDocument& filter);
  std::expected<bool, StorageError> add_user(std::string_view db, std::string_view name,
                                             std::string_view record, bool replace);
  std::expected<std::optional<std::string>, StorageError> get_user(std::string_view db,
                                                                   std::string_view name);
  std::expected<bool, StorageError> drop_user(std::string_view db, std::string_view name);
  std::expected<std::vector<std::string>, StorageError> list_users(
      std::optional<std::string_view> db, uint64_t skip, uint64_t limit);
  std::expected<bool, StorageError> add_role(std::string_view db, std::string_view name,
                                             std::string_view record, bool replace);
  std::expected<std::optional<std::string>, StorageError> get_role(std::string_view db,
                                                                   std::string_view name);
  std::expected<bool, StorageError> drop_role(std::string_view db, std::string_view name);
  std::expected<std::vector<std::string>, StorageError> list_roles(
      std::optional<std::string_view> db, uint64_t skip, uint64_t limit);
  // As mint_and_enqueue, for a spool's entries (read from its files
  // first): one contiguous range of sequence numbers, sent as batches of
  // about kMintBatchBytes that readers see all at once. The spool keeps
  // its entries.
  int64_t mint_and_enqueue_spool(const PendingOplogSpool& spool);
  // What find_matching_with answers, as a stream: a sort past the spill
  // budget is merged from its run files as the stream is read.
  std::expected<std::unique_ptr<morvalen_core::spill::DocStream>, StorageError>
  find_matching_stream(std::string_view db, std::string_view coll,
                       const morvalen_core::BsonDocument& filter,
                       const std::optional<morvalen_core::BsonDocument>& sort,
                       const std::optional<Hint>& hint,
                       const morvalen_core::collation::Collation* collation,
                       const morvalen_core::BsonDocument& variables);
  // Every document of (db, coll) as stored, read a page at a time in
  // record-id order, all pages in the snapshot of the first (scan.cpp).
  // Called inside a user transaction, the pages are read in that
  // transaction, which sees its own writes: each page must then be read
  // inside with_user_transaction of the same transaction.
  std::expected<std::unique_ptr<CollectionPages>, StorageError> read_in_pages(
      std::string_view db, std::string_view coll);

 private:
  struct Private {};

 public:
  explicit Storage(Private) {}

 private:
  void close();
  // Begins `txn`'s engine transaction at its first statement.
  std::expected<void, StorageError> ready_user_transaction(UserTransactionHandle& txn);
  void release_sync_scope(bool committed);
  StorageError stmt_error(morvalen_wt::Session& session, morvalen_wt::WtError e, bool at_commit);
  // What a chunk of insert_in_parts does apart from a lone chunk: its
  // documents take the record ids reserved for them, from `next_id` on; it
  // logs its entries only once `wait_turn` says so (false: it may not, and
  // rolls back), and then tells `logged` whether the batch stops after it.
  struct ChunkTurn {
    int64_t next_id = 0;
    std::function<bool()> wait_turn;
    std::function<void(bool stop)> logged;
  };
  // One attempt of insert_chunk inside its statement's transaction;
  // `turn`: it is a chunk of insert_in_parts.
  std::expected<InsertChunkResult, StorageError> insert_chunk_step(
      morvalen_wt::Session& s, std::string_view db, std::string_view coll,
      const std::vector<std::string_view>& docs, size_t base_index, bool ordered,
      ChunkTurn* turn);
  // What the chunks that insert_in_parts committed did, together, and
  // where the batch goes on: `next` is the first document of the first
  // chunk that did not commit (the batch's size when all did).
  struct PartedInsert {
    InsertChunkResult committed;
    size_t next = 0;
  };
  // The documents from `start` on, in parts side by side (inserts.h); none
  // when the batch does not qualify.
  std::expected<std::optional<PartedInsert>, StorageError> insert_in_parts(
      std::string_view db, std::string_view coll, std::span<const std::string_view> docs,
      size_t start, bool ordered);
  std::expected<int64_t, StorageError> emit_sync(morvalen_wt::Session& session,
                                                 std::vector<OplogEntry>& entries,
                                                 std::vector<std::optional<std::string>>& images);

  // Owned resources, released in this order after close().
  std::shared_ptr<morvalen_wt::Connection> conn_;
  std::string path_;
  morvalen_core::spill::Budget spill_budget_;
  std::mutex session_pool_mu_;
  std::vector<morvalen_wt::Session> session_pool_;
  // Kept apart from the user transactions' pool: each has its own bound.
  SessionPool op_sessions_{kOpSessionPoolMax};
  UserTransactions user_transactions_;
  CollLocks coll_locks_;
  CollectionCounts counts_;
  std::shared_ptr<CreatedShards> oplog_shard_count_ = std::make_shared<CreatedShards>(0);
  std::shared_ptr<OplogState> oplog_state_ = std::make_shared<OplogState>();
  std::shared_ptr<std::condition_variable> oplog_waiters_ =
      std::make_shared<std::condition_variable>();
  std::shared_ptr<PruneCtx> prune_ctx_;
  std::mutex pruner_thread_mu_;
  std::optional<std::thread> pruner_thread_;
  std::shared_ptr<AsyncOplog> async_oplog_;
  std::shared_ptr<std::atomic<int64_t>> stable_seq_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<bool>> ckpt_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ckpt_request_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex ckpt_thread_mu_;
  std::optional<std::thread> ckpt_thread_;

  // Plain values.
  std::optional<uint64_t> checkpoint_seconds_;
  CollMutex ddl_mutex_;
  std::unique_ptr<admission::Tickets> write_tickets_;
  std::atomic<uint64_t> ddl_epoch_{0};
  uint64_t txn_byte_budget_ = 0;
  std::atomic<uint64_t> ts_suffix_counter_{0};
  std::atomic<bool> oplog_enabled_{true};
  bool checkpoint_at_close_ = false;
  bool in_memory_ = false;
  bool read_only_ = false;
  bool oplog_nonlogged_ = false;
  bool data_nonlogged_ = false;
  bool closed_ = false;
  // Set once the recovery at open re-applied everything after the marker.
  bool recovered_ = false;

  // Tests only: told of each drop, purge and rename step.
  DropProbe drop_probe_;
  // Tests only: told of the steps of finishing a prepared transaction.
  PreparedProbe prepared_probe_;
};

// A read of one collection's documents a page at a time, so that a
// caller sending them on holds one page, never the collection. It keeps
// the store alive meanwhile, and either an engine session of its own,
// with a read transaction open from the first page until it is dropped,
// or none: then each page is read in the user transaction active on the
// calling thread. One thread at a time; pages may be read from different
// threads in turn.
class CollectionPages {
 public:
  CollectionPages(std::shared_ptr<Storage> store, std::optional<morvalen_wt::Session> session,
                  std::string db, std::string coll)
      : store_(std::move(store)),
        session_(std::move(session)),
        db_(std::move(db)),
        coll_(std::move(coll)) {}
  CollectionPages(const CollectionPages&) = delete;
  CollectionPages& operator=(const CollectionPages&) = delete;
  ~CollectionPages();

  // The next documents after the last page's: at most `max_docs`, fewer
  // once their bytes reach `max_bytes` (one at least); none at the end.
  std::expected<std::vector<std::string>, StorageError> next_page(size_t max_docs,
                                                                  size_t max_bytes);
  // The same documents as next_page, each handed to `visit` where the
  // engine holds it, copied nowhere: the bytes are valid only during the
  // call, which must not use the store. False from `visit` ends the page
  // after that document; the next page goes on after it. Answers how many
  // documents were visited (none at the end).
  std::expected<size_t, StorageError> visit_page(
      size_t max_docs, size_t max_bytes, const std::function<bool(std::string_view)>& visit);

 private:
  std::shared_ptr<Storage> store_;  // outlives the session
  std::optional<morvalen_wt::Session> session_;
  std::string db_;
  std::string coll_;
  bool begun_ = false;
  bool done_ = false;
  std::optional<int64_t> after_;
};

}  // namespace morvalen_storage

#include "morvalen_storage/retry.h"
#include "morvalen_storage/statement.h"
