// Savepoints inside a transaction block.
#include "executor_internal.h"

namespace morvalen_pgserver {

// Refuses each savepoint command with the same error, without reading which one it is.
halvern::Result<PgHandler::Responses> PgHandler::savepoint_control(
    morvalen_pgplan::TransactionControl) {
  return std::unexpected(exec::not_supported_yet("SAVEPOINT"));
}

// Succeeds for any statement and records nothing.
halvern::Result<void> PgHandler::capture_for_savepoints(const morvalen_pgplan::Statement&) {
  return {};
}

}  // namespace morvalen_pgserver
