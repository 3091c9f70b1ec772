// Extensions.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

// Creating or dropping an extension is refused with an error naming the statement, and no state
// changes.
ExecResult branch(ExecContext&, St::CreateExtension&&) {
  return std::unexpected(not_supported_yet("CREATE EXTENSION"));
}

ExecResult branch(ExecContext&, St::DropExtension&&) {
  return std::unexpected(not_supported_yet("DROP EXTENSION"));
}

}  // namespace morvalen_pgserver::exec
