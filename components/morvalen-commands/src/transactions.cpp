/*
 * Tracks each session's multi-document transaction and the replies of retryable writes. Statements
 * enter through for_statement, which starts or finds a transaction; commit and abort then finish
 * it through hooks that over_storage binds to the store. Retryable writes claim their number, look
 * for a recorded reply and record a new one. The registry mutex guards the maps and each
 * transaction has its own mutex; where both are held, the registry's is taken first, and reversing
 * that order could deadlock. Sessions and replies are dropped by age and by count.
 */
#include "morvalen_commands/transactions.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "morvalen_commands/util.h"

namespace morvalen_commands::transactions {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kTransientLabel = "TransientTransactionError";

BsonDocument error_reply(std::string errmsg, int32_t code, std::string_view code_name) {
  return BsonDocument{{"ok", 0.0},
                      {"errmsg", std::move(errmsg)},
                      {"code", code},
                      {"codeName", std::string(code_name)}};
}

BsonDocument too_old(int64_t txn_number, int64_t highest) {
  return error_reply(fmt::format("Cannot start transaction {} on session because a newer "
                                 "transaction {} has already started.",
                                 txn_number, highest),
                     225, "TransactionTooOld");
}

// ok is a double, 32-bit or 64-bit integer numerically equal to 1.
bool ok_is_one(const BsonDocument& reply) {
  const BsonValue* ok = reply.get("ok");
  if (!ok) return false;
  if (ok->is_double()) return ok->as_double() == 1.0;
  if (ok->is_int32()) return ok->as_int32() == 1;
  if (ok->is_int64()) return ok->as_int64() == 1;
  return false;
}

// A clock set before 1970 reads as 0 rather than as a negative time.
double wall_clock_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0.0;
  return std::chrono::duration<double>(since_epoch).count();
}

}  // namespace

// The label tells a driver that it may retry the whole transaction. for_statement and commit ask
// for it; abort does not, as there is nothing left to retry.
BsonDocument no_such_transaction_reply(int64_t txn_number, bool transient_label) {
  BsonDocument reply = error_reply(
      fmt::format("Given transaction number {} does not match any in-progress transactions.",
                  txn_number),
      251, "NoSuchTransaction");
  if (transient_label) reply.append("errorLabels", BsonArray{BsonValue(kTransientLabel)});
  return reply;
}

BsonDocument transaction_committed(int64_t txn_number) {
  return error_reply(
      fmt::format("Transaction with {{ txnNumber: {} }} has been committed.", txn_number), 256,
      "TransactionCommitted");
}

BsonDocument cannot_restart(int64_t txn_number) {
  return error_reply(fmt::format("Cannot restart transaction {}: a transaction with the same "
                                 "number is already in progress or has finished.",
                                 txn_number),
                     50911, "Location50911");
}

BsonDocument transaction_error_reply(const CommandError& error) {
  BsonDocument reply = error.into_reply();
  // The label is added only when the error's own reply has no errorLabels field, so the field is
  // not written twice.
  if ((error.code == 112 || error.code == 313) && !reply.contains("errorLabels")) {
    reply.append("errorLabels", BsonArray{BsonValue(kTransientLabel)});
  }
  return reply;
}

// Nulling the source's registry pointer passes on the duty to release. Otherwise the moved-from
// object's destructor would release the claim while the new owner still relies on it.
RetryClaim::RetryClaim(RetryClaim&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      session_(std::move(other.session_)),
      txn_number_(other.txn_number_) {}

// The claim holds a plain pointer, so the registry must outlive every claim taken from it.
RetryClaim::~RetryClaim() {
  if (registry_) registry_->release_claim(session_, txn_number_);
}

TransactionRegistry::TransactionRegistry(CommitHook commit_hook, RollbackHook rollback_hook,
                                         Clock clock, double lifetime_secs)
    : commit_hook_(std::move(commit_hook)),
      rollback_hook_(std::move(rollback_hook)),
      clock_(std::move(clock)),
      lifetime_secs_(lifetime_secs) {}

// Both hooks capture the shared pointer, which keeps the store alive as long as the registry. A
// transaction without a handle has nothing in the store, so committing it succeeds and rolling it
// back does nothing.
std::shared_ptr<TransactionRegistry> TransactionRegistry::over_storage(
    std::shared_ptr<storage::Storage> store) {
  CommitHook commit = [store](Transaction& txn) -> std::expected<void, CommandError> {
    if (!txn.handle) return {};
    auto done = store->commit_user_transaction(std::move(txn.handle));
    if (!done) return std::unexpected(util::command_error_during(done.error(), ""));
    return {};
  };
  RollbackHook rollback = [store](Transaction& txn) {
    if (!txn.handle) return;
    // Nothing can be done about a failed rollback: the store drops the
    // transaction either way, and the caller's answer does not change.
    (void)store->rollback_user_transaction(std::move(txn.handle));
  };
  return std::make_shared<TransactionRegistry>(std::move(commit), std::move(rollback),
                                               wall_clock_secs, kServerLifetimeSecs);
}

// The caller must hold txn.mu. The state check makes repeated calls harmless: the hook runs only
// on the step from Open to Aborted.
void TransactionRegistry::rollback_held(Transaction& txn) {
  if (txn.state != TransactionState::Open) return;
  rollback_hook_(txn);
  txn.state = TransactionState::Aborted;
}

// Takes the transaction's mutex itself, so a caller that already holds it would deadlock.
void TransactionRegistry::abort_locked(const SharedTransaction& txn) {
  std::lock_guard lock(txn->mu);
  rollback_held(*txn);
}

// The caller must hold mu_. Only a newly inserted session can push the map past its cap, so
// refreshing a known one skips the check.
void TransactionRegistry::touch_locked(std::string_view session, double now) {
  auto [it, inserted] = last_seen_.insert_or_assign(std::string(session), now);
  if (inserted && last_seen_.size() > max_sessions_) evict_sessions_locked(session);
}

// Forgets the longest-unseen sessions first. The session in keep and those with an open
// transaction are passed over, so the count can stay above the target when too few others remain.
void TransactionRegistry::evict_sessions_locked(std::string_view keep) {
  std::vector<std::pair<double, std::string>> idle;
  idle.reserve(last_seen_.size());
  for (const auto& [session, seen] : last_seen_) {
    if (session == keep) continue;
    auto txn_it = session_txns_.find(session);
    if (txn_it != session_txns_.end()) {
      std::lock_guard lock(txn_it->second->mu);
      if (txn_it->second->state == TransactionState::Open) continue;
    }
    idle.emplace_back(seen, session);
  }
  // Pairs sort by last-seen time first and by session name on ties.
  std::sort(idle.begin(), idle.end());
  // Evict a tenth beyond the cap at once, so that a stream of new sessions
  // does not pay for a sort each.
  const size_t target = max_sessions_ - max_sessions_ / 10;
  for (size_t i = 0; i < idle.size() && last_seen_.size() > target; ++i) {
    // Refers to the copy in idle, not to a map key, so it stays valid through the three erases.
    const std::string& session = idle[i].second;
    session_txns_.erase(session);
    highest_txn_.erase(session);
    last_seen_.erase(session);
  }
}

void TransactionRegistry::set_session_limit(size_t limit) {
  std::lock_guard lock(mu_);
  // A limit of 0 is raised to 1, leaving room for the session being served.
  max_sessions_ = std::max<size_t>(limit, 1);
  if (last_seen_.size() > max_sessions_) evict_sessions_locked({});
}

// The caller must hold mu_ and no transaction's mutex. The first pass rolls back open transactions
// left unused for longer than the lifetime: with a lifetime of 60 and a last use at 100, one
// survives at 160 and is aborted at 161. It runs first so that the second pass can already forget
// the sessions of those just aborted.
void TransactionRegistry::prune_locked(double now) {
  for (auto& [session, txn] : session_txns_) {
    std::lock_guard lock(txn->mu);
    if (txn->state == TransactionState::Open && now - lifetime_secs_ > txn->last_used) {
      rollback_hook_(*txn);
      txn->state = TransactionState::Aborted;
    }
  }
  // Sessions idle past the retention are forgotten with everything they
  // hold, so that abandoned sessions do not accumulate for the life of the
  // server. A session whose transaction is still open stays.
  for (auto it = last_seen_.begin(); it != last_seen_.end();) {
    if (!(it->second < now - kRetentionSecs)) {
      ++it;
      continue;
    }
    auto txn_it = session_txns_.find(it->first);
    if (txn_it != session_txns_.end()) {
      std::lock_guard lock(txn_it->second->mu);
      if (txn_it->second->state == TransactionState::Open) {
        ++it;
        continue;
      }
    }
    // Erased only after the guard above has gone out of scope: the map may hold the last
    // reference, and a mutex must not be destroyed while locked.
    if (txn_it != session_txns_.end()) session_txns_.erase(txn_it);
    // Must come before last_seen_ is erased, since the key is read through that map's iterator.
    highest_txn_.erase(it->first);
    it = last_seen_.erase(it);
  }
}

// With start set, opens a new transaction for the session; otherwise finds the open one with
// exactly this number. Failures come back as complete reply documents.
std::expected<SharedTransaction, BsonDocument> TransactionRegistry::for_statement(
    std::string_view session, int64_t txn_number, bool start) {
  const double now = clock_();
  std::lock_guard lock(mu_);
  // Pruning first means a transaction that has outlived its lifetime is already aborted when this
  // statement looks it up, instead of being revived by it.
  prune_locked(now);
  touch_locked(session, now);
  const std::string key(session);
  SharedTransaction existing;
  if (auto it = session_txns_.find(key); it != session_txns_.end()) existing = it->second;
  int64_t highest = 0;
  if (auto it = highest_txn_.find(key); it != highest_txn_.end()) highest = it->second;

  if (start) {
    // Numbers only move forward within a session: after 7 has been used, starting 5 is refused as
    // too old.
    if (txn_number < highest) return std::unexpected(too_old(txn_number, highest));
    if (existing) {
      std::unique_lock txn_lock(existing->mu);
      if (existing->txn_number == txn_number) {
        if (existing->state == TransactionState::Committed) {
          return std::unexpected(transaction_committed(txn_number));
        }
        // The same number cannot be started twice, whether that transaction is still open or was
        // aborted; a committed one got its own reply above.
        return std::unexpected(cannot_restart(txn_number));
      }
      // Starting a newer transaction implicitly aborts the one the session still has open.
      rollback_held(*existing);
    } else if (txn_number == highest) {
      // No transaction is held but the number has been used, for instance by a retryable write
      // that went through on_retryable_write.
      return std::unexpected(cannot_restart(txn_number));
    }
    auto txn = std::make_shared<Transaction>();
    txn->session = key;
    txn->txn_number = txn_number;
    txn->last_used = now;
    // Replaces the session's previous transaction. A thread still holding the old pointer keeps a
    // valid object, which is no longer open.
    session_txns_[key] = txn;
    highest_txn_[key] = txn_number;
    return txn;
  }

  if (!existing) return std::unexpected(no_such_transaction_reply(txn_number, true));
  std::lock_guard txn_lock(existing->mu);
  if (existing->txn_number != txn_number) {
    return std::unexpected(no_such_transaction_reply(txn_number, true));
  }
  switch (existing->state) {
    case TransactionState::Open:
      // Refreshing the time restarts the lifetime that prune_locked measures.
      existing->last_used = now;
      return existing;
    case TransactionState::Committed:
      return std::unexpected(transaction_committed(txn_number));
    case TransactionState::Aborted:
      break;
  }
  return std::unexpected(no_such_transaction_reply(txn_number, true));
}

// Returns a shared pointer, or null if the session has none, and lets go of mu_ on return. The
// caller can thus lock the transaction and run a slow hook without blocking other sessions, but
// must check number and state again under that lock.
SharedTransaction TransactionRegistry::session_transaction(std::string_view session, double now) {
  std::lock_guard lock(mu_);
  prune_locked(now);
  touch_locked(session, now);
  auto it = session_txns_.find(std::string(session));
  return it != session_txns_.end() ? it->second : nullptr;
}

// Can be repeated: a second commit of a committed transaction succeeds without calling the hook,
// so a client that lost the first answer may ask again. Holding the transaction's mutex across the
// hook keeps a concurrent abort from acting halfway through.
std::expected<void, BsonDocument> TransactionRegistry::commit(std::string_view session,
                                                              int64_t txn_number) {
  const double now = clock_();
  SharedTransaction txn = session_transaction(session, now);
  if (!txn) return std::unexpected(no_such_transaction_reply(txn_number, true));
  std::lock_guard lock(txn->mu);
  if (txn->txn_number != txn_number) {
    return std::unexpected(no_such_transaction_reply(txn_number, true));
  }
  switch (txn->state) {
    case TransactionState::Open: {
      auto committed = commit_hook_(*txn);
      txn->last_used = now;
      if (!committed) {
        // The store has dropped a transaction it could not commit; what
        // remains is a rolled-back transaction, never a committed one.
        txn->state = TransactionState::Aborted;
        return std::unexpected(transaction_error_reply(committed.error()));
      }
      txn->state = TransactionState::Committed;
      return {};
    }
    case TransactionState::Committed:
      return {};
    case TransactionState::Aborted:
      break;
  }
  return std::unexpected(no_such_transaction_reply(txn_number, true));
}

// Unlike commit, this does not succeed twice: aborting an already aborted transaction is answered
// as no such transaction, and a committed one is reported as committed.
std::expected<void, BsonDocument> TransactionRegistry::abort(std::string_view session,
                                                             int64_t txn_number) {
  const double now = clock_();
  SharedTransaction txn = session_transaction(session, now);
  if (!txn) return std::unexpected(no_such_transaction_reply(txn_number, false));
  std::lock_guard lock(txn->mu);
  if (txn->txn_number != txn_number) {
    return std::unexpected(no_such_transaction_reply(txn_number, false));
  }
  switch (txn->state) {
    case TransactionState::Open:
      rollback_hook_(*txn);
      txn->state = TransactionState::Aborted;
      txn->last_used = now;
      return {};
    case TransactionState::Committed:
      return std::unexpected(transaction_committed(txn_number));
    case TransactionState::Aborted:
      break;
  }
  return std::unexpected(no_such_transaction_reply(txn_number, false));
}

// The pointer is copied under mu_ and the rollback runs after its release, so other sessions need
// not wait for the store. A session without a transaction is left alone.
void TransactionRegistry::abort_for_session(std::string_view session) {
  SharedTransaction txn;
  {
    std::lock_guard lock(mu_);
    if (auto it = session_txns_.find(std::string(session)); it != session_txns_.end()) {
      txn = it->second;
    }
  }
  if (txn) abort_locked(txn);
}

// Works on a snapshot, so a transaction started after the list was copied is not aborted by this
// call.
void TransactionRegistry::abort_all() {
  std::vector<SharedTransaction> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(session_txns_.size());
    for (const auto& [session, txn] : session_txns_) all.push_back(txn);
  }
  for (const auto& txn : all) abort_locked(txn);
}

// Selects by the start of the session key, so callers must build their keys so that one owner's
// prefix does not also begin another's.
void TransactionRegistry::abort_with_prefix(std::string_view prefix) {
  std::vector<SharedTransaction> owned;
  {
    std::lock_guard lock(mu_);
    for (const auto& [session, txn] : session_txns_) {
      if (session.starts_with(prefix)) owned.push_back(txn);
    }
  }
  for (const auto& txn : owned) abort_locked(txn);
}

void TransactionRegistry::expire_idle() {
  const double now = clock_();
  std::lock_guard lock(mu_);
  prune_locked(now);
}

// A write with a higher number ends the session's older transaction. If 4 is open and write 5
// arrives, 4 is rolled back and forgotten and the highest becomes 5; starting 4 is then too old
// and starting 5 cannot restart.
void TransactionRegistry::on_retryable_write(std::string_view session, int64_t txn_number) {
  const double now = clock_();
  std::lock_guard lock(mu_);
  touch_locked(session, now);
  const std::string key(session);
  if (auto it = session_txns_.find(key); it != session_txns_.end()) {
    SharedTransaction txn = it->second;
    bool newer;
    {
      // Scoped so that the mutex is free again before abort_locked takes it.
      std::lock_guard txn_lock(txn->mu);
      newer = txn_number > txn->txn_number;
    }
    if (newer) {
      abort_locked(txn);
      session_txns_.erase(it);
    }
  }
  // try_emplace leaves an existing entry alone, and the comparison only raises it, so a late write
  // with a lower number does not move the mark back.
  auto [highest, inserted] = highest_txn_.try_emplace(key, 0);
  if (txn_number > highest->second) highest->second = txn_number;
}

// Blocks while another claim on the same session and number is alive, so duplicates of one write
// run one after the other and the later one can find the recorded reply. A thread that asks again
// for a claim it still holds would wait forever.
RetryClaim TransactionRegistry::claim_retryable(std::string_view session, int64_t txn_number) {
  RetryKey key{std::string(session), txn_number};
  std::unique_lock lock(mu_);
  claims_cv_.wait(lock, [&] { return !claims_.contains(key); });
  claims_.insert(key);
  // The key's string may be moved out because claims_ has its own copy.
  return RetryClaim(this, std::move(key.first), txn_number);
}

void TransactionRegistry::release_claim(const std::string& session, int64_t txn_number) {
  {
    std::lock_guard lock(mu_);
    claims_.erase(RetryKey{session, txn_number});
  }
  // Waiters for different keys share this condition variable, so waking just one could pick a
  // thread whose key is still claimed.
  claims_cv_.notify_all();
}

// Prunes before the lookup so that an expired reply is not returned. A record with another
// fingerprint counts as none, since the number was then used for a different request.
std::optional<BsonDocument> TransactionRegistry::retryable_reply(std::string_view session,
                                                                 int64_t txn_number,
                                                                 const Fingerprint& fingerprint) {
  std::lock_guard lock(mu_);
  const double now = clock_();
  touch_locked(session, now);
  prune_retryable(now);
  auto it = retryable_.find(RetryKey{std::string(session), txn_number});
  if (it == retryable_.end() || it->second.fingerprint != fingerprint) return std::nullopt;
  return it->second.reply;
}

void TransactionRegistry::record_retryable(std::string_view session, int64_t txn_number,
                                           const Fingerprint& fingerprint,
                                           const BsonDocument& reply) {
  // Only successful replies are kept; after a failed write a retry finds no record and can run
  // again.
  if (!ok_is_one(reply)) return;
  // The stored copy and its key are made before the lock is taken.
  BsonDocument stored = reply;
  // These two fields describe the first attempt, so a replayed reply leaves them out.
  stored.remove("writeConcernError");
  stored.remove("errorLabels");
  RetryKey key{std::string(session), txn_number};
  std::lock_guard lock(mu_);
  const double now = clock_();
  touch_locked(session, now);
  // One descent finds the old record, if any, and the place of the new one.
  auto at = retryable_.lower_bound(key);
  if (at != retryable_.end() && at->first == key) {
    // The queue entry goes first because its key is read from the record, which the next line
    // destroys.
    retry_expiry_.erase(std::pair<double, RetryKey>{at->second.recorded_at, at->first});
    at = retryable_.erase(at);
  }
  // A time that does not compare (NaN) would break the queue's order; such
  // a record would expire at once anyway, with every other record.
  if (!std::isnan(now)) {
    // Copies the key before the next line moves it. Each record has one queue entry with the same
    // time and key, and pruning depends on the two staying in step.
    retry_expiry_.emplace(now, key);
    retryable_.emplace_hint(at, std::move(key), RetryRecord{std::move(stored), now, fingerprint});
  }
  prune_retryable(now);
}

void TransactionRegistry::erase_retry_record(std::map<RetryKey, RetryRecord>::iterator it) {
  retry_expiry_.erase(std::pair<double, RetryKey>{it->second.recorded_at, it->first});
  retryable_.erase(it);
}

// The caller must hold mu_. The queue is ordered by time, so the oldest record is at its front and
// the loop can stop at the first one that is young enough, once the count is within the cap.
void TransactionRegistry::prune_retryable(double now) {
  if (std::isnan(now)) {
    // No record's time compares with a NaN cutoff: none is kept.
    retryable_.clear();
    retry_expiry_.clear();
    return;
  }
  const double cutoff = now - kRetentionSecs;
  while (!retry_expiry_.empty() &&
         (retry_expiry_.begin()->first < cutoff || retryable_.size() > kMaxRetryRecords)) {
    auto oldest = retry_expiry_.begin();
    // Must precede the queue's erase, which destroys the key used here.
    retryable_.erase(oldest->second);
    retry_expiry_.erase(oldest);
  }
}

size_t TransactionRegistry::session_count() const {
  std::lock_guard lock(mu_);
  return last_seen_.size();
}

size_t TransactionRegistry::retry_record_count() const {
  std::lock_guard lock(mu_);
  return retryable_.size();
}

}  // namespace morvalen_commands::transactions
