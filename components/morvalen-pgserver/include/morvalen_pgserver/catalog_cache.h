// The process-wide catalog cache and the session's private view of the
// definitions its open transaction changed.
//
// Cached table definitions and type-collection listings stay valid while
// one process-wide generation number is unchanged; the statement runner
// moves it after every statement that can change stored definitions and
// after every transaction-control statement, and nothing else invalidates
// an entry. Entries are keyed by store, database and name, so sessions of
// servers over different stores never share them.
//
// Thread safety: the generation is atomic and each map has its own mutex,
// held for one probe or one store and never across a store call. Session
// views have a mutex each; no operation holds two of these locks at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "morvalen_pgcatalog/table_def.h"

namespace morvalen_storage {
class Storage;
}

namespace morvalen_pgserver {

// The reserved collections made before a transaction opens, in creation
// order, so that no catalog write creates a collection inside one: made
// there by the first statement that needs it, sessions doing that at once
// would collide on the new collection's record and fail, inside a block,
// with no way to retry.
inline constexpr std::string_view kCatalogCollection = "__sql_catalog__";
inline constexpr std::string_view kReservedCatalogCollections[] = {
    kCatalogCollection,   "__sql_sequences__",  "__sql_schemas__",    "__sql_composites__",
    "__sql_enums__",      "__sql_enum_meta__",  "__sql_ranges__",     "__sql_base_types__",
    "__sql_extensions__", "__sql_functions__",
};

// One type collection's documents (raw BSON) in ascending byte order of
// their keys: the `_id` when it is a string, else the empty key. One
// document per key.
struct KeyedTypeDocs {
  std::vector<std::string> keys;
  std::vector<std::string> docs;
};

// A shared, immutable list of type documents.
using TypeDocList = std::shared_ptr<const std::vector<std::string>>;

class CatalogCache {
 public:
  // Negative table entries kept before they are all dropped, so that
  // probing many absent names cannot grow memory without limit.
  static constexpr size_t kMaxAbsentTables = 4096;

  CatalogCache();
  CatalogCache(const CatalogCache&) = delete;
  CatalogCache& operator=(const CatalogCache&) = delete;

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  void increment_generation() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  // A process-unique number for an open store, never 0 and never given to
  // another store, even one later opened at the same address.
  uint64_t store_identity(const std::shared_ptr<morvalen_storage::Storage>& store);

  // The entry stamped `generation`: a definition, or null for a table
  // known not to exist. Nothing when there is no such entry. The
  // definition is shared and never changed once stored, so the lock is
  // held only to find it, whatever its size: every statement's lookups
  // pass here, from every session at once.
  std::optional<std::shared_ptr<const morvalen_pgcatalog::TableDef>> probe_table(
      uint64_t store, std::string_view db, std::string_view name, uint64_t generation) const;
  void store_table(uint64_t store, std::string_view db, std::string_view name, uint64_t generation,
                   std::shared_ptr<const morvalen_pgcatalog::TableDef> def);

  std::shared_ptr<const KeyedTypeDocs> probe_type_docs(uint64_t store, std::string_view db,
                                                       std::string_view collection,
                                                       uint64_t generation) const;
  void store_type_docs(uint64_t store, std::string_view db, std::string_view collection,
                       uint64_t generation, std::shared_ptr<const KeyedTypeDocs> docs);

  // Entries currently held, for tests of the bounds.
  size_t table_entries() const;

 private:
  struct Key {
    uint64_t store;
    std::string db;
    std::string name;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct KeyView {
    uint64_t store;
    std::string_view db;
    std::string_view name;
  };
  struct Less {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::tie(a.store, a.db, a.name) < std::tie(b.store, b.db, b.name);
    }
  };
  struct TableEntry {
    uint64_t generation;
    std::shared_ptr<const morvalen_pgcatalog::TableDef> def;  // null: absent
  };
  struct TypeEntry {
    uint64_t generation;
    std::shared_ptr<const KeyedTypeDocs> docs;
  };

  // A process-unique number for this cache: what a thread keeps of one
  // cache must not be served for another made later at the same address.
  const uint64_t instance_;
  std::atomic<uint64_t> generation_{0};

  mutable std::mutex tables_mu_;
  std::map<Key, TableEntry, Less> tables_;
  size_t absent_tables_ = 0;

  mutable std::mutex type_docs_mu_;
  std::map<Key, TypeEntry, Less> type_docs_;

  std::mutex stores_mu_;
  std::vector<std::pair<std::weak_ptr<morvalen_storage::Storage>, uint64_t>> stores_;
  uint64_t next_store_ = 1;
};

namespace catalog_cache {
// The one cache of the process, made on first use.
CatalogCache& cache();
}  // namespace catalog_cache

// What a session's open transaction created, changed or dropped, laid over
// every catalog read of that session and emptied when the transaction ends.
struct SessionCatalog {
  template <typename T>
  struct Locked {
    mutable std::mutex mu;
    T value{};
  };
  // Relation name -> its new definition, or none when the transaction
  // dropped it.
  Locked<std::map<std::string, std::optional<morvalen_pgcatalog::TableDef>, std::less<>>> tables;
  // (collection, type key) -> the type's new document (raw BSON), or none
  // when the transaction dropped it.
  Locked<std::map<std::pair<std::string, std::string>, std::optional<std::string>>> types;
  // Set when a definition-changing statement ran inside the open
  // transaction: its end moves the generation again.
  std::atomic<bool> changed_in_transaction{false};

  // The cache's identity of the session's store, found once: the session
  // holds its store for its whole life.
  uint64_t store_identity(const std::shared_ptr<morvalen_storage::Storage>& store);

 private:
  std::atomic<uint64_t> store_identity_{0};
};

}  // namespace morvalen_pgserver
