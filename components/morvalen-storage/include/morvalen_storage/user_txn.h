// User transactions: multi-document transactions that a client opens, runs
// several statements in and then commits or rolls back as a whole.
//
// A UserTransactionHandle owns an engine session of its own and runs one
// engine transaction on it from the transaction's first statement to its
// end. While a statement of the transaction runs, the thread's
// ACTIVE_TXN_SESSION points at that session, so every store operation the
// statement calls works inside the transaction without being handed it.
// The oplog entries the statements produce stay with the handle: on the
// synchronous path their sequence ranges stay in flight (readers stop below
// them) until the transaction ends; on the asynchronous path the entries
// are only collected (in a spool that spills past a memory budget) and are
// minted at commit.
//
// The store's Storage::begin_user_transaction, with_user_transaction,
// commit_user_transaction, rollback_user_transaction and
// outside_user_transaction operate on it. Included by storage.h.
//
// Thread safety: a handle is used by one thread at a time (statements of
// one transaction may run on different threads, one after another).
// UserTransactions is thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_storage/admission.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/oplog_spool.h"
#include "morvalen_storage/oplog_state.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

class Storage;

// Sequence numbers [first, end).
using SeqRange = std::pair<int64_t, int64_t>;

class UserTransactionHandle {
 public:
  // An open transaction over `session`, which it owns; `state` and
  // `waiters` are the store's oplog state and oplog waiters, kept alive by
  // the handle so that it can end its minted ranges after the store closed.
  UserTransactionHandle(morvalen_wt::Session session, std::shared_ptr<OplogState> state,
                        std::shared_ptr<std::condition_variable> waiters);
  UserTransactionHandle(UserTransactionHandle&& other) noexcept;
  // Releases this handle's transaction first, as the destructor does.
  UserTransactionHandle& operator=(UserTransactionHandle&& other) noexcept;
  UserTransactionHandle(const UserTransactionHandle&) = delete;
  UserTransactionHandle& operator=(const UserTransactionHandle&) = delete;
  // Releasing a handle that is still open ends its minted ranges, closes
  // its session (the engine rolls the open transaction back) and drops its
  // collected entries.
  ~UserTransactionHandle();

  // Open until commit, rollback or release.
  bool is_open() const { return session_ != nullptr; }
  // Whether the engine transaction has been begun (by the first statement).
  bool begun() const { return begun_; }
  uint64_t dirty_bytes() const { return dirty_bytes_; }
  const std::vector<SeqRange>& minted() const { return minted_; }
  const PendingOplogSpool& pending() const { return pending_; }

  // Takes every minted range out of the oplog's in-flight set and wakes
  // the oplog waiters. The numbers are never used again: the oplog keeps a
  // gap where a rolled-back transaction minted them, and its entry count
  // gives them back. Whether the committed entries call for a sweep of
  // the oplog.
  bool deregister_minted(bool rolled_back);

 private:
  friend class Storage;
  friend class UserTxnStatement;

  void release();

  // Boxed, so the address that ACTIVE_TXN_SESSION holds stays valid when
  // the handle moves between statements.
  std::unique_ptr<morvalen_wt::Session> session_;
  std::vector<SeqRange> minted_;
  PendingOplogSpool pending_;
  std::shared_ptr<OplogState> oplog_state_;
  std::shared_ptr<std::condition_variable> oplog_waiters_;
  uint64_t dirty_bytes_ = 0;
  bool begun_ = false;
  // Whether its engine transaction changed a record, known at commit.
  bool changed_ = false;
  // The connection's committed changes when the handle was made.
  uint64_t changes_mark_ = 0;
  // Where the store's namespace resets stood when the transaction began.
  uint64_t reset_mark_ = 0;
  // The catalog generation read just before the engine transaction began.
  uint64_t catalog_generation_ = 0;
  // Counts the transaction as open at the write gate while begun, so a
  // pause for a copy of the store waits for it to end.
  admission::TxnMark open_mark_;
};

// The per-thread setting of one statement run inside a user transaction,
// made after the engine transaction is begun and undone at scope end (also
// when the work unwinds): the thread's active session is the handle's, its
// dirty-byte count starts at 0, and on the asynchronous path its oplog
// entries are collected. At scope end the statement's minted ranges and
// collected entries move to the handle.
class UserTxnStatement {
 public:
  UserTxnStatement(UserTransactionHandle& txn, bool async_oplog);
  ~UserTxnStatement();
  UserTxnStatement(const UserTxnStatement&) = delete;
  UserTxnStatement& operator=(const UserTxnStatement&) = delete;

  // Adds the statement's dirty bytes to the transaction's total; true when
  // twice the total exceeds `limit`, so the statement must fail as too
  // large for the cache (and so must every later one: the total never
  // goes down).
  bool settle(uint64_t limit);

 private:
  void collect_dirty_bytes();

  UserTransactionHandle& txn_;
  bool async_;
  bool saved_in_async_;
  bool settled_ = false;
  morvalen_wt::Session* saved_active_;
  uint64_t saved_generation_;
  morvalen_wt::Session* saved_stmt_;
};

// Clears the thread's user-transaction values for the life of the scope,
// so the work in it opens its own sessions and statements that commit on
// their own; puts them back at scope end, with whatever the work left
// pending appended after the saved values.
class OutsideUserTxnScope {
 public:
  OutsideUserTxnScope();
  ~OutsideUserTxnScope();
  OutsideUserTxnScope(const OutsideUserTxnScope&) = delete;
  OutsideUserTxnScope& operator=(const OutsideUserTxnScope&) = delete;

 private:
  morvalen_wt::Session* active_;
  morvalen_wt::Session* stmt_;
  std::vector<SeqRange> minted_;
  int64_t dirty_bytes_;
  bool in_sync_;
  std::vector<PendingOplog> pending_;
  bool in_async_;
};

// The store's transactions kept under a text id (the SQL side's prepared
// transactions, under their global id). The store releases every handle
// left here when it closes, before anything else.
class UserTransactions {
 public:
  // Keeps `txn` under `id`. PreparedTransactionExists when the id is in
  // use; `txn` is then left with the caller.
  std::expected<void, StorageError> insert(std::string id, UserTransactionHandle&& txn);
  // Takes the handle kept under `id` out. PreparedTransactionNotFound when
  // there is none.
  std::expected<UserTransactionHandle, StorageError> take(std::string_view id);
  size_t size() const;
  // Releases every handle (each one's transaction is rolled back).
  void release_all();
  bool contains(std::string_view id) const;
  // Held by a preparation from its first check to the registration of the
  // handle, and by a commit or rollback of a prepared transaction until
  // its record is gone: two preparations of one id cannot both pass the
  // checks, and a record is never replayed while its live form is being
  // registered or committed.
  std::mutex& prepared_mutex() { return prepared_mu_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, UserTransactionHandle, std::less<>> txns_;
  std::mutex prepared_mu_;
};

}  // namespace morvalen_storage
