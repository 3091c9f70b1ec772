// Planning of INSERT, UPDATE and DELETE over one table.
//
// VALUES rows become finished documents while planning; INSERT ... SELECT
// keeps its planned query. UPDATE folds the assignments that read no
// column into its set document and keeps the others as per-row items.
// Clauses a plan cannot carry (WITH, ON CONFLICT ... DO UPDATE, UPDATE
// ... FROM, DELETE ... USING) are refused rather than dropped.
//
// Pure functions of their arguments and the planning thread's context.
#pragma once

#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/targets.h"

typedef struct PgQuery__InsertStmt PgQuery__InsertStmt;
typedef struct PgQuery__UpdateStmt PgQuery__UpdateStmt;
typedef struct PgQuery__DeleteStmt PgQuery__DeleteStmt;

namespace morvalen_pgplan {

Result<Statement> plan_insert(const PgQuery__InsertStmt& insert, const TableLookup& lookup,
                              PlanParams params);
Result<Statement> plan_update(const PgQuery__UpdateStmt& update, const TableLookup& lookup,
                              PlanParams params);
Result<Statement> plan_delete(const PgQuery__DeleteStmt& del, const TableLookup& lookup,
                              PlanParams params);

}  // namespace morvalen_pgplan
