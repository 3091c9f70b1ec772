// The executor's branches: one function per statement kind, each in the
// file of its statement family. The frame (executor.cpp) reads the format
// context once and hands each branch its statement's payload by value.
//
// Every branch checks first and writes last where it can, never begins or
// ends a transaction, and answers with exactly one response or an error.
#pragma once

#include <cstdint>
#include <vector>

#include "halvern/api/response.h"
#include "halvern/error.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/value_text.h"

namespace morvalen_pgserver::exec {

using Responses = std::vector<halvern::api::results::Response>;
using ExecResult = halvern::Result<Responses>;
using St = morvalen_pgplan::Statement;

// What every branch is given besides its statement.
struct ExecContext {
  PgHandler& session;
  // The session's time zone, DateStyle and client encoding as the
  // statement started; rows are rendered with these even when pulled after
  // a later statement changed a setting.
  ValueFormat format;
  // The most rows the client asked for; 0 is no limit.
  uint64_t row_limit = 0;
};

// One response of a completed command.
inline ExecResult completed(halvern::api::results::Tag tag) {
  Responses out;
  out.emplace_back(halvern::api::results::Execution{std::move(tag)});
  return out;
}
inline ExecResult rows_response(halvern::api::results::QueryResponse response) {
  Responses out;
  out.emplace_back(std::move(response));
  return out;
}
// ERROR 0A000 "<what> is not supported yet", for kinds whose execution is
// not built.
halvern::HalvernError not_supported_yet(std::string_view what);

// exec_select.cpp (one-table, set operations, aggregates) and
// exec_const_select.cpp (SELECT without FROM, VALUES)
ExecResult branch(ExecContext& cx, St::Select&& s);
ExecResult branch(ExecContext& cx, St::SetOpSelect&& s);
ExecResult branch(ExecContext& cx, St::ConstSelect&& s);
ExecResult branch(ExecContext& cx, St::ConstRows&& s);
ExecResult branch(ExecContext& cx, St::Aggregate&& s);
// exec_create_table.cpp, exec_insert.cpp, exec_drop_table.cpp
ExecResult branch(ExecContext& cx, St::CreateTable&& s);
ExecResult branch(ExecContext& cx, St::Insert&& s);
ExecResult branch(ExecContext& cx, St::DropTable&& s);
// exec_update_delete.cpp, exec_truncate.cpp
ExecResult branch(ExecContext& cx, St::Update&& s);
ExecResult branch(ExecContext& cx, St::Delete&& s);
ExecResult branch(ExecContext& cx, St::Truncate&& s);
// exec_types.cpp (enum, composite, range), exec_drop_type.cpp,
// exec_base_types.cpp (shell and base), exec_functions.cpp,
// exec_extensions.cpp
ExecResult branch(ExecContext& cx, St::CreateEnum&& s);
ExecResult branch(ExecContext& cx, St::CreateComposite&& s);
ExecResult branch(ExecContext& cx, St::CreateRange&& s);
ExecResult branch(ExecContext& cx, St::DropType&& s);
ExecResult branch(ExecContext& cx, St::CreateShellType&& s);
ExecResult branch(ExecContext& cx, St::CreateBaseType&& s);
ExecResult branch(ExecContext& cx, St::CreateFunction&& s);
ExecResult branch(ExecContext& cx, St::DropFunction&& s);
ExecResult branch(ExecContext& cx, St::CreateExtension&& s);
ExecResult branch(ExecContext& cx, St::DropExtension&& s);
// exec_schemas.cpp (schemas and databases), exec_roles.cpp
ExecResult branch(ExecContext& cx, St::CreateSchema&& s);
ExecResult branch(ExecContext& cx, St::DropSchema&& s);
ExecResult branch(ExecContext& cx, St::CreateDatabase&& s);
ExecResult branch(ExecContext& cx, St::DropDatabase&& s);
ExecResult branch(ExecContext& cx, St::CreateRole&& s);
ExecResult branch(ExecContext& cx, St::AlterRole&& s);
ExecResult branch(ExecContext& cx, St::DropRole&& s);
// exec_settings.cpp
ExecResult branch(ExecContext& cx, St::Show&& s);
ExecResult branch(ExecContext& cx, St::Set&& s);
ExecResult branch(ExecContext& cx, St::Reset&& s);
ExecResult branch(ExecContext& cx, St::SetTransaction&& s);
ExecResult branch(ExecContext& cx, St::SetSessionCharacteristics&& s);
// exec_cursors.cpp (cursors, prepared statements, notifications)
ExecResult branch(ExecContext& cx, St::Fetch&& s);
ExecResult branch(ExecContext& cx, St::CloseCursor&& s);
ExecResult branch(ExecContext& cx, St::DeallocateAll&& s);
ExecResult branch(ExecContext& cx, St::Deallocate&& s);
ExecResult branch(ExecContext& cx, St::Notify&& s);
ExecResult branch(ExecContext& cx, St::Listen&& s);
ExecResult branch(ExecContext& cx, St::Unlisten&& s);
// exec_copy.cpp (COPY and CREATE TABLE AS)
ExecResult branch(ExecContext& cx, St::CopyFrom&& s);
ExecResult branch(ExecContext& cx, St::CopyTo&& s);
ExecResult branch(ExecContext& cx, St::CreateTableAs&& s);

// privileges.cpp: ERROR 42501 unless the session's user owns every stored
// table the statement names, or is a superuser.
halvern::Result<void> check_table_privileges(PgHandler& session, const St& statement);
// privileges.cpp: ERROR 42501 when the statement creates something in the
// current database and the session's user neither owns the database nor is
// a superuser.
halvern::Result<void> check_create_privilege(PgHandler& session, const St& statement);

// exec_create_table.cpp: the unique indexes of a table's UNIQUE
// constraints, for a collection that ROLLBACK TO created again.
halvern::Result<void> restore_unique_indexes(PgHandler& session,
                                             const morvalen_pgcatalog::TableDef& def);

// exec_drop_table.cpp: drops a stored table with its sequences, catalog
// entry and row type, as DROP TABLE does once its checks have passed.
halvern::Result<void> drop_stored_table(PgHandler& session,
                                        const morvalen_pgcatalog::TableDef& def);

}  // namespace morvalen_pgserver::exec
