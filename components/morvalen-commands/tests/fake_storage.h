// An in-memory stand-in for the storage interface, for handler tests.
// Collections hold documents in insertion order; filters match on top-level
// field equality only. Operations a test does not need answer Internal.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "morvalen_commands/storage.h"

namespace morvalen_commands::testing {

class FakeStorage : public storage::Storage {
 public:
  using BsonDocument = morvalen_core::BsonDocument;
  using BsonTimestamp = morvalen_core::BsonTimestamp;
  template <typename T>
  using Result = storage::Result<T>;
  using RawDoc = storage::RawDoc;
  using Sequence = storage::Sequence;

  BsonTimestamp cluster_time{0, 0};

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
    poll.position = after;
    return poll;
  }
  void wait_for_oplog(Sequence, uint64_t) override {}
  void notify_oplog_waiters() override {}
  Sequence oplog_tail_seq() override { return 0; }
  Sequence oplog_floor_seq() override { return 0; }
  Sequence seq_for_timestamp(BsonTimestamp) override { return 0; }
  std::optional<Sequence> resume_token_seq(const BsonDocument&) override { return std::nullopt; }
  bool resume_token_from_invalidate(const BsonDocument&) override { return false; }
  std::string high_water_mark_token(Sequence) override { return {}; }

  Result<std::pair<uint64_t, std::vector<BsonDocument>>> insert(std::string_view db,
                                                                std::string_view coll,
                                                                std::vector<RawDoc> docs,
                                                                bool) override {
    std::lock_guard lock(mu_);
    auto& c = colls_[ns(db, coll)];
    for (auto& d : docs) c.push_back(std::move(d));
    return std::pair<uint64_t, std::vector<BsonDocument>>{docs.size(), {}};
  }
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
  Result<uint64_t> delete_matching(std::string_view db, std::string_view coll,
                                   const BsonDocument& filter, uint64_t limit) override {
    std::lock_guard lock(mu_);
    auto& c = colls_[ns(db, coll)];
    uint64_t removed = 0;
    for (auto it = c.begin(); it != c.end() && (limit == 0 || removed < limit);) {
      if (matches(*it, filter)) {
        it = c.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }
  Result<uint64_t> delete_matching_with_let(std::string_view db, std::string_view coll,
                                            const BsonDocument& filter, uint64_t limit,
                                            const BsonDocument&, storage::CollationRef) override {
    return delete_matching(db, coll, filter, limit);
  }
  Result<uint64_t> count_matching(std::string_view db, std::string_view coll,
                                  const BsonDocument& filter) override {
    auto docs = find(db, coll, filter, nullptr, nullptr);
    return docs->size();
  }
  Result<uint64_t> count_collated(std::string_view db, std::string_view coll,
                                  const BsonDocument& filter, storage::CollationRef) override {
    return count_matching(db, coll, filter);
  }
  Result<std::vector<RawDoc>> find(std::string_view db, std::string_view coll,
                                   const BsonDocument& filter, const BsonDocument*,
                                   storage::HintRef) override {
    std::lock_guard lock(mu_);
    std::vector<RawDoc> out;
    for (const auto& d : colls_[ns(db, coll)]) {
      if (matches(d, filter)) out.push_back(d);
    }
    return out;
  }
  Result<std::vector<RawDoc>> find_collated(std::string_view db, std::string_view coll,
                                            const BsonDocument& filter, const BsonDocument* sort,
                                            storage::HintRef hint, storage::CollationRef,
                                            const BsonDocument&) override {
    return find(db, coll, filter, sort, hint);
  }
  Result<BsonDocument> explain_plan(std::string_view, std::string_view, const BsonDocument&,
                                    const BsonDocument*, storage::HintRef) override {
    return BsonDocument{{"kind", "COLLSCAN"}};
  }

  Result<std::vector<std::string>> list_collections(std::string_view db) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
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
      std::string db = name.substr(0, name.find('.'));
      if (out.empty() || out.back() != db) out.push_back(db);
    }
    return out;
  }
  Result<bool> create_collection(std::string_view db, std::string_view coll) override {
    std::lock_guard lock(mu_);
    return colls_.try_emplace(ns(db, coll)).second;
  }
  Result<bool> create_collection_with_options(std::string_view db, std::string_view coll,
                                              const BsonDocument& options) override {
    auto created = create_collection(db, coll);
    std::lock_guard lock(mu_);
    options_[ns(db, coll)] = options;
    return created;
  }
  Result<BsonDocument> get_collection_options(std::string_view db, std::string_view coll) override {
    std::lock_guard lock(mu_);
    return options_[ns(db, coll)];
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
    return colls_.erase(ns(db, coll)) > 0;
  }
  Result<std::vector<BsonDocument>> list_indexes(std::string_view db,
                                                 std::string_view coll) override {
    std::lock_guard lock(mu_);
    if (!colls_.contains(ns(db, coll))) return std::vector<BsonDocument>{};
    return std::vector<BsonDocument>{BsonDocument{
        {"v", int32_t{2}}, {"key", BsonDocument{{"_id", int32_t{1}}}}, {"name", "_id_"}}};
  }
  Result<bool> collection_exists(std::string_view db, std::string_view coll) override {
    std::lock_guard lock(mu_);
    return colls_.contains(ns(db, coll));
  }
  Result<BsonDocument> get_profile(std::string_view) override {
    return BsonDocument{{"level", int32_t{0}}, {"slowms", int32_t{100}}, {"sampleRate", 1.0}};
  }
  Result<void> set_profile(std::string_view, int32_t, int32_t, double) override { return {}; }
  Result<bool> create_index(std::string_view, std::string_view, std::string_view,
                            const BsonDocument&, const BsonDocument&) override {
    return std::unexpected(unsupported());
  }
  Result<bool> drop_index(std::string_view, std::string_view, std::string_view) override {
    return false;
  }
  Result<uint64_t> drop_all_indexes(std::string_view, std::string_view) override { return 0; }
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

  Result<bool> collection_is_capped(std::string_view, std::string_view) override { return false; }
  Result<std::string> collection_uuid(std::string_view, std::string_view) override {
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
  Result<std::vector<storage::RecordIdDoc>> scan_docs_after_recordid(
      std::string_view db, std::string_view coll, std::optional<storage::RecordId> after) override {
    std::lock_guard lock(mu_);
    std::vector<storage::RecordIdDoc> out;
    const auto& c = colls_[ns(db, coll)];
    for (size_t i = 0; i < c.size(); ++i) {
      auto id = static_cast<storage::RecordId>(i + 1);
      if (!after || id > *after) out.push_back({id, c[i]});
    }
    return out;
  }
  Result<std::optional<storage::RecordId>> collection_min_recordid(std::string_view db,
                                                                   std::string_view coll) override {
    std::lock_guard lock(mu_);
    if (colls_[ns(db, coll)].empty()) return std::optional<storage::RecordId>{};
    return std::optional<storage::RecordId>{1};
  }
  Result<std::optional<storage::RecordId>> collection_max_recordid(std::string_view db,
                                                                   std::string_view coll) override {
    std::lock_guard lock(mu_);
    const auto& c = colls_[ns(db, coll)];
    if (c.empty()) return std::optional<storage::RecordId>{};
    return std::optional<storage::RecordId>{static_cast<storage::RecordId>(c.size())};
  }
  Result<uint64_t> collection_data_size(std::string_view db, std::string_view coll) override {
    std::lock_guard lock(mu_);
    uint64_t size = 0;
    for (const auto& d : colls_[ns(db, coll)]) size += d.size();
    return size;
  }
  Result<BsonDocument> index_sizes(std::string_view, std::string_view) override {
    return BsonDocument{{"_id_", int32_t{4096}}};
  }

  Result<bool> add_user(std::string_view db, std::string_view name, std::string_view record,
                        bool replace) override {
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
  static std::string ns(std::string_view db, std::string_view name) {
    return std::string(db) + "." + std::string(name);
  }
  static bool matches(const RawDoc& raw, const BsonDocument& filter) {
    auto doc = morvalen_core::decode_document(raw);
    if (!doc) return false;
    for (const auto& [name, value] : filter) {
      const auto* v = doc->get(name);
      if (!v || !(*v == value)) return false;
    }
    return true;
  }
  Result<bool> put(std::map<std::string, RawDoc>& table, std::string_view db, std::string_view name,
                   std::string_view record, bool replace) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = table.try_emplace(ns(db, name), record);
    if (!inserted && !replace) return false;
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
  Result<std::vector<RawDoc>> list(std::map<std::string, RawDoc>& table,
                                   std::optional<std::string_view> db, uint64_t skip,
                                   uint64_t limit) {
    std::lock_guard lock(mu_);
    std::vector<RawDoc> out;
    uint64_t seen = 0;
    for (const auto& [key, record] : table) {
      if (db && !key.starts_with(std::string(*db) + ".")) continue;
      if (seen++ < skip) continue;
      if (limit != 0 && out.size() >= limit) break;
      out.push_back(record);
    }
    return out;
  }

  std::mutex mu_;
  std::map<std::string, std::vector<RawDoc>> colls_;
  std::map<std::string, BsonDocument> options_;
  std::map<std::string, RawDoc> users_;
  std::map<std::string, RawDoc> roles_;
};

}  // namespace morvalen_commands::testing
