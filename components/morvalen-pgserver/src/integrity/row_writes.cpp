#include "row_writes.h"

#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {

std::string encode_row(morvalen_core::BsonDocument& row) {
  constexpr std::string_view kId = "_id";
  if (morvalen_core::BsonValue* id = row.get(kId)) {
    if (row.at(0).first != kId) {
      morvalen_core::BsonValue value = std::move(*id);
      row.remove(kId);
      row.insert_at(0, std::string(kId), std::move(value));
    }
  } else {
    row.insert_at(0, std::string(kId), morvalen_core::BsonValue(morvalen_storage::new_object_id()));
  }
  return morvalen_core::encode_document(row);
}

std::string encode_stored_row(const morvalen_core::BsonDocument& row) {
  constexpr std::string_view kId = "_id";
  const morvalen_core::BsonValue* id = row.get(kId);
  if (id != nullptr && row.at(0).first == kId) return morvalen_core::encode_document(row);
  // Room for the usual row at once: short names, scalars and short text.
  size_t room = 5 + 17;
  for (const auto& [name, value] : row)
    room += name.size() + 2 + (value.is_string() ? value.as_string().size() + 5 : 16);
  std::string out;
  out.reserve(room);
  out.append(4, '\0');
  if (id != nullptr) {
    morvalen_core::append_element(out, kId, *id);
  } else {
    morvalen_core::append_element(out, kId,
                                  morvalen_core::BsonValue(morvalen_storage::new_object_id()));
  }
  for (const auto& [name, value] : row)
    if (name != kId) morvalen_core::append_element(out, name, value);
  out.push_back('\0');
  const auto size = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return out;
}

halvern::Result<void> insert_documents(PgHandler& session, std::string_view collection,
                                       const std::vector<morvalen_core::BsonDocument>& docs,
                                       std::string_view context) {
  std::vector<std::string> encoded;
  encoded.reserve(docs.size());
  for (const auto& d : docs) encoded.push_back(morvalen_core::encode_document(d));
  auto put = session.storage().insert(session.current_database(), session.collection_of(collection),
                                      std::move(encoded), true);
  if (!put) return std::unexpected(PgHandler::storage_err(context, std::move(put.error())));
  if (!put->second.empty()) {
    const morvalen_core::BsonValue* msg = put->second.front().get("errmsg");
    return std::unexpected(PgHandler::storage_err(
        context, msg != nullptr && msg->is_string() ? msg->as_string() : std::string()));
  }
  return {};
}

}  // namespace morvalen_pgserver
