// The SQL session: one PgHandler per accepted connection, holding
// everything that belongs to one client (selected database, settings,
// queued notices and parameter reports, transaction flags) and a link to
// its BackendEntry, the part other connections may see.
//
// Thread safety: the connection calls its session's hooks one at a time,
// but statements run on worker threads while it waits and other sessions
// reach the BackendEntry through the registry, so every mutable field has
// its own lock or is atomic. No operation holds two session locks at once;
// queues are taken whole under their lock and sent after it is released.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "halvern/api/handlers.h"
#include "halvern/api/response.h"
#include "halvern/api/simple_query.h"
#include "halvern/error.h"
#include "halvern/messages/backend.h"
#include "halvern/server/framed.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/escape_strings.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/tzsetting.h"
#include "morvalen_pgserver/backend_registry.h"
#include "morvalen_pgserver/catalog_cache.h"
#include "morvalen_pgserver/database_registry.h"
#include "morvalen_pgserver/encoding.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/type_resolution.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/user_txn.h"

namespace morvalen_storage {
class Storage;
}

namespace morvalen_pgserver {

// A session's settings map behind its mutex; shared with the outgoing-text
// transcoder, which reads client_encoding on every call.
struct SharedSettings {
  explicit SharedSettings(Settings initial) : map_(std::move(initial)) {}
  std::mutex mu;
  // The settings, read under `mu`.
  const Settings& map() const { return map_; }
  // The settings to change, under `mu`. Every change comes through here,
  // so an unchanged generation means unchanged settings: what is worked
  // out from them can be kept until it moves.
  Settings& edit() {
    ++generation_;
    return map_;
  }
  uint64_t generation() const { return generation_; }

  // What every statement reads off the settings, worked out once per
  // generation. Under `mu`.
  struct Derived {
    encoding::Kind client_encoding = encoding::Kind::Utf8;
    morvalen_pgplan::DateStyle datestyle;
    bool standard_conforming_strings = true;
    bool escape_string_warning = true;
    // The isolation gives each statement a snapshot of its own.
    bool statement_snapshots = true;
  };
  const Derived& derived();

 private:
  Settings map_;
  uint64_t generation_ = 0;
  Derived derived_;
  uint64_t derived_at_ = ~uint64_t{0};
};

// The session's settings and its SET LOCAL undo as a transaction block or
// a savepoint found them: what ROLLBACK and ROLLBACK TO put back.
struct SettingsSnapshot {
  Settings values;
  // The settings' generation `values` were copied at.
  uint64_t generation = 0;
  std::map<std::string, std::optional<std::string>> local_undo;
};

// A LISTEN or UNLISTEN of the open transaction; UnlistenAll is UNLISTEN *.
struct ListenOp {
  enum class Kind : uint8_t { Listen, Unlisten, UnlistenAll };
  Kind kind = Kind::Listen;
  std::string channel;  // empty for UnlistenAll
};

// Rows projected while DECLARE CURSOR captures a query.
using CapturedRows = std::vector<std::vector<std::optional<morvalen_core::BsonValue>>>;

// One open cursor. DECLARE CURSOR runs its query and keeps its first rows
// here; the rest are pulled from `pending` as FETCH and MOVE go forward,
// so a cursor over a vast result never holds it whole. A cursor without
// SCROLL lets go of the rows before its position.
struct CursorState {
  // Rows `dropped` + 1 onwards, in order.
  std::vector<halvern::messages::data::DataRow> rows;
  size_t dropped = 0;
  // The query's rows not pulled yet; null once every row has been.
  std::shared_ptr<halvern::api::results::RowStream> pending;
  std::vector<halvern::api::results::FieldInfo> fields;
  size_t position = 0;
  std::string query_text;
  std::optional<CapturedRows> captured;
  morvalen_pgplan::TimeZoneSetting time_zone = morvalen_pgplan::TimeZoneSetting::utc();
  bool holdable = false;
  bool binary = false;
  bool scroll = false;
  int64_t created_ms = 0;  // wall clock, milliseconds since the Unix epoch
};

// One named statement the client prepared with Parse, as
// pg_prepared_statements lists it; at most one per name.
struct PreparedRecord {
  std::string name;
  std::string statement;        // as stored: decoded, after the string-syntax step
  int64_t prepare_time_ms = 0;  // wall clock, milliseconds since the Unix epoch
  std::vector<std::string> parameter_types;
  std::optional<std::vector<std::string>> result_types;
};

// A COPY FROM STDIN in progress (copy_in.h).
struct CopyInState;
// What the extended protocol keeps of a statement text (portal_statement.h).
struct StatementCache;

class PgHandler final : public halvern::api::auth::StartupHandler,
                        public halvern::api::query::SimpleQueryFlow,
                        public halvern::api::query::ExtendedQueryHandler,
                        public halvern::api::copy::CopyHandler {
 public:
  using FramedSocket = halvern::server::FramedSocket;

  // A new, unregistered session (pid 0) with the default settings, the
  // next session number and a fresh BackendEntry. `storage` and
  // `databases` are shared with the server and must not be null.
  static std::shared_ptr<PgHandler> create(std::shared_ptr<morvalen_storage::Storage> storage,
                                           std::shared_ptr<DatabaseRegistry> databases);
  PgHandler(const PgHandler&) = delete;
  PgHandler& operator=(const PgHandler&) = delete;
  // A registered session leaves the backend registry.
  ~PgHandler();

  // ---- Identity ----------------------------------------------------------
  uint64_t session_id() const { return session_id_; }
  int32_t pid() const { return pid_.load(std::memory_order_relaxed); }
  const std::shared_ptr<BackendEntry>& backend() const { return backend_; }
  // Start-up's last step: the pid and the secret key exactly as sent, and
  // the entry in the registry (replacing any under the same pid).
  void register_backend(int32_t pid, std::string secret_key);
  // Set once by start-up; later calls are ignored.
  void set_current_database(std::string name);
  std::string current_database() const;
  // `oid`: the stored role that logged in, when start-up found one.
  void set_session_user(std::string user, std::optional<int64_t> oid = std::nullopt);
  std::string session_user_name() const;
  std::optional<int64_t> session_user_oid() const;
  // The privilege check's notes of the last tables it let through as the
  // session user's own: their names and definitions. `owned_table_noted`
  // gives the definition noted under `name`, while the session user is the
  // one it was noted for.
  void note_owned_table(std::string_view name,
                        std::shared_ptr<const morvalen_pgcatalog::TableDef> def);
  std::shared_ptr<const morvalen_pgcatalog::TableDef> owned_table_noted(
      std::string_view name) const;
  morvalen_storage::Storage& storage() const { return *storage_; }
  const std::shared_ptr<DatabaseRegistry>& databases() const { return databases_; }

  // ---- Errors and notices ------------------------------------------------
  // ERROR with the SQLSTATE of the planner error's kind; message, detail and
  // hint split from its text at "\nDetail: " and "\nHint: ".
  static halvern::HalvernError err(const morvalen_pgplan::Error& e);
  // As err, with the position of the missing relation for UndefinedTable.
  static halvern::HalvernError err_in(const morvalen_pgplan::Error& e, std::string_view sql);
  // ERROR XX000 "<context>: <cause>".
  static halvern::HalvernError storage_err(std::string_view context,
                                           morvalen_storage::StorageError cause);
  static halvern::HalvernError storage_err(std::string_view context,
                                           morvalen_core::BsonError cause);
  static halvern::HalvernError storage_err(std::string_view context, std::string cause);
  // Queues a NOTICE; `extra` becomes its detail.
  void notice(std::string_view code, std::string message,
              std::optional<std::string> extra = std::nullopt);

  // The queued notices as NoticeResponse messages, in queuing order; the
  // queue is left empty. Notices queued later go out with the next take.
  std::vector<halvern::messages::HalvernBackendMessage> take_notices();
  // The recorded ParameterStatus reports, in recording order.
  std::vector<halvern::messages::HalvernBackendMessage> take_pending_params();
  // This backend's pending notifications as NotificationResponse messages.
  std::vector<halvern::messages::HalvernBackendMessage> take_notifications();

  // Queue what was taken on the connection's output, in order, with no
  // final flush; when queuing fails the rest is dropped and the I/O error
  // returned. Before a ReadyForQuery the flows send notices, then
  // parameter reports, then (before_ready_for_query) notifications.
  asio::awaitable<halvern::Result<void>> flush_notices(FramedSocket& socket);
  asio::awaitable<halvern::Result<void>> report_pending_params(FramedSocket& socket);
  asio::awaitable<halvern::Result<void>> flush_notifications(FramedSocket& socket);
  asio::awaitable<halvern::Result<void>> before_ready_for_query(FramedSocket& socket) override;

  // ---- The per-statement driver (driver.cpp) ----------------------------
  using Responses = std::vector<halvern::api::results::Response>;
  // One statement of the simple flow: run_typed with no parameter types.
  asio::awaitable<halvern::Result<Responses>> run(std::string text,
                                                  std::vector<morvalen_core::BsonValue> params,
                                                  uint64_t row_limit);
  // Every statement's road: plans `text` with the parameters, applies the
  // failed-transaction rule, routes transaction control, DO blocks and
  // DECLARE CURSOR, runs everything else through the executor within the
  // open transaction, and publishes the backend's activity. Installation,
  // planning and execution run on one blocking-pool thread, so the
  // planner's per-thread state and the store's thread-bound transaction
  // are the ones the statement set up. `plans`, when given, is the
  // extended-protocol statement's cache, whose slot plans may stand in for
  // planning the text again.
  asio::awaitable<halvern::Result<Responses>> run_typed(
      std::string text, std::vector<morvalen_core::BsonValue> params,
      std::vector<std::optional<std::string>> param_types, uint64_t row_limit,
      std::shared_ptr<StatementCache> plans = nullptr);
  // The calling thread's planner warnings, queued as WARNING notices.
  void collect_planner_warnings();

  // ---- Simple query flow (simple_query.cpp) ------------------------------
  // Strict: bytes invalid in the client encoding fail the query (22021)
  // and mark the open transaction failed, as a failing statement does.
  halvern::Result<std::string> decode_query_text(std::string_view raw) override;
  // Splits the text and runs each statement; two or more share one
  // implicit transaction unless a block is open. Sends the queued notices
  // and parameter reports before returning the responses.
  asio::awaitable<halvern::Result<Responses>> do_query(FramedSocket& socket,
                                                       std::string text) override;

  // ---- Statement execution (executor.cpp) -------------------------------
  // Carries out one planned statement (never transaction control, DECLARE
  // CURSOR or a DO block, which the driver routes itself): exactly one
  // response, or the error. `row_limit` 0 is no limit.
  halvern::Result<std::vector<halvern::api::results::Response>> execute_inner(
      morvalen_pgplan::Statement statement, uint64_t row_limit);
  // execute_inner, after marking a temporary table made inside a block;
  // afterwards, whatever the outcome, moves the catalog generation for the
  // kinds that may change the catalog.
  halvern::Result<std::vector<halvern::api::results::Response>> execute(
      morvalen_pgplan::Statement statement, uint64_t row_limit);

  // ---- Transactions (transactions.cpp, notifications, savepoints, DO) ---
  // None of these may be called while the caller holds user_txn_mu: each
  // takes it itself. Savepoints, prepared transactions and DO blocks
  // answer ERROR 0A000 until their modules land.
  // BEGIN, START TRANSACTION, COMMIT, ROLLBACK and the prepared forms.
  halvern::Result<Responses> transaction_control(morvalen_pgplan::TransactionControl control);
  // SAVEPOINT, RELEASE SAVEPOINT and ROLLBACK TO SAVEPOINT.
  halvern::Result<Responses> savepoint_control(morvalen_pgplan::TransactionControl control);
  // ERROR 25P02 "current transaction is aborted, commands ignored until end
  // of transaction block".
  static halvern::HalvernError in_failed_transaction();
  // ERROR 25001 "<statement> cannot run inside a transaction block" while a
  // block is open.
  halvern::Result<void> refuse_in_transaction_block(std::string_view statement);
  // The implicit transaction of a query string of several statements, and
  // the extended protocol's group up to Sync.
  halvern::Result<void> begin_implicit();
  halvern::Result<void> commit_implicit();
  halvern::Result<void> rollback_implicit();
  halvern::Result<void> open_extended_group();
  halvern::Result<void> close_extended_group(bool had_error);
  // Starts the group without a store transaction, for a statement that
  // reads only: the group's clock starts now, and its transaction is
  // opened (open_extended_group) only when a statement needs one.
  void defer_extended_group();
  // Ends the transaction's notifications and LISTEN/UNLISTEN changes:
  // applied and delivered when `succeeded` (the statement or transaction
  // committed), dropped otherwise.
  void settle_notifies(bool succeeded);
  // NOTIFY and pg_notify: queues the pair in the open transaction (once);
  // ERROR 22023 for an empty channel or a payload of 8000 bytes or more.
  halvern::Result<void> queue_notify(std::string_view channel, std::string_view payload);
  // LISTEN, UNLISTEN and UNLISTEN * (no channel), applied when the
  // transaction commits.
  void queue_listen(std::string channel);
  void queue_unlisten(std::optional<std::string> channel);
  // The notifications delivered to this backend, taken; none while a block
  // is open, as clients hear of other transactions only between their own.
  std::vector<Notification> drain_notifications();
  // COMMIT PREPARED and ROLLBACK PREPARED (`commit` tells which).
  halvern::Result<Responses> finish_prepared(std::string gid, bool commit);
  // Writes the three transaction settings of BEGIN's modes, a missing mode
  // taking its default_ setting.
  static void apply_transaction_modes_on_begin(SharedSettings& settings,
                                               const morvalen_pgplan::TransactionModes& modes);
  // Closes the cursors a transaction end closes: those not declared WITH
  // HOLD on commit, every one on rollback.
  void close_cursors_on_txn_end(bool commit);
  // The start of the open transaction (microseconds since 1970, UTC), which
  // now() and the other transaction-stable clocks read; none outside one.
  std::optional<int64_t> transaction_clock() const;
  // Whether a statement run outside any block or group gets a store
  // transaction of its own (begin_implicit before it, commit_implicit or
  // rollback_implicit after), so that a failure leaves none of its work.
  static bool needs_statement_transaction(const morvalen_pgplan::Statement& statement);
  // Queues a WARNING notice with the routine that raised it, if any.
  void warning(std::string_view code, std::string message,
               std::optional<std::string> routine = std::nullopt);
  // Before a statement inside a block with savepoints: records what a
  // later ROLLBACK TO needs to undo the statement's catalog changes.
  halvern::Result<void> capture_for_savepoints(const morvalen_pgplan::Statement& statement);
  // A DO block (`statement` is the DO statement's own text); its statements
  // come back through run_typed.
  asio::awaitable<halvern::Result<Responses>> run_do(morvalen_pgplan::Statement::DoBlock block,
                                                     std::string statement);
  // Queues a notice of any severity, sent before the next ReadyForQuery.
  void queue_notice(halvern::error::ErrorInfo info);
  // DO blocks running on this session, nested through EXECUTE.
  std::atomic<int> do_depth{0};

  // ---- Protocol hooks ----------------------------------------------------
  // Start-up, the query flows and COPY are built on this session by their
  // own modules; until each lands its hook refuses the message with
  // 0A000, and the loop answers as for any failed message.
  asio::awaitable<halvern::Result<void>> on_startup(
      FramedSocket& socket, const halvern::messages::HalvernFrontendMessage& message) override;
  asio::awaitable<halvern::Result<void>> on_parse(
      FramedSocket& socket, const halvern::messages::extendedquery::Parse& message) override;
  asio::awaitable<halvern::Result<void>> on_bind(
      FramedSocket& socket, const halvern::messages::extendedquery::Bind& message) override;
  asio::awaitable<halvern::Result<void>> on_execute(
      FramedSocket& socket, const halvern::messages::extendedquery::Execute& message) override;
  asio::awaitable<halvern::Result<void>> on_describe(
      FramedSocket& socket, const halvern::messages::extendedquery::Describe& message) override;
  asio::awaitable<halvern::Result<void>> on_close(
      FramedSocket& socket, const halvern::messages::extendedquery::Close& message) override;
  asio::awaitable<halvern::Result<void>> on_flush(
      FramedSocket& socket, const halvern::messages::extendedquery::Flush& message) override;
  asio::awaitable<halvern::Result<void>> on_sync(
      FramedSocket& socket, const halvern::messages::extendedquery::Sync& message) override;
  asio::awaitable<halvern::Result<void>> on_copy_data(
      FramedSocket& socket, const halvern::messages::copy::CopyData& message) override;
  asio::awaitable<halvern::Result<void>> on_copy_done(
      FramedSocket& socket, const halvern::messages::copy::CopyDone& message) override;
  asio::awaitable<halvern::HalvernError> on_copy_fail(
      FramedSocket& socket, const halvern::messages::copy::CopyFail& message) override;

  // ---- Cancel, terminate and idle time-outs -------------------------------
  // ERROR 57014 "canceling statement due to user request".
  static halvern::HalvernError query_canceled();
  // FATAL 57P01 "terminating connection due to administrator command".
  static halvern::HalvernError admin_shutdown();
  // The idle time-out that applies now: idle_in_transaction_session_timeout
  // inside a transaction, idle_session_timeout outside; nothing when the
  // setting is 0, negative or does not parse.
  std::optional<halvern::api::IdleTimeout> idle_timeout() const;
  // Records the backend's state (and, when given, its query) with the time.
  void note_activity(std::string_view state, std::optional<std::string_view> query);

  // ---- Statement memory (rows/statement_memory.cpp) ---------------------
  // What the running statement's holders of state that cannot stream hold
  // together, against morvalen.statement_memory_limit. Each statement
  // starts from zero in a new epoch; a holder gives back only within the
  // epoch it counted in, so one outliving its statement cannot wrap the
  // next statement's total.
  std::atomic<uint64_t> statement_memory_held{0};
  std::atomic<uint64_t> statement_memory_epoch{0};
  void start_statement_memory() {
    statement_memory_epoch.fetch_add(1, std::memory_order_relaxed);
    statement_memory_held.store(0, std::memory_order_relaxed);
  }

  // ---- Settings ----------------------------------------------------------
  const std::shared_ptr<SharedSettings>& settings() const { return settings_; }
  std::optional<std::string> setting(std::string_view name) const;
  void store_setting(std::string name, std::string value);
  morvalen_pgplan::TimeZoneSetting session_timezone() const;
  // The settings that change what a name or a column description comes
  // to, as one text (a part of the key a statement's cached plans keep).
  // The session user and the settings that name things, joined: what a
  // statement's kept typing and descriptions were made under. Shared, and
  // made again only after one of them changed.
  std::shared_ptr<const std::string> planning_names() const;
  static morvalen_pgplan::TimeZoneSetting zone_of_text(const std::optional<std::string>& text);
  static morvalen_pgplan::DateStyle session_datestyle(SharedSettings& settings);
  // The statement text to plan: unchanged while standard_conforming_strings
  // is on, else with escape-string literals rewritten (and their warnings
  // queued as notices).
  halvern::Result<std::string> apply_string_syntax(std::string_view sql);
  // Queues each rewrite warning as WARNING 22P06 with its hint and position.
  // Each as a 22P06 WARNING notice; an empty hint is none.
  void queue_escape_warnings(std::vector<morvalen_pgplan::escape_strings::EscapeWarning> warnings);
  // Records ParameterStatus for TimeZone, client_encoding,
  // standard_conforming_strings and DateStyle (canonical text); others
  // are not reported.
  void note_reportable_guc(std::string_view name, std::string_view value);
  // Transaction settings back to their default_ values at transaction end.
  void reset_transaction_gucs();

  // ---- Client encoding ---------------------------------------------------
  halvern::Result<void> apply_client_encoding(std::string_view value);
  // The encoding the connection started with (its start-up packet's, else
  // the default): what RESET ALL returns to. Set during start-up, before
  // any statement runs.
  std::string startup_client_encoding = "UTF8";
  encoding::Kind client_encoding() const;
  // The function that converts outgoing error and notice texts: the bytes
  // in the session's client encoding for LATIN1 and LATIN9, nothing (send
  // UTF-8) otherwise or when a character has no equivalent. It reads the
  // setting on every call, so a change applies to the next message.
  std::function<std::optional<std::string>(std::string_view)> outgoing_transcoder() const;

  // ---- Transaction state -------------------------------------------------
  std::mutex user_txn_mu;  // held by the statement driver for a whole statement
  std::optional<morvalen_storage::UserTransactionHandle> user_txn;

  std::atomic<bool> in_transaction{false};
  std::atomic<bool> binary_results{false};
  std::atomic<bool> txn_failed{false};
  std::atomic<bool> reset_txn_status{false};
  std::atomic<bool> extended_group{false};
  std::atomic<bool> extended_group_failed{false};
  // The open group's transaction holds no statement's work yet, so the
  // first statement may roll it back and run again after a write conflict.
  std::atomic<bool> extended_group_untouched{false};
  // The group up to Sync has begun (its clock set) while its statements,
  // all reads so far, ran without a store transaction; cleared when the
  // group's transaction opens and at Sync.
  std::atomic<bool> extended_group_deferred{false};
  // The last statement failed on a write conflict.
  std::atomic<bool> statement_met_conflict{false};
  std::atomic<bool> touched_temp{false};
  std::atomic<bool> created_hold_cursor{false};
  // Set while the running statement's results go to the client before
  // the session runs anything else (a query of one statement, an Execute
  // without a row limit): its rows may then be read inside its open
  // transaction as they go out, after the statement itself has returned.
  std::atomic<bool> results_sent_at_once{false};
  // When the open transaction began; read through transaction_clock().
  std::atomic<int64_t> txn_started_micros{0};

  // Marks the running statement failed: the open transaction and the open
  // extended-protocol group.
  void mark_failed();

  // ---- Queues of the open transaction ----------------------------------
  template <typename T>
  struct Guarded {
    mutable std::mutex mu;
    T value{};
  };
  Guarded<std::vector<std::pair<std::string, std::string>>> deferred_fks;
  Guarded<std::vector<std::pair<std::string, std::string>>> pending_notifies;
  Guarded<std::vector<ListenOp>> pending_listen_ops;
  Guarded<std::set<std::string>> ensured_collections;
  // Every catalog collection a transaction needs has been ensured.
  std::atomic<bool> catalog_collections_ensured{false};
  // The sequences whose documents the open transaction wrote itself (a
  // restart, a table made or dropped, a savepoint restored): advancing
  // one of them from outside the transaction would wait on that write
  // for good. Emptied at every end of a transaction.
  Guarded<std::set<std::string, std::less<>>> txn_sequences;
  // Records that the open user transaction wrote the sequence's document
  // (nothing when no transaction is open on this thread), and drops the
  // block of values this process holds for the sequence: whoever writes a
  // sequence's document other than by advancing it calls this after the
  // write.
  void note_sequence_written(std::string name);
  // The catalog cache's number for this session's store.
  uint64_t store_identity() const;
  bool sequence_written_in_transaction(std::string_view name);
  std::shared_ptr<Guarded<std::optional<CapturedRows>>> cursor_capture;
  Guarded<std::map<std::string, CursorState>> cursors;
  // The named prepared statements, in the order they were prepared.
  Guarded<std::vector<PreparedRecord>> prepared;
  // The COPY FROM STDIN in progress, if any; at most one per connection.
  Guarded<std::shared_ptr<CopyInState>> copy_in;
  // Statement caches by declared OIDs and text (statement_cache_for).
  Guarded<std::map<std::string, std::shared_ptr<StatementCache>>> statement_caches;

  // ---- Extended query protocol (extended_query.cpp) ---------------------

  // ---- Savepoints (savepoints.cpp) ---------------------------------------
  // One collection as savepoints captured it: its documents (raw BSON) in
  // store order, or absent when it did not exist then. One read serves
  // every savepoint that lacked the collection; nothing changes it after.
  using SavepointCapture = std::shared_ptr<const std::optional<std::vector<std::string>>>;
  struct Savepoint {
    std::string name;
    std::map<std::string, SavepointCapture, std::less<>> captured;
    // The uncommitted catalog view as SAVEPOINT found it.
    std::map<std::string, std::optional<morvalen_pgcatalog::TableDef>, std::less<>>
        uncommitted_tables;
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> uncommitted_types;
    SettingsSnapshot settings;
  };
  // The open block's savepoints, oldest first; empty outside blocks.
  Guarded<std::vector<Savepoint>> savepoints;
  // The most bytes of table copies the savepoints may hold together: a
  // statement whose capture would pass it fails with 54000 instead.
  static constexpr uint64_t kSavepointCaptureLimit = uint64_t{128} << 20;
  std::atomic<uint64_t> savepoint_capture_limit{kSavepointCaptureLimit};
  // At every end of a transaction: the savepoints are gone.
  void savepoints_transaction_ended();

  // ---- Emulated catalog relations (virtual_rows.cpp) ---------------------
  // The rows of an emulated relation that pass the filter (a planned
  // filter document; empty for a plain read), in the relation's order;
  // absent when the name is not an emulated relation.
  halvern::Result<std::optional<std::vector<morvalen_core::BsonDocument>>> virtual_rows(
      std::string_view relation, const morvalen_core::BsonDocument& filter);
  // Every row of a relation: an emulated one's, else the stored
  // collection's documents in store order.
  halvern::Result<std::vector<morvalen_core::BsonDocument>> table_docs(std::string_view relation);

  // ---- Catalog (catalog_cache.cpp, type_writers.cpp, session_types.cpp) ---
  // Every call works in the session's current database. Reads see the
  // committed catalog (through the shared cache) with this session's open
  // transaction's changes laid over it.

  // A relation's definition: an emulated relation, else the session's own
  // temporary table of that name, else the permanent one; each read from
  // the session's uncommitted view, else the cache, else the stored
  // catalog, whose columns then carry their sources. The definition
  // bears the SQL name, whatever the table is stored as. Never an error: a
  // failed read is absent for this call only.
  std::optional<morvalen_pgcatalog::TableDef> lookup(std::string_view relation);
  // As lookup, for a caller that only reads the definition: shared with
  // the cache instead of copied (null when absent).
  std::shared_ptr<const morvalen_pgcatalog::TableDef> lookup_shared(std::string_view relation);
  // The definitions lookup_shared found for the running statement, each
  // bearing the name it was asked for; a few, for the statement's tables.
  using KeptTableDefs = std::array<std::shared_ptr<const morvalen_pgcatalog::TableDef>, 4>;
  // While one lives, lookup_shared on the thread that made it keeps the
  // definitions it finds and answers the same name from them: the
  // statement it spans reads each table once, and its privilege check and
  // its execution see one definition. Only for statements that change no
  // definition. The kept definitions of an enclosing statement are put
  // aside and come back after, dropped when `changes_catalog`, since the
  // inner statement may have changed them.
  class KeptTables {
   public:
    KeptTables(PgHandler& session, bool keeps, bool changes_catalog);
    ~KeptTables();
    KeptTables(const KeptTables&) = delete;
    KeptTables& operator=(const KeptTables&) = delete;

   private:
    PgHandler& session_;
    bool changes_catalog_;
    std::thread::id saved_thread_;
    KeptTableDefs saved_;
  };
  // The definition stored under exactly that name (a permanent table's
  // name, or a temporary table's stored name), as recorded, with nothing
  // passed over; the same sources and failures as lookup.
  std::optional<morvalen_pgcatalog::TableDef> lookup_stored(std::string_view stored);
  std::shared_ptr<const morvalen_pgcatalog::TableDef> lookup_stored_shared(
      std::string_view stored);
  // The collection that holds the rows of the table the session knows by
  // that name: its own temporary table's, else the name itself.
  std::string collection_of(std::string_view table);
  // The name the session's temporary table of that SQL name is stored as.
  std::string temporary_store_name(std::string_view table) const;
  // Whether the session has made temporary tables (dropped or not), and
  // whether one of them was named `table`.
  bool holds_temporary_names() const { return holds_temp_names_.load(); }
  bool made_temporary(std::string_view table) const;
  // Every stored definition in store order with the uncommitted view laid
  // over it; never cached. The session's own temporary tables bear their
  // SQL names and stand in for permanent tables of the same names, which
  // are listed as well only `with_hidden`; no other session's are listed.
  halvern::Result<std::vector<morvalen_pgcatalog::TableDef>> all_table_defs(
      bool with_hidden = false);
  // A temporary table belongs to the session that made it: lookups and
  // listings of every other session pass it over. At the end of the
  // connection this rolls back a transaction the client left open and
  // drops the session's temporary tables.
  void drop_temporary_tables();
  // Records the session as the holder of its new temporary table `name`
  // (the SQL name).
  void claim_temporary_table(std::string_view name);
  // Records what the open transaction made of a relation (none: dropped);
  // ignored when no transaction or extended-query group is open.
  void note_uncommitted(std::string relation, std::optional<morvalen_pgcatalog::TableDef> def);
  // Creates the collection when missing; each name is checked once per
  // session.
  halvern::Result<void> ensure_collection(std::string_view collection);
  // Creates the reserved catalog collections outside any transaction, then
  // begins a store user transaction.
  halvern::Result<morvalen_storage::UserTransactionHandle> open_transaction_handle();
  // Queues the NOTICE of a DROP ... CASCADE; `objects` is not empty.
  void cascade_notice(const std::vector<std::string>& objects);
  // A type collection's documents in ascending key order, shared, with the
  // session's uncommitted type changes applied.
  // The row types of temporary tables are the session's own: its own
  // under their SQL names, nobody else's.
  halvern::Result<TypeDocList> type_catalog_docs(std::string_view collection);
  // The same as stored, every row type under the name it is stored as;
  // `keys`, when given, receives the documents' keys in the same order.
  halvern::Result<TypeDocList> stored_type_docs(std::string_view collection,
                                                std::vector<std::string>* keys = nullptr);
  // Inserts a type document under `key` and notes it as uncommitted.
  halvern::Result<void> insert_type_doc(std::string_view collection, std::string key,
                                        const morvalen_core::BsonDocument& doc);
  // Deletes every document of the collection whose `_id` is `key` and
  // notes the drop; deleting nothing succeeds.
  halvern::Result<void> delete_type_doc(std::string_view collection, std::string key);
  // Records the open transaction's new document (raw BSON) for a type, or
  // none for a drop; ignored when no transaction or group is open.
  void note_uncommitted_type(std::string_view collection, std::string key,
                             std::optional<std::string> doc);
  // After a statement that can change stored definitions, whatever its
  // outcome: moves the generation, and once more when the open transaction
  // ends (catalog_transaction_ended), so no session keeps what it read
  // before the commit.
  void definitions_changed();
  // At commit or rollback: empties the uncommitted view.
  void catalog_transaction_ended();
  // The type collections as this session sees them, for the resolvers.
  TypeDocSource type_doc_source();
  TypeResolver type_resolver() { return TypeResolver(type_doc_source()); }
  // Hands the planner the session user and, unless this thread installed
  // them for the same store, database, generation and uncommitted type
  // changes, the database's user types and relations. Returns whether the
  // lists were rebuilt.
  bool install_user_types();
  SessionCatalog catalog;

  // ---- Session settings (exec_settings.cpp) -------------------------------
  // The names SET LOCAL changed in the open transaction, each with the
  // value its end puts back (absent: the name is removed then).
  Guarded<std::map<std::string, std::optional<std::string>>> local_setting_undo;
  // ERROR 25006 for a statement that writes while the transaction is read
  // only (its own temporary tables' rows excepted).
  halvern::Result<void> refuse_if_read_only(const morvalen_pgplan::Statement& statement);
  // At every end of a transaction: undoes its SET LOCALs, reporting the
  // reportable values that change back.
  void settings_transaction_ended();
  // The settings as the open block began; none outside blocks.
  Guarded<std::optional<SettingsSnapshot>> block_settings;
  // The last block's snapshot once it ended, for the next block to take
  // again while the settings still equal it.
  Guarded<std::optional<SettingsSnapshot>> spare_block_settings;
  SettingsSnapshot settings_snapshot() const;
  // Puts the settings and the SET LOCAL undo of `snapshot` back, reporting
  // each reportable setting that changes.
  void restore_settings(const SettingsSnapshot& snapshot);
  // A change of `name` that lasts to the end of the open transaction (SET
  // LOCAL, set_config with is_local); `before` is the value it replaced.
  void remember_local_setting(const std::string& name, std::optional<std::string> before);

 private:
  PgHandler(std::shared_ptr<morvalen_storage::Storage> storage,
            std::shared_ptr<DatabaseRegistry> databases);

  std::shared_ptr<morvalen_storage::Storage> storage_;
  std::shared_ptr<DatabaseRegistry> databases_;
  std::shared_ptr<SharedSettings> settings_;
  // Work out from the settings once per generation of them, under
  // settings_->mu: the two idle timeouts, read before every message, and
  // the generation at which the transaction settings last matched their
  // defaults.
  struct IdleTimeoutsSeen {
    uint64_t generation = ~uint64_t{0};
    std::optional<int64_t> in_transaction_ms;
    std::optional<int64_t> outside_ms;
  };
  mutable IdleTimeoutsSeen idle_timeouts_seen_;
  // The zone TimeZone names, at the settings' generation it was read at.
  struct ZoneSeen {
    uint64_t generation = ~uint64_t{0};
    morvalen_pgplan::TimeZoneSetting zone = morvalen_pgplan::TimeZoneSetting::utc();
  };
  mutable ZoneSeen zone_seen_;
  // planning_names's text, at the settings' generation and the session
  // user's change it was made at; under the settings' mutex.
  struct PlanningKeySeen {
    uint64_t generation = ~uint64_t{0};
    uint64_t identity = ~uint64_t{0};
    std::shared_ptr<const std::string> text;
  };
  mutable PlanningKeySeen planning_key_seen_;
  uint64_t transaction_gucs_reset_at_ = ~uint64_t{0};
  std::shared_ptr<BackendEntry> backend_;
  uint64_t session_id_;
  std::atomic<int32_t> pid_{0};
  // The SQL names the session made temporary tables under; a name stays
  // after its table is dropped or rolled back (lookups then find nothing
  // under its stored name) until the session ends.
  Guarded<std::set<std::string, std::less<>>> temp_names_;
  std::atomic<bool> holds_temp_names_{false};
  // lookup_shared's search, past the kept definitions.
  std::shared_ptr<const morvalen_pgcatalog::TableDef> find_shared(std::string_view relation);
  // The running statement's kept definitions (KeptTables) and the thread
  // that keeps them (none when no statement does). Read and written only
  // by that thread.
  std::thread::id kept_tables_thread_;
  KeptTableDefs kept_tables_;

  mutable std::mutex identity_mu_;
  // Moves with every change of the session user.
  std::atomic<uint64_t> identity_changes_{0};
  std::string current_database_;
  bool database_set_ = false;
  std::string session_user_;
  std::optional<int64_t> session_user_oid_;
  // note_owned_table's notes, each with the identity count it was made
  // at: enough for the tables of a transaction's statements, the oldest
  // replaced first.
  struct OwnedTableNote {
    std::string name;
    std::shared_ptr<const morvalen_pgcatalog::TableDef> def;
    uint64_t identity = 0;
  };
  std::array<OwnedTableNote, 8> owned_table_notes_;
  size_t next_owned_table_note_ = 0;

  std::mutex notices_mu_;
  std::vector<halvern::error::ErrorInfo> notices_;
  std::mutex params_mu_;
  std::vector<std::pair<std::string, std::string>> pending_params_;
};

class SessionIdleWatch;

// What the per-connection loop takes its handlers from: the connection's
// session for start-up, both query protocols and COPY, and a CancelBackend.
class HandlerFactory final : public halvern::api::HalvernServerHandlers {
 public:
  explicit HandlerFactory(std::shared_ptr<PgHandler> handler);
  ~HandlerFactory() override;

  std::shared_ptr<halvern::api::auth::StartupHandler> startup_handler() override { return handler; }
  std::shared_ptr<halvern::api::query::SimpleQueryHandler> simple_query_handler() override {
    return handler;
  }
  std::shared_ptr<halvern::api::query::ExtendedQueryHandler> extended_query_handler() override {
    return handler;
  }
  std::shared_ptr<halvern::api::copy::CopyHandler> copy_handler() override { return handler; }
  std::shared_ptr<halvern::api::cancel::CancelHandler> cancel_handler() override;
  // Termination requests and queued notifications wake the idle loop.
  halvern::api::IdleWatch* idle_event() override;
  std::optional<halvern::api::IdleTimeout> idle_timeout() override {
    return handler->idle_timeout();
  }

  std::shared_ptr<PgHandler> handler;

 private:
  // Made at the first wait and kept for every later one on the connection.
  std::unique_ptr<SessionIdleWatch> idle_watch_;
};

// Answers CancelRequests, which arrive on connections of their own: a
// request whose key matches (compared in constant time) sets the backend's
// cancel_requested flag, which running statements check. Never answered.
class CancelBackend final : public halvern::api::cancel::CancelHandler {
 public:
  asio::awaitable<void> on_cancel_request(
      const halvern::messages::cancel::CancelRequest& message) override;
};

// The text of a stored value whose rendering follows the time zone
// (timestamptz, tstzrange, tstzmultirange columns). Never fails.
std::string session_zone_text(const morvalen_core::BsonValue& value, std::string_view type_name,
                              const morvalen_pgplan::TimeZoneSetting& zone,
                              morvalen_pgplan::DateStyle style);

// "ISO, MDY", "SQL, DMY", ...: the canonical text of a DateStyle.
std::string datestyle_text(morvalen_pgplan::DateStyle style);

}  // namespace morvalen_pgserver
