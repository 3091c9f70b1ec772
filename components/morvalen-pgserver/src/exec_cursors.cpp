// Cursors and prepared statements (notifications: notifications.cpp).
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

// FETCH, CLOSE and both forms of DEALLOCATE are answered with a not-supported error; the
// parameters are unnamed, so neither the session's state nor the plan can influence the answer.
ExecResult branch(ExecContext&, St::Fetch&&) { return std::unexpected(not_supported_yet("FETCH")); }

ExecResult branch(ExecContext&, St::CloseCursor&&) {
  return std::unexpected(not_supported_yet("CLOSE"));
}

ExecResult branch(ExecContext&, St::DeallocateAll&&) {
  return std::unexpected(not_supported_yet("DEALLOCATE ALL"));
}

ExecResult branch(ExecContext&, St::Deallocate&&) {
  return std::unexpected(not_supported_yet("DEALLOCATE"));
}

}  // namespace morvalen_pgserver::exec
