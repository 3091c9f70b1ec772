// The statement dispatcher: one table from top-level parse-node kind to
// the planner of that kind.
#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <array>

#include "morvalen_pgplan/dml_plan.h"
#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/select_plan.h"

namespace morvalen_pgplan {
namespace {

using Handler = Result<Statement> (*)(const PgQuery__Node& node, const TableLookup& lookup,
                                      std::span<const morvalen_core::BsonValue> params);

// The planners of these kinds come with later work; until then their
// statements are refused like any unplanned node.
Result<Statement> not_built_yet(const PgQuery__Node& node, const TableLookup&,
                                std::span<const morvalen_core::BsonValue>) {
  // Gives the same error as a node kind that has no row in kRoutes, so callers cannot tell the two
  // cases apart.
  return std::unexpected(Error::unsupported(disc(node)));
}

// The four route functions adapt planners that take the concrete statement to the common Handler
// signature. Each reads one union member of the node, which is valid only because its row in
// kRoutes pairs it with the matching node kind.
Result<Statement> insert_route(const PgQuery__Node& node, const TableLookup& lookup,
                               std::span<const morvalen_core::BsonValue> params) {
  return plan_insert(*node.insert_stmt, lookup, params);
}
Result<Statement> update_route(const PgQuery__Node& node, const TableLookup& lookup,
                               std::span<const morvalen_core::BsonValue> params) {
  return plan_update(*node.update_stmt, lookup, params);
}
Result<Statement> delete_route(const PgQuery__Node& node, const TableLookup& lookup,
                               std::span<const morvalen_core::BsonValue> params) {
  return plan_delete(*node.delete_stmt, lookup, params);
}
// Lookup and parameters are handed on as they came, and the planner's result or error is returned
// untouched.
Result<Statement> select_route(const PgQuery__Node& node, const TableLookup& lookup,
                               std::span<const morvalen_core::BsonValue> params) {
  return plan_select(*node.select_stmt, lookup, params);
}

// Pairs a parse-node kind with its planner. The pairing is a precondition of the handlers, since
// they read the union member of that kind without checking it.
struct Route {
  PgQuery__Node__NodeCase node;
  Handler handler;
};

// Each node kind appears once; with a duplicate, the search would use the first row and ignore the
// second. A planner that takes the whole node, as plan_create_enum does, already has the Handler
// signature and can be listed directly, while one that takes a concrete statement needs a small
// route function like those above.
constexpr std::array kRoutes = {
    Route{PG_QUERY__NODE__NODE_INSERT_STMT, insert_route},
    Route{PG_QUERY__NODE__NODE_UPDATE_STMT, update_route},
    Route{PG_QUERY__NODE__NODE_DELETE_STMT, delete_route},
    Route{PG_QUERY__NODE__NODE_SELECT_STMT, select_route},
    Route{PG_QUERY__NODE__NODE_CREATE_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_CREATE_TABLE_AS_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_COPY_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_TRUNCATE_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_DROP_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_CREATE_SCHEMA_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_CREATEDB_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_DROPDB_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_CREATE_ROLE_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_ALTER_ROLE_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_DROP_ROLE_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_CREATE_EXTENSION_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_DEFINE_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_COMPOSITE_TYPE_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_CREATE_ENUM_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_CREATE_RANGE_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_CREATE_FUNCTION_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_VARIABLE_SET_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_VARIABLE_SHOW_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_TRANSACTION_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_DECLARE_CURSOR_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_FETCH_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_CLOSE_PORTAL_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_DEALLOCATE_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_NOTIFY_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_LISTEN_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_UNLISTEN_STMT, not_built_yet},
    Route{PG_QUERY__NODE__NODE_DO_STMT, not_built_yet},
};

// Scans the table from the front and returns a null pointer for a kind that is not listed, so the
// result must be tested before it is called. With a few dozen rows and one lookup per statement, a
// linear search is enough.
Handler handler_for(PgQuery__Node__NodeCase node) {
  const auto* route =
      std::find_if(kRoutes.begin(), kRoutes.end(), [&](const Route& r) { return r.node == node; });
  return route != kRoutes.end() ? route->handler : nullptr;
}

}  // namespace

// Parses the text, picks the handler by the kind of the top node and returns what that handler
// gives. A parse error comes back unchanged, before any lookup in the table.
Result<Statement> plan_with_params(std::string_view text, const TableLookup& lookup,
                                   std::span<const morvalen_core::BsonValue> params) {
  auto statement = parse_one(text);
  if (!statement) return std::unexpected(statement.error());
  // The node is a reference reached through statement, so statement has to stay in scope until the
  // handler has returned.
  const PgQuery__Node& node = **statement;
  Handler handler = handler_for(node.node_case);
  // A kind without a row is refused here, with the node's own description in the error, instead of
  // calling through a null pointer.
  if (handler == nullptr) return std::unexpected(Error::unsupported(disc(node)));
  return handler(node, lookup, params);
}

}  // namespace morvalen_pgplan
