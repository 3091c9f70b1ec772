// INSERT planning: target columns, VALUES rows folded into documents, or
// the planned query of INSERT ... SELECT.
#include <pg_query/pg_query.pb-c.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/assign.h"
#include "morvalen_pgplan/dml_plan.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/row_build.h"
#include "morvalen_pgplan/select_plan.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kNoRelation = "INSERT without a relation";
constexpr std::string_view kDefaultValues = "INSERT DEFAULT VALUES";
constexpr std::string_view kThisValuesForm = "this VALUES form";
constexpr std::string_view kOnConflictUpdate = "ON CONFLICT ... DO UPDATE";
constexpr std::string_view kTargetColumnPart = "INSERT into a part of a column";

// Turns one parenthesised VALUES row into a document: literals are checked against their target
// columns, folded to constants in written order, then passed to insert_row. The first failure ends
// the row, and through plan_insert the whole statement.
Result<morvalen_core::BsonDocument> values_row(const PgQuery__Node* row,
                                               const morvalen_pgcatalog::TableDef& table,
                                               const std::vector<std::string>& columns,
                                               bool explicit_columns, PlanParams params) {
  if (row == nullptr || row->node_case != PG_QUERY__NODE__NODE_LIST)
    return std::unexpected(Error::unsupported(std::string(kThisValuesForm)));
  const PgQuery__List& items = *row->list;
  // The type check works on the parse node, so it comes before folding replaces the node with a
  // bare value. The loop stops at the shorter list: with three columns and two values, two pairs
  // are checked. The lengths are not compared here; insert_row receives all values together with
  // the columns.
  for (size_t i = 0; i < columns.size() && i < items.n_items; ++i) {
    // plan_insert has already refused unknown names in a written column list, so a failed lookup
    // just skips the check.
    if (const morvalen_pgcatalog::Column* c = table.column(columns[i]))
      if (auto ok = check_assignment_type(*c, items.items[i]); !ok)
        return std::unexpected(std::move(ok.error()));
  }
  std::vector<morvalen_core::BsonValue> values;
  values.reserve(items.n_items);
  for (size_t i = 0; i < items.n_items; ++i) {
    auto v = const_value(items.items[i], params);
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  return insert_row(table, columns, explicit_columns, std::move(values));
}

}  // namespace

// Settles the target table and its columns first, because rows and RETURNING are both planned
// against them. On success either rows or source is filled, never both: rows for VALUES, source
// for a query.
Result<Statement> plan_insert(const PgQuery__InsertStmt& s, const TableLookup& lookup,
                              PlanParams params) {
  if (s.relation == nullptr) return std::unexpected(Error::parse(std::string(kNoRelation)));
  if (s.with_clause != nullptr)
    return std::unexpected(Error::unsupported(std::string(kWithClause)));
  // DO UPDATE's SET list cannot be carried; DO NOTHING is planned as a
  // plain INSERT, whose conflict then reports the unique violation.
  if (s.on_conflict_clause != nullptr &&
      s.on_conflict_clause->action == PG_QUERY__ON_CONFLICT_ACTION__ONCONFLICT_UPDATE)
    return std::unexpected(Error::unsupported(std::string(kOnConflictUpdate)));
  // The table is looked up by its bare name; a schema written before it is not passed on.
  const std::string name = s.relation->relname != nullptr ? s.relation->relname : "";
  std::optional<morvalen_pgcatalog::TableDef> table = lookup(name);
  if (!table) return std::unexpected(Error::undefined_table(name));

  Insert plan;
  plan.table = name;
  // Without a column list the values go to the table's columns in the order of its definition. A
  // written list sets explicit_columns, which tells insert_row that the names came from the
  // statement.
  if (s.n_cols == 0) {
    for (const morvalen_pgcatalog::Column& c : table->columns) plan.columns.push_back(c.name);
  } else {
    plan.explicit_columns = true;
    for (size_t i = 0; i < s.n_cols; ++i) {
      const PgQuery__Node* col = s.cols[i];
      if (col == nullptr || col->node_case != PG_QUERY__NODE__NODE_RES_TARGET) continue;
      // INSERT INTO t (a[1]) names part of a column; written as the whole
      // column the value would take another shape.
      if (col->res_target->n_indirection > 0)
        return std::unexpected(Error::unsupported(std::string(kTargetColumnPart)));
      plan.columns.emplace_back(col->res_target->name != nullptr ? col->res_target->name : "");
    }
    // Names are checked before the source is planned, so `INSERT INTO t (nope) VALUES (...)`
    // reports the column, whatever is wrong with the values.
    for (const std::string& c : plan.columns)
      if (table->column(c) == nullptr) return std::unexpected(Error::undefined_column(c));
  }

  const PgQuery__Node* source = s.select_stmt;
  // DEFAULT VALUES is parsed as an INSERT with no source statement at all.
  if (source == nullptr || source->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
    return std::unexpected(Error::unsupported(std::string(kDefaultValues)));
  const PgQuery__SelectStmt& select = *source->select_stmt;
  // The parser wraps VALUES in a SELECT node too, and a filled values_lists tells them apart.
  // `VALUES (1), (2)` has two lists and gives two rows, in that order.
  if (select.n_values_lists > 0) {
    for (size_t i = 0; i < select.n_values_lists; ++i) {
      auto row =
          values_row(select.values_lists[i], *table, plan.columns, plan.explicit_columns, params);
      if (!row) return std::unexpected(std::move(row.error()));
      plan.rows.push_back(std::move(*row));
    }
  } else {
    auto query = plan_select(select, lookup, params);
    if (!query) return std::unexpected(std::move(query.error()));
    plan.source = StatementBox(std::move(*query));
  }

  // RETURNING is planned against the target table even for INSERT ... SELECT, since it names
  // columns of the inserted row and not of the query.
  if (s.n_returning_list > 0) {
    auto returning = plan_table_targets({s.returning_list, s.n_returning_list}, *table, params);
    if (!returning) return std::unexpected(std::move(returning.error()));
    plan.returning = std::move(*returning);
  }
  return Statement(std::move(plan));
}

}  // namespace morvalen_pgplan
