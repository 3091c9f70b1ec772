// Per-row evaluation of the planner's ColumnExpr: output columns, UPDATE
// SET values and CHECK expressions, once for every row the executor reads.
//
// A row expression folds its parse node with the row's field values as the
// parameters after the expression's own constants, the row fields declared
// for the calling thread meanwhile (row_fields.h); the previous declaration
// is back on every path out. The hot loop allocates nothing per row beyond
// the values it computes: the parameter list and the declaration are kept
// per thread and reused.
//
// Thread safety: reads and briefly replaces only the calling thread's
// planning cells.
#pragma once

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/tzsetting.h"

namespace morvalen_pgplan {

inline constexpr std::string_view kNotARowExpression = "not a row expression";

// The expression applied to one input value (a column's stored value):
// the cast chain with `zone` in force (a timestamptz shown as text in that
// zone), the scalar call, COALESCE or the constant; a row expression sees
// the input as its first row field.
Result<morvalen_core::BsonValue> apply_column_expr(const ColumnExpr& expr,
                                                   morvalen_core::BsonValue input,
                                                   const TimeZoneSetting& zone);

// A row expression over a stored row: each row field reads the document's
// value under its stored name, Null when the row lacks it. Any other kind
// fails with Unsupported "not a row expression".
Result<morvalen_core::BsonValue> apply_row_expr(const ColumnExpr& expr,
                                                const morvalen_core::BsonDocument& row);

// Whether a row passes a per-row WHERE filter (a row expression): only a
// true result keeps it; false and NULL drop it.
Result<bool> row_filter_keeps(const ColumnExpr& filter, const morvalen_core::BsonDocument& row);

}  // namespace morvalen_pgplan
