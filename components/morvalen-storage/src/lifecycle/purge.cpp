/*
 * Deletes the rows stored under one (database, collection) pair, table by table. purge_prefix does
 * the deleting for each of these tables; a Tail value tells it the key layout, and the batch
 * functions bind it to a table. purge_dropped_collection runs the batches as phases of many small
 * transactions and finishes with the index catalog rows and the tombstone, while
 * purge_namespace_tables runs them without a limit in the caller's session. No progress is stored:
 * a batch starts at the first key that remains, so an interrupted purge is simply run again. The
 * collection's own catalog row is left to the callers.
 */
#include "morvalen_storage/purge.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/collection_counts.h"
#include "morvalen_storage/drops.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"
#include "morvalen_storage/unique_claims.h"

namespace morvalen_storage {

namespace {

// Record ids are signed, so a scan starting at 0 would pass over rows with negative ids and leave
// them behind.
constexpr int64_t kLowestRecordId = std::numeric_limits<int64_t>::min();

// The key layouts after the (database, collection) prefix.
enum class Tail {
  kNameBytes,  // SSSu: index name, bytes (claims, index entries)
  kName,       // SSS: index name (index catalog)
  kRecordId,   // SSq: record id (document shards, natural table)
  kBytes,      // SSu: id key (natural_seq)
};

// One whole key of a namespace's row; only the fields of its layout count.
struct NsKey {
  std::string name;
  std::string bytes;
  int64_t record_id = 0;
};

// Must agree with read_key and with the key format of the table. Fields outside the layout are
// ignored: with Tail::kRecordId and a record_id of 7 the key is (db, coll, 7), whatever name and
// bytes hold.
void set_key(morvalen_wt::Cursor& c, Tail tail, std::string_view db, std::string_view coll,
             const NsKey& k) {
  switch (tail) {
    case Tail::kNameBytes:
      c.set_key_sssu(db, coll, k.name, k.bytes);
      break;
    case Tail::kName:
      c.set_key_sss(db, coll, k.name);
      break;
    case Tail::kRecordId:
      c.set_key_ssq(db, coll, k.record_id);
      break;
    case Tail::kBytes:
      c.set_key_ssu(db, coll, k.bytes);
      break;
  }
}

// The key under the cursor when it belongs to the namespace; none at the
// first key of another namespace.
std::expected<std::optional<NsKey>, StorageError> read_key(morvalen_wt::Cursor& c, Tail tail,
                                                           std::string_view db,
                                                           std::string_view coll) {
  NsKey out;
  switch (tail) {
    case Tail::kNameBytes: {
      auto k = c.get_key_sssu();
      if (!k) return wt_failure(std::move(k.error()));
      auto& [kdb, kcoll, name, bytes] = *k;
      // Whole names are compared, so a scan of collection a stops at ab and does not take its
      // rows.
      if (kdb != db || kcoll != coll) return std::nullopt;
      out.name = std::move(name);
      out.bytes = std::move(bytes);
      return out;
    }
    case Tail::kName: {
      auto k = c.get_key_sss();
      if (!k) return wt_failure(std::move(k.error()));
      auto& [kdb, kcoll, name] = *k;
      if (kdb != db || kcoll != coll) return std::nullopt;
      out.name = std::move(name);
      return out;
    }
    case Tail::kRecordId: {
      auto k = c.get_key_ssq();
      if (!k) return wt_failure(std::move(k.error()));
      auto& [kdb, kcoll, rid] = *k;
      if (kdb != db || kcoll != coll) return std::nullopt;
      out.record_id = rid;
      return out;
    }
    case Tail::kBytes: {
      auto k = c.get_key_ssu();
      if (!k) return wt_failure(std::move(k.error()));
      auto& [kdb, kcoll, bytes] = *k;
      if (kdb != db || kcoll != coll) return std::nullopt;
      out.bytes = std::move(bytes);
      return out;
    }
  }
  return std::nullopt;
}

// Gathers at most `limit` keys of the namespace from `table` in key order,
// then deletes them; a key that went meanwhile is passed over. The count
// gathered. With `missing_ok`, a table that does not exist gathers 0.
// Gathering first keeps the scanning cursor off rows this batch removed.
std::expected<size_t, StorageError> purge_prefix(morvalen_wt::Session& session,
                                                 std::string_view table, Tail tail,
                                                 std::string_view db, std::string_view coll,
                                                 size_t limit, bool missing_ok) {
  if (limit == 0) return 0;
  auto cursor = session.open_cursor(table);
  if (!cursor) {
    if (missing_ok && cursor.error().code == morvalen_wt::kNoEntry) return 0;
    return wt_failure(std::move(cursor.error()));
  }
  std::vector<NsKey> keys;
  // One start key serves all layouts, since set_key uses only the fields it needs. No row has to
  // match it: the seek lands on the first key at or after.
  set_key(*cursor, tail, db, coll, NsKey{"", "", kLowestRecordId});
  auto found = cursor->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  // With 5 rows and a limit of 3, one call gathers 3 and deletes them; the next starts at the
  // fourth, gathers 2 and returns 2.
  while (*found && keys.size() < limit) {
    auto key = read_key(*cursor, tail, db, coll);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    keys.push_back(std::move(**key));
    found = cursor->next();
    if (!found) return wt_failure(std::move(found.error()));
  }
  if (auto r = cursor->reset(); !r) return wt_failure(std::move(r.error()));
  for (const NsKey& k : keys) {
    set_key(*cursor, tail, db, coll, k);
    if (auto r = cursor->remove(); !r && r.error().code != morvalen_wt::kNotFound) {
      return wt_failure(std::move(r.error()));
    }
  }
  // Keys gathered, not rows removed. If a key already gone were not counted, a full batch could
  // look short and purge_dropped_collection would end the phase with rows still there.
  return keys.size();
}

// In practice never reached, so a single call holds all the namespace's keys for a table in memory
// before it deletes the first.
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

}  // namespace

std::expected<size_t, StorageError> purge_unique_claims_batch(morvalen_wt::Session& session,
                                                              std::string_view db,
                                                              std::string_view coll, size_t limit) {
  return purge_prefix(session, kUniqueKeysTable, Tail::kNameBytes, db, coll, limit, false);
}

std::expected<size_t, StorageError> purge_documents_batch(morvalen_wt::Session& session,
                                                          std::string_view db,
                                                          std::string_view coll, size_t limit) {
  note_count_reset(session, db, coll);
  return purge_prefix(session, doc_table_for(db, coll), Tail::kRecordId, db, coll, limit, true);
}

std::expected<size_t, StorageError> purge_index_entries_batch(morvalen_wt::Session& session,
                                                              std::string_view db,
                                                              std::string_view coll, size_t limit) {
  return purge_prefix(session, kIndexEntriesTable, Tail::kNameBytes, db, coll, limit, false);
}

std::expected<size_t, StorageError> purge_natural_batch(morvalen_wt::Session& session,
                                                        std::string_view db, std::string_view coll,
                                                        size_t limit) {
  auto by_rid = purge_prefix(session, kNaturalTable, Tail::kRecordId, db, coll, limit, true);
  if (!by_rid) return by_rid;
  // The two tables share one limit. With a limit of 10 and 4 rows found here, the second table may
  // give up to 6; with 10 found here it waits for the next batch. A sum below the limit thus means
  // that both tables are exhausted.
  if (*by_rid >= limit) return *by_rid;
  auto by_key =
      purge_prefix(session, kNaturalSeqTable, Tail::kBytes, db, coll, limit - *by_rid, false);
  if (!by_key) return by_key;
  return *by_rid + *by_key;
}

// Index rows and tombstone go in one transaction, after the batched phases. Were the tombstone
// removed sooner, a crash could leave rows that the next open does not look for.
std::expected<void, StorageError> purge_final_phase(morvalen_wt::Session& session,
                                                    std::string_view db, std::string_view coll) {
  // The index rows go by key, undecoded, so a damaged row cannot keep the
  // namespace from being purged.
  if (auto r = purge_prefix(session, kIndexesTable, Tail::kName, db, coll, kNoLimit, false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  note_catalog_write(session);
  return remove_drop_tombstone(session, db, coll);
}

// Leaves the tombstone and the collection's catalog row to the caller. It all happens in the
// session given, so a rollback brings the rows back, and a large collection makes a large
// transaction.
std::expected<void, StorageError> purge_namespace_tables(morvalen_wt::Session& session,
                                                         std::string_view db,
                                                         std::string_view coll) {
  using Batch = std::expected<size_t, StorageError> (*)(morvalen_wt::Session&, std::string_view,
                                                        std::string_view, size_t);
  // Every entry of the namespace goes, also of an index whose catalog row
  // is already missing.
  for (Batch batch : {&purge_unique_claims_batch, &purge_documents_batch,
                      &purge_index_entries_batch, &purge_natural_batch}) {
    if (auto r = batch(session, db, coll, kNoLimit); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = purge_prefix(session, kIndexesTable, Tail::kName, db, coll, kNoLimit, false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  note_catalog_write(session);
  return {};
}

// ---- Store methods -------------------------------------------------------

std::expected<void, StorageError> Storage::purge_dropped_collection(std::string_view db,
                                                                    std::string_view coll) {
  using Batch = std::expected<size_t, StorageError> (*)(morvalen_wt::Session&, std::string_view,
                                                        std::string_view, size_t);
  struct Phase {
    std::string_view label;
    Batch batch;
  };
  // A further table that keeps rows per namespace needs a phase here and a place in
  // purge_namespace_tables, or its rows outlive the drop.
  static constexpr Phase kPhases[] = {
      {kPurgeUniqLabel, &purge_unique_claims_batch},
      {kPurgeDocsLabel, &purge_documents_batch},
      {kPurgeIdxLabel, &purge_index_entries_batch},
      {kPurgeNatLabel, &purge_natural_batch},
  };
  for (const Phase& phase : kPhases) {
    // A full batch may have ended exactly at the namespace's last key, so
    // only a short one proves the phase done.
    while (true) {
      // Each batch is a transaction of its own, so a write conflict repeats one batch and leaves
      // the earlier ones committed.
      auto n = retry_write_conflicts(phase.label, [&](morvalen_wt::Session& s) {
        return phase.batch(s, db, coll, kPurgeBatch);
      });
      // Returning here skips the final phase, so the tombstone remains and a later run can finish.
      if (!n) return std::unexpected(std::move(n.error()));
      run_drop_probe(phase.label);
      // If kPurgeBatch were 100, 200 rows would take three rounds, returning 100, 100 and 0.
      if (*n < kPurgeBatch) break;
    }
  }
  auto done = retry_write_conflicts(
      kPurgeFinalLabel, [&](morvalen_wt::Session& s) { return purge_final_phase(s, db, coll); });
  if (!done) return done;
  run_drop_probe(kPurgeFinalLabel);
  return {};
}

// The one-transaction form that drop_collection and drop_database use inside a user transaction.
std::expected<void, StorageError> Storage::purge_collection_tables(morvalen_wt::Session& session,
                                                                   std::string_view db,
                                                                   std::string_view coll) {
  return purge_namespace_tables(session, db, coll);
}

}  // namespace morvalen_storage
