// The store's fixed tables, the guards that refuse data directories written
// in older record formats, the move of documents out of the single document
// table of older stores, and the scan for the highest record id in use.
//
// Every function takes the setup session of the store's opening, which no
// other thread uses yet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "morvalen_storage/error.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

struct FixedTable {
  std::string_view uri;
  std::string_view key_format;
  std::string_view value_format;
};

// Created at open in this order.
inline constexpr std::array<FixedTable, 12> kFixedTables{{
    {"table:morvalen_collections", "SS", "u"},
    {"table:morvalen_drop_tombstones", "SS", "u"},
    {"table:morvalen_indexes", "SSS", "u"},
    {"table:morvalen_index_entries", "SSSu", "u"},
    {"table:morvalen_unique_keys", "SSSu", "q"},
    {"table:morvalen_natural_seq", "SSu", "q"},
    {"table:morvalen_oplog_meta", "S", "u"},
    {"table:morvalen_users", "SS", "u"},
    {"table:morvalen_roles", "SS", "u"},
    {"table:morvalen_profile_settings", "S", "u"},
    {"table:morvalen_prepared_xacts", "S", "u"},
    {"table:morvalen_prepared_done", "q", "u"},
}};

inline constexpr std::string_view kCollectionsTable = "table:morvalen_collections";
inline constexpr std::string_view kIndexesTable = "table:morvalen_indexes";
inline constexpr std::string_view kLegacyDocTable = "table:morvalen_documents";
// Index entries of this format or later carry record ids.
inline constexpr int32_t kIndexEntryFormat = 3;

// Creates the fixed tables (data tables without write-ahead logging when
// `data_nonlogged`; the oplog meta table and the prepared-transaction
// tables are always logged), then the legacy
// oplog table and the pre-image table with the oplog configuration.
// Creating an existing table with the same configuration changes nothing.
std::expected<void, StorageError> create_fixed_tables(morvalen_wt::Session& session,
                                                      bool data_nonlogged, bool oplog_nonlogged);

// Internal when a document shard table is keyed by id key ("SSu"), the
// layout before record ids.
std::expected<void, StorageError> reject_pre_recordid_doc_format(morvalen_wt::Session& session);

// Internal when an index catalog row lacks options.entryFormat >= 3 (as a
// 32-bit integer), the index entries before record ids.
std::expected<void, StorageError> reject_legacy_index_entry_format(morvalen_wt::Session& session);

// Where the legacy migration stands, for the probe below.
enum class MigrationStep {
  kCopied,   // a batch of rows is committed in the shard tables
  kDurable,  // every row is copied and checkpointed
  kRemoved,  // a batch of rows is committed as removed from the legacy table
};
// Called after each step with the number of rows handled so far in it.
// Tests end the process there to check that a re-run loses nothing.
using MigrationProbe = std::function<void(MigrationStep, size_t rows)>;

// Rows per engine transaction of the migration.
inline constexpr size_t kMigrationBatch = 256;

// Moves the documents of the legacy single document table (key database,
// collection, id key; value BSON) into the document shard tables, in the
// legacy table's key order, and empties it. Safe to re-run after a crash at
// any point: a row whose id key already has a natural-order row keeps that
// row's record id (its record is rewritten), other rows get record ids
// above every one in use; the copies are made durable before any legacy
// row is removed. Nothing happens when the legacy table is missing.
std::expected<void, StorageError> migrate_legacy_docs(morvalen_wt::Session& session,
                                                      bool data_nonlogged,
                                                      const MigrationProbe& probe = {});

// The largest record id in the document shard tables, 0 when there is none.
// Tables that do not open and records that do not read are skipped.
int64_t scan_max_nat_seq(morvalen_wt::Session& session);

}  // namespace morvalen_storage
