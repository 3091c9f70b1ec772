// DROP TABLE execution: for each name in order, the table's sequences,
// its collection, its catalog entry and its row type. A table that
// another table's foreign key references is refused before anything is
// dropped, as a dangling reference would leave the other table's key
// pointing at nothing.
#include <set>

#include "executor_internal.h"
#include "integrity/sequences.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/type_records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver::exec {
namespace {

using morvalen_core::BsonDocument;

constexpr std::string_view kDropTableTag = "DROP TABLE";
constexpr std::string_view kDropSequence = "could not drop a sequence";
constexpr std::string_view kDropTable = "could not drop the table";
constexpr std::string_view kDropCatalogEntry = "could not drop the catalog entry";
constexpr std::string_view kDropRowType = "could not drop the row type";
constexpr std::string_view kDependentHint =
    "Use DROP ... CASCADE to drop the dependent objects too.";

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

halvern::HalvernError missing_table(std::string_view name) {
  return user_error("42P01", "table " + quoted(name) + " does not exist");
}

// The emulated catalog relations are made afresh on every read: there is
// nothing to drop, and answering DROP TABLE would tell the client it went.
halvern::HalvernError system_catalog(std::string_view name) {
  return user_error("42501", "permission denied: " + quoted(name) + " is a system catalog");
}

// 2BP01 when a table outside `dropping` has a foreign key to `name`, of
// the same kind as `temp` (keys join temporary tables only to temporary
// ones).
halvern::Result<void> refuse_referenced(PgHandler& session, std::string_view name, bool temp,
                                        const std::set<std::string, std::less<>>& dropping) {
  auto defs = session.all_table_defs();
  if (!defs) return std::unexpected(std::move(defs.error()));
  std::string detail;
  for (const auto& other : *defs) {
    if (dropping.contains(other.table) || other.temp != temp) continue;
    for (const auto& fk : other.foreign_keys) {
      if (fk.ref_table != name) continue;
      if (!detail.empty()) detail += '\n';
      detail += "constraint " + fk.name + " on table " + other.table + " depends on table " +
                std::string(name);
    }
  }
  if (detail.empty()) return {};
  halvern::error::ErrorInfo info(
      std::string(halvern::error::kSeverityError), "2BP01",
      "cannot drop table " + std::string(name) + " because other objects depend on it");
  info.detail = std::move(detail);
  info.hint = std::string(kDependentHint);
  return std::unexpected(halvern::HalvernError::user_error(std::move(info)));
}

halvern::Result<void> drop_one(PgHandler& session, const morvalen_pgcatalog::TableDef& def) {
  morvalen_storage::Storage& store = session.storage();
  const std::string db = session.current_database();
  // The name everything of the table is stored under.
  const std::string name = session.collection_of(def.table);

  bool sequences = false;
  for (const auto& c : def.columns) sequences = sequences || c.sequence.has_value();
  if (sequences) {
    if (auto made = session.ensure_collection(kSequencesCollection); !made)
      return std::unexpected(std::move(made.error()));
    for (const auto& c : def.columns) {
      if (!c.sequence) continue;
      if (auto gone = store.delete_matching(db, kSequencesCollection,
                                            BsonDocument{{"_id", *c.sequence}}, 0, {}, nullptr);
          !gone)
        return std::unexpected(PgHandler::storage_err(kDropSequence, std::move(gone.error())));
      session.note_sequence_written(*c.sequence);
    }
  }
  if (auto gone = store.drop_collection(db, name); !gone)
    return std::unexpected(PgHandler::storage_err(kDropTable, std::move(gone.error())));
  if (auto gone = store.delete_matching(db, kCatalogCollection, BsonDocument{{"_id", name}}, 0, {},
                                        nullptr);
      !gone)
    return std::unexpected(PgHandler::storage_err(kDropCatalogEntry, std::move(gone.error())));
  if (auto made = session.ensure_collection(kCompositesCollection); !made)
    return std::unexpected(std::move(made.error()));
  auto gone = store.delete_matching(
      db, kCompositesCollection, BsonDocument{{"_id", name}, {"relation", true}}, 0, {}, nullptr);
  if (!gone) return std::unexpected(PgHandler::storage_err(kDropRowType, std::move(gone.error())));
  if (*gone > 0) session.note_uncommitted_type(kCompositesCollection, name, std::nullopt);
  session.note_uncommitted(name, std::nullopt);
  return {};
}

}  // namespace

ExecResult branch(ExecContext& cx, St::DropTable&& s) {
  PgHandler& session = cx.session;
  // Dependencies are checked for every name that resolves, up to the first
  // missing one, before anything is dropped.
  std::set<std::string, std::less<>> dropping;
  std::vector<std::pair<std::string, bool>> found;
  for (const auto& name : s.names) {
    if (virtual_table(name)) return std::unexpected(system_catalog(name));
    auto def = session.lookup(name);
    if (!def) {
      if (s.if_exists) continue;
      break;
    }
    dropping.insert(name);
    found.emplace_back(name, def->temp);
  }
  for (const auto& [name, temp] : found)
    if (auto ok = refuse_referenced(session, name, temp, dropping); !ok)
      return std::unexpected(std::move(ok.error()));

  for (const auto& name : s.names) {
    auto def = session.lookup(name);
    if (!def) {
      if (s.if_exists) continue;
      return std::unexpected(missing_table(name));
    }
    if (auto ok = drop_one(session, *def); !ok) return std::unexpected(std::move(ok.error()));
  }
  return completed(halvern::api::results::Tag(std::string(kDropTableTag)));
}

halvern::Result<void> drop_stored_table(PgHandler& session,
                                        const morvalen_pgcatalog::TableDef& def) {
  return drop_one(session, def);
}

}  // namespace morvalen_pgserver::exec
