// The executor frame: reads the format context once, dispatches on the
// statement's kind and, around it, marks temporary tables made inside a
// block and moves the catalog generation after catalog-changing kinds.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "executor_internal.h"
#include "morvalen_pgserver/catalog_cache.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver {
namespace exec {

halvern::HalvernError not_supported_yet(std::string_view what) {
  return user_error("0A000", std::string(what) + " is not supported yet");
}

namespace {

// Kinds after which cached catalog reads may be stale, as a mask over kind
// numbers below 45; CREATE TABLE AS (45) changes it too.
constexpr uint64_t kCatalogChangingKinds = 0x4043efffc9ULL;

bool changes_catalog(size_t kind) {
  return kind >= 45 || ((kCatalogChangingKinds >> kind) & 1) != 0;
}

bool creates_temporary_table(const St& statement) {
  if (const auto* c = std::get_if<St::CreateTable>(&statement.value)) return c->table.temp;
  if (const auto* c = std::get_if<St::CreateTableAs>(&statement.value)) return c->temporary;
  return false;
}

// The command name PostgreSQL gives each kind that writes to the store or
// the catalog, by kind number; empty for the kinds a read-only
// transaction may run.
constexpr std::array<std::string_view, St::kKindCount> kWritingCommands = {
    "CREATE TABLE",      // CreateTable
    "INSERT",            // Insert
    "",                  // Select
    "",                  // SetOpSelect
    "",                  // ConstSelect
    "",                  // ConstRows
    "",                  // TransactionControl
    "DROP TABLE",        // DropTable
    "CREATE TYPE",       // CreateEnum
    "DROP TYPE",         // DropType
    "CREATE TYPE",       // CreateShellType
    "CREATE TYPE",       // CreateBaseType
    "CREATE FUNCTION",   // CreateFunction
    "DROP FUNCTION",     // DropFunction
    "CREATE SCHEMA",     // CreateSchema
    "CREATE TYPE",       // CreateComposite
    "CREATE TYPE",       // CreateRange
    "DROP SCHEMA",       // DropSchema
    "CREATE DATABASE",   // CreateDatabase
    "DROP DATABASE",     // DropDatabase
    "",                  // Show
    "CREATE ROLE",       // CreateRole
    "ALTER ROLE",        // AlterRole
    "DROP ROLE",         // DropRole
    "CREATE EXTENSION",  // CreateExtension
    "DROP EXTENSION",    // DropExtension
    "",                  // Set
    "",                  // Reset
    "",                  // SetTransaction
    "",                  // SetSessionCharacteristics
    "",                  // DeclareCursor
    "",                  // Fetch
    "",                  // CloseCursor
    "",                  // DeallocateAll
    "",                  // Deallocate
    "",                  // Notify
    "",                  // Listen
    "",                  // Unlisten
    "",                  // DoBlock
    "COPY FROM",         // CopyFrom
    "",                  // CopyTo
    "",                  // Aggregate
    "UPDATE",            // Update
    "DELETE",            // Delete
    "TRUNCATE TABLE",    // Truncate
    "CREATE TABLE AS",   // CreateTableAs
};
static_assert(std::is_same_v<std::variant_alternative_t<7, St::Value>, St::DropTable>);
static_assert(std::is_same_v<std::variant_alternative_t<39, St::Value>, St::CopyFrom>);
static_assert(std::is_same_v<std::variant_alternative_t<45, St::Value>, St::CreateTableAs>);

// The table a row write goes to, for the writes a read-only transaction
// still allows on its own temporary tables.
std::optional<std::string> row_write_table(const St& statement) {
  if (const auto* i = std::get_if<St::Insert>(&statement.value)) return i->table;
  if (const auto* u = std::get_if<St::Update>(&statement.value)) return u->table;
  if (const auto* d = std::get_if<St::Delete>(&statement.value)) return d->table;
  return std::nullopt;
}

// The kinds whose execution changes no definition, so that the tables
// their privilege check finds serve their execution: reads and row writes.
bool keeps_tables(const St& statement) {
  return std::holds_alternative<St::Select>(statement.value) ||
         std::holds_alternative<St::Aggregate>(statement.value) ||
         std::holds_alternative<St::Insert>(statement.value) ||
         std::holds_alternative<St::Update>(statement.value) ||
         std::holds_alternative<St::Delete>(statement.value);
}

}  // namespace
}  // namespace exec

PgHandler::KeptTables::KeptTables(PgHandler& session, bool keeps, bool changes_catalog)
    : session_(session),
      changes_catalog_(changes_catalog),
      saved_thread_(session.kept_tables_thread_) {
  if (saved_thread_ != std::thread::id()) saved_ = std::exchange(session.kept_tables_, {});
  session.kept_tables_thread_ = keeps ? std::this_thread::get_id() : std::thread::id();
}

PgHandler::KeptTables::~KeptTables() {
  session_.kept_tables_ = changes_catalog_ ? KeptTableDefs{} : std::move(saved_);
  session_.kept_tables_thread_ = saved_thread_;
}

halvern::Result<void> PgHandler::refuse_if_read_only(const morvalen_pgplan::Statement& statement) {
  const std::string_view command = exec::kWritingCommands[statement.kind()];
  if (command.empty()) return {};
  {
    // Every row write asks: the setting is read in place, under a name
    // made once, rather than copied out under one made per call.
    static const std::string kReadOnly = "transaction_read_only";
    std::lock_guard lock(settings_->mu);
    const auto it = settings_->map().find(kReadOnly);
    if (it == settings_->map().end() || it->second != "on") return {};
  }
  if (auto table = exec::row_write_table(statement))
    if (auto def = lookup(*table); def && def->temp) return {};
  return std::unexpected(user_error(
      "25006", "cannot execute " + std::string(command) + " in a read-only transaction"));
}

exec::ExecResult PgHandler::execute_inner(morvalen_pgplan::Statement statement,
                                          uint64_t row_limit) {
  ValueFormat format{.zone = session_timezone()};
  {
    // The date style and the encoding in one look at the settings.
    std::lock_guard lock(settings_->mu);
    const auto& derived = settings_->derived();
    format.style = derived.datestyle;
    format.encoding = derived.client_encoding;
  }
  exec::ExecContext cx{*this, std::move(format), row_limit};
  return std::visit(
      [&](auto&& payload) -> exec::ExecResult {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, exec::St::TransactionControl> ||
                      std::is_same_v<T, exec::St::DeclareCursor> ||
                      std::is_same_v<T, exec::St::DoBlock>) {
          // The driver routes these itself; reaching here is a bug, reported
          // as one rather than ending the process.
          return std::unexpected(user_error("XX000", "statement handled before execute"));
        } else {
          return exec::branch(cx, std::move(payload));
        }
      },
      std::move(statement.value));
}

exec::ExecResult PgHandler::execute(morvalen_pgplan::Statement statement, uint64_t row_limit) {
  if (auto ok = refuse_if_read_only(statement); !ok) return std::unexpected(std::move(ok.error()));
  const size_t kind = statement.kind();
  if (exec::creates_temporary_table(statement) && in_transaction.load()) touched_temp.store(true);
  // From its first write on, the statement's own catalog reads go through
  // its transaction and are not cached (catalog_cache.cpp).
  if (exec::changes_catalog(kind) && (in_transaction.load() || extended_group.load()))
    catalog.changed_in_transaction.store(true);
  auto result = [&]() -> exec::ExecResult {
    const KeptTables kept(*this, exec::keeps_tables(statement), exec::changes_catalog(kind));
    if (auto allowed = exec::check_create_privilege(*this, statement); !allowed)
      return std::unexpected(std::move(allowed.error()));
    if (auto allowed = exec::check_table_privileges(*this, statement); !allowed)
      return std::unexpected(std::move(allowed.error()));
    return execute_inner(std::move(statement), row_limit);
  }();
  if (exec::changes_catalog(kind)) definitions_changed();
  return result;
}

}  // namespace morvalen_pgserver
