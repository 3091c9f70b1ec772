// An engine session: runs one engine transaction at a time and opens
// cursors. A session is used by one thread at a time; it may be handed to
// another thread (a user transaction keeps its session between commands),
// but two threads never use it at once. The binding adds no locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_wt/cursor.h"
#include "morvalen_wt/error.h"

struct __wt_session;

namespace morvalen_wt {

class Connection;
struct SessionEvents;

class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the engine session, which abandons an open transaction. Cursors
  // opened on it must be released first.
  ~Session();

  std::expected<void, WtError> create(std::string_view name, std::string_view config);
  std::expected<Cursor, WtError> open_cursor(std::string_view uri,
                                             std::optional<std::string_view> config = {});

  std::expected<void, WtError> begin_transaction(std::optional<std::string_view> config = {});
  std::expected<void, WtError> commit_transaction(std::optional<std::string_view> config = {});
  std::expected<void, WtError> rollback_transaction(std::optional<std::string_view> config = {});
  // Removes every record of one table from `start`'s key through `stop`'s
  // key, both included (the two cursors are on that table, with their keys
  // set; neither key need be held, and a range that holds none is no
  // error). Inside a transaction it is part of it. The engine logs the
  // range once, where removing each record would log each, and walks the
  // records in order instead of searching for each.
  std::expected<void, WtError> truncate_range(Cursor& start, Cursor& stop);
  // Skipped (success) on an in-memory engine, which has nothing to persist.
  std::expected<void, WtError> checkpoint(std::optional<std::string_view> config = {});
  // Writes the engine's log to stable storage up to every commit made so
  // far, by any session. Skipped (success) on an in-memory engine.
  std::expected<void, WtError> log_flush();

  // Why the engine last rolled back a transaction of this session, read
  // right after a failing call returned WT_ROLLBACK; none when the engine
  // said nothing or an empty text.
  std::optional<std::string> rollback_reason() const;
  // Whether a transaction begun here has not been committed or rolled back
  // yet (a session reused across operations must not carry one over).
  bool in_transaction() const;
  // Whether the open transaction, or when none is open the last one begun
  // here, asked the engine to change a record (a failed change counts).
  bool transaction_changed() const;
  // Adds one to `counter` when the open transaction ends, whichever way
  // (commit, rollback, or the session closing with it open), or at once
  // when none is open; one counter per transaction, the first one given.
  // Lets a cache of what the transaction wrote drop its entries only once
  // other sessions can read the change. `counter` must outlive the session.
  void count_at_txn_end(std::atomic<uint64_t>& counter);
  // Whether the open transaction was given a counter.
  bool counts_at_txn_end() const;
  // The connection the session belongs to, as an identity only.
  const void* connection_id() const { return conn_.get(); }
  // A new session on the same connection, as Connection::open_session
  // opens them; it shares nothing with this one but the engine.
  std::expected<Session, WtError> open_sibling() const;

 private:
  friend class Connection;
  enum class TxnOp { kBegin, kCommit, kRollback, kCheckpoint, kLogFlush };

  Session(std::shared_ptr<const Connection> conn, std::unique_ptr<SessionEvents> events,
          __wt_session* session);
  std::expected<void, WtError> txn(TxnOp op, std::optional<std::string_view> config);
  void close();
  void settle_end_counter();

  std::shared_ptr<const Connection> conn_;
  std::unique_ptr<SessionEvents> events_;
  __wt_session* session_ = nullptr;
};

}  // namespace morvalen_wt
