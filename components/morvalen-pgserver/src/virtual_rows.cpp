// Reading the emulated catalog relations, and every row of any relation.
#include <string>

#include "catalog_rows.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {

// Rows come from type_relation_rows first, and from session_relation_rows only when that succeeds
// with an empty optional; an empty vector counts as an answer. An empty result here means either
// that the relation is not emulated or that neither source builds it, so table_docs must tell the
// two apart before it reads storage.
halvern::Result<std::optional<std::vector<morvalen_core::BsonDocument>>> PgHandler::virtual_rows(
    std::string_view relation, const morvalen_core::BsonDocument& filter) {
  using Rows = std::optional<std::vector<morvalen_core::BsonDocument>>;
  if (!virtual_table(relation)) return Rows();
  auto rows = type_relation_rows(*this, relation);
  if (rows && !*rows) rows = session_relation_rows(*this, relation);
  if (!rows || !*rows) return rows;
  // Filtering is not built: answering fewer rows than match would be wrong.
  if (!filter.empty())
    return std::unexpected(
        user_error("0A000", "filtering rows of this catalog relation is not supported yet"));
  return rows;
}

halvern::Result<std::vector<morvalen_core::BsonDocument>> PgHandler::table_docs(
    std::string_view relation) {
  // The empty filter means virtual_rows cannot refuse here for filtering.
  auto emulated = virtual_rows(relation, morvalen_core::BsonDocument());
  if (!emulated) return std::unexpected(std::move(emulated.error()));
  if (*emulated) return std::move(**emulated);
  // An emulated relation that neither source builds also gets this far. Without this second check
  // it would be looked up in storage as though it were a stored table.
  if (virtual_table(relation))
    return std::unexpected(
        user_error("0A000", "reading rows of this catalog relation is not supported yet"));
  auto raw = storage().find_matching(current_database(), relation, morvalen_core::BsonDocument());
  if (!raw) return std::unexpected(storage_err("could not read", std::move(raw.error())));
  std::vector<morvalen_core::BsonDocument> out;
  out.reserve(raw->size());
  for (const std::string& bytes : *raw) {
    auto doc = morvalen_core::decode_document(bytes);
    if (!doc) return std::unexpected(storage_err("could not decode a row", std::move(doc.error())));
    out.push_back(std::move(*doc));
  }
  return out;
}

}  // namespace morvalen_pgserver
