#include "morvalen_pgserver/catalog_cache.h"

#include <algorithm>
#include <array>
#include <set>

#include "catalog/temp_tables.h"
#include "morvalen_pgserver/database_registry.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_pgserver/type_records.h"
#include "morvalen_storage/sessions.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::TableDef;

constexpr std::string_view kReadCatalog = "could not read the catalog";
constexpr std::string_view kReadTypeCatalog = "could not read the type catalog";
constexpr std::string_view kDecodeType = "could not decode a type";
constexpr std::string_view kCheckCollection = "could not check a catalog collection";
constexpr std::string_view kCreateCollection = "could not create a catalog collection";
constexpr std::string_view kBeginTransaction = "could not begin a transaction";
constexpr std::string_view kCascadePrefix = "drop cascades to ";
constexpr std::string_view kCascadeOthers = " other objects";
constexpr std::string_view kNoticeState = "00000";

// Column numbers travel as signed 16-bit values.
constexpr size_t kMaxSourcedColumn = 32767;

// Reads made inside a user transaction may see its uncommitted writes:
// they are used but never cached.
bool bound_to_user_transaction() { return morvalen_storage::ACTIVE_TXN_SESSION != nullptr; }

// Whether a read the cache missed may go to the committed catalog and be
// cached: outside a user transaction, or inside one that changed no
// definition (its reads of the catalog then differ from the committed
// state only by what committed since its snapshot, which the generation
// tells apart). Readers inside a transaction that changed definitions
// must see those changes, so they read through it and cache nothing.
bool reads_committed_catalog(const SessionCatalog& catalog) {
  if (!bound_to_user_transaction()) return true;
  if (catalog.changed_in_transaction.load()) return false;
  {
    std::lock_guard lock(catalog.tables.mu);
    if (!catalog.tables.value.empty()) return false;
  }
  std::lock_guard lock(catalog.types.mu);
  return catalog.types.value.empty();
}

std::optional<int64_t> integer_of(const BsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_int32()) return v->as_int32();
  return std::nullopt;
}

// The key a type document is listed under.
std::string type_key_of(const BsonDocument& d) {
  const BsonValue* id = d.get("_id");
  return id != nullptr && id->is_string() ? id->as_string() : std::string();
}

std::optional<TableDef> table_from_bytes(std::string_view bytes) {
  auto doc = morvalen_core::decode_document(bytes);
  if (!doc) return std::nullopt;
  return TableDef::from_document(*doc);
}

// The row-type OID of a relation: the first composite document keyed by
// its name and marked as a relation.
std::optional<int64_t> row_type_oid(const std::vector<std::string>& composites,
                                    std::string_view relation) {
  for (const auto& bytes : composites) {
    auto d = morvalen_core::decode_document(bytes);
    if (!d) continue;
    const BsonValue* id = d->get("_id");
    const BsonValue* rel = d->get("relation");
    if (id == nullptr || !id->is_string() || id->as_string() != relation) continue;
    if (rel == nullptr || !rel->is_bool() || !rel->as_bool()) continue;
    return integer_of(d->get("oid"));
  }
  return std::nullopt;
}

}  // namespace

// ---- CatalogCache -----------------------------------------------------------

namespace catalog_cache {
CatalogCache& cache() {
  static CatalogCache CACHE;
  return CACHE;
}
}  // namespace catalog_cache

namespace {
uint64_t next_cache_instance() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

CatalogCache::CatalogCache() : instance_(next_cache_instance()) {}

uint64_t CatalogCache::store_identity(const std::shared_ptr<morvalen_storage::Storage>& store) {
  std::lock_guard lock(stores_mu_);
  // A store that has gone frees its slot: a new store at the same address
  // must not inherit its entries.
  std::erase_if(stores_, [](const auto& s) { return s.first.expired(); });
  for (const auto& [weak, id] : stores_)
    if (weak.lock() == store) return id;
  uint64_t id = next_store_++;
  stores_.emplace_back(store, id);
  return id;
}

namespace {

// The tables this thread found in the shared cache lately, each with a
// copy of its definition of the thread's own. Every statement looks its
// tables up two or three times: served from here it takes no shared lock,
// and the counts its holders take on the definition stay on a cache line
// no other thread writes, where on the shared copy every session's
// statements would pull one line back and forth. An entry holds only
// while the cache's generation is the one it was found under.
struct FrontEntry {
  uint64_t cache = 0;  // the cache's instance number; 0: unused
  uint64_t store = 0;
  uint64_t generation = 0;
  std::string db;
  std::string name;
  std::shared_ptr<const TableDef> def;  // null: absent
};

constexpr size_t kFrontEntries = 8;

struct TableFront {
  std::array<FrontEntry, kFrontEntries> entries;
  size_t next = 0;  // the entry the next miss replaces

  FrontEntry* find(uint64_t cache, uint64_t store, std::string_view db,
                   std::string_view name, uint64_t generation) {
    for (FrontEntry& e : entries)
      if (e.cache == cache && e.generation == generation && e.store == store && e.name == name &&
          e.db == db)
        return &e;
    return nullptr;
  }
  void put(uint64_t cache, uint64_t store, std::string_view db, std::string_view name,
           uint64_t generation, std::shared_ptr<const TableDef> def) {
    FrontEntry& e = entries[next];
    next = (next + 1) % kFrontEntries;
    e.cache = cache;
    e.store = store;
    e.generation = generation;
    e.db.assign(db);
    e.name.assign(name);
    e.def = std::move(def);
  }
};

TableFront& table_front() {
  thread_local TableFront front;
  return front;
}

}  // namespace

std::optional<std::shared_ptr<const TableDef>> CatalogCache::probe_table(
    uint64_t store, std::string_view db, std::string_view name, uint64_t generation) const {
  TableFront& front = table_front();
  if (FrontEntry* e = front.find(instance_, store, db, name, generation)) return e->def;
  std::shared_ptr<const TableDef> shared;
  {
    std::lock_guard lock(tables_mu_);
    auto it = tables_.find(KeyView{store, db, name});
    if (it == tables_.end() || it->second.generation != generation) return std::nullopt;
    shared = it->second.def;
  }
  // The copy is made outside the lock; definitions never change once
  // stored.
  auto own = shared ? std::make_shared<const TableDef>(*shared) : nullptr;
  front.put(instance_, store, db, name, generation, own);
  return own;
}

void CatalogCache::store_table(uint64_t store, std::string_view db, std::string_view name,
                               uint64_t generation, std::shared_ptr<const TableDef> def) {
  // The entry it replaces is released after the lock.
  std::shared_ptr<const TableDef> replaced;
  std::lock_guard lock(tables_mu_);
  auto it = tables_.find(KeyView{store, db, name});
  if (it == tables_.end()) {
    if (!def && absent_tables_ >= kMaxAbsentTables) {
      std::erase_if(tables_, [](const auto& e) { return !e.second.def; });
      absent_tables_ = 0;
    }
    if (!def) ++absent_tables_;
    tables_.emplace(Key{store, std::string(db), std::string(name)},
                    TableEntry{generation, std::move(def)});
    return;
  }
  if (!it->second.def && def) --absent_tables_;
  if (it->second.def && !def) ++absent_tables_;
  replaced = std::exchange(it->second.def, std::move(def));
  it->second.generation = generation;
}

size_t CatalogCache::table_entries() const {
  std::lock_guard lock(tables_mu_);
  return tables_.size();
}

std::shared_ptr<const KeyedTypeDocs> CatalogCache::probe_type_docs(uint64_t store,
                                                                   std::string_view db,
                                                                   std::string_view collection,
                                                                   uint64_t generation) const {
  std::lock_guard lock(type_docs_mu_);
  auto it = type_docs_.find(KeyView{store, db, collection});
  if (it == type_docs_.end() || it->second.generation != generation) return nullptr;
  return it->second.docs;
}

void CatalogCache::store_type_docs(uint64_t store, std::string_view db, std::string_view collection,
                                   uint64_t generation, std::shared_ptr<const KeyedTypeDocs> docs) {
  std::lock_guard lock(type_docs_mu_);
  auto it = type_docs_.find(KeyView{store, db, collection});
  if (it == type_docs_.end())
    type_docs_.emplace(Key{store, std::string(db), std::string(collection)},
                       TypeEntry{generation, std::move(docs)});
  else
    it->second = TypeEntry{generation, std::move(docs)};
}

// ---- Session operations -----------------------------------------------------

uint64_t SessionCatalog::store_identity(const std::shared_ptr<morvalen_storage::Storage>& store) {
  uint64_t id = store_identity_.load(std::memory_order_acquire);
  if (id != 0) return id;
  id = catalog_cache::cache().store_identity(store);
  store_identity_.store(id, std::memory_order_release);
  return id;
}

std::optional<TableDef> PgHandler::lookup(std::string_view relation) {
  if (auto emulated = virtual_table(relation)) return emulated;
  auto shared = lookup_shared(relation);
  if (!shared) return std::nullopt;
  return *shared;
}

std::shared_ptr<const TableDef> PgHandler::lookup_shared(std::string_view relation) {
  const bool keeping =
      kept_tables_thread_ != std::thread::id() && kept_tables_thread_ == std::this_thread::get_id();
  if (!keeping) return find_shared(relation);
  for (const auto& def : kept_tables_)
    if (def && def->table == relation) return def;
  auto found = find_shared(relation);
  // A name found as another (an emulated relation's qualified name) or
  // not at all is looked up each time.
  if (found && found->table == relation)
    for (auto& slot : kept_tables_)
      if (!slot) {
        slot = found;
        break;
      }
  return found;
}

std::shared_ptr<const TableDef> PgHandler::find_shared(std::string_view relation) {
  if (auto emulated = virtual_table(relation))
    return std::make_shared<const TableDef>(std::move(*emulated));
  // The session's own temporary table comes first, as pg_temp leads the
  // search path.
  if (made_temporary(relation)) {
    if (auto own = lookup_stored_shared(temporary_store_name(relation)); own && own->temp) {
      auto named = std::make_shared<TableDef>(*own);
      named->table = std::string(relation);
      if (in_transaction.load()) touched_temp.store(true);
      return named;
    }
  }
  auto result = lookup_stored_shared(relation);
  // A temporary table stored under its SQL name is one a process from
  // before temporary tables had names of their own left behind: no live
  // session holds it.
  if (result && result->temp) return nullptr;
  return result;
}

std::optional<TableDef> PgHandler::lookup_stored(std::string_view relation) {
  auto shared = lookup_stored_shared(relation);
  if (!shared) return std::nullopt;
  return *shared;
}

std::shared_ptr<const TableDef> PgHandler::lookup_stored_shared(std::string_view relation) {
  {
    std::lock_guard lock(catalog.tables.mu);
    if (auto it = catalog.tables.value.find(relation); it != catalog.tables.value.end()) {
      if (!it->second) return nullptr;
      return std::make_shared<const TableDef>(*it->second);
    }
  }

  CatalogCache& cache = catalog_cache::cache();
  const uint64_t g = cache.generation();
  const uint64_t store = catalog.store_identity(storage_);
  const std::string db = current_database();
  if (auto hit = cache.probe_table(store, db, relation, g)) return std::move(*hit);

  std::optional<TableDef> result;
  auto read = [&]() -> bool {
    auto docs = storage_->find_matching(db, kCatalogCollection, BsonDocument{{"_id", relation}});
    if (!docs) return false;
    if (!docs->empty()) result = table_from_bytes(docs->front());
    if (result) {
      // The columns' sources: the row type's OID and their numbers.
      if (auto composites = stored_type_docs(kCompositesCollection))
        if (auto oid = row_type_oid(**composites, relation))
          for (size_t i = 0; i < result->columns.size() && i < kMaxSourcedColumn; ++i)
            result->columns[i].origin =
                morvalen_pgcatalog::ColumnOrigin{*oid, static_cast<int16_t>(i + 1)};
    }
    return true;
  };
  if (reads_committed_catalog(catalog)) {
    if (!storage_->outside_user_transaction(read)) return nullptr;
    std::shared_ptr<const TableDef> shared;
    if (result) shared = std::make_shared<const TableDef>(std::move(*result));
    cache.store_table(store, db, relation, g, shared);
    return shared;
  }
  if (!read() || !result) return nullptr;  // absent for this call only
  return std::make_shared<const TableDef>(std::move(*result));
}

halvern::Result<std::vector<TableDef>> PgHandler::all_table_defs(bool with_hidden) {
  auto docs = storage_->find_matching(current_database(), kCatalogCollection, {});
  if (!docs) return std::unexpected(storage_err(kReadCatalog, std::move(docs.error())));
  std::vector<TableDef> out;
  for (const auto& bytes : *docs)
    if (auto def = table_from_bytes(bytes)) out.push_back(std::move(*def));
  {
    std::lock_guard lock(catalog.tables.mu);
    const auto& view = catalog.tables.value;
    std::erase_if(out, [&](const TableDef& d) { return view.contains(d.table); });
    for (const auto& [name, def] : view)
      if (def) out.push_back(*def);
  }
  // Only the session's own temporary tables are listed, by their SQL
  // names, each in place of a permanent table of the same name unless
  // `with_hidden`.
  std::set<std::string, std::less<>> own;
  for (auto& d : out) {
    if (!d.temp) continue;
    auto parsed = temp_tables::parse_store_name(d.table);
    if (!parsed || parsed->first != session_id_ || !made_temporary(parsed->second)) {
      d.table.clear();
      continue;
    }
    d.table = std::move(parsed->second);
    own.insert(d.table);
  }
  std::erase_if(out, [&](const TableDef& d) {
    return d.table.empty() || (!with_hidden && !d.temp && own.contains(d.table));
  });
  return out;
}

void PgHandler::note_uncommitted(std::string relation, std::optional<TableDef> def) {
  if (!in_transaction.load() && !extended_group.load()) return;
  std::lock_guard lock(catalog.tables.mu);
  catalog.tables.value.insert_or_assign(std::move(relation), std::move(def));
}

namespace {

// The system database's roles collection, made outside any transaction
// like the reserved catalog collections: made inside one, by the first
// CREATE ROLE, sessions doing that at once collide and cannot retry.
halvern::Result<void> ensure_roles_collection(PgHandler& session) {
  // Kept with the session's known collections under a key no table has.
  static const std::string kKnownKey = std::string("\0", 1) + std::string(kRolesCollection);
  {
    std::lock_guard lock(session.ensured_collections.mu);
    if (session.ensured_collections.value.contains(kKnownKey)) return {};
  }
  auto& store = session.storage();
  auto exists = store.collection_exists(kSystemDatabase, kRolesCollection);
  if (!exists)
    return std::unexpected(PgHandler::storage_err(kCheckCollection, std::move(exists.error())));
  if (!*exists)
    if (auto made = store.create_collection(kSystemDatabase, kRolesCollection); !made)
      return std::unexpected(PgHandler::storage_err(kCreateCollection, std::move(made.error())));
  std::lock_guard lock(session.ensured_collections.mu);
  session.ensured_collections.value.emplace(kKnownKey);
  return {};
}

}  // namespace

halvern::Result<void> PgHandler::ensure_collection(std::string_view collection) {
  {
    std::lock_guard lock(ensured_collections.mu);
    if (ensured_collections.value.contains(std::string(collection))) return {};
  }
  const std::string db = current_database();
  auto exists = storage_->collection_exists(db, collection);
  if (!exists) return std::unexpected(storage_err(kCheckCollection, std::move(exists.error())));
  if (!*exists)
    if (auto made = storage_->create_collection(db, collection); !made)
      return std::unexpected(storage_err(kCreateCollection, std::move(made.error())));
  std::lock_guard lock(ensured_collections.mu);
  ensured_collections.value.emplace(collection);
  return {};
}

halvern::Result<morvalen_storage::UserTransactionHandle> PgHandler::open_transaction_handle() {
  if (!catalog_collections_ensured.load()) {
    for (std::string_view coll : kReservedCatalogCollections)
      if (auto made = ensure_collection(coll); !made)
        return std::unexpected(std::move(made.error()));
    if (auto made = ensure_roles_collection(*this); !made)
      return std::unexpected(std::move(made.error()));
    // Once done it holds for the session: the set it stands for never shrinks.
    catalog_collections_ensured.store(true);
  }
  auto txn = storage_->begin_user_transaction();
  if (!txn) return std::unexpected(storage_err(kBeginTransaction, std::move(txn.error())));
  return std::move(*txn);
}

void PgHandler::cascade_notice(const std::vector<std::string>& objects) {
  if (objects.empty()) return;
  if (objects.size() == 1) {
    notice(kNoticeState, std::string(kCascadePrefix) + objects.front());
    return;
  }
  std::string detail;
  for (const auto& o : objects) {
    if (!detail.empty()) detail += '\n';
    detail += kCascadePrefix;
    detail += o;
  }
  notice(kNoticeState,
         std::string(kCascadePrefix) + std::to_string(objects.size()) + std::string(kCascadeOthers),
         std::move(detail));
}

namespace {

// The row types as the session sees them: its own temporary tables' under
// their SQL names, each in place of a permanent type of the same name,
// and no other session's. Keys and documents are in ascending key order.
TypeDocList own_row_types(PgHandler& session, const std::vector<std::string>& keys,
                          const std::vector<std::string>& docs) {
  auto first = std::lower_bound(keys.begin(), keys.end(), temp_tables::kStorePrefix);
  std::map<std::string, std::string, std::less<>> kept;
  std::set<std::string, std::less<>> own;
  for (auto it = first; it != keys.end() && it->starts_with(temp_tables::kStorePrefix); ++it) {
    auto parsed = temp_tables::parse_store_name(*it);
    if (!parsed || parsed->first != session.session_id() ||
        session.temporary_store_name(parsed->second) != *it ||
        !session.made_temporary(parsed->second))
      continue;
    auto d = morvalen_core::decode_document(docs[static_cast<size_t>(it - keys.begin())]);
    if (!d) continue;
    BsonDocument renamed;
    for (const auto& [field, value] : *d) {
      if (field == "_id" || field == "composite")
        renamed.append(field, BsonValue(parsed->second));
      else
        renamed.append(field, value);
    }
    own.insert(parsed->second);
    kept.insert_or_assign(parsed->second, morvalen_core::encode_document(renamed));
  }
  for (size_t i = 0; i < keys.size(); ++i)
    if (!keys[i].starts_with(temp_tables::kStorePrefix) && !own.contains(keys[i]))
      kept.emplace(keys[i], docs[i]);
  auto out = std::make_shared<std::vector<std::string>>();
  out->reserve(kept.size());
  for (auto& [key, bytes] : kept) out->push_back(std::move(bytes));
  return TypeDocList(std::move(out));
}

bool lists_temporary_names(const std::vector<std::string>& keys) {
  auto first = std::lower_bound(keys.begin(), keys.end(), temp_tables::kStorePrefix);
  return first != keys.end() && first->starts_with(temp_tables::kStorePrefix);
}

}  // namespace

halvern::Result<TypeDocList> PgHandler::type_catalog_docs(std::string_view collection) {
  if (collection != kCompositesCollection) return stored_type_docs(collection);
  std::vector<std::string> keys;
  auto docs = stored_type_docs(collection, &keys);
  if (!docs || !lists_temporary_names(keys)) return docs;
  return own_row_types(*this, keys, **docs);
}

halvern::Result<TypeDocList> PgHandler::stored_type_docs(std::string_view collection,
                                                         std::vector<std::string>* keys) {
  CatalogCache& cache = catalog_cache::cache();
  const uint64_t g = cache.generation();
  const uint64_t store = catalog.store_identity(storage_);
  const std::string db = current_database();

  std::shared_ptr<const KeyedTypeDocs> listed = cache.probe_type_docs(store, db, collection, g);
  if (!listed) {
    const bool committed = reads_committed_catalog(catalog);
    auto docs = committed ? storage_->outside_user_transaction(
                                [&] { return storage_->find_matching(db, collection, {}); })
                          : storage_->find_matching(db, collection, {});
    if (!docs) return std::unexpected(storage_err(kReadTypeCatalog, std::move(docs.error())));
    std::map<std::string, std::string> keyed;
    for (auto& bytes : *docs) {
      auto d = morvalen_core::decode_document(bytes);
      if (!d) return std::unexpected(storage_err(kDecodeType, d.error()));
      keyed.insert_or_assign(type_key_of(*d), std::move(bytes));
    }
    auto fresh = std::make_shared<KeyedTypeDocs>();
    for (auto& [key, bytes] : keyed) {
      fresh->keys.push_back(key);
      fresh->docs.push_back(std::move(bytes));
    }
    listed = std::move(fresh);
    if (committed) cache.store_type_docs(store, db, collection, g, listed);
  }

  std::lock_guard lock(catalog.types.mu);
  const auto& changes = catalog.types.value;
  auto first = changes.lower_bound({std::string(collection), std::string()});
  if (first == changes.end() || first->first.first != collection) {
    if (keys != nullptr) *keys = listed->keys;
    return TypeDocList(listed, &listed->docs);
  }
  std::map<std::string, std::string> merged;
  for (size_t i = 0; i < listed->keys.size(); ++i) merged.emplace(listed->keys[i], listed->docs[i]);
  for (auto it = first; it != changes.end() && it->first.first == collection; ++it) {
    if (it->second)
      merged.insert_or_assign(it->first.second, *it->second);
    else
      merged.erase(it->first.second);
  }
  auto out = std::make_shared<std::vector<std::string>>();
  out->reserve(merged.size());
  if (keys != nullptr) keys->clear();
  for (auto& [key, bytes] : merged) {
    if (keys != nullptr) keys->push_back(key);
    out->push_back(std::move(bytes));
  }
  return TypeDocList(std::move(out));
}

void PgHandler::definitions_changed() {
  if (in_transaction.load() || extended_group.load()) catalog.changed_in_transaction.store(true);
  catalog_cache::cache().increment_generation();
}

void PgHandler::catalog_transaction_ended() {
  {
    std::lock_guard lock(catalog.tables.mu);
    catalog.tables.value.clear();
  }
  {
    std::lock_guard lock(catalog.types.mu);
    catalog.types.value.clear();
  }
  // Another session may have read the store between the statement's own
  // increment and this commit, and cached what it saw under the new
  // generation; moving it again makes every session read the outcome.
  if (catalog.changed_in_transaction.exchange(false)) catalog_cache::cache().increment_generation();
}

}  // namespace morvalen_pgserver
