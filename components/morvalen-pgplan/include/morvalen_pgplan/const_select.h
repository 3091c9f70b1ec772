// Planning of a SELECT without FROM: folded columns, VALUES lists and a
// lone unnest() of a constant array; and the reading of the LIMIT, OFFSET
// and ORDER BY direction clauses that the planners of rows made at
// planning time (series, set operations) share.
#pragma once

#include <pg_query/pg_query.pb-c.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {

Result<Statement> plan_select_constant(const PgQuery__SelectStmt& s,
                                       std::span<const morvalen_core::BsonValue> params);

// The value of a session function that needs no session state ("version",
// "current_schema"); nothing for any other name.
std::optional<morvalen_core::BsonValue> session_function(std::string_view name);

// Refusals of clauses a plan cannot carry (each shown with " is not
// supported yet" appended).
namespace clause_text {
inline constexpr std::string_view kThisLimit = "this LIMIT";
inline constexpr std::string_view kThisOffset = "this OFFSET";
inline constexpr std::string_view kThisOrderByItem = "this ORDER BY item";
inline constexpr std::string_view kThisOrderByExpression = "this ORDER BY expression";
inline constexpr std::string_view kOrderByExpression = "ORDER BY over an expression";
inline constexpr std::string_view kOrderByUsing = "ORDER BY ... USING";
}  // namespace clause_text

// A LIMIT or OFFSET clause (`node` may be null) folded: nothing when
// absent or NULL, an integer's value, else Unsupported `refusal`.
Result<std::optional<int64_t>> fold_row_count(const PgQuery__Node* node,
                                              std::span<const morvalen_core::BsonValue> params,
                                              std::string_view refusal);

// The direction of one ORDER BY item: DESC descends; NULLS FIRST or LAST
// as written, else nulls sort last when ascending. USING (or no
// direction) is Unsupported.
struct SortDirection {
  bool ascending = true;
  bool nulls_last = true;
};
Result<SortDirection> sort_direction(const PgQuery__SortBy& sort);

}  // namespace morvalen_pgplan
