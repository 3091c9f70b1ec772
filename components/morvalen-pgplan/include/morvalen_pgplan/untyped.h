// Untyped-literal coercion: a quoted literal (or a parameter with no
// declared type) beside a typed operand takes that operand's type before
// an operator is folded, as PostgreSQL resolves unknown literals.
//
// Pure functions of their arguments and the planning thread's declared
// parameter types.
#pragma once

#include <string_view>
#include <utility>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

typedef struct PgQuery__Node PgQuery__Node;

namespace morvalen_pgplan {

// Whether the operand is an untyped string literal or an undeclared $n.
bool untyped_operand(const PgQuery__Node* node);

// Whether a quoted literal beside a value of this declared type (a column,
// a typed parameter or a cast) reads as that type rather than as text: the
// numbers, booleans, dates and timestamps.
bool reads_quoted_literal_as(std::string_view type);

// The operand pair with an untyped text side cast to the typed side's type
// (range, interval, array or timestamp); unchanged otherwise. Only the
// operators = < > + - <> != <= >= || convert.
Result<std::pair<morvalen_core::BsonValue, morvalen_core::BsonValue>> coerce_unknown_operand(
    const PgQuery__Node* left, const PgQuery__Node* right, morvalen_core::BsonValue left_value,
    morvalen_core::BsonValue right_value, std::string_view op);

}  // namespace morvalen_pgplan
