// Roles.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

// Creating, altering or dropping a role is refused with an error naming the statement; the role
// given in the plan is not looked at.
ExecResult branch(ExecContext&, St::CreateRole&&) {
  return std::unexpected(not_supported_yet("CREATE ROLE"));
}

ExecResult branch(ExecContext&, St::AlterRole&&) {
  return std::unexpected(not_supported_yet("ALTER ROLE"));
}

ExecResult branch(ExecContext&, St::DropRole&&) {
  return std::unexpected(not_supported_yet("DROP ROLE"));
}

}  // namespace morvalen_pgserver::exec
