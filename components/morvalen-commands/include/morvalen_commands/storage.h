// The commands' storage interface: every read, write, catalog change,
// oplog question and user-transaction step a command handler needs. The
// command layer is written against this interface only; the storage
// adapter implements it over the store.
//
// Thread safety: implementations are shared between connection threads and
// synchronise inside the store. Callers never hold a command-layer lock
// (cursor registry, fail points, log buffer, top statistics) across a call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/spill.h"

namespace morvalen_core::collation {
struct Collation;
}

namespace morvalen_commands::storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;

// An oplog sequence number.
using Sequence = uint64_t;
// A record id of the store (positive, increasing per collection).
using RecordId = int64_t;
// The complete BSON bytes of one document (they begin with the length).
using RawDoc = std::string;
// Borrowed collation; null means none applies.
using CollationRef = const morvalen_core::collation::Collation*;
// Borrowed hint as the client sent it; null means no hint. A document
// names an index by key pattern, a string by name.
using HintRef = const BsonValue*;

// A write would put a second equal key into a unique index.
struct DuplicateKey {
  std::string errmsg;  // the whole message, beginning with "E11000"
  std::optional<BsonDocument> key_pattern;
  std::optional<BsonDocument> key_value;
  friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

// An error that carries a server code. `exec` marks one raised while the
// query plan was executing (an update that could not be applied, a query
// error met during evaluation).
struct WriteError {
  int32_t code = 0;
  std::string errmsg;
  bool exec = false;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

// An error without a server code (engine or encoding failure, misuse).
struct Internal {
  std::string message;
  friend bool operator==(const Internal&, const Internal&) = default;
};

// The engine refused a write because of a concurrent transaction.
struct WriteConflict {
  friend bool operator==(const WriteConflict&, const WriteConflict&) = default;
};

// The error of every fallible operation: exactly one of four kinds.
class StorageError {
 public:
  using Kind = std::variant<DuplicateKey, WriteError, Internal, WriteConflict>;

  StorageError(DuplicateKey e) : kind_(std::move(e)) {}  // NOLINT
  StorageError(WriteError e) : kind_(std::move(e)) {}    // NOLINT
  StorageError(Internal e) : kind_(std::move(e)) {}      // NOLINT
  StorageError(WriteConflict e) : kind_(e) {}            // NOLINT

  static StorageError write_error(int32_t code, std::string errmsg, bool exec = false) {
    return WriteError{code, std::move(errmsg), exec};
  }
  static StorageError internal(std::string message) { return Internal{std::move(message)}; }
  static StorageError write_conflict() { return WriteConflict{}; }

  const Kind& kind() const { return kind_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&kind_);
  }

  // The kind's name and its payload, e.g. WriteError { code: 17, errmsg:
  // "x", exec: false } or Internal("x"); used inside log and error texts.
  std::string debug_string() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  Kind kind_;
};

template <typename T>
using Result = std::expected<T, StorageError>;

// The result of the update operations.
struct UpdateOutcome {
  uint64_t matched = 0;
  uint64_t modified = 0;
  std::optional<BsonValue> upserted_id;    // set when an upsert inserted
  std::optional<BsonDocument> post_image;  // only when asked for and a document changed
};

// The namespaces a change-stream poll covers.
struct ClusterScope {};
struct DatabaseScope {
  std::string db;
};
struct CollectionScope {
  std::string db;
  std::string coll;
};
using ChangeStreamScope = std::variant<ClusterScope, DatabaseScope, CollectionScope>;

// A change stream's options as the change-stream command parsed them.
struct ChangeStreamOptions {
  std::string full_document;
  std::string full_document_before_change;
  bool show_expanded_events = false;
  bool split_large_events = false;
};

// One change-stream poll. A present `fatal_message` means the stream hit a
// fatal condition (a required image is missing), reported with fatal_code.
struct ChangeStreamPoll {
  std::vector<RawDoc> events;  // in oplog order
  std::optional<std::string> fatal_message;
  int32_t fatal_code = 47;
  Sequence position = 0;  // the next poll continues after this
  bool invalidated = false;
};

// A multi-document transaction in progress. Opaque to the command layer:
// only the implementation that created a handle knows its content, and it
// checks on every use that the handle is one of its own.
class UserTransaction {
 public:
  virtual ~UserTransaction() = default;
};
using UserTransactionHandle = std::unique_ptr<UserTransaction>;

// What a backup archive or a base snapshot wrote.
struct ArchiveWritten {
  std::string path;
  uint64_t bytes = 0;
};

// What extracting a backup archive produced.
struct ArchiveRestored {
  std::string target_dir;
  uint64_t files = 0;
  std::string archive_path;
};

// One document of a resumable scan, with its position.
struct IdKeyDoc {
  std::string id_key;
  RawDoc doc;
};
struct RecordIdDoc {
  RecordId record_id = 0;
  RawDoc doc;
};

// The 68 operations, in their fixed order, then checkpoint. Documents, filters, sorts,
// updates, options and records are borrowed; only `insert` takes its
// documents and only commit and rollback take the transaction handle.
class Storage {
 public:
  virtual ~Storage() = default;

  // --- engine, cluster time and the oplog ---------------------------------
  virtual bool in_memory() = 0;
  // The current cluster time without advancing it; (0, 0) when unknown.
  virtual BsonTimestamp peek_cluster_time() = 0;
  // The cluster time for replies; (0, 0) when unknown.
  virtual BsonTimestamp current_cluster_time() = 0;
  // Reads at most `limit` oplog entries after `after` and turns those in
  // scope into change events.
  virtual Result<ChangeStreamPoll> change_stream_poll(const ChangeStreamScope& scope,
                                                      const ChangeStreamOptions& options,
                                                      Sequence after, uint64_t limit) = 0;
  // Returns once the visible oplog tail is past `after` or the time is up.
  virtual void wait_for_oplog(Sequence after, uint64_t timeout_ms) = 0;
  // Wakes every thread blocked in wait_for_oplog.
  virtual void notify_oplog_waiters() = 0;
  virtual Sequence oplog_tail_seq() = 0;
  // The first sequence number from which every written entry is still held.
  virtual Sequence oplog_floor_seq() = 0;
  // 0 on a store failure.
  virtual Sequence seq_for_timestamp(BsonTimestamp ts) = 0;
  // Absent when the token cannot be parsed.
  virtual std::optional<Sequence> resume_token_seq(const BsonDocument& token) = 0;
  // False also when the token cannot be parsed.
  virtual bool resume_token_from_invalidate(const BsonDocument& token) = 0;
  // Encoded resume token for the current cluster time at `position`; empty
  // when it cannot be built.
  virtual std::string high_water_mark_token(Sequence position) = 0;

  // --- document writes and reads -------------------------------------------
  // (count inserted, one write-error document per rejected document).
  virtual Result<std::pair<uint64_t, std::vector<BsonDocument>>> insert(std::string_view db,
                                                                        std::string_view coll,
                                                                        std::vector<RawDoc> docs,
                                                                        bool ordered) = 0;
  virtual Result<UpdateOutcome> update_matching(std::string_view db, std::string_view coll,
                                                const BsonDocument& filter,
                                                const BsonDocument& update, bool multi,
                                                bool upsert) = 0;
  virtual Result<UpdateOutcome> update_matching_array_filters(
      std::string_view db, std::string_view coll, const BsonDocument& filter,
      const BsonDocument& update, bool multi, bool upsert,
      const std::vector<BsonDocument>& array_filters, const BsonDocument& let_vars,
      CollationRef collation, const BsonDocument* validator, bool moderate, bool return_new) = 0;
  virtual Result<UpdateOutcome> update_matching_pipeline(
      std::string_view db, std::string_view coll, const BsonDocument& filter,
      const std::vector<BsonValue>& pipeline, bool multi, bool upsert, const BsonDocument& let_vars,
      CollationRef collation, const BsonDocument* validator, bool moderate, bool return_new) = 0;
  // limit 0 deletes every match.
  virtual Result<uint64_t> delete_matching(std::string_view db, std::string_view coll,
                                           const BsonDocument& filter, uint64_t limit) = 0;
  virtual Result<uint64_t> delete_matching_with_let(std::string_view db, std::string_view coll,
                                                    const BsonDocument& filter, uint64_t limit,
                                                    const BsonDocument& let_vars,
                                                    CollationRef collation) = 0;
  virtual Result<uint64_t> count_matching(std::string_view db, std::string_view coll,
                                          const BsonDocument& filter) = 0;
  virtual Result<uint64_t> count_collated(std::string_view db, std::string_view coll,
                                          const BsonDocument& filter, CollationRef collation) = 0;
  virtual Result<std::vector<RawDoc>> find(std::string_view db, std::string_view coll,
                                           const BsonDocument& filter, const BsonDocument* sort,
                                           HintRef hint) = 0;
  virtual Result<std::vector<RawDoc>> find_collated(std::string_view db, std::string_view coll,
                                                    const BsonDocument& filter,
                                                    const BsonDocument* sort, HintRef hint,
                                                    CollationRef collation,
                                                    const BsonDocument& let_vars) = 0;
  // {kind: "COLLSCAN"} or {kind: "IXSCAN", sortedByIndex, multikey,
  // indexName, keyPattern, direction}.
  virtual Result<BsonDocument> explain_plan(std::string_view db, std::string_view coll,
                                            const BsonDocument& filter, const BsonDocument* sort,
                                            HintRef hint) = 0;

  // --- catalog -------------------------------------------------------------
  virtual Result<std::vector<std::string>> list_collections(std::string_view db) = 0;
  virtual Result<std::vector<std::string>> list_databases() = 0;
  virtual Result<bool> create_collection(std::string_view db, std::string_view coll) = 0;
  virtual Result<bool> create_collection_with_options(std::string_view db, std::string_view coll,
                                                      const BsonDocument& options) = 0;
  virtual Result<BsonDocument> get_collection_options(std::string_view db,
                                                      std::string_view coll) = 0;
  // get_collection_options' answer, shared rather than copied where the
  // store can: most commands read it once.
  virtual Result<std::shared_ptr<const BsonDocument>> shared_collection_options(
      std::string_view db, std::string_view coll) {
    auto options = get_collection_options(db, coll);
    if (!options) return std::unexpected(std::move(options.error()));
    return std::make_shared<const BsonDocument>(std::move(*options));
  }
  virtual Result<void> set_collection_options(std::string_view db, std::string_view coll,
                                              const BsonDocument& options) = 0;
  virtual Result<void> coll_mod(std::string_view db, std::string_view coll,
                                const BsonDocument& changes) = 0;
  virtual Result<bool> drop_collection(std::string_view db, std::string_view coll) = 0;
  virtual Result<std::vector<BsonDocument>> list_indexes(std::string_view db,
                                                         std::string_view coll) = 0;
  virtual Result<bool> collection_exists(std::string_view db, std::string_view coll) = 0;
  virtual Result<BsonDocument> get_profile(std::string_view db) = 0;
  // get_profile's settings, shared rather than copied where the store can:
  // the profiler reads them before every command.
  virtual Result<std::shared_ptr<const BsonDocument>> shared_profile(std::string_view db) {
    auto settings = get_profile(db);
    if (!settings) return std::unexpected(std::move(settings.error()));
    return std::make_shared<const BsonDocument>(std::move(*settings));
  }
  virtual Result<void> set_profile(std::string_view db, int32_t level, int32_t slowms,
                                   double sample_rate) = 0;
  virtual Result<bool> create_index(std::string_view db, std::string_view coll,
                                    std::string_view name, const BsonDocument& key_pattern,
                                    const BsonDocument& options) = 0;
  virtual Result<bool> drop_index(std::string_view db, std::string_view coll,
                                  std::string_view name) = 0;
  virtual Result<uint64_t> drop_all_indexes(std::string_view db, std::string_view coll) = 0;
  virtual Result<bool> set_index_options(std::string_view db, std::string_view coll,
                                         std::string_view name, const BsonDocument& options) = 0;
  virtual Result<std::vector<BsonDocument>> find_index_duplicates(std::string_view db,
                                                                  std::string_view coll,
                                                                  std::string_view name) = 0;
  virtual Result<void> drop_database(std::string_view db) = 0;

  // --- archives and maintenance ----------------------------------------------
  virtual Result<ArchiveWritten> create_archive(std::string_view output_path) = 0;
  virtual Result<ArchiveWritten> archive_base_snapshot(std::string_view archive_dir) = 0;
  virtual Result<uint64_t> prune_oplog() = 0;
  virtual Result<uint64_t> prune_ttl_all() = 0;
  virtual Result<ArchiveRestored> restore_archive(std::string_view archive_path,
                                                  std::string_view target_dir,
                                                  bool allow_existing) = 0;
  // The store's rename summary, as a document the command layer passes on.
  virtual Result<BsonDocument> rename_collection(std::string_view source_db,
                                                 std::string_view source_coll,
                                                 std::string_view target_db,
                                                 std::string_view target_coll,
                                                 bool drop_target) = 0;

  // --- collection facts and scans --------------------------------------------
  virtual Result<bool> collection_is_capped(std::string_view db, std::string_view coll) = 0;
  // The collection's UUID bytes, created on first use.
  virtual Result<std::string> collection_uuid(std::string_view db, std::string_view coll) = 0;
  virtual Result<std::vector<IdKeyDoc>> scan_docs_after_id_key(std::string_view db,
                                                               std::string_view coll,
                                                               std::string_view after) = 0;
  virtual Result<std::optional<std::string>> collection_min_id_key(std::string_view db,
                                                                   std::string_view coll) = 0;
  virtual Result<std::vector<RecordIdDoc>> scan_docs_after_recordid(
      std::string_view db, std::string_view coll, std::optional<RecordId> after) = 0;
  virtual Result<std::optional<RecordId>> collection_min_recordid(std::string_view db,
                                                                  std::string_view coll) = 0;
  virtual Result<std::optional<RecordId>> collection_max_recordid(std::string_view db,
                                                                  std::string_view coll) = 0;
  virtual Result<uint64_t> collection_data_size(std::string_view db, std::string_view coll) = 0;
  virtual Result<BsonDocument> index_sizes(std::string_view db, std::string_view coll) = 0;

  // --- users and roles -----------------------------------------------------
  // With `replace` false an existing record is kept and false returned.
  virtual Result<bool> add_user(std::string_view db, std::string_view name, std::string_view record,
                                bool replace) = 0;
  virtual Result<std::optional<RawDoc>> get_user(std::string_view db, std::string_view name) = 0;
  virtual Result<bool> drop_user(std::string_view db, std::string_view name) = 0;
  // Every database when `db` is absent; records in key order after skipping
  // `skip`; a `limit` of 0 means all.
  virtual Result<std::vector<RawDoc>> list_users(std::optional<std::string_view> db, uint64_t skip,
                                                 uint64_t limit) = 0;
  virtual Result<bool> add_role(std::string_view db, std::string_view name, std::string_view record,
                                bool replace) = 0;
  virtual Result<std::optional<RawDoc>> get_role(std::string_view db, std::string_view name) = 0;
  virtual Result<bool> drop_role(std::string_view db, std::string_view name) = 0;
  virtual Result<std::vector<RawDoc>> list_roles(std::optional<std::string_view> db, uint64_t skip,
                                                 uint64_t limit) = 0;

  // --- user transactions ---------------------------------------------------
  virtual Result<UserTransactionHandle> begin_user_transaction() = 0;
  // Every store access `work` makes on this thread runs inside the
  // transaction; the caller serialises calls on one handle.
  virtual Result<BsonDocument> run_in_user_transaction(
      UserTransactionHandle& txn, const std::function<BsonDocument()>& work) = 0;
  virtual Result<void> commit_user_transaction(UserTransactionHandle txn) = 0;
  virtual Result<void> rollback_user_transaction(UserTransactionHandle txn) = 0;

  // --- durability ------------------------------------------------------------
  // Writes everything committed so far to stable storage (a checkpoint);
  // fsync answers only after it. A store that cannot do this says so
  // rather than pretending it did.
  virtual Result<void> checkpoint() {
    return std::unexpected(StorageError::internal("checkpoint not supported by this storage"));
  }
  // Makes every write acknowledged so far survive a crash (the journal, in
  // write-concern terms). A store that keeps nothing across a crash has
  // nothing to do.
  virtual Result<void> flush_journal() { return {}; }

  // --- bounded reads ---------------------------------------------------------
  // The first `keep` documents of what find_collated returns. A store that
  // can stop its scan early, or sort with a bounded heap, does so here.
  virtual Result<std::vector<RawDoc>> find_first(std::string_view db, std::string_view coll,
                                                 const BsonDocument& filter,
                                                 const BsonDocument* sort, HintRef hint,
                                                 CollationRef collation,
                                                 const BsonDocument& let_vars, uint64_t keep) {
    auto all = find_collated(db, coll, filter, sort, hint, collation, let_vars);
    if (all && all->size() > keep) all->resize(static_cast<size_t>(keep));
    return all;
  }
  // Hands what find_collated returns without a sort to `visit`, one
  // document at a time, until `visit` answers false. `restart` is called
  // before the first document and again whenever the read starts over, so
  // the caller drops what it was given before. A store that can stream its
  // reads holds none of the documents here.
  virtual Result<void> visit_collated(std::string_view db, std::string_view coll,
                                      const BsonDocument& filter, HintRef hint,
                                      CollationRef collation, const BsonDocument& let_vars,
                                      const std::function<void()>& restart,
                                      const std::function<bool(std::string_view)>& visit) {
    auto all = find_collated(db, coll, filter, nullptr, hint, collation, let_vars);
    if (!all) return std::unexpected(std::move(all.error()));
    restart();
    for (const RawDoc& d : *all) {
      if (!visit(d)) break;
    }
    return {};
  }
  // Where and above how many bytes a grouping over a read spills; none:
  // it holds everything.
  virtual const morvalen_core::spill::Budget* spill_budget() { return nullptr; }
  // What find_collated returns, as a stream. A store whose sort spilled
  // merges its files as the stream is read rather than holding the answer.
  virtual Result<std::unique_ptr<morvalen_core::spill::DocStream>> find_stream(
      std::string_view db, std::string_view coll, const BsonDocument& filter,
      const BsonDocument* sort, HintRef hint, CollationRef collation,
      const BsonDocument& let_vars) {
    auto all = find_collated(db, coll, filter, sort, hint, collation, let_vars);
    if (!all) return std::unexpected(std::move(all.error()));
    return morvalen_core::spill::stream_of(std::move(*all));
  }
};

}  // namespace morvalen_commands::storage
