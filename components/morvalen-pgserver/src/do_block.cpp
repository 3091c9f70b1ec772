// DO blocks: running an anonymous code block's statements.
#include "executor_internal.h"

namespace morvalen_pgserver {

asio::awaitable<halvern::Result<PgHandler::Responses>> PgHandler::run_do(
    morvalen_pgplan::Statement::DoBlock) {
  co_return std::unexpected(exec::not_supported_yet("DO"));
}

}  // namespace morvalen_pgserver
