// TRUNCATE execution.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

// TRUNCATE is refused before any of its tables is emptied.
ExecResult branch(ExecContext&, St::Truncate&&) {
  return std::unexpected(not_supported_yet("TRUNCATE"));
}

}  // namespace morvalen_pgserver::exec
