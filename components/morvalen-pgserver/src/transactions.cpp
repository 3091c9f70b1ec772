// Transaction blocks, implicit transactions and the extended protocol's
// group.
#include "executor_internal.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver {

halvern::Result<PgHandler::Responses> PgHandler::transaction_control(
    morvalen_pgplan::TransactionControl) {
  return std::unexpected(exec::not_supported_yet("transaction control"));
}

// Builds the error only; the caller decides when the block counts as failed. Clients recognise
// this condition by SQLSTATE 25P02, so the code matters as much as the text.
halvern::HalvernError PgHandler::in_failed_transaction() {
  return user_error("25P02",
                    "current transaction is aborted, commands ignored until end of transaction "
                    "block");
}

// Success means no block is open and the statement may go on. The statement's name opens the
// message, so pass it as the user should read it: "VACUUM" gives "VACUUM cannot run inside a
// transaction block".
halvern::Result<void> PgHandler::refuse_in_transaction_block(std::string_view statement) {
  if (!in_transaction.load()) return {};
  return std::unexpected(
      user_error("25001", std::string(statement) + " cannot run inside a transaction block"));
}

halvern::Result<void> PgHandler::begin_implicit() { return {}; }
halvern::Result<void> PgHandler::commit_implicit() { return {}; }
halvern::Result<void> PgHandler::rollback_implicit() { return {}; }
halvern::Result<void> PgHandler::open_extended_group() { return {}; }
halvern::Result<void> PgHandler::close_extended_group(bool) { return {}; }

}  // namespace morvalen_pgserver
