// Join planning: a SELECT over two sources (FROM a, b or one JOIN item),
// each a table or a subquery, becomes a JoinSelect (statement.h): the
// sources and their aliases, INNER or LEFT, the ON equality, the output
// columns, the WHERE predicates per source (a LEFT JOIN's right-side ones
// apart, applied after the join) and one ORDER BY key. Nothing is joined
// here; the executor pairs the rows.
//
// Thread safety: pure functions over the calling thread's planning context.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/targets.h"

typedef struct PgQuery__SelectStmt PgQuery__SelectStmt;

namespace morvalen_pgplan {

// The join of a SELECT whose FROM holds two items or one JOIN item. Tables
// are only checked to exist; qualifiers are resolved by join_output_def
// and the executor.
Result<JoinSelect> plan_join_select(const PgQuery__SelectStmt& s, const TableLookup& lookup,
                                    PlanParams params);

// The Select around a planned join: its columns pair each output name with
// its output key, and LIMIT, OFFSET and DISTINCT are planned over them.
Result<Statement> plan_join_plain_select(const PgQuery__SelectStmt& s, JoinSelect join,
                                         PlanParams params);

// The WHERE of a join as predicates, in written order: a conjunction of
// q.c compared with a constant, NOT q.c and q.c IS NULL.
Result<std::vector<JoinPred>> join_where_preds(const PgQuery__Node* where, PlanParams params);

// One key per output name: the name itself the first time, then the name,
// U+0001 and its occurrence count, so that a joined row's keys are unique.
std::vector<std::string> join_output_keys(std::span<const std::string> names);
std::vector<std::string> join_output_keys(const JoinSelect& join);

// The columns of a join's result rows, named by their output keys, with
// the types (and, for plain columns, the origins) of their sources.
Result<morvalen_pgcatalog::TableDef> join_output_def(const JoinSelect& join,
                                                     const TableLookup& lookup);

}  // namespace morvalen_pgplan
