// Row production of a planned SELECT over one relation or a join: the
// documents of the source, then the cancel check, DISTINCT, ORDER BY, DISTINCT ON,
// OFFSET, LIMIT and the caller's row cap, in that order.
//
// Results are built whole in memory; LIMIT and the row cap only cut the
// finished list, and nothing here writes to the store.
//
// Thread safety: runs on the statement's thread; reads the session's
// backend flags (atomics) once per call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/group_rows.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_pgserver/row_stream.h"

namespace morvalen_pgserver {

// The surviving documents in result order, and the definition of the
// relation they come from (which types the output columns).
struct SelectedDocs {
  std::vector<morvalen_core::BsonDocument> docs;
  // Shared with the session's catalog for a stored table, whose definition
  // every read would otherwise copy.
  std::shared_ptr<const morvalen_pgcatalog::TableDef> source;
};

// `row_cap` 0 is no cap; otherwise at most that many documents come out,
// counted after OFFSET and LIMIT.
halvern::Result<SelectedDocs> select_docs(PgHandler& session, const morvalen_pgplan::Select& plan,
                                          uint64_t row_cap);

// The definition that types a SELECT's output columns, found without
// reading a row: the join's output, the series' one column, an emulated
// relation or the stored table (42P01 when it is gone).
halvern::Result<morvalen_pgcatalog::TableDef> select_source_def(
    PgHandler& session, const morvalen_pgplan::Select& plan);

// Documents made as they are pulled, with the definition that types them.
struct DocStream {
  DocSource next;
  morvalen_pgcatalog::TableDef source;
};

// Set while a caller that sends rows on as they come (COPY (query) TO)
// runs its query on this thread: a SELECT of a stored table without
// ORDER BY or DISTINCT then reads the table a page at a time as its rows
// are pulled, instead of whole at once. Inside a transaction the caller
// pulls each row inside that transaction again.
extern thread_local bool PAGED_TABLE_READS;

// A series SELECT without DISTINCT (its rows then come in the series' own
// order or in its reverse) as documents produced while they are pulled,
// cut to OFFSET, LIMIT and the row cap, so no series is ever held whole;
// likewise a join without ORDER BY, DISTINCT or an order of its own, and
// a stored table under PAGED_TABLE_READS; nothing for every other plan,
// which select_docs serves. Fails as
// select_docs does before any row is made.
halvern::Result<std::optional<DocStream>> streamed_docs(PgHandler& session,
                                                        const morvalen_pgplan::Select& plan,
                                                        uint64_t row_cap);

// A series SELECT whose every output column is the series column itself
// and whose WHERE left nothing to test, without DISTINCT, in the series'
// order or its reverse: the response streamed_docs and project_rows would
// make, its rows encoded straight from the integers. Nothing for every
// other plan (and while DECLARE CURSOR captures rows). Fails as
// streamed_docs does before any row is made.
halvern::Result<std::optional<QueryResponse>> series_value_rows(PgHandler& session,
                                                                const morvalen_pgplan::Select& plan,
                                                                uint64_t row_cap,
                                                                const ValueFormat& format);

// The rows of a nested query as values, without descriptions: any query
// that rows_with_schema answers.
halvern::Result<std::vector<ResultRow>> query_rows(PgHandler& session,
                                                   const morvalen_pgplan::Statement& statement);

// The rows of a series that pass every clause of `filter`, produced as
// they are pulled, in the series' order.
DocSource series_rows(PgHandler& session, const morvalen_pgplan::Series& series,
                      const morvalen_core::BsonDocument& filter);

// ERROR 2201X for a negative OFFSET, then 2201W for a negative LIMIT.
halvern::Result<void> check_row_counts(int64_t offset, std::optional<int64_t> limit);

// ERROR 57P01 when the session was asked to terminate, else 57014 when
// asked to cancel; nothing otherwise. The flags are only read.
halvern::Result<void> check_interrupts(const PgHandler& session);

}  // namespace morvalen_pgserver
