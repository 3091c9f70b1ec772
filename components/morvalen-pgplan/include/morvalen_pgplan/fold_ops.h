// Folding of the calls whose answer is a type rather than a computation on
// values: pg_typeof.
//
// Reads the calling thread's planning context (declared parameter types,
// session types) as const_value does.
#pragma once

#include <span>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

typedef struct PgQuery__FuncCall PgQuery__FuncCall;

namespace morvalen_pgplan {

// pg_typeof(x) folded with the statement's parameter values: a regtype
// value {__regtype_oid: Int64} for a type with an OID, else the type's
// display name as a String ("unknown" for a bare NULL literal, "record").
// An untyped $n fails with IndeterminateDatatype.
Result<morvalen_core::BsonValue> pg_typeof(const PgQuery__FuncCall& call,
                                           std::span<const morvalen_core::BsonValue> params);

}  // namespace morvalen_pgplan
