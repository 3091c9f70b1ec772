// The depth guard of the recursive expression walkers (folding, static
// typing, composite values). The planner refuses over-deep texts before
// they get here; this guard keeps a tree built another way from
// overflowing the stack.
#pragma once

#include <cstdint>

#include "morvalen_pgplan/parse_cache.h"

namespace morvalen_pgplan::expr_depth {

// Levels one walk may nest, counted per thread across the walkers: as deep
// as the parser lets a text nest.
inline constexpr uint32_t kMaxExprDepth = kMaxParseDepth;

// Holds one level for its lifetime. ok() is false when the level is past
// the limit or the thread's stack is nearly spent; the caller then stops
// descending.
class Level {
 public:
  Level();
  ~Level();
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace morvalen_pgplan::expr_depth
