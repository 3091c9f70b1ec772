// Which engine session a store operation works in, and the per-namespace
// locks that serialise writes and catalog changes on one collection.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morvalen_storage/error.h"
#include "morvalen_wt/connection.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// The engine session of the user transaction this thread is running a
// command in; null outside user transactions. Set only through
// ActiveTxnSessionScope.
extern thread_local morvalen_wt::Session* ACTIVE_TXN_SESSION;

// Sets ACTIVE_TXN_SESSION for the life of the scope and puts back the value
// it had before: a user transaction's work sets its session, work that must
// not join the transaction sets null.
class ActiveTxnSessionScope {
 public:
  explicit ActiveTxnSessionScope(morvalen_wt::Session* session)
      : saved_(std::exchange(ACTIVE_TXN_SESSION, session)) {}
  ~ActiveTxnSessionScope() { ACTIVE_TXN_SESSION = saved_; }
  ActiveTxnSessionScope(const ActiveTxnSessionScope&) = delete;
  ActiveTxnSessionScope& operator=(const ActiveTxnSessionScope&) = delete;

 private:
  morvalen_wt::Session* saved_;
};

// The session an operation works in: the thread's user-transaction session
// (borrowed; the operation then starts and ends no engine transaction of
// its own) or a fresh session that closes when this goes away.
class OpSession {
 public:
  static OpSession borrowed(morvalen_wt::Session& session) { return OpSession(&session, {}); }
  static OpSession owned(morvalen_wt::Session session) {
    return OpSession(nullptr, std::move(session));
  }

  bool is_borrowed() const { return borrowed_ != nullptr; }
  morvalen_wt::Session& get() { return borrowed_ != nullptr ? *borrowed_ : *owned_; }
  morvalen_wt::Session* operator->() { return &get(); }
  morvalen_wt::Session& operator*() { return get(); }

 private:
  OpSession(morvalen_wt::Session* borrowed, std::optional<morvalen_wt::Session> owned)
      : borrowed_(borrowed), owned_(std::move(owned)) {}

  morvalen_wt::Session* borrowed_;
  std::optional<morvalen_wt::Session> owned_;
};

// The operation session on `conn` for the calling thread.
std::expected<OpSession, StorageError> op_session(morvalen_wt::Connection& conn);

// The shared lock of each (database, collection). Entries are made on first
// use and kept while the store is open, also after the collection is
// dropped, so a name always maps to one lock. Thread-safe.
class CollLocks {
 public:
  // The caller locks the returned mutex for its whole write or catalog
  // change, after the store-wide catalog mutex when it takes both.
  std::shared_ptr<std::mutex> coll_lock(std::string_view db, std::string_view coll);

 private:
  struct Less {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.first, a.second) <
             std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
  };

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<std::mutex>, Less> locks_;
};

}  // namespace morvalen_storage
