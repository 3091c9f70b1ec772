// DROP TYPE execution.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

ExecResult branch(ExecContext&, St::DropType&&) {
  return std::unexpected(not_supported_yet("DROP TYPE"));
}

}  // namespace morvalen_pgserver::exec
