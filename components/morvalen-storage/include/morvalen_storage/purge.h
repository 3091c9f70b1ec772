// Deleting a namespace's data from the shared data tables: its unique-key
// claims, document records, index entries, natural-order rows and index
// catalog rows. Every such row has the database and collection names as
// its first two key columns, so a namespace's rows form one key range per
// table.
//
// Two forms:
//   - the phased purge (Storage::purge_dropped_collection) deletes in
//     phases of bounded batches, each batch its own transaction, and
//     removes the tombstone in its last transaction. It keeps no progress
//     of its own: every scan starts at the namespace's first key and every
//     delete passes over a missing key, so running it again after any
//     interruption continues the work.
//   - purge_namespace_tables deletes everything at once in the caller's
//     transaction and leaves the tombstone alone; drops inside a user
//     transaction use it.
// Neither writes oplog entries: the drop's own entry stands for the purge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "morvalen_storage/error.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// Keys deleted per transaction of the phased purge.
inline constexpr size_t kPurgeBatch = 4000;

// A natural-order table keyed by record id that older stores may hold; the
// store never creates it, and both purges pass over it when it is absent.
inline constexpr std::string_view kNaturalTable = "table:morvalen_natural";

// Phases of the phased purge, in order, with their retry labels (also the
// step names a test probe is told after each committed batch).
inline constexpr std::string_view kPurgeUniqLabel = "drop_collection purge(uniq)";
inline constexpr std::string_view kPurgeDocsLabel = "drop_collection purge(docs)";
inline constexpr std::string_view kPurgeIdxLabel = "drop_collection purge(idx)";
inline constexpr std::string_view kPurgeNatLabel = "drop_collection purge(nat)";
inline constexpr std::string_view kPurgeFinalLabel = "drop_collection purge(final)";

// One batch of a phase, in the caller's transaction: gathers at most
// `limit` keys of the namespace in key order, then deletes them. Returns
// the number gathered. A missing document shard table or natural table
// gathers nothing.
std::expected<size_t, StorageError> purge_unique_claims_batch(morvalen_wt::Session& session,
                                                              std::string_view db,
                                                              std::string_view coll, size_t limit);
std::expected<size_t, StorageError> purge_documents_batch(morvalen_wt::Session& session,
                                                          std::string_view db,
                                                          std::string_view coll, size_t limit);
std::expected<size_t, StorageError> purge_index_entries_batch(morvalen_wt::Session& session,
                                                              std::string_view db,
                                                              std::string_view coll, size_t limit);
// The natural-order phase: table:morvalen_natural first, then
// table:morvalen_natural_seq, sharing one budget of `limit` keys.
std::expected<size_t, StorageError> purge_natural_batch(morvalen_wt::Session& session,
                                                        std::string_view db,
                                                        std::string_view coll, size_t limit);
// The last phase: the namespace's index catalog rows, then its tombstone.
std::expected<void, StorageError> purge_final_phase(morvalen_wt::Session& session,
                                                    std::string_view db, std::string_view coll);

// All of the namespace's data, in the caller's transaction, without
// touching its tombstone.
std::expected<void, StorageError> purge_namespace_tables(morvalen_wt::Session& session,
                                                         std::string_view db,
                                                         std::string_view coll);

}  // namespace morvalen_storage
