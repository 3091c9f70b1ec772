// Evaluating a general per-row expression over one row document while
// planning (the dry run of a target) and for UPDATE's per-row SET items:
// the row's values of the bound fields follow the statement's parameters.
#pragma once

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {

// NULL stands for a bound field the row lacks. The row is not changed.
Result<morvalen_core::BsonValue> eval_row_expr(const ColumnExpr::Row& expr,
                                               const morvalen_core::BsonDocument& row);

}  // namespace morvalen_pgplan
