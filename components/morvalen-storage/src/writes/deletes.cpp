#include "morvalen_storage/deletes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>

#include "morvalen_core/cpus.h"
#include "morvalen_core/query.h"
#include "morvalen_storage/catalog.h"
#include "morvalen_storage/collection_counts.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_eligibility.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/oplog_ids.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/planner.h"
#include "morvalen_storage/reads.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/unique_claims.h"
#include "morvalen_wt/packed_keys.h"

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
  // Per index, when its entries are read from stored bytes (raw_key_plan);
  // set only when every index qualifies.
  std::vector<RawKeyPlan> raw_plans;
  // When some indexes but not all qualify: per index its plan, if any;
  // the indexes without one (`decoded`, at `decoded_at` in `indexes`),
  // whose entries come from the document decoded for them alone; and the
  // fields they and "_id" read (none: every field).
  std::vector<std::optional<RawKeyPlan>> some_plans;
  std::vector<IndexDesc> decoded;
  std::vector<size_t> decoded_at;
  std::optional<std::vector<std::string>> decoded_fields;
  // Positions in `indexes` by index name: the order of their entries in
  // the entries table.
  std::vector<size_t> by_name;
  // Per index, whether it holds unique claims. A claim's key is its
  // entry's without the record id, so the entry names the claim and its
  // holder.
  std::vector<bool> claims;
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
  ctx.by_name.resize(ctx.indexes.size());
  for (size_t i = 0; i < ctx.by_name.size(); ++i) ctx.by_name[i] = i;
  std::sort(ctx.by_name.begin(), ctx.by_name.end(),
            [&](size_t a, size_t b) { return ctx.indexes[a].name < ctx.indexes[b].name; });
  for (size_t i = 0; i < ctx.indexes.size(); ++i) {
    const IndexDesc& index = ctx.indexes[i];
    ctx.claims.push_back(index.enforces_unique());
    auto plan = raw_key_plan(index);
    if (!plan) {
      ctx.decoded.push_back(index);
      ctx.decoded_at.push_back(i);
    }
    ctx.some_plans.push_back(std::move(plan));
  }
  if (ctx.decoded.empty()) {
    for (std::optional<RawKeyPlan>& plan : ctx.some_plans)
      ctx.raw_plans.push_back(std::move(*plan));
    ctx.some_plans.clear();
  } else if (ctx.decoded.size() == ctx.indexes.size()) {
    ctx.some_plans.clear();
  } else {
    ctx.decoded_fields = fields_read_by(ctx.decoded);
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
  ctx.ns = namespace_of(db, coll);
  return ctx;
}

// The filter test of one statement, prepared once for its documents.
class DocMatcher {
 public:
  DocMatcher(const BsonDocument& filter, const BsonDocument& variables, const Collation* collation)
      : prepared_(filter, variables, collation) {}

  std::expected<bool, StorageError> operator()(std::string_view bson) const {
    return stored_doc_matches(bson, prepared_);
  }

 private:
  morvalen_core::query::RawFilter prepared_;
};

// The "d" entries of one statement: the oplog's writer lays out their
// common fields once, and each entry adds its {_id: ...} as "o" and "o2".
class DeleteEntryWriter {
 public:
  explicit DeleteEntryWriter(const DeleteContext& ctx) : writer_("d", ctx.ns, ctx.uuid) {}

  // The entry of the document whose {_id: ...} is `id_doc`.
  OplogEntry entry(std::string_view id_doc) const { return writer_.entry(id_doc, id_doc); }

  // The entry of the stored document, its {_id: ...} written from the
  // bytes when they lead with a plain "_id" (leading_plain_id); none
  // otherwise.
  std::optional<std::string> entry_of_stored(std::string_view bson) const {
    if (!morvalen_core::RawDocument::from(bson)) return std::nullopt;
    auto id = leading_plain_id(bson);
    if (!id) return std::nullopt;
    // {_id: ...}: its length, the element and the closing NUL (the frame's
    // zero).
    const size_t id_size = 4 + id->size() + 1;
    std::string out = writer_.frame(id_size, id_size);
    for (size_t at : {writer_.o_at(), writer_.o2_at(id_size)}) {
      put_le32(out, at, static_cast<uint32_t>(id_size));
      std::memcpy(out.data() + at + 4, id->data(), id->size());
    }
    return out;
  }

 private:
  CrudEntryWriter writer_;
};

// Sorts `v`, which often holds a few ascending runs: those are merged
// pairwise, each pass moving every element once, where a sort would compare
// each element many times over. Past kMostRuns runs it sorts. `merged` and
// `runs` are scratch, kept by the caller for reuse.
inline constexpr size_t kMostRuns = 256;

template <typename T, typename Less>
void sort_runs(std::vector<T>& v, std::vector<T>& merged, std::vector<size_t>& runs,
               const Less& less) {
  runs.clear();
  runs.push_back(0);
  for (size_t i = 1; i < v.size(); ++i) {
    if (!less(v[i], v[i - 1])) continue;
    if (runs.size() >= kMostRuns) {
      std::sort(v.begin(), v.end(), less);
      return;
    }
    runs.push_back(i);
  }
  runs.push_back(v.size());
  // runs: the start of each run, then the end.
  while (runs.size() > 2) {
    merged.resize(v.size());
    size_t kept = 0;
    for (size_t r = 0; r + 1 < runs.size(); r += 2) {
      const auto lo = static_cast<ptrdiff_t>(runs[r]);
      const auto mid = static_cast<ptrdiff_t>(runs[r + 1]);
      const auto hi = r + 2 < runs.size() ? static_cast<ptrdiff_t>(runs[r + 2]) : mid;
      std::merge(v.begin() + lo, v.begin() + mid, v.begin() + mid, v.begin() + hi,
                 merged.begin() + lo, less);
      runs[kept++] = runs[r];
    }
    runs[kept++] = v.size();
    runs.resize(kept);
    v.swap(merged);
  }
}

// Keys kept back for removal at a chunk's end, in one buffer: a chunk's
// keys then cost no allocation each, and they sort as small slots that
// compare their first eight bytes as one word before the rest.
class KeyBatch {
 public:
  void reserve(size_t keys, size_t bytes) {
    slots_.reserve(keys);
    bytes_.reserve(bytes);
  }

  void add(std::string_view key) {
    uint64_t head = 0;
    std::memcpy(&head, key.data(), std::min<size_t>(key.size(), sizeof head));
    if constexpr (std::endian::native == std::endian::little) head = std::byteswap(head);
    slots_.push_back(
        {head, static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(key.size())});
    bytes_.append(key);
  }

  bool empty() const { return slots_.empty(); }

  // Hands each key to `f` in ascending byte order; stops at the first
  // error.
  template <typename F>
  std::expected<void, StorageError> each_sorted(F&& f) {
    auto less = [&](const Slot& a, const Slot& b) {
      if (a.head != b.head) return a.head < b.head;
      return view(a) < view(b);
    };
    // Keys come in ascending runs: the documents arrive in record-id
    // order, so ids that grow with the record ids form one run, and an
    // index's entries one run per stretch of records whose key values grow
    // with them.
    sort_runs(slots_, merged_, runs_, less);
    for (const Slot& slot : slots_) {
      if (auto r = f(view(slot)); !r) return r;
    }
    return {};
  }

  void clear() {
    bytes_.clear();
    slots_.clear();
  }

 private:
  struct Slot {
    uint64_t head;  // the key's first eight bytes, big-endian, zero-padded
    uint32_t at;
    uint32_t size;
  };
  std::string_view view(const Slot& s) const {
    return std::string_view(bytes_).substr(s.at, s.size);
  }

  std::string bytes_;
  std::vector<Slot> slots_;
  // Scratch of sort_runs.
  std::vector<size_t> runs_;
  std::vector<Slot> merged_;
};

// Records, index entries and natural-order rows a chunk removes together
// at its end: the record ids of long runs, ascending (other records go as
// the chunk reads them); per index (by position in the context's list) its
// entries, and for a unique index the claims to release, each as the entry
// of its key and holder; and the id keys of the natural-order rows.
struct DeferredDrops {
  std::vector<int64_t> records;
  std::vector<KeyBatch> entries;
  std::vector<KeyBatch> claims;
  KeyBatch natural;
};

// Raw cursors over the tables a chunk changes, with the collection's keys
// packed once: each row then costs the engine's descent, not a parse of the
// key format and copies of the names.
struct ChunkCursors {
  CollKeyPacker keys;
  morvalen_wt::Cursor docs;
  morvalen_wt::Cursor natural;
  std::optional<morvalen_wt::Cursor> entries;
  std::optional<morvalen_wt::Cursor> claims;
};

// How many neighbouring rows of a table a chunk removes one at a time, at
// the cursor that found them, before the rest of the run goes as one range.
// The engine removes a row at a cursor's position without another descent
// but writes a log record for each; a range it logs once, but it costs
// three descents, about what this many rows cost more when removed one at
// a time. So lone rows and short runs go at the cursor, and a long run
// costs at most twice what one range would.
inline constexpr size_t kRunRows = 16;

// Removes rows of one table as ranges: rows asked for that are neighbours
// in the table go in one range removal. Only rows the caller has seen and
// means to remove may form a range, and nothing may be written between
// them meanwhile (the statement holds the collection's lock). A range of
// one row is removed by itself.
class RangeRemover {
 public:
  RangeRemover(morvalen_wt::Session& s, std::string_view uri) : session_(s), uri_(uri) {}

  // Adds `key`, which follows every key added so far; `next_to_last` says
  // that no row lies between it and the key added last. Removes the range
  // it ends when it is not next to it.
  std::expected<void, StorageError> add(std::string_view key, bool next_to_last) {
    if (rows_ > 0 && next_to_last) {
      last_.assign(key);
      ++rows_;
      return {};
    }
    if (auto r = flush(); !r) return r;
    first_.assign(key);
    last_.assign(key);
    rows_ = 1;
    return {};
  }

  // Removes the open range.
  std::expected<void, StorageError> flush() {
    if (rows_ == 0) return {};
    const size_t rows = std::exchange(rows_, 0);
    if (!start_) {
      auto start = session_.open_cursor(uri_, kRawCursorConfig);
      if (!start) return wt_failure(std::move(start.error()));
      start_.emplace(std::move(*start));
    }
    start_->set_key_raw(first_);
    if (rows == 1) {
      if (auto r = start_->remove(); !r && r.error().code != morvalen_wt::kNotFound) {
        return wt_failure(std::move(r.error()));
      }
      return {};
    }
    if (!stop_) {
      auto stop = session_.open_cursor(uri_, kRawCursorConfig);
      if (!stop) return wt_failure(std::move(stop.error()));
      stop_.emplace(std::move(*stop));
    }
    stop_->set_key_raw(last_);
    if (auto r = session_.truncate_range(*start_, *stop_); !r) {
      return wt_failure(std::move(r.error()));
    }
    return {};
  }

 private:
  morvalen_wt::Session& session_;
  std::string uri_;
  std::optional<morvalen_wt::Cursor> start_;
  std::optional<morvalen_wt::Cursor> stop_;
  std::string first_;
  std::string last_;
  size_t rows_ = 0;
};

std::expected<ChunkCursors, StorageError> chunk_cursors(morvalen_wt::Session& s,
                                                        std::string_view db,
                                                        std::string_view coll) {
  auto keys = coll_key_packer(db, coll);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto docs = s.open_cursor(doc_table_for(db, coll), kRawCursorConfig);
  if (!docs) return wt_failure(std::move(docs.error()));
  auto natural = s.open_cursor(kNaturalSeqTable, kRawCursorConfig);
  if (!natural) return wt_failure(std::move(natural.error()));
  return ChunkCursors{std::move(*keys), std::move(*docs), std::move(*natural), std::nullopt,
                      std::nullopt};
}

// Positions a raw cursor on packed keys asked for in ascending order. A
// chunk's rows lie close together (record ids in order, entries of one key
// value in record-id order), so from the row the cursor rests on a few
// steps forward cost less than a descent from the root; past those steps,
// off the table or past the key, it searches.
class KeyWalker {
 public:
  struct TakeEvery {
    std::expected<bool, StorageError> operator()(morvalen_wt::Cursor&) const { return true; }
  };

  explicit KeyWalker(morvalen_wt::Cursor& cursor) : cursor_(cursor) {}

  // True when the cursor now rests on `key`; false when no row has it.
  std::expected<bool, StorageError> seek(std::string_view key) {
    next_row_ = false;
    if (placed_) {
      // Gaps between runs tend to be alike (the other documents of a key
      // value, of a stretch of records): after two gaps in a row that the
      // steps did not bridge, only the next row is tried before the
      // search, and every kProbeEvery-th gap all the steps again, in case
      // gaps have narrowed. A wide gap among narrow ones (the end of a
      // stretch of scattered matches) changes nothing.
      const bool far = far_gaps_ >= 2;
      const int steps = far && ++gaps_ % kProbeEvery != 0 ? 1 : kSteps;
      for (int step = 0; step < steps; ++step) {
        auto more = cursor_.next();
        if (!more) return wt_failure(std::move(more.error()));
        if (!*more) break;
        auto at = cursor_.view_key_raw();
        if (!at) return wt_failure(std::move(at.error()));
        const int order = at->compare(key);
        if (order == 0) {
          next_row_ = step == 0;
          if (step > 0) far_gaps_ = 0;
          return true;
        }
        if (order > 0) break;
        if (step == kSteps - 1) ++far_gaps_;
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

  // Removes the row the cursor rests on (found by seek). The cursor stays
  // there, and the walk goes on from it.
  std::expected<void, StorageError> remove_here() {
    if (auto r = cursor_.remove(); !r) return wt_failure(std::move(r.error()));
    return {};
  }

  // Removes the row of `key`, the first kRunRows rows of a run of
  // neighbours at the cursor and the rest of the run through `ranges`; a
  // row already gone is no error. The walk steps over rows it has handed
  // on, which stay until `ranges` removes them. A run that follows a long
  // one goes through `ranges` from its first row: runs tend to be alike
  // (a range of "_id"s, a key value's documents), and a run that turns out
  // short costs one range once, after which runs start at the cursor again.
  // A row found that `take` (given the cursor on it) turns down stays, and
  // is treated as a row not found: no range reaches over it.
  template <typename Take = TakeEvery>
  std::expected<void, StorageError> drop_into(RangeRemover& ranges, std::string_view key,
                                              const Take& take = {}) {
    auto found = seek(key);
    if (!found) return std::unexpected(std::move(found.error()));
    bool taken = *found;
    if (taken) {
      auto ok = take(cursor_);
      if (!ok) return std::unexpected(std::move(ok.error()));
      taken = *ok;
    }
    if (!taken) {
      end_run();
      run_ = 0;
      // The walk may have passed rows that the open range does not hold.
      return ranges.flush();
    }
    if (!next_row_) end_run();
    run_ = next_row_ ? run_ + 1 : 1;
    if (run_ == 1 && last_run_long_) {
      ranged_run_ = true;
      return ranges.add(key, false);
    }
    // Every row of this run so far is in the open range.
    if (ranged_run_) return ranges.add(key, true);
    if (run_ <= kRunRows) {
      if (run_ == 1) {
        if (auto r = ranges.flush(); !r) return r;
      }
      return remove_here();
    }
    // The run's first row past those removed here starts a range.
    return ranges.add(key, run_ > kRunRows + 1);
  }

 private:
  // The run that ends now sets how the next one starts.
  void end_run() {
    if (run_ > 0) last_run_long_ = run_ > kRunRows;
    ranged_run_ = false;
  }

  static constexpr int kSteps = 4;
  morvalen_wt::Cursor& cursor_;
  static constexpr unsigned kProbeEvery = 16;
  // Gaps in a row, of those that all the steps tried, wider than kSteps
  // rows.
  unsigned far_gaps_ = 0;
  // Seeks begun after two such gaps.
  unsigned gaps_ = 0;
  // The cursor rests on a row at or before the next key asked for.
  bool placed_ = false;
  // The last seek found its row one step on from the row found before it.
  bool next_row_ = false;
  // Rows found so far in the current run of neighbours.
  size_t run_ = 0;
  // The last run that ended had more than kRunRows rows.
  bool last_run_long_ = false;
  // The current run goes through the range remover from its first row.
  bool ranged_run_ = false;
};

// Removes the rows of `batches` (per index, by position in the context's
// list) from `table` in the table's order, the indexes by name and each
// index's rows ascending, through one walker on `cursor` (opened on first
// use); `drop` removes one row given the walker, its ranges, the index's
// name and the row.
template <typename Drop>
std::expected<void, StorageError> drop_per_index(morvalen_wt::Session& s, const DeleteContext& ctx,
                                                 std::vector<KeyBatch>& batches,
                                                 std::optional<morvalen_wt::Cursor>& cursor,
                                                 std::string_view table, const Drop& drop) {
  std::optional<KeyWalker> walker;
  std::optional<RangeRemover> ranges;
  for (size_t i : ctx.by_name) {
    if (i >= batches.size() || batches[i].empty()) continue;
    if (!walker) {
      if (!cursor) {
        auto opened = s.open_cursor(table, kRawCursorConfig);
        if (!opened) return wt_failure(std::move(opened.error()));
        cursor.emplace(std::move(*opened));
      }
      walker.emplace(*cursor);
      ranges.emplace(s, table);
    }
    const std::string& index = ctx.indexes[i].name;
    if (auto r = batches[i].each_sorted(
            [&](std::string_view row) { return drop(*walker, *ranges, index, row); });
        !r) {
      return r;
    }
    batches[i].clear();
  }
  if (ranges) return ranges->flush();
  return {};
}

std::expected<void, StorageError> drop_deferred(morvalen_wt::Session& s, const DeleteContext& ctx,
                                                std::string_view db, std::string_view coll,
                                                ChunkCursors& cursors, DeferredDrops& drops) {
  // The records: record ids that follow one another have no row between
  // them.
  if (!drops.records.empty()) {
    RangeRemover records(s, doc_table_for(db, coll));
    for (size_t i = 0; i < drops.records.size(); ++i) {
      const int64_t id = drops.records[i];
      const bool next_to_last = i > 0 && id == drops.records[i - 1] + 1;
      if (auto r = records.add(cursors.keys.ssq(id), next_to_last); !r) return r;
    }
    if (auto r = records.flush(); !r) return r;
    drops.records.clear();
  }
  // The entries, then the claims, each table walked once in its order.
  if (auto r = drop_per_index(s, ctx, drops.entries, cursors.entries, kIndexEntriesTable,
                              [&](KeyWalker& walker, RangeRemover& ranges,
                                  const std::string& index, std::string_view entry) {
                                return walker.drop_into(ranges, cursors.keys.sssu(index, entry));
                              });
      !r) {
    return r;
  }
  // A claim goes only when the record removed holds it.
  if (auto r = drop_per_index(
          s, ctx, drops.claims, cursors.claims, kUniqueKeysTable,
          [&](KeyWalker& walker, RangeRemover& ranges, const std::string& index,
              std::string_view entry) {
            const EntryParts parts = split_entry(entry);
            auto held = [&](morvalen_wt::Cursor& at) -> std::expected<bool, StorageError> {
              // An unreadable holder is left alone, as another holder is.
              auto value = at.view_value_raw();
              if (!value) return false;
              auto holder = morvalen_wt::unpack_int(*value);
              return holder && parts.record_id && holder->value == *parts.record_id;
            };
            return walker.drop_into(ranges, cursors.keys.sssu(index, parts.escaped_key), held);
          });
      !r) {
    return r;
  }
  KeyWalker natural(cursors.natural);
  RangeRemover natural_ranges(s, kNaturalSeqTable);
  if (auto r = drops.natural.each_sorted([&](std::string_view id_key) {
        return natural.drop_into(natural_ranges, cursors.keys.ssu(id_key));
      });
      !r) {
    return r;
  }
  if (auto r = natural_ranges.flush(); !r) return r;
  drops.natural.clear();
  return {};
}

// Appends the entry of a removed document: from its stored bytes where
// they lead with a plain "_id", otherwise from raw_id_doc or the decoded
// document (`doc`, decoded here when it is not yet).
std::expected<void, StorageError> add_delete_entry(const DeleteEntryWriter& writer,
                                                   std::string_view bson,
                                                   std::expected<BsonDocument, StorageError>& doc,
                                                   bool decoded, std::vector<OplogEntry>& entries) {
  if (auto bytes = writer.entry_of_stored(bson)) {
    entries.push_back(OplogEntry{std::move(*bytes)});
    return {};
  }
  std::optional<std::string> id_doc = raw_id_doc(bson);
  if (!id_doc) {
    if (!decoded) {
      doc = decode_doc(bson);
      if (!doc) return std::unexpected(std::move(doc.error()));
    }
    const BsonValue* id = doc->get("_id");
    auto encoded = encode_id_doc(id != nullptr ? *id : BsonValue(morvalen_core::BsonNull{}));
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    id_doc = std::move(*encoded);
  }
  entries.push_back(writer.entry(*id_doc));
  return {};
}

// Removes the record at `record_id` (the cursor's table, already checked
// to hold `bson`, its stored value), its index entries, unique claims and
// natural-order row, and adds its "d" entry and pre-image when the oplog is
// on.
std::expected<void, StorageError> remove_document(
    EntryCursors& kept, morvalen_wt::Cursor& cursor, const DeleteContext& ctx,
    const DeleteEntryWriter& writer, std::string_view db, std::string_view coll, int64_t record_id,
    std::string_view id_key, std::string_view bson, std::vector<OplogEntry>& entries,
    std::vector<std::optional<std::string>>& images) {
  // The pre-image is encoded from the document, which must then be whole.
  std::expected<BsonDocument, StorageError> doc = decode_doc(bson);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (auto r = cursor.reset(); !r) return wt_failure(std::move(r.error()));
  cursor.set_key_ssq(db, coll, record_id);
  if (auto r = cursor.remove(); !r) return wt_failure(std::move(r.error()));
  note_count_change(*ctx.session, db, coll, -1);
  if (auto r = delete_index_entries(kept, db, coll, *doc, ctx.indexes, record_id); !r) return r;
  auto natural = kept.natural();
  if (!natural) return std::unexpected(std::move(natural.error()));
  if (auto r = drop_nat_entry(**natural, db, coll, id_key); !r) return r;
  if (!ctx.logging) return {};
  if (auto r = add_delete_entry(writer, bson, doc, true, entries); !r) return r;
  if (!ctx.images) {
    images.emplace_back(std::nullopt);
  } else {
    auto image = encode_doc(*doc);
    if (!image) return std::unexpected(std::move(image.error()));
    images.emplace_back(std::move(*image));
  }
  return {};
}

// Leaves in `drops` the entries of the decoded document in the indexes at
// positions `at` (every index when none), and the claims it may hold in
// the unique ones among them: every key variant (the partial filter is
// not consulted: a claim goes only with the record that holds it), as an
// entry, which names its claim and holder.
std::expected<void, StorageError> defer_decoded(const DeleteContext& ctx, const BsonDocument& doc,
                                                const std::vector<size_t>* at, int64_t record_id,
                                                DeferredDrops& drops) {
  const size_t n = at != nullptr ? at->size() : ctx.indexes.size();
  for (size_t p = 0; p < n; ++p) {
    const size_t i = at != nullptr ? (*at)[p] : p;
    const IndexDesc& index = ctx.indexes[i];
    if (ctx.claims[i]) {
      auto keys = index_key_variants(doc, index.key, index.sparse);
      if (!keys) return std::unexpected(std::move(keys.error()));
      // A regular index's entries are of the same keys, for a document
      // inside its partial filter.
      std::optional<bool> inside;
      if (!index.is_geo()) {
        auto in = doc_in_partial(doc, index);
        if (!in) return std::unexpected(std::move(in.error()));
        inside = *in;
      }
      for (const std::string& key : *keys) {
        const std::string entry = pack_entry(key, record_id);
        drops.claims[i].add(entry);
        if (inside == true) drops.entries[i].add(entry);
      }
      if (inside) continue;
    }
    auto packed = packed_entry_keys(doc, index, record_id);
    if (!packed) return std::unexpected(std::move(packed.error()));
    for (const std::string& entry : *packed) drops.entries[i].add(entry);
  }
  return {};
}

// take_positioned for a collection where some indexes read their entries
// from the stored bytes and the others need the decoded document: only
// the fields those others and "_id" read are decoded, and only their
// entries come from it. False, with nothing taken, when one of the first
// kind cannot read its entry from these bytes (the document then goes the
// way every index's entries come from the decoded document).
std::expected<bool, StorageError> take_mixed(
    const DeleteContext& ctx, const DeleteEntryWriter& writer, int64_t record_id,
    std::string_view id_key, std::string_view bson, std::vector<std::string>& scratch,
    std::vector<OplogEntry>& entries, std::vector<std::optional<std::string>>& images,
    DeferredDrops& drops) {
  scratch.resize(ctx.some_plans.size());
  for (size_t i = 0; i < ctx.some_plans.size(); ++i) {
    if (!ctx.some_plans[i]) continue;
    const RawKeyOutcome outcome = raw_entry_key(bson, *ctx.some_plans[i], record_id, scratch[i]);
    if (outcome == RawKeyOutcome::kDecode) return false;
    if (outcome == RawKeyOutcome::kNone) scratch[i].clear();
  }
  std::expected<BsonDocument, StorageError> doc =
      ctx.decoded_fields ? decode_fields(bson, *ctx.decoded_fields) : decode_doc(bson);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (ctx.logging) {
    // The document decoded for the entries holds its "_id" too.
    if (auto r = add_delete_entry(writer, bson, doc, true, entries); !r) {
      return std::unexpected(std::move(r.error()));
    }
    images.emplace_back(ctx.images ? std::optional<std::string>(bson) : std::nullopt);
  }
  drops.natural.add(id_key);
  if (auto r = defer_decoded(ctx, *doc, &ctx.decoded_at, record_id, drops); !r) {
    return std::unexpected(std::move(r.error()));
  }
  for (size_t i = 0; i < ctx.some_plans.size(); ++i) {
    if (!ctx.some_plans[i] || scratch[i].empty()) continue;
    drops.entries[i].add(scratch[i]);
    if (ctx.claims[i]) drops.claims[i].add(scratch[i]);
  }
  return true;
}

// Takes the record a chunk's document cursor stands on (`bson`, its
// stored value, already tested) for removal, and adds its "d" entry and
// pre-image when the oplog is on. Its index entries, unique claims and
// natural-order row are left in `drops` for drop_deferred, and the caller
// removes the record. Everything read from `bson` (a view of the engine's
// bytes, valid while the cursor stays on the record) is taken here.
std::expected<void, StorageError> take_positioned(
    const DeleteContext& ctx, const DeleteEntryWriter& writer, int64_t record_id,
    std::string_view id_key, std::string_view bson, std::vector<std::string>& scratch,
    std::vector<OplogEntry>& entries, std::vector<std::optional<std::string>>& images,
    DeferredDrops& drops) {
  // Entries of indexes that read only top-level fields come from the
  // stored bytes; the document is then decoded only when one of them
  // cannot (see raw_entry_key). Each index's entry lands in `scratch` and
  // is kept only once every index has given its own.
  // An index without an entry for the document leaves its string empty
  // (an entry never is).
  if (!ctx.some_plans.empty()) {
    auto mixed =
        take_mixed(ctx, writer, record_id, id_key, bson, scratch, entries, images, drops);
    if (!mixed) return std::unexpected(std::move(mixed.error()));
    if (*mixed) return {};
  }
  bool raw_entries = ctx.indexes.empty() || !ctx.raw_plans.empty();
  if (raw_entries) {
    scratch.resize(ctx.raw_plans.size());
    for (size_t i = 0; i < ctx.raw_plans.size(); ++i) {
      const RawKeyOutcome outcome = raw_entry_key(bson, ctx.raw_plans[i], record_id, scratch[i]);
      if (outcome == RawKeyOutcome::kDecode) {
        raw_entries = false;
        break;
      }
      if (outcome == RawKeyOutcome::kNone) scratch[i].clear();
    }
  }
  // Only what the index keys and "_id" need is decoded: the stored bytes
  // serve as the pre-image.
  std::expected<BsonDocument, StorageError> doc;
  if (!raw_entries) {
    doc = ctx.fields ? decode_fields(bson, *ctx.fields) : decode_doc(bson);
    if (!doc) return std::unexpected(std::move(doc.error()));
  }
  if (ctx.logging) {
    // A document decoded for its index keys holds its "_id" too.
    if (auto r = add_delete_entry(writer, bson, doc, !raw_entries, entries); !r) return r;
    images.emplace_back(ctx.images ? std::optional<std::string>(bson) : std::nullopt);
  }
  drops.natural.add(id_key);
  if (raw_entries) {
    for (size_t i = 0; i < ctx.raw_plans.size(); ++i) {
      if (scratch[i].empty()) continue;
      drops.entries[i].add(scratch[i]);
      if (ctx.claims[i]) drops.claims[i].add(scratch[i]);
    }
  }
  if (!raw_entries) return defer_decoded(ctx, *doc, nullptr, record_id, drops);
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
  const DocMatcher matches(filter, variables, collation);
  const DeleteEntryWriter writer(*ctx);
  std::optional<morvalen_wt::Cursor> cursor;
  EntryCursors kept(s);
  std::vector<OplogEntry> entries;
  std::vector<std::optional<std::string>> images;
  uint64_t removed = 0;
  for (const CandidateDoc& c : *candidates) {
    auto hit = matches(c.doc);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (!*hit) continue;
    if (!cursor) {
      auto opened = s.open_cursor(doc_table_for(db, coll));
      if (!opened) return wt_failure(std::move(opened.error()));
      cursor.emplace(std::move(*opened));
    }
    if (auto r = remove_document(kept, *cursor, *ctx, writer, db, coll, c.record_id, c.id_key,
                                 c.doc, entries, images);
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
  // In index order: one ascending run of record ids per key value.
  std::vector<int64_t> merged;
  std::vector<size_t> runs;
  sort_runs(out, merged, runs, std::less<int64_t>());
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
  const DocMatcher test(filter, variables, collation);
  std::vector<int64_t> matches;
  for (const CandidateDoc& c : *candidates) {
    auto hit = test(c.doc);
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
    std::span<const int64_t> matches, size_t start, const BsonDocument& filter,
    const BsonDocument& variables, const Collation* collation) {
  auto ctx = delete_context(store, s, db, coll);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto cursors = chunk_cursors(s, db, coll);
  if (!cursors) return std::unexpected(std::move(cursors.error()));
  const DocMatcher matches_filter(filter, variables, collation);
  const DeleteEntryWriter writer(*ctx);
  morvalen_wt::Cursor& cursor = cursors->docs;
  KeyWalker docs(cursor);
  std::vector<OplogEntry> entries;
  std::vector<std::optional<std::string>> images;
  ChunkOutcome out;
  DeferredDrops deferred;
  deferred.entries.resize(ctx->indexes.size());
  deferred.claims.resize(ctx->indexes.size());
  deferred.records.reserve(kDeleteChunkDocs);
  // Room for a full chunk of short keys, so that the batches seldom grow.
  constexpr size_t kKeyBytes = 32;
  deferred.natural.reserve(kDeleteChunkDocs, kDeleteChunkDocs * kKeyBytes);
  for (size_t i = 0; i < ctx->indexes.size(); ++i) {
    deferred.entries[i].reserve(kDeleteChunkDocs, kDeleteChunkDocs * kKeyBytes);
    if (ctx->claims[i]) deferred.claims[i].reserve(kDeleteChunkDocs, kDeleteChunkDocs * kKeyBytes);
  }
  std::vector<std::string> scratch;
  if (ctx->logging) {
    const size_t most = std::min(kDeleteChunkDocs, matches.size() - start);
    entries.reserve(most);
    images.reserve(most);
  }
  size_t bytes = 0;
  // The last record left for a range.
  std::optional<int64_t> last_deferred;
  for (size_t p = start; p < matches.size(); ++p) {
    if (out.removed >= kDeleteChunkDocs || bytes >= kDeleteChunkBytes) break;
    ++out.consumed;
    const int64_t record_id = matches[p];
    auto found = docs.seek(cursors->keys.ssq(record_id));
    if (!found) return std::unexpected(std::move(found.error()));
    // Removed since the scan.
    if (!*found) continue;
    // The engine's bytes, valid while the cursor stays on the record.
    auto record = cursor.view_value_u();
    if (!record) return wt_failure(std::move(record.error()));
    auto parts = unframe_doc_value(*record);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // Changed since the scan so that it no longer matches.
    auto hit = matches_filter(parts->bson);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (!*hit) continue;
    const size_t size = parts->bson.size();
    if (auto r = take_positioned(*ctx, writer, record_id, parts->id_key, parts->bson, scratch,
                                 entries, images, deferred);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Everything read from the record is taken. Record ids that follow one
    // another have no row between them: a run of more than kRunRows of them
    // goes as a range at the chunk's end, and any other record at once,
    // where the cursor stands.
    const bool continues =
        last_deferred && *last_deferred < record_id && record_id - 1 == *last_deferred;
    const bool long_run = p + kRunRows < matches.size() &&
                          matches[p + kRunRows] - static_cast<int64_t>(kRunRows) == record_id;
    if (continues || long_run) {
      deferred.records.push_back(record_id);
      last_deferred = record_id;
    } else if (auto r = docs.remove_here(); !r) {
      return std::unexpected(std::move(r.error()));
    }
    bytes += size;
    if (ctx->images) bytes += size;
    ++out.removed;
  }
  // The chunk's removals count as one change: the notes of a run on one
  // collection add up anyway.
  if (out.removed > 0) note_count_change(s, db, coll, -static_cast<int64_t>(out.removed));
  if (auto r = drop_deferred(s, *ctx, db, coll, *cursors, deferred); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (ctx->logging && !entries.empty()) {
    if (auto r = store.emit_oplog_entries(s, std::move(entries), std::move(images)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return out;
}

// How many parts the chunks of `matches` are removed in, side by side: one
// per kDeleteChunkDocs matches, at most kDeleteParts and no more than the
// threads the process can run at once; a single part for a filter whose
// test cannot run on several threads at once.
size_t delete_parts(size_t matches, const BsonDocument& filter, const Collation* collation) {
  if (collation != nullptr || !morvalen_core::query::is_thread_safe_filter(filter)) return 1;
  const size_t threads = morvalen_core::usable_threads();
  return std::max<size_t>(1, std::min({kDeleteParts, threads, matches / kDeleteChunkDocs}));
}

}  // namespace

std::expected<uint64_t, StorageError> Storage::delete_matching(
    std::string_view db, std::string_view coll, const BsonDocument& filter, uint64_t limit,
    const BsonDocument& variables, const Collation* collation) {
  auto ticket = write_tickets_->acquire();

  if (limit != 0 || ACTIVE_TXN_SESSION != nullptr) {
    return retry_locked_write_conflicts("delete_matching", db, coll, [&](morvalen_wt::Session& s) {
      return delete_single_txn_step(*this, s, db, coll, filter, limit, variables, collation);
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

  // The chunks of a large delete are independent statements over disjoint
  // documents: the matches are cut into slices of a chunk's size, which the
  // parts take in order, each whenever it is free, and remove side by side,
  // each on a session of its own. Parts that meet crowded pages on the way
  // take fewer slices instead of holding the others up at the end. A slice
  // that fails stops the parts at their next chunk, as a failed chunk ends
  // the statement's later ones. The parts take threads from the budget that
  // split counts share.
  const size_t parts = delete_parts(matches.size(), filter, collation);
  const size_t slices = (matches.size() + kDeleteChunkDocs - 1) / kDeleteChunkDocs;
  std::atomic<size_t> next_slice{0};
  std::atomic<bool> failed{false};
  std::vector<std::optional<StorageError>> errors(slices);
  std::atomic<uint64_t> removed{0};
  auto run_slice = [&](size_t slice) -> std::expected<uint64_t, StorageError> {
    const size_t begin = slice * kDeleteChunkDocs;
    const size_t end = std::min(matches.size(), begin + kDeleteChunkDocs);
    const auto in_slice = std::span<const int64_t>(matches).subspan(begin, end - begin);
    uint64_t removed_here = 0;
    for (size_t p = 0; p < in_slice.size() && !failed.load(std::memory_order_relaxed);) {
      auto chunk = retry_conflicts("delete_matching_chunk",
                                   [&]() -> std::expected<ChunkOutcome, StorageError> {
                                     auto op = op_session();
                                     if (!op) return std::unexpected(std::move(op.error()));
                                     return with_statement_txn(*op, [&](morvalen_wt::Session& s) {
                                       return delete_chunk_step(*this, s, db, coll, in_slice, p,
                                                                filter, variables, collation);
                                     });
                                   });
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      p += chunk->consumed;
      removed_here += chunk->removed;
    }
    return removed_here;
  };
  run_split_parts(parts, [&](size_t) {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t slice = next_slice.fetch_add(1, std::memory_order_relaxed);
      if (slice >= slices) return;
      auto counted = run_slice(slice);
      if (!counted) {
        errors[slice] = std::move(counted.error());
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      removed.fetch_add(*counted, std::memory_order_relaxed);
    }
  });
  // The error that removing the slices in turn would meet first: the first
  // slice's that has one.
  for (std::optional<StorageError>& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  return removed.load();
}

}  // namespace morvalen_storage
