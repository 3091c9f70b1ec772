// Cursors, prepared statements and notifications.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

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

ExecResult branch(ExecContext&, St::Notify&&) {
  return std::unexpected(not_supported_yet("NOTIFY"));
}

ExecResult branch(ExecContext&, St::Listen&&) {
  return std::unexpected(not_supported_yet("LISTEN"));
}

ExecResult branch(ExecContext&, St::Unlisten&&) {
  return std::unexpected(not_supported_yet("UNLISTEN"));
}

}  // namespace morvalen_pgserver::exec
