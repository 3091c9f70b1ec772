/*
 * Looks up a collection's options by the key (db, coll) in the collections table, with a fresh
 * cursor on each call. A missing row is a normal answer, kept apart from engine and decoding
 * errors.
 */
#include "morvalen_storage/catalog.h"

#include "morvalen_storage/records.h"
#include "morvalen_storage/tables.h"

namespace morvalen_storage {

std::expected<std::optional<morvalen_core::BsonDocument>, StorageError> coll_options(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll) {
  auto cursor = session.open_cursor(kCollectionsTable);
  if (!cursor) return std::unexpected(StorageError::from_wt(std::move(cursor.error())));
  cursor->set_key_ss(db, coll);
  if (auto r = cursor->search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return std::nullopt;
    return std::unexpected(StorageError::from_wt(std::move(r.error())));
  }
  auto value = cursor->get_value_u();
  if (!value) return std::unexpected(StorageError::from_wt(std::move(value.error())));
  // A row with no bytes still means the collection exists, so it gives an empty document, not
  // nullopt.
  if (value->empty()) return morvalen_core::BsonDocument{};
  auto doc = decode_doc(*value);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::move(*doc);
}

}  // namespace morvalen_storage
