// Function creation and removal.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

// Creating or dropping a function is refused with an error naming the statement, and no state
// changes.
ExecResult branch(ExecContext&, St::CreateFunction&&) {
  return std::unexpected(not_supported_yet("CREATE FUNCTION"));
}

ExecResult branch(ExecContext&, St::DropFunction&&) {
  return std::unexpected(not_supported_yet("DROP FUNCTION"));
}

}  // namespace morvalen_pgserver::exec
