// UPDATE and DELETE execution.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

// UPDATE and DELETE are refused with an error naming the statement, before any row is read.
ExecResult branch(ExecContext&, St::Update&&) {
  return std::unexpected(not_supported_yet("UPDATE"));
}

ExecResult branch(ExecContext&, St::Delete&&) {
  return std::unexpected(not_supported_yet("DELETE"));
}

}  // namespace morvalen_pgserver::exec
