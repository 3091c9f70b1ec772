/*
 * Creates the store's fixed tables, refuses stores whose documents or index entries are in a
 * format this code cannot read, and moves documents out of the legacy table into sharded tables
 * keyed by record id. The opening code calls these steps in that order on one session, so a
 * refused store never reaches the migration. A read-only open runs just the two format checks. The
 * migration copies everything, takes a checkpoint, then removes the legacy rows, and can be run
 * again after an interruption at any point. New record ids continue from the highest one found in
 * the shard tables.
 */
#include "morvalen_storage/tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "morvalen_storage/config.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/prepared_xacts.h"
#include "morvalen_storage/records.h"

namespace morvalen_storage {

namespace {

// Filled in through fmt::runtime with the URI of the offending table, so the number of '{}' here
// must match the arguments at the call.
constexpr std::string_view kPreRecordIdDocFormatText =
    "MorvalenDB storage at this path was written by a build before the RecordId doc-table "
    "change: '{}' is keyed 'SSu' but this build requires 'SSq'. There is no in-place upgrade "
    "(pre-1.0 beta, no migration) \u2014 start from a fresh data directory or downgrade to the "
    "build that wrote it.";

// The placeholders are, in order, the index name, database, collection, the entry format found and
// the one required.
constexpr std::string_view kLegacyIndexEntryFormatText =
    "MorvalenDB storage at this path has index entries written by a build before the RecordId "
    "index-entry change: index '{}' on '{}.{}' is entryFormat {}, but this build requires {}. "
    "There is no in-place upgrade (pre-1.0 beta, no migration) \u2014 start from a fresh data "
    "directory, drop and recreate the indexes, or downgrade to the build that wrote it.";

std::string_view trim_ascii_space(std::string_view s) {
  // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
  // return.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A table that cannot be opened because it does not exist.
bool is_missing_table(const morvalen_wt::WtError& e) {
  return e.code == morvalen_wt::kNoEntry || e.code == morvalen_wt::kNotFound;
}

// One row of the legacy table. The strings are owned because the rows outlive the cursor they were
// read from.
struct LegacyRow {
  std::string db;
  std::string coll;
  std::string id_key;
  std::string bson;
};

// Runs `work` in one engine transaction, rolled back when it fails.
template <typename Work>
std::expected<void, StorageError> in_transaction(morvalen_wt::Session& session, Work&& work) {
  if (auto r = session.begin_transaction(); !r) return wt_failure(std::move(r.error()));
  // The error of `work` is the one to report, so the outcome of the rollback is dropped.
  if (auto r = work(); !r) {
    (void)session.rollback_transaction();
    return r;
  }
  if (auto r = session.commit_transaction(); !r) return wt_failure(std::move(r.error()));
  return {};
}

// Loads the whole legacy table into memory, so copying and removing work from a fixed list and
// need no open scan of the table they change.
std::expected<std::vector<LegacyRow>, StorageError> read_legacy_rows(morvalen_wt::Cursor& legacy) {
  std::vector<LegacyRow> rows;
  while (true) {
    auto more = legacy.next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) return rows;
    auto key = legacy.get_key_ssu();
    if (!key) return wt_failure(std::move(key.error()));
    auto value = legacy.get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    auto& [db, coll, id] = *key;
    rows.push_back({std::move(db), std::move(coll), std::move(id), std::move(*value)});
  }
}

// Copies rows [begin, end) into their shard tables and natural-order rows.
// A row whose id key has a natural-order row was copied by an earlier,
// interrupted run: it keeps that record id and its record is rewritten.
std::expected<void, StorageError> copy_batch(morvalen_wt::Session& session,
                                             const std::vector<LegacyRow>& rows, size_t begin,
                                             size_t end, int64_t& next_id) {
  auto natural = session.open_cursor(kNaturalSeqTable);
  if (!natural) return wt_failure(std::move(natural.error()));
  for (size_t i = begin; i < end; ++i) {
    const LegacyRow& row = rows[i];
    natural->set_key_ssu(row.db, row.coll, row.id_key);
    int64_t record_id = 0;
    // A hit supplies the record id handed out by an earlier run; only a plain "not found" may mint
    // a new one. Any other error must stop the batch, or a document already copied could get a
    // second id.
    if (auto found = natural->search(); found) {
      auto held = natural->get_value_q();
      if (!held) return wt_failure(std::move(held.error()));
      record_id = *held;
    } else if (found.error().code == morvalen_wt::kNotFound) {
      record_id = next_id++;
    } else {
      return wt_failure(std::move(found.error()));
    }
    // Opened for each row, since neighbouring rows may belong to collections in different shards.
    auto shard = session.open_cursor(doc_table_for(row.db, row.coll));
    if (!shard) return wt_failure(std::move(shard.error()));
    shard->set_key_ssq(row.db, row.coll, record_id);
    shard->set_value_u(frame_doc_value(row.id_key, row.bson));
    if (auto r = shard->insert(); !r) return wt_failure(std::move(r.error()));
    // The search above may have left the cursor positioned. It is reset and given its key again
    // before the insert.
    if (auto r = natural->reset(); !r) return wt_failure(std::move(r.error()));
    natural->set_key_ssu(row.db, row.coll, row.id_key);
    natural->set_value_q(record_id);
    if (auto r = natural->insert(); !r) return wt_failure(std::move(r.error()));
  }
  return {};
}

std::expected<void, StorageError> remove_batch(morvalen_wt::Session& session,
                                               const std::vector<LegacyRow>& rows, size_t begin,
                                               size_t end) {
  auto legacy = session.open_cursor(kLegacyDocTable);
  if (!legacy) return wt_failure(std::move(legacy.error()));
  for (size_t i = begin; i < end; ++i) {
    if (auto r = legacy->reset(); !r) return wt_failure(std::move(r.error()));
    legacy->set_key_ssu(rows[i].db, rows[i].coll, rows[i].id_key);
    // A row that is already gone is the result wanted, so it does not fail the batch.
    if (auto r = legacy->remove(); !r && r.error().code != morvalen_wt::kNotFound) {
      return wt_failure(std::move(r.error()));
    }
  }
  return {};
}

}  // namespace

std::expected<void, StorageError> create_fixed_tables(morvalen_wt::Session& session,
                                                      bool data_nonlogged, bool oplog_nonlogged) {
  // Runs at every writable open, so most of these tables usually exist already; the engine's
  // create accepts an existing table unless asked for an exclusive one.
  for (const FixedTable& t : kFixedTables) {
    std::string format = fmt::format("key_format={},value_format={}", t.key_format, t.value_format);
    // The meta table holds the stable marker that recovery of unlogged
    // data tables starts from, and the prepared-transaction records must
    // survive a crash once preparation answered: both are always logged.
    const bool always_logged =
        t.uri == kOplogMetaTable || t.uri == kPreparedXactsTable || t.uri == kPreparedDoneTable;
    std::string config = data_table_cfg(format, data_nonlogged && !always_logged);
    // The meta table is created with its bare key and value formats, without anything
    // data_table_cfg would add.
    if (t.uri == kOplogMetaTable) config = format;
    if (auto r = session.create(t.uri, config); !r) return wt_failure(std::move(r.error()));
  }
  // These two follow the oplog's logging choice, not that of the data tables.
  for (std::string_view uri : {kLegacyOplogTable, kPreimagesTable}) {
    if (auto r = session.create(uri, oplog_table_cfg(oplog_nonlogged)); !r) {
      return wt_failure(std::move(r.error()));
    }
  }
  return {};
}

// Looks up each shard's creation settings in the engine's metadata, so the key format is known
// without opening the tables or reading a record.
std::expected<void, StorageError> reject_pre_recordid_doc_format(morvalen_wt::Session& session) {
  auto meta = session.open_cursor("metadata:");
  if (!meta) return wt_failure(std::move(meta.error()));
  for (uint32_t n = 0; n < kDocShardCount; ++n) {
    if (auto r = meta->reset(); !r) return wt_failure(std::move(r.error()));
    std::string uri = doc_table_name(n);
    meta->set_key_s(uri);
    // A shard without a metadata entry has nothing to check, as shard tables need not all exist.
    if (!meta->search()) continue;
    auto config = meta->get_value_s();
    if (!config) return wt_failure(std::move(config.error()));
    constexpr std::string_view kKeyFormat = "key_format=";
    size_t at = config->find(kKeyFormat);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(*config).substr(at + kKeyFormat.size());
    // Keeps the text up to the next comma, or to the end if there is none:
    // "key_format=SSu,value_format=u" gives "SSu".
    rest = trim_ascii_space(rest.substr(0, rest.find(',')));
    if (rest == "SSu") {
      return std::unexpected(
          StorageError::internal(fmt::format(fmt::runtime(kPreRecordIdDocFormatText), uri)));
    }
  }
  return {};
}

std::expected<void, StorageError> reject_legacy_index_entry_format(morvalen_wt::Session& session) {
  auto cursor = session.open_cursor(kIndexesTable);
  if (!cursor) {
    // A store opened read-only may lack the table, as nothing creates it there; without it there
    // are no index entries to refuse.
    if (is_missing_table(cursor.error())) return {};
    return wt_failure(std::move(cursor.error()));
  }
  while (true) {
    auto more = cursor->next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) return {};
    auto key = cursor->get_key_sss();
    if (!key) return wt_failure(std::move(key.error()));
    auto value = cursor->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    if (value->empty()) continue;
    auto doc = decode_doc(*value);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // An index whose options lack an int32 entryFormat counts as format 1, the value reported in
    // the error if that is too old.
    int32_t format = 1;
    if (const auto* options = doc->get("options"); options != nullptr && options->is_document()) {
      const auto* entry_format = options->as_document().get("entryFormat");
      if (entry_format != nullptr && entry_format->is_int32()) format = entry_format->as_int32();
    }
    // Only older formats are refused; an equal or higher number passes. The first index that fails
    // ends the scan.
    if (format >= kIndexEntryFormat) continue;
    const auto& [db, coll, name] = *key;
    return std::unexpected(StorageError::internal(fmt::format(
        fmt::runtime(kLegacyIndexEntryFormatText), name, db, coll, format, kIndexEntryFormat)));
  }
}

// Until the checkpoint succeeds, every legacy row stays in place, so a failed copy loses nothing.
// If removal is interrupted, the rows left are copied again under the ids kept in their
// natural-order rows, then removed.
std::expected<void, StorageError> migrate_legacy_docs(morvalen_wt::Session& session,
                                                      bool data_nonlogged,
                                                      const MigrationProbe& probe) {
  std::vector<LegacyRow> rows;
  {
    // The scope closes the legacy cursor before any table is created or changed.
    auto legacy = session.open_cursor(kLegacyDocTable);
    if (!legacy) {
      if (legacy.error().code == morvalen_wt::kNoEntry) return {};
      return wt_failure(std::move(legacy.error()));
    }
    auto read = read_legacy_rows(*legacy);
    if (!read) return std::unexpected(std::move(read.error()));
    rows = std::move(*read);
  }
  // The legacy table is emptied but not dropped here, so opens after a finished migration end at
  // this point.
  if (rows.empty()) return {};

  // Shard tables are created outside the copy transactions.
  std::set<std::string> tables;
  // Many rows share a shard; the set leaves one create call per table.
  for (const LegacyRow& row : rows) tables.insert(doc_table_for(row.db, row.coll));
  std::string config = data_table_cfg(kDocTableFormat, data_nonlogged);
  for (const std::string& table : tables) {
    if (auto r = session.create(table, config); !r) return wt_failure(std::move(r.error()));
  }

  // Record ids for rows not copied before start above every one in use, so
  // a re-run never hands out an id that an earlier run gave to a document
  // already moved (and removed from the legacy table).
  int64_t next_id = scan_max_nat_seq(session) + 1;
  // Each batch commits by itself, which bounds the size of a transaction. If kMigrationBatch were
  // 100, 250 rows would go as [0, 100), [100, 200) and [200, 250).
  for (size_t begin = 0; begin < rows.size(); begin += kMigrationBatch) {
    size_t end = std::min(rows.size(), begin + kMigrationBatch);
    auto r =
        in_transaction(session, [&] { return copy_batch(session, rows, begin, end, next_id); });
    if (!r) return r;
    // The probe is told of a batch after its commit, with the running total of rows rather than
    // the size of the batch.
    if (probe) probe(MigrationStep::kCopied, end);
  }

  // Before any legacy row goes, the copies must survive a crash whatever the
  // logging settings of the tables involved.
  if (auto r = session.checkpoint(); !r) return wt_failure(std::move(r.error()));
  if (probe) probe(MigrationStep::kDurable, rows.size());

  for (size_t begin = 0; begin < rows.size(); begin += kMigrationBatch) {
    size_t end = std::min(rows.size(), begin + kMigrationBatch);
    auto r = in_transaction(session, [&] { return remove_batch(session, rows, begin, end); });
    if (!r) return r;
    if (probe) probe(MigrationStep::kRemoved, end);
  }
  return {};
}

namespace {

// The largest record id of one shard table by stepping through every record.
int64_t max_record_id_by_steps(morvalen_wt::Cursor& cursor) {
  // Starts from the beginning again, so a caller may fall back to this from any cursor position
  // and discard its partial maximum.
  int64_t max = 0;
  if (!cursor.reset()) return max;
  while (true) {
    auto more = cursor.next();
    if (!more || !*more) return max;
    if (auto key = cursor.get_key_ssq()) max = std::max(max, std::get<2>(*key));
  }
}

// The largest record id of one shard table. Records are ordered by
// namespace, then record id: only the last record of each namespace is
// visited instead of every record.
int64_t max_record_id(morvalen_wt::Cursor& cursor) {
  // With keys (a, x, 1), (a, x, 7) and (b, y, 3), the first step lands on (a, x, 1), the search
  // for the end of a.x leads to (a, x, 7), and the next step reaches (b, y, 3). The result is 7
  // after visiting two namespaces.
  int64_t max = 0;
  auto more = cursor.next();
  while (more && *more) {
    auto key = cursor.get_key_ssq();
    if (!key) {
      more = cursor.next();
      continue;
    }
    auto [db, coll, first] = std::move(*key);
    // No record id can sort after this one, so the search ends at the last record of the namespace
    // or just past it.
    cursor.set_key_ssq(db, coll, std::numeric_limits<int64_t>::max());
    auto near = cursor.search_near();
    if (!near) return max_record_id_by_steps(cursor);
    // A positive result means the cursor stopped on a larger key, the start of the next namespace,
    // so the wanted record is one step back. Zero or a negative result is already on it.
    if (*near > 0) {
      auto back = cursor.prev();
      if (!back || !*back) return max_record_id_by_steps(cursor);
    }
    auto last = cursor.get_key_ssq();
    // Names read back differently from how they are stored (text that is
    // not UTF-8) would not lead back here: fall back to stepping.
    if (!last || std::get<0>(*last) != db || std::get<1>(*last) != coll) {
      return max_record_id_by_steps(cursor);
    }
    max = std::max(max, std::get<2>(*last));
    // From the last record of a namespace, one step leads to the first record of the next, or ends
    // the loop.
    more = cursor.next();
  }
  return max;
}

}  // namespace

// Takes the maximum over all shards because the migration numbers documents of every collection
// from one counter. Shard maxima of 4, 9 and 0 give 9, so the migration's first new id is 10; with
// no records the result is 0 and ids start at 1.
int64_t scan_max_nat_seq(morvalen_wt::Session& session) {
  int64_t max = 0;
  for (uint32_t n = 0; n < kDocShardCount; ++n) {
    auto cursor = session.open_cursor(doc_table_name(n));
    // Shards are created as needed, so one that does not open adds nothing to the maximum.
    if (cursor) max = std::max(max, max_record_id(*cursor));
  }
  return max;
}

}  // namespace morvalen_storage
