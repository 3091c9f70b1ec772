/*
 * Compares a command name with a fixed list, exactly and by case, so `isMaster` and `ismaster` are
 * separate entries and `Ping` gives false.
 */
#include "morvalen_commands/auth.h"

#include <array>

namespace morvalen_commands {

bool is_pre_auth_command(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "ping",      "hello",        "isMaster",     "ismaster",   "buildInfo",  "buildinfo",
      "saslStart", "saslContinue", "authenticate", "whatsmyuri", "endSessions"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace morvalen_commands
