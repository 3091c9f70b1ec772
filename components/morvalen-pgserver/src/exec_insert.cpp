// INSERT execution.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

ExecResult branch(ExecContext&, St::Insert&&) {
  return std::unexpected(not_supported_yet("INSERT"));
}

}  // namespace morvalen_pgserver::exec
