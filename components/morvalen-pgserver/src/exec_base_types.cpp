// Shell and base type creation.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

// Both forms of CREATE TYPE are refused with an error naming the statement, and neither session
// nor plan is touched.
ExecResult branch(ExecContext&, St::CreateShellType&&) {
  return std::unexpected(not_supported_yet("CREATE TYPE"));
}

ExecResult branch(ExecContext&, St::CreateBaseType&&) {
  return std::unexpected(not_supported_yet("CREATE TYPE with INPUT and OUTPUT"));
}

}  // namespace morvalen_pgserver::exec
