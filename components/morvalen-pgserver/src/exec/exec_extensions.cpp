// Extensions: a catalog record and the one base type each brings. The
// values of those types are built into the planner; installing the
// extension makes its type visible by name. plpgsql is always listed as
// installed and is never stored.
#include "executor_internal.h"
#include "catalog/function_catalog.h"
#include "morvalen_pgserver/oids.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_pgserver/type_records.h"

namespace morvalen_pgserver::exec {
namespace {

using morvalen_core::BsonDocument;

// Turns CREATE EXTENSION and DROP EXTENSION into writes of two catalog documents, one for the
// extension and one for its base type. Creation looks the name up in a fixed table, makes its
// checks, then stores the type document and after it the extension document. Dropping starts from
// the extension's name, finds the base types whose extension field carries it, refuses while a
// table column uses one of them, and deletes the types and then the record. That field, written on
// creation, is what ties a type to its extension, so both branches must agree on it.
constexpr std::string_view kCreateExtensionTag = "CREATE EXTENSION";
constexpr std::string_view kDropExtensionTag = "DROP EXTENSION";
constexpr std::string_view kPlpgsql = "plpgsql";

struct Installable {
  std::string_view name;
  // Doubles as the type document's key and the stem of its routine names: geometry gives
  // geometry_in and geometry_out.
  std::string_view type;
  std::string_view version;
  bool relocatable;
  bool trusted;  // whether roles other than superusers may install it
};

// CREATE EXTENSION refuses a name that has no row here. The hstore row skips the superuser check,
// the postgis row does not.
constexpr Installable kInstallable[] = {
    {"hstore", "hstore", "1.8", true, true},
    {"postgis", "geometry", "3.4.6", false, false},
};

// Compares names exactly and returns null for an unknown one. The pointer goes into the constant
// table, so it stays valid for the whole statement.
const Installable* installable(std::string_view name) {
  for (const auto& e : kInstallable)
    if (e.name == name) return &e;
  return nullptr;
}

ExecResult tag(std::string_view text) {
  return completed(halvern::api::results::Tag(std::string(text)));
}

// A failed catalog read is returned as an error and not as false, so that a caller does not take
// an unreadable catalog for a missing extension.
halvern::Result<bool> installed(PgHandler& session, std::string_view name) {
  auto docs = session.type_catalog_docs(kExtensionsCollection);
  if (!docs) return std::unexpected(std::move(docs.error()));
  for (const auto& [ext, version, relocatable] : extensions(**docs))
    if (ext == name) return true;
  return false;
}

}  // namespace

ExecResult branch(ExecContext& cx, St::CreateExtension&& s) {
  PgHandler& session = cx.session;
  const Installable* ext = installable(s.name);
  if (ext == nullptr)
    return std::unexpected(ddl_error(
        "0A000", "extension " + dquoted(s.name) + " is not available",
        "Could not open extension control file \"/usr/share/postgresql/16/extension/" + s.name +
            ".control\": No such file or directory.",
        "The extension must first be installed on the system where PostgreSQL is running."));
  auto present = installed(session, s.name);
  if (!present) return std::unexpected(std::move(present.error()));
  // Comes before the privilege check, so IF NOT EXISTS on an installed extension succeeds with a
  // notice for a role that could not install it.
  if (*present) {
    if (!s.if_not_exists)
      return std::unexpected(
          user_error("42710", "extension " + dquoted(s.name) + " already exists"));
    session.notice("42710", "extension " + dquoted(s.name) + " already exists, skipping");
    return tag(kCreateExtensionTag);
  }
  if (!ext->trusted) {
    auto super = is_superuser(session);
    if (!super) return std::unexpected(std::move(super.error()));
    if (!*super)
      return std::unexpected(
          ddl_error("42501", "permission denied to create extension " + dquoted(s.name),
                    std::nullopt, "Must be superuser to create this extension."));
  }
  // The extension's type shares its name space with the user's own types: installing hstore is
  // refused when a type named hstore is already there, before any collection or document is made.
  auto taken = session.type_resolver().type_name_taken(ext->type);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return std::unexpected(type_already_exists(ext->type));
  for (std::string_view coll : {kExtensionsCollection, kBaseTypesCollection, kEnumMetaCollection})
    if (auto made = session.ensure_collection(coll); !made)
      return std::unexpected(std::move(made.error()));
  auto oid = mint_base_type_oid(session.storage(), session.current_database());
  if (!oid) return std::unexpected(std::move(oid.error()));
  const std::string type(ext->type);
  // For postgis this gives key geometry, input geometry_in, output geometry_out and extension
  // postgis. The extension field is what DROP EXTENSION searches by, and what makes DROP TYPE
  // refuse the type.
  BsonDocument type_doc{
      {"_id", type},     {"base", type},          {"schema", "public"},      {"oid", *oid},
      {"defined", true}, {"input", type + "_in"}, {"output", type + "_out"}, {"extension", s.name}};
  // The type goes in first, so a failure here returns before the extension is recorded as
  // installed.
  if (auto put = session.insert_type_doc(kBaseTypesCollection, type, type_doc); !put)
    return std::unexpected(std::move(put.error()));
  BsonDocument ext_doc{
      {"_id", s.name}, {"version", std::string(ext->version)}, {"relocatable", ext->relocatable}};
  if (auto put = session.insert_type_doc(kExtensionsCollection, s.name, ext_doc); !put)
    return std::unexpected(std::move(put.error()));
  return tag(kCreateExtensionTag);
}

ExecResult branch(ExecContext& cx, St::DropExtension&& s) {
  PgHandler& session = cx.session;
  for (std::string_view coll : {kExtensionsCollection, kBaseTypesCollection})
    if (auto made = session.ensure_collection(coll); !made)
      return std::unexpected(std::move(made.error()));
  // Each name is checked and deleted before the next one is looked at, so an error on a later name
  // comes after the deletes for the earlier ones.
  for (const auto& name : s.names) {
    auto present = installed(session, name);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) {
      if (!s.if_exists)
        return std::unexpected(
            user_error("42704", "extension " + dquoted(name) + " does not exist"));
      session.notice("00000", "extension " + dquoted(name) + " does not exist, skipping");
      continue;
    }
    // It passes the installed check without having a stored record, so it needs a refusal of its
    // own before the deletes.
    if (name == kPlpgsql)
      return std::unexpected(user_error("0A000", "cannot drop extension plpgsql"));
    auto bases = session_base_types(session);
    if (!bases) return std::unexpected(std::move(bases.error()));
    std::vector<std::string> keys;
    std::vector<std::string> names;
    for (const auto& b : *bases)
      if (b.extension == name) {
        // Has to give the same key that CREATE EXTENSION stored as _id, which for a type in schema
        // public is the bare name; the column lookup and the delete both go by it.
        keys.push_back(qualified_type_name(b.schema, b.name));
        names.push_back(b.name);
      }
    std::vector<std::string> dependents;
    for (const auto& key : keys) {
      auto columns = columns_of_type(session, key);
      if (!columns) return std::unexpected(std::move(columns.error()));
      dependents.insert(dependents.end(), columns->begin(), columns->end());
    }
    // Column use blocks the drop either way: CASCADE only changes the answer from 2BP01 with a
    // list of the columns to 0A000, as no columns are removed here.
    if (!dependents.empty()) {
      if (s.cascade)
        return std::unexpected(user_error(
            "0A000", "DROP EXTENSION " + name +
                         " CASCADE is not supported while a column depends on it; drop the "
                         "table first"));
      std::string detail;
      for (const auto& d : dependents) {
        if (!detail.empty()) detail += '\n';
        // A dependent is found only through a key, and names grows together with keys, so there is
        // a first name here.
        detail += d + " depends on type " + names.front();
      }
      return std::unexpected(ddl_error(
          "2BP01", "cannot drop extension " + name + " because other objects depend on it",
          std::move(detail), std::string(kDependentsHint)));
    }
    // Reached only once no column uses any of the types, so that no column is left with a type
    // that is gone.
    for (const auto& key : keys)
      if (auto gone = session.delete_type_doc(kBaseTypesCollection, key); !gone)
        return std::unexpected(std::move(gone.error()));
    if (auto gone = session.delete_type_doc(kExtensionsCollection, name); !gone)
      return std::unexpected(std::move(gone.error()));
  }
  return tag(kDropExtensionTag);
}

}  // namespace morvalen_pgserver::exec
