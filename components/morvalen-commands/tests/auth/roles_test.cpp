/*
 * Runs the role management commands and compares what they store with the exact documents
 * expected. Most tests send commands through admin() and read the result back from store_ with
 * record(). Some records are planted with put_raw_role instead, among them shapes that createRole
 * would refuse or rewrite. Two tests use a logged-in user, to check who may grant what and that a
 * changed role takes effect on an open connection. Stored roles persist between the steps of a
 * test, so later expectations build on earlier commands.
 */
#include "morvalen_commands/roles.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth_fixture.h"

namespace morvalen_commands::testing {
namespace {

class RolesTest : public AuthTest {
 protected:
  BsonDocument record(std::string_view db, std::string_view name) {
    auto raw = store_->get_role(db, name);
    EXPECT_TRUE(raw && *raw) << name;
    return *morvalen_core::decode_document(**raw);
  }
  static BsonDocument privilege(BsonDocument resource, BsonArray actions) {
    return BsonDocument{{"resource", std::move(resource)}, {"actions", std::move(actions)}};
  }
  // Compares code and text but not the code's name, which expect_error also takes. The ASSERT
  // guards the lookups after it: a reply without a code has nothing to dereference.
  void expect_code(const BsonDocument& reply, int32_t code, std::string_view errmsg) {
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("code")->as_int32(), code);
    EXPECT_EQ(reply.get("errmsg")->as_string(), errmsg);
  }
};

TEST_F(RolesTest, CreateRoleRecord) {
  expect_ok(admin("test", BsonDocument{{"createRole", "r"}}));
  EXPECT_EQ(record("test", "r"), (BsonDocument{{"_id", "test.r"},
                                               {"role", "r"},
                                               {"db", "test"},
                                               {"privileges", BsonArray{}},
                                               {"roles", BsonArray{}}}));
  // The second createRole asks for other content, so a record that is byte for byte the same shows
  // that the refusal left it untouched. The same name on another database is a different role.
  const std::string before = **store_->get_role("test", "r");
  expect_error(admin("test", BsonDocument{{"createRole", "r"}, {"roles", BsonArray{"x"}}}), 51002,
               "Location51002", "Role \"r@test\" already exists");
  EXPECT_EQ(**store_->get_role("test", "r"), before);
  expect_ok(admin("other", BsonDocument{{"createRole", "r"}}));
  expect_ok(admin("", BsonDocument{{"createRole", "r"}}));
  EXPECT_TRUE(*store_->get_role("admin", "r"));

  // Input is brought into one form before it is stored. The unknown field note is dropped and the
  // repeated find is kept. A parent without a db, or with one that is not a string, gets test, the
  // database of the command, as d shows with its 5.
  expect_ok(admin(
      "test", BsonDocument{{"createRole", "full"},
                           {"privileges",
                            BsonArray{BsonDocument{
                                {"resource", BsonDocument{{"db", "test"}, {"collection", "c"}}},
                                {"actions", BsonArray{"find", "find"}},
                                {"note", "dropped"}}}},
                           {"roles", BsonArray{"a", BsonDocument{{"role", "b"}}, role("c", "other"),
                                               BsonDocument{{"role", "d"}, {"db", 5}}}}}));
  BsonDocument full = record("test", "full");
  EXPECT_EQ(*full.get("privileges"),
            BsonValue(BsonArray{privilege(BsonDocument{{"db", "test"}, {"collection", "c"}},
                                          BsonArray{"find", "find"})}));
  EXPECT_EQ(*full.get("roles"), BsonValue(BsonArray{role("a", "test"), role("b", "test"),
                                                    role("c", "other"), role("d", "test")}));
}

TEST_F(RolesTest, CreateRoleRefusals) {
  struct Case {
    BsonDocument body;
    int32_t code;
    std::string errmsg;
  };
  // createRole refuses what the privilege walk merely skips in a stored record, such as a number
  // among the actions, and one bad element refuses the whole list. Leaving privileges or roles out
  // is fine, but passing roles as a default BsonValue is not.
  const std::vector<Case> cases = {
      {{{"createRole", ""}}, 2, "createRole: role name (string) required"},
      {{{"createRole", 1}}, 2, "createRole: role name (string) required"},
      {{{"createRole", "read"}},
       2,
       "Cannot create role with name 'read': name is reserved for a built-in"},
      {{{"createRole", "root"}},
       2,
       "Cannot create role with name 'root': name is reserved for a built-in"},
      {{{"createRole", "r"}, {"privileges", BsonDocument{}}},
       2,
       "privileges must be an array of {resource, actions}"},
      {{{"createRole", "r"}, {"privileges", BsonArray{1}}},
       2,
       "privileges must be an array of {resource, actions}"},
      {{{"createRole", "r"}, {"privileges", BsonArray{BsonDocument{{"actions", BsonArray{}}}}}},
       2,
       "privilege.resource must be a document"},
      {{{"createRole", "r"}, {"privileges", BsonArray{BsonDocument{{"resource", BsonDocument{}}}}}},
       2,
       "privilege.actions must be an array"},
      {{{"createRole", "r"},
        {"privileges", BsonArray{privilege(BsonDocument{}, BsonArray{"find", 1})}}},
       2,
       "privilege.actions must be an array of strings"},
      {{{"createRole", "r"}, {"roles", BsonArray{""}}},
       2,
       "roles must be a list of names or {role, db} dicts"},
      {{{"createRole", "r"}, {"roles", BsonArray{5}}},
       2,
       "roles must be a list of names or {role, db} dicts"},
      {{{"createRole", "r"}, {"roles", BsonValue()}},
       2,
       "roles must be a list of names or {role, db} dicts"},
      {{{"createRole", "r"}, {"roles", BsonArray{BsonDocument{{"role", ""}}}}},
       2,
       "inherited role needs a non-empty 'role'"},
      {{{"createRole", "r"}, {"roles", BsonArray{BsonDocument{{"role", "a"}, {"db", ""}}}}},
       2,
       "inherited role 'db' must be non-empty"},
      // Both lists malformed: the privileges are reported.
      {{{"createRole", "r"}, {"privileges", 1}, {"roles", 1}},
       2,
       "privileges must be an array of {resource, actions}"},
  };
  for (const auto& c : cases) expect_code(admin("test", c.body), c.code, c.errmsg);
  // None of the refused bodies may leave a role behind, not even in part.
  EXPECT_EQ(store_->role_count(), 0u);
}

TEST_F(RolesTest, GrantingNeedsGrantRoleOnWhatIsGranted) {
  // maker may create and grant, but on test alone. The refusals below differ in what is granted,
  // and grantRole is demanded where that belongs: on the parent's database for an inherited role,
  // on the resource for a privilege. Holding it on the database the command runs on does not help.
  expect_ok(admin(
      "test",
      BsonDocument{{"createRole", "maker"},
                   {"privileges", BsonArray{privilege(BsonDocument{{"db", "test"}},
                                                      BsonArray{"createRole", "grantRole"})}}}));
  create_user("test", "boss", "pw", BsonArray{role("maker", "test")});
  CommandContext ctx = connection();
  expect_ok(login(ctx, "test", "boss", "pw"));
  expect_ok(run(ctx, "test",
                BsonDocument{{"createRole", "ok"},
                             {"privileges", BsonArray{privilege(BsonDocument{{"db", "test"}},
                                                                BsonArray{"find"})}},
                             {"roles", BsonArray{"maker"}}}));
  expect_error(run(ctx, "test",
                   BsonDocument{{"createRole", "up"}, {"roles", BsonArray{role("read", "admin")}}}),
               13, "Unauthorized",
               "not authorized on admin to execute command (action: grantRole)");
  expect_error(
      run(ctx, "test",
          BsonDocument{{"createRole", "up"},
                       {"privileges",
                        BsonArray{privilege(BsonDocument{{"cluster", true}}, BsonArray{"top"})}}}),
      13, "Unauthorized", "not authorized on cluster to execute command (action: grantRole)");
  expect_error(
      run(ctx, "test",
          BsonDocument{
              {"createRole", "up"},
              {"privileges", BsonArray{privilege(BsonDocument{{"db", "hr"}}, BsonArray{"find"})}}}),
      13, "Unauthorized", "not authorized on hr to execute command (action: grantRole)");
  EXPECT_FALSE(*store_->get_role("test", "up"));
  // Granting to an existing role is held to the same check.
  expect_error(
      run(ctx, "test",
          BsonDocument{{"grantRolesToRole", "ok"}, {"roles", BsonArray{role("root", "admin")}}}),
      13, "Unauthorized", "not authorized on admin to execute command (action: grantRole)");
}

TEST_F(RolesTest, UpdateRole) {
  expect_ok(
      admin("test", BsonDocument{{"createRole", "r"},
                                 {"privileges", BsonArray{privilege(BsonDocument{{"db", "test"}},
                                                                    BsonArray{"find"})}}}));
  // A copy and not a pointer, because record returns a temporary that is gone at the end of the
  // statement.
  const BsonValue privileges = *record("test", "r").get("privileges");
  // Fields left out stay as they were and fields given replace the old value: roles becomes the
  // one entry a on test, which does not have to exist. With neither field, as further down, the
  // command still succeeds.
  expect_ok(admin("test", BsonDocument{{"updateRole", "r"}, {"roles", BsonArray{"a"}}}));
  EXPECT_EQ(*record("test", "r").get("privileges"), privileges);
  EXPECT_EQ(*record("test", "r").get("roles"), BsonValue(BsonArray{role("a", "test")}));
  expect_ok(admin("test", BsonDocument{{"updateRole", "r"}}));
  expect_code(admin("test", BsonDocument{{"updateRole", "x"}}), 31,
              "Role 'x' not found on database 'test'");
  expect_code(admin("test", BsonDocument{{"updateRole", "r"}, {"privileges", BsonValue()}}), 2,
              "privileges must be an array of {resource, actions}");
  expect_code(admin("test", BsonDocument{{"updateRole", ""}}), 2,
              "updateRole: role name (string) required");
}

TEST_F(RolesTest, RolesInfoSelections) {
  // Created as c, a, b, yet the cases below expect a, b, c: the listing goes by name and not by
  // creation.
  for (auto name : {"c", "a", "b"}) expect_ok(admin("test", BsonDocument{{"createRole", name}}));
  expect_ok(admin("other", BsonDocument{{"createRole", "a"}}));
  struct Case {
    BsonValue selection;
    std::vector<std::string> ids;
  };
  // The type of the selection decides. Integer 1 of either width and true select all stored roles
  // of the database; 1.0, false and 2 select none. A name picks one role, and a built-in such as
  // read is not found since it is not stored. An array is answered element by element in request
  // order: the 7 is skipped and b, asked for twice, comes twice.
  const std::vector<Case> cases = {
      {1, {"test.a", "test.b", "test.c"}},
      {int64_t{1}, {"test.a", "test.b", "test.c"}},
      {true, {"test.a", "test.b", "test.c"}},
      {1.0, {}},
      {false, {}},
      {2, {}},
      {"read", {}},
      {"b", {"test.b"}},
      {BsonDocument{{"role", "a"}, {"db", "other"}}, {"other.a"}},
      {BsonArray{BsonDocument{{"role", "a"}, {"db", "other"}}, "b", 7, "b"},
       {"other.a", "test.b", "test.b"}},
  };
  for (const auto& c : cases) {
    BsonDocument reply = admin("test", BsonDocument{{"rolesInfo", c.selection}});
    expect_ok(reply);
    ASSERT_EQ(reply.at(0).first, "roles");
    std::vector<std::string> ids;
    for (const auto& r : reply.get("roles")->as_array()) {
      ids.push_back(r.as_document().get("_id")->as_string());
    }
    EXPECT_EQ(ids, c.ids) << morvalen_core::debug_string(BsonDocument{{"s", c.selection}});
  }
  BsonDocument one = admin("test", BsonDocument{{"rolesInfo", "a"}});
  EXPECT_EQ(one.get("roles")->as_array()[0], BsonValue(record("test", "a")));
}

TEST_F(RolesTest, GrantAndRevokeInheritedRoles) {
  store_->put_raw_role("test", "r",
                       morvalen_core::encode_document(BsonDocument{
                           {"_id", "test.r"},
                           {"role", "r"},
                           {"db", "test"},
                           {"privileges", BsonArray{}},
                           {"roles", BsonArray{role("a", "test"), "stray", role("a", "test")}}}));
  // A grant adds what is missing and touches nothing else. a is held already, b is asked for twice
  // and added once, and r becomes its own parent, which is accepted. The old double a and the
  // stray string stay.
  expect_ok(admin(
      "test", BsonDocument{{"grantRolesToRole", "r"}, {"roles", BsonArray{"a", "b", "b", "r"}}}));
  EXPECT_EQ(*record("test", "r").get("roles"),
            BsonValue(BsonArray{role("a", "test"), "stray", role("a", "test"), role("b", "test"),
                                role("r", "test")}));
  // A revoke removes both copies of a, ignores zz, which is not held, and leaves the stray entry
  // where it is.
  expect_ok(
      admin("test", BsonDocument{{"revokeRolesFromRole", "r"}, {"roles", BsonArray{"a", "zz"}}}));
  EXPECT_EQ(*record("test", "r").get("roles"),
            BsonValue(BsonArray{"stray", role("b", "test"), role("r", "test")}));
  expect_ok(admin("test", BsonDocument{{"grantRolesToRole", "r"}}));
  EXPECT_EQ(record("test", "r").get("roles")->as_array().size(), 3u);
  // A missing role is reported before its malformed list.
  expect_code(admin("test", BsonDocument{{"grantRolesToRole", "x"}, {"roles", 5}}), 31,
              "Role 'x' not found on database 'test'");
  expect_code(admin("test", BsonDocument{{"revokeRolesFromRole", ""}}), 2,
              "revokeRolesFromRole: role name (string) required");
}

TEST_F(RolesTest, GrantAndRevokePrivileges) {
  const BsonDocument c_res{{"db", "test"}, {"collection", "c"}};
  // The same resource with its fields in another order. The two must count as equal, so that
  // insert joins the privilege that already holds find.
  const BsonDocument c_res_reordered{{"collection", "c"}, {"db", "test"}};
  store_->put_raw_role(
      "test", "r",
      morvalen_core::encode_document(BsonDocument{
          {"_id", "test.r"},
          {"role", "r"},
          {"db", "test"},
          {"privileges", BsonArray{privilege(c_res, BsonArray{"find"}), 9,
                                   privilege(BsonDocument{{"cluster", 1}}, BsonArray{"top"})}},
          {"roles", BsonArray{}}}));
  // One by one: insert is merged into the entry for c; cluster true does not match the stored
  // cluster 1 and is appended; x is new with a, and the next privilege finds it and adds just b.
  // The stored 9 disappears when the list is written back.
  expect_ok(admin(
      "test",
      BsonDocument{
          {"grantPrivilegesToRole", "r"},
          {"privileges", BsonArray{privilege(c_res_reordered, BsonArray{"insert"}),
                                   privilege(BsonDocument{{"cluster", true}}, BsonArray{"top"}),
                                   privilege(BsonDocument{{"db", "x"}}, BsonArray{"a"}),
                                   privilege(BsonDocument{{"db", "x"}}, BsonArray{"b", "a"})}}}));
  EXPECT_EQ(*record("test", "r").get("privileges"),
            BsonValue(BsonArray{privilege(c_res, BsonArray{"find", "insert"}),
                                privilege(BsonDocument{{"cluster", 1}}, BsonArray{"top"}),
                                privilege(BsonDocument{{"cluster", true}}, BsonArray{"top"}),
                                privilege(BsonDocument{{"db", "x"}}, BsonArray{"a", "b"})}));
  // Taking the last action away removes the privilege itself, so x vanishes, while c keeps insert.
  expect_ok(admin("test",
                  BsonDocument{{"revokePrivilegesFromRole", "r"},
                               {"privileges",
                                BsonArray{privilege(BsonDocument{{"db", "x"}}, BsonArray{"a", "b"}),
                                          privilege(c_res, BsonArray{"find"})}}}));
  EXPECT_EQ(*record("test", "r").get("privileges"),
            BsonValue(BsonArray{privilege(c_res, BsonArray{"insert"}),
                                privilege(BsonDocument{{"cluster", 1}}, BsonArray{"top"}),
                                privilege(BsonDocument{{"cluster", true}}, BsonArray{"top"})}));
}

TEST_F(RolesTest, RevokeFromSharedResourceAndEmptyActions) {
  const BsonDocument res{{"db", "test"}};
  // Two stored privileges share one resource, and a revoke has to reach both: the first goes from
  // find and insert to insert, the second is left empty and dropped. The entry for o had no
  // actions from the start and is cleared away as well, though the request does not mention it.
  store_->put_raw_role(
      "test", "r",
      morvalen_core::encode_document(BsonDocument{
          {"_id", "test.r"},
          {"role", "r"},
          {"db", "test"},
          {"privileges",
           BsonArray{privilege(res, BsonArray{"find", "insert"}), privilege(res, BsonArray{"find"}),
                     privilege(BsonDocument{{"db", "o"}}, BsonArray{})}},
          {"roles", BsonArray{}}}));
  expect_ok(
      admin("test", BsonDocument{{"revokePrivilegesFromRole", "r"},
                                 {"privileges", BsonArray{privilege(res, BsonArray{"find"})}}}));
  EXPECT_EQ(*record("test", "r").get("privileges"),
            BsonValue(BsonArray{privilege(res, BsonArray{"insert"})}));
}

TEST_F(RolesTest, DropRole) {
  expect_ok(admin("test", BsonDocument{{"createRole", "a"}}));
  // b inherits a and still names it after a is dropped, as the last check shows: dropRole does not
  // clean up references in other roles.
  expect_ok(admin("test", BsonDocument{{"createRole", "b"}, {"roles", BsonArray{"a"}}}));
  expect_ok(admin("test", BsonDocument{{"dropRole", "a"}}));
  expect_code(admin("test", BsonDocument{{"dropRole", "a"}}), 31,
              "Role 'a' not found on database 'test'");
  // Built-in roles are not stored, so dropping one fails as not found, with no message of its own.
  expect_code(admin("test", BsonDocument{{"dropRole", "read"}}), 31,
              "Role 'read' not found on database 'test'");
  expect_code(admin("test", BsonDocument{{"dropRole", 3}}), 2,
              "dropRole: role name (string) required");
  EXPECT_EQ(*record("test", "b").get("roles"), BsonValue(BsonArray{role("a", "test")}));
}

TEST_F(RolesTest, DropAllRolesFromDatabase) {
  EXPECT_EQ(admin("test", BsonDocument{{"dropAllRolesFromDatabase", 1}}),
            (BsonDocument{{"ok", 1.0}, {"n", int32_t{0}}}));
  // Minimal records holding just the role name, which is enough for the drop. The reply has to
  // count all 2500, so the command must go through the listing to its end and not stop after a
  // first part.
  for (int i = 0; i < 2500; ++i) {
    std::string name = fmt::format("r{:04}", i);
    store_->put_raw_role("test", name,
                         morvalen_core::encode_document(BsonDocument{{"role", name}}));
  }
  // A role on another database, which the drop must leave alone; it is the one counted at the end.
  expect_ok(admin("keep", BsonDocument{{"createRole", "r"}}));
  EXPECT_EQ(admin("test", BsonDocument{{"dropAllRolesFromDatabase", 1}}),
            (BsonDocument{{"ok", 1.0}, {"n", int32_t{2500}}}));
  EXPECT_EQ(store_->role_count(), 1u);
}

TEST_F(RolesTest, DropAllRolesEndsOnRecordsItCannotDrop) {
  // None of these can be dropped: odd keys hold bytes that are no document, and even ones decode
  // but have the number 1 as role. They sort before z, so the command has to get past a thousand
  // of them to reach the one it can drop. A loop that started over until the database was empty
  // would not end.
  for (int i = 0; i < 1000; ++i) {
    store_->put_raw_role(
        "test", fmt::format("a{:04}", i),
        i % 2 ? "junk" : morvalen_core::encode_document(BsonDocument{{"role", 1}}));
  }
  store_->put_raw_role("test", "z", morvalen_core::encode_document(BsonDocument{{"role", "z"}}));
  // n counts roles dropped and not records seen: 1 here, with the other 1000 still stored.
  EXPECT_EQ(admin("test", BsonDocument{{"dropAllRolesFromDatabase", 1}}),
            (BsonDocument{{"ok", 1.0}, {"n", int32_t{1}}}));
  EXPECT_EQ(store_->role_count(), 1000u);
}

// Stored roles are read afresh for every command.
TEST_F(RolesTest, RoleChangesReachLiveConnections) {
  expect_ok(admin("sales", BsonDocument{{"createRole", "r"}}));
  create_user("sales", "ann", "pw", BsonArray{role("r", "sales")});
  CommandContext ctx = connection();
  expect_ok(login(ctx, "sales", "ann", "pw"));
  expect_error(run(ctx, "sales", BsonDocument{{"find", "c"}}), 13, "Unauthorized",
               "not authorized on sales to execute command (action: find)");
  // ctx does not log in again. Its role list still says r on sales; find passes because the check
  // fetches r and follows it to read.
  expect_ok(admin("sales", BsonDocument{{"grantRolesToRole", "r"}, {"roles", BsonArray{"read"}}}));
  expect_ok(run(ctx, "sales", BsonDocument{{"find", "c"}}));
  // The connection still holds the name r, but with the record gone it grants nothing.
  expect_ok(admin("sales", BsonDocument{{"dropRole", "r"}}));
  expect_error(run(ctx, "sales", BsonDocument{{"find", "c"}}), 13, "Unauthorized",
               "not authorized on sales to execute command (action: find)");
}

}  // namespace
}  // namespace morvalen_commands::testing
