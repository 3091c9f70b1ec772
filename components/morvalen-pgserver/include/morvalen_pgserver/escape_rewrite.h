// The warnings of the escape-string rewrite (the planner's
// escape_strings::rewrite) for sessions that turned
// standard_conforming_strings off, as the session queues them as notices.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace morvalen_pgserver {

// One literal the rewrite warns about.
struct EscapeWarning {
  std::string message;
  std::optional<std::string> hint;
  size_t position = 0;  // 1-based, of the literal in the statement text
};

}  // namespace morvalen_pgserver
