/*
 * Changes the stored options of one index, either any set of fields or just the expiry seconds.
 * Both setters hand their edit as a callback to change_options, which takes the DDL lock, opens a
 * session and lets update_index_options apply the edit to the catalog row. A failure to lock or to
 * open the session returns before the edit runs.
 */
#include <mutex>

#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;

namespace {

// Rewrites one index's options under the catalog mutex and the collection
// lock, which keep every other catalog writer (multikey marking included)
// off the row between the read and the write.
std::expected<bool, StorageError> change_options(Storage& store, std::string_view db,
                                                 std::string_view coll, std::string_view index,
                                                 const std::function<void(BsonDocument&)>& change) {
  // Declared before the session and so destroyed after it: the lock still covers the session's
  // close.
  auto held = store.lock_for_ddl(db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  auto session = store.conn().open_session();
  if (!session) return std::unexpected(StorageError::from_wt(std::move(session.error())));
  return update_index_options(*session, db, coll, index, [&](BsonDocument& options) {
    change(options);
    // Reports a change every time; maybe_mark_multikey returns false here when the row already
    // holds the flag.
    return true;
  });
}

}  // namespace

std::expected<bool, StorageError> Storage::set_index_options(std::string_view db,
                                                             std::string_view coll,
                                                             std::string_view index,
                                                             const BsonDocument& changes) {
  return change_options(*this, db, coll, index, [&](BsonDocument& options) {
    // Merges field by field: {hidden: true} applied to {unique: true} leaves both set.
    for (const auto& [field, value] : changes) options.set(field, value);
  });
}

std::expected<bool, StorageError> Storage::set_index_expiry(std::string_view db,
                                                            std::string_view coll,
                                                            std::string_view index,
                                                            int64_t seconds) {
  return change_options(*this, db, coll, index,
                        [&](BsonDocument& options) { options.set(kExpireAfterOption, seconds); });
}

}  // namespace morvalen_storage
