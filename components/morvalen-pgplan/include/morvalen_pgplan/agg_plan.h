// Aggregate planning: a SELECT that groups or calls an aggregate becomes
// an Aggregate plan (source, group keys, items, outputs, HAVING, ORDER BY
// over keys, DISTINCT, OFFSET and LIMIT), and HAVING becomes a small
// predicate over group values.
//
// Thread safety: pure functions over the calling thread's planning context.
#pragma once

#include <optional>
#include <vector>

#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/agg_calls.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/targets.h"

typedef struct PgQuery__SelectStmt PgQuery__SelectStmt;

namespace morvalen_pgplan {

inline constexpr std::string_view kNotOverOneTable = "an aggregate that is not over one table";

Result<Statement> plan_aggregate(const PgQuery__SelectStmt& s, const TableLookup& lookup,
                                 PlanParams params);

// The plan over `source`: a table's definition, or a join's output
// definition when `join` is given (and `table` empty).
Result<Statement> finish_aggregate(const PgQuery__SelectStmt& s, std::string table,
                                   std::optional<JoinSelect> join,
                                   const morvalen_pgcatalog::TableDef& source, PlanParams params);

// The output columns of an aggregate plan, all nullable.
morvalen_pgcatalog::TableDef aggregate_output_def(const Aggregate& plan);

// FILTER and expression arguments of calls, planned against `source`.
AggCallServices agg_services(const morvalen_pgcatalog::TableDef& source, PlanParams params);

// HAVING over the plan's group keys; aggregates met only here are appended
// to `items`.
Result<Having> plan_having(const PgQuery__Node* node, const morvalen_pgcatalog::TableDef& source,
                           const std::vector<GroupKey>& keys, std::vector<AggItem>& items,
                           PlanParams params);
Result<Having::Subject> having_subject(const PgQuery__Node* node,
                                       const morvalen_pgcatalog::TableDef& source,
                                       const std::vector<GroupKey>& keys,
                                       std::vector<AggItem>& items, PlanParams params);

}  // namespace morvalen_pgplan
