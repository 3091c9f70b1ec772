// Reading the emulated catalog relations, and every row of any relation.
#include <string>

#include "catalog_rows.h"
#include "morvalen_core/query.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {

// An empty optional means that no rows are provided here: either the relation is not an emulated
// one, or neither row source knows it. An empty vector means that it was read and nothing matched.
halvern::Result<std::optional<std::vector<morvalen_core::BsonDocument>>> PgHandler::virtual_rows(
    std::string_view relation, const morvalen_core::BsonDocument& filter) {
  using Rows = std::optional<std::vector<morvalen_core::BsonDocument>>;
  if (!virtual_table(relation)) return Rows();
  auto rows = type_relation_rows(*this, relation);
  // The session's source is asked only when the first one succeeded without knowing the relation;
  // an error from the first is kept.
  if (rows && !*rows) rows = session_relation_rows(*this, relation);
  if (!rows || !*rows || filter.empty()) return rows;
  // Every entry must hold. An entry the matcher cannot decide refuses the
  // statement: dropping the row instead would answer fewer rows than match.
  std::vector<morvalen_core::BsonDocument> kept;
  const morvalen_core::BsonDocument no_variables;
  for (auto& row : **rows) {
    bool keep = true;
    for (const auto& [key, value] : filter) {
      auto hit = morvalen_core::query::match_clause(row, key, value, no_variables);
      if (!hit)
        return std::unexpected(user_error(
            "0A000", "this condition on " + std::string(relation) + " is not supported"));
      // Entries are tried in order and the first mismatch settles the row, so an undecidable entry
      // after it is not evaluated for that row.
      if (!*hit) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(std::move(row));
  }
  return Rows(std::move(kept));
}

// Reads the whole relation into memory, unfiltered, whether it is emulated or stored.
halvern::Result<std::vector<morvalen_core::BsonDocument>> PgHandler::table_docs(
    std::string_view relation) {
  auto emulated = virtual_rows(relation, morvalen_core::BsonDocument());
  if (!emulated) return std::unexpected(std::move(emulated.error()));
  if (*emulated) return std::move(**emulated);
  // virtual_rows gives the same empty answer for a stored table and for a catalog relation without
  // rows. Without this second test the latter would be looked up in storage as a user table.
  if (virtual_table(relation))
    return std::unexpected(
        user_error("0A000", "reading rows of this catalog relation is not supported yet"));
  auto raw = storage().find_matching(current_database(), collection_of(relation),
                                     morvalen_core::BsonDocument());
  if (!raw) return std::unexpected(storage_err("could not read", std::move(raw.error())));
  std::vector<morvalen_core::BsonDocument> out;
  out.reserve(raw->size());
  for (const std::string& bytes : *raw) {
    auto doc = morvalen_core::decode_document(bytes);
    // One undecodable row fails the whole read, so callers never get a silently shortened table.
    if (!doc) return std::unexpected(storage_err("could not decode a row", std::move(doc.error())));
    out.push_back(std::move(*doc));
  }
  return out;
}

}  // namespace morvalen_pgserver
