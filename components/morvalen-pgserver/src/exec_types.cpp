// Enum, composite and range type creation.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

// Enum, composite and range types are each refused with an error of their own wording, so the
// client can tell which form was meant.
ExecResult branch(ExecContext&, St::CreateEnum&&) {
  return std::unexpected(not_supported_yet("CREATE TYPE AS ENUM"));
}

ExecResult branch(ExecContext&, St::CreateComposite&&) {
  return std::unexpected(not_supported_yet("CREATE TYPE AS"));
}

ExecResult branch(ExecContext&, St::CreateRange&&) {
  return std::unexpected(not_supported_yet("CREATE TYPE AS RANGE"));
}

}  // namespace morvalen_pgserver::exec
