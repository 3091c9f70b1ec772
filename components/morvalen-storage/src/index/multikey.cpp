/*
 * Tracks which indexes have become multikey and reports how many key bytes each index holds.
 * Writers pass a document and its indexes to maybe_mark_multikey, which sets a flag in the catalog
 * options that index_is_multikey reads back; nothing here clears it again. index_sizes works apart
 * from the flag and adds up lengths from a document scan and a walk over the entries table.
 */
#include "morvalen_storage/multikey.h"

#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

bool multikey_set(const BsonDocument& options) {
  const BsonValue* v = options.get(kMultikeyOption);
  // The kind is checked before as_bool, so an absent or non-boolean option counts as not set.
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Adds `bytes` to the int64 field `name` (0 when absent or of another kind).
void add_size(BsonDocument& sizes, std::string_view name, int64_t bytes) {
  const BsonValue* v = sizes.get(name);
  const int64_t current = v != nullptr && v->is_int64() ? v->as_int64() : 0;
  sizes.set(name, current + bytes);
}

}  // namespace

std::expected<void, StorageError> maybe_mark_multikey(morvalen_wt::Session& session,
                                                      std::string_view db, std::string_view coll,
                                                      const BsonDocument& doc,
                                                      const std::vector<IndexDesc>& indexes) {
  for (const IndexDesc& index : indexes) {
    if (!doc_makes_multikey(doc, index.key)) continue;
    // Once the flag is committed later writers only read the row.
    auto marked = update_index_options(session, db, coll, index.name, [](BsonDocument& options) {
      if (multikey_set(options)) return false;
      options.set(kMultikeyOption, true);
      return true;
    });
    if (!marked) return std::unexpected(std::move(marked.error()));
  }
  return {};
}

bool Storage::index_is_multikey(std::string_view db, std::string_view coll,
                                std::string_view index) {
  if (index == kIdIndexName) return false;
  auto session = conn().open_session();
  if (!session) return false;
  auto rows = iter_indexes(*session, db, coll);
  if (!rows) return false;
  for (const IndexRow& row : *rows) {
    if (row.name == index) return multikey_set(row.options);
  }
  return false;
}

std::expected<BsonDocument, StorageError> Storage::index_sizes(std::string_view db,
                                                               std::string_view coll) {
  auto session = conn().open_session();
  if (!session) return wt_failure(std::move(session.error()));
  BsonDocument sizes;
  auto docs = scan_docs(*session, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));
  // The id index is sized from the id keys of the scanned documents, not from the entries table;
  // an empty collection gets no field for it.
  int64_t id_bytes = 0;
  for (const ScannedDoc& d : *docs) id_bytes += static_cast<int64_t>(d.id_key.size());
  if (id_bytes > 0) sizes.append(std::string(kIdIndexName), id_bytes);

  auto cursor = session->open_cursor(kIndexEntriesTable);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  // An empty index name and entry sort first, so the seek lands on the collection's first entry if
  // it has one.
  cursor->set_key_sssu(db, coll, "", "");
  auto found = cursor->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  if (!*found) return sizes;
  bool positioned = true;
  std::vector<std::pair<std::string, size_t>> entries;
  while (positioned) {
    auto key = cursor->get_key_sssu();
    if (!key) return wt_failure(std::move(key.error()));
    auto& [k_db, k_coll, k_index, entry] = *key;
    // Rows of other collections share the table, and the first of them ends the walk.
    if (k_db != db || k_coll != coll) break;
    entries.emplace_back(std::move(k_index), entry.size());
    auto more = cursor->next();
    if (!more) return wt_failure(std::move(more.error()));
    positioned = *more;
  }
  // Entries of 10 and 12 bytes under a and 5 under b give {a: 22, b: 5}.
  for (const auto& [index, bytes] : entries) add_size(sizes, index, static_cast<int64_t>(bytes));
  return sizes;
}

}  // namespace morvalen_storage
