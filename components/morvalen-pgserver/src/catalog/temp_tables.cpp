#include "catalog/temp_tables.h"

#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "exec/executor_internal.h"
#include "morvalen_pgserver/catalog_cache.h"
#include "morvalen_pgserver/database_registry.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

using HeldKey = std::tuple<uint64_t, std::string, std::string>;

struct HeldTables {
  std::mutex mu;
  std::map<HeldKey, uint64_t, std::less<>> by_table;
};

HeldTables& held_tables() {
  static HeldTables HELD;
  return HELD;
}

// The session's names in `db`.
std::vector<std::string> names_held(uint64_t store, std::string_view db, uint64_t session) {
  HeldTables& held = held_tables();
  std::lock_guard lock(held.mu);
  std::vector<std::string> out;
  for (const auto& [key, holder] : held.by_table)
    if (std::get<0>(key) == store && std::get<1>(key) == db && holder == session)
      out.push_back(std::get<2>(key));
  return out;
}

}  // namespace

namespace temp_tables {

void release(uint64_t store, std::string_view db, uint64_t session) {
  HeldTables& held = held_tables();
  std::lock_guard lock(held.mu);
  std::erase_if(held.by_table, [&](const auto& entry) {
    return std::get<0>(entry.first) == store && std::get<1>(entry.first) == db &&
           entry.second == session;
  });
}

void claim(uint64_t store, std::string_view db, std::string_view name, uint64_t session) {
  HeldTables& held = held_tables();
  std::lock_guard lock(held.mu);
  held.by_table.insert_or_assign(HeldKey{store, std::string(db), std::string(name)}, session);
}

std::optional<uint64_t> holder(uint64_t store, std::string_view db, std::string_view name) {
  HeldTables& held = held_tables();
  std::lock_guard lock(held.mu);
  auto it = held.by_table.find(HeldKey{store, std::string(db), std::string(name)});
  if (it == held.by_table.end()) return std::nullopt;
  return it->second;
}

void drop_abandoned(const std::shared_ptr<morvalen_storage::Storage>& store,
                    const std::shared_ptr<DatabaseRegistry>& databases) {
  auto listed = databases->all(*store);
  if (!listed) return;
  const uint64_t identity = catalog_cache::cache().store_identity(store);
  bool dropped = false;
  for (const auto& info : *listed) {
    auto docs = store->find_matching(info.name, kCatalogCollection,
                                     morvalen_core::BsonDocument{{"temp", true}});
    if (!docs || docs->empty()) continue;
    auto session = PgHandler::create(store, databases);
    session->set_current_database(info.name);
    for (const auto& bytes : *docs) {
      auto doc = morvalen_core::decode_document(bytes);
      if (!doc) continue;
      auto def = morvalen_pgcatalog::TableDef::from_document(*doc);
      if (!def || !def->temp || holder(identity, info.name, def->table)) continue;
      dropped = exec::drop_stored_table(*session, *def).has_value() || dropped;
    }
  }
  if (dropped) catalog_cache::cache().increment_generation();
}

}  // namespace temp_tables

void PgHandler::claim_temporary_table(std::string_view name) {
  temp_tables::claim(catalog.store_identity(storage_), current_database(), name, session_id_);
}

void PgHandler::drop_temporary_tables() {
  const uint64_t store = catalog.store_identity(storage_);
  const std::string db = current_database();
  const std::vector<std::string> names = names_held(store, db, session_id_);
  if (names.empty()) return;
  // A transaction the client left open ends first: what it made is rolled
  // back with it, and its locks would hold up the drops.
  std::optional<morvalen_storage::UserTransactionHandle> open;
  {
    std::lock_guard lock(user_txn_mu);
    open = std::exchange(user_txn, std::nullopt);
  }
  if (open) (void)storage_->rollback_user_transaction(*open);
  in_transaction.store(false);
  extended_group.store(false);
  catalog_transaction_ended();
  bool dropped = false;
  for (const auto& name : names) {
    // A table the session dropped itself, or whose creation rolled back,
    // is not found.
    auto def = lookup(name);
    if (def && def->temp) dropped = exec::drop_stored_table(*this, *def).has_value() || dropped;
  }
  temp_tables::release(store, db, session_id_);
  if (dropped) catalog_cache::cache().increment_generation();
}

}  // namespace morvalen_pgserver
