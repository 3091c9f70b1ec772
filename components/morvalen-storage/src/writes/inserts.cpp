#include "morvalen_storage/inserts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>

#include "morvalen_core/cpus.h"
#include "morvalen_storage/catalog.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/coll_options.h"
#include "morvalen_storage/collection_counts.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/multikey.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/oplog_ids.h"
#include "morvalen_storage/oplog_state.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/unique_claims.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Compared as a view: a comparison of a field's name with a C string
// measures the string first, twice per document.
constexpr std::string_view kInsertIdField = "_id";

BsonDocument dup_key_error(int32_t index, std::string errmsg, BsonDocument key_pattern,
                           BsonDocument key_value) {
  BsonDocument e;
  e.append("index", index);
  e.append("code", kDuplicateKeyCode);
  e.append("errmsg", std::move(errmsg));
  e.append("keyPattern", std::move(key_pattern));
  e.append("keyValue", std::move(key_value));
  return e;
}

// Sets `first` to the leading element of `bytes` when it is an `_id` of
// kind int32, int64 or ObjectId.
bool lead_with_plain_id(std::string_view bytes, morvalen_core::RawElement& first) {
  auto element = leading_plain_id(bytes);
  if (!element) return false;
  first.type = static_cast<morvalen_core::BsonType>((*element)[0]);
  first.name = element->substr(1, 3);
  first.value = element->substr(5);
  return true;
}

// The document as the chunk needs it, into `doc`: with `fields` known and
// `_id` first, only those fields are decoded (the stored bytes are the
// given ones) and `lead_id` is set to that `_id` element; the rest is still
// checked, so bytes that do not decode are refused alike. `id_only`:
// nothing but the leading `_id` is read from the document (no index keys
// are made), so no other field is decoded.
std::expected<void, StorageError> decode_for_insert(
    std::string_view bytes, const std::optional<std::vector<std::string>>& fields, bool id_only,
    BsonDocument& doc, std::optional<morvalen_core::RawElement>& lead_id) {
  lead_id.reset();
  auto whole = [&]() -> std::expected<void, StorageError> {
    auto decoded = decode_doc(bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    doc = std::move(*decoded);
    return {};
  };
  if (!fields) return whole();
  morvalen_core::RawElement first;
  const bool plain = morvalen_core::plainly_valid_document(bytes);
  if (!plain || !lead_with_plain_id(bytes, first)) {
    auto raw = morvalen_core::RawDocument::from(bytes);
    if (!raw) return whole();
    auto it = raw->iter();
    if (!it.next(first) || first.name != "_id") return whole();
    if (!plain) {
      if (auto r = morvalen_core::validate_document(bytes); !r) {
        return std::unexpected(StorageError::bson(std::move(r.error().message)));
      }
    }
  }
  if (id_only) {
    BsonValue id;
    switch (first.type) {
      // The usual kinds of `_id` are read in place; the bytes are checked.
      case morvalen_core::BsonType::kInt32:
        id = first.as_int32();
        break;
      case morvalen_core::BsonType::kInt64:
        id = first.as_int64();
        break;
      case morvalen_core::BsonType::kObjectId: {
        morvalen_core::ObjectId oid;
        std::memcpy(oid.bytes.data(), first.value.data(), oid.bytes.size());
        id = oid;
        break;
      }
      default: {
        auto value = first.to_value();
        if (!value) return std::unexpected(StorageError::bson(std::move(value.error().message)));
        id = std::move(*value);
      }
    }
    // The previous document's lone `_id` takes the new value in place.
    if (doc.size() == 1 && doc.at(0).first == kInsertIdField) {
      doc.at(0).second = std::move(id);
    } else {
      doc.clear();
      doc.append("_id", std::move(id));
    }
  } else {
    auto decoded = decode_fields(bytes, *fields);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    doc = std::move(*decoded);
  }
  lead_id = first;
  return {};
}

// raw_id_doc of `bson` into `out`; false when it gives none.
bool raw_id_doc_into(std::string& out, std::string_view bson) {
  auto doc = raw_id_doc(bson);
  if (!doc) return false;
  out = std::move(*doc);
  return true;
}

// Notes the natural-order rows a chunk wrote in the collection's count: the
// first at once, as a lone insert would, the others together when the
// attempt ends, which folds them into the same note.
class RowNotes {
 public:
  RowNotes(const morvalen_wt::Session& session, std::string_view db, std::string_view coll)
      : session_(session), db_(db), coll_(coll) {}
  RowNotes(const RowNotes&) = delete;
  RowNotes& operator=(const RowNotes&) = delete;
  ~RowNotes() {
    if (pending_ > 0) note_count_change(session_, db_, coll_, pending_);
  }
  void row() {
    if (noted_) {
      ++pending_;
      return;
    }
    noted_ = true;
    note_count_change(session_, db_, coll_, 1);
  }

 private:
  const morvalen_wt::Session& session_;
  std::string_view db_;
  std::string_view coll_;
  bool noted_ = false;
  int64_t pending_ = 0;
};

// The turns of the chunks of a parted insert: chunk k takes its oplog
// numbers only once every chunk before it has had its turn (logged its
// entries, or committed where entries are numbered at commit), so the
// oplog follows the batch whatever part runs first. Once a chunk fails,
// or an ordered batch stops in it, no later chunk commits.
class CommitTurns {
 public:
  // Waits for chunk k's turn: true once chunks 0..k-1 had theirs, false as
  // soon as chunk k may not commit.
  bool wait(size_t k) {
    std::unique_lock lock(mu_);
    turn_.wait(lock, [&] { return k >= stop_from_ || next_ == k; });
    return k < stop_from_;
  }
  // Chunk k is done; from chunk `stop_from` on none may commit.
  void finish(size_t k, size_t stop_from) {
    {
      std::lock_guard lock(mu_);
      stop_from_ = std::min(stop_from_, stop_from);
      if (next_ == k) next_ = k + 1;
    }
    turn_.notify_all();
  }
  bool stopped_before(size_t k) {
    std::lock_guard lock(mu_);
    return k >= stop_from_;
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  size_t next_ = 0;
  size_t stop_from_ = std::numeric_limits<size_t>::max();
};

// Adds what one chunk did to what the chunks before it did.
void absorb(Storage::InsertChunkResult& into, Storage::InsertChunkResult&& chunk) {
  into.stored += chunk.stored;
  std::move(chunk.write_errors.begin(), chunk.write_errors.end(),
            std::back_inserter(into.write_errors));
  into.stop = chunk.stop;
}

}  // namespace

namespace {

template <typename Docs>
size_t chunk_end_of(const Docs& docs, size_t start, size_t most_docs) {
  size_t end = start + 1;
  size_t bytes = docs[start].size();
  while (end < docs.size() && end - start < most_docs) {
    bytes += docs[end].size();
    if (bytes > kInsertChunkBytes) break;
    ++end;
  }
  return end;
}

}  // namespace

size_t insert_chunk_end(std::span<const std::string_view> docs, size_t start, size_t most_docs) {
  return chunk_end_of(docs, start, most_docs);
}

size_t insert_chunk_end(const std::vector<std::string>& docs, size_t start, size_t most_docs) {
  return chunk_end_of(docs, start, most_docs);
}

BsonDocument too_large_write_error(int32_t index, size_t size) {
  BsonDocument e;
  e.append("index", index);
  e.append("code", kDocumentTooLargeCode);
  e.append("errmsg", fmt::format("object to insert too large. size in bytes: {}, max size: {}",
                                 size, kMaxDocumentBytes));
  return e;
}

BsonDocument duplicate_key_write_error(int32_t index, std::string_view ns,
                                       const UniqueConflict& conflict) {
  return dup_key_error(index, format_dup_key_errmsg(ns, conflict.index, conflict.key_value),
                       conflict.key_pattern, conflict.key_value);
}

BsonDocument duplicate_id_write_error(int32_t index, std::string_view ns, const BsonValue& id) {
  BsonDocument key_value{{"_id", id}};
  return dup_key_error(index, format_dup_key_errmsg(ns, kIdIndexName, key_value),
                       BsonDocument{{"_id", int32_t{1}}}, key_value);
}

std::expected<std::pair<uint64_t, std::vector<BsonDocument>>, StorageError> Storage::insert(
    std::string_view db, std::string_view coll, std::vector<std::string> docs, bool ordered) {
  const std::vector<std::string_view> views(docs.begin(), docs.end());
  return insert_views(db, coll, views, ordered);
}

std::expected<std::pair<uint64_t, std::vector<BsonDocument>>, StorageError> Storage::insert_views(
    std::string_view db, std::string_view coll, std::span<const std::string_view> docs,
    bool ordered) {
  auto ticket = write_tickets_->acquire();
  InsertChunkResult total;

  // An empty batch still registers the collection.
  if (docs.empty()) {
    auto r = insert_chunk(db, coll, {}, 0, ordered);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::pair{uint64_t{0}, std::vector<BsonDocument>{}};
  }

  std::vector<std::string_view> chunk;
  // Whether the chunks from `start` on may go in parts side by side. When
  // they may not (a collection the first chunk makes, say), or when a
  // chunk of the parts did not commit, the next chunk goes alone.
  bool try_parts = true;
  for (size_t start = 0; start < docs.size();) {
    if (try_parts) {
      auto parted = insert_in_parts(db, coll, docs, start, ordered);
      if (!parted) return std::unexpected(std::move(parted.error()));
      if (*parted) {
        absorb(total, std::move((*parted)->committed));
        if (total.stop) break;
        start = (*parted)->next;
        // Alone, its write conflicts are retried.
        try_parts = false;
        continue;
      }
    }
    try_parts = true;
    const size_t end = insert_chunk_end(docs, start);
    chunk.assign(docs.begin() + static_cast<std::ptrdiff_t>(start),
                 docs.begin() + static_cast<std::ptrdiff_t>(end));
    auto r = insert_chunk(db, coll, chunk, start, ordered);
    if (!r) return std::unexpected(std::move(r.error()));
    absorb(total, std::move(*r));
    if (total.stop) break;
    start = end;
  }
  return std::pair{total.stored, std::move(total.write_errors)};
}

std::expected<Storage::InsertChunkResult, StorageError> Storage::insert_chunk(
    std::string_view db, std::string_view coll, const std::vector<std::string_view>& docs,
    size_t base_index, bool ordered) {
  // One attempt from the chunk's first document; a retry starts over with
  // a fresh result.
  return retry_locked_write_conflicts("insert", db, coll, [&](morvalen_wt::Session& s) {
    return insert_chunk_step(s, db, coll, docs, base_index, ordered, nullptr);
  });
}

std::expected<std::optional<Storage::PartedInsert>, StorageError> Storage::insert_in_parts(
    std::string_view db, std::string_view coll, std::span<const std::string_view> docs,
    size_t start, bool ordered) {
  // Beside other writes (this one holds a ticket too) the CPUs are busy
  // already, and parts only contend with them: measured, eight importers
  // of their own collections together went a fifth slower with parts.
  if (ACTIVE_TXN_SESSION != nullptr || write_tickets_->in_use() > 1) return std::nullopt;
  const size_t remaining = docs.size() - start;
  const size_t parts = std::min<size_t>(
      {kInsertParts, morvalen_core::usable_threads(), remaining / kMinInsertPartDocs});
  if (parts < 2) return std::nullopt;

  // Held from the checks to the last chunk, as by one writer: no other
  // writer of the collection, and no index or option change, slips in.
  auto held = lock_coll(db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  {
    auto op = op_session();
    if (!op) return std::unexpected(std::move(op.error()));
    morvalen_wt::Session& s = op->get();
    // A collection yet to be made is made by one chunk alone.
    if (!known_registered(s, db, coll)) {
      auto registered = collection_registered(s, db, coll);
      if (!registered) return std::unexpected(std::move(registered.error()));
      if (!*registered) return std::nullopt;
    }
    // A unique key is checked by reading what earlier documents wrote,
    // which a chunk beside it would not see yet; capped trimming and
    // time-series suffixes follow the documents one by one.
    auto indexes = index_descs(s, db, coll);
    if (!indexes) return std::unexpected(std::move(indexes.error()));
    for (const IndexDesc& d : *indexes) {
      if (d.enforces_unique()) return std::nullopt;
    }
    auto options = coll_options(s, db, coll);
    if (!options) return std::unexpected(std::move(options.error()));
    if (*options && (options_capped(**options) || (*options)->contains("timeseries"))) {
      return std::nullopt;
    }
  }

  // Chunks of up to a lone writer's size, enough for every part.
  const size_t most =
      std::clamp((remaining + parts - 1) / parts, kMinInsertPartDocs, kInsertChunkDocs);
  struct Chunk {
    size_t begin = 0;
    size_t end = 0;
  };
  std::vector<Chunk> chunks;
  for (size_t b = start; b < docs.size();) {
    const size_t e = insert_chunk_end(docs, b, most);
    chunks.push_back({b, e});
    b = e;
  }
  // Record ids in the batch's order: chunk k's documents take those from
  // first_id + (its first document - start) on.
  const int64_t first_id = take_record_ids(*oplog_state_, remaining);

  // Entries written in a chunk's own transaction take their numbers there:
  // the next chunk may then go on, and both commit side by side. Entries
  // numbered at commit keep the whole chunk in its turn.
  const bool turn_ends_at_log = async_oplog_ == nullptr;
  const auto every_chunk = std::numeric_limits<size_t>::max();
  CommitTurns turns;
  std::vector<std::optional<InsertChunkResult>> results(chunks.size());
  // An error after a chunk's turn: later chunks may have committed, so the
  // batch cannot go on from it.
  std::vector<std::optional<StorageError>> late_errors(chunks.size());
  std::atomic<size_t> next_chunk{0};
  auto run_chunk = [&](size_t k, bool& turn_ended) {
    const Chunk& c = chunks[k];
    const std::vector<std::string_view> views(docs.begin() + static_cast<std::ptrdiff_t>(c.begin),
                                              docs.begin() + static_cast<std::ptrdiff_t>(c.end));
    auto op = op_session();
    if (!op) return std::expected<InsertChunkResult, StorageError>(std::unexpected(op.error()));
    return with_statement_txn(*op, [&](morvalen_wt::Session& s) {
      // A chunk before this one failed or stopped the batch: this one's
      // documents go again, if at all, after it.
      ChunkTurn turn{first_id + static_cast<int64_t>(c.begin - start),
                     [&turns, k] { return turns.wait(k); },
                     [&, k](bool stop) {
                       if (!turn_ends_at_log) return;
                       turn_ended = true;
                       turns.finish(k, stop ? k + 1 : every_chunk);
                     }};
      return insert_chunk_step(s, db, coll, views, c.begin, ordered, &turn);
    });
  };
  // A chunk that fails in its turn, a write conflict with another part's
  // chunk included, is not retried here: the batch goes on from it chunk
  // by chunk.
  run_split_parts(parts, [&](size_t) {
    while (true) {
      const size_t k = next_chunk.fetch_add(1, std::memory_order_relaxed);
      if (k >= chunks.size() || turns.stopped_before(k)) return;
      bool turn_ended = false;
      auto out = run_chunk(k, turn_ended);
      if (!out) {
        if (turn_ended) late_errors[k] = std::move(out.error());
        turns.finish(k, k);
        continue;
      }
      turns.finish(k, out->stop ? k + 1 : every_chunk);
      results[k] = std::move(*out);
    }
  });
  for (std::optional<StorageError>& e : late_errors) {
    if (e) return std::unexpected(std::move(*e));
  }

  PartedInsert parted;
  parted.next = docs.size();
  for (size_t k = 0; k < chunks.size(); ++k) {
    if (!results[k]) {
      parted.next = chunks[k].begin;
      break;
    }
    absorb(parted.committed, std::move(*results[k]));
    if (parted.committed.stop) break;
  }
  return parted;
}

std::expected<Storage::InsertChunkResult, StorageError> Storage::insert_chunk_step(
    morvalen_wt::Session& s, std::string_view db, std::string_view coll,
    const std::vector<std::string_view>& docs, size_t base_index, bool ordered, ChunkTurn* turn) {
  InsertChunkResult out;
  // One catalog entry answers the indexes, the options and the UUID, read
  // in place: copies of them were a good part of a lone insert's cost. A
  // collection that has one is registered; one that has none is created,
  // and its entry read again.
  auto read = catalog_entry(s, db, coll);
  if (!read) return std::unexpected(std::move(read.error()));
  if (*read == nullptr) {
    if (auto r = ensure_collection(s, db, coll, data_nonlogged_); !r) {
      return std::unexpected(std::move(r.error()));
    }
    read = catalog_entry(s, db, coll);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  const std::shared_ptr<const CatalogEntry> entry = std::move(*read);
  std::vector<IndexDesc> read_indexes;
  if (entry == nullptr) {
    // Without a catalog row, index rows an unfinished drop left still count.
    auto descs = read_index_descs(s, db, coll);
    if (!descs) return std::unexpected(std::move(descs.error()));
    read_indexes = std::move(*descs);
  }
  const std::vector<IndexDesc>* indexes = entry != nullptr ? &entry->indexes : &read_indexes;
  const std::string ns = namespace_of(db, coll);
  const bool logging = oplog_enabled();
  const BsonDocument* options = entry != nullptr ? &entry->options : nullptr;
  const bool timeseries = entry != nullptr && entry->timeseries;
  std::optional<Uuid> uuid;
  if (logging) {
    if (entry != nullptr && entry->uuid) {
      uuid = *entry->uuid;
    } else {
      auto u = morvalen_storage::collection_uuid(s, db, coll);
      if (!u) return std::unexpected(std::move(u.error()));
      uuid = *u;
    }
  }
  // Without a unique index there is nothing to look up per document.
  const bool any_unique = std::any_of(indexes->begin(), indexes->end(),
                                      [](const IndexDesc& d) { return d.enforces_unique(); });
  // The collection's keys are packed once for raw cursors.
  auto keys = coll_key_packer(db, coll);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const bool batch = docs.size() > 1;
  auto cursor = s.open_cursor(doc_table_for(db, coll), kRawInsertConfig);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  auto natural = s.open_cursor(kNaturalSeqTable, kRawInsertConfig);
  if (!natural) return wt_failure(std::move(natural.error()));
  EntryCursors kept(s);
  // What the index keys and `_id` read; none: whole documents. Without
  // indexes only the leading `_id` is read, and the list is not built.
  static const std::optional<std::vector<std::string>> kIdOnly{std::vector<std::string>{"_id"}};
  std::optional<std::vector<std::string>> read_fields;
  if (!indexes->empty()) {
    read_fields = fields_read_by(*indexes);
    if (read_fields &&
        std::find(read_fields->begin(), read_fields->end(), "_id") == read_fields->end()) {
      read_fields->emplace_back("_id");
    }
  }
  const std::optional<std::vector<std::string>>& fields = indexes->empty() ? kIdOnly : read_fields;

  // A capped collection is trimmed as each document goes in, so a batch
  // leaves what the same documents inserted one by one would.
  std::optional<CappedTrim> trim;
  if (options != nullptr && options_capped(*options)) {
    auto t = begin_capped_trim(s, db, coll, logging);
    if (!t) return std::unexpected(std::move(t.error()));
    trim = std::move(*t);
  }

  std::vector<OplogEntry> entries;
  // The entries' images: none for an insert, so the list is kept only
  // beside the entries a capped trim adds (the emission fills the rest).
  std::vector<std::optional<std::string>> images;
  std::optional<CrudEntryWriter> insert_entries;
  if (logging) {
    entries.reserve(docs.size());
    if (trim) images.reserve(docs.size());
    insert_entries.emplace("i", ns, uuid);
  }
  // Kept across the documents, with their room.
  BsonDocument doc;
  std::optional<morvalen_core::RawElement> lead_id;
  std::string framed;
  std::string id_doc;
  // Its notes are made when the attempt ends, inside its transaction.
  RowNotes notes(s, db, coll);
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto index = static_cast<int32_t>(base_index + i);
    if (auto r = decode_for_insert(docs[i], fields, indexes->empty(), doc, lead_id); !r) {
      return std::unexpected(std::move(r.error()));
    }
    const BsonValue* own = doc.get(kInsertIdField);
    const bool own_id = own != nullptr;
    // Put first at once: serialisation would move it there anyway.
    if (!own_id) doc.insert_at(0, "_id", new_object_id());
    const BsonValue& id = own_id ? *own : doc.at(0).second;
    auto key = id_key(id);
    if (!key) return std::unexpected(std::move(key.error()));
    if (timeseries) {
      // Time-series documents may repeat an `_id`; the suffix keeps
      // their id keys apart.
      const TimeseriesSuffix suffix = timeseries_doc_suffix();
      key->append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
    }

    // The unique check comes first: a document that repeats both an
    // `_id` and a unique key reports the unique index.
    std::expected<std::optional<UniqueConflict>, StorageError> conflict;
    if (any_unique) conflict = unique_conflict(s, db, coll, doc, *indexes, false, 0);
    if (!conflict) return std::unexpected(std::move(conflict.error()));
    if (*conflict) {
      out.write_errors.push_back(duplicate_key_write_error(index, ns, **conflict));
      if (ordered) {
        out.stop = true;
        break;
      }
      continue;
    }

    std::string encoded;
    std::string_view bytes = docs[i];
    if (!own_id || doc.begin()->first != kInsertIdField) {
      auto e = encode_doc(doc);
      if (!e) return std::unexpected(std::move(e.error()));
      encoded = std::move(*e);
      bytes = encoded;
    }
    if (bytes.size() > kMaxDocumentBytes) {
      out.write_errors.push_back(too_large_write_error(index, bytes.size()));
      if (ordered) {
        out.stop = true;
        break;
      }
      continue;
    }

    // Ids reserved ahead serve a batch of several documents, which notes
    // its rows itself.
    std::optional<int64_t> given;
    if (turn != nullptr && batch) given = turn->next_id++;
    auto record_id = write_nat_entry(*oplog_state_, s, *natural, *keys, db, coll, *key,
                                     /*note_count=*/!batch, given);
    if (!record_id) {
      if (!record_id.error().is<StorageError::DuplicateId>()) {
        return std::unexpected(std::move(record_id.error()));
      }
      out.write_errors.push_back(duplicate_id_write_error(index, ns, id));
      if (ordered) {
        out.stop = true;
        break;
      }
      continue;
    }
    if (batch) notes.row();

    // No reset first: the cursor serves these inserts only, and the
    // engine's insert leaves it unpositioned. The key is lent as the value
    // is: the packer's bytes stay as they are until the insert has run.
    cursor->lend_key_raw(keys->ssq(*record_id));
    frame_doc_value_into(framed, *key, bytes);
    cursor->lend_value_u(framed);
    if (auto r = cursor->insert(); !r) return wt_failure(std::move(r.error()));
    if (!indexes->empty()) {
      if (auto r = write_index_entries(kept, db, coll, doc, *indexes, *record_id); !r) {
        return std::unexpected(std::move(r.error()));
      }
      if (auto r = maybe_mark_multikey(s, db, coll, doc, *indexes); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }

    if (logging) {
      // The leading `_id` of the stored bytes is the one the bytes
      // would be searched for.
      const bool found = lead_id && bytes.data() == docs[i].data()
                             ? raw_id_doc_of(id_doc, lead_id->type, lead_id->value)
                             : raw_id_doc_into(id_doc, bytes);
      if (!found) {
        auto encoded = encode_id_doc(id);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        id_doc = std::move(*encoded);
      }
      // `bytes` decoded above or were encoded from what did.
      entries.push_back(insert_entries->entry(bytes, id_doc));
      if (trim) images.push_back(std::nullopt);
    }
    if (trim) {
      trim->total += static_cast<int64_t>(bytes.size());
      trim->records.push_back({*record_id, *key, std::string(bytes)});
      // The document just written stays, even alone over the bounds.
      const std::string& newest = trim->records.back().id_key;
      auto kept = evict_capped(
          s, db, coll, *trim, [&](const std::string& k) { return k == newest; }, *indexes, logging,
          ns, uuid, entries, images);
      if (!kept) return std::unexpected(std::move(kept.error()));
    }
    ++out.stored;
  }

  // A chunk of a parted insert takes its oplog numbers once the chunks
  // before it have: or rolls back when one of them failed.
  if (turn != nullptr && !turn->wait_turn()) {
    return std::unexpected(StorageError(StorageError::WriteConflict{}));
  }
  if (logging && !entries.empty()) {
    if (auto r = emit_oplog_entries(s, std::move(entries), std::move(images)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (turn != nullptr) turn->logged(out.stop);
  return out;
}

}  // namespace morvalen_storage
