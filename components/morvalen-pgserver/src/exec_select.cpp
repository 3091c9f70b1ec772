// SELECT execution: one-table, set-operation and aggregate rows.
#include "executor_internal.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_pgserver/select_rows.h"

namespace morvalen_pgserver::exec {

// The plan's documents, filtered, ordered and cut (to the row limit too),
// projected lazily as the protocol layer pulls the rows.
ExecResult branch(ExecContext& cx, St::Select&& s) {
  // Joins plan, but reading their rows is not built: refuse rather than
  // read the empty table name as a relation.
  if (s.join) return std::unexpected(not_supported_yet("SELECT over a join"));
  // A series is produced as its rows are pulled, never held whole.
  auto streamed = streamed_docs(cx.session, s, cx.row_limit);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  if (*streamed)
    return rows_response(project_rows(cx.session, std::move((*streamed)->next),
                                      (*streamed)->source.columns, s.columns, s.column_exprs,
                                      std::move(cx.format)));
  auto sel = select_docs(cx.session, s, cx.row_limit);
  if (!sel) return std::unexpected(std::move(sel.error()));
  return rows_response(project_rows(cx.session, std::move(sel->docs), sel->source.columns,
                                    s.columns, s.column_exprs, std::move(cx.format)));
}

ExecResult branch(ExecContext&, St::SetOpSelect&&) {
  return std::unexpected(not_supported_yet("UNION, INTERSECT and EXCEPT"));
}

ExecResult branch(ExecContext&, St::Aggregate&&) {
  return std::unexpected(not_supported_yet("SELECT with aggregates"));
}

}  // namespace morvalen_pgserver::exec
