// SELECT without FROM and rows the planner computed.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

ExecResult branch(ExecContext&, St::ConstSelect&&) {
  return std::unexpected(not_supported_yet("SELECT without FROM"));
}

ExecResult branch(ExecContext&, St::ConstRows&&) {
  return std::unexpected(not_supported_yet("VALUES"));
}

}  // namespace morvalen_pgserver::exec
