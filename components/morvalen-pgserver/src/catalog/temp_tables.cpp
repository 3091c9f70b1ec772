/*
 * Maps a session's temporary tables to stored names, tracks who holds them, and drops them when
 * the session ends or when they were left behind. Two records work together: a process-wide map
 * from store, database and stored name to session, and each PgHandler's own set of SQL names.
 * claim_temporary_table fills both, and drop_temporary_tables drops the tables and then empties
 * both. drop_abandoned treats a stored temporary table without an entry in the map as left behind.
 */
#include "catalog/temp_tables.h"

#include <charconv>
#include <map>
#include <mutex>
#include <set>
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

// The key is store identity, database and stored name, and the value is the holding session. The
// mutex guards the map.
struct HeldTables {
  std::mutex mu;
  std::map<HeldKey, uint64_t, std::less<>> by_table;
};

HeldTables& held_tables() {
  static HeldTables HELD;
  return HELD;
}

}  // namespace

namespace temp_tables {

// Session 7 and table a_b give __sql_temp_7_a_b.
std::string store_name(uint64_t session, std::string_view name) {
  std::string out(kStorePrefix);
  out += std::to_string(session);
  out += '_';
  out += name;
  return out;
}

std::optional<std::pair<uint64_t, std::string>> parse_store_name(std::string_view stored) {
  if (!stored.starts_with(kStorePrefix)) return std::nullopt;
  std::string_view rest = stored.substr(kStorePrefix.size());
  // The first underscore ends the session number, since digits contain none; later ones belong to
  // the table name. So __sql_temp_7_a_b parses to 7 and a_b.
  const size_t cut = rest.find('_');
  if (cut == 0 || cut == std::string_view::npos) return std::nullopt;
  uint64_t session = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + cut, session);
  // The number must fill everything up to the underscore: 7x is refused, and so is a value too
  // large for 64 bits.
  if (ec != std::errc() || end != rest.data() + cut) return std::nullopt;
  return std::pair{session, std::string(rest.substr(cut + 1))};
}

void release(uint64_t store, std::string_view db, uint64_t session) {
  HeldTables& held = held_tables();
  std::lock_guard lock(held.mu);
  // The session is the map's value, not part of its key, so the whole map is scanned.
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
    // Dropping a table needs a handler set to its database; one is made only where temporary
    // entries were found.
    auto session = PgHandler::create(store, databases);
    session->set_current_database(info.name);
    for (const auto& bytes : *docs) {
      auto doc = morvalen_core::decode_document(bytes);
      if (!doc) continue;
      auto def = morvalen_pgcatalog::TableDef::from_document(*doc);
      if (!def || !def->temp || holder(identity, info.name, def->table)) continue;
      // The drop stands left of the || so that it runs for each table; the other way round, the
      // first success would skip the rest.
      dropped = exec::drop_stored_table(*session, *def).has_value() || dropped;
    }
  }
  // A collection of a temporary name whose catalog entry is gone (a crash
  // between the two) has no session left to reach it either.
  for (const auto& info : *listed) {
    auto names = store->list_collections(info.name);
    if (!names) continue;
    for (const auto& name : *names)
      if (parse_store_name(name) && !holder(identity, info.name, name))
        dropped = store->drop_collection(info.name, name).value_or(false) || dropped;
  }
  if (dropped) catalog_cache::cache().increment_generation();
}

}  // namespace temp_tables

bool PgHandler::made_temporary(std::string_view table) const {
  // Spares a session without temporary tables the lock.
  if (!holds_temp_names_.load()) return false;
  std::lock_guard lock(temp_names_.mu);
  return temp_names_.value.contains(table);
}

std::string PgHandler::temporary_store_name(std::string_view table) const {
  return temp_tables::store_name(session_id_, table);
}

std::string PgHandler::collection_of(std::string_view table) {
  if (made_temporary(table)) {
    std::string stored = temporary_store_name(table);
    // The set can still hold a name whose table was dropped or rolled back, so the catalog has the
    // last word. Without a live temporary entry the name means the permanent table.
    if (auto own = lookup_stored(stored); own && own->temp) return stored;
  }
  return std::string(table);
}

void PgHandler::claim_temporary_table(std::string_view name) {
  {
    std::lock_guard lock(temp_names_.mu);
    temp_names_.value.emplace(name);
  }
  // Raised after the name is in the set, so a thread that sees the flag also finds the name.
  holds_temp_names_.store(true);
  temp_tables::claim(catalog.store_identity(storage_), current_database(),
                     temporary_store_name(name), session_id_);
}

void PgHandler::drop_temporary_tables() {
  if (!holds_temp_names_.load()) return;
  std::set<std::string, std::less<>> names;
  {
    std::lock_guard lock(temp_names_.mu);
    // Works on a copy because made_temporary takes the same lock, which must not be held during
    // the drops.
    names = temp_names_.value;
  }
  // A transaction the client left open ends first: what it made is rolled
  // back with it, and its locks would hold up the drops.
  std::optional<morvalen_storage::UserTransactionHandle> open;
  {
    std::lock_guard lock(user_txn_mu);
    // Taking the handle out under the lock leaves no open transaction for another thread to end a
    // second time.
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
    auto def = lookup_stored(temporary_store_name(name));
    if (def && def->temp) dropped = exec::drop_stored_table(*this, *def).has_value() || dropped;
  }
  // The claims go after the drops, so a sweep running meanwhile does not take these tables for
  // abandoned ones.
  temp_tables::release(catalog.store_identity(storage_), current_database(), session_id_);
  {
    std::lock_guard lock(temp_names_.mu);
    temp_names_.value.clear();
  }
  holds_temp_names_.store(false);
  if (dropped) catalog_cache::cache().increment_generation();
}

}  // namespace morvalen_pgserver
