/*
 * Stores byte strings in tables keyed by a pair, the database and a name, and offers get, put,
 * drop and list over them. Each call holds ddl_mutex_ from before it opens its session until it
 * returns, so a search and the write that depends on it form one step for the other calls here. A
 * missing row comes back as nullopt or false, while other engine errors are returned as a
 * StorageError. The record bytes are never interpreted.
 */
#include "morvalen_storage/user_records.h"

#include <mutex>

#include "morvalen_storage/storage.h"

namespace morvalen_storage {

std::expected<std::optional<std::string>, StorageError> Storage::get_ss_record(
    std::string_view table, std::string_view db, std::string_view name) {
  std::lock_guard ddl(ddl_mutex_);
  auto session = conn_->open_session();
  if (!session) return wt_failure(std::move(session.error()));
  auto cursor = session->open_cursor(table);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_ss(db, name);
  if (auto r = cursor->search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return std::nullopt;
    return wt_failure(std::move(r.error()));
  }
  auto value = cursor->get_value_u();
  if (!value) return wt_failure(std::move(value.error()));
  // A row with an empty value reads the same as no row, which list_ss_records also follows.
  if (value->empty()) return std::nullopt;
  return std::move(*value);
}

// Returns true when the record was written and false when the key was there and `replace` is not
// set; in that case the row stays as it was.
std::expected<bool, StorageError> Storage::put_ss_record(std::string_view table,
                                                         std::string_view db, std::string_view name,
                                                         std::string_view record, bool replace) {
  // Every writer holds the mutex, so no record appears between the check
  // and the write of a put without replace.
  std::lock_guard ddl(ddl_mutex_);
  auto session = conn_->open_session();
  if (!session) return wt_failure(std::move(session.error()));
  auto cursor = session->open_cursor(table);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_ss(db, name);
  if (auto r = cursor->search(); r) {
    if (!replace) return false;
  } else if (r.error().code != morvalen_wt::kNotFound) {
    return wt_failure(std::move(r.error()));
  }
  // The search may have left the cursor on a row. The reset gives up that position, and the key is
  // then set again because the insert needs both key and value.
  if (auto r = cursor->reset(); !r) return wt_failure(std::move(r.error()));
  cursor->set_key_ss(db, name);
  cursor->set_value_u(record);
  if (auto r = cursor->insert(); !r) return wt_failure(std::move(r.error()));
  return true;
}

// False means there was no such row, so dropping a record twice succeeds both times and differs
// only in the result.
std::expected<bool, StorageError> Storage::drop_ss_record(std::string_view table,
                                                          std::string_view db,
                                                          std::string_view name) {
  std::lock_guard ddl(ddl_mutex_);
  auto session = conn_->open_session();
  if (!session) return wt_failure(std::move(session.error()));
  auto cursor = session->open_cursor(table);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  cursor->set_key_ss(db, name);
  if (auto r = cursor->search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return false;
    return wt_failure(std::move(r.error()));
  }
  if (auto r = cursor->remove(); !r) return wt_failure(std::move(r.error()));
  return true;
}

std::expected<std::vector<std::string>, StorageError> Storage::list_ss_records(
    std::string_view table, std::optional<std::string_view> db, uint64_t skip, uint64_t limit) {
  // The caller's limit is not used as it stands; the loop below runs to the number worked out
  // here.
  const uint64_t wanted = effective_record_limit(limit);
  std::vector<std::string> out;
  std::lock_guard ddl(ddl_mutex_);
  auto session = conn_->open_session();
  if (!session) return wt_failure(std::move(session.error()));
  auto cursor = session->open_cursor(table);
  if (!cursor) return wt_failure(std::move(cursor.error()));
  // Matching rows are numbered in key order, empty ones included, so skip
  // counts rows rather than records returned.
  uint64_t number = 0;
  // Counts the records collected, so rows with empty values do not use up the limit.
  while (out.size() < wanted) {
    auto more = cursor->next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) break;
    if (db) {
      auto key = cursor->get_key_ss();
      if (!key) return wt_failure(std::move(key.error()));
      // Rows of other databases are passed over before they get a number, so `skip` does not count
      // them. The scan goes on to the end of the table if the limit is not reached.
      if (key->first != *db) continue;
    }
    // With skip 1 and rows a, b (empty) and c, a is number 0 and skipped, b is number 1 and adds
    // nothing, and c is returned.
    if (number++ < skip) continue;
    auto value = cursor->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    if (!value->empty()) out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace morvalen_storage
