/*
 * Picks the session an operation runs on, the calling thread's open transaction if there is one,
 * else a fresh session, and keeps one shared mutex per collection.
 */
#include "morvalen_storage/sessions.h"

namespace morvalen_storage {

thread_local morvalen_wt::Session* ACTIVE_TXN_SESSION = nullptr;

std::expected<OpSession, StorageError> op_session(morvalen_wt::Connection& conn) {
  if (ACTIVE_TXN_SESSION != nullptr) return OpSession::borrowed(*ACTIVE_TXN_SESSION);
  auto session = conn.open_session();
  if (!session) return std::unexpected(StorageError::from_wt(std::move(session.error())));
  return OpSession::owned(std::move(*session));
}

std::shared_ptr<std::mutex> CollLocks::coll_lock(std::string_view db, std::string_view coll) {
  std::lock_guard lock(mu_);
  auto key = std::pair<std::string_view, std::string_view>(db, coll);
  auto it = locks_.find(key);
  if (it == locks_.end()) {
    it = locks_
             .emplace(std::pair<std::string, std::string>(db, coll), std::make_shared<std::mutex>())
             .first;
  }
  // mu_ guards only the map and is released on return; this call does not lock the returned mutex.
  return it->second;
}

}  // namespace morvalen_storage
