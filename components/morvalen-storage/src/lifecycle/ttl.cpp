/*
 * Deletes documents whose date field has outlived the lifetime set on a TTL index. A sweep lists
 * the cataloged namespaces under the DDL mutex, then prunes them one at a time, each under its
 * collection lock and in a session of its own. Inside one attempt the index rows give the expiry
 * rules, a scan gives the candidates, and an expired document is removed along with its index
 * entries and nat entry. Oplog entries are gathered on the way and emitted together after the last
 * removal, in the same session.
 */
#include "morvalen_storage/ttl.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "morvalen_core/paths.h"
#include "morvalen_storage/catalog.h"
#include "morvalen_storage/collection_counts.h"
#include "morvalen_storage/drops.h"
#include "morvalen_storage/index_build.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// The lifetime an expireAfterSeconds value gives; none when the index is
// not a TTL index.
std::optional<double> lifetime_of(const BsonValue& value) {
  double seconds = 0;
  if (value.is_int32()) {
    seconds = value.as_int32();
  } else if (value.is_int64()) {
    seconds = static_cast<double>(value.as_int64());
  } else if (value.is_double()) {
    seconds = value.as_double();
  } else {
    return std::nullopt;
  }
  // NaN needs its own test because NaN < 0 is false. Zero is kept as a valid lifetime: the
  // document expires once its date lies in the past.
  if (std::isnan(seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

// Every (db, coll) of the collection catalog, in key order.
std::expected<std::vector<std::pair<std::string, std::string>>, StorageError> catalog_namespaces(
    morvalen_wt::Session& s) {
  auto cursor = s.open_cursor(kCollectionsTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  return read_ss_keys(*cursor);
}

}  // namespace

// Rows without a usable expireAfterSeconds are skipped without an error, so an empty result means
// nothing here can expire. The rule applies to the first key field alone: a key of {a: 1, b: 1} is
// judged by a.
std::vector<TtlField> ttl_spec_of(const std::vector<IndexRow>& rows) {
  std::vector<TtlField> out;
  for (const IndexRow& row : rows) {
    const BsonValue* expire = row.options.get(kExpireAfterOption);
    if (expire == nullptr || row.key.empty()) continue;
    auto seconds = lifetime_of(*expire);
    if (!seconds) continue;
    out.push_back({row.key.begin()->first, *seconds});
  }
  return out;
}

// One exceeded lifetime is enough, so with several rules on a field the shortest decides. A field
// that is missing or holds anything but a date is passed over.
bool ttl_expired(const BsonDocument& doc, const std::vector<TtlField>& spec, int64_t now_millis) {
  for (const TtlField& field : spec) {
    const BsonValue* value = morvalen_core::paths::get_path(doc, field.path);
    if (value == nullptr || value->type() != morvalen_core::BsonType::kDateTime) continue;
    // In long double so that dates near the ends of the range neither wrap
    // nor lose the sign of the difference.
    const long double age_millis = static_cast<long double>(now_millis) -
                                   static_cast<long double>(value->as_date_time().millis);
    // With now at 100000 and a date of 39000 the age is 61 and exceeds a lifetime of 60; a date of
    // 40000 gives exactly 60 and the document stays. Future dates give a negative age, which no
    // lifetime is below.
    const double age = static_cast<double>(age_millis) / 1000.0;
    if (age > field.seconds) return true;
  }
  return false;
}

std::expected<uint64_t, StorageError> Storage::prune_ttl_all_collections(int64_t now_millis) {
  std::vector<std::pair<std::string, std::string>> namespaces;
  {
    // Held just for the listing and released before prune_ttl takes a collection lock. The list
    // may be out of date by then, which is why prune_ttl reads the index rows again.
    std::lock_guard ddl(ddl_mutex_);
    auto session = conn_->open_session();
    if (!session) return wt_failure(std::move(session.error()));
    auto listed = catalog_namespaces(*session);
    if (!listed) return std::unexpected(std::move(listed.error()));
    namespaces = std::move(*listed);
  }
  uint64_t total = 0;
  for (const auto& [db, coll] : namespaces) {
    // One collection's failure (too large for the cache, say) does not
    // keep the others from being swept.
    if (auto count = prune_ttl(db, coll, now_millis)) total += *count;
  }
  return total;
}

// Returns the number of expired documents handled by the attempt that succeeded. The step may run
// several times, so its working state is local to it, apart from removed_bytes, which the retry
// lambda resets.
std::expected<uint64_t, StorageError> Storage::prune_ttl(std::string_view db, std::string_view coll,
                                                         int64_t now_millis) {
  auto lock = coll_lock(db, coll);
  // Bytes the current attempt removed and logged.
  uint64_t removed_bytes = 0;
  auto step = [&](morvalen_wt::Session& s) -> std::expected<uint64_t, StorageError> {
    auto rows = iter_indexes(s, db, coll);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const std::vector<TtlField> spec = ttl_spec_of(*rows);
    if (spec.empty()) return 0;
    std::vector<IndexDesc> descs;
    descs.reserve(rows->size());
    // Covers the ordinary indexes as well as the TTL ones, since the document has to leave them
    // all.
    for (const IndexRow& row : *rows) descs.push_back(index_desc_of(row));
    auto docs = scan_docs(s, db, coll);
    if (!docs) return std::unexpected(std::move(docs.error()));

    // Deletions are logged like any other delete, so change streams,
    // archives and replay see expired documents go.
    const bool logged = oplog_enabled();
    bool images = false;
    std::optional<Uuid> uuid;
    const std::string ns = namespace_of(db, coll);
    if (logged) {
      auto enabled = pre_post_images_enabled(s, db, coll);
      if (!enabled) return std::unexpected(std::move(enabled.error()));
      images = *enabled;
      auto registered = collection_registered(s, db, coll);
      if (!registered) return std::unexpected(std::move(registered.error()));
      if (*registered) {
        auto got = morvalen_storage::collection_uuid(s, db, coll);
        if (!got) return std::unexpected(std::move(got.error()));
        uuid = *got;
      }
    }
    std::vector<OplogEntry> entries;
    std::vector<std::optional<std::string>> pre_images;

    auto records = s.open_cursor(doc_table_for(db, coll));
    if (!records) return wt_failure(std::move(records.error()));
    uint64_t count = 0;
    for (const ScannedDoc& scanned : *docs) {
      auto doc = decode_doc(scanned.doc);
      if (!doc) return std::unexpected(std::move(doc.error()));
      if (!ttl_expired(*doc, spec, now_millis)) continue;
      if (auto r = records->reset(); !r) return wt_failure(std::move(r.error()));
      records->set_key_ssq(db, coll, scanned.record_id);
      // A record that is already gone is tolerated: the collection count is left alone, but the
      // index and nat entries are still deleted.
      if (auto r = records->remove(); !r) {
        if (r.error().code != morvalen_wt::kNotFound) return wt_failure(std::move(r.error()));
      } else {
        note_count_change(s, db, coll, -1);
      }
      if (auto r = delete_index_entries(s, db, coll, *doc, descs, scanned.record_id); !r) {
        return std::unexpected(std::move(r.error()));
      }
      if (auto r = delete_nat_entry(s, db, coll, scanned.id_key); !r) {
        return std::unexpected(std::move(r.error()));
      }
      ++count;
      removed_bytes += scanned.doc.size() + scanned.id_key.size();
      if (!logged) continue;
      const BsonValue* id = doc->get("_id");
      auto id_doc = encode_id_doc(id != nullptr ? *id : BsonValue{});
      if (!id_doc) return std::unexpected(std::move(id_doc.error()));
      // The entry carries just the _id document, in both places; the full body travels as the
      // pre-image when images are enabled.
      auto entry = oplog_entry_crud("d", ns, uuid, *id_doc, *id_doc);
      if (!entry) return std::unexpected(std::move(entry.error()));
      entries.push_back(std::move(*entry));
      // Pushed even when empty, so that pre_images[i] stays paired with entries[i].
      pre_images.push_back(images ? std::optional<std::string>(scanned.doc) : std::nullopt);
    }
    if (!entries.empty()) {
      auto emitted = emit_oplog(s, std::move(entries), std::move(pre_images));
      if (!emitted) return std::unexpected(std::move(emitted.error()));
    }
    return count;
  };
  // Each attempt holds the collection lock and runs in a session of its
  // own, never in the caller's user transaction; the pause between
  // attempts is taken without the lock.
  return retry_conflicts("prune_ttl", [&]() -> std::expected<uint64_t, StorageError> {
    std::lock_guard held(*lock);
    // Without the reset, a retry would add its bytes to those of the attempt rolled back before
    // it, and a plain conflict could be taken for an oversized transaction.
    removed_bytes = 0;
    auto session = conn_->open_session();
    if (!session) return wt_failure(std::move(session.error()));
    OpSession op = OpSession::owned(std::move(*session));
    auto pruned = with_statement_txn(op, step);
    // A rollback can come from a conflict or from a transaction too big for the cache. The bytes
    // removed are weighed against the budget to tell them apart, and the second case is returned
    // as an error of its own.
    if (!pruned && rollback_outgrew_budget(pruned.error(), removed_bytes, txn_byte_budget())) {
      return std::unexpected(StorageError(StorageError::TransactionTooLargeForCache{}));
    }
    return pruned;
  });
}

}  // namespace morvalen_storage
