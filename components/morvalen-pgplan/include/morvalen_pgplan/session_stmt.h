// Planning of the statements that change or show the session's state:
// settings, transaction control, cursors, notifications and DO blocks.
#pragma once

#include <pg_query/pg_query.pb-c.h>

#include <span>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {

// One parse node covers SET and RESET in their various forms; in the plan an empty Set value means
// TO DEFAULT and an empty Reset name means RESET ALL.
Result<Statement> plan_variable_set(const PgQuery__VariableSetStmt& s);
Result<Statement> plan_variable_show(const PgQuery__VariableShowStmt& s);
Result<Statement> plan_transaction(const PgQuery__TransactionStmt& s);
// Needs the table lookup and parameters because the plan carries the cursor's query as a planned
// sub-statement.
Result<Statement> plan_declare_cursor(const PgQuery__DeclareCursorStmt& s,
                                      const TableLookup& lookup,
                                      std::span<const morvalen_core::BsonValue> params);
// MOVE arrives in the same node, told apart by is_move.
Result<Statement> plan_fetch(const PgQuery__FetchStmt& s);
Result<Statement> plan_close_portal(const PgQuery__ClosePortalStmt& s);
// DEALLOCATE ALL has its own kind, unlike CLOSE ALL's empty name.
Result<Statement> plan_deallocate(const PgQuery__DeallocateStmt& s);
Result<Statement> plan_notify(const PgQuery__NotifyStmt& s);
Result<Statement> plan_listen(const PgQuery__ListenStmt& s);
Result<Statement> plan_unlisten(const PgQuery__UnlistenStmt& s);
Result<Statement> plan_do(const PgQuery__DoStmt& s);

}  // namespace morvalen_pgplan
