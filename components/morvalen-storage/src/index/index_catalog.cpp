/*
 * Reads and edits the index rows kept in kIndexesTable, one per index, keyed by database,
 * collection and index name, with an encoded document holding "key" and "options" as the value.
 * Reads of a whole collection go through walk_rows, whose callback either keeps the raw bytes or
 * decodes them into IndexRow values, and index_desc_of then turns those into the typed IndexDesc.
 * index_descs asks the catalog entry first and falls back to the rows. update_index_options
 * rewrites the options of one row and then reports the write with note_catalog_write. list_indexes
 * builds the user-facing listing in a session of its own.
 */
#include "morvalen_storage/index_catalog.h"

#include <algorithm>

#include "morvalen_storage/catalog.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Calls `visit(name, value bytes)` for each catalog row of (db, coll) in
// key order; stops early with the error `visit` returns.
template <typename Visit>
std::expected<void, StorageError> walk_rows(morvalen_wt::Session& session, std::string_view db,
                                            std::string_view coll, Visit&& visit) {
  auto cursor = session.open_cursor(kIndexesTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_sss(db, coll, "");
  auto found = cursor->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  if (!*found) return {};
  while (true) {
    auto key = cursor->get_key_sss();
    if (!key) return wt_failure(std::move(key.error()));
    auto& [key_db, key_coll, name] = *key;
    // The seek and every next() can land on a row of another collection. Keys are ordered by
    // database and collection first, so the first mismatch means no further row can belong to this
    // one.
    if (key_db != db || key_coll != coll) return {};
    auto value = cursor->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    if (auto r = visit(std::move(name), std::move(*value)); !r) return r;
    auto more = cursor->next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) return {};
  }
}

// A missing field and a field of another type both give an empty document, so callers cannot tell
// a malformed row from one without the field.
BsonDocument doc_field(const BsonDocument& row, std::string_view name) {
  const BsonValue* v = row.get(name);
  return v != nullptr && v->is_document() ? v->as_document() : BsonDocument{};
}

// Only a stored boolean true counts: a number such as 1 reads as false, as does a missing option.
bool bool_option(const BsonDocument& options, std::string_view name) {
  const BsonValue* v = options.get(name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// The name a listed index document sorts by: "" unless "name" is a string.
std::string_view listed_name(const BsonDocument& doc) {
  const BsonValue* v = doc.get("name");
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

}  // namespace

// One row that fails to decode fails the whole call; no partial list is returned.
std::expected<std::vector<IndexRow>, StorageError> iter_indexes(morvalen_wt::Session& session,
                                                                std::string_view db,
                                                                std::string_view coll) {
  std::vector<IndexRow> rows;
  auto walked = walk_rows(
      session, db, coll,
      [&](std::string name, std::string value) -> std::expected<void, StorageError> {
        auto row = decode_doc(value);
        if (!row) return std::unexpected(std::move(row.error()));
        // The name comes from the table key, not from the decoded document.
        rows.push_back({std::move(name), doc_field(*row, "key"), doc_field(*row, "options")});
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return rows;
}

// Returns the value bytes undecoded, so a row that decode_doc would reject is still returned here.
std::expected<std::vector<std::pair<std::string, std::string>>, StorageError> collect_idx_rows(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto walked =
      walk_rows(session, db, coll,
                [&](std::string name, std::string value) -> std::expected<void, StorageError> {
                  rows.emplace_back(std::move(name), std::move(value));
                  return {};
                });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return rows;
}

// Scans all rows of the collection, so an undecodable row of another index also fails this lookup.
// An unknown index is not an error but nullopt.
std::expected<std::optional<BsonDocument>, StorageError> key_spec_for(morvalen_wt::Session& session,
                                                                      std::string_view db,
                                                                      std::string_view coll,
                                                                      std::string_view index) {
  auto rows = iter_indexes(session, db, coll);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& row : *rows) {
    if (row.name == index) return std::move(row.key);
  }
  return std::nullopt;
}

IndexDesc index_desc_of(const IndexRow& row) {
  IndexDesc desc;
  desc.name = row.name;
  desc.key = row.key;
  // An empty filter document is treated as no filter, so partial_filter stays unset for it.
  if (const BsonValue* p = row.options.get("partialFilterExpression");
      p != nullptr && p->is_document() && !p->as_document().empty()) {
    desc.partial_filter = p->as_document();
  }
  desc.geo_2d = parse_geo_2d(row.key, row.options);
  // The first matching field in key order wins: {a: 1, b: "2dsphere", c: "2dsphere"} sets
  // sphere_field to b.
  for (const auto& [field, value] : row.key) {
    if (value.is_string() && value.as_string() == "2dsphere") {
      desc.sphere_field = field;
      break;
    }
  }
  desc.sparse = bool_option(row.options, "sparse");
  desc.unique = bool_option(row.options, "unique");
  desc.prepare_unique = bool_option(row.options, "prepareUnique");
  return desc;
}

std::expected<std::vector<IndexDesc>, StorageError> index_descs(morvalen_wt::Session& session,
                                                                std::string_view db,
                                                                std::string_view coll) {
  auto entry = catalog_entry(session, db, coll);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // A collection without a catalog row may still have index rows left by
  // an unfinished drop, which readers have always seen.
  if (!*entry) return read_index_descs(session, db, coll);
  return (*entry)->indexes;
}

// Builds the descriptors from the table rows without consulting the catalog entry, in index name
// order.
std::expected<std::vector<IndexDesc>, StorageError> read_index_descs(morvalen_wt::Session& session,
                                                                     std::string_view db,
                                                                     std::string_view coll) {
  auto rows = iter_indexes(session, db, coll);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<IndexDesc> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(index_desc_of(row));
  return out;
}

// The result tells whether the row exists, not whether it was written: false means no such index,
// and true is also returned when `change` declines.
std::expected<bool, StorageError> update_index_options(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view index, const std::function<bool(BsonDocument&)>& change) {
  auto cursor = session.open_cursor(kIndexesTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_sss(db, coll, index);
  if (auto r = cursor->search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return false;
    return wt_failure(std::move(r.error()));
  }
  auto value = cursor->get_value_u();
  if (!value) return wt_failure(std::move(value.error()));
  auto row = decode_doc(*value);
  if (!row) return std::unexpected(std::move(row.error()));
  // `change` works on a copy, so whatever it edited before returning false is dropped.
  BsonDocument options = doc_field(*row, "options");
  if (!change(options)) return true;
  // Only "options" is replaced; the other fields of the decoded row are written back with it.
  row->set("options", std::move(options));
  auto bytes = encode_doc(*row);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto writer = session.open_cursor(kIndexesTable);
  if (!writer) return wt_failure(std::move(writer.error()));
  writer->set_key_sss(db, coll, index);
  writer->set_value_u(*bytes);
  if (auto r = writer->update(); !r) return wt_failure(std::move(r.error()));
  // Reached only once the update has succeeded; the missing-row, no-change and error paths all
  // return earlier.
  note_catalog_write(session);
  return true;
}

std::expected<std::vector<BsonDocument>, StorageError> Storage::list_indexes(
    std::string_view db, std::string_view coll) {
  // A fresh session without a transaction, never the thread's user
  // transaction: a listing shows what is committed.
  auto session = conn().open_session();
  if (!session) return wt_failure(std::move(session.error()));
  auto registered = coll_options(*session, db, coll);
  if (!registered) return std::unexpected(std::move(registered.error()));
  // An unregistered collection lists nothing, even if index rows remain for it, whereas
  // index_descs would still return those.
  if (!registered->has_value()) return std::vector<BsonDocument>{};

  std::vector<BsonDocument> out;
  // The _id index is made up here rather than read from a row, so a registered collection lists at
  // least this entry.
  out.push_back(BsonDocument{{"v", int32_t{2}},
                             {"key", BsonDocument{{"_id", int32_t{1}}}},
                             {"name", std::string(kIdIndexName)}});
  auto rows = iter_indexes(*session, db, coll);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& row : *rows) {
    BsonDocument doc;
    doc.append("v", int32_t{2});
    doc.append("key", std::move(row.key));
    doc.append("name", std::move(row.name));
    // Options become top-level fields beside "key" and "name": a row with options {unique: true}
    // lists unique: true directly, not inside a nested document.
    for (auto& [field, value] : row.options) doc.set(field, std::move(value));
    out.push_back(std::move(doc));
  }
  // The _id entry is sorted by name like the rest and need not stay first. Names compare byte by
  // byte, so "B_1" comes before "a_1"; entries with equal names keep the order they were added in.
  std::stable_sort(out.begin(), out.end(), [](const BsonDocument& a, const BsonDocument& b) {
    return listed_name(a) < listed_name(b);
  });
  return out;
}

}  // namespace morvalen_storage
