// The rows of pg_roles, pg_authid, pg_user, pg_tables, pg_database,
// pg_cursors, pg_prepared_statements, pg_prepared_xacts and
// pg_stat_activity, built from sessions over a store in a temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_rows.h"
#include "catalog_test_support.h"
#include "morvalen_pgserver/catalog_cache.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/roles.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::info_of;
using Rows = std::vector<BsonDocument>;

// The relations that RowsCarryEveryColumnInOrder checks one by one. A name outside this set can
// still be known to virtual_table, as pg_type is, and yet get no rows from session_relation_rows.
constexpr std::string_view kSessionRelations[] = {"pg_roles",
                                                  "pg_authid",
                                                  "pg_user",
                                                  "pg_tables",
                                                  "pg_database",
                                                  "pg_cursors",
                                                  "pg_prepared_statements",
                                                  "pg_prepared_xacts",
                                                  "pg_stat_activity"};

// Works on the two sessions of the base fixture, which share one store and one database registry.
// What a_ holds in memory, such as cursors and prepared statements, belongs to a_ alone, while
// stored roles and tables reach b_ as well.
class CatalogRowsSessions : public testing::CatalogFixture {
 protected:
  // The base SetUp has to come first: it opens the store and creates a_, which the next line uses.
  void SetUp() override {
    CatalogFixture::SetUp();
    a_->set_session_user("postgres");
  }

  // The `true` asks write_role for an insert, so a second role of the same name in one test would
  // fail here.
  void store_role(RoleInfo r) { ASSERT_TRUE(write_role(*store_, r, true)); }

  // Unwraps two layers. An error fails the test with its text, but an empty optional, meaning the
  // relation is not one of the session relations, comes back as no rows without a failure. Callers
  // therefore assert the size before they index into the result.
  Rows rows(PgHandler& s, std::string_view relation) {
    auto r = session_relation_rows(s, relation);
    EXPECT_TRUE(r) << relation << ": " << (r ? "" : r.error().text());
    if (!r || !*r) return {};
    return std::move(**r);
  }

  // An absent field gives a marker document, not null. Several tests expect BsonValue(), which is
  // null, and would pass on a misspelt or dropped column if absence looked the same.
  static const BsonValue& at(const BsonDocument& d, std::string_view field) {
    static const BsonValue missing = BsonValue(BsonDocument{{"missing", true}});
    const BsonValue* v = d.get(field);
    return v ? *v : missing;
  }
};

// Every row of every relation has exactly the relation's columns, in order.
TEST_F(CatalogRowsSessions, RowsCarryEveryColumnInOrder) {
  // The loop below wants rows from the relations it visits, so the test first gives them something
  // to show: a backend, a cursor, a prepared statement and a stored table. Without rows the
  // comparison of keys would have nothing to run on.
  a_->register_backend(900001, "key");
  {
    // The inner block releases the lock before rows() reads the cursors of the same session.
    std::lock_guard lock(a_->cursors.mu);
    a_->cursors.value["c"] = CursorState{};
  }
  {
    std::lock_guard lock(a_->prepared.mu);
    a_->prepared.value.push_back(PreparedRecord{"p", "SELECT 1", 5, {}, std::nullopt});
  }
  put(kCatalogCollection, testing::table_named("t").to_document());
  for (std::string_view relation : kSessionRelations) {
    auto def = virtual_table(relation);
    ASSERT_TRUE(def) << relation;
    std::vector<std::string> want;
    for (const auto& c : def->columns) want.push_back(c.name);
    Rows got = rows(*a_, relation);
    // Nothing here prepares a transaction, so this relation may be empty. Its rows, if it had any,
    // would still be checked below.
    if (relation != "pg_prepared_xacts") {
      EXPECT_FALSE(got.empty()) << relation;
    }
    for (const auto& row : got) {
      std::vector<std::string> keys;
      for (const auto& [name, v] : row) keys.push_back(name);
      // Comparing whole vectors catches a missing column, an extra one and a wrong order at once.
      EXPECT_EQ(keys, want) << relation;
    }
  }
  // pg_type is an emulated relation but not a session one: the call succeeds and the optional
  // inside is empty.
  EXPECT_FALSE(session_relation_rows(*a_, "pg_type").value());
}

TEST_F(CatalogRowsSessions, RoleRelations) {
  RoleInfo login = new_role("login", 16385);
  login.canlogin = true;
  login.createdb = true;
  // Above the int4 maximum of 2147483647. The row must show -1, not the 705032704 that cutting the
  // value to 32 bits would give.
  login.connlimit = 5000000000;
  login.password = "md5" + std::string(32, 'f');
  store_role(login);
  RoleInfo quiet = new_role("quiet", 16386);
  quiet.connlimit = 5;
  store_role(quiet);

  Rows roles = rows(*a_, "pg_roles");
  // The built-in role comes first, then the stored ones by OID: login with 16385, quiet with
  // 16386.
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0], (BsonDocument{{"oid", int64_t{10}},
                                    {"rolname", "postgres"},
                                    {"rolsuper", true},
                                    {"rolinherit", true},
                                    {"rolcreaterole", true},
                                    {"rolcreatedb", true},
                                    {"rolcanlogin", true},
                                    {"rolreplication", true},
                                    {"rolconnlimit", int32_t{-1}},
                                    {"rolpassword", "********"},
                                    {"rolvaliduntil", BsonValue()},
                                    {"rolbypassrls", true},
                                    {"rolconfig", BsonValue()}}));
  EXPECT_EQ(at(roles[1], "rolconnlimit"), BsonValue(int32_t{-1}));  // beyond int4
  EXPECT_EQ(at(roles[2], "rolconnlimit"), BsonValue(int32_t{5}));
  // quiet has no password and still shows asterisks, so pg_roles does not reveal whether one is
  // set. pg_authid below tells the two apart with a null.
  EXPECT_EQ(at(roles[2], "rolpassword"), BsonValue("********"));

  Rows authid = rows(*a_, "pg_authid");
  ASSERT_EQ(authid.size(), 3u);
  EXPECT_EQ(at(authid[0], "rolpassword"), BsonValue());
  EXPECT_EQ(at(authid[1], "rolpassword"), BsonValue(*login.password));
  EXPECT_EQ(at(authid[2], "rolpassword"), BsonValue());

  Rows users = rows(*a_, "pg_user");
  ASSERT_EQ(users.size(), 2u);  // quiet cannot log in
  EXPECT_EQ(at(users[1], "usename"), BsonValue("login"));
  EXPECT_EQ(at(users[1], "usesysid"), BsonValue(int64_t{16385}));
  EXPECT_EQ(at(users[1], "usecreatedb"), BsonValue(true));
  EXPECT_EQ(at(users[1], "passwd"), BsonValue("********"));
}

// Verifiers are for superusers only; so are other roles' query texts.
TEST_F(CatalogRowsSessions, WhatNonSuperusersSee) {
  RoleInfo alice = new_role("alice", 16385);
  alice.canlogin = true;
  // The right to create roles is given to show that it does not open pg_authid; alice is still
  // refused below.
  alice.createrole = true;
  store_role(alice);
  b_->set_session_user("alice");

  auto refused = session_relation_rows(*b_, "pg_authid");
  EXPECT_EQ(info_of(refused).code, "42501");
  EXPECT_EQ(info_of(refused).message, "permission denied for table pg_authid");
  EXPECT_EQ(rows(*b_, "pg_roles").size(), 2u);

  a_->register_backend(900011, "ka");
  b_->register_backend(900012, "kb");
  a_->backend()->update_activity([](Activity& x) {
    x.usename = "postgres";
    // The text holds a password, which is why another role must not be able to read it through
    // pg_stat_activity.
    x.query = "ALTER ROLE alice PASSWORD 'p'";
    x.state = "idle";
  });
  b_->backend()->update_activity([](Activity& x) {
    x.usename = "alice";
    x.query = "SELECT * FROM pg_stat_activity";
  });
  // Looks a row up by pid, so other backends in the view do not matter. The deduced return type is
  // a value, not a reference, which matters because the rows die with the loop. With no matching
  // row it gives null, and the comparisons below fail.
  auto query_of = [&](PgHandler& viewer, int32_t pid) {
    for (const auto& row : rows(viewer, "pg_stat_activity"))
      if (at(row, "pid") == BsonValue(pid)) return at(row, "query");
    return BsonValue();
  };
  EXPECT_EQ(query_of(*b_, 900011), BsonValue("<insufficient privilege>"));
  EXPECT_EQ(query_of(*b_, 900012), BsonValue("SELECT * FROM pg_stat_activity"));
  EXPECT_EQ(query_of(*a_, 900011), BsonValue("ALTER ROLE alice PASSWORD 'p'"));
  EXPECT_EQ(query_of(*a_, 900012), BsonValue("SELECT * FROM pg_stat_activity"));
}

TEST_F(CatalogRowsSessions, ActivityRow) {
  a_->register_backend(900021, "k");
  a_->backend()->update_activity([](Activity& x) {
    x.datname = "app";
    x.usename = "postgres";
    x.application_name = "psql";
    x.query = "SELECT 1";
    x.state = "active";
    x.query_start = 1000;
  });
  // The update above leaves backend_start alone, so the expected value is read back from the
  // backend.
  const int64_t started = a_->backend()->activity().backend_start;
  for (const auto& row : rows(*a_, "pg_stat_activity")) {
    if (at(row, "pid") != BsonValue(int32_t{900021})) continue;
    EXPECT_EQ(at(row, "datname"), BsonValue("app"));
    // The activity holds just the name postgres; the 10 is the OID of the built-in role of that
    // name.
    EXPECT_EQ(at(row, "usesysid"), BsonValue(int64_t{10}));
    EXPECT_EQ(at(row, "application_name"), BsonValue("psql"));
    EXPECT_EQ(at(row, "backend_start"), BsonValue(BsonDateTime{started}));
    EXPECT_EQ(at(row, "query_start"), BsonValue(BsonDateTime{1000}));
    // A time that was not set shows as null, while query_start, set to 1000, becomes a date of
    // 1000 milliseconds.
    EXPECT_EQ(at(row, "state_change"), BsonValue());
    EXPECT_EQ(at(row, "state"), BsonValue("active"));
    EXPECT_EQ(at(row, "backend_type"), BsonValue("client backend"));
    return;
  }
  // Reached when no row had the pid. Without this line the test would pass having checked nothing.
  ADD_FAILURE() << "no row for the registered backend";
}

TEST_F(CatalogRowsSessions, Tables) {
  auto keyed = testing::table_named("keyed");
  // The primary key is what makes hasindexes true for this table; scratch has none and shows
  // false.
  keyed.columns[0].pk = true;
  put(kCatalogCollection, keyed.to_document());
  // A temporary table is stored under a name made for its session. b_ later lists it under the
  // plain name scratch.
  put(kCatalogCollection,
      testing::table_named(b_->temporary_store_name("scratch"), 1, /*temp=*/true).to_document());
  b_->claim_temporary_table("scratch");
  // One stored table, keyed, and nine catalog tables make 10. b_ also sees its own scratch and
  // gets 11.
  EXPECT_EQ(rows(*a_, "pg_tables").size(), 10u);  // another session's temporary table
  // The owner shown for a stored table follows the session user, even one without a role record.
  // Catalog tables keep postgres as owner, as the last row shows.
  b_->set_session_user("someone");
  Rows got = rows(*b_, "pg_tables");
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], (BsonDocument{{"schemaname", "public"},
                                  {"tablename", "keyed"},
                                  {"tableowner", "someone"},
                                  {"tablespace", BsonValue()},
                                  {"hasindexes", true},
                                  {"hasrules", false},
                                  {"hastriggers", false},
                                  {"rowsecurity", false}}));
  EXPECT_EQ(at(got[1], "schemaname"), BsonValue("pg_temp_1"));
  EXPECT_EQ(at(got[1], "tablename"), BsonValue("scratch"));
  EXPECT_EQ(at(got[1], "hasindexes"), BsonValue(false));
  EXPECT_EQ(at(got[2], "tablename"), BsonValue("pg_type"));
  EXPECT_EQ(at(got[10], "tablename"), BsonValue("pg_authid"));
  EXPECT_EQ(at(got[10], "tableowner"), BsonValue("postgres"));
}

TEST_F(CatalogRowsSessions, PreparedStatements) {
  {
    std::lock_guard lock(a_->prepared.mu);
    // The two records differ in what the row derives from them. Without parameters the statement
    // counts as one generic plan, with parameters as one custom plan. An empty parameter list
    // gives an empty array, while unknown result types give null.
    a_->prepared.value.push_back(
        PreparedRecord{"plain", "SELECT 1", 1500, {}, std::vector<std::string>{"int4"}});
    a_->prepared.value.push_back(
        PreparedRecord{"params", "SELECT $1", 2500, {"int4", "text"}, std::nullopt});
  }
  Rows got = rows(*a_, "pg_prepared_statements");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (BsonDocument{{"name", "plain"},
                                  {"statement", "SELECT 1"},
                                  {"prepare_time", BsonDateTime{1500}},
                                  {"parameter_types", BsonArray{}},
                                  {"result_types", BsonArray{BsonValue("int4")}},
                                  {"from_sql", false},
                                  {"generic_plans", int64_t{1}},
                                  {"custom_plans", int64_t{0}}}));
  EXPECT_EQ(at(got[1], "parameter_types"),
            BsonValue(BsonArray{BsonValue("int4"), BsonValue("text")}));
  EXPECT_EQ(at(got[1], "result_types"), BsonValue());
  EXPECT_EQ(at(got[1], "generic_plans"), BsonValue(int64_t{0}));
  EXPECT_EQ(at(got[1], "custom_plans"), BsonValue(int64_t{1}));
}

TEST_F(CatalogRowsSessions, CursorsAndDatabases) {
  CursorState c;
  c.query_text = "DECLARE c CURSOR FOR SELECT 1";
  c.holdable = true;
  c.created_ms = 42;
  {
    std::lock_guard lock(a_->cursors.mu);
    // The state is moved into the map, so c must not be read after this line.
    a_->cursors.value["c"] = std::move(c);
  }
  EXPECT_EQ(rows(*a_, "pg_cursors"), (Rows{{{"name", "c"},
                                            {"statement", "DECLARE c CURSOR FOR SELECT 1"},
                                            {"is_holdable", true},
                                            {"is_binary", false},
                                            {"is_scrollable", false},
                                            {"creation_time", BsonDateTime{42}}}}));
  EXPECT_TRUE(rows(*b_, "pg_cursors").empty());  // the session's own only

  Rows dbs = rows(*a_, "pg_database");
  ASSERT_EQ(dbs.size(), 3u);
  EXPECT_EQ(at(dbs[0], "datname"), BsonValue("template1"));
  EXPECT_EQ(at(dbs[1], "datallowconn"), BsonValue(false));
  EXPECT_EQ(at(dbs[2], "oid"), BsonValue(int64_t{5}));
  EXPECT_EQ(at(dbs[2], "datistemplate"), BsonValue(false));
  EXPECT_EQ(at(dbs[2], "encoding"), BsonValue(int32_t{6}));
  EXPECT_EQ(at(dbs[2], "datfrozenxid"), BsonValue(int64_t{722}));
}

}  // namespace
}  // namespace morvalen_pgserver
