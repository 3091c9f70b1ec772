// One candidate value that a dotted path reaches in a document.
#pragma once

#include "morvalen_core/bson.h"

namespace morvalen_core::query {

// A candidate borrows its value from the document it was resolved in, which
// must outlive it. The flag's meaning depends on who built the list:
// filter path resolution sets it as the expansion mark (the candidate's own
// array elements count as further candidates), cleared for a value reached
// through a numeric array index; paths::sort_path_values sets it the other
// way round, as `by_index`, true only for a value taken by an index.
struct Cand {
  const BsonValue* value = nullptr;  // null where the path reaches nothing
  bool flag = true;
};

}  // namespace morvalen_core::query
