// The in-memory storage with user transactions, checkpoints and settable
// profile settings, for the envelope, session and profiler tests.
//
// A transaction buffers its inserts; they become visible to other readers
// only at commit. Inside run_in_user_transaction the calling thread's
// inserts and counts go through its transaction, as with the real store.
#pragma once

#include <atomic>
#include <optional>

#include "fake_storage.h"

namespace morvalen_commands::testing {

class FakeTxnStorage : public FakeStorage {
 public:
  struct Txn : storage::UserTransaction {
    std::map<std::string, std::vector<RawDoc>> pending;
  };

  std::atomic<int> begins{0};
  std::atomic<int> commits{0};
  std::atomic<int> rollbacks{0};
  std::atomic<int> checkpoints{0};
  // The next commit fails with this error (and drops the transaction).
  std::optional<storage::StorageError> commit_failure;
  std::optional<storage::StorageError> checkpoint_failure;
  // The next statement's run fails with this error before the work runs.
  std::optional<storage::StorageError> run_failure;
  BsonDocument profile{{"level", int32_t{0}}, {"slowms", int32_t{100}}, {"sampleRate", 1.0}};

  // The committed documents of a collection, decoded.
  std::vector<BsonDocument> docs(std::string_view db, std::string_view coll) {
    std::lock_guard lock(mu_);
    std::vector<BsonDocument> out;
    for (const auto& raw : colls_[ns(db, coll)])
      out.push_back(*morvalen_core::decode_document(raw));
    return out;
  }

  Result<std::pair<uint64_t, std::vector<BsonDocument>>> insert(std::string_view db,
                                                                std::string_view coll,
                                                                std::vector<RawDoc> docs,
                                                                bool ordered) override {
    if (Txn* txn = current()) {
      auto& c = txn->pending[ns(db, coll)];
      const uint64_t n = docs.size();
      for (auto& d : docs) c.push_back(std::move(d));
      return std::pair<uint64_t, std::vector<BsonDocument>>{n, {}};
    }
    return FakeStorage::insert(db, coll, std::move(docs), ordered);
  }

  Result<uint64_t> count_matching(std::string_view db, std::string_view coll,
                                  const BsonDocument& filter) override {
    uint64_t n = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& raw : colls_[ns(db, coll)]) n += matches(raw, filter) ? 1 : 0;
    }
    if (Txn* txn = current()) {
      for (const auto& raw : txn->pending[ns(db, coll)]) n += matches(raw, filter) ? 1 : 0;
    }
    return n;
  }

  Result<BsonDocument> get_profile(std::string_view) override {
    std::lock_guard lock(mu_);
    return profile;
  }

  Result<storage::UserTransactionHandle> begin_user_transaction() override {
    ++begins;
    return storage::UserTransactionHandle(std::make_unique<Txn>());
  }
  Result<BsonDocument> run_in_user_transaction(storage::UserTransactionHandle& handle,
                                               const std::function<BsonDocument()>& work) override {
    auto* txn = dynamic_cast<Txn*>(handle.get());
    if (!txn) return std::unexpected(storage::StorageError::internal("not a transaction of ours"));
    if (run_failure) {
      auto err = *run_failure;
      run_failure.reset();
      return std::unexpected(err);
    }
    current() = txn;
    BsonDocument reply = work();
    current() = nullptr;
    return reply;
  }
  Result<void> commit_user_transaction(storage::UserTransactionHandle handle) override {
    auto* txn = dynamic_cast<Txn*>(handle.get());
    if (!txn) return std::unexpected(storage::StorageError::internal("not a transaction of ours"));
    if (commit_failure) {
      auto err = *commit_failure;
      commit_failure.reset();
      return std::unexpected(err);
    }
    std::lock_guard lock(mu_);
    for (auto& [name, docs] : txn->pending) {
      for (auto& d : docs) colls_[name].push_back(std::move(d));
    }
    ++commits;
    return {};
  }
  Result<void> rollback_user_transaction(storage::UserTransactionHandle handle) override {
    if (!dynamic_cast<Txn*>(handle.get())) {
      return std::unexpected(storage::StorageError::internal("not a transaction of ours"));
    }
    ++rollbacks;
    return {};
  }

  Result<void> checkpoint() override {
    if (checkpoint_failure) return std::unexpected(*checkpoint_failure);
    ++checkpoints;
    return {};
  }

 private:
  static Txn*& current() {
    thread_local Txn* txn = nullptr;
    return txn;
  }
};

}  // namespace morvalen_commands::testing
