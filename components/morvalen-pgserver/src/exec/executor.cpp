// The executor frame: reads the format context once, dispatches on the
// statement's kind and, around it, marks temporary tables made inside a
// block and moves the catalog generation after catalog-changing kinds.
#include <cstdint>
#include <string>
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

}  // namespace
}  // namespace exec

exec::ExecResult PgHandler::execute_inner(morvalen_pgplan::Statement statement,
                                          uint64_t row_limit) {
  exec::ExecContext cx{
      *this, ValueFormat{session_timezone(), session_datestyle(*settings()), client_encoding()},
      row_limit};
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
  const size_t kind = statement.kind();
  if (exec::creates_temporary_table(statement) && in_transaction.load()) touched_temp.store(true);
  // From its first write on, the statement's own catalog reads go through
  // its transaction and are not cached (catalog_cache.cpp).
  if (exec::changes_catalog(kind) && (in_transaction.load() || extended_group.load()))
    catalog.changed_in_transaction.store(true);
  auto result = [&]() -> exec::ExecResult {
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
