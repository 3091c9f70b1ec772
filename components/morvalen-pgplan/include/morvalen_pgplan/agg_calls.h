// Aggregate calls: which calls are aggregates, how one call becomes an
// item of an aggregate plan (its function, argument, DISTINCT, FILTER,
// ORDER BY inside the call and string_agg separator), how calls nested in
// expressions are pulled out and shared, and the SQL type each aggregate
// yields.
//
// Nine functions exist, recognised by the last part of their name alone:
// count, sum, min, max, avg, bool_and, bool_or, array_agg and string_agg.
// Window calls (OVER) and ordered-set calls (WITHIN GROUP) are refused:
// planned as plain aggregates they would answer a different question.
// sum, avg, bool_and, bool_or and string_agg over a column of a type they
// have no variant for fail as the function that does not exist.
//
// Thread safety: pure functions over the calling thread's planning
// context (constant folding reads it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/where.h"

typedef struct PgQuery__FuncCall PgQuery__FuncCall;

namespace morvalen_pgplan {

// One key of an ORDER BY inside an aggregate call: the document field and
// its direction, as a SELECT's own ORDER BY keys.
using CallOrderKey = OrderKey;

// Field-name prefixes aggregate plans reserve, each followed by an item
// index.
inline constexpr std::string_view kAggArgPrefix = "__agg";
inline constexpr std::string_view kAggValuePrefix = "__aggval";
inline constexpr std::string_view kHavingPrefix = "__having";

// What planning a call needs of the planners around it: FILTER lowered to
// a document filter against the source, and an expression argument made a
// per-row expression over the source's columns. Their errors are returned
// unchanged.
struct AggCallServices {
  std::function<Result<RowWhere>(const PgQuery__Node& condition)> lower_filter;
  std::function<Result<ColumnExpr>(const PgQuery__Node& expression)> row_expr;
};

// count(*) whatever its name, or a call whose last name part is one of the
// nine functions.
// The last String element of the call's name; empty when it has none.
std::string_view call_name(const PgQuery__FuncCall& call);
bool is_aggregate_call(const PgQuery__FuncCall& call);

namespace contains_nested_aggregate {
// Whether an aggregate call stands below the top node, through boolean
// operators, COALESCE, operators, casts, function arguments and CASE
// (its ELSE only). At depth 0 the node itself is not tested by name.
bool walk(const PgQuery__Node* node, uint32_t depth);
}  // namespace contains_nested_aggregate

// A target whose whole value is an aggregate call: its item is appended to
// `items` (direct items are never merged). `name` is the target's name
// when it has one.
Result<void> plan_direct_aggregate(const PgQuery__FuncCall& call,
                                   const morvalen_pgcatalog::TableDef& source,
                                   std::optional<std::string> name, std::vector<AggItem>& items,
                                   std::span<const BsonValue> params,
                                   const AggCallServices& services);

// A call inside an expression or HAVING; its argument must be a column.
Result<AggItem> plan_bare_aggregate(const PgQuery__FuncCall& call,
                                    const morvalen_pgcatalog::TableDef& source, size_t index,
                                    std::span<const BsonValue> params,
                                    const AggCallServices& services);

// ORDER BY inside a call: column references only.
Result<std::vector<CallOrderKey>> plan_aggregate_order(std::span<PgQuery__Node* const> items,
                                                       const morvalen_pgcatalog::TableDef& source);

// An owned, writable copy of a parse node, for extract_aggregates.
struct NodeFree {
  void operator()(PgQuery__Node* node) const;
};
using MutableNode = std::unique_ptr<PgQuery__Node, NodeFree>;
MutableNode mutable_copy(const PgQuery__Node& node);

// Pulls the aggregate calls out of an expression (a mutable_copy): each
// call becomes an item, shared with an equal earlier item, and is replaced
// in place by a reference to the column "__aggval" and the item's index;
// that binding is added to `bindings` once. True when a call was found.
// Calls inside CASE, NULL tests, subqueries and other constructs are not
// looked for.
Result<bool> extract_aggregates(PgQuery__Node* node, const morvalen_pgcatalog::TableDef& source,
                                std::vector<AggItem>& items,
                                std::vector<ColumnExpr::Binding>& bindings,
                                std::span<const BsonValue> params, const AggCallServices& services);

// Whether two items compute the same value: same function, argument,
// DISTINCT, FILTER, separator and ORDER BY.
bool same_aggregate(const AggItem& a, const AggItem& b);

// Result types by argument type name, compared exactly.
std::string sum_result_type(const std::optional<std::string>& arg_type);
std::string avg_result_type(const std::optional<std::string>& arg_type);
// The SQL type an item yields.
std::string agg_result_type(const AggItem& item);

}  // namespace morvalen_pgplan
