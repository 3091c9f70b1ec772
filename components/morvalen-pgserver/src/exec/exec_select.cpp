// SELECT execution: one-table, join, set-operation and aggregate rows.
#include <memory>

#include "executor_internal.h"
#include "morvalen_pgserver/aggregate_functions.h"
#include "morvalen_pgserver/group_rows.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_pgserver/select_rows.h"
#include "morvalen_pgserver/set_ops.h"
#include "morvalen_pgserver/sorted_rows.h"

namespace morvalen_pgserver::exec {

// The plan's documents, filtered, ordered and cut (to the row limit too),
// projected lazily as the protocol layer pulls the rows.
ExecResult branch(ExecContext& cx, St::Select&& s) {
  // A series is produced as its rows are pulled, never held whole; one
  // that only shows its own values skips the documents altogether.
  auto direct = series_value_rows(cx.session, s, cx.row_limit, cx.format);
  if (!direct) return std::unexpected(std::move(direct.error()));
  if (*direct) return rows_response(std::move(**direct));
  auto streamed = streamed_docs(cx.session, s, cx.row_limit);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  if (*streamed)
    return rows_response(project_rows(cx.session, std::move((*streamed)->next),
                                      (*streamed)->source.columns, s.columns, s.column_exprs,
                                      std::move(cx.format)));
  // A sorted stored table is held encoded and written out a row at a time.
  auto sorted = sorted_table_rows(cx.session, s, cx.row_limit, cx.format);
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  if (*sorted) return rows_response(std::move(**sorted));
  auto sel = select_docs(cx.session, s, cx.row_limit);
  if (!sel) return std::unexpected(std::move(sel.error()));
  return rows_response(project_rows(cx.session, std::move(sel->docs), sel->source->columns,
                                    s.columns, s.column_exprs, std::move(cx.format)));
}

ExecResult branch(ExecContext& cx, St::SetOpSelect&& s) {
  auto described = set_op_rows(cx.session, s);
  if (!described) return std::unexpected(std::move(described.error()));
  if (cx.row_limit > 0 && cx.row_limit < described->rows.size())
    described->rows.resize(static_cast<size_t>(cx.row_limit));
  return rows_response(
      set_operation_rows(std::make_shared<const std::vector<halvern::api::results::FieldInfo>>(
                             std::move(described->fields)),
                         std::move(described->rows), std::move(cx.format)));
}

// Groups are computed whole; each output row is built as it is pulled.
ExecResult branch(ExecContext& cx, St::Aggregate&& s) {
  auto groups = aggregate_groups(cx.session, s, cx.row_limit);
  if (!groups) return std::unexpected(std::move(groups.error()));
  auto schema = std::make_shared<const std::vector<halvern::api::results::FieldInfo>>(
      aggregate_schema(cx.session, s));
  std::vector<AggregateOutput> outputs;
  outputs.reserve(s.outputs.size());
  for (const auto& [name, out] : s.outputs) {
    using K = morvalen_pgplan::OutputCol::Kind;
    const auto kind = out.kind == K::Key         ? AggregateOutput::Kind::GroupKey
                      : out.kind == K::AggResult ? AggregateOutput::Kind::Aggregate
                                                 : AggregateOutput::Kind::Expression;
    const size_t pad_to = out.kind == K::AggResult && out.index < s.items.size()
                              ? shown_pad_width(s.items[out.index])
                              : 0;
    outputs.push_back({kind, out.index, pad_to});
  }
  auto plan = std::make_shared<const St::Aggregate>(std::move(s));
  AggregateExprEval eval = [plan](size_t position, const GroupRow& group) {
    return aggregate_expr_value(*plan, position, group);
  };
  return rows_response(aggregate_rows(std::move(schema), std::move(outputs), std::move(*groups),
                                      std::move(eval), std::move(cx.format)));
}

}  // namespace morvalen_pgserver::exec
