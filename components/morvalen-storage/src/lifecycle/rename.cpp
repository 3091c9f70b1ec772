// Collection rename. The store keys every piece of a collection's data by
// its namespace, so a rename rewrites the data under the new name.
//
// Outside a user transaction the rewrite is a series of separately
// committed steps bracketed by drop tombstones, so a crash anywhere leaves
// the old collection or the new one whole, never a mix:
//   drop-target  the existing target leaves the catalog (dropTarget only)
//   tombstone    the target namespace is marked for purge, index rows copied
//   copy         documents copied in bounded batches, with their entries
//   switch       the target enters the catalog, its tombstone goes, the
//                source leaves the catalog with a tombstone of its own
// Before the switch the source is the live collection and whatever was
// written under the target is purged at the next open; after it the
// target is live and the source's old data is purged.
#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "morvalen_storage/catalog.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/drops.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/purge.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;

namespace {

constexpr std::string_view kRenameLabel = "rename_collection";
constexpr std::string_view kDropTargetStep = "rename_collection drop-target";
constexpr std::string_view kTombstoneStep = "rename_collection tombstone";
constexpr std::string_view kCopyStep = "rename_collection copy";
constexpr std::string_view kSwitchStep = "rename_collection switch";
constexpr std::string_view kSourceMissingText = "source namespace does not exist: ";
constexpr std::string_view kTargetExistsText = "target namespace exists: ";
// Documents copied per transaction.
constexpr size_t kCopyBatch = 4000;

struct Namespace {
  std::string_view db;
  std::string_view coll;
  std::string text() const { return namespace_of(db, coll); }
  friend bool operator==(const Namespace&, const Namespace&) = default;
  bool operator<(const Namespace& o) const { return std::pair(db, coll) < std::pair(o.db, o.coll); }
};

// The source's options as the target keeps them: everything, except that
// a collection moved into another database is a new collection there and
// gets a UUID of its own when one is first asked for.
BsonDocument carried_options(BsonDocument options, const Namespace& from, const Namespace& to) {
  if (from.db != to.db) options.remove(kUuidField);
  return options;
}

// Writes the target's catalog row with the source's options, removes the
// source's: the two namespaces trade places in the catalog.
std::expected<void, StorageError> move_catalog_row(morvalen_wt::Session& s, const Namespace& from,
                                                   const Namespace& to) {
  auto options = coll_options(s, from.db, from.coll);
  if (!options) return std::unexpected(std::move(options.error()));
  BsonDocument carried = carried_options(options->value_or(BsonDocument{}), from, to);
  if (auto r = write_coll_options(s, to.db, to.coll, carried); !r) return r;
  return remove_catalog_row(s, from.db, from.coll);
}

// Writes one document under the target with a new record id: its
// natural-order row, its record and, when `descs` is given, its index
// entries. The new record id.
std::expected<int64_t, StorageError> write_copied_doc(OplogState& ids, morvalen_wt::Session& s,
                                                      morvalen_wt::Cursor& target_docs,
                                                      const Namespace& to, std::string_view key,
                                                      std::string_view bson) {
  auto rid = write_nat_entry(ids, s, to.db, to.coll, key);
  if (!rid) return rid;
  target_docs.set_key_ssq(to.db, to.coll, *rid);
  target_docs.set_value_u(frame_doc_value(key, bson));
  if (auto r = target_docs.insert(); !r) return wt_failure(std::move(r.error()));
  return *rid;
}

struct CopyBatch {
  size_t count = 0;
  std::optional<int64_t> last;
};

// One copy step: up to kCopyBatch source records after `after` (from the
// start without one), in record-id order, written under the target with
// new record ids, so the target's natural order follows the source's.
std::expected<CopyBatch, StorageError> copy_batch(OplogState& ids, morvalen_wt::Session& s,
                                                  const Namespace& from, const Namespace& to,
                                                  std::optional<int64_t> after) {
  CopyBatch out;
  if (after && *after == std::numeric_limits<int64_t>::max()) return out;
  auto source = s.open_cursor(doc_table_for(from.db, from.coll));
  if (!source) {
    if (source.error().code == morvalen_wt::kNoEntry) return out;
    return wt_failure(std::move(source.error()));
  }
  const int64_t start = after ? *after + 1 : std::numeric_limits<int64_t>::min();
  std::vector<std::pair<int64_t, std::string>> rows;
  source->set_key_ssq(from.db, from.coll, start);
  auto found = source->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  while (*found && rows.size() < kCopyBatch) {
    auto key = source->get_key_ssq();
    if (!key) return wt_failure(std::move(key.error()));
    const auto& [kdb, kcoll, rid] = *key;
    if (kdb != from.db || kcoll != from.coll) break;
    auto value = source->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    rows.emplace_back(rid, std::move(*value));
    found = source->next();
    if (!found) return wt_failure(std::move(found.error()));
  }
  if (rows.empty()) return out;

  auto descs = index_descs(s, to.db, to.coll);
  if (!descs) return std::unexpected(std::move(descs.error()));
  auto target = s.open_cursor(doc_table_for(to.db, to.coll));
  if (!target) return wt_failure(std::move(target.error()));
  for (const auto& [source_rid, record] : rows) {
    auto parts = unframe_doc_value(record);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto rid = write_copied_doc(ids, s, *target, to, parts->id_key, parts->bson);
    if (!rid) return std::unexpected(std::move(rid.error()));
    auto doc = decode_doc(parts->bson);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (auto r = write_index_entries(s, to.db, to.coll, *doc, *descs, *rid); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  out.count = rows.size();
  out.last = rows.back().first;
  return out;
}

// Copies the source's index catalog rows, unchanged, under the target.
std::expected<void, StorageError> copy_index_rows(morvalen_wt::Session& s, const Namespace& from,
                                                  const Namespace& to) {
  auto rows = collect_idx_rows(s, from.db, from.coll);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto cursor = s.open_cursor(kIndexesTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  for (const auto& [name, value] : *rows) {
    cursor->set_key_sss(to.db, to.coll, name);
    cursor->set_value_u(value);
    if (auto r = cursor->insert(); !r) return wt_failure(std::move(r.error()));
  }
  note_catalog_write(s);
  return {};
}

std::expected<void, StorageError> create_doc_table(morvalen_wt::Session& s, const Namespace& ns,
                                                   bool data_nonlogged) {
  if (auto r =
          s.create(doc_table_for(ns.db, ns.coll), data_table_cfg(kDocTableFormat, data_nonlogged));
      !r) {
    return wt_failure(std::move(r.error()));
  }
  return {};
}

Storage::RenameOutcome refused(std::string_view why, const Namespace& ns) {
  return {false, fmt::format("{}{}", why, ns.text())};
}

}  // namespace

std::expected<Storage::RenameOutcome, StorageError> Storage::rename_collection(
    std::string_view source_db, std::string_view source_coll, std::string_view target_db,
    std::string_view target_coll, bool drop_target) {
  const Namespace from{source_db, source_coll};
  const Namespace to{target_db, target_coll};

  // Namespace locks in ascending namespace order, one lock when the two
  // are the same, so two renames in opposite directions cannot deadlock.
  const Namespace& first = from < to ? from : to;
  const Namespace& second = from < to ? to : from;
  auto held = lock_for_ddl(first.db, first.coll);
  if (!held) return std::unexpected(std::move(held.error()));
  std::optional<CollHold> second_held;
  if (!(from == to)) {
    auto second_lock = lock_coll(second.db, second.coll);
    if (!second_lock) return std::unexpected(std::move(second_lock.error()));
    second_held = std::move(*second_lock);
  }
  DdlEpochScope epoch(ddl_epoch());

  // ---- Inside a user transaction: one step in the user's transaction.
  if (ACTIVE_TXN_SESSION != nullptr) {
    return retry_write_conflicts(
        kRenameLabel, [&](morvalen_wt::Session& s) -> std::expected<RenameOutcome, StorageError> {
          auto source = coll_options(s, from.db, from.coll);
          if (!source) return std::unexpected(std::move(source.error()));
          if (!source->has_value()) return refused(kSourceMissingText, from);
          if (from == to) return RenameOutcome{true, std::nullopt};
          auto target = coll_options(s, to.db, to.coll);
          if (!target) return std::unexpected(std::move(target.error()));
          if (target->has_value() && !drop_target) return refused(kTargetExistsText, to);

          std::optional<Uuid> source_uuid;
          std::optional<Uuid> target_uuid;
          if (oplog_enabled()) {
            auto u = morvalen_storage::collection_uuid(s, from.db, from.coll);
            if (!u) return std::unexpected(std::move(u.error()));
            source_uuid = *u;
          }
          if (target->has_value()) {
            if (oplog_enabled()) {
              auto u = morvalen_storage::collection_uuid(s, to.db, to.coll);
              if (!u) return std::unexpected(std::move(u.error()));
              target_uuid = *u;
            }
            if (auto r = purge_namespace_tables(s, to.db, to.coll); !r) {
              return std::unexpected(r.error());
            }
            if (auto r = remove_catalog_row(s, to.db, to.coll); !r) {
              return std::unexpected(r.error());
            }
          }
          // Leftovers of an earlier target whose purge failed would
          // otherwise join the moved collection.
          if (auto r = fence_pending_drop(s, to.db, to.coll); !r) return std::unexpected(r.error());

          auto docs = scan_docs(s, from.db, from.coll);
          if (!docs) return std::unexpected(std::move(docs.error()));
          if (auto r = copy_index_rows(s, from, to); !r) return std::unexpected(r.error());
          if (auto r = move_catalog_row(s, from, to); !r) return std::unexpected(r.error());
          if (auto r = purge_namespace_tables(s, from.db, from.coll); !r) {
            return std::unexpected(r.error());
          }
          if (auto r = create_doc_table(s, to, data_nonlogged()); !r) {
            return std::unexpected(r.error());
          }
          auto descs = index_descs(s, to.db, to.coll);
          if (!descs) return std::unexpected(std::move(descs.error()));
          auto target_docs = s.open_cursor(doc_table_for(to.db, to.coll));
          if (!target_docs) return wt_failure(std::move(target_docs.error()));
          for (const ScannedDoc& d : *docs) {
            auto rid = write_copied_doc(oplog_state(), s, *target_docs, to, d.id_key, d.doc);
            if (!rid) return std::unexpected(std::move(rid.error()));
            auto doc = decode_doc(d.doc);
            if (!doc) return std::unexpected(std::move(doc.error()));
            if (auto r = write_index_entries(s, to.db, to.coll, *doc, *descs, *rid); !r) {
              return std::unexpected(r.error());
            }
          }
          if (oplog_enabled()) {
            std::vector<OplogEntry> entries;
            if (target_uuid) entries.push_back(drop_oplog_entry(to.db, to.coll, *target_uuid));
            entries.push_back(
                rename_oplog_entry(from.db, from.coll, to.db, to.coll, source_uuid, target_uuid));
            std::vector<std::optional<std::string>> images(entries.size());
            auto emitted = emit_oplog(s, std::move(entries), std::move(images));
            if (!emitted) return std::unexpected(std::move(emitted.error()));
          }
          return RenameOutcome{true, std::nullopt};
        });
  }

  // ---- Outside: committed steps.
  // Reads happen outside any engine transaction; every write is a step.
  auto reads = conn().open_session();
  if (!reads) return wt_failure(std::move(reads.error()));
  auto source = coll_options(*reads, from.db, from.coll);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!source->has_value()) return refused(kSourceMissingText, from);
  if (from == to) return RenameOutcome{true, std::nullopt};
  auto target = coll_options(*reads, to.db, to.coll);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->has_value() && !drop_target) return refused(kTargetExistsText, to);

  std::optional<Uuid> source_uuid;
  if (oplog_enabled()) {
    auto u = retry_write_conflicts(kRenameLabel, [&](morvalen_wt::Session& s) {
      return morvalen_storage::collection_uuid(s, from.db, from.coll);
    });
    if (!u) return std::unexpected(std::move(u.error()));
    source_uuid = *u;
  }

  std::optional<Uuid> target_uuid;
  if (target->has_value()) {
    auto dropped = retry_write_conflicts(
        kDropTargetStep,
        [&](morvalen_wt::Session& s) -> std::expected<std::optional<Uuid>, StorageError> {
          std::optional<Uuid> uuid;
          if (oplog_enabled()) {
            auto u = morvalen_storage::collection_uuid(s, to.db, to.coll);
            if (!u) return std::unexpected(std::move(u.error()));
            uuid = *u;
          }
          if (auto r = remove_catalog_row(s, to.db, to.coll); !r) return std::unexpected(r.error());
          if (auto r = write_drop_tombstone(s, to.db, to.coll); !r) {
            return std::unexpected(r.error());
          }
          if (uuid) {
            if (auto r = emit_drop_oplog(s, to.db, to.coll, *uuid); !r) {
              return std::unexpected(r.error());
            }
          }
          return uuid;
        });
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    target_uuid = *dropped;
    run_drop_probe(kDropTargetStep);
  }
  // The dropped target, or leftovers of an earlier target whose purge
  // failed: either would otherwise join the moved collection.
  {
    auto pending = has_drop_tombstone(*reads, to.db, to.coll);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending) {
      if (auto r = purge_dropped_collection(to.db, to.coll); !r) return std::unexpected(r.error());
    }
  }

  auto marked = retry_write_conflicts(
      kTombstoneStep, [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
        if (auto r = write_drop_tombstone(s, to.db, to.coll); !r) return r;
        // The target starts empty here and every copied document is counted
        // as it commits, so it is known when it enters the catalog.
        if (auto r = note_count_created(s, to.db, to.coll); !r) return r;
        return copy_index_rows(s, from, to);
      });
  if (!marked) return std::unexpected(std::move(marked.error()));
  run_drop_probe(kTombstoneStep);

  if (auto r = create_doc_table(*reads, to, data_nonlogged()); !r) {
    return std::unexpected(r.error());
  }

  std::optional<int64_t> resume;
  while (true) {
    auto batch = retry_write_conflicts(kCopyStep, [&](morvalen_wt::Session& s) {
      return copy_batch(oplog_state(), s, from, to, resume);
    });
    if (!batch) {
      // The tombstone step's rows and the batches so far go again; when
      // this purge fails too, the tombstone leaves them to the next open.
      (void)purge_dropped_collection(to.db, to.coll);
      return std::unexpected(std::move(batch.error()));
    }
    run_drop_probe(kCopyStep);
    if (batch->last) resume = batch->last;
    if (batch->count < kCopyBatch) break;
  }

  auto switched = retry_write_conflicts(
      kSwitchStep, [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
        if (auto r = remove_drop_tombstone(s, to.db, to.coll); !r) return r;
        if (auto r = move_catalog_row(s, from, to); !r) return r;
        if (auto r = write_drop_tombstone(s, from.db, from.coll); !r) return r;
        if (!oplog_enabled()) return {};
        std::vector<OplogEntry> entries;
        entries.push_back(
            rename_oplog_entry(from.db, from.coll, to.db, to.coll, source_uuid, target_uuid));
        auto emitted = emit_oplog(s, std::move(entries), {std::nullopt});
        if (!emitted) return std::unexpected(std::move(emitted.error()));
        return {};
      });
  if (!switched) return std::unexpected(std::move(switched.error()));
  run_drop_probe(kSwitchStep);

  if (auto r = purge_dropped_collection(from.db, from.coll); !r) return std::unexpected(r.error());
  return RenameOutcome{true, std::nullopt};
}

}  // namespace morvalen_storage
