// Target lists over one table and per-row expressions: which document
// field each output column reads, or which expression computes it, and
// the default names PostgreSQL gives output columns.
//
// A general expression keeps its parse node with every column reference
// turned into a parameter numbered after the statement's own, so that
// evaluating it for a row is folding a constant expression with the row's
// values bound to those parameters.
//
// Pure functions of their arguments and the planning thread's context;
// the row declaration they install for static typing is restored before
// they return.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"

typedef struct PgQuery__Node PgQuery__Node;

namespace morvalen_pgplan {

using PlanParams = std::span<const morvalen_core::BsonValue>;

// The output name of a constant or general column without an AS name.
inline constexpr std::string_view kUnnamedColumn = "?column?";

// A private, mutable copy of a parse node (the planner's trees are shared
// and read-only); rewriting happens on such a copy.
class NodeCopy {
 public:
  explicit NodeCopy(const PgQuery__Node& node);
  NodeCopy(const NodeCopy&) = delete;
  NodeCopy& operator=(const NodeCopy&) = delete;
  ~NodeCopy();
  PgQuery__Node& operator*() { return *node_; }
  PgQuery__Node* get() { return node_; }
  // The tree, for a new owner to free; the copy holds nothing after it.
  PgQuery__Node* release() { return std::exchange(node_, nullptr); }

 private:
  PgQuery__Node* node_;
};

// The output columns of a target list (a SELECT's or a RETURNING list):
// (output name, source field) pairs and, aligned, the expression of each
// computed column.
Result<ReturningList> plan_table_targets(std::span<PgQuery__Node* const> targets,
                                         const morvalen_pgcatalog::TableDef& table,
                                         PlanParams params);

// One binding per table column in table order: name, field, declared type.
std::vector<ColumnExpr::Binding> table_bindings(const morvalen_pgcatalog::TableDef& table);
// A row of sample values of the table's column types, keyed by field.
morvalen_core::BsonDocument sample_row(const morvalen_pgcatalog::TableDef& table);

// The general per-row expression over `bindings`; its result type is the
// static type of the rewritten node, typed with its value on `sample`.
Result<ColumnExpr> row_column_expr(const PgQuery__Node& node,
                                   std::span<const ColumnExpr::Binding> bindings, PlanParams params,
                                   const morvalen_core::BsonDocument& sample);

// Turns each column reference into $(params + i + 1) for the binding i of
// its name. UndefinedColumn for a name no binding has.
Result<void> rewrite_column_refs(PgQuery__Node& node, std::span<const ColumnExpr::Binding> bindings,
                                 size_t params);

// Whether the expression reads a column where rewrite_column_refs looks:
// its first column reference has a name (one without a name, or a tree too
// deep to walk, answers no). The node is only read.
bool refers_to_columns(const PgQuery__Node& node);

// Whether a call of one of `names` stands in the expression where
// rewrite_column_refs looks (not inside subqueries).
bool calls_function(const PgQuery__Node& node, std::span<const std::string_view> names);

// What makes an expression planned per row refuse a call: an aggregate
// that is not computed here, a function the per-row evaluator does not
// know, or FILTER, DISTINCT or ORDER BY on a call that does not aggregate.
// Evaluated row by row such a call would fail only on a row, so an empty
// input would answer no row at all, and the FILTER, DISTINCT or ORDER BY
// would be dropped.
std::optional<std::string> per_row_aggregate(const PgQuery__Node& node);

// The name PostgreSQL gives an output column of this expression.
std::string expression_column_name(const PgQuery__Node& node);

// (qualifier, column) of a two-part column reference.
std::optional<std::pair<std::string, std::string>> qualified_col(const PgQuery__Node& node);

// A call over exactly one column and constants: the column's name and one
// constant per argument, absent at the column's place.
struct SingleColumnCall {
  std::string column;
  std::vector<std::optional<morvalen_core::BsonValue>> args;
};
std::optional<SingleColumnCall> single_column_call(std::span<PgQuery__Node* const> args,
                                                   PlanParams params);

}  // namespace morvalen_pgplan
