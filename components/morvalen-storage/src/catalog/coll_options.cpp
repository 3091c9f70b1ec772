/*
 * Builds, reads and changes the options document kept for a collection, and deletes the oldest
 * documents of capped collections once they pass their bounds. Option changes run under the
 * namespace's DDL lock as read, merge, write, and a collMod is then also logged. The oplog's own
 * options are computed from the live pruning limit and bypass the catalog. Trimming goes in two
 * steps on the caller's session: one loads the bounds and all records, the other removes records
 * from the front while updating the running total, the indexes, the count notes and the pending
 * oplog entries.
 */
#include "morvalen_storage/coll_options.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "morvalen_storage/catalog.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/collection_counts.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Callers pair this with oplog_enabled(), so with the oplog off a collection of this name is
// handled like an ordinary one.
bool is_oplog_collection(std::string_view db, std::string_view coll) {
  return db == kOplogDb && coll == kOplogColl;
}

// Truncation toward zero with saturation; NaN is 0.
int64_t saturating_i64(double d) {
  if (std::isnan(d)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  // Casting an out-of-range double to int64_t is undefined, so both ends are cut off first. 2^63
  // is one past the maximum and must saturate, hence >=, while -2^63 is exactly the minimum and
  // may go through the cast, hence a plain < below.
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

// An absent bound and one of a non-numeric type both give nullopt, which the trim reads as no
// limit. Doubles lose their fraction: 2.9 becomes 2 and -2.9 becomes -2.
std::optional<int64_t> capped_bound(const BsonValue* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int32()) return value->as_int32();
  if (value->is_int64()) return value->as_int64();
  if (value->is_double()) return saturating_i64(value->as_double());
  return std::nullopt;
}

// Only a boolean true counts; a numeric 1 leaves the collection uncapped.
bool options_capped(const BsonDocument& options) {
  const BsonValue* capped = options.get("capped");
  return capped != nullptr && capped->is_bool() && capped->as_bool();
}

BsonDocument oplog_collection_options(int64_t max_entries) {
  int64_t size = 0;
  // On overflow the builtin stores the wrapped product in size, so the branch must overwrite it.
  // The saturated value takes its sign from max_entries.
  if (__builtin_mul_overflow(max_entries, kOplogBytesPerEntry, &size)) {
    size =
        max_entries < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  BsonDocument doc;
  doc.append("capped", true);
  doc.append("size", size);
  doc.append("max", max_entries);
  return doc;
}

// The time goes in big-endian, so comparing suffixes byte by byte orders them by time first. Only
// the low 16 bits of the counter fit: 0x12345 is stored as 0x23 0x45, and the counter part repeats
// after 65536 values.
TimeseriesSuffix timeseries_suffix(uint64_t wall_nanos, uint64_t counter) {
  TimeseriesSuffix out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(wall_nanos >> (56 - 8 * i));
  out[8] = static_cast<uint8_t>(counter >> 8);
  out[9] = static_cast<uint8_t>(counter);
  return out;
}

// Whole seconds and the remainder are converted apart, so the result is in nanoseconds whatever
// the clock's tick: 1.5 s gives 1 * 1000000000 + 500000000. A clock set before the epoch gives 0
// instead of wrapping to a huge unsigned value.
uint64_t wall_clock_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1000000000ULL + static_cast<uint64_t>(nanos.count());
}

// ---- Store methods -------------------------------------------------------

std::expected<BsonDocument, StorageError> Storage::get_collection_options(std::string_view db,
                                                                          std::string_view coll) {
  if (oplog_enabled() && is_oplog_collection(db, coll)) {
    return oplog_collection_options(prune_ctx_->max_entries.load());
  }
  // Read by most commands: a cached entry answers without a session, as
  // the pooled session below would read it.
  if (auto hit = catalog_entry_if_cached(conn_.get(), db, coll)) return hit->options;
  auto op = own_session();
  if (!op) return std::unexpected(std::move(op.error()));
  auto options = coll_options(op->get(), db, coll);
  if (!options) return std::unexpected(std::move(options.error()));
  // A collection without stored options yields an empty document, so callers can't tell it from
  // one whose stored options are empty.
  return options->value_or(BsonDocument{});
}

std::expected<std::shared_ptr<const BsonDocument>, StorageError> Storage::shared_collection_options(
    std::string_view db, std::string_view coll) {
  // The oplog skips the cache because its options are computed on each call from the current
  // limit.
  if (!(oplog_enabled() && is_oplog_collection(db, coll))) {
    if (auto hit = catalog_entry_if_cached(conn_.get(), db, coll)) {
      // Takes over the entry's ownership, so the options live as long as
      // the pointer does, whatever the cache drops meanwhile.
      const BsonDocument* options = &hit->options;
      // The aliasing constructor shares ownership of the whole entry but points at its options,
      // which avoids a copy. The address is taken before the move, since hit is null afterwards.
      return std::shared_ptr<const BsonDocument>(std::move(hit), options);
    }
  }
  auto options = get_collection_options(db, coll);
  if (!options) return std::unexpected(std::move(options.error()));
  return std::make_shared<const BsonDocument>(std::move(*options));
}

std::expected<void, StorageError> Storage::set_collection_options(std::string_view db,
                                                                  std::string_view coll,
                                                                  const BsonDocument& options) {
  // Held until return, so the read, merge and write below can't interleave with another holder of
  // this lock and lose its change.
  auto held = lock_for_ddl(db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  // No transaction: each write commits by itself.
  auto session = conn_->open_session();
  if (!session) return wt_failure(std::move(session.error()));
  // A missing collection is created here, and a failure further down does not undo that.
  if (auto r = ensure_collection(*session, db, coll, data_nonlogged_); !r) return r;
  auto stored = coll_options(*session, db, coll);
  if (!stored) return std::unexpected(std::move(stored.error()));
  BsonDocument merged = stored->value_or(BsonDocument{});
  merge_options(merged, options);
  return write_coll_options(*session, db, coll, merged);
}

std::expected<void, StorageError> Storage::coll_mod(std::string_view db, std::string_view coll,
                                                    const BsonDocument& changes) {
  auto held = lock_for_ddl(db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  auto session = conn_->open_session();
  if (!session) return wt_failure(std::move(session.error()));
  if (auto r = ensure_collection(*session, db, coll, data_nonlogged_); !r) return r;
  auto stored = coll_options(*session, db, coll);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Kept apart from merged because the oplog entry must carry the values from before the change.
  const BsonDocument prior = stored->value_or(BsonDocument{});
  BsonDocument merged = prior;
  merge_options(merged, changes);
  if (auto r = write_coll_options(*session, db, coll, merged); !r) return r;
  if (!oplog_enabled()) return {};

  auto uuid = morvalen_storage::collection_uuid(*session, db, coll);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  BsonDocument o;
  o.append("collMod", std::string(coll));
  // Logs the changes as the caller gave them, not the merged result.
  for (const auto& [name, value] : changes) o.append(name, value);
  BsonDocument old;
  old.append(std::string(kUuidField), uuid_binary(*uuid));
  for (const auto& [name, value] : prior) {
    // The uuid was already appended from the catalog lookup; copying the stored field too would
    // put the key in twice.
    if (name != kUuidField) old.append(name, value);
  }
  OplogEntry entry = oplog_entry_command(db, *uuid, std::move(o));
  // std::get throws if the entry holds another form, so this relies on command entries being built
  // as a document.
  std::get<BsonDocument>(entry.form).append("o2", BsonDocument{{"collectionOptions_old", old}});
  std::vector<OplogEntry> entries;
  entries.push_back(std::move(entry));
  // Written after the options committed: a failure here leaves the change
  // stored but not logged.
  auto emitted = emit_oplog(*session, std::move(entries), {std::nullopt});
  if (!emitted) return std::unexpected(std::move(emitted.error()));
  return {};
}

std::expected<bool, StorageError> Storage::collection_is_capped(std::string_view db,
                                                                std::string_view coll) {
  if (oplog_enabled() && is_oplog_collection(db, coll)) return true;
  auto op = own_session();
  if (!op) return std::unexpected(std::move(op.error()));
  auto options = coll_options(op->get(), db, coll);
  if (!options) return std::unexpected(std::move(options.error()));
  return *options && options_capped(**options);
}

// Reads through the caller's session, unlike collection_is_capped, which takes its own. The
// field's presence decides; its value is not looked at.
std::expected<bool, StorageError> Storage::is_timeseries(morvalen_wt::Session& session,
                                                         std::string_view db,
                                                         std::string_view coll) {
  auto options = coll_options(session, db, coll);
  if (!options) return std::unexpected(std::move(options.error()));
  return *options && (*options)->contains("timeseries");
}

TimeseriesSuffix Storage::timeseries_doc_suffix() {
  uint64_t nanos = wall_clock_nanos();
  // The atomic increment gives concurrent calls different counters, so suffixes made at the same
  // clock reading differ until the low 16 bits come round again.
  return timeseries_suffix(nanos, ts_suffix_counter_.fetch_add(1));
}

// Returns nullopt when there is nothing to enforce: no options, not capped, or neither bound
// usable. Otherwise it loads every document of the collection into memory, so the cost grows with
// the collection, not with the number of evictions.
std::expected<std::optional<CappedTrim>, StorageError> Storage::begin_capped_trim(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll, bool want_oplog) {
  auto options = coll_options(session, db, coll);
  if (!options) return std::unexpected(std::move(options.error()));
  if (!*options || !options_capped(**options)) return std::nullopt;
  CappedTrim trim;
  trim.size = capped_bound((*options)->get("size"));
  trim.max = capped_bound((*options)->get("max"));
  if (!trim.size && !trim.max) return std::nullopt;

  // Record ids grow with insertion: the oldest document comes first.
  auto docs = scan_docs(session, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  for (ScannedDoc& d : *docs) {
    // Counts the encoded document bytes only, without keys or index entries. It must run before
    // the next line moves d.doc away.
    trim.total += static_cast<int64_t>(d.doc.size());
    trim.records.push_back({d.record_id, std::move(d.id_key), std::move(d.doc)});
  }
  if (want_oplog) {
    auto enabled = pre_post_images_enabled(session, db, coll);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    trim.record_images = *enabled;
  }
  return trim;
}

// Removes records from the oldest on until the trim is within bounds. An error can leave some
// records already removed and their entries appended, so the caller has to discard the work as a
// whole. When want_oplog is set, entries and images grow together, one image slot per delete.
std::expected<void, StorageError> Storage::evict_capped(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll, CappedTrim& trim,
    const std::function<bool(const std::string&)>& keep, const std::vector<IndexDesc>& indexes,
    bool want_oplog, std::string_view ns, const std::optional<Uuid>& uuid,
    std::vector<OplogEntry>& entries, std::vector<std::optional<std::string>>& images) {
  if (!trim.over()) return {};
  auto cursor = session.open_cursor(doc_table_for(db, coll));
  if (!cursor) return wt_failure(std::move(cursor.error()));
  while (!trim.records.empty() && trim.over()) {
    const CappedTrim::Record& d = trim.records.front();
    // Stops at the first kept record instead of skipping it. With A, B, C from oldest to newest
    // and B kept, A may go but C stays, even if the bounds are still exceeded.
    if (keep(d.id_key)) break;
    auto doc = decode_doc(d.doc);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (auto r = cursor->reset(); !r) return wt_failure(std::move(r.error()));
    cursor->set_key_ssq(db, coll, d.record_id);
    if (auto r = cursor->remove(); !r) {
      // A record that is already gone is no error, but it must not lower the count a second time.
      // Its index and natural-order entries are still cleared below.
      if (r.error().code != morvalen_wt::kNotFound) return wt_failure(std::move(r.error()));
    } else {
      note_count_change(session, db, coll, -1);
    }
    if (auto r = delete_index_entries(session, db, coll, *doc, indexes, d.record_id); !r) return r;
    if (auto r = delete_nat_entry(session, db, coll, d.id_key); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (want_oplog) {
      const BsonValue* id = doc->get("_id");
      auto id_doc = encode_id_doc(id != nullptr ? *id : BsonValue(morvalen_core::BsonNull{}));
      if (!id_doc) return std::unexpected(std::move(id_doc.error()));
      auto entry = oplog_entry_crud("d", ns, uuid, *id_doc, *id_doc);
      if (!entry) return std::unexpected(std::move(entry.error()));
      entries.push_back(std::move(*entry));
      if (trim.record_images) {
        auto image = encode_doc(*doc);
        if (!image) return std::unexpected(std::move(image.error()));
        images.push_back(std::move(*image));
      } else {
        // The empty slot keeps images aligned by position with entries.
        images.push_back(std::nullopt);
      }
    }
    // d refers to the front record, so its size has to be subtracted before pop_front destroys it.
    // A total of 900 with a 300-byte front record becomes 600.
    trim.total -= static_cast<int64_t>(d.doc.size());
    trim.records.pop_front();
  }
  return {};
}

// Rescans the collection on each call, so documents the session has just written count toward the
// bounds. protected_keys holds encoded id keys, the same form as the records' id_key.
std::expected<void, StorageError> Storage::enforce_capped_bounds(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const std::unordered_set<std::string>& protected_keys, const std::vector<IndexDesc>& indexes,
    bool want_oplog, std::string_view ns, const std::optional<Uuid>& uuid,
    std::vector<OplogEntry>& entries, std::vector<std::optional<std::string>>& images) {
  auto trim = begin_capped_trim(session, db, coll, want_oplog);
  if (!trim) return std::unexpected(std::move(trim.error()));
  if (!*trim) return {};
  // The documents of the current insert stay, even alone over the bounds.
  return evict_capped(
      session, db, coll, **trim,
      [&](const std::string& key) { return protected_keys.contains(key); }, indexes, want_oplog, ns,
      uuid, entries, images);
}

}  // namespace morvalen_storage
