// An in-memory stand-in for the storage interface, for handler tests.
// Collections hold documents in insertion order (record ids count from 1,
// shifted by documents trimmed off the front of a capped collection).
// Reads behave like the store's: filters run through the query core with
// let variables and collation, sorts through the $sort stage, hints are
// checked against the index catalog. Every write advances a fake oplog
// sequence that wait_for_oplog blocks on. Operations a test does not need
// answer Internal.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/storage.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/query.h"

namespace morvalen_commands::testing {

// One mutex guards the stored data and the counters. Public methods take it themselves, while
// helpers ending in _locked expect the caller to hold it. The mutex is not recursive, so a method
// that holds it must not call another one that locks. The helpers and the data are protected
// rather than private so that a derived store can build on them.
class FakeStorage : public storage::Storage {
 public:
  using BsonDocument = morvalen_core::BsonDocument;
  using BsonValue = morvalen_core::BsonValue;
  using BsonTimestamp = morvalen_core::BsonTimestamp;
  // Repeated in the class so that derived stores can write the short names too.
  template <typename T>
  using Result = storage::Result<T>;
  using RawDoc = storage::RawDoc;
  using Sequence = storage::Sequence;

  // Set by the test and returned as it is by both clock calls below; writes do not advance it. It
  // is read without the lock, so it should be set before other threads use the store.
  BsonTimestamp cluster_time{0, 0};

  // Shared by the operations that are not simulated and usable by derived stores to force a
  // failure.
  static storage::StorageError unsupported() {
    return storage::StorageError::internal("not supported by the in-memory storage");
  }

  bool in_memory() override { return true; }
  BsonTimestamp peek_cluster_time() override { return cluster_time; }
  BsonTimestamp current_cluster_time() override { return cluster_time; }
  Result<storage::ChangeStreamPoll> change_stream_poll(const storage::ChangeStreamScope&,
                                                       const storage::ChangeStreamOptions&,
                                                       Sequence after, uint64_t) override {
    storage::ChangeStreamPoll poll;
    // Reports no events and hands the caller's position back, so a stream that polls again
    // continues from the same place.
    poll.position = after;
    return poll;
  }
  // Returns when the sequence has passed "after", when notify_oplog_waiters is called, or at the
  // timeout, without telling which. With a sequence of 4, waiting after 3 returns at once, while
  // waiting after 4 blocks. A call is counted even if it does not block.
  void wait_for_oplog(Sequence after, uint64_t timeout_ms) override {
    std::unique_lock lock(mu_);
    ++oplog_waits_;
    // Remembered under the lock, so a notification from before this call does not end the wait and
    // one that comes after it cannot be missed.
    const uint64_t generation = wake_generation_;
    oplog_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return oplog_seq_ > after || wake_generation_ != generation; });
  }
  void notify_oplog_waiters() override {
    {
      // Changed under the mutex so that a waiter cannot check its predicate, miss the change and
      // then go to sleep.
      std::lock_guard lock(mu_);
      ++wake_generation_;
    }
    // Called after the lock is released, so woken threads can take the mutex without waiting for
    // this one.
    oplog_cv_.notify_all();
  }
  Sequence oplog_tail_seq() override {
    std::lock_guard lock(mu_);
    return oplog_seq_;
  }
  Sequence oplog_floor_seq() override { return 0; }
  // Every timestamp maps to the start of the sequence.
  Sequence seq_for_timestamp(BsonTimestamp) override { return 0; }
  std::optional<Sequence> resume_token_seq(const BsonDocument&) override { return std::nullopt; }
  bool resume_token_from_invalidate(const BsonDocument&) override { return false; }
  std::string high_water_mark_token(Sequence) override { return {}; }

  // Appends the documents as given, without looking for a repeated _id, so the list in the
  // returned pair stays empty.
  Result<std::pair<uint64_t, std::vector<BsonDocument>>> insert(std::string_view db,
                                                                std::string_view coll,
                                                                std::vector<RawDoc> docs,
                                                                bool) override {
    uint64_t n = docs.size();
    {
      std::lock_guard lock(mu_);
      // Creates the collection on first insert.
      auto& c = colls_[ns(db, coll)];
      for (auto& d : docs) c.push_back(std::move(d));
      // One step per call, not per document: inserting five documents moves the sequence from 0 to
      // 1.
      bump_oplog_locked();
    }
    oplog_cv_.notify_all();
    return std::pair<uint64_t, std::vector<BsonDocument>>{n, {}};
  }
  // None of the three update forms is simulated, so a handler test that reaches one gets the
  // Internal error.
  Result<storage::UpdateOutcome> update_matching(std::string_view, std::string_view,
                                                 const BsonDocument&, const BsonDocument&, bool,
                                                 bool) override {
    return std::unexpected(unsupported());
  }
  Result<storage::UpdateOutcome> update_matching_array_filters(
      std::string_view, std::string_view, const BsonDocument&, const BsonDocument&, bool, bool,
      const std::vector<BsonDocument>&, const BsonDocument&, storage::CollationRef,
      const BsonDocument*, bool, bool) override {
    return std::unexpected(unsupported());
  }
  Result<storage::UpdateOutcome> update_matching_pipeline(
      std::string_view, std::string_view, const BsonDocument&,
      const std::vector<morvalen_core::BsonValue>&, bool, bool, const BsonDocument&,
      storage::CollationRef, const BsonDocument*, bool, bool) override {
    return std::unexpected(unsupported());
  }
  // Removes matches from the oldest on; a limit of 0 means no limit. With a limit of 1 only the
  // first match in insertion order goes.
  Result<uint64_t> delete_matching(std::string_view db, std::string_view coll,
                                   const BsonDocument& filter, uint64_t limit) override {
    uint64_t removed = 0;
    {
      std::lock_guard lock(mu_);
      auto& c = colls_[ns(db, coll)];
      // The header has no increment because erase already returns the next position; advancing
      // again would skip the document after a removed one.
      for (auto it = c.begin(); it != c.end() && (limit == 0 || removed < limit);) {
        if (matches(*it, filter)) {
          it = c.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
      // A delete that finds nothing does not advance the sequence. The notification below still
      // goes out, but waiters check their predicate again and stay asleep.
      if (removed > 0) bump_oplog_locked();
    }
    oplog_cv_.notify_all();
    return removed;
  }
  Result<uint64_t> delete_matching_with_let(std::string_view db, std::string_view coll,
                                            const BsonDocument& filter, uint64_t limit,
                                            const BsonDocument&, storage::CollationRef) override {
    // The let variables and the collation are dropped here, so the filter is matched by plain
    // comparison.
    return delete_matching(db, coll, filter, limit);
  }
  Result<uint64_t> count_matching(std::string_view db, std::string_view coll,
                                  const BsonDocument& filter) override {
    return count_collated(db, coll, filter, nullptr);
  }
  Result<uint64_t> count_collated(std::string_view db, std::string_view coll,
                                  const BsonDocument& filter,
                                  storage::CollationRef collation) override {
    // Counts by collecting the matches, so filters mean the same as in find. No hint is passed,
    // and a collection that does not exist counts as 0.
    auto docs = read_matching(db, coll, filter, nullptr, nullptr, collation, BsonDocument{});
    if (!docs) return std::unexpected(docs.error());
    return docs->size();
  }
  Result<std::vector<RawDoc>> find(std::string_view db, std::string_view coll,
                                   const BsonDocument& filter, const BsonDocument* sort,
                                   storage::HintRef hint) override {
    // The null collation is what turns on the hint check in read_matching.
    return read_matching(db, coll, filter, sort, hint, nullptr, BsonDocument{});
  }
  Result<std::vector<RawDoc>> find_collated(std::string_view db, std::string_view coll,
                                            const BsonDocument& filter, const BsonDocument* sort,
                                            storage::HintRef hint, storage::CollationRef collation,
                                            const BsonDocument& let_vars) override {
    return read_matching(db, coll, filter, sort, hint, collation, let_vars);
  }
  // An index plan for a hint that names a catalogued index, else a scan.
  Result<BsonDocument> explain_plan(std::string_view db, std::string_view coll, const BsonDocument&,
                                    const BsonDocument*, storage::HintRef hint) override {
    std::lock_guard lock(mu_);
    auto index = resolve_hint_locked(db, coll, hint);
    // The outer result carries the error for an unknown hint; the optional inside it is empty when
    // no index applies, which gives the collection scan below.
    if (!index) return std::unexpected(index.error());
    if (!*index) return BsonDocument{{"kind", "COLLSCAN"}};
    return BsonDocument{{"kind", "IXSCAN"},
                        {"sortedByIndex", false},
                        {"multikey", false},
                        {"indexName", *(*index)->get("name")},
                        {"keyPattern", *(*index)->get("key")},
                        {"direction", "forward"}};
  }

  Result<std::vector<std::string>> list_collections(std::string_view db) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The dot belongs to the prefix: without it, database "a" would also match the keys of "ab".
    std::string prefix = std::string(db) + ".";
    for (const auto& [name, docs] : colls_) {
      if (name.starts_with(prefix)) out.push_back(name.substr(prefix.size()));
    }
    return out;
  }
  Result<std::vector<std::string>> list_databases() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, docs] : colls_) {
      // Cut at the first dot, since collection names may contain dots themselves: "db.a.b" belongs
      // to "db".
      std::string db = name.substr(0, name.find('.'));
      // Comparing with the last entry is enough to avoid duplicates: the map is sorted, and keys
      // that share a prefix up to the dot lie next to each other.
      if (out.empty() || out.back() != db) out.push_back(db);
    }
    return out;
  }
  Result<bool> create_collection(std::string_view db, std::string_view coll) override {
    std::lock_guard lock(mu_);
    // Gives false when the collection exists and leaves its documents alone.
    return colls_.try_emplace(ns(db, coll)).second;
  }
  Result<bool> create_collection_with_options(std::string_view db, std::string_view coll,
                                              const BsonDocument& options) override {
    // Runs before the lock is taken because it locks the same mutex; the other order would
    // deadlock.
    auto created = create_collection(db, coll);
    std::lock_guard lock(mu_);
    // Stored even if the collection already existed, in which case the options are replaced and
    // the call still returns false.
    options_[ns(db, coll)] = options;
    return created;
  }
  Result<BsonDocument> get_collection_options(std::string_view db, std::string_view coll) override {
    std::lock_guard lock(mu_);
    auto it = options_.find(ns(db, coll));
    // A collection without options and one that does not exist both give an empty document.
    return it == options_.end() ? BsonDocument{} : it->second;
  }
  Result<void> set_collection_options(std::string_view db, std::string_view coll,
                                      const BsonDocument& options) override {
    std::lock_guard lock(mu_);
    options_[ns(db, coll)] = options;
    return {};
  }
  Result<void> coll_mod(std::string_view, std::string_view, const BsonDocument&) override {
    return std::unexpected(unsupported());
  }
  Result<bool> drop_collection(std::string_view db, std::string_view coll) override {
    std::lock_guard lock(mu_);
    options_.erase(ns(db, coll));
    indexes_.erase(ns(db, coll));
    // Also forgets how many documents were trimmed, so record ids start from 1 again if the
    // collection is created anew.
    trimmed_.erase(ns(db, coll));
    return colls_.erase(ns(db, coll)) > 0;
  }
  Result<std::vector<BsonDocument>> list_indexes(std::string_view db,
                                                 std::string_view coll) override {
    std::lock_guard lock(mu_);
    // A missing collection has no indexes at all, while an existing one has at least the _id
    // index, which is listed first.
    if (!colls_.contains(ns(db, coll))) return std::vector<BsonDocument>{};
    std::vector<BsonDocument> out{BsonDocument{
        {"v", int32_t{2}}, {"key", BsonDocument{{"_id", int32_t{1}}}}, {"name", "_id_"}}};
    if (auto it = indexes_.find(ns(db, coll)); it != indexes_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
  }
  Result<bool> collection_exists(std::string_view db, std::string_view coll) override {
    std::lock_guard lock(mu_);
    return colls_.contains(ns(db, coll));
  }
  Result<BsonDocument> get_profile(std::string_view) override {
    return BsonDocument{{"level", int32_t{0}}, {"slowms", int32_t{100}}, {"sampleRate", 1.0}};
  }
  Result<void> set_profile(std::string_view, int32_t, int32_t, double) override { return {}; }
  // Catalogues the index (no keys are built); false when the name exists.
  Result<bool> create_index(std::string_view db, std::string_view coll, std::string_view name,
                            const BsonDocument& key_pattern, const BsonDocument& options) override {
    std::lock_guard lock(mu_);
    // Creating an index brings the collection into being, even without documents.
    colls_.try_emplace(ns(db, coll));
    auto& list = indexes_[ns(db, coll)];
    for (const auto& spec : list) {
      // Only the name decides: a second index of the same name is refused even if its key differs.
      if (spec.get("name")->as_string() == name) return false;
    }
    BsonDocument spec{{"v", int32_t{2}}, {"key", key_pattern}, {"name", std::string(name)}};
    // Options become fields of the spec after v, key and name, so list_indexes shows them at the
    // top level.
    for (const auto& [field, value] : options) spec.append(field, value);
    list.push_back(std::move(spec));
    return true;
  }
  Result<bool> drop_index(std::string_view db, std::string_view coll,
                          std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = indexes_.find(ns(db, coll));
    // The _id index is not in this map, so asking to drop it gives false.
    if (it == indexes_.end()) return false;
    return std::erase_if(it->second, [&](const BsonDocument& spec) {
             return spec.get("name")->as_string() == name;
           }) > 0;
  }
  Result<uint64_t> drop_all_indexes(std::string_view db, std::string_view coll) override {
    std::lock_guard lock(mu_);
    auto it = indexes_.find(ns(db, coll));
    if (it == indexes_.end()) return 0;
    // Read before the list is cleared. The _id index is neither counted nor removed, as it is not
    // stored here.
    uint64_t n = it->second.size();
    it->second.clear();
    return n;
  }
  Result<bool> set_index_options(std::string_view, std::string_view, std::string_view,
                                 const BsonDocument&) override {
    return false;
  }
  Result<std::vector<BsonDocument>> find_index_duplicates(std::string_view, std::string_view,
                                                          std::string_view) override {
    return std::vector<BsonDocument>{};
  }
  Result<void> drop_database(std::string_view db) override {
    std::lock_guard lock(mu_);
    std::string prefix = std::string(db) + ".";
    std::erase_if(colls_, [&](const auto& e) { return e.first.starts_with(prefix); });
    return {};
  }

  Result<storage::ArchiveWritten> create_archive(std::string_view) override {
    return std::unexpected(unsupported());
  }
  Result<storage::ArchiveWritten> archive_base_snapshot(std::string_view) override {
    return std::unexpected(unsupported());
  }
  Result<uint64_t> prune_oplog() override { return 0; }
  Result<uint64_t> prune_ttl_all() override { return 0; }
  Result<storage::ArchiveRestored> restore_archive(std::string_view, std::string_view,
                                                   bool) override {
    return std::unexpected(unsupported());
  }
  Result<BsonDocument> rename_collection(std::string_view, std::string_view, std::string_view,
                                         std::string_view, bool) override {
    return std::unexpected(unsupported());
  }

  Result<bool> collection_is_capped(std::string_view db, std::string_view coll) override {
    std::lock_guard lock(mu_);
    auto it = options_.find(ns(db, coll));
    if (it == options_.end()) return false;
    const auto* capped = it->second.get("capped");
    // Only a boolean true counts; a numeric 1 does not make the collection capped.
    return capped && capped->is_bool() && capped->as_bool();
  }
  Result<std::string> collection_uuid(std::string_view, std::string_view) override {
    // The same sixteen bytes for every collection, so this value cannot tell two collections
    // apart.
    return std::string(16, '\x01');
  }
  Result<std::vector<storage::IdKeyDoc>> scan_docs_after_id_key(std::string_view, std::string_view,
                                                                std::string_view) override {
    return std::unexpected(unsupported());
  }
  Result<std::optional<std::string>> collection_min_id_key(std::string_view,
                                                           std::string_view) override {
    return std::unexpected(unsupported());
  }
  // Returns the documents whose id is greater than "after", or all of them when it is not given,
  // in insertion order. After five inserts and a trim of two, the rest have ids 3, 4 and 5, and a
  // scan after 3 returns 4 and 5.
  Result<std::vector<storage::RecordIdDoc>> scan_docs_after_recordid(
      std::string_view db, std::string_view coll, std::optional<storage::RecordId> after) override {
    std::lock_guard lock(mu_);
    ++scans_;
    std::vector<storage::RecordIdDoc> out;
    const auto& c = colls_[ns(db, coll)];
    const int64_t base = trimmed_[ns(db, coll)];
    for (size_t i = 0; i < c.size(); ++i) {
      // The id is not stored but computed from the position: trimmed count plus index plus one.
      // Moving the trimmed count along with each trim is what keeps the ids of the remaining
      // documents unchanged.
      auto id = static_cast<storage::RecordId>(base + static_cast<int64_t>(i) + 1);
      if (!after || id > *after) out.push_back({id, c[i]});
    }
    return out;
  }
  Result<std::optional<storage::RecordId>> collection_min_recordid(std::string_view db,
                                                                   std::string_view coll) override {
    std::lock_guard lock(mu_);
    // An empty collection has no lowest id, even if documents were trimmed from it earlier.
    if (colls_[ns(db, coll)].empty()) return std::optional<storage::RecordId>{};
    return std::optional<storage::RecordId>{trimmed_[ns(db, coll)] + 1};
  }
  Result<std::optional<storage::RecordId>> collection_max_recordid(std::string_view db,
                                                                   std::string_view coll) override {
    std::lock_guard lock(mu_);
    const auto& c = colls_[ns(db, coll)];
    if (c.empty()) return std::optional<storage::RecordId>{};
    // Equals the id that the scan gives the last document: with two trimmed and three left it is
    // 5.
    return std::optional<storage::RecordId>{trimmed_[ns(db, coll)] +
                                            static_cast<storage::RecordId>(c.size())};
  }

  // Drops the n oldest documents, as a capped collection does when full.
  void trim_front(std::string_view db, std::string_view coll, size_t n) {
    {
      std::lock_guard lock(mu_);
      auto& c = colls_[ns(db, coll)];
      // Limited before it is used twice: erase must stay inside the vector, and the trimmed count
      // must grow by what was really removed. Asking for 10 of 3 documents removes 3.
      n = std::min(n, c.size());
      c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
      trimmed_[ns(db, coll)] += static_cast<int64_t>(n);
      // Trimming counts as a write, so a reader blocked in wait_for_oplog wakes and can notice
      // that its position is gone.
      bump_oplog_locked();
    }
    oplog_cv_.notify_all();
  }
  // How often wait_for_oplog and scan_docs_after_recordid were called.
  uint64_t oplog_waits() {
    std::lock_guard lock(mu_);
    return oplog_waits_;
  }
  uint64_t scans() {
    std::lock_guard lock(mu_);
    return scans_;
  }
  Result<uint64_t> collection_data_size(std::string_view db, std::string_view coll) override {
    std::lock_guard lock(mu_);
    uint64_t size = 0;
    // Adds up the encoded sizes, without any overhead for indexes or records.
    for (const auto& d : colls_[ns(db, coll)]) size += d.size();
    return size;
  }
  Result<BsonDocument> index_sizes(std::string_view, std::string_view) override {
    return BsonDocument{{"_id_", int32_t{4096}}};
  }

  Result<bool> add_user(std::string_view db, std::string_view name, std::string_view record,
                        bool replace) override {
    // Users and roles share the helpers put, get and list but live in separate maps, so a user and
    // a role may have the same name in one database.
    return put(users_, db, name, record, replace);
  }
  Result<std::optional<RawDoc>> get_user(std::string_view db, std::string_view name) override {
    return get(users_, db, name);
  }
  Result<bool> drop_user(std::string_view db, std::string_view name) override {
    std::lock_guard lock(mu_);
    return users_.erase(ns(db, name)) > 0;
  }
  Result<std::vector<RawDoc>> list_users(std::optional<std::string_view> db, uint64_t skip,
                                         uint64_t limit) override {
    return list(users_, db, skip, limit);
  }
  Result<bool> add_role(std::string_view db, std::string_view name, std::string_view record,
                        bool replace) override {
    return put(roles_, db, name, record, replace);
  }
  Result<std::optional<RawDoc>> get_role(std::string_view db, std::string_view name) override {
    return get(roles_, db, name);
  }
  Result<bool> drop_role(std::string_view db, std::string_view name) override {
    std::lock_guard lock(mu_);
    return roles_.erase(ns(db, name)) > 0;
  }
  Result<std::vector<RawDoc>> list_roles(std::optional<std::string_view> db, uint64_t skip,
                                         uint64_t limit) override {
    return list(roles_, db, skip, limit);
  }

  // Transactions are not simulated: beginning one already fails, and the other three calls answer
  // the same way.
  Result<storage::UserTransactionHandle> begin_user_transaction() override {
    return std::unexpected(unsupported());
  }
  Result<BsonDocument> run_in_user_transaction(storage::UserTransactionHandle&,
                                               const std::function<BsonDocument()>&) override {
    return std::unexpected(unsupported());
  }
  Result<void> commit_user_transaction(storage::UserTransactionHandle) override {
    return std::unexpected(unsupported());
  }
  Result<void> rollback_user_transaction(storage::UserTransactionHandle) override {
    return std::unexpected(unsupported());
  }

 protected:
  // Builds the key used by the maps of collections, options, indexes, users and roles.
  // list_databases splits it at the first dot, so a database name must not contain one.
  static std::string ns(std::string_view db, std::string_view name) {
    return std::string(db) + "." + std::string(name);
  }
  // The query core's answer for one stored document; a filter it cannot
  // evaluate (the bare signal) matches nothing, like a store that leaves
  // such filters to the caller's validation.
  static Result<bool> match_result(const RawDoc& raw, const BsonDocument& filter,
                                   const BsonDocument& let_vars, storage::CollationRef collation) {
    auto doc = morvalen_core::decode_document(raw);
    // A stored document that cannot be decoded is an error, unlike a filter that does not match.
    if (!doc) return std::unexpected(storage::StorageError::internal(doc.error().message));
    auto matched = morvalen_core::query::matches(*doc, filter, let_vars, collation);
    if (matched) return *matched;
    // Tested before the error is converted, because a bare signal means "no match" here, while
    // other errors go to the caller with their own code and message.
    if (matched.error().is_bare()) return false;
    return std::unexpected(storage::StorageError::write_error(
        matched.error().code(), std::string(matched.error().message()), true));
  }
  // Folds an error into "no match", so a delete with a failing filter removes nothing. Reads call
  // match_result directly and report the error.
  static bool matches(const RawDoc& raw, const BsonDocument& filter) {
    auto matched = match_result(raw, filter, BsonDocument{}, nullptr);
    return matched && *matched;
  }
  // The caller holds the mutex and notifies the condition variable after releasing it; a step
  // without the notification would leave waiters asleep until their timeout.
  void bump_oplog_locked() { ++oplog_seq_; }

  // The catalogued index a hint names: none for no hint, `_id_`, `$natural`
  // or `{_id: 1}`; the store's "does not correspond" error for any other
  // hint that names no index.
  Result<std::optional<BsonDocument>> resolve_hint_locked(std::string_view db,
                                                          std::string_view coll,
                                                          storage::HintRef hint) {
    using Found = std::optional<BsonDocument>;
    if (!hint) return Found{};
    const auto id_spec = BsonDocument{
        {"v", int32_t{2}}, {"key", BsonDocument{{"_id", int32_t{1}}}}, {"name", "_id_"}};
    // The _id spec is put first among the candidates, so a hint of "_id_" or {_id: 1} is matched
    // like any other and returns that spec.
    std::vector<BsonDocument> specs{id_spec};
    if (auto it = indexes_.find(ns(db, coll)); it != indexes_.end()) {
      specs.insert(specs.end(), it->second.begin(), it->second.end());
    }
    if (hint->is_document()) {
      const auto& h = hint->as_document();
      // Applies whatever the value is; the direction is worked out later in read_matching.
      if (h.size() == 1 && h.at(0).first == "$natural") return Found{};
      for (const auto& spec : specs) {
        const auto& key = spec.get("key")->as_document();
        // The loop walks only the fields of the index, so the size check is what keeps the hint
        // {a: 1, b: 1} from matching an index on {a: 1}.
        bool same = key.size() == h.size();
        for (const auto& [field, value] : key) {
          const auto* other = h.get(field);
          same = same && other && *other == value;
        }
        if (same) return Found{spec};
      }
      return std::unexpected(
          storage::StorageError::write_error(2, "hint " + argtypes::render_stage_value(*hint) +
                                                    " does not correspond to an existing index"));
    }
    const std::string name = hint->is_string() ? hint->as_string() : std::string();
    for (const auto& spec : specs) {
      if (spec.get("name")->as_string() == name) return Found{spec};
    }
    return std::unexpected(storage::StorageError::write_error(
        2, "hint \"" + name + "\" does not correspond to an existing index"));
  }

  // The read behind find, find_collated and the counts. A hint is checked
  // unless a collation is given (the store then plans for itself);
  // {$natural: -1} reads backwards.
  Result<std::vector<RawDoc>> read_matching(std::string_view db, std::string_view coll,
                                            const BsonDocument& filter, const BsonDocument* sort,
                                            storage::HintRef hint, storage::CollationRef collation,
                                            const BsonDocument& let_vars) {
    // Held for the whole read, including matching and sorting, so the result reflects one state of
    // the collection. The caller gets copies that stay valid after later writes.
    std::lock_guard lock(mu_);
    if (!collation) {
      // Only the error matters here. A valid index changes neither which documents are returned
      // nor their order.
      auto index = resolve_hint_locked(db, coll, hint);
      if (!index) return std::unexpected(index.error());
    }
    std::vector<RawDoc> out;
    auto it = colls_.find(ns(db, coll));
    // Comes after the hint check, so an unknown hint is an error even on a missing collection,
    // while a read without a hint just returns nothing.
    if (it == colls_.end()) return out;
    for (const auto& d : it->second) {
      auto matched = match_result(d, filter, let_vars, collation);
      // The first document on which the filter fails ends the read, and matches found so far are
      // discarded.
      if (!matched) return std::unexpected(matched.error());
      if (*matched) out.push_back(d);
    }
    if (hint && hint->is_document() && hint->as_document().size() == 1) {
      const auto& [field, value] = hint->as_document().at(0);
      // Accepts values that come to -1 when cut to an int32. For a double that is the range above
      // -2 up to and including -1: -1.5 reads backwards, -2.0 and -0.5 do not.
      const bool reverse =
          (value.is_int32() && value.as_int32() == -1) ||
          (value.is_int64() && static_cast<int32_t>(value.as_int64()) == -1) ||
          (value.is_double() && value.as_double() > -2.0 && value.as_double() <= -1.0);
      // Done before the sort below, so an explicit sort has the final say on the order.
      if (field == "$natural" && reverse) std::reverse(out.begin(), out.end());
    }
    // An empty sort document means the same as none.
    if (sort && !sort->empty()) {
      morvalen_core::aggregate::Documents docs;
      // Dereferenced without a check because each of these documents was already decoded once in
      // match_result.
      for (const auto& raw : out) docs.push_back(*morvalen_core::decode_document(raw));
      auto sorted = morvalen_core::aggregate::sort_stage(std::move(docs), BsonValue(*sort));
      if (!sorted) {
        return std::unexpected(storage::StorageError::write_error(
            sorted.error().code(), std::string(sorted.error().message()), true));
      }
      // The list is rebuilt from the decoded documents, as the sort works on those and not on the
      // raw bytes.
      out.clear();
      for (const auto& doc : *sorted) out.push_back(morvalen_core::encode_document(doc));
    }
    return out;
  }
  Result<bool> put(std::map<std::string, RawDoc>& table, std::string_view db, std::string_view name,
                   std::string_view record, bool replace) {
    std::lock_guard lock(mu_);
    // Stores the record if the key is new; otherwise the map is left as it was, which lets the
    // next line refuse without having changed anything.
    auto [it, inserted] = table.try_emplace(ns(db, name), record);
    if (!inserted && !replace) return false;
    // Reached for a new key or when replacing is allowed, and both give true, so the caller cannot
    // tell the two apart.
    it->second = record;
    return true;
  }
  Result<std::optional<RawDoc>> get(std::map<std::string, RawDoc>& table, std::string_view db,
                                    std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = table.find(ns(db, name));
    if (it == table.end()) return std::optional<RawDoc>{};
    return std::optional<RawDoc>{it->second};
  }
  // Walks the table in key order. The database filter comes first, so skip and limit count only
  // matching entries: with five matches, skip 1 and limit 2 return the second and the third.
  Result<std::vector<RawDoc>> list(std::map<std::string, RawDoc>& table,
                                   std::optional<std::string_view> db, uint64_t skip,
                                   uint64_t limit) {
    std::lock_guard lock(mu_);
    std::vector<RawDoc> out;
    uint64_t seen = 0;
    for (const auto& [key, record] : table) {
      if (db && !key.starts_with(std::string(*db) + ".")) continue;
      // The counter is compared before it is raised, so exactly "skip" entries are passed over.
      if (seen++ < skip) continue;
      // A limit of 0 means no limit, so it must not be compared with the size.
      if (limit != 0 && out.size() >= limit) break;
      out.push_back(record);
    }
    return out;
  }

  // Not recursive: locking it again in the same thread would deadlock.
  std::mutex mu_;
  // Keyed by "db.coll". The position in the vector is the base of the record ids, so the order of
  // documents has meaning.
  std::map<std::string, std::vector<RawDoc>> colls_;
  std::map<std::string, BsonDocument> options_;
  std::map<std::string, RawDoc> users_;
  std::map<std::string, RawDoc> roles_;
  // Secondary indexes per namespace (the _id index is implicit).
  std::map<std::string, std::vector<BsonDocument>> indexes_;
  // Documents trimmed off the front of each collection.
  std::map<std::string, int64_t> trimmed_;
  // The fake oplog: one sequence step per write.
  Sequence oplog_seq_ = 0;
  // A counter rather than a flag: each waiter compares it with the value it saw on entry, so one
  // notification releases all of them and nothing has to be reset.
  uint64_t wake_generation_ = 0;
  uint64_t oplog_waits_ = 0;
  uint64_t scans_ = 0;
  // Used with mu_, which guards the sequence and the generation that its predicate reads.
  std::condition_variable oplog_cv_;
};

}  // namespace morvalen_commands::testing
