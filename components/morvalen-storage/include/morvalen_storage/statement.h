// Statement transactions: one piece of store write work run in one engine
// transaction together with its oplog entries, or run as a statement of
// the user transaction whose engine transaction it joins. Included by
// storage.h.
#pragma once

#include <type_traits>
#include <utility>

#include "morvalen_storage/collection_counts.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

template <typename Body>
auto Storage::with_statement_txn(OpSession& op, Body&& body)
    -> std::invoke_result_t<Body&, morvalen_wt::Session&> {
  using Result = std::invoke_result_t<Body&, morvalen_wt::Session&>;
  morvalen_wt::Session& session = op.get();
  // Inside the thread's user transaction: the transaction decides when the
  // work commits and what its oplog entries become.
  if (op.is_borrowed()) return body(session);

  const bool async = async_oplog_ != nullptr;
  // Leaves the thread out of any minting mode on every exit, after the
  // commit or rollback, so minted numbers stay in flight until the
  // transaction's outcome is settled.
  struct ModeScope {
    Storage& store;
    bool async;
    bool committed = false;
    ~ModeScope() {
      if (async) {
        IN_ASYNC_STMT = false;
        PENDING_OPLOG.clear();
      } else {
        store.release_sync_scope(committed);
      }
    }
  };
  if (async) {
    IN_ASYNC_STMT = true;
    PENDING_OPLOG.clear();
  } else {
    IN_SYNC_STMT = true;
    deregister_in_flight(std::exchange(PENDING_MINTED, {}));
  }
  ModeScope mode{*this, async};
  StmtSessionScope classify(&session);

  const uint64_t reset_mark = counts_.reset_mark();
  if (auto begun = session.begin_transaction(); !begun) {
    return std::unexpected(stmt_error(session, std::move(begun.error()), false));
  }
  // Count notes exist only while their transaction is open.
  drop_count_notes(session);
  Result result = body(session);
  if (!result) {
    (void)session.rollback_transaction();
    drop_count_notes(session);
    return result;
  }
  {
    CollectionCounts::CommitHold counting = counts_.hold_for_commit(session);
    if (counts_.changed_namespace_reset_since(session, reset_mark)) {
      (void)session.rollback_transaction();
      drop_count_notes(session);
      return std::unexpected(StorageError(StorageError::WriteConflict{}));
    }
    if (auto committed = session.commit_transaction(); !committed) {
      StorageError err = stmt_error(session, std::move(committed.error()), true);
      (void)session.rollback_transaction();
      drop_count_notes(session);
      return std::unexpected(std::move(err));
    }
    counts_.apply_committed(session);
  }
  mode.committed = true;
  if (async) {
    IN_ASYNC_STMT = false;
    mint_and_enqueue(std::exchange(PENDING_OPLOG, {}));
  }
  return result;
}

template <typename Work>
auto Storage::with_user_transaction(UserTransactionHandle& txn, Work&& work)
    -> std::invoke_result_t<Work&> {
  if (auto ready = ready_user_transaction(txn); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  UserTxnStatement statement(txn, async_oplog_ != nullptr);
  auto result = work();
  if (statement.settle(txn_byte_budget_)) {
    return std::unexpected(StorageError(StorageError::TransactionTooLargeForCache{}));
  }
  return result;
}

template <typename Work>
auto Storage::outside_user_transaction(Work&& work) -> std::invoke_result_t<Work&> {
  OutsideUserTxnScope outside;
  return work();
}

}  // namespace morvalen_storage
