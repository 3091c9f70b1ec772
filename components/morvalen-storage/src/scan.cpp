#include "morvalen_storage/scan.h"

#include <limits>

#include "morvalen_storage/records.h"

namespace morvalen_storage {

namespace {

// scan_docs on a fresh session of `conn`, with no transaction.
std::expected<std::vector<ScannedDoc>, StorageError> scan_fresh(morvalen_wt::Connection& conn,
                                                                std::string_view db,
                                                                std::string_view coll) {
  auto session = conn.open_session();
  if (!session) return wt_failure(std::move(session.error()));
  return scan_docs(*session, db, coll);
}

}  // namespace

std::expected<std::vector<ScannedDoc>, StorageError> scan_docs(morvalen_wt::Session& session,
                                                               std::string_view db,
                                                               std::string_view coll) {
  std::vector<ScannedDoc> out;
  auto visited = visit_records(session, db, coll,
                               [&](int64_t record_id, std::string_view id_key,
                                   std::string_view doc) -> std::expected<bool, StorageError> {
                                 out.push_back({record_id, std::string(id_key), std::string(doc)});
                                 return true;
                               });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

std::expected<void, StorageError> visit_records(morvalen_wt::Session& session, std::string_view db,
                                                std::string_view coll, const RecordVisitor& visit) {
  auto cursor = session.open_cursor(doc_table_for(db, coll));
  if (!cursor) {
    if (cursor.error().code == morvalen_wt::kNoEntry) return {};
    return wt_failure(std::move(cursor.error()));
  }
  cursor->set_key_ssq(db, coll, std::numeric_limits<int64_t>::min());
  auto found = cursor->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  if (!*found) return {};
  // The engine's bytes are read in place: each stays valid until next().
  while (true) {
    auto key = cursor->view_key_ssq();
    if (!key) return wt_failure(std::move(key.error()));
    const auto& [key_db, key_coll, record_id] = *key;
    if (key_db != db || key_coll != coll) return {};
    auto value = cursor->view_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    auto parts = unframe_doc_value(*value);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto go_on = visit(record_id, parts->id_key, parts->bson);
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (!*go_on) return {};
    auto more = cursor->next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) return {};
  }
}

std::expected<uint64_t, StorageError> count_records(morvalen_wt::Session& session,
                                                    std::string_view db, std::string_view coll) {
  auto cursor = session.open_cursor(doc_table_for(db, coll));
  if (!cursor) {
    if (cursor.error().code == morvalen_wt::kNoEntry) return 0;
    return wt_failure(std::move(cursor.error()));
  }
  cursor->set_key_ssq(db, coll, std::numeric_limits<int64_t>::min());
  auto found = cursor->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  uint64_t n = 0;
  while (*found) {
    auto key = cursor->view_key_ssq();
    if (!key) return wt_failure(std::move(key.error()));
    if (std::get<0>(*key) != db || std::get<1>(*key) != coll) break;
    ++n;
    found = cursor->next();
    if (!found) return wt_failure(std::move(found.error()));
  }
  return n;
}

std::expected<std::optional<int64_t>, StorageError> collection_min_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll) {
  auto docs = scan_fresh(conn, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  if (docs->empty()) return std::nullopt;
  return docs->front().record_id;
}

std::expected<std::optional<int64_t>, StorageError> collection_max_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll) {
  auto docs = scan_fresh(conn, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  if (docs->empty()) return std::nullopt;
  return docs->back().record_id;
}

std::expected<std::vector<std::pair<int64_t, std::string>>, StorageError> scan_docs_after_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll,
    std::optional<int64_t> after) {
  auto docs = scan_fresh(conn, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  std::vector<std::pair<int64_t, std::string>> out;
  for (auto& d : *docs) {
    if (!after || d.record_id > *after) out.emplace_back(d.record_id, std::move(d.doc));
  }
  return out;
}

std::expected<std::optional<std::string>, StorageError> collection_min_id_key(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll) {
  auto docs = scan_fresh(conn, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  const ScannedDoc* min = nullptr;
  // std::string compares as unsigned bytes, a proper prefix first.
  for (const auto& d : *docs) {
    if (min == nullptr || d.id_key < min->id_key) min = &d;
  }
  if (min == nullptr) return std::nullopt;
  return min->id_key;
}

std::expected<std::vector<std::pair<std::string, std::string>>, StorageError>
scan_docs_after_id_key(morvalen_wt::Connection& conn, std::string_view db, std::string_view coll,
                       std::optional<std::string_view> after) {
  auto docs = scan_fresh(conn, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& d : *docs) {
    if (!after || std::string_view(d.id_key) > *after) {
      out.emplace_back(std::move(d.id_key), std::move(d.doc));
    }
  }
  return out;
}

}  // namespace morvalen_storage
