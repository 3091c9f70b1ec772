// UNION, INTERSECT and EXCEPT, with or without ALL: both arms' rows and
// descriptions, the reconciled result column types, the combined rows
// (duplicates removed through the value identity of grouping unless ALL),
// then ORDER BY, OFFSET and LIMIT.
//
// Rows are matched and de-duplicated through hashes of their identity
// encodings; the kept rows keep the left arm's order.
//
// Thread safety: runs on the statement's thread.
#pragma once

#include "halvern/error.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/result_columns.h"

namespace morvalen_pgserver {

halvern::Result<DescribedRows> set_op_rows(PgHandler& session,
                                           const morvalen_pgplan::SetOpSelect& plan);

// The result columns alone, from the arms' plans: the same names and
// reconciled types as set_op_rows gives, and the same errors for arms that
// do not match, without reading a row.
halvern::Result<std::vector<halvern::api::results::FieldInfo>> set_op_schema(
    PgHandler& session, const morvalen_pgplan::SetOpSelect& plan);

}  // namespace morvalen_pgserver
