#include "morvalen_commands/transactions.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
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

double wall_clock_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0.0;
  return std::chrono::duration<double>(since_epoch).count();
}

}  // namespace

BsonDocument no_such_transaction_reply(int64_t txn_number, bool transient_label) {
  BsonDocument reply = error_reply(
      fmt::format("Given transaction number {} does not match any in-progress transactions.",
                  txn_number),
      251, "NoSuchTransaction");
  if (transient_label) reply.append("errorLabels", BsonArray{BsonValue(kTransientLabel)});
  return reply;
}

BsonDocument too_many_sessions() {
  return error_reply(
      "Unable to add session into the cache because the number of active sessions is too high",
      261, "TooManyLogicalSessions");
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
  if ((error.code == 112 || error.code == 313) && !reply.contains("errorLabels")) {
    reply.append("errorLabels", BsonArray{BsonValue(kTransientLabel)});
  }
  return reply;
}

RetryKeyView retry_key_view(std::string_view session, int64_t txn_number) {
  const size_t h = std::hash<std::string_view>{}(session);
  // A 64-bit mix of the number, so that one session's consecutive numbers
  // spread over the buckets.
  uint64_t n = static_cast<uint64_t>(txn_number) * 0x9E3779B97F4A7C15ULL;
  n ^= n >> 29;
  return RetryKeyView{session, txn_number, h ^ static_cast<size_t>(n)};
}

struct RetrySlotTable::Node {
  RetryKey key;
  RetrySlot slot;
};

RetrySlotTable::~RetrySlotTable() {
  for (const Entry& e : entries_) delete e.node;
}

size_t RetrySlotTable::free_entry(size_t hash) const {
  const size_t mask = entries_.size() - 1;
  size_t i = home(hash);
  while (entries_[i].node != nullptr) i = (i + 1) & mask;
  return i;
}

size_t RetrySlotTable::home(size_t hash) const {
  // The key's hash mixes the session's hash with the number's; the
  // multiply spreads it once more so that the top bits pick the entry.
  const auto bits = static_cast<unsigned>(std::countr_zero(entries_.size()));
  return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

RetrySlot* RetrySlotTable::find(const RetryKeyView& key) const {
  if (size_ == 0) return nullptr;
  const size_t mask = entries_.size() - 1;
  for (size_t i = home(key.hash);; i = (i + 1) & mask) {
    const Entry& e = entries_[i];
    if (e.node == nullptr) return nullptr;
    if (e.hash == key.hash && e.node->key.txn_number == key.txn_number &&
        e.node->key.session == key.session) {
      return &e.node->slot;
    }
  }
}

RetrySlot& RetrySlotTable::insert(const RetryKeyView& key) {
  if ((size_ + 1) * 2 > entries_.size()) grow();
  auto node = std::make_unique<Node>(
      Node{RetryKey{std::string(key.session), key.txn_number, key.hash}, RetrySlot{}});
  node->slot.key = &node->key;
  const size_t i = free_entry(key.hash);
  entries_[i] = Entry{key.hash, node.release()};
  ++size_;
  return entries_[i].node->slot;
}

void RetrySlotTable::erase(RetrySlot& slot) {
  const size_t mask = entries_.size() - 1;
  size_t i = home(slot.key->hash);
  while (&entries_[i].node->slot != &slot) i = (i + 1) & mask;
  delete entries_[i].node;
  --size_;
  // Later entries of the run move back into the hole when their home does
  // not lie after it, so that no lookup stops short at an empty entry.
  for (size_t j = (i + 1) & mask; entries_[j].node != nullptr; j = (j + 1) & mask) {
    if (((j - home(entries_[j].hash)) & mask) >= ((j - i) & mask)) {
      entries_[i] = entries_[j];
      i = j;
    }
  }
  entries_[i] = Entry{};
}

void RetrySlotTable::grow() {
  const size_t capacity = std::max<size_t>(64, entries_.size() * 2);
  std::vector<Entry> old = std::exchange(entries_, std::vector<Entry>(capacity));
  for (const Entry& e : old) {
    if (e.node != nullptr) entries_[free_entry(e.hash)] = e;
  }
}

RetryClaim::RetryClaim(RetryClaim&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), slot_(other.slot_) {}

RetryClaim::~RetryClaim() {
  if (registry_) registry_->release_claim(*slot_);
}

TransactionRegistry::TransactionRegistry(CommitHook commit_hook, RollbackHook rollback_hook,
                                         Clock clock, double lifetime_secs)
    : commit_hook_(std::move(commit_hook)),
      rollback_hook_(std::move(rollback_hook)),
      clock_(std::move(clock)),
      lifetime_secs_(lifetime_secs) {}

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

void TransactionRegistry::rollback_held(Transaction& txn) {
  if (txn.state != TransactionState::Open) return;
  rollback_hook_(txn);
  txn.state = TransactionState::Aborted;
}

void TransactionRegistry::abort_locked(const SharedTransaction& txn) {
  std::lock_guard lock(txn->mu);
  rollback_held(*txn);
}

TransactionRegistry::SessionState& TransactionRegistry::touch_locked(std::string_view session,
                                                                     double now) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) {
    it = sessions_.emplace(std::string(session), SessionState{}).first;
    // Eviction spares the session being touched, so `it` stays valid.
    if (sessions_.size() - txn_sessions_ > max_sessions_) evict_sessions_locked(session);
  }
  it->second.last_seen = now;
  return it->second;
}

void TransactionRegistry::evict_sessions_locked(std::string_view keep) {
  std::vector<std::pair<double, const std::string*>> idle;
  idle.reserve(sessions_.size() - txn_sessions_);
  for (const auto& [session, state] : sessions_) {
    // A session with a transaction answers for it: forgotten, a retried
    // commit of a committed one would be taken for a new transaction and
    // applied again.
    if (session == keep || state.txn) continue;
    idle.emplace_back(state.last_seen, &session);
  }
  std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  // Evict a tenth beyond the cap at once, so that a stream of new sessions
  // does not pay for a sort each.
  const size_t target = max_sessions_ - max_sessions_ / 10;
  for (size_t i = 0; i < idle.size() && sessions_.size() - txn_sessions_ > target; ++i) {
    sessions_.erase(sessions_.find(*idle[i].second));
  }
}

void TransactionRegistry::set_session_limit(size_t limit) {
  std::lock_guard lock(mu_);
  max_sessions_ = std::max<size_t>(limit, 1);
  if (sessions_.size() - txn_sessions_ > max_sessions_) evict_sessions_locked({});
}

void TransactionRegistry::prune_locked(double now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    SessionState& state = it->second;
    bool open = false;
    if (state.txn) {
      // A transaction whose mutex is held is running a statement, so it is
      // not idle; waiting for it here would stop every session's requests
      // for as long as that statement runs.
      std::unique_lock lock(state.txn->mu, std::try_to_lock);
      if (!lock.owns_lock()) {
        open = true;
      } else {
        if (state.txn->state == TransactionState::Open &&
            now - lifetime_secs_ > state.txn->last_used) {
          rollback_hook_(*state.txn);
          state.txn->state = TransactionState::Aborted;
        }
        open = state.txn->state == TransactionState::Open;
      }
    }
    // Sessions idle past the retention are forgotten with everything they
    // hold, so that abandoned sessions do not accumulate for the life of
    // the server. A session whose transaction is still open stays.
    if (open || !(state.last_seen < now - kRetentionSecs)) {
      ++it;
      continue;
    }
    if (state.txn) --txn_sessions_;
    it = sessions_.erase(it);
  }
}

std::expected<SharedTransaction, BsonDocument> TransactionRegistry::for_statement(
    std::string_view session, int64_t txn_number, bool start) {
  while (true) {
    const double now = clock_();
    std::unique_lock lock(mu_);
    prune_locked(now);
    SessionState& state = touch_locked(session, now);
    SharedTransaction existing = state.txn;
    const int64_t highest = state.highest_txn;
    std::unique_lock<std::mutex> txn_lock;
    if (existing && !lock_or_wait(lock, *existing, txn_lock)) continue;

    if (start) {
      if (txn_number < highest) return std::unexpected(too_old(txn_number, highest));
      if (existing) {
        if (existing->txn_number == txn_number) {
          if (existing->state == TransactionState::Committed) {
            return std::unexpected(transaction_committed(txn_number));
          }
          return std::unexpected(cannot_restart(txn_number));
        }
        rollback_held(*existing);
      } else if (txn_number == highest) {
        return std::unexpected(cannot_restart(txn_number));
      } else if (txn_sessions_ >= max_sessions_) {
        return std::unexpected(too_many_sessions());
      }
      auto txn = std::make_shared<Transaction>();
      txn->session = std::string(session);
      txn->txn_number = txn_number;
      txn->last_used = now;
      if (!existing) ++txn_sessions_;
      state.txn = txn;
      state.highest_txn = txn_number;
      return txn;
    }

    if (!existing) return std::unexpected(no_such_transaction_reply(txn_number, true));
    if (existing->txn_number != txn_number) {
      return std::unexpected(no_such_transaction_reply(txn_number, true));
    }
    switch (existing->state) {
      case TransactionState::Open:
        existing->last_used = now;
        return existing;
      case TransactionState::Committed:
        return std::unexpected(transaction_committed(txn_number));
      case TransactionState::Aborted:
        break;
    }
    return std::unexpected(no_such_transaction_reply(txn_number, true));
  }
}

bool TransactionRegistry::lock_or_wait(std::unique_lock<std::mutex>& registry, Transaction& txn,
                                       std::unique_lock<std::mutex>& txn_lock) {
  txn_lock = std::unique_lock(txn.mu, std::try_to_lock);
  if (txn_lock.owns_lock()) return true;
  // The registry lock is not held while waiting: the transaction may be
  // running a long statement, and every other session needs the registry.
  registry.unlock();
  std::lock_guard wait(txn.mu);
  return false;
}

SharedTransaction TransactionRegistry::session_transaction(std::string_view session, double now) {
  std::lock_guard lock(mu_);
  prune_locked(now);
  return touch_locked(session, now).txn;
}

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

void TransactionRegistry::abort_for_session(std::string_view session) {
  SharedTransaction txn;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(session); it != sessions_.end()) txn = it->second.txn;
  }
  if (txn) abort_locked(txn);
}

void TransactionRegistry::abort_all() {
  std::vector<SharedTransaction> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [session, state] : sessions_) {
      if (state.txn) all.push_back(state.txn);
    }
  }
  for (const auto& txn : all) abort_locked(txn);
}

void TransactionRegistry::abort_with_prefix(std::string_view prefix) {
  std::vector<SharedTransaction> owned;
  {
    std::lock_guard lock(mu_);
    for (const auto& [session, state] : sessions_) {
      if (state.txn && session.starts_with(prefix)) owned.push_back(state.txn);
    }
  }
  for (const auto& txn : owned) abort_locked(txn);
}

void TransactionRegistry::expire_idle() {
  const double now = clock_();
  std::lock_guard lock(mu_);
  prune_locked(now);
}

void TransactionRegistry::on_retryable_write(std::string_view session, int64_t txn_number) {
  while (true) {
    const double now = clock_();
    std::unique_lock lock(mu_);
    SessionState& state = touch_locked(session, now);
    if (state.txn) {
      // Held until the registry lock goes, so the number cannot change.
      SharedTransaction txn = state.txn;
      std::unique_lock<std::mutex> txn_lock;
      if (!lock_or_wait(lock, *txn, txn_lock)) continue;
      if (txn_number > txn->txn_number) {
        rollback_held(*txn);
        state.txn = nullptr;
        --txn_sessions_;
      }
    }
    if (txn_number > state.highest_txn) state.highest_txn = txn_number;
    return;
  }
}

RetrySlot& TransactionRegistry::slot_locked(std::string_view session, int64_t txn_number) {
  const RetryKeyView key = retry_key_view(session, txn_number);
  if (RetrySlot* slot = retry_slots_.find(key)) return *slot;
  return retry_slots_.insert(key);
}

RetryClaim TransactionRegistry::claim_retryable(std::string_view session, int64_t txn_number) {
  std::unique_lock lock(mu_);
  while (true) {
    // Looked up afresh after each wait: a released slot without a record
    // is erased.
    RetrySlot& slot = slot_locked(session, txn_number);
    if (!slot.claimed) {
      slot.claimed = true;
      return RetryClaim(this, &slot);
    }
    claims_cv_.wait(lock);
  }
}

RetryClaim TransactionRegistry::claim_retryable(std::string_view session, int64_t txn_number,
                                                const Fingerprint& fingerprint,
                                                std::optional<BsonDocument>& stored) {
  std::unique_lock lock(mu_);
  while (true) {
    RetrySlot& slot = slot_locked(session, txn_number);
    if (slot.claimed) {
      claims_cv_.wait(lock);
      continue;
    }
    slot.claimed = true;
    try {
      // Pruned once claimed, as retryable_reply does: a claimed slot
      // outlives the pruning of its record.
      prune_retryable(clock_());
      stored = reply_locked(slot, fingerprint);
    } catch (...) {
      // The claim was never handed out: released here, under the lock
      // its destructor would take.
      slot.claimed = false;
      erase_if_unused_locked(slot);
      lock.unlock();
      claims_cv_.notify_all();
      throw;
    }
    return RetryClaim(this, &slot);
  }
}

void TransactionRegistry::release_claim(RetrySlot& slot) {
  {
    std::lock_guard lock(mu_);
    slot.claimed = false;
    erase_if_unused_locked(slot);
  }
  claims_cv_.notify_all();
}

void TransactionRegistry::erase_if_unused_locked(RetrySlot& slot) {
  if (slot.claimed || slot.record) return;
  retry_slots_.erase(slot);
}

std::optional<BsonDocument> TransactionRegistry::reply_locked(
    const RetrySlot& slot, const Fingerprint& fingerprint) const {
  if (!slot.record || slot.record->fingerprint != fingerprint) return std::nullopt;
  return slot.record->reply;
}

std::optional<BsonDocument> TransactionRegistry::retryable_reply(std::string_view session,
                                                                 int64_t txn_number,
                                                                 const Fingerprint& fingerprint) {
  std::lock_guard lock(mu_);
  const double now = clock_();
  touch_locked(session, now);
  prune_retryable(now);
  const RetrySlot* slot = retry_slots_.find(retry_key_view(session, txn_number));
  if (slot == nullptr) return std::nullopt;
  return reply_locked(*slot, fingerprint);
}

std::optional<BsonDocument> TransactionRegistry::retryable_reply(const RetryClaim& claim,
                                                                 const Fingerprint& fingerprint) {
  std::lock_guard lock(mu_);
  // A claimed slot outlives the pruning of its record.
  prune_retryable(clock_());
  return reply_locked(*claim.slot_, fingerprint);
}

namespace {

// The copy of a reply that is stored: without its writeConcernError and
// errorLabels, which belong to the attempt that sent them.
BsonDocument stored_reply(const BsonDocument& reply) {
  // Most replies have neither: one look at the names spares the copy two
  // searches for them.
  using std::string_view_literals::operator""sv;
  bool concern_error = false;
  bool labels = false;
  for (const auto& field : reply) {
    const std::string_view name = field.first;
    concern_error = concern_error || name == "writeConcernError"sv;
    labels = labels || name == "errorLabels"sv;
  }
  BsonDocument stored = reply;
  if (concern_error) stored.remove("writeConcernError");
  if (labels) stored.remove("errorLabels");
  return stored;
}

}  // namespace

void TransactionRegistry::record_retryable(std::string_view session, int64_t txn_number,
                                           const Fingerprint& fingerprint,
                                           const BsonDocument& reply) {
  if (!ok_is_one(reply)) return;
  // The stored copy is made before the lock is taken.
  BsonDocument stored = stored_reply(reply);
  std::lock_guard lock(mu_);
  const double now = clock_();
  touch_locked(session, now);
  store_locked(slot_locked(session, txn_number), fingerprint, std::move(stored), now);
}

void TransactionRegistry::record_retryable(const RetryClaim& claim, const Fingerprint& fingerprint,
                                           const BsonDocument& reply) {
  if (!ok_is_one(reply)) return;
  BsonDocument stored = stored_reply(reply);
  std::lock_guard lock(mu_);
  store_locked(*claim.slot_, fingerprint, std::move(stored), clock_());
}

void RetryQueue::push_back(RetrySlot& slot) {
  slot.older = newest;
  slot.newer = nullptr;
  (newest ? newest->newer : oldest) = &slot;
  newest = &slot;
}

void RetryQueue::unlink(RetrySlot& slot) {
  (slot.older ? slot.older->newer : oldest) = slot.newer;
  (slot.newer ? slot.newer->older : newest) = slot.older;
  slot.older = slot.newer = nullptr;
}

void TransactionRegistry::store_locked(RetrySlot& slot, const Fingerprint& fingerprint,
                                       BsonDocument reply, double now) {
  if (slot.record) unlink_record_locked(slot);
  // A time that does not compare (NaN) would break the queue's order; such
  // a record would expire at once anyway, with every other record.
  if (!std::isnan(now)) {
    slot.record.emplace(RetryRecord{std::move(reply), now, fingerprint});
    ++record_count_;
    const RetryKey& key = *slot.key;
    auto [latest, first] = latest_by_session_.try_emplace(key.session, &slot);
    if (!first && latest->second->key->txn_number > key.txn_number) {
      // An older number than the session's latest.
      slot.superseded = true;
      superseded_records_.push_back(slot);
    } else {
      if (!first) {
        RetrySlot& previous = *latest->second;
        latest_records_.unlink(previous);
        previous.superseded = true;
        superseded_records_.push_back(previous);
        latest->second = &slot;
      }
      latest_records_.push_back(slot);
    }
  }
  const bool stored = slot.record.has_value();
  // Pruning may drop the record just stored (one of an older number, past
  // the cap), and with it the slot when unclaimed.
  prune_retryable(now);
  if (!stored) erase_if_unused_locked(slot);
}

void TransactionRegistry::unlink_record_locked(RetrySlot& slot) {
  if (slot.superseded) {
    superseded_records_.unlink(slot);
  } else {
    latest_records_.unlink(slot);
    latest_by_session_.erase(latest_by_session_.find(slot.key->session));
  }
  slot.superseded = false;
  slot.record.reset();
  --record_count_;
}

void TransactionRegistry::drop_record_locked(RetrySlot& slot) {
  unlink_record_locked(slot);
  erase_if_unused_locked(slot);
}

void TransactionRegistry::prune_retryable(double now) {
  // No record's time compares with a NaN cutoff: none is kept.
  const bool all = std::isnan(now);
  const double cutoff = now - kRetentionSecs;
  for (RetryQueue* queue : {&superseded_records_, &latest_records_}) {
    while (queue->oldest != nullptr && (all || queue->oldest->record->recorded_at < cutoff)) {
      drop_record_locked(*queue->oldest);
    }
  }
  while (record_count_ > kMaxRetryRecords && superseded_records_.oldest != nullptr) {
    drop_record_locked(*superseded_records_.oldest);
  }
  while (record_count_ > kMaxLatestRecords && latest_records_.oldest != nullptr) {
    drop_record_locked(*latest_records_.oldest);
  }
}

size_t TransactionRegistry::session_count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

size_t TransactionRegistry::retry_record_count() const {
  std::lock_guard lock(mu_);
  return record_count_;
}

}  // namespace morvalen_commands::transactions
