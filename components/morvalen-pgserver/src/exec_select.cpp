// SELECT execution: one-table, set-operation and aggregate rows.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

ExecResult branch(ExecContext&, St::Select&&) {
  return std::unexpected(not_supported_yet("SELECT"));
}

ExecResult branch(ExecContext&, St::SetOpSelect&&) {
  return std::unexpected(not_supported_yet("UNION, INTERSECT and EXCEPT"));
}

ExecResult branch(ExecContext&, St::Aggregate&&) {
  return std::unexpected(not_supported_yet("SELECT with aggregates"));
}

}  // namespace morvalen_pgserver::exec
