// Transaction blocks (BEGIN, START TRANSACTION, COMMIT, ROLLBACK, AND
// CHAIN), the implicit transaction of a query string, and the extended
// protocol's group up to Sync.
//
// A SQL transaction is one store user transaction, kept in user_txn. Every
// end of a transaction, whichever path, leaves the session with user_txn
// empty, in_transaction and txn_failed clear, the uncommitted catalog view,
// the deferred checks and the transaction's flags emptied, and its
// notifications delivered (after a commit) or dropped.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exec/executor_internal.h"
#include "integrity/foreign_keys.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/prepared_xacts.h"
#include "morvalen_storage/storage.h"
#include "txn_internal.h"

namespace morvalen_pgserver {
namespace {

using halvern::api::results::Tag;
using halvern::api::results::TransactionEnd;
using halvern::api::results::TransactionStart;
using TC = morvalen_pgplan::TransactionControl;
using Responses = PgHandler::Responses;

constexpr std::string_view kTagBegin = "BEGIN";
constexpr std::string_view kTagStart = "START TRANSACTION";
constexpr std::string_view kTagCommit = "COMMIT";
constexpr std::string_view kTagRollback = "ROLLBACK";

// Contexts of store failures at an explicit end, then at an implicit one.
constexpr std::string_view kTransactionFailed = "transaction failed";
constexpr std::string_view kCouldNotCommit = "could not commit";
constexpr std::string_view kCouldNotRollBack = "could not roll back";
constexpr std::string_view kCouldNotCommitImplicit = "could not commit a transaction";
constexpr std::string_view kCouldNotRollBackImplicit = "could not roll back a transaction";

constexpr std::string_view kCouldNotFlush = "could not flush the commit to disk";

constexpr std::string_view kTagPrepare = "PREPARE TRANSACTION";
constexpr std::string_view kTagCommitPrepared = "COMMIT PREPARED";
constexpr std::string_view kTagRollbackPrepared = "ROLLBACK PREPARED";
constexpr std::string_view kCouldNotPrepare = "could not prepare the transaction";
constexpr std::string_view kCouldNotReadPrepared = "could not read the prepared transactions";
constexpr std::string_view kCouldNotFinishPrepared = "could not finish the prepared transaction";
constexpr std::string_view kCannotPrepare = "cannot PREPARE a transaction that has ";
constexpr std::string_view kNoTransactionState = "25P01";
constexpr std::string_view kNoTransaction = "there is no transaction in progress";

int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

halvern::HalvernError in_use(const std::string& gid) {
  return user_error("42710", "transaction identifier \"" + gid + "\" is already in use");
}

Responses one(halvern::api::results::Response r) {
  Responses out;
  out.push_back(std::move(r));
  return out;
}

constexpr std::string_view kTransactionModeSettings[] = {
    "transaction_isolation", "transaction_read_only", "transaction_deferrable"};

// The settings as a block begins; a BEGIN inside the block keeps the
// first.
// The settings as they stand. Most transactions change none: the last
// one's snapshot, still equal to them, serves again without a copy of
// every setting made and freed each time.
SettingsSnapshot current_settings(PgHandler& s) {
  std::optional<SettingsSnapshot> spare;
  {
    std::lock_guard lock(s.spare_block_settings.mu);
    spare = std::exchange(s.spare_block_settings.value, std::nullopt);
  }
  if (spare) {
    bool same = false;
    {
      std::lock_guard lock(s.settings()->mu);
      same = spare->generation == s.settings()->generation();
    }
    if (same) {
      std::lock_guard lock(s.local_setting_undo.mu);
      same = spare->local_undo == s.local_setting_undo.value;
    }
    if (same) return std::move(*spare);
  }
  return s.settings_snapshot();
}

void note_block_settings(PgHandler& s) {
  {
    std::lock_guard lock(s.block_settings.mu);
    if (s.block_settings.value) return;
  }
  SettingsSnapshot now = current_settings(s);
  std::lock_guard lock(s.block_settings.mu);
  if (!s.block_settings.value) s.block_settings.value = std::move(now);
}

// A block that rolls back takes its settings back with it, SET LOCAL's
// undo included: nothing of the block is left to put back afterwards.
void restore_block_settings(PgHandler& s) {
  std::optional<SettingsSnapshot> saved;
  {
    std::lock_guard lock(s.block_settings.mu);
    saved = std::exchange(s.block_settings.value, std::nullopt);
  }
  if (saved) s.restore_settings(*saved);
}

// The per-transaction state every end empties, whatever the outcome.
void forget_transaction(PgHandler& s) {
  {
    std::lock_guard lock(s.deferred_fks.mu);
    s.deferred_fks.value.clear();
  }
  {
    std::lock_guard lock(s.txn_sequences.mu);
    s.txn_sequences.value.clear();
  }
  s.touched_temp.store(false);
  s.created_hold_cursor.store(false);
  s.catalog_transaction_ended();
  s.savepoints_transaction_ended();
  s.settings_transaction_ended();
}

// Runs the deferred checks inside `txn`: a check's own error as it is, a
// failure of the store's scope in `context`.
halvern::Result<void> check_before_commit(PgHandler& s,
                                          morvalen_storage::UserTransactionHandle& txn,
                                          std::string_view context) {
  auto checked = s.storage().with_user_transaction(
      txn, [&]() -> std::expected<halvern::Result<void>, morvalen_storage::StorageError> {
        return run_deferred_checks(s);
      });
  if (!checked) return std::unexpected(PgHandler::storage_err(context, std::move(checked.error())));
  return std::move(*checked);
}

bool has_deferred_checks(PgHandler& s) {
  std::lock_guard lock(s.deferred_fks.mu);
  return !s.deferred_fks.value.empty();
}

// Commits `txn` after its checks, delivering the transaction's
// notifications with it. On failure the transaction is rolled back (when
// the store has not ended it already) and the notifications dropped.
halvern::Result<void> finish_commit(PgHandler& s, morvalen_storage::UserTransactionHandle& txn,
                                    bool explicit_end) {
  // With no check deferred (every read-only transaction) the store's
  // statement scope is not entered: it would run nothing, and it would
  // begin an engine transaction in a group that never touched the store.
  auto failure = has_deferred_checks(s) || !txn.is_open()
                     ? check_before_commit(s, txn, kTransactionFailed)
                     : halvern::Result<void>{};
  if (failure) {
    // Held by one reference, the commit needs no allocation for its call.
    struct Commit {
      PgHandler& s;
      morvalen_storage::UserTransactionHandle& txn;
      bool explicit_end;
    } commit{s, txn, explicit_end};
    failure = txn::commit_and_deliver(s, [&commit]() -> halvern::Result<void> {
      if (auto c = commit.s.storage().commit_user_transaction(commit.txn); !c)
        return std::unexpected(PgHandler::storage_err(
            commit.explicit_end ? kCouldNotCommit : kCouldNotCommitImplicit, std::move(c.error())));
      return {};
    });
    // The sync waits outside the notification registry's lock. A
    // transaction that changed nothing, while nothing else was committed
    // either (so none of its statements wrote on its own), has nothing in
    // the log to wait for: a read-only group answers at once.
    if (failure)
      return s.storage().needs_journal_flush(txn) ? txn::make_commit_durable(s) : failure;
  } else {
    txn::drop_pending_notifies(s);
  }
  if (!txn.is_open()) return failure;  // the store ended it while refusing the commit
  if (auto r = s.storage().rollback_user_transaction(txn); !r)
    return std::unexpected(PgHandler::storage_err(
        explicit_end ? kCouldNotRollBack : kCouldNotRollBackImplicit, std::move(r.error())));
  return failure;
}

std::optional<morvalen_storage::UserTransactionHandle> take_handle(PgHandler& s) {
  return std::exchange(s.user_txn, std::nullopt);
}

// Holds `handle` as the session's transaction block.
void open_block(PgHandler& s, morvalen_storage::UserTransactionHandle handle) {
  s.user_txn.emplace(std::move(handle));
  s.txn_started_micros.store(now_micros());
  s.in_transaction.store(true);
  s.txn_failed.store(false);
}

// BEGIN and the AND CHAIN forms: the open group's transaction becomes the
// block, an open transaction goes on, otherwise a new one begins. The caller
// holds the slot lock.
halvern::Result<void> enter_block(PgHandler& s) {
  if (s.extended_group.exchange(false)) {
    s.in_transaction.store(true);
    s.txn_failed.store(false);
    return {};
  }
  if (s.user_txn) {
    s.in_transaction.store(true);
    return {};
  }
  auto handle = s.open_transaction_handle();
  if (!handle) return std::unexpected(std::move(handle.error()));
  open_block(s, std::move(*handle));
  return {};
}

// What refuses the open transaction's PREPARE, before the store is asked:
// the deferred checks, then the rules on what a prepared transaction may
// hold, then the gid and the store's count.
halvern::Result<void> prepare_checks(PgHandler& s, morvalen_storage::UserTransactionHandle& txn,
                                     const std::string& gid) {
  if (auto checked = check_before_commit(s, txn, kTransactionFailed); !checked) return checked;
  auto refuse = [](std::string_view reason) {
    return std::unexpected(user_error("0A000", std::string(kCannotPrepare) + std::string(reason)));
  };
  if (s.created_hold_cursor.load()) return refuse("created a cursor WITH HOLD");
  bool notifies = false;
  {
    std::lock_guard lock(s.pending_listen_ops.mu);
    notifies = !s.pending_listen_ops.value.empty();
  }
  if (!notifies) {
    std::lock_guard lock(s.pending_notifies.mu);
    notifies = !s.pending_notifies.value.empty();
  }
  if (notifies) return refuse("executed LISTEN, UNLISTEN, or NOTIFY");
  if (s.touched_temp.load()) return refuse("operated on temporary objects");
  if (gid.size() > morvalen_storage::kMaxGidBytes)
    return std::unexpected(
        user_error("22023", "transaction identifier \"" + gid + "\" is too long"));
  auto stored = s.storage().list_prepared_xacts();
  if (!stored)
    return std::unexpected(
        PgHandler::storage_err(kCouldNotReadPrepared, std::move(stored.error())));
  for (const auto& x : *stored)
    if (x.gid == gid) return std::unexpected(in_use(gid));
  if (stored->size() >= morvalen_storage::kMaxPreparedXacts)
    return std::unexpected(user_error("53200", "maximum number of prepared transactions reached"));
  return {};
}

// PREPARE TRANSACTION of a block that has not failed; the caller holds the
// slot lock. Whatever the outcome the block ends: on success the
// transaction lives on in the store under `gid`, on failure it is rolled
// back and the session is idle.
halvern::Result<Responses> prepare_block(PgHandler& s, std::string gid) {
  s.reset_transaction_gucs();
  s.extended_group.store(false);
  s.close_cursors_on_txn_end(true);
  s.in_transaction.store(false);
  auto handle = take_handle(s);
  if (!handle) {
    forget_transaction(s);
    return std::unexpected(
        PgHandler::storage_err(kCouldNotPrepare, "no transaction handle for the open block"));
  }
  auto fail = [&](halvern::HalvernError error) -> halvern::Result<Responses> {
    txn::drop_pending_notifies(s);
    s.reset_txn_status.store(true);
    forget_transaction(s);
    return std::unexpected(std::move(error));
  };
  if (auto checked = prepare_checks(s, *handle, gid); !checked) {
    if (auto r = s.storage().rollback_user_transaction(*handle); !r)
      return fail(PgHandler::storage_err(kCouldNotRollBack, std::move(r.error())));
    return fail(std::move(checked.error()));
  }
  auto prepared = s.storage().prepare_user_transaction(std::move(*handle), gid,
                                                       s.session_user_name(), s.current_database());
  if (!prepared) {
    if (const auto* taken =
            prepared.error().get_if<morvalen_storage::StorageError::PreparedTransactionExists>())
      return fail(in_use(taken->id));
    return fail(PgHandler::storage_err(kCouldNotPrepare, std::move(prepared.error())));
  }
  // The block's LISTENs and NOTIFYs were refused above; nothing is pending.
  forget_transaction(s);
  return one(TransactionEnd{Tag(std::string(kTagPrepare))});
}

// Drops the transaction's notifications and rolls back whatever the slot
// holds; the transaction's state is forgotten either way.
halvern::Result<void> roll_back_slot(PgHandler& s) {
  txn::drop_pending_notifies(s);
  std::lock_guard slot(s.user_txn_mu);
  auto handle = take_handle(s);
  // The SETs made inside the implicit transaction or the group go back with
  // its writes, and the client is told of each value put back.
  restore_block_settings(s);
  forget_transaction(s);
  if (handle)
    if (auto r = s.storage().rollback_user_transaction(*handle); !r)
      return std::unexpected(
          PgHandler::storage_err(kCouldNotRollBackImplicit, std::move(r.error())));
  return {};
}

// Only the role that prepared a transaction, or a superuser, may finish
// it, and only from the database it was prepared in. A gid that is not
// stored is left to the store's own not-found answer.
halvern::Result<void> may_finish_prepared(PgHandler& s, const std::string& gid) {
  auto stored = s.storage().list_prepared_xacts();
  if (!stored)
    return std::unexpected(
        PgHandler::storage_err(kCouldNotReadPrepared, std::move(stored.error())));
  const auto it =
      std::find_if(stored->begin(), stored->end(),
                   [&](const morvalen_storage::PreparedXact& x) { return x.gid == gid; });
  if (it == stored->end()) return {};
  const std::string user = s.session_user_name();
  if (it->owner != user) {
    auto r = role(s.storage(), user);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r || !(*r)->superuser) {
      halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError), "42501",
                                     "permission denied to finish prepared transaction");
      info.hint = "Must be superuser or the user that prepared the transaction.";
      return std::unexpected(halvern::HalvernError::user_error(std::move(info)));
    }
  }
  if (it->database != s.current_database()) {
    halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError), "0A000",
                                   "prepared transaction belongs to another database");
    info.hint = "Connect to the database where the transaction was prepared to finish it.";
    return std::unexpected(halvern::HalvernError::user_error(std::move(info)));
  }
  return {};
}
}  // namespace

namespace txn {

halvern::Result<void> make_commit_durable(PgHandler& session) {
  // Without a standby every other value (local, remote_write, ...) can
  // only mean the local disk.
  if (session.setting("synchronous_commit") == "off") return {};
  if (auto flushed = session.storage().flush_journal(); !flushed)
    return std::unexpected(PgHandler::storage_err(kCouldNotFlush, std::move(flushed.error())));
  return {};
}

}  // namespace txn

halvern::Result<Responses> PgHandler::transaction_control(TC control) {
  if (auto* p = std::get_if<TC::CommitPrepared>(&control.value))
    return finish_prepared(std::move(p->name), true);
  if (auto* p = std::get_if<TC::RollbackPrepared>(&control.value))
    return finish_prepared(std::move(p->name), false);
  const bool prepare = std::holds_alternative<TC::PrepareTransaction>(control.value);
  if (prepare && !in_transaction.load()) {
    warning(kNoTransactionState, std::string(kNoTransaction));
    return one(TransactionEnd{Tag(std::string(kTagRollback))});
  }
  if (std::holds_alternative<TC::Savepoint>(control.value) ||
      std::holds_alternative<TC::Release>(control.value) ||
      std::holds_alternative<TC::RollbackTo>(control.value))
    return savepoint_control(std::move(control));

  const auto* begin = std::get_if<TC::Begin>(&control.value);
  const auto* start = std::get_if<TC::Start>(&control.value);
  if (begin != nullptr || start != nullptr) {
    touched_temp.store(false);
    created_hold_cursor.store(false);
  }
  std::lock_guard slot(user_txn_mu);
  const bool failed = txn_failed.exchange(false);
  if (prepare && !failed)
    return prepare_block(*this, std::move(std::get<TC::PrepareTransaction>(control.value).name));

  if (begin != nullptr || start != nullptr) {
    // A BEGIN inside an open block keeps the transaction but not its
    // savepoints.
    savepoints_transaction_ended();
    if (auto entered = enter_block(*this); !entered) return std::unexpected(entered.error());
    note_block_settings(*this);
    apply_transaction_modes_on_begin(*settings(), begin ? begin->modes : start->modes);
    return one(TransactionStart{Tag(std::string(begin ? kTagBegin : kTagStart))});
  }

  const auto* commit = std::get_if<TC::Commit>(&control.value);
  const auto* rollback = std::get_if<TC::Rollback>(&control.value);
  const bool chain = commit ? commit->chain : rollback ? rollback->chain : false;
  const bool commits = commit != nullptr && !failed;
  // AND CHAIN starts the next block with this one's modes.
  std::vector<std::pair<std::string, std::string>> chained_modes;
  if (chain)
    for (std::string_view name : kTransactionModeSettings)
      if (auto v = setting(name)) chained_modes.emplace_back(std::string(name), std::move(*v));
  reset_transaction_gucs();
  extended_group.store(false);
  close_cursors_on_txn_end(commits);
  auto handle = take_handle(*this);
  in_transaction.store(false);
  halvern::Result<void> ended;
  if (!handle) {
    if (commits)
      settle_notifies(true);
    else
      txn::drop_pending_notifies(*this);
  } else if (commits) {
    ended = finish_commit(*this, *handle, true);
    // The block is over either way; the client learns it from the status.
    if (!ended) reset_txn_status.store(true);
  } else {
    txn::drop_pending_notifies(*this);
    if (auto r = storage().rollback_user_transaction(*handle); !r)
      ended = std::unexpected(storage_err(kCouldNotRollBack, std::move(r.error())));
  }
  if (!commits) restore_block_settings(*this);
  forget_transaction(*this);
  if (!ended) return std::unexpected(std::move(ended.error()));

  Tag tag(std::string(commits ? kTagCommit : kTagRollback));
  if (!chain) return one(TransactionEnd{std::move(tag)});
  if (auto entered = enter_block(*this); !entered) return std::unexpected(entered.error());
  note_block_settings(*this);
  for (auto& [name, value] : chained_modes) store_setting(std::move(name), std::move(value));
  return one(TransactionStart{std::move(tag)});
}

void PgHandler::warning(std::string_view code, std::string message,
                        std::optional<std::string> routine) {
  halvern::error::ErrorInfo info("WARNING", std::string(code), std::move(message));
  info.routine = std::move(routine);
  queue_notice(std::move(info));
}

halvern::Result<Responses> PgHandler::finish_prepared(std::string gid, bool commit) {
  const std::string_view tag = commit ? kTagCommitPrepared : kTagRollbackPrepared;
  if (in_transaction.load()) {
    mark_failed();
    return std::unexpected(
        user_error("25001", std::string(tag) + " cannot run inside a transaction block"));
  }
  if (auto allowed = may_finish_prepared(*this, gid); !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto done = commit ? storage().commit_prepared(gid) : storage().rollback_prepared(gid);
  if (done) {
    if (auto durable = txn::make_commit_durable(*this); !durable)
      return std::unexpected(std::move(durable.error()));
    return one(TransactionEnd{Tag(std::string(tag))});
  }
  const auto& e = done.error();
  if (e.is<morvalen_storage::StorageError::DuplicateId>() ||
      e.is<morvalen_storage::StorageError::DuplicateKey>()) {
    return std::unexpected(
        user_error("23505", "could not commit prepared transaction \"" + gid +
                                "\": a row written since it was prepared has a key it inserts (" +
                                e.text() + ")"));
  }
  if (const auto* missing = e.get_if<morvalen_storage::StorageError::PreparedTransactionNotFound>())
    return std::unexpected(user_error(
        "42704", "prepared transaction with identifier \"" + missing->id + "\" does not exist"));
  return std::unexpected(storage_err(kCouldNotFinishPrepared, std::move(done.error())));
}

halvern::HalvernError PgHandler::in_failed_transaction() {
  return user_error("25P02",
                    "current transaction is aborted, commands ignored until end of transaction "
                    "block");
}

halvern::Result<void> PgHandler::refuse_in_transaction_block(std::string_view statement) {
  if (!in_transaction.load()) return {};
  return std::unexpected(
      user_error("25001", std::string(statement) + " cannot run inside a transaction block"));
}

void PgHandler::apply_transaction_modes_on_begin(SharedSettings& settings,
                                                 const morvalen_pgplan::TransactionModes& modes) {
  std::lock_guard lock(settings.mu);
  const auto& map = settings.map();
  // Names made once: the settings map looks up by std::string.
  static const std::string kIsolation = "transaction_isolation";
  static const std::string kDefaultIsolation = "default_transaction_isolation";
  static const std::string kReadOnly = "transaction_read_only";
  static const std::string kDefaultReadOnly = "default_transaction_read_only";
  static const std::string kDeferrable = "transaction_deferrable";
  static const std::string kDefaultDeferrable = "default_transaction_deferrable";
  // A value already in place (a plain BEGIN's usual case) is left alone,
  // so the settings keep their generation.
  auto apply = [&](const std::string& target, const std::string& fallback,
                   std::optional<std::string> given) {
    if (!given) {
      auto it = map.find(fallback);
      given = it == map.end() ? std::string() : it->second;
    }
    if (auto it = map.find(target); it != map.end() && it->second == *given) return;
    settings.edit()[target] = std::move(*given);
  };
  auto on_off = [](std::optional<bool> b) -> std::optional<std::string> {
    if (!b) return std::nullopt;
    return *b ? "on" : "off";
  };
  apply(kIsolation, kDefaultIsolation, modes.isolation);
  apply(kReadOnly, kDefaultReadOnly, on_off(modes.read_only));
  apply(kDeferrable, kDefaultDeferrable, on_off(modes.deferrable));
}

void PgHandler::close_cursors_on_txn_end(bool commit) {
  std::map<std::string, CursorState> closed;
  {
    std::lock_guard lock(cursors.mu);
    if (!commit) {
      closed = std::exchange(cursors.value, {});
    } else {
      std::erase_if(cursors.value, [](const auto& entry) { return !entry.second.holdable; });
    }
  }
}

std::optional<int64_t> PgHandler::transaction_clock() const {
  if (!in_transaction.load() && !extended_group.load() && !extended_group_deferred.load())
    return std::nullopt;
  return txn_started_micros.load();
}

bool PgHandler::needs_statement_transaction(const morvalen_pgplan::Statement& statement) {
  using St = morvalen_pgplan::Statement;
  return std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        // Reads, settings and cursor moves write nothing to undo (and a
        // setting statement outside a block must see no transaction, nor
        // must a failed FETCH of a held cursor end it); transaction control
        // ends or opens blocks itself; CREATE and DROP DATABASE run outside any; COPY's
        // rows arrive after the query string has ended.
        return !(std::is_same_v<T, St::Select> || std::is_same_v<T, St::SetOpSelect> ||
                 std::is_same_v<T, St::ConstSelect> || std::is_same_v<T, St::ConstRows> ||
                 std::is_same_v<T, St::Aggregate> || std::is_same_v<T, St::Show> ||
                 std::is_same_v<T, St::Set> || std::is_same_v<T, St::Reset> ||
                 std::is_same_v<T, St::SetTransaction> ||
                 std::is_same_v<T, St::SetSessionCharacteristics> || std::is_same_v<T, St::Fetch> ||
                 std::is_same_v<T, St::CloseCursor> || std::is_same_v<T, St::Deallocate> ||
                 std::is_same_v<T, St::DeallocateAll> ||
                 std::is_same_v<T, St::TransactionControl> ||
                 std::is_same_v<T, St::DeclareCursor> || std::is_same_v<T, St::DoBlock> ||
                 std::is_same_v<T, St::CreateDatabase> || std::is_same_v<T, St::DropDatabase> ||
                 std::is_same_v<T, St::CopyFrom> || std::is_same_v<T, St::CopyTo>);
      },
      statement.value);
}

// ---- Implicit transactions and the extended protocol's group -----------

halvern::Result<void> PgHandler::begin_implicit() {
  auto handle = open_transaction_handle();
  if (!handle) return std::unexpected(std::move(handle.error()));
  std::lock_guard slot(user_txn_mu);
  open_block(*this, std::move(*handle));
  note_block_settings(*this);
  return {};
}

halvern::Result<void> PgHandler::commit_implicit() {
  close_cursors_on_txn_end(true);
  txn_failed.store(false);
  in_transaction.store(false);
  std::lock_guard slot(user_txn_mu);
  auto handle = take_handle(*this);
  halvern::Result<void> ended;
  if (!handle) {
    settle_notifies(true);
  } else {
    ended = finish_commit(*this, *handle, false);
  }
  forget_transaction(*this);
  return ended;
}

halvern::Result<void> PgHandler::rollback_implicit() {
  close_cursors_on_txn_end(false);
  txn_failed.store(false);
  in_transaction.store(false);
  return roll_back_slot(*this);
}

halvern::Result<void> PgHandler::open_extended_group() {
  std::lock_guard slot(user_txn_mu);
  if (user_txn) return {};
  auto handle = open_transaction_handle();
  if (!handle) return std::unexpected(std::move(handle.error()));
  user_txn.emplace(std::move(*handle));
  note_block_settings(*this);
  // A group whose reads ran before it needed a transaction keeps their
  // clock: every statement of the group reads one start.
  if (!extended_group_deferred.exchange(false)) txn_started_micros.store(now_micros());
  extended_group_failed.store(false);
  extended_group_untouched.store(true);
  extended_group.store(true);
  return {};
}

void PgHandler::defer_extended_group() {
  if (!extended_group_deferred.exchange(true)) txn_started_micros.store(now_micros());
}

halvern::Result<void> PgHandler::close_extended_group(bool had_error) {
  if (!extended_group.exchange(false)) return {};
  if (!extended_group_failed.exchange(false) && !had_error) return commit_implicit();
  return roll_back_slot(*this);
}

}  // namespace morvalen_pgserver
