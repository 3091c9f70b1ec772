// Reading a column under one or more casts (a::int8::text) from its
// TypeCast node: the column and its casts, innermost first.
//
// Pure functions of the parse tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvalen_pgplan/error.h"

typedef struct PgQuery__TypeCast PgQuery__TypeCast;

namespace morvalen_pgplan {

struct CastChain {
  std::string qualifier;  // empty from the unqualified reader
  std::string column;
  std::vector<std::string> types;  // innermost cast first
  std::vector<int32_t> typmods;    // each cast's type modifier, -1 for none
};

// A column named by one or more names (a qualifier is ignored).
Result<CastChain> cast_chain_over_column(const PgQuery__TypeCast& cast);
// A column named qualifier.column, exactly two names.
Result<CastChain> cast_chain_over_column_qualified(const PgQuery__TypeCast& cast);

}  // namespace morvalen_pgplan
