#include "morvalen_storage/point_reads.h"

#include <utility>

#include "morvalen_storage/find_oplog_rs.h"
#include "morvalen_storage/found_ids.h"
#include "morvalen_storage/lookups.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/planner.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/retry.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;

namespace {

// What a thread's point reads of one collection share: its key packer and
// its document table's name, both fixed by the names alone. Kept for the
// last collection read, so that a run of reads of one table builds
// neither again.
struct PointNames {
  std::string db;
  std::string coll;
  std::optional<CollKeyPacker> packer;
  std::string table;
};

thread_local PointNames point_names_memo;

// The names of (db, coll); null for a name no stored key can hold.
PointNames* point_names(std::string_view db, std::string_view coll) {
  PointNames& names = point_names_memo;
  if (names.packer && names.db == db && names.coll == coll) return &names;
  names.packer = CollKeyPacker::make(db, coll);
  if (!names.packer) return nullptr;
  names.db.assign(db);
  names.coll.assign(coll);
  names.table = doc_table_for(db, coll);
  return &names;
}

// One read of the document under `key` on `session`: false when the
// collection is time-series (the general read answers it). The document is
// handed over while the record cursor still holds it; nothing of the names
// is used after `visit`, which may read again.
std::expected<bool, StorageError> visit_id_point(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll, std::string_view key,
    const BsonDocument& filter, const BsonDocument& variables,
    const std::function<bool(std::string_view)>& visit) {
  auto timeseries = is_timeseries(session, db, coll);
  if (!timeseries) return std::unexpected(std::move(timeseries.error()));
  if (*timeseries) return false;
  PointNames* names = point_names(db, coll);
  if (names == nullptr) return wt_failure(morvalen_wt::WtError::interior_nul());
  std::optional<morvalen_wt::Cursor> cursor;
  // Opens the document cursor: false when the collection has no table,
  // which holds no document.
  auto open_docs = [&]() -> std::expected<bool, StorageError> {
    if (cursor) return true;
    auto opened = session.open_cursor(names->table, kRawCursorConfig);
    if (!opened) {
      if (opened.error().code == morvalen_wt::kNoEntry) return false;
      return wt_failure(std::move(opened.error()));
    }
    cursor.emplace(std::move(*opened));
    return true;
  };
  // A record this thread's updates found for the key is read straight
  // away when it still frames the key; anything else asks the natural
  // order, as a read of a key never updated here does.
  std::optional<std::string_view> value;
  if (const std::optional<int64_t> known = recent_found_id(db, coll, key)) {
    auto opened = open_docs();
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return true;
    cursor->lend_key_raw(names->packer->ssq(*known));
    if (auto r = cursor->search(); r) {
      auto held = cursor->view_value_raw();
      if (!held) return wt_failure(std::move(held.error()));
      auto parts = unframe_doc_value(*held);
      if (parts && parts->id_key == key) value = *held;
    } else if (r.error().code != morvalen_wt::kNotFound) {
      return wt_failure(std::move(r.error()));
    }
    if (!value) {
      if (auto r = cursor->reset(); !r) return wt_failure(std::move(r.error()));
    }
  }
  if (!value) {
    auto record_id = read_nat_entry(session, *names->packer, key);
    if (!record_id) return std::unexpected(std::move(record_id.error()));
    if (!*record_id) return true;
    auto opened = open_docs();
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return true;
    cursor->lend_key_raw(names->packer->ssq(**record_id));
    if (auto r = cursor->search(); !r) {
      if (r.error().code == morvalen_wt::kNotFound) return true;
      return wt_failure(std::move(r.error()));
    }
    auto held = cursor->view_value_raw();
    if (!held) return wt_failure(std::move(held.error()));
    value = *held;
  }
  auto parts = unframe_doc_value(*value);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto hit = stored_doc_matches(parts->bson, filter, variables, nullptr);
  if (!hit) return std::unexpected(std::move(hit.error()));
  if (*hit) visit(parts->bson);
  return true;
}

}  // namespace

std::expected<bool, StorageError> visit_by_id_point(
    Storage& store, std::string_view db, std::string_view coll, const BsonDocument& filter,
    const BsonDocument& variables, const std::function<void()>& restart,
    const std::function<bool(std::string_view)>& visit) {
  if (filter.size() != 1 || filter.begin()->first != "_id") return false;
  if (store.oplog_enabled() && is_oplog_rs(db, coll)) return false;
  // Names no key can hold are refused by the general read.
  if (db.find('\0') != std::string_view::npos || coll.find('\0') != std::string_view::npos) {
    return false;
  }
  // A plain value is its own key; the operator forms go through the
  // lookup's reading of them. A value no key encodes is left to the
  // general read, which reports it.
  const morvalen_core::BsonValue& value = filter.begin()->second;
  std::string key;
  if (!value.is_document() && value.get_if<morvalen_core::BsonRegex>() == nullptr) {
    auto plain = id_key(value);
    if (!plain) return false;
    key = std::move(*plain);
  } else {
    auto keys = id_point_lookup_keys(value);
    if (!keys || !*keys || (*keys)->size() != 1) return false;
    key = std::move((**keys)[0]);
  }
  return with_ddl_retry(store, [&](morvalen_wt::Session& session) {
    restart();
    return visit_id_point(session, db, coll, key, filter, variables, visit);
  });
}

std::expected<std::optional<std::vector<std::string>>, StorageError> find_by_id_point(
    Storage& store, std::string_view db, std::string_view coll, const BsonDocument& filter,
    const BsonDocument& variables) {
  std::vector<std::string> docs;
  auto served = visit_by_id_point(
      store, db, coll, filter, variables, [&docs] { docs.clear(); },
      [&docs](std::string_view d) {
        docs.emplace_back(d);
        return true;
      });
  if (!served) return std::unexpected(std::move(served.error()));
  if (!*served) return std::nullopt;
  return docs;
}

}  // namespace morvalen_storage
