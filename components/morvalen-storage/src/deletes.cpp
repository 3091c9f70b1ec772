#include "morvalen_storage/deletes.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "morvalen_core/query.h"
#include "morvalen_storage/catalog.h"
#include "morvalen_storage/collection_counts.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/oplog_ids.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/planner.h"
#include "morvalen_storage/reads.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::collation::Collation;

namespace {

// What one delete statement reads once before it removes anything.
struct DeleteContext {
  std::vector<IndexDesc> indexes;
  bool logging = false;
  bool images = false;
  std::string ns;
  std::optional<Uuid> uuid;
  // The session whose transaction removes the documents.
  const morvalen_wt::Session* session = nullptr;
  // The top-level fields that "_id" and the indexes' keys read, when no
  // index may read more; none: every field is decoded.
  std::optional<std::vector<std::string>> fields;
  // Per index, when its entries are read from stored bytes (raw_key_plan)
  // and it holds no claims; set only when every index qualifies.
  std::vector<RawKeyPlan> raw_plans;
};

std::expected<DeleteContext, StorageError> delete_context(Storage& store, morvalen_wt::Session& s,
                                                          std::string_view db,
                                                          std::string_view coll) {
  DeleteContext ctx;
  ctx.session = &s;
  auto indexes = index_descs(s, db, coll);
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  ctx.indexes = std::move(*indexes);
  ctx.fields = fields_read_by(ctx.indexes);
  for (const IndexDesc& index : ctx.indexes) {
    auto plan = index.enforces_unique() ? std::nullopt : raw_key_plan(index);
    if (!plan) {
      ctx.raw_plans.clear();
      break;
    }
    ctx.raw_plans.push_back(std::move(*plan));
  }
  ctx.logging = store.oplog_enabled();
  if (!ctx.logging) return ctx;
  auto images = pre_post_images_enabled(s, db, coll);
  if (!images) return std::unexpected(std::move(images.error()));
  ctx.images = *images;
  auto options = coll_options(s, db, coll);
  if (!options) return std::unexpected(std::move(options.error()));
  // A collection without a catalog row gets no UUID (and no row) here.
  if (*options) {
    auto uuid = collection_uuid(s, db, coll);
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    ctx.uuid = *uuid;
  }
  ctx.ns = fmt::format("{}.{}", db, coll);
  return ctx;
}

// Whether the stored BSON matches the filter. Bytes the reader refuses are
// a query the core cannot serve, like a filter it cannot evaluate.
std::expected<bool, StorageError> stored_doc_matches(std::string_view bson,
                                                     const BsonDocument& filter,
                                                     const BsonDocument& variables,
                                                     const Collation* collation) {
  if (!morvalen_core::RawDocument::from(bson)) {
    return std::unexpected(StorageError::QueryUnsupported{});
  }
  auto hit = morvalen_core::query::matches_raw(bson, filter, variables, collation);
  if (!hit) return std::unexpected(query_fault(std::move(hit.error())));
  return *hit;
}

// Index entries and natural-order rows a chunk removes together at its
// end, each kind in key order.
struct DeferredDrops {
  std::vector<IndexEntry> entries;
  std::vector<std::string> natural;
};

// Raw cursors over the tables a chunk changes, with the collection's keys
// packed once: each row then costs the engine's descent, not a parse of the
// key format and copies of the names.
struct ChunkCursors {
  CollKeyPacker keys;
  morvalen_wt::Cursor docs;
  morvalen_wt::Cursor natural;
  std::optional<morvalen_wt::Cursor> entries;
};

std::expected<ChunkCursors, StorageError> chunk_cursors(morvalen_wt::Session& s,
                                                        std::string_view db,
                                                        std::string_view coll) {
  // No stored key can hold a NUL in a name; the typed setters refuse it the
  // same way.
  auto keys = CollKeyPacker::make(db, coll);
  if (!keys) return wt_failure(morvalen_wt::WtError::interior_nul());
  auto docs = s.open_cursor(doc_table_for(db, coll), kRawCursorConfig);
  if (!docs) return wt_failure(std::move(docs.error()));
  auto natural = s.open_cursor(kNaturalSeqTable, kRawCursorConfig);
  if (!natural) return wt_failure(std::move(natural.error()));
  return ChunkCursors{std::move(*keys), std::move(*docs), std::move(*natural), std::nullopt};
}

// Positions a raw cursor on packed keys asked for in ascending order. A
// chunk's rows lie close together (record ids in order, entries of one key
// value in record-id order), so from the row the cursor rests on a few
// steps forward cost less than a descent from the root; past those steps,
// off the table or past the key, it searches.
class KeyWalker {
 public:
  explicit KeyWalker(morvalen_wt::Cursor& cursor) : cursor_(cursor) {}

  // True when the cursor now rests on `key`; false when no row has it.
  std::expected<bool, StorageError> seek(std::string_view key) {
    if (placed_) {
      for (int step = 0; step < kSteps; ++step) {
        auto more = cursor_.next();
        if (!more) return wt_failure(std::move(more.error()));
        if (!*more) break;
        auto at = cursor_.view_key_raw();
        if (!at) return wt_failure(std::move(at.error()));
        const int order = at->compare(key);
        if (order == 0) return true;
        if (order > 0) break;
      }
    }
    placed_ = false;
    if (auto r = cursor_.reset(); !r) return wt_failure(std::move(r.error()));
    cursor_.set_key_raw(key);
    if (auto r = cursor_.search(); !r) {
      if (r.error().code == morvalen_wt::kNotFound) return false;
      return wt_failure(std::move(r.error()));
    }
    placed_ = true;
    return true;
  }

  // Removes the row seek found. The engine leaves the cursor on the
  // removed row's place, from where the next seek steps on.
  std::expected<void, StorageError> remove_here() {
    if (auto r = cursor_.remove(); !r) {
      placed_ = false;
      return wt_failure(std::move(r.error()));
    }
    return {};
  }

  // Removes the row of `key`; a row already gone is no error.
  std::expected<void, StorageError> drop(std::string_view key) {
    auto found = seek(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return {};
    return remove_here();
  }

 private:
  static constexpr int kSteps = 4;
  morvalen_wt::Cursor& cursor_;
  // The cursor rests on a row at or before the next key asked for.
  bool placed_ = false;
};

std::expected<void, StorageError> drop_deferred(morvalen_wt::Session& s, ChunkCursors& cursors,
                                                DeferredDrops& drops) {
  if (!drops.entries.empty()) {
    if (!cursors.entries) {
      auto opened = s.open_cursor(kIndexEntriesTable, kRawCursorConfig);
      if (!opened) return wt_failure(std::move(opened.error()));
      cursors.entries.emplace(std::move(*opened));
    }
    std::sort(drops.entries.begin(), drops.entries.end());
    KeyWalker walker(*cursors.entries);
    for (const auto& [index, entry] : drops.entries) {
      if (auto r = walker.drop(cursors.keys.sssu(index, entry)); !r) return r;
    }
    drops.entries.clear();
  }
  std::sort(drops.natural.begin(), drops.natural.end());
  KeyWalker walker(cursors.natural);
  for (const std::string& id_key : drops.natural) {
    if (auto r = walker.drop(cursors.keys.ssu(id_key)); !r) return r;
  }
  drops.natural.clear();
  return {};
}

// Removes the record at `record_id` (the cursor's table, already checked
// to hold `bson`), its index entries, unique claims and natural-order row,
// and adds its "d" entry and pre-image when the oplog is on. `positioned`:
// the cursor stands on the record and `bson` is its stored value. With
// `deferred`, the index entries and the natural-order row are left there
// for drop_deferred instead of being removed at once.
std::expected<void, StorageError> remove_document(EntryCursors& kept, morvalen_wt::Cursor& cursor,
                                                  const DeleteContext& ctx, std::string_view db,
                                                  std::string_view coll, int64_t record_id,
                                                  std::string_view id_key, std::string_view bson,
                                                  bool positioned, std::vector<OplogEntry>& entries,
                                                  std::vector<std::optional<std::string>>& images,
                                                  DeferredDrops* deferred = nullptr) {
  // Deferred entries of indexes that read only top-level fields come from
  // the stored bytes; the document is then decoded only when one of them
  // cannot (see raw_entry_key) or its "_id" must be encoded.
  const size_t entries_before = deferred != nullptr ? deferred->entries.size() : 0;
  bool raw_entries = positioned && deferred != nullptr &&
                     (ctx.indexes.empty() || !ctx.raw_plans.empty());
  if (raw_entries) {
    std::string entry;
    for (size_t i = 0; i < ctx.raw_plans.size() && raw_entries; ++i) {
      switch (raw_entry_key(bson, ctx.raw_plans[i], record_id, entry)) {
        case RawKeyOutcome::kEntry:
          deferred->entries.emplace_back(ctx.indexes[i].name, std::move(entry));
          break;
        case RawKeyOutcome::kNone:
          break;
        case RawKeyOutcome::kDecode:
          deferred->entries.resize(entries_before);
          raw_entries = false;
          break;
      }
    }
  }
  // A positioned cursor's bytes serve as the pre-image, so only what the
  // index keys and "_id" need is decoded; otherwise the pre-image is
  // encoded from the document, which must then be whole.
  std::expected<BsonDocument, StorageError> doc;
  if (!raw_entries) {
    doc = positioned && ctx.fields ? decode_fields(bson, *ctx.fields) : decode_doc(bson);
    if (!doc) return std::unexpected(std::move(doc.error()));
  }
  // A cursor that the caller left on the record removes it where it
  // stands; otherwise the record is looked up by its key.
  if (!positioned) {
    if (auto r = cursor.reset(); !r) return wt_failure(std::move(r.error()));
    cursor.set_key_ssq(db, coll, record_id);
  }
  if (auto r = cursor.remove(); !r) return wt_failure(std::move(r.error()));
  note_count_change(*ctx.session, db, coll, -1);
  if (deferred != nullptr) {
    if (!raw_entries) {
      if (auto r =
              defer_index_entries(kept, db, coll, *doc, ctx.indexes, record_id, deferred->entries);
          !r) {
        return r;
      }
    }
    deferred->natural.emplace_back(id_key);
  } else {
    if (auto r = delete_index_entries(kept, db, coll, *doc, ctx.indexes, record_id); !r) return r;
    auto natural = kept.natural();
    if (!natural) return std::unexpected(std::move(natural.error()));
    if (auto r = drop_nat_entry(**natural, db, coll, id_key); !r) return r;
  }
  if (!ctx.logging) return {};
  std::optional<std::string> id_doc = raw_id_doc(bson);
  if (!id_doc) {
    if (raw_entries) {
      doc = decode_doc(bson);
      if (!doc) return std::unexpected(std::move(doc.error()));
    }
    const BsonValue* id = doc->get("_id");
    auto encoded = encode_id_doc(id != nullptr ? *id : BsonValue(morvalen_core::BsonNull{}));
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    id_doc = std::move(*encoded);
  }
  entries.push_back(oplog_entry_crud_valid("d", ctx.ns, ctx.uuid, *id_doc, *id_doc));
  if (!ctx.images) {
    images.emplace_back(std::nullopt);
  } else if (positioned) {
    images.emplace_back(std::string(bson));
  } else {
    auto image = encode_doc(*doc);
    if (!image) return std::unexpected(std::move(image.error()));
    images.emplace_back(std::move(*image));
  }
  return {};
}

// The body of the single-transaction statement: finds the candidates and
// removes the matches, at most `limit` of them unless it is 0.
std::expected<uint64_t, StorageError> delete_single_txn_step(
    Storage& store, morvalen_wt::Session& s, std::string_view db, std::string_view coll,
    const BsonDocument& filter, uint64_t limit, const BsonDocument& variables,
    const Collation* collation) {
  auto ctx = delete_context(store, s, db, coll);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto candidates = candidate_docs(s, db, coll, filter, collation != nullptr);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  std::optional<morvalen_wt::Cursor> cursor;
  EntryCursors kept(s);
  std::vector<OplogEntry> entries;
  std::vector<std::optional<std::string>> images;
  uint64_t removed = 0;
  for (const CandidateDoc& c : *candidates) {
    auto hit = stored_doc_matches(c.doc, filter, variables, collation);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (!*hit) continue;
    if (!cursor) {
      auto opened = s.open_cursor(doc_table_for(db, coll));
      if (!opened) return wt_failure(std::move(opened.error()));
      cursor.emplace(std::move(*opened));
    }
    if (auto r = remove_document(kept, *cursor, *ctx, db, coll, c.record_id, c.id_key, c.doc, false,
                                 entries, images);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    ++removed;
    if (limit != 0 && removed >= limit) break;
  }
  if (ctx->logging && !entries.empty()) {
    if (auto r = store.emit_oplog_entries(s, std::move(entries), std::move(images)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return removed;
}

// The record ids an index names for `filter`, each once and ascending;
// none when no index serves it. They are a superset of the matches: each
// chunk reads and tests its records itself, so the index's candidates are
// neither copied nor tested twice. In record-id order each chunk walks the
// document table forward over pages it has just read, instead of across
// the whole table again for every index key.
std::expected<std::optional<std::vector<int64_t>>, StorageError> planned_records(
    morvalen_wt::Session& s, std::string_view db, std::string_view coll, const BsonDocument& filter,
    const Collation* collation) {
  if (collation != nullptr || filter.empty()) return std::nullopt;
  auto ids = try_index_id_keys(s, db, coll, filter);
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (!*ids) return std::nullopt;
  std::vector<int64_t> out = std::move(**ids);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The record ids of the collection's documents that match `filter`, from
// a scan of every record.
std::expected<std::vector<int64_t>, StorageError> scanned_matches(
    morvalen_wt::Session& s, std::string_view db, std::string_view coll, const BsonDocument& filter,
    const BsonDocument& variables, const Collation* collation) {
  auto candidates = candidate_docs(s, db, coll, filter, collation != nullptr);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  std::vector<int64_t> matches;
  for (const CandidateDoc& c : *candidates) {
    auto hit = stored_doc_matches(c.doc, filter, variables, collation);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (*hit) matches.push_back(c.record_id);
  }
  return matches;
}

// What one chunk of the chunked path did.
struct ChunkOutcome {
  size_t consumed = 0;
  uint64_t removed = 0;
};

// The body of one chunk statement: removes the matches listed from
// `start` on that still exist and still match, up to the chunk's bounds.
std::expected<ChunkOutcome, StorageError> delete_chunk_step(
    Storage& store, morvalen_wt::Session& s, std::string_view db, std::string_view coll,
    const std::vector<int64_t>& matches, size_t start, const BsonDocument& filter,
    const BsonDocument& variables, const Collation* collation) {
  auto ctx = delete_context(store, s, db, coll);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto cursors = chunk_cursors(s, db, coll);
  if (!cursors) return std::unexpected(std::move(cursors.error()));
  morvalen_wt::Cursor& cursor = cursors->docs;
  KeyWalker docs(cursor);
  EntryCursors kept(s);
  std::vector<OplogEntry> entries;
  std::vector<std::optional<std::string>> images;
  ChunkOutcome out;
  DeferredDrops deferred;
  size_t bytes = 0;
  for (size_t p = start; p < matches.size(); ++p) {
    if (out.removed >= kDeleteChunkDocs || bytes >= kDeleteChunkBytes) break;
    ++out.consumed;
    const int64_t record_id = matches[p];
    auto found = docs.seek(cursors->keys.ssq(record_id));
    if (!found) return std::unexpected(std::move(found.error()));
    // Removed since the scan.
    if (!*found) continue;
    auto record = cursor.get_value_u();
    if (!record) return wt_failure(std::move(record.error()));
    auto parts = unframe_doc_value(*record);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // Changed since the scan so that it no longer matches.
    auto hit = stored_doc_matches(parts->bson, filter, variables, collation);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (!*hit) continue;
    const size_t size = parts->bson.size();
    if (auto r = remove_document(kept, cursor, *ctx, db, coll, record_id, parts->id_key,
                                 parts->bson, true, entries, images, &deferred);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    bytes += size;
    if (ctx->images) bytes += size;
    ++out.removed;
  }
  if (auto r = drop_deferred(s, *cursors, deferred); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (ctx->logging && !entries.empty()) {
    if (auto r = store.emit_oplog_entries(s, std::move(entries), std::move(images)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return out;
}

}  // namespace

std::expected<uint64_t, StorageError> Storage::delete_matching(
    std::string_view db, std::string_view coll, const BsonDocument& filter, uint64_t limit,
    const BsonDocument& variables, const Collation* collation) {
  using Count = std::expected<uint64_t, StorageError>;
  auto ticket = write_tickets_->acquire();

  if (limit != 0 || ACTIVE_TXN_SESSION != nullptr) {
    return retry_conflicts("delete_matching", [&]() -> Count {
      auto lock = coll_lock(db, coll);
      std::lock_guard held(*lock);
      auto op = op_session();
      if (!op) return std::unexpected(std::move(op.error()));
      return with_statement_txn(*op, [&](morvalen_wt::Session& s) {
        return delete_single_txn_step(*this, s, db, coll, filter, limit, variables, collation);
      });
    });
  }

  // Held from the scan to the last chunk: no writer of this collection
  // slips in between.
  auto lock = coll_lock(db, coll);
  std::lock_guard held(*lock);
  std::vector<int64_t> matches;
  {
    auto op = op_session();
    if (!op) return std::unexpected(std::move(op.error()));
    auto planned = planned_records(op->get(), db, coll, filter, collation);
    if (!planned) return std::unexpected(std::move(planned.error()));
    if (*planned) {
      matches = std::move(**planned);
    } else if (auto scanned = scanned_matches(op->get(), db, coll, filter, variables, collation);
               !scanned) {
      return std::unexpected(std::move(scanned.error()));
    } else {
      matches = std::move(*scanned);
    }
  }

  uint64_t removed = 0;
  for (size_t p = 0; p < matches.size();) {
    auto chunk = retry_conflicts(
        "delete_matching_chunk", [&]() -> std::expected<ChunkOutcome, StorageError> {
          auto op = op_session();
          if (!op) return std::unexpected(std::move(op.error()));
          return with_statement_txn(*op, [&](morvalen_wt::Session& s) {
            return delete_chunk_step(*this, s, db, coll, matches, p, filter, variables, collation);
          });
        });
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    p += chunk->consumed;
    removed += chunk->removed;
  }
  return removed;
}

}  // namespace morvalen_storage
