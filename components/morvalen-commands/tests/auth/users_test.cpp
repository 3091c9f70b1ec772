/*
 * Runs the user management commands, from createUser to dropAllUsersFromDatabase, and checks what
 * each leaves behind. Commands go in through admin(), or through run() on a CommandContext after
 * login() when the caller's own privileges matter. Effects are then read from the reply, from the
 * stored record in store_, or from the principals and roles held in ctx.auth. Custom roles have to
 * be created before the users that carry them, because createUser looks each role up and fails
 * with code 31 if it is missing.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth_fixture.h"

namespace morvalen_commands::testing {
namespace {

class UsersTest : public AuthTest {
 protected:
  // The store's answer has two layers: the outer one tells whether the lookup worked, the inner
  // one whether the user exists. Both must hold before the bytes can be decoded, so call this for
  // users that are already stored.
  BsonDocument record(std::string_view db, std::string_view user) {
    auto raw = store_->get_user(db, user);
    EXPECT_TRUE(raw && *raw);
    return *morvalen_core::decode_document(**raw);
  }
  // Keeps the reply's order and its repeats, so callers can check sorting and duplicates as well
  // as membership. The reply must be a successful usersInfo reply, since the users array is read
  // without a check.
  std::vector<std::string> names(const BsonDocument& reply) {
    std::vector<std::string> out;
    for (const auto& u : reply.get("users")->as_array()) {
      out.push_back(u.as_document().get("user")->as_string());
    }
    return out;
  }
};

TEST_F(UsersTest, CreateUserRecord) {
  expect_ok(admin("test", BsonDocument{{"createUser", "ann"}, {"pwd", "pw"}}));
  BsonDocument r = record("test", "ann");
  // Field names are gathered in document order, so the comparison pins the order of the record's
  // fields as well as their set.
  std::vector<std::string> fields;
  for (const auto& [name, value] : r) fields.push_back(name);
  EXPECT_EQ(fields,
            (std::vector<std::string>{"_id", "user", "db", "credentials", "roles", "mechanisms"}));
  EXPECT_EQ(*r.get("_id"), BsonValue("test.ann"));
  EXPECT_EQ(*r.get("roles"), BsonValue(BsonArray{}));
  // The command named no mechanisms, so SCRAM-SHA-256 is the default, and the credentials hold
  // that one entry.
  EXPECT_EQ(*r.get("mechanisms"), BsonValue(BsonArray{"SCRAM-SHA-256"}));
  const BsonDocument& scram =
      r.get("credentials")->as_document().get("SCRAM-SHA-256")->as_document();
  EXPECT_EQ(*scram.get("iterationCount"), BsonValue(int32_t{15000}));
  EXPECT_EQ(scram.get("salt")->as_string().size(), 40u);
  EXPECT_EQ(r.get("credentials")->as_document().size(), 1u);

  // A second createUser leaves the first record alone.
  const std::string before = **store_->get_user("test", "ann");
  // The password differs from the first one, so an overwrite would change the stored bytes and
  // fail the comparison below.
  expect_error(admin("test", BsonDocument{{"createUser", "ann"}, {"pwd", "other"}}), 51003,
               "Location51003", "User \"ann@test\" already exists");
  EXPECT_EQ(**store_->get_user("test", "ann"), before);
}

TEST_F(UsersTest, CreateUserArguments) {
  struct Case {
    BsonDocument body;
    int32_t code;
    std::string errmsg;
  };
  // An empty mechanisms array, or a plain string in its place, counts as not given, so the SCRAM
  // default applies and pwd is required. An array holding just PLAIN is refused because nothing
  // usable remains. The role cases ask for MONGODB-X509 alone, which needs no pwd, so that they
  // get as far as the role checks.
  const std::vector<Case> cases = {
      {{{"createUser", ""}, {"pwd", "p"}}, 2, "createUser: username (string) required"},
      {{{"createUser", 5}, {"pwd", "p"}}, 2, "createUser: username (string) required"},
      {{{"createUser", "u"}},
       2,
       "createUser: pwd (string) required when SCRAM mechanisms are requested"},
      {{{"createUser", "u"}, {"mechanisms", BsonArray{}}},
       2,
       "createUser: pwd (string) required when SCRAM mechanisms are requested"},
      {{{"createUser", "u"}, {"mechanisms", "MONGODB-X509"}},
       2,
       "createUser: pwd (string) required when SCRAM mechanisms are requested"},
      {{{"createUser", "u"}, {"mechanisms", BsonArray{"PLAIN"}}},
       2,
       "createUser: mechanisms must contain at least one of 'SCRAM-SHA-256', 'MONGODB-X509'"},
      {{{"createUser", "u"}, {"mechanisms", BsonArray{"MONGODB-X509"}}, {"roles", "read"}},
       2,
       "createUser: roles must be an array"},
      {{{"createUser", "u"},
        {"mechanisms", BsonArray{"MONGODB-X509"}},
        {"roles", BsonArray{BsonDocument{{"db", "x"}}}}},
       2,
       "createUser: role entry needs a string 'role'"},
      {{{"createUser", "u"}, {"mechanisms", BsonArray{"MONGODB-X509"}}, {"roles", BsonArray{5}}},
       2,
       "createUser: roles must be strings or {role, db}"},
      {{{"createUser", "u"},
        {"mechanisms", BsonArray{"MONGODB-X509"}},
        {"roles", BsonArray{"nosuch"}}},
       31,
       "Role nosuch@test not found"},
  };
  for (const auto& c : cases) {
    BsonDocument reply = admin("test", c.body);
    // A successful reply has no code field, so the loop must stop here before the next line reads
    // it.
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(c.body);
    EXPECT_EQ(reply.get("code")->as_int32(), c.code) << morvalen_core::debug_string(c.body);
    EXPECT_EQ(reply.get("errmsg")->as_string(), c.errmsg);
  }
  // None of the rejected commands may leave a partial record behind.
  EXPECT_EQ(store_->user_count(), 0u);
}

TEST_F(UsersTest, CreateUserMechanismsAndRoles) {
  // Must come first: the user below refers to this role, and an unknown role would fail the
  // command.
  expect_ok(admin("test", BsonDocument{{"createRole", "mine"}}));
  // The roles come in three forms: a bare name, a full role and db pair, and a document whose db
  // is not a string. The first and the last take the command's database, so "read" and "mine" both
  // resolve to test. The built-in read role is accepted on nowhere, a database this test never
  // fills.
  expect_ok(
      admin("test", BsonDocument{{"createUser", "cert"},
                                 {"mechanisms", BsonArray{"MONGODB-X509", "PLAIN", "MONGODB-X509"}},
                                 {"roles", BsonArray{"read", role("read", "nowhere"),
                                                     BsonDocument{{"role", "mine"}, {"db", 7}}}}}));
  BsonDocument r = record("test", "cert");
  // The list is filtered but not made unique: PLAIN disappears, while the repeated MONGODB-X509
  // stays twice.
  EXPECT_EQ(*r.get("mechanisms"), BsonValue(BsonArray{"MONGODB-X509", "MONGODB-X509"}));
  // Without SCRAM there is no secret to store, just a marker for the certificate mechanism, and
  // again the repeat adds no second entry.
  EXPECT_EQ(*r.get("credentials"), BsonValue(BsonDocument{{"MONGODB-X509", "external"}}));
  EXPECT_EQ(*r.get("roles"), BsonValue(BsonArray{role("read", "test"), role("read", "nowhere"),
                                                 role("mine", "test")}));
  // An empty database name works on admin.
  expect_ok(
      admin("", BsonDocument{{"createUser", "root"}, {"mechanisms", BsonArray{"MONGODB-X509"}}}));
  EXPECT_TRUE(*store_->get_user("admin", "root"));
}

// Creating a user with roles takes two rights: createUser on the command's database and grantRole
// on the database of each role given. The boss user holds both on test alone, so handing out a
// role on admin is refused even though the new user would live in test.
TEST_F(UsersTest, GrantingRolesNeedsGrantRoleOnTheirDatabases) {
  expect_ok(admin(
      "test",
      BsonDocument{{"createRole", "granter"},
                   {"privileges",
                    BsonArray{BsonDocument{{"resource", BsonDocument{{"db", "test"}}},
                                           {"actions", BsonArray{"createUser", "grantRole"}}}}}}));
  create_user("test", "boss", "pw", BsonArray{role("granter", "test")});
  CommandContext ctx = connection();
  expect_ok(login(ctx, "test", "boss", "pw"));
  const BsonArray x509{"MONGODB-X509"};
  expect_error(run(ctx, "test",
                   BsonDocument{{"createUser", "a"},
                                {"mechanisms", x509},
                                {"roles", BsonArray{role("read", "admin")}}}),
               13, "Unauthorized",
               "not authorized on admin to execute command (action: grantRole)");
  // The refusal has to come before the write, or the user would exist without its roles having
  // been authorized.
  EXPECT_FALSE(*store_->get_user("test", "a"));
  expect_ok(run(
      ctx, "test",
      BsonDocument{
          {"createUser", "a"}, {"mechanisms", x509}, {"roles", BsonArray{role("read", "test")}}}));
}

TEST_F(UsersTest, UpdateUser) {
  create_user("test", "ann", "pw", BsonArray{role("read", "test")});
  struct Case {
    BsonDocument body;
    int32_t code;
    std::string errmsg;
  };
  // The ghost case supplies neither pwd nor roles yet gets code 11, so the user is looked up
  // before the check for something to update. A pwd of the wrong type is treated as absent,
  // whereas an empty string is an error of its own, even when roles are supplied.
  const std::vector<Case> cases = {
      {{{"updateUser", ""}}, 2, "updateUser: username (string) required"},
      {{{"updateUser", "ghost"}}, 11, "User 'ghost@test' not found"},
      {{{"updateUser", "ann"}}, 2, "updateUser: nothing to update (supply pwd and/or roles)"},
      {{{"updateUser", "ann"}, {"pwd", 5}},
       2,
       "updateUser: nothing to update (supply pwd and/or roles)"},
      {{{"updateUser", "ann"}, {"pwd", ""}, {"roles", BsonArray{}}},
       2,
       "updateUser: pwd must be a non-empty string"},
      {{{"updateUser", "ann"}, {"roles", BsonArray{"nosuch"}}}, 31, "Role nosuch@test not found"},
  };
  for (const auto& c : cases) {
    BsonDocument reply = admin("test", c.body);
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(c.body);
    EXPECT_EQ(reply.get("code")->as_int32(), c.code) << morvalen_core::debug_string(c.body);
    EXPECT_EQ(reply.get("errmsg")->as_string(), c.errmsg);
  }
  // Copied after the failing cases and compared after the next update, which must leave it as it
  // is.
  const BsonValue credentials = *record("test", "ann").get("credentials");
  // A non-string pwd with roles empties the roles and keeps the secrets.
  expect_ok(admin("test", BsonDocument{{"updateUser", "ann"}, {"pwd", 5}, {"roles", BsonArray{}}}));
  BsonDocument r = record("test", "ann");
  EXPECT_EQ(*r.get("roles"), BsonValue(BsonArray{}));
  EXPECT_EQ(*r.get("credentials"), credentials);
}

TEST_F(UsersTest, UpdateUserRolesRefreshTheCallingConnection) {
  create_user("test", "ann", "pw", BsonArray{role("userAdmin", "test"), role("read", "test")});
  CommandContext ctx = connection();
  expect_ok(login(ctx, "test", "ann", "pw"));
  // The roles array replaces the old list, so read is lost and userAdmin has to be named again to
  // be kept. The bare name resolves to test.
  expect_ok(run(ctx, "test",
                BsonDocument{{"updateUser", "ann"},
                             {"roles", BsonArray{"userAdmin", role("readWrite", "test")}}}));
  // The connection's cached roles must already match when the command returns, with no new login.
  EXPECT_EQ(ctx.auth->roles,
            (std::vector<auth::RolePair>{{"userAdmin", "test"}, {"readWrite", "test"}}));
}

TEST_F(UsersTest, UpdateOwnPasswordOnly) {
  // This role carries changeOwnPassword and nothing else, so what ann can do below rests on that
  // one action.
  expect_ok(admin("sales",
                  BsonDocument{{"createRole", "self"},
                               {"privileges", BsonArray{BsonDocument{
                                                  {"resource", BsonDocument{{"db", "sales"}}},
                                                  {"actions", BsonArray{"changeOwnPassword"}}}}}}));
  create_user("sales", "ann", "pw", BsonArray{role("self", "sales")});
  create_user("sales", "bob", "pw");
  CommandContext ctx = connection();
  expect_ok(login(ctx, "sales", "ann", "pw"));
  // Changing another user's password needs createUser, which ann lacks; changing her own is
  // covered by changeOwnPassword.
  expect_error(run(ctx, "sales", BsonDocument{{"updateUser", "bob"}, {"pwd", "x"}}), 13,
               "Unauthorized", "not authorized on sales to execute command (action: createUser)");
  expect_ok(run(ctx, "sales", BsonDocument{{"updateUser", "ann"}, {"pwd", "new"}}));
}

TEST_F(UsersTest, UsersInfoSelections) {
  // Created out of alphabetical order, so the expected ann, bob, cat shows that the reply is
  // sorted by name. The user in the other database must stay out of the whole-database selections.
  for (auto name : {"cat", "ann", "bob"}) create_user("test", name, "pw");
  create_user("other", "zed", "pw");
  struct Case {
    BsonValue selection;
    std::vector<std::string> users;
  };
  // The type of a number matters as well as its value: 1 in either integer width, true and even
  // the double 0.0 select the whole database, while the integers 0 and 2, false and null select
  // nobody. Array entries are resolved one by one in the order given: cat is listed twice because
  // it is asked for twice, zed comes from its own database, and 7 and the empty document are
  // skipped without an error.
  const std::vector<Case> cases = {
      {1, {"ann", "bob", "cat"}},
      {int64_t{1}, {"ann", "bob", "cat"}},
      {true, {"ann", "bob", "cat"}},
      {0.0, {"ann", "bob", "cat"}},
      {0, {}},
      {2, {}},
      {false, {}},
      {BsonValue(), {}},
      {"bob", {"bob"}},
      {"nobody", {}},
      {BsonDocument{{"user", "zed"}, {"db", "other"}}, {"zed"}},
      {BsonDocument{{"user", 5}}, {}},
      {BsonArray{"cat", BsonDocument{{"user", "zed"}, {"db", "other"}}, 7, BsonDocument{}, "cat"},
       {"cat", "zed", "cat"}},
  };
  for (const auto& c : cases) {
    BsonDocument reply = admin("test", BsonDocument{{"usersInfo", c.selection}});
    expect_ok(reply);
    EXPECT_EQ(names(reply), c.users)
        << morvalen_core::debug_string(BsonDocument{{"s", c.selection}});
    for (const auto& u : reply.get("users")->as_array()) {
      EXPECT_FALSE(u.as_document().contains("credentials"));
    }
  }
  // Credentials appear just for the boolean true; the integer 1 used below does not count as a
  // request for them.
  BsonDocument shown = admin("test", BsonDocument{{"usersInfo", "ann"}, {"showCredentials", true}});
  EXPECT_TRUE(shown.get("users")->as_array()[0].as_document().contains("credentials"));
  BsonDocument hidden = admin("test", BsonDocument{{"usersInfo", "ann"}, {"showCredentials", 1}});
  EXPECT_FALSE(hidden.get("users")->as_array()[0].as_document().contains("credentials"));
}

TEST_F(UsersTest, UsersInfoInAnotherDatabaseNeedsViewUserThere) {
  create_user("test", "ann", "pw", BsonArray{role("userAdmin", "test")});
  create_user("other", "zed", "pw");
  CommandContext ctx = connection();
  expect_ok(login(ctx, "test", "ann", "pw"));
  expect_ok(run(ctx, "test", BsonDocument{{"usersInfo", "ann"}}));
  // The privilege is checked on the database of the selected user, not on the one the command runs
  // in. The same caller could view ann above because userAdmin covers test.
  expect_error(
      run(ctx, "test", BsonDocument{{"usersInfo", BsonDocument{{"user", "zed"}, {"db", "other"}}}}),
      13, "Unauthorized", "not authorized on other to execute command (action: viewUser)");
}

// Names with a NUL never reach the store: the reply names them instead.
TEST_F(UsersTest, InfoOfNamesWithANul) {
  // The explicit length keeps the NUL in the name. Built from the literal alone, the string would
  // end before it and hold just "a".
  const std::string nul_user("a\0", 2);
  const std::string nul_db("x\0", 2);
  expect_error(admin("test", BsonDocument{{"usersInfo", BsonDocument{{"user", nul_user},
                                                                      {"db", "test"}}}}),
               73, "InvalidNamespace", "Invalid user name: names cannot contain a NUL ('\\0') byte.");
  expect_error(admin("test", BsonDocument{{"usersInfo", BsonDocument{{"user", "a"},
                                                                      {"db", nul_db}}}}),
               73, "InvalidNamespace",
               "Invalid database name: names cannot contain a NUL ('\\0') byte.");
  // The check also covers bare names inside an array, and roles as well as users.
  expect_error(admin("test", BsonDocument{{"rolesInfo", BsonArray{nul_user}}}), 73,
               "InvalidNamespace", "Invalid role name: names cannot contain a NUL ('\\0') byte.");
}

TEST_F(UsersTest, GrantAndRevokeRoles) {
  create_user("test", "ann", "pw", BsonArray{role("read", "test")});
  // ann already holds read, and readWrite is listed twice, yet each ends up in the record once:
  // granting merges into the existing list without duplicates.
  expect_ok(admin("test", BsonDocument{{"grantRolesToUser", "ann"},
                                       {"roles", BsonArray{"read", "readWrite", "readWrite"}}}));
  EXPECT_EQ(*record("test", "ann").get("roles"),
            BsonValue(BsonArray{role("read", "test"), role("readWrite", "test")}));
  // Revoking a role the user does not hold, here dbAdmin on x, is accepted and changes nothing.
  expect_ok(admin("test", BsonDocument{{"revokeRolesFromUser", "ann"},
                                       {"roles", BsonArray{"read", role("dbAdmin", "x")}}}));
  EXPECT_EQ(*record("test", "ann").get("roles"), BsonValue(BsonArray{role("readWrite", "test")}));
  // The role is checked before the user.
  expect_error(
      admin("test", BsonDocument{{"grantRolesToUser", "ghost"}, {"roles", BsonArray{"no"}}}), 31,
      "RoleNotFound", "Role no@test not found");
  // With no roles to look up, the missing user is what gets reported.
  expect_error(admin("test", BsonDocument{{"grantRolesToUser", "ghost"}}), 11, "UserNotFound",
               "User 'ghost@test' not found");
  expect_error(admin("test", BsonDocument{{"revokeRolesFromUser", 1}}), 2, "BadValue",
               "revokeRolesFromUser: username (string) required");
}

TEST_F(UsersTest, DropUser) {
  create_user("test", "ann", "pw", BsonArray{role("read", "test")});
  create_user("test", "bob", "pw", BsonArray{role("readWrite", "test")});
  CommandContext ctx = connection(false);
  expect_ok(login(ctx, "test", "ann", "pw"));
  // A second login on the same connection adds bob beside ann instead of replacing her, so the
  // connection now carries two principals and the roles of both.
  expect_ok(login(ctx, "test", "bob", "pw"));
  expect_ok(run(ctx, "test", BsonDocument{{"dropUser", "ann"}}));
  // Dropping ann takes out her principal and the read role she brought, while bob's entries stay.
  EXPECT_EQ(ctx.auth->principals, (std::vector<auth::PrincipalPair>{{"test", "bob"}}));
  EXPECT_EQ(ctx.auth->roles, (std::vector<auth::RolePair>{{"readWrite", "test"}}));
  expect_error(run(ctx, "test", BsonDocument{{"dropUser", "ann"}}), 11, "UserNotFound",
               "User 'ann@test' not found");
  expect_ok(run(ctx, "test", BsonDocument{{"dropUser", "bob"}}));
  // Once the last logged-in user is dropped, the connection must hold neither principals nor
  // roles.
  EXPECT_TRUE(ctx.auth->principals.empty());
  EXPECT_TRUE(ctx.auth->roles.empty());
}

TEST_F(UsersTest, DropAllUsersFromDatabase) {
  BsonDocument empty = admin("test", BsonDocument{{"dropAllUsersFromDatabase", 1}});
  // The count is present even when there was nothing to drop.
  EXPECT_EQ(empty, (BsonDocument{{"ok", 1.0}, {"n", int32_t{0}}}));
  // With batches of 1000 records, 2500 users take two full rounds and a partial one, so the count
  // has to add up across rounds. The records are put straight into the store and hold just user
  // and db.
  for (int i = 0; i < 2500; ++i) {
    std::string name = fmt::format("u{:04}", i);
    store_->put_raw_user(
        "test", name, morvalen_core::encode_document(BsonDocument{{"user", name}, {"db", "test"}}));
  }
  create_user("keep", "me", "pw");
  BsonDocument reply = admin("test", BsonDocument{{"dropAllUsersFromDatabase", 1}});
  EXPECT_EQ(reply, (BsonDocument{{"ok", 1.0}, {"n", int32_t{2500}}}));
  // The one user left is in keep, which shows that the drop is confined to the command's database.
  EXPECT_EQ(store_->user_count(), 1u);
}

TEST_F(UsersTest, DropAllUsersEndsOnRecordsItCannotDrop) {
  // A full batch of records without a usable name, then droppable ones.
  for (int i = 0; i < 1000; ++i) {
    // Odd entries are not BSON at all, and even ones have a user field that is not a string. Their
    // names sort ahead of z0, so the drop must step past a whole batch in which it removes nothing
    // and still reach the last three users.
    store_->put_raw_user(
        "test", fmt::format("a{:04}", i),
        i % 2 ? "not bson" : morvalen_core::encode_document(BsonDocument{{"user", 5}}));
  }
  for (int i = 0; i < 3; ++i) create_user("test", fmt::format("z{}", i), "pw");
  BsonDocument reply = admin("test", BsonDocument{{"dropAllUsersFromDatabase", 1}});
  // Only records really removed are counted; the 1000 unusable ones stay in the store.
  EXPECT_EQ(reply, (BsonDocument{{"ok", 1.0}, {"n", int32_t{3}}}));
  EXPECT_EQ(store_->user_count(), 1000u);
}

// Changes to a user reach its other live connections at their next
// command.
TEST_F(UsersTest, ChangesReachLiveConnections) {
  create_user("sales", "ann", "pw", BsonArray{role("read", "sales")});
  CommandContext ann = connection();
  expect_ok(login(ann, "sales", "ann", "pw"));
  // Proves the role works first, so that the refusal after the revoke can be put down to the
  // revoke.
  expect_ok(run(ann, "sales", BsonDocument{{"find", "orders"}}));

  expect_ok(
      admin("sales", BsonDocument{{"revokeRolesFromUser", "ann"}, {"roles", BsonArray{"read"}}}));
  // ann has not logged in again; the connection picks up the stored change as this command runs.
  // The grant further down comes back the same way.
  expect_error(run(ann, "sales", BsonDocument{{"find", "orders"}}), 13, "Unauthorized",
               "not authorized on sales to execute command (action: find)");
  expect_ok(
      admin("sales", BsonDocument{{"grantRolesToUser", "ann"}, {"roles", BsonArray{"read"}}}));
  expect_ok(run(ann, "sales", BsonDocument{{"find", "orders"}}));

  expect_ok(admin("sales", BsonDocument{{"dropUser", "ann"}}));
  // The message differs from the one after the revoke: a revoked user is still logged in but lacks
  // the action, while a dropped user leaves no principal, so the connection counts as
  // unauthenticated.
  expect_error(run(ann, "sales", BsonDocument{{"getMore", int64_t{1}}}), 13, "Unauthorized",
               "command getMore requires authentication");
  EXPECT_TRUE(ann.auth->principals.empty());
}

}  // namespace
}  // namespace morvalen_commands::testing
