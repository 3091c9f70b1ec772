// Index entry maintenance: the writers that keep table:morvalen_index_entries
// and the unique-key claims in step with document writes, and the entry
// changes of an update.
//
// Each call runs in the caller's session and open transaction, opens its
// own cursors and takes no lock. On an error it stops at once; what it
// wrote stays in the caller's transaction, which the caller rolls back.
// Removing an entry or claim that is already absent is success.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// (index name, entry bytes).
using IndexEntry = std::pair<std::string, std::string>;

// Claims every unique key of the document (all claims before any entry),
// then writes its entries in every index. DuplicateKey, with the conflict
// of the first index in list order, when a key is already claimed. With
// `entry_bytes`, adds the size of each entry written and its index name.
std::expected<void, StorageError> write_index_entries(morvalen_wt::Session& session,
                                                      std::string_view db, std::string_view coll,
                                                      const morvalen_core::BsonDocument& doc,
                                                      const std::vector<IndexDesc>& indexes,
                                                      int64_t record_id,
                                                      uint64_t* entry_bytes = nullptr);

// Releases the document's claims (only those its record id holds) and
// removes its entries.
std::expected<void, StorageError> delete_index_entries(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       const morvalen_core::BsonDocument& doc,
                                                       const std::vector<IndexDesc>& indexes,
                                                       int64_t record_id);

// The cursors that removing documents' entries needs, opened on first use
// and kept for every document of one statement: opening and closing them
// per document costs more than the removals. `session` must outlive this.
class EntryCursors {
 public:
  explicit EntryCursors(morvalen_wt::Session& session) : session_(session) {}
  EntryCursors(const EntryCursors&) = delete;
  EntryCursors& operator=(const EntryCursors&) = delete;

  std::expected<morvalen_wt::Cursor*, StorageError> entries();
  // Opened raw (kRawCursorConfig), for release_claim_raw.
  std::expected<morvalen_wt::Cursor*, StorageError> claims();
  // Scratch for the packed keys of claims.
  std::string& claim_key() { return claim_key_; }
  std::expected<morvalen_wt::Cursor*, StorageError> natural();
  morvalen_wt::Session& session() { return session_; }

 private:
  std::expected<morvalen_wt::Cursor*, StorageError> get(std::optional<morvalen_wt::Cursor>& slot,
                                                        std::string_view uri);

  morvalen_wt::Session& session_;
  std::optional<morvalen_wt::Cursor> entries_;
  std::optional<morvalen_wt::Cursor> claims_;
  std::optional<morvalen_wt::Cursor> natural_;
  std::string claim_key_;
};

// delete_index_entries through kept cursors.
std::expected<void, StorageError> delete_index_entries(EntryCursors& cursors, std::string_view db,
                                                       std::string_view coll,
                                                       const morvalen_core::BsonDocument& doc,
                                                       const std::vector<IndexDesc>& indexes,
                                                       int64_t record_id);

// delete_index_entries through kept cursors, except that the entries are
// appended to `pending` instead of removed; drop_index_entries removes them
// later in the same transaction. Claims are released at once.
std::expected<void, StorageError> defer_index_entries(EntryCursors& cursors, std::string_view db,
                                                      std::string_view coll,
                                                      const morvalen_core::BsonDocument& doc,
                                                      const std::vector<IndexDesc>& indexes,
                                                      int64_t record_id,
                                                      std::vector<IndexEntry>& pending);

// Removes the entries, in key order (neighbours share the engine's pages,
// which the documents' order does not give), and empties `pending`.
std::expected<void, StorageError> drop_index_entries(EntryCursors& cursors, std::string_view db,
                                                     std::string_view coll,
                                                     std::vector<IndexEntry>& pending);

// Writes or removes precomputed entries; claims are not touched.
std::expected<void, StorageError> insert_index_entries(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       const std::vector<IndexEntry>& entries);
// The same for entries of one index.
std::expected<void, StorageError> insert_index_entries(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       std::string_view index,
                                                       const std::vector<std::string>& entries);
std::expected<void, StorageError> remove_index_entries(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       const std::vector<IndexEntry>& entries);

// Removes every entry of one index (not those of an index whose name merely
// begins with it).
std::expected<void, StorageError> delete_entries_prefix(morvalen_wt::Session& session,
                                                        std::string_view db, std::string_view coll,
                                                        std::string_view index);

// The entries an in-place update (same record id) adds and removes, per
// index in list order; entries both versions have are left out. Within one
// index the order is unspecified.
struct EntryDiff {
  std::vector<IndexEntry> additions;
  std::vector<IndexEntry> removals;
};
std::expected<EntryDiff, StorageError> index_entry_diff(const morvalen_core::BsonDocument& old_doc,
                                                        const morvalen_core::BsonDocument& new_doc,
                                                        const std::vector<IndexDesc>& indexes,
                                                        int64_t record_id);

// write_index_entries through kept cursors, for the documents of a batch.
std::expected<void, StorageError> write_index_entries(EntryCursors& cursors, std::string_view db,
                                                      std::string_view coll,
                                                      const morvalen_core::BsonDocument& doc,
                                                      const std::vector<IndexDesc>& indexes,
                                                      int64_t record_id,
                                                      uint64_t* entry_bytes = nullptr);

}  // namespace morvalen_storage
