#include "morvalen_storage/catalog_cache.h"

#include <array>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "morvalen_storage/sessions.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

struct Cache {
  std::shared_mutex mu;
  // The generation every held entry was read at.
  uint64_t generation = 0;
  std::unordered_map<std::string, std::shared_ptr<const CatalogEntry>> colls;
  std::unordered_map<std::string, std::shared_ptr<const BsonDocument>> profiles;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Entries of different stores open in one process stay apart.
std::string cache_key(const void* conn, std::string_view db, std::string_view coll) {
  std::string key(sizeof conn, '\0');
  std::memcpy(key.data(), &conn, sizeof conn);
  key.append(db);
  key.push_back('\0');
  key.append(coll);
  return key;
}

// Whether `session` must read the engine itself: it is the thread's user
// transaction, or its open transaction wrote a catalog row.
// A session whose transaction wrote a catalog row reads its own rows; a
// user transaction's session reads the cache only while no catalog change
// was counted since its transaction began, so that the cache holds nothing
// newer than its snapshot.
bool must_bypass(const morvalen_wt::Session& session) {
  if (session.counts_at_txn_end()) return true;
  if (&session != ACTIVE_TXN_SESSION) return false;
  return ACTIVE_TXN_CATALOG_GENERATION == 0 ||
         ACTIVE_TXN_CATALOG_GENERATION != catalog_generation().load();
}

template <typename Map>
typename Map::mapped_type find_entry(Map Cache::*map, const std::string& key, uint64_t generation) {
  Cache& c = cache();
  std::shared_lock lock(c.mu);
  if (c.generation != generation) return nullptr;
  auto it = (c.*map).find(key);
  return it == (c.*map).end() ? nullptr : it->second;
}

template <typename Map>
void store_entry(Map Cache::*map, std::string key, uint64_t generation,
                 typename Map::mapped_type entry) {
  Cache& c = cache();
  std::unique_lock lock(c.mu);
  if (generation < c.generation) return;
  if (generation > c.generation) {
    c.colls.clear();
    c.profiles.clear();
    c.generation = generation;
  }
  if ((c.*map).size() >= kCatalogCacheMaxEntries) (c.*map).clear();
  (c.*map).insert_or_assign(std::move(key), std::move(entry));
}

std::expected<std::shared_ptr<const CatalogEntry>, StorageError> read_entry(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll) {
  auto options = read_coll_options(session, db, coll);
  if (!options) return std::unexpected(std::move(options.error()));
  if (!*options) return nullptr;
  auto indexes = read_index_descs(session, db, coll);
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  auto entry = std::make_shared<CatalogEntry>();
  entry->options = std::move(**options);
  entry->indexes = std::move(*indexes);
  entry->uuid = stored_uuid(entry->options);
  entry->timeseries = entry->options.contains("timeseries");
  const BsonValue* images = entry->options.get("changeStreamPreAndPostImages");
  if (images != nullptr && images->is_document()) {
    const BsonValue* enabled = images->as_document().get("enabled");
    entry->pre_post_images = enabled != nullptr && enabled->is_bool() && enabled->as_bool();
  }
  return entry;
}

// The last entries this thread looked up. A request reads its collection's
// entry several times (the write, its indexes, its oplog entry), and a
// transaction moves between a few collections (a SQL transaction's tables);
// the memo answers the repeats without the shared lock and the map. It
// serves under the same rule as the map: only while its generation is
// current.
struct LastEntry {
  const void* conn = nullptr;
  uint64_t generation = 0;
  std::string db;
  std::string coll;
  std::shared_ptr<const CatalogEntry> entry;

  bool matches(const void* c, uint64_t g, std::string_view d, std::string_view n) const {
    return entry != nullptr && conn == c && generation == g && db == d && coll == n;
  }
  void remember(const void* c, uint64_t g, std::string_view d, std::string_view n,
                std::shared_ptr<const CatalogEntry> e) {
    conn = c;
    generation = g;
    db.assign(d);
    coll.assign(n);
    entry = std::move(e);
  }
};

// A few LastEntry slots, the oldest replaced first.
struct RecentEntries {
  static constexpr size_t kSlots = 4;
  std::array<LastEntry, kSlots> slots;
  size_t next = 0;

  const LastEntry* find(const void* c, uint64_t g, std::string_view d,
                        std::string_view n) const {
    for (const LastEntry& slot : slots)
      if (slot.matches(c, g, d, n)) return &slot;
    return nullptr;
  }
  void remember(const void* c, uint64_t g, std::string_view d, std::string_view n,
                std::shared_ptr<const CatalogEntry> e) {
    // A name held from an older generation takes its own slot again, so
    // one name never fills two.
    for (LastEntry& slot : slots) {
      if (slot.conn == c && slot.db == d && slot.coll == n) {
        slot.remember(c, g, d, n, std::move(e));
        return;
      }
    }
    slots[next].remember(c, g, d, n, std::move(e));
    next = (next + 1) % kSlots;
  }
};

thread_local RecentEntries last_entries;

// The last profile settings this thread found in the cache, under the same
// rule: every command reads its database's settings, and the memo spares
// it the shared lock that all connection threads would otherwise take.
struct LastProfile {
  const void* conn = nullptr;
  uint64_t generation = 0;
  std::string db;
  std::shared_ptr<const BsonDocument> settings;

  bool matches(const void* c, uint64_t g, std::string_view d) const {
    return settings != nullptr && conn == c && generation == g && db == d;
  }
};

thread_local LastProfile last_profile;

}  // namespace

std::atomic<uint64_t>& catalog_generation() {
  static std::atomic<uint64_t> generation{1};
  return generation;
}

void note_catalog_write(morvalen_wt::Session& session) {
  session.count_at_txn_end(catalog_generation());
}

void reset_catalog_cache() { catalog_generation().fetch_add(1); }

std::expected<std::shared_ptr<const CatalogEntry>, StorageError> catalog_entry(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll) {
  if (must_bypass(session)) return read_entry(session, db, coll);
  const uint64_t generation = catalog_generation().load();
  const void* conn = session.connection_id();
  if (const LastEntry* memo = last_entries.find(conn, generation, db, coll)) return memo->entry;
  std::string key = cache_key(conn, db, coll);
  if (auto hit = find_entry(&Cache::colls, key, generation)) {
    last_entries.remember(conn, generation, db, coll, hit);
    return hit;
  }
  auto entry = read_entry(session, db, coll);
  if (!entry) return entry;
  // Absent collections are not kept: names that do not exist must not
  // fill the cache.
  // A transaction's read fills too when the cache may serve it: its
  // snapshot holds every change counted by the generation.
  if (*entry && (!session.in_transaction() || (&session == ACTIVE_TXN_SESSION &&
                                                generation == ACTIVE_TXN_CATALOG_GENERATION))) {
    store_entry(&Cache::colls, std::move(key), generation, *entry);
    last_entries.remember(conn, generation, db, coll, *entry);
  }
  return entry;
}

std::shared_ptr<const CatalogEntry> catalog_entry_if_cached(const void* connection,
                                                            std::string_view db,
                                                            std::string_view coll) {
  const uint64_t generation = catalog_generation().load();
  if (const LastEntry* memo = last_entries.find(connection, generation, db, coll)) {
    return memo->entry;
  }
  auto hit = find_entry(&Cache::colls, cache_key(connection, db, coll), generation);
  if (hit) last_entries.remember(connection, generation, db, coll, hit);
  return hit;
}

bool known_registered(const morvalen_wt::Session& session, std::string_view db,
                      std::string_view coll) {
  if (must_bypass(session)) return false;
  const uint64_t generation = catalog_generation().load();
  const void* conn = session.connection_id();
  if (last_entries.find(conn, generation, db, coll) != nullptr) return true;
  return find_entry(&Cache::colls, cache_key(conn, db, coll), generation) != nullptr;
}

std::expected<BsonDocument, StorageError> cached_profile(morvalen_wt::Session& session,
                                                         std::string_view db, ProfileRead read) {
  if (must_bypass(session)) return read(session, db);
  const uint64_t generation = catalog_generation().load();
  std::string key = cache_key(session.connection_id(), db, {});
  if (auto hit = find_entry(&Cache::profiles, key, generation)) return *hit;
  auto doc = read(session, db);
  if (!doc) return doc;
  if (!session.in_transaction()) {
    store_entry(&Cache::profiles, std::move(key), generation,
                std::make_shared<const BsonDocument>(*doc));
  }
  return doc;
}

std::shared_ptr<const BsonDocument> profile_if_cached(const void* connection, std::string_view db) {
  const uint64_t generation = catalog_generation().load();
  if (last_profile.matches(connection, generation, db)) return last_profile.settings;
  auto hit = find_entry(&Cache::profiles, cache_key(connection, db, {}), generation);
  if (hit) last_profile = LastProfile{connection, generation, std::string(db), hit};
  return hit;
}

}  // namespace morvalen_storage
