// The rewrite of escape-string literals for sessions that turned
// standard_conforming_strings off.
//
// The rewriter itself belongs to the planner and is not built yet; this is
// the one call the session makes. Until the planner provides it, every
// text that needs rewriting is refused as not supported, so a backslash is
// never read with the wrong meaning.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/error.h"

namespace morvalen_pgserver {

// One literal the rewrite warns about.
struct EscapeWarning {
  std::string message;
  std::optional<std::string> hint;
  size_t position = 0;  // 1-based, of the literal in the statement text
};

struct EscapeRewrite {
  std::string text;
  std::vector<EscapeWarning> warnings;
};

morvalen_pgplan::Result<EscapeRewrite> rewrite_escape_strings(std::string_view sql, bool warn);

}  // namespace morvalen_pgserver
