// The statement dispatcher: one table from top-level parse-node kind to
// the planner of that kind.
#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/create_table.h"
#include "morvalen_pgplan/ddl_misc.h"
#include "morvalen_pgplan/dml_plan.h"
#include "morvalen_pgplan/params.h"
#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/select_plan.h"
#include "morvalen_pgplan/session_stmt.h"
#include "morvalen_pgplan/type_ddl.h"
#include "parse/planner_walk.h"

namespace morvalen_pgplan {
namespace {

using Handler = Result<Statement> (*)(const PgQuery__Node& node, const TableLookup& lookup,
                                      std::span<const morvalen_core::BsonValue> params);

// The routes from here down to create_extension_route give each planner the one signature that
// kRoutes can hold. The statement pointers share a union in the node, so a route may run only on a
// node of the kind it is listed under, with that pointer set; otherwise it would dereference
// another statement's data. RESET arrives here as well as SET, since PostgreSQL parses both to
// VariableSetStmt.
Result<Statement> variable_set_route(const PgQuery__Node& node, const TableLookup&,
                                     std::span<const morvalen_core::BsonValue>) {
  return plan_variable_set(*node.variable_set_stmt);
}
Result<Statement> variable_show_route(const PgQuery__Node& node, const TableLookup&,
                                      std::span<const morvalen_core::BsonValue>) {
  return plan_variable_show(*node.variable_show_stmt);
}
// BEGIN, COMMIT, ROLLBACK and the savepoint commands all parse to this one node kind, so
// plan_transaction has to tell them apart.
Result<Statement> transaction_route(const PgQuery__Node& node, const TableLookup&,
                                    std::span<const morvalen_core::BsonValue>) {
  return plan_transaction(*node.transaction_stmt);
}
// A cursor wraps a query of its own, which is why this route passes on the lookup and the
// parameters while the other cursor routes drop them.
Result<Statement> declare_cursor_route(const PgQuery__Node& node, const TableLookup& lookup,
                                       std::span<const morvalen_core::BsonValue> params) {
  return plan_declare_cursor(*node.declare_cursor_stmt, lookup, params);
}
// MOVE shares FetchStmt with FETCH, so both come through here.
Result<Statement> fetch_route(const PgQuery__Node& node, const TableLookup&,
                              std::span<const morvalen_core::BsonValue>) {
  return plan_fetch(*node.fetch_stmt);
}
Result<Statement> close_portal_route(const PgQuery__Node& node, const TableLookup&,
                                     std::span<const morvalen_core::BsonValue>) {
  return plan_close_portal(*node.close_portal_stmt);
}
// PREPARE and EXECUTE are node kinds of their own without a row in kRoutes, so only DEALLOCATE of
// that family gets past handler_for.
Result<Statement> deallocate_route(const PgQuery__Node& node, const TableLookup&,
                                   std::span<const morvalen_core::BsonValue>) {
  return plan_deallocate(*node.deallocate_stmt);
}
Result<Statement> notify_route(const PgQuery__Node& node, const TableLookup&,
                               std::span<const morvalen_core::BsonValue>) {
  return plan_notify(*node.notify_stmt);
}
Result<Statement> listen_route(const PgQuery__Node& node, const TableLookup&,
                               std::span<const morvalen_core::BsonValue>) {
  return plan_listen(*node.listen_stmt);
}
Result<Statement> unlisten_route(const PgQuery__Node& node, const TableLookup&,
                                 std::span<const morvalen_core::BsonValue>) {
  return plan_unlisten(*node.unlisten_stmt);
}
// The block's body is a string to the SQL parser, so relations named inside it are not nodes of
// the tree and the relation checks in plan_with_params do not see them.
Result<Statement> do_route(const PgQuery__Node& node, const TableLookup&,
                           std::span<const morvalen_core::BsonValue>) {
  return plan_do(*node.do_stmt);
}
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
// VALUES lists and UNION, INTERSECT and EXCEPT also parse to SelectStmt, so they take this route
// too.
Result<Statement> select_route(const PgQuery__Node& node, const TableLookup& lookup,
                               std::span<const morvalen_core::BsonValue> params) {
  return plan_select(*node.select_stmt, lookup, params);
}

// Neither the lookup nor the parameters go on, so plan_create works from the statement alone and
// cannot ask here whether the table already exists.
Result<Statement> create_route(const PgQuery__Node& node, const TableLookup&,
                               std::span<const morvalen_core::BsonValue>) {
  return plan_create(*node.create_stmt);
}
// The source query needs the lookup and the parameters. CREATE MATERIALIZED VIEW parses to the
// same node kind and lands here as well.
Result<Statement> create_table_as_route(const PgQuery__Node& node, const TableLookup& lookup,
                                        std::span<const morvalen_core::BsonValue> params) {
  return plan_create_table_as(*node.create_table_as_stmt, lookup, params);
}
// COPY can take a query in place of a table, so it gets the parameters along with the lookup.
Result<Statement> copy_route(const PgQuery__Node& node, const TableLookup& lookup,
                             std::span<const morvalen_core::BsonValue> params) {
  return plan_copy(*node.copy_stmt, lookup, params);
}
// TRUNCATE has table names but no expressions, so it needs the lookup and no parameters.
Result<Statement> truncate_route(const PgQuery__Node& node, const TableLookup& lookup,
                                 std::span<const morvalen_core::BsonValue>) {
  return plan_truncate(*node.truncate_stmt, lookup);
}
// DropStmt keeps its object names as lists of strings rather than RangeVar nodes, so the relation
// checks pass over them and the names are left to plan_drop.
Result<Statement> drop_route(const PgQuery__Node& node, const TableLookup&,
                             std::span<const morvalen_core::BsonValue>) {
  return plan_drop(*node.drop_stmt);
}
Result<Statement> create_schema_route(const PgQuery__Node& node, const TableLookup&,
                                      std::span<const morvalen_core::BsonValue>) {
  return plan_create_schema(*node.create_schema_stmt);
}
Result<Statement> createdb_route(const PgQuery__Node& node, const TableLookup&,
                                 std::span<const morvalen_core::BsonValue>) {
  return plan_create_database(*node.createdb_stmt);
}
Result<Statement> dropdb_route(const PgQuery__Node& node, const TableLookup&,
                               std::span<const morvalen_core::BsonValue>) {
  return plan_drop_database(*node.dropdb_stmt);
}
// CREATE USER and CREATE GROUP parse to this node kind too.
Result<Statement> create_role_route(const PgQuery__Node& node, const TableLookup&,
                                    std::span<const morvalen_core::BsonValue>) {
  return plan_create_role(*node.create_role_stmt);
}
// ALTER ROLE ... SET is a different node kind without a row in kRoutes, so it ends as unsupported
// instead of coming here.
Result<Statement> alter_role_route(const PgQuery__Node& node, const TableLookup&,
                                   std::span<const morvalen_core::BsonValue>) {
  return plan_alter_role(*node.alter_role_stmt);
}
Result<Statement> drop_role_route(const PgQuery__Node& node, const TableLookup&,
                                  std::span<const morvalen_core::BsonValue>) {
  return plan_drop_role(*node.drop_role_stmt);
}
Result<Statement> create_extension_route(const PgQuery__Node& node, const TableLookup&,
                                         std::span<const morvalen_core::BsonValue>) {
  return plan_create_extension(*node.create_extension_stmt);
}

struct Route {
  PgQuery__Node__NodeCase node;
  Handler handler;
};

// The array's size is deduced, so a new statement kind needs only a row. Nothing checks that a
// handler fits its kind, and a second row for the same kind would never be reached, because the
// search stops at the first match. The type and function planners already have the Handler
// signature and stand here without a route.
constexpr std::array kRoutes = {
    Route{PG_QUERY__NODE__NODE_INSERT_STMT, insert_route},
    Route{PG_QUERY__NODE__NODE_UPDATE_STMT, update_route},
    Route{PG_QUERY__NODE__NODE_DELETE_STMT, delete_route},
    Route{PG_QUERY__NODE__NODE_SELECT_STMT, select_route},
    Route{PG_QUERY__NODE__NODE_CREATE_STMT, create_route},
    Route{PG_QUERY__NODE__NODE_CREATE_TABLE_AS_STMT, create_table_as_route},
    Route{PG_QUERY__NODE__NODE_COPY_STMT, copy_route},
    Route{PG_QUERY__NODE__NODE_TRUNCATE_STMT, truncate_route},
    Route{PG_QUERY__NODE__NODE_DROP_STMT, drop_route},
    Route{PG_QUERY__NODE__NODE_CREATE_SCHEMA_STMT, create_schema_route},
    Route{PG_QUERY__NODE__NODE_CREATEDB_STMT, createdb_route},
    Route{PG_QUERY__NODE__NODE_DROPDB_STMT, dropdb_route},
    Route{PG_QUERY__NODE__NODE_CREATE_ROLE_STMT, create_role_route},
    Route{PG_QUERY__NODE__NODE_ALTER_ROLE_STMT, alter_role_route},
    Route{PG_QUERY__NODE__NODE_DROP_ROLE_STMT, drop_role_route},
    Route{PG_QUERY__NODE__NODE_CREATE_EXTENSION_STMT, create_extension_route},
    Route{PG_QUERY__NODE__NODE_DEFINE_STMT, plan_define_type},
    Route{PG_QUERY__NODE__NODE_COMPOSITE_TYPE_STMT, plan_composite_type},
    Route{PG_QUERY__NODE__NODE_CREATE_ENUM_STMT, plan_create_enum},
    Route{PG_QUERY__NODE__NODE_CREATE_RANGE_STMT, plan_create_range},
    Route{PG_QUERY__NODE__NODE_CREATE_FUNCTION_STMT, plan_create_function},
    Route{PG_QUERY__NODE__NODE_VARIABLE_SET_STMT, variable_set_route},
    Route{PG_QUERY__NODE__NODE_VARIABLE_SHOW_STMT, variable_show_route},
    Route{PG_QUERY__NODE__NODE_TRANSACTION_STMT, transaction_route},
    Route{PG_QUERY__NODE__NODE_DECLARE_CURSOR_STMT, declare_cursor_route},
    Route{PG_QUERY__NODE__NODE_FETCH_STMT, fetch_route},
    Route{PG_QUERY__NODE__NODE_CLOSE_PORTAL_STMT, close_portal_route},
    Route{PG_QUERY__NODE__NODE_DEALLOCATE_STMT, deallocate_route},
    Route{PG_QUERY__NODE__NODE_NOTIFY_STMT, notify_route},
    Route{PG_QUERY__NODE__NODE_LISTEN_STMT, listen_route},
    Route{PG_QUERY__NODE__NODE_UNLISTEN_STMT, unlisten_route},
    Route{PG_QUERY__NODE__NODE_DO_STMT, do_route},
};

// A linear scan of the table; a kind without a row gives nullptr, which the caller must test
// before calling.
Handler handler_for(PgQuery__Node__NodeCase node) {
  const auto* route =
      std::find_if(kRoutes.begin(), kRoutes.end(), [&](const Route& r) { return r.node == node; });
  return route != kRoutes.end() ? route->handler : nullptr;
}

// A relation name with a database part names the session's own database
// or fails: every other database lives apart, and reading the local table
// of the same name instead would answer about the wrong one.
Result<void> refuse_other_databases(std::span<const PgQuery__RangeVar* const> relations) {
  // own can still be empty after the question was asked, so own_known records the asking
  // separately and current_database is called at most once per statement.
  std::optional<std::string> own;
  bool own_known = false;
  for (const PgQuery__RangeVar* r : relations) {
    // protobuf-c represents an unset string as an empty one, so the empty test matters as much as
    // the null test.
    if (r->catalogname == nullptr || *r->catalogname == '\0') continue;
    if (!own_known) {
      own = current_database();
      own_known = true;
    }
    // With no known database of its own, the session has every database part refused. In database
    // app, app.public.t passes, while other.public.t fails with "other.public.t" in the message.
    if (own && *own == r->catalogname) continue;
    return std::unexpected(Error::feature_not_supported(
        std::string("cross-database references are not implemented: \"") + r->catalogname + "." +
        (r->schemaname != nullptr ? r->schemaname : "") + "." +
        (r->relname != nullptr ? r->relname : "") + "\""));
  }
  return {};
}

constexpr std::string_view kCatalogSchema = "pg_catalog";
constexpr std::string_view kInformationSchema = "information_schema";

// A relation name with a schema part names that schema's relation alone:
// the catalog's relations live in pg_catalog and nowhere else, a user
// table is never read for a pg_catalog name, and information_schema holds
// none here. Only the bare name is looked up further on, so a name that
// its schema does not hold fails here rather than reaching a relation of
// the same bare name in another schema. The table a CREATE makes is left
// to that statement.
Result<void> check_relation_schemas(const PgQuery__Node& node,
                                    std::span<const PgQuery__RangeVar* const> relations,
                                    const TableLookup& lookup) {
  // The new table is recognised by node address, not by name. In CREATE TABLE s.t AS SELECT ...
  // FROM s.t the source is a separate node, so it is still checked. This works because the
  // relations point into the same tree as node.
  const PgQuery__RangeVar* created = nullptr;
  if (node.node_case == PG_QUERY__NODE__NODE_CREATE_STMT && node.create_stmt != nullptr)
    created = node.create_stmt->relation;
  if (node.node_case == PG_QUERY__NODE__NODE_CREATE_TABLE_AS_STMT &&
      node.create_table_as_stmt != nullptr && node.create_table_as_stmt->into != nullptr)
    created = node.create_table_as_stmt->into->rel;
  for (const PgQuery__RangeVar* r : relations) {
    // Bare names are skipped and left to the statement's planner; this also passes over references
    // to a WITH query, which are RangeVar nodes without a schema.
    if (r == created || r->schemaname == nullptr || *r->schemaname == '\0' ||
        r->relname == nullptr)
      continue;
    const std::string_view schema = r->schemaname;
    // Starting from false refuses information_schema names without any lookup.
    bool held = false;
    if (schema != kInformationSchema) {
      auto def = lookup(r->relname);
      // A pg_catalog name needs a definition marked as a catalog relation. Under other schemas a
      // name fails only if it resolves to a catalog relation; an unknown one, such as
      // public.nosuch, passes here so that the statement's planner can report it or allow for it.
      held =
          schema == kCatalogSchema ? def && def->catalog_relation : !def || !def->catalog_relation;
    }
    if (!held)
      return std::unexpected(Error::undefined_table(std::string(schema) + "." + r->relname));
  }
  return {};
}

}  // namespace

// Each stage returns its error at once, so their order decides what the client sees: parsing,
// parameter numbers, databases, schemas, then the statement kind. An unsupported statement that
// names another database reports the database.
Result<Statement> plan_with_params(std::string_view text, const TableLookup& lookup,
                                   std::span<const morvalen_core::BsonValue> params) {
  auto statement = parse_one(text);
  if (!statement) return std::unexpected(statement.error());
  // The parse tree keeps a parameter's number in 32 bits: a larger one
  // would come out wrapped, as $0 or as another parameter, so it is
  // refused by the number the client wrote. A text without a "$" has no
  // parameter to count.
  if (const uint64_t n = text.find('$') == std::string_view::npos ? 0 : max_param_number(text);
      n > kMaxParamNumber)
    return std::unexpected(Error::parameter(std::string(kNoSuchParameter) + std::to_string(n)));
  // node and the collected relation pointers borrow from statement, which must stay in scope until
  // the handler returns.
  const PgQuery__Node& node = **statement;
  // The relations the statement names, in the order the checks report.
  std::vector<const PgQuery__RangeVar*> relations;
  // The walk covers the whole tree, so relations in joins and subqueries are checked like the
  // outermost ones. Going breadth first, it lists names nearer the root earlier, and of two bad
  // names within one check the earlier is reported. Each message type has a single descriptor, so
  // comparing addresses identifies a RangeVar and makes the cast valid.
  walk::breadth_first(&node.base, [&](const ProtobufCMessage& m) {
    if (m.descriptor == &pg_query__range_var__descriptor)
      relations.push_back(reinterpret_cast<const PgQuery__RangeVar*>(&m));
  });
  if (auto local = refuse_other_databases(relations); !local)
    return std::unexpected(local.error());
  if (auto held = check_relation_schemas(node, relations, lookup); !held)
    return std::unexpected(held.error());
  Handler handler = handler_for(node.node_case);
  // Refused here, before the call through the pointer; the route then gets a node of exactly the
  // kind its row names.
  if (handler == nullptr) return std::unexpected(Error::unsupported(disc(node)));
  return handler(node, lookup, params);
}

}  // namespace morvalen_pgplan
