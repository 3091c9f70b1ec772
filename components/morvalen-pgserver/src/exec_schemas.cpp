// Schemas and databases.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

// Creating or dropping a schema or a database is refused with an error naming the statement; the
// name in the plan is not looked up, so a nonexistent one gets the same answer.
ExecResult branch(ExecContext&, St::CreateSchema&&) {
  return std::unexpected(not_supported_yet("CREATE SCHEMA"));
}

ExecResult branch(ExecContext&, St::DropSchema&&) {
  return std::unexpected(not_supported_yet("DROP SCHEMA"));
}

ExecResult branch(ExecContext&, St::CreateDatabase&&) {
  return std::unexpected(not_supported_yet("CREATE DATABASE"));
}

ExecResult branch(ExecContext&, St::DropDatabase&&) {
  return std::unexpected(not_supported_yet("DROP DATABASE"));
}

}  // namespace morvalen_pgserver::exec
