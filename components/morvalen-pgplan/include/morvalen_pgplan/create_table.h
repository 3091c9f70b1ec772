// CREATE TABLE planning: a CreateStmt parse node to a complete table
// definition, and the name rules every statement that creates a table
// applies.
//
// A table is a collection of its database beside the SQL catalog's own
// collections, and a column is a document field: names that would reach
// the catalog, a system collection or a field path are refused.
//
// Pure functions of their arguments and the planning thread's context.
#pragma once

#include <string_view>

#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"

typedef struct PgQuery__CreateStmt PgQuery__CreateStmt;

namespace morvalen_pgplan {

// The prefix of the SQL catalog's collections in every database.
inline constexpr std::string_view kCatalogCollectionPrefix = "__sql_";

// InvalidName when a table of this name would be a catalog or system
// collection or a name the store cannot take.
Result<void> check_table_name(std::string_view table);

// InvalidName when a column of this name cannot be a document field of its
// own: a path, an operator, a stored-row marker or a reserved plan field.
// `_id` is only the primary key's field.
Result<void> check_column_name(std::string_view column, bool primary_key);

// Statement::CreateTable of one CREATE TABLE statement.
Result<Statement> plan_create(const PgQuery__CreateStmt& create);

}  // namespace morvalen_pgplan
