#include "morvalen_storage/user_txn.h"

#include <algorithm>

#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/pruner.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

namespace {

constexpr std::string_view kClosedText = "transaction already closed";

// An engine failure to open a session or begin a transaction: a rollback
// is classified by the reason of the thread's active user transaction.
StorageError txn_engine_error(morvalen_wt::WtError e) {
  if (e.code == morvalen_wt::kRollback) {
    std::optional<std::string> reason;
    if (ACTIVE_TXN_SESSION != nullptr) reason = ACTIVE_TXN_SESSION->rollback_reason();
    return classify_rollback(reason);
  }
  return StorageError::Wt{std::move(e)};
}

template <typename T>
void append(std::vector<T>& to, std::vector<T> from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// ---- UserTransactionHandle -------------------------------------------

UserTransactionHandle::UserTransactionHandle(morvalen_wt::Session session,
                                             std::shared_ptr<OplogState> state,
                                             std::shared_ptr<std::condition_variable> waiters)
    : session_(std::make_unique<morvalen_wt::Session>(std::move(session))),
      oplog_state_(std::move(state)),
      oplog_waiters_(std::move(waiters)) {}

UserTransactionHandle::UserTransactionHandle(UserTransactionHandle&& other) noexcept
    : session_(std::move(other.session_)),
      minted_(std::exchange(other.minted_, {})),
      pending_(std::move(other.pending_)),
      oplog_state_(other.oplog_state_),
      oplog_waiters_(other.oplog_waiters_),
      dirty_bytes_(std::exchange(other.dirty_bytes_, 0)),
      begun_(std::exchange(other.begun_, false)),
      changed_(std::exchange(other.changed_, false)),
      changes_mark_(other.changes_mark_),
      reset_mark_(other.reset_mark_),
      catalog_generation_(other.catalog_generation_),
      open_mark_(std::move(other.open_mark_)) {}

UserTransactionHandle& UserTransactionHandle::operator=(UserTransactionHandle&& other) noexcept {
  if (this == &other) return *this;
  release();
  session_ = std::move(other.session_);
  minted_ = std::exchange(other.minted_, {});
  pending_ = std::move(other.pending_);
  oplog_state_ = other.oplog_state_;
  oplog_waiters_ = other.oplog_waiters_;
  dirty_bytes_ = std::exchange(other.dirty_bytes_, 0);
  begun_ = std::exchange(other.begun_, false);
  changed_ = std::exchange(other.changed_, false);
  changes_mark_ = other.changes_mark_;
  reset_mark_ = other.reset_mark_;
  catalog_generation_ = other.catalog_generation_;
  open_mark_ = std::move(other.open_mark_);
  return *this;
}

UserTransactionHandle::~UserTransactionHandle() { release(); }

void UserTransactionHandle::release() {
  if (!session_) return;
  // Still open: closing the session rolls it back.
  deregister_minted(true);
  session_.reset();
  begun_ = false;
  pending_.clear();
  open_mark_.end();
}

bool UserTransactionHandle::deregister_minted(bool rolled_back) {
  if (minted_.empty()) return false;
  std::lock_guard lock(oplog_state_->mu);
  const std::vector<SeqRange> ranges = std::exchange(minted_, {});
  for (const auto& range : ranges) {
    oplog_state_->in_flight.erase(range.first);
    if (rolled_back) oplog_state_->entry_count -= range.second - range.first;
  }
  oplog_waiters_->notify_all();
  return !rolled_back && count_ended_for_prune(*oplog_state_, ranges);
}

// ---- Statements inside a user transaction ----------------------------

UserTxnStatement::UserTxnStatement(UserTransactionHandle& txn, bool async_oplog)
    : txn_(txn),
      async_(async_oplog),
      saved_in_async_(IN_ASYNC_STMT),
      saved_active_(std::exchange(ACTIVE_TXN_SESSION, txn.session_.get())),
      saved_generation_(std::exchange(ACTIVE_TXN_CATALOG_GENERATION, txn.catalog_generation_)),
      // Rollbacks inside the statement are classified by the transaction's
      // own session, not by a statement the thread may be nested in.
      saved_stmt_(std::exchange(STMT_SESSION, nullptr)) {
  if (async_) IN_ASYNC_STMT = true;
  PENDING_DIRTY_BYTES = 0;
}

void UserTxnStatement::collect_dirty_bytes() {
  if (settled_) return;
  settled_ = true;
  txn_.dirty_bytes_ += static_cast<uint64_t>(std::max<int64_t>(0, PENDING_DIRTY_BYTES));
  PENDING_DIRTY_BYTES = 0;
}

bool UserTxnStatement::settle(uint64_t limit) {
  collect_dirty_bytes();
  // Twice the total exceeds the limit, written so that it cannot wrap.
  return txn_.dirty_bytes_ > limit / 2;
}

UserTxnStatement::~UserTxnStatement() {
  // Also when the work unwinds.
  collect_dirty_bytes();
  ACTIVE_TXN_SESSION = saved_active_;
  ACTIVE_TXN_CATALOG_GENERATION = saved_generation_;
  STMT_SESSION = saved_stmt_;
  if (async_) {
    IN_ASYNC_STMT = saved_in_async_;
    txn_.pending_.append(std::exchange(PENDING_OPLOG, {}));
  }
  append(txn_.minted_, std::exchange(PENDING_MINTED, {}));
}

OutsideUserTxnScope::OutsideUserTxnScope()
    : active_(std::exchange(ACTIVE_TXN_SESSION, nullptr)),
      stmt_(std::exchange(STMT_SESSION, nullptr)),
      minted_(std::exchange(PENDING_MINTED, {})),
      dirty_bytes_(std::exchange(PENDING_DIRTY_BYTES, 0)),
      in_sync_(std::exchange(IN_SYNC_STMT, false)),
      pending_(std::exchange(PENDING_OPLOG, {})),
      in_async_(std::exchange(IN_ASYNC_STMT, false)) {}

OutsideUserTxnScope::~OutsideUserTxnScope() {
  ACTIVE_TXN_SESSION = active_;
  STMT_SESSION = stmt_;
  IN_SYNC_STMT = in_sync_;
  IN_ASYNC_STMT = in_async_;
  append(minted_, std::exchange(PENDING_MINTED, {}));
  PENDING_MINTED = std::move(minted_);
  append(pending_, std::exchange(PENDING_OPLOG, {}));
  PENDING_OPLOG = std::move(pending_);
  PENDING_DIRTY_BYTES += dirty_bytes_;
}

// ---- UserTransactions ------------------------------------------------

std::expected<void, StorageError> UserTransactions::insert(std::string id,
                                                           UserTransactionHandle&& txn) {
  std::lock_guard lock(mu_);
  if (txns_.contains(id)) return std::unexpected(StorageError::PreparedTransactionExists{id});
  txns_.emplace(std::move(id), std::move(txn));
  return {};
}

std::expected<UserTransactionHandle, StorageError> UserTransactions::take(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = txns_.find(id);
  if (it == txns_.end()) {
    return std::unexpected(StorageError::PreparedTransactionNotFound{std::string(id)});
  }
  UserTransactionHandle txn = std::move(it->second);
  txns_.erase(it);
  return txn;
}

bool UserTransactions::contains(std::string_view id) const {
  std::lock_guard lock(mu_);
  return txns_.find(id) != txns_.end();
}

size_t UserTransactions::size() const {
  std::lock_guard lock(mu_);
  return txns_.size();
}

void UserTransactions::release_all() {
  std::map<std::string, UserTransactionHandle, std::less<>> txns;
  {
    std::lock_guard lock(mu_);
    txns.swap(txns_);
  }
  // Released outside the map's lock: each release takes the oplog state's.
  txns.clear();
}

// ---- The store's operations ------------------------------------------

std::expected<UserTransactionHandle, StorageError> Storage::begin_user_transaction() {
  std::optional<morvalen_wt::Session> session;
  {
    std::lock_guard lock(session_pool_mu_);
    if (!session_pool_.empty()) {
      session.emplace(std::move(session_pool_.back()));
      session_pool_.pop_back();
    }
  }
  if (!session) {
    std::lock_guard lock(ddl_mutex_);
    auto opened = conn_->open_session();
    if (!opened) return std::unexpected(txn_engine_error(std::move(opened.error())));
    session.emplace(std::move(*opened));
  }
  UserTransactionHandle txn(std::move(*session), oplog_state_, oplog_waiters_);
  txn.changes_mark_ = conn_->committed_changes();
  // Collected entries past the budget wait in the spill directory, so a
  // transaction of many writes holds a bounded amount in memory.
  if (!in_memory_) {
    txn.pending_.set_spill(spill_budget_.dir,
                           std::min<uint64_t>(spill_budget_.bytes, kPendingOplogMemoryBytes));
  }
  return txn;
}

std::expected<void, StorageError> Storage::ready_user_transaction(UserTransactionHandle& txn) {
  if (!txn.session_) return std::unexpected(StorageError::internal(std::string(kClosedText)));
  if (txn.begun_) return {};
  txn.open_mark_ = write_tickets_->open_txn();
  txn.reset_mark_ = counts_.reset_mark();
  // Read before the snapshot is taken: every catalog change counted by
  // then is in it.
  txn.catalog_generation_ = catalog_generation().load();
  // No configuration: the session's snapshot isolation applies, with no
  // read timestamp.
  if (auto begun = txn.session_->begin_transaction(); !begun) {
    txn.open_mark_.end();
    return std::unexpected(txn_engine_error(std::move(begun.error())));
  }
  drop_count_notes(*txn.session_);
  txn.begun_ = true;
  return {};
}

std::expected<void, StorageError> Storage::commit_user_transaction(UserTransactionHandle& txn) {
  std::unique_ptr<morvalen_wt::Session> session = std::move(txn.session_);
  if (!session) return {};
  if (std::exchange(txn.begun_, false)) {
    CollectionCounts::CommitHold counting = counts_.hold_for_commit(*session);
    std::optional<StorageError> refused;
    txn.changed_ = session->transaction_changed();
    if (counts_.changed_namespace_reset_since(*session, txn.reset_mark_)) {
      (void)session->rollback_transaction();
      refused = StorageError(StorageError::WriteConflict{});
    } else if (auto committed = session->commit_transaction(); !committed) {
      // Classified by the session's own rollback reason, read before
      // anything else happens on it, as a statement's refused commit is.
      refused = stmt_error(*session, std::move(committed.error()), true);
    }
    if (refused) {
      StorageError err = std::move(*refused);
      drop_count_notes(*session);
      txn.deregister_minted(true);
      txn.pending_.clear();
      txn.open_mark_.end();
      // A failed commit leaves the session out of the pool.
      return std::unexpected(std::move(err));
    }
    counts_.apply_committed(*session);
    counting = {};
    // The entries become visible only now: the synchronous ranges leave
    // the in-flight set after the commit, the asynchronous entries are
    // minted after it.
    if (txn.deregister_minted(false)) signal_oplog_prune(*prune_ctx_);
    mint_and_enqueue_spool(txn.pending_);
    txn.pending_.clear();
  }
  // Only now, with its entries minted, has the transaction ended for a
  // pause.
  txn.open_mark_.end();
  std::lock_guard lock(session_pool_mu_);
  if (session_pool_.size() < kSessionPoolMax) session_pool_.push_back(std::move(*session));
  // Otherwise the session closes here.
  return {};
}

std::expected<void, StorageError> Storage::rollback_user_transaction(UserTransactionHandle& txn) {
  std::unique_ptr<morvalen_wt::Session> session = std::move(txn.session_);
  if (!session) return {};
  if (std::exchange(txn.begun_, false)) (void)session->rollback_transaction();
  drop_count_notes(*session);
  txn.deregister_minted(true);
  txn.pending_.clear();
  txn.open_mark_.end();
  // Rolled-back sessions are closed, never pooled.
  return {};
}

size_t Storage::pooled_sessions() {
  std::lock_guard lock(session_pool_mu_);
  return session_pool_.size();
}

}  // namespace morvalen_storage
