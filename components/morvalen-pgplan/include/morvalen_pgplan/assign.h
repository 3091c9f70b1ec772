// The planning-time check that a value can be assigned to a column: a
// value whose type PostgreSQL would refuse for the column is refused
// before any row is built.
//
// Reads the planning thread's declared parameter types.
#pragma once

#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/error.h"

typedef struct PgQuery__Node PgQuery__Node;

namespace morvalen_pgplan {

// DatatypeMismatch 'column "c" is of type integer but expression is of
// type text' for a text, boolean or integer value the column cannot take;
// values of other shapes (plain literals, expressions) pass, their
// conversion happens when the row is built.
Result<void> check_assignment_type(const morvalen_pgcatalog::Column& column,
                                   const PgQuery__Node* value);

}  // namespace morvalen_pgplan
