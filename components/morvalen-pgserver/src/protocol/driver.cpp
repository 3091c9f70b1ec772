// The per-statement driver: every statement, from the simple flow, a
// portal's Execute or a DO block, passes through run_typed.
//
// Type installation, planning and execution share one blocking-pool
// thread with no hop between them: the planner keeps the installed types
// and its warnings per thread, and the store binds an open user
// transaction to the thread that runs the statement. Only DO blocks leave
// that thread, as their statements come back through run_typed.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvalen_core/interrupt.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgserver/catalog_cache.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/row_stream.h"
#include "morvalen_pgserver/server.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/storage.h"
#include "plan_reuse.h"
#include "portal_statement.h"
#include "statement_text.h"
#include "integrity/sequences.h"
#include "txn/txn_internal.h"

namespace morvalen_pgserver {
namespace {

namespace results = halvern::api::results;
using halvern::messages::data::DataRow;
using Responses = PgHandler::Responses;
using St = morvalen_pgplan::Statement;
using Tc = morvalen_pgplan::TransactionControl;

// The backend states pg_stat_activity shows; static texts, as the entry
// keeps a view of them.
constexpr std::string_view kStateActive = "active";
constexpr std::string_view kStateIdle = "idle";
constexpr std::string_view kStateIdleInTransaction = "idle in transaction";
constexpr std::string_view kStateIdleAborted = "idle in transaction (aborted)";

constexpr std::string_view kWarningSeverity = "WARNING";
constexpr std::string_view kSyntaxErrorState = "42601";
constexpr std::string_view kQueryCanceledState = "57014";
constexpr std::string_view kRowsTransactionEnded =
    "the transaction these rows are read in has ended";
constexpr std::string_view kTransactionFailedContext = "transaction failed";
constexpr std::string_view kDeclareTag = "DECLARE CURSOR";
constexpr std::string_view kDeclareOutsideBlockState = "25P01";
constexpr std::string_view kDeclareOutsideBlockMessage =
    "DECLARE CURSOR can only be used in transaction blocks";
constexpr std::string_view kDeclareNoRowsState = "0A000";
constexpr std::string_view kDeclareNoRowsMessage =
    "DECLARE CURSOR over this statement is not supported yet";

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// The text without leading white space and without the white space and
// semicolons that end it, so "; ;" is as empty as ";".
std::string_view trim_statement(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first);
  while (!text.empty() &&
         (text.back() == ';' || kWhiteSpace.find(text.back()) != std::string_view::npos))
    text.remove_suffix(1);
  return text;
}

bool is_savepoint_form(const Tc& control) {
  return std::holds_alternative<Tc::Savepoint>(control.value) ||
         std::holds_alternative<Tc::Release>(control.value) ||
         std::holds_alternative<Tc::RollbackTo>(control.value);
}

// Inside a failed block only the statements that end it or undo to a
// savepoint run.
bool runs_in_failed_transaction(const St& statement) {
  const auto* control = std::get_if<Tc>(&statement.value);
  if (control == nullptr) return false;
  return std::holds_alternative<Tc::Commit>(control->value) ||
         std::holds_alternative<Tc::Rollback>(control->value) ||
         std::holds_alternative<Tc::PrepareTransaction>(control->value) ||
         std::holds_alternative<Tc::RollbackTo>(control->value);
}

// A statement outside a transaction whose writes need not wait for the
// log: settings, cursor moves and reads. A read that advances a sequence
// is as little flushed as in PostgreSQL, whose nextval() alone makes no
// commit wait either.
bool needs_no_flush(const St& statement) {
  return std::holds_alternative<St::Show>(statement.value) ||
         std::holds_alternative<St::Set>(statement.value) ||
         std::holds_alternative<St::Reset>(statement.value) ||
         std::holds_alternative<St::SetTransaction>(statement.value) ||
         std::holds_alternative<St::SetSessionCharacteristics>(statement.value) ||
         std::holds_alternative<St::Fetch>(statement.value) ||
         std::holds_alternative<St::CloseCursor>(statement.value) ||
         std::holds_alternative<St::Deallocate>(statement.value) ||
         std::holds_alternative<St::DeallocateAll>(statement.value) ||
         std::holds_alternative<St::CopyTo>(statement.value) ||
         std::holds_alternative<St::Select>(statement.value) ||
         std::holds_alternative<St::SetOpSelect>(statement.value) ||
         std::holds_alternative<St::ConstSelect>(statement.value) ||
         std::holds_alternative<St::ConstRows>(statement.value) ||
         std::holds_alternative<St::Aggregate>(statement.value);
}

// A SELECT of plain columns of one stored table, through its filter
// alone: it calls nothing, so it writes nothing, and outside a block it
// needs no store transaction, as in a simple query.
bool is_plain_read(const St& statement) {
  const auto* select = std::get_if<St::Select>(&statement.value);
  if (select == nullptr || select->series || select->join || select->row_filter) return false;
  return std::all_of(select->column_exprs.begin(), select->column_exprs.end(),
                     [](const auto& e) { return !e.has_value(); });
}

// A write whose RETURNING rows the client receives.
bool returns_written_rows(const St& statement) {
  if (const auto* s = std::get_if<St::Insert>(&statement.value)) return s->returning.has_value();
  if (const auto* s = std::get_if<St::Update>(&statement.value)) return s->returning.has_value();
  if (const auto* s = std::get_if<St::Delete>(&statement.value)) return s->returning.has_value();
  return false;
}

// A statement's rows as they go out, one layer over the executor's stream
// for three guards (outermost first):
//
// - Rows are pulled after the statement returned, on an I/O thread that
//   runs other sessions' work in between: each pull puts the session types
//   the statement was planned with in place, so a cast to an enum or hstore
//   per row reads this session's lists and no other's. A batch puts them in
//   place once: nothing else runs on the thread until the batch is pulled.
// - With `session` (rows pulled while the transaction the statement ran in
//   is still open and nothing else has run in it, its results going out at
//   once), each pull runs inside that transaction again, so that rows made
//   as they are pulled (a join's) read what the statement would have read;
//   a batch enters it once. A failed row fails the transaction, as the
//   statement's own failure would have; the mark is turned into that at the
//   next statement.
// - The backend's cancel flag is read before each row, also within a batch,
//   so a cancel stops the rows at the next one. A cancel ends them with
//   57014 and leaves a mark, so the next statement of the block starts
//   failed.
class GuardedRows final : public results::RowStream {
 public:
  GuardedRows(std::unique_ptr<results::RowStream> inner, std::shared_ptr<BackendEntry> backend,
              PgHandler* session, morvalen_pgplan::CapturedPlanTypes types)
      : inner_(std::move(inner)),
        backend_(std::move(backend)),
        session_(session),
        types_(std::move(types)) {}

  std::optional<halvern::Result<DataRow>> next() override {
    morvalen_pgplan::PlanTypesScope scope(*types_);
    if (session_ == nullptr) return next_checked();
    if (txn_ended_) return std::nullopt;
    using Pulled = std::optional<halvern::Result<DataRow>>;
    std::expected<Pulled, morvalen_storage::StorageError> pulled = Pulled();
    {
      std::lock_guard lock(session_->user_txn_mu);
      if (!session_->user_txn || !session_->user_txn->is_open()) {
        pulled = std::unexpected(
            morvalen_storage::StorageError::internal(std::string(kRowsTransactionEnded)));
      } else {
        pulled = session_->storage().with_user_transaction(
            *session_->user_txn, [&]() -> std::expected<Pulled, morvalen_storage::StorageError> {
              return next_checked();
            });
      }
    }
    if (!pulled)
      pulled = Pulled(std::unexpected(
          PgHandler::storage_err(kTransactionFailedContext, std::move(pulled.error()))));
    if (!*pulled || !**pulled) txn_ended_ = true;
    if (*pulled && !**pulled) backend_->cancel_hit_stream.store(true);
    return std::move(*pulled);
  }

  // Should leaving the transaction fail, the rows of the batch are dropped
  // for the error, as a single row's would have been.
  bool next_batch(std::vector<halvern::Result<DataRow>>& out, size_t max) override {
    morvalen_pgplan::PlanTypesScope scope(*types_);
    if (session_ == nullptr) return batch_checked(out, max);
    if (txn_ended_) return true;
    const size_t before = out.size();
    std::expected<bool, morvalen_storage::StorageError> spent = true;
    {
      std::lock_guard lock(session_->user_txn_mu);
      if (!session_->user_txn || !session_->user_txn->is_open()) {
        spent = std::unexpected(
            morvalen_storage::StorageError::internal(std::string(kRowsTransactionEnded)));
      } else {
        spent = session_->storage().with_user_transaction(
            *session_->user_txn, [&]() -> std::expected<bool, morvalen_storage::StorageError> {
              return batch_checked(out, max);
            });
      }
    }
    if (!spent) {
      out.resize(before);
      out.emplace_back(std::unexpected(
          PgHandler::storage_err(kTransactionFailedContext, std::move(spent.error()))));
    }
    const bool failed = out.size() > before && !out.back().has_value();
    if (failed) backend_->cancel_hit_stream.store(true);
    txn_ended_ = !spent || *spent || failed;
    return txn_ended_;
  }

 private:
  std::optional<halvern::Result<DataRow>> next_checked() {
    if (rows_ended_) return std::nullopt;
    if (backend_->cancel_requested.load()) {
      rows_ended_ = true;
      if (backend_->terminate_requested.load())
        return halvern::Result<DataRow>(std::unexpected(PgHandler::admin_shutdown()));
      backend_->cancel_hit_stream.store(true);
      return halvern::Result<DataRow>(std::unexpected(PgHandler::query_canceled()));
    }
    auto item = inner_->next();
    if (!item || !*item) rows_ended_ = true;
    return item;
  }

  // Row by row, so that a cancel stops a batch at the next row.
  bool batch_checked(std::vector<halvern::Result<DataRow>>& out, size_t max) {
    for (size_t taken = 0; taken < max; ++taken) {
      auto item = next_checked();
      if (!item) return true;
      const bool failed = !item->has_value();
      out.push_back(std::move(*item));
      if (failed) return true;
    }
    return false;
  }

  std::unique_ptr<results::RowStream> inner_;
  std::shared_ptr<BackendEntry> backend_;
  PgHandler* session_;  // null: the rows are pulled outside any transaction
  morvalen_pgplan::CapturedPlanTypes types_;
  bool rows_ended_ = false;
  bool txn_ended_ = false;
};

// `in_transaction`: the rows are pulled later inside the open transaction.
void guard_rows(Responses& responses, PgHandler& s, bool in_transaction) {
  const std::shared_ptr<BackendEntry>& backend = s.backend();
  for (auto& response : responses) {
    auto* rows = response.get<results::QueryResponse>();
    if (rows == nullptr || !rows->rows) continue;
    rows->rows =
        std::make_unique<GuardedRows>(std::move(rows->rows), backend, in_transaction ? &s : nullptr,
                                      morvalen_pgplan::capture_plan_types());
  }
}

// Every row of the stream, encoded now; the first error item instead.
halvern::Result<std::vector<DataRow>> drain(results::RowStream& stream) {
  std::vector<DataRow> out;
  while (auto item = stream.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

// Encodes every rows response now, while the statement's transaction is
// still open, so that a value that cannot be encoded fails the statement
// rather than arriving after its work committed.
halvern::Result<void> pull_rows(Responses& responses) {
  for (auto& response : responses) {
    auto* rows = response.get<results::QueryResponse>();
    if (rows == nullptr || !rows->rows) continue;
    auto encoded = drain(*rows->rows);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    rows->rows = std::make_unique<EncodedRows>(std::move(*encoded));
  }
  return {};
}

// A statement a cancel stopped while its backend was asked to end fails
// as a terminated one.
halvern::Result<Responses> stopped_as_asked(PgHandler& s, halvern::Result<Responses> failed) {
  const halvern::error::ErrorInfo* info = failed.error().user_info();
  if (info != nullptr && info->code == kQueryCanceledState &&
      s.backend()->terminate_requested.load())
    return std::unexpected(PgHandler::admin_shutdown());
  return failed;
}

// Runs the statement through the executor within the session's open
// transaction, if any, holding the transaction slot throughout. With
// `pull` the rows are encoded inside the same call; without it, with
// `sent_at_once` (the results go out before anything else runs in the
// session), rows of a statement inside a transaction are pulled inside it
// as they go out.
halvern::Result<Responses> execute_in_session(PgHandler& s, St&& statement, uint64_t row_limit,
                                              bool pull, bool sent_at_once = false) {
  bool in_transaction = false;
  auto body = [&]() -> halvern::Result<Responses> {
    // The store's own reads watch the cancel flag while the statement runs.
    morvalen_core::interrupt::OpControl control(&s.backend()->cancel_requested);
    morvalen_core::interrupt::Bind bound(&control);
    auto out = s.execute(std::move(statement), row_limit);
    if (!out) return stopped_as_asked(s, std::move(out));
    guard_rows(*out, s, in_transaction && !pull);
    if (pull)
      if (auto pulled = pull_rows(*out); !pulled) return std::unexpected(std::move(pulled.error()));
    return out;
  };
  std::lock_guard lock(s.user_txn_mu);
  if (!s.user_txn) return body();
  in_transaction = sent_at_once;
  auto ran = s.storage().with_user_transaction(
      *s.user_txn,
      [&]() -> std::expected<halvern::Result<Responses>, morvalen_storage::StorageError> {
        return body();
      });
  if (!ran) return std::unexpected(PgHandler::storage_err(kTransactionFailedContext, ran.error()));
  return std::move(*ran);
}

bool transaction_open(PgHandler& s) {
  std::lock_guard lock(s.user_txn_mu);
  return s.user_txn && s.user_txn->is_open();
}

// A statement outside any transaction that writes runs in an implicit
// transaction of its own, so its work commits whole and its RETURNING rows
// are encoded before the write commits. A write conflict there, in the
// statement or at its commit, rolls it back, and it runs again after the
// store's back-off until it ends otherwise or the client cancels it.
halvern::Result<Responses> run_in_own_transaction(PgHandler& s, const St& statement,
                                                  uint64_t row_limit) {
  morvalen_storage::ConflictBackoff backoff("SQL statement");
  while (true) {
    if (auto begun = s.begin_implicit(); !begun) return std::unexpected(std::move(begun.error()));
    const uint64_t conflicts = txn::write_conflicts_reported();
    auto result = execute_in_session(s, statement.clone(), row_limit, /*pull=*/true);
    s.collect_planner_warnings();
    if (!result) {
      s.mark_failed();
      (void)s.rollback_implicit();
    } else if (auto committed = s.commit_implicit(); !committed) {
      result = std::unexpected(std::move(committed.error()));
    }
    if (result || txn::write_conflicts_reported() == conflicts) return result;
    if (s.backend()->terminate_requested.load()) return std::unexpected(PgHandler::admin_shutdown());
    if (s.backend()->cancel_requested.load()) return std::unexpected(PgHandler::query_canceled());
    backoff.pause();
  }
}

// The first statement of an extended-protocol group outside a block: its
// group's transaction holds nothing else, so after a write conflict the
// group is rolled back, opened again and the statement run again.
halvern::Result<Responses> run_first_in_group(PgHandler& s, const St& statement,
                                              uint64_t row_limit) {
  morvalen_storage::ConflictBackoff backoff("SQL statement");
  while (true) {
    const uint64_t conflicts = txn::write_conflicts_reported();
    auto result = execute_in_session(s, statement.clone(), row_limit, /*pull=*/false);
    s.collect_planner_warnings();
    if (result || txn::write_conflicts_reported() == conflicts || !s.extended_group.load())
      return result;
    if (s.backend()->terminate_requested.load()) return result;
    if (s.backend()->cancel_requested.load()) return std::unexpected(PgHandler::query_canceled());
    if (auto closed = s.close_extended_group(true); !closed)
      return std::unexpected(std::move(closed.error()));
    backoff.pause();
    if (auto opened = s.open_extended_group(); !opened)
      return std::unexpected(std::move(opened.error()));
    s.extended_group_untouched.store(false);
  }
}

// `first_in_group`: the statement is the first of an extended-protocol
// group that opened its transaction for it.
halvern::Result<Responses> run_ordinary(PgHandler& s, St&& statement, uint64_t row_limit,
                                        bool first_in_group) {
  const bool returning = returns_written_rows(statement);
  const bool needs_transaction = returning || PgHandler::needs_statement_transaction(statement);
  if (needs_transaction && !s.in_transaction.load() && !s.extended_group.load() &&
      !transaction_open(s))
    return run_in_own_transaction(s, statement, row_limit);
  first_in_group = first_in_group && s.extended_group.load() && !s.in_transaction.load();
  const bool flushes = !needs_no_flush(statement);
  const uint64_t conflicts = txn::write_conflicts_reported();
  auto result = first_in_group && needs_transaction
                    ? run_first_in_group(s, statement, row_limit)
                    : execute_in_session(s, std::move(statement), row_limit,
                                         s.in_transaction.load() && !s.results_sent_at_once.load(),
                                         s.results_sent_at_once.load());
  s.collect_planner_warnings();
  s.statement_met_conflict.store(!result && txn::write_conflicts_reported() != conflicts);
  if (!result) {
    s.mark_failed();
  } else if (flushes && !s.in_transaction.load() && !s.extended_group.load() &&
             !transaction_open(s)) {
    // What ran in the store's own transactions (CREATE DATABASE, DROP
    // DATABASE) is as durable as a commit.
    if (auto durable = txn::make_commit_durable(s); !durable)
      result = std::unexpected(std::move(durable.error()));
  }
  return result;
}

// Rows DECLARE CURSOR pulls before it answers.
constexpr size_t kDeclaredRowsAtOnce = 4096;

halvern::HalvernError declare_refusal(std::string_view state, std::string_view message) {
  return user_error(state, std::string(message));
}

void set_capture(PgHandler& s, std::optional<CapturedRows> value) {
  std::lock_guard lock(s.cursor_capture->mu);
  s.cursor_capture->value = std::move(value);
}

// DECLARE CURSOR runs its query to the end now and keeps the rows. Its
// failures leave the block as it was.
halvern::Result<Responses> declare_cursor(PgHandler& s, St::DeclareCursor declare) {
  if (!s.in_transaction.load()) {
    return std::unexpected(declare_refusal(kDeclareOutsideBlockState, kDeclareOutsideBlockMessage));
  }
  CursorState cursor;
  cursor.time_zone = s.session_timezone();
  if (std::holds_alternative<St::Select>(declare.query->value)) set_capture(s, CapturedRows{});
  // The cursor keeps text rows; FETCH and Describe choose the formats.
  // Its rows are pulled below, as many as it takes now, never all at once.
  const bool binary = s.binary_results.exchange(false);
  auto executed = execute_in_session(s, declare.query->clone(), 0, /*pull=*/false);
  s.binary_results.store(binary);
  if (!executed) {
    set_capture(s, std::nullopt);
    return std::unexpected(std::move(executed.error()));
  }
  auto* rows = executed->empty() ? nullptr : executed->front().get<results::QueryResponse>();
  if (rows == nullptr) {
    set_capture(s, std::nullopt);
    return std::unexpected(declare_refusal(kDeclareNoRowsState, kDeclareNoRowsMessage));
  }
  if (rows->rows) {
    // The first rows now, so that a small result behaves as if it were
    // run to the end; the rest as FETCH asks for them.
    while (cursor.rows.size() < kDeclaredRowsAtOnce) {
      auto item = rows->rows->next();
      if (!item) break;
      if (!*item) {
        set_capture(s, std::nullopt);
        return std::unexpected(std::move(item->error()));
      }
      cursor.rows.push_back(std::move(**item));
    }
    if (cursor.rows.size() == kDeclaredRowsAtOnce) cursor.pending = std::move(rows->rows);
  }
  if (rows->schema) cursor.fields = *rows->schema;
  {
    std::lock_guard lock(s.cursor_capture->mu);
    cursor.captured = std::exchange(s.cursor_capture->value, std::nullopt);
  }
  cursor.created_ms = wall_clock_ms();
  cursor.query_text = std::move(declare.query_text);
  cursor.holdable = declare.hold;
  cursor.binary = declare.binary;
  cursor.scroll = declare.scroll;
  std::optional<CursorState> replaced;
  {
    std::lock_guard lock(s.cursors.mu);
    auto [at, inserted] = s.cursors.value.try_emplace(declare.name);
    if (!inserted) replaced = std::move(at->second);
    at->second = std::move(cursor);
  }
  if (declare.hold) s.created_hold_cursor.store(true);
  Responses out;
  out.emplace_back(results::Execution{results::Tag(std::string(kDeclareTag))});
  return out;
}

// What the blocking part of a statement came to: its result, or a DO
// block for the caller to run, as that leaves the pool thread.
struct Routed {
  halvern::Result<Responses> result = Responses{};
  std::optional<St::DoBlock> do_block;
};

Routed failed(halvern::HalvernError error) { return Routed{std::unexpected(std::move(error)), {}}; }

// Installation, planning, the failed-transaction rule and routing, on the
// calling (pool) thread.
Routed plan_and_route(PgHandler& s, std::string_view text,
                      const std::vector<morvalen_core::BsonValue>& params,
                      const morvalen_pgplan::ParamTypes& param_types, uint64_t row_limit,
                      StatementCache* plans) {
  // now() and its kin read the open transaction's start, in planning and
  // execution alike; the pool thread's clock is put back afterwards.
  struct ClockScope {
    std::optional<int64_t> saved = morvalen_pgplan::PLAN_STATEMENT_CLOCK;
    ~ClockScope() { morvalen_pgplan::PLAN_STATEMENT_CLOCK = saved; }
  } clock_scope;
  morvalen_pgplan::PLAN_STATEMENT_CLOCK = s.transaction_clock();
  // Whatever this statement is, the group's transaction is no longer only
  // its own after it.
  bool first_in_group = s.extended_group_untouched.exchange(false);
  const auto zone = s.session_timezone();
  RunInstallation installed(s, plans);
  bool filled = false;
  auto planned = plan_for_execute(s, plans, text, params, param_types, zone, &filled);
  installed.planned();
  s.collect_planner_warnings();
  if (!planned && is_empty_statement(planned.error())) {
    Routed empty;
    empty.result->emplace_back(results::EmptyQuery{});
    return empty;
  }

  if (s.txn_failed.load()) {
    const bool goes_on =
        planned ? runs_in_failed_transaction(*planned)
                : PgHandler::err(planned.error()).user_info()->code == kSyntaxErrorState;
    if (!goes_on) return failed(PgHandler::in_failed_transaction());
  }
  if (!planned) {
    s.mark_failed();
    return failed(PgHandler::err_in(planned.error(), text));
  }
  // Used where it was planned: each move of a plan visits its variant.
  St& statement = *planned;
  const bool plain_read = filled && is_plain_read(statement);
  if (plans != nullptr) plans->reads_only.store(plain_read, std::memory_order_relaxed);
  // A group begun without a transaction opens it for any statement but a
  // plain read, before the statement runs, as if it had been open all along.
  if (s.extended_group_deferred.load() && !s.extended_group.load() && !plain_read) {
    if (auto opened = s.open_extended_group(); !opened) return failed(std::move(opened.error()));
    first_in_group = s.extended_group_untouched.exchange(false);
  }

  if (auto* control = std::get_if<Tc>(&statement.value)) {
    Routed routed;
    if (is_savepoint_form(*control)) {
      routed.result = s.savepoint_control(std::move(*control));
      if (!routed.result) s.mark_failed();
    } else {
      // Transaction control keeps the transaction flags itself.
      routed.result = s.transaction_control(control->clone());
    }
    // A block's own definition changes move the generation when it ends;
    // a prepared transaction's reach the store only when it is finished.
    if (std::holds_alternative<Tc::CommitPrepared>(control->value) ||
        std::holds_alternative<Tc::RollbackPrepared>(control->value))
      catalog_cache::cache().increment_generation();
    return routed;
  }
  if (auto* block = std::get_if<St::DoBlock>(&statement.value)) {
    return Routed{Responses{}, std::move(*block)};
  }
  // A statement that may rewrite sequences reads and writes their exact
  // state, so that its undoing gives back the next value.
  if (std::holds_alternative<St::Truncate>(statement.value) ||
      std::holds_alternative<St::DropTable>(statement.value) ||
      std::holds_alternative<St::CreateTable>(statement.value) ||
      std::holds_alternative<St::CreateTableAs>(statement.value)) {
    if (auto settled = return_sequence_blocks(s); !settled) {
      s.mark_failed();
      return failed(std::move(settled.error()));
    }
  }
  if (auto captured = s.capture_for_savepoints(statement); !captured) {
    s.mark_failed();
    return failed(std::move(captured.error()));
  }
  if (auto* declare = std::get_if<St::DeclareCursor>(&statement.value)) {
    return Routed{declare_cursor(s, std::move(*declare)), {}};
  }
  return Routed{run_ordinary(s, std::move(statement), row_limit, first_in_group), {}};
}

// Autocommit NOTIFYs and the backend's state once a statement ended.
void finish_statement(PgHandler& s, bool succeeded) {
  if (!s.in_transaction.load() && !s.extended_group.load()) s.settle_notifies(succeeded);
  std::string_view state = kStateIdle;
  if (s.in_transaction.load())
    state = !succeeded || s.txn_failed.load() ? kStateIdleAborted : kStateIdleInTransaction;
  s.note_activity(state, std::nullopt);
}

}  // namespace

asio::awaitable<halvern::Result<Responses>> PgHandler::run(
    std::string text, std::vector<morvalen_core::BsonValue> params, uint64_t row_limit) {
  // Calls are made before their co_await (see the note in run_typed).
  auto call = run_typed(std::move(text), std::move(params), {}, row_limit);
  co_return co_await std::move(call);
}

asio::awaitable<halvern::Result<Responses>> PgHandler::run_typed(
    std::string text, std::vector<morvalen_core::BsonValue> params,
    std::vector<std::optional<std::string>> param_types, uint64_t row_limit,
    std::shared_ptr<StatementCache> plans) {
  // Cleared before the look at terminate: a terminate that comes after the
  // look raises the cancel flag again, so the statement still stops.
  backend_->cancel_requested.store(false);
  if (backend_->terminate_requested.load()) co_return std::unexpected(admin_shutdown());
  statement_met_conflict.store(false);
  start_statement_memory();
  // A cancel stopped the previous statement's rows while they were sent:
  // that statement's transaction has failed.
  if (backend_->cancel_hit_stream.exchange(false)) mark_failed();
  note_activity(kStateActive, text);

  Routed routed;
  const std::string_view trimmed = trim_statement(text);
  if (trimmed.empty()) {
    routed.result->emplace_back(results::EmptyQuery{});
  } else {
    // g++ 12 destroys a temporary made inside a co_await expression twice:
    // the section is made before it is awaited, and its work captures one
    // pointer, which the function object holds without allocating.
    struct Work {
      PgHandler* self;
      Routed* routed;
      std::string_view text;
      const std::vector<morvalen_core::BsonValue>* params;
      const morvalen_pgplan::ParamTypes* param_types;
      uint64_t row_limit;
      StatementCache* plans;
    } work{this, &routed, trimmed, &params, &param_types, row_limit, plans.get()};
    auto section = server::blocking_section([w = &work] {
      *w->routed = plan_and_route(*w->self, w->text, *w->params, *w->param_types, w->row_limit,
                                  w->plans);
      // Nothing a statement raised stays behind on a shared pool thread.
      w->self->collect_planner_warnings();
    });
    co_await std::move(section);
    if (routed.do_block) {
      auto call = run_do(std::move(*routed.do_block), std::string(trimmed));
      routed.result = co_await std::move(call);
      if (!routed.result) mark_failed();
    }
    if (!routed.result) {
      const size_t leading = static_cast<size_t>(trimmed.data() - text.data());
      routed.result = std::unexpected(shift_position(std::move(routed.result.error()), leading));
    }
  }
  finish_statement(*this, routed.result.has_value());
  co_return std::move(routed.result);
}

void PgHandler::collect_planner_warnings() {
  auto warnings = morvalen_pgplan::take_plan_warnings();
  if (warnings.empty()) return;
  std::lock_guard lock(notices_mu_);
  for (auto& w : warnings)
    notices_.emplace_back(std::string(kWarningSeverity), std::move(w.sqlstate),
                          std::move(w.message));
}

}  // namespace morvalen_pgserver
