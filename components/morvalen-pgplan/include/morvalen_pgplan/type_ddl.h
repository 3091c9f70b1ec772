// Planning CREATE TYPE in its five forms (enum, composite, range, shell and
// base) and CREATE FUNCTION. Planning reads names, labels, field types and
// options exactly as written; it consults no catalog, so whether a type or
// function already exists, and whether the session may create it (an
// internal function names built-in code), is decided when the statement
// runs.
//
// Each planner takes the statement's top-level node of its kind, as the
// dispatcher hands it over; the table lookup and the parameter values are
// not used.
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <string>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/planner.h"

typedef struct PgQuery__TypeName PgQuery__TypeName;

namespace morvalen_pgplan {

// CREATE TYPE name AS ENUM (...): Statement::CreateEnum.
Result<Statement> plan_create_enum(const PgQuery__Node& node, const TableLookup& lookup,
                                   std::span<const morvalen_core::BsonValue> params);
// CREATE TYPE name AS (field type, ...): Statement::CreateComposite.
Result<Statement> plan_composite_type(const PgQuery__Node& node, const TableLookup& lookup,
                                      std::span<const morvalen_core::BsonValue> params);
// CREATE TYPE name AS RANGE (SUBTYPE = ...): Statement::CreateRange.
Result<Statement> plan_create_range(const PgQuery__Node& node, const TableLookup& lookup,
                                    std::span<const morvalen_core::BsonValue> params);
// CREATE TYPE name and CREATE TYPE name (options): Statement::CreateShellType
// or Statement::CreateBaseType. Other DefineStmt kinds (CREATE AGGREGATE,
// OPERATOR, COLLATION, ...) are refused naming the node.
Result<Statement> plan_define_type(const PgQuery__Node& node, const TableLookup& lookup,
                                   std::span<const morvalen_core::BsonValue> params);
// CREATE [OR REPLACE] FUNCTION ... LANGUAGE internal AS 'symbol':
// Statement::CreateFunction. Other languages and CREATE PROCEDURE are
// refused.
Result<Statement> plan_create_function(const PgQuery__Node& node, const TableLookup& lookup,
                                       std::span<const morvalen_core::BsonValue> params);

namespace type_ddl {
// The type text of a TypeName: its canonical name, then "[]" once when it
// has array bounds, whatever their number.
std::string type_text(const PgQuery__TypeName& type);
}  // namespace type_ddl

}  // namespace morvalen_pgplan
