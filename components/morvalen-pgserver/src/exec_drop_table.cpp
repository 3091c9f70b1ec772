// DROP TABLE execution.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

ExecResult branch(ExecContext&, St::DropTable&&) {
  return std::unexpected(not_supported_yet("DROP TABLE"));
}

}  // namespace morvalen_pgserver::exec
