// What the constant folder's modules share: the folding of operators and
// calls, of row constructors and field selection, each entered from
// const_value with the node and the statement's parameter values.
#pragma once

#include <pg_query/pg_query.pb-c.h>

#include <span>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::fold {

using Params = std::span<const morvalen_core::BsonValue>;

// The last String part of the call's name (a schema qualification is
// ignored); empty when it has none.
std::string_view function_name(const PgQuery__FuncCall& call);

Result<morvalen_core::BsonValue> fold_operator(const PgQuery__AExpr& expr, Params params);
Result<morvalen_core::BsonValue> fold_call(const PgQuery__FuncCall& call, Params params);
Result<morvalen_core::BsonValue> fold_row(const PgQuery__RowExpr& row, Params params);
Result<morvalen_core::BsonValue> fold_field(const PgQuery__AIndirection& ind, Params params);

}  // namespace morvalen_pgplan::fold
