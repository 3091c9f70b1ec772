// COPY and CREATE TABLE AS.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

// COPY in either direction and CREATE TABLE AS end in a not-supported error naming the statement,
// before any row is read or written.
ExecResult branch(ExecContext&, St::CopyFrom&&) {
  return std::unexpected(not_supported_yet("COPY FROM STDIN"));
}

ExecResult branch(ExecContext&, St::CopyTo&&) {
  return std::unexpected(not_supported_yet("COPY TO STDOUT"));
}

ExecResult branch(ExecContext&, St::CreateTableAs&&) {
  return std::unexpected(not_supported_yet("CREATE TABLE AS"));
}

}  // namespace morvalen_pgserver::exec
