// Planning of a SELECT without FROM: folded columns, VALUES lists and a
// lone unnest() of a constant array.
#pragma once

#include <pg_query/pg_query.pb-c.h>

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

}  // namespace morvalen_pgplan
