// The rows of the emulated relations of roles, tables, databases and the
// live state of sessions. Every call reads its source afresh; each
// in-memory source is copied under its own lock in one pass.
#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "catalog_rows.h"
#include "morvalen_pgserver/backend_registry.h"
#include "morvalen_pgserver/database_registry.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;
using Rows = std::vector<BsonDocument>;

// Shown for every role in pg_roles and pg_user, with or without a stored password, so the column
// gives away neither the password nor whether one is set.
constexpr std::string_view kHiddenPassword = "********";
constexpr std::string_view kHiddenQuery = "<insufficient privilege>";
constexpr std::string_view kAuthidRefusal = "permission denied for table pg_authid";
constexpr std::string_view kClientBackend = "client backend";
constexpr std::string_view kPublicSchema = "public";
constexpr std::string_view kTempSchema = "pg_temp_1";
constexpr std::string_view kCatalogSchema = "pg_catalog";
// The catalog tables pg_tables lists in every database.
constexpr std::string_view kCatalogTables[] = {"pg_type",  "pg_attribute", "pg_range",
                                               "pg_enum",  "pg_extension", "pg_database",
                                               "pg_class", "pg_namespace", "pg_authid"};

BsonValue date_time(int64_t ms) { return BsonValue(BsonDateTime{ms}); }
// An absent time becomes a default BsonValue rather than a date of zero, which would read as 1
// January 1970.
BsonValue date_time(std::optional<int64_t> ms) { return ms ? date_time(*ms) : BsonValue(); }

// Fits a 64-bit connection limit into the int4 column: a value beyond the 32-bit range becomes -1,
// PostgreSQL's mark for no limit, instead of being cut to its low bits. 100 stays 100 and -1 stays
// -1, while 3000000000 gives -1.
int32_t int32_or_unlimited(int64_t v) {
  return v < INT32_MIN || v > INT32_MAX ? -1 : static_cast<int32_t>(v);
}

// Keeps the order of the names; an empty list gives an empty array, not Null.
BsonValue names_array(const std::vector<std::string>& names) {
  BsonArray out;
  out.reserve(names.size());
  for (const auto& n : names) out.emplace_back(n);
  return BsonValue(std::move(out));
}

// Builds both pg_roles (authid false) and pg_authid (authid true); the two share every column and
// differ only in who may read them and in rolpassword. Errors from the superuser test and from the
// role listing are passed on, so no partial list comes back.
halvern::Result<Rows> role_rows(PgHandler& session, bool authid) {
  // The privilege test comes before the roles are read, so a session without superuser rights gets
  // SQLSTATE 42501 and no password reaches a row. A test that fails to run is passed on as its own
  // error, not taken as a no.
  if (authid) {
    auto super = is_superuser(session);
    if (!super) return std::unexpected(std::move(super.error()));
    if (!*super) return std::unexpected(user_error("42501", std::string(kAuthidRefusal)));
  }
  auto list = roles(session.storage());
  if (!list) return std::unexpected(std::move(list.error()));
  Rows rows;
  for (const auto& r : *list) {
    // pg_authid carries the stored password, or Null for a role that has none; pg_roles carries
    // the mask in both cases.
    BsonValue password =
        authid ? (r.password ? BsonValue(*r.password) : BsonValue()) : BsonValue(kHiddenPassword);
    rows.push_back(BsonDocument{{"oid", r.oid},
                                {"rolname", r.name},
                                {"rolsuper", r.superuser},
                                {"rolinherit", r.inherit},
                                {"rolcreaterole", r.createrole},
                                {"rolcreatedb", r.createdb},
                                {"rolcanlogin", r.canlogin},
                                {"rolreplication", r.replication},
                                {"rolconnlimit", int32_or_unlimited(r.connlimit)},
                                {"rolpassword", std::move(password)},
                                {"rolvaliduntil", r.valid_until},
                                {"rolbypassrls", r.bypassrls},
                                {"rolconfig", BsonNull{}}});
  }
  return rows;
}

// Lists the login roles under pg_user's own column names. No superuser test is made here: passwd
// holds the mask in each row.
halvern::Result<Rows> user_rows(PgHandler& session) {
  auto list = roles(session.storage());
  if (!list) return std::unexpected(std::move(list.error()));
  Rows rows;
  for (const auto& r : *list) {
    // A role that cannot log in is left out here but stays visible through pg_roles.
    if (!r.canlogin) continue;
    rows.push_back(BsonDocument{{"usename", r.name},
                                {"usesysid", r.oid},
                                {"usecreatedb", r.createdb},
                                {"usesuper", r.superuser},
                                {"userepl", r.replication},
                                {"usebypassrls", r.bypassrls},
                                {"passwd", kHiddenPassword},
                                {"valuntil", r.valid_until},
                                {"useconfig", BsonNull{}}});
  }
  return rows;
}

// Fills in the columns that do not vary: tablespace is Null, and rules, triggers and row security
// read false for user and catalog tables alike.
BsonDocument table_row(std::string_view schema, std::string_view name, std::string_view owner,
                       bool has_indexes) {
  return BsonDocument{{"schemaname", schema},      {"tablename", name},
                      {"tableowner", owner},       {"tablespace", BsonNull{}},
                      {"hasindexes", has_indexes}, {"hasrules", false},
                      {"hastriggers", false},      {"rowsecurity", false}};
}

// User tables come first, in the order of their definitions, then the fixed catalog tables. The
// session's user is given as the owner of each user table, while the catalog tables carry the
// built-in role's name.
halvern::Result<Rows> table_rows(PgHandler& session) {
  const std::string owner = session.session_user_name();
  // A permanent table that the session's temporary one hides is listed
  // too, under its own schema.
  auto defs = session.all_table_defs(/*with_hidden=*/true);
  if (!defs) return std::unexpected(std::move(defs.error()));
  Rows rows;
  for (const auto& def : *defs) {
    // A user table counts as indexed when at least one of its columns belongs to the primary key;
    // with a key on columns a and b the search stops at a.
    const bool keyed =
        std::any_of(def.columns.begin(), def.columns.end(), [](const auto& c) { return c.pk; });
    rows.push_back(table_row(def.temp ? kTempSchema : kPublicSchema, def.table, owner, keyed));
  }
  for (std::string_view name : kCatalogTables)
    rows.push_back(table_row(kCatalogSchema, name, kBuiltInRoleName, true));
  return rows;
}

// A database list that cannot be read gives no rows rather than an error.
Rows database_rows(PgHandler& session) {
  Rows rows;
  auto all = session.databases()->all(session.storage());
  if (!all) return rows;
  // Only the OID, the name and the template and connection flags come from the registry; the other
  // columns are the same for each database.
  for (const auto& d : *all)
    rows.push_back(BsonDocument{{"oid", d.oid},
                                {"datname", d.name},
                                {"datdba", kBuiltInRoleOid},
                                {"encoding", int32_t{6}},
                                {"datlocprovider", "c"},
                                {"datistemplate", d.is_template},
                                {"datallowconn", d.allow_conn},
                                {"datconnlimit", int32_t{-1}},
                                {"datfrozenxid", int64_t{722}},
                                {"datminmxid", int64_t{1}},
                                {"dattablespace", int64_t{1663}},
                                {"datcollate", "C"},
                                {"datctype", "C"},
                                {"daticulocale", BsonNull{}},
                                {"daticurules", BsonNull{}},
                                {"datcollversion", BsonNull{}},
                                {"datacl", BsonNull{}}});
  return rows;
}

// Reads the cursors of this session only. The lock is held until the rows are finished, since the
// loop borrows names and cursors straight from the shared container.
Rows cursor_rows(PgHandler& session) {
  Rows rows;
  std::lock_guard lock(session.cursors.mu);
  for (const auto& [name, c] : session.cursors.value)
    rows.push_back(BsonDocument{{"name", name},
                                {"statement", c.query_text},
                                {"is_holdable", c.holdable},
                                {"is_binary", c.binary},
                                {"is_scrollable", c.scroll},
                                {"creation_time", date_time(c.created_ms)}});
  return rows;
}

// Holds the lock over the whole loop, as cursor_rows does. An absent result_types gives no array
// at all, whereas a present but empty one gives an empty array, so the two cases stay apart.
Rows prepared_statement_rows(PgHandler& session) {
  Rows rows;
  std::lock_guard lock(session.prepared.mu);
  for (const auto& p : session.prepared.value) {
    // The plan counters are derived, not counted: a statement with parameters reports 0 generic
    // and 1 custom plan, one without reports 1 and 0.
    const bool has_params = !p.parameter_types.empty();
    rows.push_back(
        BsonDocument{{"name", p.name},
                     {"statement", p.statement},
                     {"prepare_time", date_time(p.prepare_time_ms)},
                     {"parameter_types", names_array(p.parameter_types)},
                     {"result_types", p.result_types ? names_array(*p.result_types) : BsonValue()},
                     {"from_sql", false},
                     {"generic_plans", int64_t{has_params ? 0 : 1}},
                     {"custom_plans", int64_t{has_params ? 1 : 0}}});
  }
  return rows;
}

// The listing comes from storage, not from this session's state, and each row names its own owner
// and database. A failed read is wrapped in a message that says what could not be read.
halvern::Result<Rows> prepared_xact_rows(PgHandler& session) {
  auto list = session.storage().list_prepared_xacts();
  if (!list)
    return std::unexpected(PgHandler::storage_err("could not read the prepared transactions",
                                                  std::move(list.error())));
  // Ordering by xid makes the row order independent of the order in which storage returned the
  // list.
  std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.xid < b.xid; });
  Rows rows;
  for (const auto& x : *list)
    rows.push_back(BsonDocument{{"transaction", x.xid},
                                {"gid", x.gid},
                                {"prepared", date_time(x.prepared)},
                                {"owner", x.owner},
                                {"database", x.database}});
  return rows;
}

// Other roles' query texts are hidden from non-superusers: a text may hold
// a password (ALTER ROLE ... PASSWORD).
halvern::Result<Rows> activity_rows(PgHandler& session) {
  auto super = is_superuser(session);
  if (!super) return std::unexpected(std::move(super.error()));
  const std::string own_user = session.session_user_name();
  // The activities are copied so that the rows can be built after the registry lock is released;
  // no entry is touched once the callback has returned.
  std::vector<std::pair<int32_t, Activity>> copies;
  backend_registry::with_registry_locked([&](auto entries) {
    copies.reserve(entries.size());
    for (const auto& [pid, entry] : entries) copies.emplace_back(pid, entry->activity());
  });
  Rows rows;
  for (auto& [pid, a] : copies) {
    // A superuser sees each text, others only those of sessions under their own user name. For a
    // plain session of user app, rows of app keep their query and a row of user admin shows
    // kHiddenQuery, with its other columns unchanged.
    const bool visible = *super || a.usename == own_user;
    rows.push_back(BsonDocument{{"datid", int64_t{0}},
                                {"datname", a.datname},
                                {"pid", pid},
                                {"leader_pid", BsonNull{}},
                                {"usesysid", kBuiltInRoleOid},
                                {"usename", a.usename},
                                {"application_name", a.application_name},
                                {"client_addr", BsonNull{}},
                                {"client_hostname", BsonNull{}},
                                {"client_port", BsonNull{}},
                                {"backend_start", date_time(a.backend_start)},
                                {"xact_start", BsonNull{}},
                                {"query_start", date_time(a.query_start)},
                                {"state_change", date_time(a.state_change)},
                                {"wait_event_type", BsonNull{}},
                                {"wait_event", BsonNull{}},
                                {"state", a.state},
                                {"backend_xid", BsonNull{}},
                                {"backend_xmin", BsonNull{}},
                                {"query_id", BsonNull{}},
                                {"query", visible ? a.query : std::string(kHiddenQuery)},
                                {"backend_type", kClientBackend}});
  }
  return rows;
}

}  // namespace

// Names are compared exactly. An empty optional means the name is none of these relations, while
// an optional holding an empty vector means the relation exists and has no rows; a caller must
// keep the two apart.
CatalogRows session_relation_rows(PgHandler& session, std::string_view relation) {
  using Out = std::optional<Rows>;
  // Moves a builder's rows into the optional and leaves an error an error. The three builders that
  // return plain Rows have no error to report and skip it.
  auto wrap = [](halvern::Result<Rows> r) -> CatalogRows {
    if (!r) return std::unexpected(std::move(r.error()));
    return Out(std::move(*r));
  };
  if (relation == "pg_roles") return wrap(role_rows(session, false));
  if (relation == "pg_authid") return wrap(role_rows(session, true));
  if (relation == "pg_user") return wrap(user_rows(session));
  if (relation == "pg_tables") return wrap(table_rows(session));
  if (relation == "pg_database") return Out(database_rows(session));
  if (relation == "pg_cursors") return Out(cursor_rows(session));
  if (relation == "pg_prepared_statements") return Out(prepared_statement_rows(session));
  if (relation == "pg_prepared_xacts") return wrap(prepared_xact_rows(session));
  if (relation == "pg_stat_activity") return wrap(activity_rows(session));
  return Out();
}

}  // namespace morvalen_pgserver
