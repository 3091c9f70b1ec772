// What the parse cache and the parameter counter share: one scan of a text
// that yields its estimated nesting depth and whether it carries a
// password, and the big-stack runner that parsing goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "pg_scan.h"

namespace morvalen_pgplan::parse_guard {

struct TextShape {
  uint32_t depth = 0;
  bool password = false;
};

// The shape of a scanned text. The depth estimate counts, per level of
// parentheses or brackets, the operators and keywords of the current list
// element; AND and OR chains count once (the grammar keeps them flat).
TextShape shape_of(const std::vector<ScanToken>& tokens);

// Whether the calling thread's free stack holds a parse `depth` levels
// deep.
bool stack_has_room(uint32_t depth);

// Runs `job` on the calling thread when its stack has room for a tree of
// `depth` levels, else on a parse thread with a large stack, waiting for
// it. False when no parse thread could be started (the job did not run).
bool run_with_stack(uint32_t depth, const std::function<void()>& job);

}  // namespace morvalen_pgplan::parse_guard
