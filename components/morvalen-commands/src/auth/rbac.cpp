/*
 * Decides whether a connection may run a command. authorize is the entry: it brings the
 * connection's roles up to date, turns away connections with nobody signed in, and hands the rest
 * to CommandCheck. That class turns a command and its body into questions of the form "this action
 * on this database" or "on the cluster", using the privilege table and extra rules for some
 * commands. PrivilegeCheck answers them from a copy of the connection's roles, following stored
 * roles through the store. The principals and roles are shared state read under the connection's
 * mutex, which is released before any refresh.
 */
#include "morvalen_commands/rbac.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "morvalen_commands/change_stream_cursors.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/storage.h"

namespace morvalen_commands {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace rbac {
namespace {

constexpr std::array<std::string_view, 7> kRead = {"find",        "listCollections", "listIndexes",
                                                   "dbStats",     "collStats",       "killCursors",
                                                   "changeStream"};
constexpr std::array<std::string_view, 10> kWrite = {"insert",         "update",
                                                     "remove",         "createCollection",
                                                     "dropCollection", "createIndex",
                                                     "dropIndex",      "renameCollectionSameDB",
                                                     "collMod",        "bypassDocumentValidation"};
// Holds no "find" and no document writes, so dbAdmin alone can manage collections and indexes but
// not read or change documents through commands that need those actions.
constexpr std::array<std::string_view, 14> kDbAdmin = {
    "listCollections",        "listIndexes",    "dbStats",      "collStats",     "killCursors",
    "createCollection",       "dropCollection", "dropDatabase", "createIndex",   "dropIndex",
    "renameCollectionSameDB", "collMod",        "viewRole",     "enableProfiler"};
constexpr std::array<std::string_view, 9> kUserAdmin = {
    "createUser", "dropUser",          "grantRole",  "revokeRole", "viewUser",
    "viewRole",   "changeOwnPassword", "createRole", "dropRole"};
constexpr std::array<std::string_view, 7> kClusterMonitor = {
    "listDatabases", "serverStatus", "hostInfo", "top", "getCmdLineOpts", "getLog", "inprog"};
constexpr std::array<std::string_view, 4> kClusterAdmin = {"fsync", "dropDatabase", "killop",
                                                           "configureFailPoint"};
constexpr std::array<std::string_view, 1> kDropDatabase = {"dropDatabase"};

// A role that counts only on the database it was granted on: not for other databases, not for the
// cluster, and not limited to "admin".
BuiltInRole local(std::vector<std::string_view> actions) {
  return BuiltInRole{std::move(actions), false, false, false};
}
// A role that counts on every database, provided it was granted on "admin". `cluster` says whether
// its actions also answer questions about the cluster as a whole.
BuiltInRole any_database(std::vector<std::string_view> actions, bool cluster) {
  return BuiltInRole{std::move(actions), true, cluster, true};
}

bool holds(const std::vector<std::string_view>& actions, std::string_view action) {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// Whether one stored privilege document grants the action on the resource.
bool privilege_grants(const BsonValue& privilege, std::string_view action,
                      std::optional<std::string_view> db, bool cluster) {
  if (!privilege.is_document()) return false;
  const BsonDocument& p = privilege.as_document();
  const BsonValue* actions = p.get("actions");
  if (!actions || !actions->is_array()) return false;
  // Both halves of a privilege must match: the action by exact name here, then the resource below.
  // Malformed parts at any level make it grant nothing.
  bool named =
      std::any_of(actions->as_array().begin(), actions->as_array().end(),
                  [&](const BsonValue& a) { return a.is_string() && a.as_string() == action; });
  if (!named) return false;
  const BsonValue* resource = p.get("resource");
  if (!resource || !resource->is_document()) return false;
  const BsonDocument& r = resource->as_document();
  auto is_true = [&](std::string_view field) {
    const BsonValue* v = r.get(field);
    return v && v->is_bool() && v->as_bool();
  };
  // anyResource is tested first because it covers the cluster as well as every database.
  if (is_true("anyResource")) return true;
  if (cluster) return is_true("cluster");
  const BsonValue* rdb = r.get("db");
  if (!rdb || !rdb->is_string() || !db) return false;
  // An empty `db` in a stored privilege stands for every database. A privilege on {db: "shop"}
  // answers for "shop" only.
  return rdb->as_string().empty() || rdb->as_string() == *db;
}

}  // namespace

// Repeated actions are kept: dbOwner gets "viewRole" from two lists. That does no harm, since the
// result is only searched. The views point at string literals, so they stay valid after the vector
// they came from is gone.
std::vector<std::string_view> concat(
    std::initializer_list<std::span<const std::string_view>> lists) {
  std::vector<std::string_view> out;
  for (auto list : lists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// An empty result means the name is not built in; callers then treat it as a role to be found in
// the store. A name added here therefore hides stored roles of the same name in every database.
std::optional<BuiltInRole> built_in_role(std::string_view name) {
  if (name == "read") return local(concat({kRead}));
  if (name == "readWrite") return local(concat({kRead, kWrite}));
  if (name == "dbAdmin") return local(concat({kDbAdmin}));
  if (name == "userAdmin") return local(concat({kUserAdmin}));
  if (name == "dbOwner") return local(concat({kRead, kWrite, kDbAdmin, kUserAdmin}));
  if (name == "readAnyDatabase") return any_database(concat({kRead}), false);
  if (name == "readWriteAnyDatabase") return any_database(concat({kRead, kWrite}), false);
  if (name == "dbAdminAnyDatabase") return any_database(concat({kDbAdmin}), false);
  if (name == "userAdminAnyDatabase") return any_database(concat({kUserAdmin}), false);
  if (name == "clusterMonitor") return any_database(concat({kClusterMonitor}), true);
  if (name == "clusterAdmin") return any_database(concat({kClusterMonitor, kClusterAdmin}), true);
  if (name == "backup") return any_database(concat({kRead, kClusterMonitor}), true);
  if (name == "restore") {
    return any_database(
        concat({kRead, kWrite, kDbAdmin, kUserAdmin, kClusterMonitor, kDropDatabase}), true);
  }
  if (name == "root") {
    return any_database(
        concat({kRead, kWrite, kDbAdmin, kUserAdmin, kClusterMonitor, kClusterAdmin}), true);
  }
  return std::nullopt;
}

// Searches the granted roles and all they inherit, stopping at the first that grants the action.
// With `cluster` set the question is about the whole cluster and `db` plays no part. Without a
// usable `lookup` only built-in roles can grant anything.
bool check_privilege_resolved(std::span<const auth::RolePair> granted, std::string_view action,
                              std::optional<std::string_view> db, bool cluster,
                              const RoleLookup* lookup) {
  std::vector<auth::RolePair> work(granted.begin(), granted.end());
  std::set<auth::RolePair> visited;
  while (!work.empty()) {
    auth::RolePair pair = std::move(work.back());
    work.pop_back();
    // Each (role, database) pair is examined once. Stored roles may inherit from each other in a
    // circle, and without this test the loop would not end.
    if (!visited.insert(pair).second) continue;
    const auto& [role, role_db] = pair;
    if (auto built_in = built_in_role(role)) {
      // A role such as root granted on "shop" instead of "admin" gives nothing, not even on
      // "shop".
      if (built_in->admin_only && role_db != "admin") continue;
      if (!holds(built_in->actions, action)) continue;
      // For example, readAnyDatabase answers yes to "find" on any database but no to "killCursors"
      // on the cluster. A plain read granted on "shop" answers only when `db` is "shop".
      if (cluster) {
        if (built_in->cluster) return true;
      } else if (built_in->any_database || (db && *db == role_db)) {
        return true;
      }
      continue;
    }
    if (!lookup || !*lookup) continue;
    // The pair is (role, database) but the lookup takes the database first. Both are strings, so a
    // swap would compile and simply find no roles.
    std::optional<BsonDocument> record = (*lookup)(role_db, role);
    if (!record) continue;
    if (const BsonValue* privileges = record->get("privileges");
        privileges && privileges->is_array()) {
      for (const auto& privilege : privileges->as_array()) {
        if (privilege_grants(privilege, action, db, cluster)) return true;
      }
    }
    // Inherited roles join the work list instead of being resolved by recursion, so a deep chain
    // costs memory on the heap, not stack. Entries that form no role pair are ignored.
    if (const BsonValue* inherited = record->get("roles"); inherited && inherited->is_array()) {
      for (const auto& element : inherited->as_array()) {
        if (auto inherited_pair = auth::role_pair(element))
          work.push_back(std::move(*inherited_pair));
      }
    }
  }
  return false;
}

CommandError not_authorized(std::string_view resource, std::string_view action) {
  return CommandError(
      13, "Unauthorized",
      fmt::format("not authorized on {} to execute command (action: {})", resource, action));
}

// Copies the roles under the lock and then works without it, so the store reads made while
// resolving roles do not block the connection's state. Later role changes are not seen by this
// object; build it after any refresh and use it for one command.
PrivilegeCheck::PrivilegeCheck(const CommandContext& ctx) {
  if (ctx.auth) {
    std::lock_guard lock(ctx.auth->mu);
    granted_ = ctx.auth->roles;
  }
  std::shared_ptr<storage::Storage> store = ctx.storage;
  // The lambda owns a share of the store, so it does not depend on the context staying alive. No
  // store, a failed read, a missing role and an undecodable record all look the same to the
  // search: the role grants nothing.
  lookup_ = [store](std::string_view db, std::string_view role) -> std::optional<BsonDocument> {
    if (!store) return std::nullopt;
    auto raw = store->get_role(db, role);
    if (!raw || !*raw) return std::nullopt;
    auto doc = morvalen_core::decode_document(**raw);
    if (!doc) return std::nullopt;
    return std::move(*doc);
  };
}

// Leaving out the database asks about the cluster. An empty string is different: it asks about a
// database named "", which a role limited to "shop" does not match but an any-database role does.
bool PrivilegeCheck::allows(std::string_view action, std::optional<std::string_view> db) const {
  return check_privilege_resolved(granted_, action, db, !db.has_value(), &lookup_);
}

std::expected<void, CommandError> PrivilegeCheck::require(
    std::string_view action, std::optional<std::string_view> db) const {
  if (allows(action, db)) return {};
  return std::unexpected(not_authorized(db ? *db : "cluster", action));
}

}  // namespace rbac

namespace {

using Check = std::expected<void, CommandError>;

// One command with the action it needs and the kind of resource that action is checked on.
struct ActionRow {
  std::string_view name;
  std::string_view action;
  std::string_view scope;
};

// Only the cluster scope changes the check. resource_for_command resolves the collection and
// database scopes alike, to a database.
constexpr std::string_view kCollection = "collection";
constexpr std::string_view kDatabase = "database";
constexpr std::string_view kCluster = "cluster";

// Names are compared exactly, so a command accepted in two spellings needs a row for each, as with
// "findAndModify" and "findandmodify". The action often differs from the command: "delete" needs
// "remove", and "count" needs "find". A command without a row falls to CommandCheck::unlisted
// unless it is in one of the two lists below.
constexpr auto kPrivilegeTable = std::to_array<ActionRow>({
    {"find", "find", kCollection},
    {"count", "find", kCollection},
    {"distinct", "find", kCollection},
    {"aggregate", "find", kCollection},
    {"mapReduce", "find", kCollection},
    {"mapreduce", "find", kCollection},
    {"insert", "insert", kCollection},
    {"update", "update", kCollection},
    {"findAndModify", "update", kCollection},
    {"findandmodify", "update", kCollection},
    {"delete", "remove", kCollection},
    {"drop", "dropCollection", kCollection},
    {"createIndexes", "createIndex", kCollection},
    {"dropIndexes", "dropIndex", kCollection},
    {"listIndexes", "listIndexes", kCollection},
    {"killCursors", "killCursors", kCollection},
    {"collStats", "collStats", kCollection},
    {"renameCollection", "renameCollectionSameDB", kCollection},
    {"collMod", "collMod", kCollection},
    {"collmod", "collMod", kCollection},
    {"create", "createCollection", kDatabase},
    {"dbStats", "dbStats", kDatabase},
    {"dbstats", "dbStats", kDatabase},
    {"listCollections", "listCollections", kDatabase},
    {"dropDatabase", "dropDatabase", kDatabase},
    {"profile", "enableProfiler", kDatabase},
    {"createUser", "createUser", kDatabase},
    {"updateUser", "changeOwnPassword", kDatabase},
    {"dropUser", "dropUser", kDatabase},
    {"dropAllUsersFromDatabase", "dropUser", kDatabase},
    {"usersInfo", "viewUser", kDatabase},
    {"createRole", "createRole", kDatabase},
    {"updateRole", "grantRole", kDatabase},
    {"grantRolesToUser", "grantRole", kDatabase},
    {"grantRolesToRole", "grantRole", kDatabase},
    {"grantPrivilegesToRole", "grantRole", kDatabase},
    {"revokeRolesFromUser", "revokeRole", kDatabase},
    {"revokeRolesFromRole", "revokeRole", kDatabase},
    {"revokePrivilegesFromRole", "revokeRole", kDatabase},
    {"dropRole", "dropRole", kDatabase},
    {"dropAllRolesFromDatabase", "dropRole", kDatabase},
    {"rolesInfo", "viewRole", kDatabase},
    {"top", "top", kCluster},
    {"killOp", "killop", kCluster},
    {"currentOp", "inprog", kCluster},
    {"getLog", "getLog", kCluster},
    {"hostInfo", "hostInfo", kCluster},
    {"serverStatus", "serverStatus", kCluster},
    {"getParameter", "getCmdLineOpts", kCluster},
    {"getCmdLineOpts", "getCmdLineOpts", kCluster},
    {"listDatabases", "listDatabases", kCluster},
    {"configureFailPoint", "configureFailPoint", kCluster},
    {"fsync", "fsync", kCluster},
});

// Commands an authenticated connection runs without a privilege check.
constexpr auto kNoPrivilege = std::to_array<std::string_view>(
    {"ping", "hello", "getMore", "isMaster", "ismaster", "buildInfo", "buildinfo", "saslStart",
     "saslContinue", "authenticate", "whatsmyuri", "endSessions", "startSession", "refreshSessions",
     "connectionStatus", "abortTransaction", "commitTransaction", "replSetGetStatus"});

// Commands whose own extra checks below say everything they need, so they
// are not held to the cluster requirement of unlisted commands.
constexpr auto kCheckedByParts = std::to_array<std::string_view>({"bulkWrite", "explain"});

// What an unlisted command needs besides a privilege naming it on the
// cluster: the whole cluster-administration set (root, clusterAdmin).
constexpr auto kClusterAdministration =
    std::to_array<std::string_view>({"fsync", "dropDatabase", "killop", "configureFailPoint"});

template <size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

CommandError requires_authentication(std::string_view name) {
  return CommandError(13, "Unauthorized", fmt::format("command {} requires authentication", name));
}

CommandError not_authorized_stage(std::string_view db, std::string_view action) {
  return CommandError(
      13, "Unauthorized",
      fmt::format("not authorized on {} to execute aggregation stage (action: {})", db, action));
}

const std::string* string_field(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// "shop.orders.2024" gives "shop", since only the first dot separates the database. A string
// without a dot comes back whole, which is why callers test for the dot first.
std::string db_of_namespace(std::string_view ns) { return std::string(ns.substr(0, ns.find('.'))); }

// The (database, collection) a pipeline's final $out or $merge writes into;
// none when it ends in neither or names no collection.
std::optional<std::pair<std::string, std::string>> write_stage_target(const BsonDocument& body,
                                                                      std::string_view db) {
  const BsonValue* pipeline = body.get("pipeline");
  if (!pipeline || !pipeline->is_array() || pipeline->as_array().empty()) return std::nullopt;
  const BsonValue& last = pipeline->as_array().back();
  if (!last.is_document() || last.as_document().empty()) return std::nullopt;
  // The first field of a stage document is its name. On database "shop", {$out: "daily"} gives
  // ("shop", "daily"), and {$merge: {into: {db: "reports", coll: "daily"}}} gives ("reports",
  // "daily").
  const auto& [name, spec] = last.as_document().at(0);
  const BsonValue* target = nullptr;
  if (name == "$out") {
    target = &spec;
  } else if (name == "$merge") {
    target = spec.is_document() ? spec.as_document().get("into") : &spec;
  }
  if (!target) return std::nullopt;
  if (target->is_string()) return std::pair{std::string(db), target->as_string()};
  if (!target->is_document()) return std::nullopt;
  const std::string* coll = string_field(target->as_document(), "coll");
  if (!coll) return std::nullopt;
  const std::string* target_db = string_field(target->as_document(), "db");
  return std::pair{target_db ? *target_db : std::string(db), *coll};
}

// The bulkWrite operations' (action, database) pairs, sorted, unique.
std::vector<PrivilegePair> bulk_write_pairs(const BsonDocument& body) {
  std::vector<PrivilegePair> out;
  const BsonValue* ops = body.get("ops");
  const BsonValue* ns_info = body.get("nsInfo");
  if (!ops || !ops->is_array() || !ns_info || !ns_info->is_array()) return out;
  const auto& infos = ns_info->as_array();
  for (const auto& op : ops->as_array()) {
    if (!op.is_document()) continue;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kKinds = {
        {{"insert", "insert"}, {"update", "update"}, {"delete", "remove"}}};
    for (const auto& [key, action] : kKinds) {
      const BsonValue* index = op.as_document().get(key);
      if (!index) continue;
      // Anything but an integer becomes -1 and fails the range test below. The sign is tested
      // before the cast, because a negative number cast to unsigned would turn into a huge index.
      int64_t i = index->is_int32()   ? index->as_int32()
                  : index->is_int64() ? index->as_int64()
                                      : -1;
      if (i >= 0 && static_cast<uint64_t>(i) < infos.size() && infos[i].is_document()) {
        const std::string* ns = string_field(infos[i].as_document(), "ns");
        if (ns && ns->find('.') != std::string::npos) {
          // With {insert: 1} and "shop.orders" as the `ns` of nsInfo[1], this adds ("insert",
          // "shop").
          out.emplace_back(std::string(action), db_of_namespace(*ns));
        }
      }
      break;
    }
  }
  // Sorting brings equal pairs together, which std::unique needs. A batch of 500 inserts into one
  // database then costs a single privilege check.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The privilege checks of one command; explain recurses into its inner
// command with the same database and granted roles.
class CommandCheck {
 public:
  CommandCheck(const CommandContext& ctx, const rbac::PrivilegeCheck& privileges)
      : ctx_(ctx), privileges_(privileges) {}

  // Checks the command's own table row first, then its extra requirements; both must pass. The
  // bypass flag is read before either, since need() consults it.
  Check run(std::string_view name, const BsonDocument& body, std::string_view db) {
    const BsonValue* bypass_field = body.get("bypassDocumentValidation");
    bypass_ = bypass_field && bypass_field->is_bool() && bypass_field->as_bool();
    if (auto entry = command_action(name)) {
      Resource resource = resource_for_command(name, body, entry->second, db);
      if (resource.cluster) {
        if (auto c = privileges_.require(entry->first, std::nullopt); !c) return c;
      } else if (auto c = need(entry->first, resource.db); !c) {
        return c;
      }
    } else if (!one_of(name, kCheckedByParts)) {
      if (auto c = unlisted(name); !c) return c;
    }
    return extra(name, body, db);
  }

 private:
  // One (action, database) pair, with the bypass pair it brings along.
  Check need(std::string_view action, std::string_view db, bool stage = false) {
    if (!privileges_.allows(action, db)) {
      return std::unexpected(stage ? not_authorized_stage(db, action)
                                   : rbac::not_authorized(db, action));
    }
    // Skipping validation is a right of its own on top of the write: an insert into "shop" with
    // the flag set needs both "insert" and "bypassDocumentValidation" there. Reads and deletes are
    // unaffected by the flag.
    if (bypass_ && (action == "insert" || action == "update")) {
      return privileges_.require("bypassDocumentValidation", db);
    }
    return {};
  }

  // Tries the command name itself as a cluster action, so a stored role can grant one such command
  // by name. Failing that, every action of the administration set is required, and the error names
  // the command, not the action that was lacking.
  Check unlisted(std::string_view name) {
    if (privileges_.allows(name, std::nullopt)) return {};
    for (auto action : kClusterAdministration) {
      if (!privileges_.allows(action, std::nullopt)) {
        return std::unexpected(rbac::not_authorized("cluster", name));
      }
    }
    return {};
  }

  Check extra(std::string_view name, const BsonDocument& body, std::string_view db) {
    // These come on top of the table row, so an aggregate has already passed "find" on its
    // database. Passing true to need() only changes the error to one that speaks of an aggregation
    // stage.
    if (name == "aggregate") {
      for (const auto& [action, stage_db] : pipeline_secondary_requirements(body, db)) {
        if (auto c = need(action, stage_db, true); !c) return c;
      }
      // A write stage creates its target when it is missing, which takes
      // the right to create collections there.
      if (auto target = write_stage_target(body, db); target && !collection_exists(*target)) {
        if (auto c = need("createCollection", target->first, true); !c) return c;
      }
      const BsonValue* pipeline = body.get("pipeline");
      if (pipeline && pipeline->is_array() && !pipeline->as_array().empty()) {
        const BsonValue& first = pipeline->as_array().front();
        if (first.is_document() && !first.as_document().empty() &&
            first.as_document().at(0).first == "$changeStream") {
          // The empty database name is what makes this ask for every database: read on "shop" does
          // not match it, while readAnyDatabase or a stored privilege with an empty `db` does.
          if (changestream::watches_whole_cluster(body) &&
              !privileges_.allows("changeStream", "")) {
            // Its events come from every database, so the right must hold
            // on every one, not only on the database it is opened on.
            return std::unexpected(rbac::not_authorized("cluster", "changeStream"));
          }
          return need("changeStream", db);
        }
      }
    } else if (name == "bulkWrite") {
      for (const auto& [action, op_db] : bulk_write_pairs(body)) {
        if (auto c = need(action, op_db); !c) return c;
      }
    } else if (name == "explain") {
      const BsonValue* inner = body.get("explain");
      if (inner && inner->is_document() && !inner->as_document().empty()) {
        const BsonDocument& inner_body = inner->as_document();
        // A fresh object is used so that the bypass flag comes from the inner command's body, not
        // from explain's. The inner command's name is the first field of its document.
        return CommandCheck(ctx_, privileges_).run(inner_body.at(0).first, inner_body, db);
      }
    } else if (name == "updateUser") {
      const std::string* user = string_field(body, "updateUser");
      // The table row asks for "changeOwnPassword"; changing somebody else's record needs
      // "createUser" on the database as well.
      if (user && !updates_itself(*user, db)) return need("createUser", db);
    } else if (name == "renameCollection") {
      // The target namespace receives the collection, so it needs the same
      // privilege as the source, and dropping a target needs its own.
      const std::string* to = string_field(body, "to");
      // The source database was already checked through resource_for_command. Renaming "shop.a" to
      // "logs.b" with dropTarget true thus needs the rename action on both databases and
      // "dropCollection" on "logs".
      if (to && to->find('.') != std::string::npos) {
        std::string target_db = db_of_namespace(*to);
        if (auto c = need("renameCollectionSameDB", target_db); !c) return c;
        const BsonValue* drop_target = body.get("dropTarget");
        if (drop_target && drop_target->is_bool() && drop_target->as_bool()) {
          return need("dropCollection", target_db);
        }
      }
    }
    return {};
  }

  // Without a store nothing is written, so nothing is created either; a
  // listing that fails counts as a missing collection.
  bool collection_exists(const std::pair<std::string, std::string>& ns) const {
    if (!ctx_.storage) return true;
    auto names = ctx_.storage->list_collections(ns.first);
    return names && std::find(names->begin(), names->end(), ns.second) != names->end();
  }

  bool updates_itself(std::string_view user, std::string_view db) const {
    // Without connection state nobody is signed in, so the update cannot be the user's own.
    // Database and name must both match: "app" of "shop" is not "app" of "logs".
    if (!ctx_.auth) return false;
    std::lock_guard lock(ctx_.auth->mu);
    return std::any_of(
        ctx_.auth->principals.begin(), ctx_.auth->principals.end(),
        [&](const auth::PrincipalPair& p) { return p.first == db && p.second == user; });
  }

  // Both references are borrowed, so the object must not outlive the call that made it; it is only
  // used as a temporary.
  const CommandContext& ctx_;
  const rbac::PrivilegeCheck& privileges_;
  bool bypass_ = false;
};

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> command_action(std::string_view name) {
  for (const auto& row : kPrivilegeTable) {
    if (row.name == name) return std::pair{row.action, row.scope};
  }
  return std::nullopt;
}

// The renameCollection command names its source in full, so the database comes from there and not
// from the one the command was sent to: with "shop.orders" as the source it is "shop" even when
// sent to "admin". A source without a dot falls back to the command's database.
Resource resource_for_command(std::string_view name, const BsonDocument& body,
                              std::string_view scope, std::string_view db) {
  if (scope == kCluster) return Resource{true, {}};
  if (name == "renameCollection") {
    const std::string* source = string_field(body, "renameCollection");
    if (source && source->find('.') != std::string::npos) {
      return Resource{false, db_of_namespace(*source)};
    }
  }
  return Resource{false, std::string(db)};
}

std::expected<void, CommandError> authorize(std::string_view name, const BsonDocument& body,
                                            const CommandContext& ctx) {
  if (!ctx.require_auth) return {};
  // Decided before any role work, so commands allowed ahead of login neither refresh roles nor
  // need a principal.
  const bool pre_auth = is_pre_auth_command(name);
  if (!ctx.auth) {
    if (pre_auth) return {};
    return std::unexpected(requires_authentication(name));
  }
  if (pre_auth) return {};
  // Roles granted or revoked, and users dropped, since this connection's
  // roles were built count from this command on.
  const uint64_t generation = auth::user_records_generation();
  // The mutex is taken in short scopes because refresh_effective_roles, called in between, takes
  // it as well.
  bool stale;
  {
    std::lock_guard lock(ctx.auth->mu);
    stale = ctx.auth->roles_generation != generation;
  }
  if (stale) auth::refresh_effective_roles(ctx);
  // Counted after the refresh, which can sign out a user dropped meanwhile. Such a connection is
  // then told to authenticate instead of being refused for a missing privilege.
  size_t principals;
  {
    std::lock_guard lock(ctx.auth->mu);
    principals = ctx.auth->principals.size();
  }
  if (principals == 0) return std::unexpected(requires_authentication(name));
  if (one_of(name, kNoPrivilege)) return {};
  // Must be built after the refresh, because it copies the connection's roles as they stand at
  // this moment.
  rbac::PrivilegeCheck privileges(ctx);
  return CommandCheck(ctx, privileges).run(name, body, ctx.db);
}

}  // namespace morvalen_commands
