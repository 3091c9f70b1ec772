// Who may use a table: its owner and superusers. Sessions of the built-in
// superuser, of alice and of bob over one store, each statement planned as
// the statement driver plans it.
#include <gtest/gtest.h>

#include "../catalog/catalog_test_support.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgserver/database_registry.h"
#include "morvalen_pgserver/roles.h"

namespace morvalen_pgserver {
namespace {

using halvern::api::results::Response;
using testing::info_of;
using Responses = std::vector<Response>;

// Each test gets a fresh setup of two login roles and a database record naming alice as owner. The
// statements of a test share one store, so what one session makes or drops is there for the next.
class Privileges : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    // Role OIDs start just above the reserved range: alice gets the first free one, bob the next.
    int64_t oid = kLastReservedRoleOid;
    for (const char* name : {"alice", "bob"}) {
      RoleInfo role = new_role(name, ++oid);
      role.canlogin = true;
      // Alice needs createdb for the tests in which she makes a database. Bob lacks both that
      // right and the ownership of the database, so his refusals come from having neither.
      role.createdb = std::string_view(name) == "alice";
      ASSERT_TRUE(write_role(*store_, role, true));
    }
    // alice owns the database the sessions work in.
    auto recorded = store_->insert_one(
        kSystemDatabase, kDatabasesCollection,
        morvalen_core::encode_document(
            {{"_id", testing::kCatalogDb}, {"oid", int64_t{16390}}, {"owner", "alice"}}));
    // The rows in which alice creates tables, types and schemas rest on this record, so a failed
    // write ends the setup here.
    ASSERT_TRUE(recorded) << recorded.error().text();
    alice_ = session();
    alice_->set_session_user("alice");
    bob_ = session();
    bob_->set_session_user("bob");
  }

  // Plans with the session's own table lookup and time zone, then executes. A planning error is
  // turned into the same form as an execution error, so a test can compare code and message
  // without knowing which stage refused the statement.
  halvern::Result<Responses> run(const std::shared_ptr<PgHandler>& s, std::string_view sql) {
    // Comes before planning, so that types made by earlier statements are in place when the
    // planner resolves names.
    s->install_user_types();
    auto plan = morvalen_pgplan::plan_with_session_types(
        sql, [&](std::string_view t) { return s->lookup(t); }, {}, {}, s->session_timezone());
    if (!plan) return std::unexpected(PgHandler::err(plan.error()));
    return s->execute(std::move(*plan), 0);
  }
  // A failure is recorded but does not end the test, so a broken setup statement may also show up
  // as failures in later rows.
  void ok(const std::shared_ptr<PgHandler>& s, std::string_view sql) {
    auto r = run(s, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
  }

  struct Case {
    std::shared_ptr<PgHandler> session;
    std::string_view sql;
    std::string_view code;  // empty: the statement succeeds
    std::string_view message;
  };
  // Rows run in order and their effects stay, so a row may rely on one above it. A refusal must
  // match in both code and message, because many different refusals share 42501.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // Names the user and the statement in the output, since a failure inside this loop would
      // otherwise point at the same line for each row.
      SCOPED_TRACE(std::string(c.session->session_user_name()) + ": " + std::string(c.sql));
      auto r = run(c.session, c.sql);
      if (c.code.empty()) {
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        continue;
      }
      auto e = info_of(r);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message, c.message);
    }
  }

  std::shared_ptr<PgHandler> alice_, bob_;
};

// Three tables with three owners: at is alice's, pt the superuser's and bt bob's. This lets a
// statement mix a table the user may use with one he may not.
TEST_F(Privileges, OnlyTheOwnerOrASuperuserUsesATable) {
  ok(alice_, "CREATE TABLE at (id int primary key, a int)");
  ok(alice_, "INSERT INTO at VALUES (1, 10)");
  ok(a_, "CREATE TABLE pt (id int primary key)");
  // bob may create nothing lasting in alice's database, so his table is
  // recorded as a server would have recorded it.
  auto bt = testing::table_named("bt");
  bt.owner = "bob";
  put("__sql_catalog__", bt.to_document());
  // The catalog record only describes the table. The collection that holds its rows has to be made
  // as well, since no CREATE TABLE ran for it.
  ASSERT_TRUE(store_->create_collection(testing::kCatalogDb, "bt"));
  // The record went straight into the store, so the session is told that definitions changed
  // before a statement names bt.
  a_->definitions_changed();
  const std::string_view denied = "permission denied for table at";
  // Reading through a join, a UNION, COPY or INSERT ... SELECT is refused just like a plain
  // SELECT. DROP TABLE bt, at must fail as a whole: bob's later SELECT from bt succeeds only if
  // his own table was not dropped before at was refused.
  check({
      {bob_, "SELECT * FROM at", "42501", denied},
      {bob_, "SELECT count(*) FROM at", "42501", denied},
      {bob_, "INSERT INTO at VALUES (2, 20)", "42501", denied},
      {bob_, "UPDATE at SET a = 0", "42501", denied},
      {bob_, "DELETE FROM at", "42501", denied},
      {bob_, "TRUNCATE at", "42501", denied},
      {bob_, "COPY at TO STDOUT", "42501", denied},
      {bob_, "COPY (SELECT * FROM at) TO STDOUT", "42501", denied},
      {bob_, "DROP TABLE at", "42501", "must be owner of table at"},
      {bob_, "DROP TABLE bt, at", "42501", "must be owner of table at"},
      {bob_, "SELECT bt.c0, at.a FROM bt JOIN at ON bt.c0 = at.id", "42501", denied},
      // Of two refused tables the first the statement names is reported.
      {bob_, "SELECT at.a FROM at JOIN pt ON at.id = pt.id", "42501", denied},
      {bob_, "SELECT pt.id FROM pt JOIN at ON pt.id = at.id", "42501",
       "permission denied for table pt"},
      {bob_, "SELECT c0 FROM bt UNION SELECT a FROM at", "42501", denied},
      {bob_, "INSERT INTO bt SELECT * FROM at", "42501", denied},
      {alice_, "CREATE TABLE copied AS SELECT * FROM pt", "42501",
       "permission denied for table pt"},
      {alice_, "CREATE TABLE child (id int REFERENCES pt)", "42501",
       "permission denied for table pt"},
      // The catalog relations stay readable.
      {bob_, "SELECT count(*) FROM pg_tables", "", ""},
      {bob_, "SELECT count(*) FROM pg_type", "", ""},
      {bob_, "SELECT c0 FROM bt", "", ""},
      {alice_, "SELECT * FROM at", "", ""},
      {alice_, "UPDATE at SET a = 11", "", ""},
      {a_, "SELECT at.a, pt.id FROM at JOIN pt ON at.id = pt.id", "", ""},
      {a_, "INSERT INTO at VALUES (3, 30)", "", ""},
  });
  // Nothing the refused statements meant to make or change was made.
  EXPECT_FALSE(a_->lookup("copied"));
  EXPECT_FALSE(a_->lookup("child"));
  // The superuser may also drop a table that belongs to another role.
  ok(a_, "DROP TABLE at");
}

// Only the database's owner, or a superuser, creates lasting things in it;
// a temporary table anyone may make.
TEST_F(Privileges, OnlyTheDatabasesOwnerCreatesInIt) {
  const std::string_view in_public = "permission denied for schema public";
  // A refused schema names the database, while tables and types name the schema public they would
  // go into. Alice may create databases, but not one owned by bob. A missing owner is reported as
  // 42704, even to a superuser. The last row needs the forbob made just above it.
  check({
      {bob_, "CREATE TABLE b (a int)", "42501", in_public},
      {bob_, "CREATE TABLE b AS SELECT 1 AS a", "42501", in_public},
      {bob_, "CREATE TYPE bm AS ENUM ('x')", "42501", in_public},
      {bob_, "CREATE TYPE bp AS (x int)", "42501", in_public},
      {bob_, "CREATE SCHEMA bs", "42501", "permission denied for database app"},
      {bob_, "CREATE TEMP TABLE bt (a int)", "", ""},
      {alice_, "CREATE TABLE a1 (a int)", "", ""},
      {alice_, "CREATE SCHEMA s1", "", ""},
      {a_, "CREATE TABLE p1 (a int)", "", ""},
      // A database made for another role is a superuser's to make.
      {alice_, "CREATE DATABASE forbob OWNER bob", "42501", "must be member of role \"bob\""},
      {a_, "CREATE DATABASE forbob OWNER nobody", "42704", "role \"nobody\" does not exist"},
      {a_, "CREATE DATABASE forbob OWNER bob", "", ""},
      {alice_, "DROP DATABASE forbob", "42501", "must be owner of database forbob"},
  });
  // The lookup answers in two layers: the outer one says whether the store could be read, the
  // inner one whether the database exists. Both are checked before the owner is read.
  auto forbob = databases_->lookup(*store_, "forbob");
  ASSERT_TRUE(forbob);
  ASSERT_TRUE(*forbob);
  // The owner is the role named in the statement, not the superuser who ran it.
  EXPECT_EQ((**forbob).owner, "bob");
  EXPECT_FALSE(a_->lookup("b"));
}

// A table recorded before owners were belongs to the built-in superuser;
// one whose name the store keeps for itself is a superuser's only, whoever
// recorded it.
TEST_F(Privileges, RecordsWithoutAnOwnerAndReservedNamesAreTheSuperusers) {
  put("__sql_catalog__", testing::table_named("legacy").to_document());
  // Alice is recorded as the owner here, yet the rows below refuse her: for a reserved name the
  // record's owner does not count.
  auto reserved = testing::table_named("oplog.rs");
  reserved.owner = "alice";
  put("__sql_catalog__", reserved.to_document());
  a_->definitions_changed();
  // Unlike bt in the first test, no collection is made for these tables, and the superuser's reads
  // and the insert still have to succeed.
  check({
      {alice_, "SELECT * FROM legacy", "42501", "permission denied for table legacy"},
      {alice_, "SELECT * FROM \"oplog.rs\"", "42501", "permission denied for table oplog.rs"},
      {a_, "SELECT * FROM legacy", "", ""},
      {a_, "INSERT INTO legacy VALUES (1, 2)", "", ""},
      {a_, "SELECT * FROM \"oplog.rs\"", "", ""},
  });
}

// Owning the database does not make alice the owner of what others made in it: she may not drop
// pmood, nor the enum without an owner, which falls to the superuser.
TEST_F(Privileges, OnlyTheOwnerOrASuperuserDropsATypeOrADatabase) {
  // An enum recorded before owners were.
  put("__sql_enums__", {{"_id", "old"},
                        {"enum", "old"},
                        {"schema", "public"},
                        {"labels", morvalen_core::BsonArray{"x"}},
                        {"oid", int64_t{65000}}});
  a_->definitions_changed();
  // One enum and one composite type, so that both kinds go through the owner check.
  ok(alice_, "CREATE TYPE amood AS ENUM ('a')");
  ok(alice_, "CREATE TYPE apair AS (x int, y int)");
  ok(a_, "CREATE TYPE pmood AS ENUM ('p')");
  ok(alice_, "CREATE DATABASE adb");
  ok(a_, "CREATE DATABASE pdb");
  // The refusals come first, while the types and databases still exist. The drops that succeed
  // afterwards also show that the refused ones removed nothing. One DROP TYPE takes an enum and a
  // composite together.
  check({
      {bob_, "DROP TYPE amood", "42501", "must be owner of type amood"},
      {bob_, "DROP TYPE apair", "42501", "must be owner of type apair"},
      {alice_, "DROP TYPE pmood", "42501", "must be owner of type pmood"},
      {alice_, "DROP TYPE old", "42501", "must be owner of type old"},
      {bob_, "DROP DATABASE adb", "42501", "must be owner of database adb"},
      {alice_, "DROP DATABASE pdb", "42501", "must be owner of database pdb"},
      {alice_, "DROP DATABASE postgres", "42501", "must be owner of database postgres"},
      {alice_, "DROP TYPE amood, apair", "", ""},
      {a_, "DROP TYPE pmood, old", "", ""},
      {alice_, "DROP DATABASE adb", "", ""},
      {a_, "DROP DATABASE pdb", "", ""},
  });
}

// All rows run as the superuser, so these names are closed to everyone and the refusal is not
// about privileges. Databases answer with 42939 and tables with 42602.
TEST_F(Privileges, ReservedNamesAreRefusedBeforeAnythingIsMade) {
  check({
      {a_, "CREATE DATABASE local", "42939", "database name \"local\" is reserved"},
      {a_, "CREATE DATABASE admin", "42939", "database name \"admin\" is reserved"},
      {a_, "CREATE DATABASE config", "42939", "database name \"config\" is reserved"},
      {a_, "DROP DATABASE local", "42939", "database name \"local\" is reserved"},
      {a_, "CREATE TABLE \"oplog.rs\" (a int)", "42602",
       "table name \"oplog.rs\" is reserved for system collections"},
      {a_, "CREATE TABLE \"system.users\" (a int)", "42602",
       "table name \"system.users\" is reserved for system collections"},
  });
  // The read itself must succeed and find nothing, which tells "not created" apart from a failed
  // lookup.
  auto local = databases_->lookup(*store_, "local");
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local);
  EXPECT_FALSE(a_->lookup("oplog.rs"));
}

// The error quotes the full three-part name. It is the same for nosuchdb, which was never made, so
// the refusal does not depend on whether the other database exists.
TEST_F(Privileges, NamesOfAnotherDatabaseAreRefused) {
  ok(a_, "CREATE TABLE t (a int)");
  const std::string_view cross = "cross-database references are not implemented: ";
  struct Refused {
    std::string_view sql, name;
  } refused[] = {
      {"SELECT * FROM other.public.t", "\"other.public.t\""},
      {"SELECT * FROM nosuchdb.nosuchschema.t", "\"nosuchdb.nosuchschema.t\""},
      {"INSERT INTO other.public.t VALUES (1)", "\"other.public.t\""},
      {"SELECT * FROM t JOIN other.public.t u ON true", "\"other.public.t\""},
      {"TRUNCATE other.public.t", "\"other.public.t\""},
      {"COPY other.public.t TO STDOUT", "\"other.public.t\""},
      {"DROP TABLE other.public.t", "\"other.public.t\""},
  };
  // The statements reach a table by reading, inserting, joining, truncating, copying and dropping,
  // so each of these paths has to notice the foreign database name.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.sql);
    auto e = info_of(run(a_, r.sql));
    EXPECT_EQ(e.code, "0A000");
    EXPECT_EQ(e.message, std::string(cross) + std::string(r.name));
  }
  // The local table was left alone; the session's own database may be named.
  ok(a_, "SELECT * FROM app.public.t");
  // Dropping through the full name also confirms that the refused DROP and TRUNCATE of
  // other.public.t did not take the local t with them.
  ok(a_, "DROP TABLE app.public.t");
}

// The session's identity is the role that logged in: SET ROLE and SET
// SESSION AUTHORIZATION to another role are refused, not ignored.
TEST_F(Privileges, SetRoleIsRefusedUnlessItChangesNothing) {
  // The refusal does not depend on rank: the superuser may not become alice, and alice may not
  // become postgres. Naming the role the session already has, NONE, DEFAULT and the RESET forms
  // succeed because the identity stays the same.
  check({
      {a_, "SET ROLE alice", "0A000", "SET ROLE is not supported yet"},
      {a_, "SET LOCAL ROLE alice", "0A000", "SET ROLE is not supported yet"},
      {a_, "SET SESSION AUTHORIZATION alice", "0A000",
       "SET SESSION AUTHORIZATION is not supported yet"},
      {alice_, "SET ROLE postgres", "0A000", "SET ROLE is not supported yet"},
      {a_, "SET ROLE postgres", "", ""},
      {a_, "SET ROLE NONE", "", ""},
      {a_, "RESET ROLE", "", ""},
      {a_, "SET SESSION AUTHORIZATION DEFAULT", "", ""},
      {a_, "RESET SESSION AUTHORIZATION", "", ""},
  });
}

}  // namespace
}  // namespace morvalen_pgserver
