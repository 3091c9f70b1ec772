#include "morvalen_storage/single_doc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "morvalen_core/query.h"
#include "morvalen_storage/collection_counts.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/find_oplog_rs.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/lookups.h"
#include "morvalen_storage/multikey.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage/planner.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/sessions.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/unique_claims.h"
#include "morvalen_storage/user_records.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::ObjectId;

namespace {

std::unexpected<StorageError> failure(StorageError e) { return std::unexpected(std::move(e)); }

constexpr std::string_view kProfileCollection = "system.profile";

// A cursor on the namespace's document shard table; the table is created
// first when it is missing (a namespace registered by a UUID or options
// write alone has none yet).
std::expected<morvalen_wt::Cursor, StorageError> doc_table_cursor(morvalen_wt::Session& session,
                                                                  std::string_view db,
                                                                  std::string_view coll,
                                                                  bool data_nonlogged) {
  const std::string table = doc_table_for(db, coll);
  auto cursor = session.open_cursor(table);
  if (cursor) return std::move(*cursor);
  if (cursor.error().code != morvalen_wt::kNoEntry) return wt_failure(std::move(cursor.error()));
  if (auto r = session.create(table, data_table_cfg(kDocTableFormat, data_nonlogged)); !r) {
    return wt_failure(std::move(r.error()));
  }
  cursor = session.open_cursor(table);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  return std::move(*cursor);
}

// The record of (db, coll, record id) found by a search on `cursor`;
// none when there is no such record.
std::expected<std::optional<std::string>, StorageError> read_record(morvalen_wt::Cursor& cursor,
                                                                    std::string_view db,
                                                                    std::string_view coll,
                                                                    int64_t record_id) {
  cursor.set_key_ssq(db, coll, record_id);
  if (auto r = cursor.search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return std::nullopt;
    return wt_failure(std::move(r.error()));
  }
  auto value = cursor.get_value_u();
  if (!value) return wt_failure(std::move(value.error()));
  return std::move(*value);
}

// The "u"/"d"/"i" entry of one write with its image slot, emitted in the
// write's statement.
std::expected<void, StorageError> emit_crud(Storage& store, morvalen_wt::Session& session,
                                            std::string_view op, std::string_view db,
                                            std::string_view coll, const CollMeta& meta,
                                            std::string_view o, const BsonValue& id,
                                            std::optional<std::string> image) {
  auto uuid = meta_uuid(session, db, coll, meta.uuid);
  if (!uuid) return failure(std::move(uuid.error()));
  auto o2 = encode_id_doc(id);
  if (!o2) return failure(std::move(o2.error()));
  auto entry = oplog_entry_crud(op, namespace_of(db, coll), *uuid, o, *o2);
  if (!entry) return failure(std::move(entry.error()));
  std::vector<OplogEntry> entries;
  entries.push_back(std::move(*entry));
  std::vector<std::optional<std::string>> images;
  images.push_back(std::move(image));
  if (auto r = store.emit_oplog(session, std::move(entries), std::move(images)); !r) {
    return failure(std::move(r.error()));
  }
  return {};
}

// What an insert writes, worked out before its statement runs.
struct PreparedInsert {
  BsonDocument doc;       // with `_id`
  std::string id_key;     // without a time-series suffix
  std::string stored;     // the record's BSON bytes, `_id` first
  std::string oplog_doc;  // the entry's "o": the caller's field order
};

std::expected<PreparedInsert, StorageError> prepare_insert(std::string_view bytes) {
  PreparedInsert out;
  auto doc = decode_doc(bytes);
  if (!doc) return failure(std::move(doc.error()));
  out.doc = std::move(*doc);
  const auto id_pos = out.doc.index_of("_id");
  if (!id_pos) out.doc.append("_id", new_object_id());
  auto key = id_key(*out.doc.get("_id"));
  if (!key) return failure(std::move(key.error()));
  out.id_key = std::move(*key);
  if (id_pos && *id_pos == 0) {
    // Already in stored form: kept byte for byte.
    out.stored = std::string(bytes);
    out.oplog_doc = out.stored;
  } else {
    auto stored = encode_doc(out.doc);
    if (!stored) return failure(std::move(stored.error()));
    out.stored = std::move(*stored);
    out.oplog_doc = id_pos ? std::string(bytes) : morvalen_core::encode_document(out.doc);
  }
  if (out.stored.size() > kMaxDocumentBytes) {
    return failure(StorageError::DocumentTooLarge{out.stored.size()});
  }
  return out;
}

}  // namespace

// ---- Metadata -------------------------------------------------------------

std::expected<CollMeta, StorageError> coll_meta(morvalen_wt::Session& session, std::string_view db,
                                                std::string_view coll) {
  auto options = coll_options(session, db, coll);
  if (!options) return failure(std::move(options.error()));
  CollMeta meta;
  if (!*options) return meta;
  const BsonDocument& doc = **options;
  meta.uuid = stored_uuid(doc);
  meta.timeseries = doc.contains("timeseries");
  const BsonValue* images = doc.get("changeStreamPreAndPostImages");
  if (images != nullptr && images->is_document()) {
    const BsonValue* enabled = images->as_document().get("enabled");
    meta.pre_post_images = enabled != nullptr && enabled->is_bool() && enabled->as_bool();
  }
  return meta;
}

std::expected<Uuid, StorageError> meta_uuid(morvalen_wt::Session& session, std::string_view db,
                                            std::string_view coll,
                                            const std::optional<Uuid>& known) {
  if (known) return *known;
  return collection_uuid(session, db, coll);
}

std::string shell_value(const BsonValue& value) { return dup_key_value_text(value); }

// ---- Opening --------------------------------------------------------------

std::expected<std::shared_ptr<Storage>, StorageError> Storage::open(std::string_view path) {
  return open_with_config_durable(path, std::string(kDefaultWtConfig), std::nullopt);
}

std::expected<std::shared_ptr<Storage>, StorageError> Storage::open_with_config(
    std::string_view path, std::string_view config) {
  return open_with_config_durable(path, std::string(config), std::nullopt);
}

// ---- Lookups --------------------------------------------------------------

std::expected<std::optional<int64_t>, StorageError> Storage::doc_recordid(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view id_key) {
  auto packer = coll_key_packer(db, coll);
  if (!packer) return std::unexpected(std::move(packer.error()));
  return read_nat_entry(session, *packer, id_key);
}

std::expected<std::optional<std::string>, StorageError> Storage::find_by_id(std::string_view db,
                                                                            std::string_view coll,
                                                                            const BsonValue& id) {
  auto key = id_key(id);
  if (!key) return failure(std::move(key.error()));
  auto op = op_session();
  if (!op) return failure(std::move(op.error()));
  morvalen_wt::Session& session = op->get();
  auto record_id = doc_recordid(session, db, coll, *key);
  if (!record_id) return failure(std::move(record_id.error()));
  if (!*record_id) return std::nullopt;
  auto cursor = session.open_cursor(doc_table_for(db, coll));
  if (!cursor) {
    if (cursor.error().code == morvalen_wt::kNoEntry) return std::nullopt;
    return wt_failure(std::move(cursor.error()));
  }
  auto record = read_record(*cursor, db, coll, **record_id);
  if (!record) return failure(std::move(record.error()));
  if (!*record) return std::nullopt;
  auto parts = unframe_doc_value(**record);
  if (!parts) return failure(std::move(parts.error()));
  return std::string(parts->bson);
}

// ---- Writes ---------------------------------------------------------------

std::expected<std::string, StorageError> Storage::insert_one(std::string_view db,
                                                             std::string_view coll,
                                                             std::string_view doc) {
  auto ticket = write_tickets_->acquire();
  auto prepared = prepare_insert(doc);
  if (!prepared) return failure(std::move(prepared.error()));
  const PreparedInsert& p = *prepared;

  auto step = [&](morvalen_wt::Session& s) -> std::expected<std::string, StorageError> {
    if (auto r = ensure_collection(s, db, coll, data_nonlogged_); !r) return failure(r.error());
    auto meta = coll_meta(s, db, coll);
    if (!meta) return failure(std::move(meta.error()));
    std::string key = p.id_key;
    if (meta->timeseries) {
      TimeseriesSuffix suffix = timeseries_doc_suffix();
      key.append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
    }
    auto indexes = index_descs(s, db, coll);
    if (!indexes) return failure(std::move(indexes.error()));
    auto conflict = unique_conflict(s, db, coll, p.doc, *indexes, false, 0);
    if (!conflict) return failure(std::move(conflict.error()));
    if (*conflict) return failure(StorageError::DuplicateKey{std::move(**conflict)});
    auto record_id = write_nat_entry(oplog_state(), s, db, coll, key);
    if (!record_id) return failure(std::move(record_id.error()));

    auto cursor = doc_table_cursor(s, db, coll, data_nonlogged_);
    if (!cursor) return failure(std::move(cursor.error()));
    cursor->set_key_ssq(db, coll, *record_id);
    cursor->set_value_u(frame_doc_value(key, p.stored));
    if (auto r = cursor->insert(); !r) return wt_failure(std::move(r.error()));

    if (auto r = write_index_entries(s, db, coll, p.doc, *indexes, *record_id); !r) {
      return failure(std::move(r.error()));
    }
    if (auto r = maybe_mark_multikey(s, db, coll, p.doc, *indexes); !r) {
      return failure(std::move(r.error()));
    }
    if (oplog_enabled()) {
      if (auto r = emit_crud(*this, s, "i", db, coll, *meta, p.oplog_doc, *p.doc.get("_id"),
                             std::nullopt);
          !r) {
        return failure(std::move(r.error()));
      }
    }
    return key;
  };

  return retry_locked_write_conflicts("insert_one", db, coll, step);
}

std::expected<bool, StorageError> Storage::delete_by_id(std::string_view db, std::string_view coll,
                                                        const BsonValue& id) {
  auto ticket = write_tickets_->acquire();
  auto key = id_key(id);
  if (!key) return failure(std::move(key.error()));

  auto step = [&](morvalen_wt::Session& s) -> std::expected<bool, StorageError> {
    auto record_id = doc_recordid(s, db, coll, *key);
    if (!record_id) return failure(std::move(record_id.error()));
    if (!*record_id) return false;
    auto cursor = doc_table_cursor(s, db, coll, data_nonlogged_);
    if (!cursor) return failure(std::move(cursor.error()));
    auto record = read_record(*cursor, db, coll, **record_id);
    if (!record) return failure(std::move(record.error()));
    if (!*record) return false;
    auto parts = unframe_doc_value(**record);
    if (!parts) return failure(std::move(parts.error()));
    const std::string old_bytes(parts->bson);
    if (auto r = cursor->remove(); !r) return wt_failure(std::move(r.error()));
    note_count_change(s, db, coll, -1);
    auto old_doc = decode_doc(old_bytes);
    if (!old_doc) return failure(std::move(old_doc.error()));

    auto indexes = index_descs(s, db, coll);
    if (!indexes) return failure(std::move(indexes.error()));
    if (auto r = delete_index_entries(s, db, coll, *old_doc, *indexes, **record_id); !r) {
      return failure(std::move(r.error()));
    }
    if (auto r = delete_nat_entry(s, db, coll, *key); !r) return failure(std::move(r.error()));

    if (oplog_enabled()) {
      auto meta = coll_meta(s, db, coll);
      if (!meta) return failure(std::move(meta.error()));
      std::optional<std::string> image;
      if (meta->pre_post_images) {
        auto encoded = encode_doc(*old_doc);
        if (!encoded) return failure(std::move(encoded.error()));
        image = std::move(*encoded);
      }
      auto o = encode_id_doc(id);
      if (!o) return failure(std::move(o.error()));
      if (auto r = emit_crud(*this, s, "d", db, coll, *meta, *o, id, std::move(image)); !r) {
        return failure(std::move(r.error()));
      }
    }
    return true;
  };

  return retry_locked_write_conflicts("delete_by_id", db, coll, step);
}

std::expected<bool, StorageError> Storage::replace_by_id(std::string_view db, std::string_view coll,
                                                         const BsonValue& id,
                                                         std::string_view doc) {
  auto key = id_key(id);
  if (!key) return failure(std::move(key.error()));

  auto step = [&](morvalen_wt::Session& s) -> std::expected<bool, StorageError> {
    auto record_id = doc_recordid(s, db, coll, *key);
    if (!record_id) return failure(std::move(record_id.error()));
    if (!*record_id) return false;
    auto cursor = doc_table_cursor(s, db, coll, data_nonlogged_);
    if (!cursor) return failure(std::move(cursor.error()));
    auto record = read_record(*cursor, db, coll, **record_id);
    if (!record) return failure(std::move(record.error()));
    if (!*record) return false;
    auto parts = unframe_doc_value(**record);
    if (!parts) return failure(std::move(parts.error()));
    const std::string stored_key(parts->id_key);
    const std::string old_bytes(parts->bson);
    auto old_doc = decode_doc(old_bytes);
    if (!old_doc) return failure(std::move(old_doc.error()));

    auto new_doc = decode_doc(doc);
    if (!new_doc) return failure(std::move(new_doc.error()));
    new_doc->set("_id", id);
    auto new_bytes = encode_doc(*new_doc);
    if (!new_bytes) return failure(std::move(new_bytes.error()));
    // Held to the same limit as every other write.
    if (new_bytes->size() > kMaxDocumentBytes) {
      return failure(StorageError::DocumentTooLarge{new_bytes->size()});
    }

    auto indexes = index_descs(s, db, coll);
    if (!indexes) return failure(std::move(indexes.error()));
    auto conflict = unique_conflict(s, db, coll, *new_doc, *indexes, true, **record_id);
    if (!conflict) return failure(std::move(conflict.error()));
    if (*conflict) return failure(StorageError::DuplicateKey{std::move(**conflict)});

    cursor->set_key_ssq(db, coll, **record_id);
    cursor->set_value_u(frame_doc_value(stored_key, *new_bytes));
    if (auto r = cursor->update(); !r) return wt_failure(std::move(r.error()));

    if (!indexes->empty()) {
      auto diff = index_entry_diff(*old_doc, *new_doc, *indexes, **record_id);
      if (!diff) return failure(std::move(diff.error()));
      if (auto r = insert_index_entries(s, db, coll, diff->additions); !r) {
        return failure(std::move(r.error()));
      }
      if (auto r = remove_index_entries(s, db, coll, diff->removals); !r) {
        return failure(std::move(r.error()));
      }
      // The claims follow the entries: the old version's unique keys are
      // released and the new version's taken, so neither a stale claim
      // blocks other documents nor a new key goes unclaimed.
      if (auto r = update_unique_claims(s, db, coll, *old_doc, *new_doc, *indexes, **record_id);
          !r) {
        return failure(std::move(r.error()));
      }
      if (auto r = maybe_mark_multikey(s, db, coll, *new_doc, *indexes); !r) {
        return failure(std::move(r.error()));
      }
    }

    if (oplog_enabled()) {
      auto meta = coll_meta(s, db, coll);
      if (!meta) return failure(std::move(meta.error()));
      std::optional<std::string> image;
      if (meta->pre_post_images) image = old_bytes;
      if (auto r = emit_crud(*this, s, "u", db, coll, *meta, *new_bytes, id, std::move(image));
          !r) {
        return failure(std::move(r.error()));
      }
    }
    return true;
  };

  return retry_locked_write_conflicts("replace_by_id", db, coll, step);
}

// ---- Scans and the profile collection --------------------------------------

std::expected<std::vector<std::string>, StorageError> Storage::scan_collection(
    std::string_view db, std::string_view coll) {
  auto op = op_session();
  if (!op) return failure(std::move(op.error()));
  auto rows = scan_docs(op->get(), db, coll);
  if (!rows) return failure(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (ScannedDoc& row : *rows) out.push_back(std::move(row.doc));
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, StorageError>
Storage::scan_docs_after_id_key(std::string_view db, std::string_view coll,
                                std::optional<std::string_view> after) {
  return morvalen_storage::scan_docs_after_id_key(*conn_, db, coll, after);
}

std::expected<void, StorageError> Storage::ensure_profile_collection(std::string_view db,
                                                                     int64_t size_bytes) {
  auto exists = collection_exists(db, kProfileCollection);
  if (!exists) return failure(std::move(exists.error()));
  if (*exists) return {};
  if (auto r = create_collection(db, kProfileCollection); !r) return failure(std::move(r.error()));
  BsonDocument capped;
  capped.append("capped", true);
  capped.append("size", size_bytes);
  return set_collection_options(db, kProfileCollection, capped);
}

// ---- Oplog wrappers -------------------------------------------------------

int64_t Storage::oplog_tail_seq() {
  std::lock_guard lock(oplog_state_->mu);
  return oplog_state_->next_seq - 1;
}

void Storage::drain_pending_oplog() {
  if (async_oplog_ == nullptr) return;
  mint_and_enqueue(std::exchange(PENDING_OPLOG, {}));
}

std::expected<std::optional<IxscanPlan>, StorageError> Storage::explain_plan(
    std::string_view db, std::string_view coll, const BsonDocument& filter) {
  return explain_plan_with(db, coll, filter, std::nullopt, std::nullopt);
}

// ---- User and role records --------------------------------------------------

std::expected<bool, StorageError> Storage::add_user(std::string_view db, std::string_view name,
                                                    std::string_view record, bool replace) {
  return put_ss_record(kUsersTable, db, name, record, replace);
}

std::expected<std::optional<std::string>, StorageError> Storage::get_user(std::string_view db,
                                                                          std::string_view name) {
  return get_ss_record(kUsersTable, db, name);
}

std::expected<bool, StorageError> Storage::drop_user(std::string_view db, std::string_view name) {
  return drop_ss_record(kUsersTable, db, name);
}

std::expected<std::vector<std::string>, StorageError> Storage::list_users(
    std::optional<std::string_view> db, uint64_t skip, uint64_t limit) {
  return list_ss_records(kUsersTable, db, skip, limit);
}

std::expected<bool, StorageError> Storage::add_role(std::string_view db, std::string_view name,
                                                    std::string_view record, bool replace) {
  return put_ss_record(kRolesTable, db, name, record, replace);
}

std::expected<std::optional<std::string>, StorageError> Storage::get_role(std::string_view db,
                                                                          std::string_view name) {
  return get_ss_record(kRolesTable, db, name);
}

std::expected<bool, StorageError> Storage::drop_role(std::string_view db, std::string_view name) {
  return drop_ss_record(kRolesTable, db, name);
}

std::expected<std::vector<std::string>, StorageError> Storage::list_roles(
    std::optional<std::string_view> db, uint64_t skip, uint64_t limit) {
  return list_ss_records(kRolesTable, db, skip, limit);
}

}  // namespace morvalen_storage
