// ORDER BY over a stored table, holding the rows encoded while they sort.
//
// The rows the store returns stay in their encoded form, copied into one
// buffer in store order; only each row's key values are read out for the
// sort. A row is decoded when it is pulled, in sorted order, and dropped
// once it is sent, so the sort never holds a whole decoded table.
//
// Thread safety: runs on the statement's thread; the stream it returns
// owns everything it reads.
#pragma once

#include <cstdint>
#include <optional>

#include "halvern/error.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/select_rows.h"

namespace morvalen_pgserver {

// A SELECT of one stored table with ORDER BY and without DISTINCT, as its
// rows in order, cut to OFFSET, LIMIT and the row cap (0: none); nothing
// for every other plan, which select_docs serves. Fails as select_docs
// does, with the same errors in the same order, before any row is made:
// every row is checked whole before the sort.
halvern::Result<std::optional<DocStream>> sorted_table_docs(PgHandler& session,
                                                            const morvalen_pgplan::Select& plan,
                                                            uint64_t row_cap);

}  // namespace morvalen_pgserver
