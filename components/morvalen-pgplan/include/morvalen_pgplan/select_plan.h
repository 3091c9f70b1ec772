// SELECT planning: the classifier that hands a SELECT to the planner of
// its shape, the one-table SELECT it plans itself, and DISTINCT.
//
// Clauses a plan cannot carry are refused rather than planned as if
// absent, since dropping them would change which rows are read: WITH,
// HAVING without grouping, FETCH FIRST ... WITH TIES, and ORDER BY the
// position of a computed column.
//
// Pure functions of their arguments and the planning thread's context.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/targets.h"

typedef struct PgQuery__SelectStmt PgQuery__SelectStmt;

namespace morvalen_pgplan {

inline constexpr std::string_view kWithClause = "WITH";

// One SelectStmt: a Select plan for one table; the other shapes go to
// their own planners.
Result<Statement> plan_select(const PgQuery__SelectStmt& select, const TableLookup& lookup,
                              PlanParams params);

// A column name to its document field, or nothing for an unknown name.
using FieldResolver = std::function<std::optional<std::string>(std::string_view column)>;

// The DISTINCT of a distinct_clause list.
Result<DistinctSpec> plan_distinct(std::span<PgQuery__Node* const> clause,
                                   const FieldResolver& resolve);

}  // namespace morvalen_pgplan
