// Set operations: UNION, INTERSECT and EXCEPT, each arm planned on its own
// as a complete SELECT, combined under the ORDER BY, LIMIT and OFFSET
// written after the last arm.
//
// ORDER BY names and positions refer to the leftmost arm's output columns;
// the arms' widths are not compared here.
//
// Pure functions of their arguments and the planning thread's context.
#pragma once

#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/targets.h"

typedef struct PgQuery__SelectStmt PgQuery__SelectStmt;

namespace morvalen_pgplan {

// A SelectStmt whose `op` is a set operation: a SetOpSelect plan.
Result<Statement> plan_set_operation(const PgQuery__SelectStmt& select, const TableLookup& lookup,
                                     PlanParams params);

}  // namespace morvalen_pgplan
