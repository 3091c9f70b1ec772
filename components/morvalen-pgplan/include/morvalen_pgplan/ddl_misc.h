// Planning of the remaining DDL and utility statements: the DROP family,
// schemas, databases, roles, extensions, TRUNCATE, COPY and CREATE TABLE AS.
//
// Names, flags and role options are read as written; who may run a
// statement and whether its objects exist is decided when it runs. Only
// TRUNCATE, COPY and CREATE TABLE AS (through its query) read the table
// lookup.
//
// Pure functions of their arguments and the planning thread's context.
#pragma once

#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/targets.h"

typedef struct PgQuery__DropStmt PgQuery__DropStmt;
typedef struct PgQuery__CreateSchemaStmt PgQuery__CreateSchemaStmt;
typedef struct PgQuery__CreatedbStmt PgQuery__CreatedbStmt;
typedef struct PgQuery__DropdbStmt PgQuery__DropdbStmt;
typedef struct PgQuery__CreateRoleStmt PgQuery__CreateRoleStmt;
typedef struct PgQuery__AlterRoleStmt PgQuery__AlterRoleStmt;
typedef struct PgQuery__DropRoleStmt PgQuery__DropRoleStmt;
typedef struct PgQuery__CreateExtensionStmt PgQuery__CreateExtensionStmt;
typedef struct PgQuery__TruncateStmt PgQuery__TruncateStmt;
typedef struct PgQuery__CopyStmt PgQuery__CopyStmt;
typedef struct PgQuery__CreateTableAsStmt PgQuery__CreateTableAsStmt;

namespace morvalen_pgplan {

Result<Statement> plan_drop(const PgQuery__DropStmt& drop);
Statement plan_create_schema(const PgQuery__CreateSchemaStmt& create);
Statement plan_create_database(const PgQuery__CreatedbStmt& create);
Statement plan_drop_database(const PgQuery__DropdbStmt& drop);
// CREATE USER logs in unless its options say otherwise.
Result<Statement> plan_create_role(const PgQuery__CreateRoleStmt& create);
Result<Statement> plan_alter_role(const PgQuery__AlterRoleStmt& alter);
Statement plan_drop_role(const PgQuery__DropRoleStmt& drop);
Statement plan_create_extension(const PgQuery__CreateExtensionStmt& create);
// Every table must exist; each is named once.
Result<Statement> plan_truncate(const PgQuery__TruncateStmt& truncate, const TableLookup& lookup);
// COPY between a table or a query and the client only.
Result<Statement> plan_copy(const PgQuery__CopyStmt& copy, const TableLookup& lookup,
                            PlanParams params);
Result<Statement> plan_create_table_as(const PgQuery__CreateTableAsStmt& create,
                                       const TableLookup& lookup, PlanParams params);

}  // namespace morvalen_pgplan
