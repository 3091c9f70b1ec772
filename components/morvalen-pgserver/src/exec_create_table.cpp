// CREATE TABLE execution.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

ExecResult branch(ExecContext&, St::CreateTable&&) {
  return std::unexpected(not_supported_yet("CREATE TABLE"));
}

}  // namespace morvalen_pgserver::exec
