// Foreign keys and CHECK constraints of a table definition: building a
// foreign key from its constraint node, settling which columns it
// references, and a CHECK expression's stored text, generated name and
// per-row plan.
//
// Pure functions of their arguments and the planning thread's context.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"

typedef struct PgQuery__Constraint PgQuery__Constraint;
typedef struct PgQuery__Node PgQuery__Node;

namespace morvalen_pgplan {

// The foreign key of a FOREIGN KEY or REFERENCES constraint of `table`
// over `columns` (the referencing columns). Its `ref_columns` stay empty
// when the constraint names none: they stand for the referenced primary key.
Result<morvalen_pgcatalog::ForeignKey> foreign_key_of(const PgQuery__Constraint& constraint,
                                                      std::string_view table,
                                                      std::vector<std::string> columns);

// Checks the key against the referenced table's definition; only its
// primary key may be referenced. Fills empty `ref_columns` with it.
Result<void> resolve_fk_target(morvalen_pgcatalog::ForeignKey& key,
                               const morvalen_pgcatalog::TableDef& referenced);

// The stored text of a CHECK expression: the deparsed expression, in
// parentheses when its top node is an operator, a connective or a test.
Result<std::string> check_text(const PgQuery__Node& expression);

// The per-row expression of a stored CHECK text over the table's columns.
Result<ColumnExpr> plan_check_expression(std::string_view text,
                                         const morvalen_pgcatalog::TableDef& table);

// The table's columns the expression references, in table order.
std::vector<std::string> columns_referenced(const morvalen_pgcatalog::TableDef& table,
                                            const PgQuery__Node& expression);

// One CHECK constraint as written: its name (empty when none) and expression.
struct CheckEntry {
  std::string name;
  const PgQuery__Node* expression = nullptr;
};

// The CHECK constraints of `table` (whose columns and foreign keys are
// settled) from the entries in the order met: text, validation, a
// generated name where none was written, then sorted by name.
Result<std::vector<morvalen_pgcatalog::CheckConstraint>> plan_check_constraints(
    std::span<const CheckEntry> entries, const morvalen_pgcatalog::TableDef& table);

}  // namespace morvalen_pgplan
