// WHERE lowering: a SQL predicate over one table becomes one filter
// document that the store's matcher evaluates. A predicate that cannot be
// lowered fails planning. A comparison the store would answer by the bytes
// of a held text rather than by value (ordering of inet, ranges, jsonb,
// timetz, and of dates and timestamps against constants beyond years 1 to
// 9999; equality of numeric ranges) fails lower_where too; lower_where_rows
// keeps each conjunct holding one as a per-row filter instead.
//
// The filters rely on the matcher's null rules: equality, "$in" and the
// ordering operators never match a null or missing field, "$ne" and "$nin"
// do. Every negative shape therefore carries { F: { "$ne": null } }, and a
// comparison with NULL becomes the match-nothing filter.
//
// Pure functions of their arguments and the planning thread's context
// (time zone, parameter types, session types) read by constant folding.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"

typedef struct PgQuery__Node PgQuery__Node;
typedef struct PgQuery__AExpr PgQuery__AExpr;

namespace morvalen_pgplan {

using WhereParams = std::span<const morvalen_core::BsonValue>;

// The filter of a WHERE clause (`clause` may be null: Parse "empty
// predicate"). `params` holds the bound values, $1 first.
Result<morvalen_core::BsonDocument> lower_where(const PgQuery__Node* clause,
                                                const morvalen_pgcatalog::TableDef& table,
                                                WhereParams params);

// A WHERE clause split between the store and the rows it reads: `filter`
// holds every conjunct the store answers exactly (the whole of
// lower_where's filter when there is no other), `row_filter` the others,
// ANDed, as a row expression over the table's columns that a row passes
// only when it gives true.
struct RowWhere {
  morvalen_core::BsonDocument filter;
  std::optional<ColumnExpr> row_filter;
};
Result<RowWhere> lower_where_rows(const PgQuery__Node* clause,
                                  const morvalen_pgcatalog::TableDef& table, WhereParams params);

// The filter of NOT `node`, with the negation pushed inwards.
Result<morvalen_core::BsonDocument> lower_negated(const PgQuery__Node* node,
                                                  const morvalen_pgcatalog::TableDef& table,
                                                  WhereParams params);

// One operator expression (comparison, IN, BETWEEN, ANY/ALL).
Result<morvalen_core::BsonDocument> lower_aexpr(const PgQuery__AExpr& expr,
                                                const morvalen_pgcatalog::TableDef& table,
                                                WhereParams params);

// [NOT] BETWEEN, [NOT] IN (list) and op ANY/ALL (array); `any` is false
// for ALL.
Result<morvalen_core::BsonDocument> lower_between(const PgQuery__AExpr& expr,
                                                  const morvalen_pgcatalog::TableDef& table,
                                                  WhereParams params);
Result<morvalen_core::BsonDocument> lower_in(const PgQuery__AExpr& expr,
                                             const morvalen_pgcatalog::TableDef& table,
                                             WhereParams params);
Result<morvalen_core::BsonDocument> lower_scalar_array(const PgQuery__AExpr& expr,
                                                       const morvalen_pgcatalog::TableDef& table,
                                                       WhereParams params, bool any);

// The document field of a bare column operand (a qualifier is ignored).
Result<std::string> column_field(const PgQuery__Node* operand,
                                 const morvalen_pgcatalog::TableDef& table);

// The filter of one comparison of field `field` with a constant already
// coerced to the column's type; `op` is "$eq", "$ne", "$lt", "$lte",
// "$gt" or "$gte".
morvalen_core::BsonDocument scalar_filter(std::span<const morvalen_pgcatalog::Column> columns,
                                          std::string_view field, std::string_view op,
                                          const morvalen_core::BsonValue& value);

// Whether that comparison takes the numeric column filter.
bool needs_numeric_filter(std::span<const morvalen_pgcatalog::Column> columns,
                          std::string_view field, const morvalen_core::BsonValue& value);

// { "$nor": [ {} ] }: matches no document.
morvalen_core::BsonDocument match_nothing();

// The document operator of a SQL comparison operator ("=" gives "$eq").
std::optional<std::string_view> op_to_mql(std::string_view op);

// The truth of a WHERE clause that names no column, evaluated once.
Result<bool> constant_where(const PgQuery__Node* clause, WhereParams params);

}  // namespace morvalen_pgplan
