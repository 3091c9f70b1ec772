// The writers of type documents (base types, extensions, functions) and
// the session's record of the type changes its open transaction made.
#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

constexpr std::string_view kRecordCatalog = "could not record the catalog";
constexpr std::string_view kDropCatalogRow = "could not drop the catalog row";

}  // namespace

halvern::Result<void> PgHandler::insert_type_doc(std::string_view collection, std::string key,
                                                 const morvalen_core::BsonDocument& doc) {
  if (auto made = ensure_collection(collection); !made)
    return std::unexpected(std::move(made.error()));
  std::string bytes = morvalen_core::encode_document(doc);
  // A single insert, so that a key already taken fails the call rather
  // than coming back as a write error beside a success.
  if (auto put = storage_->insert_one(current_database(), collection, bytes); !put)
    return std::unexpected(storage_err(kRecordCatalog, std::move(put.error())));
  note_uncommitted_type(collection, std::move(key), std::move(bytes));
  return {};
}

halvern::Result<void> PgHandler::delete_type_doc(std::string_view collection, std::string key) {
  if (auto made = ensure_collection(collection); !made)
    return std::unexpected(std::move(made.error()));
  morvalen_core::BsonDocument filter{{"_id", key}};
  if (auto gone = storage_->delete_matching(current_database(), collection, filter, 0, {}, nullptr);
      !gone)
    return std::unexpected(storage_err(kDropCatalogRow, std::move(gone.error())));
  note_uncommitted_type(collection, std::move(key), std::nullopt);
  return {};
}

void PgHandler::note_uncommitted_type(std::string_view collection, std::string key,
                                      std::optional<std::string> doc) {
  if (!in_transaction.load() && !extended_group.load()) return;
  std::lock_guard lock(catalog.types.mu);
  catalog.types.value.insert_or_assign({std::string(collection), std::move(key)}, std::move(doc));
}

}  // namespace morvalen_pgserver
