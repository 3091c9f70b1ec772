/*
 * Keeps the catalog of collections: one row per (db, coll) holding the options document, with the
 * collection's UUID stored inside it. The free functions work on a caller's session, while the
 * Storage methods open the session, take the locks and combine them. Creation registers the row,
 * creates the data table, merges the options, then assigns a UUID and writes an oplog entry if the
 * oplog is on. Option reads go through the shared catalog cache, and each row write here is
 * followed by note_catalog_write, which cached entries depend on to go stale.
 */
#include "morvalen_storage/catalog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/drops.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"

namespace morvalen_storage {

using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// The first row at or after (db, ""), positioned on `cursor`; false when
// there is none.
std::expected<bool, StorageError> seek_database(morvalen_wt::Cursor& cursor, std::string_view db) {
  // The empty name sorts before other names of the same database, so the seek lands on its first
  // collection. If the database has none, the row found can belong to a later database; the caller
  // must compare the key.
  cursor.set_key_ss(db, "");
  auto found = cursor.seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  return *found;
}

}  // namespace

// Answers from the cache entry where the session may use it. After a catalog write in its own open
// transaction the session reads the engine instead, so it sees the row it just wrote. The caller
// gets its own copy of the options and can change it freely.
std::expected<std::optional<BsonDocument>, StorageError> coll_options(morvalen_wt::Session& session,
                                                                      std::string_view db,
                                                                      std::string_view coll) {
  auto entry = catalog_entry(session, db, coll);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::nullopt;
  return (*entry)->options;
}

// The uncached read, which the cache itself uses to build an entry. It must not call coll_options,
// or a cache miss would come back here without end. nullopt means no row; an empty document means
// a row without options.
std::expected<std::optional<BsonDocument>, StorageError> read_coll_options(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll) {
  auto cursor = session.open_cursor(kCollectionsTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_ss(db, coll);
  if (auto r = cursor->search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return std::nullopt;
    return wt_failure(std::move(r.error()));
  }
  auto value = cursor->get_value_u();
  if (!value) return wt_failure(std::move(value.error()));
  if (value->empty()) return BsonDocument{};
  auto doc = decode_doc(*value);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::move(*doc);
}

// Stores the document whole, without merging. A caller that wants to keep existing fields, the
// UUID among them, must read the row, change that copy and pass it in.
std::expected<void, StorageError> write_coll_options(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll,
                                                     const BsonDocument& options) {
  auto bytes = encode_doc(options);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto cursor = session.open_cursor(kCollectionsTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_ss(db, coll);
  cursor->set_value_u(*bytes);
  if (auto r = cursor->insert(); !r) return wt_failure(std::move(r.error()));
  // Ties the catalog generation to this transaction's end. Without it, other sessions would go on
  // using the options cached before this write.
  note_catalog_write(session);
  return {};
}

// Asks the table rather than the cache and never decodes the value, so the answer rests on the key
// alone.
std::expected<bool, StorageError> collection_registered(morvalen_wt::Session& session,
                                                        std::string_view db,
                                                        std::string_view coll) {
  auto cursor = session.open_cursor(kCollectionsTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_ss(db, coll);
  if (auto r = cursor->search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return false;
    return wt_failure(std::move(r.error()));
  }
  return true;
}

// Safe to repeat: an existing row ends the call early. For a new collection the order is fence the
// old drop, insert the row, create the data table, start the count.
std::expected<void, StorageError> ensure_collection(morvalen_wt::Session& session,
                                                    std::string_view db, std::string_view coll,
                                                    bool data_nonlogged) {
  // Every write asks this first; the cache answers without a cursor.
  if (known_registered(session, db, coll)) return {};
  auto cursor = session.open_cursor(kCollectionsTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_ss(db, coll);
  if (auto r = cursor->search(); r) {
    return {};
  } else if (r.error().code != morvalen_wt::kNotFound) {
    return wt_failure(std::move(r.error()));
  }
  // A dropped incarnation whose purge is still due must not leave its data
  // to this one, nor take this one's data with it at the next open.
  if (auto r = fence_pending_drop(session, db, coll); !r) return r;
  // A reset cursor no longer has a valid key, so the key is set again below before the insert.
  if (auto r = cursor->reset(); !r) return wt_failure(std::move(r.error()));
  // Encoded once and shared by all new rows. The row holds an encoded empty document, which
  // readers treat the same as a value with no bytes.
  static const std::string kEmptyDoc = morvalen_core::encode_document(BsonDocument{});
  cursor->set_key_ss(db, coll);
  cursor->set_value_u(kEmptyDoc);
  if (auto r = cursor->insert(); !r) return wt_failure(std::move(r.error()));
  note_catalog_write(session);
  // Namespaces share the 16 shard tables, so this often meets an existing
  // table, which the engine accepts.
  if (auto r =
          session.create(doc_table_for(db, coll), data_table_cfg(kDocTableFormat, data_nonlogged));
      !r) {
    return wt_failure(std::move(r.error()));
  }
  // The new collection's count is known from its commit on.
  return note_count_created(session, db, coll);
}

std::optional<Uuid> stored_uuid(const BsonDocument& options) {
  const BsonValue* v = options.get(kUuidField);
  const BsonBinary* bin = v != nullptr ? v->get_if<BsonBinary>() : nullptr;
  // The length check keeps the copy below within the 16 bytes of `out`. A missing field, another
  // type or another length all count as no UUID, and collection_uuid then assigns a new one.
  if (bin == nullptr || bin->bytes.size() != 16) return std::nullopt;
  const std::string& bytes = bin->bytes;
  Uuid out{};
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(out.data()));
  return out;
}

BsonBinary uuid_binary(const Uuid& uuid) {
  // 4 is the BSON binary subtype for UUIDs.
  return BsonBinary{4, std::string(reinterpret_cast<const char*>(uuid.data()), uuid.size())};
}

Uuid new_collection_uuid() {
  auto first = new_object_id().bytes;
  auto second = new_object_id().bytes;
  Uuid out{};
  std::copy(first.begin(), first.end(), out.begin());
  // An object id has 12 bytes, so the first fills positions 0 to 11 and four bytes of the second
  // fill 12 to 15.
  std::copy(second.begin(), second.begin() + 4, out.begin() + 12);
  // Marks the UUID as version 4 in the high half of byte 6 and keeps the low half: 0xAB becomes
  // 0x4B.
  out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to 10, the standard variant: 0xFF becomes 0xBF.
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

// Fields in `changes` win and the others stay: {a: 1, b: 2} with {b: 3} gives {a: 1, b: 3}. A
// nested document is replaced whole, not merged.
void merge_options(BsonDocument& options, const BsonDocument& changes) {
  for (const auto& [name, value] : changes) options.set(name, value);
}

// Reads the UUID or assigns one and stores it with the options already there. The collection
// should be registered first, because the write would otherwise add a catalog row without its data
// table.
std::expected<Uuid, StorageError> collection_uuid(morvalen_wt::Session& session,
                                                  std::string_view db, std::string_view coll) {
  auto options = coll_options(session, db, coll);
  if (!options) return std::unexpected(std::move(options.error()));
  BsonDocument doc = options->value_or(BsonDocument{});
  if (auto uuid = stored_uuid(doc)) return *uuid;
  Uuid uuid = new_collection_uuid();
  doc.set(kUuidField, uuid_binary(uuid));
  if (auto r = write_coll_options(session, db, coll, doc); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return uuid;
}

// ---- Store methods -------------------------------------------------------

std::expected<bool, StorageError> Storage::create_collection(std::string_view db,
                                                             std::string_view coll) {
  return create_collection_with_options(db, coll, BsonDocument{});
}

// Returns true when this call created the collection and false when it already existed; in that
// case the given options are ignored. The lock is held across the cleanup of an earlier drop and
// all tries of the step.
std::expected<bool, StorageError> Storage::create_collection_with_options(
    std::string_view db, std::string_view coll, const BsonDocument& options) {
  auto held = lock_for_ddl(db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  // In bounded batches here rather than all at once in the create's step.
  if (auto r = finish_pending_drop(db, coll); !r) return std::unexpected(std::move(r.error()));

  // The step can run more than once, so it leaves `options` untouched and builds its documents
  // anew on each run.
  auto step = [&](morvalen_wt::Session& s) -> std::expected<bool, StorageError> {
    auto exists = collection_registered(s, db, coll);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) return false;
    if (auto r = ensure_collection(s, db, coll, data_nonlogged_); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (!options.empty()) {
      // ensure_collection has just stored an empty document, so the options go in with a second
      // write, merged over what the row holds.
      auto stored = coll_options(s, db, coll);
      if (!stored) return std::unexpected(std::move(stored.error()));
      BsonDocument merged = stored->value_or(BsonDocument{});
      merge_options(merged, options);
      if (auto r = write_coll_options(s, db, coll, merged); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    // Without an oplog no UUID is assigned here; the first call of Storage::collection_uuid does
    // it.
    if (!oplog_enabled()) return true;
    // The namespace is spelled out because the member function of the same name would hide the
    // free one.
    auto uuid = morvalen_storage::collection_uuid(s, db, coll);
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    BsonDocument o;
    // A command is named by its first field, so "create" goes in before the options. It is set
    // again after the merge in case the options carry a field of that name.
    o.append("create", std::string(coll));
    merge_options(o, options);
    o.set("create", std::string(coll));
    BsonDocument id_key;
    id_key.append("_id", int32_t{1});
    BsonDocument id_index;
    id_index.append("v", int32_t{2});
    id_index.append("key", std::move(id_key));
    id_index.append("name", "_id_");
    o.set("idIndex", std::move(id_index));
    std::vector<OplogEntry> entries;
    entries.push_back(oplog_entry_command(db, *uuid, std::move(o)));
    auto emitted = emit_oplog(s, std::move(entries), {std::nullopt});
    if (!emitted) return std::unexpected(std::move(emitted.error()));
    return true;
  };

  return retry_write_conflicts("create_collection", step);
}

std::expected<Uuid, StorageError> Storage::collection_uuid(std::string_view db,
                                                           std::string_view coll) {
  // Outside any user transaction: each cursor operation commits by itself.
  auto op = own_session();
  if (!op) return std::unexpected(std::move(op.error()));
  morvalen_wt::Session& session = op->get();
  {
    // A first look without the lock, enough once a UUID is stored. A missing row or a row without
    // a UUID goes on to the locked path.
    auto options = coll_options(session, db, coll);
    if (!options) return std::unexpected(std::move(options.error()));
    if (*options) {
      if (auto uuid = stored_uuid(**options)) return *uuid;
    }
  }
  // The helper reads the row again under the lock, so concurrent first
  // requests agree on one UUID.
  auto held = lock_coll(db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  // Registers the collection if needed, so the UUID is written to a row that has its data table
  // and count.
  if (auto r = ensure_collection(session, db, coll, data_nonlogged_); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return morvalen_storage::collection_uuid(session, db, coll);
}

std::expected<bool, StorageError> Storage::collection_exists(std::string_view db,
                                                             std::string_view coll) {
  // The operation session, so a user transaction sees its own creations.
  auto op = op_session();
  if (!op) return std::unexpected(std::move(op.error()));
  return collection_registered(op->get(), db, coll);
}

std::expected<std::vector<std::string>, StorageError> Storage::list_collections(
    std::string_view db) {
  std::vector<std::string> names;
  auto session = conn_->open_session();
  if (!session) return wt_failure(std::move(session.error()));
  auto cursor = session->open_cursor(kCollectionsTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  auto found = seek_database(*cursor, db);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return names;
  while (true) {
    auto key = cursor->get_key_ss();
    if (!key) return wt_failure(std::move(key.error()));
    // Rows are sorted by database first, so the first foreign key ends the list. With rows (a, x),
    // (b, y), (b, z), (c, w), asking for b gives y and z and stops at c.
    if (key->first != db) return names;
    names.push_back(std::move(key->second));
    auto more = cursor->next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) return names;
  }
}

std::expected<std::vector<std::string>, StorageError> Storage::list_databases() {
  // Many rows share a database name; the set keeps one of each and returns them sorted.
  std::set<std::string> dbs;
  auto session = conn_->open_session();
  if (!session) return wt_failure(std::move(session.error()));
  auto cursor = session->open_cursor(kCollectionsTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  while (true) {
    // A newly opened cursor stands before the first row, so next() comes before the key is read.
    // list_collections does the reverse, since its seek has already found a row.
    auto more = cursor->next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) break;
    auto key = cursor->get_key_ss();
    if (!key) return wt_failure(std::move(key.error()));
    dbs.insert(std::move(key->first));
  }
  // The oplog collection lives in "local" without a catalog row.
  if (oplog_enabled()) dbs.insert("local");
  return std::vector<std::string>(dbs.begin(), dbs.end());
}

// Sums the document sizes from a scan of the collection, so the cost grows with its data.
// Documents of sizes 100 and 50 give 150; indexes and the catalog row are not counted.
std::expected<uint64_t, StorageError> Storage::collection_data_size(std::string_view db,
                                                                    std::string_view coll) {
  auto session = conn_->open_session();
  if (!session) return wt_failure(std::move(session.error()));
  auto docs = scan_docs(*session, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  uint64_t total = 0;
  for (const ScannedDoc& d : *docs) total += d.doc.size();
  return total;
}

}  // namespace morvalen_storage
