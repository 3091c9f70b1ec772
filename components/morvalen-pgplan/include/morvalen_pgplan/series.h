// Function sources: generate_series in FROM or alone in a target list,
// planned as a Select over a Series, and any other function call in FROM,
// planned as a constant SELECT over the call's value.
//
// ORDER BY over a series sorts by the series value only, so a key is
// accepted only where it orders rows as that value does (the series
// column, a constant, or a widening numeric cast of the series column);
// any other expression is refused rather than sorted by the series.
//
// Pure functions of their arguments and the planning thread's context.
#pragma once

#include <pg_query/pg_query.pb-c.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/series_types.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {

using SeriesParams = std::span<const morvalen_core::BsonValue>;

// The series of a generate_series(start, stop [, step]) call, named
// "generate_series"; NULL among the arguments gives the empty series.
Result<Series> series_from_args(const PgQuery__FuncCall& call, SeriesParams params);

// The series a FROM item calls for, named after its alias; nothing when
// the item is no generate_series call.
Result<std::optional<Series>> series_from_clause(const PgQuery__Node& item, SeriesParams params);

// A generate_series call, bare or under casts, and the cast type texts
// around it, innermost first.
struct SeriesTargetCall {
  const PgQuery__FuncCall* call = nullptr;
  std::vector<std::string> casts;
  std::vector<int32_t> typmods;  // each cast's type modifier, -1 for none
};
std::optional<SeriesTargetCall> series_target_call(const PgQuery__Node* node);

// The filter of a WHERE clause (may be null) over the series column.
Result<morvalen_core::BsonDocument> series_where(const PgQuery__Node* clause,
                                                 const std::string& name, SeriesParams params);

// SELECT ... FROM generate_series(...): a Select reading `series`.
Result<Statement> plan_series_select(const PgQuery__SelectStmt& s, Series series,
                                     SeriesParams params);

// SELECT generate_series(...) without FROM, the call being the only
// target `target` (recognized by series_target_call).
Result<Statement> plan_select_srf(const PgQuery__SelectStmt& s, const PgQuery__ResTarget& target,
                                  const SeriesTargetCall& call, SeriesParams params);

// The first function call of a FROM function item (one List level
// flattened); null when there is none.
PgQuery__Node* first_call(const PgQuery__RangeFunction& from);

// SELECT over the function item of FROM: generate_series or any other call.
Result<Statement> plan_from_function(const PgQuery__SelectStmt& s,
                                     const PgQuery__RangeFunction& from, SeriesParams params);

// SELECT over a function call in FROM other than generate_series: a
// constant SELECT whose row source is the function's value.
Result<Statement> plan_function_source_select(const PgQuery__SelectStmt& s,
                                              const PgQuery__RangeFunction& from,
                                              SeriesParams params);

}  // namespace morvalen_pgplan
