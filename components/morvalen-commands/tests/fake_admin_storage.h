// The in-memory storage with what the administration tests need on top:
// renames, recorded collMod and index-option changes, configurable
// duplicate groups, and an index that can be made to miss documents (an
// inconsistent index for validate to find).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fake_storage.h"

namespace morvalen_commands::testing {

class FakeAdminStorage : public FakeStorage {
 public:
  // Recorded calls.
  std::vector<BsonDocument> coll_mod_calls;
  std::vector<std::pair<std::string, BsonDocument>> index_option_calls;
  std::vector<BsonDocument> duplicate_groups;
  // Reads hinted at this index leave out its first document.
  std::string index_missing_first;
  // Reads hinted at this index return its first document twice.
  std::string index_with_extra_entry;
  // Options get_collection_options reports as unreadable.
  bool options_fail = false;

  Result<void> coll_mod(std::string_view, std::string_view, const BsonDocument& changes) override {
    coll_mod_calls.push_back(changes);
    return {};
  }
  Result<bool> set_index_options(std::string_view, std::string_view, std::string_view name,
                                 const BsonDocument& options) override {
    index_option_calls.emplace_back(std::string(name), options);
    return true;
  }
  Result<std::vector<BsonDocument>> find_index_duplicates(std::string_view, std::string_view,
                                                          std::string_view) override {
    return duplicate_groups;
  }
  Result<BsonDocument> get_collection_options(std::string_view db, std::string_view coll) override {
    if (options_fail) return std::unexpected(unsupported());
    return FakeStorage::get_collection_options(db, coll);
  }
  // Moves documents, options and indexes; refuses like the store does.
  Result<BsonDocument> rename_collection(std::string_view sdb, std::string_view scoll,
                                         std::string_view tdb, std::string_view tcoll,
                                         bool drop_target) override {
    std::lock_guard lock(mu_);
    const std::string from = ns(sdb, scoll);
    const std::string to = ns(tdb, tcoll);
    if (!colls_.contains(from)) {
      return BsonDocument{{"renamed", false},
                          {"message", "source namespace does not exist: " + from}};
    }
    if (colls_.contains(to)) {
      if (!drop_target) {
        return BsonDocument{{"renamed", false}, {"message", "target namespace exists: " + to}};
      }
      colls_.erase(to);
      options_.erase(to);
      indexes_.erase(to);
    }
    colls_[to] = std::move(colls_[from]);
    colls_.erase(from);
    if (auto it = options_.find(from); it != options_.end()) {
      options_[to] = it->second;
      options_.erase(it);
    }
    if (auto it = indexes_.find(from); it != indexes_.end()) {
      indexes_[to] = it->second;
      indexes_.erase(it);
    }
    return BsonDocument{{"renamed", true}};
  }
  Result<std::vector<RawDoc>> find(std::string_view db, std::string_view coll,
                                   const BsonDocument& filter, const BsonDocument* sort,
                                   storage::HintRef hint) override {
    auto docs = FakeStorage::find(db, coll, filter, sort, hint);
    if (!docs || !hint || !hint->is_string() || docs->empty()) return docs;
    if (hint->as_string() == index_missing_first) docs->erase(docs->begin());
    if (hint->as_string() == index_with_extra_entry) docs->push_back(docs->front());
    return docs;
  }
};

}  // namespace morvalen_commands::testing
