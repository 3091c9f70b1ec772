/*
 * Builds the list of databases from three sources: the built-in ones, the names given at
 * construction, and the records kept in the system database. They are merged in that order and the
 * first to use a name wins, so a record cannot replace a built-in database. Lookups search a
 * freshly merged list, so they see what storage holds at that moment. The mutex guards just the
 * configured names, which may be forgotten while another thread lists them.
 */
#include "morvalen_pgserver/database_registry.h"

#include <algorithm>
#include <utility>

#include "morvalen_core/bson.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/coll_options.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

constexpr std::string_view kReadContext = "could not read the databases";

const DatabaseInfo kBuiltIn[] = {
    {"template1", 1, true, true, std::nullopt},
    {"template0", 4, true, false, std::nullopt},
    {"postgres", 5, false, true, std::nullopt},
};

bool listed(const std::vector<DatabaseInfo>& list, std::string_view name) {
  // The system database counts as listed already, so neither a configured name nor a record can
  // add it.
  return name == kSystemDatabase ||
         std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.name == name; });
}

// A recorded database: `_id` a string, `oid` an int32 or int64; anything
// else is skipped.
std::optional<DatabaseInfo> from_record(std::string_view bytes) {
  auto doc = morvalen_core::RawDocument::from(bytes);
  if (!doc) return std::nullopt;
  auto oid = doc->find("oid");
  auto id = doc->find("_id");
  // Each find is tested twice: for a failed read and for an absent field.
  if (!oid || !*oid || !id || !*id) return std::nullopt;
  DatabaseInfo info;
  if ((*oid)->type == morvalen_core::BsonType::kInt32)
    info.oid = (*oid)->as_int32();
  else if ((*oid)->type == morvalen_core::BsonType::kInt64)
    info.oid = (*oid)->as_int64();
  else
    return std::nullopt;
  if ((*id)->type != morvalen_core::BsonType::kString) return std::nullopt;
  // The whole document is validated before any text is copied out of it.
  if (!morvalen_core::validate_document(bytes)) return std::nullopt;
  info.name = std::string((*id)->as_string());
  // An owner that is missing or not a string leaves the field unset; the record still counts.
  if (auto owner = doc->find("owner");
      owner && *owner && (*owner)->type == morvalen_core::BsonType::kString)
    info.owner = std::string((*owner)->as_string());
  return info;
}

}  // namespace

bool is_reserved_database(std::string_view name) {
  return name == kSystemDatabase || name == morvalen_storage::kOplogDb || name == "admin" ||
         name == "config";
}

DatabaseRegistry::DatabaseRegistry(std::vector<std::string> configured_names)
    : configured_names_(std::move(configured_names)) {}

halvern::Result<std::vector<DatabaseInfo>> DatabaseRegistry::persisted(
    morvalen_storage::Storage& storage) const {
  auto docs = storage.find_matching(kSystemDatabase, kDatabasesCollection, {});
  if (!docs) return std::unexpected(PgHandler::storage_err(kReadContext, std::move(docs.error())));
  std::vector<DatabaseInfo> out;
  for (const auto& bytes : *docs)
    if (auto info = from_record(bytes)) out.push_back(std::move(*info));
  // Records with equal oids keep the order storage returned them in.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.oid < b.oid; });
  return out;
}

halvern::Result<std::vector<DatabaseInfo>> DatabaseRegistry::all(
    morvalen_storage::Storage& storage) const {
  std::vector<DatabaseInfo> list(std::begin(kBuiltIn), std::end(kBuiltIn));
  std::vector<std::string> names;
  {
    std::lock_guard lock(names_mu_);
    // Copied so that the lock is not held during the storage reads below, and so that the loop can
    // move the names out.
    names = configured_names_;
  }
  int64_t n = 0;
  // The number rises just for names that are added: "postgres", "a", "b" give a the base + 1 and b
  // the base + 2. These oids follow from position and are not stored, so forgetting "a" makes b
  // the base + 1 in the next list.
  for (auto& name : names)
    if (!listed(list, name))
      list.push_back({std::move(name), kFirstConfiguredOid + ++n, false, true, std::nullopt});

  auto exists = storage.collection_exists(kSystemDatabase, kDatabasesCollection);
  if (!exists)
    return std::unexpected(PgHandler::storage_err(kReadContext, std::move(exists.error())));
  // Without the collection there are no records to read, and the list so far is the answer.
  if (!*exists) return list;
  auto stored = persisted(storage);
  if (!stored) return std::unexpected(std::move(stored.error()));
  for (auto& info : *stored)
    if (!listed(list, info.name)) list.push_back(std::move(info));
  return list;
}

void DatabaseRegistry::forget(std::string_view name) {
  std::lock_guard lock(names_mu_);
  // Removes each copy of the name; built-in and recorded databases are untouched.
  std::erase(configured_names_, name);
}

// An unknown name is a success holding an empty optional; an error means that storage could not be
// read.
halvern::Result<std::optional<DatabaseInfo>> DatabaseRegistry::lookup(
    morvalen_storage::Storage& storage, std::string_view name) const {
  auto list = all(storage);
  if (!list) return std::unexpected(std::move(list.error()));
  for (auto& info : *list)
    if (info.name == name) return std::optional<DatabaseInfo>(std::move(info));
  return std::optional<DatabaseInfo>();
}

}  // namespace morvalen_pgserver
