// The catalog cache: what every request reads from the catalogs (a
// collection's options row and index rows, a database's profile settings),
// kept in memory so that a request does not open cursors and decode the
// same rows again.
//
// Entries are tagged with the catalog generation, a process-wide counter
// that every catalog write moves on once the change is visible to other
// sessions (after its transaction ends, or at once for a write outside a
// transaction), and that opening a store moves on too. An entry serves only
// while its tag is the current generation: it was read after every change
// counted so far had committed, so it is never older than what a request
// started after that change could read. The tag is taken before the rows
// are read, so a change that commits during a fill leaves the entry stale
// at once.
//
// Reads that must see their own transaction's view bypass the cache: a
// read through a session whose open transaction has written a catalog row,
// and a read while the thread works in a user transaction once the
// generation has moved since that transaction began (its snapshot may be
// older than the cache). Entries are filled from sessions without an open
// transaction, whose reads see the latest commits, and from a user
// transaction's reads while the generation is still the one it began at
// (its snapshot holds every change counted by then); any other read inside
// a transaction that misses goes to the engine and leaves the cache alone.
//
// Callers writing a catalog table call note_catalog_write after the write.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/catalog.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// At most this many collections are cached; a fill beyond it starts over.
inline constexpr size_t kCatalogCacheMaxEntries = 4096;

// One registered collection's catalog rows.
struct CatalogEntry {
  morvalen_core::BsonDocument options;
  std::vector<IndexDesc> indexes;
  std::optional<Uuid> uuid;
  bool timeseries = false;
  // "changeStreamPreAndPostImages" is {enabled: true}.
  bool pre_post_images = false;
};

// The generation counter.
std::atomic<uint64_t>& catalog_generation();

// Call after writing a catalog row in `session`: the cache forgets every
// entry when the write becomes visible.
void note_catalog_write(morvalen_wt::Session& session);

// Forgets every entry (a store was opened).
void reset_catalog_cache();

// The collection's entry as `session` reads it; null when the collection
// has no catalog row. Bson when a row does not decode.
std::expected<std::shared_ptr<const CatalogEntry>, StorageError> catalog_entry(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll);

// The collection's entry when the cache holds it for the store whose
// connection is `connection` (a session's connection_id()); null
// otherwise. Takes no session, so it answers only what a session outside
// any transaction would read from the cache: callers that must see their
// own transaction's writes ask catalog_entry instead.
std::shared_ptr<const CatalogEntry> catalog_entry_if_cached(const void* connection,
                                                            std::string_view db,
                                                            std::string_view coll);

// True when `session` may use the cache and it holds the collection's
// entry: the collection is registered. False says nothing.
bool known_registered(const morvalen_wt::Session& session, std::string_view db,
                      std::string_view coll);

// The profile settings document of `db` as `read` gives it, read through
// `session` (which must have no open transaction to fill the cache). `read`
// does the engine read on a miss.
using ProfileRead = std::expected<morvalen_core::BsonDocument, StorageError> (*)(
    morvalen_wt::Session& session, std::string_view db);
std::expected<morvalen_core::BsonDocument, StorageError> cached_profile(
    morvalen_wt::Session& session, std::string_view db, ProfileRead read);

// The profile settings of `db` when the cache holds them for the
// store whose connection is `connection` (a session's connection_id());
// null otherwise. Takes no session: the per-command profile check asks this
// first.
std::shared_ptr<const morvalen_core::BsonDocument> profile_if_cached(const void* connection,
                                                                     std::string_view db);

}  // namespace morvalen_storage
