// The rows of a SELECT without FROM: values the planner folded, and the
// session functions that need the running session or the process
// (settings, the backend's identity, signalling other backends, sleeping,
// notifying, listing the channels listened on).
#pragma once

#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {

// Every row of the plan, each value evaluated afresh per row (so a
// function with an effect acts once per row), or the first error; the
// effects of what ran before it stay.
halvern::Result<std::vector<std::vector<morvalen_core::BsonValue>>> const_rows(
    PgHandler& session, const morvalen_pgplan::ConstSelect& plan);

// The value of one column kind, or the error (ERROR or FATAL) it raises.
halvern::Result<morvalen_core::BsonValue> resolve_const_col(PgHandler& session,
                                                            const morvalen_pgplan::ConstCol& col);

}  // namespace morvalen_pgserver
