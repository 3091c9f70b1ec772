// The per-thread depth count of the expression walkers.
#include "expr_depth.h"

#include "parse/parse_cache_internal.h"

namespace morvalen_pgplan::expr_depth {

namespace {
thread_local uint32_t t_depth = 0;
}  // namespace

Level::Level() : ok_(++t_depth <= kMaxExprDepth && parse_guard::stack_has_room(0)) {}

Level::~Level() { --t_depth; }

}  // namespace morvalen_pgplan::expr_depth
