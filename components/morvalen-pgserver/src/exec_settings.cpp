// Session settings: SET, RESET and SHOW.
#include "executor_internal.h"

namespace morvalen_pgserver::exec {

// SHOW, SET, RESET and the two transaction-setting statements are refused with an error naming the
// statement; the setting's name and value are not examined, so an unknown setting gets the same
// answer.
ExecResult branch(ExecContext&, St::Show&&) { return std::unexpected(not_supported_yet("SHOW")); }

ExecResult branch(ExecContext&, St::Set&&) { return std::unexpected(not_supported_yet("SET")); }

ExecResult branch(ExecContext&, St::Reset&&) { return std::unexpected(not_supported_yet("RESET")); }

ExecResult branch(ExecContext&, St::SetTransaction&&) {
  return std::unexpected(not_supported_yet("SET TRANSACTION"));
}

ExecResult branch(ExecContext&, St::SetSessionCharacteristics&&) {
  return std::unexpected(not_supported_yet("SET SESSION CHARACTERISTICS"));
}

}  // namespace morvalen_pgserver::exec
