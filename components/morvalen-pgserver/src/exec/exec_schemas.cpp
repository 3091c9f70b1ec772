// Schemas and databases.
//
// A schema is a name recorded in the current database and nothing more. A
// database is a document database of the store: CREATE DATABASE records
// its name, OID and owner (the creating role) in the system database, DROP
// DATABASE removes the record and drops every collection of it. Creating
// needs SUPERUSER or CREATEDB, dropping ownership or SUPERUSER.
#include <string>

#include "executor_internal.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgserver/backend_registry.h"
#include "morvalen_pgserver/database_registry.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver::exec {
namespace {

using halvern::api::results::Tag;
using morvalen_core::BsonDocument;

// Schemas are kept per database: the statements below open this collection in the session's
// current database, so the same schema name can be recorded in two databases without a clash.
constexpr std::string_view kSchemasCollection = "__sql_schemas__";
constexpr std::string_view kCreateSchemaTag = "CREATE SCHEMA";
constexpr std::string_view kDropSchemaTag = "DROP SCHEMA";
constexpr std::string_view kCreateDatabaseTag = "CREATE DATABASE";
constexpr std::string_view kDropDatabaseTag = "DROP DATABASE";

constexpr std::string_view kReadSchemas = "could not read schemas";
constexpr std::string_view kRecordSchema = "could not record the schema";
constexpr std::string_view kDropSchema = "could not drop the schema";
constexpr std::string_view kRecordDatabase = "could not record the database";
constexpr std::string_view kDropDatabase = "could not drop the database";

constexpr std::string_view kCreateDenied = "permission denied to create database";
constexpr std::string_view kTemplate = "cannot drop a template database";
constexpr std::string_view kCurrentDatabase = "cannot drop the currently open database";

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// CREATE DATABASE answers with this both when the lookup finds the name and when the insert hits a
// duplicate `_id`, so the client sees the same 42P04 whichever check catches it.
halvern::HalvernError database_exists(std::string_view name) {
  return user_error("42P04", "database " + quoted(name) + " already exists");
}

// The system database holds every role and database record, and the
// document store keeps its oplog and its own records in databases of its
// own: no statement may create one of them as a user database or drop it.
halvern::Result<void> refuse_reserved(std::string_view name) {
  // Both callers ask this before they take the registry lock or look the name up, so a reserved
  // name is refused whether or not a record exists, and DROP DATABASE IF EXISTS gets the error
  // too, not the notice.
  if (!is_reserved_database(name)) return {};
  return std::unexpected(user_error("42939", "database name " + quoted(name) + " is reserved"));
}

// Other sessions connected to `name`; the caller's own is not counted.
size_t other_sessions_on(std::string_view name, int32_t own_pid) {
  // A session counts by the database name its activity entry reports at the time of the snapshot.
  // The caller is told apart by pid, since its user or database name could be shared with other
  // sessions.
  size_t n = 0;
  for (const auto& [pid, entry] : backend_registry::snapshot())
    if (pid != own_pid && entry->activity().datname == name) ++n;
  return n;
}

// Expects `others` to be at least 1, which DROP DATABASE tests before calling. The count only
// shapes the detail: 1 gives "There is 1 other session", 3 gives "There are 3 other sessions".
halvern::HalvernError database_in_use(std::string_view name, size_t others) {
  // The ErrorInfo is filled in by hand because this error carries a detail line besides its code
  // and message.
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError), "55006",
                                 "database " + quoted(name) + " is being accessed by other users");
  info.detail = others == 1
                    ? std::string("There is 1 other session using the database.")
                    : "There are " + std::to_string(others) + " other sessions using the database.";
  return halvern::HalvernError::user_error(std::move(info));
}

}  // namespace

ExecResult branch(ExecContext& cx, St::CreateSchema&& s) {
  PgHandler& session = cx.session;
  // The collection is made on demand, so the first CREATE SCHEMA in a database has something to
  // read and insert into.
  if (auto made = session.ensure_collection(kSchemasCollection); !made)
    return std::unexpected(std::move(made.error()));
  const std::string db = session.current_database();
  // The schema name is the `_id`, so the store's unique key is what finally keeps a name from
  // being recorded twice; the read below only answers the common case early.
  BsonDocument filter{{"_id", s.name}};
  auto found = session.storage().find_matching(db, kSchemasCollection, filter);
  if (!found)
    return std::unexpected(PgHandler::storage_err(kReadSchemas, std::move(found.error())));
  auto exists = [&] { return user_error("42P06", "schema " + quoted(s.name) + " already exists"); };
  if (!found->empty()) {
    // IF NOT EXISTS reports plain success and leaves the existing record untouched.
    if (s.if_not_exists) return completed(Tag(std::string(kCreateSchemaTag)));
    return std::unexpected(exists());
  }
  BsonDocument record{{"_id", s.name}, {"schema", s.name}};
  if (auto put = session.storage().insert_one(db, kSchemasCollection,
                                              morvalen_core::encode_document(record));
      !put) {
    // Another session recorded the name since the read.
    if (put.error().get_if<morvalen_storage::StorageError::DuplicateId>()) {
      // Losing the race is treated exactly like finding the name in the read above: success with
      // IF NOT EXISTS, 42P06 without it.
      if (s.if_not_exists) return completed(Tag(std::string(kCreateSchemaTag)));
      return std::unexpected(exists());
    }
    return std::unexpected(PgHandler::storage_err(kRecordSchema, std::move(put.error())));
  }
  return completed(Tag(std::string(kCreateSchemaTag)));
}

ExecResult branch(ExecContext& cx, St::DropSchema&& s) {
  PgHandler& session = cx.session;
  // DROP SCHEMA also makes sure of the collection first, so in a database that never had a schema
  // the delete matches nothing and the name is judged by the count below.
  if (auto made = session.ensure_collection(kSchemasCollection); !made)
    return std::unexpected(std::move(made.error()));
  const std::string db = session.current_database();
  for (const auto& name : s.names) {
    BsonDocument filter{{"_id", name}};
    auto gone = session.storage().delete_matching(db, kSchemasCollection, filter, 0, {}, nullptr);
    if (!gone) return std::unexpected(PgHandler::storage_err(kDropSchema, std::move(gone.error())));
    // The number of deleted records doubles as the existence test, which saves a read beforehand:
    // 0 means no such schema was recorded, an error unless IF EXISTS was given.
    if (*gone == 0 && !s.if_exists)
      return std::unexpected(user_error("3F000", "schema " + quoted(name) + " does not exist"));
  }
  return completed(Tag(std::string(kDropSchemaTag)));
}

ExecResult branch(ExecContext& cx, St::CreateDatabase&& s) {
  PgHandler& session = cx.session;
  morvalen_storage::Storage& store = session.storage();
  DatabaseRegistry& registry = *session.databases();
  // Checked before rights, names or the store are looked at, so inside a transaction block this
  // refusal comes ahead of the others.
  if (auto refused = session.refuse_in_transaction_block(kCreateDatabaseTag); !refused)
    return std::unexpected(std::move(refused.error()));
  auto rights = session_rights(session);
  if (!rights) return std::unexpected(std::move(rights.error()));
  // Only the createdb right is tested here; the superuser right matters further down, when the
  // database is to belong to another role.
  if (!rights->createdb) return std::unexpected(insufficient_privilege(std::string(kCreateDenied)));
  if (auto reserved = refuse_reserved(s.name); !reserved)
    return std::unexpected(std::move(reserved.error()));
  // A database made for another role: that role must exist, and with no
  // role membership only a superuser may hand a database to another.
  const std::string owner = s.owner.value_or(session.session_user_name());
  // Naming oneself as owner is the same as giving no owner and needs no lookup. For another role,
  // a missing one is reported as 42704 before the superuser test, so that error wins when both
  // apply.
  if (owner != session.session_user_name()) {
    auto named = role(store, owner);
    if (!named) return std::unexpected(std::move(named.error()));
    if (!*named)
      return std::unexpected(user_error("42704", "role " + quoted(owner) + " does not exist"));
    if (!rights->superuser)
      return std::unexpected(insufficient_privilege("must be member of role " + quoted(owner)));
  }

  // Taken before the lookup and kept in a local until the branch returns, so the existence check,
  // the choice of OID and the insert belong to one change. Without it two statements could read
  // the same highest OID and both record the next one.
  auto changing = registry.lock_changes();
  auto found = registry.lookup(store, s.name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::unexpected(database_exists(s.name));
  auto exists = store.collection_exists(kSystemDatabase, kDatabasesCollection);
  if (!exists)
    return std::unexpected(PgHandler::storage_err(kRecordDatabase, std::move(exists.error())));
  // The first database ever recorded also creates the collection that holds the records.
  if (!*exists)
    if (auto made = store.create_collection(kSystemDatabase, kDatabasesCollection); !made)
      return std::unexpected(PgHandler::storage_err(kRecordDatabase, std::move(made.error())));
  auto all = registry.all(store);
  if (!all) return std::unexpected(std::move(all.error()));
  // The new OID is one above the highest known, and never below kFirstConfiguredOid + 1. If the
  // registry lists kFirstConfiguredOid + 1 and kFirstConfiguredOid + 4, the new database gets
  // kFirstConfiguredOid + 5; the gap between them is not filled.
  int64_t top = kFirstConfiguredOid;
  for (const auto& d : *all) top = std::max(top, d.oid);
  BsonDocument record{{"_id", s.name}, {"oid", top + 1}, {"owner", owner}};
  if (auto put = store.insert_one(kSystemDatabase, kDatabasesCollection,
                                  morvalen_core::encode_document(record));
      !put) {
    // A record under this name can still turn up at the insert; the unique `_id` catches it and
    // the answer matches that of the lookup.
    if (put.error().get_if<morvalen_storage::StorageError::DuplicateId>())
      return std::unexpected(database_exists(s.name));
    return std::unexpected(PgHandler::storage_err(kRecordDatabase, std::move(put.error())));
  }
  // Only the record has been written at this point; no collection is created in the new database
  // itself.
  return completed(Tag(std::string(kCreateDatabaseTag)));
}

ExecResult branch(ExecContext& cx, St::DropDatabase&& s) {
  PgHandler& session = cx.session;
  morvalen_storage::Storage& store = session.storage();
  DatabaseRegistry& registry = *session.databases();
  if (auto refused = session.refuse_in_transaction_block(kDropDatabaseTag); !refused)
    return std::unexpected(std::move(refused.error()));
  if (auto reserved = refuse_reserved(s.name); !reserved)
    return std::unexpected(std::move(reserved.error()));

  // Held from the lookup to the end, so the record whose owner and template flag are checked is
  // still the one that gets deleted.
  auto changing = registry.lock_changes();
  auto found = registry.lookup(store, s.name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    if (!s.if_exists)
      return std::unexpected(user_error("3D000", "database " + quoted(s.name) + " does not exist"));
    // With IF EXISTS a missing database ends here, before the ownership test, so any user gets the
    // notice and the ordinary tag.
    session.notice("00000", "database " + quoted(s.name) + " does not exist, skipping");
    return completed(Tag(std::string(kDropDatabaseTag)));
  }
  // Only its owner or a superuser drops a database; CREATEDB alone lets a
  // role drop none but its own.
  if ((*found)->owner.value_or(std::string(kBuiltInRoleName)) != session.session_user_name()) {
    // Superuser rights are looked up only when the session user is not the owner. A database
    // without a recorded owner counts as the built-in role's.
    auto super = is_superuser(session);
    if (!super) return std::unexpected(std::move(super.error()));
    if (!*super)
      return std::unexpected(insufficient_privilege("must be owner of database " + s.name));
  }
  // The template, current-database and other-session checks bind owners and superusers alike,
  // since they run after the ownership test whichever way it was passed.
  if ((*found)->is_template) return std::unexpected(user_error("42809", std::string(kTemplate)));
  if (s.name == session.current_database())
    return std::unexpected(user_error("55006", std::string(kCurrentDatabase)));
  // The session's own database was refused just above, so what is left to count is other backends
  // connected to the target.
  if (size_t others = other_sessions_on(s.name, session.pid()); others > 0)
    return std::unexpected(database_in_use(s.name, others));

  // The refusals are all behind this line, and the changes begin here. Add any new check above it,
  // or a refused statement would already have altered the registry.
  registry.forget(s.name);
  auto exists = store.collection_exists(kSystemDatabase, kDatabasesCollection);
  if (!exists)
    return std::unexpected(PgHandler::storage_err(kDropDatabase, std::move(exists.error())));
  // The registry can know a database while the records collection does not exist, so a missing
  // collection is skipped, and the delete's count is not examined either.
  if (*exists) {
    BsonDocument filter{{"_id", s.name}};
    if (auto gone =
            store.delete_matching(kSystemDatabase, kDatabasesCollection, filter, 0, {}, nullptr);
        !gone)
      return std::unexpected(PgHandler::storage_err(kDropDatabase, std::move(gone.error())));
  }
  // The collections go last: if deleting the record fails, the statement returns with the data
  // still in place.
  if (auto dropped = store.drop_database(s.name); !dropped)
    return std::unexpected(PgHandler::storage_err(kDropDatabase, std::move(dropped.error())));
  return completed(Tag(std::string(kDropDatabaseTag)));
}

}  // namespace morvalen_pgserver::exec
