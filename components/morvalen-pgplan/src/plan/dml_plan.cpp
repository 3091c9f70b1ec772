// UPDATE and DELETE planning: the filter, the SET list split into constant
// and per-row assignments, and RETURNING.
#include "morvalen_pgplan/dml_plan.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvalen_pgplan/assign.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/sample_values.h"
#include "morvalen_pgplan/select_plan.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgplan/where.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::TableDef;

constexpr std::string_view kDeleteWithoutRelation = "DELETE without a relation";
constexpr std::string_view kUpdateWithoutRelation = "UPDATE without a relation";
constexpr std::string_view kDeleteUsing = "DELETE ... USING";
constexpr std::string_view kUpdateFrom = "UPDATE ... FROM";
constexpr std::string_view kThisSetTarget = "this SET target";
constexpr std::string_view kSetWithoutValue = "SET without a value";
constexpr std::string_view kNoSetList = "UPDATE without a SET list";

Error unsupported(std::string_view what) { return Error::unsupported(std::string(what)); }

Result<RowWhere> filter_of(const PgQuery__Node* where, const TableDef& table, PlanParams params) {
  if (where == nullptr) return RowWhere{};
  return lower_where_rows(where, table, params);
}

Result<std::optional<ReturningList>> returning_of(PgQuery__Node* const* list, size_t n,
                                                  const TableDef& table, PlanParams params) {
  if (n == 0) return std::optional<ReturningList>();
  auto r = plan_table_targets({list, n}, table, params);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<ReturningList>(std::move(*r));
}

// Whether a SET value reads the row: its column references do not resolve
// against no columns at all.
bool reads_row(const PgQuery__Node& value) { return refers_to_columns(value); }

// The table's row bindings and a row of sample values under their fields,
// made once for the SET items that read the row, and only when one does.
class RowContext {
 public:
  explicit RowContext(const TableDef& table) : table_(table) {}
  std::span<const ColumnExpr::Binding> bindings() {
    made();
    return bindings_;
  }
  const BsonDocument& sample() {
    made();
    return sample_;
  }

 private:
  void made() {
    if (done_) return;
    done_ = true;
    bindings_ = table_bindings(table_);
    // As sample_row makes it, from the fields the bindings already name.
    for (const ColumnExpr::Binding& b : bindings_)
      sample_.set(b.field, sample_value_for_type(b.type));
  }

  const TableDef& table_;
  bool done_ = false;
  std::vector<ColumnExpr::Binding> bindings_;
  BsonDocument sample_;
};

Result<void> plan_set_item(const PgQuery__Node* item, const TableDef& table, PlanParams params,
                           RowContext& row, std::vector<std::string>& assigned, Update& plan) {
  if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_RES_TARGET)
    return std::unexpected(unsupported(kThisSetTarget));
  const PgQuery__ResTarget& target = *item->res_target;
  // SET a[1] = v or SET a.f = v writes part of a column; planned as a
  // whole-column SET it would overwrite the rest of the value.
  if (target.n_indirection > 0) return std::unexpected(unsupported(kThisSetTarget));
  const std::string name = target.name != nullptr ? target.name : "";
  const morvalen_pgcatalog::Column* column = nullptr;
  for (const morvalen_pgcatalog::Column& c : table.columns) {
    if (c.name == name) {
      column = &c;
      break;
    }
  }
  if (column == nullptr) return std::unexpected(Error::undefined_column(name));
  // Two assignments to one column would leave the row with whichever the
  // set document happened to keep.
  if (std::ranges::find(assigned, name) != assigned.end())
    return std::unexpected(Error::parse("multiple assignments to same column \"" + name + "\""));
  assigned.push_back(name);
  // The primary key lives in `_id`; the executor rewrites a re-keyed row.
  std::string field = column->pk ? std::string(morvalen_pgcatalog::kPrimaryKeyField) : column->name;
  if (target.val == nullptr) return std::unexpected(Error::parse(std::string(kSetWithoutValue)));
  if (auto ok = check_assignment_type(*column, target.val); !ok) return ok;
  if (!reads_row(*target.val)) {
    auto v = const_value(target.val, params);
    if (!v) return std::unexpected(std::move(v.error()));
    auto cast = cast_value(std::move(*v), column->type);
    if (!cast) return std::unexpected(std::move(cast.error()));
    set_stored_value(plan.set, plan.unset, std::move(field),
                     stored_column_value(column->type, std::move(*cast)));
    return {};
  }
  auto expr = row_column_expr(*target.val, row.bindings(), params, row.sample());
  if (!expr) return std::unexpected(std::move(expr.error()));
  plan.row_sets.push_back({std::move(field), column->type, std::move(*expr)});
  return {};
}

}  // namespace

Result<Statement> plan_delete(const PgQuery__DeleteStmt& s, const TableLookup& lookup,
                              PlanParams params) {
  if (s.relation == nullptr)
    return std::unexpected(Error::parse(std::string(kDeleteWithoutRelation)));
  if (s.with_clause != nullptr) return std::unexpected(unsupported(kWithClause));
  // Without USING the statement would delete the rows the join excluded.
  if (s.n_using_clause > 0) return std::unexpected(unsupported(kDeleteUsing));
  const std::string name = s.relation->relname != nullptr ? s.relation->relname : "";
  std::optional<TableDef> table = lookup(name);
  if (!table) return std::unexpected(Error::undefined_table(name));
  Statement::Delete plan;
  plan.table = name;
  auto where = filter_of(s.where_clause, *table, params);
  if (!where) return std::unexpected(std::move(where.error()));
  plan.filter = std::move(where->filter);
  plan.row_filter = std::move(where->row_filter);
  auto returning = returning_of(s.returning_list, s.n_returning_list, *table, params);
  if (!returning) return std::unexpected(std::move(returning.error()));
  plan.returning = std::move(*returning);
  return Statement(std::move(plan));
}

Result<Statement> plan_update(const PgQuery__UpdateStmt& s, const TableLookup& lookup,
                              PlanParams params) {
  if (s.relation == nullptr)
    return std::unexpected(Error::parse(std::string(kUpdateWithoutRelation)));
  if (s.with_clause != nullptr) return std::unexpected(unsupported(kWithClause));
  // Without FROM the statement would update the rows the join excluded.
  if (s.n_from_clause > 0) return std::unexpected(unsupported(kUpdateFrom));
  const std::string name = s.relation->relname != nullptr ? s.relation->relname : "";
  std::optional<TableDef> table = lookup(name);
  if (!table) return std::unexpected(Error::undefined_table(name));
  Update plan;
  plan.table = name;
  std::vector<std::string> assigned;
  RowContext row(*table);
  for (size_t i = 0; i < s.n_target_list; ++i)
    if (auto ok = plan_set_item(s.target_list[i], *table, params, row, assigned, plan); !ok)
      return std::unexpected(std::move(ok.error()));
  if (plan.set.size() == 0 && plan.row_sets.empty())
    return std::unexpected(Error::parse(std::string(kNoSetList)));
  auto where = filter_of(s.where_clause, *table, params);
  if (!where) return std::unexpected(std::move(where.error()));
  plan.filter = std::move(where->filter);
  plan.row_filter = std::move(where->row_filter);
  auto returning = returning_of(s.returning_list, s.n_returning_list, *table, params);
  if (!returning) return std::unexpected(std::move(returning.error()));
  plan.returning = std::move(*returning);
  return Statement(std::move(plan));
}

}  // namespace morvalen_pgplan
