/*
 * Holds the column names and types of the emulated catalog relations in constant tables and turns
 * them into a table definition on request. virtual_table finds the relation by name and copies its
 * columns out, so a caller gets an ordinary table definition, marked as a catalog relation. No
 * rows are kept here: they come from the builders behind type_relation_rows and
 * session_relation_rows, which write documents keyed by the same column names. A column added,
 * renamed or moved here therefore needs the same change in its builder.
 */
#include "morvalen_pgserver/emulated_relations.h"

#include <span>
#include <utility>

namespace morvalen_pgserver {
namespace {

// Both views point at string literals, which live as long as the program, so the tables own no
// text.
struct ColumnSpec {
  std::string_view name;
  std::string_view type;
};

// The span refers to one of the arrays below without copying it, so those arrays must have static
// storage; its length follows from the array.
struct Relation {
  std::string_view name;
  std::span<const ColumnSpec> columns;
};

// Serves both pg_roles and pg_authid, since role_rows builds the two with the same keys.
// rolconnlimit is int4, which is why int32_or_unlimited narrows the stored limit.
constexpr ColumnSpec kRoleColumns[] = {
    {"oid", "oid"},
    {"rolname", "name"},
    {"rolsuper", "bool"},
    {"rolinherit", "bool"},
    {"rolcreaterole", "bool"},
    {"rolcreatedb", "bool"},
    {"rolcanlogin", "bool"},
    {"rolreplication", "bool"},
    {"rolconnlimit", "int4"},
    {"rolpassword", "text"},
    {"rolvaliduntil", "timestamptz"},
    {"rolbypassrls", "bool"},
    {"rolconfig", "text[]"},
};

constexpr ColumnSpec kPgType[] = {{"typname", "name"},
                                  {"oid", "int8"},
                                  {"typarray", "int8"},
                                  {"typdelim", "text"},
                                  {"typrelid", "oid"}};
// enumsortorder receives whole numbers from 1 upwards, which a float4 holds exactly up to
// 16777216.
constexpr ColumnSpec kPgEnum[] = {
    {"enumtypid", "oid"}, {"enumsortorder", "float4"}, {"enumlabel", "name"}};
constexpr ColumnSpec kPgAttribute[] = {{"attrelid", "oid"},
                                       {"attname", "name"},
                                       {"atttypid", "oid"},
                                       {"attnum", "int2"},
                                       {"attisdropped", "bool"}};
constexpr ColumnSpec kPgRange[] = {
    {"rngtypid", "oid"}, {"rngsubtype", "oid"}, {"rngmultitypid", "oid"}};
constexpr ColumnSpec kPgExtension[] = {
    {"oid", "oid"}, {"extname", "name"}, {"extversion", "text"}, {"extrelocatable", "bool"}};
// Draws on the same role records as kRoleColumns under other names, without the inherit,
// createrole, canlogin and connlimit columns.
constexpr ColumnSpec kPgUser[] = {
    {"usename", "name"},  {"usesysid", "oid"},         {"usecreatedb", "bool"},
    {"usesuper", "bool"}, {"userepl", "bool"},         {"usebypassrls", "bool"},
    {"passwd", "text"},   {"valuntil", "timestamptz"}, {"useconfig", "text[]"}};
constexpr ColumnSpec kPgTables[] = {{"schemaname", "name"},  {"tablename", "name"},
                                    {"tableowner", "name"},  {"tablespace", "name"},
                                    {"hasindexes", "bool"},  {"hasrules", "bool"},
                                    {"hastriggers", "bool"}, {"rowsecurity", "bool"}};
// The last four columns are Null in each row database_rows builds; their types still tell a client
// what to expect.
constexpr ColumnSpec kPgDatabase[] = {{"oid", "oid"},
                                      {"datname", "name"},
                                      {"datdba", "oid"},
                                      {"encoding", "int4"},
                                      {"datlocprovider", "char"},
                                      {"datistemplate", "bool"},
                                      {"datallowconn", "bool"},
                                      {"datconnlimit", "int4"},
                                      {"datfrozenxid", "xid"},
                                      {"datminmxid", "xid"},
                                      {"dattablespace", "oid"},
                                      {"datcollate", "text"},
                                      {"datctype", "text"},
                                      {"daticulocale", "text"},
                                      {"daticurules", "text"},
                                      {"datcollversion", "text"},
                                      {"datacl", "text"}};
constexpr ColumnSpec kPgCursors[] = {{"name", "text"},          {"statement", "text"},
                                     {"is_holdable", "bool"},   {"is_binary", "bool"},
                                     {"is_scrollable", "bool"}, {"creation_time", "timestamptz"}};
// The two regtype[] columns are filled with arrays of type names, not of OIDs.
constexpr ColumnSpec kPgPreparedStatements[] = {{"name", "text"},
                                                {"statement", "text"},
                                                {"prepare_time", "timestamptz"},
                                                {"parameter_types", "regtype[]"},
                                                {"result_types", "regtype[]"},
                                                {"from_sql", "bool"},
                                                {"generic_plans", "int8"},
                                                {"custom_plans", "int8"}};
constexpr ColumnSpec kPgPreparedXacts[] = {{"transaction", "xid"},
                                           {"gid", "text"},
                                           {"prepared", "timestamptz"},
                                           {"owner", "name"},
                                           {"database", "name"}};
// Columns without a source, such as xact_start and wait_event, stay declared and are filled with
// Null, so a query that names them still resolves.
constexpr ColumnSpec kPgStatActivity[] = {{"datid", "oid"},
                                          {"datname", "name"},
                                          {"pid", "int4"},
                                          {"leader_pid", "int4"},
                                          {"usesysid", "oid"},
                                          {"usename", "name"},
                                          {"application_name", "text"},
                                          {"client_addr", "inet"},
                                          {"client_hostname", "text"},
                                          {"client_port", "int4"},
                                          {"backend_start", "timestamptz"},
                                          {"xact_start", "timestamptz"},
                                          {"query_start", "timestamptz"},
                                          {"state_change", "timestamptz"},
                                          {"wait_event_type", "text"},
                                          {"wait_event", "text"},
                                          {"state", "text"},
                                          {"backend_xid", "xid"},
                                          {"backend_xmin", "xid"},
                                          {"query_id", "int8"},
                                          {"query", "text"},
                                          {"backend_type", "text"}};

// A relation exists for virtual_table only if it has an entry here. The names must also match
// those tested by type_relation_rows and session_relation_rows, or a relation would have columns
// and no row builder.
constexpr Relation kRelations[] = {
    {"pg_type", kPgType},
    {"pg_enum", kPgEnum},
    {"pg_attribute", kPgAttribute},
    {"pg_range", kPgRange},
    {"pg_extension", kPgExtension},
    {"pg_roles", kRoleColumns},
    {"pg_authid", kRoleColumns},
    {"pg_user", kPgUser},
    {"pg_tables", kPgTables},
    {"pg_database", kPgDatabase},
    {"pg_cursors", kPgCursors},
    {"pg_prepared_statements", kPgPreparedStatements},
    {"pg_prepared_xacts", kPgPreparedXacts},
    {"pg_stat_activity", kPgStatActivity},
};

}  // namespace

// Searches by exact spelling, so the name must be the bare lower-case relation name without a
// schema. Each call builds a fresh definition whose strings are copies, so it outlives the
// caller's view. An empty result says that the name is not an emulated relation; it is not an
// error.
std::optional<morvalen_pgcatalog::TableDef> virtual_table(std::string_view name) {
  for (const auto& rel : kRelations) {
    if (rel.name != name) continue;
    morvalen_pgcatalog::TableDef def;
    def.table = std::string(name);
    def.catalog_relation = true;
    // Columns are appended in table order, the same order in which the builders write their keys.
    for (const auto& c : rel.columns) {
      morvalen_pgcatalog::Column col;
      col.name = std::string(c.name);
      col.type = std::string(c.type);
      def.columns.push_back(std::move(col));
    }
    return def;
  }
  return std::nullopt;
}

}  // namespace morvalen_pgserver
