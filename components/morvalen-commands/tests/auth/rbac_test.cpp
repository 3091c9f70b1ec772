/*
 * Checks which roles let which actions through, first on the privilege check alone and then on
 * whole commands. The role walk takes its stored roles from a map and calls
 * check_privilege_resolved directly, so it can count lookups and feed in malformed records. The
 * gate tests send commands through run on a context whose roles were set by hand, which skips the
 * login. A refusal at the gate has code 13 and names the target and the action, which tells it
 * from errors of the handlers.
 */
#include "morvalen_commands/rbac.h"

#include <gtest/gtest.h>

#include <map>

#include "auth_fixture.h"

namespace morvalen_commands::testing {
namespace {

using rbac::check_privilege_resolved;

// The counts are the sizes of the action lists, so adding or removing an action of a built-in role
// means changing its row here. A database-bound role and its AnyDatabase twin share a count, such
// as 7 for read and readAnyDatabase. The any_database column also serves as the expected
// admin_only.
TEST(BuiltInRolesTest, Table) {
  struct Case {
    std::string_view name;
    size_t count;
    bool any_database;
    bool cluster;
  };
  const Case cases[] = {
      {"read", 7, false, false},
      {"readWrite", 17, false, false},
      {"dbAdmin", 14, false, false},
      {"userAdmin", 9, false, false},
      {"dbOwner", 40, false, false},
      {"readAnyDatabase", 7, true, false},
      {"readWriteAnyDatabase", 17, true, false},
      {"dbAdminAnyDatabase", 14, true, false},
      {"userAdminAnyDatabase", 9, true, false},
      {"clusterMonitor", 7, true, true},
      {"clusterAdmin", 11, true, true},
      {"backup", 14, true, true},
      {"restore", 48, true, true},
      {"root", 51, true, true},
  };
  for (const auto& c : cases) {
    auto role = rbac::built_in_role(c.name);
    ASSERT_TRUE(role) << c.name;
    EXPECT_EQ(role->actions.size(), c.count) << c.name;
    EXPECT_EQ(role->any_database, c.any_database) << c.name;
    EXPECT_EQ(role->cluster, c.cluster) << c.name;
    EXPECT_EQ(role->admin_only, c.any_database) << c.name;
  }
  EXPECT_FALSE(rbac::built_in_role("Read"));
  EXPECT_FALSE(rbac::built_in_role("ROOT"));
}

// Keeps the stored roles for the walk in a map keyed by database and role name, so no store or
// connection is involved. A test fills it with store, then asks on_db or on_cluster. The fetch
// counter runs on through the whole test and counts misses too.
class RoleWalkTest : public ::testing::Test {
 protected:
  std::map<std::pair<std::string, std::string>, BsonDocument> stored_;
  int fetches_ = 0;
  // Handed to the check as a pointer, so it has to outlive the calls that use it; as a member it
  // does. A role that is not in the map yields nullopt.
  rbac::RoleLookup lookup_ = [this](std::string_view db,
                                    std::string_view role) -> std::optional<BsonDocument> {
    ++fetches_;
    auto it = stored_.find({std::string(db), std::string(role)});
    if (it == stored_.end()) return std::nullopt;
    return it->second;
  };

  void store(std::string_view db, std::string_view role, BsonArray privileges,
             BsonArray roles = {}) {
    stored_[{std::string(db), std::string(role)}] =
        BsonDocument{{"privileges", std::move(privileges)}, {"roles", std::move(roles)}};
  }
  static BsonDocument privilege(BsonDocument resource, BsonArray actions) {
    return BsonDocument{{"resource", std::move(resource)}, {"actions", std::move(actions)}};
  }
  bool on_db(std::vector<auth::RolePair> granted, std::string_view action, std::string_view db) {
    return check_privilege_resolved(granted, action, db, false, &lookup_);
  }
  bool on_cluster(std::vector<auth::RolePair> granted, std::string_view action) {
    return check_privilege_resolved(granted, action, std::nullopt, true, &lookup_);
  }
};

TEST_F(RoleWalkTest, BuiltInRoles) {
  EXPECT_TRUE(on_db({{"read", "sales"}}, "find", "sales"));
  EXPECT_FALSE(on_db({{"read", "sales"}}, "find", "hr"));
  EXPECT_FALSE(on_db({{"read", "sales"}}, "insert", "sales"));
  EXPECT_TRUE(on_db({{"readAnyDatabase", "admin"}}, "find", "hr"));
  // Held on hr, readAnyDatabase grants nothing, not even on hr itself: this role counts when held
  // on admin.
  EXPECT_FALSE(on_db({{"readAnyDatabase", "hr"}}, "find", "hr"));
  EXPECT_FALSE(on_cluster({{"readAnyDatabase", "admin"}}, "listDatabases"));
  EXPECT_TRUE(on_cluster({{"clusterMonitor", "admin"}}, "listDatabases"));
  EXPECT_TRUE(on_db({{"clusterAdmin", "admin"}}, "dropDatabase", "hr"));
  // A stored role with a built-in name is never fetched.
  store("sales", "read", BsonArray{privilege(BsonDocument{{"db", "sales"}}, BsonArray{"insert"})});
  EXPECT_FALSE(on_db({{"read", "sales"}}, "insert", "sales"));
  EXPECT_EQ(fetches_, 0);
}

TEST_F(RoleWalkTest, StoredRoles) {
  store("a", "every", BsonArray{privilege(BsonDocument{{"db", ""}}, BsonArray{"find"})});
  // The cluster privilege names find as well, yet find on database a is refused below: a cluster
  // resource says nothing about databases. The anyResource one works for both kinds of target.
  store("a", "clus",
        BsonArray{privilege(BsonDocument{{"cluster", true}}, BsonArray{"find", "top"})});
  store("a", "any", BsonArray{privilege(BsonDocument{{"anyResource", true}}, BsonArray{"x"})});
  // Of these four entries one can grant something. The number, the numeric db and the resource
  // that is a plain string are skipped, and in the last one the stray 1 is passed over while find
  // beside it counts. So find holds on a and not on b, which shows that a malformed resource is
  // not read as a match for other databases.
  store("a", "bad",
        BsonArray{5, privilege(BsonDocument{{"db", 1}}, BsonArray{"find"}),
                  BsonDocument{{"resource", "a"}, {"actions", BsonArray{"find"}}},
                  privilege(BsonDocument{{"db", "a"}}, BsonArray{1, "find"})});
  EXPECT_TRUE(on_db({{"every", "a"}}, "find", "zzz"));
  EXPECT_FALSE(on_cluster({{"every", "a"}}, "find"));
  EXPECT_FALSE(on_db({{"clus", "a"}}, "find", "a"));
  EXPECT_TRUE(on_cluster({{"clus", "a"}}, "top"));
  EXPECT_TRUE(on_db({{"any", "a"}}, "x", "q"));
  EXPECT_TRUE(on_cluster({{"any", "a"}}, "x"));
  // Malformed parts grant nothing; the well-formed last one still counts.
  EXPECT_TRUE(on_db({{"bad", "a"}}, "find", "a"));
  EXPECT_FALSE(on_db({{"bad", "a"}}, "find", "b"));
  EXPECT_FALSE(on_db({{"missing", "a"}}, "find", "a"));
}

TEST_F(RoleWalkTest, InheritanceAndCycles) {
  // A names B and B names A, so a walk that did not remember visited roles would not end. Here A
  // is fetched, then B, then A comes up again and is not fetched, which makes the two fetches
  // expected below. The string junk in B's list is skipped.
  store("d", "A", BsonArray{}, BsonArray{BsonDocument{{"role", "B"}, {"db", "d"}}});
  store("d", "B", BsonArray{}, BsonArray{BsonDocument{{"role", "A"}, {"db", "d"}}, "junk"});
  EXPECT_FALSE(on_db({{"A", "d"}}, "find", "d"));
  EXPECT_EQ(fetches_, 2);
  // Replaces the record of B, so insert is now found two steps away: A, then B, then the built-in
  // readWrite.
  store("d", "B", BsonArray{}, BsonArray{BsonDocument{{"role", "readWrite"}, {"db", "d"}}});
  EXPECT_TRUE(on_db({{"A", "d"}}, "insert", "d"));
}

// Sends commands through the full path with a context that looks logged in. The context holds role
// names only; what a stored role grants is looked up at the check, so the role must be created
// before the command that relies on it.
class GateTest : public AuthTest {
 protected:
  // A logged-in connection holding exactly these roles.
  CommandContext as(std::vector<auth::RolePair> roles) {
    CommandContext ctx = connection();
    ctx.auth->principals.emplace_back("admin", "tester");
    ctx.auth->roles = std::move(roles);
    // Stamps the roles with the current generation of user records, as they were set by hand and
    // not read from a stored user.
    ctx.auth->roles_generation = auth::user_records_generation();
    return ctx;
  }
  void expect_denied(CommandContext& ctx, std::string_view db, const BsonDocument& body,
                     std::string_view errmsg) {
    expect_error(run(ctx, db, body), 13, "Unauthorized", errmsg);
  }
};

TEST_F(GateTest, WithoutAccessControlEverythingRuns) {
  CommandContext ctx = connection(false);
  ctx.auth = nullptr;
  expect_ok(run(ctx, "x", BsonDocument{{"listDatabases", 1}}));
  expect_ok(run(ctx, "x", BsonDocument{{"morvalenAdmin.backupArchive", 1}}));
}

TEST_F(GateTest, NoGrantedRoles) {
  CommandContext ctx = as({});
  // These four pass with an empty role list. getMore or commitTransaction may still fail over its
  // arguments, so the test rules out code 13 and accepts other outcomes.
  for (auto name : {"getMore", "commitTransaction", "connectionStatus", "ping"}) {
    // Past the gate; the handler may still refuse on its own terms.
    const BsonDocument reply = run(ctx, "db", BsonDocument{{name, 1}});
    const BsonValue* code = reply.get("code");
    EXPECT_TRUE(!code || code->as_int32() != 13) << name;
  }
  expect_denied(ctx, "db", BsonDocument{{"find", "c"}},
                "not authorized on db to execute command (action: find)");
  expect_denied(ctx, "db", BsonDocument{{"listDatabases", 1}},
                "not authorized on cluster to execute command (action: listDatabases)");
}

TEST_F(GateTest, CommandsWithoutAnEntryNeedClusterAdministration) {
  // Broad rights do not help here. A command without an entry is checked as an action of its own
  // name on the cluster, which neither of these roles holds; that is also why the message shows
  // the command's name as the action.
  CommandContext reader = as({{"readWriteAnyDatabase", "admin"}, {"clusterMonitor", "admin"}});
  expect_denied(reader, "db", BsonDocument{{"morvalenAdmin.backupArchive", 1}},
                "not authorized on cluster to execute command (action: "
                "morvalenAdmin.backupArchive)");
  expect_denied(reader, "db", BsonDocument{{"validate", "c"}},
                "not authorized on cluster to execute command (action: validate)");
  CommandContext root = as({{"root", "admin"}});
  expect_ok(run(root, "db", BsonDocument{{"morvalenAdmin.backupArchive", 1}}));
  CommandContext cluster_admin = as({{"clusterAdmin", "admin"}});
  expect_ok(run(cluster_admin, "db", BsonDocument{{"validate", "c"}}));
  // A stored role may grant one such command by name.
  expect_ok(admin(
      "admin", BsonDocument{{"createRole", "validator"},
                            {"privileges",
                             BsonArray{BsonDocument{{"resource", BsonDocument{{"cluster", true}}},
                                                    {"actions", BsonArray{"validate"}}}}}}));
  // The stored role lists validate and nothing else, so the fallback works per command: validate
  // runs and backupArchive stays closed.
  CommandContext validator = as({{"validator", "admin"}});
  expect_ok(run(validator, "db", BsonDocument{{"validate", "c"}}));
  expect_denied(validator, "db", BsonDocument{{"morvalenAdmin.backupArchive", 1}},
                "not authorized on cluster to execute command (action: "
                "morvalenAdmin.backupArchive)");
}

TEST_F(GateTest, RenameCollectionChecksSourceAndTarget) {
  CommandContext ctx = as({{"readWrite", "sales"}});
  // Sent to hr, where the user has no role, but the names are full namespaces and the checks go by
  // those: sales for both source and target.
  expect_ok(
      run(ctx, "hr", BsonDocument{{"renameCollection", "sales.orders"}, {"to", "sales.old"}}));
  // A name without a dot carries no database of its own, so the check falls back to hr, the one
  // the command was sent to.
  expect_denied(ctx, "hr", BsonDocument{{"renameCollection", "orders"}},
                "not authorized on hr to execute command (action: renameCollectionSameDB)");
  expect_denied(ctx, "admin",
                BsonDocument{{"renameCollection", "sales.orders"}, {"to", "hr.orders"}},
                "not authorized on hr to execute command (action: renameCollectionSameDB)");
  // renamer holds a single action on hr, just enough for hr to be a target. With dropTarget the
  // command may remove hr.x, which takes dropCollection on hr as well, and renamer lacks that.
  expect_ok(admin(
      "hr", BsonDocument{{"createRole", "renamer"},
                         {"privileges", BsonArray{BsonDocument{
                                            {"resource", BsonDocument{{"db", "hr"}}},
                                            {"actions", BsonArray{"renameCollectionSameDB"}}}}}}));
  CommandContext both = as({{"readWrite", "sales"}, {"renamer", "hr"}});
  expect_ok(run(both, "admin", BsonDocument{{"renameCollection", "sales.orders"}, {"to", "hr.x"}}));
  expect_denied(
      both, "admin",
      BsonDocument{{"renameCollection", "sales.orders"}, {"to", "hr.x"}, {"dropTarget", true}},
      "not authorized on hr to execute command (action: dropCollection)");
}

TEST_F(GateTest, AggregationStages) {
  CommandContext ctx = as({{"read", "sales"}});
  expect_ok(run(ctx, "sales", BsonDocument{{"aggregate", "c"}, {"pipeline", BsonArray{}}}));
  // read on sales covers the source, but $out writes to hr, so the stage is checked against its
  // own target database. The message says aggregation stage, unlike the one for the command
  // itself.
  expect_denied(
      ctx, "sales",
      BsonDocument{{"aggregate", "c"},
                   {"pipeline",
                    BsonArray{BsonDocument{{"$out", BsonDocument{{"db", "hr"}, {"coll", "x"}}}}}}},
      "not authorized on hr to execute aggregation stage (action: insert)");
  CommandContext writer = as({{"read", "sales"}, {"readWrite", "hr"}});
  expect_ok(
      run(writer, "sales",
          BsonDocument{{"aggregate", "c"},
                       {"pipeline", BsonArray{BsonDocument{
                                        {"$out", BsonDocument{{"db", "hr"}, {"coll", "x"}}}}}}}));
  // A change stream needs its own action; a stored role granting only
  // find does not carry it.
  expect_ok(admin("sales",
                  BsonDocument{{"createRole", "finder"},
                               {"privileges",
                                BsonArray{BsonDocument{{"resource", BsonDocument{{"db", "sales"}}},
                                                       {"actions", BsonArray{"find"}}}}}}));
  CommandContext finder = as({{"finder", "sales"}});
  expect_denied(
      finder, "sales",
      BsonDocument{{"aggregate", "c"},
                   {"pipeline", BsonArray{BsonDocument{{"$changeStream", BsonDocument{}}}}}},
      "not authorized on sales to execute command (action: changeStream)");

  // A stream of every database's changes needs the right on every one.
  const BsonDocument whole_cluster{
      {"aggregate", 1},
      {"pipeline", BsonArray{BsonDocument{
                       {"$changeStream", BsonDocument{{"allChangesForCluster", true}}}}}}};
  // ctx may read changes on sales, as the plain stream below shows, but a stream over the whole
  // cluster is refused. readAnyDatabase passes although the message speaks of the cluster: reach
  // over all databases is what this check asks for.
  expect_denied(ctx, "sales", whole_cluster,
                "not authorized on cluster to execute command (action: changeStream)");
  expect_ok(run(ctx, "sales",
                BsonDocument{{"aggregate", 1},
                             {"pipeline", BsonArray{BsonDocument{{"$changeStream", BsonDocument{}}}}}}));
  CommandContext any = as({{"readAnyDatabase", "admin"}});
  expect_ok(run(any, "sales", whole_cluster));

  // $merge may insert and update whatever its modes say.
  expect_ok(admin("hr", BsonDocument{{"createRole", "updater"},
                                     {"privileges", BsonArray{BsonDocument{
                                                        {"resource", BsonDocument{{"db", "hr"}}},
                                                        {"actions", BsonArray{"update"}}}}}}));
  CommandContext updater = as({{"read", "sales"}, {"updater", "hr"}});
  expect_denied(
      updater, "sales",
      BsonDocument{{"aggregate", "c"},
                   {"pipeline", BsonArray{BsonDocument{
                                    {"$merge", BsonDocument{{"into", BsonDocument{{"db", "hr"},
                                                                                  {"coll", "s"}}},
                                                            {"whenMatched", "merge"},
                                                            {"whenNotMatched", "discard"}}}}}}},
      "not authorized on hr to execute aggregation stage (action: insert)");
}

// A write stage whose target does not exist yet creates it, which needs
// createCollection there; into an existing target the write rights do.
TEST_F(GateTest, WriteStagesThatCreateTheirTargetNeedCreateCollection) {
  // writer holds the rights to read, insert, update and remove but not createCollection, so the
  // refusals below hang on that one action.
  expect_ok(admin(
      "hr", BsonDocument{{"createRole", "writer"},
                         {"privileges",
                          BsonArray{BsonDocument{
                              {"resource", BsonDocument{{"db", "hr"}}},
                              {"actions", BsonArray{"find", "insert", "update", "remove"}}}}}}));
  // The insert brings kept into being, and the loop at the end depends on it, hence the ASSERT.
  ASSERT_TRUE(store_->insert("hr", "kept",
                             {morvalen_core::encode_document(BsonDocument{{"_id", 1}})}, true));
  CommandContext writer = as({{"writer", "hr"}});
  auto merge_into = [](std::string coll) {
    return BsonDocument{
        {"aggregate", "src"},
        {"pipeline", BsonArray{BsonDocument{{"$merge", BsonDocument{{"into", std::move(coll)}}}}}},
        {"cursor", BsonDocument{}}};
  };
  auto out_to = [](std::string coll) {
    return BsonDocument{{"aggregate", "src"},
                        {"pipeline", BsonArray{BsonDocument{{"$out", std::move(coll)}}}},
                        {"cursor", BsonDocument{}}};
  };
  const std::string denied =
      "not authorized on hr to execute aggregation stage (action: createCollection)";
  expect_denied(writer, "hr", merge_into("fresh"), denied);
  expect_denied(writer, "hr", out_to("fresh"), denied);
  // Into kept the same two stages pass the gate. src is not created in this test, so the handler's
  // own answer is left open and just code 13 is ruled out.
  for (const BsonDocument& body : {merge_into("kept"), out_to("kept")}) {
    const BsonDocument reply = run(writer, "hr", body);
    const BsonValue* code = reply.get("code");
    EXPECT_TRUE(code == nullptr || code->as_int32() != 13) << morvalen_core::debug_string(reply);
  }
}

TEST_F(GateTest, BypassDocumentValidation) {
  expect_ok(admin(
      "db",
      BsonDocument{{"createRole", "inserter"},
                   {"privileges", BsonArray{BsonDocument{{"resource", BsonDocument{{"db", "db"}}},
                                                         {"actions", BsonArray{"insert"}}}}}}));
  // insert alone is enough for the plain command; bypassDocumentValidation asks for a second
  // action on top. The built-in readWrite carries both.
  CommandContext ctx = as({{"inserter", "db"}});
  expect_ok(
      run(ctx, "db", BsonDocument{{"insert", "c"}, {"documents", BsonArray{BsonDocument{}}}}));
  expect_denied(ctx, "db",
                BsonDocument{{"insert", "c"},
                             {"documents", BsonArray{BsonDocument{}}},
                             {"bypassDocumentValidation", true}},
                "not authorized on db to execute command (action: bypassDocumentValidation)");
  CommandContext rw = as({{"readWrite", "db"}});
  expect_ok(run(rw, "db",
                BsonDocument{{"insert", "c"},
                             {"documents", BsonArray{BsonDocument{}}},
                             {"bypassDocumentValidation", true}}));
}

TEST_F(GateTest, BulkWriteAndExplain) {
  // The number in each op is an index into nsInfo, in either integer width: 0 is sales.orders and
  // 1 is hr.staff. So the insert is checked on sales and passes, and the delete is checked as
  // remove on hr and is refused, though the command itself went to admin. One op without rights is
  // enough to refuse the whole command.
  const BsonDocument bulk{
      {"bulkWrite", 1},
      {"ops", BsonArray{BsonDocument{{"insert", 0}, {"document", BsonDocument{}}},
                        BsonDocument{{"delete", int64_t{1}}, {"filter", BsonDocument{}}}}},
      {"nsInfo",
       BsonArray{BsonDocument{{"ns", "sales.orders"}}, BsonDocument{{"ns", "hr.staff"}}}}};
  CommandContext ctx = as({{"readWrite", "sales"}});
  expect_denied(ctx, "admin", bulk, "not authorized on hr to execute command (action: remove)");
  CommandContext both = as({{"readWrite", "sales"}, {"readWrite", "hr"}});
  expect_ok(run(both, "admin", bulk));

  CommandContext reader = as({{"read", "sales"}});
  // explain is checked as the command inside it, on the same database: an explained find needs
  // find, an explained delete needs remove.
  expect_ok(run(reader, "sales", BsonDocument{{"explain", BsonDocument{{"find", "c"}}}}));
  expect_denied(reader, "hr", BsonDocument{{"explain", BsonDocument{{"find", "c"}}}},
                "not authorized on hr to execute command (action: find)");
  expect_denied(reader, "sales", BsonDocument{{"explain", BsonDocument{{"delete", "c"}}}},
                "not authorized on sales to execute command (action: remove)");
}

}  // namespace
}  // namespace morvalen_commands::testing

namespace morvalen_commands::testing {
namespace {

// Client-chosen paths and store-wide sweeps: no privilege entry, so only
// cluster administration passes the gate.
TEST_F(GateTest, ArchiveCommandsNeedClusterAdministration) {
  CommandContext writer = as({{"readWrite", "db"}, {"readWriteAnyDatabase", "admin"}});
  for (std::string_view name : {"morvalenAdmin.backupArchive", "morvalenAdmin.restoreArchive",
                                "morvalenAdmin.archiveBaseSnapshot", "morvalenAdmin.pruneOplog",
                                "morvalenAdmin.pruneTtl"}) {
    // Each round fails at the same line of the helper, so the trace is what tells which command it
    // was.
    SCOPED_TRACE(name);
    expect_denied(
        writer, "db", BsonDocument{{std::string(name), 1}},
        "not authorized on cluster to execute command (action: " + std::string(name) + ")");
  }
}

}  // namespace
}  // namespace morvalen_commands::testing
