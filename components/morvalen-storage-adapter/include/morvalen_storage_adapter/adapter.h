// StorageAdapter: the commands' storage interface over the shared store.
// Each operation calls the store and converts its error with map_err; the
// cluster-time, oplog-position and resume-token queries fold a store
// failure into their fallback value instead.
//
// Thread safety: shared by every connection thread; it has no state or
// lock of its own beyond the store handle, and the store synchronises
// internally. A user transaction's statement binds the calling thread to
// the transaction, so the work it runs must stay on that thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_commands/storage.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage_adapter {

namespace cs = morvalen_commands::storage;

// Appends one change event to a poll's events as raw BSON, in the field
// order it has; with `split`, as the fragments of the store's splitting.
cs::Result<void> push_event(std::vector<cs::RawDoc>& events, morvalen_core::BsonDocument event,
                            bool split);

// The return type shows how a store failure reaches the caller. A cs::Result carries it, while a
// method with a plain return type, such as oplog_tail_seq, has no way to report one, so its caller
// can't tell a fallback from a real answer.
class StorageAdapter final : public cs::Storage {
 public:
  // Shares `store`; the adapter keeps it open while it lives.
  explicit StorageAdapter(std::shared_ptr<morvalen_storage::Storage> store)
      : store_(std::move(store)) {}
  // Connections share one adapter instead of copying it; what they have in common is the store
  // behind it.
  StorageAdapter(const StorageAdapter&) = delete;
  StorageAdapter& operator=(const StorageAdapter&) = delete;

  // Hands out the store without a share in it, so the reference is good only while the adapter or
  // another owner keeps the store alive. Calls made through it bypass the adapter's error
  // conversion.
  morvalen_storage::Storage& store() { return *store_; }

  // --- engine, cluster time and the oplog ---------------------------------
  bool in_memory() override;
  cs::BsonTimestamp peek_cluster_time() override;
  cs::BsonTimestamp current_cluster_time() override;
  // The adapter keeps no cursor between polls. The position comes in as `after`, and the caller
  // has to carry it from one poll to the next.
  cs::Result<cs::ChangeStreamPoll> change_stream_poll(const cs::ChangeStreamScope& scope,
                                                      const cs::ChangeStreamOptions& options,
                                                      cs::Sequence after, uint64_t limit) override;
  // Returns nothing, so the caller can't tell a new entry from a timeout. It has to poll again
  // after the wait and be ready to find nothing. The timeout is in milliseconds.
  void wait_for_oplog(cs::Sequence after, uint64_t timeout_ms) override;
  // Carries no position, so a woken waiter has to query the oplog to learn what is there.
  void notify_oplog_waiters() override;
  // This and oplog_floor_seq are separate calls. Other threads may write or prune between them, so
  // the two values are not a snapshot of one moment.
  cs::Sequence oplog_tail_seq() override;
  cs::Sequence oplog_floor_seq() override;
  cs::Sequence seq_for_timestamp(cs::BsonTimestamp ts) override;
  // An empty optional is the only way to say that the token gave no position, as there is no
  // cs::Result to carry an error.
  std::optional<cs::Sequence> resume_token_seq(const cs::BsonDocument& token) override;
  bool resume_token_from_invalidate(const cs::BsonDocument& token) override;
  // Gives the token as a string, whereas resume_token_seq takes a document, so the result can't be
  // passed back to it as it stands.
  std::string high_water_mark_token(cs::Sequence position) override;

  // --- document writes and reads -------------------------------------------
  cs::Result<std::pair<uint64_t, std::vector<cs::BsonDocument>>> insert(
      std::string_view db, std::string_view coll, std::vector<cs::RawDoc> docs,
      bool ordered) override;
  // The plain form, without array filters, variables, collation or validator. `multi` and `upsert`
  // are neighbouring bools, so swapped arguments still compile.
  cs::Result<cs::UpdateOutcome> update_matching(std::string_view db, std::string_view coll,
                                                const cs::BsonDocument& filter,
                                                const cs::BsonDocument& update, bool multi,
                                                bool upsert) override;
  // `validator` is a pointer, so a call can go without one, but `let_vars` and `array_filters` are
  // references and must be given even when empty. Four bools are spread over the parameters, which
  // makes their order worth checking at each call.
  cs::Result<cs::UpdateOutcome> update_matching_array_filters(
      std::string_view db, std::string_view coll, const cs::BsonDocument& filter,
      const cs::BsonDocument& update, bool multi, bool upsert,
      const std::vector<cs::BsonDocument>& array_filters, const cs::BsonDocument& let_vars,
      cs::CollationRef collation, const cs::BsonDocument* validator, bool moderate,
      bool return_new) override;
  // The update is a list of pipeline stages here instead of one document, and there is no
  // parameter for array filters. The remaining parameters keep the order of
  // update_matching_array_filters.
  cs::Result<cs::UpdateOutcome> update_matching_pipeline(
      std::string_view db, std::string_view coll, const cs::BsonDocument& filter,
      const std::vector<cs::BsonValue>& pipeline, bool multi, bool upsert,
      const cs::BsonDocument& let_vars, cs::CollationRef collation,
      const cs::BsonDocument* validator, bool moderate, bool return_new) override;
  cs::Result<uint64_t> delete_matching(std::string_view db, std::string_view coll,
                                       const cs::BsonDocument& filter, uint64_t limit) override;
  // The form for a filter that uses variables or a collation. delete_matching has no parameter for
  // either, so a caller that has them must come here or they are lost.
  cs::Result<uint64_t> delete_matching_with_let(std::string_view db, std::string_view coll,
                                                const cs::BsonDocument& filter, uint64_t limit,
                                                const cs::BsonDocument& let_vars,
                                                cs::CollationRef collation) override;
  // Has no collation parameter; a caller whose command names one has to use count_collated, or the
  // filter is counted without it.
  cs::Result<uint64_t> count_matching(std::string_view db, std::string_view coll,
                                      const cs::BsonDocument& filter) override;
  cs::Result<uint64_t> count_collated(std::string_view db, std::string_view coll,
                                      const cs::BsonDocument& filter,
                                      cs::CollationRef collation) override;
  // The whole result is gathered in a vector before the call returns, so its memory grows with the
  // number of matches. find_stream returns a stream instead.
  cs::Result<std::vector<cs::RawDoc>> find(std::string_view db, std::string_view coll,
                                           const cs::BsonDocument& filter,
                                           const cs::BsonDocument* sort, cs::HintRef hint) override;
  cs::Result<std::vector<cs::RawDoc>> find_collated(std::string_view db, std::string_view coll,
                                                    const cs::BsonDocument& filter,
                                                    const cs::BsonDocument* sort, cs::HintRef hint,
                                                    cs::CollationRef collation,
                                                    const cs::BsonDocument& let_vars) override;
  // Takes the same filter, sort and hint as find, so a query can be explained with the arguments
  // it would run with. A collation or variables can't be passed and so have no say in the plan.
  cs::Result<cs::BsonDocument> explain_plan(std::string_view db, std::string_view coll,
                                            const cs::BsonDocument& filter,
                                            const cs::BsonDocument* sort,
                                            cs::HintRef hint) override;

  // --- catalog -------------------------------------------------------------
  cs::Result<std::vector<std::string>> list_collections(std::string_view db) override;
  // The names are copies. They stay valid after the call but can be out of date as soon as another
  // thread changes the catalog.
  cs::Result<std::vector<std::string>> list_databases() override;
  // Two answers in one: the cs::Result says whether the call worked, and the bool inside it is the
  // outcome. Check success first, then the bool; the other catalog calls that return a bool are
  // read the same way.
  cs::Result<bool> create_collection(std::string_view db, std::string_view coll) override;
  cs::Result<bool> create_collection_with_options(std::string_view db, std::string_view coll,
                                                  const cs::BsonDocument& options) override;
  // The document is shared and const, so a caller can hold on to it without a copy but must not
  // change it. get_collection_options returns a document of the caller's own.
  cs::Result<std::shared_ptr<const cs::BsonDocument>> shared_collection_options(
      std::string_view db, std::string_view coll) override;
  cs::Result<cs::BsonDocument> get_collection_options(std::string_view db,
                                                      std::string_view coll) override;
  cs::Result<void> set_collection_options(std::string_view db, std::string_view coll,
                                          const cs::BsonDocument& options) override;
  // Reports only success or failure; a caller that needs the resulting options has to read them
  // again.
  cs::Result<void> coll_mod(std::string_view db, std::string_view coll,
                            const cs::BsonDocument& changes) override;
  cs::Result<bool> drop_collection(std::string_view db, std::string_view coll) override;
  cs::Result<std::vector<cs::BsonDocument>> list_indexes(std::string_view db,
                                                         std::string_view coll) override;
  cs::Result<bool> collection_exists(std::string_view db, std::string_view coll) override;
  cs::Result<cs::BsonDocument> get_profile(std::string_view db) override;
  // Pairs with get_profile as the shared options call pairs with get_collection_options: a shared
  // read-only document here, a separate one there.
  cs::Result<std::shared_ptr<const cs::BsonDocument>> shared_profile(std::string_view db) override;
  // `level` and `slowms` have the same type and stand side by side, so swapping them compiles
  // without complaint.
  cs::Result<void> set_profile(std::string_view db, int32_t level, int32_t slowms,
                               double sample_rate) override;
  // The name is what later calls go by. drop_index, set_index_options and find_index_duplicates
  // take `name` and never the key pattern, so the caller has to know or look up the name.
  cs::Result<bool> create_index(std::string_view db, std::string_view coll, std::string_view name,
                                const cs::BsonDocument& key_pattern,
                                const cs::BsonDocument& options) override;
  cs::Result<bool> drop_index(std::string_view db, std::string_view coll,
                              std::string_view name) override;
  cs::Result<uint64_t> drop_all_indexes(std::string_view db, std::string_view coll) override;
  cs::Result<bool> set_index_options(std::string_view db, std::string_view coll,
                                     std::string_view name,
                                     const cs::BsonDocument& options) override;
  cs::Result<std::vector<cs::BsonDocument>> find_index_duplicates(std::string_view db,
                                                                  std::string_view coll,
                                                                  std::string_view name) override;
  cs::Result<void> drop_database(std::string_view db) override;

  // --- archives and maintenance ----------------------------------------------
  cs::Result<cs::ArchiveWritten> create_archive(std::string_view output_path) override;
  // Takes a directory, while create_archive takes an output path. Both describe what they wrote
  // with the same type.
  cs::Result<cs::ArchiveWritten> archive_base_snapshot(std::string_view archive_dir) override;
  // A position remembered from before a prune may no longer be in the oplog, so compare it with
  // oplog_floor_seq before relying on it.
  cs::Result<uint64_t> prune_oplog() override;
  cs::Result<uint64_t> prune_ttl_all() override;
  cs::Result<cs::ArchiveRestored> restore_archive(std::string_view archive_path,
                                                  std::string_view target_dir,
                                                  bool allow_existing) override;
  // Four string views in a row, source before target and database before collection. The compiler
  // can't notice a mix-up, and with `drop_target` set a swapped pair could cost the wrong
  // collection.
  cs::Result<cs::BsonDocument> rename_collection(std::string_view source_db,
                                                 std::string_view source_coll,
                                                 std::string_view target_db,
                                                 std::string_view target_coll,
                                                 bool drop_target) override;

  // --- collection facts and scans --------------------------------------------
  cs::Result<bool> collection_is_capped(std::string_view db, std::string_view coll) override;
  cs::Result<std::string> collection_uuid(std::string_view db, std::string_view coll) override;
  // Each result pairs a key with its document, so a caller can go on from the last key it saw. The
  // start key is required here, unlike the optional one in scan_docs_after_recordid.
  cs::Result<std::vector<cs::IdKeyDoc>> scan_docs_after_id_key(std::string_view db,
                                                               std::string_view coll,
                                                               std::string_view after) override;
  // There are two layers to check: a failure of the call, and an empty optional when there is no
  // smallest key to give, as in a collection without documents.
  cs::Result<std::optional<std::string>> collection_min_id_key(std::string_view db,
                                                               std::string_view coll) override;
  // An empty `after` means there is no earlier record to start behind, so a first scan needs no
  // invented record id.
  cs::Result<std::vector<cs::RecordIdDoc>> scan_docs_after_recordid(
      std::string_view db, std::string_view coll, std::optional<cs::RecordId> after) override;
  cs::Result<std::optional<cs::RecordId>> collection_min_recordid(std::string_view db,
                                                                  std::string_view coll) override;
  // Separate from collection_min_recordid, so writes between the two calls can make the pair
  // disagree about the collection.
  cs::Result<std::optional<cs::RecordId>> collection_max_recordid(std::string_view db,
                                                                  std::string_view coll) override;
  cs::Result<uint64_t> collection_data_size(std::string_view db, std::string_view coll) override;
  cs::Result<cs::BsonDocument> index_sizes(std::string_view db, std::string_view coll) override;

  // --- users and roles -----------------------------------------------------
  cs::Result<bool> add_user(std::string_view db, std::string_view name, std::string_view record,
                            bool replace) override;
  // A user that isn't there is an empty optional inside a successful result, not an error. Callers
  // must keep the two apart, or a store failure would look like an unknown user.
  cs::Result<std::optional<cs::RawDoc>> get_user(std::string_view db,
                                                 std::string_view name) override;
  cs::Result<bool> drop_user(std::string_view db, std::string_view name) override;
  // The adapter remembers nothing between pages. The caller advances `skip` itself, for example 0,
  // 100, 200 with a limit of 100, and users added or dropped in between can shift later pages.
  cs::Result<std::vector<cs::RawDoc>> list_users(std::optional<std::string_view> db, uint64_t skip,
                                                 uint64_t limit) override;
  // The role calls have the same signatures as the user calls above, so a change to the shape of
  // one set usually belongs in the other too.
  cs::Result<bool> add_role(std::string_view db, std::string_view name, std::string_view record,
                            bool replace) override;
  cs::Result<std::optional<cs::RawDoc>> get_role(std::string_view db,
                                                 std::string_view name) override;
  cs::Result<bool> drop_role(std::string_view db, std::string_view name) override;
  cs::Result<std::vector<cs::RawDoc>> list_roles(std::optional<std::string_view> db, uint64_t skip,
                                                 uint64_t limit) override;

  // --- user transactions ---------------------------------------------------
  cs::Result<cs::UserTransactionHandle> begin_user_transaction() override;
  // The handle is taken by reference because the transaction goes on afterwards and can run more
  // statements. `work` must make its storage calls on the calling thread; a call from a thread it
  // starts would run outside the transaction.
  cs::Result<cs::BsonDocument> run_in_user_transaction(
      cs::UserTransactionHandle& txn, const std::function<cs::BsonDocument()>& work) override;
  // Takes the handle by value, unlike run_in_user_transaction, because this ends the transaction.
  // The caller gives its handle up here or to rollback_user_transaction, not to both, and runs no
  // further statement with it.
  cs::Result<void> commit_user_transaction(cs::UserTransactionHandle txn) override;
  cs::Result<void> rollback_user_transaction(cs::UserTransactionHandle txn) override;

  // --- durability ------------------------------------------------------------
  cs::Result<void> checkpoint() override;
  // The result carries no value, so a failure is the only news it can bring and must not be
  // ignored by a caller that promises durability.
  cs::Result<void> flush_journal() override;
  // Takes the parameters of find_collated in the same order, with `keep` added at the end to bound
  // how many documents come back.
  cs::Result<std::vector<cs::RawDoc>> find_first(std::string_view db, std::string_view coll,
                                                 const cs::BsonDocument& filter,
                                                 const cs::BsonDocument* sort, cs::HintRef hint,
                                                 cs::CollationRef collation,
                                                 const cs::BsonDocument& let_vars,
                                                 uint64_t keep) override;
  // Passes documents to `visit` one at a time instead of collecting them, and takes no sort, so
  // callers must not count on an order. The view handed to `visit` should be copied if it is
  // needed later. A visitor that gathers results must be able to drop them when `restart` runs: a
  // count that has reached 3 goes back to 0, or documents would be counted twice.
  cs::Result<void> visit_collated(std::string_view db, std::string_view coll,
                                  const cs::BsonDocument& filter, cs::HintRef hint,
                                  cs::CollationRef collation, const cs::BsonDocument& let_vars,
                                  const std::function<void()>& restart,
                                  const std::function<bool(std::string_view)>& visit) override;
  // The address of the store's own budget, so it is never null, is not the caller's to delete and
  // lives no longer than the store.
  const morvalen_core::spill::Budget* spill_budget() override { return &store_->spill_budget(); }
  // The caller owns the stream and ends the read by destroying it. The stream outlives this call,
  // while the names, filter and sort passed in may not, so an implementation must not leave the
  // stream holding views or references to them.
  cs::Result<std::unique_ptr<morvalen_core::spill::DocStream>> find_stream(
      std::string_view db, std::string_view coll, const cs::BsonDocument& filter,
      const cs::BsonDocument* sort, cs::HintRef hint, cs::CollationRef collation,
      const cs::BsonDocument& let_vars) override;

 private:
  // `path` resolved and confined to the store's archive directory.
  cs::Result<std::string> archive_path(std::string_view path);

  // Must not be null: store() and spill_budget() dereference it without a check. Sharing ownership
  // means the store can't be closed under a running call while the adapter lives, even if the code
  // that opened it has let go.
  std::shared_ptr<morvalen_storage::Storage> store_;
};

}  // namespace morvalen_storage_adapter
