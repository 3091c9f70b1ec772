/*
 * Implements the commands that create, change, list and drop roles, each held by the store as one
 * encoded document with a `privileges` and a `roles` array. Requested lists are first normalised
 * to a fixed shape, and later helpers dereference those fields without testing them again, so
 * normalising has to come first. Grants, revokes and updates load a record, edit it in memory and
 * write the whole of it back once the checks have passed. These paths and the drops hold a lock on
 * the database and role name, while creation relies on a single store call. Errors travel up as
 * `std::unexpected` values.
 */
#include "morvalen_commands/roles.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth_internal.h"
#include "morvalen_commands/rbac.h"
#include "morvalen_commands/util.h"

namespace morvalen_commands::roles {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using records::target_db;

namespace {

using Check = std::expected<void, CommandError>;
using DocList = std::vector<BsonDocument>;

// First part of the key in the `lock_record` calls below. The paths that change or drop a role
// have to agree on it, or they would not exclude one another.
constexpr std::string_view kRolesTable = "roles";
constexpr std::string_view kPrivilegesShape = "privileges must be an array of {resource, actions}";
constexpr std::string_view kRolesShape = "roles must be a list of names or {role, db} dicts";

CommandError storage_error(const storage::StorageError& err) {
  return util::command_error_during(err, "");
}

CommandError no_storage() { return CommandError::internal("storage backend not configured"); }

std::unexpected<CommandError> bad_value(std::string_view message) {
  return std::unexpected(CommandError::bad_value(std::string(message)));
}

// The role name under the command's own field: a non-empty string.
std::expected<std::string, CommandError> role_name_arg(const BsonDocument& body,
                                                       std::string_view command) {
  const BsonValue* v = body.get(command);
  if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
  return bad_value(fmt::format("{}: role name (string) required", command));
}

// Takes the list by value so that a caller can either move it in or keep its own copy; the
// elements are then moved out of it one by one.
BsonArray to_array(DocList docs) {
  BsonArray out;
  out.reserve(docs.size());
  for (auto& d : docs) out.emplace_back(std::move(d));
  return out;
}

// Strict test: a missing field, a number such as 1 or a string does not count as true.
bool is_true(const BsonDocument& doc, std::string_view field) {
  const BsonValue* v = doc.get(field);
  return v && v->is_bool() && v->as_bool();
}

// With access control on, the caller needs `action` on the database of
// each inherited role and on each privilege's resource beyond the role's
// own database, which the gate has already checked.
Check check_grantable(const CommandContext& ctx, std::string_view role_db, const DocList& roles,
                      const DocList& privileges, std::string_view action) {
  if (!ctx.require_auth) return {};
  // Both lists must already be normalised: the loops below dereference `db` of each role and
  // `resource` of each privilege without a null test.
  rbac::PrivilegeCheck check(ctx);
  for (const auto& role : roles) {
    // Unlike a privilege, an inherited role is checked even when its database is the role's own.
    // The first refusal ends the check.
    if (auto c = check.require(action, role.get("db")->as_string()); !c) return c;
  }
  for (const auto& privilege : privileges) {
    const BsonDocument& resource = privilege.get("resource")->as_document();
    const BsonValue* db = resource.get("db");
    // An empty `db` string is treated as matching all databases, so it is kept apart from a
    // missing or non-string `db`.
    const bool every_db = db && db->is_string() && db->as_string().empty();
    if (is_true(resource, "anyResource") || is_true(resource, "cluster") || every_db) {
      // Such a resource has no single database to name, so the requirement is made with `nullopt`
      // instead of a database name.
      if (auto c = check.require(action, std::nullopt); !c) return c;
    } else if (db && db->is_string() && db->as_string() != role_db) {
      if (auto c = check.require(action, db->as_string()); !c) return c;
    }
  }
  return {};
}

// Whether a stored privilege's resource is the requested one: the same
// fields with equal values, in any order.
bool same_resource(const BsonDocument& stored_privilege, const BsonDocument& requested) {
  const BsonValue* stored = stored_privilege.get("resource");
  const BsonValue* wanted = requested.get("resource");
  if (!stored || !stored->is_document() || !wanted || !wanted->is_document()) return false;
  const BsonDocument& a = stored->as_document();
  const BsonDocument& b = wanted->as_document();
  // With equal sizes, finding each stored field in the request is enough to match. {db: "shop",
  // collection: "c"} equals {collection: "c", db: "shop"}, but {db: "shop"} differs from both,
  // although its one field is present in them.
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const BsonDocument::Field& field) {
    const BsonValue* other = b.get(field.first);
    return other && *other == field.second;
  });
}

BsonArray strings(const std::vector<std::string>& values) {
  return BsonArray(values.begin(), values.end());
}

// The document elements of the record's `privileges`.
DocList current_privileges(const BsonDocument& record) {
  DocList out;
  const BsonValue* privileges = record.get("privileges");
  // A missing or non-array field counts as an empty list. Elements that are not documents are left
  // out here, so they also disappear from the record when a privilege change is written back.
  if (!privileges || !privileges->is_array()) return out;
  for (const auto& p : privileges->as_array()) {
    if (p.is_document()) out.push_back(p.as_document());
  }
  return out;
}

// Returns the stored elements unfiltered, so entries that cannot be read as a role survive a later
// write back. A missing or non-array field gives an empty array.
BsonArray current_roles(const BsonDocument& record) {
  const BsonValue* roles = record.get("roles");
  return roles && roles->is_array() ? roles->as_array() : BsonArray{};
}

// Merges by resource: a request for a known resource extends that entry's actions, and one for a
// new resource is appended. Stored [find] plus requested [find, insert] becomes [find, insert],
// with the existing order kept.
DocList grant_privileges(DocList current, DocList requested) {
  for (auto& wanted : requested) {
    auto match = std::find_if(current.begin(), current.end(),
                              [&](const BsonDocument& p) { return same_resource(p, wanted); });
    if (match == current.end()) {
      // The appended entry takes part in later searches, so a second request for the same resource
      // in one command merges into it instead of adding another entry.
      current.push_back(std::move(wanted));
      continue;
    }
    // `priv_actions` returns a copy, so the merged list has to be set back on the entry below for
    // the change to take effect.
    std::vector<std::string> actions = priv_actions(*match);
    for (auto& action : priv_actions(wanted)) {
      if (std::find(actions.begin(), actions.end(), action) == actions.end()) {
        actions.push_back(std::move(action));
      }
    }
    match->set("actions", strings(actions));
  }
  return current;
}

// Subtracts actions per resource. Stored [find, insert] minus [find] leaves [insert]; minus both
// it leaves an empty list, and the entry is then removed. Requests that match no stored resource
// change nothing.
DocList revoke_privileges(DocList current, const DocList& requested) {
  for (const auto& wanted : requested) {
    const std::vector<std::string> revoked = priv_actions(wanted);
    for (auto& privilege : current) {
      // The loop goes on after a match, so if the record holds several entries for one resource,
      // the actions are taken from each of them.
      if (!same_resource(privilege, wanted)) continue;
      std::vector<std::string> actions = priv_actions(privilege);
      std::erase_if(actions, [&](const std::string& a) {
        return std::find(revoked.begin(), revoked.end(), a) != revoked.end();
      });
      privilege.set("actions", strings(actions));
    }
  }
  // Runs over the whole list, so it also removes entries whose action list was empty before this
  // command.
  std::erase_if(current, [](const BsonDocument& p) { return priv_actions(p).empty(); });
  return current;
}

// Appends the requested roles not already held, comparing the pairs that `role_pair` yields, so
// other fields of a stored element do not affect the match.
BsonArray grant_roles(BsonArray current, DocList requested) {
  std::vector<auth::RolePair> known = role_pairs(current);
  for (auto& doc : requested) {
    // The dereference relies on `requested` coming from `normalise_inherited_roles`, which gives
    // each document a string `role` and `db`. The value is built from a copy, so `doc` can still
    // be moved below.
    auth::RolePair pair = *auth::role_pair(BsonValue(doc));
    if (std::find(known.begin(), known.end(), pair) != known.end()) continue;
    // Recording the new pair at once makes a role named twice in one request get added only once.
    known.push_back(std::move(pair));
    current.emplace_back(std::move(doc));
  }
  return current;
}

BsonArray revoke_roles(BsonArray current, const DocList& requested) {
  std::vector<auth::RolePair> removed;
  for (const auto& doc : requested) removed.push_back(*auth::role_pair(BsonValue(doc)));
  std::erase_if(current, [&](const BsonValue& element) {
    auto pair = auth::role_pair(element);
    // An element that yields no pair matches nothing and stays in the list.
    return pair && std::find(removed.begin(), removed.end(), *pair) != removed.end();
  });
  return current;
}

// Selects which list `change_role` reads from the command and edits in the record, and whether it
// adds or removes.
enum class Change { kGrantRoles, kRevokeRoles, kGrantPrivileges, kRevokePrivileges };

// The shared steps of the four grant and revoke commands: load, normalise,
// check, change one list, write back, all under the record's lock.
HandlerResult change_role(const BsonDocument& body, CommandContext& ctx, std::string_view command,
                          Change change) {
  auto name = role_name_arg(body, command);
  if (!name) return std::unexpected(name.error());
  const std::string db = target_db(ctx);
  // Taken before the record is read and kept in a local until the function returns. Without it,
  // two grants could load the same record and the later save would erase the earlier grant.
  auto lock = records::lock_record(kRolesTable, db, *name);
  auto record = get_role_doc(ctx.storage, db, *name);
  if (!record) return std::unexpected(record.error());
  // The outer result reports a failed read; the inner optional, tested here, is empty when the
  // role does not exist.
  if (!*record) return std::unexpected(role_not_found(*name, db));
  BsonDocument& doc = **record;

  const bool roles_change = change == Change::kGrantRoles || change == Change::kRevokeRoles;
  DocList requested_roles;
  DocList requested_privileges;
  // Only the list this command uses is filled; the other stays empty. A missing field also
  // normalises to an empty list, so a grant or revoke without it is not an error.
  if (roles_change) {
    auto roles = normalise_inherited_roles(body.get("roles"), db);
    if (!roles) return std::unexpected(roles.error());
    requested_roles = std::move(*roles);
  } else {
    auto privileges = normalise_privileges(body.get("privileges"));
    if (!privileges) return std::unexpected(privileges.error());
    requested_privileges = std::move(*privileges);
  }
  if (change != Change::kRevokePrivileges) {
    // Both kinds of grant ask for `grantRole`; `revokeRole` is used when inherited roles are taken
    // away. The list left empty above adds nothing to the check.
    std::string_view action = change == Change::kRevokeRoles ? "revokeRole" : "grantRole";
    if (auto c = check_grantable(ctx, db, requested_roles, requested_privileges, action); !c) {
      return std::unexpected(c.error());
    }
  }
  // The edits touch only the decoded copy. The store sees them in the `save_role` call below, so
  // an earlier return leaves the stored role as it was.
  switch (change) {
    case Change::kGrantRoles:
      doc.set("roles", grant_roles(current_roles(doc), std::move(requested_roles)));
      break;
    case Change::kRevokeRoles:
      doc.set("roles", revoke_roles(current_roles(doc), requested_roles));
      break;
    case Change::kGrantPrivileges:
      doc.set("privileges",
              to_array(grant_privileges(current_privileges(doc), std::move(requested_privileges))));
      break;
    case Change::kRevokePrivileges:
      doc.set("privileges",
              to_array(revoke_privileges(current_privileges(doc), requested_privileges)));
      break;
  }
  if (auto saved = save_role(ctx.storage, db, *name, doc); !saved) {
    return std::unexpected(saved.error());
  }
  return BsonDocument{{"ok", 1.0}};
}

}  // namespace

// Turns the command's field into documents holding exactly `resource` and `actions`, dropping
// other fields. A missing field gives an empty list, while a single malformed element rejects the
// whole list. An empty `actions` array is accepted.
std::expected<DocList, CommandError> normalise_privileges(const BsonValue* privileges) {
  DocList out;
  if (!privileges) return out;
  if (!privileges->is_array()) return bad_value(kPrivilegesShape);
  for (const auto& element : privileges->as_array()) {
    if (!element.is_document()) return bad_value(kPrivilegesShape);
    const BsonValue* resource = element.as_document().get("resource");
    if (!resource || !resource->is_document()) {
      return bad_value("privilege.resource must be a document");
    }
    const BsonValue* actions = element.as_document().get("actions");
    if (!actions || !actions->is_array()) return bad_value("privilege.actions must be an array");
    for (const auto& action : actions->as_array()) {
      if (!action.is_string()) return bad_value("privilege.actions must be an array of strings");
    }
    out.push_back(BsonDocument{{"resource", *resource}, {"actions", *actions}});
  }
  return out;
}

// Brings both accepted forms to {role, db}. With default database "shop", "reader" becomes {role:
// "reader", db: "shop"}, while {role: "reader", db: "hr"} keeps "hr". A missing field gives an
// empty list. The roles are not looked up, so success does not mean that they exist.
std::expected<DocList, CommandError> normalise_inherited_roles(const BsonValue* roles,
                                                               std::string_view default_db) {
  DocList out;
  if (!roles) return out;
  if (!roles->is_array()) return bad_value(kRolesShape);
  for (const auto& element : roles->as_array()) {
    if (element.is_string()) {
      if (element.as_string().empty()) return bad_value(kRolesShape);
      out.push_back(BsonDocument{{"role", element.as_string()}, {"db", default_db}});
    } else if (element.is_document()) {
      const BsonValue* role = element.as_document().get("role");
      if (!role || !role->is_string() || role->as_string().empty()) {
        return bad_value("inherited role needs a non-empty 'role'");
      }
      std::string db(default_db);
      // A `db` that is missing or not a string leaves the default in place; an empty string is an
      // error.
      if (const BsonValue* named = element.as_document().get("db"); named && named->is_string()) {
        if (named->as_string().empty()) return bad_value("inherited role 'db' must be non-empty");
        db = named->as_string();
      }
      out.push_back(BsonDocument{{"role", role->as_string()}, {"db", std::move(db)}});
    } else {
      return bad_value(kRolesShape);
    }
  }
  return out;
}

// Has three outcomes that callers must tell apart: an error when the store or the decoding fails,
// an empty optional when there is no such role, and otherwise the decoded record.
std::expected<std::optional<BsonDocument>, CommandError> get_role_doc(
    const std::shared_ptr<storage::Storage>& store, std::string_view db, std::string_view role) {
  if (!store) return std::unexpected(no_storage());
  auto raw = store->get_role(db, role);
  if (!raw) return std::unexpected(storage_error(raw.error()));
  if (!*raw) return std::optional<BsonDocument>{};
  auto doc = morvalen_core::decode_document(**raw);
  if (!doc)
    return std::unexpected(CommandError::internal("decode role record: " + doc.error().message));
  return std::optional<BsonDocument>{std::move(*doc)};
}

// Writes the complete record, not a difference, so callers pass the document they loaded with
// their edits applied, and hold the role's lock from the load to this call.
std::expected<void, CommandError> save_role(const std::shared_ptr<storage::Storage>& store,
                                            std::string_view db, std::string_view role,
                                            const BsonDocument& record) {
  const std::string bytes = morvalen_core::encode_document(record);
  if (!store) return std::unexpected(no_storage());
  // The final `true` lets the write replace an existing record; `create_role` passes `false` so
  // that a role already there is reported instead.
  auto written = store->add_role(db, role, bytes, true);
  if (!written) return std::unexpected(storage_error(written.error()));
  return {};
}

CommandError role_not_found(std::string_view role, std::string_view db) {
  return CommandError(31, "RoleNotFound",
                      fmt::format("Role '{}' not found on database '{}'", role, db));
}

// Elements that are not a readable role are skipped, so the result can be shorter than `values`
// and its positions need not line up with it.
std::vector<auth::RolePair> role_pairs(const BsonArray& values) {
  std::vector<auth::RolePair> out;
  for (const auto& v : values) {
    if (auto pair = auth::role_pair(v)) out.push_back(std::move(*pair));
  }
  return out;
}

// Tolerates stored records of another shape: a missing or non-array `actions` gives an empty list,
// and non-string elements are skipped. Changing the returned copy leaves the privilege untouched.
std::vector<std::string> priv_actions(const BsonDocument& privilege) {
  std::vector<std::string> out;
  const BsonValue* actions = privilege.get("actions");
  if (!actions || !actions->is_array()) return out;
  for (const auto& a : actions->as_array()) {
    if (a.is_string()) out.push_back(a.as_string());
  }
  return out;
}

HandlerResult create_role(const BsonDocument& body, CommandContext& ctx) {
  auto name = role_name_arg(body, "createRole");
  if (!name) return std::unexpected(name.error());
  // Tested by name alone, so a built-in's name is refused on whichever database the command
  // targets.
  if (rbac::built_in_role(*name)) {
    return bad_value(
        fmt::format("Cannot create role with name '{}': name is reserved for a built-in", *name));
  }
  const std::string db = target_db(ctx);
  auto privileges = normalise_privileges(body.get("privileges"));
  if (!privileges) return std::unexpected(privileges.error());
  auto roles = normalise_inherited_roles(body.get("roles"), db);
  if (!roles) return std::unexpected(roles.error());
  // Must come before the record is built, because the two lists are moved into it below.
  if (auto c = check_grantable(ctx, db, *roles, *privileges, "grantRole"); !c) {
    return std::unexpected(c.error());
  }
  // The `_id` joins database and role name with a dot: role "reader" on "shop" is stored as
  // "shop.reader".
  BsonDocument record{{"_id", db + "." + *name},
                      {"role", *name},
                      {"db", db},
                      {"privileges", to_array(std::move(*privileges))},
                      {"roles", to_array(std::move(*roles))}};
  const std::string bytes = morvalen_core::encode_document(record);
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  // The existence test and the write are one store operation.
  auto added = (*store)->add_role(db, *name, bytes, false);
  if (!added) return std::unexpected(storage_error(added.error()));
  // A false value is not a store failure: it means the name was already taken, and it gets its own
  // error.
  if (!*added) {
    return std::unexpected(CommandError(51002, "Location51002",
                                        fmt::format("Role \"{}@{}\" already exists", *name, db)));
  }
  return BsonDocument{{"ok", 1.0}};
}

// Replaces whole lists instead of merging: a given `privileges` or `roles` takes the place of the
// stored one, and an omitted field keeps what is stored. Passing an empty array therefore clears
// that list.
HandlerResult update_role(const BsonDocument& body, CommandContext& ctx) {
  auto name = role_name_arg(body, "updateRole");
  if (!name) return std::unexpected(name.error());
  const std::string db = target_db(ctx);
  // Held from the load to the save, under the same key as the grant, revoke and drop commands, so
  // none of them can change the record in between.
  auto lock = records::lock_record(kRolesTable, db, *name);
  auto record = get_role_doc(ctx.storage, db, *name);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(role_not_found(*name, db));
  BsonDocument& doc = **record;
  DocList privileges;
  DocList roles;
  if (const BsonValue* given = body.get("privileges")) {
    auto normalised = normalise_privileges(given);
    if (!normalised) return std::unexpected(normalised.error());
    privileges = std::move(*normalised);
    // Copies the list on purpose: `privileges` is needed again for the permission check below, so
    // it must not be moved from here.
    doc.set("privileges", to_array(privileges));
  }
  if (const BsonValue* given = body.get("roles")) {
    auto normalised = normalise_inherited_roles(given, db);
    if (!normalised) return std::unexpected(normalised.error());
    roles = std::move(*normalised);
    doc.set("roles", to_array(roles));
  }
  // Covers just the lists given in this command; an omitted one is still empty here, so its stored
  // entries are not checked again. The record has been edited only in memory, so a refusal leaves
  // the store unchanged.
  if (auto c = check_grantable(ctx, db, roles, privileges, "grantRole"); !c) {
    return std::unexpected(c.error());
  }
  if (auto saved = save_role(ctx.storage, db, *name, doc); !saved) {
    return std::unexpected(saved.error());
  }
  return BsonDocument{{"ok", 1.0}};
}

HandlerResult roles_info(const BsonDocument& body, CommandContext& ctx) {
  const std::string db = target_db(ctx);
  if (!ctx.storage) return std::unexpected(no_storage());
  const std::shared_ptr<storage::Storage>& store = ctx.storage;
  std::vector<storage::RawDoc> collected;
  auto lookup = [&](std::string_view role_db, std::string_view role) -> Check {
    auto raw = store->get_role(role_db, role);
    if (!raw) return std::unexpected(storage_error(raw.error()));
    // A name without a record adds nothing and is no error, so unknown roles are simply absent
    // from the reply.
    if (*raw) collected.push_back(std::move(**raw));
    return {};
  };
  const BsonValue* selection = body.get("rolesInfo");
  Check ok;
  // The branch is empty because the work is done in the condition: the walk calls `lookup` for the
  // roles named, and a missing selection collects nothing. Testing for null first lets the later
  // conditions dereference `selection`.
  if (!selection || records::walk_named_selection(*selection, db, "role", lookup, ok)) {
  } else if ((selection->is_bool() && selection->as_bool()) ||
             (selection->is_int32() && selection->as_int32() == 1) ||
             (selection->is_int64() && selection->as_int64() == 1)) {
    // Reached for `true` or an integer 1, which ask for the roles of the target database. A
    // selection matching no branch leaves `collected` empty, and the reply then carries an empty
    // `roles` array.
    auto listed = store->list_roles(db, 0, 0);
    if (!listed) return std::unexpected(storage_error(listed.error()));
    collected = std::move(*listed);
  }
  // Lookup failures come back through `ok`, since the walk's return value only picks the branch
  // above. Without this test, a failed read would look like a shorter list.
  if (!ok) return std::unexpected(ok.error());

  BsonArray out;
  out.reserve(collected.size());
  for (const auto& raw : collected) {
    auto doc = morvalen_core::decode_document(raw);
    // One unreadable record fails the whole reply instead of being left out of it.
    if (!doc) {
      return std::unexpected(CommandError::internal("decode role record: " + doc.error().message));
    }
    out.emplace_back(std::move(*doc));
  }
  return BsonDocument{{"roles", std::move(out)}, {"ok", 1.0}};
}

// In this and the next three handlers the string passed on is also the field that holds the role
// name, and it prefixes the error when that name is missing.
HandlerResult grant_roles_to_role(const BsonDocument& body, CommandContext& ctx) {
  return change_role(body, ctx, "grantRolesToRole", Change::kGrantRoles);
}

HandlerResult revoke_roles_from_role(const BsonDocument& body, CommandContext& ctx) {
  return change_role(body, ctx, "revokeRolesFromRole", Change::kRevokeRoles);
}

HandlerResult grant_privileges_to_role(const BsonDocument& body, CommandContext& ctx) {
  return change_role(body, ctx, "grantPrivilegesToRole", Change::kGrantPrivileges);
}

HandlerResult revoke_privileges_from_role(const BsonDocument& body, CommandContext& ctx) {
  return change_role(body, ctx, "revokePrivilegesFromRole", Change::kRevokePrivileges);
}

HandlerResult drop_role(const BsonDocument& body, CommandContext& ctx) {
  auto name = role_name_arg(body, "dropRole");
  if (!name) return std::unexpected(name.error());
  const std::string db = target_db(ctx);
  if (!ctx.storage) return std::unexpected(no_storage());
  // Keeps a drop from falling between another command's load and save, where the save could write
  // the dropped role back.
  auto lock = records::lock_record(kRolesTable, db, *name);
  auto dropped = ctx.storage->drop_role(db, *name);
  if (!dropped) return std::unexpected(storage_error(dropped.error()));
  // Dropping an absent role is an error here, so repeating a successful drop reports that the role
  // was not found.
  if (!*dropped) return std::unexpected(role_not_found(*name, db));
  return BsonDocument{{"ok", 1.0}};
}

HandlerResult drop_all_roles_from_database(const BsonDocument& /*body*/, CommandContext& ctx) {
  const std::string db = target_db(ctx);
  if (!ctx.storage) return std::unexpected(no_storage());
  constexpr uint64_t kBatch = 1000;
  int32_t count = 0;
  // Records that cannot be dropped stay in the listing; passing over them
  // with `skip` keeps a full batch of them from repeating forever.
  uint64_t skip = 0;
  for (;;) {
    // Dropped records leave the listing, so `skip` grows only by those left behind. If 3 of the
    // first 1000 cannot be dropped, 997 go and the next call passes over 3, not 1000.
    auto listed = ctx.storage->list_roles(db, skip, kBatch);
    if (!listed) return std::unexpected(storage_error(listed.error()));
    if (listed->empty()) break;
    for (const auto& raw : *listed) {
      auto record = morvalen_core::decode_document(raw);
      // An undecodable record and one without a string `role` both end up in the skip below, as
      // neither gives a name to lock or drop.
      const BsonValue* role = record ? record->get("role") : nullptr;
      if (!role || !role->is_string()) {
        ++skip;
        continue;
      }
      // Locked one role at a time and released at the end of each pass, so other commands can work
      // on the remaining roles meanwhile.
      auto lock = records::lock_record(kRolesTable, db, role->as_string());
      auto dropped = ctx.storage->drop_role(db, role->as_string());
      // Stops at the first store failure. Roles dropped before it stay dropped, and the error
      // reply does not carry their count.
      if (!dropped) return std::unexpected(storage_error(dropped.error()));
      if (*dropped) {
        ++count;
      } else {
        ++skip;
      }
    }
    // A batch below the limit was the last one, which saves a further listing; a total of exactly
    // 1000 needs one more call, which comes back empty.
    if (listed->size() < kBatch) break;
  }
  // `n` counts the roles actually dropped, not those listed, and a database without roles gives 0
  // with success.
  return BsonDocument{{"ok", 1.0}, {"n", count}};
}

}  // namespace morvalen_commands::roles
