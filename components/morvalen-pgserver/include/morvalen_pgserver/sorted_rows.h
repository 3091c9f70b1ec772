// ORDER BY over a stored table, holding the rows encoded while they sort.
//
// The rows the store returns stay in their encoded form, copied into one
// buffer in store order as they are read; only each row's key values are
// read out for the sort. A row is decoded when it is pulled, in sorted
// order, and dropped once it is sent, so the sort never holds a whole
// decoded table; where the output columns are stored fields shown as they
// are, a row's DataRow is written from its encoded fields without
// decoding the row at all.
//
// Thread safety: runs on the statement's thread; the stream it returns
// owns everything it reads.
#pragma once

#include <cstdint>
#include <optional>

#include "halvern/error.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_pgserver/select_rows.h"
#include "morvalen_pgserver/value_text.h"

namespace morvalen_pgserver {

// A SELECT of one stored table with ORDER BY and without DISTINCT, as its
// rows in order, cut to OFFSET, LIMIT and the row cap (0: none); nothing
// for every other plan, which select_docs serves. Fails as select_docs
// does, with the same errors in the same order, before any row is made:
// every row is checked whole before the sort.
halvern::Result<std::optional<DocStream>> sorted_table_docs(PgHandler& session,
                                                            const morvalen_pgplan::Select& plan,
                                                            uint64_t row_cap);

// The same plans' response, as project_rows would make it from
// sorted_table_docs' rows, in `format`: tag "SELECT", the row_schema
// description and the rows in order; nothing for the plans
// sorted_table_docs does not take.
halvern::Result<std::optional<QueryResponse>> sorted_table_rows(PgHandler& session,
                                                               const morvalen_pgplan::Select& plan,
                                                               uint64_t row_cap,
                                                               ValueFormat format);

}  // namespace morvalen_pgserver
