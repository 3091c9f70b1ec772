/*
 * Tests roles from their stored documents up to the SQL statements that change them. RolesTest
 * works on the functions directly: it writes documents, lists roles, mints OIDs and applies
 * options to a RoleInfo in memory. RoleStatements builds on it and plans and executes SQL on
 * sessions that share the store, so a change made by one session is seen by the others. Running
 * through both is the built-in postgres role, which exists without a document, keeps OID 10 and
 * takes just a few values from a stored one. Rights are checked by SQLSTATE code.
 */
#include "morvalen_pgserver/roles.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <variant>

#include "morvalen_auth/base64.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/storage.h"
#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

namespace msg = halvern::messages;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::RoleOptions;
using morvalen_pgplan::RolePassword;

class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = morvalen_storage::Storage::open(dir_.path());
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
    session_ = PgHandler::create(store_, databases_);
  }

  // Writes a raw document past write_role, so that tests can store wrong types and missing fields.
  void store_doc(const BsonDocument& d) {
    auto r =
        store_->insert_one(kSystemDatabase, kRolesCollection, morvalen_core::encode_document(d));
    ASSERT_TRUE(r) << r.error().text();
  }

  // Keeps the order that roles() returns, since the tests check order as well as content.
  std::vector<std::pair<std::string, int64_t>> listing() {
    auto all = roles(*store_);
    EXPECT_TRUE(all);
    std::vector<std::pair<std::string, int64_t>> out;
    if (all)
      for (const auto& r : *all) out.emplace_back(r.name, r.oid);
    return out;
  }

  // Taking the notices also empties the session's list, so a second call sees just newer ones.
  // Each line holds the code and message fields in wire order, with a space after each; expected
  // texts therefore end in a space.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& m : session_->take_notices())
      if (auto* n = std::get_if<msg::response::NoticeResponse>(&m.kind)) {
        std::string line;
        for (const auto& [type, text] : n->fields)
          if (type == 'C' || type == 'M') line += std::string(1, type) + "=" + text + " ";
        out.push_back(line);
      }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<morvalen_storage::Storage> store_;
  std::shared_ptr<DatabaseRegistry> databases_ = std::make_shared<DatabaseRegistry>();
  std::shared_ptr<PgHandler> session_;
};

using Listing = std::vector<std::pair<std::string, int64_t>>;

TEST_F(RolesTest, NoCollectionGivesOnlyTheBuiltInRole) {
  auto all = roles(*store_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front(), built_in_role());
  EXPECT_EQ(all->front().name, "postgres");
  EXPECT_EQ(all->front().oid, 10);
  EXPECT_TRUE(all->front().superuser && all->front().canlogin && all->front().bypassrls);
  EXPECT_EQ(all->front().connlimit, -1);
  EXPECT_FALSE(all->front().password);
  EXPECT_TRUE(all->front().valid_until.is_null());
}

// Malformed documents never fail the listing; the stored roles come after
// the built-in one by OID whatever their stored order.
TEST_F(RolesTest, ReadingRulesAndOrder) {
  store_doc({{"_id", "zed"}, {"oid", int64_t{16390}}});
  store_doc({{"_id", "own10"}, {"oid", int64_t{10}}});
  store_doc({{"_id", "stroid"}, {"oid", "16400"}});
  store_doc({{"_id", int32_t{7}}, {"oid", int64_t{16401}}});
  store_doc({{"_id", "small"}, {"oid", int32_t{5}}});
  store_doc({{"_id", "amy"}, {"oid", int64_t{16386}}, {"canlogin", "yes"}});
  // Three documents are left out: own10 claims the built-in role's OID, stroid has a string as its
  // OID, and the one with _id 7 has no string for a name. An Int32 OID is accepted, so small is
  // listed. It comes after postgres although 5 is below 10, because the built-in role is always
  // first.
  EXPECT_EQ(listing(), (Listing{{"postgres", 10}, {"small", 5}, {"amy", 16386}, {"zed", 16390}}));
  auto amy = role(*store_, "amy");
  ASSERT_TRUE(amy && *amy);
  // The string "yes" is not a boolean and counts as unset, so the flag stays false. The absent
  // connection limit reads as -1.
  EXPECT_FALSE((*amy)->canlogin);
  EXPECT_EQ((*amy)->connlimit, -1);
  EXPECT_FALSE((*amy)->superuser);
  // Names are compared with case. An unknown name is a success with an empty optional, not an
  // error.
  auto none = role(*store_, "AMY");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A stored "postgres" document gives the built-in role its password,
// expiry and connection limit only: one postgres row, OID 10, flags unchanged.
TEST_F(RolesTest, BuiltInRoleTakesStoredPassword) {
  store_doc({{"_id", "postgres"},
             {"oid", int64_t{16385}},
             {"superuser", false},
             {"valid_until", "2030-01-01"},
             {"connlimit", int64_t{3}},
             {"password", "md5" + std::string(32, 'a')}});
  // The stored OID 16385 is ignored, and the document does not add a second postgres row.
  EXPECT_EQ(listing(), (Listing{{"postgres", 10}}));
  auto pg = role(*store_, "postgres");
  ASSERT_TRUE(pg && *pg);
  EXPECT_EQ((*pg)->password, "md5" + std::string(32, 'a'));
  EXPECT_EQ((*pg)->valid_until, BsonValue("2030-01-01"));
  EXPECT_EQ((*pg)->connlimit, 3);
  EXPECT_TRUE((*pg)->superuser);
}

// ALTER ROLE postgres stores the built-in role as it is, OID 10 included;
// the listing still takes only its password, expiry and limit.
TEST_F(RolesTest, BuiltInRoleRecordOfItsOwnOid) {
  RoleInfo pg = built_in_role();
  pg.connlimit = 7;
  pg.password = "md5" + std::string(32, 'b');
  // Written to the document, yet reading gives superuser back as true: the flags of the built-in
  // role do not come from the store.
  pg.superuser = false;
  ASSERT_TRUE(write_role(*store_, pg, true));
  EXPECT_EQ(listing(), (Listing{{"postgres", 10}}));
  auto got = role(*store_, "postgres");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->connlimit, 7);
  EXPECT_EQ((*got)->password, pg.password);
  EXPECT_TRUE((*got)->superuser);
  // role() finds postgres with or without a document; this call tells whether there is one.
  auto stored = stored_role_exists(*store_, "postgres");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
  auto absent = stored_role_exists(*store_, "nobody");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// A second insert of one name (another session won the race) is the
// statement's own "already exists" error.
TEST_F(RolesTest, InsertOfAnExistingNameIsRoleExists) {
  ASSERT_TRUE(write_role(*store_, new_role("dup", 16385), true));
  // The OID differs from the first insert, so it is the name, the document's _id, that clashes.
  auto again = write_role(*store_, new_role("dup", 16386), true);
  EXPECT_EQ(testing::info_of(again).code, "42710");
  EXPECT_EQ(testing::info_of(again).message, "role \"dup\" already exists");
}

TEST_F(RolesTest, SessionRights) {
  RoleInfo admin = new_role("admin", 16385);
  admin.superuser = true;
  RoleInfo maker = new_role("maker", 16386);
  maker.createrole = true;
  RoleInfo builder = new_role("builder", 16387);
  builder.createdb = true;
  for (const auto& r : {admin, maker, builder, new_role("plain", 16388)})
    ASSERT_TRUE(write_role(*store_, r, true));
  struct Case {
    const char* user;
    bool superuser, createrole, createdb;
  };
  // admin has just the superuser flag set and still gets the other two rights. gone has no record,
  // which is not an error but gives no rights.
  const Case cases[] = {
      {"postgres", true, true, true}, {"admin", true, true, true},
      {"maker", false, true, false},  {"builder", false, false, true},
      {"plain", false, false, false}, {"gone", false, false, false},
  };
  for (const auto& c : cases) {
    // One session changes its user for each case, so the rights must be worked out anew on every
    // call.
    session_->set_session_user(c.user);
    auto r = session_rights(*session_);
    ASSERT_TRUE(r) << c.user;
    EXPECT_EQ(r->superuser, c.superuser) << c.user;
    EXPECT_EQ(r->createrole, c.createrole) << c.user;
    EXPECT_EQ(r->createdb, c.createdb) << c.user;
  }
}

TEST_F(RolesTest, WriteInsertThenReplace) {
  RoleInfo r = new_role("alice", 16385);
  EXPECT_TRUE(r.inherit);
  EXPECT_FALSE(r.canlogin);
  r.connlimit = 3;
  r.password = "md5" + std::string(32, '0');
  ASSERT_TRUE(write_role(*store_, r, true));
  auto got = role(*store_, "alice");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, r);

  r.canlogin = true;
  r.password.reset();
  // With `false` the existing document is replaced as a whole. The password was reset above, so it
  // must disappear from the store and not linger from the first write.
  ASSERT_TRUE(write_role(*store_, r, false));
  got = role(*store_, "alice");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, r);
  // Reads the raw document, because a RoleInfo cannot show whether an unset password is left out
  // or stored as null. It is left out, while valid_until is written even when null.
  auto raw = store_->find_by_id(kSystemDatabase, kRolesCollection, BsonValue("alice"));
  ASSERT_TRUE(raw && *raw);
  auto doc = morvalen_core::decode_document(**raw);
  ASSERT_TRUE(doc);
  std::vector<std::string> fields;
  for (const auto& [name, v] : *doc) fields.push_back(name);
  EXPECT_EQ(fields, (std::vector<std::string>{"_id", "oid", "superuser", "inherit", "createrole",
                                              "createdb", "canlogin", "replication", "bypassrls",
                                              "connlimit", "valid_until"}));

  // Replacing a role that has no document writes nothing.
  ASSERT_TRUE(write_role(*store_, new_role("ghost", 16399), false));
  EXPECT_EQ(listing(), (Listing{{"postgres", 10}, {"alice", 16385}}));
}

TEST_F(RolesTest, NextRoleOid) {
  auto first = next_role_oid(*store_, *databases_);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 16385);
  // An OID handed out but never stored is not handed out again.
  auto second = next_role_oid(*store_, *databases_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 16386);
  store_doc({{"_id", "r"}, {"oid", int64_t{16390}}});
  auto next = next_role_oid(*store_, *databases_);
  ASSERT_TRUE(next);
  // The stored role at 16390 is above the last OID handed out, 16386, so the next one follows it.
  EXPECT_EQ(*next, 16391);
  DatabaseRegistry many({"a", "b", "c", "d", "e", "f", "g"});  // up to 16391
  // Databases and roles draw on the same numbers. Seven configured databases take 16385 to 16391,
  // so the role has to get 16392 or more.
  auto past_db = next_role_oid(*store_, many);
  ASSERT_TRUE(past_db);
  EXPECT_EQ(*past_db, 16392);
}

// Two threads in open transactions asking for 50 role OIDs each.
TEST_F(RolesTest, ConcurrentRoleOidsAreDistinct) {
  std::vector<int64_t> got[2];
  auto run = [&](int t) {
    auto txn = store_->begin_user_transaction();
    ASSERT_TRUE(txn);
    // Unlike the type OIDs test, the whole loop runs as one statement. No role is stored, so the
    // records cannot keep the threads apart; the numbers have to be claimed outside the open
    // transactions.
    auto ran = store_->with_user_transaction(
        *txn, [&]() -> std::expected<void, morvalen_storage::StorageError> {
          for (int i = 0; i < 50; ++i) {
            auto oid = next_role_oid(*store_, *databases_);
            EXPECT_TRUE(oid);
            if (oid) got[t].push_back(*oid);
          }
          return {};
        });
    ASSERT_TRUE(ran);
    ASSERT_TRUE(store_->rollback_user_transaction(*txn));
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  std::set<int64_t> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  EXPECT_EQ(all.size(), 100u);
}

// One way of giving a password and what must become of the role's old one, `before`.
struct PasswordCase {
  const char* name;
  RolePassword given;
  std::optional<std::string> before;
  // Unchanged leaves the old password, Cleared removes it, Kept stores the given text as it is,
  // and Scram stores a verifier computed from it.
  enum { Unchanged, Cleared, Kept, Scram } expect;
  bool notice;
};

TEST_F(RolesTest, PasswordChoices) {
  using K = RolePassword::Kind;
  // Lower and upper case hex digits are mixed to show that both are taken as an MD5 verifier.
  const std::string md5 = "md5" + std::string(16, 'a') + std::string(16, 'F');
  const std::string scram = "SCRAM-SHA-256$4096:abc$def:ghi";
  // Text that already looks like a verifier is stored untouched, anything else is hashed. For MD5
  // the shape is strict: "md5" and exactly 32 hex digits, so 31 digits, or a g among them, make it
  // a plain password. For SCRAM the prefix is enough. NULL and the empty string both clear the
  // password, but just the empty string gives a notice.
  const PasswordCase cases[] = {
      {"not given", {K::NotGiven, ""}, "old", PasswordCase::Unchanged, false},
      {"null", {K::Null, ""}, "old", PasswordCase::Cleared, false},
      {"empty", {K::Text, ""}, "old", PasswordCase::Cleared, true},
      {"md5", {K::Text, md5}, std::nullopt, PasswordCase::Kept, false},
      {"md5 31 digits", {K::Text, "md5" + std::string(31, 'a')}, {}, PasswordCase::Scram, false},
      {"md5 not hex",
       {K::Text, "md5" + std::string(31, 'a') + "g"},
       {},
       PasswordCase::Scram,
       false},
      {"scram verifier", {K::Text, scram}, std::nullopt, PasswordCase::Kept, false},
      {"scram prefix only", {K::Text, "SCRAM-SHA-256$"}, {}, PasswordCase::Kept, false},
      {"plain", {K::Text, "secret"}, std::nullopt, PasswordCase::Scram, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoleInfo r = new_role("r", 16385);
    r.password = c.before;
    RoleOptions o;
    o.password = c.given;
    ASSERT_TRUE(apply_role_options(*session_, r, o));
    switch (c.expect) {
      case PasswordCase::Unchanged:
        EXPECT_EQ(r.password, c.before);
        break;
      case PasswordCase::Cleared:
        EXPECT_FALSE(r.password);
        break;
      case PasswordCase::Kept:
        EXPECT_EQ(r.password, c.given.text);
        break;
      case PasswordCase::Scram:
        // Has to be an ASSERT, since the next line dereferences the optional.
        ASSERT_TRUE(r.password);
        EXPECT_TRUE(r.password->starts_with("SCRAM-SHA-256$4096:")) << *r.password;
        break;
    }
    // Emptied in every round, because the cases share one session and a left-over notice would
    // show up in the next case.
    auto got = notices();
    if (c.notice)
      EXPECT_EQ(got, std::vector<std::string>{
                         "C=00000 M=empty string is not a valid password, clearing password "});
    else
      EXPECT_TRUE(got.empty());
  }
}

// "SCRAM-SHA-256$4096:<salt>$<stored>:<server>" with a 16-byte salt; the
// same password twice never gives the same verifier.
TEST_F(RolesTest, ScramVerifierShape) {
  auto a = scram_verifier("pencil");
  auto b = scram_verifier("pencil");
  ASSERT_TRUE(a && b);
  // The salt is random, so equal passwords cannot be recognised by comparing stored verifiers.
  EXPECT_NE(*a, *b);
  std::string_view v = *a;
  ASSERT_TRUE(v.starts_with("SCRAM-SHA-256$4096:"));
  // The prefix itself contains a $ and a colon. It has to go before the searches below, which
  // would otherwise stop inside it. Base64 uses neither character, so the first match after it is
  // a real separator.
  v.remove_prefix(std::string_view("SCRAM-SHA-256$4096:").size());
  auto dollar = v.find('$');
  ASSERT_NE(dollar, std::string_view::npos);
  auto salt = morvalen_auth::base64_decode(v.substr(0, dollar));
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 16u);
  auto keys = v.substr(dollar + 1);
  auto colon = keys.find(':');
  ASSERT_NE(colon, std::string_view::npos);
  auto stored = morvalen_auth::base64_decode(keys.substr(0, colon));
  auto server = morvalen_auth::base64_decode(keys.substr(colon + 1));
  ASSERT_TRUE(stored && server);
  // Both keys are SHA-256 results and so 32 bytes long.
  EXPECT_EQ(stored->size(), 32u);
  EXPECT_EQ(server->size(), 32u);
}

TEST_F(RolesTest, FlagsLimitAndValidUntil) {
  RoleInfo r = new_role("r", 16385);
  // Options that are not set leave the role's field alone; superuser was never given and stays
  // false.
  RoleOptions o;
  o.login = true;
  o.inherit = false;
  o.bypassrls = true;
  o.connection_limit = 7;
  o.valid_until = "2030-01-02 03:04:05+00";
  ASSERT_TRUE(apply_role_options(*session_, r, o));
  EXPECT_TRUE(r.canlogin);
  EXPECT_FALSE(r.inherit);
  EXPECT_TRUE(r.bypassrls);
  EXPECT_FALSE(r.superuser);
  EXPECT_EQ(r.connlimit, 7);
  EXPECT_FALSE(r.valid_until.is_null());

  // A VALID UNTIL that is no timestamp fails; earlier changes stay.
  RoleInfo bad = new_role("b", 16386);
  RoleOptions ob;
  ob.createdb = true;
  ob.valid_until = "not a time";
  auto res = apply_role_options(*session_, bad, ob);
  ASSERT_FALSE(res);
  EXPECT_EQ(testing::info_of(res).code, "22007");
  // Options are applied one after another to the caller's RoleInfo, and createdb comes before the
  // timestamp is parsed. After an error the object is half changed and must not be written to the
  // store.
  EXPECT_TRUE(bad.createdb);
  EXPECT_TRUE(bad.valid_until.is_null());
}

// The role and database statements, planned and executed on sessions as
// the statement driver runs them.
class RoleStatements : public RolesTest {
 protected:
  halvern::Result<std::vector<halvern::api::results::Response>> run(PgHandler& s,
                                                                    std::string_view sql) {
    // The session's user types have to be installed before planning, since the planner resolves
    // type names through s.lookup.
    s.install_user_types();
    auto plan = morvalen_pgplan::plan_with_session_types(
        sql, [&](std::string_view t) { return s.lookup(t); }, {}, {}, s.session_timezone());
    // Planning errors are turned into the handler's error type, so code() reads a SQLSTATE
    // whichever stage refused the statement.
    if (!plan) return std::unexpected(PgHandler::err(plan.error()));
    return s.execute(std::move(*plan), 0);
  }
  void ok(PgHandler& s, std::string_view sql) {
    auto r = run(s, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
  }
  // Gives an empty string when the statement unexpectedly succeeded, after recording the failure.
  std::string code(PgHandler& s, std::string_view sql) {
    auto r = run(s, sql);
    EXPECT_FALSE(r) << sql;
    return r ? "" : testing::info_of(r).code;
  }
  // Sets the user by name and without an OID, so the session counts as its user whether or not a
  // record exists. SessionOfADroppedRole needs the OID and builds its sessions itself.
  std::shared_ptr<PgHandler> as(std::string user, std::string db = "postgres") {
    auto s = PgHandler::create(store_, databases_);
    s->set_session_user(std::move(user));
    s->set_current_database(std::move(db));
    return s;
  }
};

// A session user without a record (a test's lookup let it in) is treated
// as existing: ALTER ROLE of it makes its record.
TEST_F(RoleStatements, SessionUserWithoutRecord) {
  ok(*as("postgres"), "CREATE ROLE boss SUPERUSER");
  auto boss = as("boss");
  ok(*boss, "CREATE ROLE maker CREATEROLE");
  auto ghost = as("ghost");
  EXPECT_EQ(code(*boss, "CREATE ROLE boss"), "42710");
  // Rights come before the name: a user without a record holds none.
  EXPECT_EQ(code(*ghost, "CREATE ROLE ghost"), "42501");
  // ghost holds no rights, but may set its own password.
  ok(*ghost, "ALTER ROLE ghost PASSWORD 'pw'");
  auto r = role(*store_, "ghost");
  ASSERT_TRUE(r && *r);
  // The record made for a session user can log in, unlike one from new_role, whose canlogin starts
  // as false.
  EXPECT_TRUE((*r)->canlogin);
  EXPECT_TRUE((*r)->password && (*r)->password->starts_with("SCRAM-SHA-256$4096:"));
  // boss took 16385, the first OID of a fresh store, so the new record must have a later one.
  EXPECT_GT((*r)->oid, 16385);
  // A user may change its own password without rights, but not its other options.
  EXPECT_EQ(code(*ghost, "ALTER ROLE ghost CONNECTION LIMIT 2"), "42501");
  // CREATEROLE is enough to alter ghost, as the next line shows, but not to alter a superuser.
  EXPECT_EQ(code(*as("maker"), "ALTER ROLE boss PASSWORD 'x'"), "42501");
  ok(*as("maker"), "ALTER ROLE ghost CONNECTION LIMIT 2");
  r = role(*store_, "ghost");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->connlimit, 2);
  EXPECT_TRUE((*r)->password);  // untouched by the other option
}

// A session keeps the OID of the stored role it logged in as. Once that
// role is dropped, the session is no one: it neither takes the rights of
// a later role of the same name nor brings its own role back.
TEST_F(RoleStatements, SessionOfADroppedRole) {
  auto pg = as("postgres");
  auto logged_in = [&](const std::string& name) {
    auto r = role(*store_, name);
    EXPECT_TRUE(r && *r) << name;
    auto s = PgHandler::create(store_, databases_);
    // Passes the stored OID along with the name. The session is tied to this one record, not to
    // whichever role holds the name later.
    s->set_session_user(name, r && *r ? std::optional<int64_t>((*r)->oid) : std::nullopt);
    s->set_current_database("postgres");
    return s;
  };
  ok(*pg, "CREATE ROLE bob LOGIN PASSWORD 'b'");
  auto bob = logged_in("bob");
  ok(*pg, "DROP ROLE bob");
  ok(*pg, "CREATE ROLE bob SUPERUSER NOLOGIN");
  // The new bob is a superuser but has another OID, so the old session gets nothing from it.
  EXPECT_EQ(code(*bob, "CREATE ROLE evil SUPERUSER LOGIN"), "42501");
  EXPECT_EQ(code(*bob, "ALTER ROLE bob PASSWORD 'x'"), "42501");
  EXPECT_EQ(code(*bob, "SELECT rolpassword FROM pg_authid"), "42501");

  ok(*pg, "CREATE ROLE zombie LOGIN PASSWORD 'z'");
  auto zombie = logged_in("zombie");
  ok(*zombie, "ALTER ROLE zombie PASSWORD 'own'");  // its own, while it exists
  ok(*pg, "DROP ROLE zombie");
  // Here the name itself is gone, hence "does not exist" and not "permission denied". A ghost
  // session would have had a record made at this point; the OID kept from login prevents that.
  EXPECT_EQ(code(*zombie, "ALTER ROLE zombie PASSWORD 'back'"), "42704");
  auto gone = role(*store_, "zombie");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(RoleStatements, DropRoleChecks) {
  auto pg = as("postgres");
  ok(*pg, "CREATE ROLE r");
  // A name given twice is dropped once and raises no error for the second mention.
  ok(*pg, "DROP ROLE r, r");
  EXPECT_EQ(listing(), (Listing{{"postgres", 10}}));
  ok(*pg, "CREATE ROLE me LOGIN CREATEROLE");
  ok(*pg, "CREATE ROLE top SUPERUSER");
  auto me = as("me");
  // CREATEROLE would allow dropping an ordinary role, as with tmp below, but not the role the
  // session runs as.
  EXPECT_EQ(code(*me, "DROP ROLE me"), "55006");
  EXPECT_EQ(code(*me, "DROP ROLE top"), "42501");
  EXPECT_EQ(code(*pg, "DROP ROLE postgres"), "2BP01");
  ok(*me, "CREATE ROLE tmp");
  ok(*me, "DROP ROLE tmp");
  // NOSUPERUSER and NOLOGIN never reach the built-in role.
  for (std::string_view sql : {"ALTER ROLE postgres NOSUPERUSER", "ALTER ROLE postgres NOLOGIN",
                               "ALTER ROLE postgres NOINHERIT"})
    EXPECT_EQ(code(*pg, sql), "42501") << sql;
  // SUPERUSER asks for what the role already is and is accepted, and the expiry is stored with it.
  ok(*pg, "ALTER ROLE postgres SUPERUSER VALID UNTIL '2999-01-01'");
  auto built_in = role(*store_, "postgres");
  ASSERT_TRUE(built_in && *built_in);
  EXPECT_FALSE((*built_in)->valid_until.is_null());
}

TEST_F(RoleStatements, DatabaseOidsAndDrops) {
  // The registry has to be replaced before as() is called, since a handler gets its registry when
  // it is created.
  databases_ = std::make_shared<DatabaseRegistry>(std::vector<std::string>{"c1", "c2"});
  auto pg = as("postgres");
  ok(*pg, "CREATE DATABASE d");
  auto d = databases_->lookup(*store_, "d");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->oid, 16387);  // after the two configured databases
  EXPECT_EQ(code(*pg, "CREATE DATABASE c1"), "42P04");
  // A configured database, once dropped, is gone from the listing.
  ok(*pg, "DROP DATABASE c2");
  auto c2 = databases_->lookup(*store_, "c2");
  ASSERT_TRUE(c2);
  EXPECT_FALSE(*c2);
  // Dropped and made again: a fresh OID over what is listed now.
  ok(*pg, "DROP DATABASE d");
  ok(*pg, "CREATE DATABASE d");
  // Unlike role OIDs, database OIDs can be given again. With c2 and d gone the highest listed is
  // c1 at 16385, so d gets 16386, which c2 had before.
  d = databases_->lookup(*store_, "d");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->oid, 16386);  // above c1 alone now
  // postgres may be dropped from another database; it stays listed.
  ok(*as("postgres", "d"), "DROP DATABASE postgres");
  auto builtin = databases_->lookup(*store_, "postgres");
  ASSERT_TRUE(builtin && *builtin);
  EXPECT_EQ(code(*as("postgres", "template1"), "DROP DATABASE template1"), "42809");
}

TEST_F(RoleStatements, Schemas) {
  auto pg = as("postgres");
  ok(*pg, "CREATE SCHEMA public");
  ok(*pg, "CREATE SCHEMA IF NOT EXISTS public");
  // IF NOT EXISTS skips the existing schema without a notice.
  EXPECT_TRUE(pg->take_notices().empty());
  EXPECT_EQ(code(*pg, "CREATE SCHEMA public"), "42P06");
  // Without a transaction around it, the first name's drop stays.
  EXPECT_EQ(code(*pg, "DROP SCHEMA public, other"), "3F000");
  // Shows that the failed statement before it did remove public: the same code now comes from the
  // first name.
  EXPECT_EQ(code(*pg, "DROP SCHEMA public"), "3F000");
  ok(*pg, "DROP SCHEMA IF EXISTS public, other");
}

}  // namespace
}  // namespace morvalen_pgserver
